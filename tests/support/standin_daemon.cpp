#include "support/standin_daemon.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

namespace calderix::testing {

namespace json = platform::json;

StandinDaemon::StandinDaemon(std::string_view socket_name)
    : socket_(dir_ / std::string(socket_name)), control_(dir_ / "control.sock") {}

// process_ is the last member, so the process is stopped before dir_ is destroyed.
StandinDaemon::~StandinDaemon() = default;

void StandinDaemon::start(std::string what, const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> all{"--socket", socket_.string(), "--control", control_.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<StandinProcess>(std::move(what), script, all, socket_, control_);
}

json::Value StandinDaemon::control(const std::string& command) { return process_->control(command); }

void StandinDaemon::fault(const std::string& rule) { control(R"({"cmd":"fault","rule":)" + rule + "}"); }

void StandinDaemon::set(const std::string& settings) {
  if (settings.size() < 2 || settings.front() != '{') throw std::invalid_argument("settings must be a JSON object");
  // An object is empty when its closing brace is the first non-blank after the opening one; it
  // must not leave a comma behind. Otherwise {"a":1} loses its first brace and becomes
  // {"cmd":"set","a":1}.
  const bool empty = settings.find_first_not_of(" \t\r\n", 1) == settings.size() - 1;
  control(empty ? std::string(R"({"cmd":"set"})") : R"({"cmd":"set",)" + settings.substr(1));
}

void StandinDaemon::clear_log() { control(R"({"cmd":"clear_log"})"); }

json::Value StandinDaemon::state() { return control(R"({"cmd":"state"})"); }

std::vector<json::Value> StandinDaemon::log() {
  auto answer = control(R"({"cmd":"log"})");
  const auto* log = standin_member(answer, "log");
  if (!log || !log->if_array()) return {};
  return *log->if_array();
}

StandinRequest StandinDaemon::request_of(const json::Value& entry) {
  StandinRequest r;
  r.method = standin_text(entry, "method");
  r.path = standin_text(entry, "path");
  r.query = standin_text(entry, "query");
  r.body = standin_text(entry, "body");
  r.headers = standin_value(entry, "headers");
  // The type is checked first because std::get throws on another alternative; time then stays 0.
  if (const auto* time = standin_member(entry, "time"); time && std::holds_alternative<double>(time->data)) {
    r.time = std::get<double>(time->data);
  }
  return r;
}

std::string standin_text(const json::Value& v, std::string_view key) {
  const auto* found = standin_member(v, key);
  const auto* text = found ? found->if_string() : nullptr;
  return text ? *text : std::string();
}

json::Value standin_value(const json::Value& v, std::string_view key) {
  const auto* found = standin_member(v, key);
  return found ? *found : json::Value();
}

}  // namespace calderix::testing

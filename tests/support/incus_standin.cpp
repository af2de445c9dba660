#include "support/incus_standin.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace calderix::testing {
namespace {

namespace json = platform::json;

const json::Value* member(const json::Value& v, std::string_view key) { return standin_member(v, key); }

std::string text_of(const json::Value& v, std::string_view key) {
  const auto* found = member(v, key);
  const auto* text = found ? found->if_string() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

IncusStandin::IncusStandin() : socket_(dir_ / "incus.sock"), control_(dir_ / "control.sock") {
  const std::filesystem::path keys = dir_ / "keys";
  std::filesystem::create_directory(keys);
  process_ = std::make_unique<StandinProcess>(
      "the Incus stand-in", CALDERIX_INCUS_STANDIN_SCRIPT,
      std::vector<std::string>{"--socket", socket_.string(), "--control", control_.string(), "--keys", keys.string()},
      socket_, control_);
}

IncusStandin::~IncusStandin() = default;

json::Value IncusStandin::control(const std::string& command) { return process_->control(command); }

void IncusStandin::fault(const std::string& rule) { control(R"({"cmd":"fault","rule":)" + rule + "}"); }

void IncusStandin::next_operation(const std::string& script) {
  control(R"({"cmd":"operation","script":)" + script + "}");
}

void IncusStandin::set(const std::string& settings) {
  std::string command = R"({"cmd":"set",)" + settings.substr(1);
  control(command);
}

std::vector<IncusRequest> IncusStandin::requests() {
  auto answer = control(R"({"cmd":"log"})");
  std::vector<IncusRequest> out;
  const auto* log = member(answer, "log");
  if (!log || !log->if_array()) return out;
  for (const auto& entry : *log->if_array()) {
    IncusRequest r;
    r.method = text_of(entry, "method");
    r.path = text_of(entry, "path");
    r.query = text_of(entry, "query");
    r.target = text_of(entry, "target");
    r.body = text_of(entry, "body");
    if (const auto* headers = member(entry, "headers")) r.headers = *headers;
    if (const auto* time = member(entry, "time"); time && std::holds_alternative<double>(time->data)) {
      r.time = std::get<double>(time->data);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<IncusRequest> IncusStandin::requests_without_polls() {
  auto all = requests();
  std::erase_if(all, [](const IncusRequest& r) {
    return r.method == "GET" && r.path.starts_with("/1.0/operations/");
  });
  return all;
}

void IncusStandin::clear_log() { control(R"({"cmd":"clear_log"})"); }

json::Value IncusStandin::state() { return control(R"({"cmd":"state"})"); }

std::vector<std::string> request_lines(const std::vector<IncusRequest>& requests) {
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(r.method + " " + r.target);
  return lines;
}

}  // namespace calderix::testing

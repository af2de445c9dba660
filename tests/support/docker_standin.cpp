#include "support/docker_standin.hpp"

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

json::Value value_of(const json::Value& v, std::string_view key) {
  const auto* found = member(v, key);
  return found ? *found : json::Value();
}

// A JSON string literal of `text` for building commands.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char* const digits = "0123456789abcdef";
      out += "\\u00";
      out += digits[u >> 4];
      out += digits[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

DockerStandin::DockerStandin() : socket_(dir_ / "docker.sock"), control_(dir_ / "control.sock") {
  process_ = std::make_unique<StandinProcess>(
      "the Docker stand-in", CALDERIX_DOCKER_STANDIN_SCRIPT,
      std::vector<std::string>{"--socket", socket_.string(), "--control", control_.string()}, socket_, control_);
}

DockerStandin::~DockerStandin() = default;

json::Value DockerStandin::control(const std::string& command) { return process_->control(command); }

std::string DockerStandin::add_image(const std::string& image) {
  auto answer = control(R"({"cmd":"add_image","image":)" + image + "}");
  return text_of(answer, "id");
}

void DockerStandin::put(const std::string& kind, const std::string& name, const std::string& value) {
  control(R"({"cmd":"put","kind":)" + json_text(kind) + R"(,"name":)" + json_text(name) + R"(,"value":)" + value + "}");
}

json::Value DockerStandin::get(const std::string& kind, const std::string& name) {
  auto answer = control(R"({"cmd":"get","kind":)" + json_text(kind) + R"(,"name":)" + json_text(name) + "}");
  return value_of(answer, "value");
}

void DockerStandin::set_state(const std::string& container, const std::string& state) {
  control(R"({"cmd":"set_state","container":)" + json_text(container) + R"(,"state":)" + state + "}");
}

void DockerStandin::set_logs(const std::string& container, const std::string& logs) {
  control(R"({"cmd":"logs","container":)" + json_text(container) + R"(,"logs":)" + logs + "}");
}

void DockerStandin::set(const std::string& settings) {
  if (settings.size() < 2 || settings.front() != '{') throw std::invalid_argument("settings must be a JSON object");
  const bool empty = settings.find_first_not_of(" \t\r\n", 1) == settings.size() - 1;
  control(empty ? std::string(R"({"cmd":"set"})") : R"({"cmd":"set",)" + settings.substr(1));
}

void DockerStandin::fault(const std::string& rule) { control(R"({"cmd":"fault","rule":)" + rule + "}"); }

void DockerStandin::clear_faults() { control(R"({"cmd":"clear_faults"})"); }

std::vector<DockerRequest> DockerStandin::requests() {
  auto answer = control(R"({"cmd":"log"})");
  std::vector<DockerRequest> out;
  const auto* log = member(answer, "log");
  if (!log || !log->if_array()) return out;
  for (const auto& entry : *log->if_array()) {
    DockerRequest r;
    r.method = text_of(entry, "method");
    r.path = text_of(entry, "path");
    r.query = text_of(entry, "query");
    r.params = value_of(entry, "params");
    r.headers = value_of(entry, "headers");
    r.body = text_of(entry, "body");
    r.json = value_of(entry, "json");
    if (const auto* time = member(entry, "time"); time && std::holds_alternative<double>(time->data)) {
      r.time = std::get<double>(time->data);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void DockerStandin::clear_log() { control(R"({"cmd":"clear_log"})"); }

json::Value DockerStandin::state() { return control(R"({"cmd":"state"})"); }

std::vector<std::string> docker_request_lines(const std::vector<DockerRequest>& requests) {
  static constexpr std::string_view prefix = "/v1.53";
  std::vector<std::string> lines;
  for (const auto& r : requests) {
    std::string path = r.path.starts_with(prefix) ? r.path.substr(prefix.size()) : r.path;
    lines.push_back(r.method + " " + path + (r.query.empty() ? "" : "?" + r.query));
  }
  return lines;
}

}  // namespace calderix::testing

/*
 * Builds control commands as JSON text and turns the daemon's log into typed request records. The
 * helpers pass their command to control(), which comes from the base class along with start() and
 * log(). Names and kinds are quoted by json_text(), while images, values, states and logs are
 * pasted in as they are, so the caller must supply valid JSON on a single line.
 */
#include "support/docker_standin.hpp"

#include <string>
#include <vector>

namespace calderix::testing {
namespace {

namespace json = platform::json;

// A JSON string literal of `text` for building commands.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for control characters; as it is, UTF-8 text goes through unchanged.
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

DockerStandin::DockerStandin() : StandinDaemon("docker.sock") {
  start("the Docker stand-in", CALDERIX_DOCKER_STANDIN_SCRIPT);
}

std::string DockerStandin::add_image(const std::string& image) {
  auto answer = control(R"({"cmd":"add_image","image":)" + image + "}");
  return standin_text(answer, "id");
}

void DockerStandin::put(const std::string& kind, const std::string& name, const std::string& value) {
  control(R"({"cmd":"put","kind":)" + json_text(kind) + R"(,"name":)" + json_text(name) + R"(,"value":)" + value + "}");
}

json::Value DockerStandin::get(const std::string& kind, const std::string& name) {
  auto answer = control(R"({"cmd":"get","kind":)" + json_text(kind) + R"(,"name":)" + json_text(name) + "}");
  return standin_value(answer, "value");
}

void DockerStandin::set_state(const std::string& container, const std::string& state) {
  // The state is not quoted, so "null" arrives as a JSON null and not as a string.
  control(R"({"cmd":"set_state","container":)" + json_text(container) + R"(,"state":)" + state + "}");
}

void DockerStandin::set_logs(const std::string& container, const std::string& logs) {
  control(R"({"cmd":"logs","container":)" + json_text(container) + R"(,"logs":)" + logs + "}");
}

void DockerStandin::clear_faults() { control(R"({"cmd":"clear_faults"})"); }

std::vector<DockerRequest> DockerStandin::requests() {
  std::vector<DockerRequest> out;
  for (const auto& entry : log()) {
    out.push_back(DockerRequest{request_of(entry), standin_value(entry, "params"), standin_value(entry, "json")});
  }
  return out;
}

std::vector<std::string> docker_request_lines(const std::vector<DockerRequest>& requests) {
  static constexpr std::string_view prefix = "/v1.53";
  std::vector<std::string> lines;
  for (const auto& r : requests) {
    // "/v1.53/images/json" with the query "all=1" gives "GET /images/json?all=1"; a path without
    // the prefix, such as "/version", stays whole.
    std::string path = r.path.starts_with(prefix) ? r.path.substr(prefix.size()) : r.path;
    lines.push_back(r.method + " " + path + (r.query.empty() ? "" : "?" + r.query));
  }
  return lines;
}

}  // namespace calderix::testing

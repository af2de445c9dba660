// The API as a client outside the daemon sees it: requests written as raw
// bytes on a fresh connection to the daemon's Unix socket (so a test can
// repeat a header, send an odd media type or cut a body short) and the
// answer read until the daemon closes the connection. Also the daemon
// process that serves them, started on a state directory that outlives it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calderixd/daemon_child.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

namespace api_client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One answer as it came over the wire. `status` 0 means no complete answer:
// the connection was refused, reset or closed before the whole body came.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  // Whether the daemon took the connection, so that the request may have
  // reached it.
  bool connected = false;

  bool answered() const { return status != 0; }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
  }

  std::optional<platform::json::Value> json() const {
    auto parsed = platform::json::parse(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // The envelope's "error" object, when the body is one.
  std::optional<platform::json::Value> error() const;

  // The envelope's "code", or "" for a body without one.
  std::string code() const {
    auto e = error();
    return e ? text_of(*e, "code") : "";
  }

  static std::string text_of(const platform::json::Value& object, std::string_view key);

  // What a replay must give back unchanged: everything but the request id.
  std::string replayable() const {
    std::string out = std::to_string(status) + "\n" + body + "\n";
    for (const char* name : {"content-type", "location", "etag", "retry-after"}) {
      out += std::string(name) + ": " + header(name).value_or("-") + "\n";
    }
    return out;
  }

  std::string describe() const {
    std::string out = "HTTP " + std::to_string(status) + "\n";
    for (const auto& [key, value] : headers) out += key + ": " + value + "\n";
    return out + body;
  }
};

// The member `key` of a JSON object, or null when there is none.
inline const platform::json::Value* member(const platform::json::Value& object, std::string_view key) {
  const auto* members = object.if_object();
  if (members == nullptr) return nullptr;
  for (const auto& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

inline std::string HttpAnswer::text_of(const platform::json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  const auto* text = value ? value->if_string() : nullptr;
  return text ? *text : "";
}

inline std::optional<platform::json::Value> HttpAnswer::error() const {
  auto document = json();
  if (!document) return std::nullopt;
  const auto* e = member(*document, "error");
  if (e == nullptr || !e->is_object()) return std::nullopt;
  return *e;
}

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads the bytes of one HTTP/1.1 response; an incomplete one is no answer.
inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return answer;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t line_start = raw.find("\r\n") + 2;
  while (line_start < end + 2) {
    const std::size_t line_end = raw.find("\r\n", line_start);
    const std::string line = raw.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      const std::size_t first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t") - first + 1);
      headers.emplace_back(lower(line.substr(0, colon)), std::move(value));
    }
    line_start = line_end + 2;
  }
  std::string body = raw.substr(end + 4);
  for (const auto& [key, value] : headers) {
    if (key != "content-length") continue;
    const std::size_t length = std::stoul(value);
    if (body.size() < length) return answer;
    body.resize(length);
  }
  answer.status = std::stoi(raw.substr(9, 3));
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

// Connects to the socket, -1 when nobody listens.
inline int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes on a new connection and reads until the daemon closes it
// (it serves one request per connection) or the limit passes, which is
// longer than the daemon's own 30 s for a connection: a loaded machine may
// slow an answer down, but never past that.
// With `end_of_input` the client then shuts its side down, so that a body
// shorter than its declared length ends early instead of going on waiting.
inline HttpAnswer round_trip(const fs::path& socket, std::string_view raw, bool end_of_input = false,
                             std::chrono::milliseconds limit = 60000ms) {
  const int fd = connect_unix(socket);
  if (fd < 0) return {};
  std::string_view left = raw;
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (end_of_input) ::shutdown(fd, SHUT_WR);
  std::string received;
  const auto until = std::chrono::steady_clock::now() + limit;
  char chunk[8192];
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(remaining)) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpAnswer answer = parse_answer(received);
  answer.connected = true;
  return answer;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request's bytes: the headers in the given order (repeats kept), a host,
// and a content-length for the body unless the headers frame it themselves.
inline std::string request_text(std::string_view method, std::string_view target, const Headers& headers = {},
                                std::optional<std::string_view> body = std::nullopt) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: calderix\r\n";
  bool declared = false;
  for (const auto& [name, value] : headers) {
    declared = declared || lower(name) == "content-length" || lower(name) == "transfer-encoding";
    text += name + ": " + value + "\r\n";
  }
  if (body && !declared) text += "content-length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

inline std::string new_key() { return platform::Uuid::random_v4().to_string(); }

// The headers of a JSON mutation with this idempotency key.
inline Headers json_headers(const std::string& key, Headers extra = {}) {
  Headers headers{{"content-type", "application/json"}, {"idempotency-key", key}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// A valid Ed25519 public key, as a client would send it.
inline constexpr std::string_view user_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM5pUFLcr1GnlekEA0w5SGGrXU9/Sr+1E+hDsQZV830z user@laptop";

inline std::string workspace_body(std::string_view name) {
  return R"({"name":")" + std::string(name) +
         R"(","resources":{"cpu_cores":2,"memory_mb":4096,"disk_gb":20},"user_ssh_keys":[")" + std::string(user_key) +
         R"("]})";
}

inline std::string project_body(std::string_view name) { return R"({"name":")" + std::string(name) + R"("})"; }

// A calderixd process serving a state directory that outlives it, against
// the stand-in Incus. Every Incus request of the daemon is held unanswered
// once it serves (`hold_incus`), so the reconciler stays out of the way of
// what the API records. It can be killed and started again on the same
// directories.
class ServedNode {
 public:
  // `initialised` runs "init" against the stand-in first: only such a node
  // has an identity and so a Docker backend, when `environment` names one.
  // `executable` is the daemon to run, by default calderixd itself.
  ServedNode(const fs::path& root, IncusStandin& incus, std::map<std::string, std::string> environment = {},
             bool initialised = false, std::string executable = CALDERIXD_EXECUTABLE)
      : root_(root), incus_(incus), environment_(std::move(environment)), executable_(std::move(executable)) {
    if (const char* path = std::getenv("PATH")) environment_.emplace("PATH", path);
    fs::create_directories(root_ / "capture");
    if (initialised) {
      DaemonChild init({"--state-dir", state().native(), "--incus-socket", incus_.socket_path().native(), "init"},
                       environment_, root_ / "capture", "init", executable_);
      const auto status = init.wait(std::chrono::seconds(60));
      if (status != 0) throw std::runtime_error("init failed\n" + init.describe());
      args_ = {"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
    } else {
      args_ = {"--state-dir",     state().native(), "--runtime-dir",  run_dir().native(),
               "--incus-socket",  incus_.socket_path().native(),
               "--incus-project", "calderix",       "--storage-pool", "pool",
               "--network",       "net",            "--image",        std::string(64, 'a')};
    }
  }

  fs::path state() const { return root_ / "state"; }
  fs::path run_dir() const { return root_ / "run"; }
  // The daemon's arguments, for a start of it outside this object.
  const std::vector<std::string>& args() const { return args_; }
  fs::path socket() const { return run_dir() / "calderixd.sock"; }
  DaemonChild* child() const { return child_.get(); }

  // Starts the daemon without waiting for it.
  DaemonChild& launch() {
    if (!held_) {
      incus_.fault(R"({"path":"/1.0*","head_delay":3600,"times":-1})");
      held_ = true;
    }
    child_ = std::make_unique<DaemonChild>(args_, environment_, root_ / "capture",
                                           "daemon" + std::to_string(starts_++), executable_);
    return *child_;
  }

  // Starts the daemon and waits until it serves; false (with the reason in
  // `why`) when it does not within 30 s.
  bool start(std::string* why = nullptr) {
    launch();
    if (child_->wait_for_output("code=daemon_listening", std::chrono::seconds(30))) return true;
    if (why) *why = child_->describe();
    return false;
  }

  // SIGKILL: nothing of the daemon's own stop runs.
  void kill() {
    if (!child_) return;
    child_->signal(SIGKILL);
    child_->wait(std::chrono::seconds(30));
    child_.reset();
  }

  // Kills the daemon and starts it again on the same directories with
  // another environment.
  bool restart_with(std::map<std::string, std::string> environment, std::string* why = nullptr) {
    kill();
    environment_ = std::move(environment);
    if (const char* path = std::getenv("PATH")) environment_.emplace("PATH", path);
    return start(why);
  }

  HttpAnswer send(std::string_view raw) const { return round_trip(socket(), raw); }

  HttpAnswer send(std::string_view method, std::string_view target, const Headers& headers = {},
                  std::optional<std::string_view> body = std::nullopt) const {
    return send(request_text(method, target, headers, body));
  }

  HttpAnswer get(std::string_view target) const { return send("GET", target); }

  // A JSON mutation under a fresh key (or the one given).
  HttpAnswer mutate(std::string_view method, std::string_view target, std::string_view body,
                    Headers extra = {}, const std::string& key = new_key()) const {
    return send(method, target, json_headers(key, std::move(extra)), body);
  }

 private:
  fs::path root_;
  IncusStandin& incus_;
  std::map<std::string, std::string> environment_;
  std::string executable_;
  std::vector<std::string> args_;
  std::unique_ptr<DaemonChild> child_;
  bool held_ = false;
  int starts_ = 0;
};

// The identifier member `key` of a JSON answer, or "".
inline std::string id_of(const HttpAnswer& answer, std::string_view key) {
  auto document = answer.json();
  return document ? HttpAnswer::text_of(*document, key) : "";
}

// A resource view's "state": a state name, or "Failed:<kind>".
inline std::string state_of(const platform::json::Value& view) {
  const auto* state = member(view, "state");
  if (state == nullptr) return "no state";
  if (const auto* name = state->if_string()) return *name;
  if (const auto* failed = member(*state, "Failed")) return "Failed:" + HttpAnswer::text_of(*failed, "kind");
  return platform::json::to_json(*state);
}

inline std::string state_of(const HttpAnswer& answer) {
  auto document = answer.json();
  return document ? state_of(*document) : "no answer";
}

// A whole file, or "" when it cannot be read.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The simple form of a hyphenated identifier.
inline std::string simple(std::string id) {
  std::erase(id, '-');
  return id;
}

}  // namespace api_client

}  // namespace calderix::testing

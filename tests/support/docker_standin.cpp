#include "support/docker_standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace calderix::testing {
namespace {

namespace json = core::json;

// A connected control socket, or -1. Reads and writes give up after 10 s.
int connect_control(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* object = v.if_object();
  if (!object) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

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
  const std::string script = CALDERIX_DOCKER_STANDIN_SCRIPT;
  const std::string socket = socket_.string();
  const std::string control = control_.string();
  // The system's interpreter when there is one: a version manager's shim
  // in PATH can take more than a second to start, paid by every test.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const char* argv[] = {python, script.c_str(), "--socket", socket.c_str(), "--control", control.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, python, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the Docker stand-in");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = connect_control(control_);
    if (fd >= 0 && std::filesystem::exists(socket_)) {
      ::close(fd);
      return;
    }
    if (fd >= 0) ::close(fd);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the Docker stand-in exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw std::runtime_error("the Docker stand-in did not start");
}

DockerStandin::~DockerStandin() { stop(); }

void DockerStandin::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

json::Value DockerStandin::control(const std::string& command) {
  const int fd = connect_control(control_);
  if (fd < 0) throw std::runtime_error("the Docker stand-in's control socket is gone");
  std::string line = command + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const auto n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write to the Docker stand-in");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  while (answer.empty() || answer.back() != '\n') {
    const auto n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::parse(answer);
  if (!parsed) throw std::runtime_error("unreadable answer of the Docker stand-in: " + answer);
  const auto* ok = member(*parsed, "ok");
  if (!ok || !ok->is_bool() || !std::get<bool>(ok->data)) {
    throw std::runtime_error("the Docker stand-in refused " + command + ": " + answer);
  }
  return std::move(*parsed);
}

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

#include "support/incus_standin.hpp"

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

}  // namespace

IncusStandin::IncusStandin() : socket_(dir_ / "incus.sock"), control_(dir_ / "control.sock") {
  const std::string script = CALDERIX_INCUS_STANDIN_SCRIPT;
  const std::string socket = socket_.string();
  const std::string control = control_.string();
  const char* argv[] = {"python3", script.c_str(), "--socket", socket.c_str(), "--control", control.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the Incus stand-in");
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
      throw std::runtime_error("the Incus stand-in exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw std::runtime_error("the Incus stand-in did not start");
}

IncusStandin::~IncusStandin() { stop(); }

void IncusStandin::stop() {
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

json::Value IncusStandin::control(const std::string& command) {
  const int fd = connect_control(control_);
  if (fd < 0) throw std::runtime_error("the Incus stand-in's control socket is gone");
  std::string line = command + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const auto n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write to the Incus stand-in");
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
  if (!parsed) throw std::runtime_error("unreadable answer of the Incus stand-in: " + answer);
  const auto* ok = member(*parsed, "ok");
  if (!ok || !ok->is_bool() || !std::get<bool>(ok->data)) {
    throw std::runtime_error("the Incus stand-in refused " + command + ": " + answer);
  }
  return std::move(*parsed);
}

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

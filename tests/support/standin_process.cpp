/*
 * Runs a script under the host's Python as a child process and talks to it over a Unix control
 * socket. The constructor returns only when the child is ready, control opens a fresh connection
 * for each command and reads one line back, and stop ends and reaps the child. pid_ carries the
 * state between them: once the child is reaped it is -1, and stop does nothing more.
 */
#include "support/standin_process.hpp"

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

#include "support/host_python.hpp"

extern char** environ;

namespace calderix::testing {
namespace {

namespace json = platform::json;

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

}  // namespace

// The pointer reaches into v and is valid only as long as v is; with duplicate keys the first
// wins.
const json::Value* standin_member(const json::Value& v, std::string_view key) {
  const auto* object = v.if_object();
  if (!object) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

StandinProcess::StandinProcess(std::string what, const std::string& script, const std::vector<std::string>& arguments,
                               std::filesystem::path socket, std::filesystem::path control)
    : what_(std::move(what)), control_(std::move(control)) {
  const std::string python = host_python();
  // -B: the scripts import a module beside them and are to leave nothing there.
  std::vector<const char*> argv{python.c_str(), "-B", script.c_str()};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  // The array holds borrowed pointers, so the strings must stay unchanged until the spawn; the
  // null ends the list.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + what_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = connect_control(control_);
    // Ready means both that the control socket accepts a connection and that the API socket's file
    // exists.
    if (fd >= 0 && std::filesystem::exists(socket)) {
      ::close(fd);
      return;
    }
    if (fd >= 0) ::close(fd);
    int status = 0;
    // Polling the child reports an early exit at once instead of after the full 20 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(what_ + " exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The destructor does not run when a constructor throws, so the child is stopped here.
  stop();
  throw std::runtime_error(what_ + " did not start");
}

StandinProcess::~StandinProcess() { stop(); }

void StandinProcess::stop() {
  // kill with 0 or -1 would signal many processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // SIGTERM gets 5 s; after SIGKILL the blocking wait reaps the child.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

json::Value StandinProcess::control(const std::string& command) {
  const int fd = connect_control(control_);
  if (fd < 0) throw std::runtime_error(what_ + "'s control socket is gone");
  std::string line = command + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // send may take only part of the line, so the next round resumes at sent.
    const auto n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write to " + what_);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  // A newline ends the answer. End of stream or the read limit also ends the loop, and what has
  // arrived by then goes to the parser.
  while (answer.empty() || answer.back() != '\n') {
    const auto n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::parse(answer);
  if (!parsed) throw std::runtime_error("unreadable answer of " + what_ + ": " + answer);
  const auto* ok = standin_member(*parsed, "ok");
  // is_bool comes before std::get, which throws on another type; a missing "ok" counts as a
  // refusal.
  if (!ok || !ok->is_bool() || !std::get<bool>(ok->data)) {
    throw std::runtime_error(what_ + " refused " + command + ": " + answer);
  }
  return std::move(*parsed);
}

}  // namespace calderix::testing

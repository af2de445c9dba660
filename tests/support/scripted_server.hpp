// A server of the test's own on a Unix socket, for what must be exact to the
// byte and to the moment: it takes one connection, reads the request (its
// head, and a body of the length the head announces), writes the scripted
// pieces with their pauses and then, unless told to close, waits for the
// client to close the connection and notes when that happened.
//
// Header-only, so that the tests of the core library can use it too.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace calderix::testing {

class ScriptedServer {
 public:
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
  };

  ScriptedServer(std::vector<Piece> script, bool close_after) : script_(std::move(script)), close_(close_after) {
    std::string dir = (std::filesystem::temp_directory_path() / "calderix-scripted-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("scripted server cannot make its directory");
    dir_ = dir;
    path_ = dir_ / "server.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0) {
      ::close(listener_);
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      throw std::runtime_error("scripted server cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string socket() const { return path_.string(); }

  // Waits for the connection to end; how long after the script the client
  // closed it, or nullopt when it kept it open for a minute (only a client
  // that never closes it does, however loaded the machine).
  std::optional<std::chrono::milliseconds> closed_after() {
    thread_.join();
    thread_ = std::thread([] {});
    return closed_after_;
  }

  // True once the client has closed the connection after the script.
  bool client_closed() const { return closed_after_seen_; }

  // The request as it arrived, head and body.
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static std::size_t announced_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  void read_request(int connection) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::read(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos) {
      const std::size_t whole = head_end + 4 + announced_length(request.substr(0, head_end + 2));
      while (request.size() < whole) {
        const auto n = ::read(connection, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
    }
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
  }

  void serve() {
    using namespace std::chrono_literals;
    pollfd waiting{listener_, POLLIN, 0};
    while (!stopping_ && ::poll(&waiting, 1, 20) == 0) {
    }
    if (stopping_) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    read_request(connection);
    for (const auto& piece : script_) {
      std::this_thread::sleep_for(piece.pause_before);
      if (::send(connection, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    if (!close_) {
      const auto start = Clock::now();
      pollfd peer{connection, POLLIN, 0};
      char buffer[4096];
      while (Clock::now() - start < 60s && !stopping_) {
        if (::poll(&peer, 1, 10) > 0) {
          if (::read(connection, buffer, sizeof(buffer)) <= 0) {
            closed_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            closed_after_seen_ = true;
            break;
          }
        }
      }
    }
    ::close(connection);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::vector<Piece> script_;
  bool close_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_after_seen_{false};
  std::optional<std::chrono::milliseconds> closed_after_;
  mutable std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

}  // namespace calderix::testing

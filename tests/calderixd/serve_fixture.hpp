// A serving daemon in the test process: an Application over a real store in
// a temporary state directory, the daemon's multi-threaded runtime, a router
// of the test's own, and plain blocking clients.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "api/http.hpp"
#include "calderixd/application.hpp"
#include "calderixd/daemon.hpp"
#include "platform/event_loops.hpp"
#include "platform/stop.hpp"
#include "store/worker.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = std::expected<void, DaemonError>;

// A router whose answer the test writes.
class TestRouter final : public api::Router {
 public:
  using Handler = std::function<platform::Task<api::Response>(api::Request)>;
  explicit TestRouter(Handler handler) : handler_(std::move(handler)) {}

  platform::Task<api::Response> handle(api::Request request) override {
    ++calls;
    auto handling = handler_(std::move(request));
    co_return co_await std::move(handling);
  }

  std::atomic<int> calls = 0;

 private:
  Handler handler_;
};

inline platform::Task<api::Response> answer_ok(api::Request request) {
  co_return api::Response{200, {{"content-type", "text/plain"}}, "served " + request.target};
}

inline std::shared_ptr<TestRouter> ok_router() { return std::make_shared<TestRouter>(answer_ok); }

// Whether the condition comes true, looked at every 2 ms, giving up after
// 60 s: only a condition that never comes true meets that, however loaded
// the machine.
inline bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Ends the connection's file descriptor however the test ends.
class Client {
 public:
  explicit Client(int fd = -1) : fd_(fd) {}
  ~Client() { close(); }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Client& operator=(Client&& other) noexcept {
    close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }

  static Client unix(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return Client();
    }
    return Client(fd);
  }

  static Client tcp(const std::string& origin) {
    const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return Client();
    }
    return Client(fd);
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything the peer sends until it closes, or what came within `limit`.
  // Every connection the daemon serves ends on its own: the limit is only
  // met by one that never ends, however loaded the machine.
  std::string read_all(std::chrono::milliseconds limit = 60000ms) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Whether the peer closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = platform::EventLoops::create({.worker_threads = 4, .blocking_threads = 2});
    ASSERT_TRUE(created);
    runtime_ = std::move(*created);
    application = open_application();
    ASSERT_TRUE(application);
  }

  void TearDown() override {
    application.reset();
    runtime_.reset();
  }

  // Starts the task on the runtime; its result arrives in the future.
  template <class T>
  std::future<T> start(platform::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime_->block_on(spawner(std::move(task), promise));
    return future;
  }

  // Runs the task to its end (at most 60 s: only a task that never ends
  // meets that, however loaded the machine).
  template <class T>
  T run(platform::Task<T> task) {
    auto future = start(std::move(task));
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return future.get();
  }

  std::expected<Daemon, DaemonError> bind(std::vector<std::uint32_t> uids = {},
                                          std::optional<std::uint32_t> gid = std::nullopt) {
    auto binding = Daemon::bind_with_operators(runtime_dir, application, std::move(uids), gid);
    return run(std::move(binding));
  }

  // Binds and serves with the options; the daemon's outcome arrives in the
  // future once the shutdown flag rises (or serving ends otherwise).
  std::future<Outcome> serve(ServeOptions options) {
    auto bound = bind();
    if (!bound) throw std::runtime_error("bind failed");
    socket_path = bound->socket_path();
    origin = bound->origin();
    endpoint_file = bound->endpoint_file();
    pairing_file = bound->pairing_file();
    auto running = Daemon::run(std::move(*bound), shutdown.subscribe(), std::move(options));
    return start(std::move(running));
  }

  // Raises the flag and waits for the daemon's outcome (at most 60 s: only a
  // stop that never ends meets that).
  static Outcome finish(platform::StopSender& flag, std::future<Outcome>& outcome) {
    flag.send(true);
    if (outcome.wait_for(60s) != std::future_status::ready) throw std::runtime_error("daemon did not stop");
    return outcome.get();
  }

  Outcome stop(std::future<Outcome>& outcome) { return finish(shutdown, outcome); }

  // Pairs the browser session on the loopback listener with the code the
  // serving daemon wrote, as the page does; keeps the session's cookie value
  // and CSRF token in `browser_session` and `browser_csrf`.
  void pair_browser() {
    std::string code;
    std::ifstream(pairing_file) >> code;
    const std::string body = "{\"code\":\"" + code + "\"}";
    Client client = Client::tcp(origin);
    client.send("POST /ui/api/session HTTP/1.1\r\nHost: " + origin.substr(7) + "\r\nOrigin: " + origin +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
    const std::string paired = client.read_all();
    std::smatch token;
    ASSERT_TRUE(std::regex_search(paired, token, std::regex("\r\nset-cookie: calderix_session=([0-9a-f-]{36});")))
        << paired;
    browser_session = token[1].str();
    std::smatch csrf;
    ASSERT_TRUE(std::regex_search(paired, csrf, std::regex("\"csrf_token\":\"([^\"]+)\""))) << paired;
    browser_csrf = csrf[1].str();
  }

  // A background task that ends when its flag rises, and a store shutdown
  // that succeeds: serving without the reconciler.
  static ServeOptions quiet_options(std::shared_ptr<api::Router> router = ok_router()) {
    ServeOptions options;
    options.unix_router = router;
    options.browser_router = router;
    options.background = [](platform::StopReceiver stop) -> platform::Task<std::expected<void, service::ExecutionError>> {
      if (!stop.value()) {
        auto changing = stop.changed();
        co_await std::move(changing);
      }
      co_return std::expected<void, service::ExecutionError>{};
    };
    options.store_shutdown = []() -> platform::Task<service::Status> { co_return service::Status{}; };
    return options;
  }

  calderix::testing::TempDir dir;
  fs::path runtime_dir = dir / "run";
  std::shared_ptr<Application> application;
  platform::StopSender shutdown;
  fs::path socket_path;
  fs::path endpoint_file;
  fs::path pairing_file;
  std::string origin;
  std::string browser_session;
  std::string browser_csrf;

 private:
  // Values travel wrapped: a spawned task's result type must have a
  // default value, which Daemon has not.
  template <class T>
  static platform::Task<std::optional<T>> wrapped(platform::Task<T> task) {
    co_return co_await std::move(task);
  }

  template <class T>
  static platform::Task<int> spawner(platform::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, wrapped(std::move(task)),
                          [promise](std::exception_ptr error, std::optional<T> value) {
                            if (error) {
                              promise->set_exception(error);
                            } else {
                              promise->set_value(std::move(*value));
                            }
                          });
    co_return 0;
  }

  std::shared_ptr<Application> open_application() {
    auto opening = store::SqliteStore::open(dir / "state");
    auto opened = run(std::move(opening));
    if (!opened) return nullptr;
    auto clock = service::Clock::create();
    if (!clock) return nullptr;
    return std::make_shared<Application>(Application{*opened, nullptr, Credentials(dir / "state"), api::DeviceRegistry(dir / "state"),
                                                     std::make_shared<service::Freshness>(), nullptr, std::nullopt,
                                                     nullptr, std::nullopt, *clock, service::BootId::generate()});
  }

  std::unique_ptr<platform::EventLoops> runtime_;
};

}  // namespace calderix::daemon

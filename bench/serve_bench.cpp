// A flood of connections beyond the Unix socket's limit: how many the
// daemon refuses per second, how many of the refused clients failed to read
// their refusal, and how long an admitted request on the browser listener
// takes meanwhile (both listeners share one accept loop). The flooding
// clients only connect and read, or with "send" also send a request first,
// as a client that does not know it will be refused does.
//
//   calderix_serve_bench [seconds] [flood threads] [send]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/daemon.hpp"
#include "platform/event_loops.hpp"
#include "store/worker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace calderix;
using Clock = std::chrono::steady_clock;

// Returns a connected blocking descriptor that the caller must close, or -1 once the socket has
// been closed here. The address starts zeroed and the copy stops one byte short of sun_path, so
// the path stays null-terminated.
int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns what arrived before the peer closed the connection or recv failed, so it blocks until
// one of the two happens. `reset` is only ever set to true, on a failed recv; the caller must
// initialise it to false.
std::string read_to_end(int fd, bool* reset = nullptr) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && reset) *reset = true;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Answers every request with 200 "ok", but a request for /hold waits until the gate turns true,
// which keeps its connection occupied for as long as main wants. The value is tested before
// waiting, so a /hold that arrives after the gate has opened does not wait for another change.
class Held final : public api::Router {
 public:
  explicit Held(std::shared_ptr<platform::StopSender> gate) : gate_(std::move(gate)) {}
  platform::Task<api::Response> handle(api::Request request) override {
    if (request.target == "/hold") {
      platform::StopReceiver open = gate_->subscribe();
      if (!open.value()) {
        auto opening = open.changed();
        co_await std::move(opening);
      }
    }
    co_return api::Response{200, {}, "ok"};
  }

 private:
  std::shared_ptr<platform::StopSender> gate_;
};

// Starts a task on the runtime and returns at once with a future for its result. block_on waits
// only for the spawner, which launches the real task separately and finishes; this is what lets
// main start the daemon's endless run and carry on. The promise is shared because the completion
// handler outlives this call.
template <class T>
std::future<T> start(platform::EventLoops& runtime, platform::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto spawner = [](platform::Task<T> t, std::shared_ptr<std::promise<T>> p) -> platform::Task<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Asio hands the completion handler a default-constructed result next to an exception, so the
    // optional lets T be a type without a default constructor.
    auto wrapped = [](platform::Task<T> inner) -> platform::Task<std::optional<T>> { co_return co_await std::move(inner); };
    boost::asio::co_spawn(executor, wrapped(std::move(t)),
                          [p](std::exception_ptr, std::optional<T> value) { p->set_value(std::move(*value)); });
    co_return 0;
  };
  runtime.block_on(spawner(std::move(task), promise));
  return future;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int flooders = argc > 2 ? std::atoi(argv[2]) : 4;
  const bool sending = argc > 3 && std::string(argv[3]) == "send";
  auto created = platform::EventLoops::create();
  if (!created) return 1;
  auto& runtime = **created;

  // The process id in the name keeps runs at the same time out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("calderix-serve-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto opened = start(runtime, store::SqliteStore::open(dir / "state")).get();
  if (!opened || !start(runtime, (*opened)->accept()).get()) return 1;
  auto clock = service::Clock::create();
  auto application = std::make_shared<daemon::Application>(
      daemon::Application{*opened, nullptr, daemon::Credentials(dir / "state"), api::DeviceRegistry(dir / "state"), std::make_shared<service::Freshness>(),
                          nullptr, std::nullopt, nullptr, std::nullopt, *clock, service::BootId::generate()});
  auto bound = start(runtime, daemon::Daemon::bind_with_operators(dir / "run", application, {}, std::nullopt)).get();
  if (!bound) return 1;
  const fs::path socket = bound->socket_path();
  // The port is the text after the last colon: an origin ending in ":8123" gives 8123. It is read
  // here, with the socket path, because `bound` is moved into the daemon's run below.
  const int port = std::stoi(bound->origin().substr(bound->origin().rfind(':') + 1));

  auto gate = std::make_shared<platform::StopSender>();
  daemon::ServeOptions options;
  // One router serves both listeners, so the target alone decides who waits: the Unix clients ask
  // for /hold, the timed TCP client for /ok.
  options.unix_router = std::make_shared<Held>(gate);
  options.browser_router = options.unix_router;
  options.background = [](platform::StopReceiver stop) -> platform::Task<std::expected<void, service::ExecutionError>> {
    if (!stop.value()) {
      auto changing = stop.changed();
      co_await std::move(changing);
    }
    co_return std::expected<void, service::ExecutionError>{};
  };
  platform::StopSender shutdown;
  // The future is kept and not waited for here: the daemon has to serve while this thread
  // measures, and its end is collected after the shutdown signal.
  auto outcome = start(runtime, daemon::Daemon::run(std::move(*bound), shutdown.subscribe(), std::move(options)));

  // Every Unix permit taken.
  std::vector<int> held;
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_unix(socket);
    (void)!::write(fd, hold.data(), hold.size());
    held.push_back(fd);
  }
  // Gives the daemon time to take up the held requests; a flooding client that came earlier could
  // be admitted in place of one of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::atomic<bool> running = true;
  std::atomic<long> rejections = 0;
  std::atomic<long> unread = 0;
  std::atomic<long> failed_sends = 0;
  // Content-Length must stay equal to the size of the body, which is 15 bytes for {"name":"late"}.
  const std::string refused_request =
      "POST /v1/projects HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
      "{\"name\":\"late\"}";
  std::vector<std::thread> flood;
  for (int i = 0; i < flooders; ++i) {
    // Each thread has one connection open at a time and starts the next after reading the last to
    // its end, so the flood's pace follows the daemon's. The captured locals stay valid because
    // main joins the threads before it returns.
    flood.emplace_back([&] {
      while (running) {
        const int fd = connect_unix(socket);
        if (fd < 0) continue;
        // The daemon may already have closed its end. MSG_NOSIGNAL turns the SIGPIPE that would
        // kill the process into an error, which is counted, and the client still tries to read its
        // answer.
        if (sending && ::send(fd, refused_request.data(), refused_request.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(refused_request.size())) {
          ++failed_sends;
        }
        bool reset = false;
        const std::string answer = read_to_end(fd, &reset);
        // A refusal counts only if its status line arrived and the stream ended in an orderly
        // close. A reset after the complete text still lands in `unread`.
        if (answer.starts_with("HTTP/1.1 503 Rejected") && !reset) {
          ++rejections;
        } else {
          ++unread;
        }
        ::close(fd);
      }
    });
  }

  std::vector<double> latencies;
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto begin = Clock::now();
  const auto until = begin + std::chrono::seconds(seconds);
  // The deadline is checked only between requests, so the last one may run past it; `elapsed` is
  // therefore measured and not taken from `seconds`. Each latency covers connecting, sending and
  // reading up to the daemon's close.
  while (Clock::now() < until) {
    const auto sent = Clock::now();
    const int fd = connect_tcp(port);
    (void)!::write(fd, request.data(), request.size());
    const std::string answer = read_to_end(fd);
    ::close(fd);
    if (answer.starts_with("HTTP/1.1 200")) {
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  // The order matters: the flood ends first, then the gate opens, and only then are the held
  // connections read, since reading them with the gate shut would block forever. The daemon is
  // told to stop after they are drained.
  running = false;
  for (auto& t : flood) t.join();
  gate->send(true);
  for (int fd : held) {
    read_to_end(fd);
    ::close(fd);
  }
  shutdown.send(true);
  outcome.get();
  application.reset();

  std::sort(latencies.begin(), latencies.end());
  // Takes the sample at p times the count, rounded down and capped at the last: of 10 sorted
  // samples, 0.50 picks index 5 and 0.99 picks index 9. Without samples it gives 0.
  auto percentile = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };
  std::printf("flood threads %d%s, %.1f s\n", flooders, sending ? " sending a request each" : "", elapsed);
  std::printf("rejections: %ld (%.0f per second)\n", rejections.load(), static_cast<double>(rejections) / elapsed);
  std::printf("refused clients without their whole refusal: %ld; request sends that failed: %ld\n", unread.load(),
              failed_sends.load());
  std::printf("admitted requests during the flood: %zu, p50 %.3f ms, p99 %.3f ms\n", latencies.size(), percentile(0.50),
              percentile(0.99));
  fs::remove_all(dir);
  return 0;
}

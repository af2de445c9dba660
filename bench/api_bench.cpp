// API benchmark, against the built calderixd executable started as a child
// on a temporary state directory, in one run with one client program:
//   (a) Project creations per second over the Unix socket, one request per
//       connection, from one client, against the same disk's raw rate of one
//       durable single-row SQLite commit (the two alternate in rounds);
//   (b) GET /v1/health and GET /v1/projects/{id} per second from 8
//       concurrent clients, against nginx serving a small static file on a
//       Unix socket to the same client (when --nginx names its socket:
//       bench/api_bench.sh starts one), with p50 and p99 latency of each.
//
//   calderix_api_bench [--nginx SOCKET] [--nginx-path PATH] [--seconds N]
//                      [--clients N] [--dir DIR]
//
// The client is plain POSIX sockets and threads: connect, write the whole
// request with "connection: close", read to the end, close. Every read and
// write has a time limit, and every workload ends after its time or its
// count, whichever comes first.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "calderixd/daemon_child.hpp"
#include "platform/uuid.hpp"
#include "raw_sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace calderix;
using bench::Clock;
using bench::seconds_since;

// Requests of one workload beyond which it stops even before its time.
constexpr std::size_t max_requests_per_client = 1'000'000;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One exchange on a new connection; none when the connection, a write or a
// read failed or passed its limit.
std::optional<Answer> exchange(const fs::path& socket_path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t end_of_head = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || bytes.size() < 12 || end_of_head == std::string::npos) return std::nullopt;
  Answer answer;
  answer.status = std::atoi(bytes.c_str() + 9);
  answer.head = bytes.substr(0, end_of_head);
  answer.body = bytes.substr(end_of_head + 4);
  return answer;
}

// The value of a header of the answer, its name matched without regard to
// case.
std::optional<std::string> header(const Answer& answer, std::string_view name) {
  std::size_t line = answer.head.find("\r\n");
  while (line != std::string::npos) {
    const std::size_t start = line + 2;
    const std::size_t next = answer.head.find("\r\n", start);
    const std::string_view text =
        std::string_view(answer.head).substr(start, next == std::string::npos ? std::string::npos : next - start);
    const std::size_t colon = text.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = text.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      return std::string(value);
    }
    line = next;
  }
  return std::nullopt;
}

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n";
}

std::string create_project(int number) {
  const std::string body = "{\"name\":\"bench " + std::to_string(number) + "\"}";
  return "POST /v1/projects HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n"
         "content-type: application/json\r\nidempotency-key: " +
         platform::Uuid::random_v4().to_string() + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

struct Figures {
  std::size_t requests = 0;
  std::size_t refused = 0;  // answered 503: the server was at its limit
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies;

  void add(const Figures& other) {
    requests += other.requests;
    refused += other.refused;
    failures += other.failures;
    seconds += other.seconds;
    latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
  }
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// `clients` threads each send `pick(client, i)` until `seconds` passed. Only
// answers 200 count as requests; a 503 (the server at its limit of
// connections or requests) is counted apart, anything else is a failure.
template <class Pick>
Figures hammer(const fs::path& socket_path, int clients, double seconds, Pick pick) {
  std::vector<Figures> each(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point end{};  // set before the threads are let go
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      Figures& mine = each[static_cast<std::size_t>(c)];
      mine.latencies.reserve(65536);
      for (std::size_t i = 0; i < max_requests_per_client && Clock::now() < end; ++i) {
        const std::string request = pick(c, i);
        const auto start = Clock::now();
        const auto answer = exchange(socket_path, request);
        const double took = seconds_since(start);
        if (answer && answer->status == 503) {
          ++mine.refused;
          continue;
        }
        if (!answer || answer->status != 200) {
          if (mine.failures++ < 3) {
            const std::string why =
                answer ? std::to_string(answer->status) + " " + answer->body : std::string(std::strerror(errno));
            std::fprintf(stderr, "failed: %s\n", why.c_str());
          }
          continue;
        }
        ++mine.requests;
        mine.latencies.push_back(took);
      }
    });
  }
  const auto start = Clock::now();
  end = start + length;
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  Figures all;
  for (auto& f : each) all.add(f);
  all.seconds = seconds_since(start);
  return all;
}

void print(const char* label, const Figures& f) {
  const auto p = bench::percentiles(f.latencies);
  std::printf("%-34s %9.0f req/s   p50 %7.0f us   p99 %7.0f us   (%zu answered, %zu refused 503, %zu failed)\n",
              label, f.rate(), p.median_us, p.p99_us, f.requests, f.refused, f.failures);
}

struct Options {
  std::optional<fs::path> nginx;
  std::string nginx_path = "/static.json";
  double seconds = 3;
  int clients = 8;
  std::optional<fs::path> dir;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (word == "--nginx") {
      o.nginx = value;
    } else if (word == "--nginx-path") {
      o.nginx_path = value;
    } else if (word == "--seconds") {
      o.seconds = std::atof(value);
    } else if (word == "--clients") {
      o.clients = std::atoi(value);
    } else if (word == "--dir") {
      o.dir = value;
    } else {
      return std::nullopt;
    }
  }
  if (o.seconds <= 0 || o.seconds > 60 || o.clients < 1 || o.clients > 64) return std::nullopt;
  return o;
}

int run(const Options& options, const fs::path& dir) {
  // The daemon's state and the raw database side by side, on one disk.
  const fs::path socket_path = dir / "run" / "calderixd.sock";
  testing::DaemonChild daemon({"--state-dir", (dir / "state").native(), "--runtime-dir", (dir / "run").native(),
                               "--incus-socket", (dir / "no-incus.sock").native(), "--incus-project", "bench",
                               "--storage-pool", "pool", "--network", "net", "--image", std::string(64, 'a')},
                              {}, dir, "calderixd");
  if (!daemon.started() || !daemon.wait_for_output("code=daemon_listening")) {
    std::fprintf(stderr, "the daemon did not start listening:\n%s", daemon.describe().c_str());
    return 1;
  }
  fs::create_directories(dir / "raw");
  bench::RawInserts raw(dir / "raw" / "raw.sqlite3");

  // (a) Creations and raw commits in alternating rounds, so that both meet
  // the disk in the same mood; the first round of each warms up and is not
  // counted.
  const int rounds = 11;
  const int per_round = 50;
  Figures creations;
  double raw_seconds = 0;
  std::vector<std::string> projects;
  int number = 0;
  for (int round = 0; round < rounds; ++round) {
    Figures this_round;
    const auto start = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      const std::string request = create_project(number++);
      const auto sent = Clock::now();
      const auto answer = exchange(socket_path, request);
      const double took = seconds_since(sent);
      if (!answer || answer->status != 201) {
        std::fprintf(stderr, "POST /v1/projects: %s\n",
                     answer ? (std::to_string(answer->status) + " " + answer->body).c_str() : "no answer");
        return 1;
      }
      const auto location = header(*answer, "location");
      if (location) projects.push_back(*location);
      ++this_round.requests;
      this_round.latencies.push_back(took);
    }
    this_round.seconds = seconds_since(start);
    const double raw_round = raw.run(per_round);
    if (round > 0) {
      creations.add(this_round);
      raw_seconds += raw_round;
    }
  }
  if (projects.empty()) {
    std::fprintf(stderr, "POST /v1/projects answered without a location\n");
    return 1;
  }
  const double raw_rate = (rounds - 1) * per_round / raw_seconds;

  // (b) Reads from many clients, the daemon's and nginx's in alternating
  // rounds.
  const std::string health = get("/v1/health");
  std::vector<std::string> reads;
  for (const auto& location : projects) reads.push_back(get(location));
  const std::string static_file = get(options.nginx_path);
  const int read_rounds = 3;
  const double round_seconds = options.seconds / read_rounds;
  Figures health_figures;
  Figures project_figures;
  Figures nginx_figures;
  for (int round = 0; round < read_rounds; ++round) {
    health_figures.add(hammer(socket_path, options.clients, round_seconds,
                              [&](int, std::size_t) -> const std::string& { return health; }));
    project_figures.add(hammer(socket_path, options.clients, round_seconds, [&](int c, std::size_t i) -> const std::string& {
      return reads[(static_cast<std::size_t>(c) * 7919 + i * 104729) % reads.size()];
    }));
    if (options.nginx) {
      nginx_figures.add(hammer(*options.nginx, options.clients, round_seconds,
                               [&](int, std::size_t) -> const std::string& { return static_file; }));
    }
  }

  std::printf("calderixd API benchmark: %d clients for reads, one for creations, one request per connection\n",
              options.clients);
  print("(a) POST /v1/projects (1 client)", creations);
  std::printf("    raw durable single-row commits   %9.0f /s\n", raw_rate);
  std::printf("    ratio creations / raw commits    %9.2f   (goal >= 0.5)\n", creations.rate() / raw_rate);
  print("(b) GET /v1/health", health_figures);
  print("    GET /v1/projects/{id}", project_figures);
  if (options.nginx) {
    print("    nginx static file", nginx_figures);
    std::printf("    ratio health / nginx             %9.2f   (goal >= 0.8)\n",
                health_figures.rate() / nginx_figures.rate());
    std::printf("    ratio project read / nginx       %9.2f   (goal >= 0.8)\n",
                project_figures.rate() / nginx_figures.rate());
  } else {
    std::printf("    (no nginx socket given: run bench/api_bench.sh for the comparison)\n");
  }
  const bool failed = health_figures.failures + project_figures.failures + nginx_figures.failures > 0;
  daemon.signal(SIGTERM);
  if (!daemon.wait(std::chrono::seconds(30))) {
    std::fprintf(stderr, "the daemon did not stop\n");
    return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: calderix_api_bench [--nginx SOCKET] [--nginx-path PATH] [--seconds N] [--clients N] "
                 "[--dir DIR]\n");
    return 2;
  }
  fs::path dir;
  if (options->dir) {
    dir = *options->dir / ("calderix-api-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  } else {
    char pattern[] = "/tmp/calderix-api-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
  }
  const int status = run(*options, dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}

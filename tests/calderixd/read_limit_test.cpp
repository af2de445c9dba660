// A read of a connection that completes as its time limit strikes, on
// either listener: the head of a request, or its body. The test runs the
// connection on an event loop of its own and holds the connection's strand
// busy while the limit's handler and the read's completion are both queued
// there, the limit's first: whatever was read whole is served and
// answered, a request is carried out only when it is answered, and a head
// or body that was not whole by its limit is not served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/connection.hpp"
#include "platform/permits.hpp"

namespace calderix::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two ends of one connection: the daemon's, as its listener accepted
// it, and the client's.
struct Ends {
  int server = -1;
  int client = -1;
  int family = AF_UNIX;
  int protocol = 0;
};

Ends unix_ends() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1], AF_UNIX, 0};
}

Ends tcp_ends() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {server, client, AF_INET, IPPROTO_TCP};
}

// Whether the condition comes true, looked at every millisecond; only one
// that never does meets the minute's limit, however loaded the machine.
bool eventually(const std::function<bool()>& condition) {
  const auto until = Clock::now() + 60s;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the daemon's side has taken every byte the client sent off the
// socket: none is left unacknowledged on the client's side (on a Unix
// socket, none is left unread by the peer) nor waiting on the daemon's.
bool taken(const Ends& ends) {
  int unsent = 0;
  int unread = 0;
  return ::ioctl(ends.client, SIOCOUTQ, &unsent) == 0 && unsent == 0 && ::ioctl(ends.server, FIONREAD, &unread) == 0 &&
         unread == 0;
}

// Everything until the daemon closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return out + "<no end within a minute>";
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads the body within its deadline and carries the request out when the
// body came whole, answering 201 with it; a body not read is answered with
// its reason.
class BodyRouter final : public api::Router {
 public:
  explicit BodyRouter(Clock::duration deadline) : deadline_(deadline) {}

  platform::Task<api::Response> handle(api::Request request) override {
    entered_at = Clock::now();
    entered = true;
    auto reading = request.body->read(1024, deadline_);
    auto body = co_await std::move(reading);
    if (!body) {
      const std::uint16_t status = body.error() == api::BodyError::TimedOut ? 408 : 400;
      co_return api::Response{status, {}, ""};
    }
    ++carried_out;
    co_return api::Response{201, {}, *body};
  }

  std::atomic<bool> entered = false;
  std::atomic<Clock::time_point> entered_at{};
  std::atomic<int> carried_out = 0;

 private:
  Clock::duration deadline_;
};

// Which read of the connection the limit bounds.
enum class Limited { Head, Body };

struct Case {
  std::string name;
  Limited limited;
  // Sent at once, and what arrives while the limit's handler waits.
  std::string before;
  std::string at_limit;
  // The start of the answer ("" for none) and whether the request was
  // carried out.
  std::string answer;
  bool carried_out;
};

struct Outcome {
  // False when the machine was too slow to reach the limit's turn before
  // the limit struck: the case is tried again with a longer limit.
  bool reached = false;
  std::string received;
  int carried_out = 0;
};

Outcome serve_at_limit(const Case& c, bool browser, Clock::duration limit) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  const Ends ends = browser ? tcp_ends() : unix_ends();
  auto stream =
      std::make_shared<Stream>(strand, asio::generic::stream_protocol(ends.family, ends.protocol), ends.server);

  ServeLimits limits;
  limits.head_timeout = c.limited == Limited::Head ? limit : 60s;
  limits.linger = 1ms;
  limits.rejection_timeout = 1ms;
  auto router = std::make_shared<BodyRouter>(c.limited == Limited::Body ? limit : Clock::duration(60s));
  auto permit = platform::Permits::create(1)->try_take();
  std::promise<void> ended;
  auto end = ended.get_future();

  const auto start = Clock::now();
  asio::co_spawn(
      strand,
      serve_connection(std::move(stream), router, limits, !browser, std::move(*permit), platform::Permits::create(1)),
      [&ended](std::exception_ptr) { ended.set_value(); });
  send_all(ends.client, c.before);
  // Until the connection waits on the read that the limit bounds: its
  // limit is then running.
  if (c.limited == Limited::Body) {
    while (!router->entered) io.run_one();
  }
  io.poll();
  const auto armed = c.limited == Limited::Body ? router->entered_at.load() : start;
  Outcome outcome;
  outcome.reached = Clock::now() - armed < limit;

  // The strand is held busy; the limit strikes and its handler waits
  // there (a timer of the same length set after it has struck), then what
  // arrives is read off the socket and its completion waits behind it.
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  asio::post(strand, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  std::vector<std::thread> threads;
  io.restart();
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  holding.get_future().wait();
  asio::steady_timer after_limit(io, limit);
  std::promise<void> struck;
  after_limit.async_wait([&struck](boost::system::error_code) { struck.set_value(); });
  struck.get_future().wait();
  send_all(ends.client, c.at_limit);
  EXPECT_TRUE(eventually([&ends] { return taken(ends); })) << c.name;
  release.set_value();

  if (end.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << c.name << ": the connection did not end";
    io.stop();
  }
  for (auto& thread : threads) thread.join();
  ::shutdown(ends.client, SHUT_WR);
  outcome.received = read_to_end(ends.client);
  ::close(ends.client);
  outcome.carried_out = router->carried_out;
  return outcome;
}

TEST(ReadLimit, WhatWasReadWholeAsTheLimitStruckIsServedAndAnswered) {
  const std::string head = "POST /v1/projects HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\n";
  const std::vector<Case> cases = {
      {"a whole request as the head's limit strikes", Limited::Head, "", head + "hello", "HTTP/1.1 201 ", true},
      {"a malformed head as the head's limit strikes", Limited::Head, "", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 ", false},
      {"part of a head as the head's limit strikes", Limited::Head, "", "POST /v1/projects HTTP/1.1\r\n", "", false},
      {"a whole body as the body's limit strikes", Limited::Body, head, "hello", "HTTP/1.1 201 ", true},
      {"part of a body as the body's limit strikes", Limited::Body, head, "hel", "HTTP/1.1 408 ", false},
  };
  for (const auto& c : cases) {
    for (const bool browser : {false, true}) {
      SCOPED_TRACE(c.name + (browser ? " (browser listener)" : " (API socket)"));
      // A machine that stalls longer than the limit before the test holds
      // the strand is given a longer one.
      Outcome outcome;
      for (auto limit = Clock::duration(100ms); !outcome.reached && limit <= 20s; limit *= 4) {
        outcome = serve_at_limit(c, browser, limit);
      }
      ASSERT_TRUE(outcome.reached);
      if (c.answer.empty()) {
        EXPECT_EQ(outcome.received, "");
      } else {
        EXPECT_TRUE(outcome.received.starts_with(c.answer)) << outcome.received;
      }
      EXPECT_EQ(outcome.carried_out, c.carried_out ? 1 : 0);
      if (c.carried_out) {
        EXPECT_TRUE(outcome.received.ends_with("\r\n\r\nhello")) << outcome.received;
      }
    }
  }
}

}  // namespace
}  // namespace calderix::daemon

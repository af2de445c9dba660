// A refused client reads its refusal, also while it is still sending its
// request; a client that got its answer and connects again is not refused
// for the connection it has just finished; and refusals that wait for their
// peers are bounded, beyond which they are written and closed at once.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/envelope.hpp"
#include "calderixd/daemon_child.hpp"
#include "calderixd/serve_fixture.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

// The rejection with its fresh request identifier masked.
std::string masked(std::string wire) {
  static const std::regex id("\"request_id\":\"[0-9a-f-]{36}\"");
  return std::regex_replace(wire, id, "\"request_id\":\"*\"");
}

// Waits for one of the events on the descriptor; false at the safety limit,
// which only a daemon that never answers reaches.
bool wait_for(int fd, short events, short* seen = nullptr) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0) {
      if (seen) *seen = p.revents;
      return true;
    }
  }
  return false;
}

// What a client that is refused while it is still sending sees.
struct Refused {
  // The second part of its request went out whole, without EPIPE.
  bool sent_all = false;
  std::string received;
  // The connection ended with the end of the stream, not a reset.
  bool clean_end = false;

  std::string describe() const {
    return std::string("sent_all=") + (sent_all ? "yes" : "no") + " clean_end=" + (clean_end ? "yes" : "no") +
           " received:\n" + received;
  }
};

// The client sends the first part of its request, waits until the daemon
// has ended its side of the connection (its refusal is out), then sends the
// rest, and reads to the end.
Refused send_while_refused(int fd, std::string_view first, std::string_view rest) {
  Refused out;
  if (::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) return out;
  if (!wait_for(fd, POLLRDHUP)) return out;
  out.sent_all = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rest.size());
  char chunk[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return out;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) {
      out.clean_end = true;
      return out;
    }
    if (n < 0) return out;
    out.received.append(chunk, static_cast<std::size_t>(n));
  }
}

// The same from a child process running as `uid` in `gid` over the Unix
// socket; the child reports through a pipe.
Refused send_while_refused_as(uid_t uid, gid_t gid, const fs::path& socket, std::string_view first,
                              std::string_view rest) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const Client client = Client::unix(socket);
    if (client.fd() < 0) ::_exit(3);
    const Refused seen = send_while_refused(client.fd(), first, rest);
    const std::string report = std::string(seen.sent_all ? "1" : "0") + (seen.clean_end ? "1" : "0") + seen.received;
    if (::write(pipe_fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    report.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Refused out;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.size() < 2) {
    out.received = "<child " + std::to_string(status) + ">";
    return out;
  }
  out.sent_all = report[0] == '1';
  out.clean_end = report[1] == '1';
  out.received = report.substr(2);
  return out;
}

// A POST whose body follows its head; the head alone first.
const std::string post_head =
    "POST /v1/projects HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/json\r\nidempotency-key: "
    "2f1b2b1e-4d5c-4e7a-9f0a-3c2b1a0d9e8f\r\ncontent-length: 15\r\n\r\n";
const std::string post_body = R"({"name":"late"})";

// Holds every request until it is opened.
struct Gate {
  platform::StopSender sender;
  std::atomic<int> waiting = 0;

  std::shared_ptr<TestRouter> router(std::shared_ptr<Gate> self) {
    return std::make_shared<TestRouter>([self](api::Request request) -> platform::Task<api::Response> {
      if (request.target == "/hold") {
        platform::StopReceiver open = self->sender.subscribe();
        ++self->waiting;
        if (!open.value()) {
          auto opening = open.changed();
          co_await std::move(opening);
        }
      }
      co_return api::Response{200, {}, "served " + request.target};
    });
  }
};

using Refusals = ServeTest;

TEST_F(Refusals, ARefusedPeerReadsItsRefusalWhileItIsStillSending) {
  auto gate = std::make_shared<Gate>();
  ServeOptions options = quiet_options(gate->router(gate));
  // The client is not raced against the refusal's linger here.
  options.limits.rejection_timeout = 60s;
  auto outcome = serve(std::move(options));
  std::vector<Client> held;
  for (int i = 0; i < 64; ++i) held.push_back(Client::unix(socket_path));
  for (int i = 0; i < 16; ++i) held.push_back(Client::tcp(origin));
  for (auto& c : held) c.send(get("/hold"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 80; }));

  const std::string full = masked(api::rejection_wire(503, "queue_full"));
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "browser listener" : "socket");
    Client client = browser ? Client::tcp(origin) : Client::unix(socket_path);
    const Refused seen = send_while_refused(client.fd(), post_head, post_body);
    EXPECT_TRUE(seen.sent_all) << seen.describe();
    EXPECT_EQ(masked(seen.received), full) << seen.describe();
    EXPECT_TRUE(seen.clean_end) << seen.describe();
  }
  gate->sender.send(true);
  held.clear();
  EXPECT_TRUE(stop(outcome));
}

TEST_F(Refusals, APeerThatMayNotUseTheApiReadsItsRefusalWhileItIsStillSending) {
  ASSERT_EQ(::geteuid(), 0U) << "the peer check is tested with a client of another user, which needs root";
  constexpr gid_t group = 4321;
  constexpr uid_t member = 4322;
  ::chmod(dir.path().c_str(), 0711);
  auto bound = bind({4323}, group);
  ASSERT_TRUE(bound);
  socket_path = bound->socket_path();
  ServeOptions options = quiet_options();
  options.limits.rejection_timeout = 60s;
  auto running = Daemon::run(std::move(*bound), shutdown.subscribe(), std::move(options));
  auto outcome = start(std::move(running));

  const Refused seen = send_while_refused_as(member, group, socket_path, post_head, post_body);
  EXPECT_TRUE(seen.sent_all) << seen.describe();
  EXPECT_EQ(masked(seen.received), masked(api::rejection_wire(403, "forbidden"))) << seen.describe();
  EXPECT_TRUE(seen.clean_end) << seen.describe();
  EXPECT_TRUE(stop(outcome));
}

// Ends the exchange as an ordinary client does: the whole answer, the end
// of the stream, then its own close; the next connection follows at once.
std::string exchange(Client client, const std::string& request) {
  client.send(request);
  return client.read_all(30000ms);
}

TEST_F(Refusals, AClientThatGotItsAnswerIsNotRefusedWhenItConnectsAgain) {
  auto gate = std::make_shared<Gate>();
  auto outcome = serve(quiet_options(gate->router(gate)));
  // Every permit but one of each listener is held, so that the one client
  // is refused as soon as its last connection still holds the last one.
  std::vector<Client> held;
  for (int i = 0; i < 63; ++i) held.push_back(Client::unix(socket_path));
  for (int i = 0; i < 15; ++i) held.push_back(Client::tcp(origin));
  for (auto& c : held) c.send(get("/hold"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 78; }));

  // A request answered whole, and one answered before the bytes it still
  // carries were read.
  const std::vector<std::string> requests = {
      get("/plain"),
      "POST /unread HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "browser listener" : "socket");
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < 200; ++i) {
      const std::string& request = requests[static_cast<std::size_t>(i) % requests.size()];
      const std::string answer = exchange(browser ? Client::tcp(origin) : Client::unix(socket_path), request);
      if (answer.starts_with("HTTP/1.1 200 ")) continue;
      if (failed++ == 0) first_failure = "exchange " + std::to_string(i) + ": " + answer;
    }
    EXPECT_EQ(failed, 0) << first_failure;
  }
  gate->sender.send(true);
  held.clear();
  EXPECT_TRUE(stop(outcome));
}

TEST_F(Refusals, BeyondTheirBoundRefusalsAreClosedAtOnceAndServingGoesOn) {
  auto gate = std::make_shared<Gate>();
  ServeOptions options = quiet_options(gate->router(gate));
  options.limits.rejection_timeout = 60s;
  const std::size_t bound = options.limits.lingering;
  auto outcome = serve(std::move(options));
  std::vector<Client> held;
  for (int i = 0; i < 64; ++i) held.push_back(Client::unix(socket_path));
  for (auto& c : held) c.send(get("/hold"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 64; }));

  const std::string full = masked(api::rejection_wire(503, "queue_full"));
  // Refused peers that neither send nor close: as many as the bound wait
  // for their peer, with their side still open ...
  std::vector<Client> lingering;
  for (std::size_t i = 0; i < bound; ++i) {
    Client client = Client::unix(socket_path);
    short seen = 0;
    ASSERT_TRUE(wait_for(client.fd(), POLLRDHUP, &seen));
    EXPECT_EQ(seen & POLLHUP, 0) << "refusal " << i << " was closed";
    lingering.push_back(std::move(client));
  }
  // ... and every one beyond it is refused and closed at once.
  for (int i = 0; i < 32; ++i) {
    Client client = Client::unix(socket_path);
    short seen = 0;
    ASSERT_TRUE(wait_for(client.fd(), POLLHUP, &seen)) << "refusal beyond the bound " << i;
    EXPECT_NE(seen & POLLHUP, 0);
    EXPECT_EQ(masked(client.read_all()), full);
  }
  for (auto& client : lingering) {
    EXPECT_EQ(::send(client.fd(), "x", 1, MSG_NOSIGNAL), 1) << "a waiting refusal still takes what its peer sends";
    short seen = 0;
    EXPECT_TRUE(wait_for(client.fd(), POLLIN, &seen));
    EXPECT_EQ(seen & POLLHUP, 0);
    EXPECT_EQ(masked(client.read_all()), full);
  }
  // A peer that closes gives its place back.
  lingering.clear();
  EXPECT_TRUE(eventually([&] {
    Client client = Client::unix(socket_path);
    short seen = 0;
    return wait_for(client.fd(), POLLRDHUP, &seen) && (seen & POLLHUP) == 0;
  }));

  // The daemon serves on.
  gate->sender.send(true);
  for (auto& c : held) EXPECT_NE(c.read_all().find("served /hold"), std::string::npos);
  held.clear();
  EXPECT_TRUE(
      eventually([&] { return exchange(Client::unix(socket_path), get("/after")).ends_with("served /after"); }));
  EXPECT_TRUE(stop(outcome));
}

// The same over the daemon as it runs: a process of its own with its own
// limits, and clients as a user or script would write them.
class RefusalsOfTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override { ::umask(previous_umask_); }

  std::unique_ptr<calderix::testing::DaemonChild> serving(const std::map<std::string, std::string>& environment = {}) {
    const std::vector<std::string> args = {"--state-dir",     (tmp / "state").native(),
                                           "--runtime-dir",   (tmp / "run").native(),
                                           "--incus-socket",  incus.socket_path().native(),
                                           "--incus-project", "calderix",
                                           "--storage-pool",  "pool",
                                           "--network",       "net",
                                           "--image",         std::string(64, 'a')};
    auto child = std::make_unique<calderix::testing::DaemonChild>(args, environment, capture.path(), "daemon");
    EXPECT_TRUE(child->wait_for_output("code=daemon_listening")) << child->describe();
    return child;
  }

  static void stop(calderix::testing::DaemonChild& child) {
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.describe();
  }

  fs::path socket() const { return tmp / "run" / "calderixd.sock"; }

  // Takes `count` of the socket's connections with half a request head
  // each, which the daemon holds until the head's time limit.
  std::vector<Client> hold(int count) const {
    std::vector<Client> held;
    for (int i = 0; i < count; ++i) {
      held.push_back(Client::unix(socket()));
      held.back().send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n");
    }
    return held;
  }

  calderix::testing::TempDir tmp;
  calderix::testing::TempDir capture;
  calderix::testing::IncusStandin incus;

 private:
  mode_t previous_umask_ = 0;
};

TEST_F(RefusalsOfTheDaemon, TheSixtyFifthClientReadsItsRefusalWhileStillSendingItsRequest) {
  auto daemon = serving();
  auto held = hold(64);
  // Made sure of by one more: the connection limit is reached.
  ASSERT_TRUE(exchange(Client::unix(socket()), get("/v1/health")).starts_with("HTTP/1.1 503 Rejected\r\n"))
      << daemon->describe();

  Client client = Client::unix(socket());
  const Refused seen = send_while_refused(client.fd(), post_head, post_body);
  EXPECT_TRUE(seen.sent_all) << seen.describe();
  EXPECT_EQ(masked(seen.received), masked(api::rejection_wire(503, "queue_full"))) << seen.describe();
  EXPECT_NE(seen.received.find("\"retryable\":true"), std::string::npos);
  EXPECT_TRUE(seen.clean_end) << seen.describe();
  held.clear();
  stop(*daemon);
}

TEST_F(RefusalsOfTheDaemon, AMemberOfTheOperatorGroupWhoIsNoOperatorReadsItsRefusal) {
  ASSERT_EQ(::geteuid(), 0U) << "the client runs as another user, which needs root";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  constexpr gid_t group = 4250;
  constexpr uid_t member = 4243;
  auto daemon = serving({{"CALDERIX_OPERATOR_UIDS", "4242"}, {"CALDERIX_OPERATOR_GID", std::to_string(group)}});
  const Refused seen = send_while_refused_as(member, group, socket(), post_head, post_body);
  EXPECT_TRUE(seen.sent_all) << seen.describe();
  EXPECT_EQ(masked(seen.received), masked(api::rejection_wire(403, "forbidden"))) << seen.describe();
  EXPECT_TRUE(seen.clean_end) << seen.describe();
  stop(*daemon);
}

TEST_F(RefusalsOfTheDaemon, AClientSendingOneRequestAtATimeIsNeverRefused) {
  auto daemon = serving();
  // All but one connection are taken, so that each exchange needs the
  // permit the one before it had.
  auto held = hold(63);
  const std::vector<std::string> requests = {
      get("/v1/health"),
      // Answered before its body is read.
      "POST /v1/nothing-here HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
  };
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < 200; ++i) {
    const std::string answer = exchange(Client::unix(socket()), requests[static_cast<std::size_t>(i) % 2]);
    if (answer.starts_with(i % 2 == 0 ? "HTTP/1.1 200 " : "HTTP/1.1 404 ")) continue;
    if (failed++ == 0) first_failure = "exchange " + std::to_string(i) + ": " + answer;
  }
  EXPECT_EQ(failed, 0) << first_failure;
  held.clear();
  stop(*daemon);
}

}  // namespace
}  // namespace calderix::daemon

// Answers given before the whole request was read, over either listener: a
// refused head, a body the API refuses before reading it. The client may
// still be sending when the answer goes out; it must be able to finish and
// read the answer, and the daemon's wait for it stays bounded in bytes,
// time and count. And a body cut short is a bad request, not a large one.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/envelope.hpp"
#include "api/sessions.hpp"
#include "calderixd/serve_fixture.hpp"
#include "platform/uuid.hpp"

namespace calderix::daemon {
namespace {

const std::string nil = "00000000-0000-0000-0000-000000000000";

// Waits for one of the events on the descriptor; false at the safety limit,
// which only a daemon that never answers reaches.
bool wait_for(int fd, short events) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0) return true;
  }
  return false;
}

// Sends all of it; the error that stopped it, or 0.
int send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Everything up to the end of the stream, and whether it ended cleanly
// rather than by a reset.
std::pair<std::string, bool> read_to_end(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return {out, false};
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return {out, true};
    if (n < 0) return {out, false};
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Whether the daemon lets the connection go, not only ends its side:
// probed with a byte now and then, which a daemon still waiting for the
// client reads and drops, and whose sending fails once it has closed.
bool let_go(int fd) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) return errno == EPIPE || errno == ECONNRESET;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// What a case expects: the API's error envelope with its code, or a bare
// refusal of the head (no body, no request identifier).
struct Expect {
  int status;
  std::string code;  // "" for a refused head
};

// Checks the answer as it came over the wire.
void check(const std::string& received, const Expect& expect) {
  EXPECT_TRUE(received.starts_with("HTTP/1.1 " + std::to_string(expect.status) + " ")) << received;
  const std::size_t end = received.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << received;
  const std::string head = received.substr(0, end + 2);
  const std::string body = received.substr(end + 4);
  if (expect.code.empty()) {
    EXPECT_EQ(body, "") << received;
    EXPECT_EQ(head.find("\r\nx-request-id: "), std::string::npos) << received;
  } else {
    EXPECT_NE(head.find("\r\nx-request-id: "), std::string::npos) << received;
    EXPECT_TRUE(body.starts_with("{\"error\":{\"code\":\"" + expect.code + "\"")) << received;
  }
}

// The daemon with its own routers on both listeners and, once paired, a
// browser session on the loopback listener, so that the same request
// reaches the API over either.
class UnreadRequests : public ServeTest {
 protected:
  void TearDown() override {
    if (outcome_.valid()) {
      EXPECT_TRUE(stop(outcome_));
    }
    ServeTest::TearDown();
  }

  void start_serving(ServeLimits limits = {}) {
    ServeOptions options = quiet_options();
    options.limits = limits;
    options.unix_router = nullptr;
    options.browser_router = nullptr;
    outcome_ = serve(std::move(options));
  }

  // A POST's head: on the loopback listener under "/ui/api" with what its
  // guard asks for, on the socket at the root; `fields` each end with their
  // line break.
  std::string post_head(bool browser, std::string_view path, std::string_view fields) const {
    const std::string guarded = "Origin: " + origin + "\r\nCookie: " + std::string(api::session_cookie) + "=" +
                                browser_session + "\r\n" + std::string(api::csrf_header) + ": " + browser_csrf + "\r\n";
    return "POST " + std::string(browser ? "/ui/api" : "") + std::string(path) +
           " HTTP/1.1\r\nHost: " + (browser ? origin.substr(7) : "localhost") + "\r\n" + (browser ? guarded : "") +
           std::string(fields) + "\r\n";
  }

  Client connect(bool browser) const { return browser ? Client::tcp(origin) : Client::unix(socket_path); }

  // A client that has its answer to a head whose body it has not sent.
  Client answered_early(bool browser) const {
    Client client = connect(browser);
    client.send(post_head(browser, "/v1/projects/" + nil + "/workspaces", "Content-Length: 10485760\r\n"));
    EXPECT_TRUE(wait_for(client.fd(), POLLIN));
    return client;
  }

  std::future<Outcome> outcome_;
};

std::string json_fields(std::string_view framing) {
  return "Content-Type: application/json\r\nIdempotency-Key: " + platform::Uuid::random_v4().to_string() + "\r\n" +
         std::string(framing);
}

TEST_F(UnreadRequests, AClientThatSendsItsBodyAfterItsAnswerCameFinishesAndReadsIt) {
  ServeLimits limits;
  // The client is not raced against the daemon's wait for it here.
  limits.rejection_timeout = 60s;
  start_serving(limits);
  pair_browser();
  const std::string document = R"({"name":"late"})";
  const std::string length = "Content-Length: " + std::to_string(document.size()) + "\r\n";
  std::string many_fields;
  for (int i = 0; i < 40; ++i) many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string path;
    std::string fields;
    std::string body;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"a field the API reads given twice",
       "/v1/projects",
       "Content-Type: text/plain\r\n" + json_fields(length),
       document,
       {400, ""}},
      {"a foreign transfer coding", "/v1/projects", json_fields("Transfer-Encoding: gzip\r\n"), document, {400, ""}},
      {"a declared length above the limit",
       "/v1/projects",
       json_fields("Content-Length: 65537\r\n"),
       std::string(65537, ' '),
       {413, "payload_too_large"}},
      {"too many header fields", "/v1/projects", many_fields + json_fields(length), document, {431, ""}},
      {"a head beyond the read buffer",
       "/v1/projects",
       "X-Big: " + std::string(17000, 'a') + "\r\n" + json_fields(length),
       document,
       {431, ""}},
      {"a path refused before its body is read",
       "/v1/projects/" + nil + "/workspaces",
       json_fields(length),
       document,
       {422, "invalid_request"}},
  };
  for (const Case& c : cases) {
    for (const bool browser : {false, true}) {
      SCOPED_TRACE(c.name + (browser ? " (browser listener)" : " (socket)"));
      Client client = connect(browser);
      ASSERT_TRUE(client.connected());
      client.send(post_head(browser, c.path, c.fields));
      // The answer is out before the body is sent.
      ASSERT_TRUE(wait_for(client.fd(), POLLIN));
      const int error = send_all(client.fd(), c.body);
      EXPECT_EQ(error, 0) << "sending the body: " << std::strerror(error);
      ::shutdown(client.fd(), SHUT_WR);
      const auto [received, clean] = read_to_end(client.fd());
      EXPECT_TRUE(clean) << "the connection was reset";
      check(received, c.expect);
    }
  }
}

TEST_F(UnreadRequests, AClientStillSendingIsLetGoAtTheByteBoundAndHoldsUpNoStop) {
  ServeLimits limits;
  // Only the byte bound can end these waits, and the stop cuts them off.
  limits.rejection_timeout = 60s;
  limits.drain_timeout = 100ms;
  start_serving(limits);
  pair_browser();
  const std::string flood(65536, 'x');
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "browser listener" : "socket");
    Client client = answered_early(browser);
    ASSERT_EQ(::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK), 0);
    std::size_t sent = 0;
    int error = 0;
    while (error == 0 && sent < (std::size_t{64} << 20)) {
      ASSERT_TRUE(wait_for(client.fd(), POLLOUT));
      const ssize_t n = ::send(client.fd(), flood.data(), flood.size(), MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    }
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << "after " << sent << " bytes: " << std::strerror(error);
  }
  // Clients that never close: the stop ends their wait.
  std::vector<Client> waiting;
  for (const bool browser : {false, true}) waiting.push_back(answered_early(browser));
  EXPECT_TRUE(stop(outcome_));
  for (const Client& client : waiting) EXPECT_TRUE(let_go(client.fd()));
}

TEST_F(UnreadRequests, AClientThatNeverClosesIsLetGoWhenItsWaitPasses) {
  ServeLimits limits;
  limits.rejection_timeout = 200ms;
  // Only the wait for the client can end these connections.
  limits.connection_timeout = 600s;
  start_serving(limits);
  pair_browser();
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "browser listener" : "socket");
    Client client = answered_early(browser);
    const auto [received, clean] = read_to_end(client.fd());
    EXPECT_TRUE(clean) << "the connection was reset";
    check(received, {422, "invalid_request"});
    EXPECT_TRUE(let_go(client.fd()));
  }
}

TEST_F(UnreadRequests, BeyondTheirBoundAnsweredClientsWaitOnTheirConnectionPlace) {
  ServeLimits limits;
  limits.lingering = 1;
  limits.unix_connections = 1;
  limits.rejection_timeout = 60s;
  start_serving(limits);
  // The first waits on the one place for waiting connections and gives its
  // connection place back; the second keeps its connection place ...
  Client first = answered_early(false);
  Client second = answered_early(false);
  // ... so the socket has none left, and its refusal cannot wait either.
  Client refused = Client::unix(socket_path);
  const auto [refusal, clean] = read_to_end(refused.fd());
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503 Rejected\r\n")) << refusal;
  EXPECT_TRUE(clean);
  // The second gives its place back once it closes.
  ::shutdown(second.fd(), SHUT_WR);
  EXPECT_TRUE(read_to_end(second.fd()).second);
  EXPECT_TRUE(eventually([&] {
    Client client = Client::unix(socket_path);
    client.send(get("/v1/health"));
    return client.read_all().starts_with("HTTP/1.1 200 ");
  }));
}

TEST_F(UnreadRequests, ABodyCutShortIsABadRequestNotALargeOne) {
  start_serving();
  pair_browser();
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name;
    std::string framing;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"part of a declared length", "Content-Length: 50\r\n", R"({"na)"},
      {"none of a declared length", "Content-Length: 50\r\n", ""},
      {"part of a chunk", chunked, "32\r\n{\"na"},
      {"no last chunk", chunked, "4\r\n{\"na\r\n"},
  };
  for (const Case& c : cases) {
    for (const bool browser : {false, true}) {
      SCOPED_TRACE(c.name + (browser ? " (browser listener)" : " (socket)"));
      Client client = connect(browser);
      client.send(post_head(browser, "/v1/projects", json_fields(c.framing)) + c.body);
      ::shutdown(client.fd(), SHUT_WR);
      check(client.read_all(30000ms), {400, "invalid_request"});
    }
  }
  const std::string listed = [&] {
    Client client = Client::unix(socket_path);
    client.send(get("/v1/projects"));
    return client.read_all();
  }();
  EXPECT_TRUE(listed.ends_with(R"({"items":[],"next_cursor":null})")) << listed;
}

}  // namespace
}  // namespace calderix::daemon

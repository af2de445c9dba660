// Serving connections: admission and its limits, one request per connection
// under the head, field, buffer and time limits, the body as the router
// reads it, and the peer check of the Unix socket.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "api/envelope.hpp"
#include "calderixd/serve_fixture.hpp"

namespace calderix::daemon {
namespace {

// Holds every request until it is opened.
struct Gate {
  platform::StopSender sender;
  std::atomic<int> waiting = 0;

  std::shared_ptr<TestRouter> router(std::shared_ptr<Gate> self) {
    return std::make_shared<TestRouter>([self](api::Request) -> platform::Task<api::Response> {
      platform::StopReceiver open = self->sender.subscribe();
      ++self->waiting;
      if (!open.value()) {
        auto opening = open.changed();
        co_await std::move(opening);
      }
      co_return api::Response{200, {}, "released"};
    });
  }
};

// The rejection with its fresh request identifier masked.
std::string masked(std::string wire) {
  static const std::regex id("\"request_id\":\"[0-9a-f-]{36}\"");
  return std::regex_replace(wire, id, "\"request_id\":\"*\"");
}

using ServeConnections = ServeTest;

// The browser listener's mount, behind its guard, is tried in
// browser_listener_test.cpp.
TEST_F(ServeConnections, MountsTheApiOnTheSocketAtTheRootAndUnderUiApi) {
  ServeOptions options = quiet_options();
  options.unix_router = nullptr;
  options.browser_router = nullptr;
  auto outcome = serve(std::move(options));
  const std::string full_body(65536, ' ');
  struct Case {
    bool browser;
    std::string request;
    std::string_view status;
    std::string_view code;  // empty for the health document
  };
  const std::string sized = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: ";
  const Case cases[] = {
      {false, get("/v1/health"), "200", ""},
      {false, get("/ui/api/v1/health"), "200", ""},
      {false, get("/v1/nothing-here"), "404", "not_found"},
      {false, get("/ui/api/v1/nothing-here"), "404", "not_found"},
      {false, get("/v1/workspaces/abc"), "400", "invalid_request"},
      {false, get("/v1/workspaces/00000000-0000-0000-0000-000000000000"), "422", "invalid_request"},
      {false, get("/v1/health?limit=007"), "200", ""},
      {false, get("/v1/health?limit=%2B7"), "200", ""},
      {false, get("/v1/health?limit=0"), "422", "invalid_request"},
      {false, get("/v1/health?limit=7&limit=7"), "422", "invalid_request"},
      {false, get("/v1/health?sort=name"), "422", "invalid_request"},
      {false, "DELETE /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n", "405", "method_not_allowed"},
      {false, sized + "65536\r\n\r\n" + full_body, "200", ""},
      // Refused on its declared length: the body is never sent.
      {false, sized + "65537\r\n\r\n", "413", "payload_too_large"},
  };
  for (const Case& c : cases) {
    Client client = c.browser ? Client::tcp(origin) : Client::unix(socket_path);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const std::string answer = client.read_all();
    const std::string what = c.request.substr(0, c.request.find('\r'));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << what << "\n" << answer;
    EXPECT_NE(answer.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(std::regex_search(answer, std::regex("\r\nx-request-id: [0-9a-f-]{36}\r\n"))) << answer;
    if (c.code.empty()) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"api_version\":1,\"recovery\":\"boot_fenced\",\"schema_version\":" +
                                   std::to_string(application->store->info().user_version) +
                                   ",\"status\":\"running\",\"storage\":\"available\"}"))
          << what << "\n" << answer;
    } else {
      EXPECT_NE(answer.find("{\"error\":{\"code\":\"" + std::string(c.code) + "\""), std::string::npos)
          << what << "\n" << answer;
    }
  }
  EXPECT_TRUE(stop(outcome));
}

TEST_F(ServeConnections, RefusesConnectionsBeyondEachListenersLimit) {
  auto gate = std::make_shared<Gate>();
  auto outcome = serve(quiet_options(gate->router(gate)));
  const std::string full = masked(api::rejection_wire(503, "queue_full"));

  std::vector<Client> held;
  for (int i = 0; i < 64; ++i) held.push_back(Client::unix(socket_path));
  for (int i = 0; i < 16; ++i) held.push_back(Client::tcp(origin));
  for (auto& c : held) c.send(get("/hold"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 80; }));

  // A refused peer reads the refusal whole, also when it had sent its
  // request already.
  Client unix_extra = Client::unix(socket_path);
  unix_extra.send(get("/extra"));
  EXPECT_EQ(masked(unix_extra.read_all()), full);
  Client browser_extra = Client::tcp(origin);
  EXPECT_EQ(masked(browser_extra.read_all()), full);

  // The admitted ones are unaffected, and their permits come back.
  gate->sender.send(true);
  for (auto& c : held) EXPECT_NE(c.read_all().find("released"), std::string::npos);
  held.clear();
  ASSERT_TRUE(eventually([&] {
    Client again = Client::unix(socket_path);
    again.send(get("/again"));
    return again.read_all().find("released") != std::string::npos;
  }));
  EXPECT_TRUE(stop(outcome));
}

TEST_F(ServeConnections, ServesOneRequestPerConnectionWithinItsLimits) {
  auto gate = std::make_shared<Gate>();
  auto ok = ok_router();
  auto held = gate->router(gate);
  auto router = std::make_shared<TestRouter>([ok, held](api::Request request) -> platform::Task<api::Response> {
    if (request.target == "/hold") {
      auto holding = held->handle(std::move(request));
      co_return co_await std::move(holding);
    }
    auto answering = ok->handle(std::move(request));
    co_return co_await std::move(answering);
  });
  ServeOptions options = quiet_options(router);
  // Limits far above what a whole request sent at once takes, even on a
  // loaded machine, so that only the cases that never send their whole
  // head, or are never answered, meet them.
  options.limits.head_timeout = 2s;
  options.limits.connection_timeout = 4s;
  auto outcome = serve(std::move(options));

  auto fields = [](int count) {
    std::string head = "GET /fields HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 1; i < count; ++i) head += "X-Field-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  struct Case {
    std::string name;
    std::string sent;
    // The start of the answer; empty: cut off without an answer.
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"plain request", get("/plain"), "HTTP/1.1 200 OK\r\n"},
      {"head sent too slowly", "GET /slow HTTP/1.1\r\nHost: localhost\r\n", ""},
      {"connection held too long", get("/hold"), ""},
      {"32 header fields", fields(32), "HTTP/1.1 200 OK\r\n"},
      {"33 header fields", fields(33), "HTTP/1.1 431 "},
      {"head beyond the read buffer", get("/big", "X-Big: " + std::string(17000, 'a') + "\r\n"), "HTTP/1.1 431 "},
      {"malformed head", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
  };
  // Every case is sent at once, so that the run waits for the limits only
  // once; each connection then ends by itself, with its answer or cut off.
  std::vector<std::pair<const Case*, Client>> sent;
  for (const auto& c : cases) {
    for (bool browser : {false, true}) {
      Client client = browser ? Client::tcp(origin) : Client::unix(socket_path);
      client.send(c.sent);
      sent.emplace_back(&c, std::move(client));
    }
  }
  for (const auto& [c, client] : sent) {
    const std::string answer = client.read_all();
    if (c->answer.empty()) {
      EXPECT_EQ(answer, "") << c->name;
    } else {
      EXPECT_TRUE(answer.starts_with(c->answer)) << c->name << ": " << answer;
    }
    EXPECT_TRUE(client.closed_within(100ms) || answer.empty()) << c->name;
  }
  EXPECT_TRUE(stop(outcome));
}

TEST_F(ServeConnections, AnswersOnlyTheFirstOfPipelinedRequests) {
  auto router = ok_router();
  auto outcome = serve(quiet_options(router));
  Client client = Client::unix(socket_path);
  client.send(get("/first", "Connection: keep-alive\r\n") + get("/second"));
  const std::string answer = client.read_all();
  EXPECT_NE(answer.find("served /first"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(router->calls, 1);
  EXPECT_TRUE(stop(outcome));
}

// Reads to the end: what came, and whether the end was clean (no reset).
std::pair<std::string, bool> read_to_end(const Client& client) {
  std::string out;
  char chunk[4096];
  for (;;) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return {out, false};
    const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
    if (n == 0) return {out, true};
    if (n < 0) return {out, false};
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST_F(ServeConnections, EndsUnixConnectionsCleanlyWhateverThePeerSentAfterItsRequest) {
  auto gate = std::make_shared<Gate>();
  auto outcome = serve(quiet_options(gate->router(gate)));
  // Nothing beyond the request: the answer, then the end.
  Client quiet = Client::unix(socket_path);
  quiet.send(get("/quiet"));
  // Bytes that arrive while the request is being answered are still unread
  // when the answer is out: they must not turn the end into a reset.
  Client chatty = Client::unix(socket_path);
  chatty.send(get("/chatty"));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 2; }));
  chatty.send("more bytes after the request");
  gate->sender.send(true);
  for (Client* client : {&quiet, &chatty}) {
    const auto [answer, clean] = read_to_end(*client);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nreleased")) << answer;
    EXPECT_TRUE(clean) << answer;
  }
  EXPECT_TRUE(stop(outcome));
}

TEST_F(ServeConnections, HandsTheRouterTheBodyUnderItsLimits) {
  auto router = std::make_shared<TestRouter>([](api::Request request) -> platform::Task<api::Response> {
    // Far above what a body sent with its head takes to read, even on a
    // loaded machine: only the body that stops coming meets it.
    auto reading = request.body->read(16, 2s);
    auto body = co_await std::move(reading);
    if (body) co_return api::Response{200, {}, "body=" + *body};
    switch (body.error()) {
      case api::BodyError::TooLarge:
        co_return api::Response{413, {}, "too large"};
      case api::BodyError::TimedOut:
        co_return api::Response{408, {}, "timed out"};
      case api::BodyError::Io:
        co_return api::Response{500, {}, "io"};
      case api::BodyError::Malformed:
        co_return api::Response{400, {}, "malformed"};
    }
    co_return api::Response{500, {}, ""};
  });
  auto outcome = serve(quiet_options(router));
  auto post = [](std::string_view headers, std::string_view body) {
    return "POST /body HTTP/1.1\r\nHost: localhost\r\n" + std::string(headers) + "\r\n" + std::string(body);
  };
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no body", get("/body"), "body="},
      {"body at the limit", post("Content-Length: 16\r\n", "0123456789abcdef"), "body=0123456789abcdef"},
      {"declared beyond the limit", post("Content-Length: 17\r\n", ""), "too large"},
      {"chunked beyond the limit", post("Transfer-Encoding: chunked\r\n", "11\r\n0123456789abcdefg\r\n0\r\n\r\n"),
       "too large"},
      {"chunked within the limit", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), "body=abc"},
      {"body that stops coming", post("Content-Length: 10\r\n", "01234"), "timed out"},
  };
  for (const auto& c : cases) {
    Client client = Client::unix(socket_path);
    client.send(c.sent);
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << c.name << ": " << answer;
  }
  EXPECT_TRUE(stop(outcome));
}

TEST_F(ServeConnections, KeepsServingWhenAClientVanishesMidAnswer) {
  auto router = std::make_shared<TestRouter>([](api::Request request) -> platform::Task<api::Response> {
    if (request.target == "/large") co_return api::Response{200, {}, std::string(16 << 20, 'x')};
    co_return api::Response{200, {}, "small"};
  });
  auto outcome = serve(quiet_options(router));
  for (int i = 0; i < 3; ++i) {
    Client client = Client::unix(socket_path);
    client.send(get("/large"));
    char first[64];
    ASSERT_GT(::recv(client.fd(), first, sizeof first, 0), 0);
    // Gone without reading the rest, with a reset on TCP.
    Client browser = Client::tcp(origin);
    browser.send(get("/large"));
    ASSERT_GT(::recv(browser.fd(), first, sizeof first, 0), 0);
    linger abrupt{1, 0};
    ::setsockopt(browser.fd(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  }
  Client after = Client::unix(socket_path);
  after.send(get("/small"));
  EXPECT_TRUE(after.read_all().ends_with("small"));
  EXPECT_TRUE(stop(outcome));
}

// Connects to the socket from a child process running as `uid` and `gid`,
// sends the request and returns what came back.
std::string request_as(uid_t uid, gid_t gid, const fs::path& socket, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<pipe>";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // A refused peer may find the connection closed before its request is
    // out; the refusal is still there to read.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      if (::write(pipe_fds[1], chunk, static_cast<std::size_t>(n)) < 0) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child " + std::to_string(status) + ">";
  return out;
}

TEST_F(ServeConnections, AdmitsRootTheDaemonsUserAndOperatorsOnly) {
  ASSERT_EQ(::geteuid(), 0U) << "the peer check is tested with clients of other users, which needs root";
  constexpr gid_t group = 4321;
  constexpr uid_t operator_uid = 1000;
  constexpr uid_t stranger = 65534;
  ::chmod(dir.path().c_str(), 0711);
  auto bound = bind({operator_uid}, group);
  ASSERT_TRUE(bound);
  socket_path = bound->socket_path();
  ServeOptions options = quiet_options();
  // The daemon runs as someone else: root is still admitted.
  options.effective_uid = [] { return static_cast<uid_t>(4242); };
  auto running = Daemon::run(std::move(*bound), shutdown.subscribe(), std::move(options));
  auto outcome = start(std::move(running));

  EXPECT_TRUE(request_as(operator_uid, group, socket_path, get("/operator")).ends_with("served /operator"));
  EXPECT_EQ(masked(request_as(stranger, group, socket_path, get("/stranger"))),
            masked(api::rejection_wire(403, "forbidden")));
  Client root = Client::unix(socket_path);
  root.send(get("/root"));
  EXPECT_TRUE(root.read_all().ends_with("served /root"));
  EXPECT_TRUE(stop(outcome));
}

TEST_F(ServeConnections, AdmitsTheDaemonsOwnUser) {
  ::chmod(dir.path().c_str(), 0711);
  constexpr uid_t own = 1000;
  constexpr gid_t group = 4321;
  auto bound = bind({7}, group);
  ASSERT_TRUE(bound);
  socket_path = bound->socket_path();
  ServeOptions options = quiet_options();
  options.effective_uid = [] { return own; };
  auto running = Daemon::run(std::move(*bound), shutdown.subscribe(), std::move(options));
  auto outcome = start(std::move(running));
  EXPECT_TRUE(request_as(own, group, socket_path, get("/own")).ends_with("served /own"));
  EXPECT_TRUE(stop(outcome));
}

}  // namespace
}  // namespace calderix::daemon

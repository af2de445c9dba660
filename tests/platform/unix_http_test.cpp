#include "platform/unix_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/within.hpp"
#include "support/async.hpp"
#include "support/scripted_server.hpp"

namespace calderix::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using Kind = UnixHttpError::Kind;
using Piece = ScriptedServer::Piece;

// Generous: only a safety net for a client that would otherwise wait for
// ever. No case here is meant to reach it, however loaded the machine.
constexpr std::chrono::nanoseconds patient = 60s;

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::Address: return "Address";
    case Kind::Connect: return "Connect";
    case Kind::Send: return "Send";
    case Kind::NoAnswer: return "NoAnswer";
    case Kind::Truncated: return "Truncated";
    case Kind::Receive: return "Receive";
    case Kind::Malformed: return "Malformed";
    case Kind::FramingTooLong: return "FramingTooLong";
    case Kind::Timeout: return "Timeout";
    case Kind::TooLarge: return "TooLarge";
  }
  return "?";
}

// "body <bytes>" or the failure's kind and where it struck, for tables.
std::string outcome(const UnixHttpResult<std::string>& result) {
  if (result) return "body " + *result;
  return kind_name(result.error().kind) + (result.error().in_body ? " in body" : " in head");
}

HttpRequest get(std::string target = "/x") { return HttpRequest{HttpMethod::Get, std::move(target), "h", {}, {}}; }

// Opens an exchange and reads the whole body under `limit`.
Task<UnixHttpResult<std::string>> fetch(std::string socket, HttpRequest request, std::size_t limit,
                                        std::optional<std::chrono::nanoseconds> head_limit = patient,
                                        std::optional<std::chrono::nanoseconds> idle_limit = patient) {
  auto opening = UnixHttpExchange::open(std::move(socket), std::move(request), head_limit);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto reading = opened->rest(limit, idle_limit);
  auto body = co_await std::move(reading);
  co_return body;
}

UnixHttpResult<std::string> fetch_from(const std::vector<Piece>& answer, std::size_t limit = 1024) {
  ScriptedServer server(answer, true);
  return testing::run_task(fetch(server.socket(), get(), limit));
}

std::string chunked(const std::vector<std::string>& chunks) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : chunks) {
    char size[16];
    std::snprintf(size, sizeof(size), "%zx", c.size());
    out += std::string(size) + "\r\n" + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string sized(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string unframed(const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; }

// Every byte of the request as the server received it: the head with a
// length only where a body is given (an empty one included), and the body
// as it is, binary bytes and all.
TEST(UnixHttpRequest, GoesOutByteForByte) {
  const std::string binary("a\0\xff\r\n", 5);
  struct Case {
    HttpRequest request;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{HttpMethod::Get, "/v1/x?a=b", "localhost", {}, {}},
       "GET /v1/x?a=b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {{HttpMethod::Post, "/start", "docker", {}, std::string()},
       "POST /start HTTP/1.1\r\nHost: docker\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {{HttpMethod::Post, "/start", "docker", {}, std::nullopt},
       "POST /start HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n"},
      {{HttpMethod::Put, "/archive", "docker", "application/x-tar", binary},
       "PUT /archive HTTP/1.1\r\nHost: docker\r\nConnection: close\r\nContent-Type: application/x-tar\r\n"
       "Content-Length: 5\r\n\r\n" +
           binary},
      {{HttpMethod::Delete, "/v/1", "docker", {}, {}},
       "DELETE /v/1 HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_request_head(c.request), c.bytes.substr(0, c.bytes.find("\r\n\r\n") + 4));
    ScriptedServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}}, true);
    auto answer = testing::run_task(fetch(server.socket(), c.request, 16));
    EXPECT_EQ(outcome(answer), "body ") << c.bytes;
    EXPECT_EQ(server.request(), c.bytes);
  }
}

// A body arrives whole whatever its framing and however the network cuts it
// up, and the head's fields stay readable beside it.
TEST(UnixHttpBody, IsReadWholeWhateverItsFraming) {
  const std::string body = "{\"a\":\"0123456789\"}";
  struct Case {
    std::string label;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"sized", sized(body)},
      {"chunked", chunked({body.substr(0, 5), body.substr(5)})},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n" + body.substr(0, 3) + "\r\nf\r\n" +
           body.substr(3) + "\r\n0\r\nT: v\r\n\r\n"},
      {"unframed", unframed(body)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(fetch_from({{c.answer}})), "body " + body) << c.label;
    std::vector<Piece> bytewise;
    for (char b : c.answer) bytewise.push_back({std::string(1, b)});
    EXPECT_EQ(outcome(fetch_from(bytewise)), "body " + body) << c.label << ", a byte at a time";
  }

  ScriptedServer server({{"HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"}}, true);
  auto look = [&]() -> Task<std::string> {
    auto opening = UnixHttpExchange::open(server.socket(), get(), patient);
    auto opened = co_await std::move(opening);
    if (!opened) co_return "failed";
    auto reading = opened->rest(2, patient);
    auto rest = co_await std::move(reading);
    co_return std::to_string(opened->status()) + " " + std::string(opened->header("content-type")) + " " +
        std::to_string(opened->content_length().value_or(99)) + " " + (rest ? *rest : "failed") + " [" +
        std::string(opened->header("X-Absent")) + "]";
  };
  EXPECT_EQ(testing::run_task(look()), "201 text/plain 2 ok []");
}

// The limit holds exactly, in every framing: the limit itself is read, one
// byte more is refused. An announced length beyond it is refused before a
// byte of the body is read: this server never sends the body it announces.
TEST(UnixHttpBody, LimitCountsAnnouncedAndArrivedBytes) {
  constexpr std::size_t limit = 16;
  const std::string fits(limit, 'f');
  const std::string over(limit + 1, 'o');
  struct Case {
    std::string label;
    std::string answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"sized at the limit", sized(fits), "body " + fits},
      {"chunked at the limit", chunked({fits.substr(0, 9), fits.substr(9)}), "body " + fits},
      {"unframed at the limit", unframed(fits), "body " + fits},
      {"sized over the limit", sized(over), "TooLarge in body"},
      {"chunked over the limit", chunked({over.substr(0, 9), over.substr(9)}), "TooLarge in body"},
      {"one chunk over the limit", chunked({over}), "TooLarge in body"},
      {"unframed over the limit", unframed(over), "TooLarge in body"},
  };
  for (const auto& c : cases) {
    auto answer = fetch_from({{c.answer}}, limit);
    EXPECT_EQ(outcome(answer), c.outcome) << c.label;
    if (!answer) {
      EXPECT_EQ(answer.error().limit, limit) << c.label;
    }
  }

  ScriptedServer silent({{"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n"}}, false);
  auto announced = testing::run_task(fetch(silent.socket(), get(), limit));
  ASSERT_EQ(outcome(announced), "TooLarge in body");
  EXPECT_EQ(announced.error().announced, std::optional<std::uint64_t>(17));

  // A chunk announced past the limit is refused before its bytes arrive.
  ScriptedServer silent_chunk({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n"}}, false);
  EXPECT_EQ(outcome(testing::run_task(fetch(silent_chunk.socket(), get(), limit))), "TooLarge in body");
}

// Answers that are not HTTP or break their framing, told from answers that
// end early, in the head or in the body.
TEST(UnixHttpAnswer, BrokenAnswersAreToldApart) {
  struct Case {
    std::string answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"", "NoAnswer in head"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "Truncated in head"},
      {"SSH-2.0-OpenSSH_9.6\r\n\r\n", "Malformed in head"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "Malformed in head"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "Malformed in head"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Truncated in body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", "Truncated in body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Malformed in body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=" + std::string(200000, 'a'),
       "FramingTooLong in body"},
  };
  for (const auto& c : cases) {
    auto answer = fetch_from({{c.answer}});
    EXPECT_EQ(outcome(answer), c.outcome) << c.answer.substr(0, 60);
    if (!answer && answer.error().kind != Kind::FramingTooLong) {
      EXPECT_NE(answer.error().detail, "") << c.answer.substr(0, 60);
    }
  }
}

TEST(UnixHttpConnect, UnreachableSocketsFailBeforeAnythingIsSent) {
  ScriptedServer unused({}, true);
  const std::string missing = unused.socket() + ".absent";
  auto absent = testing::run_task(fetch(missing, get(), 16));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, Kind::Connect);
  EXPECT_NE(absent.error().detail, "");

  auto long_path = testing::run_task(fetch("/" + std::string(120, 's'), get(), 16));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().kind, Kind::Address);
  EXPECT_TRUE(fits_unix_socket_address(std::string(107, 's')));
  EXPECT_FALSE(fits_unix_socket_address(std::string(108, 's')));
}

// The head is bounded as a whole; the body's idle gaps one by one, so a
// body that keeps coming may take longer in all than the idle limit.
TEST(UnixHttpWaits, TheHeadAndEachIdleGapAreBounded) {
  ScriptedServer mute({}, false);
  auto head = testing::run_task(fetch(mute.socket(), get(), 16, 50ms, patient));
  EXPECT_EQ(outcome(head), "Timeout in head");

  ScriptedServer stalled({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, false);
  auto body = testing::run_task(fetch(stalled.socket(), get(), 16, patient, 50ms));
  EXPECT_EQ(outcome(body), "Timeout in body");

  // Each gap is far shorter than the idle limit, so that a loaded machine
  // does not stretch one past it; together they take longer than it.
  std::vector<Piece> steady{{"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n"}};
  for (int i = 0; i < 16; ++i) steady.push_back({"x", 250ms});
  ScriptedServer slow(steady, true);
  auto kept = testing::run_task(fetch(slow.socket(), get(), 16, patient, 3s));
  EXPECT_EQ(outcome(kept), "body " + std::string(16, 'x'));
}

// A caller that gives up on an exchange, waiting for the head or in the
// middle of the body, closes the connection there and then: the server sees
// the close while the caller is still running and, in the body, while it
// still holds the exchange.
TEST(UnixHttpCancellation, AnAbandonedExchangeClosesItsSocketAtOnce) {
  struct Case {
    std::string label;
    std::vector<Piece> answer;
    bool into_body;
  };
  const std::vector<Case> cases = {
      {"waiting for the head", {}, false},
      {"inside the body", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}}, true},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.answer, false);
    auto wait_for_close = [&]() -> Task<std::string> {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer pause(executor);
      for (int i = 0; i < 6000 && !server.client_closed(); ++i) {
        pause.expires_after(5ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      co_return server.client_closed() ? "closed" : "left open";
    };
    auto give_up = [&]() -> Task<std::string> {
      auto opening = UnixHttpExchange::open(server.socket(), get(), std::nullopt);
      if (!c.into_body) {
        auto bounded = within(std::move(opening), 50ms);
        auto opened = co_await std::move(bounded);
        if (opened) co_return "the exchange ended by itself";
        auto waiting = wait_for_close();
        co_return co_await std::move(waiting);
      }
      auto opened = co_await std::move(opening);
      if (!opened) co_return "no head";
      auto first = opened->more(std::nullopt);
      auto grew = co_await std::move(first);
      if (!grew || !*grew || opened->body() != "abc") co_return "no body";
      auto second = opened->more(std::nullopt);
      auto bounded = within(std::move(second), 50ms);
      auto more = co_await std::move(bounded);
      if (more) co_return "the exchange ended by itself";
      auto waiting = wait_for_close();
      co_return co_await std::move(waiting);
    };
    auto seen = testing::run_task_for(give_up(), 120s);
    ASSERT_TRUE(seen) << c.label << ": the abandoned exchange kept its caller waiting";
    EXPECT_EQ(*seen, "closed") << c.label;
  }
}

}  // namespace
}  // namespace calderix::platform

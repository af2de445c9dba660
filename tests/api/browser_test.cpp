// The browser listener's router: the guard's decisions, pairing, session
// status, logout and expiry against a clock the test moves, and the embedded
// documents with their headers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/browser.hpp"
#include "api/sessions.hpp"
#include "route_fixture.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace calderix::api {
namespace {

using calderix::testing::run_task;
using calderix::testing::TextBody;
using namespace std::chrono_literals;

// Drives the router in process, without opening a socket: a fixture builds sessions, a pairing
// code and a router over a stub API, and helpers turn a method, target and headers into a request
// that runs to its response. Tests pair first when they need a session, and the tokens taken from
// that answer then go into the headers of later requests. Time comes from a fixed start plus an
// offset the test sets, so expiry is checked to the nanosecond without waiting. The last tests
// leave the fixture aside and check cookie parsing, the text of the embedded documents and the
// static router mounted alone.
constexpr std::string_view origin = "http://127.0.0.1:4567";
// The origin without its scheme. The guard compares the whole text, port included, so both
// constants must change together.
constexpr std::string_view host = "127.0.0.1:4567";

// Stands for the API under "/ui/api": counts what reaches it and sets a
// cache header of its own, which the guard must replace.
class StubApi final : public Router {
 public:
  // Records the method and target as they arrive, after the guard has rewritten the path, so a
  // test can tell both whether a request got through and what the API saw.
  platform::Task<Response> handle(Request request) override {
    reached.push_back(request.method + " " + request.target);
    co_return Response{200, {{"content-type", "application/json"}, {"cache-control", "max-age=60"}}, "{}"};
  }
  std::vector<std::string> reached;
};

// Compares names exactly, so callers must ask in the lower case the router answers with. The first
// match wins, and an absent header gives nullopt, which differs from a present but empty one.
std::optional<std::string> header(const Response& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Changes ASCII letters only; digits and hyphens stay. It turns a valid code or token into one
// that differs in case alone, to show that the comparison is case-sensitive.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A missing header is nullopt and compares unequal to the text, so absence fails this check just
// as a wrong value does.
bool no_store_headers(const Response& response) {
  return header(response, "cache-control") == "no-store" && header(response, "x-content-type-options") == "nosniff";
}

class BrowserTest : public ::testing::Test {
 protected:
  // The clock handed to the sessions reads `start` and `elapsed` through `this`, so a test moves
  // time by assigning `elapsed`. The code file is written here, with a newline after the code; the
  // code kept in `code` has none. Pairing must therefore be tried with the member, not with the
  // raw content of the file.
  void SetUp() override {
    pairing_file = dir.path() / "ui-pairing-code";
    auto created = BrowserSessions::create(pairing_file, [this] { return start + elapsed.load(); });
    sessions.emplace(std::move(created.first));
    code = std::move(created.second);
    std::ofstream(pairing_file) << code << "\n";
    router = browser_router(api, *sessions, std::string(origin));
  }

  // Runs one request to its end. The request holds a plain pointer to the body, which lives in
  // this frame, so the task must finish before the function returns; run_task sees to that.
  // Without a body the pointer is null, which is not the same as an empty body.
  Response send(std::string method, std::string target, std::vector<Header> headers = {},
                std::optional<std::string> body = std::nullopt) {
    std::optional<TextBody> source;
    if (body) source.emplace(*body);
    Request request{std::move(method), std::move(target), std::move(headers), source ? &*source : nullptr};
    auto handling = router->handle(std::move(request));
    return run_task(std::move(handling));
  }

  // The headers a page of the UI sends, and the session's when there is one.
  std::vector<Header> from_page(bool with_csrf = true) const {
    // Before pairing this gives Host and Origin alone. After it, the cookie is added and, unless
    // the caller declines, the CSRF token, so the same call serves both states and follows
    // whatever `paired` holds at that moment.
    std::vector<Header> headers{{"Host", std::string(host)}, {"Origin", std::string(origin)}};
    if (paired) {
      headers.push_back({"Cookie", "calderix_session=" + paired->session_token});
      if (with_csrf) headers.push_back({"X-CSRF-Token", paired->csrf_token});
    }
    return headers;
  }

  // An empty content type leaves the header out altogether, which is how the missing-header case
  // is made. Once `paired` is set, the cookie and token go along too; a test that wants to pair as
  // a stranger has to reset it first.
  Response post_code(std::string body, std::string content_type = "application/json") {
    auto headers = from_page();
    if (!content_type.empty()) headers.push_back({"Content-Type", content_type});
    return send("POST", "/ui/api/session", std::move(headers), std::move(body));
  }

  // The text goes in without escaping, so a caller can pass a JSON escape: a backslash and an n
  // reach the parser as a newline inside the string.
  static std::string code_body(std::string_view text) { return "{\"code\":\"" + std::string(text) + "\"}"; }

  // Pairs through the route, keeping the tokens from its answer.
  void pair() {
    // Returns void because the ASSERT macros leave the function with a bare return. Tokens are
    // stored only after both assertions hold.
    const Response answer = post_code(code_body(code));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto cookie = header(answer, "set-cookie");
    ASSERT_TRUE(cookie);
    // The name "calderix_session=" takes 17 characters, and the token after it is a UUID of 36.
    const std::string token = cookie->substr(17, 36);
    // The searched text, quotes and colon included, is 14 characters long, so the token starts 14
    // past the place where it is found.
    const std::string csrf = answer.body.substr(answer.body.find("\"csrf_token\":\"") + 14, 36);
    paired = SessionTokens{token, csrf};
  }

  calderix::testing::TempDir dir;
  std::filesystem::path pairing_file;
  // Declared with `elapsed` ahead of `sessions`: members are destroyed in reverse order, so the
  // values the clock reads outlive the sessions that hold it.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Atomic because the concurrent pairing test may read the clock from several threads at once.
  std::atomic<std::chrono::steady_clock::duration> elapsed{std::chrono::steady_clock::duration::zero()};
  // Optional because the sessions come out of a factory together with the code, and so can only be
  // put in place during SetUp.
  std::optional<BrowserSessions> sessions;
  std::string code;
  std::shared_ptr<StubApi> api = std::make_shared<StubApi>();
  std::shared_ptr<Router> router;
  // Empty until pair() succeeds. Tests also reset or restore it to choose whose headers
  // from_page() sends.
  std::optional<SessionTokens> paired;
};

// --- The guard ---------------------------------------------------------------

TEST_F(BrowserTest, GuardDecidesByHostOriginMethodSessionAndCsrf) {
  pair();
  const std::string cookie = "calderix_session=" + paired->session_token;
  const std::string csrf = paired->csrf_token;
  const std::string h(host);
  const std::string o(origin);
  struct Case {
    std::string_view what;
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::uint16_t status;
    bool reaches_api;
  };
  // The rows pin the order of the checks as well as their results. A wrong Host gives 403 even
  // with a valid cookie; a foreign Origin without a cookie gives 403, not 401, so the origin is
  // judged before the session. A GET may leave Origin out, while PUT, POST and DELETE may not.
  // HEAD stands between: it needs the CSRF token but no Origin. "/ui/apix" answers 401 rather than
  // 404, since the guard covers whatever begins with the prefix, with no slash needed after it.
  const Case cases[] = {
      {"status unpaired", "GET", "/ui/api/session", {{"Host", h}}, 200, false},
      {"status from the page", "GET", "/ui/api/session", {{"Host", h}, {"Origin", o}}, 200, false},
      {"host by name", "GET", "/ui/api/session", {{"Host", "localhost:4567"}}, 403, false},
      {"host without port", "GET", "/ui/api/session", {{"Host", "127.0.0.1"}}, 403, false},
      {"host with a trailing blank", "GET", "/ui/api/v1/health", {{"Host", "127.0.0.1:4567 "}, {"Cookie", cookie}}, 403, false},
      {"no host", "GET", "/ui/api/session", {}, 403, false},
      {"host not ascii", "GET", "/ui/api/session", {{"Host", "127.0.0.1:4567\xc2\xa0"}}, 403, false},
      {"other origin", "GET", "/ui/api/session", {{"Host", h}, {"Origin", "http://127.0.0.1:9999"}}, 403, false},
      {"null origin", "GET", "/ui/api/v1/health", {{"Host", h}, {"Origin", "null"}, {"Cookie", cookie}}, 403, false},
      {"pairing without origin", "POST", "/ui/api/session", {{"Host", h}}, 403, false},
      {"api without cookie", "GET", "/ui/api/v1/health", {{"Host", h}}, 401, false},
      {"api with unknown cookie", "GET", "/ui/api/v1/health",
       {{"Host", h}, {"Cookie", "calderix_session=00000000-0000-4000-8000-000000000000"}}, 401, false},
      {"origin checked before session", "GET", "/ui/api/v1/health", {{"Host", h}, {"Origin", "http://evil"}}, 403,
       false},
      {"api with cookie", "GET", "/ui/api/v1/health", {{"Host", h}, {"Cookie", cookie}}, 200, true},
      {"put without csrf", "PUT", "/ui/api/v1/workspaces/x/desired-state",
       {{"Host", h}, {"Origin", o}, {"Cookie", cookie}}, 403, false},
      {"put with another csrf", "PUT", "/ui/api/v1/workspaces/x/desired-state",
       {{"Host", h}, {"Origin", o}, {"Cookie", cookie}, {"X-CSRF-Token", "00000000-0000-4000-8000-000000000000"}}, 403,
       false},
      {"put with csrf in upper case", "PUT", "/ui/api/v1/workspaces/x/desired-state",
       {{"Host", h}, {"Origin", o}, {"Cookie", cookie}, {"X-CSRF-Token", upper(csrf)}}, 403,
       false},
      {"put with csrf", "PUT", "/ui/api/v1/workspaces/x/desired-state",
       {{"Host", h}, {"Origin", o}, {"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 200, true},
      {"put with csrf, no origin", "PUT", "/ui/api/v1/workspaces/x/desired-state",
       {{"Host", h}, {"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 403, false},
      {"head without csrf", "HEAD", "/ui/api/v1/health", {{"Host", h}, {"Cookie", cookie}}, 403, false},
      {"head with csrf, no origin", "HEAD", "/ui/api/v1/health",
       {{"Host", h}, {"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 200, true},
      {"delete session is not exempt", "DELETE", "/ui/api/session", {{"Host", h}, {"Origin", o}}, 401, false},
      {"delete session without origin", "DELETE", "/ui/api/session", {{"Host", h}}, 403, false},
      {"a letter after the prefix", "GET", "/ui/apix", {{"Host", h}}, 401, false},
      {"logout without csrf", "POST", "/ui/api/session/logout", {{"Host", h}, {"Origin", o}, {"Cookie", cookie}}, 403,
       false},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the check below sees what this request alone caused.
    api->reached.clear();
    const Response answer = send(c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_TRUE(no_store_headers(answer)) << c.what;
    EXPECT_EQ(header(answer, "cache-control"), "no-store") << c.what << ": the route's own value replaced";
    EXPECT_EQ(api->reached.empty(), !c.reaches_api) << c.what;
    // A refusal carries exactly the two protective headers and no body, so it gives no reason and
    // not even a content type.
    if (c.status == 401 || c.status == 403) {
      EXPECT_TRUE(answer.body.empty()) << c.what;
      EXPECT_EQ(answer.headers.size(), 2u) << c.what;
    }
  }
  // The prefix "/ui/api" is cut off and the query kept, so the stub receives "/v1/health?limit=5".
  // The last row of the table was refused after the list had been cleared, which is why a single
  // entry is expected.
  EXPECT_EQ(send("GET", "/ui/api/v1/health?limit=5", {{"Host", h}, {"Cookie", cookie}}).status, 200);
  ASSERT_EQ(api->reached.size(), 1u);
  EXPECT_EQ(api->reached[0], "GET /v1/health?limit=5") << "the API sees its own path";
}

// The guard's reach ends at its prefix: foreign hosts, origins and cookies make no difference to
// the documents or to unknown paths.
TEST_F(BrowserTest, OutsideTheApiNothingIsCheckedOrAdded) {
  for (const std::string target : {"/ui/app.js", "/ui/", "/ui/style.css"}) {
    const Response answer =
        send("GET", target, {{"Host", "evil.example"}, {"Origin", "http://evil.example"}, {"Cookie", "x=y"}});
    EXPECT_EQ(answer.status, 200) << target;
  }
  // Near misses of the known paths. "/ui" lacks the final slash and "/ui/API/v1/health" differs in
  // case, so neither counts as a document or as the API. Being POSTs, they also show that an
  // unknown path gives 404, where a document's path would give 405.
  for (const std::string target : {"/ui", "/", "/nothing", "/uiapi", "/ui/API/v1/health"}) {
    const Response answer = send("POST", target, {{"Host", "evil.example"}});
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_TRUE(answer.body.empty()) << target;
    // Unlike a refusal by the guard, a plain 404 has not even the two protective headers.
    EXPECT_TRUE(answer.headers.empty()) << target;
  }
  EXPECT_TRUE(api->reached.empty());
}

// --- Pairing -----------------------------------------------------------------

TEST_F(BrowserTest, PairingAnswersTheTokensAndTheCookieAndRemovesTheCodeFile) {
  // A charset parameter after the media type is accepted.
  const Response answer = post_code(code_body(code), "application/json; charset=utf-8");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The expression must match the whole body, which fixes the order of the members and rules out
  // blanks and extra members.
  const std::regex body("\\{\"authenticated\":true,\"csrf_token\":\"([0-9a-f-]{36})\"\\}");
  std::smatch csrf;
  ASSERT_TRUE(std::regex_match(answer.body, csrf, body)) << answer.body;
  EXPECT_EQ(header(answer, "content-type"), "application/json");
  EXPECT_TRUE(no_store_headers(answer));
  const auto cookie = header(answer, "set-cookie");
  ASSERT_TRUE(cookie);
  std::smatch token;
  // The token must have the form of a version 4 UUID: a 4 opens the third group and one of 8, 9, a
  // or b the fourth. Max-Age of 1800 seconds equals the half hour after which the session ends on
  // the server.
  ASSERT_TRUE(std::regex_match(
      *cookie, token,
      std::regex("calderix_session=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}); Path=/ui; "
                 "Max-Age=1800; HttpOnly; SameSite=Strict")))
      << *cookie;
  // The cookie is HttpOnly and hidden from scripts, while the CSRF token is handed to the page in
  // the body. Were the two equal, the body would give away the cookie's value.
  EXPECT_NE(token[1].str(), csrf[1].str());
  EXPECT_NE(token[1].str(), code);
  EXPECT_FALSE(std::filesystem::exists(pairing_file));

  // The session's cookie is placed between two others to show that it is picked out of a list. The
  // status answer repeats the same CSRF token, so a page that was reloaded can get it back from
  // its cookie alone.
  const Response status =
      send("GET", "/ui/api/session", {{"Host", std::string(host)}, {"Cookie", "a=b; calderix_session=" + token[1].str() + "; c=d"}});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"authenticated\":true,\"csrf_token\":\"" + csrf[1].str() + "\"}");
}

TEST_F(BrowserTest, RefusedCodesAndBodiesLeaveTheCodeUsable) {
  std::string wrong = code;
  // Changes the first character to one that surely differs and keeps the length, so this row fails
  // on content alone.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::string capitals = upper(code);
  struct Case {
    std::string_view what;
    std::string body;
    std::string content_type;
    std::uint16_t status;
    std::string_view reason;  // the start of the plain-text body; empty for a bare 401
  };
  // The statuses separate the stages a body passes: 415 for the content type, 413 for size, 400
  // for text that is not JSON, 422 for JSON of the wrong shape and 401 for a well-formed request
  // whose code does not match. Many rows carry the right code, so only the stage under test can be
  // what refuses them. With a code of 36 characters, 29 more make 65, one past the 64 named in
  // that row. The oversized body is padded with blanks, which JSON allows, so its length is its
  // only flaw.
  const Case cases[] = {
      {"blanks around", code_body(" " + code + " "), "application/json", 401, ""},
      {"trailing newline as in the file", code_body(code + "\\n"), "application/json", 401, ""},
      {"wrong letter", code_body(wrong), "application/json", 401, ""},
      {"upper case", code_body(capitals), "application/json", 401, ""},
      {"longer than 64", code_body(code + std::string(29, 'a')), "application/json", 401, ""},
      {"empty", code_body(""), "application/json", 401, ""},
      {"no content type", code_body(code), "", 415, "Expected request with `Content-Type: application/json`"},
      {"text content type", code_body(code), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"not json", "{\"code\":", "application/json", 400, "Failed to parse the request body as JSON"},
      {"empty body", "", "application/json", 400, "Failed to parse the request body as JSON"},
      {"code not a string", "{\"code\":1}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"code missing", "{}", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {"code twice", "{\"code\":\"" + code + "\",\"code\":\"" + code + "\"}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"unknown member", "{\"code\":\"" + code + "\",\"remember\":true}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"positional form", "[\"" + code + "\"]", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"1025 bytes", code_body(code) + std::string(1025 - code_body(code).size(), ' '), "application/json", 413,
       "Failed to buffer the request body"},
  };
  // All rows run against the same sessions, so a refusal that used up the code would show in the
  // final request below.
  for (const Case& c : cases) {
    const Response answer = post_code(c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_TRUE(answer.body.starts_with(c.reason)) << c.what << ": " << answer.body;
    // Every text starts with an empty one, so the check above proves nothing for a bare 401; the
    // body has to be tested for emptiness separately.
    if (c.reason.empty()) {
      EXPECT_TRUE(answer.body.empty()) << c.what;
    }
    EXPECT_FALSE(header(answer, "set-cookie")) << c.what;
    EXPECT_TRUE(no_store_headers(answer)) << c.what;
  }
  EXPECT_TRUE(std::filesystem::exists(pairing_file));
  // Exactly at the limit the body is read.
  const Response answer = post_code(code_body(code) + std::string(1024 - code_body(code).size(), ' '));
  // This success carries the test's main claim too: after all the refusals above, the original
  // code still pairs.
  EXPECT_EQ(answer.status, 200) << answer.body;
}

// The limit is exclusive: at exactly 300 seconds the code is already refused. The file stays,
// since a refused attempt does not remove it.
TEST_F(BrowserTest, TheCodeExpiresAfterFiveMinutes) {
  elapsed = 300s;
  EXPECT_EQ(post_code(code_body(code)).status, 401);
  EXPECT_TRUE(std::filesystem::exists(pairing_file));
}

// The other side of the same boundary, one nanosecond short of 300 seconds. Together the two tests
// fix the instant of expiry.
TEST_F(BrowserTest, TheCodeIsGoodUntilItsLastInstant) {
  elapsed = 300s - 1ns;
  EXPECT_EQ(post_code(code_body(code)).status, 200);
}

TEST_F(BrowserTest, ASecondPairingIsRefusedAndTheFirstSessionStays) {
  pair();
  const SessionTokens first = *paired;
  // Without this the second attempt would carry the first session's cookie and token. With
  // `paired` empty it comes as from a browser that never paired, and the copy in `first` is put
  // back afterwards to show that the old session still works.
  paired.reset();
  const Response again = post_code(code_body(code));
  EXPECT_EQ(again.status, 401);
  EXPECT_TRUE(again.body.empty());
  paired = first;
  EXPECT_EQ(send("GET", "/ui/api/v1/health", from_page()).status, 200);
}

// Removing the file is part of a successful pairing, but finding nothing to remove must not turn
// the success into a failure.
TEST_F(BrowserTest, PairingSucceedsWhenTheCodeFileIsAlreadyGone) {
  std::filesystem::remove(pairing_file);
  EXPECT_EQ(post_code(code_body(code)).status, 200);
}

// Calls the sessions directly, past the router, so that eight attempts with the same valid code
// compete for the one pairing.
TEST_F(BrowserTest, ConcurrentPairingsMakeOneSession) {
  boost::asio::io_context io;
  std::atomic<int> successes = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 8; ++i) {
    // The coroutines refer to locals of this test by reference. That holds because the threads
    // running them are joined before the test returns.
    boost::asio::co_spawn(
        io,
        [&]() -> platform::Task<void> {
          // Each attempt moves its own copy away, so `code` is only read while the threads run.
          std::string text = code;
          auto pairing = sessions->pair(std::move(text));
          if (co_await std::move(pairing)) ++successes;
          ++finished;
        },
        boost::asio::detached);
  }
  // Started after all eight coroutines are queued: run() returns as soon as no work is left, so a
  // thread started earlier could end at once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  // Checked before the successes: it shows that the seven losers were answered too, and did not
  // hang or end in an exception.
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(successes, 1);
}

// --- Status, logout, expiry --------------------------------------------------

TEST_F(BrowserTest, StatusWithoutASessionHoldsOnlyAuthenticatedFalse) {
  // Having no session is a normal answer here, 200 and not 401, so a page can ask whether it is
  // paired. The exact body also shows that no CSRF token member is present.
  const Response answer = send("GET", "/ui/api/session", {{"Host", std::string(host)}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"authenticated\":false}");
  EXPECT_EQ(header(answer, "content-type"), "application/json");
  EXPECT_TRUE(no_store_headers(answer));
}

TEST_F(BrowserTest, LogoutNeedsTheTokenThenClearsTheCookieAndEndsTheSession) {
  pair();
  // Sends the cookie and the Origin but leaves out the CSRF token, so the token is the one thing
  // missing.
  const Response refused = send("POST", "/ui/api/session/logout", from_page(false));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(send("GET", "/ui/api/v1/health", from_page()).status, 200) << "the session stays";

  const Response out = send("POST", "/ui/api/session/logout", from_page());
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  // Browsers drop a cookie when Max-Age is 0, but only if name and path match the stored one,
  // hence the same Path as in the pairing answer.
  EXPECT_EQ(header(out, "set-cookie"), "calderix_session=; Path=/ui; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(no_store_headers(out));

  // `paired` still holds the old tokens, so these requests look just as they did before the
  // logout. They now fail because the server forgot the session, not because the browser stopped
  // sending it.
  EXPECT_EQ(send("POST", "/ui/api/session/logout", from_page()).status, 401);
  EXPECT_EQ(send("GET", "/ui/api/v1/health", from_page()).status, 401);
  EXPECT_EQ(send("GET", "/ui/api/session", from_page()).body, "{\"authenticated\":false}");
}

// The age counts from the pairing, at offset zero. The requests at 1799 seconds succeed yet buy no
// more time: one second later the session is over, with the limit itself excluded.
TEST_F(BrowserTest, SessionsEndAfterHalfAnHourWhateverTheirUse) {
  pair();
  elapsed = 1799s;
  EXPECT_EQ(send("GET", "/ui/api/v1/health", from_page()).status, 200);
  EXPECT_EQ(send("GET", "/ui/api/session", from_page()).status, 200);
  elapsed = 1800s;
  EXPECT_EQ(send("GET", "/ui/api/v1/health", from_page()).status, 401);
  // The first refusal removed it: it does not come back earlier in time.
  elapsed = 1799s;
  EXPECT_EQ(send("GET", "/ui/api/session", from_page()).body, "{\"authenticated\":false}");
}

// --- Cookies -----------------------------------------------------------------

TEST(CookieValue, FindsTheFirstExactPairOfAVisibleAsciiHeader) {
  // The expected value tells two outcomes apart: nullopt when no such cookie is found, and an
  // empty text when the cookie is there without a value.
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string_view> value;
  };
  // Blanks are trimmed around a pair but not before its equals sign, so "calderix_session =abc"
  // has another name. A value runs to the next semicolon and may itself hold an equals sign:
  // "abc=def" comes back whole. One byte outside visible ASCII voids the entire header, even when
  // it sits in a different cookie.
  const Case cases[] = {
      {{{"Cookie", "calderix_session=abc"}}, "abc"},
      {{{"Cookie", "a=1; calderix_session=abc; b=2"}}, "abc"},
      {{{"Cookie", "a=1;calderix_session=abc=def;b=2"}}, "abc=def"},
      {{{"Cookie", " \tcalderix_session=abc \t"}}, "abc"},
      {{{"Cookie", "calderix_session="}}, ""},
      {{{"Cookie", "calderix_session=first; calderix_session=second"}}, "first"},
      {{{"Cookie", "calderix_session =abc"}}, std::nullopt},
      {{{"Cookie", "Calderix_Session=abc"}}, std::nullopt},
      {{{"Cookie", "xcalderix_session=abc"}}, std::nullopt},
      {{{"Cookie", "calderix_session"}}, std::nullopt},
      {{{"Cookie", "calderix_session=abc\x7f"}}, std::nullopt},
      {{{"Cookie", "a=\xc3\xa9; calderix_session=abc"}}, std::nullopt},
      // Only the first cookie header is read.
      {{{"Cookie", "a=1"}, {"Cookie", "calderix_session=abc"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Request request{"GET", "/", c.headers, nullptr};
    EXPECT_EQ(cookie_value(request, session_cookie), c.value) << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

// --- The documents -----------------------------------------------------------

std::string source_file(std::string_view name) {
  // Binary mode keeps the bytes as they are on disk for an exact comparison. A file that cannot be
  // opened gives an empty string rather than an error, so callers have to check for that.
  std::ifstream in(std::filesystem::path(CALDERIX_UI_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Requests go out with no headers at all, not even Host, as the documents are outside the guard. A
// query does not change which document is chosen.
TEST_F(BrowserTest, DocumentsAreTheSourceFilesWithTheirFiveHeadersInOrder) {
  struct Case {
    std::string target;
    std::string file;
    std::string content_type;
  };
  const Case cases[] = {
      {"/ui/", "index.html", "text/html; charset=utf-8"},
      {"/ui/?from=bookmark", "index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/ui/style.css", "style.css", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // Compared as a whole vector, so order, spelling and number all count: a sixth header or two
    // swapped ones would fail.
    const std::vector<Header> expected{{"content-type", c.content_type},
                                       {"cache-control", "no-store"},
                                       {"x-content-type-options", "nosniff"},
                                       {"referrer-policy", "no-referrer"},
                                       {"content-security-policy", std::string(content_security_policy)}};
    const Response got = send("GET", c.target);
    EXPECT_EQ(got.status, 200) << c.target;
    EXPECT_EQ(got.headers, expected) << c.target;
    const std::string file = source_file(c.file);
    // Without this, a wrong path would make both sides empty and the comparison below could pass
    // for nothing.
    ASSERT_FALSE(file.empty()) << c.file;
    EXPECT_EQ(got.body, file) << c.target;

    // HEAD must give the same status and headers as GET, with the body alone left out.
    const Response head = send("HEAD", c.target);
    EXPECT_EQ(head.status, 200) << c.target;
    EXPECT_EQ(head.headers, expected) << c.target;
    EXPECT_TRUE(head.body.empty()) << c.target;

    for (const std::string method : {"POST", "PUT", "DELETE"}) {
      EXPECT_EQ(send(method, c.target).status, 405) << method << " " << c.target;
    }
  }
  // The expected headers are built from the same constant the server uses, so they would follow an
  // edit to the policy unnoticed. Its length is checked on its own to catch one.
  EXPECT_EQ(content_security_policy.size(), 158u);
}

TEST(BrowserDocuments, ThePageUsesNoInlineScriptOrStyle) {
  const std::string page(ui::index_html);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  // Looks for a blank, "on", letters and an equals sign, as in " onclick=". The leading blank
  // matters: without it the "ontent=" inside "content=" would match.
  EXPECT_FALSE(std::regex_search(page, std::regex("\\son[a-z]+\\s*=", std::regex::icase))) << "no inline handler";
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  // Every script element names its source and holds nothing.
  const std::regex script("<script([^>]*)>([^<]*)</script>");
  int scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator(); ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src=\"/ui/app.js\""), std::string::npos);
    EXPECT_TRUE((*it)[2].str().empty());
  }
  // Also guards the loop above, which would pass without checking anything if no script element
  // matched.
  EXPECT_EQ(scripts, 1);
  for (const std::string_view id : {"health-dot", "health-label", "logout", "refresh", "project-list", "new-project",
                                    "content", "modal", "modal-title", "modal-body", "toast-region"}) {
    EXPECT_NE(page.find("id=\"" + std::string(id) + "\""), std::string::npos) << id;
  }
}

// The page may load no font of its own, so every character outside ASCII must
// be one the system's default fonts carry, or the browser draws an empty box:
// the few typographic marks below do; icons are inline SVG.
TEST(BrowserDocuments, UseOnlyCharactersTheDefaultFontsCarry) {
  const std::u32string carried = U"\u00b7\u2019\u201c\u201d\u2026";  // · ’ “ ” …
  const std::pair<std::string_view, std::string_view> documents[] = {
      {"index.html", ui::index_html}, {"app.js", ui::app_js}, {"style.css", ui::style_css}};
  for (const auto& [name, document] : documents) {
    for (std::size_t at = 0; at < document.size();) {
      const auto lead = static_cast<unsigned char>(document[at]);
      // Walks the UTF-8 text one character at a time. The lead byte gives the length: below 0x80
      // one byte, from 0xf0 four, from 0xe0 three, otherwise two.
      const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
      // Shifting 0x7f right by the length leaves the payload bits of the lead byte: 0x1f, 0x0f or
      // 0x07 for two, three or four bytes. The bytes e2 80 99 give 2, then 0x80, then 0x2019, the
      // closing single quote.
      char32_t point = length == 1 ? lead : lead & (0x7fu >> length);
      // Each following byte adds its low six bits. The second condition stops at the end of the
      // document if the last character is cut short.
      for (std::size_t k = 1; k < length && at + k < document.size(); ++k) {
        point = (point << 6) | (static_cast<unsigned char>(document[at + k]) & 0x3fu);
      }
      if (point >= 0x80) {
        EXPECT_NE(carried.find(point), std::u32string::npos)
            << name << " byte " << at << ": U+" << std::hex << static_cast<std::uint32_t>(point);
      }
      at += length;
    }
  }
}

// Here the static router sits straight on the stub with no guard between, so the path reaches it
// unchanged, with no prefix to cut.
TEST(StaticRouter, PassesEveryOtherRequestOnWhenMountedOverAnotherRouter) {
  auto api = std::make_shared<StubApi>();
  auto router = static_router(api);
  Request page{"GET", "/ui/app.js", {}, nullptr};
  auto serving = router->handle(std::move(page));
  EXPECT_EQ(run_task(std::move(serving)).body, std::string(ui::app_js));
  Request health{"GET", "/v1/health", {}, nullptr};
  auto passing = router->handle(std::move(health));
  EXPECT_EQ(run_task(std::move(passing)).status, 200);
  // One entry, the health request: the document was answered by the static router itself and never
  // got to the stub.
  EXPECT_EQ(api->reached, std::vector<std::string>{"GET /v1/health"});
}

}  // namespace
}  // namespace calderix::api

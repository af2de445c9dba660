/*
 * Answers browser requests through a chain of routers, each of which either replies itself or
 * hands the request on. The guard stands outermost: for paths under /ui/api it checks host,
 * origin, session and CSRF token before anything behind it runs, while other paths pass straight
 * through to the static documents. Behind the prefix, the session routes pair a browser with a
 * code, report its status and log it out; what they don't recognise goes to the API router.
 * Pairing hands out a session token in a cookie and a CSRF token in the body, and later requests
 * are checked against both.
 */
#include "api/browser.hpp"

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "api/router.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace calderix::api {

namespace {

namespace json = platform::json;

// Used both by the guard and for nesting, which must agree on what counts as an API path. The
// guard compares it as a bare prefix, so "/ui/apis" is checked as well.
constexpr std::string_view api_prefix = "/ui/api";
constexpr std::chrono::seconds session_body_timeout{10};

// Without a "?" find gives npos and the whole target is returned. The result points into the
// target, so callers must finish with it before they move the request away.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The body is held by address and read only when a response is built, so the table does not depend
// on the texts being initialised before it.
struct Document {
  std::string_view path;
  std::string_view content_type;
  const std::string_view* body;
};

// Paths are matched whole after the query is cut off: "/ui/app.js?v=2" finds the script, "/ui"
// without its slash finds nothing.
const std::array<Document, 3> documents{{
    {"/ui/", "text/html; charset=utf-8", &ui::index_html},
    {"/ui/app.js", "text/javascript; charset=utf-8", &ui::app_js},
    {"/ui/style.css", "text/css; charset=utf-8", &ui::style_css},
}};

// HEAD gets the same headers as GET and an empty body. Because of nosniff a browser won't guess a
// type, so the content type in the table has to be right for scripts and styles to load.
Response document_response(const Document& document, bool with_body) {
  Response response{200,
                    {{"content-type", std::string(document.content_type)},
                     {"cache-control", "no-store"},
                     {"x-content-type-options", "nosniff"},
                     {"referrer-policy", "no-referrer"},
                     {"content-security-policy", std::string(content_security_policy)}},
                    {}};
  if (with_body) response.body = std::string(*document.body);
  return response;
}

Response method_not_allowed(std::string_view allowed) {
  return Response{405, {{"allow", std::string(allowed)}}, {}};
}

// A known path is settled here whatever the method: a wrong method earns 405 and is not tried on
// the next router. Only unknown paths go on.
class StaticRouter final : public Router {
 public:
  explicit StaticRouter(std::shared_ptr<Router> elsewhere) : elsewhere_(std::move(elsewhere)) {}

  platform::Task<Response> handle(Request request) override {
    const std::string_view path = path_of(request.target);
    for (const Document& document : documents) {
      if (path != document.path) continue;
      if (request.method == "GET") co_return document_response(document, true);
      if (request.method == "HEAD") co_return document_response(document, false);
      co_return method_not_allowed("GET,HEAD");
    }
    // The next router is optional; without one an unknown path ends as an empty 404.
    if (!elsewhere_) co_return Response{404, {}, {}};
    auto passing = elsewhere_->handle(std::move(request));
    co_return co_await std::move(passing);
  }

 private:
  std::shared_ptr<Router> elsewhere_;
};

// ---------------------------------------------------------------------------
// The session routes.

Response plain_text(std::uint16_t status, std::string text) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// With no session the body is just {"authenticated":false}. With one it adds the CSRF token, but
// never the session token, which travels only in the cookie.
Response session_response(const std::optional<SessionTokens>& session) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  json::write_member(w, "authenticated", session.has_value());
  if (session) json::write_member(w, "csrf_token", session->csrf_token);
  w.end_object();
  Response response{200, {{"content-type", "application/json"}}, std::move(body)};
  no_store(response);
  return response;
}

// "application/json", or an "application/...+json" type, in any case, with
// or without parameters.
bool json_content_type(const Request& request) {
  const auto header = request.header("content-type");
  if (!header) return false;
  // "Application/Problem+JSON; charset=utf-8" is cut at the semicolon, trimmed and lowered to
  // "application/problem+json", whose subtype passes by its "+json" ending.
  const std::string media = platform::text::to_lower_ascii(platform::text::trim(header->substr(0, header->find(';'))));
  const std::size_t slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  return subtype == "json" || subtype.ends_with("+json");
}

// The pairing body: {"code": "..."} and nothing else.
std::expected<std::string, Response> read_pair_request(std::string_view body) {
  const auto parsed = json::parse(body);
  if (!parsed) {
    // Text that is not JSON is 400; JSON that does not fit the expected shape is 422, here and
    // below.
    if (parsed.error().kind == json::ErrorKind::Syntax) {
      return std::unexpected(plain_text(400, "Failed to parse the request body as JSON: " + parsed.error().message));
    }
    return std::unexpected(
        plain_text(422, "Failed to deserialize the JSON body into the target type: " + parsed.error().message));
  }
  std::string code;
  const auto read = json::read_object(*parsed, "pair request", json::Unknown::Refuse, {json::required("code", code)});
  if (!read) {
    return std::unexpected(
        plain_text(422, "Failed to deserialize the JSON body into the target type: " + read.error().message));
  }
  return code;
}

// Having no session is an ordinary 200 answer here, not a 401, so a page can ask before it is
// paired. The sessions and the request are taken by value so that the coroutine owns them while it
// is suspended.
platform::Task<Response> session_status(BrowserSessions sessions, Request request) {
  auto looking = sessions.session(request);
  const std::optional<SessionTokens> session = co_await std::move(looking);
  co_return session_response(session);
}

// The cheap checks come first: content type, body size and time, JSON shape, code length. The code
// reaches the sessions only once all of them pass. A request without a body is parsed as an empty
// text.
platform::Task<Response> pair(BrowserSessions sessions, Request request) {
  if (!json_content_type(request)) {
    co_return plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  std::string body;
  if (request.body != nullptr) {
    const std::chrono::steady_clock::duration deadline = session_body_timeout;
    auto reading = request.body->read(max_session_body, deadline);
    auto read = co_await std::move(reading);
    if (!read) {
      switch (read.error()) {
        case BodyError::TooLarge:
          co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
        case BodyError::TimedOut:
          co_return plain_text(408, "Failed to buffer the request body: timed out");
        case BodyError::Io:
        case BodyError::Malformed:
          break;
      }
      // Io and Malformed leave the switch and share this answer.
      co_return plain_text(400, "Failed to buffer the request body: connection error");
    }
    body = std::move(*read);
  }
  auto code = read_pair_request(body);
  if (!code) co_return std::move(code.error());
  // Longer than any code ever made: refused before it is looked at.
  if (code->size() > 64) co_return no_store_status(401);
  auto pairing = sessions.pair(std::move(*code));
  const std::optional<SessionTokens> paired = co_await std::move(pairing);
  // The same answer as for an overlong code, so the caller can't tell which check failed.
  if (!paired) co_return no_store_status(401);
  Response response = session_response(paired);
  // Max-Age counts seconds and the lifetime's raw count is written, so session_lifetime must stay
  // a duration in seconds. HttpOnly hides the cookie from page scripts, which is why the CSRF
  // token is given in the body instead.
  response.headers.push_back({"set-cookie", std::string(session_cookie) + "=" + paired->session_token +
                                                "; Path=/ui; Max-Age=" +
                                                std::to_string(BrowserSessions::session_lifetime.count()) +
                                                "; HttpOnly; SameSite=Strict"});
  no_store(response);
  co_return response;
}

// Looks the session up itself because it needs both tokens: one to compare with the request, the
// other to revoke. The 204 is sent only after the revocation has finished.
platform::Task<Response> logout(BrowserSessions sessions, Request request) {
  auto looking = sessions.session(request);
  const std::optional<SessionTokens> session = co_await std::move(looking);
  if (!session) co_return no_store_status(401);
  if (!csrf_matches(request, session->csrf_token)) co_return no_store_status(403);
  std::string token = session->session_token;
  auto revoking = sessions.revoke(std::move(token));
  co_await std::move(revoking);
  // Max-Age=0 makes the browser drop the cookie, but only if name and path equal those set when
  // pairing; change them together.
  Response response{204, {{"set-cookie", std::string(session_cookie) + "=; Path=/ui; Max-Age=0; HttpOnly; SameSite=Strict"}},
                    {}};
  no_store(response);
  co_return response;
}

// Matches paths without the /ui/api prefix, so it has to be mounted behind something that strips
// it. A wrong method on a session path is a 405 and does not fall through to the API.
class SessionRouter final : public Router {
 public:
  SessionRouter(BrowserSessions sessions, std::shared_ptr<Router> api)
      : sessions_(std::move(sessions)), api_(std::move(api)) {}

  platform::Task<Response> handle(Request request) override {
    const std::string_view path = path_of(request.target);
    if (path == "/session") {
      if (request.method == "GET") {
        auto answering = session_status(sessions_, std::move(request));
        co_return co_await std::move(answering);
      }
      if (request.method == "POST") {
        auto answering = pair(sessions_, std::move(request));
        co_return co_await std::move(answering);
      }
      co_return method_not_allowed("GET,POST");
    }
    if (path == "/session/logout") {
      if (request.method != "POST") co_return method_not_allowed("POST");
      auto answering = logout(sessions_, std::move(request));
      co_return co_await std::move(answering);
    }
    auto passing = api_->handle(std::move(request));
    co_return co_await std::move(passing);
  }

 private:
  BrowserSessions sessions_;
  std::shared_ptr<Router> api_;
};

// ---------------------------------------------------------------------------
// The guard.

bool header_is(const Request& request, std::string_view name, std::string_view expected) {
  const auto value = request.header(name);
  // A missing header counts as a mismatch, and the comparison is exact, including case.
  return value && visible_ascii(*value) && *value == expected;
}

// The order decides the answer: wrong host or origin is 403, then no session is 401, then a bad
// CSRF token is 403. The inner router runs only after all that apply have passed.
class Guard final : public Router {
 public:
  Guard(std::string origin, BrowserSessions sessions, std::shared_ptr<Router> inner)
      : origin_(std::move(origin)),
        host_(std::string_view(origin_).substr(origin_.starts_with("http://") ? 7 : 0)),
        sessions_(std::move(sessions)),
        inner_(std::move(inner)) {}

  platform::Task<Response> handle(Request request) override {
    const std::string_view path = path_of(request.target);
    if (!path.starts_with(api_prefix)) {
      auto passing = inner_->handle(std::move(request));
      co_return co_await std::move(passing);
    }
    const bool reads = request.method == "GET" || request.method == "HEAD";
    const bool has_origin = request.header("origin").has_value();
    // Browsers may leave Origin off a same-origin read, so GET and HEAD may lack it, but one that
    // is present must match. Any other method has to carry it.
    if (!header_is(request, "host", host_) || (has_origin && !header_is(request, "origin", origin_)) ||
        (!reads && !has_origin)) {
      co_return no_store_status(403);
    }
    const std::string_view rest = path.substr(api_prefix.size());
    // Status and pairing must work before a session exists. They still went through the host and
    // origin checks, and "/session/logout" is not exempt.
    const bool exempt = rest == "/session" && (request.method == "GET" || request.method == "POST");
    if (!exempt) {
      auto looking = sessions_.session(request);
      const std::optional<SessionTokens> session = co_await std::move(looking);
      if (!session) co_return no_store_status(401);
      // HEAD counts as a read for the origin rule above, yet needs the token here; only GET goes
      // without.
      if (request.method != "GET" && !csrf_matches(request, session->csrf_token)) co_return no_store_status(403);
    }
    auto passing = inner_->handle(std::move(request));
    Response response = co_await std::move(passing);
    no_store(response);
    co_return response;
  }

 private:
  std::string origin_;
  // Must stay declared after origin_, because its initialiser reads that member.
  std::string host_;
  BrowserSessions sessions_;
  std::shared_ptr<Router> inner_;
};

}  // namespace

std::shared_ptr<Router> static_router(std::shared_ptr<Router> elsewhere) {
  return std::make_shared<StaticRouter>(std::move(elsewhere));
}

std::shared_ptr<Router> session_router(BrowserSessions sessions, std::shared_ptr<Router> api) {
  return std::make_shared<SessionRouter>(std::move(sessions), std::move(api));
}

std::shared_ptr<Router> guard(std::string origin, BrowserSessions sessions, std::shared_ptr<Router> inner) {
  return std::make_shared<Guard>(std::move(origin), std::move(sessions), std::move(inner));
}

// The sessions are copied into the session router first and moved into the guard last. The guard
// wraps the nested routes, so no API path is routed before it has been checked.
std::shared_ptr<Router> browser_router(std::shared_ptr<Router> api, BrowserSessions sessions, std::string origin) {
  auto under_api = session_router(sessions, std::move(api));
  auto routes = nest(std::string(api_prefix), std::move(under_api), static_router());
  return guard(std::move(origin), std::move(sessions), std::move(routes));
}

}  // namespace calderix::api

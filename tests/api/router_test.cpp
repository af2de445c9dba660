/*
 * Drives the router in process over a recording store and checks route matching, query parsing,
 * error answers, body limits, request ids, log lines, the dispatch deadline and the limit on
 * concurrent requests. The router tests take a context from a Fixture, build a router on it and
 * send requests through a helper that runs one handling to its end; the concurrency test instead
 * spawns many on one io_context. Results are judged by status, by the code cut out of the error
 * body, by headers and by how many commands reached the store. The store answers Done by default,
 * which satisfies health but not routes that expect another kind of answer.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/query.hpp"
#include "api/routes.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/recording_store.hpp"

namespace calderix::api {
namespace {

using namespace std::chrono_literals;

// A body that records how it was read and answers as told.
class StandInBody final : public BodySource {
 public:
  explicit StandInBody(std::expected<std::string, BodyError> answer) : answer_(std::move(answer)) {}

  // Ignores the limit and hands back the prepared answer even if it is longer, so enforcing the
  // limit is not tested here, just what the router asks for. The answer is copied, not moved out,
  // so a second read would get it too.
  platform::Task<std::expected<std::string, BodyError>> read(std::size_t limit,
                                                         std::chrono::steady_clock::duration deadline) override {
    ++reads;
    seen_limit = limit;
    seen_deadline = deadline;
    co_return answer_;
  }

  // Zero after a call proves that the request was refused without touching its body.
  int reads = 0;
  std::size_t seen_limit = 0;
  std::chrono::steady_clock::duration seen_deadline{};

 private:
  std::expected<std::string, BodyError> answer_;
};

// The store is shared with every context made here, so a test can change its answers or count its
// commands while a router is using it.
struct Fixture {
  // Answers every command with `Done` unless told otherwise.
  std::shared_ptr<testing::RecordingStore> store = std::make_shared<testing::RecordingStore>();

  // The dispatch limit, unless a test gives its own, is one that only a
  // store that never answers meets, however loaded the machine.
  ApiContext context(std::chrono::steady_clock::duration dispatch_timeout = 60s) const {
    ApiContext context;
    context.store = store;
    // Health reports this number, so the expected body in the health test must change with it.
    context.schema_version = 7;
    // The body test expects exactly this duration as the deadline passed to read.
    context.body_timeout = 10s;
    context.dispatch_timeout = dispatch_timeout;
    return context;
  }
};

// Names are compared as written, so callers must give the lower-case form the router emits. The
// marker for a missing header cannot be mistaken for a header with an empty value.
std::string header_value(const Response& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// Takes the first code made of lower-case letters and underscores; a success body without one
// yields the marker.
std::string code_of(const Response& response) {
  std::smatch m;
  if (std::regex_search(response.body, m, std::regex("\"code\":\"([a-z_]+)\""))) return m[1];
  return "<none>";
}

// Runs the handling to completion before returning, so a body on the caller's stack outlives its
// use through the raw pointer.
Response call(Router& router, std::string method, std::string target, std::vector<Header> headers = {},
              BodySource* body = nullptr) {
  Request request{std::move(method), std::move(target), std::move(headers), body};
  auto handling = router.handle(std::move(request));
  return testing::run_task(std::move(handling));
}

constexpr std::string_view some_id = "0b5e3f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
// Well formed but refused: the router answers it 422, where text that is not an identifier gets
// 400.
constexpr std::string_view nil_id = "00000000-0000-0000-0000-000000000000";

TEST(Routes, MatchEveryTemplateAndNothingElse) {
  for (std::string_view t : route_templates) {
    std::string path(t);
    path = std::regex_replace(path, std::regex("\\{id\\}"), "ID");
    path = std::regex_replace(path, std::regex("\\{volume\\}"), "VOL");
    const auto match = match_route(path);
    ASSERT_TRUE(match) << path;
    EXPECT_EQ(match->route_template, t);
    EXPECT_EQ(match->id, t.find("{id}") != std::string_view::npos ? std::optional<std::string_view>("ID")
                                                                   : std::nullopt);
    EXPECT_EQ(match->volume, t.find("{volume}") != std::string_view::npos ? std::optional<std::string_view>("VOL")
                                                                          : std::nullopt);
  }
  // Near misses: a trailing slash, an empty segment where an identifier belongs, one segment too
  // many, and a path without its leading slash.
  for (std::string_view path : {"", "/", "/v1", "/v1/health/", "/v1/workspaces/", "/v1/workspaces//retry",
                                "/v2/health", "/v1/projects/a/b", "v1/health", "/v1/nothing-here"}) {
    EXPECT_FALSE(match_route(path)) << path;
  }
}

// Takes a plain function pointer, so the lambdas passed in cannot capture; some_id is usable in
// them because it is a namespace-scope constant.
ListQuery query_with(void (*set)(ListQuery&)) {
  ListQuery q;
  set(q);
  return q;
}

// One bad, repeated or unknown parameter refuses the whole query; the sound ones beside it are not
// kept.
TEST(ListQueryParsing, ReadsStrictlyOrNotAtAll) {
  struct Case {
    std::string_view query;
    std::optional<ListQuery> expected;
  };
  // Numbers are bounded by their width here: 65535 is read and 65536 refused. The page range is
  // judged later, so limit=0 parses although the router answers it 422. A plus sign counts only
  // when escaped: %2B5 decodes to +5 and reads as 5, while a raw + is refused just as %20 is.
  const Case cases[] = {
      {"", ListQuery{}},
      {"&&", ListQuery{}},
      {"limit=007", query_with([](ListQuery& q) { q.limit = 7; })},
      {"limit=0", query_with([](ListQuery& q) { q.limit = 0; })},
      {"limit=65535", query_with([](ListQuery& q) { q.limit = 65535; })},
      {"limit=%2B5", query_with([](ListQuery& q) { q.limit = 5; })},
      {"li%6Dit=3", query_with([](ListQuery& q) { q.limit = 3; })},
      {"include_deleted=true", query_with([](ListQuery& q) { q.include_deleted = true; })},
      {"include_deleted=false&limit=1", query_with([](ListQuery& q) { q.limit = 1; })},
      {"after=0B5E3F7A1C2D4E5F8A9B0C1D2E3F4A5B", query_with([](ListQuery& q) { q.after = platform::Uuid::parse(some_id); })},
      {"after=%7B0b5e3f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b%7D", query_with([](ListQuery& q) { q.after = platform::Uuid::parse(some_id); })},
      {"tail_lines=10000&max_bytes=18446744073709551615",
       query_with([](ListQuery& q) {
         q.tail_lines = 10000;
         // This is 2^64 - 1, the largest 64-bit value, and needs the unsigned suffix because it
         // does not fit a signed type. One more is refused below.
         q.max_bytes = 18446744073709551615ULL;
       })},
      {"limit=65536", std::nullopt},
      {"limit=70000", std::nullopt},
      {"limit=1&limit=1", std::nullopt},
      {"limit", std::nullopt},
      {"limit=", std::nullopt},
      {"limit=+5", std::nullopt},
      {"limit=%2B%2B5", std::nullopt},
      {"limit=-1", std::nullopt},
      {"limit=%205", std::nullopt},
      {"limit=5.0", std::nullopt},
      {"max_bytes=18446744073709551616", std::nullopt},
      {"include_deleted", std::nullopt},
      {"include_deleted=1", std::nullopt},
      {"include_deleted=True", std::nullopt},
      {"after=xyz", std::nullopt},
      {"cursor=1", std::nullopt},
      {"limit=5&page=2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_list_query(c.query), c.expected) << c.query;
  }
}

// Tests both sides of the boundary: a body of exactly max_response_body bytes passes, and one byte
// more gives an error instead of a shortened answer.
TEST(Response, RefusesABodyAboveOneMebibyte) {
  const auto fits = response(std::string(max_response_body, 'x'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(header_value(*fits, "content-type"), "application/json");
  const auto too_large = response(std::string(max_response_body + 1, 'x'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), errors::payload_too_large);
}

TEST(ApiRouter, AnswersHealthThroughTheStore) {
  Fixture f;
  auto router = api_router(f.context());
  const Response r = call(*router, "GET", "/v1/health");
  EXPECT_EQ(r.status, 200);
  // Compared as a whole string, so member order counts too: the names come in alphabetical order.
  EXPECT_EQ(r.body,
            "{\"api_version\":1,\"recovery\":\"boot_fenced\",\"schema_version\":7,\"status\":\"running\","
            "\"storage\":\"available\"}");
  EXPECT_EQ(header_value(r, "content-type"), "application/json");
  // One command sent shows that the storage state was asked of the store and not assumed.
  EXPECT_EQ(f.store->sent().size(), 1U);
}

TEST(ApiRouter, AnswersEachFrameErrorWithItsStatusCodeAndRetryFlag) {
  Fixture f;
  auto router = api_router(f.context());
  const std::string id(some_id);
  const std::string nil(nil_id);
  struct Case {
    std::string method;
    std::string target;
    std::uint16_t status;
    std::string_view code;
  };
  // The statuses separate the stages: 404 for a path that matches no template, 400 for an
  // identifier that does not parse, 422 for a nil identifier or an unacceptable query, 405 for a
  // known path with the wrong method. The /ui/api path is unknown here because api_router serves
  // the bare API; the prefix is added by nest.
  const Case cases[] = {
      {"GET", "/v1/nothing-here", 404, "not_found"},
      {"GET", "/ui/api/v1/health", 404, "not_found"},
      {"GET", "/v1/workspaces/abc", 400, "invalid_request"},
      {"GET", "/v1/workspaces/" + nil, 422, "invalid_request"},
      {"POST", "/v1/projects/" + id + "/volumes/" + nil + "/delete", 422, "invalid_request"},
      {"POST", "/v1/projects/" + nil + "/volumes/" + id + "/delete", 422, "invalid_request"},
      {"POST", "/v1/projects/" + id + "/volumes/nope/delete", 400, "invalid_request"},
      {"GET", "/v1/health?limit=0", 422, "invalid_request"},
      {"GET", "/v1/health?limit=101", 422, "invalid_request"},
      {"GET", "/v1/health?limit=1&limit=1", 422, "invalid_request"},
      {"POST", "/v1/projects?limit=500", 422, "invalid_request"},
      {"POST", "/v1/projects?color=red", 422, "invalid_request"},
      {"GET", "/v1/health?after=" + nil, 422, "invalid_request"},
      {"DELETE", "/v1/health", 405, "method_not_allowed"},
      {"PUT", "/v1/health", 405, "method_not_allowed"},
      {"HEAD", "/v1/health", 405, "method_not_allowed"},
      {"PATCH", "/v1/projects", 405, "method_not_allowed"},
      {"DELETE", "/v1/projects/" + id, 405, "method_not_allowed"},
      // A store answer of another kind than the route expects.
      {"GET", "/v1/projects", 500, "internal"},
      {"GET", "/v1/workspaces/" + id, 500, "internal"},
  };
  for (const Case& c : cases) {
    const Response r = call(*router, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(code_of(r), c.code) << c.method << " " << c.target;
    // Repeating any of these requests unchanged cannot help, so the flag is false and no
    // Retry-After is sent.
    EXPECT_NE(r.body.find("\"retryable\":false"), std::string::npos) << r.body;
    EXPECT_EQ(header_value(r, "retry-after"), "<absent>");
  }
  // Health checks the page parameters it never uses, but reads a sound query.
  EXPECT_EQ(call(*router, "GET", "/v1/health?limit=100&include_deleted=true").status, 200);
  // An identifier in its 32-digit form is that identifier.
  EXPECT_EQ(call(*router, "DELETE", "/v1/workspaces/0B5E3F7A1C2D4E5F8A9B0C1D2E3F4A5B").status, 405);
}

// Clients percent-encode the braces and colons of the braced and URN forms;
// the identifier is read from the decoded segment, while the literal
// segments of the path are matched as written. A DELETE of a Workspace
// reaches dispatch only once its identifier has been read, and dispatch
// answers it 405.
TEST(ApiRouter, ReadsAnIdentifierFromItsPercentDecodedSegment) {
  Fixture f;
  auto router = api_router(f.context());
  const std::string id(some_id);
  const std::string volume = "urn%3Auuid%3A" + id;
  struct Case {
    std::string method;
    std::string target;
    std::uint16_t status;
  };
  // Here 405 means the identifier was read, 422 that it was nil and 400 that it could not be read.
  // For example %30 is the digit 0, so %30b5e3f7a… becomes 0b5e3f7a…, while %257B decodes once to
  // the text %7B, which is no brace, and is refused.
  const Case cases[] = {
      {"DELETE", "/v1/workspaces/%7B" + id + "%7D", 405},
      {"DELETE", "/v1/workspaces/%7b" + id + "%7d", 405},
      {"DELETE", "/v1/workspaces/urn%3Auuid%3A" + id, 405},
      {"DELETE", "/v1/workspaces/URN%3auuid%3a" + id, 405},
      {"DELETE", "/v1/workspaces/%30b5e3f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", 405},
      {"GET", "/v1/projects/%7B" + id + "%7D/volumes/" + volume + "/delete", 405},
      // The decoded nil identifier is still the nil identifier.
      {"DELETE", "/v1/workspaces/%7B00000000-0000-0000-0000-000000000000%7D", 422},
      {"POST", "/v1/projects/" + id + "/volumes/%7B" + std::string(nil_id) + "%7D/delete", 422},
      // A malformed escape does not decode, and nothing else is read.
      {"DELETE", "/v1/workspaces/%7B" + id + "%7", 400},
      {"DELETE", "/v1/workspaces/%7B" + id + "%7G", 400},
      {"DELETE", "/v1/workspaces/" + id + "%", 400},
      {"DELETE", "/v1/workspaces/%%7B" + id + "%7D", 400},
      // Decoding happens after the path is split: an encoded slash stays
      // inside its segment.
      {"POST", "/v1/workspaces/" + id + "%2Fretry", 400},
      {"POST", "/v1/projects/" + id + "%2Fvolumes%2F" + id + "/delete", 400},
      // Decoding is once only.
      {"DELETE", "/v1/workspaces/%257B" + id + "%257D", 400},
  };
  for (const Case& c : cases) {
    const Response r = call(*router, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  }
  // The literal segments are matched as written: an encoded letter there
  // names no route.
  EXPECT_EQ(call(*router, "GET", "/v1/work%73paces/" + id).status, 404);
  // None of the refusals above may cost the store a command.
  EXPECT_EQ(f.store->sent().size(), 0U);
}

TEST(ApiRouter, AnswersStoreFailuresOfHealthByTheTable) {
  using Kind = service::RepositoryError::Kind;
  Fixture f;
  auto router = api_router(f.context());
  // The list deduces a single tuple type, so an added entry needs the same element types as these
  // two.
  for (const auto& [kind, status, code] : {std::tuple{Kind::QueueFull, 503, "queue_full"},
                                          std::tuple{Kind::StoreUnavailable, 503, "store_unavailable"}}) {
    f.store->otherwise(std::unexpected(service::RepositoryError(kind)));
    const Response r = call(*router, "GET", "/v1/health");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(code_of(r), code);
    EXPECT_NE(r.body.find("\"retryable\":true"), std::string::npos);
    // Retry-After goes together with the retryable flag: these failures may pass, unlike the frame
    // errors above.
    EXPECT_EQ(header_value(r, "retry-after"), "1");
  }
}

TEST(ApiRouter, TheLogLineOfAServerFailureNamesTheStoresReason) {
  using service::RepositoryError;
  using Fault = RepositoryError::Fault;
  Fixture f;
  auto router = api_router(f.context());
  struct Case {
    RepositoryError error;
    int status;
    std::string code;
    std::optional<std::string> logged;  // the store_error field, when there is one
  };
  // The field follows the status. Answers of 500 and 503 log a reason, even when it merely repeats
  // the code as for queue_full, and the 404 logs none. An internal error without a given fault is
  // logged as internal.
  const Case cases[] = {
      {RepositoryError::internal("database or disk is full", Fault::StorageFull), 500, "internal", "storage_full"},
      {RepositoryError::internal("disk I/O error", Fault::IoError), 500, "internal", "io_error"},
      {RepositoryError::internal("no such table"), 500, "internal", "internal"},
      {RepositoryError::Kind::QueueFull, 503, "queue_full", "queue_full"},
      {RepositoryError::Kind::NotFound, 404, "not_found", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    // Made anew for each case and before the call, so the single line expected below belongs to
    // this request.
    testing::LogCapture log("calderixd::http");
    f.store->otherwise(std::unexpected(c.error));
    const Response r = call(*router, "GET", "/v1/health");
    EXPECT_EQ(r.status, c.status);
    // The answer keeps to its fixed code; the reason is the operator's.
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(r.body.find("storage_full"), std::string::npos);
    EXPECT_EQ(r.body.find("io_error"), std::string::npos);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("status=" + std::to_string(c.status)), std::string::npos) << lines[0];
    if (c.logged) {
      // The leading space and the newline pin the complete value as the last field of the line; a
      // longer value starting with the same word would not match.
      EXPECT_NE(lines[0].find(" store_error=" + *c.logged + "\n"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0].find("store_error"), std::string::npos) << lines[0];
    }
  }
}

TEST(ApiRouter, BoundsTheBodyByItsDeclaredAndItsReadLength) {
  Fixture f;
  auto router = api_router(f.context());
  struct Case {
    std::optional<std::string> content_length;
    std::expected<std::string, BodyError> body;
    std::uint16_t status;
    int reads;
    // Empty means that no code is expected and the check is skipped.
    std::string_view code = "";
  };
  // A declared length above 65536 is refused before any read, hence zero reads; the signed form
  // +65537 is understood and refused too. A length that does not parse decides nothing, and the
  // read alone settles the answer.
  const Case cases[] = {
      {"65536", std::string(65536, ' '), 200, 1},
      {"65537", std::string(), 413, 0, "payload_too_large"},
      {"+65537", std::string(), 413, 0, "payload_too_large"},
      {"99999999999999999999999", std::string(), 200, 1},  // does not parse: left to the read
      {"12 3", std::string(), 200, 1},
      {std::nullopt, std::unexpected(BodyError::TooLarge), 413, 1, "payload_too_large"},
      {std::nullopt, std::unexpected(BodyError::Io), 413, 1, "payload_too_large"},
      {std::nullopt, std::unexpected(BodyError::TimedOut), 408, 1, "request_timeout"},
      // A body whose chunks do not parse is a bad request, not a large one.
      {std::nullopt, std::unexpected(BodyError::Malformed), 400, 1, "invalid_request"},
  };
  for (const Case& c : cases) {
    StandInBody body(c.body);
    std::vector<Header> headers;
    // The mixed-case name is deliberate coverage: the early 413 comes about only if the router
    // finds the header regardless of case.
    if (c.content_length) headers.push_back({"Content-Length", *c.content_length});
    const Response r = call(*router, "GET", "/v1/health", headers, &body);
    EXPECT_EQ(r.status, c.status) << c.content_length.value_or("-");
    if (!c.code.empty()) {
      // Stricter than code_of: the code must be the first member of the error object.
      EXPECT_NE(r.body.find("{\"error\":{\"code\":\"" + std::string(c.code) + "\""), std::string::npos) << r.body;
    }
    EXPECT_EQ(body.reads, c.reads) << c.content_length.value_or("-");
    if (c.reads > 0) {
      // The limit handed to read is the fixed 65536, whatever length the request declared.
      EXPECT_EQ(body.seen_limit, 65536U);
      EXPECT_EQ(body.seen_deadline, std::chrono::steady_clock::duration(10s));
    }
    EXPECT_EQ(header_value(r, "retry-after"), "<absent>");
  }
}

// A client cannot choose the id: the value mine must be replaced by a generated version 4 UUID.
// Each id then has to appear in exactly one of the two log lines, which lets an answer be matched
// to its line.
TEST(ApiRouter, StampsAFreshRequestIdAndLogsTheCompletion) {
  Fixture f;
  auto router = api_router(f.context());
  testing::LogCapture log("calderixd::http");
  const Response ok = call(*router, "GET", "/v1/health", {{"x-request-id", "mine"}});
  const Response missing = call(*router, "GET", "/v1/nothing");
  for (const Response* r : {&ok, &missing}) {
    const std::string id = header_value(*r, "x-request-id");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(log.count("local request completed"), 2);
    EXPECT_EQ(log.count(id), 1);
    EXPECT_EQ(log.count("status=" + std::to_string(r->status)), 1);
  }
  EXPECT_NE(header_value(ok, "x-request-id"), header_value(missing, "x-request-id"));
  // An error body repeats the id from the header, so a client that kept just the body can still
  // quote it.
  EXPECT_NE(missing.body.find(header_value(missing, "x-request-id")), std::string::npos);
}

// The identifiers come from random bytes fetched for many requests at once:
// across several refills none may repeat or lose its version bits.
TEST(ApiRouter, RequestIdsStayFreshAcrossManyRequests) {
  Fixture f;
  auto router = api_router(f.context());
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // At 16 bytes an identifier, 200 requests use 3200 random bytes. The route is unknown on
  // purpose: an id is stamped even when nothing is dispatched.
  for (int i = 0; i < 200; ++i) {
    const std::string id = header_value(call(*router, "GET", "/v1/nothing"), "x-request-id");
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated at request " << i << ": " << id;
  }
}

// The held store never answers, so only the 20 ms limit can end the call. The code is the one a
// slow body gets, but with 503 instead of 408 and marked retryable, since the delay was not the
// client's.
TEST(ApiRouter, AbandonsADispatchPastItsDeadline) {
  Fixture f;
  f.store->hold();
  auto router = api_router(f.context(20ms));
  const Response r = call(*router, "GET", "/v1/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(code_of(r), "request_timeout");
  EXPECT_NE(r.body.find("\"retryable\":true"), std::string::npos);
  EXPECT_EQ(header_value(r, "retry-after"), "1");
}

// Runs one request on `io` into `out`.
void spawn_call(boost::asio::io_context& io, Router& router, std::string target, std::optional<Response>& out) {
  // The router and out are captured by reference and must outlive the run of io; the target is
  // copied. As out is filled only when the handling ends, an empty optional means the request is
  // still in progress.
  boost::asio::co_spawn(
      io,
      [&router, target, &out]() -> platform::Task<void> {
        Request request{"GET", target, {}, nullptr};
        auto handling = router.handle(std::move(request));
        out = co_await std::move(handling);
      },
      boost::asio::detached);
}

// Shows that a request over the limit is refused at once instead of waiting, that the limit
// belongs to one router, and that permits are returned. The held store keeps the first 32 requests
// open, so the outcome does not depend on timing.
TEST(ApiRouter, RefusesTheThirtyThirdRequestAtOnceAndServesAgainOnceOnesEnd) {
  Fixture f;
  f.store->hold();
  auto socket = router(f.context(60s));
  auto other = api_router(f.context(60s));
  boost::asio::io_context io;
  // Sized once and never resized, because the running coroutines hold references to the elements.
  std::vector<std::optional<Response>> answers(32);
  // Both mounts of the socket count against one limit.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    spawn_call(io, *socket, i % 2 == 0 ? "/v1/health" : "/ui/api/v1/health", answers[i]);
  }
  while (f.store->sent().size() < 32) io.run_one();

  // The loop above ended when the store had received 32 commands, so all permits are taken by now.
  // Spawning these two earlier could let them take a permit meant for the others.
  std::optional<Response> refused;
  std::optional<Response> refused_nested;
  spawn_call(io, *socket, "/v1/health", refused);
  spawn_call(io, *socket, "/ui/api/v1/health", refused_nested);
  while (!refused || !refused_nested) io.run_one();
  for (const auto& r : {*refused, *refused_nested}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(code_of(r), "queue_full");
    EXPECT_EQ(header_value(r, "retry-after"), "1");
    // Even a request turned away at the limit gets an id.
    EXPECT_NE(header_value(r, "x-request-id"), "<absent>");
  }
  EXPECT_EQ(f.store->sent().size(), 32U);  // the refused ones never reached dispatch

  // The other listener has its own permits.
  std::optional<Response> elsewhere;
  // The total must reach 33, one beyond the first router's 32, while those are still unanswered;
  // with a shared limit this request would be refused and the count would stay.
  spawn_call(io, *other, "/v1/health", elsewhere);
  while (f.store->sent().size() < 33) io.run_one();

  // Lets the held commands finish; run then returns once no coroutine is left.
  f.store->release();
  io.run();
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 200);

  // Every permit came back.
  std::vector<std::optional<Response>> again(32);
  for (auto& a : again) spawn_call(io, *socket, "/v1/health", a);
  // The earlier run ended for lack of work and left the context stopped, so without restart the
  // next run would return at once and leave the answers empty.
  io.restart();
  io.run();
  for (const auto& a : again) EXPECT_EQ(a->status, 200);
}

TEST(Nest, ServesTheApiUnderItsPrefixOnlyAndTheRestElsewhere) {
  Fixture f;
  // The second argument serves targets under the prefix, and the third takes the rest.
  auto browser = nest("/ui/api", api_router(f.context()), unknown_route_router());
  EXPECT_EQ(call(*browser, "GET", "/ui/api/v1/health").status, 200);
  EXPECT_EQ(call(*browser, "GET", "/ui/api/v1/health?limit=3").status, 200);
  EXPECT_EQ(call(*browser, "GET", "/ui/api/v1/health?bogus=1").status, 422);
  // Health and limit=3 reached the store; the unknown parameter was refused before dispatch, which
  // also shows that nest passes the query on.
  EXPECT_EQ(f.store->sent().size(), 2U);
  // The prefix counts only at a segment border: /ui/apiv1/health begins with the same letters but
  // is not under it. The bare prefix names no route either.
  for (std::string_view target : {"/v1/health", "/ui/apiv1/health", "/ui/", "/ui/api"}) {
    const Response r = call(*browser, "GET", std::string(target));
    EXPECT_EQ(r.status, 404) << target;
  }
  EXPECT_EQ(f.store->sent().size(), 2U);

  // The socket router serves the same API at the root and under the prefix, so both answers must
  // be identical.
  auto socket = router(f.context());
  const Response root = call(*socket, "GET", "/v1/health");
  const Response nested = call(*socket, "GET", "/ui/api/v1/health");
  EXPECT_EQ(root.body, nested.body);
  EXPECT_EQ(call(*socket, "GET", "/ui/api/v1/nothing-here").status, 404);
}

}  // namespace
}  // namespace calderix::api

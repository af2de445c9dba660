#include "api/envelope.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/json.hpp"
#include "support/async.hpp"

namespace calderix::api {
namespace {

constexpr std::string_view uuid_pattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

std::string header_value(const Response& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

TEST(RejectionWire, IsTheExactResponseForEachRefusal) {
  struct Case {
    std::uint16_t status;
    std::string_view code;
    std::string_view retryable;
  };
  for (const Case& c : {Case{503, "queue_full", "true"}, Case{403, "forbidden", "false"}}) {
    const std::string wire = rejection_wire(c.status, c.code);
    const std::string head = "HTTP/1.1 " + std::to_string(c.status) +
                             " Rejected\r\nContent-Type: application/json\r\nContent-Length: 148\r\n"
                             "Connection: close\r\n\r\n";
    ASSERT_TRUE(wire.starts_with(head)) << wire;
    const std::string body = wire.substr(head.size());
    EXPECT_EQ(body.size(), 148U);
    const std::regex expected("\\{\"error\":\\{\"code\":\"" + std::string(c.code) +
                              "\",\"field\":null,\"message\":\"Local request rejected\",\"request_id\":\"" +
                              std::string(uuid_pattern) + "\",\"retryable\":" + std::string(c.retryable) + "\\}\\}");
    EXPECT_TRUE(std::regex_match(body, expected)) << body;
  }
}

TEST(RejectionWire, NeverRepeatsARequestId) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(rejection_wire(503, "queue_full"));
  EXPECT_EQ(seen.size(), 50U);
}

TEST(Failure, RendersTheEnvelopeWithItsFixedMessage) {
  const platform::Uuid id = *platform::Uuid::parse("0b5e3f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  struct Case {
    ApiError error;
    std::string_view message;
  };
  const Case cases[] = {
      {{"queue_full", 503, true}, "Request could not be completed"},
      {{"not_found", 404, false}, "Request could not be completed"},
      {{"version_conflict", 412, false}, "Workspace changed; refresh its generation"},
      {{"workspace_not_ready", 409, true}, "Workspace is not currently Ready"},
      {{"credential_unavailable", 503, false}, "Node credential unavailable; operator action required"},
      {{"project_not_empty", 409, false},
       "Delete all Workspaces, Deployments and Services, and wait for deletion to finish before deleting this "
       "Project. Retained data is preserved."},
  };
  for (const auto& c : cases) {
    const Response response = failure(c.error, id);
    EXPECT_EQ(response.status, c.error.status) << c.error.code;
    EXPECT_EQ(header_value(response, "content-type"), "application/json");
    EXPECT_EQ(header_value(response, "retry-after"), c.error.retryable ? "1" : "<absent>") << c.error.code;
    EXPECT_EQ(response.body, "{\"error\":{\"code\":\"" + std::string(c.error.code) + "\",\"message\":\"" +
                                 std::string(c.message) +
                                 "\",\"request_id\":\"0b5e3f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b\",\"retryable\":" +
                                 (c.error.retryable ? "true" : "false") + ",\"field\":null}}");
  }
}

TEST(FromStore, MapsEveryStoreErrorKindByItsPlaceInTheTable) {
  using Kind = service::RepositoryError::Kind;
  struct Case {
    service::RepositoryError error;
    ApiError expected;
  };
  const Case cases[] = {
      {service::RepositoryError::invalid_request("page limit"), {"invalid_request", 422, false}},
      {Kind::NotFound, {"not_found", 404, false}},
      {Kind::IdempotencyConflict, {"idempotency_conflict", 409, false}},
      {Kind::Conflict, {"request_conflict", 409, false}},
      {Kind::ProjectNotEmpty, {"project_not_empty", 409, false}},
      {Kind::VersionConflict, {"version_conflict", 412, false}},
      {Kind::Deleted, {"deleted", 409, false}},
      {Kind::RetryRequired, {"retry_required", 409, false}},
      {Kind::SourceMismatch, {"request_conflict", 409, false}},
      {Kind::QueueFull, {"queue_full", 503, true}},
      {Kind::Busy, {"store_unavailable", 503, true}},
      {Kind::StateAlreadyOwned, {"internal", 500, false}},
      {Kind::StoreUnavailable, {"store_unavailable", 503, true}},
      {Kind::SchemaUnsupported, {"internal", 500, false}},
      {service::RepositoryError::corrupt("schema"), {"internal", 500, false}},
      {service::RepositoryError::internal("disk gone"), {"internal", 500, false}},
  };
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(Kind::Internal) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(from_store(cases[i].error), cases[i].expected) << i;
  }
  // The label of an invalid input stays inside the daemon.
  const platform::Uuid id = platform::Uuid::random_v4();
  const Response response = failure(from_store(service::RepositoryError::invalid_request("page limit")), id);
  EXPECT_EQ(response.body.find("page limit"), std::string::npos);
  EXPECT_NE(response.body.find("\"field\":null"), std::string::npos);
}

TEST(UnknownRouteRouter, AnswersEveryRequestAsAPathWithoutRoute) {
  auto router = unknown_route_router();
  for (const std::string target : {"/v1/health", "/ui/api/v1/projects", "/anything?limit=5"}) {
    Request request{"GET", target, {{"x-request-id", "mine"}}, nullptr};
    auto handling = router->handle(std::move(request));
    const Response response = testing::run_task(std::move(handling));
    EXPECT_EQ(response.status, 404);
    const std::string id = header_value(response, "x-request-id");
    EXPECT_TRUE(std::regex_match(id, std::regex(std::string(uuid_pattern)))) << id;
    EXPECT_EQ(response.body,
              "{\"error\":{\"code\":\"not_found\",\"message\":\"Request could not be completed\","
              "\"request_id\":\"" +
                  id + "\",\"retryable\":false,\"field\":null}}");
    EXPECT_EQ(header_value(response, "content-type"), "application/json");
    EXPECT_EQ(header_value(response, "retry-after"), "<absent>");
  }
}

TEST(Response, SetHeaderReplacesEveryValueOfThatName) {
  Response response{200, {{"X-Request-Id", "a"}, {"other", "b"}, {"x-request-id", "c"}}, ""};
  response.set_header("x-request-id", "d");
  EXPECT_EQ(response.headers, (std::vector<Header>{{"other", "b"}, {"x-request-id", "d"}}));
  Request request{"GET", "/", {{"Content-Type", "text/plain"}, {"content-type", "second"}}, nullptr};
  EXPECT_EQ(request.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(request.header("accept"), std::nullopt);
}

}  // namespace
}  // namespace calderix::api

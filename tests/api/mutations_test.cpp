#include "api/mutations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/requests.hpp"
#include "platform/crypto.hpp"
#include "support/expected.hpp"
#include "support/log_capture.hpp"

namespace calderix::api {
namespace {

using testing::error_of;

const platform::Uuid project = *platform::Uuid::parse("11111111-1111-4111-8111-111111111111");
const platform::Uuid workspace = *platform::Uuid::parse("22222222-2222-4222-8222-222222222222");
const platform::Uuid operation = *platform::Uuid::parse("33333333-3333-4333-8333-333333333333");
const platform::Uuid deployment = *platform::Uuid::parse("44444444-4444-4444-8444-444444444444");
const platform::Uuid volume = *platform::Uuid::parse("55555555-5555-4555-8555-555555555555");
const platform::Uuid managed = *platform::Uuid::parse("66666666-6666-4666-8666-666666666666");

service::Generation generation(std::int64_t value) { return *service::Generation::create(value); }

std::optional<std::string> header_of(const Response& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

Request with_headers(std::vector<Header> headers) { return Request{"POST", "/", std::move(headers), nullptr}; }

// An outcome naming the resources whose letters `names` holds: p(roject),
// w(orkspace), d(eployment), v(olume), s(ervice), o(peration).
service::Acceptance outcome_of(std::string_view names, std::optional<std::int64_t> generation_value = std::nullopt,
                               std::uint16_t status = 202) {
  service::Acceptance outcome;
  outcome.http_status = status;
  if (generation_value) outcome.generation = generation(*generation_value);
  for (const char n : names) {
    switch (n) {
      case 'p': outcome.project_id = core::ProjectId(project); break;
      case 'w': outcome.workspace_id = core::WorkspaceId(workspace); break;
      case 'd': outcome.deployment_id = core::DeploymentId(deployment); break;
      case 'v': outcome.volume_id = core::VolumeId(volume); break;
      case 's': outcome.service_id = core::ServiceId(managed); break;
      case 'o': outcome.operation_id = service::OperationId(operation); break;
      default: ADD_FAILURE() << n;
    }
  }
  return outcome;
}

TEST(Acceptance, PointsAtTheOperationOrElseTheResource) {
  struct Case {
    service::Acceptance outcome;
    std::string location;
  };
  const Case cases[] = {
      {outcome_of("pwo"), "/v1/operations/" + operation.to_string()},
      {outcome_of("pdo"), "/v1/deployment-operations/" + operation.to_string()},
      {outcome_of("d"), "/v1/deployments/" + deployment.to_string()},
      {outcome_of("so"), "/v1/service-operations/" + operation.to_string()},
      {outcome_of("s"), "/v1/services/" + managed.to_string()},
      {outcome_of("pvo"), "/v1/volume-operations/" + operation.to_string()},
      {outcome_of("pw"), "/v1/workspaces/" + workspace.to_string()},
      {outcome_of("p"), "/v1/projects/" + project.to_string()},
  };
  for (const Case& c : cases) {
    const auto answer = acceptance(c.outcome);
    ASSERT_TRUE(answer) << c.location;
    EXPECT_EQ(header_of(*answer, "location"), c.location);
    EXPECT_EQ(header_of(*answer, "content-type"), "application/json");
  }
  EXPECT_EQ(error_of(acceptance(service::Acceptance{})), errors::internal);
}

TEST(Acceptance, AnswersTheRecordedStatusWithTheGenerationAsEtag) {
  service::Acceptance outcome = outcome_of("pwo", 1);
  const auto answer = acceptance(outcome);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(header_of(*answer, "etag"), "\"1\"");
  EXPECT_EQ(answer->body, R"({"project_id":")" + project.to_string() + R"(","workspace_id":")" +
                              workspace.to_string() + R"(","operation_id":")" + operation.to_string() +
                              R"(","generation":1})");

  // A Project change without a generation has no etag.
  const auto created = acceptance(outcome_of("p", std::nullopt, 201));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(header_of(*created, "etag"), std::nullopt);

  for (const std::uint16_t status : {100, 200, 999}) {
    outcome.http_status = status;
    EXPECT_EQ(acceptance(outcome)->status, status);
  }
  for (const std::uint16_t status : {0, 99, 1000}) {
    outcome.http_status = status;
    EXPECT_EQ(error_of(acceptance(outcome)), errors::internal) << status;
  }
}

TEST(Acceptance, LogsEveryOutcomeEvenOneItCannotAnswer) {
  testing::LogCapture log("calderixd::http");
  ASSERT_TRUE(acceptance(outcome_of("p", 7)));
  ASSERT_FALSE(acceptance(outcome_of("", std::nullopt, 0)));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2U);
  for (const auto& line : lines) EXPECT_NE(line.find("mutation committed or replayed"), std::string::npos);
  EXPECT_NE(lines[0].find("project_id=Some(" + project.to_string() + ")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("generation=Some(7)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("operation_id=None"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("generation=None"), std::string::npos) << lines[1];
}

TEST(Etag, IsTheQuotedGenerationReplacingAnEarlierOne) {
  Response answer{200, {{"etag", "\"old\""}}, ""};
  ASSERT_TRUE(etag(answer, generation(9007199254740991)));
  ASSERT_EQ(answer.headers.size(), 1U);
  EXPECT_EQ(answer.headers[0].value, "\"9007199254740991\"");
}

TEST(Expected, AcceptsOnlyTheFormEtagWrites) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::int64_t> generation;
    ApiError error;
  };
  const Case cases[] = {
      {{"\"3\""}, 3, {}},
      {{"\"9007199254740991\""}, 9007199254740991, {}},
      {{}, std::nullopt, errors::precondition_required},
      {{"\"3\"", "\"3\""}, std::nullopt, errors::precondition_repeated},
      {{"3"}, std::nullopt, errors::invalid_header},
      {{"\"03\""}, std::nullopt, errors::invalid_header},
      {{"\"+3\""}, std::nullopt, errors::invalid_header},
      {{"\"0\""}, std::nullopt, errors::invalid_header},
      {{"\"-0\""}, std::nullopt, errors::invalid_header},
      {{"\"-1\""}, std::nullopt, errors::invalid_header},
      {{"\"9007199254740992\""}, std::nullopt, errors::invalid_header},
      {{"\"99999999999999999999\""}, std::nullopt, errors::invalid_header},
      {{"W/\"3\""}, std::nullopt, errors::invalid_header},
      {{"*"}, std::nullopt, errors::invalid_header},
      {{"\"3\", \"4\""}, std::nullopt, errors::invalid_header},
      {{"\"\""}, std::nullopt, errors::invalid_header},
      {{"\" 3\""}, std::nullopt, errors::invalid_header},
      {{""}, std::nullopt, errors::invalid_header},
      {{"\"3\xc3\xa9\""}, std::nullopt, errors::invalid_header},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers;
    for (const auto& v : c.values) headers.push_back({"If-Match", v});
    const auto got = expected(with_headers(headers));
    const std::string shown = c.values.empty() ? "<none>" : c.values.front();
    if (c.generation) {
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(got->value(), *c.generation);
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error(), c.error) << shown;
    }
  }
}

TEST(ReplayKeyOfRequest, ReadsTheIdempotencyKeyInAnyStandardForm) {
  const std::string hyphenated = "0b5e3f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string simple = "0B5E3F7A1C2D4E5F8A9B0C1D2E3F4A5B";
  const auto from_hyphenated =
      replay_key(with_headers({{"idempotency-key", hyphenated}}), "POST /v1/projects", ProjectCreate{"a", {}});
  const auto from_simple =
      replay_key(with_headers({{"Idempotency-Key", simple}}), "POST /v1/projects", ProjectCreate{"a", {}});
  ASSERT_TRUE(from_hyphenated);
  ASSERT_TRUE(from_simple);
  EXPECT_EQ(*from_hyphenated, *from_simple);
  EXPECT_EQ(from_hyphenated->id.to_string(), hyphenated);
  EXPECT_EQ(from_hyphenated->scope, "POST /v1/projects");
  EXPECT_EQ(from_hyphenated->digest, platform::crypto::sha256_hex(R"({"name":"a","source":null})"));

  const std::vector<std::vector<Header>> refused = {
      {},
      {{"idempotency-key", hyphenated}, {"idempotency-key", hyphenated}},
      {{"idempotency-key", "abc"}},
      {{"idempotency-key", "00000000-0000-0000-0000-000000000000"}},
      {{"idempotency-key", " " + hyphenated}},
      {{"idempotency-key", hyphenated + "\x01"}},
  };
  for (const auto& headers : refused) {
    EXPECT_EQ(error_of(replay_key(with_headers(headers), "POST /v1/projects", Retry{})), errors::invalid_header)
        << (headers.empty() ? "<none>" : headers.front().value);
  }
}

TEST(ReplayKeyOfRequest, DigestsTheCanonicalFormAndChecksTheScope) {
  const auto head = with_headers({{"idempotency-key", platform::Uuid::random_v4().to_string()}});
  const auto retry = replay_key(head, "POST /v1/projects/x/delete", Retry{});
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->digest, platform::crypto::sha256_hex("{}"));

  EXPECT_EQ(error_of(replay_key(head, "", Retry{})), errors::invalid_request);
  EXPECT_EQ(error_of(replay_key(head, std::string(257, 's'), Retry{})), errors::invalid_request);
  EXPECT_TRUE(replay_key(head, std::string(256, 's'), Retry{}));
  // A name that is not UTF-8 has no canonical form.
  EXPECT_EQ(error_of(replay_key(head, "POST /v1/projects", ProjectCreate{"\xff", {}})), errors::invalid_request);
}

TEST(Body, DemandsTheJsonMediaTypeBeforeReading) {
  struct Case {
    std::vector<Header> headers;
    bool accepted;
  };
  const Case cases[] = {
      {{{"content-type", "application/json"}}, true},
      {{{"Content-Type", "application/json; charset=utf-8"}}, true},
      {{{"content-type", " application/json ;x=y"}}, true},
      {{{"content-type", "application/json"}, {"content-type", "text/plain"}}, true},
      {{}, false},
      {{{"content-type", "Application/JSON"}}, false},
      {{{"content-type", "text/json"}}, false},
      {{{"content-type", "application/json\x7f"}}, false},
      {{{"content-type", "application/jsonx"}}, false},
  };
  for (const Case& c : cases) {
    const auto read = body<Retry>("{}", with_headers(c.headers));
    const std::string shown = c.headers.empty() ? "<none>" : c.headers.front().value;
    if (c.accepted) {
      // Past the media type, whatever the reader then says.
      EXPECT_TRUE(read || read.error() != errors::unsupported_media_type) << shown;
    } else {
      ASSERT_FALSE(read) << shown;
      EXPECT_EQ(read.error(), errors::unsupported_media_type) << shown;
    }
  }
  const auto head = with_headers({{"content-type", "application/json"}});
  EXPECT_EQ(error_of(body<Retry>("", head)), errors::malformed_json);
  EXPECT_EQ(error_of(body<Retry>("{}x", head)), errors::malformed_json);
}

}  // namespace
}  // namespace calderix::api

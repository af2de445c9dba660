/*
 * Checks the limits on a managed service's password, the rules for a whole request, and the text
 * of the runtime error. Request cases start from one valid PostgreSQL request, apply a change and
 * compare the label of the error that validation returns. Several cases break two rules at once,
 * which pins the order of the checks. Labels and texts are compared exactly, so rewording one
 * makes these tests fail.
 */
#include "runtime/managed_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/layered_error.hpp"

namespace calderix::runtime {
namespace {

using Label = std::optional<std::string_view>;

// Both length bounds are tested from each side: 32 and 256 digits pass, 31 and 257 fail. The cases
// that append "g" or a blank to 31 digits reach a valid length of 32, so only the character check
// can refuse them.
TEST(ServiceSecret, AcceptsThirtyTwoTo256HexDigitsAndKeepsTheirCase) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ABCDEF0123456789ABCDEF0123456789", true},
      {"abcdefABCDEF01234567890123456789", true},
      {std::string(256, 'f'), true},
      {std::string(31, 'a'), false},
      {std::string(257, 'a'), false},
      {"", false},
      {std::string(31, 'a') + "g", false},
      {std::string(31, 'a') + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto secret = ServiceSecret::create(c.text);
    ASSERT_EQ(secret.has_value(), c.valid);
    if (secret) {
      // The text has to come back byte for byte. A create that folded the digits to lower case
      // would still accept the first two cases and would be caught here.
      EXPECT_EQ(secret->text(), c.text);
    } else {
      EXPECT_EQ(secret.error(), "managed service credential");
    }
  }
}

// Builds a request that passes validation, with new ids on each call. The secret is dereferenced
// without a check, which holds because 64 hex digits lie within the accepted 32 to 256.
ManagedServiceRequest postgres_request() {
  return ManagedServiceRequest{
      core::ServiceId::generate(),
      core::ProjectId::generate(),
      core::ManagedServiceConfig{"db", core::ManagedServiceKind::Postgres, 18,
                                 core::DeploymentResources{1000, 256}, core::VolumeId::generate()},
      "app",
      "app",
      *ServiceSecret::create(std::string(64, 'a')),
  };
}

// Turns the valid PostgreSQL request into a valid Redis one. The fields have to change together:
// major version 8 is refused for PostgreSQL, and a database name is refused for Redis. Memory
// drops to 64, right at the Redis limit, since 63 is refused.
void make_redis(ManagedServiceRequest& r) {
  r.config.kind = core::ManagedServiceKind::Redis;
  r.config.major_version = 8;
  r.config.resources.memory_mb = 64;
  r.database = "";
  r.username = "default";
}

// The pinned order is project id, configuration, then service id. For example, a nil service id
// together with PostgreSQL version 17 reports "managed service major version", not "managed
// service request".
TEST(ManagedServiceRequestValidate, ReportsTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(ManagedServiceRequest&)> change;
    // Empty when the changed request must pass.
    Label label;
  };
  const Case cases[] = {
      {"postgres", [](ManagedServiceRequest&) {}, {}},
      {"redis", make_redis, {}},
      {"nil project before bad config",
       [](ManagedServiceRequest& r) { r.project_id = {}; r.config.name = ""; }, "Project ID"},
      {"blank name", [](ManagedServiceRequest& r) { r.config.name = "  "; }, "managed service identity"},
      {"nil data volume", [](ManagedServiceRequest& r) { r.config.data_volume = {}; }, "managed service identity"},
      {"CPU limit", [](ManagedServiceRequest& r) { r.config.resources.cpu_millis = 0; }, "CPU/memory limits"},
      {"postgres memory 127", [](ManagedServiceRequest& r) { r.config.resources.memory_mb = 127; },
       "managed service memory limit"},
      {"postgres major version 8", [](ManagedServiceRequest& r) { r.config.major_version = 8; },
       "managed service major version"},
      {"bad config before nil service",
       [](ManagedServiceRequest& r) { r.service_id = {}; r.config.major_version = 17; },
       "managed service major version"},
      {"postgres with nil service", [](ManagedServiceRequest& r) { r.service_id = {}; }, "managed service request"},
      {"postgres without database", [](ManagedServiceRequest& r) { r.database = ""; }, "managed service request"},
      {"postgres without user", [](ManagedServiceRequest& r) { r.username = ""; }, "managed service request"},
      {"postgres 64-byte user", [](ManagedServiceRequest& r) { r.username = std::string(64, 'u'); },
       "managed service request"},
      {"postgres 63-byte names",
       [](ManagedServiceRequest& r) { r.database = std::string(63, 'd'); r.username = std::string(63, 'u'); }, {}},
      {"redis with nil service",
       [](ManagedServiceRequest& r) { make_redis(r); r.service_id = {}; }, "managed service request"},
      {"redis with a database",
       [](ManagedServiceRequest& r) { make_redis(r); r.database = "0"; }, "managed service request"},
      {"redis user Default",
       [](ManagedServiceRequest& r) { make_redis(r); r.username = "Default"; }, "managed service request"},
      {"redis memory 63",
       [](ManagedServiceRequest& r) { make_redis(r); r.config.resources.memory_mb = 63; },
       "managed service memory limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedServiceRequest request = postgres_request();
    c.change(request);
    auto result = request.validate();
    if (!c.label) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result.has_value()) << result.error().describe();
      continue;
    }
    // An unexpected success has to end the test here, because the next lines read an error that
    // would not exist.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ManagedServiceRuntimeError::Kind::InvalidRequest);
    EXPECT_EQ(result.error().label(), *c.label);
  }
}

using calderix::testing::layered;

TEST(ManagedServiceRuntimeErrorDescribe, TellsTheWholeChainOfItsSource) {
  // A fixed id, because the expected text spells it out.
  const auto service = *core::ServiceId::parse("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");
  const auto refused = ManagedServiceRuntimeError::operation_failed(
      service, 2, core::ManagedServiceFailureKind::BackendUnavailable,
      layered("Docker operation managed service inspect failed",
              platform::box_message("the Docker Engine answered 400: client version 1.53 is too new")));
  // The layers are joined by a colon and a blank, outermost first: service, stage and kind, then
  // the failed operation, then the engine's own answer.
  EXPECT_EQ(refused.describe(),
            "managed service 6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e failed (stage 2, BackendUnavailable): Docker "
            "operation managed service inspect failed: the Docker Engine answered 400: client version 1.53 is too new");
}

}  // namespace
}  // namespace calderix::runtime

/*
 * Sends one health request through the fixture's real store and expects that store's own schema
 * version in the answer.
 */
#include "api/route_fixture.hpp"

namespace calderix::testing {
namespace {

TEST_F(RouteTest, HealthIsAnsweredThroughTheRealStore) {
  const auto answer = send("GET", "/v1/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"schema_version\":" + std::to_string(store->info().user_version)), std::string::npos)
      << answer.body;
}

}  // namespace
}  // namespace calderix::testing

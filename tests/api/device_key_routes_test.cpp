/*
 * Sends requests to the device-key routes and checks the status, body, headers and log that come
 * back. Registrations go through put, which builds the JSON body; the other requests call send
 * directly. Two of the tests also reach past the routes and change the registry file itself, to
 * follow the fault from there to the 503 answer and, in one of them, to the log.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/route_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/log_capture.hpp"

namespace calderix::testing {
namespace {

// The canonical text of an Ed25519 public key whose 32 key bytes are all `n`.
std::string ed25519(std::uint8_t n) {
  // An SSH key blob is a row of fields, each led by its length in four bytes: 11 before the type
  // name, then 32 before the key.
  std::vector<std::uint8_t> blob{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  blob.resize(blob.size() + 32, n);
  return "ssh-ed25519 " + platform::crypto::base64_encode(blob);
}

class DeviceKeyRoutes : public RouteTest {
 public:
  // A registration as a client sends it: JSON, without idempotency key.
  api::Response put(const std::string& id, const std::string& name, const std::string& key) {
    // The texts are pasted in unescaped, so a quote or backslash in name or key would break the
    // JSON and test something else.
    return send("PUT", "/v1/device-keys/" + id, {{"content-type", "application/json"}},
                R"({"name":")" + name + R"(","public_key":")" + key + R"("})");
  }

  // Random, but fixed for the whole test: the repetition, the conflicts and the removal all have
  // to meet the id that was registered first.
  const std::string laptop = platform::Uuid::random_v4().to_string();
};

TEST_F(DeviceKeyRoutes, RegistersListsAndRemovesAKey) {
  EXPECT_EQ(send("GET", "/v1/device-keys").body, "[]");
  // The list has no pages: a valid page changes nothing.
  EXPECT_EQ(send("GET", "/v1/device-keys?limit=5").body, "[]");
  EXPECT_EQ(code(send("GET", "/v1/device-keys?limit=0")), "invalid_request");

  // The service stamps the time itself, so the test can only bracket it between two readings of
  // the clock.
  const std::int64_t before = context.clock.now_ms();
  const auto registered = put(laptop, "laptop", ed25519(1) + " me@laptop");
  const std::int64_t after = context.clock.now_ms();
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The prefix stops right before the number. It holds the key without the comment me@laptop that
  // was sent, so it also proves that the comment is dropped.
  const std::string prefix =
      R"({"id":")" + laptop + R"(","name":"laptop","public_key":")" + ed25519(1) + R"(","created_ms":)";
  ASSERT_TRUE(registered.body.starts_with(prefix)) << registered.body;
  const std::int64_t created = std::stoll(registered.body.substr(prefix.size()));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(header(registered, "location"), std::nullopt);
  EXPECT_EQ(header(registered, "etag"), std::nullopt);
  EXPECT_EQ(header(registered, "content-type"), "application/json");

  // A repetition answers the entry as first registered.
  const auto again = put(laptop, "laptop", ed25519(1));
  EXPECT_EQ(again.status, 200);
  // The body includes created_ms, so a repetition that took a new time would differ here.
  EXPECT_EQ(again.body, registered.body);
  EXPECT_EQ(send("GET", "/v1/device-keys").body, "[" + registered.body + "]");

  const auto removed = send("DELETE", "/v1/device-keys/" + laptop);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"removed":true})");
  EXPECT_EQ(send("GET", "/v1/device-keys").body, "[]");
  EXPECT_EQ(send("DELETE", "/v1/device-keys/" + platform::Uuid::random_v4().to_string()).body, R"({"removed":true})");
}

TEST_F(DeviceKeyRoutes, AnswersEachRefusalWithItsCode) {
  // Takes the id, the name and key 1, which the two conflict cases below run into.
  ASSERT_EQ(put(laptop, "laptop", ed25519(1)).status, 200);
  struct Case {
    std::string what;
    api::Response answer;
    int status;
    std::string code;
  };
  // The requests run in this order while the array is filled, before the first check. The cases
  // with a bad name and with no real key use a fresh id, so that no conflict can be the cause.
  const Case cases[] = {
      {"no content type",
       send("PUT", "/v1/device-keys/" + laptop, {}, R"({"name":"x","public_key":")" + ed25519(2) + R"("})"), 415,
       "invalid_request"},
      {"not JSON", send("PUT", "/v1/device-keys/" + laptop, {{"content-type", "application/json"}}, "{"), 400,
       "malformed_json"},
      {"missing key", send("PUT", "/v1/device-keys/" + laptop, {{"content-type", "application/json"}},
                           R"({"name":"x"})"),
       422, "invalid_request"},
      {"bad name", put(platform::Uuid::random_v4().to_string(), "not a name", ed25519(2)), 422, "invalid_request"},
      {"not a key", put(platform::Uuid::random_v4().to_string(), "phone", "ssh-rsa AAAA"), 422, "invalid_request"},
      {"key of another device", put(platform::Uuid::random_v4().to_string(), "phone", ed25519(1)), 409,
       "request_conflict"},
      {"another key under the id", put(laptop, "laptop", ed25519(2)), 409, "request_conflict"},
      {"no such method", send("POST", "/v1/device-keys/" + laptop), 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << c.answer.body;
    EXPECT_EQ(code(c.answer), c.code) << c.what;
    EXPECT_EQ(header(c.answer, "retry-after"), std::nullopt) << c.what;
  }
}

TEST_F(DeviceKeyRoutes, AnswersAnUnreadableRegistryAsUnavailableWithoutRetry) {
  {
    std::ofstream file(state_dir() / "device-keys.json");
    file << "{not json";
  }
  // Mode 0600 leaves the content as the only fault; a file with wider rights would be refused for
  // its mode.
  std::filesystem::permissions(state_dir() / "device-keys.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // All three requests have been answered before the loop starts. The refused registration must
  // not have replaced the broken file, or the removal would succeed.
  for (const auto& answer : {send("GET", "/v1/device-keys"), put(laptop, "laptop", ed25519(1)),
                             send("DELETE", "/v1/device-keys/" + laptop)}) {
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(code(answer), "device_registry_unavailable");
    EXPECT_EQ(header(answer, "retry-after"), std::nullopt);
  }
}

// A registry file that an operator left readable by others: each route
// answers 503, and the log says which file and why, so that the operator
// can mend it.
TEST_F(DeviceKeyRoutes, ARegistryFileThatIsNotPrivateIsRefusedWithItsCauseInTheLog) {
  ASSERT_EQ(put(laptop, "laptop", ed25519(1)).status, 200);
  const std::filesystem::path file = state_dir() / "device-keys.json";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // Functions, not answers: each request has to run inside the loop, under its own log capture.
  for (const auto& [what, request] : std::vector<std::pair<std::string, std::function<api::Response()>>>{
           {"list", [&] { return send("GET", "/v1/device-keys"); }},
           {"register", [&] { return put(platform::Uuid::random_v4().to_string(), "phone", ed25519(2)); }},
           {"remove", [&] { return send("DELETE", "/v1/device-keys/" + laptop); }},
       }) {
    SCOPED_TRACE(what);
    LogCapture log("calderixd");
    const api::Response answer = request();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(code(answer), "device_registry_unavailable");
    ASSERT_EQ(log.count("device-key registry unavailable"), 1);
    // The space after the path makes the match end there, so a longer path would not count.
    EXPECT_EQ(log.count(" path=" + file.string() + " "), 1);
    EXPECT_EQ(log.last_field("device-key registry unavailable", "error"), "mode 0644, want 0600");
  }
}

}  // namespace
}  // namespace calderix::testing

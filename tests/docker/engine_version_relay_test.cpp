// What the real-daemon tests' relay speaks to the Engine it finds, chosen
// from the Engine's own answer to "GET /version", without a real daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_version_proxy.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

// Content-Length is counted from the body, so a case can pass a body of any length and still get a
// well-formed answer. The Api-Version header holds "x", so a version that a test expects can only
// have come from the JSON body.
std::string answer_of(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nApi-Version: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes the oldest version first, though the body names the newest first. Both go in as given,
// without escaping, so "latest" can stand in for a malformed version.
std::string range(const std::string& min, const std::string& max) {
  return answer_of(R"({"Version":"x","ApiVersion":")" + max + R"(","MinAPIVersion":")" + min + R"(","Os":"linux"})");
}

TEST(EngineVersionRelay, SpeaksTheClientsVersionWhereServedElseTheEnginesOwn) {
  struct Case {
    const char* name;
    std::string answer;
    std::string spoken;  // empty: a reason to skip, holding `said`
    std::string said;
  };
  // The client speaks 1.53 in each case. Within 1.24 to 1.54 it keeps that; 1.12 to 1.41 ends
  // below it, so 1.41 is spoken; 1.54 to 1.100 starts above it, so nothing is. The chunked case
  // cuts the version in two: the first chunk is 0x10, or 16, bytes and ends in "1", the second is
  // 0x1c, or 28, bytes and starts with ".52", so only joined chunks give 1.52.
  const std::vector<Case> cases = {
      {"the client's version inside the range", range("1.24", "1.54"), "1.53", ""},
      {"the client's version the newest served", range("1.44", "1.53"), "1.53", ""},
      {"the client's version the oldest served", range("1.53", "1.60"), "1.53", ""},
      {"Debian's dockerd", range("1.12", "1.41"), "1.41", ""},
      {"a newer Engine that stops short of the client", range("1.44", "1.52"), "1.52", ""},
      // Compared as numbers: "1.9" is older than "1.41", "1.100" newer than "1.53".
      {"an Engine older than the client can be served by", range("1.5", "1.9"), "",
       "up to 1.9, older than 1.41"},
      {"an Engine serving only newer versions", range("1.54", "1.100"), "",
       "1.54 to 1.100, all newer than the client's 1.53"},
      {"a chunked answer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"ApiVersion\":\"1\r\n"
       "1c\r\n.52\",\"MinAPIVersion\":\"1.44\"}\r\n0\r\n\r\n",
       "1.52", ""},
      {"no answer", "", "", "did not answer"},
      {"a refusal", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", "", "not 200"},
      {"not JSON", answer_of("Engine 1.41"), "", "not JSON"},
      {"no MinAPIVersion", answer_of(R"({"ApiVersion":"1.41"})"), "", "no MinAPIVersion"},
      {"a version that is no version", range("1.12", "latest"), "", "no ApiVersion"},
      {"a range that is empty", range("1.44", "1.41"), "", "ApiVersion older than MinAPIVersion"},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n", "", "no complete head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_engine_versions("1.53", c.answer);
    if (c.spoken.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is when a value is
      // there to dereference.
      ASSERT_FALSE(chosen.has_value()) << chosen->spoken;
      // The reason is searched for a part of its text, so its other words may change freely.
      EXPECT_NE(chosen.error().find(c.said), std::string::npos) << chosen.error();
    } else {
      ASSERT_TRUE(chosen.has_value()) << chosen.error();
      EXPECT_EQ(chosen->client, "1.53");
      EXPECT_EQ(chosen->spoken, c.spoken);
    }
  }
}

TEST(EngineVersionRelay, ComparesVersionsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  // As text "1.9" would sort after "1.41", but 9 is less than 41, so it is older. Text that is not
  // a version, such as "x", "" or "1.", gives false on the side where it is tried.
  for (const auto& c : {Case{"1.9", "1.41", true}, Case{"1.41", "1.9", false}, Case{"1.41", "1.41", false},
                        Case{"1.53", "2.0", true}, Case{"1.100", "1.53", false}, Case{"x", "1.41", false},
                        Case{"1.41", "", false}, Case{"1.", "1.41", false}}) {
    EXPECT_EQ(api_version_older(c.a, c.b), c.older) << c.a << " < " << c.b;
  }
}

// The relay asks the Engine once, unversioned, and keeps what it learned.
TEST(EngineVersionRelay, StartAsksTheEnginesUnversionedVersion) {
  ScriptedServer engine({{range("1.12", "1.41")}}, true);
  TempDir dir;
  auto relay = EngineVersionProxy::start(dir.path() / "relay.sock", engine.socket());
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // The protocol follows the path directly, so a version prefix or a query would fail here.
  EXPECT_TRUE(engine.request().starts_with("GET /version HTTP/1.1\r\n")) << engine.request();
  EXPECT_EQ((*relay)->versions().spoken, "1.41");
  EXPECT_EQ((*relay)->versions().api, "1.41");
  EXPECT_EQ((*relay)->versions().min_api, "1.12");
  EXPECT_TRUE((*relay)->rewrites());

  ScriptedServer current({{range("1.44", "1.54")}}, true);
  auto unchanged = EngineVersionProxy::start(dir.path() / "unchanged.sock", current.socket());
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
  // An Engine serving 1.44 to 1.54 needs no rewriting, while the one above, which stops at 1.41,
  // does.
  EXPECT_FALSE((*unchanged)->rewrites());

  ScriptedServer newer({{range("1.54", "1.60")}}, true);
  auto refused = EngineVersionProxy::start(dir.path() / "refused.sock", newer.socket());
  ASSERT_FALSE(refused.has_value());
  // A refused start must leave no socket file behind at the path it was given.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "refused.sock"));
}

}  // namespace
}  // namespace calderix::testing

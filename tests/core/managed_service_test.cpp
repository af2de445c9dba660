/*
 * Checks the managed service configuration in two separate respects, its JSON form and its
 * validation, and then the names of the related enumerations. postgres() and redis() return fresh
 * valid configurations, and the tests change one or two members to reach a single rule. Reading
 * and validating are kept apart: the reader accepts values that validate() would refuse, so a
 * caller needs both steps. label_of() reduces a validation result to an optional label, which the
 * fault table compares row by row.
 */
#include "core/managed_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::core {
namespace {

// Written in upper case on purpose: the JSON tests expect the same identifier in lower case, which
// shows that output does not depend on the spelling parsed.
const VolumeId data_volume = *VolumeId::parse("0F0E0D0C-0B0A-4908-8706-050403020100");

ManagedServiceConfig postgres() {
  return ManagedServiceConfig{"db", ManagedServiceKind::Postgres, 18, DeploymentResources{1000, 256},
                              data_volume};
}

ManagedServiceConfig redis() {
  return ManagedServiceConfig{"cache", ManagedServiceKind::Redis, 8, DeploymentResources{500, 64},
                              data_volume};
}

using Label = std::optional<std::string_view>;

// An empty Label means the configuration passed. The label is a view that outlives the local
// result, so the error has to refer to text that is not stored inside that result.
Label label_of(const ManagedServiceConfig& c) {
  auto st = c.validate();
  return st ? Label{} : Label{st.error()};
}

TEST(ManagedServiceConfigJson, WritesEveryMemberInOrderWithOnlyRequiredEscapes) {
  ManagedServiceConfig c = redis();
  c.name = "c\"a\\c/h\x7f\xc3\xa9\b\t\n\f\r\x02\x1e";
  EXPECT_EQ(platform::json::to_json(c),
            "{\"name\":\"c\\\"a\\\\c/h\x7f\xc3\xa9\\b\\t\\n\\f\\r\\u0002\\u001e\","
            "\"kind\":\"redis\",\"major_version\":8,"
            "\"resources\":{\"cpu_millis\":500,\"memory_mb\":64},"
            "\"data_volume\":\"0f0e0d0c-0b0a-4908-8706-050403020100\"}");
  EXPECT_EQ(platform::json::to_json(postgres()),
            R"({"name":"db","kind":"postgres","major_version":18,)"
            R"("resources":{"cpu_millis":1000,"memory_mb":256},)"
            R"("data_volume":"0f0e0d0c-0b0a-4908-8706-050403020100"})");
}

TEST(ManagedServiceConfigJson, RoundTripKeepsValueAndBytes) {
  for (ManagedServiceConfig c : {postgres(), redis()}) {
    // Adds a control character, which is escaped on output, and a three-byte character, which may
    // stay raw. The loop variable is a copy, so this changes nothing outside the iteration.
    c.name += " \x01\xe2\x82\xac";
    auto text = platform::json::to_json(c);
    auto back = platform::json::from_json<ManagedServiceConfig>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, c);
    // Comparing the text as well as the value catches a writer whose output changes after one
    // trip.
    EXPECT_EQ(platform::json::to_json(*back), text);
  }
}

TEST(ManagedServiceConfigJson, ReadingRules) {
  // Pastes raw JSON fragments, so the caller supplies the quotes: "0" as kind gives a number, not
  // a string. The tail goes in before the closing brace; a tail of "} " closes the object early
  // and leaves the helper's own brace as trailing text.
  auto doc = [](std::string_view kind, std::string_view major, std::string_view tail = "") {
    return R"({"name":"db","kind":)" + std::string(kind) + R"(,"major_version":)" + std::string(major) +
           R"(,"resources":{"cpu_millis":1000,"memory_mb":256},"data_volume":"0f0e0d0c-0b0a-4908-8706-050403020100")" +
           std::string(tail) + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // The major version must be an integer token from 0 to 65535. 65536 and -1 are out of range,
  // while 18.0 and 1.8e1 are refused for their notation although both equal 18. Unknown, repeated
  // and missing members fail, also inside "resources", and the array form is not accepted.
  const std::vector<Case> cases = {
      {doc(R"("postgres")", "18"), true},
      {doc(R"({"redis":null})", "8"), true},
      {doc(R"("redis")", "65535"), true},
      {doc(R"("redis")", "0"), true},
      {doc(R"("Postgres")", "18"), false},
      {doc(R"("REDIS")", "8"), false},
      {doc(R"("mysql")", "8"), false},
      {doc(R"({"redis":{}})", "8"), false},
      {doc(R"({"redis":null,"postgres":null})", "8"), false},
      {doc("0", "18"), false},
      {doc(R"("postgres")", "65536"), false},
      {doc(R"("postgres")", "-1"), false},
      {doc(R"("postgres")", "18.0"), false},
      {doc(R"("postgres")", "1.8e1"), false},
      {doc(R"("postgres")", R"("18")"), false},
      {doc(R"("postgres")", "null"), false},
      {doc(R"("postgres")", "18", R"(,"extra":1)"), false},
      {doc(R"("postgres")", "18", R"(,"name":"db")"), false},
      {doc(R"("postgres")", "18", "} "), false},
      {R"({"name":"db","kind":"redis","major_version":8,"resources":{"cpu_millis":1,"memory_mb":64}})", false},
      {R"({"name":"db","kind":"redis","major_version":8,"resources":{"cpu_millis":1,"memory_mb":64},"data_volume":"x"})", false},
      {R"({"name":"db","kind":"redis","major_version":8,"resources":{"cpu_millis":1,"memory_mb":64,"x":0},)"
       R"("data_volume":"0f0e0d0c-0b0a-4908-8706-050403020100"})", false},
      {R"({"name":"db","kind":"redis","major_version":8,"resources":{"cpu_millis":-1,"memory_mb":64},)"
       R"("data_volume":"0f0e0d0c-0b0a-4908-8706-050403020100"})", false},
      // Reading never validates: a nil volume and an empty name still read.
      {R"({"name":"","kind":"redis","major_version":8,"resources":{"cpu_millis":0,"memory_mb":0},)"
       R"("data_volume":"00000000-0000-0000-0000-000000000000"})", true},
      {R"(["db","redis",8,{"cpu_millis":1,"memory_mb":64},"0f0e0d0c-0b0a-4908-8706-050403020100"])", false},
  };
  for (const auto& c : cases) {
    auto got = platform::json::from_json<ManagedServiceConfig>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().message);
  }
}

TEST(ManagedServiceConfigValidate, LabelsOfTheFirstFault) {
  using C = ManagedServiceConfig&;
  const Label ok{};
  const Label identity{"managed service identity"};
  const Label limits{"CPU/memory limits"};
  const Label memory{"managed service memory limit"};
  const Label version{"managed service major version"};
  struct Case {
    std::string what;
    // Builds the configuration when the row is run, so no row sees another row's changes.
    std::function<ManagedServiceConfig()> make;
    Label label;
  };
  auto pg = [](std::function<void(C)> change) {
    // Captures the change by copy because the closure outlives the parameter. Each call starts
    // from a fresh postgres() and applies the change to that.
    return [change] {
      auto c = postgres();
      change(c);
      return c;
    };
  };
  auto rd = [](std::function<void(C)> change) {
    return [change] {
      auto c = redis();
      change(c);
      return c;
    };
  };
  // The checks run in a fixed order: identity, general limits, the kind's least memory, major
  // version. Memory of 16 for redis passes the general floor, as 15 is the refused value, but is
  // below redis's own 64 and so gets the memory label. The split literals such as "d\x7f" "b" keep
  // the b from being read as another hex digit. In the last row 256 MB is enough for redis, so the
  // version 18 left over from postgres is the first fault.
  const std::vector<Case> cases = {
      {"postgres", pg([](C) {}), ok},
      {"redis", rd([](C) {}), ok},
      // identity
      {"63-byte name", pg([](C c) { c.name = std::string(63, 'n'); }), ok},
      {"64-byte name", pg([](C c) { c.name = std::string(64, 'n'); }), identity},
      {"22 three-byte characters", pg([](C c) {
         c.name.clear();
         // The limit of 63 counts bytes, not characters: 22 characters of three bytes make 66.
         for (int i = 0; i < 22; ++i) c.name += "\xe2\x82\xac";
       }), identity},
      {"empty name", pg([](C c) { c.name.clear(); }), identity},
      {"spaces only", pg([](C c) { c.name = "  \t "; }), identity},
      {"surrounding spaces", pg([](C c) { c.name = " db "; }), ok},
      {"tab inside", pg([](C c) { c.name = "d\tb"; }), identity},
      {"DEL inside", pg([](C c) { c.name = "d\x7f" "b"; }), identity},
      {"U+0085 inside", pg([](C c) { c.name = "d\xc2\x85" "b"; }), identity},
      {"nil data volume", rd([](C c) { c.data_volume = VolumeId{}; }), identity},
      // general limits, whatever the kind
      {"cpu 0", rd([](C c) { c.resources.cpu_millis = 0; }), limits},
      {"cpu 128001", pg([](C c) { c.resources.cpu_millis = 128001; }), limits},
      {"cpu 1", rd([](C c) { c.resources.cpu_millis = 1; }), ok},
      {"cpu 128000", pg([](C c) { c.resources.cpu_millis = 128000; }), ok},
      {"memory 15 redis", rd([](C c) { c.resources.memory_mb = 15; }), limits},
      {"memory 1048577 postgres", pg([](C c) { c.resources.memory_mb = 1048577; }), limits},
      {"memory 1048576 postgres", pg([](C c) { c.resources.memory_mb = 1048576; }), ok},
      // the kind's least memory
      {"postgres 127", pg([](C c) { c.resources.memory_mb = 127; }), memory},
      {"postgres 128", pg([](C c) { c.resources.memory_mb = 128; }), ok},
      {"redis 63", rd([](C c) { c.resources.memory_mb = 63; }), memory},
      {"redis 64", rd([](C c) { c.resources.memory_mb = 64; }), ok},
      {"redis 16", rd([](C c) { c.resources.memory_mb = 16; }), memory},
      // the kind's major version
      {"postgres 8", pg([](C c) { c.major_version = 8; }), version},
      {"redis 18", rd([](C c) { c.major_version = 18; }), version},
      {"postgres 17", pg([](C c) { c.major_version = 17; }), version},
      // the order of the checks
      {"nil volume and cpu 200000", pg([](C c) {
         c.data_volume = VolumeId{};
         c.resources.cpu_millis = 200000;
       }), identity},
      {"cpu 0 and postgres memory 64", pg([](C c) {
         c.resources.cpu_millis = 0;
         // 64 is above the general floor but below the 128 that postgres needs. The CPU fault is
         // found first, so the memory label must not appear.
         c.resources.memory_mb = 64;
       }), limits},
      {"little memory and wrong version", pg([](C c) {
         // 100 passes the general limits and misses postgres's 128, so memory is reported ahead of
         // the wrong version.
         c.resources.memory_mb = 100;
         c.major_version = 8;
       }), memory},
      {"kind changed to redis keeps version 18", pg([](C c) { c.kind = ManagedServiceKind::Redis; }), version},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_of(c.make()), c.label) << c.what;
  }
}

// The texts of the enumerations are stored in the store's columns and shown
// by the API; each is read back from its string or its {"Name":null} form.
template <class E>
void expect_names(const std::vector<std::pair<E, std::string_view>>& expected) {
  // A failed ASSERT leaves this helper but not the test that called it, so the enumerations after
  // it are still checked.
  ASSERT_EQ(expected.size(), platform::json::EnumNames<E>::names.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [value, name] = expected[i];
    EXPECT_EQ(static_cast<std::size_t>(value), i) << name;
    EXPECT_EQ(platform::json::to_json(value), "\"" + std::string(name) + "\"");
    EXPECT_EQ(platform::json::from_json<E>("\"" + std::string(name) + "\""), value) << name;
    EXPECT_EQ(platform::json::from_json<E>("{\"" + std::string(name) + "\":null}"), value) << name;
    std::string other_case(name);
    // Flips bit 0x20, which switches the case of an ASCII letter: 'p' (0x70) becomes 'P' (0x50),
    // and 'R' becomes 'r'. It relies on a non-empty name that starts with such a letter.
    other_case[0] = static_cast<char>(other_case[0] ^ 0x20);
    EXPECT_FALSE(platform::json::from_json<E>("\"" + other_case + "\"")) << other_case;
  }
  EXPECT_FALSE(platform::json::from_json<E>(R"("")"));
  EXPECT_FALSE(platform::json::from_json<E>("0"));
}

TEST(ManagedServiceEnumerations, NamesInDeclarationOrder) {
  // The enumeration has to be spelled out because it cannot be deduced from a braced list. The
  // rows follow the numeric values from 0, so inserting an enumerator in the middle shifts the
  // ones after it and fails here.
  expect_names<ManagedServiceKind>({{ManagedServiceKind::Postgres, "postgres"},
                                    {ManagedServiceKind::Redis, "redis"}});
  using D = ManagedServiceDesiredState;
  expect_names<D>({{D::Running, "Running"}, {D::Stopped, "Stopped"}, {D::Deleted, "Deleted"}});
  using S = ManagedServiceState;
  expect_names<S>({{S::Pending, "Pending"},
                   {S::Starting, "Starting"},
                   {S::Ready, "Ready"},
                   {S::Stopping, "Stopping"},
                   {S::Stopped, "Stopped"},
                   {S::Deleting, "Deleting"},
                   {S::Failed, "Failed"},
                   {S::Deleted, "Deleted"}});
  using F = ManagedServiceFailureKind;
  expect_names<F>({{F::BackendUnavailable, "BackendUnavailable"},
                   {F::Timeout, "Timeout"},
                   {F::OwnershipConflict, "OwnershipConflict"},
                   {F::InvalidConfiguration, "InvalidConfiguration"},
                   {F::HealthCheckFailed, "HealthCheckFailed"}});
}

}  // namespace
}  // namespace calderix::core

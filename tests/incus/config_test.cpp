// The Incus configuration: its defaults, every validation rule with its
// fixed message, the host CPU pool grammar and the JSON form.
#include "incus/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace calderix::incus {
namespace {

namespace json = platform::json;

// Gives each test the same valid starting point: four explicit arguments (socket path, project,
// storage pool and network) with the rest left at the defaults. The tests then change a field or
// two of it, so that a refusal can only come from the change.
IncusConfig sample() {
  return IncusConfig::make("/var/lib/incus/unix.socket", "default", "calderix-0123456789ab", "cx0123456789ab");
}

// Reduces validate() to one comparable value: nullopt for a valid configuration, the fixed message
// otherwise. Tables can then hold success and failure in the same column.
std::optional<std::string> failure(const IncusConfig& config) {
  auto valid = config.validate();
  if (valid) return std::nullopt;
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return one.
  // A wrong kind is still reported, and the text is compared afterwards.
  EXPECT_EQ(valid.error().kind(), IncusError::Kind::Configuration);
  return std::string(valid.error().text());
}

TEST(IncusConfig, DefaultsAreValid) {
  const IncusConfig c = sample();
  EXPECT_EQ(c.image_alias, "ubuntu/24.04/cloud");
  EXPECT_EQ(c.cloud_init, "#cloud-config\n");
  EXPECT_EQ(c.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.operation_timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.host_cpu_pool, std::nullopt);
  EXPECT_EQ(failure(c), std::nullopt);
}

TEST(IncusConfig, ValidationRulesInOrder) {
  // Shared by five fields, but not with one meaning: the socket path is refused only when empty,
  // and a path of one space passes. The names and the image alias are refused when they hold
  // nothing but white space, the no-break space included.
  const std::string blank = "socket/project/pool/network/image must be explicit and nonblank";
  // Covers project, pool and network only. The image alias is not held to it, which is why
  // "ubuntu/24.04/cloud" passes while a project "a/b" does not.
  const std::string identifier = "project/pool/network names must be simple identifiers";
  const std::string deadlines = "deadlines must be nonzero";
  const std::string cloud = "cloud-init must be a #cloud-config document of at most 64 KiB";
  // For text that does not parse as a URL at all: no host, a port above 65535, a space in the
  // host. Text that parses but has a refused part gets the next message instead, even when its
  // query or fragment is present but empty.
  const std::string invalid_server = "invalid image server";
  const std::string server_form = "image server must be HTTPS without credentials/query/fragment";
  // One row: the change made to a valid configuration, and the message expected from it. A message
  // of nullopt means that the changed configuration must still be valid.
  struct Case {
    std::string name;
    std::function<void(IncusConfig&)> change;
    std::optional<std::string> message;
  };
  // The cloud-init limit counts the header line. "#cloud-config\n" is 14 bytes, so 65536 - 14
  // further bytes make exactly 64 KiB and pass, and one more byte is refused. The header must end
  // in a bare line feed: without it, or with CR LF, the document is refused.
  const std::vector<Case> cases = {
      {"empty socket", [](IncusConfig& c) { c.socket_path.clear(); }, blank},
      {"socket of one space", [](IncusConfig& c) { c.socket_path = " "; }, std::nullopt},
      {"relative socket", [](IncusConfig& c) { c.socket_path = "incus.socket"; }, std::nullopt},
      {"blank project", [](IncusConfig& c) { c.project = " \t"; }, blank},
      {"project of a no-break space", [](IncusConfig& c) { c.project = "\u00a0"; }, blank},
      {"blank pool", [](IncusConfig& c) { c.storage_pool = ""; }, blank},
      {"blank network", [](IncusConfig& c) { c.network = "\n"; }, blank},
      {"image of spaces", [](IncusConfig& c) { c.image_alias = "   "; }, blank},
      {"project with a leading space", [](IncusConfig& c) { c.project = " default"; }, identifier},
      {"project starting with a hyphen", [](IncusConfig& c) { c.project = "-x"; }, identifier},
      {"project of a non-ASCII letter", [](IncusConfig& c) { c.project = "\u00e9"; }, identifier},
      {"project with a slash", [](IncusConfig& c) { c.project = "a/b"; }, identifier},
      {"network with a space inside", [](IncusConfig& c) { c.network = "cx 1"; }, identifier},
      {"every identifier character", [](IncusConfig& c) { c.project = "a1.b_c-d"; }, std::nullopt},
      {"a single digit", [](IncusConfig& c) { c.storage_pool = "7"; }, std::nullopt},
      {"alias not an identifier", [](IncusConfig& c) { c.image_alias = "ubuntu/24.04/cloud"; }, std::nullopt},
      {"fingerprint alias", [](IncusConfig& c) { c.image_alias = std::string(64, 'a'); }, std::nullopt},
      {"zero request deadline", [](IncusConfig& c) { c.request_timeout = {}; }, deadlines},
      {"zero operation deadline", [](IncusConfig& c) { c.operation_timeout = {}; }, deadlines},
      {"one nanosecond", [](IncusConfig& c) { c.request_timeout = std::chrono::nanoseconds(1); }, std::nullopt},
      {"cloud-init without line feed", [](IncusConfig& c) { c.cloud_init = "#cloud-config"; }, cloud},
      {"cloud-init with CR LF", [](IncusConfig& c) { c.cloud_init = "#cloud-config\r\n"; }, cloud},
      {"cloud-init of 65536 bytes",
       [](IncusConfig& c) { c.cloud_init = "#cloud-config\n" + std::string(65536 - 14, 'x'); }, std::nullopt},
      {"cloud-init of 65537 bytes",
       [](IncusConfig& c) { c.cloud_init = "#cloud-config\n" + std::string(65537 - 14, 'x'); }, cloud},
      {"server with port and path", [](IncusConfig& c) { c.image_server = "https://images.example:8443/streams/v1"; },
       std::nullopt},
      {"server over http", [](IncusConfig& c) { c.image_server = "http://images.example"; }, server_form},
      {"server with a user", [](IncusConfig& c) { c.image_server = "https://me@images.example"; }, server_form},
      {"server with a password", [](IncusConfig& c) { c.image_server = "https://:pw@images.example"; }, server_form},
      {"server with a query", [](IncusConfig& c) { c.image_server = "https://images.example/?a=1"; }, server_form},
      {"server with an empty query", [](IncusConfig& c) { c.image_server = "https://images.example?"; }, server_form},
      {"server with an empty fragment", [](IncusConfig& c) { c.image_server = "https://images.example#"; },
       server_form},
      {"server of another scheme", [](IncusConfig& c) { c.image_server = "mailto:ops@images.example"; },
       server_form},
      {"server of three words", [](IncusConfig& c) { c.image_server = "not a url"; }, invalid_server},
      {"server without host", [](IncusConfig& c) { c.image_server = "https://"; }, invalid_server},
      {"server with a bad port", [](IncusConfig& c) { c.image_server = "https://images.example:99999"; },
       invalid_server},
      {"server with a space in the host", [](IncusConfig& c) { c.image_server = "https://ima ges.example"; },
       invalid_server},
      {"server empty", [](IncusConfig& c) { c.image_server = ""; }, invalid_server},
      // The first broken rule wins.
      {"blank and bad deadline", [](IncusConfig& c) { c.network = ""; c.request_timeout = {}; }, blank},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for every row, so that no change carries over into the next one.
    IncusConfig config = sample();
    c.change(config);
    // Comparing optionals catches both mistakes: a rule that did not fire and a rule that fired
    // with another message.
    EXPECT_EQ(failure(config), c.message);
  }
}

TEST(IncusConfig, HostCpuPoolSpecs) {
  const std::string invalid = "invalid host CPU pool";
  const std::string duplicate = "host CPU pool may not contain duplicates";
  // A row with cpus expects success and its message is not looked at; a row with nullopt expects
  // the message. The default lets the successful rows leave it out.
  struct Case {
    std::string spec;
    std::optional<std::vector<std::uint32_t>> cpus;
    std::string message = {};
  };
  // The 256 indices from 0 to 255, the widest range accepted below. "0-256" would name 257 and is
  // refused.
  std::vector<std::uint32_t> all(256);
  for (std::uint32_t i = 0; i < 256; ++i) all[i] = i;
  // The order written is the order kept: "8,0-3" gives 8, 0, 1, 2, 3, unsorted. A leading plus and
  // leading zeros are read, spaces are not. 4294967295 is the largest 32-bit value, so 4294967296
  // is invalid. An overlap counts as a duplicate: "0-3,2" names 2 twice.
  const std::vector<Case> cases = {
      {"0-3,8,10-11", std::vector<std::uint32_t>{0, 1, 2, 3, 8, 10, 11}},
      {"8,0-3", std::vector<std::uint32_t>{8, 0, 1, 2, 3}},
      {"3-3", std::vector<std::uint32_t>{3}},
      {"+4", std::vector<std::uint32_t>{4}},
      {"007", std::vector<std::uint32_t>{7}},
      {"4294967295", std::vector<std::uint32_t>{4294967295u}},
      {"0-255", all},
      {"0-256", std::nullopt, invalid},
      {"3-1", std::nullopt, invalid},
      {"1-2-3", std::nullopt, invalid},
      {"-4", std::nullopt, invalid},
      {"4-", std::nullopt, invalid},
      {",1", std::nullopt, invalid},
      {"1,", std::nullopt, invalid},
      {"1,,2", std::nullopt, invalid},
      {" 1", std::nullopt, invalid},
      {"1 ", std::nullopt, invalid},
      {"+", std::nullopt, invalid},
      {"++1", std::nullopt, invalid},
      {"-", std::nullopt, invalid},
      {"4294967296", std::nullopt, invalid},
      {"", std::nullopt, invalid},
      {"0-3,2", std::nullopt, duplicate},
      {"5,5", std::nullopt, duplicate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("spec \"" + c.spec + "\"");
    auto result = IncusConfig::with_host_cpu_pool_spec(sample(), c.spec);
    if (c.cpus) {
      // Must be an ASSERT: the next line reads the value, which a failed result does not have.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->host_cpu_pool, c.cpus);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.message);
    }
  }
}

TEST(IncusConfig, HostCpuPoolList) {
  // An empty list has a message of its own, while an empty spec is reported as an invalid pool.
  auto empty = IncusConfig::with_host_cpu_pool(sample(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "host CPU pool may not be empty");
  // The list is neither sorted nor checked against a small upper bound: 4000000000 does not fit a
  // signed 32-bit integer and still passes.
  auto any = IncusConfig::with_host_cpu_pool(sample(), {4000000000u, 2, 9});
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->host_cpu_pool, (std::vector<std::uint32_t>{4000000000u, 2, 9}));
  // A second call replaces the earlier pool and does not append to it.
  auto replaced = IncusConfig::with_host_cpu_pool(*any, {1});
  EXPECT_EQ(replaced->host_cpu_pool, (std::vector<std::uint32_t>{1}));
}

TEST(IncusConfig, JsonForm) {
  IncusConfig c = sample();
  // A time with both parts nonzero: 1500 ms must be written as 1 second and 500000000 nanoseconds.
  c.request_timeout = std::chrono::milliseconds(1500);
  const std::string text = json::to_json(c);
  // Pins the key order and that an unset pool is left out, not written as null.
  EXPECT_EQ(text,
            "{\"socket_path\":\"/var/lib/incus/unix.socket\",\"project\":\"default\","
            "\"storage_pool\":\"calderix-0123456789ab\",\"network\":\"cx0123456789ab\","
            "\"image_alias\":\"ubuntu/24.04/cloud\",\"image_server\":\"https://images.linuxcontainers.org\","
            "\"cloud_init\":\"#cloud-config\\n\",\"request_timeout\":{\"secs\":1,\"nanos\":500000000},"
            "\"operation_timeout\":{\"secs\":600,\"nanos\":0}}");
  EXPECT_EQ(json::from_json<IncusConfig>(text), c);

  auto pooled = IncusConfig::with_host_cpu_pool(c, {3, 1});
  const std::string with_pool = json::to_json(*pooled);
  EXPECT_NE(with_pool.find("\"host_cpu_pool\":[3,1]"), std::string::npos);
  EXPECT_EQ(json::from_json<IncusConfig>(with_pool), *pooled);

  IncusConfig bad = c;
  // The byte 0xff never occurs in UTF-8, so this path has no JSON string. The writer must report
  // that and not emit broken text.
  bad.socket_path = std::string("/run/\xff.sock");
  EXPECT_EQ(json::try_to_json(bad), std::nullopt);
}

TEST(IncusConfig, JsonReadingIsStrict) {
  // The values in field order without keys, for the array form. The optional pool would come
  // tenth.
  const std::string fields =
      "\"/s\",\"p\",\"sp\",\"n\",\"a\",\"https://x\",\"#cloud-config\\n\",{\"secs\":30,\"nanos\":0},"
      "{\"secs\":600,\"nanos\":0}";
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The nine fields without the operation time-out.
  const std::string but_last = fields.substr(0, fields.rfind('{'));
  std::string object = json::to_json(sample());
  // Drops the closing brace so that each row can append its own key and close the object again.
  // The sample has no pool, so nine keys are already there.
  object.pop_back();
  const std::vector<Case> cases = {
      {"pool null", object + ",\"host_cpu_pool\":null}", true},
      {"eleventh key", object + ",\"extra\":1}", false},
      {"repeated key", object + ",\"project\":\"again\"}", false},
      {"missing key", "{\"socket_path\":\"/s\"}", false},
      {"duration with an unknown member", "[" + but_last + "{\"secs\":1,\"nanos\":0,\"x\":1}]", false},
      {"duration of a negative", "[" + but_last + "{\"secs\":-1,\"nanos\":0}]", false},
      {"array of nine", "[" + fields + "]", true},
      {"array of ten", "[" + fields + ",[1]]", true},
      {"array of eight", "[" + fields.substr(0, fields.rfind(",{")) + "]", false},
      {"array of eleven", "[" + fields + ",[1],1]", false},
      {"string", "\"config\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only acceptance is compared here; the values read are checked by the round trips in
    // JsonForm.
    EXPECT_EQ(json::from_json<IncusConfig>(c.text).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace calderix::incus

/*
 * Checks the JSON form and the validation rules of the deployment and build documents, mostly
 * through tables of small cases. valid_config and valid_spec give documents that pass, and a
 * validation case alters a fresh copy before its outcome is compared. Writing is compared byte for
 * byte, reading as accepted or refused through reads, and validation through label_of as the text
 * of the first fault. Reading and validating are separate steps: from_json takes a cpu_millis of
 * 0, which validate then refuses.
 */
#include "core/deployment_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::core {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid identifier. The
// constants below call this during static initialisation, before a test could report a failure.
VolumeId volume_id(std::string_view text) { return *VolumeId::parse(text); }
ServiceId service_id(std::string_view text) { return *ServiceId::parse(text); }

// Given in upper case on purpose: the writing test expects this identifier in lower case, which
// shows that the output doesn't simply repeat the text it was parsed from.
const VolumeId volume_a = volume_id("AAAAAAAA-0000-4000-8000-00000000000A");
const VolumeId volume_b = volume_id("bbbbbbbb-0000-4000-8000-00000000000b");
const ServiceId service_a = service_id("cccccccc-0000-4000-8000-00000000000c");
const ServiceId service_b = service_id("dddddddd-0000-4000-8000-00000000000d");

// The first 40 digits of revision_64 are exactly this text. The validation cases use that to tell
// a full comparison from a prefix match.
constexpr std::string_view revision_40 = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view revision_64 =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The baseline for the cases, which index volumes and services at 0 and 1, so both lists need at
// least two entries. The identifiers, variables and mount paths differ and neither path contains
// the other; otherwise a case that expects success would fail on the baseline itself.
DeploymentConfig valid_config() {
  return DeploymentConfig{
      "web",
      DeploymentResources{1000, 512},
      {DeploymentVolume{volume_a, "/data", false}, DeploymentVolume{volume_b, "/cache", true}},
      {DeploymentServiceBinding{service_a, "DATABASE_URL"},
       DeploymentServiceBinding{service_b, "REDIS_URL"}},
  };
}

// A branch reference puts no demand on the revision. Cases about a conflicting commit therefore
// have to replace the reference themselves.
BuildSpec valid_spec() {
  return BuildSpec{GitSource{"https://git.example/app.git", GitReference::branch("main"), GitProvider{}},
                   *GitRevision::create(revision_40), BuildRecipe{".", "Dockerfile"}};
}

using Label = std::optional<std::string_view>;

// Turns a validation result into a value that can be compared: empty for success, otherwise the
// fault text. Label holds a view and not a copy, so the text behind error() has to outlive the
// local result.
template <class T>
Label label_of(const T& document) {
  auto st = document.validate();
  return st ? Label{} : Label{st.error()};
}

// ---------------------------------------------------------------------------
// Writing: the stored and hashed bytes.

TEST(DeploymentConfigJson, WritesEveryMemberInOrderWithOnlyRequiredEscapes) {
  DeploymentConfig c = valid_config();
  // Quotation mark, backslash, the five short escapes, other controls as
  // lower-case \u00XX; slash, DEL and non-ASCII stay raw.
  c.name = "a\"b\\c/d\x7f\xc3\xa9\b\t\n\f\r\x01\x0b\x1f";
  // Appended separately because assigning a string literal stops at its first NUL.
  c.name.push_back('\0');
  // A three-byte character in a nested record shows that non-ASCII text stays raw there too.
  c.volumes[0].mount_path = "/srv/\xe2\x82\xac";
  EXPECT_EQ(platform::json::to_json(c),
            "{\"name\":\"a\\\"b\\\\c/d\x7f\xc3\xa9\\b\\t\\n\\f\\r\\u0001\\u000b\\u001f\\u0000\","
            "\"resources\":{\"cpu_millis\":1000,\"memory_mb\":512},"
            "\"volumes\":[{\"id\":\"aaaaaaaa-0000-4000-8000-00000000000a\",\"mount_path\":\"/srv/\xe2\x82\xac\","
            "\"read_only\":false},"
            "{\"id\":\"bbbbbbbb-0000-4000-8000-00000000000b\",\"mount_path\":\"/cache\",\"read_only\":true}],"
            "\"services\":[{\"service_id\":\"cccccccc-0000-4000-8000-00000000000c\","
            "\"environment_variable\":\"DATABASE_URL\"},"
            "{\"service_id\":\"dddddddd-0000-4000-8000-00000000000d\","
            "\"environment_variable\":\"REDIS_URL\"}]}");
}

TEST(DeploymentConfigJson, WritesEmptyListsAndExtremeIntegers) {
  // The largest 32-bit and 64-bit unsigned values. A writer that went through a double would turn
  // the second into 18446744073709551616. Empty lists still appear as [] and are not left out.
  DeploymentConfig c{"x", DeploymentResources{4294967295u, 18446744073709551615ull}, {}, {}};
  EXPECT_EQ(platform::json::to_json(c),
            "{\"name\":\"x\",\"resources\":{\"cpu_millis\":4294967295,"
            "\"memory_mb\":18446744073709551615},\"volumes\":[],\"services\":[]}");
}

TEST(BuildSpecJson, WritesSourceRevisionAndRecipeInOrder) {
  BuildSpec s = valid_spec();
  // The same upper-case digits go into the reference and the revision. The reference keeps the
  // requested text as given, while GitRevision lowers it, so the expected output has both
  // spellings.
  s.source.reference = GitReference::commit("0123456789ABCDEF0123456789ABCDEF01234567");
  s.revision = *GitRevision::create("0123456789ABCDEF0123456789ABCDEF01234567");
  // The quotation marks in the file name need escapes and the slashes don't, as in the
  // configuration.
  s.recipe = BuildRecipe{"services/api", "docker/Api \"x\".Dockerfile"};
  EXPECT_EQ(platform::json::to_json(s),
            "{\"source\":{\"repository_url\":\"https://git.example/app.git\","
            "\"reference\":{\"Commit\":\"0123456789ABCDEF0123456789ABCDEF01234567\"},"
            "\"provider\":\"Generic\"},"
            "\"revision\":\"0123456789abcdef0123456789abcdef01234567\","
            "\"recipe\":{\"context\":\"services/api\",\"dockerfile\":\"docker/Api \\\"x\\\".Dockerfile\"}}");
}

// Reading what was written gives the same value and, written again, the same
// bytes: a stored column survives a round trip unchanged.
TEST(DeploymentDocumentsJson, RoundTripKeepsValueAndBytes) {
  DeploymentConfig c = valid_config();
  // Mixes a control character with no short escape, a tab, quotation marks and a two-byte
  // character, so both reading and writing of escapes take part in the round trip.
  c.name = "\x01 tab\t\"q\" \xc3\xa9";
  auto text = platform::json::to_json(c);
  auto back = platform::json::from_json<DeploymentConfig>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  // Equal values alone wouldn't reveal a change in spelling or member order, so the second text is
  // compared as well.
  EXPECT_EQ(platform::json::to_json(*back), text);

  BuildSpec s = valid_spec();
  // The baseline has a 40-digit revision; this covers the 64-digit form.
  s.revision = *GitRevision::create(revision_64);
  auto spec_text = platform::json::to_json(s);
  auto spec_back = platform::json::from_json<BuildSpec>(spec_text);
  ASSERT_TRUE(spec_back) << spec_back.error().message;
  EXPECT_EQ(*spec_back, s);
  EXPECT_EQ(platform::json::to_json(*spec_back), spec_text);
}

// ---------------------------------------------------------------------------
// Reading: strict, per record.

TEST(DeploymentConfigJson, AbsentServicesReadAsEmptyAndAreWrittenBack) {
  // The members also stand in a different order from the written one. Reading accepts them in this
  // order, and writing puts them back in the fixed order with an explicit empty list.
  constexpr std::string_view text =
      R"({"volumes":[],"resources":{"memory_mb":64,"cpu_millis":250},"name":"api"})";
  auto c = platform::json::from_json<DeploymentConfig>(text);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->services.empty());
  EXPECT_EQ(platform::json::to_json(*c),
            R"({"name":"api","resources":{"cpu_millis":250,"memory_mb":64},"volumes":[],"services":[]})");
}

// Lets one table hold cases for several record types; reads maps each value to the type to parse.
enum class Doc { Config, Resources, Volume, Binding, Recipe, Spec };

// Reports acceptance alone and drops the parsed value and the error message. The final return
// covers a value outside the enumerators, which the switch would fall through.
bool reads(Doc doc, std::string_view text) {
  switch (doc) {
    case Doc::Config: return platform::json::from_json<DeploymentConfig>(text).has_value();
    case Doc::Resources: return platform::json::from_json<DeploymentResources>(text).has_value();
    case Doc::Volume: return platform::json::from_json<DeploymentVolume>(text).has_value();
    case Doc::Binding: return platform::json::from_json<DeploymentServiceBinding>(text).has_value();
    case Doc::Recipe: return platform::json::from_json<BuildRecipe>(text).has_value();
    case Doc::Spec: return platform::json::from_json<BuildSpec>(text).has_value();
  }
  return false;
}

// The text is an owning string because many cases are joined from temporary pieces.
struct ReadCase {
  Doc doc;
  std::string text;
  bool ok;
};

// A source that reads without error, so a refused BuildSpec case points to the revision or to the
// members around it.
constexpr std::string_view source_text =
    R"({"repository_url":"https://git.example/a.git","reference":"DefaultBranch","provider":"Generic"})";

// The revision is raw JSON, with its quotation marks supplied by the caller, which is how null can
// be passed too. The extra text lands just before the closing brace and must begin with a comma,
// as in ,"extra":true.
std::string spec_with(std::string_view revision, std::string_view extra = "") {
  return std::string(R"({"source":)") + std::string(source_text) + R"(,"revision":)" +
         std::string(revision) + R"(,"recipe":{"context":".","dockerfile":"Dockerfile"})" +
         std::string(extra) + "}";
}

TEST(DeploymentDocumentsJson, ReadingRules) {
  // A fragment without braces and without read_only. Used alone it makes an incomplete volume,
  // which is refused both as a document of its own and inside a configuration's list.
  const std::string vol = R"("id":"aaaaaaaa-0000-4000-8000-00000000000a","mount_path":"/d")";
  // A refused case stays close to an accepted one so that its cause is clear. 4294967295 is read
  // but 4294967296 is not, and 1.0 and 1e3 are refused although they are whole numbers. A repeated
  // member is refused even when both values agree. Dropping the first digit of revision_40 leaves
  // 39 digits; adding "g" restores the length but not the hexadecimal form.
  const std::vector<ReadCase> cases = {
      // DeploymentConfig members
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[],"services":[]})", true},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[]} )" "\n\t", true},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"services":[]})", false},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[],"extra":1})", false},
      {Doc::Config, R"({"name":"a","name":"b","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[]})", false},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[],"services":null})", false},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":{}})", false},
      {Doc::Config, R"({"name":1,"resources":{"cpu_millis":1,"memory_mb":16},"volumes":[]})", false},
      {Doc::Config, R"({"name":"a","resources":[1,16],"volumes":[]})", false},
      {Doc::Config, R"(["a",{"cpu_millis":1,"memory_mb":16},[],[]])", false},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[]} x)", false},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[]}{})", false},
      {Doc::Config, R"({"name":"a","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[{)" + vol + "}]}", false},
      // Integer fields: JSON integers within the unsigned range only.
      {Doc::Resources, R"({"cpu_millis":0,"memory_mb":0})", true},
      {Doc::Resources, R"({"cpu_millis":4294967295,"memory_mb":18446744073709551615})", true},
      {Doc::Resources, R"({"cpu_millis":4294967296,"memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":1,"memory_mb":18446744073709551616})", false},
      {Doc::Resources, R"({"cpu_millis":-1,"memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":1,"memory_mb":-16})", false},
      {Doc::Resources, R"({"cpu_millis":1.5,"memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":1.0,"memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":1e3,"memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":"1000","memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":null,"memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":1})", false},
      {Doc::Resources, R"({"cpu_millis":1,"cpu_millis":1,"memory_mb":16})", false},
      {Doc::Resources, R"({"cpu_millis":1,"memory_mb":16,"disk_gb":1})", false},
      // DeploymentVolume: read_only has no default; any UUID text form.
      {Doc::Volume, "{" + vol + R"(,"read_only":true})", true},
      {Doc::Volume, R"({"id":"{AAAAAAAA-0000-4000-8000-00000000000A}","mount_path":"/d","read_only":false})", true},
      {Doc::Volume, R"({"id":"aaaaaaaa00004000800000000000000a","mount_path":"/d","read_only":false})", true},
      {Doc::Volume, "{" + vol + "}", false},
      {Doc::Volume, "{" + vol + R"(,"read_only":null})", false},
      {Doc::Volume, "{" + vol + R"(,"read_only":"true"})", false},
      {Doc::Volume, "{" + vol + R"(,"read_only":1})", false},
      {Doc::Volume, "{" + vol + R"(,"read_only":true,"extra":null})", false},
      {Doc::Volume, R"({"id":"not-a-uuid","mount_path":"/d","read_only":true})", false},
      {Doc::Volume, R"({"id":12,"mount_path":"/d","read_only":true})", false},
      // DeploymentServiceBinding
      {Doc::Binding, R"({"environment_variable":"DB","service_id":"cccccccc-0000-4000-8000-00000000000c"})", true},
      {Doc::Binding, R"({"service_id":"cccccccc-0000-4000-8000-00000000000c"})", false},
      {Doc::Binding, R"({"service_id":"cccccccc-0000-4000-8000-00000000000c","environment_variable":"DB","x":1})", false},
      {Doc::Binding, R"({"service_id":"cccccccc-0000-4000-8000-00000000000c","environment_variable":["DB"]})", false},
      // Reading never validates: a bad path still reads.
      {Doc::Recipe, R"({"context":"/abs/../","dockerfile":""})", true},
      {Doc::Recipe, R"({"context":"."})", false},
      {Doc::Recipe, R"({"context":".","dockerfile":"D","dockerfile":"D"})", false},
      {Doc::Recipe, R"({"context":".","dockerfile":"D","target":"prod"})", false},
      {Doc::Recipe, R"([".","D"])", false},
      // BuildSpec: the revision must be a GitRevision.
      {Doc::Spec, spec_with("\"" + std::string(revision_64) + "\""), true},
      {Doc::Spec, spec_with("\"" + std::string(revision_40.substr(1)) + "\""), false},
      {Doc::Spec, spec_with("\"sha256:" + std::string(revision_64) + "\""), false},
      {Doc::Spec, spec_with("\"" + std::string(revision_40.substr(1)) + "g\""), false},
      {Doc::Spec, spec_with("null"), false},
      {Doc::Spec, spec_with("\"\""), false},
      {Doc::Spec, spec_with("\"" + std::string(revision_40) + "\"", R"(,"extra":true)"), false},
      {Doc::Spec, spec_with("\"" + std::string(revision_40) + "\"", R"(,"revision":")" + std::string(revision_40) + "\""), false},
      {Doc::Spec, R"({"source":)" + std::string(source_text) + R"(,"revision":")" + std::string(revision_40) + "\"}", false},
  };
  // The failure message is the JSON text itself, since these cases carry no name.
  for (const auto& c : cases) {
    EXPECT_EQ(reads(c.doc, c.text), c.ok) << c.text;
  }
}

TEST(BuildSpecJson, RevisionIsKeptInLowerCase) {
  // The digits equal revision_40 apart from case, so the comparison below passes only if reading
  // lowers them.
  auto s = platform::json::from_json<BuildSpec>(spec_with("\"0123456789ABCDEF0123456789ABCDEF01234567\""));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->revision.text(), revision_40);
}

// ---------------------------------------------------------------------------
// DeploymentConfig::validate: the first failing check names the fault.

struct ConfigCase {
  std::string what;
  // Alters a valid configuration in place. It may introduce several faults, which is how the order
  // of the checks is tested.
  std::function<void(DeploymentConfig&)> change;
  // The expected fault text, or empty when the altered configuration must still pass.
  Label label;
};

// Builds n volumes that pass each check except, for a large n, the count. Paths such as /v1 and
// /v10 share leading characters but no whole component, so they don't overlap.
std::vector<DeploymentVolume> volumes(std::size_t n) {
  std::vector<DeploymentVolume> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    // Starting at 1 keeps the first identifier from being nil. The byte wraps to 0 at i = 255, so
    // n must stay at 255 or below.
    bytes[15] = static_cast<std::uint8_t>(i + 1);
    out.push_back(DeploymentVolume{VolumeId(platform::Uuid(bytes)), "/v" + std::to_string(i), false});
  }
  return out;
}

// The counterpart of volumes for services, with the same bound on n. Names such as VAR_0 are valid
// because a digit may follow the first character.
std::vector<DeploymentServiceBinding> bindings(std::size_t n) {
  std::vector<DeploymentServiceBinding> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(i + 1);
    out.push_back(DeploymentServiceBinding{ServiceId(platform::Uuid(bytes)), "VAR_" + std::to_string(i)});
  }
  return out;
}

TEST(DeploymentConfigValidate, LabelsOfTheFirstFault) {
  using C = DeploymentConfig&;
  // An empty label means that validation succeeds.
  constexpr Label ok{};
  const Label name{"name"};
  const Label limits{"CPU/memory limits"};
  // Also the answer for a nil service identifier, not just for a bad variable name.
  const Label binding{"service binding environment variable"};
  // Covers a repeated service and a repeated variable alike; either one is enough.
  const Label duplicate_binding{"duplicate service binding"};
  // Covers the form of the path and a nil volume identifier.
  const Label mount{"managed volume mount"};
  // Also the answer when one volume is mounted twice, even at unrelated paths.
  const Label overlap{"duplicate/overlapping mounts"};
  // The cases near the end fix the order of the checks: name, limits, number of volumes, number of
  // services, then bindings, then mounts. Reordering them in validate changes which label a
  // configuration with several faults gets.
  const std::vector<ConfigCase> cases = {
      {"valid", [](C) {}, ok},
      // name: fewer than 64 bytes, not blank, no control character, not trimmed
      {"63-byte name", [](C c) { c.name = std::string(63, 'n'); }, ok},
      {"64-byte name", [](C c) { c.name = std::string(64, 'n'); }, name},
      {"32 two-byte characters", [](C c) {
         // The limit counts bytes, not characters: 32 characters of two bytes make 64, one more
         // than the 63 allowed.
         c.name.clear();
         for (int i = 0; i < 32; ++i) c.name += "\xc3\xa9";
       }, name},
      {"empty name", [](C c) { c.name.clear(); }, name},
      {"spaces only", [](C c) { c.name = "   "; }, name},
      {"no-break spaces only", [](C c) { c.name = "\xc2\xa0\xe3\x80\x80"; }, name},
      {"surrounding spaces", [](C c) { c.name = "  web  "; }, ok},
      {"tab inside", [](C c) { c.name = "we\tb"; }, name},
      {"DEL inside", [](C c) { c.name = "we\x7f" "b"; }, name},
      {"U+0085 inside", [](C c) { c.name = "we\xc2\x85" "b"; }, name},
      // limits, both bounds of both fields
      {"cpu 0", [](C c) { c.resources.cpu_millis = 0; }, limits},
      {"cpu 1", [](C c) { c.resources.cpu_millis = 1; }, ok},
      {"cpu 128000", [](C c) { c.resources.cpu_millis = 128000; }, ok},
      {"cpu 128001", [](C c) { c.resources.cpu_millis = 128001; }, limits},
      {"memory 15", [](C c) { c.resources.memory_mb = 15; }, limits},
      {"memory 16", [](C c) { c.resources.memory_mb = 16; }, ok},
      {"memory 1048576", [](C c) { c.resources.memory_mb = 1048576; }, ok},
      {"memory 1048577", [](C c) { c.resources.memory_mb = 1048577; }, limits},
      // counts
      {"16 volumes, 16 services", [](C c) { c.volumes = volumes(16); c.services = bindings(16); }, ok},
      {"17 volumes", [](C c) { c.volumes = volumes(17); }, Label{"at most 16 volumes"}},
      {"17 services", [](C c) { c.services = bindings(17); }, Label{"at most 16 services"}},
      // environment variable names
      {"underscore alone", [](C c) { c.services[0].environment_variable = "_"; }, ok},
      {"one letter", [](C c) { c.services[0].environment_variable = "A"; }, ok},
      {"digit after first", [](C c) { c.services[0].environment_variable = "A1_2"; }, ok},
      {"128 bytes", [](C c) { c.services[0].environment_variable = std::string(128, 'A'); }, ok},
      {"129 bytes", [](C c) { c.services[0].environment_variable = std::string(129, 'A'); }, binding},
      {"empty variable", [](C c) { c.services[0].environment_variable.clear(); }, binding},
      {"lower-case letter", [](C c) { c.services[0].environment_variable = "DATABASe"; }, binding},
      {"leading digit", [](C c) { c.services[0].environment_variable = "1DB"; }, binding},
      {"hyphen", [](C c) { c.services[0].environment_variable = "DB-URL"; }, binding},
      {"nil service", [](C c) { c.services[1].service_id = ServiceId{}; }, binding},
      {"same service twice", [](C c) { c.services[1].service_id = c.services[0].service_id; }, duplicate_binding},
      {"same variable twice", [](C c) {
         // The two services still differ, so the shared variable alone causes the fault.
         c.services[1].environment_variable = c.services[0].environment_variable;
       }, duplicate_binding},
      // mount paths
      {"nil volume", [](C c) { c.volumes[1].id = VolumeId{}; }, mount},
      {"slash alone", [](C c) { c.volumes[0].mount_path = "/"; }, mount},
      {"empty path", [](C c) { c.volumes[0].mount_path.clear(); }, mount},
      {"relative path", [](C c) { c.volumes[0].mount_path = "data"; }, mount},
      {"trailing slash", [](C c) { c.volumes[0].mount_path = "/data/"; }, mount},
      {"double slash", [](C c) { c.volumes[0].mount_path = "/srv//data"; }, mount},
      {"dot component", [](C c) { c.volumes[0].mount_path = "/srv/./data"; }, mount},
      {"dot-dot component", [](C c) { c.volumes[0].mount_path = "/srv/.."; }, mount},
      {"backslash", [](C c) { c.volumes[0].mount_path = "/srv\\data"; }, mount},
      {"control character", [](C c) { c.volumes[0].mount_path = "/srv/\x1b"; }, mount},
      {"1025 bytes", [](C c) { c.volumes[0].mount_path = "/" + std::string(1024, 'p'); }, mount},
      {"1024 bytes", [](C c) { c.volumes[0].mount_path = "/" + std::string(1023, 'p'); }, ok},
      {"colon", [](C c) { c.volumes[0].mount_path = "/srv/a:b"; }, ok},
      {"three dots", [](C c) { c.volumes[0].mount_path = "/srv/..."; }, ok},
      {"dot-prefixed name", [](C c) { c.volumes[0].mount_path = "/srv/.cache"; }, ok},
      // overlaps, in either order
      {"same path", [](C c) { c.volumes[1].mount_path = "/data"; }, overlap},
      {"nested after", [](C c) { c.volumes[1].mount_path = "/data/sub"; }, overlap},
      {"nested before", [](C c) { c.volumes[0].mount_path = "/cache/sub"; }, overlap},
      {"shared prefix only", [](C c) { c.volumes[1].mount_path = "/database"; }, ok},
      {"same volume twice", [](C c) { c.volumes[1].id = c.volumes[0].id; }, overlap},
      {"overlap with a third", [](C c) {
         // The new path lies under /data of the first volume, while the second volume, at /cache,
         // is unrelated. Comparing neighbours alone would miss it.
         c.volumes.push_back(DeploymentVolume{volume_id("eeeeeeee-0000-4000-8000-00000000000e"), "/data/x/y", true});
       }, overlap},
      // the order of the checks
      {"bad name and 17 volumes", [](C c) { c.name = ""; c.volumes = volumes(17); }, name},
      {"bad limits and 17 volumes", [](C c) { c.resources.cpu_millis = 0; c.volumes = volumes(17); }, limits},
      {"17 volumes and 17 services", [](C c) { c.volumes = volumes(17); c.services = bindings(17); },
       Label{"at most 16 volumes"}},
      {"faulty volume before faulty binding", [](C c) {
         // The bad mount belongs to the first volume and the bad variable to the second service,
         // yet the binding is reported: bindings are checked before mounts, whatever their
         // positions.
         c.volumes[0].mount_path = "/";
         c.services[1].environment_variable = "bad";
       }, binding},
      {"overlap before duplicate binding", [](C c) {
         // The same order holds for faults between two entries: the repeated service is reported,
         // not the shared path.
         c.volumes[1].mount_path = "/data";
         c.services[1].service_id = c.services[0].service_id;
       }, duplicate_binding},
      {"bad variable after a duplicate", [](C c) {
         // The repeat is at index 2 and the bad variable at index 3. Reporting the repeat shows
         // that each binding gets both checks in turn, rather than the names of the whole list
         // being checked first.
         c.services.push_back(c.services[0]);
         c.services.push_back(DeploymentServiceBinding{service_id("eeeeeeee-0000-4000-8000-00000000000e"), "x"});
       }, duplicate_binding},
      {"duplicate after a bad variable", [](C c) {
         // The mirror of the case above: the bad variable at index 0 is met before the repeat at
         // index 2.
         c.services[0].environment_variable = "x";
         c.services.push_back(c.services[1]);
       }, binding},
      {"bad mount before an overlap", [](C c) {
         // Without its trailing slash the first path would equal the second. The malformed path is
         // reported before the two are compared.
         c.volumes[0].mount_path = "/data/";
         c.volumes[1].mount_path = "/data";
       }, mount},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a change can't leak into the next one.
    DeploymentConfig config = valid_config();
    c.change(config);
    EXPECT_EQ(label_of(config), c.label) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Repository-relative paths, recipes and build specs.

TEST(BuildRecipeValidate, RepositoryRelativePaths) {
  // Both paths share one fault text, so a flag is enough to state the expected outcome.
  struct Case {
    std::string context;
    std::string dockerfile;
    bool ok;
  };
  // The limit is 1024 bytes, as for mount paths, but a colon after a drive-like letter is refused
  // here while a mount path may contain one. "..." is an ordinary name, unlike "." and "..". The
  // last literal is split because the hexadecimal escape would otherwise take in the "f" of
  // "file".
  const std::vector<Case> cases = {
      {".", "Dockerfile", true},
      {"app", "app/Dockerfile", true},
      {"my app", "my app/Docker file", true},
      {"a/.../b", ".hidden/Dockerfile", true},
      {std::string(1024, 'c'), "D", true},
      {std::string(1025, 'c'), "D", false},
      {".", ".", false},
      {"", "Dockerfile", false},
      {".", "", false},
      {"/app", "Dockerfile", false},
      {"app/", "Dockerfile", false},
      {"a//b", "Dockerfile", false},
      {"./app", "Dockerfile", false},
      {"app/.", "Dockerfile", false},
      {"..", "Dockerfile", false},
      {"app/../..", "Dockerfile", false},
      {"c:app", "Dockerfile", false},
      {"app\\sub", "Dockerfile", false},
      {"app\x7f", "Dockerfile", false},
      {"app", "/Dockerfile", false},
      {"app", "docker/", false},
      {"app", "a/../Dockerfile", false},
      {"app", "C:Dockerfile", false},
      {"app", "Docker\nfile", false},
      {"app", "Docker\xc2\x9f" "file", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_of(BuildRecipe{c.context, c.dockerfile}),
              c.ok ? Label{} : Label{"repository-relative build paths"})
        << '"' << c.context << "\" \"" << c.dockerfile << '"';
  }
  // "." is the repository root as a build context, not a relative path.
  EXPECT_FALSE(is_repository_relative("."));
  // Spaces inside a component are allowed, so the refusal above is about the dot itself. This
  // function is stricter than the context rule, which accepts "." as well.
  EXPECT_TRUE(is_repository_relative("a b/c"));
}

TEST(BuildSpecValidate, LabelsOfTheFirstFault) {
  using S = BuildSpec&;
  // Arises only with a commit reference; the tag and default-branch cases pass with a revision
  // that doesn't match.
  const Label conflict{"captured revision conflicts with requested commit"};
  const Label paths{"repository-relative build paths"};
  // Covers a URL that is empty or consists of white space, including Unicode spaces such as
  // U+2003.
  const Label source{"Git source"};
  struct Case {
    std::string what;
    std::function<void(BuildSpec&)> change;
    Label label;
  };
  // Equal to revision_40 apart from case. The commit is compared without regard to case, since the
  // reference keeps its upper-case text while the revision is in lower case.
  const std::string upper_40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The last two cases fix the order: source first, then the commit conflict, then the build
  // paths.
  const std::vector<Case> cases = {
      {"valid", [](S) {}, Label{}},
      {"commit in upper case", [&](S s) { s.source.reference = GitReference::commit(upper_40); }, Label{}},
      {"commit equal", [](S s) { s.source.reference = GitReference::commit(std::string(revision_40)); }, Label{}},
      {"other commit", [](S s) {
         // Differs from the revision in the first digit alone, which is enough for a conflict.
         s.source.reference = GitReference::commit("1123456789abcdef0123456789abcdef01234567");
       }, conflict},
      {"commit of the other length", [](S s) {
         // The revision is the first 40 digits of the 64-digit commit, so the shared part matches
         // completely. It is still a conflict, because the lengths must agree too.
         s.source.reference = GitReference::commit(std::string(revision_64));
         s.revision = *GitRevision::create(std::string(revision_64.substr(0, 40)));
       }, conflict},
      {"commit prefix", [](S s) { s.source.reference = GitReference::commit("0123456"); }, conflict},
      {"tag, any revision", [](S s) {
         // The tag is named like a 64-digit commit but the revision has 40 digits. A tag's name
         // isn't compared with the revision, so this passes.
         s.source.reference = GitReference::tag(std::string(revision_64));
       }, Label{}},
      {"default branch, any revision", [](S s) { s.source.reference = GitReference::default_branch(); }, Label{}},
      {"empty URL", [](S s) { s.source.repository_url.clear(); }, source},
      {"white-space URL", [](S s) { s.source.repository_url = " \t\xe2\x80\x83"; }, source},
      {"bad context", [](S s) { s.recipe.context = "/"; }, paths},
      {"dot Dockerfile", [](S s) { s.recipe.dockerfile = "."; }, paths},
      {"blank URL and conflict", [](S s) {
         // All three parts are faulty here, and the source is the one reported.
         s.source.repository_url = "  ";
         s.source.reference = GitReference::commit("ffff");
         s.recipe.context = "";
       }, source},
      {"conflict and bad recipe", [](S s) {
         // With a usable URL the next check decides: the commit "ffff" is reported before the
         // empty context.
         s.source.reference = GitReference::commit("ffff");
         s.recipe.context = "";
       }, conflict},
  };
  for (const auto& c : cases) {
    // As with the configurations, a new document for each case keeps the changes apart.
    BuildSpec spec = valid_spec();
    c.change(spec);
    EXPECT_EQ(label_of(spec), c.label) << c.what;
  }
}

}  // namespace
}  // namespace calderix::core

/*
 * Checks the plan an IncusRuntime makes for a Workspace, the digest stored in that plan, and how
 * an instance already found is compared with it. The runtime is built from the fixture's
 * configuration and profile, and the plan is read back as JSON or turned into an Instance that a
 * case then edits. Expected documents and digests are written out by hand, so a change to the
 * planned shape has to be made here too. The last tests cover which configurations and captured
 * sources the runtime accepts before it plans anything.
 */
#include "incus/plan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "incus/runtime.hpp"
#include "incus/workspace_fixture.hpp"
#include "support/incus_instance.hpp"

namespace calderix::incus {
namespace {

namespace json = platform::json;
using Kind = IncusError::Kind;

// Fingerprints of the fixture's Workspace under the fixture's configuration
// and profile, computed apart from this code over the documents written out
// below: the current plan, the shape without secure boot, and the shape
// without secure boot and cloud-init device.
const std::string current_fingerprint = "a06d588117e0ba1449c9ff8e04c9a4a27c249cef2dd9a195a79ba1d51af17034";
// This shape still has the cloud-init device; compatibility_plan gives it when its flag is true.
const std::string keep_fingerprint = "3c444f2ff9fccfa770b283865d4da024f0ebd579174395595da427bf250b61a9";
// This is the shape compatibility_plan gives when its flag is false.
const std::string bare_fingerprint = "e0f8d817e1b91c93178314efe0356d98b4363100975b951b05b40112fc83dd98";

// JSON string escaping of the texts used here (quotes, backslashes, line
// feeds).
std::string quoted(const std::string& text) {
  // The result carries its own surrounding quotes, so golden_plan can put it straight after a
  // colon.
  std::string out = "\"";
  for (char c : text) {
    // The backslash goes in front and the character itself is still added below: a"b becomes a\"b.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Keys stand in sorted order without white space, because the tests compare this text with the
// output of sorted_json. The digest is part of the document, so a change of shape needs a new
// current_fingerprint as well as an edit here.
std::string golden_plan() {
  return R"({"config":{"cloud-init.user-data":)" + quoted(test::golden_cloud_init) +
         R"(,"limits.cpu":"2","limits.memory":"4096MiB","security.secureboot":"false",)"
         R"("user.calderix.project-id":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d",)"
         R"("user.calderix.request-sha256":")" + current_fingerprint + R"(",)"
         R"("user.calderix.workspace-id":"3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},)"
         R"("devices":{"cloud-init":{"source":"cloud-init:config","type":"disk"},)"
         R"("eth0":{"name":"eth0","network":"cx0123456789ab","type":"nic"},)"
         R"("root":{"path":"/","pool":"calderix-0123456789ab","size":"20GiB","type":"disk"}},)"
         R"("ephemeral":false,"name":"calderix-3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b","profiles":[],)"
         R"("source":{"alias":"ubuntu/24.04/cloud","mode":"pull","protocol":"simplestreams",)"
         R"("server":"https://images.linuxcontainers.org","type":"image"},"type":"virtual-machine"})";
}

// The configuration is taken by value, so a test can alter its own copy without touching the
// fixture's.
IncusRuntime runtime(IncusConfig config = test::config()) {
  return IncusRuntime::with_development(std::move(config), test::profile()).value();
}

// The value must be an object, since if_object is dereferenced unchecked. The pointer leads into
// that value and is usable just as long as the value lives; null means the key is absent.
const json::Value* member(const json::Value& v, std::string_view key) {
  for (const auto& m : *v.if_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The plan must have a config object. A missing key comes back as a visible marker, so a
// comparison fails with a readable text and no null pointer is followed. Returning a copy lets
// callers pass a temporary plan.
std::string config_value(const json::Value& plan, std::string_view key) {
  const auto* found = member(*member(plan, "config"), key);
  return found ? *found->if_string() : std::string("<absent>");
}

using testing::instance_of;

TEST(InstancePlan, IsTheGoldenDocumentWithItsFingerprint) {
  const auto rt = runtime();
  const auto workspace = test::workspace();
  auto plan = rt.plan(workspace);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(sorted_json(*plan).value(), golden_plan());
  EXPECT_EQ(rt.request_fingerprint(workspace).value(), current_fingerprint);
  // Asking the same runtime a second time must give the same digest.
  EXPECT_EQ(rt.request_fingerprint(workspace).value(), current_fingerprint);
  EXPECT_EQ(config_value(rt.compatibility_plan(workspace, true).value(), "user.calderix.request-sha256"),
            keep_fingerprint);
  // The flag alone separates the two older shapes, and each carries a digest of its own.
  EXPECT_EQ(config_value(rt.compatibility_plan(workspace, false).value(), "user.calderix.request-sha256"),
            bare_fingerprint);
  EXPECT_EQ(instance_path(workspace.id()), "/1.0/instances/calderix-3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
}

// Two choices are checked: how limits.cpu is written with and without a host CPU pool, and when an
// image alias is taken as a fingerprint.
TEST(InstancePlan, CpuLimitAndImageSource) {
  struct Case {
    std::string label;
    std::optional<std::vector<std::uint32_t>> pool;
    std::uint16_t cpus;
    std::string expected;
  };
  // Without a pool the count itself is written. With one, the first entries are listed in
  // configured order: 2 CPUs from 8, 9, 10, 11 give "8,9", and the pool 11, 8 stays "11,8". One
  // entry for 2 CPUs is an error.
  const Case cases[] = {
      {"no pool", std::nullopt, 2, "2"},
      {"first entries of the pool", std::vector<std::uint32_t>{8, 9, 10, 11}, 2, "8,9"},
      {"configured order", std::vector<std::uint32_t>{11, 8}, 2, "11,8"},
      {"pool too short", std::vector<std::uint32_t>{8}, 2,
       "invalid Incus configuration: host CPU pool has fewer CPUs than the Workspace request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = test::config();
    config.host_cpu_pool = c.pool;
    auto plan = runtime(config).plan(test::workspace({c.cpus, 4096, 20}));
    // One column serves both endings: the planned limit if there is a plan, otherwise the error's
    // text.
    EXPECT_EQ(plan ? config_value(*plan, "limits.cpu") : plan.error().message(), c.expected);
  }

  // Upper case on purpose: the plan must write this fingerprint in lower case.
  const std::string hex(64, 'A');
  struct Image {
    std::string alias;
    std::string expected;  // the written source, without server and protocol
  };
  // Exactly 64 hexadecimal digits make a fingerprint. With 63 or 65 digits, or with 64 characters
  // ending in g, the text stays an alias.
  const Image images[] = {
      {"ubuntu/24.04/cloud", R"("alias":"ubuntu/24.04/cloud")"},
      {hex, R"("fingerprint":")" + std::string(64, 'a') + "\""},
      {std::string(63, 'a'), R"("alias":")" + std::string(63, 'a') + "\""},
      {std::string(65, 'a'), R"("alias":")" + std::string(65, 'a') + "\""},
      {std::string(63, 'a') + "g", R"("alias":")" + std::string(63, 'a') + "g\""},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.alias);
    auto config = test::config();
    config.image_alias = image.alias;
    // The member pointer leads into a temporary plan that lives until the end of this statement,
    // so the text has to be made within it.
    const std::string source = sorted_json(*member(runtime(config).plan(test::workspace()).value(), "source")).value();
    // In sorted order both "alias" and "fingerprint" come before "mode", so the expected part can
    // stand first in either case.
    EXPECT_EQ(source, "{" + image.expected + R"(,"mode":"pull","protocol":"simplestreams",)"
                          R"("server":"https://images.linuxcontainers.org","type":"image"})");
  }
}

// A Workspace to be deleted gets no plan, and a change to a planned detail must show in the
// digest.
TEST(InstancePlan, RefusesDeletionAndFollowsEveryPlannedDetail) {
  const auto rt = runtime();
  auto deleting = test::workspace();
  ASSERT_TRUE(deleting.request_state(core::WorkspaceDesiredState::Deleted).has_value());
  auto refused = rt.plan(deleting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Deleted);
  // The error names the Workspace it concerns.
  EXPECT_EQ(refused.error().workspace_id(), deleting.id());

  const std::string base = rt.request_fingerprint(test::workspace()).value();
  auto other_network = test::config();
  // Differs from the network in the golden plan in the last digit alone.
  other_network.network = "cx0123456789ac";
  auto other_keys = DevelopmentProfile::make({std::string(calderix::test::key_3)}, std::string(calderix::test::key_2),
                                             "/probe");
  // One MiB more than the base request is enough to change the digest.
  EXPECT_NE(rt.request_fingerprint(test::workspace({2, 4097, 20})).value(), base);
  EXPECT_NE(runtime(other_network).request_fingerprint(test::workspace()).value(), base);
  // The profile's keys count too, though the Workspace and the configuration are the same.
  EXPECT_NE(IncusRuntime::with_development(test::config(), std::move(*other_keys))
                .value()
                .request_fingerprint(test::workspace())
                .value(),
            base);
  // The name is not planned: renaming keeps the fingerprint.
  EXPECT_EQ(rt.request_fingerprint(test::workspace({2, 4096, 20}, false, true, "renamed")).value(), base);
}

TEST(InstancePlan, BindingFingerprintOfEveryAcceptedShape) {
  const auto rt = runtime();
  const auto workspace = test::workspace();
  for (const auto& fingerprint : {current_fingerprint, keep_fingerprint, bare_fingerprint}) {
    EXPECT_TRUE(rt.matches_binding_fingerprint(workspace, fingerprint).value()) << fingerprint;
  }
  // The same Workspace under a fresh id, so its digest is well formed but belongs to another
  // request.
  auto other = test::workspace();
  other.set_id(core::WorkspaceId::generate());
  EXPECT_FALSE(rt.matches_binding_fingerprint(workspace, rt.request_fingerprint(other).value()).value());
  // Right in length and alphabet, yet the digest of none of the accepted shapes.
  EXPECT_FALSE(rt.matches_binding_fingerprint(workspace, std::string(64, '0')).value());
}

// Each edit touches what marks an instance as belonging to this Workspace, and must end in an
// ownership conflict, not in a request conflict.
TEST(InstancePlan, OwnershipOfFoundInstances) {
  const auto rt = runtime();
  const auto workspace = test::workspace();
  const json::Value plan = rt.plan(workspace).value();
  struct Case {
    std::string label;
    std::function<void(Instance&)> edit;
  };
  const Case cases[] = {
      {"default profile", [](Instance& i) { i.profiles = std::vector<std::string>{"default"}; }},
      {"ephemeral", [](Instance& i) { i.ephemeral = true; }},
      {"container", [](Instance& i) { i.type = "container"; }},
      {"name in upper case", [](Instance& i) { i.name = "CALDERIX-3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"; }},
      {"no project id", [](Instance& i) { i.config.erase("user.calderix.project-id"); }},
      {"project id not a UUID", [](Instance& i) { i.config["user.calderix.project-id"] = "project"; }},
      {"workspace id in upper case",
       [](Instance& i) { i.config["user.calderix.workspace-id"] = "3F2A1C4E-5B6D-4E7F-8A9B-0C1D2E3F4A5B"; }},
      {"no workspace id", [](Instance& i) { i.config.erase("user.calderix.workspace-id"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so edits don't add up.
    Instance instance = instance_of(plan);
    c.edit(instance);
    auto verified = rt.verify_existing_plan(instance, workspace, plan);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind(), Kind::OwnershipConflict);
  }
  // verify_owner gets just the Workspace's id, so the project id has to be a UUID but may be
  // written with braces and in upper case. An absent profile list is accepted, while a list naming
  // "default" is refused above.
  Instance braced = instance_of(plan);
  braced.config["user.calderix.project-id"] = "{9A8B7C6D-5E4F-4A3B-9C2D-1E0F2A3B4C5D}";
  braced.profiles.reset();
  EXPECT_TRUE(verify_owner(braced, workspace.id()).has_value());
}

// Ownership is intact in these cases; what differs is the requested machine. Instances made from
// either older shape are still accepted, but not once a planned detail in them is edited.
TEST(InstancePlan, RequestOfFoundInstances) {
  const auto rt = runtime();
  const auto workspace = test::workspace();
  const json::Value plan = rt.plan(workspace).value();
  const json::Value keep = rt.compatibility_plan(workspace, true).value();
  const json::Value bare = rt.compatibility_plan(workspace, false).value();
  struct Case {
    std::string label;
    const json::Value* made_from;
    std::function<void(Instance&)> edit;
    bool accepted;
  };
  const auto none = [](Instance&) {};
  const Case cases[] = {
      {"current plan with Incus's own keys", &plan, none, true},
      {"shape without secure boot", &keep, none, true},
      {"shape without secure boot and cloud-init device", &bare, none, true},
      {"memory edited", &plan, [](Instance& i) { i.config["limits.memory"] = "8192MiB"; }, false},
      {"older shape with cpu edited", &keep, [](Instance& i) { i.config["limits.cpu"] = "4"; }, false},
      {"extra device", &plan, [](Instance& i) { i.devices["gpu"] = {{"type", "gpu"}}; }, false},
      {"extra key in a device", &plan, [](Instance& i) { i.devices["eth0"]["mtu"] = "1400"; }, false},
      {"planned key missing", &plan, [](Instance& i) { i.config.erase("security.secureboot"); }, false},
      {"fingerprint of another request", &plan,
       [](Instance& i) { i.config["user.calderix.request-sha256"] = std::string(64, 'f'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Instance instance = instance_of(*c.made_from);
    c.edit(instance);
    // The current plan is passed even for instances of an older shape, so the runtime has to work
    // out the older shapes itself.
    auto verified = rt.verify_existing_plan(instance, workspace, plan);
    if (c.accepted) {
      EXPECT_TRUE(verified.has_value()) << verified.error().message();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().kind(), Kind::RequestConflict);
    }
  }
}

// The text has no profiles and one member the Instance doesn't know: the first stays unset, the
// second is ignored.
TEST(InstancePlan, InstanceReading) {
  const std::string instance_text =
      R"({"name":"n","type":"virtual-machine","config":{"a":"b"},"devices":{"root":{"size":"1GiB"}},)"
      R"("ephemeral":false,"status_code":102,"architecture":"x86_64"})";
  Instance instance;
  ASSERT_TRUE(read(json::parse(instance_text).value(), instance).has_value());
  EXPECT_FALSE(instance.profiles.has_value());
  EXPECT_EQ(instance.devices.at("root").at("size"), "1GiB");
  // One fault each: a number as a config value, a boolean as a device value, and no "ephemeral"
  // member.
  for (const char* bad : {R"({"name":"n","type":"t","config":{"a":1},"devices":{},"ephemeral":false,"status_code":1})",
                                R"({"name":"n","type":"t","config":{},"devices":{"d":{"k":true}},"ephemeral":false,"status_code":1})",
                                R"({"name":"n","type":"t","config":{},"devices":{},"status_code":1})"}) {
    EXPECT_FALSE(read(json::parse(bad).value(), instance).has_value()) << bad;
  }
}

TEST(InstancePlan, DevelopmentProfileNeedsTheDefaultCloudInit) {
  // Even the bare header line counts as custom cloud-init when a profile is given.
  for (const std::string& text : {std::string("#cloud-config\nruncmd: []\n"), std::string("#cloud-config")}) {
    auto config = test::config();
    config.cloud_init = text;
    auto made = IncusRuntime::with_development(config, test::profile());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(),
              "invalid Incus configuration: managed development profile cannot be combined with custom cloud-init");
  }
  // Without a profile the configured document is planned as it is.
  auto config = test::config();
  config.cloud_init = "#cloud-config\nruncmd: []\n";
  auto plain = IncusRuntime::make(config).value();
  EXPECT_EQ(config_value(plain.plan(test::workspace()).value(), "cloud-init.user-data"), config.cloud_init);
}

// With a profile, a source must be present exactly when the Workspace requires one, and it must be
// fetched over HTTPS. Without a profile neither is checked.
TEST(InstancePlan, ValidateRequestChecksTheCapturedSource) {
  const core::ProjectSource https{core::GitSource{"https://example.com/r.git", {}, {}}};
  const core::ProjectSource http{core::GitSource{"http://example.com/r.git", {}, {}}};
  const std::string mismatch = "invalid Incus configuration: captured source does not match workspace requirements";
  struct Case {
    std::string label;
    bool profile;
    bool required;
    std::optional<core::ProjectSource> source;
    std::string expected;  // empty: accepted
  };
  // The last case has its source both required and present, so the http address alone causes the
  // refusal.
  const Case cases[] = {
      {"without a profile anything goes", false, true, std::nullopt, ""},
      {"required and present", true, true, https, ""},
      {"not required and absent", true, false, std::nullopt, ""},
      {"required and absent", true, true, std::nullopt, mismatch},
      {"present but not required", true, false, https, mismatch},
      {"source a guest cannot fetch", true, true, http,
       "invalid Incus configuration: guest source requires credential-free HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rt = c.profile ? runtime() : IncusRuntime::make(test::config()).value();
    auto result = rt.validate_request(test::workspace({2, 4096, 20}, false, c.required), c.source);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), runtime::WorkspaceRuntimeError::Kind::Backend);
    EXPECT_EQ(result.error().operation(), runtime::RuntimeOperation::Configure);
    // The Incus error travels inside the runtime's general error. The cast gives null for another
    // type, and the assertion below stops the test before the pointer is used.
    const auto* error = dynamic_cast<const IncusError*>(result.error().backend_error().get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), c.expected);
  }
}

}  // namespace
}  // namespace calderix::incus

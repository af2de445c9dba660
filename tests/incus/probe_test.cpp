// The readiness observation: the guest's records rebuilt into the
// Workspace and checked against the instance, the capability probes and the
// account check as guest commands, and the observation as a whole against
// the stand-in Incus and the test ssh.
#include "incus/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "incus/access.hpp"
#include "incus/probe_fixture.hpp"
#include "support/expected.hpp"

namespace calderix::incus {
namespace {

using testing::error_of;

namespace json = platform::json;
using namespace std::chrono_literals;
using test::outcome;
using Kind = IncusError::Kind;

// Binary mode keeps the bytes as they are, since the text is compared with a command's argument. A
// file that cannot be opened gives an empty text here, not an error.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(CALDERIX_GUEST_SCRIPTS_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `text` with every occurrence of `from` replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" ends after one pass. `from` must not be empty, as an empty text is
  // found at every position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  // Without a match the text comes back unchanged, so a case that spoils a record this way depends
  // on the exact spelling of what it replaces.
  return text;
}

// The flag chooses between two readings of limits.cpu: a plain count, or a list of pinned CPU
// numbers whose entries are counted.
TEST(CpuCount, PinnedListsAndPlainCounts) {
  struct Case {
    std::string text;
    bool pool;
    std::optional<std::uint16_t> expected;
  };
  const auto none = std::nullopt;
  // A plain count must fit 16 bits, so 65535 passes and 65536 doesn't, and a leading plus is
  // allowed. In a pool list "0" is CPU number 0 and counts as one, and entries go up to
  // 4294967295. Repeated entries, ranges, spaces, signs and a trailing comma give no count.
  const Case cases[] = {
      {"4", false, 4},   {"+4", false, 4},   {"65535", false, 65535}, {"65536", false, none},
      {"4,5", false, none}, {"", false, none}, {"-4", false, none},  {" 4", false, none},
      {"8,9", true, 2},  {"11,8", true, 2},  {"0", true, 1},          {"4294967295", true, 1},
      {"0,0", true, none}, {"8, 9", true, none}, {"8-11", true, none}, {"", true, none},
      {"8,", true, none}, {"+8", true, none}, {"4294967296", true, none},
  };
  for (const auto& c : cases) {
    // Some texts occur in both readings, so the trace has to say which one was in use.
    SCOPED_TRACE(c.text + (c.pool ? " (pool)" : ""));
    EXPECT_EQ(cpu_count(c.text, c.pool), c.expected);
  }
}

// Strict on types, duplicates and trailing text, but lenient on unknown members, an absent source
// and white space at the end.
TEST(GuestRecords, ConfigurationIsReadStrictly) {
  // Leaves out the source and adds an unknown member to the base record; both must be accepted.
  const std::string plan =
      R"({"base":{"containers":false,"project_id":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d","source_required":false,)"
      R"("version":1,"workspace_id":"3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b","extra":1},"path":"/p","request":"r"})";
  const auto read = read_configuration(R"({"plan":)" + plan + R"(,"revision":null,"more":[]} )" "\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->plan.source.is_null());
  EXPECT_FALSE(read->revision.has_value());
  EXPECT_EQ(read->plan.base.workspace_id.to_string(), test::workspace_text);
  // Arrays with the members in order.
  const auto as_array = read_configuration(
      R"([[[1,"3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b","9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d",true,true],"r","/p",)"
      R"({"url":"u"}],"abc"])");
  ASSERT_TRUE(as_array.has_value());
  // In the array form position takes the place of names: the revision is the second element of the
  // outer array.
  EXPECT_EQ(*as_array->revision, "abc");
  EXPECT_TRUE(as_array->plan.base.containers);

  // One text covers every way the record can fail to parse, so the refused cases differ in their
  // input alone.
  const std::string refused = "workspace capability probe failed: bootstrap completion metadata";
  // In turn: text after the document, a member given twice, no plan, a negative version, a number
  // as request, a number as revision, an id that is no UUID, and an empty text.
  for (const std::string& text : {
           R"({"plan":)" + plan + R"(} x)",
           R"({"plan":)" + plan + R"(,"plan":)" + plan + "}",
           std::string(R"({"revision":null})"),
           R"({"plan":)" + replaced(plan, R"("version":1)", R"("version":-1)") + "}",
           R"({"plan":)" + replaced(plan, R"("request":"r")", R"("request":7)") + "}",
           R"({"plan":)" + plan + R"(,"revision":5})",
           R"({"plan":)" + replaced(plan, "3f2a1c4e-", "zz2a1c4e-") + "}",
           std::string(""),
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(read_configuration(text)), refused);
  }
}

// Configured records of the fixture's Workspace and the instance its plan
// makes; each case spoils one detail.
class ConfiguredWorkspaceTest : public ::testing::Test {
 protected:
  // Also called by hand between cases, so it must set everything a case may have changed. The
  // order matters: the instance comes from the runtime's plan, and the recorded request is read
  // from the instance.
  void SetUp() override {
    workspace = test::workspace();
    runtime = std::make_unique<IncusRuntime>(
        IncusRuntime::with_development(test::config(), test::profile()).value());
    instance = test::instance_of(runtime->plan(workspace).value());
    // Record version 1, without containers and with a source required, in agreement with the
    // fixture's Workspace.
    configuration.plan.base = {1, workspace.id(), workspace.project_id(), false, true};
    // Copied from the instance so that both records name the same request; a case can then break
    // either side.
    configuration.plan.request = instance.config.at("user.calderix.request-sha256");
    // The checkout directory is named after the project's id, and the check compares the whole
    // path.
    configuration.plan.path = "/home/calderix/workspace/" + test::project_text;
    configuration.plan.source = json::Object{{"reference", json::Array{"branch", "main"}},
                                             {"url", "https://example.com/r.git"}};
    // Forty hexadecimal digits; upper case is accepted.
    configuration.revision = std::string(40, 'A');
  }

  // Of the Workspace itself just the id is passed in. Resources, project and source have to be
  // recovered from the instance and the guest's record, which is what makes the comparison of
  // plans meaningful.
  IncusResult<core::Workspace> rebuild(bool pool = false) {
    return configured_workspace(workspace.id(), instance, configuration, pool);
  }

  // The tests compare the rebuilt Workspace with this one.
  core::Workspace workspace = test::workspace();
  std::unique_ptr<IncusRuntime> runtime;
  Instance instance;
  GuestConfiguration configuration;
};

// Comparing plans is the strongest check here: a rebuilt Workspace that differs in any planned
// detail would give another plan.
TEST_F(ConfiguredWorkspaceTest, RebuildsTheWorkspaceThePlanWasMadeFor) {
  const auto rebuilt = rebuild();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  EXPECT_EQ(rebuilt->id(), workspace.id());
  EXPECT_EQ(rebuilt->resources(), workspace.resources());
  EXPECT_TRUE(rebuilt->source_required());
  EXPECT_FALSE(rebuilt->containers_enabled());
  // The same plan, cloud-init document and request digest included.
  EXPECT_EQ(runtime->plan(*rebuilt).value(), runtime->plan(workspace).value());

  // Pinned CPUs count as many CPUs as they list.
  auto pinned_config = IncusConfig::with_host_cpu_pool(test::config(), {8, 9, 10, 11}).value();
  auto pinned = IncusRuntime::with_development(std::move(pinned_config), test::profile()).value();
  instance = test::instance_of(pinned.plan(workspace).value());
  // The pinned CPUs change the plan and with it the digest, so the recorded request has to follow
  // the new instance.
  configuration.plan.request = instance.config.at("user.calderix.request-sha256");
  ASSERT_EQ(instance.config.at("limits.cpu"), "8,9");
  // Read as a pool list, "8,9" means 2 CPUs, the number the fixture asks for; planned with the
  // same pool, that gives "8,9" again.
  EXPECT_EQ(pinned.plan(rebuild(true).value()).value(), pinned.plan(workspace).value());
  // Read as a plain count, "8,9" is not a number, so the same records are refused.
  EXPECT_EQ(outcome(rebuild(false)), "workspace capability probe failed: bootstrap identity/request metadata");
}

// The records start out in agreement, and each case spoils them just far enough for one check to
// refuse.
TEST_F(ConfiguredWorkspaceTest, EveryRecordMustAgree) {
  // Checks of identity, project, path, source and request add a suffix in parentheses that names
  // them. A value that cannot be read or used gives this text bare.
  const std::string metadata = "workspace capability probe failed: bootstrap identity/request metadata";
  struct Case {
    std::string label;
    std::function<void(Instance&, GuestConfiguration&)> spoil;
    std::string expected;
  };
  // Well formed as a record, so the refusal comes from the rule on guest sources and carries that
  // rule's own message.
  const json::Value http = json::Object{{"reference", json::Array{"default", ""}}, {"url", "http://example.com/r"}};
  const Case cases[] = {
      {"another Workspace",
       [](Instance&, GuestConfiguration& c) { c.plan.base.workspace_id = core::WorkspaceId::generate(); },
       metadata + " (workspace identity)"},
      {"another record version", [](Instance&, GuestConfiguration& c) { c.plan.base.version = 2; },
       metadata + " (workspace identity)"},
      {"instance of another project",
       [](Instance& i, GuestConfiguration&) { i.config["user.calderix.project-id"] = test::workspace_text; },
       metadata + " (project association)"},
      {"project written in upper case",
       [](Instance& i, GuestConfiguration&) {
         // The same UUID in other letters: the association is compared as text, so even an equal
         // id is refused.
         i.config["user.calderix.project-id"] = "9A8B7C6D-5E4F-4A3B-9C2D-1E0F2A3B4C5D";
       },
       metadata + " (project association)"},
      {"checkout elsewhere", [](Instance&, GuestConfiguration& c) { c.plan.path += "/"; },
       metadata + " (workspace path)"},
      {"no source though required", [](Instance&, GuestConfiguration& c) { c.plan.source = nullptr; },
       metadata + " (source requirement)"},
      {"a source though none required", [](Instance&, GuestConfiguration& c) { c.plan.base.source_required = false; },
       metadata + " (source requirement)"},
      {"another request", [](Instance&, GuestConfiguration& c) { c.plan.request = std::string(64, '0'); },
       metadata + " (request digest)"},
      {"no request on the instance",
       [](Instance& i, GuestConfiguration&) { i.config.erase("user.calderix.request-sha256"); },
       metadata + " (request digest)"},
      {"no revision", [](Instance&, GuestConfiguration& c) { c.revision.reset(); }, metadata},
      {"short revision", [](Instance&, GuestConfiguration& c) { c.revision = std::string(39, 'a'); }, metadata},
      {"revision not hexadecimal", [](Instance&, GuestConfiguration& c) { c.revision = std::string(40, 'g'); },
       metadata},
      {"unknown reference kind",
       [](Instance&, GuestConfiguration& c) {
         // The address stays valid, so the unknown kind of reference is the one thing wrong.
         c.plan.source = json::Object{{"reference", json::Array{"sha", "x"}}, {"url", "https://example.com/r.git"}};
       },
       metadata},
      {"default reference with a value",
       [](Instance&, GuestConfiguration& c) {
         // A default reference must come with an empty value, as in the http record above.
         c.plan.source =
             json::Object{{"reference", json::Array{"default", "main"}}, {"url", "https://example.com/r.git"}};
       },
       metadata},
      {"reference of three",
       [](Instance&, GuestConfiguration& c) {
         // A reference is a pair of kind and value; a third element is not ignored.
         c.plan.source =
             json::Object{{"reference", json::Array{"branch", "main", "x"}}, {"url", "https://example.com/r.git"}};
       },
       metadata},
      {"a source the daemon would not plan", [&](Instance&, GuestConfiguration& c) { c.plan.source = http; },
       "invalid Incus configuration: guest source requires credential-free HTTPS"},
      {"a source plan with more members",
       [](Instance&, GuestConfiguration& c) {
         // Unlike the records around it, the source plan refuses members it doesn't know.
         c.plan.source = json::Object{{"reference", json::Array{"branch", "main"}},
                                      {"url", "https://example.com/r.git"},
                                      {"token", "x"}};
       },
       metadata},
      {"no source and yet a revision",
       [](Instance&, GuestConfiguration& c) {
         // Both lines are needed: clearing the source alone would stop at the source requirement.
         // With the two in agreement, the revision left over from SetUp is what contradicts them.
         c.plan.source = nullptr;
         c.plan.base.source_required = false;
       },
       metadata},
      {"memory in GiB", [](Instance& i, GuestConfiguration&) { i.config["limits.memory"] = "4GiB"; }, metadata},
      {"no CPU limit", [](Instance& i, GuestConfiguration&) { i.config.erase("limits.cpu"); }, metadata},
      {"no CPUs", [](Instance& i, GuestConfiguration&) { i.config["limits.cpu"] = "0"; }, metadata},
      {"disk without unit", [](Instance& i, GuestConfiguration&) { i.devices["root"]["size"] = "20"; }, metadata},
      {"no root disk", [](Instance& i, GuestConfiguration&) { i.devices.erase("root"); }, metadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the previous case, since the spoiling works on the fixture's own members.
    SetUp();
    c.spoil(instance, configuration);
    EXPECT_EQ(outcome(rebuild()), c.expected);
  }
}

TEST(ProbeCommands, ProbesInOrderAndTheirCommandLines) {
  std::vector<std::string> phases;
  // The order is part of what is checked, since the observation runs the probes in this order.
  for (const auto& p : capability_probes(true)) phases.emplace_back(p.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"filesystem", "git", "development", "agent", "vscode", "docker"}));
  // Without containers the docker probe falls away and five remain.
  EXPECT_EQ(capability_probes(false).size(), 5u);

  GuestConfiguration configuration;
  configuration.plan.path = "/home/calderix/workspace/x";
  configuration.plan.base.source_required = true;
  configuration.revision = "abc";
  // The probe is told just the path, the revision and whether a source is required, in sorted
  // order; the digest and the ids stay out.
  const std::string plan = probe_plan(configuration);
  EXPECT_EQ(plan, R"({"path":"/home/calderix/workspace/x","revision":"abc","source_required":true})");
  // The scripts go to the guest as written in the source tree.
  EXPECT_EQ(capability_command("git", plan),
            (std::vector<std::string>{"/usr/sbin/runuser", "-u", "calderix", "--", "/usr/bin/python3", "-c",
                                      source_file("probe.py"), "git", plan}));
  // No runuser here, unlike the capability probes: this check is not run as the developer.
  EXPECT_EQ(account_command(), (std::vector<std::string>{"/usr/bin/python3", "-c", source_file("account.py")}));
}

class ReadinessTest : public test::ProbeFixture {
 protected:
  // The value must be an object. Null means the key is absent; otherwise the pointer leads into
  // the value, so a caller that passes a temporary has to copy the text in the same statement.
  const std::string* member_text(const json::Value& v, std::string_view key) {
    for (const auto& m : *v.if_object()) {
      if (m.key == key) return m.value.if_string();
    }
    return nullptr;
  }

  // Goes through the same file requests to Incus that the runtime's client makes, so it shows what
  // the guest holds at that moment.
  std::string guest_text(const std::string& guest_path) {
    return run(runtime.client().file(path + "/files", guest_path)).value();
  }

  // Calls the probe directly and not through the runtime, so tests see the IncusError itself and
  // not the general error wrapped around it.
  IncusResult<DevelopmentObservation> observe() { return run(probe_development(runtime, id)); }

  // Makes the probe command of that phase exit with the code.
  void probe_exits(const std::string& phase, int code) {
    // The rule stops at the phase and leaves out the plan that follows it, so it fits whatever
    // plan the probe is given. The script has to match the source file exactly for the rule to
    // take effect.
    const json::Value rule = json::Object{
        {"argv", json::Array{"/usr/sbin/runuser", "-u", "calderix", "--", "/usr/bin/python3", "-c",
                             std::string(source_file("probe.py")), phase}},
        {"exit", code}};
    // New rules take the place of the earlier ones, so one phase at a time is made to fail.
    standin.set(json::to_json(json::Value(json::Object{{"exec_rules", json::Array{rule}}})));
  }
};

TEST_F(ReadinessTest, ObservesAConfiguredGuest) {
  configured();
  const std::string revision = *member_text(configuration(), "revision");
  // Provisioning and configuring send requests too; from here on the log holds the observation's
  // alone.
  standin.clear_log();

  const auto observed = observe();
  ASSERT_TRUE(observed.has_value()) << observed.error().message();
  // docker_ready keeps its default, as this Workspace has no containers.
  core::WorkspaceCapabilities expected;
  expected.persistent_filesystem_ready = expected.source_ready = expected.ssh_ready = true;
  expected.vscode_remote_ready = expected.git_ready = true;
  expected.development_tools_ready = expected.agent_tools_ready = true;
  EXPECT_EQ(observed->capabilities, expected);

  // Worked out apart from the observation, from the instance's network identity and the host key
  // stored in the guest, so the access record is compared with an independent reading.
  const std::string address = run(network_identity(runtime, id)).value().ipv4()->text();
  const std::string host_key = guest_text("/etc/ssh/ssh_host_ed25519_key.pub");
  EXPECT_EQ(observed->access.hostname, address);
  EXPECT_EQ(observed->access.ssh, (core::SshAccess{"calderix", 22, fingerprint(host_key).value()}));
  EXPECT_EQ(observed->access.vscode_remote_uri,
            "vscode-remote://ssh-remote+calderix@" + address + "/home/calderix/workspace/" + test::project_text);

  // The probes ran in order as the developer with the probe plan, then the
  // account check as root, after one login with the pinned host key.
  const std::string plan = R"({"path":"/home/calderix/workspace/)" + test::project_text + R"(","revision":")" +
                           revision + R"(","source_required":true})";
  // The whole list is compared, so an extra, missing or reordered guest command fails the test.
  std::vector<std::vector<std::string>> expected_execs;
  for (const std::string phase : {"filesystem", "git", "development", "agent", "vscode"}) {
    expected_execs.push_back(capability_command(phase, plan));
  }
  expected_execs.push_back(account_command());
  EXPECT_EQ(execs(), expected_execs);
  const auto logins = ssh.runs();
  // One observation logs in once, however many probes it runs.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(*member_text(logins[0], "verdict"), "login");

  // The runtime's two operations each run the observation.
  const auto capabilities = run(runtime.readiness(id));
  ASSERT_TRUE(capabilities.has_value());
  EXPECT_EQ(*capabilities, expected);
  const auto access = run(runtime.access(id));
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(*access, observed->access);
  // One login from observe() and one each from readiness() and access() make three: neither
  // operation reuses an earlier observation.
  EXPECT_EQ(ssh.runs().size(), 3u);
}

// Turns both switches the other way round from the previous test: containers on, no source
// required.
TEST_F(ReadinessTest, ContainersAndSourceDecideTheirCapabilities) {
  workspace = test::workspace({2, 4096, 20}, /*containers=*/true, /*source_required=*/false);
  // The source has to go together with the requirement, since configuring refuses a source that
  // the Workspace doesn't require.
  source.reset();
  configured();
  standin.clear_log();
  const auto observed = observe();
  ASSERT_TRUE(observed.has_value()) << observed.error().message();
  EXPECT_TRUE(observed->capabilities.docker_ready);
  EXPECT_FALSE(observed->capabilities.source_ready);
  const auto commands = execs();
  // Six capability probes, docker included, and the account check.
  ASSERT_EQ(commands.size(), 7u);
  // Index 5 is the sixth command. In its argument list the script stands at index 6, the phase at
  // 7 and the probe plan at 8.
  EXPECT_EQ(commands[5][7], "docker");
  EXPECT_EQ(commands[5][8], R"({"path":"/home/calderix/workspace/)" + test::project_text +
                                R"(","revision":null,"source_required":false})");
}

TEST_F(ReadinessTest, EachFailingProbeNamesItsCapability) {
  // Containers are switched on so that the docker probe runs and can fail as well.
  workspace = test::workspace({2, 4096, 20}, /*containers=*/true);
  configured();
  const std::pair<std::string, std::string> probes[] = {
      {"filesystem", "persistent filesystem"}, {"git", "Git/source revision"},
      {"development", "development tooling"},  {"agent", "agent baseline tooling"},
      {"vscode", "VS Code host compatibility"}, {"docker", "container tooling"},
  };
  for (const auto& [phase, label] : probes) {
    SCOPED_TRACE(phase);
    probe_exits(phase, 1);
    // With the log emptied, the last command belongs to this observation and must be the phase
    // made to fail.
    standin.clear_log();
    EXPECT_EQ(outcome(observe()), "workspace capability probe failed: " + label);
    // The first failure ends the observation.
    EXPECT_EQ(execs().back()[7], phase);
  }
  // The login comes after the capability probes, so none of these failures got as far as the ssh.
  EXPECT_TRUE(ssh.runs().empty());

  // Fits the account check alone: the capability probes begin with runuser, so this rule lets them
  // pass.
  standin.set(R"({"exec_rules":[{"argv":["/usr/bin/python3","-c"],"exit":3}]})");
  EXPECT_EQ(outcome(observe()),
            "workspace capability probe failed: developer account/SSH policy or incomplete configuration");
}

// The guest's files are read and compared first; a mismatch must end the observation while no
// command has yet run in the guest.
TEST_F(ReadinessTest, RecordsThatDoNotMatchAreRefusedBeforeAnyGuestCommand) {
  configured();
  // Both files are read while intact, and each case starts from these texts.
  const std::string recorded = guest_text("/var/lib/calderix/configuration.json");
  const std::string base_file = guest_text("/var/lib/calderix/base.json");
  // A valid UUID, so the record still parses and fails on identity, not on its form.
  const std::string another = core::WorkspaceId::generate().to_string();
  const std::string prefix = "workspace capability probe failed: ";
  struct Case {
    std::string label;
    std::string configuration;
    std::string base;
    std::string expected;
  };
  const Case cases[] = {
      {"configured for another Workspace", replaced(recorded, test::workspace_text, another), base_file,
       prefix + "bootstrap identity/request metadata (workspace identity)"},
      {"configured for another request",
       replaced(recorded, runtime.request_fingerprint(workspace).value(), std::string(64, 'e')), base_file,
       prefix + "bootstrap identity/request metadata (request digest)"},
      {"configuration unreadable", recorded + "}", base_file, prefix + "bootstrap completion metadata"},
      {"identity record edited", recorded, replaced(base_file, "\"containers\":false", "\"containers\":true"),
       prefix + "bootstrap version/identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both files are written in each case, even the one left intact, so nothing spoiled earlier
    // remains.
    guest_file("/var/lib/calderix/configuration.json", c.configuration);
    guest_file("/var/lib/calderix/base.json", c.base);
    standin.clear_log();
    EXPECT_EQ(outcome(observe()), c.expected);
    EXPECT_TRUE(execs().empty());
  }

  // A guest without its records.
  const json::Value gone = json::Object{{"cmd", "guest_file"},
                                        {"instance", instance_name(id)},
                                        {"path", "/var/lib/calderix/configuration.json"},
                                        {"content", nullptr}};
  // Null content takes the file away.
  standin.control(json::to_json(gone));
  const auto missing = observe();
  ASSERT_FALSE(missing.has_value());
  // The missing file stays an API error with its 404 and is not turned into a failed capability.
  EXPECT_TRUE(missing.error().is_api(404));
}

// Failures outside the probes themselves: a refused login, a stopped machine, and a runtime
// without a profile.
TEST_F(ReadinessTest, LoginAndMachineFailuresPassThrough) {
  configured();
  // ssh exits with 255 for its own errors, such as a failed connection or login, and otherwise
  // passes on the remote command's status.
  ssh.exit_with(255);
  EXPECT_EQ(outcome(observe()),
            "workspace capability probe failed: authenticated SSH (explicit identity and pinned host key)");
  // Restores the normal login, so the next failure comes from the machine's state.
  ssh.login();

  ASSERT_TRUE(run(runtime.stop(id)).has_value());
  const auto stopped = observe();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), Kind::MachineState);
  // The error carries the status code Incus reports for the stopped instance.
  EXPECT_EQ(stopped.error().code(), 102);

  // Through the runtime: the operation's code travels with the error.
  const auto readiness = run(runtime.readiness(id));
  ASSERT_FALSE(readiness.has_value());
  EXPECT_EQ(readiness.error().operation(), runtime::RuntimeOperation::Readiness);
  const auto access = run(runtime.access(id));
  ASSERT_FALSE(access.has_value());
  EXPECT_EQ(access.error().operation(), runtime::RuntimeOperation::Access);
  // The cause stays reachable under the operation's error, with the same kind as in the direct
  // call.
  EXPECT_EQ(dynamic_cast<const IncusError*>(access.error().backend_error().get())->kind(), Kind::MachineState);

  // A runtime without the developer environment observes nothing.
  auto plain = IncusRuntime::make(test::config(standin.socket_path())).value();
  // The machine is still stopped here, yet the error names the absent profile, so that check comes
  // before any look at the machine.
  EXPECT_EQ(error_of(run(plain.readiness(id))).kind(), runtime::WorkspaceRuntimeError::Kind::NoDevelopmentProfile);
  EXPECT_EQ(error_of(run(plain.access(id))).kind(), runtime::WorkspaceRuntimeError::Kind::NoDevelopmentProfile);
}

// The limit covers the observation as a whole, whether it strikes during a guest command or during
// the login.
TEST_F(ReadinessTest, TheWholeObservationIsBounded) {
  const std::string expired = "workspace probe exceeded its deadline: complete readiness observation";
  runtime = make(/*readiness_limit=*/300ms);
  configured();
  // The first probe never ends, so the overall limit is the one thing that can finish this call.
  standin.set(R"({"exec_rules":[{"argv":["/usr/sbin/runuser"],"hang":true}]})");
  EXPECT_EQ(outcome(observe()), expired);

  // Abandoned in the middle of the login: the ssh goes, and so does its
  // private directory. The steps before the login take what the machine's
  // load makes of them: a limit that ran out before the ssh had started is
  // tried again with twice the time, until the login was under way when the
  // limit struck. The ssh's own limit, a minute later, ends a probe that
  // ignores the whole observation's limit with another error.
  standin.set(R"({"exec_rules":[]})");
  ssh.hang();
  std::vector<json::Value> runs;
  // Up to seven tries, with limits of 1, 2, 4, 8, 16, 32 and 64 s. The loop ends as soon as a
  // login was recorded, and each try must expire with the same error.
  for (std::chrono::milliseconds limit = 1s; runs.empty() && limit <= 64s; limit *= 2) {
    runtime = make(/*readiness_limit=*/limit, /*ssh_limit=*/limit + 60s);
    EXPECT_EQ(outcome(observe()), expired);
    runs = ssh.runs();
  }
  // Exactly one: the loop stops after the first try that reached the login, and that try must not
  // log in twice.
  ASSERT_EQ(runs.size(), 1u);
  std::filesystem::path known_hosts;
  std::int64_t pid = 0;
  for (const auto& m : *runs[0].if_object()) {
    if (m.key == "known_hosts") known_hosts = *m.value.if_string();
    // The process id is read as a 64-bit integer; std::get throws if the record holds another
    // type.
    if (m.key == "pid") pid = std::get<std::int64_t>(m.value.data);
  }
  // Killed at once, reaped and its directory removed on the blocking pool
  // shortly after.
  const auto gone = [](const std::filesystem::path& entry) {
    // Removal happens in the background, so the entry is looked for every 10 ms for up to 60 s.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // Looks once more after the loop, so an entry that disappears just at the limit still counts
    // as gone.
    return !std::filesystem::exists(entry);
  };
  // A killed process keeps its entry under /proc until it is reaped, so this waits for the reaping
  // and not just for the kill.
  EXPECT_TRUE(gone("/proc/" + std::to_string(pid) + "/cmdline"));
  // The known_hosts file lies in the login's private directory, so its parent is what must
  // disappear.
  EXPECT_TRUE(gone(known_hosts.parent_path()));
}

}  // namespace
}  // namespace calderix::incus

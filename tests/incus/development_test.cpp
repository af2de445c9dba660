// Guest configuration through exec against the stand-in Incus: the command
// channel, the agent and cloud-init waits, the reading of the configure
// script's exit code, and the exact text handed to the guest.
#include "incus/development.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "incus/runtime.hpp"
#include "incus/workspace_fixture.hpp"
#include "support/async.hpp"
#include "support/expected.hpp"
#include "support/incus_standin.hpp"

namespace calderix::incus {
namespace {

using testing::error_of;

namespace json = platform::json;
using namespace std::chrono_literals;
using Kind = IncusError::Kind;

// Binary mode keeps line endings as they are, which the byte for byte comparison needs. A file
// that cannot be opened gives an empty string.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(CALDERIX_GUEST_SCRIPTS_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class T>
std::string outcome(const IncusResult<T>& result) {
  if (result) return "ok";
  return result.error().message();
}

class GuestConfigurationTest : public ::testing::Test {
 protected:
  GuestConfigurationTest() : runtime(make()) {}

  // The limits leave a loaded machine all the time it may need: the test
  // of a limit gives its own, for a wait that never ends.
  IncusRuntime make(std::chrono::nanoseconds agent_limit = 60s, std::chrono::nanoseconds configure_limit = 120s) {
    auto config = test::config(standin.socket_path());
    config.request_timeout = 30s;
    config.operation_timeout = 60s;
    RuntimeOptions options;
    // The pauses are a few milliseconds while the limits are a minute or more: repeated polling
    // costs little time, and a limit is not reached by accident.
    options.client.poll_interval = 2ms;
    options.running_poll = 5ms;
    options.running_limit = 60s;
    options.configure_limit = configure_limit;
    options.agent_limit = agent_limit;
    options.guest_pause = 5ms;
    // value() throws when the configuration is refused, so a bad setup ends the test at once.
    return IncusRuntime::with_development(std::move(config), test::profile(), options).value();
  }

  template <class T>
  T run(platform::Task<T> task) {
    return testing::run_task(std::move(task));
  }

  // Returns void because ASSERT needs that. A failed step leaves only this helper; the calling
  // test goes on.
  void provision_and_start() {
    ASSERT_TRUE(run(runtime.provision(workspace)).has_value());
    ASSERT_TRUE(run(runtime.start(id)).has_value());
  }

  // The argument lists of the exec requests so far.
  std::vector<json::Value> execs() {
    // Holds whole request bodies, from which command_of takes the arguments. Requests to other
    // paths are skipped, and so is everything logged before the last clear_log().
    std::vector<json::Value> out;
    for (const auto& r : standin.requests_without_polls()) {
      if (r.method == "POST" && r.path == path + "/exec") out.push_back(json::parse(r.body).value());
    }
    return out;
  }

  // A body without the key gives a JSON null, on which if_array() finds no array.
  static json::Value command_of(const json::Value& body) {
    for (const auto& m : *body.if_object()) {
      if (m.key == "command") return m.value;
    }
    return nullptr;
  }

  // The runtime reports a general error that wraps the Incus one; this unwraps it so that tests
  // can check kind and code. The wrapped error must be an IncusError, because the result of the
  // cast is dereferenced.
  IncusResult<void> configure_now() {
    auto result = run(runtime.configure(workspace, source));
    if (result) return {};
    return std::unexpected(*std::dynamic_pointer_cast<const IncusError>(result.error().backend_error()));
  }

  // The order of these members matters, as they are initialized from top to bottom: make() needs
  // the socket path of standin, id comes from workspace, and path from id.
  testing::IncusStandin standin;
  IncusRuntime runtime;
  core::Workspace workspace = test::workspace();
  core::WorkspaceId id = workspace.id();
  std::string path = IncusRuntime::path(id);
  std::optional<core::ProjectSource> source = core::ProjectSource{core::GitSource{"https://example.com/r.git", {}, {}}};
};

TEST_F(GuestConfigurationTest, TheGuestGetsTheScriptsAsWrittenAndThePlan) {
  // A location the URL parser reads leniently: the plan keeps it as stored,
  // the guest's git is told the URL it names.
  source = core::ProjectSource{core::GitSource{"HTTPS://Example.COM:443\\r.git", {}, {}}};
  // Provisioned but not started: configure must succeed from here as well.
  ASSERT_TRUE(run(runtime.provision(workspace)).has_value());
  standin.clear_log();
  ASSERT_EQ(outcome(configure_now()), "ok");

  const auto bodies = execs();
  // The probe of the agent, the wait for cloud-init, then the configure script, in that order.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(json::to_json(bodies[0]),
            R"({"command":["/usr/bin/true"],"interactive":false,"record-output":true,"wait-for-websocket":false})");
  EXPECT_EQ(json::to_json(command_of(bodies[1])), R"(["/usr/bin/cloud-init","status","--wait"])");
  const json::Value command = command_of(bodies[2]);
  const auto& args = *command.if_array();
  // The interpreter and its -c, the configure script, the plan, the prepare script, and the URL
  // for git. The scripts travel as arguments, and no separate upload is expected.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(*args[0].if_string(), "/usr/bin/python3");
  EXPECT_EQ(*args[1].if_string(), "-c");
  // Byte for byte the files of the source tree, prefix and limits included.
  EXPECT_EQ(*args[2].if_string(), source_file("configure.py"));
  EXPECT_EQ(*args[4].if_string(), source_file("prepare.py"));
  EXPECT_NE(args[2].if_string()->find("\nROOT = \"\"\n"), std::string::npos);
  const std::string request = runtime.request_fingerprint(workspace).value();
  // The plan is compared as exact text, so its sorted keys are part of the check. The doubled
  // backslash is the JSON escape of the single one in the stored location.
  EXPECT_EQ(*args[3].if_string(),
            R"({"base":{"containers":false,"project_id":")" + test::project_text +
                R"(","source_required":true,"version":1,"workspace_id":")" + test::workspace_text +
                R"("},"path":"/home/calderix/workspace/)" + test::project_text + R"(","request":")" + request +
                R"(","source":{"reference":["default",""],"url":"HTTPS://Example.COM:443\\r.git"}})");
  // Where the guest's git fetches from.
  EXPECT_EQ(*args[5].if_string(), "https://example.com/r.git");
}

TEST_F(GuestConfigurationTest, GuestCommandsAreBoundedAndChecked) {
  const std::string bounded = "invalid Incus configuration: guest command must be nonempty and bounded";
  provision_and_start();
  standin.clear_log();
  EXPECT_EQ(outcome(run(exec_guest(runtime, {}, id))), bounded);
  // The bound is on the bytes of all arguments together: "/bin/x" has 6, so 32763 more make 32769,
  // one too many. The accepted call below makes exactly 32768.
  EXPECT_EQ(outcome(run(exec_guest(runtime, {"/bin/x", std::string(32768 - 6 + 1, 'a')}, id))), bounded);
  // Both refusals come before any exec request is sent.
  EXPECT_TRUE(execs().empty());
  EXPECT_EQ(run(exec_guest(runtime, {"/bin/x", std::string(32768 - 6, 'a')}, id)).value(), 0);

  standin.set(R"({"exec_rules":[{"argv":["/bin/seven"],"exit":7}]})");
  // A nonzero exit is a value here, not an error; giving it a meaning is left to the caller. The
  // rule matches although the command has a further argument.
  EXPECT_EQ(run(exec_guest(runtime, {"/bin/seven", "x"}, id)).value(), 7);

  const std::string invalid = "Incus returned an invalid protocol response";
  // None of these is a usable exit code: negative, fractional, a string, null, and 2^63, one past
  // the largest signed 64-bit integer.
  for (const std::string value : {"-1", "1.5", "\"0\"", "null", "9223372036854775808"}) {
    SCOPED_TRACE(value);
    standin.fault(R"({"method":"POST","path":")" + path +
                  R"(/exec","json":{"type":"sync","status_code":200,"metadata":{"return":)" + value + "}}}");
    EXPECT_EQ(outcome(run(exec_guest(runtime, {"/bin/x"}, id))), invalid);
  }

  ASSERT_TRUE(run(runtime.stop(id)).has_value());
  standin.clear_log();
  auto stopped = run(exec_guest(runtime, {"/bin/x"}, id));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), Kind::MachineState);
  EXPECT_EQ(stopped.error().code(), 102);
  // The state is found out first, so a stopped machine gets no exec request.
  EXPECT_TRUE(execs().empty());

  ASSERT_TRUE(run(runtime.remove(id)).has_value());
  standin.clear_log();
  EXPECT_EQ(error_of(run(exec_guest(runtime, {"/bin/x"}, id))).kind(), Kind::Deleted);
  // Stricter than the check for a stopped machine: after a removal through this runtime there is
  // no request of any kind.
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(GuestConfigurationTest, ConfigureExitCodesAreRead) {
  provision_and_start();
  // The general text, shared by codes 26 and 28 and by codes without a text of their own, such as
  // 1 and 30.
  const std::string metadata =
      "guest configuration metadata/I/O; inspect bootstrap files without deleting developer data";
  struct Case {
    int exit;
    std::string text;
  };
  const Case cases[] = {
      {0, ""},
      {20, "bootstrap version/identity mismatch; do not overwrite an unknown profile"},
      {21, "captured source or configuration conflicts with the completed setup"},
      {22, "captured source or configuration conflicts with interrupted setup"},
      {23, "source HEAD changed from its recorded revision; preserve edits and restore HEAD"},
      {24, "another guest configuration is running; retry the same identity after it completes"},
      {25, "source preparation; check public HTTPS access, requested ref and existing checkout metadata"},
      {26, metadata},
      {27, "source preparation exceeded its guest deadline; inspect and retry the same identity"},
      {28, metadata},
      {29, "SSH host identity is incomplete or unsafe; inspect the guest host-key files"},
      {1, metadata},
      {30, metadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    // The rule names only python3, so the probe and cloud-init still succeed and the code can only
    // come from the configure script.
    standin.set(R"({"exec_rules":[{"argv":["/usr/bin/python3"],"exit":)" + std::to_string(c.exit) + "}]}");
    const auto result = configure_now();
    if (c.exit == 0) {
      EXPECT_TRUE(result.has_value());
      // A success has no error to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::Bootstrap);
    EXPECT_EQ(result.error().message(),
              "workspace bootstrap failed during " + c.text + "; inspect guest initialization logs");
  }
}

TEST_F(GuestConfigurationTest, WaitsForTheAgentThenForCloudInit) {
  ASSERT_TRUE(run(runtime.provision(workspace)).has_value());
  // The agent answers exec with 400 for a while after the start: a count of
  // refusals, so that a slow machine cannot let the wait pass unseen.
  standin.set(R"({"agent_refusals":4})");
  ASSERT_EQ(outcome(configure_now()), "ok");
  const auto requests = standin.requests_without_polls();
  std::size_t refused = 0;
  // Counts every exec request, accepted ones too. A run without refusals makes three (probe,
  // cloud-init, script), so more than three proves that the wait had to repeat.
  for (const auto& r : requests) refused += r.method == "POST" && r.path == path + "/exec";
  EXPECT_GT(refused, 3u);

  // The log is not cleared and still holds the first, successful run. That is why only the last
  // exec is looked at below.
  standin.set(R"({"exec_rules":[{"argv":["/usr/bin/cloud-init"],"exit":1}]})");
  EXPECT_EQ(outcome(configure_now()),
            "workspace bootstrap failed during cloud-init; inspect guest initialization logs");
  // No configure script after a failed cloud-init.
  EXPECT_EQ(*command_of(execs().back()).if_array()->at(0).if_string(), "/usr/bin/cloud-init");
}

// An exec operation that fails with 400 under cloud-init's wait means the
// agent went away: the wait begins again, at most three times.
TEST_F(GuestConfigurationTest, CloudInitLosingItsAgentIsRetriedThreeTimes) {
  provision_and_start();
  // Queues the outcomes of the next operations in the order they are used: each round is a probe
  // that succeeds and a cloud-init wait that fails.
  const auto agent_lost = [&](int times) {
    for (int i = 0; i < times; ++i) {
      standin.next_operation("{}");  // the agent probe
      standin.next_operation(R"({"fail":400})");
    }
  };
  agent_lost(3);
  standin.clear_log();
  ASSERT_EQ(outcome(configure_now()), "ok");
  // Three lost rounds and one good one, each with a probe and a wait, then the script: 4 * 2 + 1 =
  // 9.
  EXPECT_EQ(execs().size(), 4u * 2u + 1u);

  // One loss more than the retries allow. The fourth failure comes back as it is, with its code
  // 400, and not as a bootstrap error.
  agent_lost(4);
  const auto result = configure_now();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::OperationFailed);
  EXPECT_EQ(result.error().code(), 400);
}

TEST_F(GuestConfigurationTest, AGuestThatNeverAnswersTimesOut) {
  // Only the agent limit is short, so it is the one that ends this wait.
  runtime = make(30ms);
  standin.set(R"({"agent_delay":100000})");
  provision_and_start();
  standin.clear_log();
  const auto result = configure_now();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::GuestTimeout);
  // Only probes were sent: neither cloud-init nor the script may be tried before the agent has
  // answered.
  EXPECT_TRUE(std::ranges::none_of(execs(), [](const json::Value& body) {
    return *command_of(body).if_array()->at(0).if_string() != "/usr/bin/true";
  }));

  // cloud-init that never ends is cut by the configure limit.
  runtime = make(60s, 200ms);
  standin.set(R"({"agent_delay":0,"exec_rules":[{"argv":["/usr/bin/cloud-init"],"hang":true}]})");
  const auto hung = configure_now();
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind(), Kind::GuestTimeout);
}

TEST_F(GuestConfigurationTest, AnInstanceThatIsNotOursEndsTheWaitAtOnce) {
  standin.set(R"({"agent_delay":100000})");
  provision_and_start();
  // The instance vanishes while the agent is awaited.
  standin.control(R"({"cmd":"put","kind":"instance","name":"default/)" + instance_name(id) + R"(","value":null})");
  // Called directly and with an empty plan, since the wait must end before the plan matters. The
  // Incus error then needs no unwrapping.
  const auto result = run(configure_development(runtime, workspace, json::Object{}));
  ASSERT_FALSE(result.has_value());
  // Not GuestTimeout: a missing instance ends the wait at once instead of using up the 60 s agent
  // limit.
  EXPECT_EQ(result.error().kind(), Kind::NotFound);
}

}  // namespace
}  // namespace calderix::incus

#include "incus/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "incus/workspace_fixture.hpp"
#include "service/reconcile/reconciler.hpp"
#include "support/async.hpp"
#include "support/expected.hpp"
#include "support/incus_instance.hpp"
#include "support/incus_standin.hpp"

namespace calderix::incus {
namespace {

using testing::error_of;

namespace json = platform::json;
using namespace std::chrono_literals;
using runtime::MachineState;
using runtime::RuntimeOperation;
using runtime::WorkspaceResult;
using Kind = IncusError::Kind;

// The power requests are compared byte for byte with these, so member order and the 120 second
// timeout are both pinned.
const std::string start_body = R"({"action":"start","force":false,"stateful":false,"timeout":120})";
const std::string stop_body = R"({"action":"stop","force":false,"stateful":false,"timeout":120})";
// How the errors name the fixture's Workspace.
const std::string shown = "WorkspaceId(" + test::workspace_text + ")";

// How a runtime call ended: "ok", or the IncusError's kind number with the
// operation code, or the runtime error's own form.
template <class T>
std::string outcome(const WorkspaceResult<T>& result) {
  if (result) return "ok";
  const auto& error = result.error();
  using ErrorKind = runtime::WorkspaceRuntimeError::Kind;
  // Errors that do not come from the backend have no IncusError to read, so only their kind number
  // is given.
  if (error.kind() != ErrorKind::Backend) return "runtime " + std::to_string(static_cast<int>(error.kind()));
  // The cast gives null for another error type, which then shows up as a readable mismatch instead
  // of a crash.
  const auto* incus = dynamic_cast<const IncusError*>(error.backend_error().get());
  if (!incus) return "foreign backend error";
  // The number after the @ is the operation that failed. The same message can come from several
  // calls: a refused deletion reads "... @0" from inspect, "... @1" from provision and "... @2"
  // from start.
  return std::string(incus->message()) + " @" + std::to_string(static_cast<int>(error.operation()));
}

// Writes an Instance in the shape of an Incus API reply, so that the runtime parses it like any
// other answer. Profiles that are not set become an empty array.
json::Value instance_json(const Instance& instance) {
  json::Object config;
  for (const auto& [k, v] : instance.config) config.push_back({k, v});
  json::Object devices;
  for (const auto& [name, device] : instance.devices) {
    json::Object members;
    for (const auto& [k, v] : device) members.push_back({k, v});
    devices.push_back({name, std::move(members)});
  }
  json::Array profiles;
  for (const auto& p : instance.profiles.value_or(std::vector<std::string>{})) profiles.emplace_back(p);
  return json::Object{{"name", instance.name},
                      {"type", instance.type},
                      {"project", "default"},
                      {"status", instance.status_code == 103 ? "Running" : "Stopped"},
                      {"status_code", static_cast<std::int64_t>(instance.status_code)},
                      {"config", std::move(config)},
                      {"devices", std::move(devices)},
                      {"profiles", std::move(profiles)},
                      {"ephemeral", instance.ephemeral}};
}

// Member order matters here. The constructor calls make before runtime exists, and make reads the
// socket path of standin, so standin has to be declared first. In the same way id and path are
// computed from workspace and must stay below it.
class IncusRuntimeTest : public ::testing::Test {
 protected:
  IncusRuntimeTest() : runtime(make()) {}

  // The limits leave a loaded machine all the time it may need: the test
  // of a limit gives its own, for a wait that never ends.
  IncusRuntime make(bool with_profile = true, std::chrono::nanoseconds running_limit = 60s) {
    auto config = test::config(standin.socket_path());
    config.request_timeout = 30s;
    config.operation_timeout = 60s;
    RuntimeOptions options;
    // The short polling intervals keep the tests quick, while the generous limits around them only
    // matter when something hangs.
    options.client.poll_interval = 2ms;
    options.running_poll = 10ms;
    options.running_limit = running_limit;
    options.configure_limit = 120s;
    // This path builds a runtime with no development profile, the state in which readiness, access
    // and configure are refused.
    if (!with_profile) return IncusRuntime::make(std::move(config), options).value();
    return IncusRuntime::with_development(std::move(config), test::profile(), options).value();
  }

  // Takes the task by value and moves it on, then blocks until there is a result, so tests can
  // call the asynchronous runtime one step after another.
  template <class T>
  T run(platform::Task<T> task) {
    return testing::run_task(std::move(task));
  }

  // The instance the plan makes, edited, stored in the stand-in as found.
  void put_instance(const std::function<void(Instance&)>& edit, std::uint16_t status = 102) {
    // Starting from the runtime's own plan gives an instance that passes the ownership and request
    // checks. The edit then breaks exactly the one property a test is about, and an empty edit
    // leaves a matching instance.
    Instance instance = testing::instance_of(runtime.plan(workspace).value(), status);
    edit(instance);
    standin.control(R"({"cmd":"put","kind":"instance","name":"default/)" + instance.name +
                    R"(","value":)" + json::to_json(instance_json(instance)) + "}");
  }

  // Gives method and path in the order sent. Polling requests are left out because their number
  // depends on timing.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : standin.requests_without_polls()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Keeps what is not a GET, so an empty list proves that a call only read.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& r : standin.requests_without_polls()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  testing::IncusStandin standin;
  IncusRuntime runtime;
  core::Workspace workspace = test::workspace();
  core::WorkspaceId id = workspace.id();
  std::string path = instance_path(workspace.id());
};

// Walks one instance through absent, stopped, running and stopped again. Each change is followed
// by a repeat of the same call, which must succeed without a further write, since a retried call
// may find its work already done.
TEST_F(IncusRuntimeTest, ProvisionSendsThePlanOnceAndTheLifecycleRunsInOrder) {
  EXPECT_EQ(outcome(run(runtime.inspect(workspace))), "ok");
  EXPECT_EQ(run(runtime.inspect(workspace)).value(), MachineState::Absent);
  standin.clear_log();

  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  const auto requests = standin.requests_without_polls();
  // The first GET finds nothing, the POST creates, and the last GET checks what was really made
  // instead of relying on the reply.
  ASSERT_EQ(lines(), (std::vector<std::string>{"GET " + path, "POST /1.0/instances", "GET " + path}));
  EXPECT_EQ(requests[1].query, "project=default");
  EXPECT_EQ(requests[1].body, sorted_json(runtime.plan(workspace).value()).value());
  // The fingerprint travels inside the request, so a later look-up can tell whether the instance
  // came from this same request.
  EXPECT_NE(requests[1].body.find(runtime.request_fingerprint(workspace).value()), std::string::npos);

  standin.clear_log();
  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  // With a matching instance in place, a single look-up settles the call.
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET " + path}));
  EXPECT_EQ(run(runtime.inspect(workspace)).value(), MachineState::Stopped);

  standin.clear_log();
  ASSERT_EQ(outcome(run(runtime.start(id))), "ok");
  const auto started = standin.requests_without_polls();
  // After the PUT the state is read back, so start succeeds on the reported state and not on the
  // accepted request alone.
  ASSERT_EQ(lines(), (std::vector<std::string>{"GET " + path, "PUT " + path + "/state", "GET " + path + "/state"}));
  EXPECT_EQ(started[1].body, start_body);
  EXPECT_EQ(run(runtime.inspect(workspace)).value(), MachineState::Running);

  standin.clear_log();
  ASSERT_EQ(outcome(run(runtime.start(id))), "ok");
  // The size asked for is the one the instance already has, the only kind of resize that succeeds;
  // another size is refused in PowerChangesAreCheckedAndMissingInstancesReported.
  ASSERT_EQ(outcome(run(runtime.resize(id, {2, 4096, 20}))), "ok");
  EXPECT_EQ(changes(), std::vector<std::string>{});

  ASSERT_EQ(outcome(run(runtime.stop(id))), "ok");
  EXPECT_EQ(standin.requests_without_polls().back().path, path + "/state");
  EXPECT_EQ(run(runtime.inspect(workspace)).value(), MachineState::Stopped);
  standin.clear_log();
  ASSERT_EQ(outcome(run(runtime.stop(id))), "ok");
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// Removing a running instance takes six requests: look up, stop, confirm the stop, look up again,
// delete, and look up once more to see it gone. The second look-up means the deletion acts on a
// fresh reading, not on the one from before the stop.
TEST_F(IncusRuntimeTest, DeleteStopsFirstThenDeletesAndSeesItGone) {
  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  ASSERT_EQ(outcome(run(runtime.start(id))), "ok");
  standin.clear_log();

  ASSERT_EQ(outcome(run(runtime.remove(id))), "ok");
  const auto requests = standin.requests_without_polls();
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET " + path, "PUT " + path + "/state", "GET " + path + "/state",
                                               "GET " + path, "DELETE " + path, "GET " + path}));
  EXPECT_EQ(requests[1].body, stop_body);
  EXPECT_EQ(run(runtime.inspect(workspace)).value(), MachineState::Absent);

  // This runtime has begun the deletion: it makes and starts nothing again.
  const std::string deleted = "workspace " + shown + " has irreversible deletion intent";
  standin.clear_log();
  EXPECT_EQ(outcome(run(runtime.provision(workspace))), deleted + " @1");
  EXPECT_EQ(outcome(run(runtime.start(id))), deleted + " @2");
  // A repeated removal still succeeds, because the instance being absent is the result asked for.
  // Only calls that would bring it back are refused.
  EXPECT_EQ(outcome(run(runtime.remove(id))), "ok");
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// Removing what is not there succeeds and still records the intent to delete. The following
// provision is therefore refused with no POST, so a late provisioning attempt cannot recreate the
// instance.
TEST_F(IncusRuntimeTest, DeletionOfAnAbsentInstanceStillFencesTheRuntime) {
  ASSERT_EQ(outcome(run(runtime.remove(id))), "ok");
  EXPECT_EQ(error_of(run(runtime.provision(workspace))).operation(), RuntimeOperation::Provision);
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// The attempt drives a Workspace whose deletion was requested with the
// Workspace rebuilt as desired Running: inspecting it as Deleted would fail
// in the plan. Both halves are pinned here.
TEST_F(IncusRuntimeTest, WorkspaceDesiredDeletedIsStoppedAndDeleted) {
  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  ASSERT_EQ(outcome(run(runtime.start(id))), "ok");

  service::WorkspaceRecord record;
  record.spec.id = id;
  record.spec.project_id = workspace.project_id();
  record.spec.name = workspace.name();
  record.spec.source = core::ProjectSource{core::GitSource{"https://example.com/r.git", {}, {}}};
  record.spec.resources = workspace.resources();
  record.spec.user_keys = {std::string(calderix::test::canonical_1)};
  // The record asks for deletion, yet the Workspace built from it says Running, because the plan
  // needed for inspection cannot be made for a deleted one.
  record.desired_state = core::WorkspaceDesiredState::Deleted;
  auto built = service::execution_workspace(record);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->desired_state(), core::WorkspaceDesiredState::Running);

  // The state is changed on a copy, as the Running version is still needed for the inspections
  // below.
  auto as_requested = *built;
  ASSERT_TRUE(as_requested.request_state(core::WorkspaceDesiredState::Deleted).has_value());
  EXPECT_EQ(outcome(run(runtime.inspect(as_requested))),
            "workspace " + shown + " has irreversible deletion intent @0");

  EXPECT_EQ(run(runtime.inspect(*built)).value(), MachineState::Running);
  standin.clear_log();
  ASSERT_EQ(outcome(run(runtime.remove(id))), "ok");
  // No provisioning or start appears between these two, although the Workspace handed to inspect
  // is desired Running.
  EXPECT_EQ(changes(), (std::vector<std::string>{"PUT " + path + "/state", "DELETE " + path}));
  EXPECT_EQ(run(runtime.inspect(*built)).value(), MachineState::Absent);
}

TEST_F(IncusRuntimeTest, NeverTouchesAForeignOrEditedInstance) {
  const std::string ownership = "workspace " + shown + " has a conflicting or unowned Incus instance";
  const std::string request = "workspace " + shown + " conflicts with its original provisioning request";
  const core::ProjectSource source{core::GitSource{"https://example.com/r.git", {}, {}}};

  // Another workspace id under the expected name makes the instance foreign. Each operation tried
  // here must refuse it, and the differing numbers show that each reports itself.
  put_instance([](Instance& i) { i.config["user.calderix.workspace-id"] = core::WorkspaceId::generate().to_string(); },
               103);
  standin.clear_log();
  EXPECT_EQ(outcome(run(runtime.inspect(workspace))), ownership + " @0");
  EXPECT_EQ(outcome(run(runtime.provision(workspace))), ownership + " @1");
  EXPECT_EQ(outcome(run(runtime.start(id))), ownership + " @2");
  EXPECT_EQ(outcome(run(runtime.configure(workspace, source))), ownership + " @3");
  EXPECT_EQ(outcome(run(runtime.stop(id))), ownership + " @6");
  EXPECT_EQ(outcome(run(runtime.remove(id))), ownership + " @7");
  EXPECT_EQ(outcome(run(runtime.resize(id, {2, 4096, 20}))), ownership + " @8");
  EXPECT_EQ(changes(), std::vector<std::string>{});
  // A refused deletion leaves the runtime free to act for the Workspace.
  EXPECT_EQ(outcome(run(runtime.provision(workspace))), ownership + " @1");

  // Here the ownership mark still matches and only the memory limit differs from the plan, so the
  // error speaks of the request instead of the owner. It replaces the foreign instance, since the
  // name is the same.
  put_instance([](Instance& i) { i.config["limits.memory"] = "8192MiB"; }, 103);
  standin.clear_log();
  EXPECT_EQ(outcome(run(runtime.inspect(workspace))), request + " @0");
  EXPECT_EQ(outcome(run(runtime.provision(workspace))), request + " @1");
  EXPECT_EQ(outcome(run(runtime.configure(workspace, source))), request + " @3");
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// Covers the race in which another call creates the instance between this call's look-up and its
// POST. A 409 is not taken as failure by itself: the instance is read again and judged like one
// found at first.
TEST_F(IncusRuntimeTest, ProvisionMeetingAnInstanceMadeMeanwhile) {
  const std::string conflict = R"({"method":"POST","path":"/1.0/instances","status":409,)"
                               R"("json":{"type":"error","error":"exists","error_code":409}})";
  put_instance([](Instance&) {});
  standin.fault(conflict);
  // The instance exists by the time the POST is refused: found first, so no
  // POST at all.
  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  EXPECT_EQ(changes(), std::vector<std::string>{});

  // The look-up misses it, the POST is refused: what exists decides.
  standin.control(R"({"cmd":"clear_faults"})");
  // Both rounds send the same requests: the look-up gets a scripted 404, the POST gets 409, and
  // the next GET must reach the stored instance. The 404 therefore has to be used up by the first
  // look-up. With the planned limits.cpu the result is ok; with "3" it is a conflict.
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching);
    put_instance([&](Instance& i) {
      if (!matching) i.config["limits.cpu"] = "3";
    });
    standin.fault(R"({"method":"GET","path":")" + path +
                  R"(","status":404,"json":{"type":"error","error":"not found","error_code":404}})");
    standin.fault(conflict);
    EXPECT_EQ(outcome(run(runtime.provision(workspace))),
              matching ? "ok"
                       : "workspace " + shown + " conflicts with its original provisioning request @1");
  }
}

// No instance is stored in this test, so "Absent" means that the operation list did not concern
// this Workspace and the look-up went ahead. "Transitioning" means that an unfinished operation
// may be working on it.
TEST_F(IncusRuntimeTest, InspectReadsUnfinishedOperationsFirst) {
  const std::string name = instance_name(id);
  struct Case {
    std::string label;
    std::string metadata;
    std::string expected;
  };
  const std::string invalid = "Incus returned an invalid protocol response @0";
  // An operation counts when one of its resources names this instance, whether by plain path,
  // virtual machine path, absolute URL or path with a query. One that lists no resources also
  // counts, since it cannot be ruled out, unless its class is token. Finished ones are skipped,
  // and a malformed list is an error instead of being read as empty.
  const Case cases[] = {
      {"instance with a project query",
       R"({"running":[{"class":"task","status_code":103,"resources":{"instances":["/1.0/instances/)" + name +
           R"(?project=default"]}}]})",
       "Transitioning"},
      {"virtual machine path", R"({"running":[{"status_code":103,"resources":{"x":["/1.0/virtual-machines/)" +
                                   name + R"("]}}]})",
       "Transitioning"},
      {"absolute URL", R"({"running":[{"status_code":103,"resources":{"x":["http://unix.socket/1.0/instances/)" +
                           name + R"("]}}]})",
       "Transitioning"},
      {"another instance", R"({"running":[{"status_code":103,"resources":{"x":["/1.0/instances/other"]}}]})",
       "Absent"},
      {"token ignored", R"({"running":[{"class":"token","status_code":103}]})", "Absent"},
      {"no resources", R"({"running":[{"class":"task","status_code":103}]})", "Transitioning"},
      {"empty resources", R"({"running":[{"status_code":105,"resources":{}}]})", "Transitioning"},
      {"finished ones ignored",
       R"({"success":[{"status_code":200}],"failure":[{"status_code":400},{"status_code":401}]})", "Absent"},
      {"metadata null", "null", invalid},
      {"group not an array", R"({"running":{}})", invalid},
      {"status code missing", R"({"running":[{"class":"task"}]})", invalid},
      {"resource not a string", R"({"running":[{"status_code":103,"resources":{"x":[1]}}]})", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    standin.fault(R"({"method":"GET","path":"/1.0/operations","json":{"type":"sync","status_code":200,"metadata":)" +
                  c.metadata + "}}");
    standin.clear_log();
    auto result = run(runtime.inspect(workspace));
    if (!result) {
      EXPECT_EQ(outcome(result), c.expected);
      continue;
    }
    // Indexed by the numeric value of MachineState, so the names must keep the order of that enum.
    const char* names[] = {"Absent", "Stopped", "Running", "Transitioning"};
    EXPECT_EQ(names[static_cast<int>(*result)], c.expected);
    if (c.expected == "Transitioning") {
      // One request means the answer came from the operation list alone, without looking up the
      // instance.
      EXPECT_EQ(lines().size(), 1u);
    }
  }
}

TEST_F(IncusRuntimeTest, InstanceStatusCodes) {
  struct Case {
    std::uint16_t status;
    std::string expected;
  };
  const std::string unsupported = "workspace " + shown + " has unsupported machine state ";
  // Five codes besides stopped and running are reported as transitional. 110 and 112 are refused
  // with the number in the message, so an unexpected state is not mistaken for one that will pass.
  const Case cases[] = {{102, "Stopped"}, {103, "Running"}, {101, "Transitioning"}, {106, "Transitioning"},
                        {107, "Transitioning"}, {109, "Transitioning"}, {111, "Transitioning"}, {110, unsupported + "110 @0"},
                        {112, unsupported + "112 @0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    put_instance([](Instance&) {}, c.status);
    auto result = run(runtime.inspect(workspace));
    const char* names[] = {"Absent", "Stopped", "Running", "Transitioning"};
    // The first branch is made a std::string so that both sides of the conditional have one type.
    EXPECT_EQ(result ? std::string(names[static_cast<int>(*result)]) : outcome(result), c.expected);
  }
  put_instance([](Instance&) {}, 107);
  // A state that inspect reports as transitional is still refused by start and remove, which need
  // a settled instance to act on.
  EXPECT_EQ(outcome(run(runtime.start(id))), unsupported + "107 @2");
  EXPECT_EQ(outcome(run(runtime.remove(id))), unsupported + "107 @7");
}

TEST_F(IncusRuntimeTest, PowerChangesAreCheckedAndMissingInstancesReported) {
  const std::string not_found = "workspace " + shown + " not found";
  EXPECT_EQ(outcome(run(runtime.start(id))), not_found + " @2");
  EXPECT_EQ(outcome(run(runtime.resize(id, {2, 4096, 20}))), not_found + " @8");
  // Stopping a missing instance succeeds, as nothing is running, while start and resize need one
  // and report it as not found.
  EXPECT_EQ(outcome(run(runtime.stop(id))), "ok");

  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  // The PUT is accepted, but the state read back says 102, so start has to fail although the
  // server raised no error.
  standin.fault(R"({"method":"GET","path":")" + path +
                R"(/state","json":{"type":"sync","status_code":200,"metadata":{"status_code":102}}})");
  EXPECT_EQ(outcome(run(runtime.start(id))),
            "workspace " + shown + " has unsupported machine state 102 @2");

  standin.clear_log();
  EXPECT_EQ(outcome(run(runtime.resize(id, {2, 4097, 20}))),
            "unsupported Incus spike operation: resource changes; provision a correctly sized VM instead @8");
  auto invalid = run(runtime.resize(id, {0, 4096, 20}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), runtime::WorkspaceRuntimeError::Kind::Core);
  // Only the resize to 4097 looked up the instance. The one with a zero was refused as an invalid
  // value before any request went out, so the log holds a single GET.
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET " + path}));
}

TEST_F(IncusRuntimeTest, ConfigureChecksBeforeTalkingToIncus) {
  auto plain = make(false);
  const core::ProjectSource source{core::GitSource{"https://example.com/r.git", {}, {}}};
  using ErrorKind = runtime::WorkspaceRuntimeError::Kind;
  EXPECT_EQ(error_of(run(plain.readiness(id))).kind(), ErrorKind::NoDevelopmentProfile);
  EXPECT_EQ(error_of(run(plain.access(id))).kind(), ErrorKind::NoDevelopmentProfile);
  auto unconfigured = run(plain.configure(workspace, source));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().kind(), ErrorKind::NoDevelopmentProfile);
  EXPECT_EQ(unconfigured.error().workspace_id(), id);

  // The last argument leaves this Workspace without a source requirement, so handing configure a
  // source is a mismatch.
  const auto no_source = test::workspace({2, 4096, 20}, false, false);
  EXPECT_EQ(outcome(run(runtime.configure(no_source, source))),
            "invalid Incus configuration: captured source does not match workspace requirements @3");
  // None of the refusals so far reached the server, which shows that they are decided before any
  // traffic.
  EXPECT_EQ(lines(), std::vector<std::string>{});

  // A provisioned, stopped Workspace is started and handed its guest plan.
  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  EXPECT_EQ(outcome(run(runtime.configure(workspace, source))), "ok");
  // The log was not cleared, so the POST from provisioning comes first. Then configure starts the
  // stopped instance and runs three commands in the guest.
  EXPECT_EQ(changes(), (std::vector<std::string>{"POST /1.0/instances", "PUT " + path + "/state",
                                                 "POST " + path + "/exec", "POST " + path + "/exec",
                                                 "POST " + path + "/exec"}));
}

TEST_F(IncusRuntimeTest, WaitsForARunningInstanceBeforeConfiguration) {
  ASSERT_EQ(outcome(run(runtime.provision(workspace))), "ok");
  // Reported as starting three times, then the stopped instance is started.
  put_instance([](Instance&) {}, 102);
  // Scripts replies that show the instance with status 101, the given number of times. The look-up
  // inside runs while the reply text is still being built, before the fault is set, so it reads
  // the stored instance and copies its other properties unchanged.
  const auto starting = [&](int times) {
    standin.fault(R"({"method":"GET","path":")" + path + R"(","times":)" + std::to_string(times) +
                  R"(,"json":{"type":"sync","status_code":200,"metadata":)" +
                  json::to_json(instance_json([&] {
                    Instance i;
                    auto found = run(runtime.lookup(id)).value();
                    i = *found;
                    i.status_code = 101;
                    return i;
                  }())) +
                  "}}");
  };
  starting(3);
  standin.clear_log();
  // Three looks see 101 and are waited out, the fourth reaches the stored 102, and only then is
  // the single start request sent.
  ASSERT_TRUE(run(runtime.ensure_running_for_configuration(id)).has_value());
  EXPECT_EQ(changes(), (std::vector<std::string>{"PUT " + path + "/state"}));
  EXPECT_EQ(run(runtime.inspect(workspace)).value(), MachineState::Running);

  // With -1 the scripted reply does not run out, so only the limit can end the wait. At one look
  // every 10 ms, the 200 ms limit leaves room for about twenty.
  starting(-1);
  auto impatient = make(true, 200ms);
  auto result = run(impatient.ensure_running_for_configuration(id));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::GuestTimeout);
}

}  // namespace
}  // namespace calderix::incus

// The whole road of one Workspace on Incus, through the real reconciler, the
// real runtime factory and the real store, against the stand-in Incus: from
// the binding frozen at creation to a Ready machine reached over SSH, then
// stopped and deleted; and never a change to an instance the Workspace does
// not own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "calderixd/road_fixture.hpp"
#include "core/ssh.hpp"
#include "platform/text.hpp"
#include "incus/members.hpp"
#include "reconcile/fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ssh.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using core::WorkspaceDesiredState;
using service::Command;
using service::Phase;

const std::string stop_body = R"({"action":"stop","force":false,"stateful":false,"timeout":120})";
const std::string start_body = R"({"action":"start","force":false,"stateful":false,"timeout":120})";
// The remote command of the SSH probe: the login is the developer and can
// write its home.
const std::string account_test = R"cmd(test "$(id -un)" = calderix && test -w /home/calderix)cmd";

std::optional<core::ProjectSource> road_source() {
  return core::ProjectSource{
      core::GitSource{"https://example.test/repo.git", core::GitReference::branch("main"), core::GitProvider{}}};
}

const json::Value& at(const json::Value& v, std::string_view key) {
  const auto* found = incus::member(v, key);
  if (!found) throw std::runtime_error("no member " + std::string(key));
  return *found;
}

std::string text(const json::Value& v, std::string_view key) {
  const auto* s = at(v, key).if_string();
  return s ? *s : std::string();
}

// A guest command as the road shows it: the probe phase, the configure and
// account-check scripts by name, other commands as their arguments.
std::string command_line(const json::Value& command) {
  std::vector<std::string> argv;
  for (const auto& a : *command.if_array()) argv.push_back(*a.if_string());
  if (argv.size() == 9 && argv[0] == "/usr/sbin/runuser") return "probe " + argv[7];
  if (argv.size() == 6 && argv[0] == "/usr/bin/python3") return "configure";
  if (argv.size() == 3 && argv[0] == "/usr/bin/python3") return "account check";
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The real ssh-keygen's fingerprint of a public key file.
std::string keygen_fingerprint(const fs::path& public_key) {
  const std::string command = "ssh-keygen -l -E sha256 -f " + public_key.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::array<char, 512> buffer{};
  std::string out;
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  const auto first = out.find(' ');
  return out.substr(first + 1, out.find(' ', first + 1) - first - 1);
}

class RoadTest : public ::testing::Test {
 protected:
  RoadTest() { node.repository = repo; }

  // The requests other than reads, as "METHOD path", guest commands by
  // what they run.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& r : standin.requests_without_polls()) {
      if (r.method == "GET") continue;
      if (r.path.ends_with("/exec")) {
        out.push_back("exec " + command_line(at(*json::parse(r.body), "command")));
      } else {
        out.push_back(r.method + " " + r.path);
      }
    }
    return out;
  }

  // The phases and allocations recorded since the last look.
  std::string phases() {
    auto text = progress_text(repo->sent_of<Command::RecordAllocation>());
    repo->clear();
    return text;
  }

  std::string put_body() {
    for (const auto& r : standin.requests_without_polls()) {
      if (r.method == "PUT") return r.body;
    }
    return {};
  }

  // The stand-in's instance of the Workspace, as stored.
  json::Value instance(const core::WorkspaceId& id) {
    return at(at(standin.state(), "instances"), "default/" + incus::instance_name(id));
  }

  // Stores the instance again after `edit`.
  void edit_instance(const core::WorkspaceId& id, const std::function<void(json::Value& config)>& edit) {
    auto value = instance(id);
    edit(*incus::member(value, "config"));
    standin.control(R"({"cmd":"put","kind":"instance","name":"default/)" + incus::instance_name(id) +
                    R"(","value":)" + json::to_json(value) + "}");
  }

  // A new Workspace driven to Ready; the logs start afresh.
  service::WorkspaceSpec ready_workspace() {
    auto spec = node.create_workspace(node.create_project(road_source()), road_source());
    EXPECT_TRUE(node.run_once());
    EXPECT_EQ(node.workspace(spec.id).observed_state(), Phase::Ready);
    standin.clear_log();
    repo->clear();
    return spec;
  }

  TempDir dir;
  IncusStandin standin;
  TestSsh ssh{standin};
  IncusNode node{dir / "state", standin.socket_path()};
  std::shared_ptr<RecordingStore> repo = std::make_shared<RecordingStore>(node.store);
};

TEST_F(RoadTest, FromPrepareToReadyThenStoppedThenDeleted) {
  const auto project = node.create_project(road_source());
  const auto spec = node.create_workspace(project, road_source());
  const auto id = spec.id;
  const auto created = node.workspace(id);
  const auto operation = *node.work(id).operation_id;
  const std::string path = incus::instance_path(id);

  // The binding the factory froze rebuilds the runtime whose plan the
  // request fingerprint names.
  EXPECT_EQ(created.binding.backend, "incus");
  EXPECT_EQ(created.binding.credential_id, node.credential.id);
  EXPECT_TRUE(platform::text::is_lower_hex(created.binding.request_sha256, 64));
  auto runtime = node.factory->runtime(spec, *daemon::decode_frozen(created.binding.config), node.credential.id);
  ASSERT_TRUE(runtime.has_value());
  const auto workspace = service::execution_workspace(created).value();
  EXPECT_EQ(runtime->request_fingerprint(workspace).value(), created.binding.request_sha256);

  ASSERT_TRUE(node.run_once());
  const auto ready = node.workspace(id);
  ASSERT_EQ(ready.observed_state(), Phase::Ready)
      << (ready.observation && ready.observation->failure ? ready.observation->failure->code : "");
  EXPECT_EQ(node.operation(operation).state, service::OperationState::Succeeded);
  EXPECT_EQ(phases(), "Observe:U Provision:R Observe:R Start:C Observe:C Configure:C Readiness:C Access:C");

  // Provisioned with the exact plan bytes, started, configured, probed.
  const auto requests = standin.requests_without_polls();
  const auto create = std::find_if(requests.begin(), requests.end(),
                                   [](const IncusRequest& r) { return r.method == "POST" && r.path == "/1.0/instances"; });
  ASSERT_NE(create, requests.end());
  EXPECT_EQ(create->body, incus::sorted_json(runtime->plan(workspace).value()).value());
  EXPECT_NE(create->body.find(R"("user.calderix.request-sha256":")" + created.binding.request_sha256 + '"'),
            std::string::npos);
  const std::vector<std::string> probes = {"exec probe filesystem", "exec probe git", "exec probe development",
                                           "exec probe agent", "exec probe vscode", "exec account check"};
  std::vector<std::string> road = {"POST /1.0/instances", "PUT " + path + "/state", "exec /usr/bin/true",
                                   "exec /usr/bin/cloud-init status --wait", "exec configure"};
  // Readiness and access each make the whole observation.
  road.insert(road.end(), probes.begin(), probes.end());
  road.insert(road.end(), probes.begin(), probes.end());
  EXPECT_EQ(changes(), road);
  EXPECT_EQ(put_body(), start_body);

  // The guest's configuration names this Workspace's request.
  for (const auto& r : requests) {
    if (!r.path.ends_with("/exec")) continue;
    const auto body = *json::parse(r.body);
    if (command_line(at(body, "command")) != "configure") continue;
    const auto& argv = *at(body, "command").if_array();
    const auto plan = *json::parse(*argv[3].if_string());
    EXPECT_EQ(text(plan, "request"), created.binding.request_sha256);
    EXPECT_EQ(text(plan, "path"), "/home/calderix/workspace/" + project.to_string());
  }

  // Access: the guest's IPv4 address, its pinned host key as the real
  // ssh-keygen fingerprints it, and the VS Code URI to the checkout.
  ASSERT_TRUE(ready.observation->access && ready.observation->capabilities);
  const auto& access = *ready.observation->access;
  const auto host_key = fs::path(text(instance(id), "host_key") + ".pub");
  EXPECT_TRUE(access.hostname.starts_with("10.77.0.")) << access.hostname;
  EXPECT_EQ(access.ssh.user, "calderix");
  EXPECT_EQ(access.ssh.port, 22);
  EXPECT_EQ(access.ssh.host_key_fingerprint, keygen_fingerprint(host_key));
  EXPECT_EQ(access.ssh.host_key_fingerprint.value_or("").size(), 50u);
  EXPECT_EQ(access.vscode_remote_uri,
            "vscode-remote://ssh-remote+calderix@" + access.hostname + "/home/calderix/workspace/" + project.to_string());
  const auto& capabilities = *ready.observation->capabilities;
  EXPECT_TRUE(capabilities.persistent_filesystem_ready && capabilities.source_ready && capabilities.ssh_ready &&
              capabilities.vscode_remote_ready && capabilities.git_ready && capabilities.development_tools_ready &&
              capabilities.agent_tools_ready);
  EXPECT_FALSE(capabilities.docker_ready);
  EXPECT_TRUE(node.freshness->is_fresh(ready, node.boot));

  // SSH: the developer at that address logged in with the node's probe key
  // (one the guest authorised), and exactly the guest's host key pinned.
  std::ifstream key_file(host_key);
  std::string key_line;
  std::getline(key_file, key_line);
  const auto canonical = core::canonical_ssh_public_key(key_line).value();
  const auto runs = ssh.runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    EXPECT_EQ(text(run, "verdict"), "login");
    const auto& argv = *at(run, "argv").if_array();
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(text(run, "known_hosts_text"), access.hostname + " " + canonical + "\n");
    EXPECT_EQ(*argv[argv.size() - 4].if_string(), "-i");
    EXPECT_EQ(*argv[argv.size() - 3].if_string(), node.factory->credentials().path(node.credential.id).string());
    EXPECT_EQ(*argv[argv.size() - 2].if_string(), "calderix@" + access.hostname);
    EXPECT_EQ(*argv.back().if_string(), account_test);
  }

  // Stopped: one stop request.
  standin.clear_log();
  const auto stop = node.set_desired(id, WorkspaceDesiredState::Stopped);
  ASSERT_TRUE(node.run_once());
  EXPECT_EQ(node.workspace(id).observed_state(), Phase::Stopped);
  EXPECT_EQ(node.operation(stop).state, service::OperationState::Succeeded);
  EXPECT_EQ(phases(), "Observe:C Stop:C Observe:C");
  EXPECT_EQ(changes(), std::vector<std::string>{"PUT " + path + "/state"});
  EXPECT_EQ(put_body(), stop_body);
  EXPECT_FALSE(node.freshness->is_fresh(node.workspace(id), node.boot));

  // Deleted: the stopped instance is deleted and then found gone.
  standin.clear_log();
  const auto removal = node.set_desired(id, WorkspaceDesiredState::Deleted);
  ASSERT_TRUE(node.run_once());
  EXPECT_EQ(node.workspace(id).observed_state(), Phase::Deleted);
  EXPECT_EQ(node.operation(removal).state, service::OperationState::Succeeded);
  EXPECT_EQ(phases(), "Observe:C Delete:C Observe:C");
  EXPECT_EQ(changes(), std::vector<std::string>{"DELETE " + path});
  const auto after = standin.requests_without_polls();
  EXPECT_EQ(after.back().method + " " + after.back().path, "GET " + path);
  EXPECT_EQ(incus::member(at(standin.state(), "instances"), "default/" + incus::instance_name(id)), nullptr);
  EXPECT_FALSE(testing::run_task(runtime->lookup(id)).value().has_value());

  // Nothing is left to do.
  EXPECT_FALSE(node.run_once());
}

// The attempt rebuilds the Workspace as desired Running whatever was asked,
// so a deletion goes through the plan's checks; the runtime stops the
// running machine before it deletes it.
TEST_F(RoadTest, ARunningWorkspaceDesiredDeletedIsStoppedThenDeleted) {
  const auto spec = ready_workspace();
  const std::string path = incus::instance_path(spec.id);

  const auto removal = node.set_desired(spec.id, WorkspaceDesiredState::Deleted);
  ASSERT_TRUE(node.run_once());
  const auto deleted = node.workspace(spec.id);
  ASSERT_EQ(deleted.observed_state(), Phase::Deleted)
      << (deleted.observation && deleted.observation->failure ? deleted.observation->failure->code : "");
  EXPECT_EQ(node.operation(removal).state, service::OperationState::Succeeded);
  EXPECT_EQ(phases(), "Observe:C Delete:C Observe:C");
  EXPECT_EQ(changes(), (std::vector<std::string>{"PUT " + path + "/state", "DELETE " + path}));
  EXPECT_EQ(put_body(), stop_body);
  const auto requests = standin.requests_without_polls();
  EXPECT_EQ(requests.back().method + " " + requests.back().path, "GET " + path);
  EXPECT_EQ(incus::member(at(standin.state(), "instances"), "default/" + incus::instance_name(spec.id)), nullptr);
}

// An instance under the Workspace's name that is not its own, or not made
// from its request, is reported and left alone: whatever is asked, not one
// request that would change it.
TEST_F(RoadTest, NeverChangesAnInstanceItDoesNotOwn) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
  };
  const Case cases[] = {
      {"another Workspace's",
       [](json::Value& config) {
         *incus::member(config, "user.calderix.workspace-id") = core::WorkspaceId::generate().to_string();
       }},
      {"limit edited", [](json::Value& config) { *incus::member(config, "limits.memory") = "8192MiB"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spec = ready_workspace();
    edit_instance(spec.id, c.edit);
    for (const auto desired : {WorkspaceDesiredState::Running, WorkspaceDesiredState::Stopped,
                               WorkspaceDesiredState::Deleted}) {
      SCOPED_TRACE(json::name_of(desired));
      standin.clear_log();
      repo->clear();
      if (desired == WorkspaceDesiredState::Running) {
        // The refresh's re-observation of the Ready Workspace.
        ASSERT_TRUE(node.rearm(spec.id));
      } else {
        node.set_desired(spec.id, desired);
      }
      ASSERT_TRUE(node.run_once());
      const auto failed = repo->sent_of<Command::FailWork>();
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].failure.code, "ownership_conflict");
      EXPECT_FALSE(failed[0].retryable);
      EXPECT_EQ(changes(), std::vector<std::string>{});
    }
    EXPECT_TRUE(incus::member(at(standin.state(), "instances"), "default/" + incus::instance_name(spec.id)));
  }
}

}  // namespace
}  // namespace calderix::testing

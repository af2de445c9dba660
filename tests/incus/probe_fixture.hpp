// A configured Workspace guest in the stand-in Incus, to observe: the
// runtime with a development profile whose probe key the test ssh knows,
// the instance provisioned, started and configured, and the guest's
// records in place.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "incus/development.hpp"
#include "incus/plan.hpp"
#include "incus/runtime.hpp"
#include "incus/workspace_fixture.hpp"
#include "service/test_keys.hpp"
#include "support/async.hpp"
#include "support/incus_instance.hpp"
#include "support/incus_standin.hpp"
#include "support/test_ssh.hpp"

namespace calderix::incus::test {

namespace json = platform::json;

// How a call ended: "ok" or the IncusError's display text.
template <class T>
std::string outcome(const IncusResult<T>& result) {
  if (result) return "ok";
  return result.error().message();
}

using testing::instance_of;

class ProbeFixture : public ::testing::Test {
 protected:
  ProbeFixture() : ssh(standin), runtime(make()) {}

  // The limits leave a loaded machine all the time it may need (one login
  // of the test ssh has been seen to take over 20 s on a busy machine): a
  // test of a limit gives its own, for a step that never ends.
  IncusRuntime make(std::chrono::nanoseconds readiness_limit = std::chrono::seconds(600),
                    std::chrono::nanoseconds ssh_limit = std::chrono::seconds(300)) {
    using namespace std::chrono_literals;
    auto config = test::config(standin.socket_path());
    config.request_timeout = 30s;
    config.operation_timeout = 60s;
    RuntimeOptions options;
    options.client.poll_interval = 2ms;
    options.running_poll = 5ms;
    options.agent_limit = 30s;
    options.guest_pause = 5ms;
    options.readiness_limit = readiness_limit;
    options.ssh.limit = ssh_limit;
    auto profile = DevelopmentProfile::make({std::string(calderix::test::key_1)}, ssh.public_key(), ssh.identity());
    return IncusRuntime::with_development(std::move(config), std::move(profile).value(), options).value();
  }

  template <class T>
  T run(platform::Task<T> task) {
    return testing::run_task(std::move(task));
  }

  // Provisioned, started and configured: the stand-in records the guest's
  // configuration as a successful configure script would.
  void configured() {
    ASSERT_TRUE(run(runtime.provision(workspace)).has_value());
    ASSERT_TRUE(run(runtime.configure(workspace, source)).has_value());
  }

  void guest_file(const std::string& guest_path, const std::string& content) {
    const json::Value command = json::Object{{"cmd", "guest_file"},
                                             {"instance", instance_name(id)},
                                             {"path", guest_path},
                                             {"content", content}};
    standin.control(json::to_json(command));
  }

  // The guest's configuration record as the stand-in holds it.
  json::Value configuration() {
    auto text = run(runtime.client().file(path + "/files", "/var/lib/calderix/configuration.json"));
    return json::parse(text.value()).value();
  }

  // The argument lists of the exec requests so far.
  std::vector<std::vector<std::string>> execs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : standin.requests_without_polls()) {
      if (r.method != "POST" || r.path != path + "/exec") continue;
      const json::Value body = json::parse(r.body).value();
      std::vector<std::string> argv;
      for (const auto& m : *body.if_object()) {
        if (m.key != "command") continue;
        for (const auto& a : *m.value.if_array()) argv.push_back(*a.if_string());
      }
      out.push_back(std::move(argv));
    }
    return out;
  }

  testing::IncusStandin standin;
  testing::TestSsh ssh;
  IncusRuntime runtime;
  core::Workspace workspace = test::workspace();
  core::WorkspaceId id = workspace.id();
  std::string path = IncusRuntime::path(id);
  std::optional<core::ProjectSource> source = core::ProjectSource{core::GitSource{"https://example.com/r.git", {}, {}}};
};

}  // namespace calderix::incus::test

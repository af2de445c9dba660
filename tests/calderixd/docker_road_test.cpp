// The Docker side of a serving node, end to end: the daemon runs as its own
// process on an initialised node with the stand-in Docker Engine as its
// Docker socket, and is driven over its API socket only. The image builder is
// the tests' own (calderixd_test_builder): the test puts each built image
// into the stand-in engine itself, labelled for the build the daemon asked
// for, and hands its digest over. Everything else (runtimes, workers, the
// log route) is the daemon's own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/api_client.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "store/sqlite.hpp"
#include "support/docker_standin.hpp"
#include "support/file_damage.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;
namespace fs = std::filesystem;

const std::string commit = "0123456789abcdef0123456789abcdef01234567";

// The string member `key` of a JSON answer, or "" (also for null).
std::string text_of(const HttpAnswer& answer, std::string_view key) { return id_of(answer, key); }

class DockerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "plugins");
    fs::create_directories(builds());
    std::ofstream(tmp / "docker") << "#!/bin/sh\nexit 1\n";
    std::ofstream(tmp / "plugins" / "docker-buildx") << "#!/bin/sh\nexit 1\n";
  }

  fs::path builds() const { return tmp / "builds"; }

  std::map<std::string, std::string> docker_environment() const {
    return {{"CALDERIX_DOCKER_SOCKET", docker.socket_path().native()},
            {"CALDERIX_DOCKER_EXECUTABLE", (tmp / "docker").native()},
            {"CALDERIX_BUILDX_PLUGIN_DIR", (tmp / "plugins").native()},
            {"CALDERIX_TEST_BUILDS", builds().native()}};
  }

  // An initialised node with the Docker backend, served by the daemon with
  // the tests' image builder.
  ServedNode& serve() {
    node_ = std::make_unique<ServedNode>(tmp / "node", incus, docker_environment(), true, CALDERIXD_TEST_BUILDER);
    std::string why;
    EXPECT_TRUE(node_->start(&why)) << why;
    return *node_;
  }

  // Answers every build the daemon has asked for since: an image labelled
  // for it goes into the stand-in engine, and its digest to the builder.
  void answer_builds() {
    for (const auto& entry : fs::directory_iterator(builds())) {
      const fs::path path = entry.path();
      if (path.extension() != ".request") continue;
      const fs::path answer = builds() / path.stem();
      if (fs::exists(answer)) continue;
      const auto order = platform::json::parse(read_text(path));
      ASSERT_TRUE(order.has_value()) << read_text(path);
      const auto label = [&](std::string_view key) { return HttpAnswer::text_of(*order, key); };
      const std::string id = docker.add_image(
          R"({"RepoTags":["calderix/build-)" + label("build_id") + R"(:artifact"],"Cmd":["/app"],"Labels":{)" +
          R"("io.calderix.node-id":")" + label("node_id") + R"(","io.calderix.project-id":")" + label("project_id") +
          R"(","io.calderix.deployment-id":")" + label("deployment_id") + R"(","io.calderix.build-id":")" +
          label("build_id") + R"(","org.opencontainers.image.revision":")" + label("revision") + R"("}})");
      const fs::path part = builds() / (path.stem().native() + ".part-answer");
      std::ofstream(part) << id;
      fs::rename(part, answer);
      ++builds_answered;
    }
  }

  // Polls `target` (answering builds meanwhile) until its state is
  // `expected`; the last answer. Only work that never gets there meets the
  // limit, however loaded the machine.
  HttpAnswer wait_for_state(const std::string& target, const std::string& expected,
                            std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    HttpAnswer answer;
    while (std::chrono::steady_clock::now() < until) {
      answer_builds();
      answer = node_->get(target);
      if (state_of(answer) == expected) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << target << " did not reach " << expected << "\n"
                  << answer.describe() << "\n"
                  << node_->child()->describe();
    return answer;
  }

  std::string project() {
    const auto answer = node_->mutate(
        "POST", "/v1/projects",
        R"({"name":"app","source":{"kind":"git","repository_url":"https://example.com/app.git",)"
        R"("reference":{"kind":"commit","value":")" +
            commit + R"("}}})");
    EXPECT_EQ(answer.status, 201) << answer.describe();
    return text_of(answer, "project_id");
  }

  static std::string deployment_body(const std::string& name, const std::string& config_rest,
                                     std::uint32_t cpu_millis = 500) {
    return R"({"name":")" + name + R"(","revision":")" + commit +
           R"(","recipe":{"context":".","dockerfile":"Dockerfile"},"config":{"name":")" + name +
           R"(","resources":{"cpu_millis":)" + std::to_string(cpu_millis) + R"(,"memory_mb":256},)" + config_rest +
           "}}";
  }

  static std::string service_body(const std::string& name, const std::string& kind, std::uint32_t cpu_millis = 500) {
    return R"({"name":")" + name + R"(","kind":")" + kind + R"(","major_version":)" +
           (kind == "redis" ? "8" : "18") + R"(,"resources":{"cpu_millis":)" + std::to_string(cpu_millis) +
           R"(,"memory_mb":256}})";
  }

  // Changes the desired state at the resource's current generation.
  void set_desired(const std::string& path, const std::string& desired) {
    const auto current = node_->get(path);
    const auto answer = node_->mutate("PUT", path + "/desired-state", R"({"desired_state":")" + desired + R"("})",
                                      {{"if-match", current.header("etag").value_or("")}});
    ASSERT_EQ(answer.status, 202) << answer.describe();
  }

  fs::path database() const { return node_->state() / "state.sqlite3"; }

  // The first column of the first row, as text; "" when there is none.
  std::string scalar_text(std::string_view sql) { return query_text(database(), sql).value_or(""); }

  // Makes the table's root page unreadable, on a node that is not running.
  void damage(const std::string& table) {
    auto db = open_database(database());
    overwrite_root_page(db, database(), table);
  }

  // Polls an operation until it has succeeded; only one that never does
  // meets the limit, however loaded the machine.
  void wait_for_operation(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    HttpAnswer answer;
    while (std::chrono::steady_clock::now() < until) {
      answer = node_->get(path);
      if (text_of(answer, "state") == "Succeeded") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << path << " did not succeed\n" << answer.describe() << "\n" << node_->child()->describe();
  }

  TempDir tmp;
  IncusStandin incus;
  DockerStandin docker;
  std::unique_ptr<ServedNode> node_;
  int builds_answered = 0;
};

TEST_F(DockerRoad, ADeploymentIsBuiltRunsShowsItsLogsAndIsDeleted) {
  ServedNode& node = serve();
  const std::string p = project();
  const std::string volume = platform::Uuid::random_v4().to_string();

  // A CPU share no container can be created with is refused at once.
  const std::string deployments = "/v1/projects/" + p + "/deployments";
  const auto tiny = node.mutate("POST", deployments, deployment_body("tiny", R"("volumes":[])", 9));
  EXPECT_EQ(tiny.status, 422) << tiny.describe();
  EXPECT_EQ(tiny.code(), "invalid_request");

  const auto created = node.mutate(
      "POST", deployments,
      deployment_body("web", R"("volumes":[{"id":")" + volume + R"(","mount_path":"/data","read_only":false}])"));
  ASSERT_EQ(created.status, 202) << created.describe();
  const std::string d = text_of(created, "deployment_id");
  const std::string path = "/v1/deployments/" + d;

  // Not built yet (its build waits for the test): no logs to read.
  const auto early = node.get(path + "/logs");
  EXPECT_EQ(early.status, 503) << early.describe();
  EXPECT_EQ(early.code(), "deployment_logs_unavailable");

  const auto running = wait_for_state(path, "Running");
  EXPECT_EQ(builds_answered, 1);
  EXPECT_NE(running.body.find(R"("artifact":{"build_id":")"), std::string::npos) << running.body;
  wait_for_operation("/v1/deployment-operations/" + text_of(created, "operation_id"));

  // What the daemon made in the engine: the Project network, the volume and
  // a running container on them.
  const std::string container = "calderix-d" + simple(d);
  const auto made = docker.get("container", container);
  ASSERT_FALSE(made.is_null());
  EXPECT_EQ(platform::json::to_json(*member(*member(made, "State"), "Running")), "true");
  EXPECT_FALSE(docker.get("network", "calderix-p" + simple(p)).is_null());
  EXPECT_FALSE(docker.get("volume", "calderix-v" + simple(p) + "-" + simple(volume)).is_null());

  // Its output, through the log route, as bytes.
  docker.set_logs(container, R"([{"stream":1,"data":"hi\n"},{"stream":2,"data":"oops\n"}])");
  const auto logs = node.get(path + "/logs?tail_lines=10");
  ASSERT_EQ(logs.status, 200) << logs.describe();
  EXPECT_EQ(logs.body, R"({"bytes":[104,105,10,111,111,112,115,10],"truncated":false})");
  const auto cut = node.get(path + "/logs?max_bytes=4");
  ASSERT_EQ(cut.status, 200) << cut.describe();
  EXPECT_EQ(cut.body, R"({"bytes":[104,105,10,111],"truncated":true})");
  const auto bounds = node.get(path + "/logs?tail_lines=0");
  EXPECT_EQ(bounds.status, 422) << bounds.describe();
  EXPECT_EQ(bounds.code(), "invalid_request");

  // Stopped, then deleted: the container goes, the volume stays until it is
  // deleted on its own.
  set_desired(path, "Stopped");
  wait_for_state(path, "Stopped");
  EXPECT_EQ(platform::json::to_json(*member(*member(docker.get("container", container), "State"), "Running")), "false");
  set_desired(path, "Deleted");
  wait_for_state(path, "Deleted");
  EXPECT_TRUE(docker.get("container", container).is_null());
  const std::string volume_name = "calderix-v" + simple(p) + "-" + simple(volume);
  EXPECT_FALSE(docker.get("volume", volume_name).is_null());

  const auto deletion = node.mutate("POST", "/v1/projects/" + p + "/volumes/" + volume + "/delete", "{}");
  ASSERT_EQ(deletion.status, 202) << deletion.describe();
  wait_for_operation("/v1/volume-operations/" + text_of(deletion, "operation_id"));
  EXPECT_TRUE(docker.get("volume", volume_name).is_null());
}

TEST_F(DockerRoad, PostgresAndRedisBecomeReadyAndAreDeletedWithTheirData) {
  docker.set(R"({"health":[{"image":"postgres:18-alpine","status":"healthy","after":0},)"
             R"({"image":"redis:8-alpine","status":"healthy","after":0}]})");
  ServedNode& node = serve();
  const std::string p = project();
  const std::string services = "/v1/projects/" + p + "/services";

  const auto tiny = node.mutate("POST", services, service_body("tiny", "redis", 9));
  EXPECT_EQ(tiny.status, 422) << tiny.describe();
  EXPECT_EQ(tiny.code(), "invalid_request");

  for (const std::string kind : {"postgres", "redis"}) {
    SCOPED_TRACE(kind);
    const auto created = node.mutate("POST", services, service_body(kind, kind));
    ASSERT_EQ(created.status, 202) << created.describe();
    const std::string s = text_of(created, "managed_service_id");
    const std::string path = "/v1/services/" + s;
    const auto ready = wait_for_state(path, "Ready");
    const std::string container = "calderix-s" + simple(s);
    const auto made = docker.get("container", container);
    ASSERT_FALSE(made.is_null());
    EXPECT_EQ(HttpAnswer::text_of(*member(made, "Config"), "Image"), kind + (kind == "redis" ? ":8-alpine" : ":18-alpine"));

    set_desired(path, "Deleted");
    wait_for_state(path, "Deleted");
    EXPECT_TRUE(docker.get("container", container).is_null());

    // The data outlives the Service until it is deleted on its own.
    const auto volumes = docker.state();
    std::string data_volume;
    for (const auto& [name, value] : *member(volumes, "volumes")->if_object()) {
      (void)value;
      if (name.starts_with("calderix-v" + simple(p))) data_volume = name;
    }
    ASSERT_FALSE(data_volume.empty()) << platform::json::to_json(volumes);
    const auto deletion = node.mutate("POST", path + "/data/delete", "{}");
    ASSERT_EQ(deletion.status, 202) << deletion.describe();
    wait_for_operation("/v1/volume-operations/" + text_of(deletion, "operation_id"));
    EXPECT_TRUE(docker.get("volume", data_volume).is_null());
  }
}

// A page SQLite cannot read under the Services' records, met by a
// Deployment's attempt where it looks up the Service it is bound to: the
// Deployment worker pauses and says so, and the Deployment is neither failed
// nor charged an attempt for the node's own fault.
TEST_F(DockerRoad, DamageMetByADeploymentAttemptPausesTheWorkerAndFailsNothing) {
  docker.set(R"({"health":[{"image":"postgres:18-alpine","status":"healthy","after":0}]})");
  ServedNode& node = serve();
  const std::string p = project();
  const auto service = node.mutate("POST", "/v1/projects/" + p + "/services", service_body("db", "postgres"));
  ASSERT_EQ(service.status, 202) << service.describe();
  const std::string s = text_of(service, "managed_service_id");
  wait_for_state("/v1/services/" + s, "Ready");
  const auto created = node.mutate(
      "POST", "/v1/projects/" + p + "/deployments",
      deployment_body("web", R"("volumes":[],"services":[{"service_id":")" + s +
                                 R"(","environment_variable":"DATABASE_URL"}])"));
  ASSERT_EQ(created.status, 202) << created.describe();
  const std::string d = text_of(created, "deployment_id");

  // Its first attempt has read the Service and asks for its build, which
  // the test leaves unanswered: the node goes down with the work running.
  const auto asked = [&] {
    for (const auto& entry : fs::directory_iterator(builds())) {
      if (entry.path().extension() == ".request") return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!asked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(asked()) << node.child()->describe();
  node.kill();
  damage("managed_services");

  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;
  ASSERT_TRUE(node.child()->wait_for_output(
      "ERROR calderixd::deployment: work paused: the state database is damaged loop=deployments "
      "store_error=corrupt error=\"corrupt: database: sqlite error 11: database disk image is malformed\""))
      << node.child()->describe();
  const auto view = node.get("/v1/deployments/" + d);
  EXPECT_FALSE(state_of(view).starts_with("Failed")) << view.describe();
  node.child()->signal(SIGTERM);
  EXPECT_EQ(node.child()->wait(), 0) << node.child()->describe();
  EXPECT_EQ(lines_with(node.child()->out(), "deployment reconciliation failed"), 0) << node.child()->out();
  EXPECT_EQ(lines_with(node.child()->out(), "work paused: the state database is damaged loop=deployments"), 1)
      << node.child()->out();
  // Claimed once before the node went down, an attempt cut short that
  // counts, and once after, held over the damage since: that attempt, ended
  // by the damage, was given back, so that no later start finds it counted.
  EXPECT_EQ(scalar_text("SELECT attempt||' '||state FROM deployment_work WHERE deployment_id='" + d + "'"),
            "1 running");
}

// Without the buildx plugin the node has no Docker backend, and says nothing
// about it: Deployments, Services and their logs are refused as unavailable.
TEST_F(DockerRoad, WithoutTheBuildxPluginTheNodeServesWorkspacesOnly) {
  fs::remove(tmp / "plugins" / "docker-buildx");
  ServedNode& node = serve();
  const std::string p = project();
  const auto deployment = node.mutate("POST", "/v1/projects/" + p + "/deployments",
                                      deployment_body("web", R"("volumes":[])"));
  EXPECT_EQ(deployment.status, 503) << deployment.describe();
  EXPECT_EQ(deployment.code(), "deployment_backend_unavailable");
  const auto service = node.mutate("POST", "/v1/projects/" + p + "/services", service_body("db", "postgres"));
  EXPECT_EQ(service.code(), "managed_service_backend_unavailable");
  const auto logs = node.get("/v1/deployments/" + platform::Uuid::random_v4().to_string() + "/logs");
  EXPECT_EQ(logs.status, 503);
  EXPECT_EQ(logs.code(), "deployment_backend_unavailable");
  EXPECT_EQ(node.child()->out().find("Docker"), std::string::npos) << node.child()->describe();
  EXPECT_TRUE(docker.requests().empty());
}

}  // namespace
}  // namespace calderix::testing

// The Docker side against the host's real Docker daemon (Debian 12's
// dockerd 20.10 serves Engine API 1.41) rather than the stand-in: the daemon
// runs on private directories for each test, and the node's client reaches
// it through a relay that passes the client's "/v1.53" requests unchanged
// where the daemon serves that version and otherwise speaks the daemon's
// own newest version. What depends on the version spoken is checked against
// it. Where no daemon can run here (not root, not installed, no cgroups), or
// it serves no version the client can use, every test reports itself skipped
// and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "docker/deployment_runtime.hpp"
#include "docker/engine.hpp"
#include "docker/objects.hpp"
#include "support/async.hpp"
#include "support/engine_version_proxy.hpp"
#include "support/leftovers.hpp"
#include "support/real_dockerd.hpp"

namespace calderix::docker {
namespace {

namespace json = platform::json;
using core::DeploymentFailureKind;
using runtime::DeploymentObservation;
using runtime::DeploymentRequest;
using runtime::DeploymentRuntimeError;
using testing::EngineVersionProxy;
using testing::RealDockerd;
using testing::run_task;
using State = DeploymentObservation::State;

constexpr const char* revision_text = "0123456789abcdef0123456789abcdef01234567";

// The image's command: prints one line on each stream, then waits for a
// signal without sending anything anywhere. The trap makes a stop quick: a
// shell that is process 1 of its container ignores SIGTERM otherwise.
constexpr const char* image_command =
    R"(CMD ["/bin/busybox","sh","-c","trap 'exit 0' TERM; echo calderix-stdout; echo calderix-stderr >&2; )"
    R"(/bin/busybox sleep 3600 & wait"])";

// The identities of one Deployment and the request that runs it.
struct Deployment {
  platform::Uuid node = platform::Uuid::random_v4();
  core::ProjectId project = core::ProjectId::generate();
  core::DeploymentId deployment = core::DeploymentId::generate();
  core::BuildId build = core::BuildId::generate();
  core::VolumeId volume = core::VolumeId::generate();
  core::VolumeId cache = core::VolumeId::generate();
  core::ServiceId service = core::ServiceId::generate();

  // The "docker import --change" lines of an image the node's builder could
  // have made for this Deployment: its provenance labels, the command, and
  // /data declared as a volume.
  std::vector<std::string> image_changes() const {
    return {"LABEL io.calderix.node-id=" + node.to_string(),
            "LABEL io.calderix.project-id=" + project.to_string(),
            "LABEL io.calderix.deployment-id=" + deployment.to_string(),
            "LABEL io.calderix.build-id=" + build.to_string(),
            std::string("LABEL org.opencontainers.image.revision=") + revision_text,
            "LABEL io.calderix.request-sha256=" + std::string(64, 'a'),
            "VOLUME /data",
            "ENV PATH=/bin DATABASE_URL=from-the-image",
            image_command};
  }

  DeploymentRequest request(const std::string& image_id, std::uint32_t cpu_millis = 500) const {
    DeploymentRequest r{
        .deployment_id = deployment,
        .project_id = project,
        .config = {.name = "web",
                   .resources = {.cpu_millis = cpu_millis, .memory_mb = 64},
                   .volumes = {{.id = volume, .mount_path = "/data", .read_only = false},
                               {.id = cache, .mount_path = "/cache", .read_only = true}},
                   .services = {{.service_id = service, .environment_variable = "DATABASE_URL"}}},
        .artifact = {.build_id = build,
                     .deployment_id = deployment,
                     .project_id = project,
                     .revision = *core::GitRevision::create(revision_text),
                     .digest = *core::ArtifactDigest::create(image_id)},
        .environment = {*runtime::RuntimeEnvironmentVariable::create("DATABASE_URL", "postgres://db:5432/app")},
    };
    return r;
  }
};

const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> path) {
  return member(value, path);
}

std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* found = at(value, path);
  const auto* text = found ? found->if_string() : nullptr;
  return text ? *text : std::string("<absent>");
}

std::string json_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* found = at(value, path);
  return found ? json::to_json(*found) : std::string("<absent>");
}

// The DockerError inside a runtime failure, and the Engine's own error
// behind it, when there are.
const DockerError* docker_error(const DeploymentRuntimeError& error) {
  return dynamic_cast<const DockerError*>(error.source().get());
}
const EngineError* engine_error(const DeploymentRuntimeError& error) {
  const auto* docker = docker_error(error);
  return docker ? dynamic_cast<const EngineError*>(docker->cause().get()) : nullptr;
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RealDockerd::start();
    if (!started) GTEST_SKIP() << "no real Docker daemon here: " << started.error();
    daemon_ = std::move(*started);
    auto relay = EngineVersionProxy::start(daemon_->scratch("engine.sock"), daemon_->socket_path());
    if (!relay) GTEST_SKIP() << "the daemon serves no version this client can use: " << relay.error();
    proxy_ = std::move(*relay);
  }

  // The version the daemon is spoken to in.
  const std::string& spoken() const { return proxy_->versions().spoken; }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "dockerd log:\n" << daemon_->log_tail() << "\n";
    proxy_.reset();
    daemon_.reset();
  }

  // What the daemon's own inspection says of an object: "docker inspect"
  // of a container, network or volume, as parsed JSON.
  json::Value docker_inspect(const std::string& kind, const std::string& name) const {
    const auto run = daemon_->docker({kind, "inspect", name});
    EXPECT_TRUE(run.ok()) << kind << " " << name << ": " << run.describe();
    auto parsed = json::parse(run.out);
    if (!parsed || !parsed->if_array() || parsed->if_array()->size() != 1) {
      ADD_FAILURE() << "unreadable inspection of " << name << ": " << run.out;
      return {};
    }
    return std::move(parsed->if_array()->front());
  }

  bool exists(const std::string& kind, const std::string& name) const {
    return daemon_->docker({kind, "inspect", name}).ok();
  }

  std::string import(const Deployment& d) const {
    auto id = daemon_->import_busybox(d.image_changes());
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  EngineClient engine() const {
    auto client = EngineClient::make(proxy_->socket_path().string(), std::chrono::seconds(30));
    if (!client) throw std::runtime_error("no Engine client: " + client.error().message());
    return std::move(*client);
  }

  DockerDeploymentRuntime runtime(const Deployment& d, std::uint64_t timeout_seconds = 60) const {
    RuntimeConfig config{
        .socket = proxy_->socket_path().string(), .node_id = d.node, .request_timeout_seconds = timeout_seconds};
    auto made = DockerDeploymentRuntime::create(config);
    if (!made) throw std::runtime_error("no runtime: " + made.error().message());
    return std::move(*made);
  }

  std::unique_ptr<RealDockerd> daemon_;
  std::unique_ptr<EngineVersionProxy> proxy_;
};

// The relay is what makes the daemon answer the client's version at all
// where it serves an older one, and it keeps the framing of several requests
// on one connection.
TEST_F(RealEngine, RelayRewritesTheVersionPrefixOfEveryRequestOnAConnection) {
  const std::string version = "GET /v1.53/version HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  const auto direct = testing::unix_http(daemon_->socket_path(), version);
  if (proxy_->rewrites()) {
    EXPECT_TRUE(direct.starts_with("HTTP/1.1 400")) << direct;
    EXPECT_NE(direct.find("1.53 is too new"), std::string::npos) << direct;
  } else {
    EXPECT_TRUE(direct.starts_with("HTTP/1.1 200")) << direct;
  }

  // The daemon's newest version, as it answers the versioned request too.
  const auto relayed = testing::unix_http(proxy_->socket_path(), version);
  EXPECT_TRUE(relayed.starts_with("HTTP/1.1 200")) << relayed;
  EXPECT_NE(relayed.find(R"("ApiVersion":")" + proxy_->versions().api + '"'), std::string::npos) << relayed;
  EXPECT_EQ(proxy_->rewrites(), spoken() != "1.53");

  // Three requests on one connection: a sized body, a chunked body, then a
  // request without body; each must reach the daemon rewritten and whole.
  const std::string sized = R"({"Name":"relay-sized","Labels":{"t":"1"}})";
  const std::string chunked = R"({"Name":"relay-chunked"})";
  char size_line[16];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", chunked.size() - 5);
  const std::string pipeline =
      "POST /v1.53/volumes/create HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(sized.size()) + "\r\n\r\n" + sized +
      "POST /v1.53/volumes/create HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      size_line + chunked.substr(0, chunked.size() - 5) + "\r\n5\r\n" + chunked.substr(chunked.size() - 5) +
      "\r\n0\r\n\r\n"
      "GET /v1.53/volumes HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  const auto answers = testing::unix_http(proxy_->socket_path(), pipeline);
  std::size_t created = 0;
  for (auto at = answers.find("HTTP/1.1 201"); at != std::string::npos; at = answers.find("HTTP/1.1 201", at + 1)) {
    ++created;
  }
  EXPECT_EQ(created, 2u) << answers;
  EXPECT_NE(answers.find(R"("Name":"relay-sized")"), std::string::npos) << answers;
  EXPECT_NE(answers.find(R"("Name":"relay-chunked")"), std::string::npos) << answers;
  EXPECT_EQ(proxy_->versioned(), 4u);
  EXPECT_EQ(proxy_->requests(), 4u);
}

// A Deployment's whole life on the real daemon: what provisioning creates is
// checked in the daemon's own inspection, then start, logs, restart, stop,
// deletion and the deletion of its volume, in use and then free.
TEST_F(RealEngine, DeploymentLifecycleRunsOnTheRealDaemon) {
  const Deployment d;
  const auto image = import(d);
  ASSERT_FALSE(image.empty());
  auto rt = runtime(d);
  const auto request = d.request(image);
  const auto container = deployment_container_name(d.deployment);
  const auto network = network_name(d.project);
  const auto volume = volume_name(d.project, d.volume);

  auto absent = run_task(rt.inspect(request));
  ASSERT_TRUE(absent.has_value()) << absent.error().describe();
  EXPECT_EQ(absent->state, State::Absent);

  auto provisioned = run_task(rt.provision(request));
  ASSERT_TRUE(provisioned.has_value()) << provisioned.error().describe();

  // The network, the volume and the container as the daemon reports them.
  const auto net = docker_inspect("network", network);
  EXPECT_EQ(text_at(net, {"Driver"}), "bridge");
  EXPECT_EQ(text_at(net, {"Scope"}), "local");
  EXPECT_EQ(json_at(net, {"Internal"}), "false");
  EXPECT_EQ(json_at(net, {"EnableIPv6"}), "false");
  EXPECT_EQ(json_at(net, {"Attachable"}), "false");
  EXPECT_EQ(text_at(net, {"Labels", "io.calderix.node-id"}), d.node.to_string());
  EXPECT_EQ(text_at(net, {"Labels", "io.calderix.project-id"}), d.project.to_string());
  EXPECT_EQ(text_at(net, {"Labels", "io.calderix.role"}), "project-network");
  EXPECT_TRUE(network_matches(net, d.node, d.project));

  const auto vol = docker_inspect("volume", volume);
  EXPECT_EQ(text_at(vol, {"Driver"}), "local");
  EXPECT_EQ(text_at(vol, {"Labels", "io.calderix.volume-id"}), d.volume.to_string());
  EXPECT_EQ(text_at(vol, {"Labels", "io.calderix.role"}), "persistent-data");
  EXPECT_TRUE(rt.verify_volume(*at(vol, {"Name"}), *at(vol, {"Driver"}),
                               at(vol, {"Options"}) ? *at(vol, {"Options"}) : json::Value(), *at(vol, {"Labels"}),
                               d.project, d.volume)
                  .has_value())
      << json::to_json(vol);

  const auto box = docker_inspect("container", container);
  EXPECT_EQ(text_at(box, {"Name"}), "/" + container);
  EXPECT_EQ(text_at(box, {"Image"}), image);
  EXPECT_EQ(text_at(box, {"State", "Status"}), "created");
  EXPECT_EQ(json_at(box, {"HostConfig", "Memory"}), "67108864");
  EXPECT_EQ(json_at(box, {"HostConfig", "MemorySwap"}), "67108864");
  EXPECT_EQ(json_at(box, {"HostConfig", "CpuPeriod"}), "100000");
  EXPECT_EQ(json_at(box, {"HostConfig", "CpuQuota"}), "50000");
  EXPECT_EQ(json_at(box, {"HostConfig", "PidsLimit"}), "256");
  EXPECT_EQ(json_at(box, {"HostConfig", "Privileged"}), "false");
  EXPECT_EQ(json_at(box, {"HostConfig", "CapDrop"}), R"(["ALL"])");
  EXPECT_EQ(json_at(box, {"HostConfig", "CapAdd"}), "null");
  EXPECT_EQ(json_at(box, {"HostConfig", "SecurityOpt"}), R"(["no-new-privileges:true"])");
  EXPECT_EQ(text_at(box, {"HostConfig", "NetworkMode"}), network);
  EXPECT_EQ(json_at(box, {"HostConfig", "PortBindings"}), "null");
  EXPECT_EQ(json_at(box, {"HostConfig", "PublishAllPorts"}), "false");
  EXPECT_EQ(json_at(box, {"HostConfig", "Binds"}), "null");
  // The daemon leaves a false ReadOnly out of its answer.
  const auto* mounts = at(box, {"HostConfig", "Mounts"});
  ASSERT_TRUE(mounts && mounts->if_array() && mounts->if_array()->size() == 2u) << json_at(box, {"HostConfig"});
  const auto& data = mounts->if_array()->front();
  EXPECT_EQ(text_at(data, {"Type"}), "volume");
  EXPECT_EQ(text_at(data, {"Source"}), volume);
  EXPECT_EQ(text_at(data, {"Target"}), "/data");
  EXPECT_EQ(json_at(data, {"ReadOnly"}), "<absent>");
  EXPECT_EQ(json_at(data, {"VolumeOptions", "NoCopy"}), "true");
  const auto& cache = mounts->if_array()->back();
  EXPECT_EQ(text_at(cache, {"Source"}), volume_name(d.project, d.cache));
  EXPECT_EQ(text_at(cache, {"Target"}), "/cache");
  EXPECT_EQ(json_at(cache, {"ReadOnly"}), "true");
  EXPECT_TRUE(mounts_match(mounts, request.config.volumes, request));
  EXPECT_EQ(json_at(box, {"NetworkSettings", "Networks"}).find("\"" + network + "\""), 1u)
      << json_at(box, {"NetworkSettings", "Networks"});
  EXPECT_EQ(at(box, {"NetworkSettings", "Networks"})->if_object()->size(), 1u);
  // The image's environment is merged in; the request's value wins.
  const auto env = json_at(box, {"Config", "Env"});
  EXPECT_NE(env.find("\"DATABASE_URL=postgres://db:5432/app\""), std::string::npos) << env;
  EXPECT_NE(env.find("\"PATH=/bin\""), std::string::npos) << env;
  EXPECT_EQ(env.find("from-the-image"), std::string::npos) << env;
  const auto digest = request_digest(request);
  ASSERT_TRUE(digest.has_value());
  for (const auto& [key, value] : rt.labels(request, *digest)) {
    EXPECT_EQ(text_at(box, {"Config", "Labels", key}), value) << key;
  }
  EXPECT_TRUE(rt.verify_container(request, box).has_value());

  auto created = run_task(rt.inspect(request));
  ASSERT_TRUE(created.has_value()) << created.error().describe();
  EXPECT_EQ(created->state, State::Stopped);
  EXPECT_FALSE(created->incarnation.has_value());

  // Provisioning again finds everything in place and creates nothing.
  auto again = run_task(rt.provision(request));
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(text_at(docker_inspect("container", container), {"Id"}), text_at(box, {"Id"}));

  auto started = run_task(rt.start(request));
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  auto running = run_task(rt.inspect(request));
  ASSERT_TRUE(running.has_value()) << running.error().describe();
  EXPECT_EQ(running->state, State::Running);
  ASSERT_TRUE(running->incarnation.has_value());
  EXPECT_EQ(running->incarnation->text(), text_at(docker_inspect("container", container), {"State", "StartedAt"}));
  // A second start has nothing to do; the daemon would answer 304.
  auto started_again = run_task(rt.start(request));
  EXPECT_TRUE(started_again.has_value()) << started_again.error().describe();

  // Both streams, without frame headers; the command prints at once, but
  // give it a moment (up to a minute on a loaded machine) to be scheduled.
  std::string output;
  for (int i = 0; i < 1200; ++i) {
    auto logs = run_task(rt.logs(request, 65536, 100));
    ASSERT_TRUE(logs.has_value()) << logs.error().describe();
    EXPECT_FALSE(logs->truncated);
    output = logs->bytes;
    if (output.find("calderix-stderr") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(output.find("calderix-stdout\n"), std::string::npos) << output;
  EXPECT_NE(output.find("calderix-stderr\n"), std::string::npos) << output;
  EXPECT_EQ(output.size(), std::string("calderix-stdout\ncalderix-stderr\n").size()) << output;
  auto cut = run_task(rt.logs(request, 5, 100));
  ASSERT_TRUE(cut.has_value()) << cut.error().describe();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->bytes, "calde");
  auto tail = run_task(rt.logs(request, 65536, 1));
  ASSERT_TRUE(tail.has_value()) << tail.error().describe();
  EXPECT_EQ(tail->bytes.find('\n'), tail->bytes.size() - 1) << tail->bytes;

  // A paused container is busy, and a restart of it is refused.
  ASSERT_TRUE(daemon_->docker({"pause", container}).ok());
  auto paused = run_task(rt.inspect(request));
  ASSERT_TRUE(paused.has_value()) << paused.error().describe();
  EXPECT_EQ(paused->state, State::Busy);
  EXPECT_FALSE(paused->incarnation.has_value());
  auto busy = run_task(rt.restart(request, running->incarnation));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), DeploymentRuntimeError::Kind::OperationFailed) << busy.error().describe();
  EXPECT_EQ(busy.error().failure_kind(), DeploymentFailureKind::RuntimeRejected);
  EXPECT_EQ(busy.error().stage(), 7);
  ASSERT_TRUE(daemon_->docker({"unpause", container}).ok());

  // A restart asked for the current start restarts; asked again for the
  // same (now past) start, it does nothing.
  auto restarted = run_task(rt.restart(request, running->incarnation));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().describe();
  auto after_restart = run_task(rt.inspect(request));
  ASSERT_TRUE(after_restart.has_value()) << after_restart.error().describe();
  EXPECT_EQ(after_restart->state, State::Running);
  ASSERT_TRUE(after_restart->incarnation.has_value());
  EXPECT_NE(after_restart->incarnation, running->incarnation);
  auto stale = run_task(rt.restart(request, running->incarnation));
  ASSERT_TRUE(stale.has_value()) << stale.error().describe();
  auto unchanged = run_task(rt.inspect(request));
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->incarnation, after_restart->incarnation);

  auto stopped = run_task(rt.stop(request));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().describe();
  auto after_stop = run_task(rt.inspect(request));
  ASSERT_TRUE(after_stop.has_value()) << after_stop.error().describe();
  EXPECT_EQ(after_stop->state, State::Stopped);
  EXPECT_EQ(after_stop->incarnation, after_restart->incarnation);
  EXPECT_EQ(text_at(docker_inspect("container", container), {"State", "Status"}), "exited");
  auto stopped_again = run_task(rt.stop(request));
  EXPECT_TRUE(stopped_again.has_value()) << stopped_again.error().describe();

  // The stopped container still holds its volume: the daemon refuses.
  auto in_use = run_task(rt.delete_volume(d.project, d.volume));
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error().kind(), DeploymentRuntimeError::Kind::VolumeOperationFailed) << in_use.error().describe();
  EXPECT_EQ(in_use.error().failure_kind(), DeploymentFailureKind::VolumeInUse);
  EXPECT_EQ(in_use.error().stage(), 10);
  ASSERT_NE(docker_error(in_use.error()), nullptr);
  EXPECT_EQ(docker_error(in_use.error())->label(), "volume delete");
  ASSERT_NE(engine_error(in_use.error()), nullptr);
  EXPECT_EQ(engine_error(in_use.error())->status(), 409u) << engine_error(in_use.error())->message();
  EXPECT_TRUE(exists("volume", volume));

  // Deleting runs again on a running container: it is stopped first.
  auto restarted_for_delete = run_task(rt.start(request));
  ASSERT_TRUE(restarted_for_delete.has_value()) << restarted_for_delete.error().describe();
  auto deleted = run_task(rt.remove(request));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().describe();
  EXPECT_FALSE(exists("container", container));
  auto gone = run_task(rt.inspect(request));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->state, State::Absent);
  auto deleted_again = run_task(rt.remove(request));
  EXPECT_TRUE(deleted_again.has_value()) << deleted_again.error().describe();
  for (auto missing : {&DockerDeploymentRuntime::start, &DockerDeploymentRuntime::stop}) {
    auto answer = run_task((rt.*missing)(request));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), DeploymentRuntimeError::Kind::NotFound);
  }
  // The network and the volume stay with the Project.
  EXPECT_TRUE(exists("network", network));
  EXPECT_TRUE(exists("volume", volume));

  auto freed = run_task(rt.delete_volume(d.project, d.volume));
  ASSERT_TRUE(freed.has_value()) << freed.error().describe();
  EXPECT_FALSE(exists("volume", volume));
  auto freed_again = run_task(rt.delete_volume(d.project, d.volume));
  EXPECT_TRUE(freed_again.has_value()) << freed_again.error().describe();

  // Every request the runtime sent went through the relay, in the version
  // the daemon is spoken to in.
  EXPECT_GT(proxy_->requests(), 30u);
  EXPECT_EQ(proxy_->versioned(), proxy_->requests());
}

// The Engine refuses a CPU quota under one millisecond per period, which a
// Deployment with cpu_millis below 10 asks for; 10 is the least it takes.
TEST_F(RealEngine, CpuQuotaBelowOneMillisecondIsRefusedByTheDaemon) {
  const Deployment d;
  const auto image = import(d);
  ASSERT_FALSE(image.empty());

  // Straight through the Engine client.
  const auto client = engine();
  struct Case {
    std::int64_t quota;
    bool accepted;
  };
  for (const auto& c : {Case{900, false}, Case{999, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.quota);
    json::Value body(json::Object{
        {"Image", json::Value(image)},
        {"HostConfig", json::Value(json::Object{{"CpuPeriod", json::Value(std::int64_t{100000})},
                                                 {"CpuQuota", json::Value(c.quota)},
                                                 {"NetworkMode", json::Value("none")}})}});
    const std::string name = "quota-" + std::to_string(c.quota);
    auto created = run_task(client.create_container(name, std::move(body)));
    EXPECT_EQ(created.has_value(), c.accepted);
    if (!created) {
      EXPECT_EQ(created.error().kind(), EngineError::Kind::Status);
      EXPECT_EQ(created.error().status(), 400u) << created.error().message();
      EXPECT_NE(created.error().message().find("CPU cfs quota"), std::string::npos) << created.error().message();
    }
    EXPECT_EQ(exists("container", name), c.accepted);
  }

  // Through the runtime: the request passes validation (1 to 128000), the
  // daemon refuses the create, and nothing is left under the name.
  for (const std::uint32_t millis : {1u, 9u}) {
    SCOPED_TRACE(millis);
    auto rt = runtime(d);
    const auto request = d.request(image, millis);
    ASSERT_TRUE(request.validate().has_value());
    auto refused = run_task(rt.provision(request));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DeploymentRuntimeError::Kind::OperationFailed) << refused.error().describe();
    EXPECT_EQ(refused.error().stage(), 4);
    EXPECT_EQ(refused.error().failure_kind(), DeploymentFailureKind::BackendUnavailable);
    ASSERT_NE(docker_error(refused.error()), nullptr);
    EXPECT_EQ(docker_error(refused.error())->label(), "deployment create");
    ASSERT_NE(engine_error(refused.error()), nullptr);
    EXPECT_EQ(engine_error(refused.error())->status(), 400u);
    EXPECT_FALSE(exists("container", deployment_container_name(d.deployment)));
  }
  auto rt = runtime(d);
  const auto least = d.request(image, 10);
  auto accepted = run_task(rt.provision(least));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().describe();
  EXPECT_EQ(json_at(docker_inspect("container", deployment_container_name(d.deployment)), {"HostConfig", "CpuQuota"}),
            "1000");
}

// The least a Deployment can be: no volume, no service, no environment, on
// an image without environment of its own. The daemon then reports neither
// mounts nor environment at all, and the container is still the node's.
TEST_F(RealEngine, BareDeploymentMatchesWhatTheDaemonLeavesOut) {
  const Deployment d;
  auto changes = d.image_changes();
  std::erase_if(changes, [](const std::string& c) { return c.starts_with("ENV ") || c.starts_with("VOLUME "); });
  auto imported = daemon_->import_busybox(changes);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  auto request = d.request(*imported);
  request.config.volumes.clear();
  request.config.services.clear();
  request.environment.clear();
  auto rt = runtime(d);

  auto provisioned = run_task(rt.provision(request));
  ASSERT_TRUE(provisioned.has_value()) << provisioned.error().describe();
  const auto box = docker_inspect("container", deployment_container_name(d.deployment));
  EXPECT_EQ(json_at(box, {"Config", "Env"}), "null");
  EXPECT_EQ(json_at(box, {"HostConfig", "Mounts"}), "<absent>");
  EXPECT_EQ(json_at(box, {"Mounts"}), "[]");
  EXPECT_TRUE(rt.verify_container(request, box).has_value());

  auto again = run_task(rt.provision(request));
  EXPECT_TRUE(again.has_value()) << again.error().describe();
  auto started = run_task(rt.start(request));
  ASSERT_TRUE(started.has_value()) << started.error().describe();
  auto running = run_task(rt.inspect(request));
  ASSERT_TRUE(running.has_value()) << running.error().describe();
  EXPECT_EQ(running->state, State::Running);
  auto deleted = run_task(rt.remove(request));
  EXPECT_TRUE(deleted.has_value()) << deleted.error().describe();
  EXPECT_FALSE(exists("container", deployment_container_name(d.deployment)));
}

// Which framing a log has is told by its content type from version 1.42 on:
// multiplexed for a container without a terminal, raw for one with. Older
// versions label every log raw, or not at all (dockerd 20.10), and the
// client tells the frames of a plain container from the raw console of one
// with a terminal by the bytes themselves. Either way the client reads both.
TEST_F(RealEngine, EngineClientReadsFramedAndConsoleLogsInTheVersionSpoken) {
  const Deployment d;
  const auto image = import(d);
  ASSERT_FALSE(image.empty());
  const auto client = engine();
  const bool labelled = !testing::api_version_older(spoken(), "1.42");
  for (const bool tty : {false, true}) {
    SCOPED_TRACE(tty);
    const std::string name = tty ? "console" : "framed";
    json::Value body(json::Object{
        {"Image", json::Value(image)},
        {"Tty", json::Value(tty)},
        {"Cmd", json::Value(json::Array{json::Value("/bin/busybox"), json::Value("sh"), json::Value("-c"),
                                        json::Value("echo one; sleep 1; echo two >&2")})},
        {"HostConfig", json::Value(json::Object{{"NetworkMode", json::Value("none")}})}});
    auto created = run_task(client.create_container(name, std::move(body)));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    auto started = run_task(client.start_container(name));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    std::string status;
    for (int i = 0; i < 1200 && status != "exited"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = text_at(docker_inspect("container", name), {"State", "Status"});
    }
    ASSERT_EQ(status, "exited");
    auto logs = run_task(client.container_logs(name, 100, 65536));
    ASSERT_TRUE(logs.has_value()) << logs.error().message();
    EXPECT_FALSE(logs->truncated);
    // The Engine copies standard output and error apart, so the pause keeps
    // their order in the log. A terminal turns each line end into CR LF.
    EXPECT_EQ(logs->bytes, tty ? "one\r\ntwo\r\n" : "one\ntwo\n");

    // The content type the daemon gives the log in the version spoken.
    const auto raw = testing::unix_http(daemon_->socket_path(), "GET /v" + spoken() + "/containers/" + name +
                                                                    "/logs?stdout=true&stderr=true HTTP/1.1\r\n"
                                                                    "Host: docker\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
    const auto head = raw.substr(0, raw.find("\r\n\r\n"));
    if (labelled) {
      EXPECT_NE(head.find(std::string("\r\nContent-Type: application/vnd.docker.") +
                          (tty ? "raw-stream" : "multiplexed-stream")),
                std::string::npos)
          << head;
    } else {
      EXPECT_EQ(head.find("multiplexed-stream"), std::string::npos) << head;
      const auto type = head.find("\r\nContent-Type:");
      if (type != std::string::npos) {
        EXPECT_EQ(head.find("\r\nContent-Type: application/vnd.docker.raw-stream"), type) << head;
      }
    }
  }
}

// A stop waits out its grace of 10 s when the container's process ignores
// SIGTERM (a bare process 1 does); with a shorter deadline the runtime gives
// up at the deadline and says so, while the daemon goes on to kill it.
TEST_F(RealEngine, StopOutlastingTheDeadlineIsATimeoutAndTheDaemonStillStops) {
  const Deployment d;
  auto changes = d.image_changes();
  std::erase_if(changes, [](const std::string& c) { return c.starts_with("CMD ") || c.starts_with("VOLUME "); });
  changes.push_back(R"(CMD ["/bin/busybox","sleep","3600"])");
  auto imported = daemon_->import_busybox(changes);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  auto request = d.request(*imported);
  request.config.volumes.clear();
  auto rt = runtime(d);
  auto provisioned = run_task(rt.provision(request));
  ASSERT_TRUE(provisioned.has_value()) << provisioned.error().describe();
  auto started = run_task(rt.start(request));
  ASSERT_TRUE(started.has_value()) << started.error().describe();

  auto hasty = runtime(d, 5);
  const auto begun = std::chrono::steady_clock::now();
  auto stopped = run_task(hasty.stop(request));
  const auto took = std::chrono::steady_clock::now() - begun;
  // The call gave up at its deadline, not at the end of the stop: the
  // daemon was still waiting out the grace, five seconds more.
  const std::string status_then =
      text_at(docker_inspect("container", deployment_container_name(d.deployment)), {"State", "Status"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), DeploymentRuntimeError::Kind::OperationFailed) << stopped.error().describe();
  EXPECT_EQ(stopped.error().stage(), 6);
  EXPECT_EQ(stopped.error().failure_kind(), DeploymentFailureKind::Timeout);
  ASSERT_NE(docker_error(stopped.error()), nullptr);
  EXPECT_EQ(docker_error(stopped.error())->kind(), DockerError::Kind::Timeout);
  EXPECT_EQ(docker_error(stopped.error())->label(), "deployment runtime request");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_EQ(status_then, "running");

  // The abandoned request does not call the stop off.
  std::string status;
  for (int i = 0; i < 600 && status != "exited"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = text_at(docker_inspect("container", deployment_container_name(d.deployment)), {"State", "Status"});
  }
  EXPECT_EQ(status, "exited");
  auto settled = run_task(rt.stop(request));
  EXPECT_TRUE(settled.has_value()) << settled.error().describe();
  auto observed = run_task(rt.inspect(request));
  ASSERT_TRUE(observed.has_value()) << observed.error().describe();
  EXPECT_EQ(observed->state, State::Stopped);
}

// The process IDs whose command line holds `marker`, with their command
// lines (NULs as spaces).
std::vector<std::pair<int, std::string>> processes_with(const std::string& marker) {
  std::vector<std::pair<int, std::string>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(marker) != std::string::npos) found.emplace_back(std::stoi(name), line);
  }
  return found;
}

std::string namespace_of(const std::string& pid, const char* kind) {
  std::error_code error;
  return std::filesystem::read_symlink(std::filesystem::path("/proc") / pid / "ns" / kind, error).string();
}

std::set<std::string> entries_of(const std::filesystem::path& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// The daemon runs on a containerd of its own, in a PID, mount and network
// namespace of its own, so that nothing of it reaches a containerd of the
// host (whose shims keep their sockets in /run/containerd/s) or the host's
// network (a network's bridge is the daemon's) and the kernel ends all of it
// with the test; its containers' cgroups lie under one of the test's own,
// which goes with the daemon.
TEST_F(RealEngine, DaemonRunsOnAContainerdAndNamespacesOfItsOwn) {
  const auto root = daemon_->socket_path().parent_path().string() + "/";
  const auto host_shims = entries_of("/run/containerd/s");
  const Deployment d;
  const auto image = import(d);
  ASSERT_FALSE(image.empty());
  const auto run = daemon_->docker({"run", "--detach", "--network", "none", "--name", "sleeper", image,
                                    "/bin/busybox", "sleep", "3600"});
  ASSERT_TRUE(run.ok()) << run.describe();

  // The daemon, its containerd and the container's shim, all in one PID,
  // mount and network namespace that is not the test's; the shim speaks to
  // the containerd of the private directories.
  const auto daemons = processes_with("--host=unix://" + daemon_->socket_path().string() + " ");
  ASSERT_EQ(daemons.size(), 1u);
  const auto containerds = processes_with(root + "containerd/config.toml");
  ASSERT_EQ(containerds.size(), 1u) << (containerds.empty() ? "no containerd of its own" : containerds[1].second);
  const auto shims = processes_with("-address " + root + "containerd/containerd.sock");
  ASSERT_EQ(shims.size(), 1u);
  for (const auto& [pid, line] : {daemons[0], containerds[0], shims[0]}) {
    SCOPED_TRACE(line);
    for (const char* kind : {"pid", "mnt", "net"}) {
      EXPECT_NE(namespace_of(std::to_string(pid), kind), namespace_of("self", kind)) << kind;
      EXPECT_EQ(namespace_of(std::to_string(pid), kind), namespace_of(std::to_string(daemons[0].first), kind))
          << kind;
    }
  }
  // No shim socket of the test's among the host's.
  EXPECT_EQ(entries_of("/run/containerd/s"), host_shims);

  // A network's bridge is a link of the daemon's namespace only.
  const auto network = daemon_->docker({"network", "create", "calderix-probe"});
  ASSERT_TRUE(network.ok()) << network.describe();
  const auto bridge = "br-" + network.out.substr(0, 12);
  // The interfaces of a process's network namespace, as "  name: counters".
  const auto links = [](const std::string& pid) {
    std::set<std::string> names;
    std::ifstream in(std::filesystem::path("/proc") / pid / "net" / "dev");
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find_first_not_of(' ');
      const auto colon = line.find(':');
      if (start != std::string::npos && colon != std::string::npos) names.insert(line.substr(start, colon - start));
    }
    return names;
  };
  EXPECT_TRUE(links(std::to_string(daemons[0].first)).contains(bridge)) << bridge;
  EXPECT_FALSE(links("self").contains(bridge)) << bridge;

  // The container's cgroups, in every hierarchy, are under the test's own,
  // named as its directory; none is left once the daemon is gone.
  const auto own = std::filesystem::path(root).parent_path().filename().string();
  const auto sleepers = processes_with("/bin/busybox sleep 3600");
  ASSERT_EQ(sleepers.size(), 1u);
  std::ifstream cgroups(std::filesystem::path("/proc") / std::to_string(sleepers[0].first) / "cgroup");
  std::size_t placed = 0;
  for (std::string line; std::getline(cgroups, line);) {
    const auto path = line.substr(line.find(':', line.find(':') + 1) + 1);
    EXPECT_FALSE(path.starts_with("/docker/")) << line;
    if (path.starts_with("/" + own + "/")) ++placed;
  }
  EXPECT_GT(placed, 0u);
  proxy_.reset();
  daemon_.reset();
  for (const auto& hierarchy : testing::cgroup_hierarchies()) EXPECT_FALSE(std::filesystem::exists(hierarchy / own));
}

// Objects the node did not make, as the daemon itself reports them, are
// refused and left as they are; a volume claim is found through the
// daemon's own label filter.
TEST_F(RealEngine, ForeignObjectsAreRefusedAndLeftAlone) {
  const Deployment d;
  const auto image = import(d);
  ASSERT_FALSE(image.empty());
  auto rt = runtime(d);
  const auto request = d.request(image);
  const auto network = network_name(d.project);

  // A network made by hand under the Project network's name.
  ASSERT_TRUE(daemon_->docker({"network", "create", "--label", "io.calderix.role=project-network", network}).ok());
  const auto before = docker_inspect("network", network);
  auto refused = run_task(rt.provision(request));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DeploymentRuntimeError::Kind::OwnershipConflict) << refused.error().describe();
  EXPECT_EQ(json::to_json(docker_inspect("network", network)), json::to_json(before));
  EXPECT_FALSE(exists("container", deployment_container_name(d.deployment)));

  // The managed volume absent, another volume claiming its volume ID for
  // another Project: a conflict, and the other volume stays.
  const auto other_project = core::ProjectId::generate();
  ASSERT_TRUE(daemon_->docker({"volume", "create", "--label", "io.calderix.volume-id=" + d.volume.to_string(),
                               "--label", "io.calderix.project-id=" + other_project.to_string(), "claim"})
                  .ok());
  // A volume claiming another volume ID is not matched by the filter.
  ASSERT_TRUE(daemon_->docker({"volume", "create", "--label",
                               "io.calderix.volume-id=" + core::VolumeId::generate().to_string(), "unrelated"})
                  .ok());
  auto claimed = run_task(rt.delete_volume(d.project, d.volume));
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().kind(), DeploymentRuntimeError::Kind::VolumeOwnershipConflict) << claimed.error().describe();
  EXPECT_TRUE(exists("volume", "claim"));

  // The same claim for this Project is no conflict: the volume counts as
  // deleted and the claiming volume stays.
  ASSERT_TRUE(daemon_->docker({"volume", "rm", "claim"}).ok());
  ASSERT_TRUE(daemon_->docker({"volume", "create", "--label", "io.calderix.volume-id=" + d.volume.to_string(),
                               "--label", "io.calderix.project-id=" + d.project.to_string(), "claim"})
                  .ok());
  auto unclaimed = run_task(rt.delete_volume(d.project, d.volume));
  EXPECT_TRUE(unclaimed.has_value()) << unclaimed.error().describe();
  EXPECT_TRUE(exists("volume", "claim"));

  // A volume under the managed name made with a driver option.
  const auto volume = volume_name(d.project, d.volume);
  ASSERT_TRUE(daemon_->docker({"volume", "create", "--opt", "type=tmpfs", "--opt", "device=tmpfs", "--label",
                               "io.calderix.node-id=" + d.node.to_string(), "--label",
                               "io.calderix.project-id=" + d.project.to_string(), "--label",
                               "io.calderix.volume-id=" + d.volume.to_string(), "--label",
                               "io.calderix.role=persistent-data", volume})
                  .ok());
  auto optioned = run_task(rt.delete_volume(d.project, d.volume));
  ASSERT_FALSE(optioned.has_value());
  EXPECT_EQ(optioned.error().kind(), DeploymentRuntimeError::Kind::VolumeOwnershipConflict) << optioned.error().describe();
  EXPECT_TRUE(exists("volume", volume));
}

}  // namespace
}  // namespace calderix::docker

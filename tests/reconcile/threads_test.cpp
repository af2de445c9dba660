// The three work loops as the daemon runs them: side by side on one
// io_context served by several threads (each loop keeps to a strand of its own), sharing the store
// and the freshness cache. A Workspace reaches Ready, a Deployment Running, a
// managed Service Ready and a volume deletion its end; the stop flag then ends
// all three loops.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "reconcile/fixture.hpp"
#include "service/reconcile/deployment.hpp"
#include "service/reconcile/managed_service.hpp"
#include "support/fake_docker.hpp"
#include "support/fake_managed_service.hpp"

namespace calderix::testing {
namespace {

using namespace service;
namespace json = platform::json;
using LoopResult = std::expected<void, ExecutionError>;

// Sizes the thread pool and is also the io_context's concurrency hint. Four threads match the four
// coroutines the test spawns, three loops and a watcher, so they can truly run at the same time.
constexpr int threads = 4;

// Shared by the deployment, the managed service and the volume deletion, so the three records name
// the same node and socket.
json::Value runtime_document() {
  return json::Object{{"socket", "/run/docker.sock"},
                      {"node_id", "3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a"},
                      {"request_timeout_seconds", 30}};
}

// Repeats the socket and node_id of runtime_document(). A deployment's binding holds both
// documents, so keep the two in step.
json::Value builder_document() {
  return json::Object{{"socket", "/run/docker.sock"},
                      {"state_dir", "/var/lib/calderix/deployment-builder"},
                      {"node_id", "3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a"},
                      {"docker_executable", "/usr/bin/docker"},
                      {"buildx_plugin_dir", "/usr/libexec/docker/cli-plugins"},
                      {"memory_mb", 4096},
                      {"cpu_millis", 2000},
                      {"timeout_seconds", 300},
                      {"context_limit_bytes", 67108864}};
}

// Adds a deployment worker and a managed service worker to the base fixture, both on its repo and
// both driving fakes. The add_ methods only store records through commands; nothing acts on them
// until the test spawns the loops.
class Threads : public ReconcileTest {
 public:
  void SetUp() override {
    // The base goes first, so that the workers are built on a fixture that is ready.
    ReconcileTest::SetUp();
    DeploymentLimits deployment_limits;
    // A few milliseconds of idling stay tiny against the watcher's limit of 60 s.
    deployment_limits.idle = 5ms;
    ManagedServiceLimits service_limits;
    service_limits.idle = 5ms;
    // Pairs the fixture's now() with a monotonic reading. Both workers get this same clock, so
    // they count time from one origin.
    const Clock clock(now(), Clock::Monotonic::now());
    deployments = std::make_shared<DeploymentWorker>(
        repo, std::make_shared<FakeDeploymentBackends>(docker, builder), clock, deployment_limits);
    services = std::make_shared<ManagedServiceWorker>(
        repo, std::make_shared<FakeManagedServiceBackends>(containers), clock, service_limits);
  }

  // Has to run before the add_ methods, which file their records under the id returned here.
  core::ProjectId project_with_source() {
    const auto id = core::ProjectId::generate();
    const core::GitSource source{"https://example.test/repo.git", core::GitReference::branch("main"),
                                 core::GitProvider{}};
    ok<Reply::Accepted>(CreateProject{replay_key("POST /v1/projects"), id, "project", core::ProjectSource{source}, now()});
    return id;
  }

  // Stores a deployment that wants to be Running but has no artifact yet, so the loop must build
  // one first. That is the one builder request the test counts at the end.
  core::DeploymentId add_deployment(core::ProjectId project) {
    core::DeploymentConfig config;
    config.name = "web";
    config.resources = core::DeploymentResources{500, 256};
    DeploymentRecord r{
        .id = core::DeploymentId::generate(),
        .project_id = project,
        .name = "web",
        .build_id = core::BuildId::generate(),
        .build_spec = core::BuildSpec{.source = core::GitSource{"https://example.test/repo.git",
                                                                core::GitReference::branch("main"),
                                                                core::GitProvider{}},
                                      .revision = *core::GitRevision::create(std::string(40, 'a')),
                                      .recipe = core::BuildRecipe{".", "Dockerfile"}},
        .config = std::move(config),
        .binding = DeploymentBinding{builder_document(), runtime_document()},
        .artifact = std::nullopt,
        .failure = std::nullopt,
        .desired_state = core::DeploymentDesiredState::Running,
        .observed_state = core::DeploymentState(),
        .generation = Generation(),
        .created_ms = now(),
        .updated_ms = now(),
        .operation_id = std::nullopt,
        .action = {},
        .restart_incarnation = std::nullopt,
        .restart_captured = false,
    };
    // Copied before the record is moved into the command below; reading r.id after the move would
    // be a mistake.
    const auto id = r.id;
    ok<Reply::Accepted>(
        Command::CreateDeployment{replay_key("POST /v1/projects/x/deployments"), std::move(r), OperationId::generate()});
    return id;
  }

  core::ServiceId add_service(core::ProjectId project) {
    ManagedServiceRecord r;
    r.id = core::ServiceId::generate();
    r.project_id = project;
    r.config.name = "db";
    r.config.kind = core::ManagedServiceKind::Postgres;
    // Derived from the kind, so the record keeps fitting if the required version changes.
    r.config.major_version = core::required_major_version(core::ManagedServiceKind::Postgres);
    r.config.resources = core::DeploymentResources{500, 256};
    r.config.data_volume = core::VolumeId::generate();
    r.credentials = ManagedServiceCredentials{"app", "owner", std::string(32, 'c')};
    r.runtime = runtime_document();
    r.created_ms = now();
    // Copied rather than read again, so that both stamps are equal.
    r.updated_ms = r.created_ms;
    ok<Reply::Accepted>(
        Command::CreateManagedService{replay_key("POST /v1/projects/x/services"), r, OperationId::generate()});
    // Still valid here, because the command took a copy of the record and not the record itself.
    return r.id;
  }

  // Returns the operation's id, not the volume's: the watcher follows the operation until it has
  // Succeeded.
  OperationId add_volume_deletion(core::ProjectId project) {
    VolumeOperationRecord r;
    r.id = OperationId::generate();
    r.project_id = project;
    r.volume_id = core::VolumeId::generate();
    r.runtime = runtime_document();
    r.created_ms = now();
    r.updated_ms = r.created_ms;
    ok<Reply::Accepted>(Command::CreateVolumeDeletion{replay_key("POST /v1/projects/x/volumes/y/delete"), r});
    return r.id;
  }

  // Reads through the store from inside the loops' io_context.
  platform::Task<bool> all_done(core::WorkspaceId workspace_id, core::DeploymentId deployment_id,
                            core::ServiceId service_id, OperationId deletion) {
    // The four reads are separate commands and not one snapshot, since the loops may change a
    // record between two of them.
    Command get_workspace = Command::GetWorkspace{workspace_id};
    auto w = co_await store->execute(std::move(get_workspace));
    Command get_deployment = Command::GetDeployment{deployment_id};
    auto d = co_await store->execute(std::move(get_deployment));
    Command get_service = Command::GetManagedService{service_id};
    auto s = co_await store->execute(std::move(get_service));
    Command get_deletion = Command::GetVolumeOperation{deletion};
    auto v = co_await store->execute(std::move(get_deletion));
    // A failed read means "not yet" rather than a test failure, because the watcher asks again
    // after a short pause. It also guards the dereferences below.
    if (!w || !d || !s || !v) co_return false;
    co_return w->get<Reply::Workspace>()->workspace->observed_state() == Phase::Ready &&
        d->get<Reply::Deployment>()->deployment->observed_state ==
            core::DeploymentState(core::DeploymentState::Kind::Running) &&
        s->get<Reply::ManagedService>()->service.observed_state == core::ManagedServiceState::Ready &&
        v->get<Reply::VolumeOperation>()->operation->state == OperationState::Succeeded;
  }

  // The fakes exist before SetUp() passes them to the workers. The fixture keeps its own pointers
  // so that the test can inspect them afterwards.
  std::shared_ptr<FakeDeploymentRuntime> docker = std::make_shared<FakeDeploymentRuntime>();
  std::shared_ptr<FakeApplicationBuilder> builder = std::make_shared<FakeApplicationBuilder>();
  std::shared_ptr<FakeManagedServiceRuntime> containers = std::make_shared<FakeManagedServiceRuntime>();
  // Null until SetUp() has run.
  std::shared_ptr<DeploymentWorker> deployments;
  std::shared_ptr<ManagedServiceWorker> services;
};

// Runs the io_context on several threads until it has no more work, or at
// most 120 s: only loops that do not end on the flag get there.
void run_on_threads(boost::asio::io_context& io) {
  std::vector<std::thread> pool;
  // Each thread runs the same io_context, so a handler may land on any of them. The 120 s are
  // twice the watcher's 60 s, which leaves loops that are told to stop late the time to do so.
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run_for(std::chrono::seconds(120)); });
  // After the joins no handler is running, so the test can read the results without the mutex.
  for (auto& t : pool) t.join();
}

TEST_F(Threads, TheThreeLoopsDriveTheirWorkSideBySideAndAllEndOnTheFlag) {
  // The records are stored before a loop starts, so this part needs no care about threads.
  const auto project = project_with_source();
  const auto workspace_id = create_workspace();
  const auto deployment_id = add_deployment(project);
  const auto service_id = add_service(project);
  const auto deletion = add_volume_deletion(project);

  Reconciler reconciler_loop = reconciler();
  platform::StopSender stop;
  boost::asio::io_context io(threads);
  // Two loops may finish at the same moment on different threads, and both then append to results.
  std::mutex results_mutex;
  std::vector<LoopResult> results;
  auto finished = [&](std::exception_ptr error, LoopResult result) {
    // A coroutine that threw hands over a default LoopResult, which counts as a success, so the
    // exception has to be checked separately.
    EXPECT_FALSE(error);
    std::lock_guard lock(results_mutex);
    results.push_back(std::move(result));
  };
  // Each loop has its own subscription to the one sender, taken before the io_context runs, so a
  // single send reaches the three of them.
  auto workspaces = reconciler_loop.run(stop.subscribe());
  boost::asio::co_spawn(io, std::move(workspaces), finished);
  auto deployment_loop = deployments->run(stop.subscribe());
  boost::asio::co_spawn(io, std::move(deployment_loop), finished);
  auto service_loop = services->run(stop.subscribe());
  boost::asio::co_spawn(io, std::move(service_loop), finished);

  // Written on a pool thread and read by the test's own thread.
  std::atomic<bool> reached = false;
  // Until all the work is done: only loops that never get there, however
  // loaded the machine, meet the limit.
  auto watch = [&]() -> platform::Task<void> {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto check = all_done(workspace_id, deployment_id, service_id, deletion);
      if (co_await std::move(check)) {
        reached = true;
        break;
      }
      // Sleeping instead of asking in a tight loop leaves the pool's threads to the work being
      // watched.
      auto pause = platform::sleep_for(std::chrono::milliseconds(2));
      co_await std::move(pause);
    }
    // Sent after a timeout as well: the loops then still end, and the test fails on reached
    // instead of waiting out the 120 s.
    stop.send(true);
  };
  // The coroutine uses the captures of the watch closure, which therefore has to live until
  // run_on_threads() returns.
  boost::asio::co_spawn(io, watch(), [](std::exception_ptr error) { EXPECT_FALSE(error); });
  run_on_threads(io);

  EXPECT_TRUE(reached);
  ASSERT_EQ(results.size(), 3U) << "a loop did not end on the flag";
  // The message is evaluated only when the check fails, so error() is not called on a success.
  for (const auto& result : results) EXPECT_TRUE(result) << result.error().describe();
  // One request exactly: going round the loop many times must not build the deployment again.
  EXPECT_EQ(builder->requests().size(), 1U);
  EXPECT_EQ(fake->machine(), runtime::MachineState::Running);
  EXPECT_TRUE(freshness->is_fresh(workspace(workspace_id), boot));
}

}  // namespace
}  // namespace calderix::testing

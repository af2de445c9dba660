// The Deployment worker against the real store and scripted Docker fakes:
// the paths of an attempt, the container environment of bound Services, the
// classification and write-back of failures, the attempt limit, volume
// deletions, and the loop.
#include "service/reconcile/deployment.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "docker/engine.hpp"
#include "docker/error.hpp"
#include "git/git.hpp"
#include "service/reconcile/failure_text.hpp"
#include "store/errors.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/fake_docker.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using namespace std::chrono_literals;
namespace json = platform::json;
using service::DeploymentLimits;
using service::DeploymentWorker;

using Op = FakeDeploymentRuntime::Op;
using Seen = runtime::DeploymentObservation::State;
using Desired = core::DeploymentDesiredState;
using ServiceDesired = core::ManagedServiceDesiredState;
using StateKind = core::DeploymentState::Kind;
using FailureKind = core::DeploymentFailureKind;
using RuntimeError = runtime::DeploymentRuntimeError;
using Handled = std::expected<bool, ExecutionError>;

// What the worker's clock reads in these tests.
constexpr std::int64_t now_ms = 5'000'000;
constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max();

// A clock whose start lies ahead reads its base until then, since the
// engine's clock never runs backwards: every reading is exactly `ms`.
Clock frozen_clock(std::int64_t ms) { return Clock(ms, Clock::Monotonic::now() + 24h); }

DeploymentLimits fast_limits() {
  DeploymentLimits limits;
  limits.idle = 5ms;
  return limits;
}

// The limit of an attempt that is to strike in a call that never ends: the
// steps before the call must end within it, as they do in milliseconds on an
// idle machine and well within it on a loaded one.
constexpr std::chrono::milliseconds reach_the_block = 2s;

const RepositoryError disk_full =
    RepositoryError::internal("database or disk is full", RepositoryError::Fault::StorageFull);
const RepositoryError io_failed = RepositoryError::internal("disk I/O error", RepositoryError::Fault::IoError);
// A page of the database that SQLite cannot read, as the store reports it.
const RepositoryError malformed = store::sql(store::sqlite::Error{11, "database disk image is malformed"});

const platform::Uuid node_id = *platform::Uuid::parse("3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a");

json::Value runtime_document(std::uint64_t timeout_seconds = 30) {
  return json::Object{{"socket", "/run/docker.sock"},
                      {"node_id", node_id.to_string()},
                      {"request_timeout_seconds", timeout_seconds}};
}

json::Value builder_document(std::uint64_t memory_mb = 4096) {
  return json::Object{{"socket", "/run/docker.sock"},
                      {"state_dir", "/var/lib/calderix/deployment-builder"},
                      {"node_id", node_id.to_string()},
                      {"docker_executable", "/usr/bin/docker"},
                      {"buildx_plugin_dir", "/usr/libexec/docker/cli-plugins"},
                      {"memory_mb", memory_mb},
                      {"cpu_millis", 2000},
                      {"timeout_seconds", 300},
                      {"context_limit_bytes", 67108864}};
}

ReplayKey new_key(std::string scope) {
  return ReplayKey{std::move(scope), std::string(64, 'a'), platform::Uuid::random_v4()};
}

core::GitSource git_source() {
  return core::GitSource{"https://example.test/repo.git", core::GitReference::branch("main"), core::GitProvider{}};
}

const std::string password = "0123456789abcdef0123456789abcdef";

RuntimeError operation_failure(FailureKind kind) {
  return RuntimeError::operation_failed(std::string(40, 'a'), core::DeploymentId::generate(), core::BuildId::generate(), 4,
                              kind, nullptr);
}

RuntimeError volume_failure(FailureKind kind) {
  return RuntimeError::volume_operation_failed(core::ProjectId::generate(), core::VolumeId::generate(), 10, kind, nullptr);
}

// Forwards every command to the store and keeps a copy of it. A test can
// have a command answered with an error instead, rewrite a reply, or run an
// action once just before a command reaches the store.
std::string ops_text(const FakeDeploymentRuntime& fake, std::size_t from = 0) {
  std::string out;
  const auto ops = fake.ops();
  for (std::size_t i = from; i < ops.size(); ++i) out += std::string(out.empty() ? "" : ",") + name_of(ops[i]);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::string failed_event(const DeploymentRecord& d, std::string_view code, bool retryable) {
  return "WARN calderixd::deployment: deployment reconciliation failed deployment_id=" + d.id.to_string() +
         " build_id=" + d.build_id.to_string() + " revision=" + d.build_spec.revision.text() +
         " code=" + std::string(code) + " retryable=" + (retryable ? "true" : "false");
}

// What a test Deployment is made of; a new project when none is given.
struct DeploymentSpec {
  std::optional<core::ProjectId> project = std::nullopt;
  std::vector<core::DeploymentServiceBinding> services = {};
  json::Value runtime = runtime_document();
  json::Value builder = builder_document();
  std::int64_t created_ms = 1000;
};

// Public throughout, so that the tables of cases can arrange through it.
class DeploymentWorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = run_task(store::SqliteStore::open(dir.path() / "state"));
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
    repository = std::make_shared<RecordingStore>(store);
    backends = std::make_shared<FakeDeploymentBackends>(docker, builder);
  }

  void TearDown() override {
    if (!store) return;
    auto stopped = run_task(store->shutdown());
    EXPECT_TRUE(stopped);
  }

  std::unique_ptr<DeploymentWorker> make_worker(std::int64_t clock_ms = now_ms,
                                                DeploymentLimits limits = fast_limits()) {
    return std::make_unique<DeploymentWorker>(repository, backends, frozen_clock(clock_ms), limits);
  }

  // Runs what a case of a table left due, an hour later and past the
  // recording repository, so that the next case starts with nothing due.
  void drain() {
    DeploymentWorker plain(store, backends, frozen_clock(now_ms + 3'600'000), fast_limits());
    for (int i = 0; i < 100; ++i) {
      auto more = run_task(plain.run_once());
      if (!more || !*more) return;
    }
  }

  Handled pass(std::int64_t clock_ms = now_ms, DeploymentLimits limits = fast_limits()) {
    auto worker = make_worker(clock_ms, limits);
    return run_task(worker->run_once());
  }

  // A pass that must handle an item.
  void handled(std::int64_t clock_ms = now_ms, DeploymentLimits limits = fast_limits()) {
    auto result = pass(clock_ms, limits);
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_TRUE(*result);
  }

  // How a loop that was cancelled from outside ended.
  struct Dropped {
    bool ended = false;
    std::exception_ptr error;
    std::chrono::steady_clock::duration after_cancel{};
  };

  // Runs the loop and, once `ready` holds, cancels it from outside the way
  // the daemon drops its background work at shutdown; the stop flag is never
  // raised.
  Dropped drop_loop_when(DeploymentWorker& worker, const std::function<bool()>& ready) {
    platform::StopSender stop;
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    Dropped out;
    std::chrono::steady_clock::time_point cancelled_at;
    auto loop = worker.run(stop.subscribe());
    boost::asio::co_spawn(io, std::move(loop),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr error, std::expected<void, ExecutionError>) {
                                out.ended = true;
                                out.error = error;
                                out.after_cancel = std::chrono::steady_clock::now() - cancelled_at;
                              }));
    // Both waits end on their event; only a loop that never gets there, or
    // ignores the cancellation, meets their limits.
    auto watch = [&]() -> platform::Task<void> {
      const std::chrono::steady_clock::duration step = 2ms;
      auto until = std::chrono::steady_clock::now() + 60s;
      while (!out.ended && !ready() && std::chrono::steady_clock::now() < until) {
        auto pause = platform::sleep_for(step);
        co_await std::move(pause);
      }
      cancelled_at = std::chrono::steady_clock::now();
      signal.emit(boost::asio::cancellation_type::terminal);
      until = std::chrono::steady_clock::now() + 60s;
      while (!out.ended && std::chrono::steady_clock::now() < until) {
        auto pause = platform::sleep_for(step);
        co_await std::move(pause);
      }
      if (!out.ended) io.stop();  // the loop ignored the cancellation
    };
    boost::asio::co_spawn(io, watch(), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    io.run();
    return out;
  }

  Expected<Reply> exec(Command command) { return run_task(store->execute(std::move(command))); }

  template <class R>
  R ok(Command command) {
    const std::string name(command.name());
    auto reply = exec(std::move(command));
    if (!reply) throw std::runtime_error(name + " failed: " + reply.error().message());
    auto* r = reply->get<R>();
    if (!r) throw std::runtime_error(name + " answered " + std::string(reply->name()));
    return std::move(*r);
  }

  core::ProjectId add_project() {
    auto id = core::ProjectId::generate();
    ok<Reply::Accepted>(CreateProject{new_key("POST /v1/projects"), id, "project",
                                      core::ProjectSource{git_source()}, 1000});
    return id;
  }

  // A Service of the kind in `project`; Ready unless asked otherwise, in
  // which case it stays Starting.
  ManagedServiceRecord add_service(core::ProjectId project, core::ManagedServiceKind kind, bool ready = true) {
    ManagedServiceRecord r;
    r.id = core::ServiceId::generate();
    r.project_id = project;
    r.config.name = kind == core::ManagedServiceKind::Postgres ? "db" : "cache";
    r.config.kind = kind;
    r.config.major_version = core::required_major_version(kind);
    r.config.resources = core::DeploymentResources{500, 256};
    r.config.data_volume = core::VolumeId::generate();
    r.credentials = kind == core::ManagedServiceKind::Postgres ? ManagedServiceCredentials{"app", "owner", password}
                                                                : ManagedServiceCredentials{"", "default", password};
    r.runtime = runtime_document();
    r.created_ms = 1000;
    r.updated_ms = 1000;
    ok<Reply::Accepted>(
        Command::CreateManagedService{new_key("POST /v1/projects/x/services"), r, OperationId::generate()});
    auto claimed = ok<Reply::ManagedServiceClaim>(Command::ClaimManagedServiceWork{1000});
    if (!claimed.claim || claimed.claim->service->id != r.id) throw std::runtime_error("service not claimed");
    if (ready) ok<Reply::Done>(Command::CompleteManagedServiceWork{r.id, Generation(), 1000,
                                                                   core::ManagedServiceState::Ready});
    return get_service(r.id);
  }

  // Stops a Ready Service as its worker would.
  void stop_service(core::ServiceId id) {
    ok<Reply::Accepted>(Command::SetManagedServiceDesired{new_key("PUT /v1/services/x"), id, get_service(id).generation,
                                                          OperationId::generate(), 1100, ServiceDesired::Stopped});
    auto claimed = ok<Reply::ManagedServiceClaim>(Command::ClaimManagedServiceWork{1100});
    if (!claimed.claim) throw std::runtime_error("service not claimed");
    ok<Reply::Done>(Command::CompleteManagedServiceWork{id, get_service(id).generation, 1100,
                                                        core::ManagedServiceState::Stopped});
  }

  ManagedServiceRecord get_service(core::ServiceId id) {
    return ok<Reply::ManagedService>(Command::GetManagedService{id}).service;
  }

  DeploymentRecord add_deployment(DeploymentSpec spec = {}) {
    DeploymentRecord r{.build_spec = core::BuildSpec{git_source(), *core::GitRevision::create(std::string(40, 'a')),
                                                     core::BuildRecipe{".", "Dockerfile"}}};
    r.id = core::DeploymentId::generate();
    r.project_id = spec.project ? *spec.project : add_project();
    r.name = "web";
    r.build_id = core::BuildId::generate();
    r.config.name = "web";
    r.config.resources = core::DeploymentResources{500, 256};
    r.config.services = std::move(spec.services);
    r.binding.runtime = std::move(spec.runtime);
    r.binding.builder = std::move(spec.builder);
    r.created_ms = spec.created_ms;
    r.updated_ms = spec.created_ms;
    ok<Reply::Accepted>(
        Command::CreateDeployment{new_key("POST /v1/projects/x/deployments"), r, OperationId::generate()});
    return deployment(r.id);
  }

  // A Deployment the worker has built and started.
  DeploymentRecord built_and_running(DeploymentSpec spec = {}) {
    auto d = add_deployment(std::move(spec));
    docker->container.reset();  // a new Deployment has no container yet
    handled();
    d = deployment(d.id);
    if (d.observed_state != core::DeploymentState(StateKind::Running) || !d.artifact) {
      throw std::runtime_error("deployment not running");
    }
    return d;
  }

  DeploymentRecord deployment(core::DeploymentId id) {
    return *ok<Reply::Deployment>(Command::GetDeployment{id}).deployment;
  }

  DeploymentOperationRecord current_operation(core::DeploymentId id) {
    return ok<Reply::DeploymentOperation>(Command::GetDeploymentOperation{*deployment(id).operation_id}).operation;
  }

  Command desired_command(core::DeploymentId id, Desired desired, std::string action = "Reconcile") {
    return Command::SetDeploymentDesired{new_key("PUT /v1/deployments/x"), std::move(action), id,
                                         deployment(id).generation, OperationId::generate(), 2000, desired};
  }

  void set_desired(core::DeploymentId id, Desired desired, std::string action = "Reconcile") {
    ok<Reply::Accepted>(desired_command(id, desired, std::move(action)));
  }

  // The same change sent from inside an attempt, as an operator's request
  // arriving while it runs.
  std::function<platform::Task<void>()> change_during_attempt(core::DeploymentId id, Desired desired,
                                                          std::string action = "Reconcile") {
    // The request is made now, against the generation the test sees.
    Command command = desired_command(id, desired, std::move(action));
    return [this, command]() -> platform::Task<void> {
      Command sent = command;
      auto call = store->execute(std::move(sent));
      auto reply = co_await std::move(call);
      EXPECT_TRUE(reply) << reply.error().message();
    };
  }

  OperationId add_volume_deletion(core::ProjectId project, json::Value runtime = runtime_document(),
                                  std::int64_t created_ms = 1000) {
    VolumeOperationRecord r;
    r.id = OperationId::generate();
    r.project_id = project;
    r.volume_id = core::VolumeId::generate();
    r.runtime = std::move(runtime);
    r.created_ms = created_ms;
    r.updated_ms = created_ms;
    ok<Reply::Accepted>(Command::CreateVolumeDeletion{new_key("POST /v1/projects/x/volumes/y/delete"), r});
    return r.id;
  }

  VolumeOperationRecord volume_operation(OperationId id) {
    return *ok<Reply::VolumeOperation>(Command::GetVolumeOperation{id}).operation;
  }

  // One column of the first row, read directly from the database file.
  std::optional<std::string> column(const std::string& query) {
    sqlite3* db = nullptr;
    std::optional<std::string> out;
    const auto path = (dir.path() / "state" / "state.sqlite3").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
          sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  std::string work_state(core::DeploymentId id) {
    return column("SELECT state FROM deployment_work WHERE deployment_id='" + id.to_string() + "'").value_or("?");
  }
  std::int64_t work_due(core::DeploymentId id) {
    return std::stoll(column("SELECT next_attempt_ms FROM deployment_work WHERE deployment_id='" + id.to_string() + "'")
                          .value_or("-1"));
  }
  std::string volume_work_state(OperationId id) {
    return column("SELECT state FROM volume_delete_work WHERE operation_id='" + id.to_string() + "'").value_or("?");
  }
  std::int64_t volume_work_due(OperationId id) {
    return std::stoll(
        column("SELECT next_attempt_ms FROM volume_delete_work WHERE operation_id='" + id.to_string() + "'")
            .value_or("-1"));
  }

  TempDir dir;
  std::shared_ptr<store::SqliteStore> store;
  std::shared_ptr<RecordingStore> repository;
  std::shared_ptr<FakeDeploymentRuntime> docker = std::make_shared<FakeDeploymentRuntime>();
  std::shared_ptr<FakeApplicationBuilder> builder = std::make_shared<FakeApplicationBuilder>();
  std::shared_ptr<FakeDeploymentBackends> backends;
};

// --- the paths of an attempt -------------------------------------------------

TEST_F(DeploymentWorkerTest, BuildsRecordsTheArtifactThenProvisionsAndStarts) {
  auto d = add_deployment();
  std::optional<core::BuildArtifact> stored_at_provision;
  docker->script(Op::Provision, FakeDeploymentRuntime::Before{[&]() -> platform::Task<void> {
                   Command command = Command::GetDeployment{d.id};
                   auto call = store->execute(std::move(command));
                   auto reply = co_await std::move(call);
                   if (reply && reply->get<Reply::Deployment>()) {
                     stored_at_provision = reply->get<Reply::Deployment>()->deployment->artifact;
                   }
                 }});
  handled();

  ASSERT_EQ(builder->requests().size(), 1U);
  const auto request = builder->requests()[0];
  EXPECT_EQ(request.build_id, d.build_id);
  EXPECT_EQ(request.deployment_id, d.id);
  EXPECT_EQ(request.project_id, d.project_id);
  EXPECT_EQ(request.spec, d.build_spec);
  const auto built = builder->artifact_of(request);
  // No container exists before the Deployment reads as built.
  EXPECT_EQ(stored_at_provision, built);

  EXPECT_EQ(ops_text(*docker), "provision,start");
  const auto provisioned = *docker->calls()[0].request;
  EXPECT_EQ(provisioned.deployment_id, d.id);
  EXPECT_EQ(provisioned.project_id, d.project_id);
  EXPECT_EQ(provisioned.config, d.config);
  EXPECT_EQ(provisioned.artifact, built);
  EXPECT_TRUE(provisioned.environment.empty());
  ASSERT_EQ(backends->runtime_connections().size(), 1U);
  EXPECT_EQ(backends->runtime_connections()[0].node_id, node_id);
  EXPECT_EQ(backends->builder_connections().size(), 1U);

  auto stored = deployment(d.id);
  EXPECT_EQ(stored.observed_state, core::DeploymentState(StateKind::Running));
  EXPECT_EQ(stored.artifact, built);
  EXPECT_EQ(stored.failure, std::nullopt);
  EXPECT_EQ(work_state(d.id), "idle");
  EXPECT_EQ(current_operation(d.id).state, OperationState::Succeeded);

  // Every time sent to the store is the one clock's.
  EXPECT_EQ(joined(repository->names()), "ClaimDeploymentWork,RecordDeploymentArtifact,CompleteDeploymentWork");
  EXPECT_EQ(repository->sent_of<Command::ClaimDeploymentWork>()[0].now_ms, now_ms);
  EXPECT_EQ(repository->sent_of<Command::RecordDeploymentArtifact>()[0].now_ms, now_ms);
  EXPECT_EQ(repository->sent_of<Command::RecordDeploymentArtifact>()[0].generation, d.generation);
  EXPECT_EQ(repository->sent_of<Command::CompleteDeploymentWork>()[0].now_ms, now_ms);

  // Nothing else is due: the next pass looks at both queues and finds nothing.
  repository->clear();
  auto idle = pass();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(joined(repository->names()), "ClaimDeploymentWork,ClaimVolumeDeletion");
}

TEST_F(DeploymentWorkerTest, ABuiltDeploymentGoesTheWayOfItsDesiredState) {
  struct Case {
    const char* name;
    Desired desired;
    std::optional<runtime::DeploymentObservation> container;
    const char* ops;
    StateKind reached;
    std::optional<Seen> left;  // the container afterwards; none when absent
  };
  const std::optional<runtime::RuntimeIncarnation> first = *runtime::RuntimeIncarnation::create("start-1");
  const std::vector<Case> cases = {
      {"running stays running", Desired::Running, runtime::DeploymentObservation{Seen::Running, first},
       "provision,start", StateKind::Running, Seen::Running},
      {"stopped is started", Desired::Running, runtime::DeploymentObservation{Seen::Stopped, first}, "provision,start",
       StateKind::Running, Seen::Running},
      {"missing container is recreated", Desired::Running, std::nullopt, "provision,start", StateKind::Running,
       Seen::Running},
      {"running is stopped", Desired::Stopped, runtime::DeploymentObservation{Seen::Running, first},
       "provision,inspect,stop", StateKind::Stopped, Seen::Stopped},
      {"stopped needs no stop", Desired::Stopped, runtime::DeploymentObservation{Seen::Stopped, first},
       "provision,inspect", StateKind::Stopped, Seen::Stopped},
      {"transitional is left alone", Desired::Stopped, runtime::DeploymentObservation{Seen::Busy, first},
       "provision,inspect", StateKind::Stopped, Seen::Busy},
      {"deleted", Desired::Deleted, runtime::DeploymentObservation{Seen::Running, first}, "remove",
       StateKind::Deleted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = built_and_running();
    const auto built = *d.artifact;
    docker->container = c.container;
    if (c.desired != Desired::Running) {
      set_desired(d.id, c.desired);
    } else {
      set_desired(d.id, Desired::Stopped);
      ok<Reply::Accepted>(desired_command(d.id, Desired::Running));
    }
    const auto mark = docker->calls().size();
    const auto builds = builder->requests().size();
    handled();
    EXPECT_EQ(ops_text(*docker, mark), c.ops);
    EXPECT_EQ(builder->requests().size(), builds);  // never built again
    EXPECT_EQ(docker->calls().back().request->artifact, built);
    ASSERT_EQ(docker->container.has_value(), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(docker->container->state, *c.left);
    }
    auto stored = deployment(d.id);
    EXPECT_EQ(stored.observed_state, core::DeploymentState(c.reached));
    EXPECT_EQ(stored.artifact, built);
    EXPECT_EQ(work_state(d.id), "idle");
  }
}

TEST_F(DeploymentWorkerTest, ANeverBuiltDeploymentStopsAndDeletesWithoutTouchingAnything) {
  for (auto desired : {Desired::Stopped, Desired::Deleted}) {
    SCOPED_TRACE(std::string(json::name_of(desired)));
    auto project = add_project();
    auto db = add_service(project, core::ManagedServiceKind::Postgres);
    auto d = add_deployment({.project = project, .services = {{db.id, "DATABASE_URL"}}});
    set_desired(d.id, desired);
    repository->clear();
    handled();
    EXPECT_EQ(joined(repository->names()), "ClaimDeploymentWork,CompleteDeploymentWork");
    EXPECT_TRUE(backends->runtime_connections().empty());
    EXPECT_TRUE(backends->builder_connections().empty());
    EXPECT_TRUE(docker->calls().empty());
    auto stored = deployment(d.id);
    EXPECT_EQ(stored.observed_state, core::DeploymentState(desired == Desired::Stopped ? StateKind::Stopped
                                                                                      : StateKind::Deleted));
    EXPECT_EQ(stored.artifact, std::nullopt);
  }
}

// --- restarts -------------------------------------------------------------------

TEST_F(DeploymentWorkerTest, ARestartIsCapturedAgainstTheRunningStartAndCarriedOut) {
  auto d = built_and_running();
  ASSERT_TRUE(docker->container && docker->container->incarnation);
  const auto running = *docker->container->incarnation;
  set_desired(d.id, Desired::Running, "Restart");
  const auto mark = docker->calls().size();
  handled();

  EXPECT_EQ(ops_text(*docker, mark), "provision,inspect,restart");
  EXPECT_EQ(docker->calls().back().expected, running);
  EXPECT_EQ(docker->restarts(), 1);
  ASSERT_EQ(repository->sent_of<Command::CaptureRestartIncarnation>().size(), 1U);
  EXPECT_EQ(repository->sent_of<Command::CaptureRestartIncarnation>()[0].incarnation, running.text());
  auto stored = deployment(d.id);
  EXPECT_EQ(stored.observed_state, core::DeploymentState(StateKind::Running));
  EXPECT_TRUE(stored.restart_captured);
  EXPECT_EQ(stored.restart_incarnation, running.text());
}

TEST_F(DeploymentWorkerTest, ARepeatedRestartAttemptRestartsOnlyWhileTheCapturedStartIsCurrent) {
  struct Case {
    const char* name;
    bool restarted_before_the_interruption;
    int restarts;
  };
  const std::vector<Case> cases = {{"restart already happened", true, 0}, {"restart never happened", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = built_and_running();
    const auto running = *docker->container->incarnation;
    set_desired(d.id, Desired::Running, "Restart");
    // The first attempt captures the start, then loses the restart's answer.
    docker->fail_next(Op::Restart, operation_failure(FailureKind::Timeout));
    const auto restarts = docker->restarts();
    const auto captures = repository->sent_of<Command::CaptureRestartIncarnation>().size();
    handled();
    ASSERT_EQ(repository->sent_of<Command::CaptureRestartIncarnation>().size(), captures + 1);
    ASSERT_EQ(work_due(d.id), now_ms + 1000);
    if (c.restarted_before_the_interruption) {
      docker->container = runtime::DeploymentObservation{Seen::Running, *runtime::RuntimeIncarnation::create("later")};
    }

    handled(now_ms + 1000);
    EXPECT_EQ(repository->sent_of<Command::CaptureRestartIncarnation>().size(), captures + 1);  // not captured again
    EXPECT_EQ(docker->calls().back().op, Op::Restart);
    EXPECT_EQ(docker->calls().back().expected, running);
    EXPECT_EQ(docker->restarts(), restarts + c.restarts);
    auto stored = deployment(d.id);
    EXPECT_EQ(stored.observed_state, core::DeploymentState(StateKind::Running));
    EXPECT_EQ(stored.restart_incarnation, running.text());
  }
}

TEST_F(DeploymentWorkerTest, ARestartThatCannotBeTiedToAStartFails) {
  struct Case {
    const char* name;
    std::function<void(RecordingStore&, const DeploymentRecord&)> arrange;
    const char* code;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"capture refused: a new generation arrived",
       [this](RecordingStore& r, const DeploymentRecord& d) {
         r.before("CaptureRestartIncarnation", change_during_attempt(d.id, Desired::Running, "Restart"));
       },
       "ownership_conflict", false},
      {"capture not recorded",
       [](RecordingStore& r, const DeploymentRecord&) {
         r.fail("CaptureRestartIncarnation", RepositoryError::Kind::StoreUnavailable, 0, RecordingStore::always);
       },
       "runtime_unavailable", true},
      {"capture answered with another reply",
       [](RecordingStore& r, const DeploymentRecord&) {
         r.rewrite(
             "CaptureRestartIncarnation", [](Reply& reply) { reply = Reply::Done{}; }, 0, RecordingStore::always);
       },
       "runtime_unavailable", true},
      {"stored start identity invalid",
       [](RecordingStore& r, const DeploymentRecord&) {
         r.rewrite(
             "ClaimDeploymentWork",
             [](Reply& reply) {
               auto* claim = reply.get<Reply::DeploymentClaim>();
               if (!claim || !claim->deployment) return;
               (*claim->deployment)->restart_captured = true;
               (*claim->deployment)->restart_incarnation = "not a start/identity";
             },
             0, RecordingStore::always);
       },
       "invalid_deployment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<RecordingStore>(store);
    repository = fresh;
    auto d = built_and_running();
    set_desired(d.id, Desired::Running, "Restart");
    c.arrange(*fresh, d);
    LogCapture log{std::string(service::deployment_target)};
    const auto restarts = docker->restarts();
    handled();
    EXPECT_NE(docker->calls().back().op, Op::Restart);
    EXPECT_EQ(docker->restarts(), restarts);
    auto failed = fresh->sent_of<Command::FailDeploymentWork>();
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].failure.code, c.code);
    EXPECT_EQ(failed[0].retry_at_ms.has_value(), c.retried);
    EXPECT_EQ(log.count(failed_event(d, c.code, c.retried)), 1) << joined(log.lines());
    drain();
  }
}

TEST_F(DeploymentWorkerTest, ARestartCapturedWithoutAStartExpectsNone) {
  auto d = built_and_running();
  set_desired(d.id, Desired::Running, "Restart");
  repository->rewrite(
      "ClaimDeploymentWork",
      [](Reply& reply) {
        auto* claim = reply.get<Reply::DeploymentClaim>();
        if (!claim || !claim->deployment) return;
        (*claim->deployment)->restart_captured = true;
        (*claim->deployment)->restart_incarnation.reset();
      },
      0, RecordingStore::always);
  handled();
  EXPECT_TRUE(repository->sent_of<Command::CaptureRestartIncarnation>().empty());
  EXPECT_EQ(docker->calls().back().op, Op::Restart);
  EXPECT_EQ(docker->calls().back().expected, std::nullopt);
}

// --- bound managed Services ----------------------------------------------------------

TEST_F(DeploymentWorkerTest, BoundServicesBecomeTheirAddressesInBindingOrder) {
  auto project = add_project();
  auto cache = add_service(project, core::ManagedServiceKind::Redis);
  auto db = add_service(project, core::ManagedServiceKind::Postgres);
  auto d = add_deployment({.project = project, .services = {{db.id, "DATABASE_URL"}, {cache.id, "CACHE_URL"}}});
  handled();

  ASSERT_FALSE(docker->calls().empty());
  const auto environment = docker->calls()[0].request->environment;
  ASSERT_EQ(environment.size(), 2U);
  EXPECT_EQ(environment[0].name(), "DATABASE_URL");
  EXPECT_EQ(environment[0].value(), "postgresql://owner:" + password + "@calderix-s" + db.id.to_simple() + ":5432/app");
  EXPECT_EQ(environment[1].name(), "CACHE_URL");
  EXPECT_EQ(environment[1].value(), "redis://:" + password + "@calderix-s" + cache.id.to_simple() + ":6379/0");
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Running));
}

TEST_F(DeploymentWorkerTest, ANewDeploymentWaitsForItsServiceToBeReady) {
  auto project = add_project();
  auto db = add_service(project, core::ManagedServiceKind::Postgres, /*ready=*/false);
  ASSERT_EQ(db.observed_state, core::ManagedServiceState::Starting);
  auto d = add_deployment({.project = project, .services = {{db.id, "DATABASE_URL"}}});
  handled();
  EXPECT_EQ(deployment(d.id).failure, Failure{"dependency_unavailable"});
  EXPECT_EQ(work_due(d.id), now_ms + 1000);
  EXPECT_TRUE(backends->runtime_connections().empty());
  EXPECT_TRUE(backends->builder_connections().empty());
}

TEST_F(DeploymentWorkerTest, AServiceThatCannotServeTheDeploymentIsADependencyFailure) {
  struct Case {
    const char* name;
    Desired desired;  // of the Deployment, built while its Service was Ready
    std::function<void(DeploymentWorkerTest&, core::ServiceId)> arrange;
    bool refused;
  };
  auto rewrite_service = [](std::function<void(ManagedServiceRecord&)> edit) {
    return [edit](DeploymentWorkerTest& t, core::ServiceId) {
      t.repository->rewrite(
          "GetManagedService", [edit](Reply& reply) { edit(reply.get<Reply::ManagedService>()->service); }, 0,
          RecordingStore::always);
    };
  };
  const std::vector<Case> cases = {
      {"Ready", Desired::Running, [](auto&, auto) {}, false},
      {"stopped", Desired::Running, [](DeploymentWorkerTest& t, core::ServiceId s) { t.stop_service(s); }, true},
      {"not Ready", Desired::Running,
       rewrite_service([](ManagedServiceRecord& s) { s.observed_state = core::ManagedServiceState::Starting; }), true},
      {"not wanted Running", Desired::Running,
       rewrite_service([](ManagedServiceRecord& s) { s.desired_state = ServiceDesired::Deleted; }), true},
      {"of another project", Desired::Running,
       rewrite_service([](ManagedServiceRecord& s) { s.project_id = core::ProjectId::generate(); }), true},
      {"address refused", Desired::Running,
       rewrite_service([](ManagedServiceRecord& s) { s.credentials.username = "own\ner"; }), true},
      {"lookup failed", Desired::Running,
       [](DeploymentWorkerTest& t, core::ServiceId) {
         t.repository->fail("GetManagedService", RepositoryError::Kind::NotFound, 0, RecordingStore::always);
       },
       true},
      {"lookup answered with another reply", Desired::Running,
       [](DeploymentWorkerTest& t, core::ServiceId) {
         t.repository->rewrite(
             "GetManagedService", [](Reply& reply) { reply = Reply::Done{}; }, 0, RecordingStore::always);
       },
       true},
      {"stopped, for a stop", Desired::Stopped, [](DeploymentWorkerTest& t, core::ServiceId s) { t.stop_service(s); },
       false},
      {"stopped, for a delete", Desired::Deleted, [](DeploymentWorkerTest& t, core::ServiceId s) { t.stop_service(s); },
       false},
      {"of another project, for a stop", Desired::Stopped,
       rewrite_service([](ManagedServiceRecord& s) { s.project_id = core::ProjectId::generate(); }), true},
      {"lookup failed, for a delete", Desired::Deleted,
       [](DeploymentWorkerTest& t, core::ServiceId) {
         t.repository->fail("GetManagedService", RepositoryError::Kind::StoreUnavailable, 0, RecordingStore::always);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<RecordingStore>(store);
    auto project = add_project();
    auto db = add_service(project, core::ManagedServiceKind::Postgres);
    auto d = built_and_running({.project = project, .services = {{db.id, "DATABASE_URL"}}});
    if (c.desired != Desired::Running) {
      set_desired(d.id, c.desired);
    } else {
      set_desired(d.id, Desired::Running, "Restart");
    }
    c.arrange(*this, db.id);
    const auto connections = backends->runtime_connections().size();
    handled();
    auto stored = deployment(d.id);
    if (!c.refused) {
      EXPECT_NE(stored.observed_state.kind(), StateKind::Failed);
      continue;
    }
    EXPECT_EQ(stored.failure, Failure{"dependency_unavailable"});
    EXPECT_EQ(work_due(d.id), now_ms + 1000);  // retried
    // Refused before any Docker connection.
    EXPECT_EQ(backends->runtime_connections().size(), connections);
  }
}

TEST_F(DeploymentWorkerTest, DependencyFailuresCarryTheStageOfTheAttempt) {
  auto project = add_project();
  auto db = add_service(project, core::ManagedServiceKind::Postgres);
  auto d = built_and_running({.project = project, .services = {{db.id, "DATABASE_URL"}}});
  repository->fail("GetManagedService", RepositoryError::Kind::StoreUnavailable, 0, RecordingStore::always);
  auto worker = make_worker();
  const std::vector<std::pair<Desired, int>> stages = {
      {Desired::Running, 4}, {Desired::Stopped, 4}, {Desired::Deleted, 8}};
  for (const auto& [desired, stage] : stages) {
    SCOPED_TRACE(std::string(json::name_of(desired)));
    auto record = d;
    record.desired_state = desired;
    auto outcome = run_task(worker->reconcile(record));
    ASSERT_FALSE(outcome);
    const auto& error = outcome.error();
    EXPECT_EQ(error.kind(), RuntimeError::Kind::OperationFailed);
    EXPECT_EQ(error.failure_kind(), FailureKind::DependencyUnavailable);
    EXPECT_EQ(error.stage(), stage);
    EXPECT_EQ(error.deployment_id(), d.id);
    EXPECT_EQ(error.build_id(), d.build_id);
    EXPECT_EQ(error.revision(), d.build_spec.revision.text());
    EXPECT_EQ(error.source(), nullptr);
  }
}

// --- the stored configuration documents -----------------------------------------------

TEST_F(DeploymentWorkerTest, StoredDocumentsDecideWhetherTheDockerSideCanBeReached) {
  struct Case {
    const char* name;
    json::Value runtime;
    json::Value builder;
    std::function<void(FakeDeploymentBackends&)> arrange;
    const char* code;
    bool retried;
    std::size_t runtime_connections;
    std::size_t builder_connections;
  };
  const auto none = [](FakeDeploymentBackends&) {};
  const std::vector<Case> cases = {
      {"runtime document that does not decode", json::Object{{"socket", 5}}, builder_document(), none,
       "ownership_conflict", false, 0, 0},
      {"runtime document with an unknown member",
       [] {
         auto doc = runtime_document();
         std::get<json::Object>(doc.data).push_back({"extra", true});
         return doc;
       }(),
       builder_document(), none, "ownership_conflict", false, 0, 0},
      {"builder document that does not decode", runtime_document(), json::Object{}, none, "ownership_conflict", false,
       1, 0},
      {"runtime document refused", runtime_document(1), builder_document(), none, "runtime_unavailable", true, 1, 0},
      {"builder document refused", runtime_document(), builder_document(64), none, "runtime_unavailable", true, 1, 1},
      {"Docker unreachable", runtime_document(), builder_document(),
       [](FakeDeploymentBackends& b) {
         b.fail_runtime(docker::DockerError::docker("runtime connect", platform::box_message("refused")));
       },
       "runtime_unavailable", true, 1, 0},
      {"builder unreachable", runtime_document(), builder_document(),
       [](FakeDeploymentBackends& b) {
         b.fail_builder(docker::DockerError::docker("connect", platform::box_message("refused")));
       },
       "runtime_unavailable", true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backends = std::make_shared<FakeDeploymentBackends>(docker, builder);
    c.arrange(*backends);
    auto d = add_deployment({.runtime = c.runtime, .builder = c.builder});
    handled();
    EXPECT_EQ(backends->runtime_connections().size(), c.runtime_connections);
    EXPECT_EQ(backends->builder_connections().size(), c.builder_connections);
    auto stored = deployment(d.id);
    EXPECT_EQ(stored.failure, Failure{c.code});
    EXPECT_EQ(stored.artifact, std::nullopt);
    EXPECT_EQ(work_state(d.id), c.retried ? "pending" : "failed");
  }
  EXPECT_TRUE(docker->calls().empty());
  EXPECT_TRUE(builder->requests().empty());
}

TEST_F(DeploymentWorkerTest, ANeverBuiltStopDoesNotReadItsDocuments) {
  auto d = add_deployment({.runtime = json::Object{{"socket", 5}}, .builder = json::Object{}});
  set_desired(d.id, Desired::Stopped);
  handled();
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Stopped));
}

// --- classification and write-back -------------------------------------------------

TEST(DeploymentFailureClassification, FollowsTheTable) {
  struct Case {
    RuntimeError error;
    const char* code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {RuntimeError::invalid_request("Project ID"), "invalid_deployment", false},
      {RuntimeError::volume_ownership_conflict(core::ProjectId::generate(), core::VolumeId::generate()), "ownership_conflict",
       false},
      {RuntimeError::not_found(core::DeploymentId::generate()), "deployment_not_found", false},
      {RuntimeError::ownership_conflict(core::DeploymentId::generate()), "ownership_conflict", false},
      {volume_failure(FailureKind::Timeout), "volume_backend_unavailable", true},
      {volume_failure(FailureKind::BackendUnavailable), "volume_backend_unavailable", true},
      {volume_failure(FailureKind::VolumeInUse), "volume_in_use", false},
      {volume_failure(FailureKind::OwnershipConflict), "volume_operation_failed", false},
      {volume_failure(FailureKind::RuntimeRejected), "volume_operation_failed", false},
      {operation_failure(FailureKind::SourceUnavailable), "source_unavailable", true},
      {operation_failure(FailureKind::Timeout), "runtime_unavailable", true},
      {operation_failure(FailureKind::BackendUnavailable), "runtime_unavailable", true},
      {operation_failure(FailureKind::DependencyUnavailable), "dependency_unavailable", true},
      {operation_failure(FailureKind::OwnershipConflict), "ownership_conflict", false},
      {operation_failure(FailureKind::Deleted), "deployment_deleted", false},
      {operation_failure(FailureKind::RevisionMismatch), "deployment_failed", false},
      {operation_failure(FailureKind::BuildRejected), "deployment_failed", false},
      {operation_failure(FailureKind::RuntimeRejected), "deployment_failed", false},
      {operation_failure(FailureKind::VolumeInUse), "deployment_failed", false},
      {operation_failure(FailureKind::OutputLimit), "deployment_failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.describe());
    const Classification verdict = service::classify(c.error);
    EXPECT_EQ(verdict.code, c.code);
    EXPECT_EQ(verdict.retryable, c.retryable);
  }
}

TEST(DeploymentLimitsTest, DefaultsAreTheDaemonsLimits) {
  const DeploymentLimits limits;
  EXPECT_EQ(limits.attempt, std::chrono::milliseconds(2'700'000));
  EXPECT_EQ(limits.idle, 250ms);
  EXPECT_EQ(limits.retry, 1000ms);
}

TEST_F(DeploymentWorkerTest, ARetryableFailureIsRetriedOneSecondLater) {
  LogCapture log{std::string(service::deployment_target)};
  auto d = add_deployment();
  docker->fail_next(Op::Start, operation_failure(FailureKind::BackendUnavailable));
  handled();

  auto stored = deployment(d.id);
  EXPECT_EQ(stored.observed_state.kind(), StateKind::Failed);
  EXPECT_EQ(stored.failure, Failure{"runtime_unavailable"});
  EXPECT_EQ(work_state(d.id), "pending");
  EXPECT_EQ(work_due(d.id), now_ms + 1000);
  EXPECT_EQ(current_operation(d.id).state, OperationState::Pending);
  auto failed = repository->sent_of<Command::FailDeploymentWork>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].retry_at_ms, now_ms + 1000);
  EXPECT_EQ(failed[0].now_ms, now_ms);
  EXPECT_EQ(failed[0].generation, d.generation);
  EXPECT_EQ(log.count(failed_event(d, "runtime_unavailable", true)), 1);
  // After the failure, the store's word on whether its attempts ran out.
  EXPECT_EQ(joined(repository->names()),
            "ClaimDeploymentWork,RecordDeploymentArtifact,GetDeployment,FailDeploymentWork,GetDeploymentOperation");
  EXPECT_EQ(log.count("work given up"), 0);

  // Not due before its time; then taken again, and built no more.
  auto early = pass(now_ms + 999);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  handled(now_ms + 1000);
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Running));
  EXPECT_EQ(builder->requests().size(), 1U);
}

TEST_F(DeploymentWorkerTest, AFinalFailureIsNotRetried) {
  LogCapture log{std::string(service::deployment_target)};
  auto d = add_deployment();
  builder->fail_next(operation_failure(FailureKind::BuildRejected));
  handled();
  auto stored = deployment(d.id);
  EXPECT_EQ(stored.failure, Failure{"deployment_failed"});
  EXPECT_EQ(work_state(d.id), "failed");
  EXPECT_EQ(current_operation(d.id).state, OperationState::Failed);
  EXPECT_EQ(repository->sent_of<Command::FailDeploymentWork>()[0].retry_at_ms, std::nullopt);
  EXPECT_EQ(log.count(failed_event(d, "deployment_failed", false)), 1);
  EXPECT_EQ(log.count("WARN calderixd::deployment: work given up deployment_id=" + d.id.to_string() +
                      " build_id=" + d.build_id.to_string() + " code=deployment_failed reason=not_retryable error="),
            1)
      << joined(log.lines());
  EXPECT_TRUE(docker->calls().empty());
}

TEST_F(DeploymentWorkerTest, WorkTheClaimGaveUpIsToldAsAnyWorkGivenUp) {
  // Items whose rows could not be read, given up by the store on the way to
  // the item it claimed (or to none): only this loop hears of them.
  struct Case {
    std::string name;
    std::function<void(RecordingStore&, std::vector<GivenUpWork>)> script;
    std::string field;
    WorkQueue queue;
  };
  const Case cases[] = {
      {"a Deployment",
       [](RecordingStore& r, std::vector<GivenUpWork> items) {
         r.rewrite<Command::ClaimDeploymentWork>(
             [items](Reply& reply) { reply.get<Reply::DeploymentClaim>()->given_up = items; });
       },
       "deployment_id", WorkQueue::Deployments},
      {"a volume deletion",
       [](RecordingStore& r, std::vector<GivenUpWork> items) {
         r.rewrite<Command::ClaimVolumeDeletion>(
             [items](Reply& reply) { reply.get<Reply::VolumeClaim>()->given_up = items; });
       },
       "operation_id", WorkQueue::VolumeDeletions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::deployment_target)};
    const std::vector<GivenUpWork> items{
        {"00000000-0000-4000-8000-000000000001", "record_unreadable", "corrupt: work record missing", c.queue},
        {"00000000-0000-4000-8000-000000000002", "record_unreadable", "corrupt: deployment config", c.queue}};
    c.script(*repository, items);
    auto result = pass();
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_FALSE(*result);
    for (const auto& item : items) {
      EXPECT_EQ(log.last_field("WARN " + std::string(service::deployment_target) + ": work given up " + c.field + "=" +
                                   item.key + " code=record_unreadable reason=not_retryable",
                               "error"),
                item.cause)
          << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(log.count("work given up"), 2);
  }
}

TEST_F(DeploymentWorkerTest, RetryableWorkIsGivenUpAfterTheEighthAttemptAndToldOnceWithItsLastCause) {
  LogCapture log{std::string(service::deployment_target)};
  auto d = add_deployment();
  const std::string given_up = "work given up deployment_id=" + d.id.to_string();
  for (int attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(attempt);
    docker->fail_next(Op::Start, RuntimeError::operation_failed(
                                     d.build_spec.revision.text(), d.id, d.build_id, 5, FailureKind::BackendUnavailable,
                                     platform::box_message("engine away on attempt " + std::to_string(attempt))));
    handled(now_ms + 1000 * (attempt - 1));
    EXPECT_EQ(log.count(given_up), attempt < 8 ? 0 : 1) << joined(log.lines());
  }
  EXPECT_EQ(work_state(d.id), "failed");
  EXPECT_EQ(current_operation(d.id).state, OperationState::Failed);
  const auto said = log.last_field(
      given_up + " build_id=" + d.build_id.to_string() + " code=runtime_unavailable reason=attempts_exhausted",
      "error");
  ASSERT_TRUE(said) << joined(log.lines());
  EXPECT_TRUE(said->ends_with(": engine away on attempt 8")) << *said;
}

// --- what the failure events say ---------------------------------------------

// A Docker error whose cause is the Engine refusing a request with `status`
// and `message`.
platform::BoxedError engine_refusal(std::string_view operation, unsigned status, std::string message) {
  return std::make_shared<docker::DockerError>(docker::DockerError::docker(
      operation, std::make_shared<docker::EngineError>(
                     docker::EngineError::make(docker::EngineError::Kind::Status, std::move(message), status))));
}

TEST_F(DeploymentWorkerTest, FailureEventsSayWhyWithoutASecret) {
  const std::string token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    const char* name;
    std::function<void(DeploymentWorkerTest&, const DeploymentRecord&)> arrange;
    const char* code;
    std::string said;                   // part of the event's error
    std::vector<std::string> secrets;   // none of them may be logged
  };
  const std::vector<Case> cases = {
      {"git refused the clone",
       [token](DeploymentWorkerTest& t, const DeploymentRecord& d) {
         auto refused = git::GitError::failed(
             "clone", 128,
             "Cloning into '/var/lib/calderix/src'...\nfatal: unable to access 'https://x-access-token:" + token +
                 "@git.test/app.git/': The requested URL returned error: 403");
         t.builder->fail_next(RuntimeError::operation_failed(
             d.build_spec.revision.text(), d.id, d.build_id, 2, FailureKind::SourceUnavailable,
             std::make_shared<docker::DockerError>(
                 docker::DockerError::git(std::make_shared<git::GitError>(std::move(refused))))));
       },
       "source_unavailable",
       "source checkout failed: Git clone failed (exit status Some(128)); check repository access or reference: "
       "Cloning into '/var/lib/calderix/src'...\nfatal: unable to access 'https://[redacted]@git.test/app.git/': "
       "The requested URL returned error: 403",
       {token, "x-access-token"}},
      {"the Engine echoed a bound Service's address",
       [](DeploymentWorkerTest& t, const DeploymentRecord& d) {
         t.docker->fail_next(
             Op::Provision,
             RuntimeError::operation_failed(d.build_spec.revision.text(), d.id, d.build_id, 4, FailureKind::BackendUnavailable,
                                  engine_refusal("deployment container create", 400,
                                                 "invalid environment DATABASE_URL=postgresql://owner:" + password +
                                                     "@calderix-s0123:5432/app")));
       },
       "runtime_unavailable",
       "Docker operation deployment container create failed: the Docker Engine answered 400: invalid environment "
       "DATABASE_URL=postgresql://[redacted]@calderix-s0123:5432/app",
       {password}},
      {"a builder that failed with a key in its words",
       [](DeploymentWorkerTest& t, const DeploymentRecord& d) {
         t.builder->fail_next(RuntimeError::operation_failed(
             d.build_spec.revision.text(), d.id, d.build_id, 2, FailureKind::BuildRejected,
             platform::box_message("secret file holds -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
                               "-----END PRIVATE KEY-----")));
       },
       "deployment_failed", "secret file holds [redacted private key]", {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::deployment_target)};
    const auto project = add_project();
    const auto bound = add_service(project, core::ManagedServiceKind::Postgres);
    auto d = add_deployment({.project = project, .services = {{bound.id, "DATABASE_URL"}}});
    c.arrange(*this, d);
    handled();

    EXPECT_EQ(deployment(d.id).failure, Failure{c.code});
    const auto said = log.last_field("deployment reconciliation failed deployment_id=" + d.id.to_string(), "error");
    ASSERT_TRUE(said) << joined(log.lines());
    EXPECT_NE(said->find(c.said), std::string::npos) << *said;
    EXPECT_NE(said->find("deployment " + d.id.to_string() + " at revision " + d.build_spec.revision.text()),
              std::string::npos)
        << *said;
    for (const auto& secret : c.secrets) EXPECT_EQ(log.count(secret), 0) << secret;
    drain();
  }
}

TEST_F(DeploymentWorkerTest, AVolumeDeletionFailureEventSaysWhatTheEngineAnswered) {
  LogCapture log{std::string(service::deployment_target)};
  const auto project = add_project();
  const auto id = add_volume_deletion(project);
  const auto volume = volume_operation(id).volume_id;
  docker->fail_next(Op::DeleteVolume,
                    RuntimeError::volume_operation_failed(project, volume, 10, FailureKind::VolumeInUse,
                                                engine_refusal("volume delete", 409,
                                                               "remove calderix-v0123: volume is in use - [c0ffee]")));
  handled();
  EXPECT_EQ(volume_operation(id).failure, Failure{"volume_in_use"});
  EXPECT_EQ(log.last_field("managed volume deletion failed operation_id=" + id.to_string(), "error"),
            "volume " + volume.to_string() +
                " operation failed (stage 10, volumeinuse): Docker operation volume delete failed: the Docker "
                "Engine answered 409: remove calderix-v0123: volume is in use - [c0ffee]");
}

TEST_F(DeploymentWorkerTest, ARetryableFailureOfASupersededGenerationIsNotScheduled) {
  LogCapture log{std::string(service::deployment_target)};
  auto d = built_and_running();
  set_desired(d.id, Desired::Running, "Restart");
  // The operator stops it while the attempt runs; the attempt then fails.
  docker->script(Op::Provision, FakeDeploymentRuntime::Before{change_during_attempt(d.id, Desired::Stopped)});
  docker->fail_next(Op::Inspect, operation_failure(FailureKind::BackendUnavailable));
  repository->clear();
  handled();

  auto failed = repository->sent_of<Command::FailDeploymentWork>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].retry_at_ms, std::nullopt);
  EXPECT_EQ(failed[0].generation, *Generation::create(2));
  // The event still tells that the failure itself is retryable.
  EXPECT_EQ(log.count(failed_event(d, "runtime_unavailable", true)), 1);
  // The newer generation's work goes on: nothing was given up.
  EXPECT_EQ(log.count("work given up"), 0);
  // The store kept the newer generation's work untouched.
  auto stored = deployment(d.id);
  EXPECT_EQ(stored.generation, *Generation::create(3));
  EXPECT_EQ(stored.desired_state, Desired::Stopped);
  EXPECT_EQ(work_state(d.id), "pending");
  handled();
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Stopped));
}

TEST_F(DeploymentWorkerTest, TheRetryTimeSaturatesAtTheLargestTime) {
  auto d = add_deployment();
  docker->fail_next(Op::Provision, operation_failure(FailureKind::Timeout));
  handled(max_ms - 10);
  EXPECT_EQ(repository->sent_of<Command::FailDeploymentWork>()[0].retry_at_ms, max_ms);
  EXPECT_EQ(work_due(d.id), max_ms);
}

// --- the attempt limit ---------------------------------------------------------------

TEST_F(DeploymentWorkerTest, AnAttemptPastItsLimitIsAbandonedAndRetried) {
  struct Case {
    const char* name;
    Desired desired;  // of a Deployment already running
    std::function<void(DeploymentWorkerTest&, const DeploymentRecord&)> arrange;
  };
  const std::vector<Case> cases = {
      {"build blocks", Desired::Running,
       [](DeploymentWorkerTest& t, const DeploymentRecord&) { t.builder->script(FakeApplicationBuilder::Block{}); }},
      {"stop blocks after a new generation arrived", Desired::Stopped,
       [](DeploymentWorkerTest& t, const DeploymentRecord& d) {
         t.docker->script(Op::Provision,
                          FakeDeploymentRuntime::Before{t.change_during_attempt(d.id, Desired::Deleted)});
         t.docker->script(Op::Inspect, FakeDeploymentRuntime::Block{});
       }},
  };
  // The blocked call never ends: only the limit ends the attempt, and it is
  // to strike there. It leaves a loaded machine all the time it may need to
  // get there (a few milliseconds when idle).
  DeploymentLimits limits = fast_limits();
  limits.attempt = reach_the_block;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<RecordingStore>(store);
    LogCapture log{std::string(service::deployment_target)};
    auto d = c.desired == Desired::Running ? add_deployment() : built_and_running();
    if (c.desired != Desired::Running) set_desired(d.id, c.desired);
    d = deployment(d.id);
    c.arrange(*this, d);
    const int cancelled = docker->cancelled() + builder->cancelled();
    const auto started = std::chrono::steady_clock::now();
    handled(now_ms, limits);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, limits.attempt);
    // Only a safety net: the limit ended the attempt, not the test's own.
    EXPECT_LT(elapsed, limits.attempt + 60s);
    // The blocked call was cancelled, not left running.
    EXPECT_EQ(docker->cancelled() + builder->cancelled(), cancelled + 1);
    auto failed = repository->sent_of<Command::FailDeploymentWork>();
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].failure.code, "operation_timeout");
    EXPECT_EQ(failed[0].retry_at_ms, now_ms + 1000);  // whatever the generation
    EXPECT_EQ(failed[0].generation, d.generation);
    // Written without a look at the generation first.
    const auto names = repository->names();
    const auto written = std::find(names.begin(), names.end(), "FailDeploymentWork");
    EXPECT_EQ(std::find(names.begin(), written, "GetDeployment"), written) << joined(names);
    EXPECT_EQ(log.count("deployment reconciliation failed"), 0);
    EXPECT_EQ(log.count("work given up"), 0);
    drain();
  }
}

// --- the recorded artifact ---------------------------------------------------------

TEST_F(DeploymentWorkerTest, ADeploymentWhoseAttemptFailedAfterItsBuildIsStillStoppedAndDeleted) {
  auto d = add_deployment();
  docker->fail_next(Op::Start, operation_failure(FailureKind::RuntimeRejected));
  handled();
  auto failed = deployment(d.id);
  ASSERT_EQ(failed.failure, Failure{"deployment_failed"});
  ASSERT_EQ(work_state(d.id), "failed");
  EXPECT_EQ(failed.artifact, builder->artifact_of(builder->requests().at(0)));
  // The start that answered with a failure had started the container.
  docker->container = runtime::DeploymentObservation{Seen::Running, *runtime::RuntimeIncarnation::create("s")};

  set_desired(d.id, Desired::Stopped);
  auto mark = docker->calls().size();
  handled();
  EXPECT_EQ(ops_text(*docker, mark), "provision,inspect,stop");
  EXPECT_EQ(docker->container->state, Seen::Stopped);
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Stopped));

  set_desired(d.id, Desired::Deleted);
  mark = docker->calls().size();
  handled();
  EXPECT_EQ(ops_text(*docker, mark), "remove");
  EXPECT_FALSE(docker->container);
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Deleted));
}

TEST_F(DeploymentWorkerTest, AnAttemptThatTimedOutAfterItsBuildIsNotBuiltAgain) {
  DeploymentLimits limits = fast_limits();
  limits.attempt = reach_the_block;
  auto d = add_deployment();
  docker->script(Op::Provision, FakeDeploymentRuntime::Block{});
  handled(now_ms, limits);
  EXPECT_EQ(docker->cancelled(), 1);
  auto stored = deployment(d.id);
  EXPECT_EQ(stored.failure, Failure{"operation_timeout"});
  ASSERT_EQ(builder->requests().size(), 1U);
  EXPECT_EQ(stored.artifact, builder->artifact_of(builder->requests()[0]));

  handled(now_ms + 1000, limits);
  EXPECT_EQ(builder->requests().size(), 1U);
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Running));
}

TEST_F(DeploymentWorkerTest, AnArtifactThatCannotBeRecordedIsNeverDeployed) {
  struct Case {
    const char* name;
    std::function<void(DeploymentWorkerTest&, const DeploymentRecord&)> arrange;
    const char* code;
    bool retried;
    bool stored;  // whether the store kept the artifact all the same
  };
  const std::vector<Case> cases = {
      {"the Deployment moved on while it was built",
       [](DeploymentWorkerTest& t, const DeploymentRecord& d) {
         t.repository->before("RecordDeploymentArtifact", t.change_during_attempt(d.id, Desired::Stopped));
       },
       "ownership_conflict", false, false},
      {"the store failed",
       [](DeploymentWorkerTest& t, const DeploymentRecord&) {
         t.repository->fail("RecordDeploymentArtifact", RepositoryError::Kind::StoreUnavailable, 0,
                            RecordingStore::always);
       },
       "runtime_unavailable", true, false},
      {"the store answered with another reply",
       [](DeploymentWorkerTest& t, const DeploymentRecord&) {
         t.repository->rewrite(
             "RecordDeploymentArtifact", [](Reply& reply) { reply = Reply::Done{}; }, 0, RecordingStore::always);
       },
       "runtime_unavailable", true, true},
      {"the builder answered another build's artifact",
       [](DeploymentWorkerTest& t, const DeploymentRecord& d) {
         auto foreign = t.builder->artifact_of(runtime::BuildRequest{core::BuildId::generate(), d.id, d.project_id,
                                                                     d.build_spec});
         t.builder->script(FakeApplicationBuilder::Produce{foreign});
       },
       "runtime_unavailable", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<RecordingStore>(store);
    auto d = add_deployment();
    c.arrange(*this, d);
    const auto calls = docker->calls().size();
    handled();
    EXPECT_EQ(docker->calls().size(), calls);  // nothing provisioned
    auto failed = repository->sent_of<Command::FailDeploymentWork>();
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].failure.code, c.code);
    EXPECT_EQ(failed[0].retry_at_ms.has_value(), c.retried);
    EXPECT_EQ(deployment(d.id).artifact.has_value(), c.stored);
    drain();
  }
}

// --- volume deletions --------------------------------------------------------------

TEST_F(DeploymentWorkerTest, VolumeDeletionsAreCarriedOutAndTheirFailuresRecorded) {
  struct Case {
    const char* name;
    json::Value runtime;
    std::optional<RuntimeError> failure;
    const char* code;  // empty: the deletion succeeds
    bool retried;
    bool removal_asked;
  };
  const std::vector<Case> cases = {
      {"removed", runtime_document(), std::nullopt, "", false, true},
      {"Docker unreachable", runtime_document(), volume_failure(FailureKind::BackendUnavailable),
       "volume_backend_unavailable", true, true},
      {"Docker too slow", runtime_document(), volume_failure(FailureKind::Timeout), "volume_backend_unavailable", true,
       true},
      {"in use", runtime_document(), volume_failure(FailureKind::VolumeInUse), "volume_in_use", false, true},
      {"other failure", runtime_document(), volume_failure(FailureKind::RuntimeRejected), "volume_operation_failed",
       false, true},
      {"another owner's volume",
       runtime_document(),
       RuntimeError::volume_ownership_conflict(core::ProjectId::generate(), core::VolumeId::generate()),
       "ownership_conflict",
       false,
       true},
      {"identifiers refused", runtime_document(), RuntimeError::invalid_request("Volume ID"), "invalid_deployment",
       false, true},
      {"runtime document refused", runtime_document(200), std::nullopt, "volume_backend_unavailable", true, false},
      {"runtime document that does not decode", json::Object{{"socket", "/run/docker.sock"}}, std::nullopt,
       "binding_conflict", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::deployment_target)};
    auto project = add_project();
    auto id = add_volume_deletion(project, c.runtime);
    const auto volume = volume_operation(id).volume_id;
    if (c.failure) docker->fail_next(Op::DeleteVolume, *c.failure);
    const auto calls = docker->calls().size();
    handled();

    ASSERT_EQ(docker->calls().size(), calls + (c.removal_asked ? 1 : 0));
    if (c.removal_asked) {
      EXPECT_EQ(docker->calls().back().op, Op::DeleteVolume);
      EXPECT_EQ(docker->calls().back().project_id, project);
      EXPECT_EQ(docker->calls().back().volume_id, volume);
    }
    auto operation = volume_operation(id);
    if (std::string_view(c.code).empty()) {
      EXPECT_EQ(operation.state, OperationState::Succeeded);
      EXPECT_EQ(operation.failure, std::nullopt);
      EXPECT_EQ(volume_work_state(id), "idle");
      EXPECT_EQ(log.count("managed volume deletion failed"), 0);
      continue;
    }
    EXPECT_EQ(operation.failure, Failure{c.code});
    EXPECT_EQ(operation.state, c.retried ? OperationState::Pending : OperationState::Failed);
    EXPECT_EQ(volume_work_state(id), c.retried ? "pending" : "failed");
    if (c.retried) {
      EXPECT_EQ(volume_work_due(id), now_ms + 1000);
    }
    EXPECT_EQ(log.count("WARN calderixd::deployment: managed volume deletion failed operation_id=" + id.to_string() +
                        " project_id=" + project.to_string() + " volume_id=" + volume.to_string() +
                        " code=" + c.code + " retryable=" + (c.retried ? "true" : "false")),
              1);
    EXPECT_EQ(log.count("WARN calderixd::deployment: work given up operation_id=" + id.to_string() +
                        " volume_id=" + volume.to_string() + " code=" + c.code + " reason=not_retryable error="),
              c.retried ? 0 : 1)
        << joined(log.lines());
  }
}

TEST_F(DeploymentWorkerTest, AVolumeDeletionIsGivenUpAfterItsEighthAttempt) {
  LogCapture log{std::string(service::deployment_target)};
  auto project = add_project();
  auto id = add_volume_deletion(project);
  const std::string given_up = "work given up operation_id=" + id.to_string();
  for (int attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(attempt);
    docker->fail_next(Op::DeleteVolume,
                      RuntimeError::volume_operation_failed(
                          project, volume_operation(id).volume_id, 10, FailureKind::BackendUnavailable,
                          platform::box_message("engine away on attempt " + std::to_string(attempt))));
    handled(now_ms + 1000 * (attempt - 1));
    EXPECT_EQ(log.count(given_up), attempt < 8 ? 0 : 1) << joined(log.lines());
  }
  EXPECT_EQ(volume_operation(id).state, OperationState::Failed);
  const auto said = log.last_field(given_up, "error");
  ASSERT_TRUE(said) << joined(log.lines());
  EXPECT_TRUE(said->ends_with(": engine away on attempt 8")) << *said;
  EXPECT_EQ(log.count(given_up + " volume_id=" + volume_operation(id).volume_id.to_string() +
                      " code=volume_backend_unavailable reason=attempts_exhausted error="),
            1);
}

TEST_F(DeploymentWorkerTest, AVolumeDeletionThatCannotBeReadDoesNotStopTheLoop) {
  auto project = add_project();
  auto unreadable = add_volume_deletion(project, json::Object{{"socket", 5}}, 1000);
  auto readable = add_volume_deletion(project, runtime_document(), 1001);
  auto worker = make_worker();
  auto result = run_loop_until(*worker, [&] { return docker->calls().size() == 1; });
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(volume_operation(unreadable).failure, Failure{"binding_conflict"});
  EXPECT_EQ(volume_operation(unreadable).state, OperationState::Failed);
  EXPECT_EQ(volume_operation(readable).state, OperationState::Succeeded);

  // The next start's recovery does not bring it back to stop the worker.
  ok<Reply::Recovered>(Command::RecoverDeploymentWork{now_ms});
  EXPECT_EQ(volume_work_state(unreadable), "failed");
  EXPECT_EQ(volume_operation(unreadable).state, OperationState::Failed);
  repository->clear();
  auto later = pass(now_ms + 3'600'000);
  ASSERT_TRUE(later) << later.error().describe();
  EXPECT_FALSE(*later);
}

TEST_F(DeploymentWorkerTest, DeploymentWorkIsTakenBeforeVolumeWork) {
  auto project = add_project();
  auto volume = add_volume_deletion(project, runtime_document(), 1000);
  auto d = add_deployment({.project = project, .created_ms = 1500});

  handled();
  EXPECT_EQ(repository->sent_of<Command::ClaimVolumeDeletion>().size(), 0U);
  EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(StateKind::Running));
  EXPECT_EQ(volume_work_state(volume), "pending");

  repository->clear();
  handled();
  EXPECT_EQ(joined(repository->names()), "ClaimDeploymentWork,ClaimVolumeDeletion,CompleteVolumeDeletion");
  // The pass read the clock once for both claims.
  EXPECT_EQ(repository->sent_of<Command::ClaimVolumeDeletion>()[0].now_ms, now_ms);
  EXPECT_EQ(volume_work_state(volume), "idle");
}

// --- the loop ----------------------------------------------------------------------

TEST_F(DeploymentWorkerTest, APassEndsWithTheStoresErrorOrAnUnexpectedReply) {
  struct Case {
    const char* name;
    std::function<void(RecordingStore&)> arrange;
    bool volume_item;
    ExecutionError::Kind kind;
    const char* last;  // the last command sent
  };
  const auto fail = [](const char* name) {
    return
        [name](RecordingStore& r) { r.fail(name, RepositoryError::Kind::StoreUnavailable, 0, RecordingStore::always); };
  };
  const auto other_reply = [](const char* name) {
    return [name](RecordingStore& r) {
      r.rewrite(
          name, [](Reply& reply) { reply = Reply::Done{}; }, 0, RecordingStore::always);
    };
  };
  const std::vector<Case> cases = {
      {"Deployment claim fails", fail("ClaimDeploymentWork"), false, ExecutionError::Kind::Store,
       "ClaimDeploymentWork"},
      {"Deployment claim answered otherwise", other_reply("ClaimDeploymentWork"), false,
       ExecutionError::Kind::BindingConflict, "ClaimDeploymentWork"},
      {"completion fails", fail("CompleteDeploymentWork"), false, ExecutionError::Kind::Store,
       "CompleteDeploymentWork"},
      {"volume claim fails", fail("ClaimVolumeDeletion"), true, ExecutionError::Kind::Store, "ClaimVolumeDeletion"},
      {"volume claim answered otherwise", other_reply("ClaimVolumeDeletion"), true,
       ExecutionError::Kind::BindingConflict, "ClaimVolumeDeletion"},
      {"volume completion fails", fail("CompleteVolumeDeletion"), true, ExecutionError::Kind::Store,
       "CompleteVolumeDeletion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<RecordingStore>(store);
    if (c.volume_item) {
      add_volume_deletion(add_project());
    } else {
      add_deployment();
    }
    c.arrange(*repository);
    auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(repository->names().back(), c.last);
    drain();
  }
}

TEST_F(DeploymentWorkerTest, AWriteBackRefusedForAWhileIsSentAgain) {
  struct Case {
    const char* name;
    const char* command;
    RepositoryError answer;
    bool volume_item;
    bool attempt_fails;  // with a final failure
  };
  const Case cases[] = {
      {"completion, queue full", "CompleteDeploymentWork", RepositoryError::Kind::QueueFull, false, false},
      {"completion, busy", "CompleteDeploymentWork", RepositoryError::Kind::Busy, false, false},
      {"completion, disk full", "CompleteDeploymentWork", disk_full, false, false},
      {"failure lookup, queue full", "GetDeployment", RepositoryError::Kind::QueueFull, false, true},
      {"failure record, busy", "FailDeploymentWork", RepositoryError::Kind::Busy, false, true},
      {"failure record, I/O error", "FailDeploymentWork", io_failed, false, true},
      {"volume completion, queue full", "CompleteVolumeDeletion", RepositoryError::Kind::QueueFull, true, false},
      {"volume completion, disk full", "CompleteVolumeDeletion", disk_full, true, false},
      {"volume failure, busy", "FailVolumeDeletion", RepositoryError::Kind::Busy, true, true},
      {"volume failure, I/O error", "FailVolumeDeletion", io_failed, true, true},
      // Damage met by a write-back pauses the loop as any damage does.
      {"completion, a damaged page", "CompleteDeploymentWork", malformed, false, false},
      {"failure lookup, a damaged page", "GetDeployment", malformed, false, true},
      {"volume failure, a damaged page", "FailVolumeDeletion", malformed, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::deployment_target)};
    repository = std::make_shared<RecordingStore>(store);
    repository->fail(c.command, c.answer);
    std::optional<DeploymentRecord> d;
    std::optional<OperationId> deletion;
    if (c.volume_item) {
      deletion = add_volume_deletion(add_project());
      if (c.attempt_fails) docker->fail_next(Op::DeleteVolume, volume_failure(FailureKind::VolumeInUse));
    } else {
      d = add_deployment();
      if (c.attempt_fails) builder->fail_next(operation_failure(FailureKind::BuildRejected));
    }
    auto result = pass();
    ASSERT_TRUE(result) << result.error().describe();
    auto names = repository->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), c.command), 2);
    const char* settled = c.attempt_fails ? "failed" : "idle";
    if (d) {
      EXPECT_EQ(work_state(d->id), settled);
    }
    if (deletion) {
      EXPECT_EQ(volume_work_state(*deletion), settled);
    }
    EXPECT_EQ(log.count("ERROR calderixd::deployment: work paused: the state database is damaged loop=deployments "
                        "store_error=corrupt"),
              c.answer.kind() == RepositoryError::Kind::Corrupt ? 1 : 0)
        << joined(log.lines());
    drain();
  }
}

TEST_F(DeploymentWorkerTest, AFailureWriteBackThatFailsEndsThePassWithoutAnEvent) {
  struct Case {
    const char* name;
    std::function<void(RecordingStore&)> arrange;
    ExecutionError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"lookup fails",
       [](RecordingStore& r) {
         r.fail("GetDeployment", RepositoryError::Kind::StoreUnavailable, 0, RecordingStore::always);
       },
       ExecutionError::Kind::Store},
      {"lookup answered otherwise",
       [](RecordingStore& r) {
         r.rewrite(
             "GetDeployment", [](Reply& reply) { reply = Reply::Done{}; }, 0, RecordingStore::always);
       },
       ExecutionError::Kind::BindingConflict},
      {"record fails",
       [](RecordingStore& r) {
         r.fail("FailDeploymentWork", RepositoryError::Kind::StoreUnavailable, 0, RecordingStore::always);
       },
       ExecutionError::Kind::Store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<RecordingStore>(store);
    LogCapture log{std::string(service::deployment_target)};
    auto d = add_deployment();
    builder->fail_next(operation_failure(FailureKind::BuildRejected));
    c.arrange(*repository);
    auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(log.count("deployment reconciliation failed"), 0);
    EXPECT_EQ(work_state(d.id), "running");  // as the store last recorded it
  }
}

TEST_F(DeploymentWorkerTest, TheLoopSendsNothingOnceTheFlagIsRaised) {
  add_deployment();
  platform::StopSender stop;
  stop.send(true);
  auto worker = make_worker();
  auto result = run_task(worker->run(stop.subscribe()));
  EXPECT_TRUE(result);
  EXPECT_TRUE(repository->names().empty());
}

TEST_F(DeploymentWorkerTest, TheLoopDrainsItsWorkAndEndsAtOnceWhenTheFlagChangesWhileIdle) {
  auto first = add_deployment();
  auto second = add_deployment({.created_ms = 1001});
  DeploymentLimits limits = fast_limits();
  limits.idle = 60s;  // only the flag can end the idle wait in time
  auto worker = make_worker(now_ms, limits);
  // When the loop was seen idle, and so the flag raised.
  std::optional<std::chrono::steady_clock::time_point> idle_at;
  auto result = run_loop_until(*worker, [&] {
    const auto names = repository->names();
    const bool idle = !names.empty() && names.back() == "ClaimVolumeDeletion";
    if (idle && !idle_at) idle_at = std::chrono::steady_clock::now();
    return idle;
  });
  ASSERT_TRUE(result) << result.error().describe();
  ASSERT_TRUE(idle_at);
  EXPECT_LT(std::chrono::steady_clock::now() - *idle_at, 10s);
  EXPECT_EQ(deployment(first.id).observed_state, core::DeploymentState(StateKind::Running));
  EXPECT_EQ(deployment(second.id).observed_state, core::DeploymentState(StateKind::Running));
}

TEST_F(DeploymentWorkerTest, TheLoopEndsWithTheFirstStoreError) {
  repository->fail("ClaimDeploymentWork", RepositoryError::Kind::StoreUnavailable, 0, RecordingStore::always);
  auto worker = make_worker();
  auto result = run_loop_until(*worker, [] { return false; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ExecutionError::Kind::Store);
  EXPECT_EQ(joined(repository->names()), "ClaimDeploymentWork");
}

TEST_F(DeploymentWorkerTest, AStoreRefusalThatMayPassIsAPauseForTheLoopAndAnyOtherStoreErrorItsEnd) {
  struct Case {
    const char* name;
    const char* command;
    RepositoryError error;
    bool loop_goes_on;
  };
  const std::vector<Case> cases = {
      {"Deployment claim, queue full", "ClaimDeploymentWork", RepositoryError::Kind::QueueFull, true},
      {"Deployment claim, busy", "ClaimDeploymentWork", RepositoryError::Kind::Busy, true},
      {"volume claim, queue full", "ClaimVolumeDeletion", RepositoryError::Kind::QueueFull, true},
      {"volume claim, busy", "ClaimVolumeDeletion", RepositoryError::Kind::Busy, true},
      {"Deployment claim, disk full", "ClaimDeploymentWork", disk_full, true},
      {"volume claim, I/O error", "ClaimVolumeDeletion", io_failed, true},
      // Damage no retry mends, but the node keeps serving what can be read.
      {"Deployment claim, a damaged page", "ClaimDeploymentWork", malformed, true},
      {"volume claim, a row that does not read", "ClaimVolumeDeletion", RepositoryError::corrupt("column"), true},
      {"Deployment claim, store gone", "ClaimDeploymentWork", RepositoryError::Kind::StoreUnavailable, false},
      {"volume claim, internal", "ClaimVolumeDeletion", RepositoryError::internal("disk gone"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::deployment_target)};
    repository = std::make_shared<RecordingStore>(store);
    auto deletion = add_volume_deletion(add_project());
    repository->fail(c.command, c.error);
    auto worker = make_worker();
    auto result = run_loop_until(*worker, [&] { return volume_work_state(deletion) == "idle"; });
    if (c.loop_goes_on) {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(volume_operation(deletion).state, OperationState::Succeeded);
      auto names = repository->names();
      // Asked again after the pause (and idle claims may follow).
      EXPECT_GE(std::count(names.begin(), names.end(), c.command), std::ptrdiff_t{2});
      const bool damage = c.error.kind() == RepositoryError::Kind::Corrupt;
      EXPECT_EQ(log.count("ERROR calderixd::deployment: work paused: the state database is damaged loop=deployments "
                          "store_error=corrupt error="),
                damage ? 1 : 0)
          << joined(log.lines());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ExecutionError::Kind::Store);
      ASSERT_TRUE(result.error().store_error());
      EXPECT_EQ(result.error().store_error()->kind(), c.error.kind());
      EXPECT_EQ(repository->names().back(), c.command);
      EXPECT_EQ(volume_work_state(deletion), "pending");
    }
    drain();
  }
}

TEST_F(DeploymentWorkerTest, DamageMetByAnAttemptPausesTheLoopAndSpendsNoAttempt) {
  // Damage is the node's fault, not the Deployment's: recorded as the
  // attempt's failure, it would spend the Deployment's attempts and fail it.
  struct Case {
    const char* name;
    const char* command;  // answered as a damaged page, its first `times` times
    int times;
    // The Deployment, bound to a Ready Service, with the change its next
    // attempt carries out.
    std::function<DeploymentRecord(DeploymentWorkerTest&, DeploymentSpec)> arrange;
    StateKind reached;
    Op carried_out;  // once, whatever the attempt met before
  };
  const auto running = [](Desired desired, std::string action = "Reconcile") {
    return [desired, action](DeploymentWorkerTest& t, DeploymentSpec spec) {
      auto d = t.built_and_running(std::move(spec));
      t.set_desired(d.id, desired, action);
      return d;
    };
  };
  const auto fresh = [](DeploymentWorkerTest& t, DeploymentSpec spec) {
    auto d = t.add_deployment(std::move(spec));
    t.docker->container.reset();
    return d;
  };
  const Case cases[] = {
      {"a bound Service's record, for a build", "GetManagedService", 2, fresh, StateKind::Running, Op::Start},
      {"the record of the built artifact", "RecordDeploymentArtifact", 1, fresh, StateKind::Running, Op::Start},
      {"a bound Service's record, for a stop", "GetManagedService", 1, running(Desired::Stopped), StateKind::Stopped,
       Op::Stop},
      {"a bound Service's record, for a delete", "GetManagedService", 1, running(Desired::Deleted),
       StateKind::Deleted, Op::Remove},
      {"the capture of a restart", "CaptureRestartIncarnation", 1, running(Desired::Running, "Restart"),
       StateKind::Running, Op::Restart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::deployment_target)};
    auto project = add_project();
    auto db = add_service(project, core::ManagedServiceKind::Postgres);
    const auto d = c.arrange(*this, {.project = project, .services = {{db.id, "DATABASE_URL"}}});
    // Only what the loop below sends is recorded.
    repository = std::make_shared<RecordingStore>(store);
    repository->fail(c.command, malformed, 0, c.times);
    const auto mark = docker->ops().size();
    auto worker = make_worker();
    auto result = run_loop_until(*worker, [&] {
      for (const auto& w : repository->sent_of<Command::CompleteDeploymentWork>()) {
        if (w.deployment_id == d.id) return true;
      }
      return false;
    });
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(deployment(d.id).observed_state, core::DeploymentState(c.reached));
    EXPECT_EQ(work_state(d.id), "idle");
    EXPECT_TRUE(repository->sent_of<Command::FailDeploymentWork>().empty()) << joined(repository->names());
    EXPECT_EQ(log.count("deployment reconciliation failed"), 0) << joined(log.lines());
    // Claimed once and held over the damage: the attempt was made again
    // after each pause, and the one its claim counted was given back, so
    // that a start that found the item running would find the count it had.
    EXPECT_EQ(column("SELECT attempt FROM deployment_work WHERE deployment_id='" + d.id.to_string() + "'"), "0");
    EXPECT_EQ(repository->sent_of<Command::ReturnAttempt>().size(), 1u) << joined(repository->names());
    const auto names = repository->names();
    EXPECT_EQ(std::count(names.begin(), names.end(), c.command), c.times + 1) << joined(names);
    const auto ops = docker->ops();
    EXPECT_EQ(std::count(ops.begin() + static_cast<std::ptrdiff_t>(mark), ops.end(), c.carried_out), 1)
        << ops_text(*docker, mark);

    std::vector<std::string> outage;
    for (const auto& line : log.lines()) {
      if (line.find("work paused") != std::string::npos || line.find("work resumed") != std::string::npos) {
        outage.push_back(line);
      }
    }
    ASSERT_EQ(outage.size(), 2u) << joined(log.lines());
    EXPECT_NE(outage[0].find("ERROR calderixd::deployment: work paused: the state database is damaged "
                             "loop=deployments store_error=corrupt error=\"corrupt: database: sqlite error 11: "
                             "database disk image is malformed\""),
              std::string::npos)
        << outage[0];
    EXPECT_NE(outage[1].find("INFO calderixd::deployment: work resumed"), std::string::npos) << outage[1];
    drain();
  }
}

TEST_F(DeploymentWorkerTest, AnUnreadableRowIsTheFaultOfTheItemItBelongsToAndTheLoopGoesOn) {
  // Only damage of the database file pauses the loop. A row of the
  // Deployment's own that cannot be read gives the Deployment up; a bound
  // Service's is that Service's to be given up by its own loop, and only a
  // dependency the Deployment waits for here.
  const RepositoryError invalid = RepositoryError::corrupt("validation");
  struct Case {
    const char* name;
    std::function<void(RecordingStore&)> script;
    int passes;
    // What becomes of the Deployment: given up, or failed on its dependency.
    bool given_up;
    std::string said;
  };
  const Case cases[] = {
      {"a bound Service's row",
       [invalid](RecordingStore& r) { r.fail("GetManagedService", invalid, 0, RecordingStore::always); }, 1, false,
       ""},
      {"the Deployment's row, at the record of its artifact",
       [invalid](RecordingStore& r) { r.fail("RecordDeploymentArtifact", invalid); }, 1, true,
       "corrupt: validation"},
      {"the Deployment's row, at its completion",
       [](RecordingStore& r) { r.fail("CompleteDeploymentWork", RepositoryError::corrupt("column")); }, 1, true,
       "corrupt: column"},
      {"the Deployment's row gone, at the re-read of a claim held over damage",
       [](RecordingStore& r) {
         r.fail("GetManagedService", malformed);
         r.fail("GetDeployment", RepositoryError::Kind::NotFound, 0, RecordingStore::always);
       },
       2, true, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::deployment_target)};
    auto project = add_project();
    auto db = add_service(project, core::ManagedServiceKind::Postgres);
    const auto d = add_deployment({.project = project, .services = {{db.id, "DATABASE_URL"}}});
    docker->container.reset();
    repository = std::make_shared<RecordingStore>(store);
    c.script(*repository);
    auto worker = make_worker();
    Handled result;
    for (int n = 0; n < c.passes; ++n) result = run_task(worker->run_once());
    ASSERT_TRUE(result) << result.error().describe();

    const auto operation = current_operation(d.id);
    if (c.given_up) {
      EXPECT_EQ(work_state(d.id), "failed");
      EXPECT_EQ(operation.state, OperationState::Failed);
      EXPECT_EQ(operation.failure, Failure{"record_unreadable"});
      // A value with a space in it is quoted.
      const std::string said = c.said.find(' ') == std::string::npos ? c.said : "\"" + c.said + "\"";
      EXPECT_EQ(log.count("WARN calderixd::deployment: work given up deployment_id=" + d.id.to_string() +
                          " code=record_unreadable reason=not_retryable error=" + said),
                1)
          << joined(log.lines());
      EXPECT_TRUE(repository->sent_of<Command::FailDeploymentWork>().empty()) << joined(repository->names());
    } else {
      // Tried again a second later, as for a Service that is not Ready.
      EXPECT_EQ(work_state(d.id), "pending");
      EXPECT_EQ(operation.state, OperationState::Pending);
      EXPECT_EQ(operation.failure, Failure{"dependency_unavailable"});
      EXPECT_EQ(log.count(failed_event(d, "dependency_unavailable", true)), 1) << joined(log.lines());
    }
    EXPECT_EQ(log.count("work paused: the state database is damaged loop=deployments store_error=corrupt "
                        "error=\"corrupt: validation"),
              0)
        << joined(log.lines());
    drain();
  }
}

TEST_F(DeploymentWorkerTest, AVolumeDeletionWhoseRowCannotBeReadAtItsWriteBackIsGivenUp) {
  LogCapture log{std::string(service::deployment_target)};
  const auto deletion = add_volume_deletion(add_project());
  repository->fail("CompleteVolumeDeletion", RepositoryError::corrupt("column"));
  handled();
  EXPECT_EQ(volume_work_state(deletion), "failed");
  EXPECT_EQ(volume_operation(deletion).failure, Failure{"record_unreadable"});
  EXPECT_EQ(log.count("WARN calderixd::deployment: work given up operation_id=" + deletion.to_string() +
                      " code=record_unreadable reason=not_retryable error=\"corrupt: column\""),
            1)
      << joined(log.lines());
}

TEST_F(DeploymentWorkerTest, AClaimHeldOverDamageYieldsToAChangeMadeMeanwhile) {
  // While the loop pauses over damage met by a build's attempt, the
  // Deployment is asked to stop: the held claim's intent is nobody's any
  // longer, and the stop is carried out instead of the build.
  auto project = add_project();
  auto db = add_service(project, core::ManagedServiceKind::Postgres);
  auto d = add_deployment({.project = project, .services = {{db.id, "DATABASE_URL"}}});
  repository->fail("GetManagedService", malformed);
  repository->before("GetManagedService", change_during_attempt(d.id, Desired::Stopped));
  auto worker = make_worker();
  auto result = run_loop_until(*worker, [&] { return !repository->sent_of<Command::CompleteDeploymentWork>().empty(); });
  ASSERT_TRUE(result) << result.error().describe();

  auto stored = deployment(d.id);
  EXPECT_EQ(stored.observed_state, core::DeploymentState(StateKind::Stopped));
  EXPECT_EQ(stored.generation.value(), 2);
  EXPECT_TRUE(repository->sent_of<Command::FailDeploymentWork>().empty()) << joined(repository->names());
  EXPECT_TRUE(builder->requests().empty());
  EXPECT_TRUE(docker->calls().empty()) << ops_text(*docker);
}

TEST_F(DeploymentWorkerTest, ALoopDroppedAtShutdownStopsItsAttemptAtOnceAndWritesNothing) {
  struct Case {
    const char* name;
    bool volume_item;
    std::optional<Op> blocked;  // none: the build blocks
  };
  const std::vector<Case> cases = {
      {"build in flight", false, std::nullopt},
      {"provision in flight", false, Op::Provision},
      {"volume removal in flight", true, Op::DeleteVolume},
  };
  DeploymentLimits limits = fast_limits();
  limits.attempt = 1h;  // only the cancellation can end the attempt in time
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<RecordingStore>(store);
    std::optional<DeploymentRecord> d;
    std::optional<OperationId> deletion;
    if (c.volume_item) {
      deletion = add_volume_deletion(add_project());
    } else {
      d = add_deployment();
    }
    if (c.blocked) {
      docker->script(*c.blocked, FakeDeploymentRuntime::Block{});
    } else {
      builder->script(FakeApplicationBuilder::Block{});
    }
    const int cancelled = docker->cancelled() + builder->cancelled();
    const auto calls = docker->calls().size();
    const auto builds = builder->requests().size();
    auto worker = make_worker(now_ms, limits);
    auto dropped = drop_loop_when(*worker, [&] {
      if (!c.blocked) return builder->requests().size() > builds;
      return docker->calls().size() > calls && docker->calls().back().op == *c.blocked;
    });
    ASSERT_TRUE(dropped.ended);
    // Only a safety net: the blocked call and the attempt's limit last for
    // ever, so a loop that did not leave them at the cancellation never ends.
    EXPECT_LT(dropped.after_cancel, 30s);
    EXPECT_EQ(docker->cancelled() + builder->cancelled(), cancelled + 1);
    // Nothing of the cut-short attempt is written back.
    for (const auto& name : repository->names()) {
      EXPECT_TRUE(name.starts_with("Claim") || name == "RecordDeploymentArtifact") << name;
    }
    // The item stays running for the recovery of the next start.
    if (d) {
      EXPECT_EQ(work_state(d->id), "running");
    }
    if (deletion) {
      EXPECT_EQ(volume_work_state(*deletion), "running");
    }
    ok<Reply::Recovered>(Command::RecoverDeploymentWork{now_ms});
    drain();
  }
}

// --- attempts that throw -------------------------------------------------------------

TEST_F(DeploymentWorkerTest, AnAttemptThatThrowsIsWrittenBackAtOnceAsARetryableFailureAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    std::function<void(DeploymentWorkerTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"build throws", [](DeploymentWorkerTest& t) { t.builder->script(FakeApplicationBuilder::Throw{"exploded"}); }},
      {"provision throws",
       [](DeploymentWorkerTest& t) { t.docker->script(Op::Provision, FakeDeploymentRuntime::Throw{"exploded"}); }},
  };
  // Only the exception can end the attempt within the test's budget.
  DeploymentLimits limits = fast_limits();
  limits.attempt = 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository = std::make_shared<RecordingStore>(store);
    LogCapture log{std::string(service::deployment_target)};
    auto d = add_deployment();
    // Work queued behind the attempt: the loop must go on to it.
    auto deletion = add_volume_deletion(d.project_id);
    c.arrange(*this);
    auto worker = make_worker(now_ms, limits);
    auto result = run_loop_until(*worker, [&] { return volume_work_state(deletion) == "idle"; });
    ASSERT_TRUE(result) << result.error().describe();

    auto failed = repository->sent_of<Command::FailDeploymentWork>();
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].failure.code, "attempt_failed");
    EXPECT_EQ(failed[0].retry_at_ms, now_ms + 1000);
    EXPECT_EQ(work_state(d.id), "pending");
    EXPECT_EQ(volume_operation(deletion).state, OperationState::Succeeded);
    EXPECT_EQ(log.count("WARN deployment{deployment_id=" + d.id.to_string()), 1);
    EXPECT_EQ(log.count("attempt raised an exception"), 1);
    EXPECT_EQ(log.last_field(failed_event(d, "attempt_failed", true), "error"), "exploded");
    drain();
  }
}

TEST_F(DeploymentWorkerTest, AVolumeDeletionThatThrowsIsRecordedAsARetryableFailure) {
  LogCapture log{std::string(service::deployment_target)};
  auto deletion = add_volume_deletion(add_project());
  docker->script(Op::DeleteVolume, FakeDeploymentRuntime::Throw{"exploded"});
  handled();
  auto failed = repository->sent_of<Command::FailVolumeDeletion>();
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].failure.code, "attempt_failed");
  EXPECT_EQ(failed[0].retry_at_ms, now_ms + 1000);
  EXPECT_EQ(volume_work_state(deletion), "pending");
  EXPECT_EQ(log.count("attempt raised an exception"), 1);
  EXPECT_EQ(log.last_field("managed volume deletion failed", "error"), "exploded");
}

}  // namespace
}  // namespace calderix::testing

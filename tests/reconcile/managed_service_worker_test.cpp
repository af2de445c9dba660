// The managed-Service worker against the real store and a scripted container
// backend: the attempt's sequence per desired state, the classification and
// write-back of failures, the retry delays, the attempt limit and the loop.
#include "service/reconcile/managed_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "docker/backends.hpp"
#include "service/reconcile/failure_text.hpp"
#include "store/errors.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/docker_standin.hpp"
#include "support/fake_managed_service.hpp"
#include "support/log_capture.hpp"
#include "support/recording_store.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using namespace std::chrono_literals;
namespace json = platform::json;
using service::ManagedServiceLimits;
using service::ManagedServiceWorker;
using Fake = FakeManagedServiceRuntime;
using Op = Fake::Op;
using Seen = runtime::ManagedServiceObservation::State;
using FailureKind = core::ManagedServiceFailureKind;
using Desired = core::ManagedServiceDesiredState;
using State = core::ManagedServiceState;
using RuntimeError = runtime::ManagedServiceRuntimeError;
using testing::DockerStandin;

constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max();

// Runs a task to completion on a fresh io_context; an exception that escapes
// it fails the test.
template <class T>
T await_task(platform::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto body = [&]() -> platform::Task<void> { out.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

json::Value runtime_document(std::uint64_t timeout_seconds = 30) {
  return json::Object{{"socket", "/run/docker.sock"},
                      {"node_id", "3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a"},
                      {"request_timeout_seconds", timeout_seconds}};
}

ReplayKey new_key(std::string scope) { return ReplayKey{std::move(scope), std::string(64, 'a'), platform::Uuid::random_v4()}; }

ManagedServiceLimits fast_limits() {
  ManagedServiceLimits limits;
  limits.idle = 10ms;
  return limits;
}

// One store in its own directory, the scripted backend and a worker on them;
// or, given `engine`, a worker on those backends instead.
class Harness {
 public:
  explicit Harness(ManagedServiceLimits limits = fast_limits(), std::optional<Clock> clock = std::nullopt,
                   std::shared_ptr<docker::DockerBackends> engine = nullptr)
      : clock_(clock ? *clock : *Clock::create()) {
    auto opened = await_task(store::SqliteStore::open(dir.path() / "state"));
    if (!opened) throw std::runtime_error("store: " + opened.error().message());
    store = *opened;
    repository = std::make_shared<RecordingStore>(store);
    backends = std::make_shared<FakeManagedServiceBackends>(fake);
    if (engine) {
      worker.emplace(repository, std::move(engine), clock_, limits);
    } else {
      worker.emplace(repository, backends, clock_, limits);
    }
  }
  ~Harness() { await_task(store->shutdown()); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Expected<Reply> exec(Command command) { return await_task(store->execute(std::move(command))); }

  std::int64_t now() const { return clock_.now_ms(); }

  // A Service of the kind in a new project, created at the current time and
  // then set to `desired`.
  ManagedServiceRecord add_service(Desired desired = Desired::Running, json::Value runtime = runtime_document(),
                                   core::ManagedServiceKind kind = core::ManagedServiceKind::Postgres) {
    const auto project = core::ProjectId::generate();
    expect_ok(exec(CreateProject{new_key("POST /v1/projects"), project, "project", std::nullopt, now()}));
    ManagedServiceRecord r = intent(project, kind);
    r.runtime = std::move(runtime);
    expect_ok(exec(Command::CreateManagedService{new_key("POST /v1/projects/x/services"), r,
                                                 OperationId::generate()}));
    if (desired != Desired::Running) {
      expect_ok(exec(Command::SetManagedServiceDesired{new_key("PUT /v1/services/x"), r.id, Generation(),
                                                       OperationId::generate(), now(), desired}));
    }
    return service(r.id);
  }

  ManagedServiceRecord intent(core::ProjectId project, core::ManagedServiceKind kind) const {
    ManagedServiceRecord r;
    r.id = core::ServiceId::generate();
    r.project_id = project;
    r.config.name = "db";
    r.config.kind = kind;
    r.config.major_version = core::required_major_version(kind);
    r.config.resources = core::DeploymentResources{500, 256};
    r.config.data_volume = core::VolumeId::generate();
    const std::string password(32, 'c');
    r.credentials = kind == core::ManagedServiceKind::Postgres ? ManagedServiceCredentials{"app", "owner", password}
                                                                : ManagedServiceCredentials{"", "default", password};
    r.runtime = runtime_document();
    r.created_ms = now();
    r.updated_ms = r.created_ms;
    return r;
  }

  ManagedServiceRecord service(core::ServiceId id) {
    auto reply = exec(Command::GetManagedService{id});
    if (!reply || !reply->get<Reply::ManagedService>()) throw std::runtime_error("no such service");
    return reply->get<Reply::ManagedService>()->service;
  }

  // The Service's current operation.
  ManagedServiceOperationRecord operation(core::ServiceId id) {
    auto reply = exec(Command::GetManagedServiceOperation{*service(id).operation_id});
    if (!reply || !reply->get<Reply::ManagedServiceOperation>()) throw std::runtime_error("no such operation");
    return reply->get<Reply::ManagedServiceOperation>()->operation;
  }

  // Claims and fails the Service's item `n` times, due again at once each
  // time, so that the worker's next claim counts attempt n + 1.
  void burn_attempts(core::ServiceId id, int n) {
    for (int i = 0; i < n; ++i) {
      auto claimed = exec(Command::ClaimManagedServiceWork{now()});
      ASSERT_TRUE(claimed && claimed->get<Reply::ManagedServiceClaim>()->claim);
      ASSERT_EQ(claimed->get<Reply::ManagedServiceClaim>()->claim->service->id, id);
      const auto t = now();
      expect_ok(exec(Command::FailManagedServiceWork{t, Failure{"service_backend_unavailable"}, id,
                                                     service(id).generation, t, FailureKind::BackendUnavailable}));
    }
  }

  std::expected<bool, ExecutionError> pass() { return await_task(worker->run_once()); }

  static void expect_ok(const Expected<Reply>& reply) {
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
  }

  TempDir dir;
  std::shared_ptr<store::SqliteStore> store;
  std::shared_ptr<RecordingStore> repository;
  std::shared_ptr<Fake> fake = std::make_shared<Fake>();
  std::shared_ptr<FakeManagedServiceBackends> backends;
  std::optional<ManagedServiceWorker> worker;

 private:
  Clock clock_;
};

std::string ops_text(const std::vector<Op>& ops) {
  std::string out;
  for (auto op : ops) out += std::string(out.empty() ? "" : ",") + name_of(op);
  return out;
}

std::string started_event(const ManagedServiceRecord& r, int attempt) {
  return "calderixd::managed_service: managed service reconciliation started service_id=" + r.id.to_string() +
         " project_id=" + r.project_id.to_string() + " generation=" + std::to_string(r.generation.value()) +
         " attempt=" + std::to_string(attempt);
}

std::string failed_event(const ManagedServiceRecord& r, std::string_view code, bool retryable) {
  return "WARN calderixd::managed_service: managed service reconciliation failed service_id=" + r.id.to_string() +
         " project_id=" + r.project_id.to_string() + " generation=" + std::to_string(r.generation.value()) +
         " code=" + std::string(code) + " retryable=" + (retryable ? "true" : "false") + " error=";
}

std::string given_up_event(const ManagedServiceRecord& r, std::string_view code, std::string_view reason,
                           int attempts) {
  return "WARN calderixd::managed_service: work given up service_id=" + r.id.to_string() +
         " project_id=" + r.project_id.to_string() + " generation=" + std::to_string(r.generation.value()) +
         " code=" + std::string(code) + " reason=" + std::string(reason) + " attempts=" + std::to_string(attempts) +
         " error=";
}

// --- attempts that reach the desired state --------------------------------

TEST(ManagedServiceWorker, ReachesTheDesiredStateFromEachContainerState) {
  struct Case {
    const char* name;
    Desired desired;
    runtime::ManagedServiceObservation container;
    std::vector<Op> ops;
    State reached;
  };
  const std::vector<Case> cases = {
      {"running from absent", Desired::Running, {Seen::Absent, false},
       {Op::Inspect, Op::Provision, Op::Inspect, Op::Start, Op::HealthCheck, Op::Inspect}, State::Ready},
      {"running from stopped", Desired::Running, {Seen::Stopped, false},
       {Op::Inspect, Op::Inspect, Op::Start, Op::HealthCheck, Op::Inspect}, State::Ready},
      {"already running", Desired::Running, {Seen::Running, true},
       {Op::Inspect, Op::Inspect, Op::HealthCheck, Op::Inspect}, State::Ready},
      {"stopped from running", Desired::Stopped, {Seen::Running, true}, {Op::Stop, Op::Inspect}, State::Stopped},
      {"stopped from absent", Desired::Stopped, {Seen::Absent, false}, {Op::Stop, Op::Inspect}, State::Stopped},
      {"deleted", Desired::Deleted, {Seen::Running, true}, {Op::Remove}, State::Deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::managed_service_target)};
    Harness h;
    const auto record = h.add_service(c.desired);
    h.fake->container = c.container;

    auto handled = h.pass();
    ASSERT_TRUE(handled) << handled.error().describe();
    EXPECT_TRUE(*handled);
    EXPECT_EQ(ops_text(h.fake->ops()), ops_text(c.ops));

    const auto stored = h.service(record.id);
    EXPECT_EQ(stored.observed_state, c.reached);
    EXPECT_FALSE(stored.failure_kind);
    EXPECT_EQ(h.operation(record.id).state, OperationState::Succeeded);
    EXPECT_EQ(h.operation(record.id).failure, std::nullopt);

    // Every call carries the Service's own request, and the runtime is
    // connected with the Service's own settings.
    for (const auto& call : h.fake->calls()) {
      EXPECT_EQ(call.request.service_id, record.id);
      EXPECT_EQ(call.request.project_id, record.project_id);
      EXPECT_EQ(call.request.config, record.config);
      EXPECT_EQ(call.request.database, "app");
      EXPECT_EQ(call.request.username, "owner");
      EXPECT_EQ(call.request.password.text(), record.credentials.password);
    }
    ASSERT_EQ(h.backends->connections().size(), 1u);
    EXPECT_EQ(h.backends->connections()[0].socket, "/run/docker.sock");
    EXPECT_EQ(h.backends->connections()[0].request_timeout_seconds, 30u);

    EXPECT_EQ(log.count(started_event(record, 1)), 1);
    EXPECT_EQ(log.count("reconciliation failed"), 0);

    // The item is done: nothing is due any more.
    auto again = h.pass();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(ManagedServiceWorker, EmptyQueueIsNoPass) {
  Harness h;
  auto handled = h.pass();
  ASSERT_TRUE(handled);
  EXPECT_FALSE(*handled);
  EXPECT_TRUE(h.fake->calls().empty());
  EXPECT_TRUE(h.backends->connections().empty());
}

TEST(ManagedServiceWorker, WorkTheClaimGaveUpIsToldAsAnyWorkGivenUp) {
  // A Service whose rows could not be read, given up by the store on the way
  // to the item it claimed (here none): only this loop hears of it.
  LogCapture log{std::string(service::managed_service_target)};
  Harness h;
  const GivenUpWork item{"00000000-0000-4000-8000-000000000003", "record_unreadable", "corrupt: work record missing",
                         WorkQueue::ManagedServices};
  h.repository->rewrite<Command::ClaimManagedServiceWork>(
      [item](Reply& reply) { reply.get<Reply::ManagedServiceClaim>()->given_up = {item}; });
  auto handled = h.pass();
  ASSERT_TRUE(handled) << handled.error().describe();
  EXPECT_FALSE(*handled);
  EXPECT_EQ(log.last_field("WARN calderixd::managed_service: work given up service_id=" + item.key +
                               " code=record_unreadable reason=not_retryable",
                           "error"),
            item.cause)
      << ::testing::PrintToString(log.lines());
}

// --- failed attempts -------------------------------------------------------

RuntimeError operation_failure(core::ServiceId id, FailureKind kind) {
  return RuntimeError::operation_failed(id, 2, kind, platform::box_message("backend detail"));
}

TEST(ManagedServiceWorker, FailedAttemptIsClassifiedAndWrittenBack) {
  struct Case {
    const char* name;
    Desired desired;
    std::function<void(Harness&, core::ServiceId)> arrange;
    std::vector<Op> ops;
    std::string_view code;
    bool retryable;
    FailureKind kind;
    json::Value runtime = runtime_document();
  };
  auto inspect_fails = [](std::function<RuntimeError(core::ServiceId)> error) {
    return [error](Harness& h, core::ServiceId id) { h.fake->fail_next(Op::Inspect, error(id)); };
  };
  auto operation_fails = [&](FailureKind kind) {
    return inspect_fails([kind](core::ServiceId id) { return operation_failure(id, kind); });
  };
  auto nothing = [](Harness&, core::ServiceId) {};
  const std::vector<Op> first_inspect = {Op::Inspect};
  const std::vector<Case> cases = {
      // What the runtime answers, by kind.
      {"invalid request", Desired::Running,
       inspect_fails([](core::ServiceId) { return RuntimeError::invalid_request("managed service request"); }),
       first_inspect, "service_configuration_invalid", false, FailureKind::InvalidConfiguration},
      {"ownership conflict", Desired::Running, inspect_fails(RuntimeError::ownership_conflict), first_inspect,
       "service_ownership_conflict", false, FailureKind::OwnershipConflict},
      {"service missing", Desired::Running, inspect_fails(RuntimeError::not_found), first_inspect,
       "service_runtime_missing", true, FailureKind::BackendUnavailable},
      {"backend unavailable", Desired::Running, operation_fails(FailureKind::BackendUnavailable), first_inspect,
       "service_backend_unavailable", true, FailureKind::BackendUnavailable},
      {"operation timeout", Desired::Running, operation_fails(FailureKind::Timeout), first_inspect,
       "service_operation_timeout", true, FailureKind::Timeout},
      {"operation ownership conflict", Desired::Running, operation_fails(FailureKind::OwnershipConflict),
       first_inspect, "service_ownership_conflict", false, FailureKind::OwnershipConflict},
      {"operation invalid configuration", Desired::Running, operation_fails(FailureKind::InvalidConfiguration),
       first_inspect, "service_configuration_invalid", false, FailureKind::InvalidConfiguration},
      {"operation health check failed", Desired::Running, operation_fails(FailureKind::HealthCheckFailed),
       first_inspect, "service_health_check_failed", true, FailureKind::HealthCheckFailed},

      // Where in the sequence the attempt stops.
      {"provision refused", Desired::Running,
       [](Harness& h, core::ServiceId id) { h.fake->fail_next(Op::Provision, RuntimeError::ownership_conflict(id)); },
       {Op::Inspect, Op::Provision}, "service_ownership_conflict", false, FailureKind::OwnershipConflict},
      {"absent after provision", Desired::Running,
       [](Harness& h, core::ServiceId) { h.fake->script(Op::Provision, Fake::Become{{Seen::Absent, false}}); },
       {Op::Inspect, Op::Provision, Op::Inspect}, "service_runtime_missing", true, FailureKind::BackendUnavailable},
      {"start fails", Desired::Running,
       [](Harness& h, core::ServiceId id) {
         h.fake->fail_next(Op::Start, operation_failure(id, FailureKind::BackendUnavailable));
       },
       {Op::Inspect, Op::Provision, Op::Inspect, Op::Start}, "service_backend_unavailable", true,
       FailureKind::BackendUnavailable},
      {"never healthy", Desired::Running, [](Harness& h, core::ServiceId) { h.fake->healthy_on_start = false; },
       {Op::Inspect, Op::Provision, Op::Inspect, Op::Start, Op::HealthCheck}, "service_health_check_failed", true,
       FailureKind::HealthCheckFailed},
      {"unhealthy after the health check", Desired::Running,
       [](Harness& h, core::ServiceId) { h.fake->script(Op::HealthCheck, Fake::Become{{Seen::Running, false}}); },
       {Op::Inspect, Op::Provision, Op::Inspect, Op::Start, Op::HealthCheck, Op::Inspect},
       "service_health_check_failed", true, FailureKind::HealthCheckFailed},
      {"stopped during the health check", Desired::Running,
       [](Harness& h, core::ServiceId) { h.fake->script(Op::HealthCheck, Fake::Become{{Seen::Stopped, false}}); },
       {Op::Inspect, Op::Provision, Op::Inspect, Op::Start, Op::HealthCheck, Op::Inspect},
       "service_health_check_failed", true, FailureKind::HealthCheckFailed},
      {"still running after stop", Desired::Stopped,
       [](Harness& h, core::ServiceId) {
         h.fake->container = {Seen::Running, true};
         h.fake->script(Op::Stop, Fake::Become{{Seen::Running, true}});
       },
       {Op::Stop, Op::Inspect}, "service_backend_unavailable", true, FailureKind::BackendUnavailable},
      {"stop fails", Desired::Stopped,
       [](Harness& h, core::ServiceId id) {
         h.fake->fail_next(Op::Stop, operation_failure(id, FailureKind::Timeout));
       },
       {Op::Stop}, "service_operation_timeout", true, FailureKind::Timeout},
      {"remove refused", Desired::Deleted,
       [](Harness& h, core::ServiceId id) { h.fake->fail_next(Op::Remove, RuntimeError::ownership_conflict(id)); },
       {Op::Remove}, "service_ownership_conflict", false, FailureKind::OwnershipConflict},

      // Before any container call.
      {"connection refused", Desired::Running,
       [](Harness& h, core::ServiceId) {
         h.backends->fail_connect(docker::DockerError::docker("managed service runtime connect",
                                                              platform::box_message("backend detail")));
       },
       {}, "service_backend_unavailable", true, FailureKind::BackendUnavailable},
      {"runtime settings refused on connect", Desired::Running, nothing, {}, "service_backend_unavailable", true,
       FailureKind::BackendUnavailable, runtime_document(600)},
      {"runtime document unreadable", Desired::Running, nothing, {}, "service_configuration_invalid", false,
       FailureKind::InvalidConfiguration, json::Object{{"socket", "/run/docker.sock"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{std::string(service::managed_service_target)};
    Harness h;
    const auto record = h.add_service(c.desired, c.runtime);
    c.arrange(h, record.id);

    auto handled = h.pass();
    ASSERT_TRUE(handled) << handled.error().describe();
    EXPECT_TRUE(*handled);
    EXPECT_EQ(ops_text(h.fake->ops()), ops_text(c.ops));

    const auto fails = h.repository->sent_of<Command::FailManagedServiceWork>();
    ASSERT_EQ(fails.size(), 1u);
    const auto& sent = fails[0];
    EXPECT_EQ(sent.service_id, record.id);
    EXPECT_EQ(sent.generation, record.generation);
    EXPECT_EQ(sent.failure.code, c.code);
    EXPECT_EQ(sent.kind, c.kind);
    if (c.retryable) {
      EXPECT_EQ(sent.retry_at_ms, sent.now_ms + 1000);
    } else {
      EXPECT_EQ(sent.retry_at_ms, std::nullopt);
    }

    const auto stored = h.service(record.id);
    EXPECT_EQ(stored.observed_state, State::Failed);
    EXPECT_EQ(stored.failure_kind, c.kind);
    const auto operation = h.operation(record.id);
    EXPECT_EQ(operation.state, c.retryable ? OperationState::Pending : OperationState::Failed);
    ASSERT_TRUE(operation.failure);
    EXPECT_EQ(operation.failure->code, c.code);

    EXPECT_EQ(log.count(failed_event(record, c.code, c.retryable)), 1) << ::testing::PrintToString(log.lines());
    // The event says why, never with the Service's password.
    const auto said = log.last_field(failed_event(record, c.code, c.retryable), "error");
    ASSERT_TRUE(said);
    EXPECT_FALSE(said->empty());
    EXPECT_EQ(log.count(record.credentials.password), 0);
    // A failure no retry mends ends the work at once, and says so with the
    // same cause.
    EXPECT_EQ(log.count(given_up_event(record, c.code, "not_retryable", 1)), c.retryable ? 0 : 1);
    if (!c.retryable) {
      EXPECT_EQ(log.last_field(given_up_event(record, c.code, "not_retryable", 1), "error"), said);
    }
  }
}

// --- what the failure event says ---------------------------------------------

// The runtime document of a Service whose Docker Engine is the stand-in.
json::Value engine_document(const DockerStandin& engine) {
  return json::Object{{"socket", engine.socket_path().string()},
                      {"node_id", "3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a"},
                      {"request_timeout_seconds", 30}};
}

// Every request to the Engine is refused with `status` and `message`.
void refuse_everything(DockerStandin& engine, int status, const std::string& message) {
  engine.clear_faults();
  json::Value rule = json::Object{{"path", "*"}, {"times", -1}, {"status", status},
                                  {"json", json::Object{{"message", message}}}};
  engine.fault(json::to_json(rule));
}

TEST(ManagedServiceWorker, FailureEventSaysWhatTheEngineAnswered) {
  DockerStandin engine;
  const std::string refusal = "client version 1.53 is too new. Maximum supported API version is 1.41";
  refuse_everything(engine, 400, refusal);
  LogCapture log{std::string(service::managed_service_target)};
  Harness h(fast_limits(), std::nullopt, std::make_shared<docker::EngineBackends>());
  const auto record = h.add_service(Desired::Running, engine_document(engine));

  auto handled = h.pass();
  ASSERT_TRUE(handled) << handled.error().describe();
  EXPECT_TRUE(*handled);
  ASSERT_FALSE(engine.requests().empty());

  const auto said = log.last_field(failed_event(record, "service_backend_unavailable", true), "error");
  ASSERT_TRUE(said) << ::testing::PrintToString(log.lines());
  EXPECT_NE(said->find("the Docker Engine answered 400: " + refusal), std::string::npos) << *said;
  // Only the code is recorded: the documents of the API stay as they were.
  const auto operation = h.operation(record.id);
  ASSERT_TRUE(operation.failure);
  EXPECT_EQ(operation.failure->code, "service_backend_unavailable");
}

TEST(ManagedServiceWorker, FailureEventNeverCarriesASecret) {
  struct Case {
    const char* name;
    std::string refusal;                // what the Engine answers
    std::vector<std::string> secrets;   // none of them may be logged
    std::string kept;                   // what the event still says
  };
  DockerStandin engine;
  // The Service's password, as Harness::intent makes it.
  const std::string password(32, 'c');
  const std::string key_body = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  const std::vector<Case> cases = {
      {"the Service's password on its own", "container refused: bad secret " + password + " in the environment",
       {password}, "container refused: bad secret [redacted] in the environment"},
      {"the Service's password in its address",
       "invalid value postgresql://owner:" + password + "@calderix-s0123:5432/app", {password},
       "invalid value postgresql://[redacted]@calderix-s0123:5432/app"},
      {"URL user information", "pull access denied for https://deploy:hunter2hunter2@registry.test/app",
       {"hunter2hunter2", "deploy:"}, "pull access denied for https://[redacted]@registry.test/app"},
      {"a token", "registry said: token ghp_abcdefghijklmnopqrstuvwxyz0123456789 revoked",
       {"ghp_abcdefghijklmnopqrstuvwxyz0123456789"}, "registry said: token [redacted] revoked"},
      {"a bearer token", "upstream refused Bearer abcdefghijklmnop1234 for the pull", {"abcdefghijklmnop1234"},
       "upstream refused Bearer [redacted] for the pull"},
      {"a private key",
       "bad configuration: -----BEGIN OPENSSH PRIVATE KEY-----\n" + key_body + "\n-----END OPENSSH PRIVATE KEY-----",
       {key_body, "BEGIN OPENSSH"}, "bad configuration: [redacted private key]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_everything(engine, 500, c.refusal);
    LogCapture log{std::string(service::managed_service_target)};
    Harness h(fast_limits(), std::nullopt, std::make_shared<docker::EngineBackends>());
    const auto record = h.add_service(Desired::Running, engine_document(engine));

    auto handled = h.pass();
    ASSERT_TRUE(handled) << handled.error().describe();
    const auto said = log.last_field(failed_event(record, "service_backend_unavailable", true), "error");
    ASSERT_TRUE(said) << ::testing::PrintToString(log.lines());
    EXPECT_NE(said->find(c.kept), std::string::npos) << *said;
    for (const auto& secret : c.secrets) EXPECT_EQ(log.count(secret), 0) << secret;
  }
}

TEST(ManagedServiceWorker, FailureEventIsBoundedWhateverTheBackendSaid) {
  LogCapture log{std::string(service::managed_service_target)};
  Harness h;
  const auto record = h.add_service();
  h.fake->fail_next(Op::Inspect, RuntimeError::operation_failed(record.id, 2, FailureKind::BackendUnavailable,
                                                      platform::box_message(std::string(20000, 'x'))));
  auto handled = h.pass();
  ASSERT_TRUE(handled) << handled.error().describe();
  const auto said = log.last_field(failed_event(record, "service_backend_unavailable", true), "error");
  ASSERT_TRUE(said);
  EXPECT_LE(said->size(), service::failure_text_limit);
  EXPECT_TRUE(said->starts_with("managed service " + record.id.to_string())) << *said;
  EXPECT_TRUE(said->ends_with("xxx\xE2\x80\xA6")) << *said;
}

TEST(ManagedServiceWorker, RetryDelayFollowsTheAttemptCount) {
  struct Case {
    int attempt;
    std::optional<std::int64_t> delay_ms;
  };
  const std::vector<Case> cases = {{1, 1000}, {2, 2000}, {3, 4000}, {6, 30000}, {7, 30000}, {8, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE("attempt " + std::to_string(c.attempt));
    LogCapture log{std::string(service::managed_service_target)};
    Harness h;
    const auto record = h.add_service();
    h.burn_attempts(record.id, c.attempt - 1);
    h.fake->healthy_on_start = false;

    auto handled = h.pass();
    ASSERT_TRUE(handled) << handled.error().describe();
    EXPECT_EQ(log.count(started_event(record, c.attempt)), 1);

    const auto fails = h.repository->sent_of<Command::FailManagedServiceWork>();
    ASSERT_FALSE(fails.empty());
    const auto& sent = fails.back();
    EXPECT_EQ(sent.kind, FailureKind::HealthCheckFailed);
    if (c.delay_ms) {
      EXPECT_EQ(sent.retry_at_ms, sent.now_ms + *c.delay_ms);
      EXPECT_EQ(h.operation(record.id).state, OperationState::Pending);
    } else {
      EXPECT_EQ(sent.retry_at_ms, std::nullopt);
      EXPECT_EQ(h.operation(record.id).state, OperationState::Failed);
    }
    // The event tells the kind of failure, not whether it is tried again;
    // the end of the work is told apart.
    EXPECT_EQ(log.count(failed_event(record, "service_health_check_failed", true)), 1);
    EXPECT_EQ(log.count(given_up_event(record, "service_health_check_failed", "attempts_exhausted", 8)),
              c.delay_ms ? 0 : 1)
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("work given up"), c.delay_ms ? 0 : 1);
  }
}

TEST(ManagedServiceWorker, AFailureOfASupersededGenerationGivesNothingUp) {
  LogCapture log{std::string(service::managed_service_target)};
  Harness h;
  const auto record = h.add_service();
  h.fake->fail_next(Op::Inspect, RuntimeError::ownership_conflict(record.id));
  // The operator stops the Service while the attempt runs.
  h.repository->before<Command::FailManagedServiceWork>([&h, &record]() -> platform::Task<void> {
    const auto now = h.now();
    Command stop = Command::SetManagedServiceDesired{new_key("PUT /v1/services/x"), record.id, record.generation,
                                                     OperationId::generate(),       now,       Desired::Stopped};
    auto call = h.store->execute(std::move(stop));
    auto reply = co_await std::move(call);
    EXPECT_TRUE(reply) << reply.error().message();
  });
  auto handled = h.pass();
  ASSERT_TRUE(handled) << handled.error().describe();
  EXPECT_EQ(log.count(failed_event(record, "service_ownership_conflict", false)), 1);
  EXPECT_EQ(log.count("work given up"), 0) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(h.service(record.id).desired_state, Desired::Stopped);
}

TEST(ManagedServiceWorker, RetryTimeSaturatesAtTheEndOfTime) {
  Harness h(fast_limits(), Clock(max_ms - 100, Clock::Monotonic::now()));
  const auto record = h.add_service();
  h.fake->healthy_on_start = false;

  auto handled = h.pass();
  ASSERT_TRUE(handled) << handled.error().describe();
  const auto fails = h.repository->sent_of<Command::FailManagedServiceWork>();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].retry_at_ms, max_ms);
  EXPECT_EQ(h.operation(record.id).state, OperationState::Pending);
}

// --- the attempt limit -----------------------------------------------------

TEST(ManagedServiceWorker, AttemptPastTheLimitIsAbandonedAndOfferedAgainInOneSecond) {
  for (int attempt : {1, 8}) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // The limit is to strike in the provision, which never ends. On a busy
    // machine a short one may strike before the attempt got there; then the
    // case runs again from the start with twice the time.
    ManagedServiceLimits limits = fast_limits();
    std::optional<LogCapture> capture;
    std::unique_ptr<Harness> made;
    ManagedServiceRecord record;
    std::expected<bool, ExecutionError> handled = false;
    std::chrono::steady_clock::duration took{};
    for (limits.attempt = 30ms;; limits.attempt *= 2) {
      made.reset();
      capture.reset();
      capture.emplace(std::string(service::managed_service_target));
      made = std::make_unique<Harness>(limits);
      record = made->add_service();
      made->burn_attempts(record.id, attempt - 1);
      made->fake->script(Op::Provision, Fake::Block{});

      const auto began = std::chrono::steady_clock::now();
      handled = made->pass();
      took = std::chrono::steady_clock::now() - began;
      if (made->fake->cancelled() == 1 || limits.attempt >= 60s) break;
    }
    Harness& h = *made;
    const LogCapture& log = *capture;
    ASSERT_TRUE(handled) << handled.error().describe();
    EXPECT_TRUE(*handled);
    EXPECT_GE(took, limits.attempt);
    // Only a safety net: the limit ended the attempt, not the test's own.
    EXPECT_LT(took, limits.attempt + 60s);

    // The call in flight was cancelled before the outcome was written.
    EXPECT_EQ(h.fake->cancelled(), 1);
    EXPECT_EQ(ops_text(h.fake->ops()), ops_text({Op::Inspect, Op::Provision}));

    const auto fails = h.repository->sent_of<Command::FailManagedServiceWork>();
    ASSERT_FALSE(fails.empty());
    const auto& sent = fails.back();
    EXPECT_EQ(sent.failure.code, "service_operation_timeout");
    EXPECT_EQ(sent.kind, FailureKind::Timeout);
    // Even the eighth: the store is the one that stops claiming it.
    EXPECT_EQ(sent.retry_at_ms, sent.now_ms + 1000);
    EXPECT_EQ(h.operation(record.id).state, attempt < 8 ? OperationState::Pending : OperationState::Failed);
    EXPECT_EQ(h.service(record.id).failure_kind, FailureKind::Timeout);

    EXPECT_EQ(log.count("reconciliation started"), 1);
    EXPECT_EQ(log.count("reconciliation failed"), 0);
    // The eighth is the last: its end is told.
    EXPECT_EQ(log.count(given_up_event(record, "service_operation_timeout", "attempts_exhausted", 8)),
              attempt < 8 ? 0 : 1)
        << ::testing::PrintToString(log.lines());
  }
}

// --- preparation -----------------------------------------------------------

TEST(ManagedServiceWorker, PreparationRefusesBadRecordsBeforeAnyDockerCall) {
  struct Case {
    const char* name;
    std::function<void(ManagedServiceRecord&)> spoil;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {"blank name", [](ManagedServiceRecord& r) { r.config.name = " "; }, "managed service identity"},
      {"memory below the kind's least", [](ManagedServiceRecord& r) { r.config.resources.memory_mb = 64; },
       "managed service memory limit"},
      {"other major version", [](ManagedServiceRecord& r) { r.config.major_version = 17; },
       "managed service major version"},
      {"database for redis",
       [](ManagedServiceRecord& r) {
         r.config.kind = core::ManagedServiceKind::Redis;
         r.config.major_version = core::required_major_version(r.config.kind);
         r.credentials = ManagedServiceCredentials{"app", "default", std::string(32, 'c')};
       },
       "managed service credentials"},
      {"empty postgres user", [](ManagedServiceRecord& r) { r.credentials.username.clear(); },
       "managed service credentials"},
      {"short password", [](ManagedServiceRecord& r) { r.credentials.password = std::string(31, 'c'); },
       "managed service credentials"},
      {"password not hexadecimal", [](ManagedServiceRecord& r) { r.credentials.password = std::string(32, 'x'); },
       "managed service credentials"},
      {"runtime document missing a member",
       [](ManagedServiceRecord& r) { r.runtime = json::Object{{"socket", "/run/docker.sock"}}; },
       "managed service runtime binding"},
      {"runtime document with an unknown member",
       [](ManagedServiceRecord& r) {
         r.runtime = runtime_document();
         std::get<json::Object>(r.runtime.data).push_back({"extra", 1});
       },
       "managed service runtime binding"},
      {"runtime document not an object", [](ManagedServiceRecord& r) { r.runtime = json::Value("socket"); },
       "managed service runtime binding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto record = h.intent(core::ProjectId::generate(), core::ManagedServiceKind::Postgres);
    c.spoil(record);
    auto outcome = await_task(h.worker->reconcile(record));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), RuntimeError::Kind::InvalidRequest);
    EXPECT_EQ(outcome.error().label(), c.label);
    EXPECT_TRUE(h.backends->connections().empty());
    EXPECT_TRUE(h.fake->calls().empty());
  }
}

TEST(ManagedServiceWorker, ConnectFailureIsStageOneBackendUnavailableCarryingTheDockerError) {
  Harness h;
  auto record = h.intent(core::ProjectId::generate(), core::ManagedServiceKind::Redis);
  record.runtime = runtime_document(4);
  auto outcome = await_task(h.worker->reconcile(record));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), RuntimeError::Kind::OperationFailed);
  EXPECT_EQ(outcome.error().stage(), 1);
  EXPECT_EQ(outcome.error().failure_kind(), FailureKind::BackendUnavailable);
  EXPECT_EQ(outcome.error().service_id(), record.id);
  auto* cause = dynamic_cast<const docker::DockerError*>(outcome.error().source().get());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), docker::DockerError::Kind::InvalidConfig);
  EXPECT_TRUE(h.fake->calls().empty());
}

// --- the loop --------------------------------------------------------------

TEST(ManagedServiceWorker, LoopWorksOffEveryDueItemThenStopsOnTheFlag) {
  Harness h;
  const auto first = h.add_service();
  const auto second = h.add_service(Desired::Deleted);
  auto result = run_loop_until(
      *h.worker, [&] { return h.repository->sent_of<Command::CompleteManagedServiceWork>().size() == 2; });
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(h.service(first.id).observed_state, State::Ready);
  EXPECT_EQ(h.service(second.id).observed_state, State::Deleted);
}

TEST(ManagedServiceWorker, LoopSeesARaisedFlagBeforeItClaims) {
  Harness h;
  h.add_service();
  platform::StopSender stop;
  stop.send(true);
  auto result = await_task(h.worker->run(stop.subscribe()));
  ASSERT_TRUE(result);
  EXPECT_TRUE(h.repository->sent().empty());
  EXPECT_TRUE(h.fake->calls().empty());
}

TEST(ManagedServiceWorker, FlagRaisedDuringTheIdleSleepEndsTheLoopAtOnce) {
  ManagedServiceLimits limits;
  limits.idle = 1h;
  Harness h(limits);
  // When the loop was seen at its first claim, and so the flag raised.
  std::optional<std::chrono::steady_clock::time_point> claimed_at;
  auto result = run_loop_until(*h.worker, [&] {
    const bool claimed = !h.repository->sent().empty();
    if (claimed && !claimed_at) claimed_at = std::chrono::steady_clock::now();
    return claimed;
  });
  ASSERT_TRUE(result);
  ASSERT_TRUE(claimed_at);
  EXPECT_LT(std::chrono::steady_clock::now() - *claimed_at, 10s);
  EXPECT_EQ(h.repository->sent().size(), 1u);
}

TEST(ManagedServiceWorker, StoreErrorOnTheClaimEndsTheLoopUnlessItMayPass) {
  struct Case {
    RepositoryError error;
    bool loop_goes_on;
  };
  const std::vector<Case> cases = {
      {RepositoryError::Kind::QueueFull, true},
      {RepositoryError::Kind::Busy, true},
      {RepositoryError::internal("database or disk is full", RepositoryError::Fault::StorageFull), true},
      {RepositoryError::internal("disk I/O error", RepositoryError::Fault::IoError), true},
      // Damage no retry mends, but the node keeps serving what can be read.
      {store::sql(store::sqlite::Error{11, "database disk image is malformed"}), true},
      {RepositoryError::Kind::StoreUnavailable, false},
      {RepositoryError::internal("disk gone"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    LogCapture log{std::string(managed_service_target)};
    Harness h;
    const auto record = h.add_service();
    h.repository->answer<Command::ClaimManagedServiceWork>(std::unexpected(c.error));
    auto result = run_loop_until(*h.worker,
                                 [&] { return !h.repository->sent_of<Command::CompleteManagedServiceWork>().empty(); });
    if (c.loop_goes_on) {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(h.service(record.id).observed_state, State::Ready);
      const bool damage = c.error.kind() == RepositoryError::Kind::Corrupt;
      EXPECT_EQ(log.count("ERROR calderixd::managed_service: work paused: the state database is damaged "
                          "loop=managed_services store_error=corrupt error=\"corrupt: database: sqlite error 11: "
                          "database disk image is malformed\""),
                damage ? 1 : 0);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ExecutionError::Kind::Store);
      ASSERT_TRUE(result.error().store_error());
      EXPECT_EQ(result.error().store_error()->kind(), c.error.kind());
      EXPECT_TRUE(h.fake->calls().empty());
      EXPECT_EQ(h.repository->sent().size(), 1u);
    }
  }
}

TEST(ManagedServiceWorker, ClaimAnsweredWithAnotherReplyIsABindingConflict) {
  Harness h;
  h.add_service();
  h.repository->answer<Command::ClaimManagedServiceWork>(Reply(Reply::Done{}));
  auto result = run_loop_until(*h.worker, [] { return false; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ExecutionError::Kind::BindingConflict);
  EXPECT_TRUE(h.fake->calls().empty());
}

TEST(ManagedServiceWorker, WriteBackIsRepeatedWhileTheStoreRefusesItForAWhileAndEndsThePassOtherwise) {
  struct Case {
    const char* name;
    bool healthy;  // the attempt succeeds (complete) or fails (fail)
    RepositoryError error;
    bool written;
  };
  const std::vector<Case> cases = {
      {"complete, queue full", true, RepositoryError::Kind::QueueFull, true},
      {"fail, busy", false, RepositoryError::Kind::Busy, true},
      {"complete, disk full", true,
       RepositoryError::internal("database or disk is full", RepositoryError::Fault::StorageFull), true},
      {"fail, I/O error", false, RepositoryError::internal("disk I/O error", RepositoryError::Fault::IoError), true},
      // Damage met by a write-back pauses the loop as any damage does.
      {"complete, a damaged page", true, store::sql(store::sqlite::Error{11, "database disk image is malformed"}), true},
      {"fail, a damaged page", false, store::sql(store::sqlite::Error{11, "database disk image is malformed"}), true},
      {"complete, store gone", true, RepositoryError::Kind::StoreUnavailable, false},
      {"fail, store gone", false, RepositoryError::Kind::StoreUnavailable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto record = h.add_service();
    h.fake->healthy_on_start = c.healthy;
    if (c.healthy) {
      h.repository->answer<Command::CompleteManagedServiceWork>(std::unexpected(c.error));
    } else {
      h.repository->answer<Command::FailManagedServiceWork>(std::unexpected(c.error));
    }
    auto handled = h.pass();
    const auto sent = c.healthy ? h.repository->sent_of<Command::CompleteManagedServiceWork>().size()
                                : h.repository->sent_of<Command::FailManagedServiceWork>().size();
    const auto stored = h.service(record.id);
    if (c.written) {
      ASSERT_TRUE(handled) << handled.error().describe();
      EXPECT_TRUE(*handled);
      EXPECT_EQ(sent, 2u);
      EXPECT_EQ(stored.observed_state, c.healthy ? State::Ready : State::Failed);
    } else {
      ASSERT_FALSE(handled);
      EXPECT_EQ(handled.error().kind(), ExecutionError::Kind::Store);
      EXPECT_EQ(sent, 1u);
      EXPECT_EQ(stored.observed_state, State::Starting);
    }
  }
}

TEST(ManagedServiceWorker, AWriteBackThatFindsTheServicesOwnRowUnreadableGivesItUp) {
  // A row of the Service's own that cannot be read is its own fault, not
  // damage of the database: the Service is given up and the loop goes on.
  const RepositoryError unreadable = RepositoryError::corrupt("column");
  for (const bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "complete" : "fail");
    LogCapture log{std::string(managed_service_target)};
    Harness h;
    const auto record = h.add_service();
    h.fake->healthy_on_start = healthy;
    if (healthy) {
      h.repository->fail<Command::CompleteManagedServiceWork>(unreadable);
    } else {
      h.repository->fail<Command::FailManagedServiceWork>(unreadable);
    }
    auto handled = h.pass();
    ASSERT_TRUE(handled) << handled.error().describe();
    EXPECT_TRUE(*handled);
    ASSERT_EQ(h.repository->sent_of<Command::GiveUpWork>().size(), 1u);
    EXPECT_EQ(h.repository->sent_of<Command::GiveUpWork>()[0].claim,
              (HeldClaim{WorkQueue::ManagedServices, record.id.to_string(), std::nullopt}));
    const auto operation = h.operation(record.id);
    EXPECT_EQ(operation.state, OperationState::Failed);
    EXPECT_EQ(operation.failure, Failure{"record_unreadable"});
    EXPECT_EQ(log.count("WARN calderixd::managed_service: work given up service_id=" + record.id.to_string() +
                        " code=record_unreadable reason=not_retryable error=\"corrupt: column\""),
              1)
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("work paused"), 0);
    // Nothing more to do: the next pass finds nothing due.
    auto next = h.pass();
    ASSERT_TRUE(next) << next.error().describe();
    EXPECT_FALSE(*next);
  }
}

TEST(ManagedServiceWorker, LoopDroppedAtShutdownStopsItsAttemptAtOnceAndWritesNothing) {
  ManagedServiceLimits limits = fast_limits();
  limits.attempt = 1h;  // only the cancellation can end the attempt in time
  Harness h(limits);
  const auto record = h.add_service();
  h.fake->script(Op::Provision, Fake::Block{});

  // The loop is cancelled from outside once the provision is in flight, the
  // way the daemon drops its background work; the stop flag never rises.
  platform::StopSender stop;
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  bool ended = false;
  std::chrono::steady_clock::time_point cancelled_at;
  std::chrono::steady_clock::duration after_cancel{};
  auto loop = h.worker->run(stop.subscribe());
  boost::asio::co_spawn(io, std::move(loop),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [&](std::exception_ptr, std::expected<void, ExecutionError>) {
                              ended = true;
                              after_cancel = std::chrono::steady_clock::now() - cancelled_at;
                            }));
  // Both waits end on their event; only a loop that never gets there, or
  // ignores the cancellation, meets their limits.
  auto watch = [&]() -> platform::Task<void> {
    const std::chrono::steady_clock::duration step = 2ms;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!ended && h.fake->calls().size() < 2 && std::chrono::steady_clock::now() < until) {
      auto pause = platform::sleep_for(step);
      co_await std::move(pause);
    }
    cancelled_at = std::chrono::steady_clock::now();
    signal.emit(boost::asio::cancellation_type::terminal);
    until = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < until) {
      auto pause = platform::sleep_for(step);
      co_await std::move(pause);
    }
    if (!ended) io.stop();  // the loop ignored the cancellation
  };
  boost::asio::co_spawn(io, watch(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();

  ASSERT_TRUE(ended);
  // Only a safety net: the blocked provision and the attempt's limit last for
  // ever, so a loop that did not leave them at the cancellation never ends.
  EXPECT_LT(after_cancel, 30s);
  EXPECT_EQ(ops_text(h.fake->ops()), ops_text({Op::Inspect, Op::Provision}));
  EXPECT_EQ(h.fake->cancelled(), 1);
  EXPECT_TRUE(h.repository->sent_of<Command::FailManagedServiceWork>().empty());
  EXPECT_TRUE(h.repository->sent_of<Command::CompleteManagedServiceWork>().empty());
  // Left running for the next start, whose recovery offers it again.
  EXPECT_EQ(h.operation(record.id).state, OperationState::Running);
  Harness::expect_ok(h.exec(Command::RecoverManagedServiceWork{h.now()}));
  auto again = h.pass();
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_TRUE(*again);
  EXPECT_EQ(h.service(record.id).observed_state, State::Ready);
}

// --- an attempt that throws --------------------------------------------------

TEST(ManagedServiceWorker, AnAttemptThatThrowsIsWrittenBackAtOnceAsARetryableFailureAndTheLoopGoesOn) {
  // Only the exception can end the attempt within the test's budget.
  ManagedServiceLimits limits = fast_limits();
  limits.attempt = 1h;
  Harness h(limits);
  LogCapture log{std::string(service::managed_service_target)};
  const auto thrown = h.add_service();
  const auto next = h.add_service(Desired::Deleted);
  h.fake->script(Op::Inspect, Fake::Throw{"exploded"});
  auto result = run_loop_until(*h.worker, [&] {
    return !h.repository->sent_of<Command::FailManagedServiceWork>().empty() &&
           h.service(next.id).observed_state == State::Deleted;
  });
  ASSERT_TRUE(result) << result.error().describe();

  auto failed = h.repository->sent_of<Command::FailManagedServiceWork>();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].service_id, thrown.id);
  EXPECT_EQ(failed[0].failure.code, "attempt_failed");
  ASSERT_TRUE(failed[0].retry_at_ms);
  EXPECT_EQ(*failed[0].retry_at_ms - failed[0].now_ms, 1000);
  EXPECT_EQ(failed[0].kind, FailureKind::BackendUnavailable);
  EXPECT_EQ(log.count("attempt raised an exception"), 1);
  EXPECT_EQ(log.last_field(failed_event(thrown, "attempt_failed", true), "error"), "exploded");
}

}  // namespace
}  // namespace calderix::testing

// What the reconciler writes back after an attempt: failure codes, retry
// flags and delays, the freshness cache, and its log events.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <limits>

#include "reconcile/fixture.hpp"
#include "service/reconcile/failure_text.hpp"
#include "store/errors.hpp"
#include "support/layered_error.hpp"
#include "support/log_capture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using runtime::MachineState;
using runtime::WorkspaceRuntimeError;
using Desired = core::WorkspaceDesiredState;
using C = FakeCall;
constexpr auto max_i64 = std::numeric_limits<std::int64_t>::max();

// --- failure codes and retries ---------------------------------------------------

TEST_F(ReconcileTest, AFirstFailedAttemptIsWrittenWithItsCodeAndRetryFlag) {
  struct Case {
    std::string code;
    bool retry;
    std::function<void(ReconcileTest&)> script;
  };
  const Case cases[] = {
      {"store_unavailable", true,
       [](ReconcileTest& t) { t.repo->fail<Command::GetCredential>(RepositoryError::Kind::StoreUnavailable); }},
      // Back-pressure inside an attempt is an ordinary store failure of it.
      {"store_unavailable", true,
       [](ReconcileTest& t) { t.repo->fail<Command::RecordAllocation>(RepositoryError::Kind::QueueFull, 1); }},
      {"binding_conflict", false,
       [](ReconcileTest& t) { t.factory->fail_next_restore(ExecutionError::Kind::BindingConflict); }},
      {"credential_unavailable", false,
       [](ReconcileTest& t) { t.factory->fail_next_restore(ExecutionError::Kind::CredentialUnavailable); }},
      {"store_unavailable", true,
       [](ReconcileTest& t) {
         t.factory->fail_next_restore(ExecutionError::store(RepositoryError::invalid_request("digest")));
       }},
      {"runtime_rejected", false,
       [](ReconcileTest& t) { t.fake->fail_next(C::Start, WorkspaceRuntimeError::message("refused")); }},
      {"runtime_unavailable", true,
       [](ReconcileTest& t) {
         t.fake->fail_next(C::Start, WorkspaceRuntimeError::message("socket gone"));
         t.factory->classify_text("socket gone", "runtime_unavailable", true);
       }},
      {"ownership_conflict", false,
       [](ReconcileTest& t) {
         t.fake->fail_next(C::Provision, WorkspaceRuntimeError::message("foreign instance"));
         t.factory->classify_text("foreign instance", "ownership_conflict", false);
       }},
      {"runtime_visibility", true, [](ReconcileTest& t) { t.fake->set_effective(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    start_over();
    auto id = create_workspace();
    const auto operation_id = *work(id).operation_id;
    forget();
    fake->set_machine(MachineState::Absent);
    c.script(*this);

    ASSERT_TRUE(run_once());
    const auto failures = repo->sent_of<Command::FailWork>();
    ASSERT_EQ(failures.size(), 1u) << repo->names_text();
    const auto& f = failures[0];
    EXPECT_EQ(f.failure.code, c.code);
    EXPECT_EQ(f.retryable, c.retry);
    EXPECT_EQ(f.retry_at_ms - f.now_ms, 1000);
    EXPECT_EQ(f.fence.workspace_id, id);
    EXPECT_EQ(f.fence.epoch, boot);

    const auto item = work(id);
    EXPECT_EQ(item.state, c.retry ? WorkState::Pending : WorkState::Failed);
    if (c.retry) {
      EXPECT_EQ(item.next_attempt_ms, f.retry_at_ms);
    }
    const auto op = operation(operation_id);
    EXPECT_EQ(op.state, c.retry ? OperationState::Pending : OperationState::Failed);
    ASSERT_TRUE(op.failure);
    EXPECT_EQ(op.failure->code, c.code);
    EXPECT_TRUE(logged("WARN calderix_service::reconcile: reconciliation failed workspace_id=" + id.to_string() +
                       " generation=1 code=" + c.code + " retryable=" + (c.retry ? "true" : "false")))
        << ::testing::PrintToString(events());
  }
}

TEST_F(ReconcileTest, RetriesBackOffByAttemptAndEndAfterTheEighth) {
  auto id = create_workspace();
  factory->classify_text("unreachable", "runtime_unavailable", true);
  // attempt count -> delay before the next try; the eighth is final.
  const std::pair<int, std::int64_t> table[] = {{1, 1000},  {2, 2000},  {3, 4000},  {4, 8000},
                                                {5, 16000}, {6, 30000}, {7, 30000}, {8, 30000}};
  for (auto [attempt, delay] : table) {
    SCOPED_TRACE(attempt);
    forget();
    fake->fail_next(C::Inspect, WorkspaceRuntimeError::message("unreachable"));
    // Each attempt runs on a clock 31 s further on, so the last retry is due.
    ASSERT_TRUE(run_once(reconciler(std::chrono::milliseconds(31000LL * (attempt - 1)))));
    const auto failures = repo->sent_of<Command::FailWork>();
    ASSERT_EQ(failures.size(), 1u) << repo->names_text();
    EXPECT_EQ(failures[0].retry_at_ms - failures[0].now_ms, delay);
    EXPECT_EQ(failures[0].retryable, attempt < 8);
    EXPECT_EQ(work(id).attempt_count, attempt);
    // The log keeps the kind's own flag, also for the final attempt.
    EXPECT_TRUE(logged("code=runtime_unavailable retryable=true"));
  }
  EXPECT_EQ(work(id).state, WorkState::Failed);
  EXPECT_FALSE(run_once(reconciler(std::chrono::hours(1))));
}

TEST_F(ReconcileTest, TheNextAttemptTimeSaturatesAtTheLargestTime) {
  create_workspace();
  fake->fail_next(C::Inspect, WorkspaceRuntimeError::message("unreachable"));
  factory->classify_text("unreachable", "runtime_unavailable", true);
  service::Reconciler late(boot, repo, factory, freshness, Clock(max_i64 - 10, Clock::Monotonic::now()), limits);
  ASSERT_TRUE(run_once(late));
  const auto failures = repo->sent_of<Command::FailWork>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].retryable);
  EXPECT_EQ(failures[0].retry_at_ms, max_i64);
  EXPECT_GE(failures[0].now_ms, max_i64 - 10);
}

// --- what the failure events say -----------------------------------------------------

constexpr std::string_view reconcile_target = "calderix_service::reconcile";

// An Incus error as the backend boxes it: its fixed text, the client's
// failure beneath it.
WorkspaceRuntimeError incus_failure(std::string cause, runtime::RuntimeOperation operation) {
  return WorkspaceRuntimeError::backend(layered("Incus transport failed", platform::box_message(std::move(cause))),
                                        operation);
}

TEST_F(ReconcileTest, FailureEventsSayWhyWithoutASecret) {
  const std::string key_body = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  struct Case {
    std::string name;
    std::function<void(ReconcileTest&)> script;
    std::string said;                  // part of the event's error
    std::vector<std::string> secrets;  // none of them may be logged
  };
  const Case cases[] = {
      {"the Incus socket is gone",
       [](ReconcileTest& t) {
         t.fake->fail_next(C::Inspect, incus_failure("connect /var/lib/incus/unix.socket: No such file or directory",
                                                     runtime::RuntimeOperation::Inspect));
       },
       "inspect failed: Incus transport failed: connect /var/lib/incus/unix.socket: No such file or directory",
       {}},
      {"the backend echoed a credential",
       [key_body](ReconcileTest& t) {
         t.fake->fail_next(
             C::Provision,
             WorkspaceRuntimeError::backend(
                 layered("Incus API refused the request",
                         platform::box_message("image server https://mirror:hunter2hunter2@images.test/ said no; "
                                               "key -----BEGIN OPENSSH PRIVATE KEY-----\n" +
                                               key_body + "\n-----END OPENSSH PRIVATE KEY-----")),
                 runtime::RuntimeOperation::Provision));
       },
       "provision failed: Incus API refused the request: image server https://[redacted]@images.test/ said no; key "
       "[redacted private key]",
       {"hunter2hunter2", key_body}},
      // Damage is no failure of the attempt (it pauses the loop); a failing
      // disk is.
      {"the disk failed under the store",
       [](ReconcileTest& t) {
         t.repo->fail<Command::GetCredential>(store::sql(store::sqlite::Error{10, "disk I/O error"}));
       },
       "sqlite error 10: disk I/O error",
       {}},
      {"the machine vanished while it was made",
       [](ReconcileTest& t) { t.fake->set_effective(false); },
       "the machine is not seen in the state",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    LogCapture log{std::string(reconcile_target)};
    auto id = create_workspace();
    fake->set_machine(MachineState::Absent);
    c.script(*this);
    ASSERT_TRUE(run_once());
    const auto said = log.last_field("reconciliation failed workspace_id=" + id.to_string(), "error");
    ASSERT_TRUE(said) << ::testing::PrintToString(log.lines());
    EXPECT_NE(said->find(c.said), std::string::npos) << *said;
    for (const auto& secret : c.secrets) EXPECT_EQ(log.count(secret), 0) << secret;
  }
}

TEST_F(ReconcileTest, AFailureEventIsBoundedWhateverTheBackendSaid) {
  LogCapture log{std::string(reconcile_target)};
  auto id = create_workspace();
  fake->fail_next(C::Inspect,
                  incus_failure("receive head: " + std::string(10000, 'x'), runtime::RuntimeOperation::Inspect));
  ASSERT_TRUE(run_once());
  const auto said = log.last_field("reconciliation failed workspace_id=" + id.to_string(), "error");
  ASSERT_TRUE(said) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(said->starts_with("inspect failed: Incus transport failed: receive head: xxx")) << *said;
  EXPECT_LE(said->size(), failure_text_limit);
}

TEST_F(ReconcileTest, WorkTheClaimGaveUpIsToldAsAnyWorkGivenUp) {
  // A salvaged database lost a Workspace's row under its pending work: the
  // claim gives the work up on its way to the next item, and the loop says
  // so as it says it of every item given up.
  LogCapture log{std::string(reconcile_target)};
  const auto lost = create_workspace();
  const auto next = create_workspace();
  reseed([&](store::Database& db) {
    const std::string sql =
        "DROP TRIGGER retain_workspace_identity; "
        "PRAGMA foreign_keys=OFF; UPDATE work_items SET next_attempt_ms=0 WHERE workspace_id='" +
        lost.to_string() + "'; DELETE FROM workspaces WHERE id='" + lost.to_string() + "';";
    ASSERT_TRUE(db.connection().exec(sql));
  });
  ASSERT_TRUE(run_once());
  EXPECT_EQ(work(next).attempt_count, 1) << "the next item is claimed";
  EXPECT_EQ(log.count("work given up"), 1) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.last_field("WARN calderix_service::reconcile: work given up workspace_id=" + lost.to_string() +
                               " code=record_unreadable reason=not_retryable",
                           "error"),
            "corrupt: work record missing");
  EXPECT_FALSE(run_once());
  EXPECT_EQ(log.count("work given up"), 1) << "told once";
}

TEST_F(ReconcileTest, WorkGivenUpIsToldOnceWithItsLastCause) {
  const auto given_up = [](const LogCapture& log, core::WorkspaceId id) {
    return log.count("WARN calderix_service::reconcile: work given up workspace_id=" + id.to_string());
  };

  // Not retryable: given up at the first attempt.
  {
    LogCapture log{std::string(reconcile_target)};
    auto id = create_workspace();
    fake->fail_next(C::Start, WorkspaceRuntimeError::message("refused by policy"));
    ASSERT_TRUE(run_once());
    EXPECT_EQ(given_up(log, id), 1) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.last_field("work given up workspace_id=" + id.to_string() +
                                 " generation=1 code=runtime_rejected reason=not_retryable attempts=1",
                             "error"),
              "refused by policy");
  }

  // Retryable: told only after the eighth attempt, with that attempt's cause.
  {
    start_over();
    LogCapture log{std::string(reconcile_target)};
    auto id = create_workspace();
    for (int attempt = 1; attempt <= 8; ++attempt) {
      SCOPED_TRACE(attempt);
      const std::string cause = "unreachable on attempt " + std::to_string(attempt);
      factory->classify_text(cause, "runtime_unavailable", true);
      fake->fail_next(C::Inspect, WorkspaceRuntimeError::message(cause));
      ASSERT_TRUE(run_once(reconciler(std::chrono::milliseconds(31000LL * (attempt - 1)))));
      EXPECT_EQ(given_up(log, id), attempt < 8 ? 0 : 1) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(work(id).state, WorkState::Failed);
    EXPECT_EQ(log.last_field("work given up workspace_id=" + id.to_string() +
                                 " generation=1 code=runtime_unavailable reason=attempts_exhausted attempts=8",
                             "error"),
              "unreachable on attempt 8");
  }

  // A failure the store did not take (a newer claim owns the item) gives
  // nothing up.
  {
    start_over();
    LogCapture log{std::string(reconcile_target)};
    auto id = create_workspace();
    fake->fail_next(C::Start, WorkspaceRuntimeError::message("refused by policy"));
    repo->answer<Command::FailWork>(Reply(Reply::Applied{false}));
    ASSERT_TRUE(run_once());
    EXPECT_EQ(log.count("reconciliation failed workspace_id=" + id.to_string()), 1);
    EXPECT_EQ(given_up(log, id), 0);
  }
}

// --- the freshness cache ------------------------------------------------------------

class FreshnessCache : public ReconcileTest {
 public:
  // The stored Ready observation of generation `g` as the API would present
  // it; fresh exactly while the cache holds an entry for that generation.
  bool cached(core::WorkspaceId id, Generation g) {
    WorkspaceRecord r;
    r.spec.id = id;
    r.desired_state = Desired::Running;
    r.generation = g;
    Observation o;
    o.generation = g;
    o.epoch = boot;
    o.phase = Phase::Ready;
    r.observation = o;
    return freshness->is_fresh(r, boot);
  }

  // Runs one pass while `during` looks at the world, and `change` (if any)
  // goes to the store, with the runtime held at its next `call`.
  void run_held_at(FakeCall call, const std::function<void()>& during,
                   std::optional<Command> change = std::nullopt) {
    using namespace boost::asio::experimental::awaitable_operators;
    fake->block_next(call);
    auto r = reconciler();
    auto look = [&]() -> platform::Task<void> {
      std::function<bool()> held = [&] { return fake->waiting(); };
      auto wait = eventually(held);
      bool in_time = co_await std::move(wait);
      EXPECT_TRUE(in_time);
      during();
      if (change) {
        auto reply = co_await store->execute(std::move(*change));
        EXPECT_TRUE(reply) << reply.error().message();
      }
      EXPECT_TRUE(fake->release());
    };
    auto attempt = r.run_once();
    auto side = look();
    auto together = [&]() -> platform::Task<std::expected<bool, ExecutionError>> {
      auto both = co_await (std::move(attempt) && std::move(side));
      co_return both;
    };
    auto handled = run_task(together());
    ASSERT_TRUE(handled && *handled);
  }
};

TEST_F(FreshnessCache, AReadyWriteBackIsFreshAndAReObservationKeepsIt) {
  auto id = create_workspace();
  EXPECT_FALSE(cached(id, Generation()));
  ASSERT_TRUE(run_once());
  auto stored = workspace(id);
  EXPECT_TRUE(freshness->is_fresh(stored, boot));

  // A re-observation armed by refresh keeps the entry while it runs.
  rearm(id);
  run_held_at(C::Readiness, [&] { EXPECT_TRUE(cached(id, Generation())); });
  EXPECT_TRUE(freshness->is_fresh(workspace(id), boot));
}

TEST_F(FreshnessCache, ARequestedChangeClearsTheEntryBeforeItsAttempt) {
  auto id = create_workspace();
  ASSERT_TRUE(run_once());
  // A retry asked while a re-observation waits: same desired state, new
  // generation, with an operation.
  rearm(id);
  auto next = set_desired(id, Desired::Running, true);
  ASSERT_EQ(next, *Generation().next());
  EXPECT_TRUE(cached(id, Generation()));
  run_held_at(C::Inspect, [&] { EXPECT_FALSE(cached(id, Generation())); });
  EXPECT_TRUE(cached(id, next));
}

TEST_F(FreshnessCache, StopsFailuresAndRefusedWriteBacksLeaveNoEntry) {
  // A stop clears the entry and adds none.
  auto stopped = create_workspace();
  ASSERT_TRUE(run_once());
  EXPECT_TRUE(cached(stopped, Generation()));
  auto g2 = set_desired(stopped, Desired::Stopped);
  ASSERT_TRUE(run_once());
  EXPECT_EQ(workspace(stopped).observed_state(), Phase::Stopped);
  EXPECT_FALSE(cached(stopped, Generation()));
  EXPECT_FALSE(cached(stopped, g2));

  // A failed re-observation clears it.
  auto failing = create_workspace();
  ASSERT_TRUE(run_once());
  EXPECT_TRUE(cached(failing, Generation()));
  rearm(failing);
  fake->fail_next(C::Readiness, WorkspaceRuntimeError::message("probe failed"));
  ASSERT_TRUE(run_once());
  EXPECT_FALSE(cached(failing, Generation()));

  // A completion the store refuses is logged as completed but not cached.
  auto refused = create_workspace();
  forget();
  run_held_at(C::Access, [] {},
              Command::SetWorkspaceDesired{replay_key("PUT /v1/workspaces/x/state"), refused, Generation(),
                                           OperationId::generate(), now(), false, Desired::Stopped});
  ASSERT_EQ(repo->count<Command::CompleteWork>(), 1u);
  EXPECT_NE(workspace(refused).observed_state(), Phase::Ready);
  EXPECT_FALSE(cached(refused, Generation()));
  EXPECT_TRUE(logged("reconciliation completed workspace_id=" + refused.to_string() + " generation=1"));
}

// --- log events -------------------------------------------------------------------------

TEST_F(ReconcileTest, EventsNameTheAttemptAndItsPhases) {
  auto id = create_workspace();
  const auto operation_id = *work(id).operation_id;
  ASSERT_TRUE(run_once());
  const auto claim = repo->sent_of<Command::ClaimWork>().at(0);
  const std::string head = "workspace_id=" + id.to_string() + " generation=1 attempt=" + claim.attempt_id.to_string();
  std::vector<std::string> expected = {
      "INFO calderix_service::reconcile: reconciliation started operation_id=Some(" + operation_id.to_string() +
          ") " + head,
  };
  // Observe is recorded but never logged.
  for (std::string phase : {"Provision", "Start", "Configure", "Readiness", "Access"}) {
    expected.push_back("INFO calderix_service::reconcile: runtime phase " + head + " phase=" + phase);
  }
  expected.push_back("INFO calderix_service::reconcile: reconciliation completed workspace_id=" + id.to_string() +
                     " generation=1");
  EXPECT_EQ(events(), expected);

  // A re-observation has no operation.
  forget();
  rearm(id);
  ASSERT_TRUE(run_once());
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().front().rfind("INFO calderix_service::reconcile: reconciliation started operation_id=None "
                                   "workspace_id=" + id.to_string() + " generation=1 attempt=",
                                   0),
            0u);
}

// --- an attempt that throws -------------------------------------------------------

TEST_F(ReconcileTest, AnAttemptThatThrowsIsWrittenBackAtOnceAsARetryableFailureAndTheLoopGoesOn) {
  // Only the exception can end the attempt within the test's budget: an
  // attempt that waited out its limit would leave the loop unfinished.
  limits.attempt = 1h;
  const auto thrown = create_workspace();
  const auto next = create_workspace();
  fake->throw_next(C::Provision, "backend exploded");
  service::Reconciler r = reconciler();
  auto result = run_loop_until(r, [&] { return workspace(next).observed_state() == Phase::Ready; });
  ASSERT_TRUE(result) << result.error().describe();

  const auto failed = repo->sent_of<Command::FailWork>();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].fence.workspace_id, thrown);
  EXPECT_EQ(failed[0].failure.code, "attempt_failed");
  EXPECT_TRUE(failed[0].retryable);
  EXPECT_EQ(failed[0].retry_at_ms - failed[0].now_ms, 1000);
  // The failure was written before the next Workspace was taken.
  const auto names = repo->names_text();
  EXPECT_LT(names.find("FailWork"), names.find("CompleteWork")) << names;

  // Told once where it was raised, and once more as the failure's cause.
  int raised = 0;
  for (const auto& e : events()) raised += e.find("attempt raised an exception") != std::string::npos ? 1 : 0;
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(logged("WARN workspace{workspace_id=" + thrown.to_string()));
  EXPECT_TRUE(logged("reconciliation failed workspace_id=" + thrown.to_string() +
                     " generation=1 code=attempt_failed retryable=true error=\"backend exploded\""));
}

}  // namespace
}  // namespace calderix::testing

// The Workspace work queue and the daemon epoch, driven command by command.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "store/fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using Kind = RepositoryError::Kind;
using Desired = core::WorkspaceDesiredState;

// Wraps text in single quotes for splicing into SQL. Embedded quotes are not doubled, so it fits
// only values that contain none, such as ids in text form.
std::string literal(const std::string& text) { return "'" + text + "'"; }

// Adds shorthand for driving work items to the store fixture. Commands go through ok<>, while
// sql() edits rows directly to reach a state in one step. The members are public because the
// lambdas in StaleFencesWriteNothing reach them through a WorkQueue&, which protected access would
// forbid from a derived test class.
class WorkQueue : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    project = create_project();
  }

  // Takes every existing item out of the way, so that the next claim can
  // only find what the test creates next.
  void retire_all_items() {
    // Failed is used rather than idle because StartEpoch re-arms idle items but leaves failed ones
    // alone, so a retired item stays out of the way even when a test starts another epoch. The
    // attempt columns are cleared too, since only a running item carries them.
    sql("UPDATE work_items SET state='failed',attempt_epoch=NULL,attempt_id=NULL");
  }

  // A new Workspace whose item is claimed at `now`; answers the claim.
  Claim claimed_workspace(std::int64_t now = 2000) {
    // Retiring comes before adding: an item still running from an earlier round would block every
    // claim, and a pending one could be claimed in place of the new one. The caller must have
    // started an epoch, since claims are refused without a current one.
    retire_all_items();
    add_workspace(project);
    auto c = claim(now);
    if (!c) {
      // A gtest ASSERT cannot be used in a function that returns a value, so the failure is
      // recorded and an empty Claim is handed back. The test goes on running after that.
      ADD_FAILURE() << "nothing claimed";
      return {};
    }
    return *c;
  }

  // Builds the observation from the same fence and time as the command, so epoch and generation
  // agree by construction. Tests that need a mismatch, or an observation time that differs from
  // the command time, issue CompleteWork themselves.
  Reply::Applied complete(const AttemptFence& fence, Phase phase, std::int64_t now = 2000) {
    return ok<Reply::Applied>(Command::CompleteWork{observation(fence, phase, now), fence, now});
  }

  // Expects a valid command: ok<> wants an Applied reply, whose flag tells whether the fence still
  // held. Refused failures are tested through exec() or error() instead. With retryable false,
  // retry_at is ignored and callers pass 0.
  Reply::Applied fail(const AttemptFence& fence, bool retryable, std::int64_t retry_at, std::int64_t now = 2000,
                      std::string code = "boot_timeout") {
    return ok<Reply::Applied>(Command::FailWork{fence, Failure{std::move(code)}, retryable, retry_at, now});
  }

  // Writes the due time straight into the row, so tests can set times that the commands would not
  // produce, such as one far beyond the retry limit.
  void set_due(core::WorkspaceId id, std::int64_t due) {
    sql("UPDATE work_items SET next_attempt_ms=" + std::to_string(due) +
        " WHERE workspace_id=" + literal(id.to_string()));
  }

  // Everything a fenced write could touch, to show that nothing changed.
  struct Snapshot {
    WorkspaceRecord workspace;
    WorkRecord work;
    std::vector<OperationRecord> operations;
    // Compares whole records, so a change to any field of the Workspace, its item or its
    // operations shows up, as does an operation added or removed.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot snapshot(core::WorkspaceId id) {
    Snapshot s{workspace(id), work(id), {}};
    // The fixed order matters because the operations are compared as a vector; without it two
    // equal snapshots could differ by row order alone.
    auto stmt = db->connection().prepare("SELECT id FROM operations WHERE workspace_id=?1 ORDER BY id");
    if (!stmt) {
      ADD_FAILURE() << stmt.error().message;
      return s;
    }
    EXPECT_TRUE(stmt->bind_all(id.to_string()));
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      // The query yields only ids, and each record is loaded through operation(), so snapshots
      // compare the same typed records the tests check elsewhere.
      s.operations.push_back(operation(*OperationId::parse(stmt->column_text(0))));
    }
    return s;
  }

  core::ProjectId project;
};

// One Workspace's item walked through its whole life, one command per row:
// what each command answers and what the item looks like afterwards.
TEST_F(WorkQueue, AnItemsLifeCommandByCommand) {
  // What a row demands of its reply. Any checks only that the command succeeded; NotApplied and
  // NothingClaimed are also successful replies, with a false flag or an empty claim; Refused wants
  // an error of the row's kind.
  enum class Answer { Any, Applied, NotApplied, Claimed, NothingClaimed, Refused };
  struct Item {
    // The expected item after the step. The generation is checked against both the item and the
    // Workspace, which must move together.
    WorkState state;
    int count;
    std::int64_t due;
    std::int64_t generation;
    bool has_operation;
  };
  struct Step {
    const char* name;
    // Deferred, so that each command is built when its row runs and reads the fence, epoch and
    // generation left by the rows before it. Building the commands along with the table would
    // freeze the initial values.
    std::function<Expected<Reply>()> run;
    Answer answer;
    Item after;
    Kind refusal = Kind::Internal;
  };

  const auto ws = add_workspace(project, std::nullopt, 1000);
  AttemptFence fence;        // the claim in hand
  AttemptFence stale_fence;  // a claim that has lost its hold
  // Returns the step rather than running it. The inner lambda copies `now`, because that parameter
  // is gone by the time the step runs, and reaches the fences by reference so that later rows see
  // the update.
  auto claim_at = [&](std::int64_t now) {
    return [&, now]() -> Expected<Reply> {
      auto reply = exec(Command::ClaimWork{epoch, AttemptId::generate(), now});
      // Only a successful claim shifts the fences. A claim that finds nothing leaves both as they
      // were, so the rows after it still present the last real claim.
      if (reply && reply->get<Reply::Claimed>()->claim) {
        stale_fence = fence;
        fence = fence_of(**reply->get<Reply::Claimed>()->claim);
      }
      return reply;
    };
  };
  auto desire = [&](Desired desired, bool retry, std::int64_t now) {
    return [&, desired, retry, now]() -> Expected<Reply> {
      // The expected generation is read when the step runs, so the request itself is never out of
      // date. Any refusal in the table therefore comes from the retry rule or the capacity limit.
      return exec(Command::SetWorkspaceDesired{replay_key("POST /state"), ws, workspace(ws).generation,
                                               OperationId::generate(), now, retry, desired});
    };
  };
  // Fills the other queues so that, with `free` places left, the node holds
  // 64 - free pending or running items.
  auto fill_node = [&](int free) {
    return [&, free]() -> Expected<Reply> {
      // Clears the rows of an earlier call first, so the count is exact. With free = 0 the query
      // inserts 64 rows, with free = 1 it inserts 63. The Workspace's own item is failed at that
      // point and takes no place, so the accepted retry becomes the 64th item.
      sql("DELETE FROM deployment_work");
      unguarded("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(64 - free) +
                ") INSERT INTO deployment_work SELECT printf('00000000-0000-4000-8000-%012d',i),1,'pending',0,0,"
                "NULL FROM n");
      return Reply(Reply::Done{});
    };
  };

  // Each row starts from what the rows above it left, so none can be moved or dropped alone. A
  // claim raises the count and a failure keeps it; a new desired state, or a retry of the idle
  // item, resets it to 0. For example, the restart at 2900 keeps count 1 and the next claim makes
  // it 2, while asking for Stopped at 2700 moves count 2 back to 0 and generation 1 to 2.
  const Step steps[] = {
      {"start the epoch", [&] { start_epoch(2000); return Expected<Reply>(Reply::Done{}); }, Answer::Any,
       {WorkState::Pending, 0, 2000, 1, true}},
      {"claim", claim_at(2000), Answer::Claimed, {WorkState::Running, 1, 2000, 1, true}},
      {"claim while it runs", claim_at(2000), Answer::NothingClaimed, {WorkState::Running, 1, 2000, 1, true}},
      {"fail, retryable",
       [&] { return exec(Command::FailWork{fence, Failure{"boot_timeout"}, true, 2500, 2000}); }, Answer::Applied,
       {WorkState::Pending, 1, 2500, 1, true}},
      {"claim before it is due", claim_at(2499), Answer::NothingClaimed, {WorkState::Pending, 1, 2500, 1, true}},
      {"claim when due", claim_at(2500), Answer::Claimed, {WorkState::Running, 2, 2500, 1, true}},
      {"record the allocation",
       [&] { return exec(Command::RecordAllocation{fence, Allocation::Requested, OperationPhase::Provision, 2600}); },
       Answer::Applied, {WorkState::Running, 2, 2500, 1, true}},
      {"ask for Stopped", desire(Desired::Stopped, false, 2700), Answer::Any,
       {WorkState::Pending, 0, 2700, 2, true}},
      {"complete under the old generation",
       [&] { return exec(Command::CompleteWork{observation(fence, Phase::Stopped, 2800), fence, 2800}); },
       Answer::NotApplied, {WorkState::Pending, 0, 2700, 2, true}},
      {"claim the new generation", claim_at(2800), Answer::Claimed, {WorkState::Running, 1, 2700, 2, true}},
      {"restart: a new epoch", [&] { start_epoch(2900); return Expected<Reply>(Reply::Done{}); }, Answer::Any,
       {WorkState::Pending, 1, 2900, 2, true}},
      {"fail under the old epoch",
       [&] { return exec(Command::FailWork{fence, Failure{"boot_timeout"}, false, 0, 2950}); }, Answer::NotApplied,
       {WorkState::Pending, 1, 2900, 2, true}},
      {"claim under the new epoch", claim_at(3000), Answer::Claimed, {WorkState::Running, 2, 2900, 2, true}},
      {"record an allocation with the superseded claim",
       [&] {
         // stale_fence is the claim made at 2800. Its generation is still current, but the restart
         // at 2900 ended its epoch and the claim at 3000 replaced its attempt, so the write must
         // not touch the running item.
         return exec(Command::RecordAllocation{stale_fence, Allocation::Requested, OperationPhase::Stop, 3050});
       },
       Answer::NotApplied, {WorkState::Running, 2, 2900, 2, true}},
      {"complete: Stopped reached",
       [&] { return exec(Command::CompleteWork{observation(fence, Phase::Stopped, 3100), fence, 3100}); },
       Answer::Applied, {WorkState::Idle, 2, 2900, 2, true}},
      {"retry the idle item", [&] { return exec(Command::RetryWork{ws, 3200}); }, Answer::Applied,
       {WorkState::Pending, 0, 3200, 2, false}},
      {"claim the observation pass", claim_at(3200), Answer::Claimed, {WorkState::Running, 1, 3200, 2, false}},
      {"fail for good", [&] { return exec(Command::FailWork{fence, Failure{"disk_full"}, false, 0, 3300}); },
       Answer::Applied, {WorkState::Failed, 1, 3300, 2, false}},
      {"retry work that failed", [&] { return exec(Command::RetryWork{ws, 3400}); }, Answer::NotApplied,
       {WorkState::Failed, 1, 3300, 2, false}},
      {"ask for the same state without retry", desire(Desired::Stopped, false, 3500), Answer::Refused,
       {WorkState::Failed, 1, 3300, 2, false}, Kind::RetryRequired},
      {"fill the node", fill_node(0), Answer::Any, {WorkState::Failed, 1, 3300, 2, false}},
      {"retry at capacity", desire(Desired::Stopped, true, 3600), Answer::Refused,
       {WorkState::Failed, 1, 3300, 2, false}, Kind::QueueFull},
      {"free one place", fill_node(1), Answer::Any, {WorkState::Failed, 1, 3300, 2, false}},
      {"retry with room", desire(Desired::Stopped, true, 3700), Answer::Any, {WorkState::Pending, 0, 3700, 3, true}},
      {"claim the retry", claim_at(3800), Answer::Claimed, {WorkState::Running, 1, 3700, 3, true}},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto reply = step.run();
    switch (step.answer) {
      case Answer::Any:
        // An ASSERT, as in the other branches, because later rows depend on this one: going on
        // after a failed step would only report follow-on errors.
        ASSERT_TRUE(reply) << reply.error().message();
        break;
      case Answer::Applied:
      case Answer::NotApplied:
        ASSERT_TRUE(reply) << reply.error().message();
        ASSERT_TRUE(reply->get<Reply::Applied>());
        EXPECT_EQ(reply->get<Reply::Applied>()->applied, step.answer == Answer::Applied);
        break;
      case Answer::Claimed:
      case Answer::NothingClaimed:
        ASSERT_TRUE(reply) << reply.error().message();
        ASSERT_TRUE(reply->get<Reply::Claimed>());
        EXPECT_EQ(reply->get<Reply::Claimed>()->claim.has_value(), step.answer == Answer::Claimed);
        break;
      case Answer::Refused:
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), step.refusal);
        break;
    }
    // Checked after every answer, refusals included, so a refused or unapplied command that still
    // changed the item is caught here.
    const auto item = work(ws);
    EXPECT_EQ(item.state, step.after.state);
    EXPECT_EQ(item.attempt_count, step.after.count);
    EXPECT_EQ(item.next_attempt_ms, step.after.due);
    EXPECT_EQ(item.generation.value(), step.after.generation);
    EXPECT_EQ(workspace(ws).generation.value(), step.after.generation);
    EXPECT_EQ(item.operation_id.has_value(), step.after.has_operation);
    // Invariant of the item: the attempt's epoch and id are set exactly while it is running. Every
    // other state must have both cleared.
    EXPECT_EQ(item.attempt_epoch.has_value(), item.state == WorkState::Running);
    EXPECT_EQ(item.attempt_id.has_value(), item.state == WorkState::Running);
  }
}

TEST_F(WorkQueue, NoSecondAttemptWhileOneRuns) {
  // Fixed ids make the claim order predictable: among items that are otherwise alike, the smallest
  // id goes first.
  for (int n = 1; n <= 3; ++n) add_workspace(project, numbered<core::WorkspaceId>(n));
  start_epoch(2000);
  for (int expected : {1, 2, 3}) {
    auto c = claim(2000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->workspace.spec.id, numbered<core::WorkspaceId>(expected));
    EXPECT_FALSE(claim(2000)) << "a second attempt while " << expected << " runs";
    // Failing for good, rather than with a retry, ends the attempt and keeps this item from being
    // claimed again, so the next round must find the next Workspace.
    EXPECT_TRUE(fail(fence_of(*c), false, 0).applied);
  }
}

TEST_F(WorkQueue, AClaimStartsTheAttemptAndItsOperation) {
  auto ws = add_workspace(project);
  // Read before the claim, to show that the claim carries on the operation created with the
  // Workspace and does not open a new one.
  const auto operation_id = *work(ws).operation_id;
  start_epoch(2000);
  const auto attempt = AttemptId::generate();
  auto reply = ok<Reply::Claimed>(Command::ClaimWork{epoch, attempt, 2500});
  ASSERT_TRUE(reply.claim);
  const Claim& c = **reply.claim;
  EXPECT_EQ(c.workspace, workspace(ws));
  // The claim at 2500 raises the count from 0 to 1 but leaves the due time at 2000, where the
  // epoch start put it. The attempt id is the one the caller supplied.
  EXPECT_EQ(c.work,
            (WorkRecord{ws, Generation(), WorkState::Running, epoch, attempt, 1, 2000, operation_id}));
  EXPECT_EQ(work(ws), c.work);
  auto op = operation(operation_id);
  EXPECT_EQ(op.state, OperationState::Running);
  EXPECT_EQ(op.updated_ms, 2500);
}

TEST_F(WorkQueue, ClaimsNeedTheCurrentEpoch) {
  add_workspace(project);
  EXPECT_EQ(error(Command::ClaimWork{BootId::generate(), AttemptId::generate(), 2000}),
            RepositoryError(Kind::VersionConflict));
  // start_epoch answers the new id and also updates `epoch`. The second start replaces the first,
  // so an id that was once valid is refused in the same way as one never started.
  auto old_epoch = start_epoch();
  start_epoch();
  EXPECT_EQ(error(Command::ClaimWork{old_epoch, AttemptId::generate(), 2000}), RepositoryError(Kind::VersionConflict));

  // Built after the last start, so `epoch` is current and each row has a single bad field.
  // Malformed values are InvalidRequest with a label, distinct from the VersionConflict for a
  // well-formed but outdated epoch.
  const std::pair<Command::ClaimWork, RepositoryError> refused[] = {
      {{BootId(), AttemptId::generate(), 2000}, RepositoryError::invalid_request("id")},
      {{epoch, AttemptId(), 2000}, RepositoryError::invalid_request("id")},
      {{epoch, AttemptId::generate(), -1}, RepositoryError::invalid_request("timestamp")},
  };
  for (const auto& [command, expected] : refused) EXPECT_EQ(error(command), expected) << expected.message();
  EXPECT_EQ(error(Command::StartEpoch{BootId(), 1}), RepositoryError::invalid_request("id"));
  EXPECT_EQ(error(Command::StartEpoch{BootId::generate(), -1}), RepositoryError::invalid_request("timestamp"));
  // Shows that the refused commands left no trace: the item is still pending, and the rejected
  // StartEpoch commands did not replace the current epoch.
  EXPECT_TRUE(claim(2000));
}

TEST_F(WorkQueue, ExhaustedOrUndueItemsAreNotClaimed) {
  auto ws = add_workspace(project);
  start_epoch(2000);
  // Eight attempts are the limit. At count 8 the item is passed over although it is due; at count
  // 7 it can be claimed once more, which brings it to 8. The due time is inclusive: 5001 is not
  // found at 5000 but is found at 5001.
  sql("UPDATE work_items SET attempt_count=8 WHERE workspace_id=" + literal(ws.to_string()));
  EXPECT_FALSE(claim(5000));
  sql("UPDATE work_items SET attempt_count=7 WHERE workspace_id=" + literal(ws.to_string()));
  set_due(ws, 5001);
  EXPECT_FALSE(claim(5000));
  auto c = claim(5001);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->work.attempt_count, 8);
}

TEST_F(WorkQueue, CompletionMustReachTheDesiredState) {
  struct Case {
    const char* name;
    Desired desired;
    Allocation allocation;
    Phase phase;
    bool reached;
  };
  // Running is reached only by Ready with a Confirmed allocation, so each near miss changes one of
  // the two. Stopped and Deleted need just their own phase: the reached rows pass with an
  // Unrequested and a Requested allocation.
  const Case cases[] = {
      {"running, confirmed, Ready", Desired::Running, Allocation::Confirmed, Phase::Ready, true},
      {"running, requested, Ready", Desired::Running, Allocation::Requested, Phase::Ready, false},
      {"running, confirmed, Stopped", Desired::Running, Allocation::Confirmed, Phase::Stopped, false},
      {"running, confirmed, Failed", Desired::Running, Allocation::Confirmed, Phase::Failed, false},
      {"stopped, Stopped", Desired::Stopped, Allocation::Unrequested, Phase::Stopped, true},
      {"stopped, Stopping", Desired::Stopped, Allocation::Confirmed, Phase::Stopping, false},
      {"deleted, Deleted", Desired::Deleted, Allocation::Requested, Phase::Deleted, true},
      {"deleted, Deleting", Desired::Deleted, Allocation::Confirmed, Phase::Deleting, false},
  };
  start_epoch(2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused completion leaves its item running, which would block the next row's claim, so
    // each round starts by retiring what is left.
    retire_all_items();
    auto ws = add_workspace(project);
    // A new Workspace already wants Running. Asking for another state moves it to generation 2, so
    // this has to happen before the claim, whose fence then carries that generation.
    if (c.desired != Desired::Running) {
      ok<Reply::Accepted>(Command::SetWorkspaceDesired{replay_key("POST /state"), ws, Generation(),
                                                        OperationId::generate(), 1500, false, c.desired});
    }
    auto claimed = claim(2000);
    ASSERT_TRUE(claimed);
    auto fence = fence_of(*claimed);
    // Confirmed takes both calls, because an allocation may advance only one step per command.
    if (c.allocation != Allocation::Unrequested) {
      EXPECT_TRUE(allocate(fence, Allocation::Requested).applied);
    }
    if (c.allocation == Allocation::Confirmed) {
      EXPECT_TRUE(allocate(fence, Allocation::Confirmed).applied);
    }
    // Taken after the allocations, so that it isolates the completion: a refused one must leave
    // the item running and the allocation as recorded.
    auto before = snapshot(ws);
    auto reply = exec(Command::CompleteWork{observation(fence, c.phase, 2100), fence, 2200});
    if (!c.reached) {
      ASSERT_FALSE(reply);
      // The fence holds here, so a wrong phase is an error in the request. A stale fence would
      // instead get a successful reply with applied false.
      EXPECT_EQ(reply.error(), RepositoryError::invalid_request("completion"));
      EXPECT_EQ(snapshot(ws), before);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->get<Reply::Applied>()->applied);
    auto record = workspace(ws);
    // The observation keeps its own time, 2100, while the Workspace's update time is that of the
    // command, 2200.
    EXPECT_EQ(record.observation, observation(fence, c.phase, 2100));
    EXPECT_EQ(record.updated_ms, 2200);
    EXPECT_EQ(work(ws), (WorkRecord{ws, fence.generation, WorkState::Idle, std::nullopt, std::nullopt, 1,
                                    claimed->work.next_attempt_ms, claimed->work.operation_id}));
    auto op = operation(*claimed->work.operation_id);
    EXPECT_EQ(op.state, OperationState::Succeeded);
    EXPECT_FALSE(op.failure);
  }
}

TEST_F(WorkQueue, CompletionBelongsToTheAttempt) {
  start_epoch(2000);
  auto c = claimed_workspace();
  auto fence = fence_of(c);
  allocate(fence, Allocation::Requested);
  allocate(fence, Allocation::Confirmed);

  auto other_epoch = observation(fence, Phase::Ready);
  other_epoch.epoch = BootId::generate();
  auto old_generation = observation(fence, Phase::Ready);
  // The retry asks for the state already wanted, at time 1500, so the item is due when it is
  // claimed again at 2000. It ends the first attempt by moving the generation, although that
  // attempt was still running.
  ok<Reply::Accepted>(Command::SetWorkspaceDesired{replay_key("POST /state"), fence.workspace_id, Generation(),
                                                    OperationId::generate(), 1500, true, Desired::Running});
  // The retry above moved the Workspace to generation 2 and re-armed the item;
  // claim again so the fence holds, then present observations of another
  // attempt.
  auto again = claim(2000);
  ASSERT_TRUE(again);
  fence = fence_of(*again);
  // Gives each observation one mismatch: this one now has the current generation and a foreign
  // epoch, while old_generation keeps the current epoch and generation 1. Without this line the
  // first would be wrong in both, and the epoch check would not be tested alone.
  other_epoch.generation = fence.generation;
  for (const auto& o : {other_epoch, old_generation}) {
    EXPECT_EQ(error(Command::CompleteWork{o, fence, 2000}), RepositoryError::invalid_request("completion"));
  }
  // An observation the entity rules refuse is refused with their label.
  auto no_access = observation(fence, Phase::Ready);
  no_access.access.reset();
  EXPECT_EQ(error(Command::CompleteWork{no_access, fence, 2000}).kind(), Kind::InvalidRequest);
  EXPECT_EQ(error(Command::CompleteWork{observation(fence, Phase::Ready), fence, -1}),
            RepositoryError::invalid_request("timestamp"));
  // None of the refusals above ended the attempt, so the same fence can still be used for the
  // failure below.
  EXPECT_EQ(work(fence.workspace_id).state, WorkState::Running);

  // A later completion clears the failure an earlier attempt recorded.
  EXPECT_TRUE(fail(fence, true, 2000).applied);
  EXPECT_TRUE(workspace(fence.workspace_id).observation->failure);
  auto third = claim(2000);
  ASSERT_TRUE(third);
  fence = fence_of(*third);
  // No allocation is recorded in this attempt: the Confirmed state from the first generation is
  // kept through the retry and the failure, and that is what lets Ready count as reached.
  EXPECT_TRUE(complete(fence, Phase::Ready).applied);
  auto record = workspace(fence.workspace_id);
  EXPECT_EQ(record.observed_state(), Phase::Ready);
  EXPECT_FALSE(record.observation->failure);
  EXPECT_FALSE(operation(*third->work.operation_id).failure);
}

TEST_F(WorkQueue, FailureRetriesOrGivesUp) {
  struct Case {
    const char* name;
    int attempt;         // the attempt that fails, 1 to 8
    bool retryable;
    std::int64_t retry;  // retry time relative to now, or absolute when `absolute`
    bool absolute = false;
    const char* refused = nullptr;  // the InvalidRequest label, if refused
    bool retried = false;
  };
  const std::int64_t now = 10000;
  // A retry must fall between now and now + 30000. With now at 10000, 40000 is accepted, while
  // 40001 and 9999 are refused; a negative time gets the timestamp label instead. The retry time
  // is checked only if a retry would follow, so the eighth attempt and a final failure accept any
  // value.
  const Case cases[] = {
      {"retry at once", 1, true, 0, false, nullptr, true},
      {"retry after 30 s", 1, true, 30000, false, nullptr, true},
      {"retry after 30.001 s", 1, true, 30001, false, "retry delay"},
      {"retry in the past", 1, true, -1, false, "retry delay"},
      {"retry at a negative time", 1, true, -5, true, "timestamp"},
      {"seventh attempt retried", 7, true, 500, false, nullptr, true},
      {"eighth attempt given up", 8, true, 500, false, nullptr, false},
      {"eighth attempt, any retry time", 8, true, 99999, false, nullptr, false},
      {"final failure, any retry time", 1, false, 99999, false, nullptr, false},
      {"final failure, negative retry time", 1, false, -5, true, nullptr, false},
  };
  start_epoch(2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    retire_all_items();
    auto ws = add_workspace(project);
    // The claim adds one, so the stored count is one below the attempt under test: 7 in the row
    // becomes the eighth attempt.
    sql("UPDATE work_items SET attempt_count=" + std::to_string(c.attempt - 1) +
        " WHERE workspace_id=" + literal(ws.to_string()));
    auto claimed = claim(now);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->work.attempt_count, c.attempt);
    auto fence = fence_of(*claimed);
    // Relative rows follow `now`: -1 gives 9999, which is past but not negative. The absolute rows
    // use -5 as it stands, to reach the check for negative times.
    const std::int64_t retry_at = c.absolute ? c.retry : now + c.retry;
    auto before = snapshot(ws);
    auto reply = exec(Command::FailWork{fence, Failure{"boot_timeout"}, c.retryable, retry_at, now});
    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), RepositoryError::invalid_request(c.refused));
      EXPECT_EQ(snapshot(ws), before);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->get<Reply::Applied>()->applied);

    // Observed Failed either way.
    auto record = workspace(ws);
    ASSERT_TRUE(record.observation);
    EXPECT_EQ(record.observation->phase, Phase::Failed);
    EXPECT_EQ(record.observation->failure, Failure{"boot_timeout"});
    EXPECT_EQ(record.observation->epoch, epoch);
    EXPECT_EQ(record.observation->generation, fence.generation);
    EXPECT_EQ(record.observation->observed_ms, now);

    auto item = work(ws);
    EXPECT_EQ(item.state, c.retried ? WorkState::Pending : WorkState::Failed);
    // A retried item is due at the requested time; one given up takes the time of the failure,
    // even when the command carried 99999 or -5 as its retry time.
    EXPECT_EQ(item.next_attempt_ms, c.retried ? retry_at : now);
    EXPECT_EQ(item.attempt_count, c.attempt);
    EXPECT_FALSE(item.attempt_epoch);
    EXPECT_FALSE(item.attempt_id);
    auto op = operation(*item.operation_id);
    // The operation follows the item, back to Pending for a retry and to Failed when given up. The
    // failure code is recorded in both cases.
    EXPECT_EQ(op.state, c.retried ? OperationState::Pending : OperationState::Failed);
    EXPECT_EQ(op.failure, Failure{"boot_timeout"});
  }
}

TEST_F(WorkQueue, FailureCodesAreChecked) {
  start_epoch(2000);
  auto c = claimed_workspace();
  auto fence = fence_of(c);
  // Empty text, capitals, hyphens and spaces are refused. A refusal leaves the claim in place, so
  // one fence serves the whole loop and the accepted 64-character code at the end.
  for (const char* code : {"", "Boot", "boot-timeout", "boot timeout"}) {
    EXPECT_EQ(error(Command::FailWork{fence, Failure{code}, true, 2000, 2000}),
              RepositoryError::invalid_request("failure code"))
        << code;
  }
  EXPECT_EQ(error(Command::FailWork{fence, Failure{"x"}, true, 2000, -1}),
            RepositoryError::invalid_request("timestamp"));
  EXPECT_TRUE(fail(fence, true, 2000, 2000, std::string(64, 'z')).applied);
}

// A write-back whose claim no longer holds answers false and writes nothing.
TEST_F(WorkQueue, StaleFencesWriteNothing) {
  struct Case {
    const char* name;
    // Turns the claim's fence stale; answers the fence to present.
    AttemptFence (*stale)(WorkQueue& t, AttemptFence fence);
  };
  // The first rows make the claim stale by a real event; the others change one field of the fence
  // while the claim itself still runs. The lambdas capture nothing, so that they convert to plain
  // function pointers, and take the fixture as an argument instead.
  const Case cases[] = {
      {"desired state changed",
       [](WorkQueue& t, AttemptFence fence) {
         t.ok<Reply::Accepted>(Command::SetWorkspaceDesired{replay_key("POST /state"), fence.workspace_id,
                                                            fence.generation, OperationId::generate(), 2500, false,
                                                            Desired::Stopped});
         return fence;
       }},
      {"retry requested while running",
       [](WorkQueue& t, AttemptFence fence) {
         // Asks for the state already wanted. With retry set this still starts a new generation,
         // so the running attempt loses its hold.
         t.ok<Reply::Accepted>(Command::SetWorkspaceDesired{replay_key("POST /state"), fence.workspace_id,
                                                            fence.generation, OperationId::generate(), 2500, true,
                                                            Desired::Running});
         return fence;
       }},
      {"new daemon epoch",
       [](WorkQueue& t, AttemptFence fence) {
         t.start_epoch(2500);
         return fence;
       }},
      {"item already completed",
       [](WorkQueue& t, AttemptFence fence) {
         t.allocate(fence, Allocation::Requested);
         t.allocate(fence, Allocation::Confirmed);
         EXPECT_TRUE(t.complete(fence, Phase::Ready).applied);
         return fence;
       }},
      {"another attempt id",
       [](WorkQueue&, AttemptFence fence) {
         fence.attempt_id = AttemptId::generate();
         return fence;
       }},
      {"another epoch",
       [](WorkQueue&, AttemptFence fence) {
         fence.epoch = BootId::generate();
         return fence;
       }},
      {"another generation",
       [](WorkQueue&, AttemptFence fence) {
         fence.generation = *Generation::create(2);
         return fence;
       }},
      {"another desired state",
       [](WorkQueue&, AttemptFence fence) {
         fence.desired = Desired::Stopped;
         return fence;
       }},
      {"another Workspace",
       [](WorkQueue& t, AttemptFence fence) {
         // The new Workspace has the same generation and desired state as the claimed one, but its
         // item was never claimed, so no attempt matches the fence.
         fence.workspace_id = t.add_workspace(t.project);
         return fence;
       }},
  };
  for (const auto& c : cases) {
    for (int command = 0; command < 3; ++command) {
      SCOPED_TRACE(std::string(c.name) + " / " + (command == 0 ? "RecordAllocation" : command == 1 ? "CompleteWork"
                                                                                                    : "FailWork"));
      start_epoch(2000);
      // Each command gets its own claim, because some rows end the claim they are given. Helper
      // claims also retire whatever the last round left running.
      auto claimed = claimed_workspace();
      auto fence = c.stale(*this, fence_of(claimed));
      auto before = snapshot(fence.workspace_id);
      // The fence may name another Workspace than the one claimed, so both are watched; in the
      // other rows the two snapshots show the same Workspace. Both are taken after stale(), so its
      // own changes are not counted against the command.
      auto original = snapshot(claimed.workspace.spec.id);
      // Starts as true, so the check below passes only if a reply really said false.
      Reply::Applied applied{true};
      if (command == 0) {
        applied = allocate(fence, Allocation::Requested, 3000);
      } else if (command == 1) {
        // In most rows the allocation was never confirmed, so Ready would be refused as a
        // completion if the fence held. Answering false shows that the fence is checked before the
        // completion.
        applied = ok<Reply::Applied>(Command::CompleteWork{observation(fence, Phase::Ready, 3000), fence, 3000});
      } else {
        applied = fail(fence, true, 3000, 3000);
      }
      EXPECT_FALSE(applied.applied);
      EXPECT_EQ(snapshot(fence.workspace_id), before);
      EXPECT_EQ(snapshot(claimed.workspace.spec.id), original);
    }
  }
  // A fence with a nil identity is a bad request, not a stale one.
  start_epoch(2000);
  auto fence = fence_of(claimed_workspace());
  // The nil attempt id, Workspace id and epoch are each tried with a different command, so all
  // three fenced commands are seen to validate identities.
  fence.attempt_id = AttemptId();
  EXPECT_EQ(error(Command::RecordAllocation{fence, Allocation::Requested, OperationPhase::Provision, 2000}),
            RepositoryError::invalid_request("id"));
  fence = fence_of(claimed_workspace());
  fence.workspace_id = core::WorkspaceId();
  EXPECT_EQ(error(Command::CompleteWork{observation(fence, Phase::Ready), fence, 2000}),
            RepositoryError::invalid_request("id"));
  fence = fence_of(claimed_workspace());
  fence.epoch = BootId();
  EXPECT_EQ(error(Command::FailWork{fence, Failure{"x"}, false, 0, 2000}), RepositoryError::invalid_request("id"));
}

TEST_F(WorkQueue, AllocationOnlyMovesForwardOneStep) {
  // Serves both as trace labels and as the stored column text, so its order must match `values`
  // and the indexes of `allowed`.
  const char* const names[] = {"unrequested", "requested", "confirmed"};
  const Allocation values[] = {Allocation::Unrequested, Allocation::Requested, Allocation::Confirmed};
  // allowed[from][to]
  const bool allowed[3][3] = {{true, true, false}, {false, true, true}, {false, false, true}};
  start_epoch(2000);
  for (int from = 0; from < 3; ++from) {
    for (int to = 0; to < 3; ++to) {
      SCOPED_TRACE(std::string(names[from]) + " -> " + names[to]);
      auto claimed = claimed_workspace();
      auto fence = fence_of(claimed);
      const auto id = claimed.workspace.spec.id;
      // Sets the starting state directly, so one loop can cover every pair, whatever transitions
      // the command itself permits.
      sql(std::string("UPDATE workspaces SET allocation_state='") + names[from] + "' WHERE id=" +
          literal(id.to_string()));
      auto before = snapshot(id);
      auto reply = exec(Command::RecordAllocation{fence, values[to], OperationPhase::Start, 2400});
      // Staying in place is allowed and going back or skipping from unrequested to confirmed is
      // not. A repeated value still counts as applied: the checks below expect the phase and both
      // update times to be written for it too.
      if (!allowed[from][to]) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), RepositoryError::invalid_request("allocation transition"));
        EXPECT_EQ(snapshot(id), before);
        continue;
      }
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_TRUE(reply->get<Reply::Applied>()->applied);
      auto record = workspace(id);
      EXPECT_EQ(record.allocation, values[to]);
      EXPECT_EQ(record.updated_ms, 2400);
      auto op = operation(*claimed.work.operation_id);
      EXPECT_EQ(op.phase, OperationPhase::Start);
      EXPECT_EQ(op.updated_ms, 2400);
    }
  }
  auto fence = fence_of(claimed_workspace());
  EXPECT_EQ(error(Command::RecordAllocation{fence, Allocation::Requested, OperationPhase::Start, -1}),
            RepositoryError::invalid_request("timestamp"));
}

TEST_F(WorkQueue, StartEpochRecoversInterruptedWork) {
  const std::int64_t now = 100000;
  std::vector<core::WorkspaceId> ids;
  for (int n = 1; n <= 9; ++n) ids.push_back(add_workspace(project, numbered<core::WorkspaceId>(n)));
  auto id = [&](int n) { return ids[static_cast<std::size_t>(n - 1)]; };
  auto where = [&](int n) { return " WHERE workspace_id=" + literal(id(n).to_string()); };
  auto running = [&](int n, int count, std::int64_t due) {
    // Puts the item and its operation in the state a claim would leave, under a random epoch that
    // is not the one about to start. Direct SQL is needed here because claims allow only one
    // running item at a time.
    sql("UPDATE work_items SET state='running',attempt_epoch=" + literal(BootId::generate().to_string()) +
        ",attempt_id=" + literal(AttemptId::generate().to_string()) + ",attempt_count=" + std::to_string(count) +
        ",next_attempt_ms=" + std::to_string(due) + where(n));
    sql("UPDATE operations SET state='running'" + where(n));
  };
  running(1, 8, 1000);                                                      // exhausted
  running(2, 3, now + 50000);                                               // interrupted, retry far ahead
  running(3, 8, 1000);                                                      // exhausted, observation pass
  sql("UPDATE work_items SET operation_id=NULL" + where(3));
  set_due(id(4), now + 100000);                                             // pending, far ahead
  set_due(id(5), 10);                                                       // pending, overdue
  set_due(id(6), now + 10000);                                              // pending, within 30 s
  sql("UPDATE work_items SET state='failed'" + where(7));                   // given up
  sql("UPDATE work_items SET state='idle',attempt_count=5" + where(8));     // at rest
  sql("UPDATE work_items SET state='idle'" + where(9));                     // at rest, deleted
  // The observation columns are filled together with the Deleted states, so the row reads as a
  // Workspace whose deletion was observed, not merely requested.
  sql("UPDATE workspaces SET desired_state='Deleted',observed_state='Deleted',observed_generation=1,"
      "observed_ms=5,observed_epoch=" + literal(BootId::generate().to_string()) + " WHERE id=" +
      literal(id(9).to_string()));
  // Read before the epoch starts, because recovery detaches the operation from the idle item 8 and
  // its id could not be looked up afterwards.
  const auto op1 = *work(id(1)).operation_id;
  const auto op2 = *work(id(2)).operation_id;
  const auto op8 = *work(id(8)).operation_id;
  auto seven = work(id(7));
  auto nine = work(id(9));

  auto boot = start_epoch(now);

  // Exhausted attempts are given up, with or without an operation.
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    auto item = work(id(n));
    EXPECT_EQ(item.state, WorkState::Failed);
    auto record = workspace(id(n));
    ASSERT_TRUE(record.observation);
    EXPECT_EQ(record.observation->phase, Phase::Failed);
    EXPECT_EQ(record.observation->failure, Failure{"attempts_exhausted"});
    EXPECT_EQ(record.observation->epoch, boot);
    EXPECT_EQ(record.observation->observed_ms, now);
    EXPECT_EQ(record.observation->generation, Generation());
  }
  auto failed_op = operation(op1);
  EXPECT_EQ(failed_op.state, OperationState::Failed);
  EXPECT_EQ(failed_op.failure, Failure{"attempts_exhausted"});
  EXPECT_EQ(failed_op.updated_ms, now);

  // Interrupted and waiting work is due within 30 s, keeping its count.
  EXPECT_EQ(work(id(2)), (WorkRecord{id(2), Generation(), WorkState::Pending, std::nullopt, std::nullopt, 3,
                                     now + 30000, op2}));
  EXPECT_EQ(operation(op2).state, OperationState::Pending);
  // The due time is clamped to the range from now to now + 30000. With now at 100000, item 4 moves
  // from 200000 down to 130000, item 5 from 10 up to 100000, and item 6 stays at 110000.
  EXPECT_EQ(work(id(4)).next_attempt_ms, now + 30000);
  EXPECT_EQ(work(id(5)).next_attempt_ms, now);
  EXPECT_EQ(work(id(6)).next_attempt_ms, now + 10000);

  // Failed stays failed; idle is armed for an observation pass unless the
  // Workspace is gone.
  EXPECT_EQ(work(id(7)), seven);
  EXPECT_EQ(work(id(8)), (WorkRecord{id(8), Generation(), WorkState::Pending, std::nullopt, std::nullopt, 0, now,
                                     std::nullopt}));
  EXPECT_EQ(operation(op8).state, OperationState::Pending);  // the operation itself is not touched
  EXPECT_EQ(work(id(9)), nine);

  // The old epoch can claim no more; the new one claims the overdue item.
  auto c = claim(now);
  ASSERT_TRUE(c);
  // Items 5 and 8 are both due at `now`, and the smaller id comes first. Items 2, 4 and 6 are due
  // later, and the failed ones cannot be claimed.
  EXPECT_EQ(c->workspace.spec.id, id(5));
}

TEST_F(WorkQueue, StartEpochSaturatesTheRetryHorizon) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  auto ws = add_workspace(project);
  // With the start at max - 10, adding 30000 would overflow. The limit must stop at max, which
  // leaves this due time unchanged instead of pulling it to a wrapped, negative value.
  set_due(ws, max);
  start_epoch(max - 10);
  EXPECT_EQ(work(ws).next_attempt_ms, max);
}

TEST_F(WorkQueue, StartEpochArmsIdleItemsUpToSixtyFour) {
  // Six idle Workspaces, the smallest observed Deleted, then sixty active
  // ones; items of the other queues do not count against this limit.
  for (int n = 1; n <= 6; ++n) add_workspace(project, numbered<core::WorkspaceId>(n));
  // Runs before the sixty others are added, so that exactly these six are idle.
  sql("UPDATE work_items SET state='idle'");
  sql("UPDATE workspaces SET desired_state='Deleted',observed_state='Deleted',observed_generation=1,"
      "observed_ms=5,observed_epoch=" + literal(BootId::generate().to_string()) + " WHERE id=" +
      literal(numbered<core::WorkspaceId>(1).to_string()));
  for (int n = 0; n < 60; ++n) add_workspace(project);
  // One pending item in another queue. If it counted, there would be 61 active items and room for
  // only three more, and the check on Workspace 5 would fail.
  unguarded("INSERT INTO deployment_work VALUES(" + literal(platform::Uuid::random_v4().to_string()) +
            ",1,'pending',0,0,NULL)");
  ASSERT_EQ(count("work_items", "state='pending'"), 60);

  start_epoch(5000);
  for (int n = 1; n <= 6; ++n) {
    // Sixty pending items leave four places. Workspace 1 is observed Deleted and is skipped, so 2
    // to 5 are armed in id order and 6 finds no room.
    const bool armed = n >= 2 && n <= 5;
    EXPECT_EQ(work(numbered<core::WorkspaceId>(n)).state, armed ? WorkState::Pending : WorkState::Idle) << n;
  }
  EXPECT_EQ(count("work_items", "state IN ('pending','running')"), 64);

  // With one place free, a later start arms only the smallest idle item.
  sql("UPDATE work_items SET state='idle' WHERE workspace_id=" + literal(numbered<core::WorkspaceId>(2).to_string()));
  start_epoch(6000);
  EXPECT_EQ(work(numbered<core::WorkspaceId>(2)).state, WorkState::Pending);
  EXPECT_EQ(work(numbered<core::WorkspaceId>(6)).state, WorkState::Idle);
}

TEST_F(WorkQueue, RetryWorkArmsOnlyIdleItems) {
  struct Case {
    const char* state;
    bool observed_deleted;
    bool armed;
  };
  // Idle is the only state armed, and not once the Workspace is observed Deleted. Every other row
  // must answer false and leave the records unchanged.
  const Case cases[] = {
      {"idle", false, true},     {"pending", false, false}, {"running", false, false},
      {"failed", false, false},  {"idle", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.observed_deleted ? " observed Deleted" : ""));
    auto ws = add_workspace(project);
    const std::string id = literal(ws.to_string());
    // The count of 4 makes the reset to 0 visible when the item is armed. The running row needs an
    // epoch and an attempt id as well, to keep the rule that a running item has both.
    sql(std::string("UPDATE work_items SET state='") + c.state + "',attempt_count=4" +
        (std::string_view(c.state) == "running"
             ? ",attempt_epoch=" + literal(BootId::generate().to_string()) +
                   ",attempt_id=" + literal(AttemptId::generate().to_string())
             : std::string()) +
        " WHERE workspace_id=" + id);
    if (c.observed_deleted) {
      sql("UPDATE workspaces SET desired_state='Deleted',observed_state='Deleted',observed_generation=1,"
          "observed_ms=5,observed_epoch=" + literal(BootId::generate().to_string()) + " WHERE id=" + id);
    }
    auto before = snapshot(ws);
    EXPECT_EQ(ok<Reply::Applied>(Command::RetryWork{ws, 7000}).applied, c.armed);
    if (c.armed) {
      // The armed item has no operation: such a retry is an observation pass, not work on a new
      // request, so the generation stays the same as well.
      EXPECT_EQ(work(ws),
                (WorkRecord{ws, Generation(), WorkState::Pending, std::nullopt, std::nullopt, 0, 7000, std::nullopt}));
    } else {
      EXPECT_EQ(snapshot(ws), before);
    }
  }
  EXPECT_EQ(error(Command::RetryWork{add_workspace(project), -1}), RepositoryError::invalid_request("timestamp"));
}

}  // namespace
}  // namespace calderix::testing

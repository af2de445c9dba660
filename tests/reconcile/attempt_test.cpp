// One Workspace attempt: the runtime calls and recorded phases of each road
// to the desired state, the fence it writes under, how a newer claim stops
// it, and how its time limit cancels it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "reconcile/fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using runtime::MachineState;
using runtime::WorkspaceRuntimeError;
using Desired = core::WorkspaceDesiredState;
using C = FakeCall;

// Where the Workspace stands before the attempt under test.
enum class Before : std::uint8_t {
  Fresh,             // just created: desired Running, with an operation
  FreshStop,         // just created, then asked to stop before any attempt
  FreshDelete,       // just created, then asked to be deleted before any attempt
  ReadyRearmed,      // Ready, then re-armed as a refresh does (no operation)
  ReadyThenStop,     // Ready, then asked to stop
  ReadyThenDelete,   // Ready, then asked to be deleted
  RefusedProvision,  // an attempt asked for the machine, provision failed, then a retry was asked for
};

// One row of the table. The test uses before to build the starting point, runs script on the
// fakes, makes one attempt and compares the rest. A row with reached set is checked as a success;
// a row without it is checked through code and retry. Rows are filled in by position, so a failure
// row has to spell out std::nullopt before its code.
struct Scenario {
  std::string name;
  Before before;
  std::function<void(FakeWorkspaceRuntime&, FakeRuntimeFactory&)> script;
  // The letter after the colon is the allocation sent with the phase: R once the machine has been
  // asked for, C once it is confirmed, U before either. Phases and runtime calls are compared
  // separately because they don't match one to one: a machine already running still gets a Start
  // phase but no Start call.
  std::string progress;  // phase:allocation of every progress write, in order
  std::vector<FakeCall> calls;
  std::optional<Phase> reached = std::nullopt;  // success: the phase observed
  std::string code = {};                         // failure: the code written back
  bool retry = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing row instead
// of the raw bytes of the object.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The test calls script for every row, so a row with nothing to change still needs a callable: an
// empty std::function would throw.
const auto nothing = [](FakeWorkspaceRuntime&, FakeRuntimeFactory&) {};

// The starting allocation decides the road. Rows that begin at U or R and end Ready go through
// Configure; re-armed rows begin at C and skip it. An absent machine is provisioned at U or R, but
// at C it is a runtime_missing failure, unless the goal is deletion, which then succeeds without a
// Remove call.
const Scenario scenarios[] = {
    {"NewWorkspace", Before::Fresh, nothing,
     "Observe:U Provision:R Observe:R Start:C Observe:C Configure:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Provision, C::Inspect, C::Start, C::Inspect, C::Configure,
      C::Readiness, C::Access},
     Phase::Ready},
    {"ReObservedRunningWorkspace", Before::ReadyRearmed, nothing, "Observe:C Start:C Observe:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Inspect, C::Readiness, C::Access}, Phase::Ready},
    {"ReObservedStoppedMachineIsStarted", Before::ReadyRearmed,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_machine(MachineState::Stopped); },
     "Observe:C Start:C Observe:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Start, C::Inspect, C::Readiness, C::Access}, Phase::Ready},
    {"MachineThereBeforeItWasAskedFor", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_machine(MachineState::Running); },
     "Observe:U Observe:R Start:C Observe:C Configure:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Inspect, C::Configure, C::Readiness, C::Access}, Phase::Ready},
    {"TransitioningMachineIsObservedUntilItSettles", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) {
       // Each Transitioning answer costs one more Observe write and one more Inspect, with the
       // allocation unchanged. Absent then settles it and provisioning begins. The list covers the
       // first three of the five inspections this row expects.
       f.answer_inspect({MachineState::Transitioning, MachineState::Transitioning, MachineState::Absent});
     },
     "Observe:U Observe:U Observe:U Provision:R Observe:R Start:C Observe:C Configure:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::Inspect, C::Inspect, C::ValidateRequest, C::Provision, C::Inspect, C::Start,
      C::Inspect, C::Configure, C::Readiness, C::Access},
     Phase::Ready},
    {"StartIsNotCheckedBeforeConfiguration", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) {
       // The third answer comes after the Start call and still says Stopped, yet the attempt goes
       // on to Configure and ends Ready. Stop and Delete differ: there the inspection after the
       // call must show the effect, or the attempt fails with runtime_visibility.
       f.answer_inspect({MachineState::Absent, MachineState::Stopped, MachineState::Stopped});
     },
     "Observe:U Provision:R Observe:R Start:C Observe:C Configure:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Provision, C::Inspect, C::Start, C::Inspect, C::Configure,
      C::Readiness, C::Access},
     Phase::Ready},
    {"Stop", Before::ReadyThenStop, nothing, "Observe:C Stop:C Observe:C",
     {C::Restore, C::Inspect, C::Stop, C::Inspect}, Phase::Stopped},
    {"Delete", Before::ReadyThenDelete, nothing, "Observe:C Delete:C Observe:C",
     {C::Restore, C::Inspect, C::Remove, C::Inspect}, Phase::Deleted},
    {"MachineAskedForButNeverMadeIsProvisionedAgain", Before::RefusedProvision, nothing,
     "Observe:R Provision:R Observe:R Start:C Observe:C Configure:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Provision, C::Inspect, C::Start, C::Inspect, C::Configure,
      C::Readiness, C::Access},
     Phase::Ready},
    {"StopWithoutMachine", Before::FreshStop, nothing, "Observe:U Stop:U Observe:U",
     {C::Restore, C::Inspect, C::Inspect}, Phase::Stopped},
    {"DeleteWithoutMachine", Before::FreshDelete, nothing, "Observe:U Delete:U Observe:U",
     {C::Restore, C::Inspect, C::Inspect}, Phase::Deleted},
    {"DeleteOfAVanishedMachine", Before::ReadyThenDelete,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_machine(MachineState::Absent); },
     "Observe:C Delete:C Observe:C", {C::Restore, C::Inspect, C::Inspect}, Phase::Deleted},
    {"ConfirmedMachineVanished", Before::ReadyRearmed,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_machine(MachineState::Absent); }, "Observe:C",
     {C::Restore, C::Inspect}, std::nullopt, "runtime_missing", false},
    {"ConfirmedMachineVanishedBeforeAStop", Before::ReadyThenStop,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_machine(MachineState::Absent); }, "Observe:C",
     {C::Restore, C::Inspect}, std::nullopt, "runtime_missing", false},
    {"ProvisionedMachineNeverShows", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_effective(false); },
     "Observe:U Provision:R Observe:R", {C::Restore, C::Inspect, C::ValidateRequest, C::Provision, C::Inspect},
     std::nullopt, "runtime_visibility", true},
    {"StoppedMachineStillRuns", Before::ReadyThenStop,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_effective(false); }, "Observe:C Stop:C Observe:C",
     {C::Restore, C::Inspect, C::Stop, C::Inspect}, std::nullopt, "runtime_visibility", true},
    {"DeletedMachineStillThere", Before::ReadyThenDelete,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) { f.set_effective(false); }, "Observe:C Delete:C Observe:C",
     {C::Restore, C::Inspect, C::Remove, C::Inspect}, std::nullopt, "runtime_visibility", true},
    {"ClassifiedRuntimeFailure", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory& factory) {
       // The phase is written before the call it announces, so the failing Provision still leaves
       // Provision:R as the last progress entry.
       f.fail_next(C::Provision, WorkspaceRuntimeError::message("backend down"));
       // The text must match the message above, since it ties that error to the code and retry
       // flag this row expects. The next row registers no such text and ends as runtime_rejected
       // without a retry.
       factory.classify_text("backend down", "runtime_unavailable", true);
     },
     "Observe:U Provision:R", {C::Restore, C::Inspect, C::ValidateRequest, C::Provision}, std::nullopt,
     "runtime_unavailable", true},
    {"UnclassifiedRuntimeFailure", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) {
       // This failure comes after the machine was confirmed, so the last entry is Configure:C, and
       // neither Readiness nor Access is called.
       f.fail_next(C::Configure, WorkspaceRuntimeError::message("guest refused"));
     },
     "Observe:U Provision:R Observe:R Start:C Observe:C Configure:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Provision, C::Inspect, C::Start, C::Inspect, C::Configure},
     std::nullopt, "runtime_rejected", false},
    {"InspectionFails", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) {
       // Observe is recorded before the inspection runs, so one progress entry exists although the
       // runtime gave no answer.
       f.fail_next(C::Inspect, WorkspaceRuntimeError::message("no answer"));
     },
     "Observe:U", {C::Restore, C::Inspect}, std::nullopt, "runtime_rejected", false},
    {"RequestRefusedByTheRuntime", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) {
       // Validation sits between the inspection and the Provision write. A refused request
       // therefore leaves the allocation at U, and no machine has been asked for.
       f.fail_next(C::ValidateRequest, WorkspaceRuntimeError::message("source mismatch"));
     },
     "Observe:U", {C::Restore, C::Inspect, C::ValidateRequest}, std::nullopt, "runtime_rejected", false},
    {"CapabilitiesBelowTheReadinessRule", Before::Fresh,
     [](FakeWorkspaceRuntime& f, FakeRuntimeFactory&) {
       // One flag of the eight is off. The calls and phases are those of a full success, so the
       // shortfall shows up after Access and turns the outcome into a failure that is not retried.
       core::WorkspaceCapabilities partial{true, true, false, true, true, true, true, true};
       f.set_capabilities(partial);
     },
     "Observe:U Provision:R Observe:R Start:C Observe:C Configure:C Readiness:C Access:C",
     {C::Restore, C::Inspect, C::ValidateRequest, C::Provision, C::Inspect, C::Start, C::Inspect, C::Configure,
      C::Readiness, C::Access},
     std::nullopt, "runtime_rejected", false},
    {"CredentialUnusable", Before::Fresh,
     [](FakeWorkspaceRuntime&, FakeRuntimeFactory& factory) {
       // Restore comes before the first progress write, so its failure leaves the progress empty
       // while the Restore call itself is still on record.
       factory.fail_next_restore(ExecutionError::Kind::CredentialUnavailable);
     },
     "", {C::Restore}, std::nullopt, "credential_unavailable", false},
    {"BindingUnusable", Before::Fresh,
     [](FakeWorkspaceRuntime&, FakeRuntimeFactory& factory) {
       // Same point of failure as the row above; the error kind alone changes the code that is
       // written back.
       factory.fail_next_restore(ExecutionError::Kind::BindingConflict);
     },
     "", {C::Restore}, std::nullopt, "binding_conflict", false},
};

class AttemptScenario : public ReconcileTest, public ::testing::WithParamInterface<Scenario> {};

// The setup may itself run whole attempts, so the recordings are cleared before the fakes are
// scripted and the one attempt under test is made. Both the commands sent and the state left in
// the store are then checked.
TEST_P(AttemptScenario, CallsTheRuntimeAndRecordsPhasesInOrder) {
  const Scenario& s = GetParam();
  core::WorkspaceId id;
  switch (s.before) {
    case Before::Fresh:
      id = create_workspace();
      break;
    case Before::FreshStop:
    case Before::FreshDelete:
      id = create_workspace();
      set_desired(id, s.before == Before::FreshStop ? Desired::Stopped : Desired::Deleted);
      break;
    case Before::ReadyRearmed:
      id = ready_workspace();
      // A re-armed item carries no operation, which is why the operation check near the end is
      // conditional.
      rearm(id);
      break;
    case Before::ReadyThenStop:
    case Before::ReadyThenDelete:
      id = ready_workspace();
      set_desired(id, s.before == Before::ReadyThenStop ? Desired::Stopped : Desired::Deleted);
      break;
    case Before::RefusedProvision:
      id = create_workspace();
      // The failure applies to the next Provision alone, so the retry under test can get its
      // machine.
      fake->fail_next(C::Provision, WorkspaceRuntimeError::message("refused"));
      ASSERT_TRUE(run_once());
      ASSERT_EQ(work(id).state, WorkState::Failed);
      // The allocation was written ahead of the refused call, so it stays Requested with no
      // machine behind it. The attempt under test must provision again from there instead of
      // reporting the machine as missing.
      ASSERT_EQ(workspace(id).allocation, Allocation::Requested);
      ASSERT_EQ(fake->machine(), MachineState::Absent);
      set_desired(id, Desired::Running, true);
      break;
  }
  // Without this, the calls, progress writes and restores of the setup attempts would be counted
  // with those of the attempt under test.
  forget();
  s.script(*fake, *factory);
  // Both snapshots must be taken before the attempt: the observation has to carry the generation
  // current at its start, and the operation is looked up by the id the item held while queued.
  const auto before = workspace(id);
  const auto item = work(id);

  // True means that an item was handled, not that it succeeded: the failure rows pass here too.
  ASSERT_TRUE(run_once());

  EXPECT_EQ(progress_text(repo->sent_of<Command::RecordAllocation>()), s.progress);
  EXPECT_EQ(describe(fake->calls()), describe(s.calls));
  for (const auto& r : fake->records()) EXPECT_EQ(r.workspace_id, id) << name_of(r.call);
  // The runtime is restored once per attempt, whatever the number of calls made on it. This is an
  // ASSERT because the next lines index the first element.
  ASSERT_EQ(factory->restored_with().size(), 1u);
  EXPECT_EQ(factory->restored_with()[0].id, credential);
  EXPECT_EQ(factory->restored_with()[0].public_key, probe_key);

  // An attempt writes one outcome, a completion or a failure. Each branch below also checks that
  // the other kind was not sent.
  const auto completions = repo->sent_of<Command::CompleteWork>();
  const auto failures = repo->sent_of<Command::FailWork>();
  const auto after = workspace(id);
  if (s.reached) {
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(failures.empty());
    const Observation& o = completions[0].observation;
    EXPECT_EQ(o.phase, *s.reached);
    EXPECT_EQ(o.generation, before.generation);
    EXPECT_EQ(o.epoch, boot);
    EXPECT_FALSE(o.failure);
    // Access and capabilities belong to a Ready observation; a Stopped or Deleted one must carry
    // neither.
    EXPECT_EQ(o.access.has_value(), *s.reached == Phase::Ready);
    EXPECT_EQ(o.capabilities.has_value(), *s.reached == Phase::Ready);
    EXPECT_EQ(after.observed_state(), *s.reached);
    EXPECT_EQ(work(id).state, WorkState::Idle);
    if (*s.reached == Phase::Ready) {
      EXPECT_EQ(after.allocation, Allocation::Confirmed);
    }
    if (item.operation_id) {
      EXPECT_EQ(operation(*item.operation_id).state, OperationState::Succeeded);
    }
  } else {
    EXPECT_TRUE(completions.empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].failure.code, s.code);
    EXPECT_EQ(failures[0].retryable, s.retry);
    // The failure must also be readable from the Workspace itself, not just from the command that
    // was sent.
    ASSERT_TRUE(after.observation && after.observation->failure);
    EXPECT_EQ(after.observation->failure->code, s.code);
    // A retryable failure puts the item back in the queue, as with runtime_visibility; any other,
    // such as runtime_missing, leaves it Failed until something asks again.
    EXPECT_EQ(work(id).state, s.retry ? WorkState::Pending : WorkState::Failed);
  }
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold
// nothing but letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Roads, AttemptScenario, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return p.param.name; });

// --- the fence ------------------------------------------------------------------

TEST_F(ReconcileTest, EveryFencedWriteCarriesTheClaimedIdentity) {
  // Two attempts on one Workspace, first to Running and then to Stopped, so that the generation,
  // attempt id and desired state all differ between the two fences while the epoch stays the same.
  auto id = create_workspace();
  ASSERT_TRUE(run_once());
  set_desired(id, Desired::Stopped);
  ASSERT_TRUE(run_once());

  const auto claims = repo->sent_of<Command::ClaimWork>();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_NE(claims[0].attempt_id, claims[1].attempt_id);
  for (const auto& c : claims) EXPECT_EQ(c.epoch, boot);

  const auto records = repo->sent_of<Command::RecordAllocation>();
  const auto completions = repo->sent_of<Command::CompleteWork>();
  ASSERT_EQ(completions.size(), 2u);
  struct Expect {
    AttemptFence fence;
    std::size_t records;
  };
  // The counts are the progress writes of each road: eight from Observe to Access for a new
  // Workspace, three (Observe, Stop, Observe) for the stop. The change of desired state moved the
  // generation on by one.
  const Expect expected[] = {
      {AttemptFence{id, Generation(), boot, claims[0].attempt_id, Desired::Running}, 8},
      {AttemptFence{id, *Generation().next(), boot, claims[1].attempt_id, Desired::Stopped}, 3},
  };
  std::size_t at = 0;
  // The index at runs on through both attempts, because the repository keeps their writes in one
  // list: 0 to 7 belong to the first, 8 to 10 to the second.
  for (std::size_t attempt = 0; attempt < 2; ++attempt) {
    for (std::size_t n = 0; n < expected[attempt].records; ++n, ++at) {
      ASSERT_LT(at, records.size());
      EXPECT_EQ(records[at].fence, expected[attempt].fence) << "attempt " << attempt << " write " << n;
    }
    EXPECT_EQ(completions[attempt].fence, expected[attempt].fence);
  }
  // At 11 the list must be used up; a surplus write would otherwise go unnoticed.
  EXPECT_EQ(at, records.size());
}

TEST_F(ReconcileTest, TheFenceTakesTheAttemptIdTheStoreRecorded) {
  create_workspace();
  const auto other = AttemptId::generate();
  // This alters the reply and not the stored row, so the attempt and the store now disagree on the
  // id. The fence must follow the reply, not the id sent with the claim.
  repo->rewrite<Command::ClaimWork>([&](Reply& reply) {
    auto* claimed = reply.get<Reply::Claimed>();
    if (claimed && claimed->claim) (*claimed->claim)->work.attempt_id = other;
  });
  ASSERT_TRUE(run_once());
  const auto records = repo->sent_of<Command::RecordAllocation>();
  // A single record shows that the attempt stopped at its first refused write.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fence.attempt_id, other);
  // The store does not know that attempt: the write is refused, and the
  // attempt gives up without writing an outcome.
  EXPECT_EQ(repo->count<Command::FailWork>() + repo->count<Command::CompleteWork>(), 0u);
  EXPECT_TRUE(logged("reconciliation superseded"));
}

TEST_F(ReconcileTest, UnexpectedStoreAnswersAreBindingConflicts) {
  // Around the claim the pass itself ends with the error.
  {
    create_workspace();
    // A claim without an attempt id cannot form a fence, so no outcome could be written under it
    // and the error goes to the caller.
    repo->rewrite<Command::ClaimWork>([](Reply& reply) {
      auto* claimed = reply.get<Reply::Claimed>();
      if (claimed && claimed->claim) (*claimed->claim)->work.attempt_id.reset();
    });
    auto r = reconciler();
    auto handled = run_task(r.run_once());
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().kind(), ExecutionError::Kind::BindingConflict);
    // The pass must end before it fetches the credential or touches the runtime.
    EXPECT_EQ(repo->count<Command::GetCredential>(), 0u);
    EXPECT_TRUE(fake->calls().empty());
  }
  {
    // Here the reply is of the wrong type altogether, and the result must be the same error.
    repo->rewrite<Command::ClaimWork>([](Reply& reply) { reply = Reply::Done{}; });
    auto r = reconciler();
    auto handled = run_task(r.run_once());
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().kind(), ExecutionError::Kind::BindingConflict);
  }
}

TEST_F(ReconcileTest, UnexpectedAnswersInsideTheAttemptAreWrittenBack) {
  struct Case {
    std::string name;
    std::function<void(RecordingStore&)> script;
    std::vector<FakeCall> calls;
  };
  // Both answers come after the claim, when a fence exists to write the failure under. The
  // credential is fetched before Restore, hence no runtime calls; the first progress write follows
  // Restore and precedes Inspect, hence just that one.
  const Case cases[] = {
      {"credential",
       [](RecordingStore& r) { r.rewrite<Command::GetCredential>([](Reply& x) { x = Reply::Done{}; }); },
       {}},
      {"progress",
       [](RecordingStore& r) { r.rewrite<Command::RecordAllocation>([](Reply& x) { x = Reply::Done{}; }); },
       {C::Restore}},
  };
  // Each round has its own Workspace and a cleared record, so one FailWork is expected each time.
  // The item of the first round ended Failed and does not compete for the second claim.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create_workspace();
    forget();
    c.script(*repo);
    ASSERT_TRUE(run_once());
    EXPECT_EQ(describe(fake->calls()), describe(c.calls));
    auto failures = repo->sent_of<Command::FailWork>();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].failure.code, "binding_conflict");
    EXPECT_FALSE(failures[0].retryable);
    EXPECT_EQ(work(id).state, WorkState::Failed);
  }
}

// --- a newer claim ----------------------------------------------------------------

TEST_F(ReconcileTest, ASupersededAttemptStopsBeforeItsNextRuntimeCall) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto id = create_workspace();
  // Read now, because the change of desired state gives the item another operation.
  const auto first_operation = *work(id).operation_id;
  // Holds the attempt inside Provision, so that the change is sure to land between two of its
  // progress writes.
  fake->block_next(C::Provision);

  auto r = reconciler();
  bool changed = false;
  auto change_while_blocked = [&]() -> platform::Task<void> {
    std::function<bool()> blocked = [&] { return fake->waiting(); };
    auto wait = eventually(blocked);
    bool blocked_in_time = co_await std::move(wait);
    EXPECT_TRUE(blocked_in_time);
    // Sent through store and not repo, so the commands on record stay those of the attempt. The
    // generation given is the one the Workspace was created with.
    Command change = Command::SetWorkspaceDesired{replay_key("PUT /v1/workspaces/x/state"), id, Generation(),
                                                  OperationId::generate(), now(), false, Desired::Stopped};
    auto reply = co_await store->execute(std::move(change));
    changed = reply.has_value();
    // True confirms that the call was still held, so the change reached the store before Provision
    // returned.
    EXPECT_TRUE(fake->release());
  };
  auto attempt = r.run_once();
  auto side = change_while_blocked();
  auto together = [&]() -> platform::Task<std::expected<bool, ExecutionError>> {
    // Runs both sides on one executor and waits for both. The side task returns void and adds
    // nothing to the result, so both is simply what run_once returned.
    auto both = co_await (std::move(attempt) && std::move(side));
    co_return both;
  };
  auto handled = run_task(together());
  ASSERT_TRUE(changed);
  // Being superseded is no error: the pass still reports that it handled an item.
  ASSERT_TRUE(handled && *handled);

  // Provision returned, and the next progress write found the item taken:
  // no further runtime call, no write-back.
  EXPECT_EQ(describe(fake->calls()), describe({C::Restore, C::Inspect, C::ValidateRequest, C::Provision}));
  // The last Observe:R was sent but refused, since the record holds what was sent, not what was
  // accepted.
  EXPECT_EQ(progress_text(repo->sent_of<Command::RecordAllocation>()), "Observe:U Provision:R Observe:R");
  EXPECT_EQ(repo->count<Command::CompleteWork>() + repo->count<Command::FailWork>(), 0u);
  EXPECT_TRUE(logged("reconciliation superseded workspace_id=" + id.to_string()));
  EXPECT_FALSE(logged("reconciliation failed"));
  EXPECT_EQ(operation(first_operation).state, OperationState::Superseded);
  auto item = work(id);
  // The old attempt must leave the newer item as it was: still waiting, at the next generation.
  EXPECT_EQ(item.state, WorkState::Pending);
  EXPECT_EQ(item.generation, *Generation().next());

  // The newer claim owns the item and stops the machine the old one made.
  forget();
  ASSERT_TRUE(run_once());
  EXPECT_EQ(describe(fake->calls()), describe({C::Restore, C::Inspect, C::Stop, C::Inspect}));
  EXPECT_EQ(workspace(id).observed_state(), Phase::Stopped);
}

// --- the time limit ---------------------------------------------------------------

TEST_F(ReconcileTest, AnAttemptPastItsLimitIsCancelledAndWrittenBackAsATimeout) {
  struct Case {
    std::string name;
    std::function<void(FakeWorkspaceRuntime&)> script;
    std::string last_phase;
  };
  const Case cases[] = {
      // Stuck inside a runtime call.
      {"hanging readiness", [](FakeWorkspaceRuntime& f) { f.hang_next(C::Readiness); }, "Readiness"},
      // Observing a machine that never settles.
      {"machine never settles", [](FakeWorkspaceRuntime& f) { f.set_machine(MachineState::Transitioning); }, "Observe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is to strike in the case's phase. On a busy machine a short
    // one may strike before the attempt got there; then the case runs again
    // from the start with twice the time.
    core::WorkspaceId id;
    std::chrono::steady_clock::duration took{};
    // Gives an empty string when no progress was written, since back() on an empty list is
    // undefined.
    const auto last_phase = [this] {
      const auto records = repo->sent_of<Command::RecordAllocation>();
      return records.empty() ? std::string() : std::string(platform::json::name_of(records.back().phase));
    };
    // The limit doubles from 300 ms and is reset for each case. The loop ends when the phase was
    // reached or after a run with at least 60 s, which is the ninth, at 76.8 s. Leaving by break
    // skips the doubling, so the checks below see the limit that was really used.
    for (limits.attempt = 300ms;; limits.attempt *= 2) {
      start_over();
      id = create_workspace();
      forget();
      // Must come before the script: the first case needs an absent machine to walk the whole road
      // to Readiness, and the second replaces this state with its own.
      fake->set_machine(MachineState::Absent);
      c.script(*fake);

      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(run_once());
      took = std::chrono::steady_clock::now() - started;
      if (last_phase() == c.last_phase || limits.attempt >= 60s) break;
    }
    // A shorter time would mean that something other than the limit ended the attempt.
    EXPECT_GE(took, limits.attempt);
    // Only a safety net: the limit ended the attempt, not the test's own.
    EXPECT_LT(took, limits.attempt + 60s);

    // Nothing of the attempt reached the store after the limit but the
    // failure itself.
    const auto& sent = repo->sent();
    ASSERT_FALSE(sent.empty());
    // Null unless the last command sent is the failure, which also catches a progress write
    // slipping in after it.
    const auto* failure = std::get_if<Command::FailWork>(&sent.back().payload);
    ASSERT_TRUE(failure) << repo->names_text();
    EXPECT_EQ(failure->failure.code, "attempt_timeout");
    EXPECT_TRUE(failure->retryable);
    // The retry time counts from the failure's own timestamp, so the check does not depend on how
    // long the attempt took.
    EXPECT_EQ(failure->retry_at_ms - failure->now_ms, 1000);
    // Checked again because the loop also ends when the limit has grown to its cap without
    // reaching the phase.
    EXPECT_EQ(last_phase(), c.last_phase);
    EXPECT_EQ(work(id).state, WorkState::Pending);

    // A hanging call saw its cancellation.
    if (c.last_phase == "Readiness") {
      ASSERT_FALSE(fake->records().empty());
      EXPECT_EQ(fake->records().back().call, C::Readiness);
      EXPECT_TRUE(fake->records().back().cancelled);
      EXPECT_FALSE(fake->waiting());
    }

    // And nothing more comes later.
    const auto sent_count = repo->sent().size();
    const auto call_count = fake->records().size();
    // Gives a leftover timer or coroutine time to act. An attempt still observing the unsettled
    // machine could show up here as another Inspect or progress write.
    pause(50ms);
    EXPECT_EQ(repo->sent().size(), sent_count);
    EXPECT_EQ(fake->records().size(), call_count);
  }
}

}  // namespace
}  // namespace calderix::testing

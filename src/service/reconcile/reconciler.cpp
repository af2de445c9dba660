/*
 * Brings Workspaces to their desired state, one work item per pass, and writes each outcome to the
 * store under the claim's fence. The loop calls pass, which refreshes the work queue when that is
 * due and then calls run_once; this claims an item or takes up a held one, runs the attempt under
 * its time limit and hands the result to complete, fail or give_up. The attempt walks an in-memory
 * Workspace through its states in step with the runtime, and progress records a phase before the
 * runtime is asked to change the machine. Errors travel up as return values, and each level
 * decides whether they end the item or the pass.
 */
#include "service/reconcile/reconciler.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/try.hpp"
#include "service/reconcile/failure_text.hpp"
#include "service/reconcile/loop.hpp"

namespace calderix::service {

namespace {

namespace log = platform::log;
using runtime::MachineState;
using Desired = core::WorkspaceDesiredState;
using StateKind = core::WorkspaceState::Kind;

constexpr std::string_view target = workspace_target;

// T has to be spelled out at the call, since the argument says nothing about it. Callers may also
// pass a bare ExecutionError::Kind, which converts to an error on the way in.
template <class T>
std::expected<T, ExecutionError> failed(ExecutionError error) {
  return std::unexpected(std::move(error));
}

// Meant for a spec that cannot be turned into a Workspace. Errors that come back from the store go
// through judge instead, which is also told whether the rows behind them are shared or the item's
// own.
ExecutionError store_error(RepositoryError error) { return ExecutionError::store(std::move(error)); }

ExecutionError runtime_error(runtime::WorkspaceRuntimeError error) {
  return ExecutionError::runtime(std::move(error));
}

}  // namespace

// Builds a new in-memory Workspace from the spec alone; desired state and allocation are not
// carried over, and callers take them from the fence and the record. Each call gives an
// independent object, which wind_down uses to have one to walk through the states and another to
// observe with. A spec that fails validation returns its own error; one that create refuses
// becomes an invalid request.
Expected<core::Workspace> execution_workspace(const WorkspaceRecord& record) {
  const WorkspaceSpec& spec = record.spec;
  CALDERIX_CHECK(spec.validate());
  auto workspace = core::Workspace::create(spec.project_id, spec.name, spec.resources);
  if (!workspace) return std::unexpected(RepositoryError::invalid_request("workspace"));
  // create is not given the id, and the later stop, remove, start and readiness calls name the
  // machine by workspace.id(), so the stored id has to be put in here.
  workspace->set_id(spec.id);
  workspace->set_containers_enabled(spec.containers_enabled);
  workspace->set_source_required(spec.source.has_value());
  return std::move(*workspace);
}

// outage_ takes its interval from the limits parameter, not from limits_, so it does not depend on
// the order in which the members are declared.
Reconciler::Reconciler(BootId boot_id, std::shared_ptr<StateRepository> repository,
                       std::shared_ptr<RuntimeFactory> factory, std::shared_ptr<Freshness> freshness, Clock clock,
                       ReconcilerLimits limits)
    : boot_id_(boot_id),
      repository_(std::move(repository)),
      factory_(std::move(factory)),
      freshness_(std::move(freshness)),
      clock_(clock),
      limits_(limits),
      outage_(target, "workspaces", limits.idle) {}

// --- the loop ----------------------------------------------------------------

platform::Task<std::expected<void, ExecutionError>> Reconciler::run(platform::StopReceiver stop) {
  // The first refresh comes one interval after the start, not at once.
  auto refresh_deadline = Clock::Monotonic::now() + limits_.refresh;
  // The deadline lives in this coroutine's frame and is captured by reference. That holds because
  // the loop is awaited below, before the frame ends; a loop left running on its own would leave
  // pass with a dangling reference.
  Pass one_pass = [this, &refresh_deadline]() { return pass(refresh_deadline); };
  auto loop = run_loop(std::move(stop), limits_.idle, outage_, std::move(one_pass));
  auto result = co_await std::move(loop);
  co_return result;
}

// A refresh that fails ends the pass before run_once, so no item is claimed in that pass and the
// deadline stays in the past.
platform::Task<std::expected<bool, ExecutionError>> Reconciler::pass(Clock::Monotonic::time_point& refresh_deadline) {
  if (Clock::Monotonic::now() >= refresh_deadline) {
    // A refresh the store pushed back is tried again on the next pass.
    CALDERIX_CO_CHECK(co_await refresh());
    // Counted from the end of the refresh, not from the old deadline. With an interval of 60 s, a
    // refresh due at 60 s that ends at 63 s puts the next one at 123 s, so slow refreshes do not
    // pile up.
    refresh_deadline = Clock::Monotonic::now() + limits_.refresh;
  }
  auto handled = co_await run_once();
  co_return handled;
}

// The cursor of the page after one of a refresh's listings: the greatest
// key the page read, its unreadable rows among them. None when the page was
// the last, or when no key of it can serve as a cursor past the previous one.
template <class Id, class Record, class IdOf>
std::optional<Id> next_page(const std::vector<Record>& records, const std::vector<UnreadableRow>& unreadable,
                            const std::optional<Id>& after, IdOf id_of) {
  // Readable and unreadable rows together fill a page. Were the limit 100, a page of 97 records
  // and 3 unreadable rows would go on, while 97 and 2 would end the listing. Counting records
  // alone would end it early at the first page with an unreadable row.
  if (records.size() + unreadable.size() < Reconciler::page_limit) return std::nullopt;
  std::optional<Id> next;
  const auto consider = [&next](const Id& id) {
    if (!next || *next < id) next = id;
  };
  // Looking at the last record alone relies on the store listing records in ascending key order.
  // No such order is assumed of the unreadable rows, so each of them is considered.
  if (!records.empty()) consider(id_of(records.back()));
  for (const UnreadableRow& row : unreadable) {
    // A key that is not a canonical UUID cannot become an Id, so it is left out of the cursor,
    // though it still counted towards a full page above.
    if (auto key = platform::Uuid::parse_canonical(row.key)) consider(Id(*key));
  }
  // The cursor must move strictly forward, or refresh would ask for the same page without end. If
  // the previous cursor was 40, a page ending in record 55 with an unreadable row 60 gives 60; a
  // page whose greatest usable key is 40 gives none, which ends the listing.
  if (!next || (after && !(*after < *next))) return std::nullopt;
  return next;
}

// Warns about an unreadable row once, not on every refresh. told_unreadable_ remembers what was
// reported across refreshes, while met collects what the current one came across. The field name
// is part of the identity, so a project and a Workspace with the same key are told apart.
void Reconciler::tell_unreadable(std::string_view field, const std::vector<UnreadableRow>& rows,
                                 std::set<std::string>& met) {
  for (const UnreadableRow& row : rows) {
    std::string identity = std::string(field) + "=" + row.key;
    // Has to come before the test for rows already told. Such a row must be in met as well,
    // because refresh replaces told_unreadable_ with met at its end, and a row left out would be
    // warned about again next time.
    met.insert(identity);
    if (!told_unreadable_.insert(std::move(identity)).second) continue;
    log::warn(target, "refresh skips a row it cannot read",
              {log::field(field, row.key), log::field("error", failure_text(row.cause))});
  }
}

// Sends RetryWork for each Workspace that is listed and not deleted, page by page within each
// project. Both cursors are local, so a refresh that ends early is not continued: the next one
// starts again at the first project.
platform::Task<std::expected<void, ExecutionError>> Reconciler::refresh() {
  using Result = std::expected<void, ExecutionError>;
  std::optional<core::ProjectId> after_project;
  // The unreadable rows this pass met; a pass cut short forgets nothing.
  std::set<std::string> met;
  while (true) {
    Command list_projects =
        Command::ListProjects{.limit = page_limit, .after = after_project, .skip_unreadable = true};
    auto projects_reply = co_await repository_->execute(std::move(list_projects));
    if (!projects_reply) co_return failed<void>(judge(std::move(projects_reply.error()), Rows::Shared));
    auto* projects = projects_reply->get<Reply::Projects>();
    if (!projects) co_return failed<void>(ExecutionError::Kind::BindingConflict);
    tell_unreadable("project_id", projects->unreadable, met);

    for (const ProjectRecord& project : projects->projects) {
      // Starts empty for each project, because the cursor is a position within that project's own
      // listing.
      std::optional<core::WorkspaceId> after_workspace;
      while (true) {
        Command list_workspaces = Command::ListWorkspaces{.project_id = project.id,
                                                          .limit = page_limit,
                                                          .after = after_workspace,
                                                          .include_deleted = false,
                                                          .skip_unreadable = true};
        auto workspaces_reply = co_await repository_->execute(std::move(list_workspaces));
        if (!workspaces_reply) {
          // The project was deleted after it was listed: nothing of it is
          // left to re-arm.
          if (workspaces_reply.error().kind() == RepositoryError::Kind::NotFound) break;
          co_return failed<void>(judge(std::move(workspaces_reply.error()), Rows::Shared));
        }
        auto* workspaces = workspaces_reply->get<Reply::Workspaces>();
        if (!workspaces) co_return failed<void>(ExecutionError::Kind::BindingConflict);
        tell_unreadable("workspace_id", workspaces->unreadable, met);

        for (const WorkspaceRecord& workspace : workspaces->workspaces) {
          Command retry = Command::RetryWork{.workspace_id = workspace.spec.id, .now_ms = clock_.now_ms()};
          auto retried = co_await repository_->execute(std::move(retry));
          // A full queue ends the refresh as a success, so pass moves the deadline on and still
          // claims an item, which is what makes room in the queue. An unreadable work item is
          // passed over. Any other error ends the refresh and the pass with it.
          if (!retried) {
            // The work queues are full: the rest waits for the next refresh.
            if (retried.error().kind() == RepositoryError::Kind::QueueFull) co_return Result{};
            ExecutionError judged = judge(std::move(retried.error()), Rows::Item);
            if (judged.kind() != ExecutionError::Kind::RecordUnreadable) co_return failed<void>(std::move(judged));
            // Its work item cannot be read: passed over like a Workspace
            // row that cannot be.
            tell_unreadable("workspace_id", {UnreadableRow{workspace.spec.id.to_string(), judged.cause()}}, met);
          }
        }
        auto next = next_page(workspaces->workspaces, workspaces->unreadable, after_workspace,
                              [](const WorkspaceRecord& w) { return w.spec.id; });
        if (!next) break;
        after_workspace = next;
      }
    }
    auto next = next_page(projects->projects, projects->unreadable, after_project,
                          [](const ProjectRecord& p) { return p.id; });
    if (!next) {
      // Every row was listed: one not met again reads again, or is gone.
      told_unreadable_ = std::move(met);
      co_return Result{};
    }
    after_project = next;
  }
}

// Returns true when an item was dealt with, even if it was given up or its attempt failed, and
// false only when the claim found nothing due. A held claim goes first: no new item is claimed in
// a pass that finds one.
platform::Task<std::expected<bool, ExecutionError>> Reconciler::run_once() {
  std::optional<Claim> taken;
  // Whether the claim's attempt was already given back (see HeldWork).
  bool returned = false;
  if (held_.holds()) {
    auto resuming = resume();
    CALDERIX_CO_ASSIGN(taken, co_await std::move(resuming));
    // Given up: one item handled, and the loop goes on.
    if (!taken) co_return true;
    returned = true;
  } else {
    auto claiming = claim_next();
    CALDERIX_CO_ASSIGN(taken, co_await std::move(claiming));
    if (!taken) co_return false;
  }
  // The claim and its fence stay in this frame until the item is finished, because the attempt and
  // the write-back take them by reference and use them across their awaits.
  const Claim claim = std::move(*taken);
  const AttemptFence fence = fence_of(claim);

  auto attempt = attempt_within_limit(claim, fence);
  const auto outcome = co_await std::move(attempt);
  // Must be tested before the write-back. write_outcome would pass this error to fail, which would
  // record the damage as a failure of the Workspace.
  if (!outcome && outcome.error().is_damage()) {
    // The store found its database damaged where the attempt read or wrote:
    // no fault of the Workspace. The claim is kept, and the next pass takes
    // it up again once the loop has paused.
    auto keeping = held_.keep(*repository_, claim, held_claim(claim), returned);
    CALDERIX_CO_CHECK(co_await std::move(keeping));
    co_return failed<bool>(outcome.error());
  }
  // An attempt that met an unreadable row of the Workspace's own has no
  // outcome to write: the item is given up, as is one whose write-back
  // meets such a row.
  std::optional<ExecutionError> unreadable;
  if (!outcome && outcome.error().kind() == ExecutionError::Kind::RecordUnreadable) {
    unreadable = outcome.error();
  } else {
    auto write = write_outcome(claim, fence, outcome);
    auto written = co_await std::move(write);
    if (written) co_return true;
    // Only an unreadable row leads to giving the item up. Any other write-back error goes to the
    // loop as it is.
    if (written.error().kind() != ExecutionError::Kind::RecordUnreadable) co_return failed<bool>(written.error());
    unreadable = std::move(written.error());
  }
  auto giving_up = give_up(claim, *unreadable);
  CALDERIX_CO_CHECK(co_await std::move(giving_up));
  co_return true;
}

// Claims the next due item under a newly generated attempt id; an empty result means nothing is
// due. A reply without the expected payload, or a claim that carries no attempt id, is reported as
// BindingConflict.
platform::Task<std::expected<std::optional<Claim>, ExecutionError>> Reconciler::claim_next() {
  using Claimed = std::optional<Claim>;
  const AttemptId attempt_id = AttemptId::generate();
  Command claim_command = Command::ClaimWork{.epoch = boot_id_, .attempt_id = attempt_id, .now_ms = clock_.now_ms()};
  auto reply = co_await repository_->execute(std::move(claim_command));
  if (!reply) co_return failed<Claimed>(judge(std::move(reply.error()), Rows::Shared));
  auto* claimed = reply->get<Reply::Claimed>();
  if (!claimed) co_return failed<Claimed>(ExecutionError::Kind::BindingConflict);
  // Logged before the claim is looked at, because the reply may name work that was given up and
  // still hold no claim.
  log_given_up(claimed->given_up);
  if (!claimed->claim) co_return Claimed{};
  const Claim claim = **claimed->claim;

  // The fence carries the attempt id the store recorded, not the one asked
  // for: the store is the judge of which attempt owns the item.
  if (!claim.work.attempt_id) co_return failed<Claimed>(ExecutionError::Kind::BindingConflict);
  const AttemptFence fence = fence_of(claim);

  // A requested change, or a Workspace that is not to run, may no longer be
  // shown as freshly Ready; a plain re-observation keeps the entry.
  if (fence.desired != Desired::Running || claim.work.operation_id) freshness_->clear(fence.workspace_id);

  log::info(target, "reconciliation started",
            {log::field("operation_id", claim.work.operation_id), log::field("workspace_id", fence.workspace_id),
             log::field("generation", fence.generation.value()), log::field("attempt", fence.attempt_id)});
  co_return Claimed(claim);
}

// Takes the held claim up again with the Workspace read anew. The interrupted attempt may have
// moved the allocation through progress: with a stale Requested in place of Confirmed,
// execute_attempt would provision a new machine where it should report a lost one. An empty result
// means the item was given up, not that nothing was due as in claim_next, so run_once turns it
// into true.
platform::Task<std::expected<std::optional<Claim>, ExecutionError>> Reconciler::resume() {
  using Resumed = std::optional<Claim>;
  Command reread = Command::GetWorkspace{held_.claimed().work.workspace_id};
  auto taking_up = held_.take_up(*repository_, std::move(reread));
  CALDERIX_CO_TRY(taken, co_await std::move(taking_up));
  Claim claim = std::move(taken.claimed);
  if (!taken.reread) {
    auto giving_up = give_up(claim, taken.reread.error());
    CALDERIX_CO_CHECK(co_await std::move(giving_up));
    co_return Resumed{};
  }
  auto* found = taken.reread->get<Reply::Workspace>();
  if (!found) co_return failed<Resumed>(ExecutionError::Kind::BindingConflict);
  // Only the allocation moves under a claim: every other change of the
  // Workspace takes the claim's fence away, and the attempt learns so.
  claim.workspace.allocation = found->workspace->allocation;
  co_return Resumed(std::move(claim));
}

// The freshness entry goes first, so the Workspace is no longer shown as freshly Ready even if the
// write that follows fails.
platform::Task<std::expected<void, ExecutionError>> Reconciler::give_up(const Claim& claim,
                                                                    const ExecutionError& unreadable) {
  freshness_->clear(claim.work.workspace_id);
  auto giving_up = give_up_held(*repository_, held_claim(claim), unreadable, clock_.now_ms(), outage_);
  co_return co_await std::move(giving_up);
}

HeldClaim Reconciler::held_claim(const Claim& claim) const {
  return HeldClaim{WorkQueue::Workspaces, claim.work.workspace_id.to_string(), fence_of(claim)};
}

// claim_next turns away a claim without an attempt id, so the default id here does not stand in
// for one it returned. The allocation is not part of the fence, so the new value that resume puts
// into the claim leaves the fence as it was.
AttemptFence Reconciler::fence_of(const Claim& claim) const {
  return AttemptFence{.workspace_id = claim.work.workspace_id,
                      .generation = claim.work.generation,
                      .epoch = boot_id_,
                      .attempt_id = claim.work.attempt_id.value_or(AttemptId{}),
                      .desired = claim.workspace.desired_state};
}

platform::Task<std::expected<AttemptOutcome, ExecutionError>> Reconciler::attempt_within_limit(
    const Claim& claim, const AttemptFence& fence) {
  // When the limit passes first, the attempt is cancelled where it stands:
  // its pending store command is abandoned uncommitted and its next await
  // throws, so nothing more of it reaches the store.
  const log::Span about("workspace", {log::field("workspace_id", fence.workspace_id),
                                      log::field("generation", fence.generation.value())});
  auto attempt = execute_attempt(claim, fence);
  auto bounded = attempt_within(std::move(attempt), limits_.attempt, target, about);
  auto ended = co_await std::move(bounded);
  if (std::holds_alternative<Expired>(ended)) co_return failed<AttemptOutcome>(ExecutionError::Kind::AttemptTimeout);
  if (const auto* raised = std::get_if<Raised>(&ended)) {
    co_return failed<AttemptOutcome>(ExecutionError::attempt_failed(raised->message));
  }
  // The first alternative is what the attempt itself returned, which may be an error too. Expired
  // and Raised were turned into errors above.
  co_return std::get<0>(std::move(ended));
}

platform::Task<std::expected<void, ExecutionError>> Reconciler::write_outcome(
    const Claim& claim, const AttemptFence& fence, const std::expected<AttemptOutcome, ExecutionError>& outcome) {
  if (outcome) {
    auto completing = complete(fence, *outcome);
    co_return co_await std::move(completing);
  }
  // Must be caught before fail, which would clear the freshness entry of a Workspace that this
  // attempt no longer owns and send a failure under an outdated fence.
  if (outcome.error().kind() == ExecutionError::Kind::Superseded) {
    // The newer claim owns the item; this attempt leaves it alone.
    log::info(target, "reconciliation superseded", {log::field("workspace_id", fence.workspace_id)});
    co_return std::expected<void, ExecutionError>{};
  }
  auto failing = fail(claim, fence, outcome.error());
  co_return co_await std::move(failing);
}

// Writes the observation back and updates the freshness entry only if the store applied it and the
// phase is Ready. If the fence was refused, an entry put here would show an outdated generation as
// freshly Ready. The entry carries the time of the observation, not of the write, so time spent
// writing counts towards its age.
platform::Task<std::expected<void, ExecutionError>> Reconciler::complete(const AttemptFence& fence,
                                                                     const AttemptOutcome& outcome) {
  const Command command =
      Command::CompleteWork{.observation = outcome.observation, .fence = fence, .now_ms = clock_.now_ms()};
  auto sent = write_back(*repository_, command, outage_);
  CALDERIX_CO_TRY(reply, co_await std::move(sent));
  const auto* applied = reply.get<Reply::Applied>();
  if (applied && applied->applied && outcome.observation.phase == Phase::Ready) {
    freshness_->put(fence.workspace_id, FreshObservation{boot_id_, fence.generation, outcome.observed_at});
  }
  log::info(target, "reconciliation completed",
            {log::field("workspace_id", fence.workspace_id), log::field("generation", fence.generation.value())});
  co_return std::expected<void, ExecutionError>{};
}

// Records the failure and decides whether the item is tried again. As in give_up, the freshness
// entry is cleared before anything is written. A timeout and an exception from the attempt end up
// here as well, already turned into errors.
platform::Task<std::expected<void, ExecutionError>> Reconciler::fail(const Claim& claim, const AttemptFence& fence,
                                                                 const ExecutionError& error) {
  freshness_->clear(fence.workspace_id);
  const Classification classification = policy(error);
  const std::int64_t now = clock_.now_ms();
  const std::uint8_t attempts = claim.work.attempt_count;
  const std::int64_t next_attempt = add_saturating(now, retry_delay(attempts).count());
  // Both conditions must hold. A retryable failure with an attempt count of 7 is queued for
  // another try; with 8 it is sent as not retryable, which ends the work. The retry time is filled
  // in either way.
  const bool retry = classification.retryable && attempts < 8;
  // The stored failure holds only the classification's code. The text of the cause goes to the log
  // alone.
  const Command command = Command::FailWork{.fence = fence,
                                            .failure = Failure{std::string(classification.code)},
                                            .retryable = retry,
                                            .retry_at_ms = next_attempt,
                                            .now_ms = now};
  auto sent = write_back(*repository_, command, outage_);
  CALDERIX_CO_TRY(reply, co_await std::move(sent));
  // The policy's flag, not `retry`: an exhausted retryable failure still
  // reads as retryable; the end of the work is told apart below.
  const std::string cause = failure_text(error.cause());
  log::warn(target, "reconciliation failed",
            {log::field("workspace_id", fence.workspace_id), log::field("generation", fence.generation.value()),
             log::field("code", classification.code), log::field("retryable", classification.retryable),
             log::field("error", cause)});
  // A write the fence refused changed nothing: a newer claim owns the item.
  const auto* applied = reply.get<Reply::Applied>();
  if (!retry && applied && applied->applied) {
    log::warn(target, given_up_message,
              {log::field("workspace_id", fence.workspace_id), log::field("generation", fence.generation.value()),
               log::field("code", classification.code), log::field("reason", given_up_reason(classification)),
               log::field("attempts", attempts), log::field("error", cause)});
  }
  co_return std::expected<void, ExecutionError>{};
}

// Runtime errors are classified by the factory that supplied the runtime; all others bring their
// own code and retry flag. An error of kind Runtime that carries no runtime error takes the second
// path too, which keeps the dereference valid.
Classification Reconciler::policy(const ExecutionError& error) const {
  if (error.kind() == ExecutionError::Kind::Runtime && error.runtime_error()) {
    return factory_->classify(*error.runtime_error());
  }
  return Classification{error.code(), error.retryable()};
}

// --- the attempt -------------------------------------------------------------

platform::Task<std::expected<void, ExecutionError>> Reconciler::progress(const AttemptFence& fence, OperationPhase phase,
                                                                     Allocation allocation) {
  // An attempt whose limit has passed records nothing more, not even a log
  // line for a phase it will never reach.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    co_return failed<void>(ExecutionError::Kind::AttemptTimeout);
  }
  // idle records Observe on each turn of its polling loop, so logging that phase would repeat the
  // line for as long as a machine is changing.
  if (phase != OperationPhase::Observe) {
    log::info(target, "runtime phase",
              {log::field("workspace_id", fence.workspace_id), log::field("generation", fence.generation.value()),
               log::field("attempt", fence.attempt_id), log::field("phase", platform::json::name_of(phase))});
  }
  Command command = Command::RecordAllocation{
      .fence = fence, .allocation = allocation, .phase = phase, .now_ms = clock_.now_ms()};
  auto reply = co_await repository_->execute(std::move(command));
  if (!reply) co_return failed<void>(judge(std::move(reply.error()), Rows::Item));
  const auto* applied = reply->get<Reply::Applied>();
  if (!applied) co_return failed<void>(ExecutionError::Kind::BindingConflict);
  // This is how an attempt learns that it lost its item: the fence no longer matches and the store
  // changes nothing. Because progress runs before each change to the machine, the attempt stops
  // here without making that change, and write_outcome then writes nothing.
  if (!applied->applied) co_return failed<void>(ExecutionError::Kind::Superseded);
  co_return std::expected<void, ExecutionError>{};
}

// Polls until the machine is no longer Transitioning, so callers do not have to handle that state;
// Absent is a valid answer. The loop has no limit of its own and relies on the one around the
// attempt. Each turn begins with progress, so a cancelled or superseded attempt leaves before it
// inspects again.
platform::Task<std::expected<MachineState, ExecutionError>> Reconciler::idle(runtime::WorkspaceRuntime& runtime,
                                                                          const core::Workspace& workspace,
                                                                          const AttemptFence& fence,
                                                                          Allocation allocation) {
  while (true) {
    CALDERIX_CO_CHECK(co_await progress(fence, OperationPhase::Observe, allocation));
    auto inspect = runtime.inspect(workspace);
    auto state = co_await std::move(inspect);
    if (!state) co_return failed<MachineState>(runtime_error(std::move(state.error())));
    if (*state != MachineState::Transitioning) co_return *state;
    auto pause = platform::sleep_for(limits_.observe_sleep);
    co_await std::move(pause);
  }
}

// What the phases of one attempt share: the claim and its fence, the
// restored runtime, the in-memory Workspace the state machine is replayed on
// and the allocation recorded so far.
struct Reconciler::Attempt {
  // The references are borrowed: the claim and the fence live in run_once's frame, the runtime is
  // held by the shared pointer in execute_attempt. An Attempt must not outlive either frame.
  const Claim& claim;
  const AttemptFence& fence;
  runtime::WorkspaceRuntime& runtime;
  core::Workspace workspace;
  // Starts at the recorded value and is raised just before the progress call that writes it, so it
  // runs ahead of the store until that call succeeds.
  Allocation allocation;
};

platform::Task<std::expected<AttemptOutcome, ExecutionError>> Reconciler::execute_attempt(const Claim& claim,
                                                                                      const AttemptFence& fence) {
  const WorkspaceRecord& record = claim.workspace;
  auto restoring = restore(record);
  CALDERIX_CO_TRY(runtime, co_await std::move(restoring));

  auto built = execution_workspace(record);
  if (!built) co_return failed<AttemptOutcome>(store_error(std::move(built.error())));
  Attempt attempt{claim, fence, *runtime, std::move(*built), record.allocation};

  // Also waits out a change that is still under way, so the phases below do not start, stop or
  // provision a machine that is Transitioning.
  auto first_look = idle(*runtime, attempt.workspace, fence, attempt.allocation);
  CALDERIX_CO_TRY(first, co_await std::move(first_look));

  // A machine that was confirmed once and is gone now was lost, not never
  // made; re-creating it silently would hide that.
  if (first == MachineState::Absent && attempt.allocation == Allocation::Confirmed &&
      fence.desired != Desired::Deleted) {
    // Only Confirmed counts as lost. With Requested, an absent machine is provisioned again, since
    // the earlier request may not have taken effect. Deleted is exempt because absence is its
    // goal; Stopped is not.
    co_return failed<AttemptOutcome>(ExecutionError::Kind::RuntimeMissing);
  }

  if (fence.desired != Desired::Running) {
    auto winding_down = wind_down(attempt, first);
    co_return co_await std::move(winding_down);
  }
  auto provisioning = provision_machine(attempt, first);
  CALDERIX_CO_TRY(latest, co_await std::move(provisioning));
  auto booting = boot(attempt, latest);
  CALDERIX_CO_CHECK(co_await std::move(booting));
  auto readying = make_ready(attempt);
  co_return co_await std::move(readying);
}

// Reads the credential named in the record's binding anew for each attempt, so a replaced
// credential is picked up by the next attempt without a restart.
platform::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, ExecutionError>> Reconciler::restore(
    const WorkspaceRecord& record) {
  Command get_credential = Command::GetCredential{record.binding.credential_id};
  auto credential_reply = co_await repository_->execute(std::move(get_credential));
  // Every Workspace's attempt reads the node credential: a fault of its row
  // is the node's, not this Workspace's.
  if (!credential_reply) co_return std::unexpected(judge(std::move(credential_reply.error()), Rows::Shared));
  const auto* found = credential_reply->get<Reply::Credential>();
  if (!found) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  const CredentialRecord credential = found->credential;

  auto restoring = factory_->restore(record, credential);
  co_return co_await std::move(restoring);
}

// Stops or deletes the machine, then looks again before reporting success: the runtime's answer to
// the call is not taken as proof. Any desired state other than Deleted is handled as a stop.
platform::Task<std::expected<AttemptOutcome, ExecutionError>> Reconciler::wind_down(Attempt& attempt,
                                                                                MachineState first) {
  constexpr auto conflict = ExecutionError::Kind::BindingConflict;
  const AttemptFence& fence = attempt.fence;
  core::Workspace& workspace = attempt.workspace;
  const core::WorkspaceId id = workspace.id();
  const bool deleting = fence.desired == Desired::Deleted;
  const StateKind passing = deleting ? StateKind::Deleting : StateKind::Stopping;
  const StateKind reached = deleting ? StateKind::Deleted : StateKind::Stopped;
  if (!workspace.request_state(fence.desired) || !workspace.transition_to(passing)) {
    co_return failed<AttemptOutcome>(conflict);
  }
  CALDERIX_CO_CHECK(
      co_await progress(fence, deleting ? OperationPhase::Delete : OperationPhase::Stop, attempt.allocation));
  // There is nothing to call for when the machine is absent, but the state walk and the last look
  // still take place. For a stop this is a machine that was not yet confirmed, since
  // execute_attempt has already turned away a confirmed one that is gone.
  if (first != MachineState::Absent) {
    auto call = deleting ? attempt.runtime.remove(id) : attempt.runtime.stop(id);
    auto done = co_await std::move(call);
    if (!done) co_return failed<AttemptOutcome>(runtime_error(std::move(done.error())));
  }
  // The Workspace walked so far is already in Deleting or Stopping. The last look uses a new one
  // built from the record, in the same condition as the one used for the first look.
  auto rebuilt = execution_workspace(attempt.claim.workspace);
  if (!rebuilt) co_return failed<AttemptOutcome>(store_error(std::move(rebuilt.error())));
  const core::Workspace observer = std::move(*rebuilt);
  auto last_look = idle(attempt.runtime, observer, fence, attempt.allocation);
  CALDERIX_CO_TRY(last, co_await std::move(last_look));
  // A delete needs the machine to be Absent. A stop accepts anything but Running, so an absent
  // machine passes as stopped. Transitioning cannot occur here, as idle waits it out.
  const bool visible = deleting ? last == MachineState::Absent : last != MachineState::Running;
  if (!visible) co_return failed<AttemptOutcome>(ExecutionError::Kind::RuntimeVisibility);
  if (!workspace.transition_to(reached)) co_return failed<AttemptOutcome>(conflict);

  AttemptOutcome outcome;
  outcome.observation.generation = fence.generation;
  outcome.observation.epoch = boot_id_;
  outcome.observation.observed_ms = clock_.now_ms();
  outcome.observation.phase = deleting ? Phase::Deleted : Phase::Stopped;
  outcome.observed_at = Clock::Monotonic::now();
  co_return std::expected<AttemptOutcome, ExecutionError>(std::move(outcome));
}

// On success the machine exists and is not Transitioning, and the allocation is Requested or
// Confirmed. boot relies on this when it records Confirmed.
platform::Task<std::expected<MachineState, ExecutionError>> Reconciler::provision_machine(Attempt& attempt,
                                                                                      MachineState first) {
  const AttemptFence& fence = attempt.fence;
  core::Workspace& workspace = attempt.workspace;
  // Checked for an existing machine too, and before the allocation moves or a machine is asked
  // for, so a request the runtime rejects leaves neither behind.
  if (auto valid = attempt.runtime.validate_request(workspace, attempt.claim.workspace.spec.source); !valid) {
    co_return failed<MachineState>(runtime_error(std::move(valid.error())));
  }
  if (!workspace.transition_to(StateKind::Provisioning)) {
    co_return failed<MachineState>(ExecutionError::Kind::BindingConflict);
  }

  MachineState latest = first;
  if (latest == MachineState::Absent) {
    // Requested is stored before the runtime is called. If the attempt ends between the two, the
    // store says that a machine may exist; in the reverse order one could exist while the store
    // still says Unrequested.
    attempt.allocation = Allocation::Requested;
    CALDERIX_CO_CHECK(co_await progress(fence, OperationPhase::Provision, attempt.allocation));
    auto call = attempt.runtime.provision(workspace);
    auto provisioned = co_await std::move(call);
    if (!provisioned) co_return failed<MachineState>(runtime_error(std::move(provisioned.error())));
    auto look = idle(attempt.runtime, workspace, fence, attempt.allocation);
    CALDERIX_CO_ASSIGN(latest, co_await std::move(look));
    if (latest == MachineState::Absent) co_return failed<MachineState>(ExecutionError::Kind::RuntimeVisibility);
  }
  if (attempt.allocation == Allocation::Unrequested) {
    // The machine was there before anybody asked for it in this attempt:
    // the allocation still goes through requested, one step at a time.
    attempt.allocation = Allocation::Requested;
    CALDERIX_CO_CHECK(co_await progress(fence, OperationPhase::Observe, attempt.allocation));
  }
  co_return latest;
}

// Records Confirmed once the machine has been seen and before it is started. From then on
// execute_attempt reports its absence as RuntimeMissing instead of provisioning another. A machine
// that is already running is not started again, though the Start phase is recorded all the same.
platform::Task<std::expected<void, ExecutionError>> Reconciler::boot(Attempt& attempt, MachineState latest) {
  constexpr auto conflict = ExecutionError::Kind::BindingConflict;
  core::Workspace& workspace = attempt.workspace;
  attempt.allocation = Allocation::Confirmed;
  CALDERIX_CO_CHECK(co_await progress(attempt.fence, OperationPhase::Start, attempt.allocation));
  if (!workspace.transition_to(StateKind::Booting)) co_return failed<void>(conflict);
  if (latest != MachineState::Running) {
    auto call = attempt.runtime.start(workspace.id());
    auto started = co_await std::move(call);
    if (!started) co_return failed<void>(runtime_error(std::move(started.error())));
  }
  // Only waits out a changing machine; whatever it shows then, readiness
  // decides.
  auto look = idle(attempt.runtime, workspace, attempt.fence, attempt.allocation);
  CALDERIX_CO_CHECK(co_await std::move(look));
  // Taken on a plain re-observation too, where make_ready skips the configure call, so the walk
  // passes through the same states in both cases.
  if (!workspace.transition_to(StateKind::Configuring)) co_return failed<void>(conflict);
  co_return std::expected<void, ExecutionError>{};
}

// Gathers what a Ready observation needs, in order: configuration if a change was requested, then
// readiness for the capabilities, then access. Each step is recorded through progress first, and
// the first one that fails ends the attempt without an outcome.
platform::Task<std::expected<AttemptOutcome, ExecutionError>> Reconciler::make_ready(Attempt& attempt) {
  const AttemptFence& fence = attempt.fence;
  core::Workspace& workspace = attempt.workspace;
  runtime::WorkspaceRuntime& runtime = attempt.runtime;
  const core::WorkspaceId id = workspace.id();

  // The guest is configured only for a change somebody asked for; a
  // re-observation leaves it as it is.
  if (attempt.claim.work.operation_id) {
    CALDERIX_CO_CHECK(co_await progress(fence, OperationPhase::Configure, attempt.allocation));
    auto call = runtime.configure(workspace, attempt.claim.workspace.spec.source);
    auto configured = co_await std::move(call);
    if (!configured) co_return failed<AttemptOutcome>(runtime_error(std::move(configured.error())));
  }

  CALDERIX_CO_CHECK(co_await progress(fence, OperationPhase::Readiness, attempt.allocation));
  auto probing = runtime.readiness(id);
  auto ready = co_await std::move(probing);
  if (!ready) co_return failed<AttemptOutcome>(runtime_error(std::move(ready.error())));
  const core::WorkspaceCapabilities capabilities = *ready;

  CALDERIX_CO_CHECK(co_await progress(fence, OperationPhase::Access, attempt.allocation));
  auto describing = runtime.access(id);
  auto described = co_await std::move(describing);
  if (!described) co_return failed<AttemptOutcome>(runtime_error(std::move(described.error())));
  core::WorkspaceAccess access = std::move(*described);

  // Taken once both probes have answered and before the write-back. This monotonic time dates the
  // freshness entry inside the process, while observed_ms below, from clock_, goes to the store
  // with the observation.
  const auto observed_at = Clock::Monotonic::now();
  // The in-memory Workspace has the last word: if it refuses the access and capabilities, the
  // attempt fails as not configured even though both probes succeeded. access is moved into the
  // outcome only after this call has used it.
  if (!workspace.mark_ready(access, capabilities)) {
    co_return failed<AttemptOutcome>(runtime_error(runtime::WorkspaceRuntimeError::not_configured(id)));
  }

  AttemptOutcome outcome;
  outcome.observation.generation = fence.generation;
  outcome.observation.epoch = boot_id_;
  outcome.observation.observed_ms = clock_.now_ms();
  outcome.observation.phase = Phase::Ready;
  outcome.observation.access = std::move(access);
  outcome.observation.capabilities = capabilities;
  outcome.observed_at = observed_at;
  co_return std::expected<AttemptOutcome, ExecutionError>(std::move(outcome));
}

}  // namespace calderix::service

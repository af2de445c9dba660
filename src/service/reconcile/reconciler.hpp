// The Workspace reconciler: claims the next due Workspace work item, drives
// the Workspace's machine toward its desired state through the Workspace
// runtime, and writes the outcome back, one attempt at a time. It keeps no
// queue of its own: everything it knows between passes is in the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop.hpp"
#include "platform/task.hpp"
#include "core/workspace.hpp"
#include "runtime/workspace_runtime.hpp"
#include "service/model/protocol.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/reconcile/loop.hpp"
#include "service/reconcile/runtime_factory.hpp"
#include "service/repository.hpp"

namespace calderix::service {

// The time limits of the reconciler; tests shorten them.
struct ReconcilerLimits {
  // One attempt, from the credential lookup to the observation it returns.
  std::chrono::milliseconds attempt = std::chrono::seconds(2700);
  // The wait after a pass that found nothing due.
  std::chrono::milliseconds idle = std::chrono::milliseconds(250);
  // Between two re-arm passes over all Workspaces.
  std::chrono::milliseconds refresh = std::chrono::seconds(10);
  // Between two looks at a machine that is changing state.
  std::chrono::milliseconds observe_sleep = std::chrono::milliseconds(500);
};

// What a successful attempt saw, and the monotonic instant at which it saw it.
struct AttemptOutcome {
  Observation observation;
  Clock::Monotonic::time_point observed_at;
};

// The in-memory Workspace on which an attempt replays the state machine:
// fresh (Created, desired Running) with the stored identity and the
// containers and source-required flags of the stored WorkspaceSpec. Invalid
// "workspace" when the entity refuses the WorkspaceSpec's name or resources,
// or the WorkspaceSpec's own validation error.
Expected<core::Workspace> execution_workspace(const WorkspaceRecord& record);

class Reconciler {
 public:
  // Page size of the project and Workspace listings of a refresh.
  static constexpr std::uint16_t page_limit = 100;

  Reconciler(BootId boot_id, std::shared_ptr<StateRepository> repository, std::shared_ptr<RuntimeFactory> factory,
             std::shared_ptr<Freshness> freshness, Clock clock, ReconcilerLimits limits = {});

  // Runs passes until the stop flag is seen raised, or changes while the
  // loop waits for work; ends early with the first error that is not a
  // passing refusal of the store (see StoreOutage). The first refresh comes one refresh interval after
  // the start. A running attempt is never interrupted by the flag.
  platform::Task<std::expected<void, ExecutionError>> run(platform::StopReceiver stop);

  // Claims one due item and handles it: true when an item was handled,
  // false when nothing was due. An attempt that met a damaged database ends
  // the pass with that Store error and writes nothing back: the item stays
  // claimed, its attempt given back, and the next pass attempts it again
  // instead of claiming. An item whose own rows cannot be read (see judge)
  // is given up, and counts as handled.
  platform::Task<std::expected<bool, ExecutionError>> run_once();

  // Re-arms the idle work items of all live Workspaces so that each is
  // observed again. A full work queue ends the pass quietly. A Project or
  // Workspace whose row (or work item) cannot be read is passed over, and
  // told once.
  platform::Task<std::expected<void, ExecutionError>> refresh();

  // One attempt on a claimed item; writes progress but not the outcome.
  platform::Task<std::expected<AttemptOutcome, ExecutionError>> execute_attempt(const Claim& claim,
                                                                            const AttemptFence& fence);

  // Records the phase and allocation under the fence; Superseded when a newer
  // claim owns the item.
  platform::Task<std::expected<void, ExecutionError>> progress(const AttemptFence& fence, OperationPhase phase,
                                                           Allocation allocation);

  // Observes the machine (recording Observe each time) until it is not
  // changing state.
  platform::Task<std::expected<runtime::MachineState, ExecutionError>> idle(runtime::WorkspaceRuntime& runtime,
                                                                         const core::Workspace& workspace,
                                                                         const AttemptFence& fence,
                                                                         Allocation allocation);

  // The failure code and retry flag a failed attempt is recorded with.
  Classification policy(const ExecutionError& error) const;

  const ReconcilerLimits& limits() const { return limits_; }

 private:
  // What the phases of one attempt share.
  struct Attempt;

  platform::Task<std::expected<bool, ExecutionError>> pass(Clock::Monotonic::time_point& refresh_deadline);
  // Claims the next due item, telling the items the claim gave up on its
  // way; none when nothing is due.
  platform::Task<std::expected<std::optional<Claim>, ExecutionError>> claim_next();
  // The held claim taken up again (HeldWork::take_up), with the
  // Workspace's allocation read again (the attempt that went before may
  // have moved it on); none when the Workspace's row cannot be read any
  // longer and the item was given up.
  platform::Task<std::expected<std::optional<Claim>, ExecutionError>> resume();
  // Gives the claimed item up as one whose own rows cannot be read.
  platform::Task<std::expected<void, ExecutionError>> give_up(const Claim& claim, const ExecutionError& unreadable);
  HeldClaim held_claim(const Claim& claim) const;
  // Tells each row the refresh passed over that is not told of yet, and
  // notes in `met` every one it met in this pass.
  void tell_unreadable(std::string_view field, const std::vector<UnreadableRow>& rows, std::set<std::string>& met);
  // The identity of the claim's attempt; the claim carries an attempt id.
  AttemptFence fence_of(const Claim& claim) const;
  // The attempt under its time limit: AttemptTimeout when the limit passed
  // first, AttemptFailed when it ended with an exception.
  platform::Task<std::expected<AttemptOutcome, ExecutionError>> attempt_within_limit(const Claim& claim,
                                                                                 const AttemptFence& fence);
  // Writes what the attempt came to back to the store: its observation, or
  // its failure (a superseded attempt writes nothing).
  platform::Task<std::expected<void, ExecutionError>> write_outcome(
      const Claim& claim, const AttemptFence& fence, const std::expected<AttemptOutcome, ExecutionError>& outcome);
  platform::Task<std::expected<void, ExecutionError>> complete(const AttemptFence& fence, const AttemptOutcome& outcome);
  platform::Task<std::expected<void, ExecutionError>> fail(const Claim& claim, const AttemptFence& fence,
                                                       const ExecutionError& error);

  // The phases of an attempt, in order.
  // The Workspace's runtime, restored from its binding with its credential.
  platform::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, ExecutionError>> restore(
      const WorkspaceRecord& record);
  // A Workspace not to run: its machine stopped or deleted, and seen so.
  platform::Task<std::expected<AttemptOutcome, ExecutionError>> wind_down(Attempt& attempt,
                                                                      runtime::MachineState first);
  // The machine made where there was none, its allocation requested; the
  // state it was last seen in.
  platform::Task<std::expected<runtime::MachineState, ExecutionError>> provision_machine(Attempt& attempt,
                                                                                     runtime::MachineState first);
  // The allocation confirmed and the machine started.
  platform::Task<std::expected<void, ExecutionError>> boot(Attempt& attempt, runtime::MachineState latest);
  // The guest configured (for a requested change only), probed and
  // described: the Ready outcome.
  platform::Task<std::expected<AttemptOutcome, ExecutionError>> make_ready(Attempt& attempt);

  BootId boot_id_;
  std::shared_ptr<StateRepository> repository_;
  std::shared_ptr<RuntimeFactory> factory_;
  std::shared_ptr<Freshness> freshness_;
  Clock clock_;
  ReconcilerLimits limits_;
  StoreOutage outage_;
  // A claim whose attempt met a damaged database: still running in the
  // store under its fence, and attempted again by the next pass.
  HeldWork<Claim> held_;
  // The rows the refresh passed over and has told of, by field and key: a
  // row is told once for as long as it cannot be read. A pass that went
  // through every row keeps only those it met again, so that a row read
  // again since is told anew should it break again.
  std::set<std::string> told_unreadable_;
};

}  // namespace calderix::service

/*
 * Plays a workspace's machine in memory, together with the factory that hands it out. The
 * asynchronous operations first await enter, which logs the call and plays the next scripted step;
 * only when it answers no error do they change or read the pretend machine. A waiting call parks
 * on a one-shot gate that release opens from outside. The factory logs its restores in the
 * runtime's records, so one list shows the order of restores and operations. Runtime and factory
 * each guard their state with their own mutex.
 */
#include "support/fake_workspace_runtime.hpp"

#include <array>
#include <stdexcept>

#include "platform/oneshot.hpp"

namespace calderix::testing {

using runtime::MachineState;
using runtime::WorkspaceResult;
using runtime::WorkspaceRuntimeError;

// The value of the call is the index, so the names must stand in the order of the enumerators. A
// new call needs its name at the matching position and a larger array.
std::string_view name_of(FakeCall call) {
  static constexpr std::array<std::string_view, 11> names{"Restore", "Inspect", "ValidateRequest", "Provision",
                                                          "Start",   "Configure", "Readiness",     "Access",
                                                          "Stop",    "Remove",  "Resize"};
  return names[static_cast<std::size_t>(call)];
}

// Start and Stop give "Start, Stop"; an empty list gives an empty string.
std::string describe(const std::vector<FakeCall>& calls) {
  std::string out;
  for (FakeCall call : calls) {
    if (!out.empty()) out += ", ";
    out += name_of(call);
  }
  return out;
}

// By default every capability is present and a fixed access is answered; set_capabilities and
// set_access replace these.
FakeWorkspaceRuntime::FakeWorkspaceRuntime() {
  capabilities_ = core::WorkspaceCapabilities{true, true, true, true, true, true, true, true};
  access_ = core::WorkspaceAccess{"workspace.test", core::SshAccess{"calderix", 22, std::string("SHA256:fake")},
                                  std::string("vscode-remote://ssh-remote+workspace.test/home/calderix")};
}

FakeWorkspaceRuntime::~FakeWorkspaceRuntime() = default;

// Steps queue up per call and are used in the order given, across all four kinds: fail_next and
// then block_next for one call make its first run fail and its second wait.
void FakeWorkspaceRuntime::fail_next(FakeCall call, WorkspaceRuntimeError error) {
  std::lock_guard lock(mutex_);
  steps_[call].push_back(Step{Step::Kind::Fail, std::move(error), {}});
}

// The call waits until release lets it go on to its ordinary effect.
void FakeWorkspaceRuntime::block_next(FakeCall call) {
  std::lock_guard lock(mutex_);
  steps_[call].push_back(Step{Step::Kind::Block, {}, {}});
}

// Waits like a blocked call, but release refuses to open it, so only cancellation ends it.
void FakeWorkspaceRuntime::hang_next(FakeCall call) {
  std::lock_guard lock(mutex_);
  steps_[call].push_back(Step{Step::Kind::Hang, {}, {}});
}

void FakeWorkspaceRuntime::throw_next(FakeCall call, std::string message) {
  std::lock_guard lock(mutex_);
  steps_[call].push_back(Step{Step::Kind::Throw, {}, std::move(message)});
}

// Added behind answers still queued. With the machine stopped and one queued Absent, the first
// inspect says Absent and the second Stopped.
void FakeWorkspaceRuntime::answer_inspect(std::vector<MachineState> states) {
  std::lock_guard lock(mutex_);
  inspect_answers_.insert(inspect_answers_.end(), states.begin(), states.end());
}

void FakeWorkspaceRuntime::set_machine(MachineState state) {
  std::lock_guard lock(mutex_);
  machine_ = state;
}

MachineState FakeWorkspaceRuntime::machine() const {
  std::lock_guard lock(mutex_);
  return machine_;
}

// While false, provision, start, stop and remove still succeed but leave the machine as it was.
void FakeWorkspaceRuntime::set_effective(bool effective) {
  std::lock_guard lock(mutex_);
  effective_ = effective;
}

void FakeWorkspaceRuntime::set_capabilities(core::WorkspaceCapabilities capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = capabilities;
}

void FakeWorkspaceRuntime::set_access(core::WorkspaceAccess access) {
  std::lock_guard lock(mutex_);
  access_ = std::move(access);
}

std::vector<FakeWorkspaceRuntime::Record> FakeWorkspaceRuntime::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<FakeCall> FakeWorkspaceRuntime::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeCall> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.call);
  return out;
}

void FakeWorkspaceRuntime::clear_records() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// True for blocked and hanging calls alike. It turns false as soon as release takes the gate,
// which can be before the call has resumed.
bool FakeWorkspaceRuntime::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(gate_);
}

// Lets the factory log a restore here. No scripted step is taken, so a restore is made to fail
// through the factory instead.
void FakeWorkspaceRuntime::note(FakeCall call, core::WorkspaceId id) {
  std::lock_guard lock(mutex_);
  records_.push_back(Record{call, id, false});
}

// Answers false if nothing waits or the waiting call hangs. Taking the gate out under the lock
// means that a second release finds none.
bool FakeWorkspaceRuntime::release() {
  std::shared_ptr<platform::OneShot<bool>> gate;
  {
    std::lock_guard lock(mutex_);
    if (!gate_ || !releasable_) return false;
    gate = std::move(gate_);
  }
  // Sent without the lock, because the call that wakes takes mutex_ again in enter.
  return gate->send(true);
}

// The caller must hold mutex_. The step is removed from the queue, so it is played once.
std::optional<FakeWorkspaceRuntime::Step> FakeWorkspaceRuntime::next_step(FakeCall call) {
  auto& queue = steps_[call];
  if (queue.empty()) return std::nullopt;
  Step step = std::move(queue.front());
  queue.pop_front();
  return step;
}

// The common start of the asynchronous operations. No value means that the operation goes on to
// its ordinary effect; an error is to be answered instead of it.
runtime::Task<std::optional<WorkspaceRuntimeError>> FakeWorkspaceRuntime::enter(FakeCall call, core::WorkspaceId id) {
  std::shared_ptr<platform::OneShot<bool>> gate;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // Logged before the step is played, so calls that fail, throw or wait are recorded too.
    records_.push_back(Record{call, id, false});
    // An index is kept rather than a reference, since calls logged during the wait can make the
    // vector reallocate.
    index = records_.size() - 1;
    auto step = next_step(call);
    if (!step) co_return std::nullopt;
    if (step->kind == Step::Kind::Fail) co_return std::move(step->error);
    if (step->kind == Step::Kind::Throw) throw std::runtime_error(step->message);
    gate = std::make_shared<platform::OneShot<bool>>();
    // Published under the same lock as the record, so a test that sees waiting() already finds the
    // call in the records. There is one slot: a later waiting call replaces the gate, and release
    // then reaches only that one.
    gate_ = gate;
    releasable_ = step->kind == Step::Kind::Block;
  }
  // The lock has ended with the block above; holding it here would shut out release and every
  // other call.
  auto receive = gate->receive();
  auto released = co_await std::move(receive);
  std::lock_guard lock(mutex_);
  // After a release the slot is empty or already belongs to a later call, whose gate must stay.
  // Only a call that ends unreleased still finds its own gate here.
  if (gate_ == gate) gate_.reset();
  // Nothing was sent through the gate, so the wait was cancelled.
  if (!released) {
    if (index < records_.size()) records_[index].cancelled = true;
    co_return WorkspaceRuntimeError::message("cancelled");
  }
  co_return std::nullopt;
}

runtime::Task<WorkspaceResult<MachineState>> FakeWorkspaceRuntime::inspect(const core::Workspace& workspace) {
  const core::WorkspaceId id = workspace.id();
  auto entered = enter(FakeCall::Inspect, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  std::lock_guard lock(mutex_);
  // Queued answers go first and do not alter the machine. A call that failed above uses none up.
  if (!inspect_answers_.empty()) {
    MachineState answer = inspect_answers_.front();
    inspect_answers_.pop_front();
    co_return answer;
  }
  co_return machine_;
}

// Not a coroutine, so it cannot wait and takes its step directly instead of through enter. Block
// and hang steps carry no error: they are used up and the request counts as valid.
WorkspaceResult<void> FakeWorkspaceRuntime::validate_request(const core::Workspace& workspace,
                                                             const std::optional<core::ProjectSource>&) {
  std::lock_guard lock(mutex_);
  records_.push_back(Record{FakeCall::ValidateRequest, workspace.id(), false});
  if (auto step = next_step(FakeCall::ValidateRequest)) {
    if (step->kind == Step::Kind::Throw) throw std::runtime_error(step->message);
    if (step->error) return std::unexpected(std::move(*step->error));
  }
  return {};
}

runtime::Task<WorkspaceResult<void>> FakeWorkspaceRuntime::provision(const core::Workspace& workspace) {
  const core::WorkspaceId id = workspace.id();
  auto entered = enter(FakeCall::Provision, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  {
    std::lock_guard lock(mutex_);
    // Only an absent machine changes; a running one is not stopped by being provisioned again. The
    // state is examined after any wait, so changes made while the call was blocked count.
    if (effective_ && machine_ == MachineState::Absent) machine_ = MachineState::Stopped;
  }
  co_return WorkspaceResult<void>{};
}

runtime::Task<WorkspaceResult<void>> FakeWorkspaceRuntime::start(core::WorkspaceId id) {
  auto entered = enter(FakeCall::Start, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  {
    std::lock_guard lock(mutex_);
    // Starting an absent machine succeeds without creating one.
    if (effective_ && machine_ != MachineState::Absent) machine_ = MachineState::Running;
  }
  co_return WorkspaceResult<void>{};
}

// Has no effect on the machine; apart from the record, only a scripted step makes a difference.
runtime::Task<WorkspaceResult<void>> FakeWorkspaceRuntime::configure(const core::Workspace& workspace,
                                                                     const std::optional<core::ProjectSource>&) {
  const core::WorkspaceId id = workspace.id();
  auto entered = enter(FakeCall::Configure, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  co_return WorkspaceResult<void>{};
}

runtime::Task<WorkspaceResult<core::WorkspaceCapabilities>> FakeWorkspaceRuntime::readiness(core::WorkspaceId id) {
  auto entered = enter(FakeCall::Readiness, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  // Read after the wait, so capabilities set while the call was blocked are answered. The state of
  // the machine plays no part.
  std::lock_guard lock(mutex_);
  co_return capabilities_;
}

runtime::Task<WorkspaceResult<core::WorkspaceAccess>> FakeWorkspaceRuntime::access(core::WorkspaceId id) {
  auto entered = enter(FakeCall::Access, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  std::lock_guard lock(mutex_);
  co_return access_;
}

runtime::Task<WorkspaceResult<void>> FakeWorkspaceRuntime::stop(core::WorkspaceId id) {
  auto entered = enter(FakeCall::Stop, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  {
    std::lock_guard lock(mutex_);
    if (effective_ && machine_ != MachineState::Absent) machine_ = MachineState::Stopped;
  }
  co_return WorkspaceResult<void>{};
}

runtime::Task<WorkspaceResult<void>> FakeWorkspaceRuntime::remove(core::WorkspaceId id) {
  auto entered = enter(FakeCall::Remove, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  {
    std::lock_guard lock(mutex_);
    if (effective_) machine_ = MachineState::Absent;
  }
  co_return WorkspaceResult<void>{};
}

// The requested resources are ignored.
runtime::Task<WorkspaceResult<void>> FakeWorkspaceRuntime::resize(core::WorkspaceId id, core::WorkspaceResources) {
  auto entered = enter(FakeCall::Resize, id);
  auto error = co_await std::move(entered);
  if (error) co_return std::unexpected(std::move(*error));
  co_return WorkspaceResult<void>{};
}

// --- the factory ----------------------------------------------------------------

void FakeRuntimeFactory::fail_next_restore(service::ExecutionError error) {
  // Each failure serves one restore, in the order given; later restores succeed again.
  std::lock_guard lock(mutex_);
  restore_failures_.push_back(std::move(error));
}

void FakeRuntimeFactory::classify_text(std::string text, std::string code, bool retryable) {
  std::lock_guard lock(mutex_);
  // A later rule for the same text replaces the earlier one.
  rules_.insert_or_assign(std::move(text), Rule{std::move(code), retryable});
}

std::vector<service::CredentialRecord> FakeRuntimeFactory::restored_with() const {
  std::lock_guard lock(mutex_);
  return restored_with_;
}

std::vector<runtime::WorkspaceRuntimeError> FakeRuntimeFactory::classified() const {
  std::lock_guard lock(mutex_);
  return classified_;
}

// Queued restore failures and classification rules stay, and so do the runtime's own records.
void FakeRuntimeFactory::clear_records() {
  std::lock_guard lock(mutex_);
  restored_with_.clear();
  classified_.clear();
}

std::expected<service::RuntimeBinding, service::ExecutionError> FakeRuntimeFactory::prepare(
    const service::WorkspaceSpec&, const service::CredentialRecord&) {
  // The reconciler never freezes bindings.
  return std::unexpected(service::ExecutionError::Kind::BindingConflict);
}

platform::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, service::ExecutionError>>
FakeRuntimeFactory::restore(const service::WorkspaceRecord& record, const service::CredentialRecord& credential) {
  // Logged before the factory's own lock is taken, so the two mutexes are never held together
  // here. Restores that fail are logged as well.
  runtime_->note(FakeCall::Restore, record.spec.id);
  std::lock_guard lock(mutex_);
  restored_with_.push_back(credential);
  if (!restore_failures_.empty()) {
    service::ExecutionError error = std::move(restore_failures_.front());
    restore_failures_.pop_front();
    co_return std::unexpected(std::move(error));
  }
  // Every restore shares the same runtime, so its machine and remaining steps carry over from one
  // to the next.
  co_return std::shared_ptr<runtime::WorkspaceRuntime>(runtime_);
}

service::Classification FakeRuntimeFactory::classify(const runtime::WorkspaceRuntimeError& error) {
  std::lock_guard lock(mutex_);
  classified_.push_back(error);
  // Only errors of this kind are looked up, and the whole text must match. After
  // classify_text("disk full", "disk_full", true), that text gives "disk_full" and retryable; an
  // error without a rule gives "runtime_rejected" and not retryable.
  if (error.kind() == WorkspaceRuntimeError::Kind::Message) {
    auto it = rules_.find(error.text());
    if (it != rules_.end()) return service::Classification{it->second.code, it->second.retryable};
  }
  return service::Classification{"runtime_rejected", false};
}

}  // namespace calderix::testing

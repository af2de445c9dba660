// A scripted Workspace runtime and runtime factory for the reconciler's
// tests. The runtime simulates one machine (absent until provisioned,
// stopped, running) and records every call in order; a test can script the
// next answers of any operation, make a call wait until it is released, or
// make it hang until it is cancelled. Every wait honours cancellation.
//
// Not thread-safe: drive it from one single-threaded io_context.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/workspace_runtime.hpp"
#include "service/reconcile/runtime_factory.hpp"

namespace calderix::core {
template <class T>
class OneShot;
}  // namespace calderix::core

namespace calderix::testing {

enum class FakeCall : std::uint8_t {
  Restore,
  Inspect,
  ValidateRequest,
  Provision,
  Start,
  Configure,
  Readiness,
  Access,
  Stop,
  Remove,
  Resize,
};

std::string_view name_of(FakeCall call);
// "Restore, Inspect, ..." for readable test failures.
std::string describe(const std::vector<FakeCall>& calls);

class FakeWorkspaceRuntime : public runtime::WorkspaceRuntime {
 public:
  struct Record {
    FakeCall call;
    core::WorkspaceId workspace_id;
    // The call was waiting and its await was cancelled.
    bool cancelled = false;
  };

  FakeWorkspaceRuntime();
  ~FakeWorkspaceRuntime() override;

  // --- scripts; each applies to the next call of the operation ---------------

  // The next call fails with the error.
  void fail_next(FakeCall call, runtime::WorkspaceRuntimeError error);
  // The next call waits until `release` (then acts as usual) or until its
  // await is cancelled (then fails with "cancelled").
  void block_next(FakeCall call);
  // The next call waits until its await is cancelled.
  void hang_next(FakeCall call);
  // The next inspections answer these states in turn, whatever the machine.
  void answer_inspect(std::vector<runtime::MachineStatus> states);

  // --- the simulated machine -------------------------------------------------

  void set_machine(runtime::MachineStatus state) { machine_ = state; }
  runtime::MachineStatus machine() const { return machine_; }
  // Whether provision, start, stop and remove change the machine; when not,
  // they succeed without any visible effect.
  void set_effective(bool effective) { effective_ = effective; }
  void set_capabilities(core::WorkspaceCapabilities capabilities) { capabilities_ = capabilities; }
  void set_access(core::WorkspaceAccess access) { access_ = std::move(access); }

  // --- what happened ---------------------------------------------------------

  const std::vector<Record>& records() const { return records_; }
  std::vector<FakeCall> calls() const;
  void clear_records() { records_.clear(); }
  // True while a blocked or hanging call waits.
  bool waiting() const { return static_cast<bool>(gate_); }
  // Lets the waiting blocked call go on; false when none waits.
  bool release();

  // Records a call made through the factory.
  void note(FakeCall call, core::WorkspaceId id) { records_.push_back(Record{call, id, false}); }

  // --- runtime::WorkspaceRuntime ----------------------------------------------

  runtime::Task<runtime::WorkspaceResult<runtime::MachineStatus>> inspect(const core::Workspace& workspace) override;
  runtime::WorkspaceResult<void> validate_request(const core::Workspace& workspace,
                                                  const std::optional<core::ProjectSource>& source) override;
  runtime::Task<runtime::WorkspaceResult<void>> provision(const core::Workspace& workspace) override;
  runtime::Task<runtime::WorkspaceResult<void>> start(core::WorkspaceId id) override;
  runtime::Task<runtime::WorkspaceResult<void>> configure(const core::Workspace& workspace,
                                                          const std::optional<core::ProjectSource>& source) override;
  runtime::Task<runtime::WorkspaceResult<core::WorkspaceCapabilities>> readiness(core::WorkspaceId id) override;
  runtime::Task<runtime::WorkspaceResult<core::WorkspaceAccess>> access(core::WorkspaceId id) override;
  runtime::Task<runtime::WorkspaceResult<void>> stop(core::WorkspaceId id) override;
  runtime::Task<runtime::WorkspaceResult<void>> remove(core::WorkspaceId id) override;
  runtime::Task<runtime::WorkspaceResult<void>> resize(core::WorkspaceId id,
                                                       core::WorkspaceResources resources) override;

 private:
  struct Step {
    enum class Kind : std::uint8_t { Fail, Block, Hang } kind = Kind::Fail;
    std::optional<runtime::WorkspaceRuntimeError> error;
  };

  // Records the call and plays its scripted step: an error to answer, or
  // nothing when the call is to act as usual.
  runtime::Task<std::optional<runtime::WorkspaceRuntimeError>> enter(FakeCall call, core::WorkspaceId id);

  std::map<FakeCall, std::deque<Step>> steps_;
  std::deque<runtime::MachineStatus> inspect_answers_;
  std::vector<Record> records_;
  std::shared_ptr<core::OneShot<bool>> gate_;
  runtime::MachineStatus machine_ = runtime::MachineStatus::Absent;
  bool effective_ = true;
  bool releasable_ = false;
  core::WorkspaceCapabilities capabilities_;
  core::WorkspaceAccess access_;
};

// Restores the one fake runtime for every Workspace. Classifies runtime
// errors whose text was registered with `classify_text`; every other error
// is "runtime_rejected", not retryable.
class FakeRuntimeFactory : public service::RuntimeFactory {
 public:
  explicit FakeRuntimeFactory(std::shared_ptr<FakeWorkspaceRuntime> runtime) : runtime_(std::move(runtime)) {}

  // The next restore fails with the error.
  void fail_next_restore(service::ExecutionError error) { restore_failures_.push_back(std::move(error)); }
  void classify_text(std::string text, std::string code, bool retryable);

  // The credentials restore was given, in order.
  const std::vector<service::CredentialRecord>& restored_with() const { return restored_with_; }
  // The errors classify was asked about, in order.
  const std::vector<runtime::WorkspaceRuntimeError>& classified() const { return classified_; }
  void clear_records() {
    restored_with_.clear();
    classified_.clear();
  }

  std::expected<service::RuntimeBinding, service::ExecutionError> prepare(
      const service::WorkspaceSpec& spec, const service::CredentialRecord& credential) override;
  core::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, service::ExecutionError>> restore(
      const service::WorkspaceRecord& record, const service::CredentialRecord& credential) override;
  service::Classification classify(const runtime::WorkspaceRuntimeError& error) override;

 private:
  struct Rule {
    std::string code;
    bool retryable = false;
  };

  std::shared_ptr<FakeWorkspaceRuntime> runtime_;
  std::deque<service::ExecutionError> restore_failures_;
  std::map<std::string, Rule> rules_;
  std::vector<service::CredentialRecord> restored_with_;
  std::vector<runtime::WorkspaceRuntimeError> classified_;
};

}  // namespace calderix::testing

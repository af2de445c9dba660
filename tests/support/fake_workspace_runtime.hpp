// A scripted Workspace runtime and runtime factory for the reconciler's
// tests. The runtime simulates one machine (absent until provisioned,
// stopped, running) and records every call in order; a test can script the
// next answers of any operation, make a call wait until it is released, or
// make it hang until it is cancelled, or make it throw. Every wait honours
// cancellation. Safe to drive from several threads: every operation and
// accessor takes the fake's lock (never across a wait).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oneshot.hpp"
#include "runtime/workspace_runtime.hpp"
#include "service/reconcile/runtime_factory.hpp"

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
  // The next call throws an exception with the message, as a faulty backend
  // would.
  void throw_next(FakeCall call, std::string message);
  // The next inspections answer these states in turn, whatever the machine.
  void answer_inspect(std::vector<runtime::MachineState> states);

  // --- the simulated machine -------------------------------------------------

  void set_machine(runtime::MachineState state);
  runtime::MachineState machine() const;
  // Whether provision, start, stop and remove change the machine; when not,
  // they succeed without any visible effect.
  void set_effective(bool effective);
  void set_capabilities(core::WorkspaceCapabilities capabilities);
  void set_access(core::WorkspaceAccess access);

  // --- what happened ---------------------------------------------------------

  std::vector<Record> records() const;
  std::vector<FakeCall> calls() const;
  void clear_records();
  // True while a blocked or hanging call waits.
  bool waiting() const;
  // Lets the waiting blocked call go on; false when none waits.
  bool release();

  // Records a call made through the factory.
  void note(FakeCall call, core::WorkspaceId id);

  // --- runtime::WorkspaceRuntime ----------------------------------------------

  runtime::Task<runtime::WorkspaceResult<runtime::MachineState>> inspect(const core::Workspace& workspace) override;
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
    enum class Kind : std::uint8_t { Fail, Block, Hang, Throw } kind = Kind::Fail;
    std::optional<runtime::WorkspaceRuntimeError> error;
    std::string message;  // Throw
  };

  // Records the call and plays its scripted step: an error to answer, or
  // nothing when the call is to act as usual.
  runtime::Task<std::optional<runtime::WorkspaceRuntimeError>> enter(FakeCall call, core::WorkspaceId id);

  // Takes the next scripted step of the call, if any.
  std::optional<Step> next_step(FakeCall call);

  mutable std::mutex mutex_;
  std::map<FakeCall, std::deque<Step>> steps_;
  std::deque<runtime::MachineState> inspect_answers_;
  std::vector<Record> records_;
  std::shared_ptr<platform::OneShot<bool>> gate_;
  runtime::MachineState machine_ = runtime::MachineState::Absent;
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
  void fail_next_restore(service::ExecutionError error);
  void classify_text(std::string text, std::string code, bool retryable);

  // The credentials restore was given, in order.
  std::vector<service::CredentialRecord> restored_with() const;
  // The errors classify was asked about, in order.
  std::vector<runtime::WorkspaceRuntimeError> classified() const;
  void clear_records();

  std::expected<service::RuntimeBinding, service::ExecutionError> prepare(
      const service::WorkspaceSpec& spec, const service::CredentialRecord& credential) override;
  platform::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, service::ExecutionError>> restore(
      const service::WorkspaceRecord& record, const service::CredentialRecord& credential) override;
  service::Classification classify(const runtime::WorkspaceRuntimeError& error) override;

 private:
  struct Rule {
    std::string code;
    bool retryable = false;
  };

  std::shared_ptr<FakeWorkspaceRuntime> runtime_;
  mutable std::mutex mutex_;
  std::deque<service::ExecutionError> restore_failures_;
  std::map<std::string, Rule> rules_;
  std::vector<service::CredentialRecord> restored_with_;
  std::vector<runtime::WorkspaceRuntimeError> classified_;
};

}  // namespace calderix::testing

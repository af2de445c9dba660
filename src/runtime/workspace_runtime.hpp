// The contract between the Workspace reconciler and the backend that runs
// Workspace virtual machines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/boxed_error.hpp"
#include "core/error.hpp"
#include "core/source.hpp"
#include "core/workspace.hpp"
#include "platform/task.hpp"

namespace calderix::runtime {

using platform::Task;

// What the runtime saw of a Workspace's virtual machine.
enum class MachineState : std::uint8_t {
  Absent,    // no machine
  Stopped,
  Running,
  Transitioning,  // starting, stopping or otherwise between states; look again later
};

// The step during which a runtime error arose. The first eight follow the
// order of the store's OperationPhase (Observe .. Delete).
enum class RuntimeOperation : std::uint8_t {
  Inspect,
  Provision,
  Start,
  Configure,
  Readiness,
  Access,
  Stop,
  Delete,
  Resize,
};

class WorkspaceRuntimeError {
 public:
  enum class Kind : std::uint8_t {
    // The Workspace is not one this runtime can act on; carries its id only.
    NotConfigured,
    // configure, readiness or access asked of a runtime without a developer
    // environment profile.
    NoDevelopmentProfile,
    // An outcome described by a text.
    Message,
    // A failure of the backend itself; the backend's error is kept whole.
    Backend,
    // An error of the domain model.
    Core,
  };

  static WorkspaceRuntimeError not_configured(core::WorkspaceId id);
  static WorkspaceRuntimeError no_development_profile(core::WorkspaceId id, RuntimeOperation operation);
  static WorkspaceRuntimeError message(std::string text);
  static WorkspaceRuntimeError backend(platform::BoxedError error, RuntimeOperation operation);
  static WorkspaceRuntimeError core_error(core::CalderixError error);

  Kind kind() const { return kind_; }
  const core::WorkspaceId& workspace_id() const { return workspace_id_; }
  RuntimeOperation operation() const { return operation_; }
  const std::string& text() const { return text_; }
  const platform::BoxedError& backend_error() const { return backend_; }
  const std::optional<core::CalderixError>& calderix_error() const { return core_; }

  std::string describe() const;

 private:
  explicit WorkspaceRuntimeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  core::WorkspaceId workspace_id_;
  RuntimeOperation operation_ = RuntimeOperation::Inspect;
  std::string text_;
  platform::BoxedError backend_;
  std::optional<core::CalderixError> core_;
};

template <class T>
using WorkspaceResult = std::expected<T, WorkspaceRuntimeError>;

// One backend of Workspace virtual machines. Shared between tasks; every
// operation but validate_request is a coroutine. Arguments passed by reference
// must outlive the awaited operation.
class WorkspaceRuntime {
 public:
  virtual ~WorkspaceRuntime() = default;

  virtual Task<WorkspaceResult<MachineState>> inspect(const core::Workspace& workspace) = 0;
  virtual WorkspaceResult<void> validate_request(const core::Workspace& workspace,
                                                 const std::optional<core::ProjectSource>& source) = 0;
  virtual Task<WorkspaceResult<void>> provision(const core::Workspace& workspace) = 0;
  virtual Task<WorkspaceResult<void>> start(core::WorkspaceId id) = 0;
  virtual Task<WorkspaceResult<void>> configure(const core::Workspace& workspace,
                                                const std::optional<core::ProjectSource>& source) = 0;
  // Success means every readiness probe ran; the flags say what is ready.
  virtual Task<WorkspaceResult<core::WorkspaceCapabilities>> readiness(core::WorkspaceId id) = 0;
  virtual Task<WorkspaceResult<core::WorkspaceAccess>> access(core::WorkspaceId id) = 0;
  virtual Task<WorkspaceResult<void>> stop(core::WorkspaceId id) = 0;
  // An absent machine counts as deleted.
  virtual Task<WorkspaceResult<void>> remove(core::WorkspaceId id) = 0;
  virtual Task<WorkspaceResult<void>> resize(core::WorkspaceId id, core::WorkspaceResources resources) = 0;
};

}  // namespace calderix::runtime

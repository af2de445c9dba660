// How the engine reaches a Workspace's backend: it freezes the backend
// binding of a new Workspace and restores the runtime from it for every
// attempt.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/task.hpp"
#include "runtime/workspace_runtime.hpp"
#include "service/model/records.hpp"
#include "service/reconcile/execution_error.hpp"

namespace calderix::service {

class RuntimeFactory {
 public:
  virtual ~RuntimeFactory() = default;

  virtual std::expected<RuntimeBinding, ExecutionError> prepare(const WorkspaceSpec& spec,
                                                                const CredentialRecord& credential) = 0;
  virtual platform::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, ExecutionError>> restore(
      const WorkspaceRecord& record, const CredentialRecord& credential) = 0;
  // The failure code and retry flag of a runtime error; never fails.
  virtual Classification classify(const runtime::WorkspaceRuntimeError& error) = 0;
};

}  // namespace calderix::service

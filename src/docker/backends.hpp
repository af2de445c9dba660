// What the workers need of the Docker side: runtimes and the image builder,
// built anew for every use from a validated configuration document.
#pragma once

#include <expected>
#include <memory>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "docker/config.hpp"
#include "docker/error.hpp"
#include "runtime/backends.hpp"
#include "runtime/deployment.hpp"
#include "runtime/managed_service.hpp"

namespace calderix::docker {

template <class T>
using Connected = std::expected<std::shared_ptr<T>, DockerError>;

// The workers hand over the documents frozen into their items as they are
// stored; these backends read them as configuration documents and connect
// through the three typed operations below. A document that is not one of
// them is UnreadableDocument and reaches no connection; a connection that
// fails is Unavailable, carrying its DockerError.
class DockerBackends : public runtime::DeploymentBackends, public runtime::ManagedServiceBackends {
 public:
  platform::Task<runtime::Restored<runtime::DeploymentRuntime>> restore_deployment_runtime(
      const platform::json::Value& document) final;
  platform::Task<runtime::Restored<runtime::ApplicationBuilder>> restore_builder(
      const platform::json::Value& document) final;
  platform::Task<runtime::Restored<runtime::ManagedServiceRuntime>> restore_service_runtime(
      const platform::json::Value& document) final;

  // Each validates its document first, then connects to the Docker daemon.
  virtual platform::Task<Connected<runtime::DeploymentRuntime>> deployment_runtime(const RuntimeConfig& config) = 0;
  virtual platform::Task<Connected<runtime::ApplicationBuilder>> builder(const BuilderConfig& config) = 0;
  virtual platform::Task<Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(
      const RuntimeConfig& config) = 0;
};

// The backends of a serving node: the Deployment and managed-Service
// runtimes on the Docker Engine each runtime document names, and the node's
// BuildKit image builder with the state directory its document names.
class EngineBackends final : public DockerBackends {
 public:
  platform::Task<Connected<runtime::DeploymentRuntime>> deployment_runtime(const RuntimeConfig& config) override;
  platform::Task<Connected<runtime::ApplicationBuilder>> builder(const BuilderConfig& config) override;
  platform::Task<Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(const RuntimeConfig& config) override;
};

}  // namespace calderix::docker

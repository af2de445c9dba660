// What the workers need of the Docker side: runtimes and the image builder,
// built anew for every use from a validated configuration document.
#pragma once

#include <expected>
#include <memory>

#include "platform/task.hpp"
#include "docker/config.hpp"
#include "docker/error.hpp"
#include "runtime/deployment.hpp"
#include "runtime/managed_service.hpp"

namespace calderix::docker {

template <class T>
using Connected = std::expected<std::shared_ptr<T>, DockerError>;

class DockerBackends {
 public:
  virtual ~DockerBackends() = default;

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

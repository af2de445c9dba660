// What the workers need of the Docker side: runtimes and the image builder,
// built anew for every use from a validated configuration document.
#pragma once

#include <expected>
#include <memory>

#include "core/task.hpp"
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
  virtual core::Task<Connected<runtime::DeploymentRuntime>> deployment_runtime(const RuntimeConfig& config) = 0;
  virtual core::Task<Connected<runtime::ApplicationBuilder>> builder(const BuilderConfig& config) = 0;
  virtual core::Task<Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(
      const RuntimeConfig& config) = 0;
};

}  // namespace calderix::docker

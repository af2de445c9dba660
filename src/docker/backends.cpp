#include "docker/backends.hpp"

#include <memory>
#include <utility>

#include "docker/deployment_runtime.hpp"

namespace calderix::docker {

namespace {

// Until the managed-Service runtime is built on the Engine client, its
// document is checked and every connection then fails as the Docker daemon
// being out of reach.
template <class T>
Connected<T> unconnected(std::expected<void, DockerError> valid) {
  if (!valid) return std::unexpected(std::move(valid.error()));
  return std::unexpected(DockerError::docker("runtime connect", core::box_message("no Docker Engine client in this build")));
}

}  // namespace

core::Task<Connected<runtime::DeploymentRuntime>> EngineBackends::deployment_runtime(const RuntimeConfig& config) {
  auto created = DockerDeploymentRuntime::create(config);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::make_shared<DockerDeploymentRuntime>(std::move(*created));
}

core::Task<Connected<runtime::ApplicationBuilder>> EngineBackends::builder(const BuilderConfig& config) {
  if (auto valid = config.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::unexpected(
      DockerError::docker("builder connect", core::box_message("no image builder in this build")));
}

core::Task<Connected<runtime::ManagedServiceRuntime>> EngineBackends::managed_service_runtime(
    const RuntimeConfig& config) {
  co_return unconnected<runtime::ManagedServiceRuntime>(config.validate());
}

}  // namespace calderix::docker

#include "docker/backends.hpp"

#include <memory>
#include <utility>

#include "docker/builder.hpp"
#include "docker/deployment_runtime.hpp"
#include "docker/service_runtime.hpp"

namespace calderix::docker {

platform::Task<Connected<runtime::DeploymentRuntime>> EngineBackends::deployment_runtime(const RuntimeConfig& config) {
  auto created = DockerDeploymentRuntime::create(config);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::make_shared<DockerDeploymentRuntime>(std::move(*created));
}

platform::Task<Connected<runtime::ApplicationBuilder>> EngineBackends::builder(const BuilderConfig& config) {
  auto creating = build::BuildKitBuilder::create(config);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::shared_ptr<runtime::ApplicationBuilder>(std::move(*created));
}

platform::Task<Connected<runtime::ManagedServiceRuntime>> EngineBackends::managed_service_runtime(
    const RuntimeConfig& config) {
  auto connecting = DockerManagedServiceRuntime::connect(config);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::shared_ptr<runtime::ManagedServiceRuntime>(std::move(*connected));
}

}  // namespace calderix::docker

#include "calderixd/application.hpp"

#include "service/reconcile/reconciler.hpp"
#include "store/worker.hpp"

namespace calderix::daemon {

core::Task<std::expected<std::shared_ptr<Application>, service::ExecutionError>> Application::open_with_deployment(
    std::filesystem::path, std::shared_ptr<service::RuntimeFactory>, std::optional<service::DeploymentBinding>) {
  // Not assembled yet in this build.
  co_return std::unexpected(service::ExecutionError(service::ExecutionError::Kind::Store));
}

core::Task<std::expected<void, service::ExecutionError>> Application::run_worker(core::StopReceiver stop) const {
  service::Reconciler reconciler(boot_id, store, runtime_factory, freshness, clock);
  auto running = reconciler.run(std::move(stop));
  co_return co_await std::move(running);
}

}  // namespace calderix::daemon

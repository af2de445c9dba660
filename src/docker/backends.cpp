/*
 * Turns stored JSON configuration documents into connected Docker runtimes and image builders.
 * Each restore operation decodes its document, passes the typed configuration to the matching
 * virtual operation and translates the outcome, so callers can tell a bad document from a failed
 * connection. EngineBackends supplies the virtual operations by calling the create or connect
 * function of the concrete class and returning it as its interface. No state is kept between
 * calls.
 */
#include "docker/backends.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "platform/try.hpp"
#include "docker/builder.hpp"
#include "docker/deployment_runtime.hpp"
#include "docker/service_runtime.hpp"

namespace calderix::docker {

namespace {

using runtime::RestoreError;
using runtime::Restored;

// The overload of read is chosen by Config. When it fails, the partly filled config is dropped
// with its status, and the caller sees only that there is no value.
template <class Config>
std::optional<Config> decode(const platform::json::Value& document) {
  Config config;
  if (!read(document, config)) return std::nullopt;
  return config;
}

// Takes the result by value so that either the error or the pointer can be moved out of it.
template <class T>
Restored<T> restored(Connected<T> connected) {
  if (!connected) return std::unexpected(RestoreError::unavailable(std::make_shared<DockerError>(std::move(connected.error()))));
  return std::move(*connected);
}

}  // namespace

platform::Task<Restored<runtime::DeploymentRuntime>> DockerBackends::restore_deployment_runtime(
    const platform::json::Value& document) {
  const auto config = decode<RuntimeConfig>(document);
  if (!config) co_return std::unexpected(RestoreError::unreadable_document());
  // The configuration is passed by reference and lives in this coroutine's frame, which stays
  // alive until the await below has finished.
  auto connecting = deployment_runtime(*config);
  auto connected = co_await std::move(connecting);
  co_return restored(std::move(connected));
}

platform::Task<Restored<runtime::ApplicationBuilder>> DockerBackends::restore_builder(
    const platform::json::Value& document) {
  const auto config = decode<BuilderConfig>(document);
  if (!config) co_return std::unexpected(RestoreError::unreadable_document());
  auto connecting = builder(*config);
  auto connected = co_await std::move(connecting);
  co_return restored(std::move(connected));
}

platform::Task<Restored<runtime::ManagedServiceRuntime>> DockerBackends::restore_service_runtime(
    const platform::json::Value& document) {
  const auto config = decode<RuntimeConfig>(document);
  if (!config) co_return std::unexpected(RestoreError::unreadable_document());
  auto connecting = managed_service_runtime(*config);
  auto connected = co_await std::move(connecting);
  co_return restored(std::move(connected));
}

platform::Task<Connected<runtime::DeploymentRuntime>> EngineBackends::deployment_runtime(const RuntimeConfig& config) {
  // This create yields the runtime itself and is not awaited, unlike the other two, so the object
  // is moved into shared ownership here.
  CALDERIX_CO_TRY(created, DockerDeploymentRuntime::create(config));
  co_return std::make_shared<DockerDeploymentRuntime>(std::move(created));
}

platform::Task<Connected<runtime::ApplicationBuilder>> EngineBackends::builder(const BuilderConfig& config) {
  auto creating = build::BuildKitBuilder::create(config);
  CALDERIX_CO_TRY(created, co_await std::move(creating));
  co_return std::shared_ptr<runtime::ApplicationBuilder>(std::move(created));
}

platform::Task<Connected<runtime::ManagedServiceRuntime>> EngineBackends::managed_service_runtime(
    const RuntimeConfig& config) {
  auto connecting = DockerManagedServiceRuntime::connect(config);
  CALDERIX_CO_TRY(connected, co_await std::move(connecting));
  co_return std::shared_ptr<runtime::ManagedServiceRuntime>(std::move(connected));
}

}  // namespace calderix::docker

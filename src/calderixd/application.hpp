// The Application: the one shared service object of a serving daemon, handed
// to the API, the browser UI, the socket server and the background task. It
// is made once per start and never changed in place; what changes inside it
// (the freshness map, the credentials and device-key files) carries its own
// lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "api/devices.hpp"
#include "calderixd/credentials.hpp"
#include "platform/json.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"
#include "service/model/ids.hpp"
#include "service/model/records.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/reconcile/runtime_factory.hpp"
#include "store/database.hpp"

namespace calderix::store {
class SqliteStore;
}
namespace calderix::docker {
class DockerBackends;
}
namespace calderix::service {
class DeploymentWorker;
class ManagedServiceWorker;
}  // namespace calderix::service

namespace calderix::daemon {

struct Application {
  std::shared_ptr<store::SqliteStore> store;
  std::shared_ptr<service::RuntimeFactory> runtime_factory;
  Credentials credentials;
  api::DeviceRegistry devices;
  std::shared_ptr<service::Freshness> freshness;
  // The four Docker members are all present or all absent.
  std::shared_ptr<service::DeploymentWorker> deployment_worker;
  std::optional<service::DeploymentBinding> deployment_binding;
  std::shared_ptr<service::ManagedServiceWorker> managed_service_worker;
  std::optional<platform::json::Value> runtime_document;
  service::Clock clock;
  service::BootId boot_id;

  // The store of the state directory (which must be absolute), opened with
  // `options`: with `require_existing`, a missing or empty database is
  // refused (the store's Corrupt error labelled "missing database") instead
  // of made anew. The first step of a start; `assemble` is the rest.
  static platform::Task<std::expected<std::shared_ptr<store::SqliteStore>, service::ExecutionError>> open_store(
      std::filesystem::path state_dir, store::OpenOptions options);

  // The Application on a store its caller opened and closes (the store stays
  // open whatever the outcome): starts a new epoch and re-queues interrupted
  // Deployment, volume-deletion and managed-Service work, all in one
  // transaction, so that a refusal for what it reads writes nothing. With a
  // binding, the workers run on `backends`, by default the Docker Engine's.
  static platform::Task<std::expected<std::shared_ptr<Application>, service::ExecutionError>> assemble(
      std::filesystem::path state_dir, std::shared_ptr<store::SqliteStore> store,
      std::shared_ptr<service::RuntimeFactory> runtime_factory, std::optional<service::DeploymentBinding> binding,
      std::shared_ptr<docker::DockerBackends> backends = nullptr);

  // The background task's body: the Workspace reconciler, and beside it the
  // Deployment and managed-Service workers when the Docker backend is
  // configured, until the stop flag rises or one of them fails.
  platform::Task<std::expected<void, service::ExecutionError>> run_worker(platform::StopReceiver stop) const;
};

// How long a store is given to close when the start or `init` that opened
// it ends without the serving daemon's ordered stop: as long as that stop
// gives it.
inline constexpr std::chrono::seconds store_close_limit{6};

// Closes the store as `mode` says (by default in order: its write-ahead log
// folded back into the database file) and releases its lock, waiting for it
// at most `store_close_limit`; false when it did not close in time. A store
// whose thread has ended is closed: the thread closes the database before
// it ends.
platform::Task<bool> close_store(std::shared_ptr<store::SqliteStore> store,
                                 store::CloseMode mode = store::CloseMode::Checkpoint);

}  // namespace calderix::daemon

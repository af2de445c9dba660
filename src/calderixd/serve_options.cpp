/*
 * Fills the gaps in the serve options from a bound daemon and leaves whatever the caller supplied
 * untouched. Serving calls this in its constructor, before it starts the background task or
 * accepts a connection. The background and shutdown closures share ownership of the Application,
 * and the coroutines they start hold a share of their own.
 */
#include "calderixd/serve_options.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

#include "api/browser.hpp"
#include "api/router.hpp"
#include "calderixd/listeners.hpp"
#include "store/worker.hpp"

namespace calderix::daemon {

namespace {

platform::Task<std::expected<void, service::ExecutionError>> run_worker_of(std::shared_ptr<Application> application,
                                                                       platform::StopReceiver stop) {
  auto running = application->run_worker(std::move(stop));
  co_return co_await std::move(running);
}

// Works without a store too: the schema version is then 0 and ensure_credential stays empty.
api::ApiContext api_context(const Application& application) {
  api::ApiContext context;
  context.store = application.store;
  context.schema_version = application.store ? application.store->info().user_version : 0;
  context.clock = application.clock;
  context.boot_id = application.boot_id;
  context.freshness = application.freshness;
  context.runtime_factory = application.runtime_factory;
  context.devices = application.devices;
  context.deployment_binding = application.deployment_binding;
  context.managed_service_binding = application.runtime_document;
  context.deployment_worker = application.deployment_worker;
  if (application.store) {
    std::shared_ptr<service::StateRepository> store = application.store;
    // The closure holds its own credentials, store pointer and clock, so it stays usable after the
    // local variables here are gone.
    context.ensure_credential = [credentials = application.credentials, store, clock = application.clock] {
      return credentials.ensure(*store, clock);
    };
  }
  return context;
}

// The parameter is taken by value and lives in the coroutine frame, so the Application outlasts
// the awaited shutdown even if the calling closure is destroyed.
platform::Task<service::Status> shut_store_down(std::shared_ptr<Application> application) {
  auto shutting = application->store->shutdown();
  co_return co_await std::move(shutting);
}

}  // namespace

void complete_options(ServeOptions& options, const Daemon::Impl& daemon) {
  auto application = daemon.application;
  // Each listener has its own API router and with it its own request
  // permits. Both serve the UI's documents; only the browser listener has
  // the session routes, and its guard stands before its "/ui/api".
  if (!options.unix_router) options.unix_router = api::static_router(api::router(api_context(*application)));
  if (!options.browser_router) {
    options.browser_router =
        api::browser_router(api::api_router(api_context(*application)), *daemon.sessions, daemon.origin);
  }
  if (!options.background) {
    options.background = [application](platform::StopReceiver stop) {
      return run_worker_of(application, std::move(stop));
    };
  }
  if (!options.store_shutdown) {
    // Only wraps the call: the store is not touched until the closure is invoked.
    options.store_shutdown = [application] { return shut_store_down(application); };
  }
  // The daemon never changes its user: read once, not for every connection.
  if (!options.effective_uid) options.effective_uid = [uid = ::geteuid()] { return uid; };
}

}  // namespace calderix::daemon

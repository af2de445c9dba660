#include "calderixd/application.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "docker/backends.hpp"
#include "platform/within.hpp"
#include "service/reconcile/deployment.hpp"
#include "service/reconcile/loop.hpp"
#include "service/reconcile/managed_service.hpp"
#include "service/reconcile/reconciler.hpp"
#include "store/worker.hpp"

namespace calderix::daemon {

namespace {

using service::ExecutionError;
using service::RepositoryError;
using WorkResult = std::expected<void, ExecutionError>;

// The three loops, each holding what it runs on for as long as it runs.
platform::Task<WorkResult> reconcile(std::shared_ptr<service::Reconciler> reconciler, platform::StopReceiver stop) {
  auto running = reconciler->run(std::move(stop));
  co_return co_await std::move(running);
}
platform::Task<WorkResult> deploy(std::shared_ptr<service::DeploymentWorker> worker, platform::StopReceiver stop) {
  auto running = worker->run(std::move(stop));
  co_return co_await std::move(running);
}
platform::Task<WorkResult> serve_services(std::shared_ptr<service::ManagedServiceWorker> worker,
                                      platform::StopReceiver stop) {
  auto running = worker->run(std::move(stop));
  co_return co_await std::move(running);
}

// Loops run side by side until all have ended with success or one has
// failed. Everything here is touched only on the join's strand: the loops'
// completions, and the cancellations sent to the loops (a cancellation
// signal must be emitted where its coroutine runs).
struct LoopJoin {
  explicit LoopJoin(std::size_t loops) : signals(loops), running(loops, true), remaining(loops) {}

  std::vector<boost::asio::cancellation_signal> signals;
  std::vector<bool> running;
  std::size_t remaining;
  bool decided_already = false;
  bool cancelled = false;
  WorkResult outcome;
  // Raised once the outcome is known, and once every loop has ended.
  platform::StopSender decided;
  platform::StopSender ended;

  // Each loop is cancelled once at most: the spawn hands a cancellation on
  // to the loop's own strand later, and a second one could reach a loop
  // that the first has already ended.
  void cancel_running() {
    if (cancelled) return;
    cancelled = true;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (running[i]) signals[i].emit(boost::asio::cancellation_type::terminal);
    }
  }

  void decide(WorkResult result) {
    if (decided_already) return;
    decided_already = true;
    outcome = std::move(result);
    // The first error ends the join at once: the other loops are dropped
    // where they stand, an attempt in flight abandoned without write-back.
    cancel_running();
    decided.send(true);
  }

  void finished(std::size_t loop, std::exception_ptr raised, WorkResult result) {
    running[loop] = false;
    --remaining;
    if (raised) {
      // A loop guards its attempts, so only a fault of the loop itself gets
      // here; it ends the work as a failed loop would.
      decide(std::unexpected(ExecutionError(ExecutionError::Kind::AttemptFailed)));
    } else if (!result) {
      decide(std::move(result));
    } else if (remaining == 0) {
      decide(WorkResult{});
    }
    if (remaining == 0) ended.send(true);
  }
};

// Waits until the flag is true; a cancellation of the caller does not end
// this wait (the loops it waits for end promptly once cancelled).
platform::Task<void> await_flag(platform::StopReceiver flag) {
  while (!flag.value()) {
    auto changing = flag.changed();
    co_await std::move(changing);
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
}

platform::Task<WorkResult> join(std::vector<std::function<platform::Task<WorkResult>()>> loops) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  auto state = std::make_shared<LoopJoin>(loops.size());
  auto decided = state->decided.subscribe();
  auto ended = state->ended.subscribe();
  // Started from the strand, so that no completion can reach the state
  // before every loop is started.
  boost::asio::post(strand, [state, strand, loops = std::move(loops)]() mutable {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      auto loop = loops[i]();
      boost::asio::co_spawn(strand, std::move(loop),
                            boost::asio::bind_cancellation_slot(
                                state->signals[i].slot(), [state, i](std::exception_ptr raised, WorkResult result) {
                                  state->finished(i, std::move(raised), std::move(result));
                                }));
    }
  });

  bool cancelled = false;
  while (!decided.value()) {
    auto deciding = decided.changed();
    co_await std::move(deciding);
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    // Dropped by the daemon's stop: the loops go with it, and this task
    // ends only once they have.
    co_await boost::asio::this_coro::reset_cancellation_state();
    boost::asio::post(strand, [state] { state->cancel_running(); });
  }
  auto ending = await_flag(std::move(ended));
  co_await std::move(ending);
  WorkResult outcome = std::move(state->outcome);
  // The state holds the loops' spawns (their executors among them), which
  // the strand has touched all along: it is let go there too, before this
  // task ends.
  platform::StopSender released;
  auto release_seen = released.subscribe();
  boost::asio::post(strand, [last = std::move(state), done = std::move(released)]() mutable {
    last.reset();
    done.send(true);
  });
  auto releasing = await_flag(std::move(release_seen));
  co_await std::move(releasing);
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return outcome;
}

}  // namespace

platform::Task<std::expected<std::shared_ptr<store::SqliteStore>, ExecutionError>> Application::open_store(
    std::filesystem::path state_dir, store::OpenOptions options) {
  using Failed = std::unexpected<ExecutionError>;
  if (!state_dir.is_absolute()) {
    co_return Failed(ExecutionError::store(RepositoryError::invalid_request("absolute state directory")));
  }
  auto opening = store::SqliteStore::open(std::move(state_dir), std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened) co_return Failed(ExecutionError::store(std::move(opened.error())));
  co_return std::move(*opened);
}

platform::Task<std::expected<std::shared_ptr<Application>, ExecutionError>> Application::assemble(
    std::filesystem::path state_dir, std::shared_ptr<store::SqliteStore> store,
    std::shared_ptr<service::RuntimeFactory> runtime_factory, std::optional<service::DeploymentBinding> binding,
    std::shared_ptr<docker::DockerBackends> backends) {
  using Failed = std::unexpected<ExecutionError>;
  const service::BootId boot_id = service::BootId::generate();
  auto clock = service::Clock::create();
  if (!clock) co_return Failed(ExecutionError::store(std::move(clock.error())));

  // A new epoch fences off work claimed before this start; interrupted
  // Deployment, volume-deletion and Service work goes back to the queue, and
  // the work whose last attempt was interrupted is given up, told as its
  // loop tells any work given up. One transaction: a start refused for what
  // one of them reads has written nothing.
  const std::int64_t now_ms = clock->now_ms();
  std::vector<service::Command> commands;
  commands.emplace_back(service::Command::StartEpoch{boot_id, now_ms});
  commands.emplace_back(service::Command::RecoverDeploymentWork{now_ms});
  commands.emplace_back(service::Command::RecoverManagedServiceWork{now_ms});
  auto sending = store->execute_all(std::move(commands));
  auto replied = co_await std::move(sending);
  if (!replied) co_return Failed(ExecutionError::store(std::move(replied.error())));
  for (const service::Reply& reply : *replied) {
    if (const auto* recovered = reply.get<service::Reply::Recovered>()) service::log_given_up(recovered->given_up);
  }

  auto application = std::make_shared<Application>(Application{
      .store = store,
      .runtime_factory = std::move(runtime_factory),
      .credentials = Credentials(state_dir),
      .devices = api::DeviceRegistry(state_dir),
      .freshness = std::make_shared<service::Freshness>(),
      .deployment_worker = nullptr,
      .deployment_binding = std::nullopt,
      .managed_service_worker = nullptr,
      .runtime_document = std::nullopt,
      .clock = *clock,
      .boot_id = boot_id,
  });
  if (binding) {
    if (!backends) backends = std::make_shared<docker::EngineBackends>();
    application->deployment_worker = std::make_shared<service::DeploymentWorker>(store, backends, *clock);
    application->managed_service_worker = std::make_shared<service::ManagedServiceWorker>(store, backends, *clock);
    application->runtime_document = binding->runtime;
    application->deployment_binding = std::move(binding);
  }
  co_return application;
}

platform::Task<std::expected<void, ExecutionError>> Application::run_worker(platform::StopReceiver stop) const {
  auto reconciler = std::make_shared<service::Reconciler>(boot_id, store, runtime_factory, freshness, clock);
  if (!deployment_worker) {
    auto alone = reconcile(std::move(reconciler), std::move(stop));
    co_return co_await std::move(alone);
  }
  std::vector<std::function<platform::Task<WorkResult>()>> loops;
  loops.emplace_back([reconciler, stop] { return reconcile(reconciler, stop); });
  loops.emplace_back([worker = deployment_worker, stop] { return deploy(worker, stop); });
  if (managed_service_worker) {
    loops.emplace_back([worker = managed_service_worker, stop] { return serve_services(worker, stop); });
  }
  auto joined = join(std::move(loops));
  co_return co_await std::move(joined);
}

platform::Task<bool> close_store(std::shared_ptr<store::SqliteStore> store, store::CloseMode mode) {
  auto asking = store->shutdown(mode);
  auto closing = platform::within(std::move(asking), store_close_limit);
  auto closed = co_await std::move(closing);
  store.reset();
  if (!closed) co_return false;
  co_return *closed || closed->error().kind() == RepositoryError::Kind::StoreUnavailable;
}

}  // namespace calderix::daemon

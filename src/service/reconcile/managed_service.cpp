#include "service/reconcile/managed_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

#include "core/log.hpp"
#include "docker/config.hpp"
#include "service/reconcile/loop.hpp"

namespace calderix::service {

namespace log = core::log;
using core::ManagedServiceFailureKind;
using core::ManagedServiceState;
using runtime::ManagedServiceObservation;
using runtime::ManagedServiceRuntimeError;

namespace {

using State = ManagedServiceState;
using Result = runtime::ManagedServiceResult<State>;
using Seen = ManagedServiceObservation::State;

// Stages of the failures the attempt reports itself.
constexpr std::uint8_t stage_connect = 1;
constexpr std::uint8_t stage_stop_confirmation = 3;
constexpr std::uint8_t stage_health_confirmation = 5;

std::unexpected<ManagedServiceRuntimeError> fault(ManagedServiceRuntimeError error) {
  return std::unexpected(std::move(error));
}

}  // namespace

ManagedServiceFailure classify(const ManagedServiceRuntimeError& error) {
  using Kind = ManagedServiceFailureKind;
  switch (error.kind()) {
    case ManagedServiceRuntimeError::Kind::InvalidRequest:
      return {"service_configuration_invalid", false, Kind::InvalidConfiguration};
    case ManagedServiceRuntimeError::Kind::OwnershipConflict:
      return {"service_ownership_conflict", false, Kind::OwnershipConflict};
    case ManagedServiceRuntimeError::Kind::NotFound:
      // The container vanished after it was made; making it again may work.
      return {"service_runtime_missing", true, Kind::BackendUnavailable};
    case ManagedServiceRuntimeError::Kind::Failed:
      break;
  }
  switch (error.failure_kind()) {
    case Kind::BackendUnavailable:
      return {"service_backend_unavailable", true, Kind::BackendUnavailable};
    case Kind::Timeout:
      return {"service_operation_timeout", true, Kind::Timeout};
    case Kind::OwnershipConflict:
      return {"service_ownership_conflict", false, Kind::OwnershipConflict};
    case Kind::InvalidConfiguration:
      return {"service_configuration_invalid", false, Kind::InvalidConfiguration};
    case Kind::HealthCheckFailed:
      return {"service_health_check_failed", true, Kind::HealthCheckFailed};
  }
  return {"service_backend_unavailable", true, Kind::BackendUnavailable};
}

std::optional<std::chrono::milliseconds> managed_service_retry_delay(std::uint8_t attempt_count) {
  if (attempt_count >= 8) return std::nullopt;
  return retry_delay(attempt_count);
}

ManagedServiceWorker::ManagedServiceWorker(std::shared_ptr<StateRepository> repository,
                                           std::shared_ptr<docker::DockerBackends> backends, Clock clock,
                                           ManagedServiceLimits limits)
    : repository_(std::move(repository)), backends_(std::move(backends)), clock_(clock), limits_(limits) {}

core::Task<std::expected<void, ExecutionError>> ManagedServiceWorker::run(core::StopReceiver stop) {
  Pass pass = [this]() { return run_once(); };
  auto loop = run_loop(std::move(stop), limits_.idle, std::move(pass));
  co_return co_await std::move(loop);
}

core::Task<std::expected<bool, ExecutionError>> ManagedServiceWorker::run_once() {
  Command claim_command = Command::ClaimManagedServiceWork{clock_.now_ms()};
  auto reply = co_await repository_->execute(std::move(claim_command));
  // Store errors keep their kind, so that the loop can tell a momentary
  // overload (a pause) from a store that is gone (the end).
  if (!reply) co_return std::unexpected(ExecutionError::store(std::move(reply.error())));
  auto* answer = reply->get<Reply::ManagedServiceClaim>();
  if (!answer) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  if (!answer->claim) co_return false;

  const ManagedServiceRecord record = std::move(*answer->claim->service);
  const std::uint8_t attempt_count = answer->claim->attempt_count;
  log::info(managed_service_target, "managed service reconciliation started",
            {log::field("service_id", record.id), log::field("project_id", record.project_id),
             log::field("generation", record.generation.value()), log::field("attempt", attempt_count)});

  auto attempt = attempt_within_limit(record);
  // When the whole loop is cancelled instead (the daemon drops its
  // background work), the next await raises the abort: nothing of the
  // cut-short attempt is written, and its item stays running for the
  // recovery of the next start.
  auto outcome = co_await std::move(attempt);

  if (!outcome) {
    // Abandoned at the limit: always offered again shortly, whatever the
    // attempt count; the store itself gives up on the eighth.
    const std::int64_t now = clock_.now_ms();
    const std::int64_t next = add_saturating(now, limits_.expiry_retry.count());
    Command failed = Command::FailManagedServiceWork{next, Failure{"service_operation_timeout"}, record.id,
                                                     record.generation, now, ManagedServiceFailureKind::Timeout};
    auto written = co_await write_back(std::move(failed));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return true;
  }

  if (*outcome) {
    Command completed =
        Command::CompleteManagedServiceWork{record.id, record.generation, clock_.now_ms(), **outcome};
    auto written = co_await write_back(std::move(completed));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return true;
  }

  // The source error of a failure is neither stored nor logged: it may carry
  // whatever the backend answered.
  const ManagedServiceFailure failure = classify(outcome->error());
  const std::int64_t now = clock_.now_ms();
  std::optional<std::int64_t> next;
  if (failure.retryable) {
    if (auto delay = managed_service_retry_delay(attempt_count)) {
      next = add_saturating(now, delay->count());
    }
  }
  Command failed = Command::FailManagedServiceWork{
      next, Failure{std::string(failure.code)}, record.id, record.generation, now, failure.kind};
  auto written = co_await write_back(std::move(failed));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The flag is the classification's, not whether a retry was scheduled: an
  // eighth failure of a passing kind still reads as retryable.
  log::warn(managed_service_target, "managed service reconciliation failed",
            {log::field("service_id", record.id), log::field("project_id", record.project_id),
             log::field("generation", record.generation.value()), log::field("code", failure.code),
             log::field("retryable", failure.retryable)});
  co_return true;
}

core::Task<std::optional<Result>> ManagedServiceWorker::attempt_within_limit(
    const ManagedServiceRecord& record) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limits_.attempt);
  auto work = reconcile(record);
  auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // The loser is cancelled and awaited: an attempt past the limit is
  // abandoned before the outcome is written.
  auto first = co_await (std::move(work) || std::move(wait));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

core::Task<std::expected<void, ExecutionError>> ManagedServiceWorker::write_back(Command command) {
  auto sent = service::write_back(*repository_, command, limits_.idle);
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(ExecutionError::store(std::move(reply.error())));
  co_return std::expected<void, ExecutionError>{};
}

core::Task<Result> ManagedServiceWorker::reconcile(const ManagedServiceRecord& record) {
  // Preparation: everything is checked before the Docker daemon is reached.
  if (auto valid = record.config.validate(); !valid) {
    co_return fault(ManagedServiceRuntimeError::invalid_request(valid.error()));
  }
  if (!record.credentials.validate(record.config.kind)) {
    co_return fault(ManagedServiceRuntimeError::invalid_request("managed service credentials"));
  }
  auto secret = runtime::ServiceSecret::create(record.credentials.password);
  if (!secret) co_return fault(ManagedServiceRuntimeError::invalid_request(secret.error()));
  const runtime::ManagedServiceRequest request{record.id,
                                               record.project_id,
                                               record.config,
                                               record.credentials.database,
                                               record.credentials.username,
                                               std::move(*secret)};
  docker::RuntimeConfig config;
  if (!docker::read(record.runtime, config)) {
    co_return fault(ManagedServiceRuntimeError::invalid_request("managed service runtime binding"));
  }
  auto connecting = backends_->managed_service_runtime(config);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return fault(ManagedServiceRuntimeError::failed(record.id, stage_connect,
                                                       ManagedServiceFailureKind::BackendUnavailable,
                                                       std::make_shared<docker::DockerError>(connected.error())));
  }
  const std::shared_ptr<runtime::ManagedServiceRuntime> containers = std::move(*connected);

  switch (record.desired_state) {
    case core::ManagedServiceDesiredState::Deleted: {
      auto call = containers->remove(request);
      auto removed = co_await std::move(call);
      if (!removed) co_return fault(std::move(removed.error()));
      co_return State::Deleted;
    }

    case core::ManagedServiceDesiredState::Stopped: {
      auto call = containers->stop(request);
      auto stopped = co_await std::move(call);
      if (!stopped) co_return fault(std::move(stopped.error()));
      auto look = containers->inspect(request);
      auto seen = co_await std::move(look);
      if (!seen) co_return fault(std::move(seen.error()));
      if (seen->state == Seen::Running) {
        co_return fault(ManagedServiceRuntimeError::failed(record.id, stage_stop_confirmation,
                                                           ManagedServiceFailureKind::BackendUnavailable, nullptr));
      }
      co_return State::Stopped;
    }

    case core::ManagedServiceDesiredState::Running:
      break;
  }

  auto look = containers->inspect(request);
  auto seen = co_await std::move(look);
  if (!seen) co_return fault(std::move(seen.error()));
  if (seen->state == Seen::Absent) {
    auto call = containers->provision(request);
    auto provisioned = co_await std::move(call);
    if (!provisioned) co_return fault(std::move(provisioned.error()));
  }

  auto look_again = containers->inspect(request);
  auto present = co_await std::move(look_again);
  if (!present) co_return fault(std::move(present.error()));
  if (present->state == Seen::Absent) co_return fault(ManagedServiceRuntimeError::not_found(record.id));
  if (present->state == Seen::Stopped) {
    auto call = containers->start(request);
    auto started = co_await std::move(call);
    if (!started) co_return fault(std::move(started.error()));
  }

  auto check = containers->health_check(request);
  auto healthy = co_await std::move(check);
  if (!healthy) co_return fault(std::move(healthy.error()));

  auto confirm = containers->inspect(request);
  auto last = co_await std::move(confirm);
  if (!last) co_return fault(std::move(last.error()));
  if (last->state != Seen::Running || !last->healthy) {
    co_return fault(ManagedServiceRuntimeError::failed(record.id, stage_health_confirmation,
                                                       ManagedServiceFailureKind::HealthCheckFailed, nullptr));
  }
  co_return State::Ready;
}

}  // namespace calderix::service

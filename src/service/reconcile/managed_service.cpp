/*
 * Claims due managed services from the state store one per pass, brings the containers of each to
 * its desired state, and writes what came of it back to the store. The shared loop calls run_once,
 * which claims an item, runs reconcile against the attempt's time limit, and hands the result,
 * expiry or exception to write_outcome. Writes carry the generation that was claimed, so an
 * outcome is tied to the configuration it was made from. One outage account serves both the loop
 * and the write-backs, so their pauses grow together and end with one event.
 */
#include "service/reconcile/managed_service.hpp"

#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/try.hpp"
#include "service/reconcile/failure_text.hpp"
#include "service/reconcile/loop.hpp"

namespace calderix::service {

namespace log = platform::log;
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
// Reported when the health check itself passed but the inspection after it does not show a
// running, healthy service.
constexpr std::uint8_t stage_health_confirmation = 5;

// Lets reconcile return an error with a plain co_return: the unexpected converts to the error side
// of Result, whose value side is a State.
std::unexpected<ManagedServiceRuntimeError> fault(ManagedServiceRuntimeError error) {
  return std::unexpected(std::move(error));
}

}  // namespace

// Gives the code stored with a failure and whether another attempt may help. The error's own kind
// decides first; only OperationFailed goes on to the finer failure kind. An operation that failed
// with Timeout, for example, becomes "service_operation_timeout" and retryable, the same code an
// attempt abandoned at its limit is stored with. Keep this in step with failure_kind, since
// write_outcome sends the results of both in one command.
Classification classify(const ManagedServiceRuntimeError& error) {
  using Kind = ManagedServiceFailureKind;
  switch (error.kind()) {
    case ManagedServiceRuntimeError::Kind::InvalidRequest:
      return {"service_configuration_invalid", false};
    case ManagedServiceRuntimeError::Kind::OwnershipConflict:
      return {"service_ownership_conflict", false};
    case ManagedServiceRuntimeError::Kind::NotFound:
      // The container vanished after it was made; making it again may work.
      return {"service_runtime_missing", true};
    case ManagedServiceRuntimeError::Kind::OperationFailed:
      break;
  }
  switch (error.failure_kind()) {
    case Kind::BackendUnavailable:
      return {"service_backend_unavailable", true};
    case Kind::Timeout:
      return {"service_operation_timeout", true};
    case Kind::OwnershipConflict:
      return {"service_ownership_conflict", false};
    case Kind::InvalidConfiguration:
      return {"service_configuration_invalid", false};
    case Kind::HealthCheckFailed:
      return {"service_health_check_failed", true};
  }
  // Reached only by a value outside the listed enumerators, which is treated as a failure that may
  // pass.
  return {"service_backend_unavailable", true};
}

// The kind stored beside the code from classify. NotFound has no kind of its own and is recorded
// as BackendUnavailable, so only the code "service_runtime_missing" tells the two apart.
ManagedServiceFailureKind failure_kind(const ManagedServiceRuntimeError& error) {
  switch (error.kind()) {
    case ManagedServiceRuntimeError::Kind::InvalidRequest:
      return ManagedServiceFailureKind::InvalidConfiguration;
    case ManagedServiceRuntimeError::Kind::OwnershipConflict:
      return ManagedServiceFailureKind::OwnershipConflict;
    case ManagedServiceRuntimeError::Kind::NotFound:
      return ManagedServiceFailureKind::BackendUnavailable;
    case ManagedServiceRuntimeError::Kind::OperationFailed:
      break;
  }
  return error.failure_kind();
}

// The count includes the attempt that just failed. After the seventh, retry_delay(7) still sets a
// time; from the eighth on there is none, and write_outcome then stores the failure without a next
// attempt.
std::optional<std::chrono::milliseconds> managed_service_retry_delay(std::uint8_t attempt_count) {
  if (attempt_count >= 8) return std::nullopt;
  return retry_delay(attempt_count);
}

// The outage takes its first pause from the idle interval, held between 1 ms and max_store_pause.
// With an idle interval of 200 ms, refusals in a row pause for 200, 400, 800, 1600, 3200 and then
// 5000 ms.
ManagedServiceWorker::ManagedServiceWorker(std::shared_ptr<StateRepository> repository,
                                           std::shared_ptr<runtime::ManagedServiceBackends> backends, Clock clock,
                                           ManagedServiceLimits limits)
    : repository_(std::move(repository)),
      backends_(std::move(backends)),
      clock_(clock),
      limits_(limits),
      outage_(managed_service_target, "managed_services", limits.idle) {}

platform::Task<std::expected<void, ExecutionError>> ManagedServiceWorker::run(platform::StopReceiver stop) {
  // The pass captures this, so the worker must outlive the coroutine that run returns.
  Pass pass = [this]() { return run_once(); };
  auto loop = run_loop(std::move(stop), limits_.idle, outage_, std::move(pass));
  co_return co_await std::move(loop);
}

// False means that nothing was due and lets the loop wait for the idle interval. True means that
// an item was handled, even if its attempt failed: the failure is then in the store, and the loop
// claims the next item at once.
platform::Task<std::expected<bool, ExecutionError>> ManagedServiceWorker::run_once() {
  Command claim_command = Command::ClaimManagedServiceWork{clock_.now_ms()};
  auto reply = co_await repository_->execute(std::move(claim_command));
  // Store errors keep their kind, so that the loop can tell a momentary
  // overload (a pause) from a store that is gone (the end).
  if (!reply) co_return std::unexpected(judge(std::move(reply.error()), Rows::Shared));
  auto* answer = reply->get<Reply::ManagedServiceClaim>();
  if (!answer) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  // Told before the claim is looked at, because an answer can report given-up items and still
  // carry no claim. The qualified name is needed: the member log_given_up would otherwise hide the
  // free function.
  service::log_given_up(answer->given_up);
  if (!answer->claim) co_return false;

  // The record is kept in this frame because the attempt and the write-back hold only a reference
  // to it while they are suspended.
  const ManagedServiceRecord record = std::move(*answer->claim->service);
  const std::uint8_t attempt_count = answer->claim->attempt_count;
  log::info(managed_service_target, "managed service reconciliation started",
            {log::field("service_id", record.id), log::field("project_id", record.project_id),
             log::field("generation", record.generation.value()), log::field("attempt", attempt_count)});

  auto attempt = attempt_within_limit(record);
  auto outcome = co_await std::move(attempt);
  auto write = write_outcome(record, attempt_count, std::move(outcome));
  auto written = co_await std::move(write);
  if (written) co_return true;
  // An error that pauses the loop gets here only when a stop cut a write-back's pause short. The
  // loop then asks the outage to pause, finds the flag raised, and ends without an error.
  if (written.error().kind() != ExecutionError::Kind::RecordUnreadable) co_return std::unexpected(written.error());
  // The Service's own rows cannot be read any longer: given up, as a claim
  // gives up one whose rows it cannot read, and the loop goes on.
  auto giving_up = give_up_held(*repository_, HeldClaim{WorkQueue::ManagedServices, record.id.to_string(), std::nullopt},
                                written.error(), clock_.now_ms(), outage_);
  // An item that the store no longer holds under the claim counts as success here, so only a
  // failed command ends the pass with an error.
  CALDERIX_CO_CHECK(co_await std::move(giving_up));
  co_return true;
}

// The result has two layers: the variant tells whether the attempt finished, expired or raised,
// and the Result inside a finished one holds the state reached or the runtime error. The span has
// to live in this frame, since the race uses it by reference.
platform::Task<Attempted<Result>> ManagedServiceWorker::attempt_within_limit(const ManagedServiceRecord& record) {
  const log::Span about("managed_service",
                        {log::field("service_id", record.id), log::field("project_id", record.project_id)});
  auto attempt = reconcile(record);
  auto bounded = attempt_within(std::move(attempt), limits_.attempt, managed_service_target, about);
  co_return co_await std::move(bounded);
}

// Expiry and success each fill in a command that is sent at once. A runtime error or an exception
// leaves it empty and goes on to the lower half, which works out the retry, stores the failure and
// logs it.
platform::Task<std::expected<void, ExecutionError>> ManagedServiceWorker::write_outcome(const ManagedServiceRecord& record,
                                                                                    std::uint8_t attempt_count,
                                                                                    Attempted<Result> outcome) {
  using Written = std::expected<void, ExecutionError>;
  std::optional<Command> command;
  // An attempt that ended with an exception is a failure that may pass.
  Classification verdict = ExecutionError(ExecutionError::Kind::AttemptFailed).classification();
  // These starting values stand for an attempt that raised; a runtime error replaces verdict, kind
  // and cause together.
  ManagedServiceFailureKind kind = ManagedServiceFailureKind::BackendUnavailable;
  std::string cause;
  if (const auto* raised = std::get_if<Raised>(&outcome)) cause = raised->message;
  if (std::holds_alternative<Expired>(outcome)) {
    // Abandoned at the limit: always offered again shortly, whatever the
    // attempt count; the store itself gives up on the eighth. No event.
    const std::int64_t now = clock_.now_ms();
    // Uses the fixed retry interval and not the growing delay of managed_service_retry_delay. The
    // sum saturates, so a large interval cannot wrap round to a time in the past.
    const std::int64_t next = add_saturating(now, limits_.retry.count());
    command = Command::FailManagedServiceWork{next, Failure{"service_operation_timeout"}, record.id,
                                              record.generation, now, ManagedServiceFailureKind::Timeout};
  } else if (auto* result = std::get_if<0>(&outcome); result && *result) {
    command = Command::CompleteManagedServiceWork{record.id, record.generation, clock_.now_ms(), **result};
  } else if (result) {
    verdict = classify(result->error());
    kind = failure_kind(result->error());
    cause = result->error().describe();
  }
  if (command) {
    auto sent = write_back(*repository_, *command, outage_);
    CALDERIX_CO_CHECK(co_await std::move(sent));
    // The store stops offering an item whose eighth attempt expired.
    if (std::holds_alternative<Expired>(outcome) && attempt_count >= 8) {
      auto asking = still_current(record);
      CALDERIX_CO_TRY(current, co_await std::move(asking));
      // If the generation has moved on, the expiry did not end the work on this Service, and
      // reporting it as given up would mislead.
      if (current) {
        log_given_up(record, {"service_operation_timeout", true}, attempt_count,
                     ExecutionError(ExecutionError::Kind::AttemptTimeout).cause());
      }
    }
    co_return Written{};
  }

  const std::int64_t now = clock_.now_ms();
  std::optional<std::int64_t> next;
  // A retryable failure on attempt 3 gets now plus retry_delay(3). A failure that is not
  // retryable, or a retryable one on attempt 8, leaves next empty.
  if (verdict.retryable) {
    if (auto delay = managed_service_retry_delay(attempt_count)) next = add_saturating(now, delay->count());
  }
  // The times are fixed before sending, so a command repeated after store pauses still carries the
  // same ones. The failure is logged only after the write succeeds; a write given up at a stop
  // returns before the event.
  const Command failed = Command::FailManagedServiceWork{
      next, Failure{std::string(verdict.code)}, record.id, record.generation, now, kind};
  auto sent = write_back(*repository_, failed, outage_);
  CALDERIX_CO_CHECK(co_await std::move(sent));
  // The flag is the classification's, not whether a retry was scheduled: an
  // eighth failure of a passing kind still reads as retryable. The cause is
  // logged but never stored, and logged without the Service's password,
  // which an answer of the backend may echo.
  log::warn(managed_service_target, "managed service reconciliation failed",
            {log::field("service_id", record.id), log::field("project_id", record.project_id),
             log::field("generation", record.generation.value()), log::field("code", verdict.code),
             log::field("retryable", verdict.retryable),
             log::field("error", failure_text(cause, {record.credentials.password}))});
  // An empty next covers both endings: a first failure that is not retryable is told as
  // "not_retryable", an eighth that is retryable as "attempts_exhausted".
  if (!next || attempt_count >= 8) {
    auto asking = still_current(record);
    CALDERIX_CO_TRY(current, co_await std::move(asking));
    if (current) log_given_up(record, verdict, attempt_count, cause);
  }
  co_return Written{};
}

platform::Task<std::expected<bool, ExecutionError>> ManagedServiceWorker::still_current(
    const ManagedServiceRecord& record) {
  // The store records a failure only for the generation it was claimed
  // with; a generation only grows, so one still current after the write was
  // current at it.
  const Command lookup = Command::GetManagedService{record.id};
  // Sent like a write-back, so a store that refuses for a while is waited out and the event is not
  // lost to it.
  auto looking = write_back(*repository_, lookup, outage_);
  CALDERIX_CO_TRY(reply, co_await std::move(looking));
  const auto* found = reply.get<Reply::ManagedService>();
  if (!found) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  // Claimed at generation 4 and found at 5 gives false: newer work has replaced the failed one.
  co_return found->service.generation == record.generation;
}

void ManagedServiceWorker::log_given_up(const ManagedServiceRecord& record, Classification verdict,
                                        std::uint8_t attempt_count, std::string_view cause) const {
  log::warn(managed_service_target, given_up_message,
            {log::field("service_id", record.id), log::field("project_id", record.project_id),
             log::field("generation", record.generation.value()), log::field("code", verdict.code),
             log::field("reason", given_up_reason(verdict)), log::field("attempts", attempt_count),
             log::field("error", failure_text(cause, {record.credentials.password}))});
}

// Each call looks at the containers afresh and does only what is still needed, so a retry
// continues from whatever an abandoned attempt left behind. Errors come back as values that
// write_outcome classifies.
platform::Task<Result> ManagedServiceWorker::reconcile(const ManagedServiceRecord& record) {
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
  auto restoring = backends_->restore_service_runtime(record.runtime);
  auto restored = co_await std::move(restoring);
  if (!restored) {
    // A stored binding that cannot be read will not improve with time, so it becomes an invalid
    // request, which is not retried. Any other restore failure counts as an unavailable backend
    // and is.
    if (restored.error().kind() == runtime::RestoreError::Kind::UnreadableDocument) {
      co_return fault(ManagedServiceRuntimeError::invalid_request("managed service runtime binding"));
    }
    co_return fault(ManagedServiceRuntimeError::operation_failed(record.id, stage_connect,
                                                                 ManagedServiceFailureKind::BackendUnavailable,
                                                                 restored.error().source()));
  }
  const std::shared_ptr<runtime::ManagedServiceRuntime> containers = std::move(*restored);

  switch (record.desired_state) {
    case core::ManagedServiceDesiredState::Deleted: {
      auto call = containers->remove(request);
      CALDERIX_CO_CHECK(co_await std::move(call));
      co_return State::Deleted;
    }

    case core::ManagedServiceDesiredState::Stopped: {
      auto call = containers->stop(request);
      CALDERIX_CO_CHECK(co_await std::move(call));
      auto look = containers->inspect(request);
      CALDERIX_CO_TRY(seen, co_await std::move(look));
      // Only Running contradicts the stop. An absent container passes as stopped too, so a Service
      // that was never provisioned can still reach this state.
      if (seen.state == Seen::Running) {
        co_return fault(ManagedServiceRuntimeError::operation_failed(record.id, stage_stop_confirmation,
                                                           ManagedServiceFailureKind::BackendUnavailable, nullptr));
      }
      co_return State::Stopped;
    }

    case core::ManagedServiceDesiredState::Running:
      break;
  }

  auto look = containers->inspect(request);
  CALDERIX_CO_TRY(seen, co_await std::move(look));
  // Provisioning is limited to an absent container; one left by an earlier attempt, running or
  // stopped, is used again.
  if (seen.state == Seen::Absent) {
    auto call = containers->provision(request);
    CALDERIX_CO_CHECK(co_await std::move(call));
  }

  // Looks again instead of assuming what provisioning left: a stopped container is started below,
  // a running one is left alone, and one still absent ends the attempt with a retryable NotFound.
  auto look_again = containers->inspect(request);
  CALDERIX_CO_TRY(present, co_await std::move(look_again));
  if (present.state == Seen::Absent) co_return fault(ManagedServiceRuntimeError::not_found(record.id));
  if (present.state == Seen::Stopped) {
    auto call = containers->start(request);
    CALDERIX_CO_CHECK(co_await std::move(call));
  }

  auto check = containers->health_check(request);
  CALDERIX_CO_CHECK(co_await std::move(check));

  // The service may have stopped or turned unhealthy since the check returned, so Ready is
  // reported only from this last look.
  auto confirm = containers->inspect(request);
  CALDERIX_CO_TRY(last, co_await std::move(confirm));
  if (last.state != Seen::Running || !last.healthy) {
    co_return fault(ManagedServiceRuntimeError::operation_failed(record.id, stage_health_confirmation,
                                                       ManagedServiceFailureKind::HealthCheckFailed, nullptr));
  }
  co_return State::Ready;
}

}  // namespace calderix::service

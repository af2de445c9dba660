// The managed-Service worker: claims the next due item of the managed-Service
// work queue, drives the Service's container toward its desired state through
// the container backend, and writes the outcome back to the store. It keeps no
// state of its own between passes; every item's progress lives in the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/managed_service.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"
#include "runtime/backends.hpp"
#include "runtime/managed_service.hpp"
#include "service/model/records.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/reconcile/loop.hpp"
#include "service/repository.hpp"

namespace calderix::service {

struct ManagedServiceLimits {
  // One attempt, from the claim to its outcome; an attempt still running
  // then is abandoned where it stands.
  std::chrono::milliseconds attempt = std::chrono::seconds(180);
  // The pause between claims while nothing is due.
  std::chrono::milliseconds idle = std::chrono::milliseconds(250);
  // An expired attempt is offered again this long after it was abandoned;
  // failures wait by the attempt count instead.
  std::chrono::milliseconds retry = std::chrono::milliseconds(1000);
};

// The failure code and retry flag a failed attempt is recorded with, and the
// failure kind shown on the Service.
Classification classify(const runtime::ManagedServiceRuntimeError& error);
core::ManagedServiceFailureKind failure_kind(const runtime::ManagedServiceRuntimeError& error);

// The delay before the next try after a failed attempt with this attempt
// count; none for the eighth, which is the last.
std::optional<std::chrono::milliseconds> managed_service_retry_delay(std::uint8_t attempt_count);

class ManagedServiceWorker {
 public:
  ManagedServiceWorker(std::shared_ptr<StateRepository> repository,
                       std::shared_ptr<runtime::ManagedServiceBackends> backends, Clock clock,
                       ManagedServiceLimits limits = {});

  // Runs passes until the stop flag is seen raised, or a pass fails with an
  // error other than the store's momentary back-pressure. The worker must
  // outlive the loop.
  platform::Task<std::expected<void, ExecutionError>> run(platform::StopReceiver stop);

  // One pass: true when an item was claimed and its outcome written back,
  // false when nothing was due.
  platform::Task<std::expected<bool, ExecutionError>> run_once();

  // One attempt on a claimed Service: the state it reached (Ready, Stopped or
  // Deleted) or the error that stopped it. Writes nothing to the store. The
  // record must outlive the await.
  platform::Task<runtime::ManagedServiceResult<core::ManagedServiceState>> reconcile(
      const ManagedServiceRecord& record);

 private:
  // The attempt under its time limit.
  platform::Task<Attempted<runtime::ManagedServiceResult<core::ManagedServiceState>>> attempt_within_limit(
      const ManagedServiceRecord& record);
  // Writes what the attempt came to back to the store.
  platform::Task<std::expected<void, ExecutionError>> write_outcome(
      const ManagedServiceRecord& record, std::uint8_t attempt_count,
      Attempted<runtime::ManagedServiceResult<core::ManagedServiceState>> outcome);

  // Whether the Service still has the generation it was claimed with, so
  // that a failure just written for it took effect.
  platform::Task<std::expected<bool, ExecutionError>> still_current(const ManagedServiceRecord& record);
  // The event of work given up, with its last cause.
  void log_given_up(const ManagedServiceRecord& record, Classification verdict, std::uint8_t attempt_count,
                    std::string_view cause) const;

  std::shared_ptr<StateRepository> repository_;
  std::shared_ptr<runtime::ManagedServiceBackends> backends_;
  Clock clock_;
  ManagedServiceLimits limits_;
  StoreOutage outage_;
};

}  // namespace calderix::service

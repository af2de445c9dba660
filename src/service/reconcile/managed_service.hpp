// The managed-Service worker: claims the next due item of the managed-Service
// work queue, drives the Service's container toward its desired state through
// the Docker backend, and writes the outcome back to the store. It keeps no
// state of its own between passes; every item's progress lives in the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/service.hpp"
#include "core/stop.hpp"
#include "core/task.hpp"
#include "docker/backends.hpp"
#include "runtime/managed_service.hpp"
#include "service/model/records.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/repository.hpp"

namespace calderix::service {

struct ManagedServiceLimits {
  // One attempt, from the claim to its outcome; an attempt still running
  // then is abandoned where it stands.
  std::chrono::milliseconds attempt = std::chrono::seconds(180);
  // The pause between claims while nothing is due.
  std::chrono::milliseconds idle{250};
  // How soon an abandoned attempt is offered again.
  std::chrono::milliseconds expiry_retry{1000};
};

// How a failed attempt is recorded: its failure code, whether the failure may
// go away by itself, and the failure kind shown on the Service.
struct ManagedServiceFailure {
  std::string_view code;
  bool retryable = false;
  core::ManagedServiceFailureKind kind = core::ManagedServiceFailureKind::BackendUnavailable;

  friend bool operator==(const ManagedServiceFailure&, const ManagedServiceFailure&) = default;
};

ManagedServiceFailure classify(const runtime::ManagedServiceRuntimeError& error);

// The delay before the next try after a failed attempt with this attempt
// count; none for the eighth, which is the last.
std::optional<std::chrono::milliseconds> managed_service_retry_delay(std::uint8_t attempt_count);

inline constexpr std::string_view managed_service_target = "calderixd::managed_service";

class ManagedServiceWorker {
 public:
  ManagedServiceWorker(std::shared_ptr<StateRepository> repository,
                       std::shared_ptr<docker::DockerBackends> backends, Clock clock,
                       ManagedServiceLimits limits = {});

  // Runs passes until the stop flag is seen raised, or a pass fails with an
  // error other than the store's momentary back-pressure. The worker must
  // outlive the loop.
  core::Task<std::expected<void, ExecutionError>> run(core::StopReceiver stop);

  // One pass: true when an item was claimed and its outcome written back,
  // false when nothing was due.
  core::Task<std::expected<bool, ExecutionError>> run_once();

  // One attempt on a claimed Service: the state it reached (Ready, Stopped or
  // Deleted) or the error that stopped it. Writes nothing to the store. The
  // record must outlive the await.
  core::Task<runtime::ManagedServiceResult<core::ManagedServiceState>> reconcile(
      const ManagedServiceRecord& record);

 private:
  // The attempt under the attempt limit; none when the limit expired first.
  core::Task<std::optional<runtime::ManagedServiceResult<core::ManagedServiceState>>> attempt_within_limit(
      const ManagedServiceRecord& record);
  // Sends a write-back command; a store that is only momentarily overloaded
  // is asked again after the idle pause, so that an outcome is not lost.
  core::Task<std::expected<void, ExecutionError>> write_back(Command command);

  std::shared_ptr<StateRepository> repository_;
  std::shared_ptr<docker::DockerBackends> backends_;
  Clock clock_;
  ManagedServiceLimits limits_;
};

}  // namespace calderix::service

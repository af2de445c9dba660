// DockerManagedServiceRuntime: managed PostgreSQL and Redis Services as one
// Docker container each, on the Project's network with one data volume.
//
// Objects are found by name and used only when they are exactly what this
// node would have made for the request (service_spec.hpp); anything else is an
// ownership conflict and is left untouched. Nothing is rolled back when a
// later step fails: the next attempt finds what exists and verifies it again.
//
// Built for one attempt of the managed-Service worker and dropped after it;
// it keeps no state between calls and its calls run one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "docker/config.hpp"
#include "docker/engine.hpp"
#include "docker/error.hpp"
#include "docker/service_spec.hpp"
#include "runtime/managed_service.hpp"

namespace calderix::docker {

// Time limits that only tests shorten; unset ones follow the configuration
// document (request_timeout_seconds) or the fixed health wait.
struct ServiceRuntimeTiming {
  std::optional<std::chrono::nanoseconds> operation_deadline;
  std::optional<std::chrono::nanoseconds> engine_request_timeout;
  std::chrono::nanoseconds health_wait = std::chrono::seconds(90);
  std::chrono::nanoseconds health_poll = std::chrono::seconds(1);
  EngineLimits engine_limits;
};

class DockerManagedServiceRuntime final : public runtime::ManagedServiceRuntime {
 public:
  // Validates the document and opens the Engine client on its socket.
  static platform::Task<std::expected<std::shared_ptr<DockerManagedServiceRuntime>, DockerError>> connect(
      RuntimeConfig config, ServiceRuntimeTiming timing = {});

  platform::Task<runtime::ManagedServiceResult<void>> provision(const runtime::ManagedServiceRequest& request) override;
  platform::Task<runtime::ManagedServiceResult<runtime::ManagedServiceObservation>> inspect(
      const runtime::ManagedServiceRequest& request) override;
  platform::Task<runtime::ManagedServiceResult<void>> start(const runtime::ManagedServiceRequest& request) override;
  platform::Task<runtime::ManagedServiceResult<void>> stop(const runtime::ManagedServiceRequest& request) override;
  platform::Task<runtime::ManagedServiceResult<void>> remove(const runtime::ManagedServiceRequest& request) override;
  platform::Task<runtime::ManagedServiceResult<void>> health_check(const runtime::ManagedServiceRequest& request) override;

  const ManagedServiceSpec& spec() const { return spec_; }

  // Stage codes carried by OperationFailed.
  static constexpr std::uint8_t stage_inspect = 0;
  static constexpr std::uint8_t stage_provision = 1;
  static constexpr std::uint8_t stage_start = 2;
  static constexpr std::uint8_t stage_stop = 3;
  static constexpr std::uint8_t stage_delete = 4;
  static constexpr std::uint8_t stage_health_check = 5;

  // A DockerError as the worker sees it: Conflict as OwnershipConflict,
  // Timeout kind Timeout, InvalidConfig kind InvalidConfiguration, anything
  // else kind BackendUnavailable.
  static runtime::ManagedServiceRuntimeError classify(const runtime::ManagedServiceRequest& request,
                                                      std::uint8_t stage, DockerError error);

  DockerManagedServiceRuntime(RuntimeConfig config, EngineClient client, ServiceRuntimeTiming timing);

 private:
  using Inspected = std::optional<platform::json::Value>;
  template <class T>
  using Docker = std::expected<T, DockerError>;

  platform::Task<Docker<void>> create(const runtime::ManagedServiceRequest& request);
  platform::Task<Docker<void>> ensure_image(std::string_view reference);
  platform::Task<Docker<void>> ensure_network(const core::ProjectId& project);
  platform::Task<Docker<void>> ensure_volume(const runtime::ManagedServiceRequest& request);
  platform::Task<Docker<Inspected>> container(const runtime::ManagedServiceRequest& request);
  platform::Task<runtime::ManagedServiceResult<Inspected>> checked_container(const runtime::ManagedServiceRequest& request,
                                                                          std::uint8_t stage);
  platform::Task<Docker<void>> install_redis_config_if_needed(const runtime::ManagedServiceRequest& request,
                                                          const platform::json::Value& container);

  platform::Task<runtime::ManagedServiceResult<void>> provision_body(const runtime::ManagedServiceRequest& request);
  platform::Task<runtime::ManagedServiceResult<void>> start_body(const runtime::ManagedServiceRequest& request);
  platform::Task<runtime::ManagedServiceResult<void>> stop_body(const runtime::ManagedServiceRequest& request);
  platform::Task<runtime::ManagedServiceResult<void>> remove_body(const runtime::ManagedServiceRequest& request);
  platform::Task<runtime::ManagedServiceResult<void>> health_body(const runtime::ManagedServiceRequest& request);

  // Runs one operation's body under the operation deadline; past it the
  // body is abandoned and the result is Timeout "managed service request".
  platform::Task<runtime::ManagedServiceResult<void>> deadline(const runtime::ManagedServiceRequest& request,
                                                           std::uint8_t stage,
                                                           platform::Task<runtime::ManagedServiceResult<void>> body);

  static runtime::ManagedServiceRuntimeError failure(const runtime::ManagedServiceRequest& request,
                                                     std::uint8_t stage, core::ManagedServiceFailureKind kind,
                                                     DockerError error);

  RuntimeConfig config_;
  EngineClient client_;
  ServiceRuntimeTiming timing_;
  ManagedServiceSpec spec_;
};

}  // namespace calderix::docker

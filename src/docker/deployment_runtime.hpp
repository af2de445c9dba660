// DockerDeploymentRuntime: one hardened container per Deployment, on its
// Project's network with its managed volumes, through the Docker Engine.
//
// The node finds its objects by name alone and uses one only when its labels
// and settings are exactly what the request at hand would create; anything
// else is refused and left as it is: never adopted, relabelled, repaired,
// replaced or removed. The runtime is built for one piece of work and keeps
// no state between operations; every operation validates its request before
// it talks to Docker and then runs under one deadline of
// request_timeout_seconds (volume deletion: one per step).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment_config.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "docker/config.hpp"
#include "docker/deployment_checks.hpp"
#include "docker/engine.hpp"
#include "docker/error.hpp"
#include "runtime/deployment.hpp"

namespace calderix::docker {

// Settings of the runtime's Engine client. Only tests change them.
struct DeploymentRuntimeOptions {
  // The client's own per-request time-out; request_timeout_seconds when unset.
  std::optional<std::chrono::nanoseconds> engine_request_timeout;
  EngineLimits engine_limits;
};

class DockerDeploymentRuntime final : public runtime::DeploymentRuntime {
 public:
  using Labels = std::map<std::string, std::string, std::less<>>;

  // Validates the configuration and opens the Engine client; sends nothing.
  static std::expected<DockerDeploymentRuntime, DockerError> create(RuntimeConfig config,
                                                                    DeploymentRuntimeOptions options = {});

  const platform::Uuid& node_id() const { return node_id_; }
  std::uint64_t request_timeout_seconds() const { return request_timeout_seconds_; }
  const EngineClient& engine() const { return engine_; }

  // --- Ownership (pure: nothing is sent) ---
  // The seven labels of the request's container.
  Labels labels(const runtime::DeploymentRequest& request, std::string_view digest) const;
  // Conflict "project network ownership/configuration".
  std::expected<void, DockerError> verify_network(const platform::json::Value& network,
                                                  const core::ProjectId& project) const;
  // Conflict "managed volume ownership/configuration"; the Name, Driver,
  // Options and Labels of an inspected or just created volume.
  std::expected<void, DockerError> verify_volume(const platform::json::Value& name, const platform::json::Value& driver,
                                                 const platform::json::Value& options, const platform::json::Value& labels,
                                                 const core::ProjectId& project,
                                                 const core::VolumeId& volume) const;
  // Whether an inspected container is the one the request would create.
  std::expected<void, DockerError> verify_container(const runtime::DeploymentRequest& request,
                                                    const platform::json::Value& container) const;

  // --- DeploymentRuntime ---
  platform::Task<runtime::DeploymentResult<void>> provision(const runtime::DeploymentRequest& request) override;
  platform::Task<runtime::DeploymentResult<runtime::DeploymentObservation>> inspect(
      const runtime::DeploymentRequest& request) override;
  platform::Task<runtime::DeploymentResult<void>> start(const runtime::DeploymentRequest& request) override;
  platform::Task<runtime::DeploymentResult<void>> stop(const runtime::DeploymentRequest& request) override;
  platform::Task<runtime::DeploymentResult<void>> restart(const runtime::DeploymentRequest& request,
                                                      std::optional<runtime::RuntimeIncarnation> expected) override;
  platform::Task<runtime::DeploymentResult<void>> remove(const runtime::DeploymentRequest& request) override;
  platform::Task<runtime::DeploymentResult<void>> delete_volume(core::ProjectId project,
                                                            core::VolumeId volume) override;
  platform::Task<runtime::DeploymentResult<runtime::DeploymentLogs>> logs(const runtime::DeploymentRequest& request,
                                                                      std::uint64_t max_bytes,
                                                                      std::uint16_t tail_lines) override;

  // Bounds of logs.
  static constexpr std::uint64_t max_log_bytes = 65536;
  static constexpr std::uint16_t max_tail_lines = 10000;

 private:
  DockerDeploymentRuntime(platform::Uuid node_id, std::uint64_t request_timeout_seconds, EngineClient engine)
      : node_id_(node_id), request_timeout_seconds_(request_timeout_seconds), engine_(std::move(engine)) {}

  platform::Uuid node_id_;
  std::uint64_t request_timeout_seconds_;
  EngineClient engine_;
};

}  // namespace calderix::docker

// The contract between the Deployment worker and the container runtime and
// image builder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact.hpp"
#include "platform/boxed_error.hpp"
#include "core/deployment.hpp"
#include "core/deployment_config.hpp"
#include "core/ids.hpp"
#include "platform/task.hpp"

namespace calderix::runtime {

using platform::Task;

// The identity of one start of a Deployment's container: 1 to 128 bytes of
// ASCII letters, digits, "-", ".", ":" and "_".
class RuntimeIncarnation {
 public:
  // Refused with the label "runtime start identity".
  static std::expected<RuntimeIncarnation, std::string_view> create(std::string text);

  const std::string& text() const { return text_; }
  friend bool operator==(const RuntimeIncarnation&, const RuntimeIncarnation&) = default;

 private:
  std::string text_;
};

class RuntimeEnvironmentVariable {
 public:
  // Refused with the label "runtime environment variable".
  static std::expected<RuntimeEnvironmentVariable, std::string_view> create(std::string name,
                                                                            std::string value);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  friend bool operator==(const RuntimeEnvironmentVariable&, const RuntimeEnvironmentVariable&) = default;

 private:
  std::string name_;
  std::string value_;
};

class DeploymentRuntimeError;

struct DeploymentRequest {
  core::DeploymentId deployment_id;
  core::ProjectId project_id;
  core::DeploymentConfig config;
  core::BuildArtifact artifact;
  std::vector<RuntimeEnvironmentVariable> environment;  // one per service binding

  std::expected<void, DeploymentRuntimeError> validate() const;
};

struct BuildRequest {
  core::BuildId build_id;
  core::DeploymentId deployment_id;
  core::ProjectId project_id;
  core::BuildSpec spec;

  std::expected<void, DeploymentRuntimeError> validate() const;
};

// What the container runtime saw of a Deployment's container.
struct DeploymentObservation {
  enum class State : std::uint8_t {
    Stopped,   // exists, not running; incarnation of its last start if any
    Running,   // incarnation of the current start
    Busy,      // paused, restarting, being removed, dead
    Absent,    // no container with the Deployment's name
  };
  State state = State::Stopped;
  std::optional<RuntimeIncarnation> incarnation;
};

struct DeploymentLogs {
  std::string bytes;
  bool truncated = false;
};

// Steps of a Deployment's life, carried in its failures.
namespace stage {
inline constexpr std::uint8_t build = 2;
inline constexpr std::uint8_t inspect = 3;
inline constexpr std::uint8_t provision = 4;
inline constexpr std::uint8_t start = 5;
inline constexpr std::uint8_t stop = 6;
inline constexpr std::uint8_t restart = 7;
inline constexpr std::uint8_t remove = 8;
inline constexpr std::uint8_t logs = 9;
inline constexpr std::uint8_t volume_deletion = 10;
}  // namespace stage

class DeploymentRuntimeError {
 public:
  enum class Kind : std::uint8_t {
    InvalidRequest,           // label
    VolumeOwnershipConflict,  // project, volume
    NotFound,                 // deployment
    OwnershipConflict,        // deployment
    VolumeOperationFailed,    // project, volume, stage, failure kind, source
    OperationFailed,          // revision, deployment, build, stage, failure kind, source
  };

  static DeploymentRuntimeError invalid_request(std::string_view label);
  static DeploymentRuntimeError volume_ownership_conflict(core::ProjectId project, core::VolumeId volume);
  static DeploymentRuntimeError not_found(core::DeploymentId deployment);
  static DeploymentRuntimeError ownership_conflict(core::DeploymentId deployment);
  static DeploymentRuntimeError volume_operation_failed(core::ProjectId project, core::VolumeId volume,
                                              std::uint8_t stage, core::DeploymentFailureKind kind,
                                              platform::BoxedError source);
  static DeploymentRuntimeError operation_failed(std::string revision, core::DeploymentId deployment,
                                       std::optional<core::BuildId> build, std::uint8_t stage,
                                       core::DeploymentFailureKind kind, platform::BoxedError source);

  Kind kind() const { return kind_; }
  std::string_view label() const { return label_; }
  const core::ProjectId& project_id() const { return project_id_; }
  const core::VolumeId& volume_id() const { return volume_id_; }
  const core::DeploymentId& deployment_id() const { return deployment_id_; }
  const std::optional<core::BuildId>& build_id() const { return build_id_; }
  const std::string& revision() const { return revision_; }
  std::uint8_t stage() const { return stage_; }
  // The classification of VolumeOperationFailed and Failed.
  core::DeploymentFailureKind failure_kind() const { return failure_kind_; }
  const platform::BoxedError& source() const { return source_; }

  // The error in words, with the whole chain of its source.
  std::string describe() const;

 private:
  explicit DeploymentRuntimeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string_view label_;
  core::ProjectId project_id_;
  core::VolumeId volume_id_;
  core::DeploymentId deployment_id_;
  std::optional<core::BuildId> build_id_;
  std::string revision_;
  std::uint8_t stage_ = 0;
  core::DeploymentFailureKind failure_kind_ = core::DeploymentFailureKind::BackendUnavailable;
  platform::BoxedError source_;
};

template <class T>
using DeploymentResult = std::expected<T, DeploymentRuntimeError>;

// Containers, volumes and logs of Deployments. Built per use from its
// configuration document; arguments passed by reference must outlive the
// awaited operation.
class DeploymentRuntime {
 public:
  virtual ~DeploymentRuntime() = default;

  // Network, managed volumes and container exist and match the request.
  virtual Task<DeploymentResult<void>> provision(const DeploymentRequest& request) = 0;
  virtual Task<DeploymentResult<DeploymentObservation>> inspect(const DeploymentRequest& request) = 0;
  virtual Task<DeploymentResult<void>> start(const DeploymentRequest& request) = 0;
  virtual Task<DeploymentResult<void>> stop(const DeploymentRequest& request) = 0;
  // Restarts only while the container's incarnation equals `expected`; a
  // different incarnation means the restart already happened.
  virtual Task<DeploymentResult<void>> restart(const DeploymentRequest& request,
                                               std::optional<RuntimeIncarnation> expected) = 0;
  // An absent container counts as deleted.
  virtual Task<DeploymentResult<void>> remove(const DeploymentRequest& request) = 0;
  // An absent volume counts as deleted.
  virtual Task<DeploymentResult<void>> delete_volume(core::ProjectId project, core::VolumeId volume) = 0;
  virtual Task<DeploymentResult<DeploymentLogs>> logs(const DeploymentRequest& request,
                                                      std::uint64_t max_bytes,
                                                      std::uint16_t tail_lines) = 0;
};

// Turns a build request into a built image.
class ApplicationBuilder {
 public:
  virtual ~ApplicationBuilder() = default;
  virtual Task<DeploymentResult<core::BuildArtifact>> build(const BuildRequest& request) = 0;
};

}  // namespace calderix::runtime

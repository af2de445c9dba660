// The rows of the store as typed values, and the validators of the values a
// Workspace row is made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact.hpp"
#include "core/deployment.hpp"
#include "core/deployment_config.hpp"
#include "core/ids.hpp"
#include "platform/json.hpp"
#include "core/managed_service.hpp"
#include "core/source.hpp"
#include "core/workspace.hpp"
#include "service/model/ids.hpp"
#include "service/model/managed_service.hpp"
#include "service/model/vocabulary.hpp"

namespace calderix::service {

struct ProjectRecord {
  core::ProjectId id;
  std::string name;
  std::optional<core::ProjectSource> source;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;

  friend bool operator==(const ProjectRecord&, const ProjectRecord&) = default;
};

// The node's probe credential; only its public half is stored.
struct CredentialRecord {
  CredentialId id;
  std::string public_key;  // canonical "ssh-ed25519 <base64>"
  std::int64_t created_ms = 0;

  friend bool operator==(const CredentialRecord&, const CredentialRecord&) = default;
};

// What the operator asked for when the Workspace was created; never changes.
struct WorkspaceSpec {
  core::WorkspaceId id;
  core::ProjectId project_id;
  std::string name;
  std::optional<core::ProjectSource> source;
  core::WorkspaceResources resources;
  bool containers_enabled = false;
  std::vector<std::string> user_keys;  // canonical, sorted, unique; 1 to 16
  std::uint32_t bootstrap_version = 1;

  Status validate() const;
  friend bool operator==(const WorkspaceSpec&, const WorkspaceSpec&) = default;
};

// The backend choice frozen when a Workspace was created.
struct RuntimeBinding {
  std::string backend;
  std::uint32_t binding_version = 1;
  platform::json::Value config;  // a JSON object of at most 65536 bytes compact
  std::string request_sha256;
  CredentialId credential_id;

  Status validate() const;
  friend bool operator==(const RuntimeBinding&, const RuntimeBinding&) = default;
};

// What the last attempt saw of a Workspace.
struct Observation {
  Generation generation;
  BootId epoch;
  std::int64_t observed_ms = 0;
  Phase phase = Phase::Created;
  std::optional<Failure> failure;
  std::optional<core::WorkspaceAccess> access;
  std::optional<core::WorkspaceCapabilities> capabilities;

  Status validate(const WorkspaceSpec& spec, core::WorkspaceDesiredState desired) const;
  friend bool operator==(const Observation&, const Observation&) = default;
};

struct WorkspaceRecord {
  WorkspaceSpec spec;
  RuntimeBinding binding;
  core::WorkspaceDesiredState desired_state = core::WorkspaceDesiredState::Running;
  Generation generation;
  std::optional<Observation> observation;
  Allocation allocation = Allocation::Unrequested;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;

  // The phase of the observation; Created while there is none.
  Phase observed_state() const { return observation ? observation->phase : Phase::Created; }
  friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};

struct OperationRecord {
  OperationId id;
  core::WorkspaceId workspace_id;
  Generation generation;
  OperationState state = OperationState::Pending;
  std::optional<OperationPhase> phase;
  std::optional<Failure> failure;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;

  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

// The one work item of a Workspace in the Workspace queue.
struct WorkRecord {
  core::WorkspaceId workspace_id;
  Generation generation;
  WorkState state = WorkState::Pending;
  std::optional<BootId> attempt_epoch;
  std::optional<AttemptId> attempt_id;
  std::uint8_t attempt_count = 0;
  std::int64_t next_attempt_ms = 0;
  std::optional<OperationId> operation_id;

  friend bool operator==(const WorkRecord&, const WorkRecord&) = default;
};

// The Docker backend configuration frozen with a Deployment, carried opaquely.
struct DeploymentBinding {
  platform::json::Value builder;
  platform::json::Value runtime;

  friend bool operator==(const DeploymentBinding&, const DeploymentBinding&) = default;
};

// A Deployment has no empty value (its build specification has none): it is
// built with designated initializers, and every member but the build
// specification starts out empty.
struct DeploymentRecord {
  core::DeploymentId id{};
  core::ProjectId project_id{};
  std::string name{};
  core::BuildId build_id{};
  core::BuildSpec build_spec;
  core::DeploymentConfig config{};
  DeploymentBinding binding{};
  std::optional<core::BuildArtifact> artifact{};
  std::optional<Failure> failure{};
  core::DeploymentDesiredState desired_state = core::DeploymentDesiredState::Running;
  core::DeploymentState observed_state{};
  Generation generation{};
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::optional<OperationId> operation_id{};
  std::string action{};  // "Reconcile", "Restart", or a state name once succeeded
  std::optional<std::string> restart_incarnation{};
  bool restart_captured = false;

  friend bool operator==(const DeploymentRecord&, const DeploymentRecord&) = default;
};

struct DeploymentOperationRecord {
  OperationId id;
  core::DeploymentId deployment_id;
  Generation generation;
  OperationState state = OperationState::Pending;
  std::optional<std::string> phase;  // kept as stored
  std::optional<Failure> failure;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;

  friend bool operator==(const DeploymentOperationRecord&, const DeploymentOperationRecord&) = default;
};

struct VolumeOperationRecord {
  OperationId id;
  core::ProjectId project_id;
  core::VolumeId volume_id;
  platform::json::Value runtime;  // the runtime configuration document, a JSON object
  OperationState state = OperationState::Pending;
  std::optional<Failure> failure;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;

  friend bool operator==(const VolumeOperationRecord&, const VolumeOperationRecord&) = default;
};

struct ManagedServiceRecord {
  core::ServiceId id;
  core::ProjectId project_id;
  core::ManagedServiceConfig config;
  ManagedServiceCredentials credentials;
  platform::json::Value runtime;  // the runtime configuration document, a JSON object
  core::ManagedServiceDesiredState desired_state = core::ManagedServiceDesiredState::Running;
  core::ManagedServiceState observed_state = core::ManagedServiceState::Pending;
  std::optional<core::ManagedServiceFailureKind> failure_kind;  // exactly when Failed
  Generation generation;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::optional<OperationId> operation_id;

  friend bool operator==(const ManagedServiceRecord&, const ManagedServiceRecord&) = default;
};

struct ManagedServiceOperationRecord {
  OperationId id;
  core::ServiceId service_id;
  Generation generation;
  OperationState state = OperationState::Pending;
  std::optional<Failure> failure;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;

  friend bool operator==(const ManagedServiceOperationRecord&, const ManagedServiceOperationRecord&) =
      default;
};

}  // namespace calderix::service

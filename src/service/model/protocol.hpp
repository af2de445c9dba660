// The store's protocol: every read or change of durable state is one Command,
// answered by exactly one Reply or one RepositoryError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/box.hpp"
#include "service/model/records.hpp"

namespace calderix::service {

struct CreateProject {
  ReplayKey key;
  core::ProjectId id;
  std::string name;
  std::optional<core::ProjectSource> source;
  std::int64_t created_ms = 0;

  friend bool operator==(const CreateProject&, const CreateProject&) = default;
};

// The answer to an accepted mutating request, stored with its replay key and
// replayed unchanged.
struct Acceptance {
  std::optional<Generation> generation;
  std::uint16_t http_status = 202;
  std::optional<core::ProjectId> project_id;
  std::optional<core::WorkspaceId> workspace_id;
  std::optional<core::DeploymentId> deployment_id;
  std::optional<core::VolumeId> volume_id;
  std::optional<core::ServiceId> service_id;
  std::optional<OperationId> operation_id;

  friend bool operator==(const Acceptance&, const Acceptance&) = default;
};

// The identity of one claimed Workspace attempt, presented with every fenced
// write.
struct AttemptFence {
  core::WorkspaceId workspace_id;
  Generation generation;
  BootId epoch;
  AttemptId attempt_id;
  core::WorkspaceDesiredState desired = core::WorkspaceDesiredState::Running;

  friend bool operator==(const AttemptFence&, const AttemptFence&) = default;
};

// A claimed Workspace work item, both records read after the claim.
struct Claim {
  WorkspaceRecord workspace;
  WorkRecord work;

  friend bool operator==(const Claim&, const Claim&) = default;
};

// A claimed managed Service and its attempt count after the claim (1 to 8).
struct ManagedServiceClaim {
  platform::Box<ManagedServiceRecord> service;
  std::uint8_t attempt_count = 0;

  friend bool operator==(const ManagedServiceClaim&, const ManagedServiceClaim&) = default;
};

// The four durable work queues.
enum class WorkQueue : std::uint8_t { Workspaces, Deployments, VolumeDeletions, ManagedServices };

// A work item that the store gave up for good on its own: a claim on its way
// to the item it claimed, because the rows the item needs cannot be read or
// are gone; start-up recovery, because the daemon stopped during the item's
// last attempt. Its queue, its key as stored (the queue's own identifier),
// the failure code it was failed with, what met it, and where its attempts
// ran out how many it had. Whoever sent the command tells it; nobody else
// learns of it.
struct GivenUpWork {
  std::string key;
  std::string code;
  std::string cause;
  WorkQueue queue = WorkQueue::Workspaces;
  std::optional<std::uint8_t> attempts{};

  friend bool operator==(const GivenUpWork&, const GivenUpWork&) = default;
};

// A row that a listing passed over because it cannot be read or fails its
// checks: its key as stored (where that is no text, its value as SQL writes
// it, such as x'…'), and what reading it met.
struct UnreadableRow {
  std::string key;
  std::string cause;

  friend bool operator==(const UnreadableRow&, const UnreadableRow&) = default;
};

// A claimed work item that a loop still holds: its queue, its key as the
// queue stores it, and for a Workspace item the fence of its claim. The store
// takes it as held while the item is running, and a Workspace item only
// under that fence's epoch, generation and attempt id.
struct HeldClaim {
  WorkQueue queue = WorkQueue::Workspaces;
  std::string key;
  std::optional<AttemptFence> fence;

  friend bool operator==(const HeldClaim&, const HeldClaim&) = default;
};

struct Command {
  struct Replay { ReplayKey key; };
  using CreateProject = service::CreateProject;
  struct GetProject { core::ProjectId id; };
  struct GetProjectAny { core::ProjectId id; };
  struct DeleteProject { ReplayKey key; core::ProjectId id; std::int64_t now_ms = 0; };
  // With `skip_unreadable`, a row that cannot be read or fails its checks
  // is passed over (answered in `unreadable`) instead of failing the page;
  // the page's limit counts it all the same.
  struct ListProjects {
    std::uint16_t limit = 0;
    std::optional<core::ProjectId> after;
    bool skip_unreadable = false;
  };
  struct EnsureCredential { CredentialRecord credential; };
  struct GetCredential { CredentialId id; };
  struct FindProbeCredential {};
  struct CreateWorkspace {
    WorkspaceSpec spec;
    ReplayKey key;
    RuntimeBinding binding;
    OperationId operation_id;
    std::int64_t now_ms = 0;
  };
  struct CreateDeployment {
    ReplayKey key;
    platform::Box<DeploymentRecord> deployment;
    OperationId operation_id;
  };
  struct GetDeployment { core::DeploymentId id; };
  struct ListDeployments {
    core::ProjectId project_id;
    std::uint16_t limit = 0;
    std::optional<core::DeploymentId> after;
    bool include_deleted = false;
  };
  struct SetDeploymentDesired {
    ReplayKey key;
    std::string action;  // "Reconcile" or "Restart"
    core::DeploymentId deployment_id;
    Generation expected;
    OperationId operation_id;
    std::int64_t now_ms = 0;
    core::DeploymentDesiredState desired = core::DeploymentDesiredState::Running;
  };
  struct CaptureRestartIncarnation {
    std::optional<std::string> incarnation;
    core::DeploymentId deployment_id;
    Generation generation;
  };
  struct GetDeploymentOperation { OperationId id; };
  struct CreateVolumeDeletion { ReplayKey key; VolumeOperationRecord operation; };
  struct GetVolumeOperation { OperationId id; };
  struct CreateManagedService {
    ReplayKey key;
    ManagedServiceRecord service;
    OperationId operation_id;
  };
  struct GetManagedService { core::ServiceId id; };
  struct ListManagedServices {
    core::ProjectId project_id;
    std::uint16_t limit = 0;
    std::optional<core::ServiceId> after;
    bool include_deleted = false;
  };
  struct SetManagedServiceDesired {
    ReplayKey key;
    core::ServiceId service_id;
    Generation expected;
    OperationId operation_id;
    std::int64_t now_ms = 0;
    core::ManagedServiceDesiredState desired = core::ManagedServiceDesiredState::Running;
  };
  struct GetManagedServiceOperation { OperationId id; };
  struct ClaimManagedServiceWork { std::int64_t now_ms = 0; };
  struct CompleteManagedServiceWork {
    core::ServiceId service_id;
    Generation generation;
    std::int64_t now_ms = 0;
    core::ManagedServiceState observed = core::ManagedServiceState::Ready;
  };
  struct FailManagedServiceWork {
    std::optional<std::int64_t> retry_at_ms;  // absent: the failure is final
    Failure failure;
    core::ServiceId service_id;
    Generation generation;
    std::int64_t now_ms = 0;
    core::ManagedServiceFailureKind kind = core::ManagedServiceFailureKind::BackendUnavailable;
  };
  struct RecoverManagedServiceWork { std::int64_t now_ms = 0; };
  struct ClaimVolumeDeletion { std::int64_t now_ms = 0; };
  struct CompleteVolumeDeletion { OperationId operation_id; std::int64_t now_ms = 0; };
  struct FailVolumeDeletion {
    std::optional<std::int64_t> retry_at_ms;
    Failure failure;
    OperationId operation_id;
    std::int64_t now_ms = 0;
  };
  struct ClaimDeploymentWork { std::int64_t now_ms = 0; };
  struct CompleteDeploymentWork {
    std::optional<core::BuildArtifact> artifact;
    core::DeploymentId deployment_id;
    Generation generation;
    std::int64_t now_ms = 0;
    core::DeploymentState observed;
  };
  struct FailDeploymentWork {
    std::optional<std::int64_t> retry_at_ms;
    Failure failure;
    core::DeploymentId deployment_id;
    Generation generation;
    std::int64_t now_ms = 0;
  };
  struct RecoverDeploymentWork { std::int64_t now_ms = 0; };
  struct GetWorkspace { core::WorkspaceId id; };
  // `skip_unreadable` as for ListProjects.
  struct ListWorkspaces {
    core::ProjectId project_id;
    std::uint16_t limit = 0;
    std::optional<core::WorkspaceId> after;
    bool include_deleted = false;
    bool skip_unreadable = false;
  };
  struct SetWorkspaceDesired {
    ReplayKey key;
    core::WorkspaceId workspace_id;
    Generation expected;
    OperationId operation_id;
    std::int64_t now_ms = 0;
    bool retry = false;
    core::WorkspaceDesiredState desired = core::WorkspaceDesiredState::Running;
  };
  struct GetOperation { OperationId id; };
  struct GetWork { core::WorkspaceId workspace_id; };
  struct StartEpoch { BootId epoch; std::int64_t now_ms = 0; };
  struct ClaimWork { BootId epoch; AttemptId attempt_id; std::int64_t now_ms = 0; };
  struct RecordAllocation {
    AttemptFence fence;
    Allocation allocation = Allocation::Unrequested;
    OperationPhase phase = OperationPhase::Observe;
    std::int64_t now_ms = 0;
  };
  struct CompleteWork { Observation observation; AttemptFence fence; std::int64_t now_ms = 0; };
  struct FailWork {
    AttemptFence fence;
    Failure failure;
    bool retryable = false;
    std::int64_t retry_at_ms = 0;
    std::int64_t now_ms = 0;
  };
  struct RetryWork { core::WorkspaceId workspace_id; std::int64_t now_ms = 0; };
  // Keeps the image just built for the claimed generation before anything is
  // created from it, so that a Deployment that may have a container never
  // reads as never built.
  struct RecordDeploymentArtifact {
    core::BuildArtifact artifact;
    core::DeploymentId deployment_id;
    Generation generation;
    std::int64_t now_ms = 0;
  };
  // Takes back the attempt that the claim of a held item counted: the
  // attempt ended on damage of the database, not of the item, and is to run
  // again under the same claim. Applied false when the item is not held so.
  struct ReturnAttempt { HeldClaim claim; };
  // Gives a held item up for good as "record_unreadable": one of its own
  // rows cannot be read, fails its checks or is gone. Reads none of them.
  // Applied false when the item is not held so.
  struct GiveUpWork { HeldClaim claim; std::int64_t now_ms = 0; };

  // The position of a payload in this list is the command's number.
  using Variant = std::variant<
      Replay, CreateProject, GetProject, GetProjectAny, DeleteProject, ListProjects, EnsureCredential,
      GetCredential, FindProbeCredential, CreateWorkspace, CreateDeployment, GetDeployment,
      ListDeployments, SetDeploymentDesired, CaptureRestartIncarnation, GetDeploymentOperation,
      CreateVolumeDeletion, GetVolumeOperation, CreateManagedService, GetManagedService,
      ListManagedServices, SetManagedServiceDesired, GetManagedServiceOperation,
      ClaimManagedServiceWork, CompleteManagedServiceWork, FailManagedServiceWork,
      RecoverManagedServiceWork, ClaimVolumeDeletion, CompleteVolumeDeletion, FailVolumeDeletion,
      ClaimDeploymentWork, CompleteDeploymentWork, FailDeploymentWork, RecoverDeploymentWork,
      GetWorkspace, ListWorkspaces, SetWorkspaceDesired, GetOperation, GetWork, StartEpoch, ClaimWork,
      RecordAllocation, CompleteWork, FailWork, RetryWork, RecordDeploymentArtifact, ReturnAttempt,
      GiveUpWork>;

  Variant payload;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Command(T&& p) : payload(std::forward<T>(p)) {}  // NOLINT: a payload is a command

  std::size_t number() const { return payload.index(); }
  // The variant's name, e.g. "ClaimWork", for logs.
  std::string_view name() const;
};

struct Reply {
  struct Replay { std::optional<Acceptance> acceptance; };
  struct Accepted { Acceptance acceptance; };
  struct Project { ProjectRecord project; };
  struct Projects {
    std::vector<ProjectRecord> projects;
    std::vector<UnreadableRow> unreadable{};
  };
  struct Credential { CredentialRecord credential; };
  struct ProbeCredential { std::optional<CredentialRecord> credential; };
  struct Workspace { platform::Box<WorkspaceRecord> workspace; };
  struct Deployment { platform::Box<DeploymentRecord> deployment; };
  struct Deployments { std::vector<DeploymentRecord> deployments; };
  struct DeploymentOperation { DeploymentOperationRecord operation; };
  struct VolumeOperation { platform::Box<VolumeOperationRecord> operation; };
  struct VolumeClaim {
    std::optional<platform::Box<VolumeOperationRecord>> operation;
    std::vector<GivenUpWork> given_up{};
  };
  struct ManagedService { ManagedServiceRecord service; };
  struct ManagedServices { std::vector<ManagedServiceRecord> services; };
  struct ManagedServiceOperation { ManagedServiceOperationRecord operation; };
  struct ManagedServiceClaim {
    std::optional<service::ManagedServiceClaim> claim;
    std::vector<GivenUpWork> given_up{};
  };
  struct DeploymentClaim {
    std::optional<platform::Box<DeploymentRecord>> deployment;
    std::vector<GivenUpWork> given_up{};
  };
  struct Workspaces {
    std::vector<WorkspaceRecord> workspaces;
    std::vector<UnreadableRow> unreadable{};
  };
  struct Operation { OperationRecord operation; };
  struct Work { WorkRecord work; };
  struct Claimed {
    std::optional<platform::Box<Claim>> claim;
    std::vector<GivenUpWork> given_up{};
  };
  struct Applied { bool applied = false; };
  struct Done {};
  // Start-up recovery done: the items it gave up.
  struct Recovered { std::vector<GivenUpWork> given_up; };

  using Variant = std::variant<Replay, Accepted, Project, Projects, Credential, ProbeCredential,
                               Workspace, Deployment, Deployments, DeploymentOperation, VolumeOperation,
                               VolumeClaim, ManagedService, ManagedServices, ManagedServiceOperation,
                               ManagedServiceClaim, DeploymentClaim, Workspaces, Operation, Work,
                               Claimed, Applied, Done, Recovered>;

  Variant payload;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Reply(T&& p) : payload(std::forward<T>(p)) {}  // NOLINT: a payload is a reply

  std::size_t number() const { return payload.index(); }
  std::string_view name() const;

  template <class T>
  T* get() {
    return std::get_if<T>(&payload);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload);
  }
};

}  // namespace calderix::service

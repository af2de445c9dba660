/*
 * Gives commands and replies their names for logs. Each name is looked up by the position of the
 * payload in its variant, so the tables here and the variant lists in the header must change
 * together. Commands and replies are numbered separately: index 2 is GetProject in one and Project
 * in the other.
 */
#include "service/model/protocol.hpp"

#include <array>

namespace calderix::service {

std::string_view Command::name() const {
  static constexpr std::array<std::string_view, 48> names{
      "Replay", "CreateProject", "GetProject", "GetProjectAny", "DeleteProject", "ListProjects",
      "EnsureCredential", "GetCredential", "FindProbeCredential", "CreateWorkspace",
      "CreateDeployment", "GetDeployment", "ListDeployments", "SetDeploymentDesired",
      "CaptureRestartIncarnation", "GetDeploymentOperation", "CreateVolumeDeletion",
      "GetVolumeOperation", "CreateManagedService", "GetManagedService", "ListManagedServices",
      "SetManagedServiceDesired", "GetManagedServiceOperation", "ClaimManagedServiceWork",
      "CompleteManagedServiceWork", "FailManagedServiceWork", "RecoverManagedServiceWork",
      "ClaimVolumeDeletion", "CompleteVolumeDeletion", "FailVolumeDeletion", "ClaimDeploymentWork",
      "CompleteDeploymentWork", "FailDeploymentWork", "RecoverDeploymentWork", "GetWorkspace",
      "ListWorkspaces", "SetWorkspaceDesired", "GetOperation", "GetWork", "StartEpoch", "ClaimWork",
      "RecordAllocation", "CompleteWork", "FailWork", "RetryWork", "RecordDeploymentArtifact",
      "ReturnAttempt", "GiveUpWork"};
  // Compares counts, not order: two swapped names would still compile and mislabel both commands.
  // The array's length is written out, so raising it without adding a name leaves an empty last
  // entry that this check accepts.
  static_assert(std::variant_size_v<Variant> == names.size());
  return names[payload.index()];
}

std::string_view Reply::name() const {
  static constexpr std::array<std::string_view, 24> names{
      "Replay", "Accepted", "Project", "Projects", "Credential", "ProbeCredential", "Workspace",
      "Deployment", "Deployments", "DeploymentOperation", "VolumeOperation", "VolumeClaim",
      "ManagedService", "ManagedServices", "ManagedServiceOperation", "ManagedServiceClaim",
      "DeploymentClaim", "Workspaces", "Operation", "Work", "Claimed", "Applied", "Done", "Recovered"};
  // The same count check for replies; the order again has to be kept by hand.
  static_assert(std::variant_size_v<Variant> == names.size());
  return names[payload.index()];
}

}  // namespace calderix::service

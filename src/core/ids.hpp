// The resource identifiers of the domain model.
#pragma once

#include <string_view>

#include "core/uuid.hpp"

namespace calderix::core {

struct ProjectIdTag { static constexpr std::string_view name = "ProjectId"; };
struct WorkspaceIdTag { static constexpr std::string_view name = "WorkspaceId"; };
struct DeploymentIdTag { static constexpr std::string_view name = "DeploymentId"; };
struct ServiceIdTag { static constexpr std::string_view name = "ServiceId"; };
struct BuildIdTag { static constexpr std::string_view name = "BuildId"; };
struct VolumeIdTag { static constexpr std::string_view name = "VolumeId"; };

using ProjectId = Identifier<ProjectIdTag>;
using WorkspaceId = Identifier<WorkspaceIdTag>;
using DeploymentId = Identifier<DeploymentIdTag>;
using ServiceId = Identifier<ServiceIdTag>;
using BuildId = Identifier<BuildIdTag>;
using VolumeId = Identifier<VolumeIdTag>;

}  // namespace calderix::core

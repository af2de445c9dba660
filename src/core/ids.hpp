// The resource identifiers of the domain model.
#pragma once

#include <string_view>

#include "platform/uuid.hpp"

namespace calderix::core {

// The tags hold no data members. Each gives platform::Identifier its own instantiation, so
// ProjectId and WorkspaceId are different types although they share one template. A new identifier
// needs its own tag, since two aliases over the same tag would be the same type.
struct ProjectIdTag { static constexpr std::string_view name = "ProjectId"; };
struct WorkspaceIdTag { static constexpr std::string_view name = "WorkspaceId"; };
struct DeploymentIdTag { static constexpr std::string_view name = "DeploymentId"; };
struct ServiceIdTag { static constexpr std::string_view name = "ServiceId"; };
struct BuildIdTag { static constexpr std::string_view name = "BuildId"; };
struct VolumeIdTag { static constexpr std::string_view name = "VolumeId"; };

using ProjectId = platform::Identifier<ProjectIdTag>;
using WorkspaceId = platform::Identifier<WorkspaceIdTag>;
using DeploymentId = platform::Identifier<DeploymentIdTag>;
using ServiceId = platform::Identifier<ServiceIdTag>;
using BuildId = platform::Identifier<BuildIdTag>;
using VolumeId = platform::Identifier<VolumeIdTag>;

}  // namespace calderix::core

#include "api/validation.hpp"

namespace calderix::api {

service::Status validate(const ProjectCreate&) { return {}; }
service::Status normalize(WorkspaceCreate&) { return {}; }
service::Status validate(const DeploymentCreate&) { return {}; }
service::Status validate(const ManagedServiceCreate&) { return {}; }
Source source_from_domain(const core::ProjectSource&) { return {}; }
core::ProjectSource source_to_domain(const Source&) { return {}; }

}  // namespace calderix::api

// Reading Deployment, Deployment-operation and volume-deletion rows into
// validated records. The same column readers as the other records apply; a
// row that cannot be read or fails a check is corrupt stored data.
#pragma once

#include <string_view>

#include "store/records.hpp"

namespace calderix::store::records {

// The joined Deployment query: every read of a Deployment appends its filter.
// A Deployment is visible only with its binding, its work item and the
// operation that item names.
inline constexpr std::string_view deployment_query =
    "SELECT d.*,b.backend,b.binding_version,b.builder_json,b.runtime_json,w.operation_id,"
    "COALESCE(o.phase,'Reconcile') AS action FROM deployments d JOIN deployment_bindings b ON "
    "b.deployment_id=d.id JOIN deployment_work w ON w.deployment_id=d.id JOIN deployment_operations o ON "
    "o.id=w.operation_id";

// Whether an artifact was built for this Deployment: its build, Deployment and
// Project identities are the record's.
bool artifact_matches(const core::BuildArtifact& artifact, const core::BuildId& build_id,
                      const core::DeploymentId& deployment_id, const core::ProjectId& project_id);

// A row of the joined Deployment query.
Expected<service::DeploymentRecord> deployment(const Row& row);
// A row of `deployment_operations`.
Expected<service::DeploymentOperationRecord> deployment_operation(const Row& row);
// A row of `volume_delete_operations`.
Expected<service::VolumeOperationRecord> volume_operation(const Row& row);

// Each answers InvalidRequest "id" for a nil identifier and NotFound when no
// row matches.
Expected<service::DeploymentRecord> load_deployment(sqlite::Connection& connection, const core::DeploymentId& id);
Expected<service::DeploymentOperationRecord> load_deployment_operation(sqlite::Connection& connection,
                                                                       const service::OperationId& id);
Expected<service::VolumeOperationRecord> load_volume_operation(sqlite::Connection& connection,
                                                               const service::OperationId& id);

}  // namespace calderix::store::records

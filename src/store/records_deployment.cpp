/*
 * Decodes joined or plain table rows into records and runs the three lookups that fetch one row by
 * identifier. Each loader refuses a nil id, binds the id as text to ?1 and hands its decoder to
 * one(), which calls it on the first row. The decoders read columns by name, so a query may order
 * them freely but has to supply the names its decoder asks for. The first column that cannot be
 * read ends the decoding with its error, so a caller never receives a partly filled record.
 */
#include "store/records_deployment.hpp"

#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::store::records {

using namespace service;

// All three identities have to match: an artifact with the right build and Deployment but another
// Project is refused. deployment() relies on this before it accepts a stored artifact.
bool artifact_matches(const core::BuildArtifact& artifact, const core::BuildId& build_id,
                      const core::DeploymentId& deployment_id, const core::ProjectId& project_id) {
  return artifact.build_id == build_id && artifact.deployment_id == deployment_id &&
         artifact.project_id == project_id;
}

namespace {

// The stored text of an observed state. The text of a failed Deployment does
// not keep the failure kind; the failure document's code does, when the store
// wrote it from a kind. Any other code (or none) reads as BackendUnavailable.
Expected<core::DeploymentState> observed_state(std::string_view text, const std::optional<Failure>& failure) {
  // An unknown text is refused as corrupt and does not fall back to a default state.
  auto kind = core::DeploymentState::parse_stored_kind(text);
  if (!kind) return corrupt("deployment state");
  // Kinds other than Failed need no further detail, so a stored failure document has no influence
  // on them.
  if (*kind != core::DeploymentState::Kind::Failed) return core::DeploymentState(*kind);
  auto failure_kind = core::DeploymentFailureKind::BackendUnavailable;
  if (failure) {
    if (auto named = core::failure_kind_from_code(failure->code)) failure_kind = *named;
  }
  return core::DeploymentState::failed(failure_kind);
}

}  // namespace

// Decodes the JSON columns and states first, then checks the values against each other, then reads
// the remaining columns. This order decides which label is reported: a row with both an invalid
// build spec and a blank name answers "deployment build spec".
Expected<DeploymentRecord> deployment(const Row& row) {
  CALDERIX_TRY(id_value, id_column<core::DeploymentId>(row, "id"));
  CALDERIX_TRY(project_id, id_column<core::ProjectId>(row, "project_id"));
  CALDERIX_TRY(name, get_text(row, "name"));
  CALDERIX_TRY(build_spec_text, get_text(row, "build_spec_json"));
  CALDERIX_TRY(build_spec, decode<core::BuildSpec>(build_spec_text));
  CALDERIX_TRY(config_text, get_text(row, "config_json"));
  CALDERIX_TRY(config, decode<core::DeploymentConfig>(config_text));
  CALDERIX_TRY(artifact, opt_json<core::BuildArtifact>(row, "artifact_json"));
  CALDERIX_TRY(failure, opt_json<Failure>(row, "failure_json"));
  CALDERIX_TRY(builder_text, get_text(row, "builder_json"));
  // The builder and runtime documents stay generic JSON values: they must parse, but this function
  // does not check their inner form.
  CALDERIX_TRY(builder, decode<json::Value>(builder_text));
  CALDERIX_TRY(runtime_text, get_text(row, "runtime_json"));
  CALDERIX_TRY(runtime, decode<json::Value>(runtime_text));
  CALDERIX_TRY(desired_text, get_text(row, "desired_state"));
  CALDERIX_TRY(desired, enumeration<core::DeploymentDesiredState>(desired_text));
  CALDERIX_TRY(observed_text, get_text(row, "observed_state"));
  // Must come after failure_json is decoded, because its code supplies the failure kind when the
  // text means Failed.
  CALDERIX_TRY(observed, observed_state(observed_text, failure));

  // Decoding shows only that the JSON has the right form; validate() then applies the domain rules
  // to the values.
  if (!build_spec.validate()) return corrupt("deployment build spec");
  if (!config.validate()) return corrupt("deployment config");
  // The name is held twice, in its own column and inside config_json, and both must be equal. The
  // limit counts bytes, not characters: 63 bytes pass and 64 fail, so 32 two-byte UTF-8 letters
  // are already too long.
  if (id_value.is_nil() || project_id.is_nil() || platform::text::is_blank(name) || name.size() > 63 ||
      config.name != name) {
    return corrupt("deployment record");
  }
  CALDERIX_TRY(backend, get_text(row, "backend"));
  // Only a "docker" binding of version 1 is accepted. Another backend or version has to be
  // admitted here before such rows are stored, or they cannot be loaded.
  if (backend != "docker") return corrupt("deployment record");
  CALDERIX_TRY(binding_version, get_i64(row, "binding_version"));
  if (binding_version != 1) return corrupt("deployment record");
  // A row without an artifact is valid and skips the provenance check, but build_id is still
  // required for the record below.
  if (artifact) {
    CALDERIX_TRY(artifact_build, id_column<core::BuildId>(row, "build_id"));
    if (!artifact_matches(*artifact, artifact_build, id_value, project_id)) {
      return corrupt("deployment artifact provenance");
    }
  }
  CALDERIX_TRY(build_id, id_column<core::BuildId>(row, "build_id"));
  CALDERIX_TRY(gen, generation_column(row, "generation"));
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  CALDERIX_TRY(updated, get_i64(row, "updated_ms"));
  // Null reads as empty, though deployment_query joins on this id and so returns only rows that
  // have one.
  CALDERIX_TRY(operation_id, opt_id_column<OperationId>(row, "operation_id"));
  // deployment_query replaces a null phase with 'Reconcile', so the column can be read as required
  // text.
  CALDERIX_TRY(action, get_text(row, "action"));
  CALDERIX_TRY(incarnation, get_opt_text(row, "restart_incarnation"));
  CALDERIX_TRY(captured, get_bool(row, "restart_captured"));
  // name and config are moved from here on, so a check that compares them has to stand above this
  // point.
  return DeploymentRecord{
      .id = id_value,
      .project_id = project_id,
      .name = std::move(name),
      .build_id = build_id,
      .build_spec = std::move(build_spec),
      .config = std::move(config),
      .binding = DeploymentBinding{std::move(builder), std::move(runtime)},
      .artifact = std::move(artifact),
      .failure = std::move(failure),
      .desired_state = desired,
      .observed_state = observed,
      .generation = gen,
      .created_ms = created,
      .updated_ms = updated,
      .operation_id = operation_id,
      .action = std::move(action),
      .restart_incarnation = std::move(incarnation),
      .restart_captured = captured,
  };
}

Expected<DeploymentOperationRecord> deployment_operation(const Row& row) {
  DeploymentOperationRecord r;
  CALDERIX_TRY(id_value, id_column<OperationId>(row, "id"));
  r.id = id_value;
  CALDERIX_TRY(deployment_id, id_column<core::DeploymentId>(row, "deployment_id"));
  r.deployment_id = deployment_id;
  CALDERIX_TRY(gen, generation_column(row, "generation"));
  r.generation = gen;
  CALDERIX_TRY(state_text, get_text(row, "state"));
  // Unlike a Deployment's desired state, operation states are stored in lower case; enum_lower
  // raises the first letter before matching, so "abc" would be looked up as "Abc".
  CALDERIX_TRY(state, enum_lower<OperationState>(state_text));
  r.state = state;
  // A null phase stays empty here; the 'Reconcile' default exists only in the joined Deployment
  // query.
  CALDERIX_TRY(phase, get_opt_text(row, "phase"));
  r.phase = std::move(phase);
  CALDERIX_TRY(failure, opt_json<Failure>(row, "failure_json"));
  r.failure = std::move(failure);
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  r.created_ms = created;
  CALDERIX_TRY(updated, get_i64(row, "updated_ms"));
  r.updated_ms = updated;
  return r;
}

Expected<VolumeOperationRecord> volume_operation(const Row& row) {
  VolumeOperationRecord r;
  CALDERIX_TRY(id_value, id_column<OperationId>(row, "id"));
  r.id = id_value;
  CALDERIX_TRY(project_id, id_column<core::ProjectId>(row, "project_id"));
  r.project_id = project_id;
  CALDERIX_TRY(volume_id, id_column<core::VolumeId>(row, "volume_id"));
  r.volume_id = volume_id;
  // The runtime document is required, whereas failure_json below may be null and then leaves the
  // failure empty.
  CALDERIX_TRY(runtime_text, get_text(row, "runtime_json"));
  CALDERIX_TRY(runtime, decode<json::Value>(runtime_text));
  r.runtime = std::move(runtime);
  CALDERIX_TRY(state_text, get_text(row, "state"));
  CALDERIX_TRY(state, enum_lower<OperationState>(state_text));
  r.state = state;
  CALDERIX_TRY(failure, opt_json<Failure>(row, "failure_json"));
  r.failure = std::move(failure);
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  r.created_ms = created;
  CALDERIX_TRY(updated, get_i64(row, "updated_ms"));
  r.updated_ms = updated;
  return r;
}

Expected<DeploymentRecord> load_deployment(sqlite::Connection& connection, const core::DeploymentId& id) {
  if (id.is_nil()) return std::unexpected(RepositoryError::invalid_request("id"));
  // Built on the first call and kept for the life of the program, so later calls reuse the text.
  // The filter needs the d. prefix because the joined operations table has an id column too.
  static const std::string query = std::string(deployment_query) + " WHERE d.id=?1";
  return one(connection, query, deployment, id.to_string());
}

Expected<DeploymentOperationRecord> load_deployment_operation(sqlite::Connection& connection,
                                                              const OperationId& id) {
  if (id.is_nil()) return std::unexpected(RepositoryError::invalid_request("id"));
  return one(connection, "SELECT * FROM deployment_operations WHERE id=?1", deployment_operation, id.to_string());
}

Expected<VolumeOperationRecord> load_volume_operation(sqlite::Connection& connection, const OperationId& id) {
  if (id.is_nil()) return std::unexpected(RepositoryError::invalid_request("id"));
  return one(connection, "SELECT * FROM volume_delete_operations WHERE id=?1", volume_operation, id.to_string());
}

}  // namespace calderix::store::records

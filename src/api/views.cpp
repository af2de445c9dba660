/*
 * Turns the store's records into the JSON documents the API answers with. Each writer opens an
 * object, writes its members in a fixed order and closes it, all on the writer it is given, so the
 * calls must stay balanced and every key needs exactly one value after it. Members are picked by
 * hand, so a field added to a record does not appear in an answer until a line is added here.
 */
#include "api/views.hpp"

#include <array>
#include <string_view>

#include "api/validation.hpp"

namespace calderix::api {

namespace {

// Indexed by the numeric value of Status, so the names must follow the order of that enumeration:
// value 1 gives "Ready". A sixth status would need a sixth name, or the index would run past the
// end.
constexpr std::array<std::string_view, 5> status_names{"Reconciling", "Ready", "Stopped", "Failed", "Deleted"};

// Writes a value only; the caller must have written its key. The observation's capabilities are
// not included, because write_workspace writes them as a member of their own under a stricter
// condition.
void write_observation(json::Writer& w, const service::Observation& observation) {
  w.begin_object();
  json::write_member(w, "phase", observation.phase);
  json::write_member(w, "generation", observation.generation);
  json::write_member(w, "observed_ms", observation.observed_ms);
  json::write_member(w, "failure", observation.failure);
  w.end_object();
}

// Members of the acceptance document that are left out, not written as null,
// when they have no value.
template <class Id>
void write_present(json::Writer& w, std::string_view key, const std::optional<Id>& id) {
  if (id) json::write_member(w, key, *id);
}

}  // namespace

void write_project(json::Writer& w, const service::ProjectRecord& record) {
  w.begin_object();
  json::write_member(w, "id", record.id);
  json::write_member(w, "name", record.name);
  // The key is written apart from its value because the source has to be converted first. Both
  // branches write one value, so the member is present even for a project without a source.
  w.key("source");
  if (record.source) {
    // The wire form drops the provider, and carries a reference value only when the reference is
    // not the default branch.
    write_json(w, source_from_domain(*record.source));
  } else {
    w.null();
  }
  json::write_member(w, "created_ms", record.created_ms);
  json::write_member(w, "updated_ms", record.updated_ms);
  w.end_object();
}

// The status, the freshness and the operation come from the caller, not from the record; this
// function does not check that they agree with it.
void write_workspace(json::Writer& w, const service::WorkspaceRecord& record, Status status, bool fresh,
                     const std::optional<service::OperationId>& operation_id) {
  w.begin_object();
  json::write_member(w, "id", record.spec.id);
  json::write_member(w, "project_id", record.spec.project_id);
  json::write_member(w, "name", record.spec.name);
  json::write_member(w, "resources", record.spec.resources);
  json::write_member(w, "desired_state", record.desired_state);
  json::write_member(w, "generation", record.generation);
  // The cast result is used unchecked, so the status must be one of the five named above.
  json::write_member(w, "status", status_names[static_cast<std::size_t>(status)]);
  w.key("last_observation");
  if (record.observation) {
    write_observation(w, *record.observation);
  } else {
    w.null();
  }
  w.key("capabilities");
  // Capabilities are shown only from a fresh observation. With an old one the document still holds
  // "last_observation", but "capabilities" is null, so a client does not take outdated abilities
  // for current ones.
  if (fresh && record.observation) {
    json::write_json(w, record.observation->capabilities);
  } else {
    w.null();
  }
  json::write_member(w, "operation_id", operation_id);
  w.end_object();
}

// Has the same members in the same order as write_deployment_operation, except that the owner is
// "workspace_id" here; a change to the shared members belongs in both.
void write_operation(json::Writer& w, const service::OperationRecord& record) {
  w.begin_object();
  json::write_member(w, "id", record.id);
  json::write_member(w, "workspace_id", record.workspace_id);
  json::write_member(w, "generation", record.generation);
  json::write_member(w, "state", record.state);
  json::write_member(w, "phase", record.phase);
  json::write_member(w, "failure", record.failure);
  json::write_member(w, "created_ms", record.created_ms);
  json::write_member(w, "updated_ms", record.updated_ms);
  w.end_object();
}

void write_deployment(json::Writer& w, const service::DeploymentRecord& record) {
  w.begin_object();
  json::write_member(w, "id", record.id);
  json::write_member(w, "project_id", record.project_id);
  json::write_member(w, "name", record.name);
  json::write_member(w, "desired_state", record.desired_state);
  // What was observed goes out as plain "state", next to "desired_state"; the two can differ while
  // a change is under way.
  json::write_member(w, "state", record.observed_state);
  json::write_member(w, "generation", record.generation);
  json::write_member(w, "build_id", record.build_id);
  // Lifted out of the build specification; the rest of that specification is not written.
  json::write_member(w, "revision", record.build_spec.revision);
  json::write_member(w, "artifact", record.artifact);
  json::write_member(w, "failure", record.failure);
  json::write_member(w, "operation_id", record.operation_id);
  w.end_object();
}

void write_deployment_operation(json::Writer& w, const service::DeploymentOperationRecord& record) {
  w.begin_object();
  json::write_member(w, "id", record.id);
  json::write_member(w, "deployment_id", record.deployment_id);
  json::write_member(w, "generation", record.generation);
  json::write_member(w, "state", record.state);
  json::write_member(w, "phase", record.phase);
  json::write_member(w, "failure", record.failure);
  json::write_member(w, "created_ms", record.created_ms);
  json::write_member(w, "updated_ms", record.updated_ms);
  w.end_object();
}

// Unlike the workspace and deployment operations, this one has neither a generation nor a phase,
// and it names both the project and the volume.
void write_volume_operation(json::Writer& w, const service::VolumeOperationRecord& record) {
  w.begin_object();
  json::write_member(w, "id", record.id);
  json::write_member(w, "project_id", record.project_id);
  json::write_member(w, "volume_id", record.volume_id);
  json::write_member(w, "state", record.state);
  json::write_member(w, "failure", record.failure);
  json::write_member(w, "created_ms", record.created_ms);
  json::write_member(w, "updated_ms", record.updated_ms);
  w.end_object();
}

// The record also holds the credentials, the frozen Docker configuration and the data volume's
// identifier. None of them is written, so do not replace these lines with one that writes the
// record or its configuration whole.
void write_managed_service(json::Writer& w, const service::ManagedServiceRecord& record) {
  w.begin_object();
  json::write_member(w, "id", record.id);
  json::write_member(w, "project_id", record.project_id);
  json::write_member(w, "name", record.config.name);
  json::write_member(w, "kind", record.config.kind);
  json::write_member(w, "major_version", record.config.major_version);
  json::write_member(w, "resources", record.config.resources);
  json::write_member(w, "desired_state", record.desired_state);
  // A failed Service is the bare state; its kind travels in "failure".
  json::write_member(w, "state", record.observed_state);
  json::write_member(w, "generation", record.generation);
  json::write_member(w, "failure", record.failure_kind);
  json::write_member(w, "operation_id", record.operation_id);
  w.end_object();
}

// Carries a generation but no phase. The owner is called "service_id" here, while write_accepted
// calls it "managed_service_id".
void write_managed_service_operation(json::Writer& w, const service::ManagedServiceOperationRecord& record) {
  w.begin_object();
  json::write_member(w, "id", record.id);
  json::write_member(w, "service_id", record.service_id);
  json::write_member(w, "generation", record.generation);
  json::write_member(w, "state", record.state);
  json::write_member(w, "failure", record.failure);
  json::write_member(w, "created_ms", record.created_ms);
  json::write_member(w, "updated_ms", record.updated_ms);
  w.end_object();
}

// One document serves every kind of accepted change. If the three identifiers written by
// write_present are all empty, four members remain: "project_id", "workspace_id", "operation_id"
// and "generation".
void write_accepted(json::Writer& w, const service::Acceptance& outcome) {
  w.begin_object();
  json::write_member(w, "project_id", outcome.project_id);
  json::write_member(w, "workspace_id", outcome.workspace_id);
  write_present(w, "deployment_id", outcome.deployment_id);
  write_present(w, "volume_id", outcome.volume_id);
  write_present(w, "managed_service_id", outcome.service_id);
  json::write_member(w, "operation_id", outcome.operation_id);
  json::write_member(w, "generation", outcome.generation);
  w.end_object();
}

// The log goes out as an array of numbers and not as a string, since its bytes need not be valid
// text: "A" and a newline become [65, 10].
void write_deployment_logs(json::Writer& w, const runtime::DeploymentLogs& logs) {
  w.begin_object();
  w.key("bytes");
  w.begin_array();
  // Without the cast, a byte such as 0xff would be negative where char is signed; with it, the
  // number is 255.
  for (const char byte : logs.bytes) w.unsigned_integer(static_cast<unsigned char>(byte));
  w.end_array();
  json::write_member(w, "truncated", logs.truncated);
  w.end_object();
}

}  // namespace calderix::api

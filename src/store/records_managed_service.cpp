/*
 * Decodes managed service rows and their operation rows, and loads one service by identifier.
 * load_managed_service passes managed_service to one(), which applies it to the first matching
 * row. That decoder fills the record column by column, stopping at the first unreadable one, and
 * only then checks the fields against each other, since those rules need several columns at once.
 * The operation decoder has no such cross-checks and only reads its columns.
 */
#include "store/records_managed_service.hpp"

#include <string>

#include "platform/try.hpp"

namespace calderix::store::records {

using namespace service;

Expected<ManagedServiceRecord> managed_service(const Row& row) {
  ManagedServiceRecord r;
  CALDERIX_TRY(id_value, id_column<core::ServiceId>(row, "id"));
  r.id = id_value;
  CALDERIX_TRY(project_id, id_column<core::ProjectId>(row, "project_id"));
  r.project_id = project_id;

  CALDERIX_TRY(config_text, get_text(row, "config_json"));
  CALDERIX_TRY(config, decode<core::ManagedServiceConfig>(config_text));
  r.config = std::move(config);
  CALDERIX_TRY(credentials_text, get_text(row, "credentials_json"));
  CALDERIX_TRY(credentials, decode<ManagedServiceCredentials>(credentials_text));
  r.credentials = std::move(credentials);

  CALDERIX_TRY(desired_text, get_text(row, "desired_state"));
  CALDERIX_TRY(desired, enumeration<core::ManagedServiceDesiredState>(desired_text));
  r.desired_state = desired;
  CALDERIX_TRY(observed_text, get_text(row, "observed_state"));
  CALDERIX_TRY(observed, enumeration<core::ManagedServiceState>(observed_text));
  r.observed_state = observed;
  // Null leaves failure_kind unset; whether that is allowed depends on the observed state and is
  // decided further down.
  CALDERIX_TRY(kind_text, get_opt_text(row, "failure_kind"));
  if (kind_text) {
    CALDERIX_TRY(failure_kind, enumeration<core::ManagedServiceFailureKind>(*kind_text));
    r.failure_kind = failure_kind;
  }

  CALDERIX_TRY(gen, generation_column(row, "generation"));
  r.generation = gen;
  CALDERIX_TRY(runtime_text, get_text(row, "runtime_json"));
  CALDERIX_TRY(runtime, decode<json::Value>(runtime_text));
  r.runtime = std::move(runtime);
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  CALDERIX_TRY(updated, get_i64(row, "updated_ms"));
  r.created_ms = created;
  r.updated_ms = updated;
  // Read as optional so that a null id gets past this line and is refused below as a bad "managed
  // service record", not as an unreadable column.
  CALDERIX_TRY(operation_id, opt_id_column<OperationId>(row, "operation_id"));
  r.operation_id = operation_id;

  // The name and kind columns repeat the configuration; they must agree.
  CALDERIX_TRY(name, get_text(row, "name"));
  // Compared through r.config because the local config has already been moved from.
  if (name != r.config.name) return corrupt("managed service record");
  CALDERIX_TRY(stored_kind_text, get_text(row, "kind"));
  CALDERIX_TRY(stored_kind, enumeration<core::ManagedServiceKind>(stored_kind_text));
  if (stored_kind != r.config.kind) return corrupt("managed service record");

  using State = core::ManagedServiceState;
  using Desired = core::ManagedServiceDesiredState;
  const bool failed = r.observed_state == State::Failed;
  // Equal timestamps pass; only an update earlier than the creation is refused. An observed
  // Deleted requires a desired Deleted, but a service may be desired Deleted while still observed
  // in another state. The last test ties the failure kind to the Failed state in both directions:
  // Failed with no kind gives true != false and is refused, and so is a kind stored beside any
  // other state.
  if (!r.credentials.validate(r.config.kind) || !r.runtime.is_object() || r.updated_ms < r.created_ms ||
      !r.operation_id || (r.observed_state == State::Deleted && r.desired_state != Desired::Deleted) ||
      failed != r.failure_kind.has_value()) {
    return corrupt("managed service record");
  }
  // Checked last, so a row that also breaks a rule above is reported as "managed service record"
  // and not under this label.
  if (!r.config.validate()) return corrupt("managed service config");
  return r;
}

Expected<ManagedServiceOperationRecord> managed_service_operation(const Row& row) {
  ManagedServiceOperationRecord r;
  CALDERIX_TRY(id_value, id_column<OperationId>(row, "id"));
  r.id = id_value;
  CALDERIX_TRY(service_id, id_column<core::ServiceId>(row, "service_id"));
  r.service_id = service_id;
  CALDERIX_TRY(gen, generation_column(row, "generation"));
  r.generation = gen;
  CALDERIX_TRY(state_text, get_text(row, "state"));
  // The state is stored in lower case here, while the service's own desired and observed states
  // must already have the exact variant spelling.
  CALDERIX_TRY(state, enum_lower<OperationState>(state_text));
  r.state = state;
  CALDERIX_TRY(failure, opt_json<Failure>(row, "failure_json"));
  r.failure = std::move(failure);
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  CALDERIX_TRY(updated, get_i64(row, "updated_ms"));
  r.created_ms = created;
  r.updated_ms = updated;
  return r;
}

Expected<ManagedServiceRecord> load_managed_service(sqlite::Connection& connection, const core::ServiceId& id) {
  if (id.is_nil()) return std::unexpected(RepositoryError::invalid_request("id"));
  // The text is joined once, on the first call, and reused; only the bound id changes between
  // calls.
  static const std::string query = std::string(managed_service_query) + " WHERE s.id=?1";
  return one(connection, query, managed_service, id.to_string());
}

}  // namespace calderix::store::records

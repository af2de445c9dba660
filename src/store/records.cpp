/*
 * Turns SQLite rows into the service's typed records, and refuses a row that breaks a rule instead
 * of repairing it. The typed getters at the bottom find a column by name and check its storage
 * class; the record decoders build on them, turn text into ids, enums and JSON values, and then
 * check rules that span several fields. The first failure ends a decoder, so a caller gets a
 * complete record or an error, and the order of the checks decides which error that is. The two
 * loaders at the end run a query for one Workspace id and hand the matching decoder to it.
 */
#include "store/records.hpp"

#include <limits>

#include "core/ssh.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "service/validation.hpp"

namespace calderix::store::records {

using namespace service;

// A negative index means the result has no column of that name. That is an error and not a null,
// so a query that leaves out a column a decoder needs fails even for the optional getters.
Expected<int> Row::column(std::string_view name) const {
  int index = stmt_.column_index(name);
  if (index < 0) return corrupt("column");
  return index;
}

Expected<std::string> get_text(const Row& row, std::string_view name) {
  CALDERIX_TRY(index, row.column(name));
  // The storage class is checked before the text is read, because SQLite would convert: an integer
  // 5 would otherwise come back as the text "5" and pass.
  if (row.statement().column_type(index) != sqlite::Type::Text) return corrupt("column");
  return std::string(row.statement().column_text(index));
}

// Renders a column of any storage class and reports no error: a missing column gives an empty
// string, just as an empty text does, and a null gives the same result as the text "NULL". The
// result therefore does not tell what was stored.
std::string key_text(const Row& row, std::string_view name) {
  auto index = row.column(name);
  if (!index) return {};
  const sqlite::Statement& statement = row.statement();
  // Asked before column_text, since SQLite may convert the value when its text is read, and the
  // type is not dependable after that.
  const sqlite::Type type = statement.column_type(*index);
  if (type == sqlite::Type::Null) return "NULL";
  // Text as it is; a number as SQLite writes it.
  const std::string_view value = statement.column_text(*index);
  if (type != sqlite::Type::Blob) return std::string(value);
  // A blob takes the form of an SQL blob literal: the bytes 1 and 16 give x'0110'. The length
  // comes from the view, so zero bytes inside the blob are kept.
  return "x'" + platform::text::hex_encode(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()) + "'";
}

Expected<std::optional<std::string>> get_opt_text(const Row& row, std::string_view name) {
  CALDERIX_TRY(index, row.column(name));
  auto type = row.statement().column_type(index);
  // A null is a success that holds an empty optional; a missing column or another storage class is
  // still an error.
  if (type == sqlite::Type::Null) return std::optional<std::string>{};
  if (type != sqlite::Type::Text) return corrupt("column");
  return std::optional<std::string>(std::string(row.statement().column_text(index)));
}

Expected<std::int64_t> get_i64(const Row& row, std::string_view name) {
  CALDERIX_TRY(index, row.column(name));
  if (row.statement().column_type(index) != sqlite::Type::Integer) return corrupt("column");
  return row.statement().column_int64(index);
}

Expected<std::optional<std::int64_t>> get_opt_i64(const Row& row, std::string_view name) {
  CALDERIX_TRY(index, row.column(name));
  auto type = row.statement().column_type(index);
  if (type == sqlite::Type::Null) return std::optional<std::int64_t>{};
  if (type != sqlite::Type::Integer) return corrupt("column");
  return std::optional<std::int64_t>(row.statement().column_int64(index));
}

// SQLite has no boolean storage class, so the column is an integer, and any value but 0 counts as
// true, 2 and -1 included. A null is refused by get_i64.
Expected<bool> get_bool(const Row& row, std::string_view name) {
  CALDERIX_TRY(value, get_i64(row, name));
  return value != 0;
}

namespace {

// Narrows SQLite's signed 64-bit integer to T without losing bits, or refuses it.
template <class T>
Expected<T> get_unsigned(const Row& row, std::string_view name) {
  CALDERIX_TRY(value, get_i64(row, name));
  // The sign is tested first, so the conversion to unsigned cannot wrap a negative value. For
  // std::uint8_t, 255 passes and 256 is refused; the cast alone would turn 256 into 0.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return corrupt("column");
  }
  return static_cast<T>(value);
}

}  // namespace

Expected<std::uint8_t> get_u8(const Row& row, std::string_view name) { return get_unsigned<std::uint8_t>(row, name); }
Expected<std::uint16_t> get_u16(const Row& row, std::string_view name) {
  return get_unsigned<std::uint16_t>(row, name);
}
Expected<std::uint32_t> get_u32(const Row& row, std::string_view name) {
  return get_unsigned<std::uint32_t>(row, name);
}

Expected<platform::Uuid> uuid(std::string_view text) {
  auto parsed = platform::Uuid::parse(text);
  if (!parsed || parsed->is_nil()) return corrupt("UUID");
  // A spelling that parses but is not the one to_string writes is refused. Lookups bind
  // to_string() as their key, so an id kept in another spelling could be read from a row and then
  // not be found by it.
  if (parsed->to_string() != text) return corrupt("canonical UUID");
  return *parsed;
}

// Which numbers are a generation is decided by Generation::create; here its refusal becomes the
// store's own error for a corrupt row.
Expected<Generation> generation(std::int64_t value) {
  auto g = Generation::create(value);
  if (!g) return corrupt("generation");
  return *g;
}

Expected<Generation> generation_column(const Row& row, std::string_view name) {
  CALDERIX_TRY(value, get_i64(row, name));
  return generation(value);
}

// ---------------------------------------------------------------------------

Expected<ProjectRecord> project(const Row& row) {
  ProjectRecord r;
  CALDERIX_TRY(id_value, id_column<core::ProjectId>(row, "id"));
  r.id = id_value;
  CALDERIX_TRY(name, get_text(row, "name"));
  r.name = std::move(name);
  CALDERIX_TRY(source, opt_json<core::ProjectSource>(row, "source_json"));
  r.source = std::move(source);
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  CALDERIX_TRY(updated, get_i64(row, "updated_ms"));
  r.created_ms = created;
  r.updated_ms = updated;
  // The name and the source go through the service's own validation again, so a stored row gets no
  // more leeway than these functions allow.
  CALDERIX_CHECK(validated(valid_name(r.name)));
  CALDERIX_CHECK(validated(valid_source(r.source)));
  if (r.created_ms < 0) return corrupt("validation");
  // Equal times pass, as for a project never changed since it was made. Together with the check
  // above, this rules out a negative updated_ms too: created 100 with updated 99 is refused.
  if (r.updated_ms < r.created_ms) return corrupt("timestamp");
  return r;
}

Expected<CredentialRecord> credential(const Row& row) {
  CredentialRecord r;
  CALDERIX_TRY(id_value, id_column<CredentialId>(row, "id"));
  r.id = id_value;
  CALDERIX_TRY(key, get_text(row, "public_key"));
  r.public_key = std::move(key);
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  r.created_ms = created;
  CALDERIX_TRY(purpose, get_text(row, "purpose"));
  // The purpose is checked but not kept: the record has no field for it, so a second purpose would
  // need one before rows of it could be let in.
  if (purpose != "workspace_probe") return corrupt("credential");
  auto canonical = core::canonical_ssh_public_key(r.public_key);
  // The stored key must already be in canonical form. It is compared and not rewritten, so the
  // record holds exactly the text of the row.
  if (!canonical || *canonical != r.public_key) return corrupt("credential");
  if (r.created_ms < 0) return corrupt("validation");
  return r;
}

Expected<OperationRecord> operation(const Row& row) {
  OperationRecord r;
  CALDERIX_TRY(id_value, id_column<OperationId>(row, "id"));
  r.id = id_value;
  CALDERIX_TRY(workspace_id, id_column<core::WorkspaceId>(row, "workspace_id"));
  r.workspace_id = workspace_id;
  CALDERIX_TRY(gen, generation_column(row, "generation"));
  r.generation = gen;
  CALDERIX_TRY(state_text, get_text(row, "state"));
  CALDERIX_TRY(state, enum_lower<OperationState>(state_text));
  r.state = state;
  CALDERIX_TRY(phase_text, get_opt_text(row, "phase"));
  // A null phase leaves the field unset; a text that names no phase is an error.
  if (phase_text) {
    CALDERIX_TRY(phase, enumeration<OperationPhase>(*phase_text));
    r.phase = phase;
  }
  CALDERIX_TRY(failure, opt_json<Failure>(row, "error_json"));
  r.failure = std::move(failure);
  CALDERIX_TRY(created, get_i64(row, "created_ms"));
  CALDERIX_TRY(updated, get_i64(row, "updated_ms"));
  r.created_ms = created;
  r.updated_ms = updated;
  // A failure that decodes as JSON can still break the rules of its own type, so it is validated
  // as well. Whether a failure fits the operation's state is not checked here.
  if (r.failure) CALDERIX_CHECK(validated(r.failure->validate()));
  if (r.created_ms < 0) return corrupt("validation");
  if (r.updated_ms < r.created_ms) return corrupt("timestamp");
  return r;
}

Expected<WorkRecord> work(const Row& row) {
  WorkRecord r;
  CALDERIX_TRY(workspace_id, id_column<core::WorkspaceId>(row, "workspace_id"));
  r.workspace_id = workspace_id;
  CALDERIX_TRY(gen, generation_column(row, "generation"));
  r.generation = gen;
  CALDERIX_TRY(state_text, get_text(row, "state"));
  CALDERIX_TRY(state, enum_lower<WorkState>(state_text));
  r.state = state;
  CALDERIX_TRY(epoch, opt_id_column<BootId>(row, "attempt_epoch"));
  r.attempt_epoch = epoch;
  CALDERIX_TRY(attempt, opt_id_column<AttemptId>(row, "attempt_id"));
  r.attempt_id = attempt;
  CALDERIX_TRY(count, get_u8(row, "attempt_count"));
  r.attempt_count = count;
  CALDERIX_TRY(next, get_i64(row, "next_attempt_ms"));
  r.next_attempt_ms = next;
  CALDERIX_TRY(operation_id, opt_id_column<OperationId>(row, "operation_id"));
  r.operation_id = operation_id;
  // get_u8 lets through 0 to 255; this narrows the count to 0 to 8, so a row with 9 attempts is
  // refused.
  if (r.attempt_count > 8) return corrupt("work claim");
  // Running work must name both the epoch and the attempt that claimed it. The reverse is not
  // demanded: a row in another state may still carry either of them.
  if (r.state == WorkState::Running && (!r.attempt_epoch || !r.attempt_id)) return corrupt("work claim");
  if (r.next_attempt_ms < 0) return corrupt("validation");
  return r;
}

namespace {

// The Workspace's own columns, as it was asked for.
Expected<WorkspaceSpec> workspace_spec(const Row& row) {
  WorkspaceSpec spec;
  CALDERIX_TRY(id_value, id_column<core::WorkspaceId>(row, "id"));
  spec.id = id_value;
  CALDERIX_TRY(project_id, id_column<core::ProjectId>(row, "project_id"));
  spec.project_id = project_id;
  CALDERIX_TRY(name, get_text(row, "name"));
  spec.name = std::move(name);
  CALDERIX_TRY(cpu, get_u16(row, "cpu_cores"));
  spec.resources.cpu_cores = cpu;
  CALDERIX_TRY(memory, get_i64(row, "memory_mb"));
  // Checked before the cast, which would turn -1 into 18446744073709551615 MB. The disk size below
  // is treated the same way.
  if (memory < 0) return corrupt("memory");
  spec.resources.memory_mb = static_cast<std::uint64_t>(memory);
  CALDERIX_TRY(disk, get_i64(row, "disk_gb"));
  if (disk < 0) return corrupt("disk");
  spec.resources.disk_gb = static_cast<std::uint64_t>(disk);
  CALDERIX_TRY(source, opt_json<core::ProjectSource>(row, "source_json"));
  spec.source = std::move(source);
  CALDERIX_TRY(containers, get_bool(row, "containers_enabled"));
  spec.containers_enabled = containers;
  CALDERIX_TRY(keys_text, get_text(row, "user_keys_json"));
  // The column must hold a JSON array of strings. One without keys is stored as an empty array,
  // since get_text refuses a null.
  CALDERIX_TRY(keys, decode<std::vector<std::string>>(keys_text));
  spec.user_keys = std::move(keys);
  CALDERIX_TRY(bootstrap, get_u32(row, "bootstrap_version"));
  spec.bootstrap_version = bootstrap;
  // Comes last because it judges the specification as a whole and needs each field filled.
  CALDERIX_CHECK(validated(spec.validate()));
  return spec;
}

// The columns that say which kind of Workspace request the row holds: only
// the first kind exists, and its source column agrees with the decoded one.
Status spec_kind(const Row& row, const WorkspaceSpec& spec) {
  CALDERIX_TRY(spec_version, get_i64(row, "spec_version"));
  if (spec_version != 1) return corrupt("specification");
  CALDERIX_TRY(image_kind, get_text(row, "image_kind"));
  if (image_kind != "calderix_default") return corrupt("specification");
  CALDERIX_TRY(source_required, get_bool(row, "source_required"));
  // Whether a source is required is stored apart from the source itself. A row that requires one
  // but has none, or has one without requiring it, contradicts itself.
  if (source_required != spec.source.has_value()) return corrupt("specification");
  return {};
}

// The backend binding frozen at creation (the joined runtime_bindings row).
Expected<RuntimeBinding> runtime_binding(const Row& row) {
  RuntimeBinding binding;
  CALDERIX_TRY(backend, get_text(row, "backend"));
  binding.backend = std::move(backend);
  CALDERIX_TRY(binding_version, get_u32(row, "binding_version"));
  binding.binding_version = binding_version;
  CALDERIX_TRY(config_text, get_text(row, "config_json"));
  // Decoded to a generic JSON value, so this step shows only that the text is JSON, not that it
  // has the shape the backend expects.
  CALDERIX_TRY(config, decode<json::Value>(config_text));
  binding.config = std::move(config);
  CALDERIX_TRY(digest, get_text(row, "request_sha256"));
  binding.request_sha256 = std::move(digest);
  CALDERIX_TRY(credential_id, id_column<CredentialId>(row, "credential_id"));
  binding.credential_id = credential_id;
  CALDERIX_CHECK(validated(binding.validate()));
  return binding;
}

// A Workspace never observed is still Created and has none of the
// observation's columns.
Status no_observation(const Row& row, Phase observed_state) {
  // Called when observed_epoch is null. Any trace of an observation then means a row written in
  // part, which is refused rather than read as never observed.
  if (observed_state != Phase::Created) return corrupt("incomplete observation");
  CALDERIX_TRY(observed_generation, get_opt_i64(row, "observed_generation"));
  if (observed_generation) return corrupt("incomplete observation");
  CALDERIX_TRY(observed_ms, get_opt_i64(row, "observed_ms"));
  if (observed_ms) return corrupt("incomplete observation");
  for (std::string_view column : {"capabilities_json", "access_json", "error_json"}) {
    CALDERIX_TRY(text, get_opt_text(row, column));
    if (text) return corrupt("incomplete observation");
  }
  return {};
}

// The reconciler's last observation, made under `epoch_text`; valid for the
// record's spec and desired state, and never of a later generation.
Expected<Observation> observation(const Row& row, Phase observed_state, const std::string& epoch_text,
                                  const WorkspaceRecord& r) {
  Observation o;
  o.phase = observed_state;
  // Read as optional although it is required here, so that a null is reported as a missing
  // observation generation and not as a generic column error. observed_ms below is read the same
  // way.
  CALDERIX_TRY(observed_generation, get_opt_i64(row, "observed_generation"));
  if (!observed_generation) return corrupt("observation generation");
  CALDERIX_TRY(og, generation(*observed_generation));
  o.generation = og;
  CALDERIX_TRY(epoch, id<BootId>(epoch_text));
  o.epoch = epoch;
  CALDERIX_TRY(observed_ms, get_opt_i64(row, "observed_ms"));
  if (!observed_ms) return corrupt("observation time");
  o.observed_ms = *observed_ms;
  CALDERIX_TRY(capabilities, opt_json<core::WorkspaceCapabilities>(row, "capabilities_json"));
  o.capabilities = capabilities;
  CALDERIX_TRY(access, opt_json<core::WorkspaceAccess>(row, "access_json"));
  o.access = std::move(access);
  CALDERIX_TRY(failure, opt_json<Failure>(row, "error_json"));
  o.failure = std::move(failure);
  // Uses the specification and the desired state of the record being built, so the caller must
  // have filled both, and the generation for the next check, before it calls.
  CALDERIX_CHECK(validated(o.validate(r.spec, r.desired_state)));
  // An observation may lag behind the record but not run ahead: at generation 3, one of generation
  // 2 or 3 passes and one of 4 is refused.
  if (o.generation > r.generation) return corrupt("future observation");
  return o;
}

}  // namespace

// Decodes a joined row in a fixed order: the specification, binding, desired state and generation
// come before the observation, which is judged against them.
Expected<WorkspaceRecord> workspace(const Row& row) {
  WorkspaceRecord r;
  CALDERIX_ASSIGN(r.spec, workspace_spec(row));
  CALDERIX_CHECK(spec_kind(row, r.spec));
  CALDERIX_ASSIGN(r.binding, runtime_binding(row));

  CALDERIX_TRY(desired_text, get_text(row, "desired_state"));
  CALDERIX_ASSIGN(r.desired_state, enumeration<core::WorkspaceDesiredState>(desired_text));
  CALDERIX_ASSIGN(r.generation, generation_column(row, "generation"));
  CALDERIX_TRY(observed_text, get_text(row, "observed_state"));
  CALDERIX_TRY(observed_state, enumeration<Phase>(observed_text));
  CALDERIX_TRY(epoch_text, get_opt_text(row, "observed_epoch"));
  // The epoch alone decides how the row is read: null means never observed, anything else demands
  // a full observation.
  if (!epoch_text) {
    CALDERIX_CHECK(no_observation(row, observed_state));
  } else {
    // The record is passed while still unfinished: its allocation and times are not set yet, so
    // observation() must not rely on them.
    CALDERIX_ASSIGN(r.observation, observation(row, observed_state, *epoch_text, r));
  }

  CALDERIX_TRY(allocation_text, get_text(row, "allocation_state"));
  CALDERIX_ASSIGN(r.allocation, enum_lower<Allocation>(allocation_text));
  CALDERIX_ASSIGN(r.created_ms, get_i64(row, "created_ms"));
  CALDERIX_ASSIGN(r.updated_ms, get_i64(row, "updated_ms"));
  if (r.created_ms < 0) return corrupt("validation");
  if (r.updated_ms < r.created_ms) return corrupt("timestamp");
  return r;
}

Expected<WorkspaceRecord> load_workspace(sqlite::Connection& connection, const core::WorkspaceId& id) {
  // Built once, on the first call, and reused. The text appended relies on workspace_query naming
  // its table w and ending where a WHERE clause can follow.
  static const std::string query = std::string(workspace_query) + " WHERE w.id=?1";
  return one(connection, query, workspace, id.to_string());
}

Expected<WorkRecord> load_work(sqlite::Connection& connection, const core::WorkspaceId& id) {
  // Selecting every column is fine here, as work() finds its columns by name: their order does not
  // matter, and a column it does not ask for is ignored.
  return one(connection, "SELECT * FROM work_items WHERE workspace_id=?1", work, id.to_string());
}

}  // namespace calderix::store::records

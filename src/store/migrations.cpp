/*
 * Defines the SQLite schema as four blocks of statements, each looked up by number together with a
 * SHA-256 of its text. The later blocks refer to tables of the first, so they must run in
 * ascending order. Workspaces, deployments, managed services and volume deletions share one
 * pattern: an operation row records progress, a work row schedules attempts, and an idempotency
 * row ties a request key and digest to what was accepted. State rules live in CHECKs and triggers,
 * so a statement that breaks one fails whichever code sent it. Foreign keys hold only on
 * connections that have their enforcement switched on.
 */
#include "store/migrations.hpp"

#include "platform/crypto.hpp"

namespace calderix::store {

// These four texts are bound by checksum to every database created with them:
// never change a byte of them, not even white space. A schema change is a new
// migration.

const std::string_view migration_1 = R"sql(
CREATE TABLE schema_migrations (
  version INTEGER PRIMARY KEY CHECK(version > 0),
  checksum TEXT NOT NULL CHECK(length(checksum)=64),
  applied_ms INTEGER NOT NULL CHECK(applied_ms >= 0)
) STRICT;

CREATE TABLE daemon_epoch (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  epoch TEXT NOT NULL CHECK(length(epoch)=36)
) STRICT;

CREATE TABLE projects (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  name TEXT NOT NULL CHECK(length(trim(name)) BETWEEN 1 AND 256),
  source_json TEXT CHECK(source_json IS NULL OR (length(source_json)<=8192 AND json_valid(source_json))),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms)
) STRICT;

CREATE TABLE credentials (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  purpose TEXT NOT NULL UNIQUE CHECK(purpose='workspace_probe'),
  public_key TEXT NOT NULL CHECK(length(public_key) BETWEEN 1 AND 1024),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0)
) STRICT;

CREATE TABLE workspaces (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  name TEXT NOT NULL CHECK(length(trim(name)) BETWEEN 1 AND 256),
  spec_version INTEGER NOT NULL CHECK(spec_version=1),
  cpu_cores INTEGER NOT NULL CHECK(cpu_cores BETWEEN 1 AND 65535),
  memory_mb INTEGER NOT NULL CHECK(memory_mb>0),
  disk_gb INTEGER NOT NULL CHECK(disk_gb>0),
  image_kind TEXT NOT NULL CHECK(image_kind='calderix_default'),
  source_json TEXT CHECK(source_json IS NULL OR (length(source_json)<=8192 AND json_valid(source_json))),
  containers_enabled INTEGER NOT NULL CHECK(containers_enabled IN (0,1)),
  source_required INTEGER NOT NULL CHECK(source_required IN (0,1)),
  user_keys_json TEXT NOT NULL CHECK(json_valid(user_keys_json) AND json_type(user_keys_json)='array' AND json_array_length(user_keys_json) BETWEEN 1 AND 16 AND length(user_keys_json)<=16384),
  bootstrap_version INTEGER NOT NULL CHECK(bootstrap_version=1),
  desired_state TEXT NOT NULL CHECK(desired_state IN ('Running','Stopped','Deleted')),
  generation INTEGER NOT NULL CHECK(generation BETWEEN 1 AND 9007199254740991),
  allocation_state TEXT NOT NULL CHECK(allocation_state IN ('unrequested','requested','confirmed')),
  observed_state TEXT NOT NULL CHECK(observed_state IN ('Created','Provisioning','Booting','Configuring','Ready','Stopping','Stopped','Failed','Deleting','Deleted')),
  observed_generation INTEGER CHECK(observed_generation BETWEEN 1 AND generation),
  observed_epoch TEXT CHECK(observed_epoch IS NULL OR length(observed_epoch)=36),
  observed_ms INTEGER CHECK(observed_ms IS NULL OR observed_ms>=0),
  capabilities_json TEXT CHECK(capabilities_json IS NULL OR json_valid(capabilities_json)),
  access_json TEXT CHECK(access_json IS NULL OR json_valid(access_json)),
  error_json TEXT CHECK(error_json IS NULL OR (length(error_json)<=4096 AND json_valid(error_json))),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms),
  CHECK(source_required=(source_json IS NOT NULL)),
  CHECK(observed_state!='Ready' OR (desired_state='Running' AND observed_generation IS NOT NULL AND observed_epoch IS NOT NULL AND observed_ms IS NOT NULL AND capabilities_json IS NOT NULL AND access_json IS NOT NULL)),
  CHECK(observed_state='Ready' OR access_json IS NULL),
  CHECK(observed_state!='Deleted' OR desired_state='Deleted'),
  UNIQUE(id,generation)
) STRICT;

CREATE TABLE runtime_bindings (
  workspace_id TEXT PRIMARY KEY NOT NULL REFERENCES workspaces(id) ON DELETE RESTRICT,
  backend TEXT NOT NULL CHECK(length(backend) BETWEEN 1 AND 64),
  binding_version INTEGER NOT NULL CHECK(binding_version=1),
  config_json TEXT NOT NULL CHECK(length(config_json)<=65536 AND json_valid(config_json) AND json_type(config_json)='object'),
  request_sha256 TEXT NOT NULL CHECK(length(request_sha256)=64 AND request_sha256 NOT GLOB '*[^0-9a-f]*'),
  credential_id TEXT NOT NULL REFERENCES credentials(id) ON DELETE RESTRICT
) STRICT;

CREATE TABLE operations (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE RESTRICT,
  generation INTEGER NOT NULL CHECK(generation BETWEEN 1 AND 9007199254740991),
  state TEXT NOT NULL CHECK(state IN ('pending','running','succeeded','failed','superseded')),
  phase TEXT CHECK(phase IS NULL OR phase IN ('Observe','Provision','Start','Configure','Readiness','Access','Stop','Delete')),
  error_json TEXT CHECK(error_json IS NULL OR (length(error_json)<=4096 AND json_valid(error_json))),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms),
  UNIQUE(id,workspace_id,generation),
  UNIQUE(id,workspace_id)
) STRICT;

CREATE UNIQUE INDEX one_active_operation_per_workspace ON operations(workspace_id) WHERE state IN ('pending','running');

CREATE TABLE work_items (
  workspace_id TEXT PRIMARY KEY NOT NULL,
  generation INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('pending','running','idle','failed')),
  attempt_epoch TEXT CHECK(attempt_epoch IS NULL OR length(attempt_epoch)=36),
  attempt_id TEXT CHECK(attempt_id IS NULL OR length(attempt_id)=36),
  attempt_count INTEGER NOT NULL CHECK(attempt_count BETWEEN 0 AND 8),
  next_attempt_ms INTEGER NOT NULL CHECK(next_attempt_ms>=0),
  operation_id TEXT,
  CHECK(state!='running' OR (attempt_epoch IS NOT NULL AND attempt_id IS NOT NULL)),
  FOREIGN KEY(workspace_id,generation) REFERENCES workspaces(id,generation) DEFERRABLE INITIALLY DEFERRED,
  FOREIGN KEY(operation_id,workspace_id,generation) REFERENCES operations(id,workspace_id,generation)
) STRICT;

CREATE INDEX pending_work ON work_items(state,next_attempt_ms,workspace_id);

CREATE TABLE idempotency (
  key TEXT PRIMARY KEY NOT NULL CHECK(length(key)=36),
  scope TEXT NOT NULL CHECK(length(scope) BETWEEN 1 AND 256),
  request_sha256 TEXT NOT NULL CHECK(length(request_sha256)=64 AND request_sha256 NOT GLOB '*[^0-9a-f]*'),
  project_id TEXT REFERENCES projects(id) ON DELETE RESTRICT,
  workspace_id TEXT REFERENCES workspaces(id) ON DELETE RESTRICT,
  operation_id TEXT,
  accepted_generation INTEGER CHECK(accepted_generation BETWEEN 1 AND 9007199254740991),
  http_status INTEGER NOT NULL CHECK(http_status IN (200,201,202)),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  CHECK((project_id IS NOT NULL AND workspace_id IS NULL AND operation_id IS NULL AND accepted_generation IS NULL AND http_status=201) OR (project_id IS NULL AND workspace_id IS NOT NULL AND accepted_generation IS NOT NULL AND http_status IN (200,202))),
  FOREIGN KEY(operation_id,workspace_id) REFERENCES operations(id,workspace_id)
) STRICT;

CREATE TRIGGER immutable_workspace_spec BEFORE UPDATE OF id, project_id, name, spec_version, cpu_cores, memory_mb, disk_gb, image_kind, source_json, containers_enabled, source_required, user_keys_json, bootstrap_version ON workspaces
BEGIN SELECT RAISE(ABORT, 'workspace specification is immutable'); END;

CREATE TRIGGER irreversible_delete BEFORE UPDATE OF desired_state ON workspaces
WHEN OLD.desired_state='Deleted' AND NEW.desired_state!='Deleted'
BEGIN SELECT RAISE(ABORT, 'deletion intent is irreversible'); END;

CREATE TRIGGER terminal_deleted_observation BEFORE UPDATE OF observed_state ON workspaces
WHEN OLD.observed_state='Deleted' AND NEW.observed_state!='Deleted'
BEGIN SELECT RAISE(ABORT, 'deleted workspace is terminal'); END;

CREATE TRIGGER retain_workspace_identity BEFORE DELETE ON workspaces
BEGIN SELECT RAISE(ABORT, 'workspace identity must be retained'); END;

CREATE TRIGGER immutable_runtime_binding BEFORE UPDATE ON runtime_bindings
BEGIN SELECT RAISE(ABORT, 'runtime binding is immutable'); END;

CREATE TRIGGER retain_runtime_binding BEFORE DELETE ON runtime_bindings
BEGIN SELECT RAISE(ABORT, 'runtime binding must be retained'); END;

CREATE TRIGGER immutable_credential_identity BEFORE UPDATE ON credentials
BEGIN SELECT RAISE(ABORT, 'credential identity is immutable'); END;

CREATE TRIGGER monotonic_allocation BEFORE UPDATE OF allocation_state ON workspaces
WHEN (OLD.allocation_state='confirmed' AND NEW.allocation_state!='confirmed') OR (OLD.allocation_state='requested' AND NEW.allocation_state='unrequested')
BEGIN SELECT RAISE(ABORT, 'allocation history cannot move backwards'); END;
)sql";

// The request part of a deployment is fixed at insert. immutable_deployment_request fires when a
// SET names one of its columns, even if the value stays the same, so an update must list only the
// columns it may change. deployment_work repeats the generation, and its foreign key to
// deployments(id,generation), which needs the UNIQUE pair as its parent key, is deferred: raising
// a deployment from generation 3 to 4 leaves the work row's 3 without a parent until that row is
// raised too, and COMMIT fails if it is not. Volumes have no table, so volume_id is checked for
// its length alone.
const std::string_view migration_2 = R"sql(
CREATE TABLE deployments (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  name TEXT NOT NULL CHECK(length(trim(name)) BETWEEN 1 AND 63),
  build_id TEXT NOT NULL CHECK(length(build_id)=36),
  build_spec_json TEXT NOT NULL CHECK(length(build_spec_json)<=16384 AND json_valid(build_spec_json)),
  config_json TEXT NOT NULL CHECK(length(config_json)<=16384 AND json_valid(config_json)),
  artifact_json TEXT CHECK(artifact_json IS NULL OR (length(artifact_json)<=4096 AND json_valid(artifact_json))),
  restart_incarnation TEXT CHECK(restart_incarnation IS NULL OR length(restart_incarnation)<=128),
  restart_captured INTEGER NOT NULL DEFAULT 0 CHECK(restart_captured IN (0,1)),
  desired_state TEXT NOT NULL CHECK(desired_state IN ('Running','Stopped','Deleted')),
  observed_state TEXT NOT NULL CHECK(observed_state IN ('Pending','Building','Deploying','Running','Restarting','Stopping','Stopped','Deleting','Failed','Deleted')),
  failure_json TEXT CHECK(failure_json IS NULL OR (length(failure_json)<=4096 AND json_valid(failure_json))),
  generation INTEGER NOT NULL CHECK(generation BETWEEN 1 AND 9007199254740991),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms),
  UNIQUE(id,generation)
) STRICT;

CREATE TABLE deployment_bindings (
  deployment_id TEXT PRIMARY KEY NOT NULL REFERENCES deployments(id) ON DELETE RESTRICT,
  backend TEXT NOT NULL CHECK(backend='docker'),
  binding_version INTEGER NOT NULL CHECK(binding_version=1),
  builder_json TEXT NOT NULL CHECK(length(builder_json)<=8192 AND json_valid(builder_json)),
  runtime_json TEXT NOT NULL CHECK(length(runtime_json)<=4096 AND json_valid(runtime_json))
) STRICT;

CREATE TABLE deployment_operations (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  deployment_id TEXT NOT NULL REFERENCES deployments(id) ON DELETE RESTRICT,
  generation INTEGER NOT NULL CHECK(generation BETWEEN 1 AND 9007199254740991),
  state TEXT NOT NULL CHECK(state IN ('pending','running','succeeded','failed')),
  phase TEXT,
  failure_json TEXT CHECK(failure_json IS NULL OR (length(failure_json)<=4096 AND json_valid(failure_json))),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms),
  UNIQUE(id,deployment_id,generation)
) STRICT;

CREATE TABLE deployment_work (
  deployment_id TEXT PRIMARY KEY NOT NULL REFERENCES deployments(id) ON DELETE RESTRICT,
  generation INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('pending','running','idle','failed')),
  attempt INTEGER NOT NULL CHECK(attempt BETWEEN 0 AND 8),
  next_attempt_ms INTEGER NOT NULL CHECK(next_attempt_ms>=0),
  operation_id TEXT REFERENCES deployment_operations(id) ON DELETE RESTRICT,
  FOREIGN KEY(deployment_id,generation) REFERENCES deployments(id,generation) DEFERRABLE INITIALLY DEFERRED
) STRICT;

CREATE INDEX deployment_pending_work ON deployment_work(state,next_attempt_ms,deployment_id);

CREATE TABLE deployment_idempotency (
  key TEXT PRIMARY KEY NOT NULL CHECK(length(key)=36),
  scope TEXT NOT NULL CHECK(length(scope) BETWEEN 1 AND 256),
  request_sha256 TEXT NOT NULL CHECK(length(request_sha256)=64 AND request_sha256 NOT GLOB '*[^0-9a-f]*'),
  deployment_id TEXT NOT NULL REFERENCES deployments(id) ON DELETE RESTRICT,
  operation_id TEXT NOT NULL REFERENCES deployment_operations(id) ON DELETE RESTRICT,
  accepted_generation INTEGER NOT NULL CHECK(accepted_generation BETWEEN 1 AND 9007199254740991),
  http_status INTEGER NOT NULL CHECK(http_status IN (200,202)),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0)
) STRICT;

CREATE TRIGGER immutable_deployment_request BEFORE UPDATE OF id, project_id, name, build_id, build_spec_json, config_json ON deployments
BEGIN SELECT RAISE(ABORT, 'deployment request is immutable'); END;

CREATE TRIGGER irreversible_deployment_delete BEFORE UPDATE OF desired_state ON deployments
WHEN OLD.desired_state='Deleted' AND NEW.desired_state!='Deleted'
BEGIN SELECT RAISE(ABORT, 'deployment deletion is irreversible'); END;

CREATE TRIGGER terminal_deployment_observation BEFORE UPDATE OF observed_state ON deployments
WHEN OLD.observed_state='Deleted' AND NEW.observed_state!='Deleted'
BEGIN SELECT RAISE(ABORT, 'deleted deployment is terminal'); END;

CREATE TRIGGER retain_deployment_identity BEFORE DELETE ON deployments
BEGIN SELECT RAISE(ABORT, 'deployment identity must be retained'); END;

CREATE TRIGGER immutable_deployment_binding BEFORE UPDATE ON deployment_bindings
BEGIN SELECT RAISE(ABORT, 'deployment binding is immutable'); END;

CREATE TRIGGER retain_deployment_binding BEFORE DELETE ON deployment_bindings
BEGIN SELECT RAISE(ABORT, 'deployment binding must be retained'); END;

CREATE TABLE volume_delete_operations (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  volume_id TEXT NOT NULL CHECK(length(volume_id)=36),
  runtime_json TEXT NOT NULL CHECK(length(runtime_json)<=4096 AND json_valid(runtime_json) AND json_type(runtime_json)='object'),
  state TEXT NOT NULL CHECK(state IN ('pending','running','succeeded','failed')),
  failure_json TEXT CHECK(failure_json IS NULL OR (length(failure_json)<=4096 AND json_valid(failure_json))),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms)
) STRICT;

CREATE UNIQUE INDEX one_active_volume_delete ON volume_delete_operations(project_id,volume_id) WHERE state IN ('pending','running');

CREATE TABLE volume_delete_work (
  operation_id TEXT PRIMARY KEY NOT NULL REFERENCES volume_delete_operations(id) ON DELETE RESTRICT,
  state TEXT NOT NULL CHECK(state IN ('pending','running','idle','failed')),
  attempts INTEGER NOT NULL CHECK(attempts BETWEEN 0 AND 8),
  next_attempt_ms INTEGER NOT NULL CHECK(next_attempt_ms>=0)
) STRICT;

CREATE INDEX pending_volume_delete ON volume_delete_work(state,next_attempt_ms,operation_id);

CREATE TABLE volume_delete_idempotency (
  key TEXT PRIMARY KEY NOT NULL CHECK(length(key)=36),
  scope TEXT NOT NULL CHECK(length(scope) BETWEEN 1 AND 256),
  request_sha256 TEXT NOT NULL CHECK(length(request_sha256)=64 AND request_sha256 NOT GLOB '*[^0-9a-f]*'),
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  volume_id TEXT NOT NULL CHECK(length(volume_id)=36),
  operation_id TEXT NOT NULL REFERENCES volume_delete_operations(id) ON DELETE RESTRICT,
  http_status INTEGER NOT NULL CHECK(http_status IN (200,202)),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0)
) STRICT;
)sql";

// Config, credentials and runtime must each be a JSON object: json_type refuses an array or a bare
// string, which json_valid alone would accept. They are fixed at insert, as are the name and kind.
// UNIQUE(project_id,name) counts deleted services too, and since rows can be neither deleted nor
// renamed, a name once used in a project stays taken there. observed_state may become 'Deleted'
// only when desired_state is 'Deleted', so the intent is stored earlier or in the same UPDATE;
// after that neither column can go back.
const std::string_view migration_3 = R"sql(
CREATE TABLE managed_services (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  name TEXT NOT NULL CHECK(length(trim(name)) BETWEEN 1 AND 63),
  kind TEXT NOT NULL CHECK(kind IN ('postgres','redis')),
  config_json TEXT NOT NULL CHECK(length(config_json)<=8192 AND json_valid(config_json) AND json_type(config_json)='object'),
  credentials_json TEXT NOT NULL CHECK(length(credentials_json)<=4096 AND json_valid(credentials_json) AND json_type(credentials_json)='object'),
  runtime_json TEXT NOT NULL CHECK(length(runtime_json)<=4096 AND json_valid(runtime_json) AND json_type(runtime_json)='object'),
  desired_state TEXT NOT NULL CHECK(desired_state IN ('Running','Stopped','Deleted')),
  observed_state TEXT NOT NULL CHECK(observed_state IN ('Pending','Starting','Ready','Stopping','Stopped','Deleting','Failed','Deleted')),
  failure_kind TEXT CHECK(failure_kind IS NULL OR failure_kind IN ('BackendUnavailable','Timeout','OwnershipConflict','InvalidConfiguration','HealthCheckFailed')),
  failure_json TEXT CHECK(failure_json IS NULL OR (length(failure_json)<=4096 AND json_valid(failure_json))),
  generation INTEGER NOT NULL CHECK(generation BETWEEN 1 AND 9007199254740991),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms),
  UNIQUE(project_id,name),
  UNIQUE(id,generation),
  CHECK(observed_state!='Deleted' OR desired_state='Deleted')
) STRICT;

CREATE TABLE managed_service_operations (
  id TEXT PRIMARY KEY NOT NULL CHECK(length(id)=36),
  service_id TEXT NOT NULL REFERENCES managed_services(id) ON DELETE RESTRICT,
  generation INTEGER NOT NULL CHECK(generation BETWEEN 1 AND 9007199254740991),
  state TEXT NOT NULL CHECK(state IN ('pending','running','succeeded','failed')),
  failure_json TEXT CHECK(failure_json IS NULL OR (length(failure_json)<=4096 AND json_valid(failure_json))),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0),
  updated_ms INTEGER NOT NULL CHECK(updated_ms>=created_ms),
  UNIQUE(id,service_id,generation)
) STRICT;

CREATE UNIQUE INDEX one_active_managed_service_operation ON managed_service_operations(service_id) WHERE state IN ('pending','running');

CREATE TABLE managed_service_work (
  service_id TEXT PRIMARY KEY NOT NULL REFERENCES managed_services(id) ON DELETE RESTRICT,
  generation INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('pending','running','idle','failed')),
  attempts INTEGER NOT NULL CHECK(attempts BETWEEN 0 AND 8),
  next_attempt_ms INTEGER NOT NULL CHECK(next_attempt_ms>=0),
  operation_id TEXT REFERENCES managed_service_operations(id) ON DELETE RESTRICT,
  FOREIGN KEY(service_id,generation) REFERENCES managed_services(id,generation) DEFERRABLE INITIALLY DEFERRED
) STRICT;

CREATE INDEX pending_managed_service_work ON managed_service_work(state,next_attempt_ms,service_id);

CREATE TABLE managed_service_idempotency (
  key TEXT PRIMARY KEY NOT NULL CHECK(length(key)=36),
  scope TEXT NOT NULL CHECK(length(scope) BETWEEN 1 AND 256),
  request_sha256 TEXT NOT NULL CHECK(length(request_sha256)=64 AND request_sha256 NOT GLOB '*[^0-9a-f]*'),
  service_id TEXT NOT NULL REFERENCES managed_services(id) ON DELETE RESTRICT,
  operation_id TEXT NOT NULL REFERENCES managed_service_operations(id) ON DELETE RESTRICT,
  accepted_generation INTEGER NOT NULL CHECK(accepted_generation BETWEEN 1 AND 9007199254740991),
  http_status INTEGER NOT NULL CHECK(http_status IN (200,202)),
  created_ms INTEGER NOT NULL CHECK(created_ms>=0)
) STRICT;

CREATE TRIGGER immutable_managed_service_request BEFORE UPDATE OF id, project_id, name, kind, config_json, credentials_json, runtime_json ON managed_services
BEGIN SELECT RAISE(ABORT, 'managed service request is immutable'); END;

CREATE TRIGGER irreversible_managed_service_delete BEFORE UPDATE OF desired_state ON managed_services
WHEN OLD.desired_state='Deleted' AND NEW.desired_state!='Deleted'
BEGIN SELECT RAISE(ABORT, 'managed service deletion is irreversible'); END;

CREATE TRIGGER terminal_managed_service_observation BEFORE UPDATE OF observed_state ON managed_services
WHEN OLD.observed_state='Deleted' AND NEW.observed_state!='Deleted'
BEGIN SELECT RAISE(ABORT, 'deleted managed service is terminal'); END;

CREATE TRIGGER retain_managed_service_identity BEFORE DELETE ON managed_services
BEGIN SELECT RAISE(ABORT, 'managed service identity must be retained'); END;
)sql";

// A project is deleted by adding a row to deleted_projects. The projects row stays, and the ON
// DELETE RESTRICT reference then keeps it from being removed, so the ids held by older workspaces,
// deployments and services still resolve. A reader that wants only live projects must leave out
// the ids found here. The primary key allows one row per project: a second plain INSERT fails, and
// the first deleted_ms stands, because the triggers refuse both UPDATE and DELETE.
const std::string_view migration_4 = R"sql(
CREATE TABLE deleted_projects (
  project_id TEXT PRIMARY KEY NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  deleted_ms INTEGER NOT NULL CHECK(deleted_ms>=0)
) STRICT;

CREATE TABLE project_delete_idempotency (
  key TEXT PRIMARY KEY NOT NULL CHECK(length(key)=36),
  scope TEXT NOT NULL CHECK(length(scope) BETWEEN 1 AND 256),
  request_sha256 TEXT NOT NULL CHECK(length(request_sha256)=64 AND request_sha256 NOT GLOB '*[^0-9a-f]*'),
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE RESTRICT,
  created_ms INTEGER NOT NULL CHECK(created_ms>=0)
) STRICT;

CREATE TRIGGER irreversible_project_delete BEFORE DELETE ON deleted_projects
BEGIN SELECT RAISE(ABORT, 'project deletion is irreversible'); END;

CREATE TRIGGER immutable_project_delete BEFORE UPDATE ON deleted_projects
BEGIN SELECT RAISE(ABORT, 'project deletion is immutable'); END;
)sql";

// Returns a view of the literal, not a copy, so it stays valid for the whole run. Each text starts
// with the newline that follows the opening parenthesis of the raw string, and that newline is
// hashed as well, so moving the first statement up a line changes the checksum. A fifth migration
// needs its own literal, a case here, a fifth entry in the array of migration_checksum and
// latest_schema_version raised to 5.
std::string_view migration_text(int number) {
  // Some limits in these texts are easy to misread. length() of a TEXT value counts characters,
  // not bytes, so 8192 characters of JSON may take more bytes than that. length(trim(name))
  // refuses a name of spaces alone, yet the stored name keeps its outer spaces. The GLOB on
  // request_sha256 refuses upper-case hex digits. Where a table has updated_ms, it may not fall
  // below created_ms: with created_ms 1000, an update that stores 999 after the clock stepped back
  // fails.
  switch (number) {
    // CHECKs tie the workspace columns together, so dependent columns must change in one UPDATE.
    // To stop a Ready workspace, desired_state 'Stopped' alone fails, as Ready requires 'Running';
    // observed_state 'Stopping' alone fails too, as access_json may be set only in Ready. Changing
    // both and setting access_json to NULL together passes. When the generation rises, work_items
    // must follow before COMMIT, and the UPDATE that raises it there must also set operation_id to
    // NULL or to an operation of the new generation, because that foreign key is not deferred.
    case 1: return migration_1;
    // New rows go in parent first: the deployment, its operation, then the work and idempotency
    // rows, because the references by id are checked at once. one_active_volume_delete indexes
    // only pending and running rows. While one deletion of a volume is pending, a second insert
    // for the same project and volume fails; once the first has succeeded or failed it leaves the
    // index and another can be recorded. Setting an old failed row back to pending enters it
    // again, and fails if another is active.
    case 2: return migration_2;
    // one_active_managed_service_operation allows a service one pending or running operation, so
    // an earlier one must be ended before the next is inserted. Workspace operations can end as
    // 'superseded', but here the CHECK leaves only 'succeeded' and 'failed' for that. A
    // failure_kind beyond the five listed names is refused by SQLite, so a new one in the code
    // needs a new migration first. attempts stops at 8: an update that would store 9 fails.
    case 3: return migration_3;
    // project_delete_idempotency has neither an operation nor a status column, unlike the
    // idempotency tables before it, so a repeated request finds only the project id, scope, digest
    // and time under its key. The key is the primary key: inserting it twice fails, and the stored
    // scope and digest let a reader tell a repeat from a different request that uses the same key.
    case 4: return migration_4;
    // Another number, such as 0 or 5, gives an empty view whose data() is null. Nothing is thrown,
    // so a caller that counts past latest_schema_version sees an empty text, not an error.
    default: return {};
  }
}

// Here the number must be 1 to 4; unlike migration_text, there is no answer for others. The
// reference is to static storage, so it need not be copied to outlive the call. A SHA-256 is 32
// bytes, hence 64 hex digits, which is the length that the checksum column of schema_migrations
// requires. The named helpers in the header, such as deployment_checksum(), are this call with a
// fixed number.
const std::string& migration_checksum(int number) {
  // The first call hashes all four texts, whichever number it asks for, and later calls only read
  // the array. The language runs this initialisation once even if several threads arrive together;
  // the others wait for it. The entries must stand in the order of the cases in migration_text:
  // swapping two would pair each text with the other's checksum. If the array grew to five without
  // a fifth initialiser, the last entry would be an empty string.
  static const std::string sums[4] = {platform::crypto::sha256_hex(migration_1), platform::crypto::sha256_hex(migration_2),
                                      platform::crypto::sha256_hex(migration_3), platform::crypto::sha256_hex(migration_4)};
  // Migrations count from 1 and the array from 0: migration 1 reads sums[0] and migration 4 reads
  // sums[3].
  return sums[number - 1];
}

}  // namespace calderix::store

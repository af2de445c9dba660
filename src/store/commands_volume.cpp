// Deletion of managed volumes: acceptance of the intent once nothing uses the
// volume, reads, and the volume-deletion work queue. Its start-up recovery is
// part of RecoverDeploymentWork.
#include "platform/try.hpp"
#include "store/commands.hpp"
#include "store/records.hpp"
#include "store/records_deployment.hpp"

namespace calderix::store::commands {

using namespace service;
namespace rec = records;

namespace {

// The first Service of the Project whose data volume this is.
struct DataVolumeOwner {
  // The two states stay as stored text because volume_in_use compares them with the word Deleted
  // and needs nothing else from them.
  std::string id;
  std::string desired_state;
  std::string observed_state;
};

// Looks the Service up by the data_volume entry in its stored configuration. NotFound is an
// ordinary answer here and becomes an empty optional, while any other error is passed on, so a
// failed read is not mistaken for a volume without an owner.
Expected<std::optional<DataVolumeOwner>> data_volume_owner(sqlite::Connection& c, const std::string& project_id,
                                                           const std::string& volume_id) {
  auto found = rec::one(
      c,
      "SELECT id,desired_state,observed_state FROM managed_services WHERE project_id=?1 AND "
      "json_extract(config_json,'$.data_volume')=?2",
      [](const rec::Row& row) -> Expected<DataVolumeOwner> {
        CALDERIX_TRY(id, rec::get_text(row, "id"));
        CALDERIX_TRY(desired, rec::get_text(row, "desired_state"));
        CALDERIX_TRY(observed, rec::get_text(row, "observed_state"));
        return DataVolumeOwner{std::move(id), std::move(desired), std::move(observed)};
      },
      project_id, volume_id);
  if (found) return std::optional<DataVolumeOwner>(std::move(*found));
  if (found.error().kind() == RepositoryError::Kind::NotFound) return std::optional<DataVolumeOwner>{};
  return std::unexpected(found.error());
}

// Whether something of the Project still uses the volume: a Deployment not
// desired Deleted that mounts it, a Service not fully deleted whose data
// volume it is, or a Deployment not desired Deleted bound to that Service.
Expected<bool> volume_in_use(sqlite::Connection& c, const std::string& project_id, const std::string& volume_id) {
  // json_each yields one row for each entry of the volumes array and none when the array is
  // absent, so a Deployment without volumes does not match. The observed state is not asked for: a
  // Deployment desired Deleted no longer counts as a user.
  CALDERIX_TRY(mounted, rec::scalar(c,
                                    "SELECT EXISTS(SELECT 1 FROM deployments d,json_each(d.config_json,'$.volumes') v "
                                    "WHERE d.project_id=?1 AND d.desired_state!='Deleted' AND "
                                    "json_extract(v.value,'$.id')=?2)",
                                    project_id, volume_id));
  CALDERIX_TRY(owner, data_volume_owner(c, project_id, volume_id));
  if (mounted != 0) return true;
  if (!owner) return false;
  // A Service that is desired Deleted but still observed in another state may be using its data,
  // so both states have to be Deleted before the volume counts as free of it.
  if (owner->desired_state != "Deleted" || owner->observed_state != "Deleted") return true;
  // The Service is fully deleted at this point, but a Deployment can still name it in its services
  // array, and that binding keeps the volume in use.
  CALDERIX_TRY(bound, rec::scalar(c,
                                  "SELECT EXISTS(SELECT 1 FROM deployments d,json_each(d.config_json,'$.services') b "
                                  "WHERE d.project_id=?1 AND d.desired_state!='Deleted' AND "
                                  "json_extract(b.value,'$.service_id')=?2)",
                                  project_id, owner->id));
  return bound != 0;
}

}  // namespace

// Accepts a deletion by writing three rows: the operation that callers read, the work row that
// ClaimVolumeDeletion picks up, and the idempotency row. The checks all come before the first
// insert, so a refused request leaves none of them behind.
Expected<Reply> handle(sqlite::Connection& c, Command::CreateVolumeDeletion& p) {
  CALDERIX_REPLAY(c, p.key);
  CALDERIX_CHECK(p.key.validate());
  const VolumeOperationRecord& op = p.operation;
  if (op.id.is_nil() || op.project_id.is_nil() || op.volume_id.is_nil()) return invalid("id");
  if (op.created_ms < 0 || op.updated_ms < 0) return invalid("timestamp");
  // The intent must describe work that has not begun: pending, without a failure, and with times
  // in order. Created at 100 and updated at 90 is refused, while equal times pass.
  if (op.updated_ms < op.created_ms || op.state != OperationState::Pending || op.failure ||
      !op.runtime.is_object()) {
    return invalid("volume deletion intent");
  }
  CALDERIX_CHECK(check_document(op.runtime, 4096, "volume deletion intent"));
  const std::string project_id = op.project_id.to_string();
  const std::string volume_id = op.volume_id.to_string();
  // This query does not look at deleted_projects, so volumes of a Project already marked deleted
  // can still be removed.
  CALDERIX_TRY(project, rec::one(c, "SELECT * FROM projects WHERE id=?1", rec::project, project_id));
  (void)project;
  CALDERIX_TRY(in_use, volume_in_use(c, project_id, volume_id));
  if (in_use) return fail(RepositoryError::Kind::Conflict);
  CALDERIX_CHECK(capacity(c));

  const std::string id = op.id.to_string();
  CALDERIX_TRY(runtime_json, rec::to_json(op.runtime));
  // The failure column starts as NULL, in line with the check above, and both time columns take
  // created_ms.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO volume_delete_operations VALUES(?1,?2,?3,?4,'pending',NULL,?5,?5)", id,
                          project_id, volume_id, runtime_json, op.created_ms));
  // Zero attempts and a due time of created_ms make the work claimable as soon as the clock passed
  // to ClaimVolumeDeletion reaches that time.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO volume_delete_work VALUES(?1,'pending',0,?2)", id, op.created_ms));
  // The stored 202 is the same status as the reply below carries, so the two have to be changed
  // together.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO volume_delete_idempotency VALUES(?1,?2,?3,?4,?5,?6,202,?7)",
                          p.key.id.to_string(), p.key.scope, p.key.digest, project_id, volume_id, id,
                          op.created_ms));
  Acceptance a;
  a.http_status = 202;
  a.project_id = op.project_id;
  a.volume_id = op.volume_id;
  a.operation_id = op.id;
  return Reply(Reply::Accepted{a});
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetVolumeOperation& p) {
  CALDERIX_TRY(operation, rec::load_volume_operation(c, p.id));
  return Reply(Reply::VolumeOperation{std::move(operation)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::ClaimVolumeDeletion& p) {
  // claim_readable runs this with the operation id its query selected. Both rows move to running
  // together, so the operation callers read agrees with the queue.
  auto claim = [&](const std::string& id) -> Expected<Reply> {
    CALDERIX_TRY(operation_id, rec::id<OperationId>(id));
    // The attempt is counted when it is claimed, not when it ends, so one that is cut short still
    // uses up a try. The query below requires fewer than 8, so the step from 7 to 8 is the last
    // claim.
    CALDERIX_CHECK(rec::run(c, "UPDATE volume_delete_work SET state='running',attempts=min(attempts+1,8) WHERE "
                               "operation_id=?1",
                            id));
    // max keeps the time from running backwards: a stored 500 with a clock of 450 stays 500.
    CALDERIX_CHECK(rec::run(c, "UPDATE volume_delete_operations SET state='running',updated_ms=max(updated_ms,?2) "
                               "WHERE id=?1",
                            id, p.now_ms));
    // Loaded after the updates, so the claim shows the running state and not the pending one.
    CALDERIX_TRY(operation, rec::load_volume_operation(c, operation_id));
    return Reply(Reply::VolumeClaim{platform::Box<VolumeOperationRecord>(std::move(operation))});
  };
  // A deletion whose rows cannot be read is given up on the way, as
  // "record_unreadable".
  return claim_readable(c, WorkQueue::VolumeDeletions,
                        "SELECT operation_id FROM volume_delete_work WHERE state='pending' AND attempts<8 AND "
                        "next_attempt_ms<=?1 ORDER BY next_attempt_ms,operation_id LIMIT 1",
                        "operation_id", p.now_ms, Reply(Reply::VolumeClaim{}), claim);
}

// Loading the operation first turns an unknown id into an error. The updates alone would not show
// it, since an UPDATE that matches no row succeeds in SQLite.
Expected<Reply> handle(sqlite::Connection& c, Command::CompleteVolumeDeletion& p) {
  CALDERIX_TRY(operation, rec::load_volume_operation(c, p.operation_id));
  const std::string id = operation.id.to_string();
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE volume_delete_operations SET state='succeeded',failure_json=NULL,"
                          "updated_ms=max(updated_ms,?2) WHERE id=?1",
                          id, p.now_ms));
  // Idle takes the row out of the claim query, which selects pending rows.
  CALDERIX_CHECK(rec::run(c, "UPDATE volume_delete_work SET state='idle' WHERE operation_id=?1", id));
  return Reply(Reply::Done{});
}

Expected<Reply> handle(sqlite::Connection& c, Command::FailVolumeDeletion& p) {
  CALDERIX_TRY(operation, rec::load_volume_operation(c, p.operation_id));
  const std::string id = operation.id.to_string();
  CALDERIX_TRY(attempts, rec::scalar(c, "SELECT attempts FROM volume_delete_work WHERE operation_id=?1", id));
  // attempts already includes the try that has just failed. After 3 tries with a retry time the
  // work goes back to pending; after 8 it fails even if a retry time was given.
  const bool retrying = p.retry_at_ms.has_value() && attempts < 8;
  const std::string_view state = retrying ? "pending" : "failed";
  CALDERIX_TRY(failure_json, rec::to_json(p.failure));
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE volume_delete_operations SET state=?2,failure_json=?3,updated_ms=max(updated_ms,?4) "
                          "WHERE id=?1",
                          id, state, failure_json, p.now_ms));
  // Both tables take the same state word. The due time matters for pending work alone, so falling
  // back to now_ms merely fills the column when no retry time was given.
  CALDERIX_CHECK(rec::run(c, "UPDATE volume_delete_work SET state=?2,next_attempt_ms=?3 WHERE operation_id=?1", id,
                          state, p.retry_at_ms.value_or(p.now_ms)));
  return Reply(Reply::Done{});
}

}  // namespace calderix::store::commands

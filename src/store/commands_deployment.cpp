// Deployments: acceptance of their intent, reads, restart capture, and the
// Deployment work queue (with the record of a freshly built artifact, and
// start-up recovery, which also recovers the volume-deletion queue).
#include "platform/try.hpp"
#include "service/validation.hpp"
#include "store/commands.hpp"
#include "store/records.hpp"
#include "store/records_deployment.hpp"

namespace calderix::store::commands {

using namespace service;
namespace rec = records;

namespace {

using StateKind = core::DeploymentState::Kind;
using Desired = core::DeploymentDesiredState;

// The failure document the store writes for an item that start-up recovery
// gives up on.
constexpr std::string_view retry_exhausted = R"({"code":"retry_exhausted"})";

// The state of a Deployment's work item.
Expected<WorkState> work_state(sqlite::Connection& c, const std::string& deployment_id) {
  // Only the state column is read and decoded, so this lookup depends on no other column of the
  // work row. The text must name a WorkState, otherwise the decoding error is passed on to the
  // caller.
  return rec::one(
      c, "SELECT state FROM deployment_work WHERE deployment_id=?1",
      [](const rec::Row& row) -> Expected<WorkState> {
        CALDERIX_TRY(text, rec::get_text(row, "state"));
        return rec::enum_lower<WorkState>(text);
      },
      deployment_id);
}

// Stores the whole answer under the replay key: Deployment, operation, generation and HTTP status.
// CALDERIX_REPLAY can then give a repeated request the same acceptance, even after the Deployment
// has moved on. It has to run in the same transaction as the change it describes.
Status record_replay(sqlite::Connection& c, const ReplayKey& key, const std::string& deployment_id,
                     const OperationId& operation, Generation generation, std::uint16_t status, std::int64_t now) {
  return rec::run(c, "INSERT INTO deployment_idempotency VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", key.id.to_string(),
                  key.scope, key.digest, deployment_id, operation.to_string(), generation.value(),
                  std::int64_t{status}, now);
}

// An artifact the Deployment can keep: built for its build, Deployment and
// Project (another one would make the row unreadable), and from the revision
// its build specification captured (another one is not the image it asked
// for).
bool own_artifact(const core::BuildArtifact& artifact, const DeploymentRecord& d) {
  // Both handlers that write artifact_json from an attempt, completion and
  // RecordDeploymentArtifact, pass through this check.
  return rec::artifact_matches(artifact, d.build_id, d.id, d.project_id) &&
         artifact.revision == d.build_spec.revision;
}

// Builds the answer from the same values that were given to record_replay, so that the first
// answer and a replayed one agree. Callers keep the two argument lists in step.
Reply accepted(const core::DeploymentId& id, const OperationId& operation, Generation generation,
               std::uint16_t status) {
  Acceptance a;
  a.generation = generation;
  a.http_status = status;
  a.deployment_id = id;
  a.operation_id = operation;
  return Reply(Reply::Accepted{a});
}

}  // namespace

// --- Deployment intent ------------------------------------------------------

Expected<Reply> handle(sqlite::Connection& c, Command::CreateDeployment& p) {
  // Checks on the request alone come first, then the replay lookup, then checks against stored
  // rows, and only then the inserts.
  CALDERIX_CHECK(p.key.validate());
  const DeploymentRecord& d = *p.deployment;
  if (d.id.is_nil() || d.project_id.is_nil() || p.operation_id.is_nil()) return invalid("id");
  if (d.created_ms < 0) return invalid("timestamp");
  if (d.build_id.is_nil()) return invalid("id");
  if (d.updated_ms < 0) return invalid("timestamp");
  CALDERIX_CHECK(valid_name(d.name));
  if (!d.build_spec.validate()) return invalid("build spec");
  if (!d.config.validate()) return invalid("deployment config");
  // The row's CHECKs bound the binding's size; its reader also bounds the
  // nesting, and a document it refuses would leave the Deployment unreadable.
  CALDERIX_CHECK(check_document(d.binding.builder, 8192, "deployment binding"));
  CALDERIX_CHECK(check_document(d.binding.runtime, 4096, "deployment binding"));
  // A new Deployment has only one permitted starting shape, because the INSERT below writes
  // 'Running', 'Pending', generation 1 and NULLs as literals. A record that differed would be
  // accepted with values it did not ask for.
  const bool initial = d.name.size() <= 63 && d.config.name == d.name && d.updated_ms >= d.created_ms &&
                       d.generation == Generation() && d.desired_state == Desired::Running &&
                       d.observed_state == core::DeploymentState(StateKind::Pending) && !d.artifact && !d.failure;
  if (!initial) return invalid("initial deployment intent");
  // Placed before the checks on stored state: a repeated request still gets its first answer when
  // the Project has since been deleted, a bound service has gone or the queues are full.
  CALDERIX_REPLAY(c, p.key);

  const std::string project_id = d.project_id.to_string();
  // The query passes over Projects listed in deleted_projects, so a deleted Project is refused
  // just like one that never existed.
  CALDERIX_TRY(project, rec::one(c, live_project_query, rec::project, project_id));
  if (!project.source) return invalid("Git source required");
  // The build must come from the very source recorded for the Project; a build specification
  // cannot point a Deployment at another repository.
  if (project.source->git != d.build_spec.source) return fail(RepositoryError::Kind::SourceMismatch);
  // Each bound Managed Service has to exist, belong to this Project and not be on its way out. The
  // desired state is tested, not the observed one, so a service whose deletion was accepted but
  // has not finished is refused already.
  for (const auto& binding : d.config.services) {
    struct Bound {
      std::string project_id;
      std::string desired_state;
    };
    CALDERIX_TRY(bound, rec::one(
                            c, "SELECT project_id,desired_state FROM managed_services WHERE id=?1",
                            [](const rec::Row& row) -> Expected<Bound> {
                              CALDERIX_TRY(owner, rec::get_text(row, "project_id"));
                              CALDERIX_TRY(desired, rec::get_text(row, "desired_state"));
                              return Bound{std::move(owner), std::move(desired)};
                            },
                            binding.service_id.to_string()));
    if (bound.project_id != project_id || bound.desired_state == "Deleted") {
      return fail(RepositoryError::Kind::Conflict);
    }
  }
  // Asked before the first insert, since the new Deployment adds a pending item to the queues. A
  // replayed request returned earlier and does not need a free place.
  CALDERIX_CHECK(capacity(c));

  const std::string id = d.id.to_string();
  const std::string operation = p.operation_id.to_string();
  // The documents are serialized before the insert so that their stored size can be measured: the
  // limit applies to the JSON text, not to the structure that validate() accepted.
  CALDERIX_TRY(build_spec_json, rec::to_json(d.build_spec));
  CALDERIX_TRY(config_json, rec::to_json(d.config));
  // A valid configuration can still outgrow its column (sixteen volumes with
  // long mount paths); the schema would refuse it as a conflict.
  if (build_spec_json.size() > 16384) return invalid("build spec");
  if (config_json.size() > 16384) return invalid("deployment config");
  CALDERIX_TRY(builder_json, rec::to_json(d.binding.builder));
  CALDERIX_TRY(runtime_json, rec::to_json(d.binding.runtime));
  // Parameter ?7 fills both created_ms and updated_ms, so the row starts with the two equal,
  // whatever later updated_ms the request carried.
  CALDERIX_CHECK(rec::run(c,
                          "INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,"
                          "artifact_json,desired_state,observed_state,failure_json,generation,created_ms,updated_ms) "
                          "VALUES(?1,?2,?3,?4,?5,?6,NULL,'Running','Pending',NULL,1,?7,?7)",
                          id, project_id, d.name, d.build_id.to_string(), build_spec_json, config_json,
                          d.created_ms));
  CALDERIX_CHECK(
      rec::run(c, "INSERT INTO deployment_bindings VALUES(?1,'docker',1,?2,?3)", id, builder_json, runtime_json));
  // Operation and work item are created as a pair: the work row names the operation, and claims,
  // completions and failures find the operation through that column.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO deployment_operations VALUES(?1,?2,1,'pending','Reconcile',NULL,?3,?3)",
                          operation, id, d.created_ms));
  // Attempt 0 and a due time equal to the creation time make the item claimable at once by a claim
  // whose time is not earlier than that.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO deployment_work VALUES(?1,1,'pending',0,?2,?3)", id, d.created_ms,
                          operation));
  CALDERIX_CHECK(record_replay(c, p.key, id, p.operation_id, Generation(), 202, d.created_ms));
  return accepted(d.id, p.operation_id, Generation(), 202);
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetDeployment& p) {
  CALDERIX_TRY(deployment, rec::load_deployment(c, p.id));
  return Reply(Reply::Deployment{std::move(deployment)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::ListDeployments& p) {
  if (p.project_id.is_nil()) return invalid("id");
  if (p.limit < 1 || p.limit > 100) return invalid("page limit");
  if (p.after && p.after->is_nil()) return invalid("id");
  // The cursor is exclusive and compared as text in the order of the page; without one, the empty
  // string sorts before every identifier. Deletion is judged by the desired state, so a Deployment
  // still being torn down is already left out unless include_deleted is set.
  static const std::string query =
      std::string(rec::deployment_query) +
      " WHERE d.project_id=?1 AND d.id>?2 AND (?3 OR d.desired_state!='Deleted') ORDER BY d.id LIMIT ?4";
  CALDERIX_TRY(deployments, rec::many(c, query, rec::deployment, p.project_id.to_string(),
                                      p.after ? p.after->to_string() : std::string(), p.include_deleted,
                                      std::int64_t{p.limit}));
  return Reply(Reply::Deployments{std::move(deployments)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::SetDeploymentDesired& p) {
  // The lookup must precede the generation check. If a request expecting generation 3 was
  // accepted, the row is now at 4, and a repeat still says 3: it gets its recorded answer here
  // instead of a VersionConflict.
  CALDERIX_REPLAY(c, p.key);
  if (p.operation_id.is_nil()) return invalid("id");
  CALDERIX_TRY(d, rec::load_deployment(c, p.deployment_id));
  // Optimistic locking: the caller states the generation it last saw, and a change accepted in
  // between makes the request fail instead of overwriting that change.
  if (d.generation != p.expected) return fail(RepositoryError::Kind::VersionConflict);
  // Deletion cannot be taken back. Asking for Deleted again is still allowed and is handled below
  // like any other request.
  if (d.desired_state == Desired::Deleted && p.desired != Desired::Deleted) {
    return fail(RepositoryError::Kind::Deleted);
  }
  if (p.action != "Reconcile" && p.action != "Restart") return invalid("deployment action");
  // A Restart is never a no-op, since it asks for work although the desired state stays the same.
  // A Deployment observed Failed is not one either, so repeating its desired state with Reconcile
  // starts a new operation.
  const bool no_op =
      p.action == "Reconcile" && p.desired == d.desired_state && d.observed_state.kind() != StateKind::Failed;

  const std::string id = d.id.to_string();
  CALDERIX_TRY(item, work_state(c, id));
  const bool active = item == WorkState::Pending || item == WorkState::Running;
  if (no_op) {
    // Here the observed state is not Failed but the work item is, so nothing would carry the
    // request out; answering success would hide that.
    if (item == WorkState::Failed) return fail(RepositoryError::Kind::RetryRequired);
    // 202 tells that the current operation is still pending or running, 200 that the desired state
    // was already reached and the item is idle. No new operation is made: the answer names the
    // existing one and leaves the generation alone.
    const std::uint16_t status = active ? 202 : 200;
    if (!d.operation_id) return rec::corrupt("deployment operation");
    CALDERIX_CHECK(record_replay(c, p.key, id, *d.operation_id, d.generation, status, p.now_ms));
    return accepted(d.id, *d.operation_id, d.generation, status);
  }

  // An active item already takes a place in the queues and is reused below, so the total does not
  // grow. With 64 items held, a change to one of those Deployments passes, while one to an idle
  // Deployment gets QueueFull.
  if (!active) CALDERIX_CHECK(capacity(c));
  CALDERIX_TRY(next, p.expected.next());
  // The new intent supersedes whatever was under way. Its operation is closed here, before the new
  // one is inserted, because this update matches by Deployment and state and would otherwise fail
  // the new pending operation as well.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployment_operations SET state='failed',updated_ms=max(updated_ms,?2) WHERE "
                          "deployment_id=?1 AND state IN ('pending','running')",
                          id, p.now_ms));
  CALDERIX_TRY(desired, rec::tag(p.desired));
  // The observed state is set to the matching transition at once, before a claim happens.
  // artifact_json is left alone, so a Deployment that has its image is not built again for a new
  // desired state. The max() keeps updated_ms from going backwards when the clock does.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployments SET desired_state=?2,generation=?3,observed_state=CASE WHEN "
                          "?2='Deleted' THEN 'Deleting' WHEN ?2='Stopped' THEN 'Stopping' ELSE 'Pending' END,"
                          "updated_ms=max(updated_ms,?4) WHERE id=?1",
                          id, desired, next.value(), p.now_ms));
  const std::string operation = p.operation_id.to_string();
  // The phase column starts out holding the action. CaptureRestartIncarnation relies on finding
  // 'Restart' there, until completion replaces it with the observed state.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO deployment_operations VALUES(?1,?2,?3,'pending',?5,NULL,?4,?4)",
                          operation, id, next.value(), p.now_ms, p.action));
  // A capture belongs to one generation. Clearing it lets the new operation, if it is a Restart,
  // capture again instead of seeing the value of an earlier restart.
  CALDERIX_CHECK(rec::run(c, "UPDATE deployments SET restart_incarnation=NULL,restart_captured=0 WHERE id=?1", id));
  // The single work row is reused, even if an attempt is running on it. It gets a fresh attempt
  // count and is due now; the older attempt carries the old generation, so its completion or
  // failure will change nothing.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployment_work SET generation=?2,state='pending',attempt=0,next_attempt_ms=?3,"
                          "operation_id=?4 WHERE deployment_id=?1",
                          id, next.value(), p.now_ms, operation));
  CALDERIX_CHECK(record_replay(c, p.key, id, p.operation_id, next, 202, p.now_ms));
  return accepted(d.id, p.operation_id, next, 202);
}

Expected<Reply> handle(sqlite::Connection& c, Command::CaptureRestartIncarnation& p) {
  if (p.incarnation && !core::is_runtime_incarnation(*p.incarnation)) return invalid("runtime incarnation");
  // The first capture wins. The restart_captured=0 condition keeps a retried attempt from
  // replacing the incarnation seen before the restart. An absent incarnation is stored as NULL
  // with restart_captured=1, which keeps "captured, none running" apart from "not captured yet".
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployments SET restart_incarnation=?3,restart_captured=1 WHERE id=?1 AND "
                          "generation=?2 AND EXISTS(SELECT 1 FROM deployment_work w JOIN deployment_operations o "
                          "ON o.id=w.operation_id WHERE w.deployment_id=?1 AND o.phase='Restart') AND "
                          "restart_captured=0",
                          p.deployment_id.to_string(), p.generation.value(), p.incarnation));
  // Applied is false when no row matched: the generation has moved on, the current operation is
  // not a Restart, or a capture already exists.
  return Reply(Reply::Applied{c.changes() == 1});
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetDeploymentOperation& p) {
  CALDERIX_TRY(operation, rec::load_deployment_operation(c, p.id));
  return Reply(Reply::DeploymentOperation{std::move(operation)});
}

// --- the Deployment work queue ------------------------------------------------

Expected<Reply> handle(sqlite::Connection& c, Command::ClaimDeploymentWork& p) {
  // Runs for one key chosen by the due query below. A row that cannot be read may be noticed only
  // at the final loads, after the updates; claim_readable then undoes them and gives the item up.
  auto claim = [&](const std::string& id) -> Expected<Reply> {
    CALDERIX_TRY(deployment_id, rec::id<core::DeploymentId>(id));
    // The attempt is counted when it starts, not when it ends, so one cut short by a stop of the
    // daemon still counts. The due query admits only items below 8, so an item is claimed at most
    // eight times per generation.
    CALDERIX_CHECK(rec::run(c, "UPDATE deployment_work SET state='running',attempt=min(attempt+1,8) WHERE "
                               "deployment_id=?1",
                            id));
    CALDERIX_CHECK(rec::run(c,
                            "UPDATE deployment_operations SET state='running',updated_ms=max(updated_ms,?2) WHERE "
                            "id=(SELECT operation_id FROM deployment_work WHERE deployment_id=?1)",
                            id, p.now_ms));
    // The order of the cases matters. Deletion comes first and needs no image; a missing artifact
    // comes before the desired state, so a Deployment to be stopped that has no image yet shows
    // Building, not Stopping.
    CALDERIX_CHECK(rec::run(c,
                            "UPDATE deployments SET observed_state=CASE WHEN desired_state='Deleted' THEN "
                            "'Deleting' WHEN artifact_json IS NULL THEN 'Building' WHEN desired_state='Stopped' "
                            "THEN 'Stopping' ELSE 'Deploying' END,updated_ms=max(updated_ms,?2) WHERE id=?1",
                            id, p.now_ms));
    // Loaded after the updates, so the claim carries the new observed state and the generation
    // that the attempt must hand back with its outcome.
    CALDERIX_TRY(deployment, rec::load_deployment(c, deployment_id));
    // The operation the item carries out is one of its own rows too.
    if (deployment.operation_id) CALDERIX_CHECK(rec::load_deployment_operation(c, *deployment.operation_id));
    return Reply(Reply::DeploymentClaim{platform::Box<DeploymentRecord>(std::move(deployment))});
  };
  // An item whose rows cannot be read is given up on the way, as
  // "record_unreadable".
  return claim_readable(c, WorkQueue::Deployments,
                        "SELECT deployment_id FROM deployment_work WHERE state='pending' AND attempt<8 AND "
                        "next_attempt_ms<=?1 ORDER BY next_attempt_ms,deployment_id LIMIT 1",
                        "deployment_id", p.now_ms, Reply(Reply::DeploymentClaim{}), claim);
}

Expected<Reply> handle(sqlite::Connection& c, Command::CompleteDeploymentWork& p) {
  CALDERIX_TRY(d, rec::load_deployment(c, p.deployment_id));
  // A newer intent has taken over the work row while this attempt ran. Its outcome is dropped
  // without an error, because writing it would describe the wrong generation and set the new item
  // idle.
  if (d.generation != p.generation) return Reply(Reply::Done{});
  // Observed Deleted is final: the Deployment could then never reach another
  // desired state, nor its Project be deleted.
  if (p.observed.kind() == StateKind::Deleted && d.desired_state != Desired::Deleted) {
    return invalid("deployment observation");
  }
  // An artifact of another build would make the row unreadable; refuse it
  // instead of storing it.
  if (p.artifact && !own_artifact(*p.artifact, d)) return invalid("deployment artifact provenance");
  const std::string_view state = p.observed.stored_text();
  // Stays empty unless the observed state carries a failure. Besides being stored, it decides
  // below whether the operation ends failed or succeeded.
  std::optional<std::string> failure_json;
  if (auto kind = p.observed.failure()) {
    CALDERIX_TRY(document, rec::to_json(Failure{std::string(core::failure_code(*kind))}));
    failure_json = std::move(document);
  }
  CALDERIX_TRY(artifact_json, rec::to_opt_json(p.artifact));
  const std::string id = d.id.to_string();
  // A completion without an artifact keeps the stored one through COALESCE, whereas failure_json
  // is written as it is: an outcome without a failure clears the one left by an earlier attempt.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployments SET observed_state=?2,artifact_json=COALESCE(?3,artifact_json),"
                          "failure_json=?4,updated_ms=max(updated_ms,?5) WHERE id=?1",
                          id, state, artifact_json, failure_json, p.now_ms));
  // The item goes idle even when the Deployment was observed Failed: this outcome is final and is
  // not retried. Work starts again only with a new request through SetDeploymentDesired.
  CALDERIX_CHECK(rec::run(c, "UPDATE deployment_work SET state='idle' WHERE deployment_id=?1", id));
  // An attempt that observed the Deployment Failed ends its operation failed
  // with the same failure; every other outcome succeeds it, and the failure
  // of an earlier, retried attempt no longer describes it.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployment_operations SET state=?2,phase=?3,failure_json=?4,"
                          "updated_ms=max(updated_ms,?5) WHERE id=(SELECT operation_id FROM deployment_work WHERE "
                          "deployment_id=?1)",
                          id, std::string_view(failure_json ? "failed" : "succeeded"), state, failure_json,
                          p.now_ms));
  return Reply(Reply::Done{});
}

Expected<Reply> handle(sqlite::Connection& c, Command::FailDeploymentWork& p) {
  CALDERIX_TRY(d, rec::load_deployment(c, p.deployment_id));
  if (d.generation != p.generation) return Reply(Reply::Done{});
  CALDERIX_TRY(failure_json, rec::to_json(p.failure));
  const std::string id = d.id.to_string();
  // The Deployment shows Failed with its cause even if a retry follows; the next claim replaces
  // the observed state, and a completion replaces the failure.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployments SET observed_state='Failed',failure_json=?2,updated_ms=max(updated_ms,"
                          "?3) WHERE id=?1",
                          id, failure_json, p.now_ms));
  CALDERIX_TRY(attempt, rec::scalar(c, "SELECT attempt FROM deployment_work WHERE deployment_id=?1", id));
  // A retry needs both a retry time and an attempt left. A failure of attempt 3 with a retry time
  // goes back to pending; one of attempt 8 is failed for good even with a retry time, as 8 < 8
  // does not hold.
  const bool retrying = p.retry_at_ms.has_value() && attempt < 8;
  const std::string_view state = retrying ? "pending" : "failed";
  // Operation and work item get the same state, so a pending operation may carry the failure of
  // its last attempt while it waits for the next one.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployment_operations SET state=?2,failure_json=?3,updated_ms=max(updated_ms,?4) "
                          "WHERE id=(SELECT operation_id FROM deployment_work WHERE deployment_id=?1)",
                          id, state, failure_json, p.now_ms));
  // The attempt counter is left as it is, so the next claim goes on counting. Without a retry time
  // the item is marked failed, and the current time merely fills the column.
  CALDERIX_CHECK(rec::run(c, "UPDATE deployment_work SET state=?2,next_attempt_ms=?3 WHERE deployment_id=?1", id,
                          state, p.retry_at_ms.value_or(p.now_ms)));
  return Reply(Reply::Done{});
}

Expected<Reply> handle(sqlite::Connection& c, Command::RecordDeploymentArtifact& p) {
  CALDERIX_TRY(d, rec::load_deployment(c, p.deployment_id));
  // Provenance is checked before the generation, so an artifact of another build is refused as
  // invalid even when it comes from a superseded attempt.
  if (!own_artifact(p.artifact, d)) return invalid("deployment artifact provenance");
  // The attempt that built it no longer owns the Deployment.
  if (d.generation != p.generation) return Reply(Reply::Applied{false});
  // Recording the same artifact again answers true without a write, so an attempt may safely
  // repeat the call when it does not know whether the first one took effect.
  if (d.artifact) {
    // A Deployment's image never changes once it was recorded: its build
    // request is fixed, and its container may already run the first one.
    if (*d.artifact != p.artifact) return fail(RepositoryError::Kind::Conflict);
    return Reply(Reply::Applied{true});
  }
  CALDERIX_TRY(artifact_json, rec::to_json(p.artifact));
  // Stored apart from completion, so the image survives an attempt that fails afterwards: the next
  // claim finds artifact_json set and shows Deploying instead of Building.
  CALDERIX_CHECK(rec::run(c, "UPDATE deployments SET artifact_json=?2,updated_ms=max(updated_ms,?3) WHERE id=?1",
                          d.id.to_string(), artifact_json, p.now_ms));
  return Reply(Reply::Applied{true});
}

Expected<Reply> handle(sqlite::Connection& c, Command::RecoverDeploymentWork& p) {
  // Only the items that this recovery gives up on (running with their eighth
  // attempt) are marked "retry_exhausted": they are marked first, while they
  // can still be told apart from items that failed earlier with a cause of
  // their own, which keep it.
  CALDERIX_TRY(given_up, recovery_given_up(c, WorkQueue::Deployments,
                                           "SELECT w.deployment_id AS key,w.attempt AS attempts FROM deployment_work w "
                                           "JOIN deployments d ON d.id=w.deployment_id WHERE w.state='running' AND "
                                           "w.attempt>=8 AND d.observed_state!='Deleted' ORDER BY key",
                                           "retry_exhausted"));
  CALDERIX_TRY(volumes, recovery_given_up(c, WorkQueue::VolumeDeletions,
                                          "SELECT operation_id AS key,attempts FROM volume_delete_work WHERE "
                                          "state='running' AND attempts>=8 ORDER BY key",
                                          "retry_exhausted"));
  // Both queues report through one list, Deployments first and volume deletions after them, each
  // part ordered by its key.
  given_up.insert(given_up.end(), volumes.begin(), volumes.end());
  // This and the next two updates pick their rows by work items still 'running'. They must
  // therefore come before the updates of the work tables, which take that state away; afterwards
  // they would match nothing.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployment_operations SET state='failed',failure_json=?2,updated_ms=max(updated_ms,"
                          "?1) WHERE id IN (SELECT w.operation_id FROM deployment_work w JOIN deployments d ON "
                          "d.id=w.deployment_id WHERE w.state='running' AND w.attempt>=8 AND "
                          "d.observed_state!='Deleted')",
                          p.now_ms, retry_exhausted));
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployments SET observed_state='Failed',failure_json=?2,updated_ms=max(updated_ms,?1) "
                          "WHERE id IN (SELECT deployment_id FROM deployment_work WHERE state='running' AND "
                          "attempt>=8) AND observed_state!='Deleted'",
                          p.now_ms, retry_exhausted));
  // A volume deletion keeps its failure on the operation alone; its work row is keyed by the
  // operation itself, so no second record needs marking.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE volume_delete_operations SET state='failed',failure_json=?2,updated_ms=max("
                          "updated_ms,?1) WHERE id IN (SELECT operation_id FROM volume_delete_work WHERE "
                          "state='running' AND attempts>=8)",
                          p.now_ms, retry_exhausted));
  // Items with attempts left return to the queue with their count kept: one stopped in attempt 3
  // becomes pending and is claimed next as attempt 4, one in attempt 8 becomes failed. The min()
  // makes a later due time now but keeps an earlier one: at 3000, a due time of 5000 becomes 3000
  // and 1000 stays.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE deployment_work SET state=CASE WHEN attempt<8 THEN 'pending' ELSE 'failed' END,"
                          "next_attempt_ms=min(next_attempt_ms,?1) WHERE state='running' AND EXISTS(SELECT 1 FROM "
                          "deployments d WHERE d.id=deployment_work.deployment_id AND d.observed_state!='Deleted')",
                          p.now_ms));
  // The same rule for the other queue, whose counter column is named attempts. Its rows have no
  // Deployment to consult, so every running one is settled.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE volume_delete_work SET state=CASE WHEN attempts<8 THEN 'pending' ELSE 'failed' END,"
                          "next_attempt_ms=min(next_attempt_ms,?1) WHERE state='running'",
                          p.now_ms));
  return Reply(Reply::Recovered{std::move(given_up)});
}

}  // namespace calderix::store::commands

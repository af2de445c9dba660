// Managed Services: their requests, their operations and their work queue.
#include <string>

#include "platform/text.hpp"
#include "platform/try.hpp"
#include "store/commands.hpp"
#include "store/records.hpp"
#include "store/records_managed_service.hpp"

namespace calderix::store::commands {

using namespace service;
namespace rec = records;

namespace {

using Desired = core::ManagedServiceDesiredState;
using State = core::ManagedServiceState;

// The observed state an accepted or claimed attempt toward `desired` shows.
std::string_view leading_state(Desired desired) {
  // The three enumerators return from inside the switch, so the line after it is reached only by a
  // value outside them, such as a bad cast.
  switch (desired) {
    case Desired::Running:
      return "Starting";
    case Desired::Stopped:
      return "Stopping";
    case Desired::Deleted:
      return "Deleting";
  }
  return "Starting";
}

// The observed state that fulfils `desired`.
State fulfilling_state(Desired desired) {
  // CompleteManagedServiceWork compares a worker's report with this result, so each desired state
  // has exactly one observation that can finish it. Running is fulfilled by Ready, not by a state
  // of the same name.
  switch (desired) {
    case Desired::Running:
      return State::Ready;
    case Desired::Stopped:
      return State::Stopped;
    case Desired::Deleted:
      return State::Deleted;
  }
  return State::Ready;
}

// A Service as the API hands it over for creation: nothing has happened to it
// yet.
bool initial_intent(const ManagedServiceRecord& s) {
  // The creation handler writes generation 1, 'Running', 'Pending' and the empty failure as SQL
  // literals instead of taking them from the record. Refusing any other values here keeps the
  // stored row from silently differing from what was submitted. The name limit counts bytes, not
  // characters, so 63 passes and 64 does not.
  return !platform::text::is_blank(s.config.name) && s.config.name.size() <= 63 && s.updated_ms >= s.created_ms &&
         s.generation == Generation() && s.desired_state == Desired::Running &&
         s.observed_state == State::Pending && !s.failure_kind && s.credentials.validate(s.config.kind) &&
         s.runtime.is_object();
}

// SetManagedServiceDesired uses this to tell work that is still queued or under way from work that
// is idle or has failed.
Expected<WorkState> work_state(sqlite::Connection& c, const std::string& service_id) {
  return rec::one(
      c, "SELECT state FROM managed_service_work WHERE service_id=?1",
      [](const rec::Row& row) -> Expected<WorkState> {
        CALDERIX_TRY(text, rec::get_text(row, "state"));
        return rec::enum_lower<WorkState>(text);
      },
      service_id);
}

// The count rises when an item is claimed, not when its attempt ends, so during an attempt it
// already includes that attempt.
Expected<std::int64_t> attempts(sqlite::Connection& c, const std::string& service_id) {
  return rec::scalar(c, "SELECT attempts FROM managed_service_work WHERE service_id=?1", service_id);
}

// The INSERT names no columns, so the order of the bound values must follow the table's column
// order. Service id, operation id and generation are dereferenced unchecked; acceptance() sets all
// of them.
Status insert_idempotency(sqlite::Connection& c, const ReplayKey& key, const Acceptance& a, std::int64_t now) {
  return rec::run(c, "INSERT INTO managed_service_idempotency VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", key.id.to_string(),
                  key.scope, key.digest, a.service_id->to_string(), a.operation_id->to_string(),
                  a.generation->value(), std::int64_t{a.http_status}, now);
}

Acceptance acceptance(std::uint16_t status, Generation generation, const core::ServiceId& service,
                      const OperationId& operation) {
  Acceptance a;
  a.generation = generation;
  a.http_status = status;
  a.service_id = service;
  a.operation_id = operation;
  return a;
}

}  // namespace

// --- requests of the API ----------------------------------------------------

Expected<Reply> handle(sqlite::Connection& c, Command::CreateManagedService& p) {
  CALDERIX_REPLAY(c, p.key);
  const ManagedServiceRecord& s = p.service;
  if (s.id.is_nil() || s.project_id.is_nil() || p.operation_id.is_nil()) return invalid("id");
  if (s.created_ms < 0) return invalid("timestamp");
  if (!s.config.validate()) return invalid("managed service config");
  if (!initial_intent(s)) return invalid("initial managed service intent");
  CALDERIX_CHECK(check_document(s.runtime, 4096, "initial managed service intent"));
  // The project itself is not used. The read is there so that its failure ends the creation before
  // any row is written.
  CALDERIX_TRY(project, rec::one(c, live_project_query, rec::project, s.project_id.to_string()));
  (void)project;
  // The new work item starts as pending and pending items count towards capacity, so room is
  // checked before the inserts.
  CALDERIX_CHECK(capacity(c));
  auto kind = rec::tag(s.config.kind);
  if (!kind) return invalid("service kind");

  const std::string id = s.id.to_string();
  const std::string operation = p.operation_id.to_string();
  CALDERIX_TRY(config_json, rec::to_json(s.config));
  CALDERIX_TRY(credentials_json, rec::to_json(s.credentials));
  CALDERIX_TRY(runtime_json, rec::to_json(s.runtime));
  // created_ms is bound to both time columns; the submitted updated_ms is checked by
  // initial_intent but not stored.
  CALDERIX_CHECK(rec::run(c,
                          "INSERT INTO managed_services(id,project_id,name,kind,config_json,credentials_json,"
                          "runtime_json,desired_state,observed_state,failure_kind,failure_json,generation,"
                          "created_ms,updated_ms) VALUES(?1,?2,?3,?4,?5,?6,?7,'Running','Pending',NULL,NULL,1,?8,?8)",
                          id, s.project_id.to_string(), s.config.name, *kind, config_json, credentials_json,
                          runtime_json, s.created_ms));
  CALDERIX_CHECK(rec::run(c,
                          "INSERT INTO managed_service_operations(id,service_id,generation,state,created_ms,"
                          "updated_ms) VALUES(?1,?2,1,'pending',?3,?3)",
                          operation, id, s.created_ms));
  // Values go in by position: service, generation 1, state, zero attempts, the time of the next
  // attempt, then the operation. With created_ms as that time, the item is due as soon as the
  // claiming clock reaches its creation time.
  CALDERIX_CHECK(
      rec::run(c, "INSERT INTO managed_service_work VALUES(?1,1,'pending',0,?2,?3)", id, s.created_ms, operation));
  const Acceptance a = acceptance(202, Generation(), s.id, p.operation_id);
  CALDERIX_CHECK(insert_idempotency(c, p.key, a, s.created_ms));
  return Reply(Reply::Accepted{a});
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetManagedService& p) {
  CALDERIX_TRY(service, rec::load_managed_service(c, p.id));
  return Reply(Reply::ManagedService{std::move(service)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::ListManagedServices& p) {
  if (p.project_id.is_nil()) return invalid("id");
  if (p.limit < 1 || p.limit > 100) return invalid("page limit");
  if (p.after && p.after->is_nil()) return invalid("id");
  // Paging goes by key: the cursor is the last id already seen and the comparison is strict, so
  // that row is not repeated. A Service created between two calls with an id below the cursor does
  // not appear on later pages. When include_deleted is true, ?3 makes the whole OR true and the
  // desired state no longer filters.
  static const std::string query =
      std::string(rec::managed_service_query) +
      " WHERE s.project_id=?1 AND s.id>?2 AND (?3 OR s.desired_state!='Deleted') ORDER BY s.id LIMIT ?4";
  // Without a cursor the empty text sorts before every identifier.
  const std::string after = p.after ? p.after->to_string() : std::string();
  CALDERIX_TRY(services, rec::many(c, query, rec::managed_service, p.project_id.to_string(), after,
                                   p.include_deleted, std::int64_t{p.limit}));
  return Reply(Reply::ManagedServices{std::move(services)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::SetManagedServiceDesired& p) {
  // This has to come before the generation check. The first run of a request usually advances the
  // generation, so a repeat with the same key and expected value would otherwise end in
  // VersionConflict.
  CALDERIX_REPLAY(c, p.key);
  if (p.operation_id.is_nil()) return invalid("id");
  if (p.now_ms < 0) return invalid("timestamp");
  CALDERIX_TRY(service, rec::load_managed_service(c, p.service_id));
  // The caller must name the generation it last saw. As this is tested before deletion, a stale
  // caller gets VersionConflict even when the Service has been deleted meanwhile.
  if (service.generation != p.expected) return fail(RepositoryError::Kind::VersionConflict);
  // Deletion is final: once it is desired, only the same request is still accepted.
  if (service.desired_state == Desired::Deleted && p.desired != Desired::Deleted) {
    return fail(RepositoryError::Kind::Deleted);
  }
  const std::string id = p.service_id.to_string();
  if (p.desired == Desired::Deleted) {
    // A Deployment that still runs against the Service keeps it alive.
    CALDERIX_TRY(bound, rec::scalar(c,
                                    "SELECT EXISTS(SELECT 1 FROM deployments d,json_each(d.config_json,'$.services') "
                                    "b WHERE d.project_id=?1 AND d.desired_state!='Deleted' AND "
                                    "json_extract(b.value,'$.service_id')=?2)",
                                    service.project_id.to_string(), id));
    if (bound != 0) return fail(RepositoryError::Kind::Conflict);
  }
  CALDERIX_TRY(item, work_state(c, id));
  const bool active = item == WorkState::Pending || item == WorkState::Running;

  // The same desired state again re-arms failed work (Services have no retry
  // request of their own) and otherwise changes nothing.
  if (p.desired == service.desired_state && item != WorkState::Failed) {
    if (!service.operation_id) return rec::corrupt("service operation");
    const Acceptance a = acceptance(active ? 202 : 200, service.generation, p.service_id, *service.operation_id);
    CALDERIX_CHECK(insert_idempotency(c, p.key, a, p.now_ms));
    return Reply(Reply::Accepted{a});
  }

  // Idle and failed items are not counted yet; pending and running ones are.
  if (!active) CALDERIX_CHECK(capacity(c));
  // Computed before the first write, so a failure here leaves the Service, its operations and its
  // work item as they were.
  CALDERIX_TRY(next, service.generation.next());
  const std::string operation = p.operation_id.to_string();
  // This must precede the INSERT of the new operation. That row is also 'pending' for the same
  // Service, so in the other order it would be marked superseded at once.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_service_operations SET state='failed',failure_json='{\"code\":\"superseded\"}',"
                          "updated_ms=max(updated_ms,?2) WHERE service_id=?1 AND state IN ('pending','running')",
                          id, p.now_ms));
  // Advancing the generation is what makes late reports from the previous attempt harmless, since
  // Complete and Fail compare it first. The max keeps updated_ms from going backwards: with 500
  // stored and a clock at 480, it stays 500.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_services SET desired_state=?2,observed_state=?3,failure_kind=NULL,"
                          "failure_json=NULL,generation=?4,updated_ms=max(updated_ms,?5) WHERE id=?1",
                          id, platform::json::name_of(p.desired), leading_state(p.desired), next.value(), p.now_ms));
  CALDERIX_CHECK(rec::run(c,
                          "INSERT INTO managed_service_operations(id,service_id,generation,state,created_ms,"
                          "updated_ms) VALUES(?1,?2,?3,'pending',?4,?4)",
                          operation, id, next.value(), p.now_ms));
  // The item is re-armed even if a worker is running it. Zero attempts gives the new generation
  // the full budget of eight, whatever the old one used up.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_service_work SET generation=?2,state='pending',attempts=0,"
                          "next_attempt_ms=?3,operation_id=?4 WHERE service_id=?1",
                          id, next.value(), p.now_ms, operation));
  const Acceptance a = acceptance(202, next, p.service_id, p.operation_id);
  CALDERIX_CHECK(insert_idempotency(c, p.key, a, p.now_ms));
  return Reply(Reply::Accepted{a});
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetManagedServiceOperation& p) {
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_TRY(operation, rec::one(c, "SELECT * FROM managed_service_operations WHERE id=?1",
                                   rec::managed_service_operation, p.id.to_string()));
  return Reply(Reply::ManagedServiceOperation{std::move(operation)});
}

// --- the work queue ---------------------------------------------------------

Expected<Reply> handle(sqlite::Connection& c, Command::ClaimManagedServiceWork& p) {
  auto claim = [&](const std::string& id) -> Expected<Reply> {
    CALDERIX_TRY(service_id, rec::id<core::ServiceId>(id));
    // Counting at the claim means that an attempt cut short by a stop of the daemon is still
    // charged, which recovery relies on. The queue query admits only counts below 8, so 7 becomes
    // 8 and that is the last attempt.
    CALDERIX_CHECK(rec::run(c, "UPDATE managed_service_work SET state='running',attempts=min(attempts+1,8) WHERE "
                               "service_id=?1",
                            id));
    CALDERIX_CHECK(rec::run(c,
                            "UPDATE managed_service_operations SET state='running',updated_ms=max(updated_ms,?2) "
                            "WHERE id=(SELECT operation_id FROM managed_service_work WHERE service_id=?1)",
                            id, p.now_ms));
    // Read here for the desired state, which decides between Starting, Stopping and Deleting. The
    // record is loaded again after the update so that the worker receives the new observed state
    // and the cleared failure.
    CALDERIX_TRY(before, rec::load_managed_service(c, service_id));
    // The operation the item carries out is one of its own rows too.
    CALDERIX_TRY(operation_id, rec::one(
                                   c, "SELECT operation_id FROM managed_service_work WHERE service_id=?1",
                                   [](const rec::Row& row) { return rec::get_opt_text(row, "operation_id"); }, id));
    if (operation_id) {
      // The parsed row is dropped; reading it makes the claim fail if the operation cannot be
      // read, instead of handing out work that rests on it.
      CALDERIX_CHECK(rec::one(c, "SELECT * FROM managed_service_operations WHERE id=?1",
                              rec::managed_service_operation, *operation_id));
    }
    CALDERIX_CHECK(rec::run(c,
                            "UPDATE managed_services SET observed_state=?2,failure_kind=NULL,failure_json=NULL,"
                            "updated_ms=max(updated_ms,?3) WHERE id=?1 AND observed_state!='Deleted'",
                            id, leading_state(before.desired_state), p.now_ms));
    CALDERIX_TRY(count, attempts(c, id));
    CALDERIX_TRY(after, rec::load_managed_service(c, service_id));
    // Guards the narrowing to eight bits. The min above bounds the count only from above: a stored
    // -5 would become -4, pass the queue's attempts<8 test and be caught here.
    if (count < 0 || count > 255) return rec::corrupt("attempt count");
    return Reply(Reply::ManagedServiceClaim{
        ManagedServiceClaim{platform::Box<ManagedServiceRecord>(std::move(after)), static_cast<std::uint8_t>(count)}});
  };
  // The item due longest goes first, and equal times are ordered by service id so that the choice
  // is deterministic. An item due at 1000 is passed over at 999 and eligible at 1000.
  return claim_readable(c, WorkQueue::ManagedServices,
                        "SELECT service_id FROM managed_service_work WHERE state='pending' AND attempts<8 AND "
                        "next_attempt_ms<=?1 ORDER BY next_attempt_ms,service_id LIMIT 1",
                        "service_id", p.now_ms, Reply(Reply::ManagedServiceClaim{}), claim);
}

Expected<Reply> handle(sqlite::Connection& c, Command::CompleteManagedServiceWork& p) {
  CALDERIX_TRY(service, rec::load_managed_service(c, p.service_id));
  // The outcome of an attempt on a superseded generation is dropped.
  if (service.generation != p.generation) return Reply(Reply::Done{});
  CALDERIX_CHECK(operation_present(c, WorkQueue::ManagedServices, p.service_id.to_string()));
  // Intermediate states are refused: while Stopped is desired, only Stopped completes the work. A
  // refused report changes nothing, so the item stays running.
  if (p.observed != fulfilling_state(service.desired_state)) return invalid("managed service observation");
  const std::string id = p.service_id.to_string();
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_services SET observed_state=?2,failure_kind=NULL,failure_json=NULL,"
                          "updated_ms=max(updated_ms,?3) WHERE id=?1",
                          id, platform::json::name_of(p.observed), p.now_ms));
  // The row is kept, not deleted. The next statement finds the operation through it, and a later
  // change of desired state updates this same row.
  CALDERIX_CHECK(rec::run(c, "UPDATE managed_service_work SET state='idle' WHERE service_id=?1", id));
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_service_operations SET state='succeeded',failure_json=NULL,"
                          "updated_ms=max(updated_ms,?2) WHERE id=(SELECT operation_id FROM managed_service_work "
                          "WHERE service_id=?1)",
                          id, p.now_ms));
  return Reply(Reply::Done{});
}

Expected<Reply> handle(sqlite::Connection& c, Command::FailManagedServiceWork& p) {
  CALDERIX_TRY(service, rec::load_managed_service(c, p.service_id));
  // A late failure must not mark the newer generation as failed, so it is dropped with an ordinary
  // Done and no write.
  if (service.generation != p.generation) return Reply(Reply::Done{});
  const std::string id = p.service_id.to_string();
  CALDERIX_CHECK(operation_present(c, WorkQueue::ManagedServices, id));
  CALDERIX_TRY(count, attempts(c, id));
  CALDERIX_TRY(failure_json, rec::to_json(p.failure));
  // The Service shows Failed even when a retry is due; the next claim replaces that with the
  // leading state and clears the failure.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_services SET observed_state='Failed',failure_kind=?2,failure_json=?3,"
                          "updated_ms=max(updated_ms,?4) WHERE id=?1",
                          id, platform::json::name_of(p.kind), failure_json, p.now_ms));
  // The worker chooses the retry time; the store only enforces the budget.
  const std::string_view state = p.retry_at_ms && count < 8 ? "pending" : "failed";
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_service_operations SET state=?2,failure_json=?3,updated_ms=max(updated_ms,?4) "
                          "WHERE id=(SELECT operation_id FROM managed_service_work WHERE service_id=?1)",
                          id, state, failure_json, p.now_ms));
  // Without a retry time the current time fills the column. It has no effect then, because the
  // item is failed and claims select only pending ones.
  CALDERIX_CHECK(rec::run(c, "UPDATE managed_service_work SET state=?2,next_attempt_ms=?3 WHERE service_id=?1", id,
                          state, p.retry_at_ms.value_or(p.now_ms)));
  return Reply(Reply::Done{});
}

Expected<Reply> handle(sqlite::Connection& c, Command::RecoverManagedServiceWork& p) {
  // Attempts the previous run of the daemon left running. Those that were
  // the eighth are given up here, and only they are marked "retry_exhausted":
  // items that failed earlier keep the failure their attempt reported. The
  // claim cleared the Service's failure kind, so a Service failed here gets
  // one, or it could no longer be read.
  constexpr std::string_view exhausted =
      "SELECT w.service_id FROM managed_service_work w JOIN managed_services s ON s.id=w.service_id WHERE "
      "w.state='running' AND w.attempts>=8 AND s.observed_state!='Deleted'";
  // Collected before the updates, because the selection depends on state='running' and the last
  // update ends that state.
  CALDERIX_TRY(given_up, recovery_given_up(c, WorkQueue::ManagedServices,
                                           "SELECT service_id AS key,attempts FROM managed_service_work WHERE "
                                           "service_id IN (" + std::string(exhausted) + ") ORDER BY key",
                                           "retry_exhausted"));
  // The Service update that follows sets observed_state to 'Failed', which still satisfies the
  // selection, so both statements act on the same set of items.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_service_operations SET state='failed',"
                          "failure_json='{\"code\":\"retry_exhausted\"}',updated_ms=max(updated_ms,?1) WHERE id IN "
                          "(SELECT operation_id FROM managed_service_work WHERE service_id IN (" +
                              std::string(exhausted) + "))",
                          p.now_ms));
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_services SET observed_state='Failed',failure_kind='BackendUnavailable',"
                          "failure_json='{\"code\":\"retry_exhausted\"}',updated_ms=max(updated_ms,?1) WHERE id IN (" +
                              std::string(exhausted) + ")",
                          p.now_ms));
  // This comes last, since the two updates above find their rows through the 'running' state it
  // removes. An item with 3 attempts returns to pending and its next claim makes it 4; one with 8
  // becomes failed. The min pulls a future attempt time back to now, so interrupted work is due at
  // once, and leaves an earlier time alone, so it keeps its place in the queue.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE managed_service_work SET state=CASE WHEN attempts<8 THEN 'pending' ELSE 'failed' END,"
                          "next_attempt_ms=min(next_attempt_ms,?1) WHERE state='running' AND EXISTS(SELECT 1 FROM "
                          "managed_services s WHERE s.id=managed_service_work.service_id AND "
                          "s.observed_state!='Deleted')",
                          p.now_ms));
  return Reply(Reply::Recovered{std::move(given_up)});
}

}  // namespace calderix::store::commands

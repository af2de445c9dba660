// Workspaces and the Workspace work queue with the daemon epoch.
#include "platform/try.hpp"
#include "service/validation.hpp"
#include "store/commands.hpp"
#include "store/records.hpp"

namespace calderix::store::commands {

using namespace service;
namespace rec = records;

// --- Workspaces -------------------------------------------------------------

Expected<Reply> handle(sqlite::Connection& c, Command::CreateWorkspace& p) {
  CALDERIX_REPLAY(c, p.key);
  const WorkspaceSpec& spec = p.spec;
  // The specification and its runtime binding are checked before the database is asked about the
  // Project and the credential they refer to.
  CALDERIX_CHECK(spec.validate());
  CALDERIX_CHECK(p.binding.validate());
  if (p.operation_id.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_time(p.now_ms));
  // live_project_query is used here, so a Project marked deleted takes no new Workspaces.
  CALDERIX_TRY(project, rec::one(c, live_project_query, rec::project, spec.project_id.to_string()));
  // The source has to equal that of the Project exactly; a Workspace cannot bring its own.
  if (spec.source != project.source) return fail(RepositoryError::Kind::SourceMismatch);
  // The credential is read to prove that it exists and can be decoded. Its content is not needed
  // here.
  CALDERIX_TRY(credential, rec::one(c, "SELECT * FROM credentials WHERE id=?1", rec::credential,
                                     p.binding.credential_id.to_string()));
  (void)credential;
  CALDERIX_CHECK(capacity(c));

  const std::string id = spec.id.to_string();
  CALDERIX_TRY(source_json, rec::to_opt_json(spec.source));
  CALDERIX_TRY(keys_json, rec::to_json(spec.user_keys));
  // A new Workspace is wanted Running but observed as Created with nothing allocated; the queued
  // work closes that gap. source_required is derived from whether a source was given, and ?12 sets
  // both times to now_ms.
  CALDERIX_CHECK(rec::run(
      c,
      "INSERT INTO workspaces(id,project_id,name,spec_version,cpu_cores,memory_mb,disk_gb,image_kind,source_json,"
      "containers_enabled,source_required,user_keys_json,bootstrap_version,desired_state,generation,"
      "allocation_state,observed_state,created_ms,updated_ms) VALUES(?1,?2,?3,1,?4,?5,?6,'calderix_default',?7,"
      "?8,?9,?10,?11,'Running',1,'unrequested','Created',?12,?12)",
      id, spec.project_id.to_string(), spec.name, std::int64_t{spec.resources.cpu_cores},
      static_cast<std::int64_t>(spec.resources.memory_mb), static_cast<std::int64_t>(spec.resources.disk_gb),
      source_json, spec.containers_enabled, spec.source.has_value(), keys_json,
      std::int64_t{spec.bootstrap_version}, p.now_ms));
  CALDERIX_TRY(config_json, rec::to_json(p.binding.config));
  CALDERIX_CHECK(rec::run(c, "INSERT INTO runtime_bindings VALUES(?1,?2,?3,?4,?5,?6)", id, p.binding.backend,
                          std::int64_t{p.binding.binding_version}, config_json, p.binding.request_sha256,
                          p.binding.credential_id.to_string()));
  CALDERIX_CHECK(insert_operation(c, p.operation_id, spec.id, Generation(), p.now_ms));
  // The generation of 1 has to match the one in the workspaces row, because ClaimWork treats a
  // difference between the two as corrupt. The item is due at once and has no attempts yet.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO work_items VALUES(?1,1,'pending',NULL,NULL,0,?2,?3)", id, p.now_ms,
                          p.operation_id.to_string()));
  Acceptance a;
  a.generation = Generation();
  a.http_status = 202;
  a.workspace_id = spec.id;
  a.operation_id = p.operation_id;
  return remember_accepted(c, p.key, a, p.now_ms);
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetWorkspace& p) {
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_TRY(workspace, rec::load_workspace(c, p.id));
  return Reply(Reply::Workspace{std::move(workspace)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::ListWorkspaces& p) {
  if (p.project_id.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_page(p.limit));
  CALDERIX_CHECK(check_after(p.after));
  const std::string project_id = p.project_id.to_string();
  // A missing or deleted Project is an error here, where the list query alone would give an empty
  // page.
  CALDERIX_TRY(project, rec::one(c, live_project_query, rec::project, project_id));
  (void)project;
  // Built once, on the first call. When ?3 is true the filter on desired_state drops out;
  // otherwise a Workspace disappears from the list as soon as its deletion is wanted, even while
  // it is still being taken down.
  static const std::string query =
      std::string(rec::workspace_query) +
      " WHERE w.project_id=?1 AND w.id>?2 AND (?3 OR w.desired_state!='Deleted') ORDER BY w.id LIMIT ?4";
  std::vector<UnreadableRow> unreadable;
  // Both branches bind the same four values in the same order, so a change to the query's
  // parameters has to be made in each.
  if (p.skip_unreadable) {
    CALDERIX_TRY(workspaces, readable_rows(c, query, "id", rec::workspace, unreadable, project_id,
                                           after_text(p.after), p.include_deleted, std::int64_t{p.limit}));
    return Reply(Reply::Workspaces{std::move(workspaces), std::move(unreadable)});
  }
  CALDERIX_TRY(workspaces, rec::many(c, query, rec::workspace, project_id, after_text(p.after), p.include_deleted,
                                     std::int64_t{p.limit}));
  return Reply(Reply::Workspaces{std::move(workspaces)});
}

// Moves a Workspace to a wanted state by starting a new generation: open operations are
// superseded, the workspaces row changes, a new operation is inserted and the work item is queued
// again for it. Requests that need no new work end in no_op instead and leave those rows as they
// are.
Expected<Reply> handle(sqlite::Connection& c, Command::SetWorkspaceDesired& p) {
  CALDERIX_REPLAY(c, p.key);
  if (p.workspace_id.is_nil() || p.operation_id.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_time(p.now_ms));
  CALDERIX_TRY(workspace, rec::load_workspace(c, p.workspace_id));
  CALDERIX_TRY(item, rec::load_work(c, p.workspace_id));
  // The caller names the generation it last saw. If another change has moved the Workspace from 4
  // to 5 meanwhile, a request expecting 4 is refused and does not overwrite that change.
  if (workspace.generation != p.expected) return fail(RepositoryError::Kind::VersionConflict);
  using Desired = core::WorkspaceDesiredState;
  // Deletion is final: once wanted, it can be repeated but not turned back into Running or
  // Stopped.
  if (workspace.desired_state == Desired::Deleted && p.desired != Desired::Deleted) {
    return fail(RepositoryError::Kind::Deleted);
  }
  const bool same = p.desired == workspace.desired_state;
  // A retry repeats the current intent, so it may not ask for another state at the same time.
  if (p.retry && !same) return invalid("retry intent");

  const bool active = item.state == WorkState::Pending || item.state == WorkState::Running;
  // Answers with the generation and operation already in place. The status is 202 while the work
  // is still pending or running and 200 otherwise. The answer goes through remember_accepted too,
  // as this key has now been used.
  auto no_op = [&]() -> Expected<Reply> {
    Acceptance a;
    a.generation = workspace.generation;
    a.http_status = active ? 202 : 200;
    a.workspace_id = p.workspace_id;
    a.operation_id = item.operation_id;
    return remember_accepted(c, p.key, a, p.now_ms);
  };
  if (workspace.observed_state() == Phase::Deleted) return no_op();

  // A different state is a change. For the same state without retry, failed work answers
  // RetryRequired and the rest is a no-op. With retry, active or failed work starts afresh, while
  // idle work has nothing to repeat.
  bool change = false;
  bool needs_capacity = false;
  if (!same) {
    change = true;
    // An item already pending or running holds its place in the queue, so capacity is asked for
    // only when the item enters it from idle or failed.
    needs_capacity = !active;
  } else if (!p.retry) {
    if (item.state == WorkState::Failed) return fail(RepositoryError::Kind::RetryRequired);
  } else if (active) {
    change = true;
  } else if (item.state == WorkState::Failed) {
    change = true;
    needs_capacity = true;
  }
  if (!change) return no_op();
  if (needs_capacity) CALDERIX_CHECK(capacity(c));

  // The next generation is worked out before the first write, so a failure here leaves the rows
  // unchanged.
  CALDERIX_TRY(next, workspace.generation.next());
  const std::string id = p.workspace_id.to_string();
  // Runs before insert_operation, so the new operation cannot be caught by it.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE operations SET state='superseded',updated_ms=max(updated_ms,?2) WHERE "
                          "workspace_id=?1 AND state IN ('pending','running')",
                          id, p.now_ms));
  const std::string_view desired = platform::json::name_of(p.desired);
  // Expressions in an UPDATE see the old row. A Ready Workspace becomes Deleting or Stopping at
  // once, while one in another observed state keeps it until the work reports. Capabilities and
  // access are cleared on leaving Running, since they describe a Workspace in use, and are kept
  // when Running is retried.
  CALDERIX_CHECK(rec::run(
      c,
      "UPDATE workspaces SET desired_state=?2,generation=?3,observed_state=CASE WHEN observed_state='Ready' AND "
      "?2!='Running' THEN CASE WHEN ?2='Deleted' THEN 'Deleting' ELSE 'Stopping' END ELSE observed_state END,"
      "capabilities_json=CASE WHEN ?2!='Running' THEN NULL ELSE capabilities_json END,access_json=CASE WHEN "
      "?2!='Running' THEN NULL ELSE access_json END,updated_ms=max(updated_ms,?4) WHERE id=?1",
      id, desired, next.value(), p.now_ms));
  CALDERIX_CHECK(insert_operation(c, p.operation_id, p.workspace_id, next, p.now_ms));
  // The generation must equal the one just written to workspaces, or ClaimWork would call the item
  // corrupt. Clearing the attempt count gives the new intent its full eight tries, whatever the
  // earlier one used.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE work_items SET generation=?2,state='pending',attempt_epoch=NULL,attempt_id=NULL,"
                          "attempt_count=0,next_attempt_ms=?3,operation_id=?4 WHERE workspace_id=?1",
                          id, next.value(), p.now_ms, p.operation_id.to_string()));
  Acceptance a;
  a.generation = next;
  a.http_status = 202;
  a.workspace_id = p.workspace_id;
  a.operation_id = p.operation_id;
  return remember_accepted(c, p.key, a, p.now_ms);
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetOperation& p) {
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_TRY(operation, rec::one(c, "SELECT * FROM operations WHERE id=?1", rec::operation, p.id.to_string()));
  return Reply(Reply::Operation{std::move(operation)});
}

// --- the Workspace work queue -----------------------------------------------

Expected<Reply> handle(sqlite::Connection& c, Command::GetWork& p) {
  if (p.workspace_id.is_nil()) return invalid("id");
  CALDERIX_TRY(item, rec::load_work(c, p.workspace_id));
  return Reply(Reply::Work{std::move(item)});
}

// Takes over the queue for a new daemon run. The order matters: the new epoch is stored, running
// work without tries left is failed, the remaining work is made pending, and idle Workspaces then
// fill the free places.
Expected<Reply> handle(sqlite::Connection& c, Command::StartEpoch& p) {
  if (p.epoch.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_time(p.now_ms));
  // The fixed key 1 keeps the table at one row, so each start replaces the epoch before it.
  CALDERIX_CHECK(rec::run(
      c, "INSERT INTO daemon_epoch VALUES(1,?1) ON CONFLICT(singleton) DO UPDATE SET epoch=excluded.epoch",
      p.epoch.to_string()));
  // Attempts are counted at the claim, so an item still running with 8 was cut short on its last
  // try. Put back to pending, it would sit there for good, because ClaimWork takes items below 8.
  CALDERIX_TRY(exhausted,
               rec::many(c, "SELECT * FROM work_items WHERE state='running' AND attempt_count>=8", rec::work));
  const Failure failure{"attempts_exhausted"};
  CALDERIX_TRY(failure_json, rec::to_json(failure));
  std::vector<GivenUpWork> given_up;
  for (const auto& item : exhausted) {
    given_up.push_back(GivenUpWork{item.workspace_id.to_string(), failure.code, std::string(cut_short),
                                   WorkQueue::Workspaces, item.attempt_count});
    CALDERIX_CHECK(write_failure(c, item.workspace_id, item.generation, p.epoch, failure, p.now_ms));
    // An item can lack an operation, as the refill below sets it to NULL. The id is then empty,
    // and a comparison with NULL matches no row.
    std::optional<std::string> operation;
    if (item.operation_id) operation = item.operation_id->to_string();
    CALDERIX_CHECK(rec::run(c, "UPDATE operations SET state='failed',error_json=?2,updated_ms=max(updated_ms,?3) "
                               "WHERE id=?1",
                            operation, failure_json, p.now_ms));
    // Has to come before the next update, which would otherwise turn this running item back into a
    // pending one.
    CALDERIX_CHECK(rec::run(c, "UPDATE work_items SET state='failed' WHERE workspace_id=?1",
                            item.workspace_id.to_string()));
  }
  // Due times are pulled into the range from now to 30000 ms ahead. With now at 100000, a time of
  // 50000 becomes 100000, 110000 stays, and 400000 becomes 130000. attempt_count is kept, so the
  // interrupted try still counts.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE work_items SET state='pending',attempt_epoch=NULL,attempt_id=NULL,"
                          "next_attempt_ms=max(?1,min(next_attempt_ms,?2)) WHERE state IN ('running','pending')",
                          p.now_ms, saturating_add(p.now_ms, 30000)));
  CALDERIX_CHECK(rec::run(c, "UPDATE operations SET state='pending',updated_ms=max(updated_ms,?1) WHERE "
                             "state='running'",
                          p.now_ms));
  // Queues idle Workspaces that are not observed as Deleted, lowest id first, up to 64 active
  // items. With 60 active, 4 are added. With 70, the difference is -6 and max makes it 0, which is
  // needed because SQLite reads a negative LIMIT as no limit. These items get a fresh count and no
  // operation.
  CALDERIX_CHECK(rec::run(
      c,
      "UPDATE work_items SET state='pending',attempt_epoch=NULL,attempt_id=NULL,attempt_count=0,next_attempt_ms=?1,"
      "operation_id=NULL WHERE workspace_id IN (SELECT i.workspace_id FROM work_items i JOIN workspaces w ON "
      "w.id=i.workspace_id WHERE i.state='idle' AND w.observed_state!='Deleted' ORDER BY i.workspace_id LIMIT "
      "max(0,64-(SELECT count(*) FROM work_items WHERE state IN ('pending','running'))))",
      p.now_ms));
  return Reply(Reply::Recovered{std::move(given_up)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::ClaimWork& p) {
  if (p.attempt_id.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_time(p.now_ms));
  // A caller from an earlier daemon run holds an old epoch and is refused before it can take work.
  CALDERIX_TRY(current, current_epoch(c, p.epoch));
  if (!current) return fail(RepositoryError::Kind::VersionConflict);
  CALDERIX_TRY(running, rec::scalar(c, "SELECT count(*) FROM work_items WHERE state='running'"));
  // Workspace work runs one item at a time. While one is running, the answer is an empty claim,
  // the same as when nothing is due.
  if (running > 0) return Reply(Reply::Claimed{});
  // Everything the claim depends on is read and compared before the first write, so an item that
  // cannot be read fails while its row is still pending.
  auto claim = [&](const std::string& key) -> Expected<Reply> {
    CALDERIX_TRY(item, rec::one(c, "SELECT * FROM work_items WHERE workspace_id=?1", rec::work, key));
    CALDERIX_TRY(workspace, rec::load_workspace(c, item.workspace_id));
    if (workspace.generation != item.generation) return rec::corrupt("work generation");
    // The operation the item carries out is one of its own rows too.
    if (item.operation_id) {
      CALDERIX_CHECK(rec::one(c, "SELECT * FROM operations WHERE id=?1", rec::operation, item.operation_id->to_string()));
    }
    const std::string id = item.workspace_id.to_string();
    // Counting the try here means that a crash later on still uses it up; an item at 7 becomes 8
    // and is not selected again.
    CALDERIX_CHECK(rec::run(c,
                            "UPDATE work_items SET state='running',attempt_epoch=?2,attempt_id=?3,"
                            "attempt_count=attempt_count+1 WHERE workspace_id=?1",
                            id, p.epoch.to_string(), p.attempt_id.to_string()));
    std::optional<std::string> operation;
    if (item.operation_id) operation = item.operation_id->to_string();
    // The test for pending keeps an operation that has been superseded or has ended from being
    // reopened.
    CALDERIX_CHECK(rec::run(c,
                            "UPDATE operations SET state='running',updated_ms=max(updated_ms,?2) WHERE id=?1 AND "
                            "state='pending'",
                            operation, p.now_ms));
    // The item is read again to carry the new attempt and count. The Workspace read above is still
    // current, because these updates do not touch its row.
    CALDERIX_TRY(claimed, rec::load_work(c, item.workspace_id));
    return Reply(Reply::Claimed{platform::Box<Claim>(Claim{std::move(workspace), std::move(claimed)})});
  };
  // The item due longest comes first, and equal due times are settled by id, so the choice is the
  // same for the same rows.
  return claim_readable(c, WorkQueue::Workspaces,
                        "SELECT workspace_id FROM work_items WHERE state='pending' AND attempt_count<8 AND "
                        "next_attempt_ms<=?1 ORDER BY next_attempt_ms,workspace_id LIMIT 1",
                        "workspace_id", p.now_ms, Reply(Reply::Claimed{}), claim);
}

Expected<Reply> handle(sqlite::Connection& c, Command::RecordAllocation& p) {
  CALDERIX_CHECK(check_time(p.now_ms));
  CALDERIX_TRY(holds, fenced(c, p.fence));
  // A caller that no longer holds the fence gets Applied with false, not an error, and nothing is
  // written on its behalf.
  if (!holds) return Reply(Reply::Applied{false});
  CALDERIX_CHECK(operation_present(c, WorkQueue::Workspaces, p.fence.workspace_id.to_string()));
  CALDERIX_TRY(workspace, rec::load_workspace(c, p.fence.workspace_id));
  auto step = [](Allocation a) { return static_cast<int>(a); };
  int from = step(workspace.allocation);
  int to = step(p.allocation);
  // Repeating the current step is allowed, so a report can be sent twice; otherwise allocation
  // moves forward by exactly one. From step 1, both 1 and 2 pass while 0 and 3 are refused. This
  // relies on the declared order of the Allocation values.
  if (to != from && to != from + 1) return invalid("allocation transition");
  const std::string id = p.fence.workspace_id.to_string();
  CALDERIX_TRY(allocation, rec::lower(p.allocation));
  CALDERIX_CHECK(rec::run(c, "UPDATE workspaces SET allocation_state=?2,updated_ms=max(updated_ms,?3) WHERE id=?1",
                          id, allocation, p.now_ms));
  CALDERIX_TRY(phase, rec::tag(p.phase));
  // The operation is found through the work item, so an item without one updates no row and the
  // allocation is still recorded.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE operations SET phase=?2,updated_ms=max(updated_ms,?3) WHERE id=(SELECT "
                          "operation_id FROM work_items WHERE workspace_id=?1)",
                          id, phase, p.now_ms));
  return Reply(Reply::Applied{true});
}

Expected<Reply> handle(sqlite::Connection& c, Command::CompleteWork& p) {
  CALDERIX_CHECK(check_time(p.now_ms));
  CALDERIX_TRY(holds, fenced(c, p.fence));
  if (!holds) return Reply(Reply::Applied{false});
  CALDERIX_CHECK(operation_present(c, WorkQueue::Workspaces, p.fence.workspace_id.to_string()));
  CALDERIX_TRY(workspace, rec::load_workspace(c, p.fence.workspace_id));
  const Observation& o = p.observation;
  CALDERIX_CHECK(o.validate(workspace.spec, workspace.desired_state));
  // The observation has to come from the same generation and epoch as the fence, or a result of
  // older work could be stored as the current one.
  if (o.generation != p.fence.generation || o.epoch != p.fence.epoch) return invalid("completion");
  using Desired = core::WorkspaceDesiredState;
  bool reached = false;
  // Work is complete when the observed phase is the wanted one. Running also needs a confirmed
  // allocation, so RecordAllocation must have reached that step first; a Ready report before then
  // is refused.
  switch (workspace.desired_state) {
    case Desired::Running:
      reached = o.phase == Phase::Ready && workspace.allocation == Allocation::Confirmed;
      break;
    case Desired::Stopped:
      reached = o.phase == Phase::Stopped;
      break;
    case Desired::Deleted:
      reached = o.phase == Phase::Deleted;
      break;
  }
  if (!reached) return invalid("completion");
  const std::string id = p.fence.workspace_id.to_string();
  CALDERIX_TRY(phase, rec::tag(o.phase));
  CALDERIX_TRY(capabilities, rec::to_opt_json(o.capabilities));
  CALDERIX_TRY(access, rec::to_opt_json(o.access));
  // The whole observation replaces the previous one, so absent capabilities or access overwrite
  // older values, and an error left by an earlier try is cleared.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE workspaces SET observed_state=?2,observed_generation=?3,observed_epoch=?4,"
                          "observed_ms=?5,capabilities_json=?6,access_json=?7,error_json=NULL,"
                          "updated_ms=max(updated_ms,?8) WHERE id=?1",
                          id, phase, o.generation.value(), o.epoch.to_string(), o.observed_ms, capabilities, access,
                          p.now_ms));
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE operations SET state='succeeded',error_json=NULL,updated_ms=max(updated_ms,?2) "
                          "WHERE id=(SELECT operation_id FROM work_items WHERE workspace_id=?1)",
                          id, p.now_ms));
  // operation_id stays in the row, so a later no-op request can still name the operation that
  // brought the Workspace here.
  CALDERIX_CHECK(rec::run(c, "UPDATE work_items SET state='idle',attempt_epoch=NULL,attempt_id=NULL WHERE "
                             "workspace_id=?1",
                          id));
  return Reply(Reply::Applied{true});
}

Expected<Reply> handle(sqlite::Connection& c, Command::FailWork& p) {
  CALDERIX_CHECK(check_time(p.now_ms));
  CALDERIX_CHECK(p.failure.validate());
  CALDERIX_TRY(holds, fenced(c, p.fence));
  if (!holds) return Reply(Reply::Applied{false});
  CALDERIX_CHECK(operation_present(c, WorkQueue::Workspaces, p.fence.workspace_id.to_string()));
  CALDERIX_TRY(item, rec::load_work(c, p.fence.workspace_id));
  // The count already includes this try, so a failure on the eighth is final even when it is
  // marked retryable.
  const bool retrying = item.attempt_count < 8 && p.retryable;
  if (retrying) {
    // The retry time is checked only if it will be used. With now at 100000, anything from 100000
    // to 130000 is accepted and 130001 is refused. saturating_add keeps the upper bound from
    // overflowing.
    if (p.retry_at_ms < 0) return invalid("timestamp");
    if (p.retry_at_ms < p.now_ms || p.retry_at_ms > saturating_add(p.now_ms, 30000)) return invalid("retry delay");
  }
  CALDERIX_CHECK(write_failure(c, p.fence.workspace_id, p.fence.generation, p.fence.epoch, p.failure, p.now_ms));
  CALDERIX_TRY(failure_json, rec::to_json(p.failure));
  std::optional<std::string> operation;
  if (item.operation_id) operation = item.operation_id->to_string();
  CALDERIX_CHECK(rec::run(c, "UPDATE operations SET state=?2,error_json=?3,updated_ms=max(updated_ms,?4) WHERE id=?1",
                          operation, std::string_view(retrying ? "pending" : "failed"), failure_json, p.now_ms));
  // A failed item is not picked up again by StartEpoch or RetryWork; it takes a
  // SetWorkspaceDesired call with retry or with another state.
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE work_items SET state=?2,attempt_epoch=NULL,attempt_id=NULL,next_attempt_ms=?3 "
                          "WHERE workspace_id=?1",
                          p.fence.workspace_id.to_string(), std::string_view(retrying ? "pending" : "failed"),
                          retrying ? p.retry_at_ms : p.now_ms));
  return Reply(Reply::Applied{true});
}

// Runs idle work once more for the state already wanted, without a new generation. The item gets
// no operation, so no operation row follows this run.
Expected<Reply> handle(sqlite::Connection& c, Command::RetryWork& p) {
  if (p.workspace_id.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_time(p.now_ms));
  CALDERIX_TRY(workspace, rec::load_workspace(c, p.workspace_id));
  CALDERIX_TRY(item, rec::load_work(c, p.workspace_id));
  // Pending and running items are already on their way, and failed ones need an explicit retry, so
  // each of these answers false and stays as it is.
  if (item.state != WorkState::Idle || workspace.observed_state() == Phase::Deleted) {
    return Reply(Reply::Applied{false});
  }
  // The item goes from idle to pending and takes a place in the queue, so capacity is checked
  // before the update.
  CALDERIX_CHECK(capacity(c));
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE work_items SET state='pending',attempt_epoch=NULL,attempt_id=NULL,attempt_count=0,"
                          "next_attempt_ms=?2,operation_id=NULL WHERE workspace_id=?1",
                          p.workspace_id.to_string(), p.now_ms));
  return Reply(Reply::Applied{true});
}

}  // namespace calderix::store::commands

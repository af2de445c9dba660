/*
 * Carries out store commands on a SQLite connection: execute hands a payload to its handler, and
 * most other functions are steps that handlers share. Replay and remember let a repeated request
 * get its first answer again. The claim loop picks due work and fails the items whose rows cannot
 * be read, while the ownership checks decide whether a caller still has its claim. The work queues
 * live in differently named tables, so their SQL is put together from one set of names per queue.
 * The functions count on a transaction around the command, so that an error undoes what was
 * written before it.
 */
#include "store/commands.hpp"

#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/try.hpp"
#include "store/records.hpp"

namespace calderix::store::commands {

using namespace service;
namespace rec = records;

namespace {

// A key that is not known is a successful reply with nothing in it, not an error.
Expected<Reply> handle_replay(sqlite::Connection& c, Command::Replay& p) {
  CALDERIX_TRY(found, replay(c, p.key));
  return Reply(Reply::Replay{std::move(found)});
}

// The columns of a replay row that every table shares.
struct ReplayRow {
  std::string scope;
  std::string request_sha256;
  Acceptance acceptance;
};

template <class Id>
Status read_id(const rec::Row& row, std::string_view column, std::optional<Id>& out) {
  CALDERIX_TRY(value, rec::opt_id_column<Id>(row, column));
  out = value;
  return {};
}

// A missing value leaves the generation unset; a stored number that Generation refuses counts as
// damage to the row.
Status read_accepted_generation(const rec::Row& row, Acceptance& a) {
  CALDERIX_TRY(value, rec::get_opt_i64(row, "accepted_generation"));
  if (value) {
    auto g = Generation::create(*value);
    if (!g) return rec::corrupt("accepted generation");
    a.generation = *g;
  }
  return {};
}

Expected<std::uint16_t> read_status(const rec::Row& row) {
  CALDERIX_TRY(status, rec::get_i64(row, "http_status"));
  // The range is checked before narrowing: 65736 would otherwise wrap to 200 and pass for a good
  // status.
  if (status < 0 || status > 0xffff) return rec::corrupt("column");
  return static_cast<std::uint16_t>(status);
}

// One lookup table of `replay`: its query and how its row becomes an answer.
struct ReplayTable {
  std::string_view query;
  Status (*fill)(const rec::Row&, Acceptance&);
};

Status fill_project_delete(const rec::Row& row, Acceptance& a) {
  // The query for this table selects no status column, so the answer is a fixed 200.
  a.http_status = 200;
  return read_id(row, "project_id", a.project_id);
}

Status fill_managed_service(const rec::Row& row, Acceptance& a) {
  CALDERIX_CHECK(read_id(row, "service_id", a.service_id));
  CALDERIX_CHECK(read_id(row, "operation_id", a.operation_id));
  CALDERIX_CHECK(read_accepted_generation(row, a));
  CALDERIX_TRY(status, read_status(row));
  a.http_status = status;
  return {};
}

Status fill_workspace(const rec::Row& row, Acceptance& a) {
  CALDERIX_CHECK(read_id(row, "project_id", a.project_id));
  CALDERIX_CHECK(read_id(row, "workspace_id", a.workspace_id));
  CALDERIX_CHECK(read_id(row, "operation_id", a.operation_id));
  CALDERIX_CHECK(read_accepted_generation(row, a));
  CALDERIX_TRY(status, read_status(row));
  // A status outside these three, such as 404, makes the row corrupt instead of being replayed to
  // the client.
  if (status != 200 && status != 201 && status != 202) return rec::corrupt("replay status");
  a.http_status = status;
  return {};
}

Status fill_deployment(const rec::Row& row, Acceptance& a) {
  CALDERIX_CHECK(read_id(row, "deployment_id", a.deployment_id));
  CALDERIX_CHECK(read_id(row, "operation_id", a.operation_id));
  CALDERIX_CHECK(read_accepted_generation(row, a));
  CALDERIX_TRY(status, read_status(row));
  a.http_status = status;
  return {};
}

// This query selects no accepted_generation, so the acceptance keeps its generation unset.
Status fill_volume(const rec::Row& row, Acceptance& a) {
  CALDERIX_CHECK(read_id(row, "project_id", a.project_id));
  CALDERIX_CHECK(read_id(row, "volume_id", a.volume_id));
  CALDERIX_CHECK(read_id(row, "operation_id", a.operation_id));
  CALDERIX_TRY(status, read_status(row));
  a.http_status = status;
  return {};
}

// Searched from top to bottom until a table has the key. Each query takes the key as ?1 and must
// select scope and request_sha256, which replay reads itself, besides the columns its fill
// function reads by name.
constexpr ReplayTable replay_tables[] = {
    {"SELECT scope,request_sha256,project_id FROM project_delete_idempotency WHERE key=?1", fill_project_delete},
    {"SELECT scope,request_sha256,service_id,operation_id,accepted_generation,http_status FROM "
     "managed_service_idempotency WHERE key=?1",
     fill_managed_service},
    {"SELECT * FROM idempotency WHERE key=?1", fill_workspace},
    {"SELECT scope,request_sha256,deployment_id,operation_id,accepted_generation,http_status FROM "
     "deployment_idempotency WHERE key=?1",
     fill_deployment},
    {"SELECT scope,request_sha256,project_id,volume_id,operation_id,http_status FROM volume_delete_idempotency "
     "WHERE key=?1",
     fill_volume},
};

}  // namespace

// The limit counts bytes of the JSON text and is inclusive: a text of exactly max_bytes passes. A
// document that cannot be serialized gets the same label as one that is too long.
Status check_document(const platform::json::Value& document, std::size_t max_bytes, std::string_view label) {
  if (!platform::json::reads_back(document)) return invalid(label);
  auto text = platform::json::try_to_json(document);
  if (!text || text->size() > max_bytes) return invalid(label);
  return {};
}

// Compares with max - delta because now + delta could itself overflow, which is undefined for
// signed integers. With now = max - 5 and delta = 10 the result is max. The delta must not be
// negative, or max - delta would overflow in turn.
std::int64_t saturating_add(std::int64_t now, std::int64_t delta) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  return now > max - delta ? max : now + delta;
}

namespace {

// Where a queue keeps its items, and how one is given up.
struct QueueTables {
  // These members are spliced into statements as text, because SQL cannot bind a table or column
  // name as a parameter. They must stay constants of the program; keys and times go in as bound
  // values.
  std::string_view work;
  std::string_view key;
  std::string_view attempts;
  std::string_view operations;
  // The operation's failure document.
  std::string_view failure;
  // The item's operation, with its key as ?1.
  std::string_view operation_of;
  // What else a work item that leaves its claim lets go of.
  std::string_view unclaim;
};

// The initializers are positional and follow the member order of QueueTables, all of them string
// views, so two swapped entries would still compile.
const QueueTables& tables_of(WorkQueue queue) {
  static constexpr QueueTables workspaces{"work_items",
                                          "workspace_id",
                                          "attempt_count",
                                          "operations",
                                          "error_json",
                                          "(SELECT operation_id FROM work_items WHERE workspace_id=?1)",
                                          ",attempt_epoch=NULL,attempt_id=NULL"};
  static constexpr QueueTables deployments{"deployment_work",
                                           "deployment_id",
                                           "attempt",
                                           "deployment_operations",
                                           "failure_json",
                                           "(SELECT operation_id FROM deployment_work WHERE deployment_id=?1)",
                                           ""};
  // A volume deletion is keyed by its operation id, so ?1 already names the operation and no
  // lookup through the work row is needed.
  static constexpr QueueTables volume_deletions{
      "volume_delete_work", "operation_id", "attempts", "volume_delete_operations", "failure_json", "?1", ""};
  static constexpr QueueTables managed_services{"managed_service_work",
                                                "service_id",
                                                "attempts",
                                                "managed_service_operations",
                                                "failure_json",
                                                "(SELECT operation_id FROM managed_service_work WHERE service_id=?1)",
                                                ""};
  switch (queue) {
    case WorkQueue::Workspaces: return workspaces;
    case WorkQueue::Deployments: return deployments;
    case WorkQueue::VolumeDeletions: return volume_deletions;
    case WorkQueue::ManagedServices: return managed_services;
  }
  return workspaces;
}

// Whether the item is still running under the loop's claim: a Workspace
// item under its fence, in the current epoch.
Expected<bool> holds(sqlite::Connection& c, const HeldClaim& held) {
  const QueueTables& t = tables_of(held.queue);
  // For these queues a running row under the key is the whole test; a fence in the claim is not
  // looked at.
  if (held.queue != WorkQueue::Workspaces) {
    CALDERIX_TRY(count, rec::scalar(c,
                                    "SELECT count(*) FROM " + std::string(t.work) + " WHERE " + std::string(t.key) +
                                        "=?1 AND state='running'",
                                    held.key));
    return count == 1;
  }
  // A Workspace claim without a fence is a malformed request and an error, while a fence that no
  // longer matches is an ordinary false.
  if (!held.fence) return invalid("fence");
  const AttemptFence& fence = *held.fence;
  if (fence.attempt_id.is_nil()) return invalid("id");
  CALDERIX_TRY(current, current_epoch(c, fence.epoch));
  if (!current) return false;
  // Looks at the work item alone and not at the Workspace row. The item therefore still counts as
  // held when the Workspace's desired state has changed, which fenced would refuse.
  CALDERIX_TRY(count, rec::scalar(c,
                                  "SELECT count(*) FROM work_items WHERE workspace_id=?1 AND generation=?2 AND "
                                  "state='running' AND attempt_epoch=?3 AND attempt_id=?4",
                                  held.key, fence.generation.value(), fence.epoch.to_string(),
                                  fence.attempt_id.to_string()));
  return count == 1;
}

}  // namespace

// Marks the operation and then the work item as failed, without decoding any stored record, so
// that it also works on damaged rows. An operation that does not exist matches no row in the first
// update, which SQLite does not treat as an error, and the item is still failed. The max keeps
// updated_ms from going backwards: a stored 900 stays 900 when now_ms is 800.
Status give_up_unreadable(sqlite::Connection& c, WorkQueue queue, const std::string& key, std::int64_t now_ms) {
  const QueueTables& t = tables_of(queue);
  CALDERIX_TRY(failure_json, rec::to_json(Failure{std::string(record_unreadable)}));
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE " + std::string(t.operations) + " SET state='failed'," + std::string(t.failure) +
                              "=?2,updated_ms=max(updated_ms,?3) WHERE id=" + std::string(t.operation_of),
                          key, failure_json, now_ms));
  // A failed item no longer counts toward capacity. For a Workspace the unclaim text also clears
  // the attempt's epoch and id, so the old fence matches nothing from here on.
  return rec::run(c,
                  "UPDATE " + std::string(t.work) + " SET state='failed',next_attempt_ms=?2" +
                      std::string(t.unclaim) + " WHERE " + std::string(t.key) + "=?1",
                  key, now_ms);
}

// Detects a work item that names an operation which is not in the operations table. An item with a
// NULL operation_id passes, and so does a key without a work item, since both give a count of 0.
// Returned from a claim callback, the corrupt error makes claim_readable give the item up.
Status operation_present(sqlite::Connection& c, WorkQueue queue, const std::string& key) {
  const QueueTables& t = tables_of(queue);
  const std::string work(t.work);
  CALDERIX_TRY(lost, rec::scalar(c,
                                 "SELECT count(*) FROM " + work + " WHERE " + std::string(t.key) +
                                     "=?1 AND operation_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM " +
                                     std::string(t.operations) + " o WHERE o.id=" + work + ".operation_id)",
                                 key));
  if (lost != 0) return rec::corrupt("work operation missing");
  return {};
}

// The query must take no parameters and yield columns named key and attempts. The queue is only
// copied into the results, so the caller has to pass the one its query reads. Every item gets the
// same code and the cut_short text.
Expected<std::vector<GivenUpWork>> recovery_given_up(sqlite::Connection& c, WorkQueue queue, std::string_view query,
                                                     std::string_view code) {
  return rec::many(c, query, [&](const rec::Row& row) -> Expected<GivenUpWork> {
    CALDERIX_TRY(key, rec::get_text(row, "key"));
    CALDERIX_TRY(attempts, rec::get_u8(row, "attempts"));
    return GivenUpWork{std::move(key), std::string(code), std::string(cut_short), queue, attempts};
  });
}

// Tries due items until one is claimed or none is left. The due_query takes now_ms as ?1 and
// yields the key in key_column; the callback makes the queue's own writes for that key. With A
// unreadable and B sound, the first round marks A failed, the second claims B, and the reply for B
// lists A in given_up.
Expected<Reply> claim_readable(sqlite::Connection& c, WorkQueue queue, std::string_view due_query,
                               std::string_view key_column, std::int64_t now_ms, Reply none,
                               const std::function<Expected<Reply>(const std::string& key)>& claim) {
  std::set<std::string> given_up;
  std::vector<GivenUpWork> told;
  // The loop learns from the answer what was given up on the way, so that it
  // can tell the operator: only a committed claim answers at all.
  const auto answer = [&told](Reply reply) {
    std::visit(
        [&told](auto& payload) {
          // A payload type without a given_up field is returned unchanged. The list is moved out,
          // which is fine because each call of answer is at once followed by a return.
          if constexpr (requires { payload.given_up; }) payload.given_up = std::move(told);
        },
        reply.payload);
    return reply;
  };
  while (true) {
    auto due = rec::one(
        c, due_query, [&](const rec::Row& row) { return rec::get_text(row, key_column); }, now_ms);
    if (!due) {
      // Running out of due items is the normal end, and the reply for it still carries whatever
      // was given up in earlier rounds.
      if (due.error().kind() == RepositoryError::Kind::NotFound) return answer(std::move(none));
      return std::unexpected(due.error());
    }
    // The savepoint lets one item's half-made claim be undone while the items given up before it
    // stay failed.
    CALDERIX_CHECK(rec::run(c, "SAVEPOINT claim"));
    auto claimed = claim(*due);
    // The item was just read from its queue, so a record it points at that
    // is not there means the tables disagree: damage, or a salvage that lost
    // the row. Like an unreadable row it is given up, not the queue's end.
    if (!claimed && claimed.error().kind() == RepositoryError::Kind::NotFound) {
      claimed = rec::corrupt("work record missing");
    }
    // Damage that SQLite itself reports is not one row's: it is left to fail
    // the command.
    if (claimed || !claimed.error().is_unreadable_row()) {
      // Leaves with the savepoint still open: the error fails the whole command, and rolling back
      // the surrounding transaction discards the savepoint with it.
      if (!claimed) return claimed;
      CALDERIX_CHECK(rec::run(c, "RELEASE claim"));
      return answer(std::move(*claimed));
    }
    // Giving up must take the item out of the due ones; if it did not, the
    // row's error is the answer rather than an endless loop.
    if (!given_up.insert(*due).second) return claimed;
    // ROLLBACK TO undoes the writes but keeps the savepoint on the stack, so the RELEASE has to
    // follow, or each item given up would leave another level open. The item is marked failed only
    // after both, outside the part that was undone.
    CALDERIX_CHECK(rec::run(c, "ROLLBACK TO claim"));
    CALDERIX_CHECK(rec::run(c, "RELEASE claim"));
    CALDERIX_CHECK(give_up_unreadable(c, queue, *due, now_ms));
    told.push_back(GivenUpWork{*due, std::string(record_unreadable), claimed.error().message(), queue});
  }
}

// Lowers the attempt count by one and leaves the item running under its claim. A count of 3
// becomes 2; a count of 0 matches no row and stays 0. Applied is false in that case, and also when
// the claim is no longer held.
Expected<Reply> handle(sqlite::Connection& c, Command::ReturnAttempt& p) {
  CALDERIX_TRY(held, holds(c, p.claim));
  if (!held) return Reply(Reply::Applied{false});
  const QueueTables& t = tables_of(p.claim.queue);
  const std::string attempts(t.attempts);
  CALDERIX_CHECK(rec::run(c,
                          "UPDATE " + std::string(t.work) + " SET " + attempts + "=" + attempts + "-1 WHERE " +
                              std::string(t.key) + "=?1 AND " + attempts + ">0",
                          p.claim.key));
  // The change count belongs to the latest write on this connection, so no other write may come
  // between the update and this line.
  return Reply(Reply::Applied{c.changes() == 1});
}

// The time is checked before the claim, so a bad time is an error even when the claim is gone. A
// lost claim writes nothing and is reported as not applied.
Expected<Reply> handle(sqlite::Connection& c, Command::GiveUpWork& p) {
  CALDERIX_CHECK(check_time(p.now_ms));
  CALDERIX_TRY(held, holds(c, p.claim));
  if (!held) return Reply(Reply::Applied{false});
  CALDERIX_CHECK(give_up_unreadable(c, p.claim.queue, p.claim.key, p.now_ms));
  return Reply(Reply::Applied{true});
}

// Looks for the answer recorded under the key, one table after another. The same key with the same
// scope and digest returns the first acceptance; with another scope or digest it is an
// IdempotencyConflict. Only NotFound moves on to the next table, so a conflict or an unreadable
// row ends the search.
Expected<std::optional<Acceptance>> replay(sqlite::Connection& c, const ReplayKey& key) {
  CALDERIX_CHECK(key.validate());
  const std::string key_text = key.id.to_string();
  for (const auto& table : replay_tables) {
    auto found = rec::one(
        c, table.query,
        [&](const rec::Row& row) -> Expected<Acceptance> {
          CALDERIX_TRY(scope, rec::get_text(row, "scope"));
          CALDERIX_TRY(digest, rec::get_text(row, "request_sha256"));
          // Compared before the row is filled in, so a key reused for another request is a
          // conflict even where the remaining columns could not be read.
          if (scope != key.scope || digest != key.digest) {
            return std::unexpected(RepositoryError(RepositoryError::Kind::IdempotencyConflict));
          }
          Acceptance a;
          CALDERIX_CHECK(table.fill(row, a));
          return a;
        },
        key_text);
    if (found) return std::optional<Acceptance>(std::move(*found));
    if (found.error().kind() != RepositoryError::Kind::NotFound) return std::unexpected(found.error());
  }
  return std::optional<Acceptance>{};
}

// Writes to the idempotency table, which replay reads back through fill_workspace. The status must
// therefore be 200, 201 or 202, or the replay would call the row corrupt. Service, deployment and
// volume ids have no column here and are not kept.
Status remember(sqlite::Connection& c, const ReplayKey& key, const Acceptance& a, std::int64_t created_ms) {
  auto text = [](const auto& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    return id->to_string();
  };
  std::optional<std::int64_t> generation;
  if (a.generation) generation = a.generation->value();
  return rec::run(c,
                  "INSERT INTO idempotency(key,scope,request_sha256,project_id,workspace_id,operation_id,"
                  "accepted_generation,http_status,created_ms) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                  key.id.to_string(), key.scope, key.digest, text(a.project_id), text(a.workspace_id),
                  text(a.operation_id), generation, std::int64_t{a.http_status}, created_ms);
}

// The row is written before the reply is built, so a caller gets no acceptance whose replay row
// failed to be stored.
Expected<Reply> remember_accepted(sqlite::Connection& c, const ReplayKey& key, const Acceptance& acceptance,
                                  std::int64_t now_ms) {
  CALDERIX_CHECK(remember(c, key, acceptance, now_ms));
  return Reply(Reply::Accepted{acceptance});
}

// One limit for all queues together: 40 Workspace items and 24 deployments make 64, and the next
// item is refused. At 63 the check passes, leaving room for exactly one, so it has to run before
// the insert and in the same transaction.
Status capacity(sqlite::Connection& c) {
  CALDERIX_TRY(total,
               rec::scalar(c,
                           "SELECT (SELECT count(*) FROM work_items WHERE state IN ('pending','running')) + "
                           "(SELECT count(*) FROM deployment_work WHERE state IN ('pending','running')) + "
                           "(SELECT count(*) FROM volume_delete_work WHERE state IN ('pending','running')) + "
                           "(SELECT count(*) FROM managed_service_work WHERE state IN ('pending','running'))"));
  if (total >= 64) return fail(RepositoryError::Kind::QueueFull);
  return {};
}

// A store without an epoch row answers false, so no fence holds until one is written. A nil epoch
// is an invalid request, not a mismatch.
Expected<bool> current_epoch(sqlite::Connection& c, const BootId& epoch) {
  if (epoch.is_nil()) return invalid("id");
  auto stored = rec::one(
      c, "SELECT epoch FROM daemon_epoch WHERE singleton=1",
      [](const rec::Row& row) { return rec::id_column<BootId>(row, "epoch"); });
  if (!stored) {
    if (stored.error().kind() == RepositoryError::Kind::NotFound) return false;
    // Every claim and every fenced write of every Workspace reads this row:
    // a fault of it is the node's, never that of the item at hand.
    return std::unexpected(std::move(stored.error()).in_shared_row("daemon epoch"));
  }
  return *stored == epoch;
}

// Stricter than holds: the Workspace row must also still have the fence's generation and desired
// state. Once a Workspace has moved from generation 4 to 5, a fence of generation 4 fails even if
// the work item still says 4.
Expected<bool> fenced(sqlite::Connection& c, const AttemptFence& fence) {
  if (fence.workspace_id.is_nil() || fence.attempt_id.is_nil()) return invalid("id");
  CALDERIX_TRY(current, current_epoch(c, fence.epoch));
  if (!current) return false;
  CALDERIX_TRY(count, rec::scalar(c,
                                  "SELECT count(*) FROM work_items i JOIN workspaces w ON w.id=i.workspace_id "
                                  "WHERE i.workspace_id=?1 AND i.generation=?2 AND w.generation=?2 AND "
                                  "w.desired_state=?3 AND i.state='running' AND i.attempt_epoch=?4 AND "
                                  "i.attempt_id=?5",
                                  fence.workspace_id.to_string(), fence.generation.value(),
                                  platform::json::name_of(fence.desired), fence.epoch.to_string(),
                                  fence.attempt_id.to_string()));
  return count == 1;
}

// Replaces the last observation with a failed one and clears capabilities and access, so that none
// from an earlier success stay beside the error. The fence is not checked here; a caller writing
// for an attempt has to do that first, in the same transaction.
Status write_failure(sqlite::Connection& c, const core::WorkspaceId& workspace, Generation generation,
                     const BootId& epoch, const Failure& failure, std::int64_t observed_ms) {
  CALDERIX_TRY(failure_json, rec::to_json(failure));
  return rec::run(c,
                  "UPDATE workspaces SET observed_state='Failed',observed_generation=?2,observed_epoch=?3,"
                  "observed_ms=?4,capabilities_json=NULL,access_json=NULL,error_json=?5,"
                  "updated_ms=max(updated_ms,?4) WHERE id=?1",
                  workspace.to_string(), generation.value(), epoch.to_string(), observed_ms, failure_json);
}

// The operation starts as pending with equal created and updated times. The work item and the
// capacity check are left to the caller.
Status insert_operation(sqlite::Connection& c, const OperationId& operation, const core::WorkspaceId& workspace,
                        Generation generation, std::int64_t now_ms) {
  return rec::run(c,
                  "INSERT INTO operations(id,workspace_id,generation,state,created_ms,updated_ms) "
                  "VALUES(?1,?2,?3,'pending',?4,?4)",
                  operation.to_string(), workspace.to_string(), generation.value(), now_ms);
}

// Overload resolution picks the handler at compile time, so a new payload type does not build
// until it has a handle overload; Replay is routed by name. Handlers get a mutable reference into
// this function's own command and may move values out of it.
Expected<Reply> execute(sqlite::Connection& c, Command command) {
  return std::visit(
      [&c](auto& payload) -> Expected<Reply> {
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, Command::Replay>) {
          return handle_replay(c, payload);
        } else {
          return handle(c, payload);
        }
      },
      command.payload);
}

}  // namespace calderix::store::commands

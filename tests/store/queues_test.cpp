// What the four work queues share, run on each of them: the order of claims,
// the budget of eight attempts, and how a claim gets past a row it cannot
// read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/deployment_fixture.hpp"
#include "store/managed_service_fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;

// Runs the same claim, failure, give-up and recovery scenarios on several work queues through one
// table of callbacks and SQL fragments, so that a scenario is written once and not once per queue.
// A test takes the table from queues(), adds items with chosen numbers and due times, claims and
// fails them through the callbacks, and reads the work row and its operation back by plain SQL
// through ItemView. Where a failure must prove its claim, the claim callback leaves the fence or
// the generation in the fixture's maps and the fail callback looks it up there, so a key has to be
// claimed before it is failed. The passes of a loop share one fixture and one database, and what
// one queue's pass leaves behind is still there in the next.
class QueuesTest : public DeploymentTest {
 protected:
  void SetUp() override {
    DeploymentTest::SetUp();
    project = source_project();
    workspace_project = create_project();  // Workspaces of a Project with a source must take it
    start_epoch(0);  // before any item exists, so that no due time moves
  }


 public:
  using DeploymentTest::add_deployment;
  using DeploymentTest::add_volume_deletion;
  using DeploymentTest::claim_deployment;
  using DeploymentTest::claim_volume;

  // Deployments, volume deletions and managed services are added to this project, Workspaces to
  // the one below.
  core::ProjectId project;
  core::ProjectId workspace_project;
  // What a claim handed out that the failure of its attempt must present.
  std::map<std::string, AttemptFence> fences;
  // Filled by the claims of deployments and managed services, and read by their failures and
  // write-backs. A new claim of the same key replaces the entry, so the latest claim counts, and a
  // lookup with at() throws when the key was not claimed before.
  std::map<std::string, Generation> generations;
};

// Puts the quotes around the text without escaping anything in it, so it suits only texts that
// hold no single quote themselves, as the identifier texts used for keys do.
std::string quoted(const std::string& key) { return "'" + key + "'"; }

// One work queue, driven through its own commands and inspected through its
// own tables. Items are keyed by their identifier text.
struct Queue {
  // Also the key under which the tests look up their tables for each queue, such as of_queue and
  // queue_of. A new queue or a changed name has to be entered there too, or at() throws.
  const char* name;
  const char* work_table;
  // Holds the item's key in the work table. For volume deletions this is operation_id, since there
  // the operation is itself the record that the work is about.
  const char* key_column;
  // Differs from queue to queue: attempt_count, attempt or attempts. Statements about the attempt
  // count therefore have to be put together from this field.
  const char* attempts_column;
  const char* operation_table;
  const char* failure_column;  // of the operation
  // The item's operation, as a query on the key (?): its work item names it.
  const char* operation_of;

  // Adds an item with the identifier numbered `n`, due at `due`.
  std::function<std::string(QueuesTest&, int n, std::int64_t due)> add;
  // Claims at `now`; the key of the claimed item, none when nothing was due.
  std::function<std::optional<std::string>(QueuesTest&, std::int64_t now)> claim;
  // Fails the claimed item's attempt, retried at `retry_at` when given.
  std::function<void(QueuesTest&, const std::string& key, std::optional<std::int64_t> retry_at, std::int64_t now)>
      fail;
  // The failure code the driver's failures carry.
  const char* failure_code;
  // Damages the row the claim decodes so that no read can decode it.
  const char* damage;
  // The error of reading the item's record.
  std::function<RepositoryError(QueuesTest&, const std::string& key)> read_error;
};

// Fills in each "{key}" of a statement and returns a text without one unchanged. The search starts
// again from the front after every replacement, so it ends only because a key never contains the
// placeholder itself. The 5 below is the length of "{key}".
std::string expand(std::string text, const std::string& key) {
  for (auto at = text.find("{key}"); at != std::string::npos; at = text.find("{key}")) {
    text.replace(at, 5, key);
  }
  return text;
}

// Each entry lists its values in the order in which Queue declares its fields, so a field added in
// the middle shifts the ones after it. The callbacks capture nothing and get the fixture as an
// argument, which lets a test keep the whole table in a variable or build it anew.
std::vector<Queue> queues() {
  return {
      Queue{
          "workspace",
          "work_items",
          "workspace_id",
          "attempt_count",
          "operations",
          "error_json",
          "SELECT operation_id FROM work_items WHERE workspace_id=",
          [](QueuesTest& t, int n, std::int64_t due) {
            // The number fixes the identifier, and with it the place of the item among others due
            // at the same time: 11 is claimed before 12.
            return t.add_workspace(t.workspace_project, numbered<core::WorkspaceId>(n), due).to_string();
          },
          [](QueuesTest& t, std::int64_t now) -> std::optional<std::string> {
            auto claimed = t.claim(now);
            if (!claimed) return std::nullopt;
            const std::string key = claimed->workspace.spec.id.to_string();
            // An item that is claimed again after a failure has a new attempt, so the fence of the
            // earlier one is replaced. FailWork would otherwise present an attempt that has ended.
            t.fences.insert_or_assign(key, QueuesTest::fence_of(*claimed));
            return key;
          },
          [](QueuesTest& t, const std::string& key, std::optional<std::int64_t> retry_at, std::int64_t now) {
            // This command takes the wish to retry and the time of it as two values. A retry_at of
            // 2100 becomes true and 2100, while none becomes false with now merely filling the
            // place of the time.
            auto reply = t.ok<Reply::Applied>(
                Command::FailWork{t.fences.at(key), Failure{"boot_timeout"}, retry_at.has_value(),
                                  retry_at.value_or(now), now});
            // FailWork answers whether it was applied, so a failure that was turned down shows
            // here and not as an error. The failures of the other queues answer Done.
            EXPECT_TRUE(reply.applied);
          },
          "boot_timeout",
          "UPDATE workspaces SET image_kind='ubuntu' WHERE id='{key}'",
          [](QueuesTest& t, const std::string& key) {
            // The key was made from an identifier by to_string, so parsing it back yields a value
            // and the result can be dereferenced at once.
            return t.error(Command::GetWorkspace{*core::WorkspaceId::parse(key)});
          },
      },
      Queue{
          "deployment",
          "deployment_work",
          "deployment_id",
          "attempt",
          "deployment_operations",
          "failure_json",
          "SELECT operation_id FROM deployment_work WHERE deployment_id=",
          [](QueuesTest& t, int n, std::int64_t due) {
            return t.add_deployment(t.project, numbered<core::DeploymentId>(n), due).id.to_string();
          },
          [](QueuesTest& t, std::int64_t now) -> std::optional<std::string> {
            auto claimed = t.claim_deployment(now);
            if (!claimed) return std::nullopt;
            const std::string key = claimed->id.to_string();
            t.generations.insert_or_assign(key, claimed->generation);
            return key;
          },
          [](QueuesTest& t, const std::string& key, std::optional<std::int64_t> retry_at, std::int64_t now) {
            // The optional retry time is handed on as it is. The claim is proved by the generation
            // that the claim callback stored, as deployments have no fence.
            t.ok<Reply::Done>(Command::FailDeploymentWork{retry_at, Failure{"build_failed"},
                                                          *core::DeploymentId::parse(key), t.generations.at(key),
                                                          now});
          },
          "build_failed",
          "UPDATE deployments SET failure_json='[]' WHERE id='{key}'",
          [](QueuesTest& t, const std::string& key) {
            return t.error(Command::GetDeployment{*core::DeploymentId::parse(key)});
          },
      },
      Queue{
          "volume deletion",
          "volume_delete_work",
          "operation_id",
          "attempts",
          "volume_delete_operations",
          "failure_json",
          "SELECT ",  // the key is the operation
          [](QueuesTest& t, int n, std::int64_t due) {
            return t.add_volume_deletion(t.project, due, numbered<OperationId>(n)).to_string();
          },
          [](QueuesTest& t, std::int64_t now) -> std::optional<std::string> {
            auto claimed = t.claim_volume(now);
            if (!claimed) return std::nullopt;
            // Nothing is stored for the failure here: FailVolumeDeletion names the operation
            // alone, with neither a fence nor a generation.
            return claimed->id.to_string();
          },
          [](QueuesTest& t, const std::string& key, std::optional<std::int64_t> retry_at, std::int64_t now) {
            t.ok<Reply::Done>(
                Command::FailVolumeDeletion{retry_at, Failure{"volume_busy"}, *OperationId::parse(key), now});
          },
          "volume_busy",
          "UPDATE volume_delete_operations SET runtime_json='x' WHERE id='{key}'",
          [](QueuesTest& t, const std::string& key) {
            return t.error(Command::GetVolumeOperation{*OperationId::parse(key)});
          },
      },
      Queue{
          "managed service",
          "managed_service_work",
          "service_id",
          "attempts",
          "managed_service_operations",
          "failure_json",
          "SELECT operation_id FROM managed_service_work WHERE service_id=",
          [](QueuesTest& t, int n, std::int64_t due) {
            // The number goes into the name as well, so the services added to the one project are
            // called db11, db12 and so on and do not share a name.
            auto record = service_intent(t.project, core::ManagedServiceKind::Postgres, "db" + std::to_string(n), due);
            // Replaces the identifier that the record came with before the command is sent, so
            // that the order among equal due times follows n. The operation's identifier may stay
            // random, because this queue's items are keyed by service.
            record.id = numbered<core::ServiceId>(n);
            t.ok<Reply::Accepted>(Command::CreateManagedService{replay_key("POST /v1/projects/x/services"), record,
                                                                OperationId::generate()});
            return record.id.to_string();
          },
          [](QueuesTest& t, std::int64_t now) -> std::optional<std::string> {
            // ok() checks only that the command succeeded. An empty queue is a success too, with
            // no claim in the reply, and is told apart by the next line.
            auto claimed = t.ok<Reply::ManagedServiceClaim>(Command::ClaimManagedServiceWork{now}).claim;
            if (!claimed) return std::nullopt;
            const std::string key = claimed->service->id.to_string();
            t.generations.insert_or_assign(key, claimed->service->generation);
            return key;
          },
          [](QueuesTest& t, const std::string& key, std::optional<std::int64_t> retry_at, std::int64_t now) {
            t.ok<Reply::Done>(Command::FailManagedServiceWork{retry_at, Failure{"unhealthy"},
                                                              *core::ServiceId::parse(key), t.generations.at(key),
                                                              now, core::ManagedServiceFailureKind::HealthCheckFailed});
          },
          "unhealthy",
          "UPDATE managed_services SET config_json='{\"name\":\"db\"}' WHERE id='{key}'",
          [](QueuesTest& t, const std::string& key) {
            return t.error(Command::GetManagedService{*core::ServiceId::parse(key)});
          },
      },
  };
}

// Column values of an item's work row and of its operation.
struct ItemView {
  // Both are references, so a view must not outlive the fixture or the table entry it was made
  // from. Nothing read is kept: each call sends its own query, and a view made before a claim
  // shows the state after it.
  QueuesTest& t;
  const Queue& q;
  const std::string key;

  // Starts with a space because it is appended directly to a table name.
  std::string where() const { return std::string(" WHERE ") + q.key_column + "=" + quoted(key); }
  std::optional<std::string> state() const {
    return t.text(std::string("SELECT state FROM ") + q.work_table + where());
  }
  std::int64_t attempts() const {
    return t.integer(std::string("SELECT ") + q.attempts_column + " FROM " + q.work_table + where());
  }
  std::int64_t due() const { return t.integer(std::string("SELECT next_attempt_ms FROM ") + q.work_table + where()); }
  // Finds the operation through the work row and not through a remembered identifier, so it
  // follows whatever operation the item names now. For a volume deletion the inner query is only
  // SELECT with the quoted key, which yields the key itself as the operation's identifier.
  std::string operation_query(const char* column) const {
    return std::string("SELECT ") + column + " FROM " + q.operation_table + " WHERE id=(" + q.operation_of +
           quoted(key) + ")";
  }
  std::optional<std::string> operation_state() const { return t.text(operation_query("state")); }
  std::optional<std::string> operation_failure() const { return t.text(operation_query(q.failure_column)); }
};

TEST_F(QueuesTest, ClaimsTheEarliestDueItemThenTheSmallestIdentifier) {
  for (const auto& q : queues()) {
    SCOPED_TRACE(q.name);
    // Numbers 12, 11 and 13 are added in an order that is neither that of their due times nor that
    // of their identifiers, so a queue that simply handed out its oldest row would fail.
    const std::string early_second = q.add(*this, 12, 1000);
    const std::string early_first = q.add(*this, 11, 1000);
    const std::string earliest = q.add(*this, 13, 900);
    const std::string late = q.add(*this, 14, 3000);

    // The earliest item is due at 900, so at 899 there is nothing to claim yet.
    EXPECT_FALSE(q.claim(*this, 899));
    // At 2000 three items are due. Number 13 comes first with its due time of 900, then 11 and 12,
    // which share 1000 and are told apart by identifier. The item due at 3000 must not appear
    // among them.
    for (const auto& expected : {earliest, early_first, early_second}) {
      auto claimed = q.claim(*this, 2000);
      ASSERT_TRUE(claimed);
      EXPECT_EQ(*claimed, expected);
      const ItemView item{*this, q, expected};
      EXPECT_EQ(item.state(), "running");
      EXPECT_EQ(item.attempts(), 1);
      EXPECT_EQ(item.operation_state(), "running");
      // The operation is stamped with the time of the claim, 2000, and not with the time at which
      // the item fell due.
      EXPECT_EQ(integer(item.operation_query("updated_ms")), 2000);
      q.fail(*this, expected, std::nullopt, 2000);  // out of the way, for good
    }
    // One millisecond early is not due.
    EXPECT_FALSE(q.claim(*this, 2999));
    auto claimed = q.claim(*this, 3000);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, late);
    q.fail(*this, late, std::nullopt, 3000);
    EXPECT_FALSE(q.claim(*this, 1'000'000));

    // A pending item that has used its eight attempts is never claimed.
    const std::string exhausted = q.add(*this, 15, 4000);
    // Writes the count directly instead of running eight attempts, and leaves the item pending. It
    // is due at 4000 and the claim comes at 1000000, so only the used-up budget can keep it from
    // being handed out.
    sql(std::string("UPDATE ") + q.work_table + " SET " + q.attempts_column + "=8 WHERE " + q.key_column + "=" +
        quoted(exhausted));
    EXPECT_FALSE(q.claim(*this, 1'000'000));
  }
}

TEST_F(QueuesTest, EachClaimCountsAndTheEighthFailureIsFinalEvenWithARetryTime) {
  for (const auto& q : queues()) {
    SCOPED_TRACE(q.name);
    const std::string key = q.add(*this, 21, 1000);
    const ItemView item{*this, q, key};
    // The attempts run at 2000, 2100 and so on up to 2700. Each failure asks for a retry 100
    // later, which is exactly when the next round claims, so a due time equal to now has to count
    // as due. After the loop now is 2800.
    std::int64_t now = 2000;
    for (int attempt = 1; attempt <= 8; ++attempt) {
      SCOPED_TRACE(attempt);
      auto claimed = q.claim(*this, now);
      ASSERT_TRUE(claimed);
      ASSERT_EQ(*claimed, key);
      EXPECT_EQ(item.attempts(), attempt);
      // The eighth failure carries a retry time like the others, 2800. It must be ignored then,
      // which the claim far beyond that time confirms after the loop.
      q.fail(*this, key, now + 100, now);
      EXPECT_EQ(item.operation_failure(), std::string(R"({"code":")") + q.failure_code + R"("})");
      if (attempt < 8) {
        EXPECT_EQ(item.due(), now + 100);
        EXPECT_EQ(item.state(), "pending");
        EXPECT_EQ(item.operation_state(), "pending");
        // One millisecond before the retry time nothing may be handed out. A claim that succeeded
        // here would also use up an attempt and upset the counts of the later rounds.
        EXPECT_FALSE(q.claim(*this, now + 99));
      } else {
        EXPECT_EQ(item.state(), "failed");
        EXPECT_EQ(item.operation_state(), "failed");
      }
      now += 100;
    }
    EXPECT_FALSE(q.claim(*this, now + 100000));
    EXPECT_EQ(item.attempts(), 8);

    // Without a retry time a failure is final at once.
    const std::string once = q.add(*this, 22, now);
    ASSERT_EQ(q.claim(*this, now), once);
    q.fail(*this, once, std::nullopt, now + 50);
    const ItemView failed{*this, q, once};
    EXPECT_EQ(failed.state(), "failed");
    EXPECT_EQ(failed.attempts(), 1);
    // A final failure puts its own time into the due column: claimed at 2800 and failed at 2850,
    // the item shows 2850.
    EXPECT_EQ(failed.due(), now + 50);
    EXPECT_EQ(failed.operation_state(), "failed");
    EXPECT_FALSE(q.claim(*this, now + 100000));
  }
}

TEST_F(QueuesTest, AClaimGivesUpAnItemWhoseRowCannotBeReadAndClaimsTheNext) {
  // Done once for the whole test, before the first row is damaged, so that no trigger takes part
  // in the statements that plant the damage.
  drop_triggers();
  for (const auto& q : queues()) {
    SCOPED_TRACE(q.name);
    const std::string damaged = q.add(*this, 31, 1000);  // due first
    const std::string sound = q.add(*this, 32, 1000);
    unguarded(expand(q.damage, damaged));
    // Read before the claim for two reasons. It proves that the damage really makes the row
    // unreadable, without which the rest would show nothing, and it is compared again after the
    // claim to show that giving up the work does not touch the record's damage.
    const RepositoryError unreadable = q.read_error(*this, damaged);
    ASSERT_EQ(unreadable.kind(), RepositoryError::Kind::Corrupt);

    auto claimed = q.claim(*this, 2000);
    ASSERT_TRUE(claimed) << "the damaged item blocks its queue";
    EXPECT_EQ(*claimed, sound);

    // Given up for good, in the same transaction, with a code that says why.
    const ItemView item{*this, q, damaged};
    EXPECT_EQ(item.state(), "failed");
    // The due time moves from 1000 to 2000, the time of the claim that gave the item up.
    EXPECT_EQ(item.due(), 2000);
    EXPECT_EQ(item.operation_state(), "failed");
    EXPECT_EQ(item.operation_failure(), R"({"code":"record_unreadable"})");
    // Reads still tell that the row is damaged.
    EXPECT_EQ(q.read_error(*this, damaged), unreadable);

    // With the sound item finished as well, the claim far past both due times would find the
    // damaged one if it had only been put off.
    q.fail(*this, sound, std::nullopt, 2000);
    EXPECT_FALSE(q.claim(*this, 1'000'000));
  }
}

TEST_F(QueuesTest, AClaimGivesUpAnItemWhoseRecordIsGoneAndClaimsTheNext) {
  // A salvaged database can hold work whose record or operation did not
  // survive; no foreign key stops such a copy from being loaded. Either row
  // is the item's own, in every queue alike.
  const std::vector<std::pair<std::string, std::string>> lose = {
      {"workspace", "DELETE FROM workspaces WHERE id='{key}'"},
      {"workspace", "DELETE FROM operations WHERE id=(SELECT operation_id FROM work_items WHERE workspace_id='{key}')"},
      {"deployment", "DELETE FROM deployments WHERE id='{key}'"},
      {"deployment",
       "DELETE FROM deployment_operations WHERE id=(SELECT operation_id FROM deployment_work WHERE "
       "deployment_id='{key}')"},
      {"managed service", "DELETE FROM managed_services WHERE id='{key}'"},
      {"managed service",
       "DELETE FROM managed_service_operations WHERE id=(SELECT operation_id FROM managed_service_work WHERE "
       "service_id='{key}')"},
  };
  drop_triggers();
  // Kept in a variable because q below refers to an element of it. A reference into a temporary
  // table would dangle once the statement ends.
  const std::vector<Queue> all = queues();
  // Raised before each use, so the first case adds 41 and 42 and the sixth 51 and 52. A queue
  // comes up in two cases, and the items of the first are still stored when the second runs.
  int n = 40;
  for (const auto& [name, gone] : lose) {
    // The result is dereferenced without a look for the end, so each name in lose has to be the
    // name of an entry in queues().
    const Queue& q = *std::ranges::find_if(all, [&](const Queue& each) { return each.name == name; });
    SCOPED_TRACE(name + ": " + gone);
    const std::string orphan = q.add(*this, ++n, 1000);  // due first
    const std::string sound = q.add(*this, ++n, 1000);
    unguarded(expand(gone, orphan));

    auto claimed = q.claim(*this, 2000);
    ASSERT_TRUE(claimed) << "the orphaned item ends its queue";
    EXPECT_EQ(*claimed, sound);
    const ItemView item{*this, q, orphan};
    EXPECT_EQ(item.state(), "failed");
    // The operation can be checked only where the record was deleted and the operation is still
    // there. The first test finds deployment_operations and managed_service_operations by their
    // ending. The Workspace table is plain operations, without the underscore, and needs the
    // second.
    if (gone.find("_operations ") == std::string::npos && !gone.starts_with("DELETE FROM operations")) {
      EXPECT_EQ(item.operation_state(), "failed");
      EXPECT_EQ(item.operation_failure(), R"({"code":"record_unreadable"})");
    }

    q.fail(*this, sound, std::nullopt, 2000);
    EXPECT_FALSE(q.claim(*this, 1'000'000));
  }
}

TEST_F(QueuesTest, AWriteBackWhoseOperationIsGoneWritesNothingAndLeavesTheItemToBeGivenUp) {
  // An operation lost under a held claim (a salvage, a stray statement) is
  // a row of the item's own gone missing, wherever it is met: every write
  // of the attempt's progress or outcome refuses it as such, instead of
  // completing or failing work whose operation names nothing.
  struct WriteBack {
    std::string name;
    // Builds the command only when it is called, because the fence or generation that it presents
    // exists only after the item was claimed.
    std::function<Command(QueuesTest&, const std::string& key)> command;
  };
  // Pairs the identifier with the generation of the latest claim of that key. The write-backs
  // below copy this lambda, so they do not depend on its lifetime.
  const auto deployment = [](QueuesTest& t, const std::string& key) {
    return std::pair(*core::DeploymentId::parse(key), t.generations.at(key));
  };
  const auto service = [](QueuesTest& t, const std::string& key) {
    return std::pair(*core::ServiceId::parse(key), t.generations.at(key));
  };
  const std::map<std::string, std::vector<WriteBack>> of_queue = {
      {"workspace",
       {{"progress",
         [](QueuesTest& t, const std::string& key) {
           return Command::RecordAllocation{t.fences.at(key), Allocation::Confirmed, OperationPhase::Readiness, 2100};
         }},
        {"completion",
         [](QueuesTest& t, const std::string& key) {
           const AttemptFence& fence = t.fences.at(key);
           return Command::CompleteWork{observation(fence, Phase::Ready, 2100), fence, 2100};
         }},
        {"failure",
         [](QueuesTest& t, const std::string& key) {
           // This is the first of eight attempts and asks for a retry at 2200, so a failure that
           // got through would turn the item pending. The check for "running" after the write
           // would then notice it.
           return Command::FailWork{t.fences.at(key), Failure{"boot_timeout"}, true, 2200, 2100};
         }}}},
      {"deployment",
       {{"completion",
         [deployment](QueuesTest& t, const std::string& key) {
           const auto [id, generation] = deployment(t, key);
           return Command::CompleteDeploymentWork{std::nullopt, id, generation, 2100,
                                                  core::DeploymentState::Kind::Stopped};
         }},
        {"failure",
         [deployment](QueuesTest& t, const std::string& key) {
           const auto [id, generation] = deployment(t, key);
           return Command::FailDeploymentWork{2200, Failure{"build_failed"}, id, generation, 2100};
         }}}},
      {"volume deletion",
       {{"completion",
         [](QueuesTest&, const std::string& key) {
           return Command::CompleteVolumeDeletion{*OperationId::parse(key), 2100};
         }},
        {"failure",
         [](QueuesTest&, const std::string& key) {
           return Command::FailVolumeDeletion{2200, Failure{"volume_busy"}, *OperationId::parse(key), 2100};
         }}}},
      {"managed service",
       {{"completion",
         [service](QueuesTest& t, const std::string& key) {
           const auto [id, generation] = service(t, key);
           return Command::CompleteManagedServiceWork{id, generation, 2100, core::ManagedServiceState::Ready};
         }},
        {"failure",
         [service](QueuesTest& t, const std::string& key) {
           const auto [id, generation] = service(t, key);
           return Command::FailManagedServiceWork{
               2200, Failure{"unhealthy"}, id, generation, 2100, core::ManagedServiceFailureKind::HealthCheckFailed};
         }}}},
  };
  const std::map<std::string, WorkQueue> queue_of = {{"workspace", WorkQueue::Workspaces},
                                                     {"deployment", WorkQueue::Deployments},
                                                     {"volume deletion", WorkQueue::VolumeDeletions},
                                                     {"managed service", WorkQueue::ManagedServices}};
  drop_triggers();
  // Every write-back gets an item of its own, since each one loses its operation for good. With
  // three for Workspaces and two for each other queue the numbers run from 81 to 89.
  int n = 80;
  for (const auto& q : queues()) {
    for (const auto& write_back : of_queue.at(q.name)) {
      SCOPED_TRACE(std::string(q.name) + ", " + write_back.name);
      const std::string key = q.add(*this, ++n, 1000);
      ASSERT_EQ(q.claim(*this, 2000), key);
      // Only the claim of a Workspace is identified by a fence, so the last member stays empty for
      // the other queues.
      HeldClaim held{queue_of.at(q.name), key, std::nullopt};
      if (held.queue == WorkQueue::Workspaces) {
        held.fence = fences.at(key);
        // As far as a completion of a Workspace to run needs it.
        ASSERT_TRUE(allocate(*held.fence, Allocation::Requested).applied);
        // The allocation passes through requested to confirmed while the operation still exists.
        // Once it is deleted, recording progress is itself one of the writes that must be refused.
        ASSERT_TRUE(allocate(*held.fence, Allocation::Confirmed).applied);
      }
      const ItemView item{*this, q, key};
      // Looked up before the deletion and kept as text. For a volume deletion the query gives the
      // key back, so the row deleted next is the record and the operation in one.
      const std::string operation = text(std::string(q.operation_of) + quoted(key)).value_or("none");
      unguarded(std::string("DELETE FROM ") + q.operation_table + " WHERE id=" + quoted(operation));

      auto written = exec(write_back.command(*this, key));
      EXPECT_FALSE(written) << "written onto an operation that is gone";
      if (!written) {
        // Two answers are accepted, a missing row or an unreadable one, since both say that a row
        // of the item is not there to be written.
        EXPECT_TRUE(written.error().kind() == RepositoryError::Kind::NotFound || written.error().is_unreadable_row())
            << written.error().message();
      }
      // The refused write must leave no half of itself behind: the work row is still held as the
      // claim left it, which is also what GiveUpWork needs to apply.
      EXPECT_EQ(item.state(), "running");
      // The loop gives it up, as it gives up any item whose rows it cannot
      // read.
      EXPECT_TRUE(ok<Reply::Applied>(Command::GiveUpWork{held, 2300}).applied);
      EXPECT_EQ(item.state(), "failed");
    }
  }
}

// What a claim answers about the items it gave up on its way: without it,
// the loop that sent the claim could not tell anybody.
std::vector<GivenUpWork> given_up_in(const Reply& reply) {
  std::vector<GivenUpWork> out;
  std::visit(
      [&out](const auto& payload) {
        // Copies the list from replies whose payload has one and compiles to nothing for the rest.
        // An empty result therefore means either that nothing was given up or that this kind of
        // reply carries no such list.
        if constexpr (requires { payload.given_up; }) out = payload.given_up;
      },
      reply.payload);
  return out;
}

TEST_F(QueuesTest, AClaimAnswersWhichItemsItGaveUpAndWhy) {
  drop_triggers();
  struct Of {
    // Deletes the item's record. It is empty for volume deletions, which skips the lost item for
    // them.
    std::string lose;
    std::function<Command()> claim;
    WorkQueue queue;
  };
  const std::map<std::string, Of> of_queue = {
      {"workspace",
       {"DELETE FROM workspaces WHERE id='{key}'",
        [this] {
          // Runs at each call, so the second claim of the test gets a new attempt identifier and
          // the epoch that is current at that time.
          return Command::ClaimWork{epoch, AttemptId::generate(), 2000};
        },
        WorkQueue::Workspaces}},
      {"deployment",
       {"DELETE FROM deployments WHERE id='{key}'", [] { return Command::ClaimDeploymentWork{2000}; },
        WorkQueue::Deployments}},
      {"volume deletion", {"", [] { return Command::ClaimVolumeDeletion{2000}; }, WorkQueue::VolumeDeletions}},
      {"managed service",
       {"DELETE FROM managed_services WHERE id='{key}'", [] { return Command::ClaimManagedServiceWork{2000}; },
        WorkQueue::ManagedServices}},
  };
  for (const auto& q : queues()) {
    SCOPED_TRACE(q.name);
    const auto& [lose, claim, queue] = of_queue.at(q.name);
    const std::string damaged = q.add(*this, 51, 1000);  // due first
    unguarded(expand(q.damage, damaged));
    // The expected text is taken from an ordinary read of the damaged row, so the claim has to
    // report the same message as a read does and not one of its own.
    std::vector<GivenUpWork> expected{
        {damaged, "record_unreadable", q.read_error(*this, damaged).message(), queue}};
    // A volume deletion's record is its operation, which its work names.
    if (!lose.empty()) {
      const std::string lost = q.add(*this, 52, 1000);
      unguarded(expand(lose, lost));
      // Appended second because the claim meets number 51 before 52 at the same due time, and the
      // comparison covers the order of the list.
      expected.push_back({lost, "record_unreadable", "corrupt: work record missing", queue});
    }
    // A sound item behind the bad ones, so that the claim has something to hand out after it has
    // passed them.
    q.add(*this, 53, 1000);

    // Sent directly and not through q.claim, which returns only the key and drops the rest of the
    // reply.
    auto claimed = exec(claim());
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(given_up_in(*claimed), expected);
    // Told once: the next claim has nothing more to say.
    auto again = exec(claim());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(given_up_in(*again), std::vector<GivenUpWork>{});
  }
}

TEST_F(QueuesTest, AHeldItemGetsItsAttemptBackOrIsGivenUpWithoutAReadOfItsRows) {
  drop_triggers();
  const std::map<std::string, WorkQueue> queue_of = {{"workspace", WorkQueue::Workspaces},
                                                     {"deployment", WorkQueue::Deployments},
                                                     {"volume deletion", WorkQueue::VolumeDeletions},
                                                     {"managed service", WorkQueue::ManagedServices}};
  for (const auto& q : queues()) {
    SCOPED_TRACE(q.name);
    const std::string key = q.add(*this, 61, 1000);
    const ItemView item{*this, q, key};
    ASSERT_EQ(q.claim(*this, 2000), key);
    ASSERT_EQ(item.attempts(), 1);
    HeldClaim held{queue_of.at(q.name), key, std::nullopt};
    if (held.queue == WorkQueue::Workspaces) held.fence = fences.at(key);

    if (held.fence) {
      // Another claim's attempt, or one of an earlier start, holds nothing.
      HeldClaim other = held;
      // Only the attempt in the copy is changed, while the epoch and the Workspace stay the same.
      // That alone has to be enough for both commands to answer that nothing was applied.
      other.fence->attempt_id = AttemptId::generate();
      EXPECT_FALSE(ok<Reply::Applied>(Command::ReturnAttempt{other}).applied);
      EXPECT_FALSE(ok<Reply::Applied>(Command::GiveUpWork{other, 2100}).applied);
      EXPECT_EQ(item.state(), "running");
    }
    // The attempt ended on damage: it does not count, and the item stays
    // claimed for it to run again.
    EXPECT_TRUE(ok<Reply::Applied>(Command::ReturnAttempt{held}).applied);
    // The claim had raised the count to 1. Returning the attempt takes it back to 0 without
    // releasing the item.
    EXPECT_EQ(item.attempts(), 0);
    EXPECT_EQ(item.state(), "running");
    EXPECT_EQ(item.operation_state(), "running");

    // Its own row no longer reads: given up without reading it.
    unguarded(expand(q.damage, key));
    EXPECT_TRUE(ok<Reply::Applied>(Command::GiveUpWork{held, 2100}).applied);
    EXPECT_EQ(item.state(), "failed");
    EXPECT_EQ(item.due(), 2100);
    EXPECT_EQ(item.operation_state(), "failed");
    EXPECT_EQ(item.operation_failure(), R"({"code":"record_unreadable"})");
    // Held no longer.
    EXPECT_FALSE(ok<Reply::Applied>(Command::GiveUpWork{held, 2200}).applied);
    EXPECT_FALSE(ok<Reply::Applied>(Command::ReturnAttempt{held}).applied);
    // The second give-up came with 2200. The due time still being 2100 shows that it wrote
    // nothing.
    EXPECT_EQ(item.due(), 2100);
  }
}

TEST_F(QueuesTest, StartUpRecoveryAnswersEachItemItGivesUp) {
  // Only the recovery knows which items it gave up: the start-up that sent
  // it tells them, as their loops tell any work given up.
  struct Of {
    WorkQueue queue;
    std::string code;
    std::function<Command()> recover;
  };
  const std::map<std::string, Of> of_queue = {
      {"workspace",
       {WorkQueue::Workspaces, "attempts_exhausted",
        [this] {
          // Each call plays another start of the daemon with an epoch of its own. It is stored in
          // the fixture so that later commands use the epoch that was started last.
          epoch = BootId::generate();
          return Command::StartEpoch{epoch, 3000};
        }}},
      {"deployment", {WorkQueue::Deployments, "retry_exhausted", [] { return Command::RecoverDeploymentWork{3000}; }}},
      {"volume deletion",
       {WorkQueue::VolumeDeletions, "retry_exhausted", [] { return Command::RecoverDeploymentWork{3000}; }}},
      {"managed service",
       {WorkQueue::ManagedServices, "retry_exhausted", [] { return Command::RecoverManagedServiceWork{3000}; }}},
  };
  for (const auto& q : queues()) {
    SCOPED_TRACE(q.name);
    const Of& of = of_queue.at(q.name);
    const std::string last = q.add(*this, 71, 1000);
    const std::string waiting = q.add(*this, 72, 1500);
    // At 1200 only the first item is due, as the other waits until 1500. One is therefore held and
    // the other still pending when the recovery runs.
    ASSERT_EQ(q.claim(*this, 1200), last);
    // Makes the held attempt the eighth and last one, which leaves the recovery no further attempt
    // to give the item.
    sql(std::string("UPDATE ") + q.work_table + " SET " + q.attempts_column + "=8 WHERE " + q.key_column + "=" +
        quoted(last));

    // Deployments and volume deletions are recovered by the same command. The deployments of the
    // earlier pass are still stored when it runs for the volumes, one failed and one waiting, and
    // must add nothing to the answer.
    auto recovered = ok<Reply::Recovered>(of.recover());
    const std::vector<GivenUpWork> expected{
        {last, of.code, "the daemon stopped during its last attempt", of.queue, std::uint8_t{8}}};
    EXPECT_EQ(recovered.given_up, expected);
    EXPECT_EQ((ItemView{*this, q, last}.state()), "failed");
    // An item that was not held when the daemon stopped lost no attempt and stays in the queue.
    EXPECT_EQ((ItemView{*this, q, waiting}.state()), "pending");
    // Told once: a later start has nothing more to say.
    EXPECT_EQ(ok<Reply::Recovered>(of.recover()).given_up, std::vector<GivenUpWork>{});
  }
}

}  // namespace
}  // namespace calderix::testing

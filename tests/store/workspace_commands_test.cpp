// The transaction frame, idempotent replay, the queue capacity, and the
// project, credential and Workspace commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using Kind = RepositoryError::Kind;
using Desired = core::WorkspaceDesiredState;

// The text goes between the quotes unchanged, so it must not contain a single quote itself. The
// callers pass UUIDs, state names, scopes and digests.
std::string literal(const std::string& text) { return "'" + text + "'"; }
// The id comes back already quoted, ready to be pasted into a statement. Each call draws a new
// random one, so rows planted in a loop get different ids.
std::string fresh_id() { return literal(platform::Uuid::random_v4().to_string()); }

// The helpers here build commands from valid defaults, and a test then spoils or changes the one
// field it is about. The default times differ, 1000 for a creation and 3000 for a change of state,
// so a timestamp in a record tells which of the two wrote it.
class WorkspaceCommands : public StoreTest {
 protected:
  // Plants items straight into the three other work queues; only their
  // states matter to the capacity check.
  void plant_queue_items(int deployments, int volumes, int services, const std::string& state = "pending") {
    // All rows are collected into one text and run as one batch. The inserts name no columns, so
    // the values must follow the column order of each table.
    std::string statements;
    for (int i = 0; i < deployments; ++i) {
      statements += "INSERT INTO deployment_work VALUES(" + fresh_id() + ",1," + literal(state) + ",0,0,NULL);";
    }
    for (int i = 0; i < volumes; ++i) {
      statements += "INSERT INTO volume_delete_work VALUES(" + fresh_id() + "," + literal(state) + ",0,0);";
    }
    for (int i = 0; i < services; ++i) {
      statements +=
          "INSERT INTO managed_service_work VALUES(" + fresh_id() + ",1," + literal(state) + ",0,0,NULL);";
    }
    // The planted items refer to random ids, and no deployment, volume or service row is written
    // for them here.
    unguarded(statements);
  }

  // This is the number that the limit of 64 applies to. Pending and running items count, idle and
  // failed ones do not, and the four tables are summed in one statement.
  std::int64_t active_items() {
    return integer(
        "SELECT (SELECT count(*) FROM work_items WHERE state IN ('pending','running'))+"
        "(SELECT count(*) FROM deployment_work WHERE state IN ('pending','running'))+"
        "(SELECT count(*) FROM volume_delete_work WHERE state IN ('pending','running'))+"
        "(SELECT count(*) FROM managed_service_work WHERE state IN ('pending','running'))");
  }

  // A key that was never recorded gives an empty result, not an error. A key recorded for a
  // different request is refused, so such cases go through error() instead.
  std::optional<Acceptance> replayed(const ReplayKey& key) {
    return ok<Reply::Replay>(Command::Replay{key}).acceptance;
  }

  // Each call makes a new replay key and a new operation id, so two calls with the same arguments
  // are two separate requests. To test a replay, keep the returned command and send that same
  // object again. The default expected generation is the first one, which fits a Workspace that
  // has not been changed since its creation.
  Command::SetWorkspaceDesired set_desired(core::WorkspaceId id, Desired desired, bool retry = false,
                                           Generation expected = Generation(), std::int64_t now = 3000) {
    return Command::SetWorkspaceDesired{replay_key("POST /v1/workspaces/x/state"),
                                        id,
                                        expected,
                                        OperationId::generate(),
                                        now,
                                        retry,
                                        desired};
  }

  // The key, the binding and the operation id are made here and not taken from the spec, so
  // passing the same spec twice gives two requests that share just the Workspace id.
  Command::CreateWorkspace create_command(const WorkspaceSpec& spec, std::int64_t now = 1000) {
    return Command::CreateWorkspace{spec, replay_key("POST /v1/projects/x/workspaces"), binding(),
                                    OperationId::generate(), now};
  }
};

// --- the transaction frame --------------------------------------------------

TEST_F(WorkspaceCommands, AFailedCommandLeavesNothingBehind) {
  // The first creation has to succeed, since it is the one that occupies the operation id used
  // again below.
  auto project = create_project();
  auto first = spec_for(project);
  auto taken = create_command(first);
  ok<Reply::Accepted>(taken);

  // The operation id is taken: the insert of the operation fails after the
  // Workspace and its binding were written.
  auto second = spec_for(project);
  // The command is kept in a variable because its key is looked up after the failure and the same
  // key is sent again at the end.
  auto command = create_command(second);
  command.operation_id = taken.operation_id;
  EXPECT_EQ(error(command), RepositoryError(Kind::Conflict));

  // The failure comes late in the transaction, so every row written before it must be gone. One
  // count per table shows which write survived, should the rollback be incomplete.
  const std::string id = literal(second.id.to_string());
  EXPECT_EQ(count("workspaces", "id=" + id), 0);
  EXPECT_EQ(count("runtime_bindings", "workspace_id=" + id), 0);
  EXPECT_EQ(count("work_items", "workspace_id=" + id), 0);
  // A key left behind would make the repeated request below answer from the record instead of
  // creating the Workspace.
  EXPECT_EQ(count("idempotency", "key=" + literal(command.key.id.to_string())), 0);
  // The operation that held the id still belongs to the first Workspace, so the failed insert did
  // not overwrite it.
  EXPECT_EQ(operation(taken.operation_id).workspace_id, first.id);
  // SQLite refuses a BEGIN inside an open transaction, so one left open here would break the
  // commands that follow.
  EXPECT_FALSE(db->connection().in_transaction());

  // The same request is executed afresh, not replayed as a failure.
  command.operation_id = OperationId::generate();
  // The same key now succeeds with a new operation id, which shows that refusals are not recorded
  // under the key.
  auto accepted = ok<Reply::Accepted>(command).acceptance;
  EXPECT_EQ(accepted.workspace_id, second.id);
  EXPECT_EQ(accepted.operation_id, command.operation_id);
}

// The test covers both a command that inserts a new row and one that changes existing rows,
// because a rollback has to undo each kind.
TEST_F(WorkspaceCommands, ACallerThatStoppedWaitingFindsNothingCommitted) {
  core::WorkspaceId ws;
  create_workspace(&ws);

  auto key = replay_key();
  auto project = core::ProjectId::generate();
  // The second argument is asked whether the caller has gone. Answering true from the start makes
  // the store give up the command and report StoreUnavailable.
  auto gone = db->execute(CreateProject{key, project, "late", std::nullopt, 1000}, [] { return true; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), RepositoryError(Kind::StoreUnavailable));
  // GetProjectAny also finds deleted projects, so NotFound here means that there is no row, not
  // that the row is hidden.
  EXPECT_EQ(error(Command::GetProjectAny{project}), RepositoryError(Kind::NotFound));
  EXPECT_FALSE(replayed(key));

  // The command is valid and is sent again unchanged at the end, so the refusal in between can
  // come from nothing but the caller's absence.
  auto change = set_desired(ws, Desired::Stopped);
  EXPECT_FALSE(db->execute(change, [] { return true; }));
  // The Workspace and its work item carry the generation separately, so both are checked to be
  // still at the first one.
  EXPECT_EQ(workspace(ws).generation, Generation());
  EXPECT_EQ(work(ws).generation, Generation());
  EXPECT_EQ(count("operations", "id=" + literal(change.operation_id.to_string())), 0);
  EXPECT_FALSE(db->connection().in_transaction());

  // A caller still waiting gets the same change committed.
  EXPECT_EQ(ok<Reply::Accepted>(change).acceptance.generation->value(), 2);
}

// --- replay -----------------------------------------------------------------

TEST_F(WorkspaceCommands, ReplayAnswersFromEveryIdempotencyTable) {
  // One recorded request with the answer its replay must give. The table text serves just as a
  // label in failure messages, which is why idempotency can appear twice with a note in brackets.
  struct Recorded {
    const char* table;
    ReplayKey key;
    Acceptance expected;
  };
  std::vector<Recorded> recorded;

  // Rows written by this component's own commands.
  {
    auto key = replay_key("POST /v1/projects", "create");
    auto id = core::ProjectId::generate();
    ok<Reply::Accepted>(CreateProject{key, id, "p", std::nullopt, 1000});
    // A project is created at once, with status 201. The answer therefore has no generation and no
    // operation id, and those fields stay unset in the expected value.
    Acceptance a;
    a.http_status = 201;
    a.project_id = id;
    recorded.push_back({"idempotency (project)", key, a});

    // The project has no children, so its deletion is accepted, and the answer is kept in a table
    // of its own.
    auto delete_key = replay_key("DELETE /v1/projects/x", "delete");
    ok<Reply::Accepted>(Command::DeleteProject{delete_key, id, 1500});
    Acceptance d;
    d.http_status = 200;
    d.project_id = id;
    recorded.push_back({"project_delete_idempotency", delete_key, d});
  }
  {
    core::WorkspaceId ws;
    create_workspace(&ws);
    // The expected answer is taken from the reply itself, so the replay is compared with what the
    // caller was really told, including the generation and the operation id.
    auto change = set_desired(ws, Desired::Stopped);
    auto a = ok<Reply::Accepted>(change).acceptance;
    recorded.push_back({"idempotency (workspace)", change.key, a});
  }

  // Rows of the other components' tables, planted as they would write them.
  const std::string op = platform::Uuid::random_v4().to_string();
  // The same id serves as the service, the deployment and the volume in turn. Each goes into a
  // different table, so the rows do not collide.
  const std::string other = platform::Uuid::random_v4().to_string();
  const std::string project = platform::Uuid::random_v4().to_string();
  // Each of these tables begins with key, scope and digest and ends with one more number. The
  // values argument holds the columns in between, already quoted and in table order. The planted
  // key and its expected answer are then added to the list, so the loop below treats them like the
  // rows written by commands.
  auto plant = [&](const char* table, const std::string& values, Acceptance expected) {
    auto key = replay_key(std::string("POST /v1/") + table, table);
    unguarded(std::string("INSERT INTO ") + table + " VALUES(" + literal(key.id.to_string()) + "," +
              literal(key.scope) + "," + literal(key.digest) + "," + values + ",5)");
    recorded.push_back({table, key, expected});
  };
  {
    Acceptance a;
    a.generation = *Generation::create(3);
    a.http_status = 202;
    a.service_id = *core::ServiceId::parse(other);
    a.operation_id = *OperationId::parse(op);
    // Read in column order, the values are the service id, the operation id, generation 3 and
    // status 202, the same four that were set in the expected answer.
    plant("managed_service_idempotency", literal(other) + "," + literal(op) + ",3,202", a);
  }
  {
    Acceptance a;
    a.generation = *Generation::create(7);
    a.http_status = 200;
    a.deployment_id = *core::DeploymentId::parse(other);
    a.operation_id = *OperationId::parse(op);
    plant("deployment_idempotency", literal(other) + "," + literal(op) + ",7,200", a);
  }
  {
    Acceptance a;
    // A volume deletion has no generation, and it is the one planted answer that names two
    // resources, the project and the volume.
    a.http_status = 202;
    a.project_id = *core::ProjectId::parse(project);
    a.volume_id = *core::VolumeId::parse(other);
    a.operation_id = *OperationId::parse(op);
    plant("volume_delete_idempotency", literal(project) + "," + literal(other) + "," + literal(op) + ",202", a);
  }

  // Each recorded key is used four times: once as recorded, then with another digest, with another
  // scope, and for an unrelated project. Only the first may return the recorded answer.
  for (const auto& r : recorded) {
    SCOPED_TRACE(r.table);
    auto found = replayed(r.key);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, r.expected);

    // Only the digest differs, as when a client sends another body under a key it has already
    // used.
    auto other_digest = r.key;
    other_digest.digest = platform::crypto::sha256_hex("another body");
    EXPECT_EQ(error(Command::Replay{other_digest}), RepositoryError(Kind::IdempotencyConflict));
    // Only the scope differs, so a matching digest alone is not enough for a replay.
    auto other_scope = r.key;
    other_scope.scope += "/other";
    EXPECT_EQ(error(Command::Replay{other_scope}), RepositoryError(Kind::IdempotencyConflict));

    // Reusing the key for another request conflicts and creates nothing.
    auto project_scope = r.key;
    // A command that writes has to look in all of these tables as well, not just in the one it
    // records to. For instance, a key recorded for a deployment must stop the creation of a
    // project.
    project_scope.scope = "POST /v1/projects";
    project_scope.digest = platform::crypto::sha256_hex("reused");
    auto reused = core::ProjectId::generate();
    EXPECT_EQ(error(CreateProject{project_scope, reused, "reused", std::nullopt, 1000}),
              RepositoryError(Kind::IdempotencyConflict));
    EXPECT_EQ(error(Command::GetProjectAny{reused}), RepositoryError(Kind::NotFound));
  }

  // An unknown key is the normal case for a first request, so it gives an empty answer and no
  // error.
  EXPECT_FALSE(replayed(replay_key()));
}

// The same four keys are sent once as a plain lookup and once with a command that writes, since
// both have to reject them in the same way.
TEST_F(WorkspaceCommands, ReplayKeysAreValidatedFirst) {
  auto nil_key = replay_key();
  nil_key.id = platform::Uuid();
  auto blank_scope = replay_key("");
  // 257 characters is one more than the longest accepted scope. The last line of the test shows
  // that 256 still pass.
  auto long_scope = replay_key(std::string(257, 's'));
  auto upper_digest = replay_key();
  // The length of 64 is right and A is a hexadecimal digit, so the case of the letters is the one
  // thing wrong with this digest.
  upper_digest.digest = std::string(64, 'A');
  const std::pair<ReplayKey, const char*> cases[] = {
      {nil_key, "id"}, {blank_scope, "scope"}, {long_scope, "scope"}, {upper_digest, "digest"}};
  for (const auto& [key, label] : cases) {
    EXPECT_EQ(error(Command::Replay{key}), RepositoryError::invalid_request(label)) << label;
    EXPECT_EQ(error(CreateProject{key, core::ProjectId::generate(), "p", std::nullopt, 1}),
              RepositoryError::invalid_request(label))
        << label;
  }
  // An accepted key that was never used gives an empty answer, which proves that a scope of 256
  // characters got through validation.
  EXPECT_TRUE(replayed(replay_key(std::string(256, 's'))) == std::nullopt);
}

TEST_F(WorkspaceCommands, ReplayIsUnchangedAfterTheResourceMovedOn) {
  core::WorkspaceId ws;
  auto created = create_workspace(&ws);
  // This command expects generation 1 and moves the Workspace to 2. The one after it expects 2 and
  // moves it to 3, which leaves the first command out of date when it is sent again.
  auto stop = set_desired(ws, Desired::Stopped, false, Generation());
  auto stopped = ok<Reply::Accepted>(stop).acceptance;
  EXPECT_EQ(stopped.generation->value(), 2);
  auto run = set_desired(ws, Desired::Running, false, stopped.generation.value());
  ok<Reply::Accepted>(run);
  // The item is set idle so that a second execution would show, because it would turn the item
  // back to pending.
  sql("UPDATE work_items SET state='idle' WHERE workspace_id=" + literal(ws.to_string()));

  // The first request again, byte for byte: its first answer, nothing done.
  auto again = ok<Reply::Accepted>(stop).acceptance;
  // Executed afresh, the command would fail, as it expects generation 1 while the Workspace is at
  // 3. Getting the first answer shows that the key is looked up before the generation is compared.
  EXPECT_EQ(again, stopped);
  EXPECT_EQ(again.http_status, 202);
  EXPECT_EQ(again.operation_id, stop.operation_id);
  // The Workspace keeps what the second command set, so the replay did not bring back the stopped
  // state.
  EXPECT_EQ(workspace(ws).generation.value(), 3);
  EXPECT_EQ(workspace(ws).desired_state, Desired::Running);
  EXPECT_EQ(work(ws).state, WorkState::Idle);

  // A replayed creation too, although the Workspace has moved on.
  auto project_key = replay_key("POST /v1/projects", "p");
  auto project = core::ProjectId::generate();
  auto first = ok<Reply::Accepted>(CreateProject{project_key, project, "p", std::nullopt, 1000}).acceptance;
  // The time differs from the first request, 9999 instead of 1000, and it is still a replay. The
  // key decides that, not the rest of the command.
  auto repeat = ok<Reply::Accepted>(CreateProject{project_key, project, "p", std::nullopt, 9999}).acceptance;
  EXPECT_EQ(repeat, first);
  EXPECT_EQ(repeat.http_status, 201);
  // The stored time is still that of the first request, so the repeat wrote nothing.
  EXPECT_EQ(ok<Reply::Project>(Command::GetProject{project}).project.created_ms, 1000);
  EXPECT_EQ(created.http_status, 202);
}

// --- queue capacity -----------------------------------------------------------

TEST_F(WorkspaceCommands, SixtyFourActiveItemsAcrossTheQueuesFillTheNode) {
  auto project = create_project();
  // Two Workspaces are prepared while there is room: one whose idle item would need a place to
  // become active, and one whose pending item already holds a place.
  auto idle = add_workspace(project);
  auto pending = add_workspace(project);
  sql("UPDATE work_items SET state='idle' WHERE workspace_id=" + literal(idle.to_string()));
  // 61 active items over the three other queues, and inactive ones that do
  // not count.
  plant_queue_items(20, 0, 0);
  // The planted items are spread over three tables and two active states, 20 pending, 20 running
  // and 21 pending, so a check that misses one table or one state would count too few.
  plant_queue_items(0, 20, 0, "running");
  plant_queue_items(0, 0, 21);
  plant_queue_items(3, 2, 2, "idle");
  plant_queue_items(1, 1, 1, "failed");
  add_workspace(project);
  // The 61 planted items, the pending Workspace and the one just added make 63. The idle Workspace
  // and the ten inactive planted items are left out. This stops the test if the count is off,
  // because the following steps depend on it.
  ASSERT_EQ(active_items(), 63);

  // The 64th is admitted.
  add_workspace(project);
  ASSERT_EQ(active_items(), 64);

  // Now every request that adds or re-arms an item is refused, and writes
  // nothing.
  auto refused = create_command(spec_for(project));
  // The refused command is kept, since it is sent again once there is room.
  EXPECT_EQ(error(refused), RepositoryError(Kind::QueueFull));
  EXPECT_EQ(count("workspaces", "id=" + literal(refused.spec.id.to_string())), 0);
  EXPECT_FALSE(replayed(refused.key));
  // Retrying would turn the idle item active, so it needs a place just as a new Workspace does.
  EXPECT_EQ(error(Command::RetryWork{idle, 3000}), RepositoryError(Kind::QueueFull));
  auto wake = set_desired(idle, Desired::Stopped);
  EXPECT_EQ(error(wake), RepositoryError(Kind::QueueFull));
  // The item is still idle, so the refusal came before any change to the row.
  EXPECT_EQ(work(idle).state, WorkState::Idle);

  // Re-targeting an item that is already active needs no room, and work-free
  // requests are not limited.
  EXPECT_EQ(ok<Reply::Accepted>(set_desired(pending, Desired::Stopped)).acceptance.generation->value(), 2);
  // A project has no work item of its own, so it can be created while all 64 places are taken.
  create_project();
  EXPECT_EQ(active_items(), 64);

  // One item leaving an active state makes room for one.
  sql("UPDATE deployment_work SET state='idle' WHERE rowid=(SELECT min(rowid) FROM deployment_work WHERE "
      "state='pending')");
  // The refusal did not use up the key, so the very same command is now carried out. It takes the
  // free place and the count is back at 64, which is why the other request is refused again on the
  // next line.
  EXPECT_EQ(ok<Reply::Accepted>(refused).acceptance.workspace_id, refused.spec.id);
  EXPECT_EQ(error(wake), RepositoryError(Kind::QueueFull));
}

// --- projects -------------------------------------------------------------------

TEST_F(WorkspaceCommands, CreatingProjects) {
  auto key = replay_key();
  auto id = core::ProjectId::generate();
  auto source = git_source();
  // The name is stored with its outer spaces. A name made of nothing but spaces is refused further
  // down, so blanks are checked for but not trimmed.
  auto accepted = ok<Reply::Accepted>(CreateProject{key, id, " spaced name ", source, 1000}).acceptance;
  Acceptance expected;
  expected.http_status = 201;
  expected.project_id = id;
  EXPECT_EQ(accepted, expected);
  auto stored = ok<Reply::Project>(Command::GetProject{id}).project;
  // Creation and last update carry the same time, the one given in the command.
  EXPECT_EQ(stored, (ProjectRecord{id, " spaced name ", source, 1000, 1000}));

  // The same id under a new key is a conflict; under its own key a replay.
  EXPECT_EQ(error(CreateProject{replay_key(), id, "other", std::nullopt, 2000}), RepositoryError(Kind::Conflict));
  // The repeat uses the old key and gets the old answer, although the project exists by now. The
  // key is therefore looked up before the insert that would conflict.
  EXPECT_EQ(ok<Reply::Accepted>(CreateProject{key, id, " spaced name ", source, 1000}).acceptance, expected);

  // The source is present but its text is blank, which is refused, unlike a missing source.
  auto bad_source = git_source("   ");
  // Each command breaks a single field and is valid otherwise, so the error can be matched to that
  // field.
  const std::pair<CreateProject, RepositoryError> refused[] = {
      {CreateProject{replay_key(), core::ProjectId(), "p", std::nullopt, 1}, RepositoryError::invalid_request("id")},
      {CreateProject{replay_key(), core::ProjectId::generate(), "  ", std::nullopt, 1},
       RepositoryError::invalid_request("name")},
      {CreateProject{replay_key(), core::ProjectId::generate(), std::string(257, 'n'), std::nullopt, 1},
       RepositoryError::invalid_request("name")},
      {CreateProject{replay_key(), core::ProjectId::generate(), "p", bad_source, 1},
       RepositoryError::invalid_request("source")},
      {CreateProject{replay_key(), core::ProjectId::generate(), "p", std::nullopt, -1},
       RepositoryError::invalid_request("timestamp")},
  };
  for (const auto& [command, expected_error] : refused) {
    EXPECT_EQ(error(command), expected_error) << expected_error.message();
    // A refused request leaves its key unused, so a client can correct the request and send it
    // under the same key.
    EXPECT_FALSE(replayed(command.key));
  }
  // This is the accepted side of two limits: a name of 256 characters and a time of 0, where 257
  // and -1 are refused above.
  EXPECT_EQ(ok<Reply::Accepted>(CreateProject{replay_key(), core::ProjectId::generate(), std::string(256, 'n'),
                                              std::nullopt, 0})
                .acceptance.http_status,
            201);
}

// A child stops blocking the deletion when its desired and its observed state are both Deleted.
// Wanting it deleted is not enough while it is still observed as Deleting, Stopping or Failed.
TEST_F(WorkspaceCommands, AProjectIsDeletedOnlyWhenEveryChildIsGone) {
  struct Case {
    const char* child;  // "workspace", "deployment" or "service"
    const char* desired;
    const char* observed;
    bool blocks;
  };
  const Case cases[] = {
      {"workspace", "Running", "Created", true},     {"workspace", "Stopped", "Stopped", true},
      {"workspace", "Deleted", "Deleting", true},    {"workspace", "Deleted", "Failed", true},
      {"workspace", "Deleted", "Deleted", false},    {"deployment", "Running", "Running", true},
      {"deployment", "Deleted", "Deleting", true},   {"deployment", "Deleted", "Deleted", false},
      {"service", "Stopped", "Stopped", true},       {"service", "Deleted", "Stopping", true},
      {"service", "Deleted", "Deleted", false},
  };
  // Each case has a project of its own, so a child left by an earlier case cannot block the
  // deletion.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.child) + " " + c.desired + "/" + c.observed);
    auto project = create_project();
    const std::string pid = literal(project.to_string());
    const std::string child = fresh_id();
    if (std::string_view(c.child) == "workspace") {
      // The Workspace is created by a command and then moved to the wanted states by SQL. Its work
      // item is left alone, so the Deleted/Deleted case also shows that the item does not block
      // the deletion.
      auto ws = add_workspace(project);
      // Created is the state before anything was observed, so that case sets no observation
      // columns. The others need a generation, a time and an epoch with the state, and Failed
      // needs an error too.
      std::string observation =
          std::string_view(c.observed) == "Created"
              ? ""
              : ",observed_generation=1,observed_ms=1,observed_epoch=" + fresh_id() +
                    (std::string_view(c.observed) == "Failed" ? ",error_json='{\"code\":\"x\"}'" : "");
      sql(std::string("UPDATE workspaces SET desired_state='") + c.desired + "',observed_state='" + c.observed +
          "'" + observation + " WHERE id=" + literal(ws.to_string()));
    } else if (std::string_view(c.child) == "deployment") {
      // Deployments and services are inserted directly with just the columns needed, because their
      // states are all that matters to this check.
      sql("INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
          "observed_state,generation,created_ms,updated_ms) VALUES(" +
          child + "," + pid + ",'d'," + fresh_id() + ",'{}','{}','" + c.desired + "','" + c.observed + "',1,1,1)");
    } else {
      sql("INSERT INTO managed_services(id,project_id,name,kind,config_json,credentials_json,runtime_json,"
          "desired_state,observed_state,generation,created_ms,updated_ms) VALUES(" +
          child + "," + pid + ",'s','postgres','{}','{}','{}','" + c.desired + "','" + c.observed + "',1,1,1)");
    }
    auto command = Command::DeleteProject{replay_key("DELETE /v1/projects/x"), project, 5000};
    if (c.blocks) {
      EXPECT_EQ(error(command), RepositoryError(Kind::ProjectNotEmpty));
      // A row in deleted_projects is what marks a project as deleted, so a refused deletion must
      // not leave one.
      EXPECT_EQ(count("deleted_projects", "project_id=" + pid), 0);
      EXPECT_FALSE(replayed(command.key));
      // The result is not used. The call is there to check that the project can still be read.
      ok<Reply::Project>(Command::GetProject{project});
    } else {
      auto accepted = ok<Reply::Accepted>(command).acceptance;
      EXPECT_EQ(accepted.http_status, 200);
      EXPECT_EQ(accepted.project_id, project);
      // The deletion of a project is complete at once, so the answer has status 200 and no
      // generation.
      EXPECT_FALSE(accepted.generation);
      EXPECT_EQ(error(Command::GetProject{project}), RepositoryError(Kind::NotFound));
    }
  }
}

// Deletion hides the project but keeps its row. The checks below go through each way of reaching
// it: reading, listing, creating a Workspace in it and listing its Workspaces.
TEST_F(WorkspaceCommands, ADeletedProjectIsHiddenAndStaysDeleted) {
  auto project = create_project(git_source());
  auto first = Command::DeleteProject{replay_key("DELETE /v1/projects/x", "first"), project, 5000};
  ok<Reply::Accepted>(first);

  // A second deletion under a new key succeeds and keeps the first time.
  auto second = ok<Reply::Accepted>(Command::DeleteProject{replay_key("DELETE /v1/projects/x"), project, 7000});
  EXPECT_EQ(second.acceptance.http_status, 200);
  // The second deletion was sent at 7000, and the stored time is still 5000.
  EXPECT_EQ(integer("SELECT deleted_ms FROM deleted_projects WHERE project_id=" + literal(project.to_string())),
            5000);
  auto replay = ok<Reply::Accepted>(first).acceptance;
  EXPECT_EQ(replay.http_status, 200);
  EXPECT_EQ(replay.project_id, project);

  EXPECT_EQ(error(Command::GetProject{project}), RepositoryError(Kind::NotFound));
  // This read ignores the deletion mark, which proves that the project's row is still there.
  EXPECT_EQ(ok<Reply::Project>(Command::GetProjectAny{project}).project.id, project);
  EXPECT_TRUE(ok<Reply::Projects>(Command::ListProjects{100, std::nullopt}).projects.empty());
  // The Workspace has the same source as the project, so the refusal cannot be a source mismatch
  // and must come from the deletion.
  EXPECT_EQ(error(create_command(spec_for(project, git_source()))), RepositoryError(Kind::NotFound));
  EXPECT_EQ(error(Command::ListWorkspaces{project, 10, std::nullopt, true}), RepositoryError(Kind::NotFound));

  // The last case is a deleted project with a bad time. It gives the timestamp error although
  // deleting it again would succeed, so the fields are checked even when there is nothing left to
  // do.
  const std::pair<Command::DeleteProject, RepositoryError> refused[] = {
      {{replay_key(), core::ProjectId::generate(), 1}, Kind::NotFound},
      {{replay_key(), core::ProjectId(), 1}, RepositoryError::invalid_request("id")},
      {{replay_key(), project, -1}, RepositoryError::invalid_request("timestamp")},
  };
  for (const auto& [command, expected] : refused) {
    EXPECT_EQ(error(command), expected) << expected.message();
  }
}

TEST_F(WorkspaceCommands, ListingProjectsPagesByIdentifier) {
  // The projects are created out of order and at the same time, so a sorted list can come from
  // neither the insertion order nor the creation time.
  for (int n : {5, 1, 4, 2, 3}) {
    ok<Reply::Accepted>(CreateProject{replay_key(), numbered<core::ProjectId>(n), "p", std::nullopt, 1000});
  }
  ok<Reply::Accepted>(Command::DeleteProject{replay_key(), numbered<core::ProjectId>(2), 2000});

  // The returned ids are turned back into their small numbers in the order received, so the
  // expected pages can be written as plain lists.
  auto ids = [&](std::uint16_t limit, std::optional<core::ProjectId> after) {
    std::vector<int> out;
    for (const auto& p : ok<Reply::Projects>(Command::ListProjects{limit, after}).projects) {
      for (int n = 1; n <= 5; ++n) {
        if (p.id == numbered<core::ProjectId>(n)) out.push_back(n);
      }
    }
    return out;
  };
  EXPECT_EQ(ids(1, std::nullopt), std::vector<int>{1});
  // Project 2 is deleted and missing from the list, although the limit would leave room for it.
  EXPECT_EQ(ids(100, std::nullopt), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(ids(2, numbered<core::ProjectId>(1)), (std::vector<int>{3, 4}));
  // The page starts after the given id, whether or not that id is itself listed. A client can go
  // on from project 2 even if it was deleted between two pages.
  EXPECT_EQ(ids(2, numbered<core::ProjectId>(2)), (std::vector<int>{3, 4}));
  EXPECT_TRUE(ids(100, numbered<core::ProjectId>(5)).empty());

  // The limit must lie between 1 and 100. The calls above use both ends, and 0 and 101 are the
  // first values outside.
  EXPECT_EQ(error(Command::ListProjects{0, std::nullopt}), RepositoryError::invalid_request("page limit"));
  EXPECT_EQ(error(Command::ListProjects{101, std::nullopt}), RepositoryError::invalid_request("page limit"));
  EXPECT_EQ(error(Command::ListProjects{10, core::ProjectId()}), RepositoryError::invalid_request("id"));
}

// --- the probe credential ---------------------------------------------------------

TEST_F(WorkspaceCommands, TheNodeCredentialIsWrittenOnce) {
  // A node without a credential is a normal state, so the search gives an empty result and no
  // error.
  EXPECT_FALSE(ok<Reply::ProbeCredential>(Command::FindProbeCredential{}).credential);
  const auto id = CredentialId::generate();
  const CredentialRecord stored{id, key_one, 1000};
  EXPECT_EQ(ok<Reply::Credential>(Command::EnsureCredential{stored}).credential, stored);

  // The same credential again answers the stored record, first time kept.
  EXPECT_EQ(ok<Reply::Credential>(Command::EnsureCredential{CredentialRecord{id, key_one, 5000}}).credential, stored);

  const std::string key = key_one;
  // The first two cases change either the key or the id of the stored credential, and both are
  // refused, so the pair is fixed as a whole. The next four do not have the exact form of type,
  // one space and key data. In the one with two spaces, substr(12) cuts off the 11 letters of
  // ssh-ed25519 and its single space, and the new prefix puts two spaces there.
  const std::pair<CredentialRecord, RepositoryError> refused[] = {
      {{id, key_two, 1000}, RepositoryError::invalid_request("immutable node credential")},
      {{CredentialId::generate(), key_one, 1000}, RepositoryError::invalid_request("immutable node credential")},
      {{id, key + " node@host", 1000}, RepositoryError::invalid_request("canonical credential key")},
      {{id, "ssh-ed25519  " + key.substr(12), 1000}, RepositoryError::invalid_request("canonical credential key")},
      {{id, key + " ", 1000}, RepositoryError::invalid_request("canonical credential key")},
      {{id, "not a key", 1000}, RepositoryError::invalid_request("canonical credential key")},
      {{CredentialId(), key_one, 1000}, RepositoryError::invalid_request("id")},
      {{id, key_one, -1}, RepositoryError::invalid_request("timestamp")},
  };
  for (const auto& [record, expected] : refused) {
    EXPECT_EQ(error(Command::EnsureCredential{record}), expected) << record.public_key;
  }
  // Two accepted requests and eight refused ones leave a single row.
  EXPECT_EQ(count("credentials"), 1);

  EXPECT_EQ(ok<Reply::Credential>(Command::GetCredential{id}).credential, stored);
  // The search needs no id and finds the same record, as the node has just one credential.
  EXPECT_EQ(ok<Reply::ProbeCredential>(Command::FindProbeCredential{}).credential, stored);
}

// --- Workspaces -------------------------------------------------------------------

TEST_F(WorkspaceCommands, CreatingAWorkspaceWritesItsRowsAtGenerationOne) {
  auto project = create_project(git_source());
  auto spec = spec_for(project, git_source());
  spec.containers_enabled = true;
  spec.user_keys = {key_one, key_two};
  // The stored spec is compared with this one as a whole, and the order of the keys is part of
  // that comparison, so they are put in order before the command is sent.
  std::sort(spec.user_keys.begin(), spec.user_keys.end());
  auto command = create_command(spec, 1234);
  auto accepted = ok<Reply::Accepted>(command).acceptance;
  Acceptance expected;
  // A default Generation is the first one, with value 1. A change from here leads to 2.
  expected.generation = Generation();
  expected.http_status = 202;
  expected.workspace_id = spec.id;
  expected.operation_id = command.operation_id;
  EXPECT_EQ(accepted, expected);

  auto record = workspace(spec.id);
  EXPECT_EQ(record.spec, spec);
  EXPECT_EQ(record.binding, command.binding);
  EXPECT_EQ(record.desired_state, Desired::Running);
  EXPECT_EQ(record.generation, Generation());
  // Nothing has worked on the Workspace yet, so it has no observation, although it is already
  // wanted running.
  EXPECT_FALSE(record.observation);
  EXPECT_EQ(record.allocation, Allocation::Unrequested);
  EXPECT_EQ(record.created_ms, 1234);
  EXPECT_EQ(record.updated_ms, 1234);

  // The work item and the operation are separate rows tied together by the operation id and the
  // generation. Both start out pending, and both carry the command's time of 1234, not a clock
  // reading.
  EXPECT_EQ(work(spec.id), (WorkRecord{spec.id, Generation(), WorkState::Pending, std::nullopt, std::nullopt, 0, 1234,
                                       command.operation_id}));
  EXPECT_EQ(operation(command.operation_id),
            (OperationRecord{command.operation_id, spec.id, Generation(), OperationState::Pending, std::nullopt,
                             std::nullopt, 1234, 1234}));
  // The replay is compared with the separately written expected answer, so the stored answer has
  // to be right and not just equal to the reply.
  EXPECT_EQ(replayed(command.key), expected);
}

TEST_F(WorkspaceCommands, AWorkspaceTakesItsProjectsSource) {
  auto url = git_source("https://example.test/a.git");
  auto other_url = git_source("https://example.test/b.git");
  // Each variant is a copy of the first source with one part changed, so a mismatch can be traced
  // to that part.
  auto tag = url;
  tag->git.reference = core::GitReference::tag("main");
  auto hosted = url;
  hosted->git.provider = core::GitProvider{core::GitProvider::Kind::GitHub, ""};
  struct Case {
    const char* name;
    std::optional<core::ProjectSource> project;
    std::optional<core::ProjectSource> workspace;
    bool accepted;
  };
  // The two sources must agree completely, and having none counts as a value. A Workspace can
  // neither add a source that its project lacks nor leave out one that the project has.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, true},
      {"both equal", url, url, true},
      {"workspace only", std::nullopt, url, false},
      {"project only", url, std::nullopt, false},
      {"other repository", url, other_url, false},
      {"other reference", url, tag, false},
      {"other provider", url, hosted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto project = create_project(c.project);
    auto command = create_command(spec_for(project, c.workspace));
    if (c.accepted) {
      ok<Reply::Accepted>(command);
      // The Workspace keeps the source in its own record, so it is read back from there and not
      // from the project.
      EXPECT_EQ(workspace(command.spec.id).spec.source, c.workspace);
    } else {
      EXPECT_EQ(error(command), RepositoryError(Kind::SourceMismatch));
      // The mismatch is found without leaving a Workspace row behind.
      EXPECT_EQ(count("workspaces", "id=" + literal(command.spec.id.to_string())), 0);
    }
  }
}

TEST_F(WorkspaceCommands, CreatingAWorkspaceRefusesBadRequests) {
  auto project = create_project();
  // The change function gets a valid command and spoils one field of it. The lambdas capture
  // nothing, which lets them convert to a plain function pointer.
  struct Case {
    const char* name;
    void (*change)(Command::CreateWorkspace&);
    RepositoryError expected;
  };
  const Case cases[] = {
      {"unknown project", [](Command::CreateWorkspace& c) { c.spec.project_id = core::ProjectId::generate(); },
       Kind::NotFound},
      {"unknown credential", [](Command::CreateWorkspace& c) { c.binding.credential_id = CredentialId::generate(); },
       Kind::NotFound},
      {"nil operation", [](Command::CreateWorkspace& c) { c.operation_id = OperationId(); },
       RepositoryError::invalid_request("id")},
      {"negative time", [](Command::CreateWorkspace& c) { c.now_ms = -1; },
       RepositoryError::invalid_request("timestamp")},
      {"blank name", [](Command::CreateWorkspace& c) { c.spec.name = " \t"; },
       RepositoryError::invalid_request("name")},
      {"no keys", [](Command::CreateWorkspace& c) { c.spec.user_keys.clear(); },
       RepositoryError::invalid_request("SSH keys")},
      {"binding digest in upper case",
       [](Command::CreateWorkspace& c) { c.binding.request_sha256 = std::string(64, 'A'); },
       RepositoryError::invalid_request("digest")},
      {"binding configuration not an object",
       [](Command::CreateWorkspace& c) { c.binding.config = platform::json::Value(std::string("x")); },
       RepositoryError::invalid_request("runtime binding")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = create_command(spec_for(project));
    c.change(command);
    EXPECT_EQ(error(command), c.expected);
    // The whole table is counted, which works because no case in the loop may succeed. The
    // conflict check needs an existing Workspace and so has to come after the loop.
    EXPECT_EQ(count("workspaces"), 0);
    EXPECT_EQ(count("idempotency", "key=" + literal(command.key.id.to_string())), 0);
  }

  // An existing Workspace id is a conflict.
  auto command = create_command(spec_for(project));
  ok<Reply::Accepted>(command);
  // The spec is reused while the key and the operation id are new, so the Workspace id is the one
  // thing that can conflict. With the old key this would be a replay.
  auto again = create_command(command.spec);
  EXPECT_EQ(error(again), RepositoryError(Kind::Conflict));
}

TEST_F(WorkspaceCommands, ListingWorkspaces) {
  auto project = create_project();
  // The ids are added out of order, so the sorted lists below cannot come from the insertion
  // order.
  for (int n : {3, 1, 2, 4}) add_workspace(project, numbered<core::WorkspaceId>(n));
  add_workspace(create_project());  // another project's
  // Asking for the deletion is enough to drop Workspace 2 from the normal list. Nothing has
  // carried the deletion out at this point.
  ok<Reply::Accepted>(set_desired(numbered<core::WorkspaceId>(2), Desired::Deleted));

  auto ids = [&](std::uint16_t limit, std::optional<core::WorkspaceId> after, bool include_deleted) {
    std::vector<int> out;
    auto listed = ok<Reply::Workspaces>(Command::ListWorkspaces{project, limit, after, include_deleted});
    for (const auto& w : listed.workspaces) {
      for (int n = 1; n <= 4; ++n) {
        if (w.spec.id == numbered<core::WorkspaceId>(n)) out.push_back(n);
      }
    }
    // The loop above skips ids it does not know. Comparing the sizes makes a Workspace of the
    // other project show up as a failure instead of being passed over.
    EXPECT_EQ(out.size(), listed.workspaces.size());
    return out;
  };
  EXPECT_EQ(ids(100, std::nullopt, false), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(ids(100, std::nullopt, true), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ids(2, numbered<core::WorkspaceId>(1), true), (std::vector<int>{2, 3}));
  // The deleted ones are left out before the limit is applied. Otherwise the single place after
  // Workspace 1 would go to Workspace 2 and the page would be empty.
  EXPECT_EQ(ids(1, numbered<core::WorkspaceId>(1), false), (std::vector<int>{3}));

  EXPECT_EQ(error(Command::ListWorkspaces{project, 0, std::nullopt, false}),
            RepositoryError::invalid_request("page limit"));
  EXPECT_EQ(error(Command::ListWorkspaces{project, 101, std::nullopt, false}),
            RepositoryError::invalid_request("page limit"));
  EXPECT_EQ(error(Command::ListWorkspaces{project, 1, core::WorkspaceId(), false}),
            RepositoryError::invalid_request("id"));
  // A nil project id is a bad request, while a well-formed id that belongs to no project is
  // NotFound.
  EXPECT_EQ(error(Command::ListWorkspaces{core::ProjectId(), 1, std::nullopt, false}),
            RepositoryError::invalid_request("id"));
  EXPECT_EQ(error(Command::ListWorkspaces{core::ProjectId::generate(), 1, std::nullopt, false}),
            RepositoryError(Kind::NotFound));
}

// The decision of SetWorkspaceDesired from the current and requested desired
// state, the retry flag and the work item's state; once with room in the
// queues and once with all 64 places taken.
TEST_F(WorkspaceCommands, SetWorkspaceDesiredDecisionTable) {
  // The two kinds of change differ in whether the item already holds a place in the queues. The
  // two no-ops differ in their status: 202 while work is still under way and 200 when nothing is
  // left to do. The last three are refusals.
  enum class Outcome { Change, ChangeNeedingRoom, NoOp202, NoOp200, RetryRequired, RetryIntent, DeletedError };
  struct Case {
    Desired current;
    WorkState item;
    Desired requested;
    bool retry;
    Outcome outcome;
    bool observed_deleted = false;
  };
  using O = Outcome;
  using W = WorkState;
  // As an example, a Workspace wanted Running whose item has failed gives RetryRequired when asked
  // to run again without the flag. With the flag it becomes a change that needs a free place,
  // since a failed item holds none. The flag is meant for repeating the same state, so together
  // with another state it is refused.
  const Case cases[] = {
      // another state
      {Desired::Running, W::Pending, Desired::Stopped, false, O::Change},
      {Desired::Running, W::Running, Desired::Stopped, false, O::Change},
      {Desired::Running, W::Idle, Desired::Stopped, false, O::ChangeNeedingRoom},
      {Desired::Running, W::Failed, Desired::Deleted, false, O::ChangeNeedingRoom},
      {Desired::Stopped, W::Idle, Desired::Running, false, O::ChangeNeedingRoom},
      {Desired::Running, W::Idle, Desired::Stopped, true, O::RetryIntent},
      {Desired::Deleted, W::Idle, Desired::Running, false, O::DeletedError},
      {Desired::Deleted, W::Pending, Desired::Stopped, true, O::DeletedError},
      // the same state
      {Desired::Running, W::Pending, Desired::Running, false, O::NoOp202},
      {Desired::Running, W::Running, Desired::Running, false, O::NoOp202},
      {Desired::Running, W::Idle, Desired::Running, false, O::NoOp200},
      {Desired::Running, W::Failed, Desired::Running, false, O::RetryRequired},
      {Desired::Deleted, W::Failed, Desired::Deleted, false, O::RetryRequired},
      {Desired::Running, W::Pending, Desired::Running, true, O::Change},
      {Desired::Running, W::Running, Desired::Running, true, O::Change},
      {Desired::Running, W::Idle, Desired::Running, true, O::NoOp200},
      {Desired::Running, W::Failed, Desired::Running, true, O::ChangeNeedingRoom},
      {Desired::Stopped, W::Failed, Desired::Stopped, true, O::ChangeNeedingRoom},
      // observed Deleted: nothing more to do, whatever the item says
      {Desired::Deleted, W::Idle, Desired::Deleted, false, O::NoOp200, true},
      {Desired::Deleted, W::Failed, Desired::Deleted, false, O::NoOp200, true},
      {Desired::Deleted, W::Failed, Desired::Deleted, true, O::NoOp200, true},
      {Desired::Deleted, W::Idle, Desired::Running, false, O::DeletedError, true},
  };
  // Both arrays are indexed by the value of WorkState, so their order must follow the enum:
  // Pending, Running, Idle, Failed. An idle item goes with an operation that succeeded.
  const char* const item_text[] = {"pending", "running", "idle", "failed"};
  const char* const operation_text[] = {"pending", "running", "succeeded", "failed"};

  for (bool full : {false, true}) {
    for (const auto& c : cases) {
      // The filler items of the previous case are removed first, or creating the next Workspace
      // would find the queues full.
      sql("DELETE FROM managed_service_work");
      SCOPED_TRACE(std::string(full ? "full queues: " : "") + std::string(platform::json::name_of(c.current)) + " " +
                   item_text[static_cast<int>(c.item)] + " -> " + std::string(platform::json::name_of(c.requested)) +
                   (c.retry ? " retry" : "") + (c.observed_deleted ? " observed Deleted" : ""));
      auto ws = add_workspace(create_project());
      const std::string id = literal(ws.to_string());
      // This is the operation of the creation. A no-op has to answer with it, and a change has to
      // supersede it if it is still open.
      const auto first_operation = *work(ws).operation_id;
      // The state is set by SQL and not by a command, so the Workspace stays at generation 1 and
      // each case starts from the same point.
      sql(std::string("UPDATE workspaces SET desired_state='") + std::string(platform::json::name_of(c.current)) +
          "' WHERE id=" + id);
      if (c.observed_deleted) {
        sql("UPDATE workspaces SET observed_state='Deleted',observed_generation=1,observed_ms=1500,observed_epoch=" +
            fresh_id() + " WHERE id=" + id);
      }
      // A running item belongs to an attempt and so carries an attempt epoch and id. In the other
      // states both are NULL.
      sql(std::string("UPDATE work_items SET state='") + item_text[static_cast<int>(c.item)] +
          "',attempt_epoch=" + (c.item == W::Running ? fresh_id() : "NULL") +
          ",attempt_id=" + (c.item == W::Running ? fresh_id() : "NULL") + " WHERE workspace_id=" + id);
      // The operation is brought in line with the item, as its final state is checked after a
      // change.
      sql(std::string("UPDATE operations SET state='") + operation_text[static_cast<int>(c.item)] +
          "' WHERE workspace_id=" + id);
      // Items that earlier cases left active count as well, so the number of fillers is worked out
      // each time. This comes after the item got its state: a pending or running item is one of
      // the 64, while an idle or failed one faces 64 others.
      if (full) plant_queue_items(0, 0, static_cast<int>(64 - active_items()));

      // Both records are kept for the comparison at the end of the loop, where a refusal or a
      // no-op must have left them as they were.
      auto before = workspace(ws);
      auto item_before = work(ws);
      auto command = set_desired(ws, c.requested, c.retry);
      // The reply is taken as it comes, since the same call may succeed or fail depending on the
      // case.
      auto reply = exec(command);

      auto outcome = c.outcome;
      // With full queues this kind of change turns into a refusal, and the case goes on to the
      // checks that nothing was written.
      if (full && outcome == O::ChangeNeedingRoom) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), RepositoryError(Kind::QueueFull));
      } else if (outcome == O::Change || outcome == O::ChangeNeedingRoom) {
        ASSERT_TRUE(reply) << reply.error().message();
        Acceptance expected;
        expected.generation = *Generation::create(2);
        expected.http_status = 202;
        expected.workspace_id = ws;
        expected.operation_id = command.operation_id;
        EXPECT_EQ(reply->get<Reply::Accepted>()->acceptance, expected);
        auto after = workspace(ws);
        EXPECT_EQ(after.desired_state, c.requested);
        EXPECT_EQ(after.generation.value(), 2);
        EXPECT_EQ(after.updated_ms, 3000);
        // The item is pending again under the new generation and operation. Its attempt fields are
        // empty even if it was running before, so the old attempt no longer owns it.
        EXPECT_EQ(work(ws), (WorkRecord{ws, *Generation::create(2), W::Pending, std::nullopt, std::nullopt, 0, 3000,
                                        command.operation_id}));
        EXPECT_EQ(operation(command.operation_id).state, OperationState::Pending);
        EXPECT_EQ(operation(command.operation_id).generation.value(), 2);
        // An operation that was still open is superseded by the new one. One that had already
        // succeeded or failed keeps its result.
        const bool was_open = c.item == W::Pending || c.item == W::Running;
        EXPECT_EQ(operation(first_operation).state,
                  was_open ? OperationState::Superseded
                           : (c.item == W::Idle ? OperationState::Succeeded : OperationState::Failed));
        EXPECT_EQ(replayed(command.key), expected);
        // A change has altered the rows on purpose, so the checks for untouched rows at the end of
        // the loop are skipped.
        continue;
      } else if (outcome == O::NoOp200 || outcome == O::NoOp202) {
        ASSERT_TRUE(reply) << reply.error().message();
        Acceptance expected;
        // A no-op answers with the present generation, still 1, and with the operation that
        // brought the Workspace to its state, not with the id sent in the command.
        expected.generation = Generation();
        expected.http_status = outcome == O::NoOp202 ? 202 : 200;
        expected.workspace_id = ws;
        expected.operation_id = first_operation;
        EXPECT_EQ(reply->get<Reply::Accepted>()->acceptance, expected);
        // The answer is recorded although nothing changed, so a repeat gets the same one even
        // after the Workspace has moved on.
        EXPECT_EQ(replayed(command.key), expected);
      } else {
        ASSERT_FALSE(reply);
        const RepositoryError expected = outcome == O::RetryRequired ? RepositoryError(Kind::RetryRequired)
                                         : outcome == O::RetryIntent ? RepositoryError::invalid_request("retry intent")
                                                                     : RepositoryError(Kind::Deleted);
        EXPECT_EQ(reply.error(), expected);
        // Refusals are not recorded, so the client may send the request again under the same key.
        EXPECT_FALSE(replayed(command.key));
      }
      // Nothing changed but, for a no-op, the idempotency row.
      EXPECT_EQ(workspace(ws), before);
      EXPECT_EQ(work(ws), item_before);
      // The operation id sent with a refused or needless request is never stored.
      EXPECT_EQ(count("operations", "id=" + literal(command.operation_id.to_string())), 0);
    }
  }
}

TEST_F(WorkspaceCommands, SetWorkspaceDesiredChecksTheRequestFirst) {
  core::WorkspaceId ws;
  create_workspace(&ws);
  ok<Reply::Accepted>(set_desired(ws, Desired::Stopped));  // now generation 2

  // A stale generation conflicts even when nothing would change.
  EXPECT_EQ(error(set_desired(ws, Desired::Stopped, false, Generation())), RepositoryError(Kind::VersionConflict));
  // A generation ahead of the stored one is refused just like an old one. The two must be equal.
  EXPECT_EQ(error(set_desired(ws, Desired::Running, false, *Generation::create(3))),
            RepositoryError(Kind::VersionConflict));

  auto nil_operation = set_desired(ws, Desired::Running);
  nil_operation.operation_id = OperationId();
  // The first command still expects generation 1 while the Workspace is at 2, yet it is refused
  // for its nil id. The fields are therefore checked before the generation is compared.
  const std::pair<Command::SetWorkspaceDesired, RepositoryError> refused[] = {
      {nil_operation, RepositoryError::invalid_request("id")},
      {set_desired(ws, Desired::Running, false, *Generation::create(2), -1),
       RepositoryError::invalid_request("timestamp")},
  };
  for (const auto& [command, expected] : refused) {
    EXPECT_EQ(error(command), expected) << expected.message();
  }

  // The last generation cannot be followed.
  const std::string id = literal(ws.to_string());
  // Both rows get the new generation in one transaction, so they agree once it commits. The link
  // to the operation is cleared, because the operation rows stay at their old generations.
  sql("BEGIN; UPDATE workspaces SET generation=9007199254740991 WHERE id=" + id +
      "; UPDATE work_items SET generation=9007199254740991,operation_id=NULL WHERE workspace_id=" + id + "; COMMIT");
  // The expected generation equals the stored one, so there is no version conflict. The request
  // fails because no number follows the highest one.
  EXPECT_EQ(error(set_desired(ws, Desired::Running, false, *Generation::create(Generation::max))),
            RepositoryError::invalid_request("generation"));
}

TEST_F(WorkspaceCommands, StoppingAReadyWorkspaceWithdrawsItsAccess) {
  struct Case {
    Desired requested;
    Phase shown;
  };
  // Both requests end a Ready Workspace's use, but the phase shown in the meantime differs:
  // Stopping for one and Deleting for the other.
  for (const auto& c : {Case{Desired::Stopped, Phase::Stopping}, Case{Desired::Deleted, Phase::Deleting}}) {
    SCOPED_TRACE(platform::json::name_of(c.requested));
    core::WorkspaceId ws;
    create_workspace(&ws);
    // The order matters: the Workspace has to exist before the epoch starts and its work is
    // carried through to Ready.
    start_epoch();
    make_ready();
    // Without a Ready Workspace there would be no access to withdraw, and the later checks would
    // pass for the wrong reason.
    ASSERT_EQ(workspace(ws).observed_state(), Phase::Ready);

    auto stop = set_desired(ws, c.requested, false, Generation(), 4000);
    auto accepted = ok<Reply::Accepted>(stop).acceptance;
    EXPECT_EQ(accepted.http_status, 202);
    EXPECT_EQ(accepted.generation->value(), 2);
    auto record = workspace(ws);
    ASSERT_TRUE(record.observation);
    // The new phase is shown as soon as the request is accepted, before any work on it has been
    // done.
    EXPECT_EQ(record.observation->phase, c.shown);
    EXPECT_FALSE(record.observation->access);
    EXPECT_FALSE(record.observation->capabilities);
    // The observation still belongs to generation 1 while the Workspace is at 2, because nothing
    // has been observed for the new request yet.
    EXPECT_EQ(record.observation->generation, Generation());
    // The allocation stays confirmed, since accepting the request does not yet give anything back.
    EXPECT_EQ(record.allocation, Allocation::Confirmed);

    // Asked again while the work is pending: a no-op that still says 202.
    auto again = ok<Reply::Accepted>(set_desired(ws, c.requested, false, *Generation::create(2))).acceptance;
    EXPECT_EQ(again.http_status, 202);
    EXPECT_EQ(again.generation->value(), 2);
    // The answer names the operation of the first request, which is the one still under way.
    EXPECT_EQ(again.operation_id, stop.operation_id);
  }
}

TEST_F(WorkspaceCommands, ARunningWorkspaceKeepsItsAccessWhenAskedToRunAgain) {
  core::WorkspaceId ws;
  create_workspace(&ws);
  start_epoch();
  make_ready();
  // A retry of a Ready Workspace whose item was failed keeps it shown Ready.
  sql("UPDATE work_items SET state='failed' WHERE workspace_id=" + literal(ws.to_string()));
  // The retry flag is needed here, because a failed item with an unchanged state is otherwise
  // refused with RetryRequired. The retry counts as a change and raises the generation from 1 to
  // 2.
  auto accepted = ok<Reply::Accepted>(set_desired(ws, Desired::Running, true)).acceptance;
  EXPECT_EQ(accepted.generation->value(), 2);
  auto record = workspace(ws);
  EXPECT_EQ(record.observed_state(), Phase::Ready);
  // Access is withdrawn when the Workspace is to stop or be deleted, not whenever the generation
  // moves, so users are not cut off by a retry.
  EXPECT_TRUE(record.observation->access);
}

}  // namespace
}  // namespace calderix::testing

/*
 * Drives the store's volume deletions through service commands and checks the replies, the
 * operation records and the work rows behind them. A deletion is an operation with a work row
 * beside it: creation leaves the work pending, a claim takes it, and a completion, a failure or
 * the recovery moves both on. The tests first cover what creation refuses and how it replays, then
 * the queue, recovery and damaged rows. Volumes need no setup of their own: a generated id is
 * enough, and only Deployments or Services that name it make it count as used. Times are passed in
 * as numbers, so due and update times can be compared exactly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/deployment_fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using core::DeploymentDesiredState;
using ErrorKind = RepositoryError::Kind;

RepositoryError invalid(std::string_view label) { return RepositoryError::invalid_request(label); }
RepositoryError corrupt(std::string_view label) { return RepositoryError::corrupt(label); }

// The id as a finished SQL text literal, since the raw statements below are built by joining
// strings.
std::string quoted(const OperationId& id) { return "'" + id.to_string() + "'"; }

class VolumeTest : public DeploymentTest {
 protected:
  // Creates a Deployment of `project` that mounts `volume` and, when given,
  // binds `service`.
  DeploymentRecord mount(core::ProjectId project, core::VolumeId volume,
                         std::optional<core::ServiceId> service = std::nullopt) {
    // The Deployment goes in through its create command, and the record returned is the one read
    // back from the store, not the intent that was sent.
    auto d = intent(project);
    d.config.volumes = {core::DeploymentVolume{volume, "/data", false}};
    if (service) d.config.services = {core::DeploymentServiceBinding{*service, "DATABASE_URL"}};
    ok<Reply::Accepted>(Command::CreateDeployment{deployment_key(), d, OperationId::generate()});
    return deployment(d.id);
  }

  // Without `retry_at` the failure is final. The default `now` of 2500 is what later checks expect
  // as the operation's update time.
  void fail_volume(OperationId id, std::optional<std::int64_t> retry_at, std::string code = "volume_busy",
                   std::int64_t now = 2500) {
    ok<Reply::Done>(Command::FailVolumeDeletion{retry_at, Failure{std::move(code)}, id, now});
  }
};

TEST_F(VolumeTest, CreateRefusesWhatIsNotAFreshIntent) {
  auto project = create_project();
  struct Case {
    const char* name;
    // Gets the record and the key by reference, as either may be the part a case spoils.
    std::function<void(VolumeOperationRecord&, ReplayKey&)> edit;
    RepositoryError expected;
  };
  // A bad single field is named by its own label, while values that are well formed but unfit for
  // a new deletion share "volume deletion intent". "updated before created" relies on a creation
  // time of at least 1: from 0 the update would be -1 and be refused as a timestamp instead. An
  // unknown project is a valid intent, so it answers NotFound.
  const std::vector<Case> cases = {
      {"nil key", [](auto&, auto& k) { k.id = platform::Uuid(); }, invalid("id")},
      {"scope too long", [](auto&, auto& k) { k.scope = std::string(257, 'a'); }, invalid("scope")},
      {"nil operation", [](auto& r, auto&) { r.id = {}; }, invalid("id")},
      {"nil project", [](auto& r, auto&) { r.project_id = {}; }, invalid("id")},
      {"nil volume", [](auto& r, auto&) { r.volume_id = {}; }, invalid("id")},
      {"negative creation", [](auto& r, auto&) { r.created_ms = -1; }, invalid("timestamp")},
      {"negative update", [](auto& r, auto&) { r.updated_ms = -1; }, invalid("timestamp")},
      {"running", [](auto& r, auto&) { r.state = OperationState::Running; }, invalid("volume deletion intent")},
      {"with a failure", [](auto& r, auto&) { r.failure = Failure{"x"}; }, invalid("volume deletion intent")},
      {"updated before created", [](auto& r, auto&) { r.updated_ms = r.created_ms - 1; },
       invalid("volume deletion intent")},
      {"runtime document an array", [](auto& r, auto&) { r.runtime = platform::json::Array{}; },
       invalid("volume deletion intent")},
      {"unknown project", [](auto& r, auto&) { r.project_id = core::ProjectId::generate(); },
       RepositoryError(ErrorKind::NotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that one case's edit cannot cause the next one's refusal.
    auto record = volume_intent(project, core::VolumeId::generate());
    auto key = volume_key();
    c.edit(record, key);
    EXPECT_EQ(error_of(delete_volume(record, key)), c.expected);
  }
  // A refusal leaves no trace in any of the three tables, so its key is not used up either.
  EXPECT_EQ(count("volume_delete_operations"), 0);
  EXPECT_EQ(count("volume_delete_work"), 0);
  EXPECT_EQ(count("volume_delete_idempotency"), 0);
}

TEST_F(VolumeTest, CreateRecordsTheIntentWithItsWork) {
  auto project = create_project();
  // The creation time 1234 comes back below as the due time: the first attempt is due from the
  // moment the deletion is created.
  auto record = volume_intent(project, core::VolumeId::generate(), 1234);
  record.runtime = platform::json::Object{{"socket", platform::json::Value(std::string("/run/docker.sock"))}};
  auto accepted = ok<Reply::Accepted>(Command::CreateVolumeDeletion{volume_key(), record}).acceptance;
  // Fields not set here keep their defaults, so the comparison also shows that the reply fills in
  // nothing else.
  Acceptance expected;
  expected.http_status = 202;
  expected.project_id = project;
  expected.volume_id = record.volume_id;
  expected.operation_id = record.id;
  EXPECT_EQ(accepted, expected);
  // Compares the whole record, so the runtime document must survive being stored and read back.
  EXPECT_EQ(volume_operation(record.id), record);
  EXPECT_EQ(volume_work_state(record.id), "pending");
  EXPECT_EQ(volume_attempts(record.id), 0);
  EXPECT_EQ(volume_due(record.id), 1234);
}

// The two kinds of user let go at different points. A Deployment holds its volume until it is
// desired Deleted, even if it is not gone yet. A Service holds its data volume until it is
// observed Deleted, and beyond that while a Deployment not desired Deleted still binds it. Users
// in other projects do not count.
TEST_F(VolumeTest, CreateRefusesAVolumeThatIsStillInUse) {
  struct Case {
    const char* name;
    // Prepares the project; answers the project whose volume is deleted.
    std::function<core::ProjectId(core::VolumeId)> setup;
    // True expects a Conflict and no new operation row, false an accepted deletion.
    bool in_use;
  };
  const std::vector<Case> cases = {
      {"mounted by a running Deployment",
       [this](core::VolumeId v) {
         auto project = source_project();
         mount(project, v);
         return project;
       },
       true},
      {"mounted by a stopped Deployment",
       [this](core::VolumeId v) {
         auto project = source_project();
         EXPECT_TRUE(set(mount(project, v).id, DeploymentDesiredState::Stopped));
         return project;
       },
       true},
      {"mounted by a Deployment desired Deleted but not yet deleted",
       [this](core::VolumeId v) {
         auto project = source_project();
         // Only the desired state is changed; nothing here carries the Deployment's deletion out.
         EXPECT_TRUE(set(mount(project, v).id, DeploymentDesiredState::Deleted));
         return project;
       },
       false},
      {"mounted by a Deployment of another project",
       [this](core::VolumeId v) {
         mount(source_project(), v);
         return source_project();
       },
       false},
      {"data volume of a running Service",
       [this](core::VolumeId v) {
         auto project = source_project();
         plant_service(project, v);
         return project;
       },
       true},
      {"data volume of a Service desired Deleted and still deleting",
       [this](core::VolumeId v) {
         auto project = source_project();
         // The last two arguments are the desired and the observed state. They differ here, and it
         // is the observed one that keeps the volume in use.
         plant_service(project, v, "Deleted", "Deleting");
         return project;
       },
       true},
      {"data volume of a deleted Service",
       [this](core::VolumeId v) {
         auto project = source_project();
         plant_service(project, v, "Deleted", "Deleted");
         return project;
       },
       false},
      {"data volume of a deleted Service that a Deployment still binds",
       [this](core::VolumeId v) {
         auto project = source_project();
         auto service = plant_service(project, v);
         // The Deployment mounts some other volume, so only its binding to the Service can keep
         // `v` in use.
         mount(project, core::VolumeId::generate(), service);
         // Marked deleted by SQL after the mount, so the binding is made while the Service still
         // exists.
         sql("UPDATE managed_services SET desired_state='Deleted',observed_state='Deleted' WHERE id='" +
             service.to_string() + "'");
         return project;
       },
       true},
      {"data volume of a deleted Service whose Deployment is desired Deleted",
       [this](core::VolumeId v) {
         auto project = source_project();
         auto service = plant_service(project, v);
         EXPECT_TRUE(set(mount(project, core::VolumeId::generate(), service).id, DeploymentDesiredState::Deleted));
         sql("UPDATE managed_services SET desired_state='Deleted',observed_state='Deleted' WHERE id='" +
             service.to_string() + "'");
         return project;
       },
       false},
      {"data volume of another project's Service",
       [this](core::VolumeId v) {
         // The Service sits in one new project and the deletion is asked for in another, with the
         // same volume id.
         plant_service(create_project(), v);
         return create_project();
       },
       false},
      {"volume of a deleted project",
       [this](core::VolumeId) {
         auto project = create_project();
         // A project deleted before is still known, so its volume can be deleted, unlike that of a
         // project that never existed, which is NotFound.
         ok<Reply::Accepted>(Command::DeleteProject{replay_key("DELETE /v1/projects/x"), project, 1500});
         return project;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto volume = core::VolumeId::generate();
    auto project = c.setup(volume);
    // Taken after the setup and compared with later, not with zero, because accepted cases leave
    // their operations in the shared database.
    auto before = count("volume_delete_operations");
    auto reply = delete_volume(volume_intent(project, volume));
    if (c.in_use) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), RepositoryError(ErrorKind::Conflict));
      EXPECT_EQ(count("volume_delete_operations"), before);
    } else {
      EXPECT_TRUE(reply) << reply.error().message();
    }
  }
}

// An unfinished deletion blocks another for the same project and volume; success and final failure
// both free it.
TEST_F(VolumeTest, OneActiveDeletionPerVolume) {
  auto project = create_project();
  auto volume = core::VolumeId::generate();
  auto first = volume_intent(project, volume);
  ASSERT_TRUE(delete_volume(first));
  EXPECT_EQ(error_of(delete_volume(volume_intent(project, volume))), RepositoryError(ErrorKind::Conflict));
  EXPECT_EQ(count("volume_delete_work"), 1);
  // The same volume in another project is another volume.
  EXPECT_TRUE(delete_volume(volume_intent(create_project(), volume)));

  // Neither this completion nor the failure below follows a claim: both are accepted for work that
  // is still pending.
  ok<Reply::Done>(Command::CompleteVolumeDeletion{first.id, 2000});
  auto second = volume_intent(project, volume);
  ASSERT_TRUE(delete_volume(second));
  fail_volume(second.id, std::nullopt);
  EXPECT_TRUE(delete_volume(volume_intent(project, volume)));
}

TEST_F(VolumeTest, CreateReplaysItsFirstAnswer) {
  auto project = create_project();
  auto record = volume_intent(project, core::VolumeId::generate());
  auto key = volume_key("{\"volume\":1}");
  auto first = ok<Reply::Accepted>(Command::CreateVolumeDeletion{key, record}).acceptance;
  EXPECT_EQ(first.generation, std::nullopt);
  // Finished before the replay, so the repeated request must answer from what was stored and must
  // not start the deletion again.
  ok<Reply::Done>(Command::CompleteVolumeDeletion{record.id, 2000});

  // Another operation and volume under the same key: the answer is still the first one, and the
  // count of 1 shows that the new record was dropped.
  auto again = volume_intent(project, core::VolumeId::generate());
  EXPECT_EQ(ok<Reply::Accepted>(Command::CreateVolumeDeletion{key, again}).acceptance, first);
  EXPECT_EQ(count("volume_delete_operations"), 1);
  EXPECT_EQ(volume_operation(record.id).state, OperationState::Succeeded);

  // The same key with the digest of another body is a conflict, not a replay.
  key.digest = platform::crypto::sha256_hex("{\"volume\":2}");
  EXPECT_EQ(error_of(delete_volume(again, key)), RepositoryError(ErrorKind::IdempotencyConflict));
}

// --- the work queue ---------------------------------------------------------------

TEST_F(VolumeTest, ALateCompletionWinsOverAFinalFailure) {
  auto id = add_volume_deletion();
  ASSERT_TRUE(claim_volume());
  fail_volume(id, std::nullopt);
  ASSERT_EQ(volume_work_state(id), "failed");

  // The last outcome recorded wins.
  ok<Reply::Done>(Command::CompleteVolumeDeletion{id, 9000});
  // Completion clears the recorded failure as well as changing the state, and the work goes from
  // failed to idle.
  auto op = volume_operation(id);
  EXPECT_EQ(op.state, OperationState::Succeeded);
  EXPECT_EQ(op.failure, std::nullopt);
  EXPECT_EQ(op.updated_ms, 9000);
  EXPECT_EQ(volume_work_state(id), "idle");
}

TEST_F(VolumeTest, FailWithoutRetryTimeIsFinalAndANegativeOneIsRefused) {
  auto id = add_volume_deletion();
  ASSERT_TRUE(claim_volume());
  // The refusal is a Conflict and leaves the operation Running, so the same claim can still be
  // failed properly below.
  EXPECT_EQ(error(Command::FailVolumeDeletion{-1, Failure{"volume_busy"}, id, 2500}),
            RepositoryError(ErrorKind::Conflict));
  EXPECT_EQ(volume_operation(id).state, OperationState::Running);

  fail_volume(id, std::nullopt, "volume_busy", 2500);
  EXPECT_EQ(volume_operation(id).state, OperationState::Failed);
  EXPECT_EQ(volume_work_state(id), "failed");
  // With no retry time given, the due time becomes the time of the failure.
  EXPECT_EQ(volume_due(id), 2500);
}

// Each deletion is claimed before the next is added, so every claim has just one pending row to
// take. The attempts and due times are then set by SQL to reach states that would otherwise take
// many rounds.
TEST_F(VolumeTest, RecoveryRequeuesInterruptedDeletionsAndFailsOnlyExhaustedOnes) {
  auto project = create_project();
  auto interrupted = add_volume_deletion(project, 1000);
  ASSERT_TRUE(claim_volume(1000));
  sql("UPDATE volume_delete_work SET attempts=2 WHERE operation_id=" + quoted(interrupted));
  auto ahead = add_volume_deletion(project, 1000);
  ASSERT_TRUE(claim_volume(1000));
  sql("UPDATE volume_delete_work SET next_attempt_ms=9000 WHERE operation_id=" + quoted(ahead));
  auto exhausted = add_volume_deletion(project, 1000);
  ASSERT_TRUE(claim_volume(1000));
  sql("UPDATE volume_delete_work SET attempts=8 WHERE operation_id=" + quoted(exhausted));
  auto failed_before = add_volume_deletion(project, 1000);
  ASSERT_TRUE(claim_volume(1000));
  fail_volume(failed_before, std::nullopt, "volume_busy");
  auto done = add_volume_deletion(project, 1000);
  ASSERT_TRUE(claim_volume(1000));
  ok<Reply::Done>(Command::CompleteVolumeDeletion{done, 2000});

  recover(5000);

  EXPECT_EQ(volume_work_state(interrupted), "pending");
  EXPECT_EQ(volume_attempts(interrupted), 2);
  // Recovery keeps a due time already past and pulls a later one back to its own time: 1000 stays
  // 1000, while 9000 becomes 5000. Attempts are kept too, so restarts do not reset the count
  // towards giving up.
  EXPECT_EQ(volume_due(interrupted), 1000);
  EXPECT_EQ(volume_work_state(ahead), "pending");
  EXPECT_EQ(volume_due(ahead), 5000);
  EXPECT_EQ(volume_work_state(exhausted), "failed");
  // With 8 attempts used the deletion is given up, where 2 were requeued, and the failure is
  // stamped with the recovery time.
  auto gave_up = volume_operation(exhausted);
  EXPECT_EQ(gave_up.state, OperationState::Failed);
  EXPECT_EQ(gave_up.failure, Failure{"retry_exhausted"});
  EXPECT_EQ(gave_up.updated_ms, 5000);
  // A deletion that had failed with a cause of its own keeps it.
  auto kept = volume_operation(failed_before);
  EXPECT_EQ(kept.failure, Failure{"volume_busy"});
  EXPECT_EQ(kept.updated_ms, 2500);
  EXPECT_EQ(volume_operation(done).state, OperationState::Succeeded);
  EXPECT_EQ(volume_work_state(done), "idle");

  // A second start finds nothing left to give up.
  recover(6000);
  // Whole records are compared, so even the update time must stay at 5000 and not move to 6000.
  EXPECT_EQ(volume_operation(exhausted), gave_up);
  EXPECT_EQ(volume_operation(failed_before), kept);
}

TEST_F(VolumeTest, CorruptOperationRowsAreReportedWithTheirLabel) {
  struct Case {
    // The SET part of an UPDATE, which damages one column of a row that was valid when stored.
    const char* assignments;
    RepositoryError expected;
  };
  // Ids must be in the exact stored form: upper case or missing dashes fail as "canonical UUID",
  // the nil id as "UUID". Enums are matched by case, and a failure document with a key beyond its
  // code is refused.
  const std::vector<Case> cases = {
      {"volume_id=upper(volume_id)", corrupt("canonical UUID")},
      {"project_id='00000000-0000-0000-0000-000000000000'", corrupt("UUID")},
      {"volume_id=replace(volume_id,'-','')", corrupt("canonical UUID")},
      {"runtime_json='x'", corrupt("JSON")},
      {"state='PENDING'", corrupt("enum")},
      {"state=''", corrupt("enum")},
      {"failure_json='{\"code\":\"a\",\"b\":1}'", corrupt("JSON")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignments);
    // A new operation for each case, so the damage of one does not hide that of the next.
    auto id = add_volume_deletion();
    unguarded(std::string("UPDATE volume_delete_operations SET ") + c.assignments + " WHERE id=" + quoted(id));
    EXPECT_EQ(error(Command::GetVolumeOperation{id}), c.expected);
  }
}

}  // namespace
}  // namespace calderix::testing

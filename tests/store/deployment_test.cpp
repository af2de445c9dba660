/*
 * Drives the store's Deployment commands through acceptance, reads, changes of desired state,
 * claims and outcomes of work, recovery after an interruption, shared capacity and the decoding of
 * damaged rows. The usual path is to create, claim, and then complete or fail with the claimed
 * record, whose generation ties the outcome to the request it answers. Results are read back
 * through commands and, for the work items, by direct SQL. Direct SQL also plants states that
 * commands would take many steps to reach or would refuse. Time is a plain number handed to the
 * commands, so due times can be compared exactly.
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
using core::DeploymentFailureKind;
using core::DeploymentState;
using ErrorKind = RepositoryError::Kind;
using StateKind = DeploymentState::Kind;

RepositoryError invalid(std::string_view label) { return RepositoryError::invalid_request(label); }
RepositoryError corrupt(std::string_view label) { return RepositoryError::corrupt(label); }

// Quoted for use as an SQL literal in the statements below.
std::string quoted(const core::DeploymentId& id) { return "'" + id.to_string() + "'"; }

// --- acceptance of a Deployment --------------------------------------------------

TEST_F(DeploymentTest, CreateRefusesWhatIsNotAnInitialIntent) {
  auto project = source_project();
  // `edit` spoils one aspect of an otherwise valid request, so the expected error can be traced to
  // that aspect. It takes the key and operation too, because they are checked as well.
  struct Case {
    const char* name;
    std::function<void(DeploymentRecord&, OperationId&, ReplayKey&)> edit;
    RepositoryError expected;
  };
  // Some cases pin the order of the checks. An update time of -1 is also earlier than the creation
  // at 1000, yet the answer is "timestamp", while 999 gives "initial deployment intent". The blank
  // name is set in both places, so that a difference between the two names cannot be the reason
  // for the refusal.
  const std::vector<Case> cases = {
      {"nil key", [](auto&, auto&, auto& k) { k.id = platform::Uuid(); }, invalid("id")},
      {"nil id", [](auto& d, auto&, auto&) { d.id = {}; }, invalid("id")},
      {"nil project", [](auto& d, auto&, auto&) { d.project_id = {}; }, invalid("id")},
      {"nil operation", [](auto&, auto& op, auto&) { op = {}; }, invalid("id")},
      {"negative creation", [](auto& d, auto&, auto&) { d.created_ms = -1; }, invalid("timestamp")},
      {"nil build", [](auto& d, auto&, auto&) { d.build_id = {}; }, invalid("id")},
      {"negative update", [](auto& d, auto&, auto&) { d.updated_ms = -1; }, invalid("timestamp")},
      {"blank name", [](auto& d, auto&, auto&) { d.name = d.config.name = "   "; }, invalid("name")},
      {"recipe outside the repository",
       [](auto& d, auto&, auto&) { d.build_spec.recipe.dockerfile = "/Dockerfile"; }, invalid("build spec")},
      {"no CPU", [](auto& d, auto&, auto&) { d.config.resources.cpu_millis = 0; }, invalid("deployment config")},
      {"generation 2", [](auto& d, auto&, auto&) { d.generation = *Generation::create(2); },
       invalid("initial deployment intent")},
      {"observed Building", [](auto& d, auto&, auto&) { d.observed_state = StateKind::Building; },
       invalid("initial deployment intent")},
      {"desired Stopped", [](auto& d, auto&, auto&) { d.desired_state = DeploymentDesiredState::Stopped; },
       invalid("initial deployment intent")},
      {"failure", [](auto& d, auto&, auto&) { d.failure = Failure{"build_failed"}; },
       invalid("initial deployment intent")},
      {"artifact", [](auto& d, auto&, auto&) { d.artifact = artifact_of(d); }, invalid("initial deployment intent")},
      {"configured name differs in case", [](auto& d, auto&, auto&) { d.config.name = "Web"; },
       invalid("initial deployment intent")},
      {"updated before created", [](auto& d, auto&, auto&) { d.updated_ms = d.created_ms - 1; },
       invalid("initial deployment intent")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = intent(project);
    auto operation = OperationId::generate();
    auto key = deployment_key();
    // The record, operation and key are made anew for each case, so no edit carries over into the
    // next one.
    c.edit(record, operation, key);
    EXPECT_EQ(error(Command::CreateDeployment{key, record, operation}), c.expected);
  }
  EXPECT_EQ(count("deployments"), 0);
  // A refused request does not use up its key: the client may correct the request and send it
  // again under the same one.
  EXPECT_EQ(count("deployment_idempotency"), 0);
}

TEST_F(DeploymentTest, CreateChecksTheProjectAndTheBoundServices) {
  struct Case {
    const char* name;
    std::function<DeploymentRecord()> make;
    std::optional<RepositoryError> expected;  // none: accepted
  };
  // A binding needs only the service identifier and the variable name; whether the service exists
  // and is usable is left for the command to find out.
  auto with_service = [this](core::ProjectId project, core::ServiceId service) {
    auto d = intent(project);
    d.config.services = {core::DeploymentServiceBinding{service, "DATABASE_URL"}};
    return d;
  };
  // `make` runs inside the loop, so each case plants its own project and service just before its
  // creation. The expected errors separate what is not there (NotFound) from what is there but
  // cannot be bound (Conflict).
  const std::vector<Case> cases = {
      {"unknown project", [] { return intent(core::ProjectId::generate()); }, RepositoryError(ErrorKind::NotFound)},
      {"deleted project",
       [this] {
         // The source is present, so the deletion at 1500 is the only thing that can refuse this
         // project.
         auto project = source_project();
         ok<Reply::Accepted>(Command::DeleteProject{replay_key("DELETE /v1/projects/x"), project, 1500});
         return intent(project);
       },
       RepositoryError(ErrorKind::NotFound)},
      {"project without source", [this] { return intent(create_project()); }, invalid("Git source required")},
      {"project on another reference",
       [this] {
         // The intent is built from the default source, so its reference no longer matches the one
         // its project now holds.
         auto source = git_source();
         source->git.reference = core::GitReference::tag("v1");
         return intent(create_project(source));
       },
       RepositoryError(ErrorKind::SourceMismatch)},
      {"unknown service", [&] { return with_service(source_project(), core::ServiceId::generate()); },
       RepositoryError(ErrorKind::NotFound)},
      {"service of another project",
       [&] {
         // The service itself is in order; only its project differs from that of the Deployment.
         auto service = plant_service(create_project(), core::VolumeId::generate());
         return with_service(source_project(), service);
       },
       RepositoryError(ErrorKind::Conflict)},
      {"service desired Deleted while still running",
       [&] {
         auto project = source_project();
         // The desired state alone rules the service out, although it is still observed Ready.
         return with_service(project, plant_service(project, core::VolumeId::generate(), "Deleted", "Ready"));
       },
       RepositoryError(ErrorKind::Conflict)},
      {"running service of the project",
       [&] {
         auto project = source_project();
         return with_service(project, plant_service(project, core::VolumeId::generate()));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = c.make();
    auto before = count("deployments");
    auto reply = create(record);
    if (c.expected) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.expected);
      // Compared with the count before the request, so the check holds wherever an accepted case
      // stands in the table.
      EXPECT_EQ(count("deployments"), before);
    } else {
      EXPECT_TRUE(reply) << reply.error().message();
    }
  }
}

TEST_F(DeploymentTest, CreateRecordsTheIntentWithItsOperationAndWork) {
  auto project = source_project();
  auto record = intent(project, "web", 1234);
  // A document with content, so that the comparison of whole records below also covers the stored
  // binding.
  record.binding.builder = platform::json::Object{{"builder", platform::json::Value(std::string("calderix"))}};
  auto operation = OperationId::generate();
  auto accepted = ok<Reply::Accepted>(Command::CreateDeployment{deployment_key(), record, operation}).acceptance;
  // A default Generation is the first one, 1; the first change of a Deployment moves it to 2.
  Acceptance expected;
  expected.generation = Generation();
  expected.http_status = 202;
  expected.deployment_id = record.id;
  expected.operation_id = operation;
  EXPECT_EQ(accepted, expected);

  auto stored = deployment(record.id);
  // The stored record must equal the request in every compared field; only the operation and the
  // action are added by the store.
  auto want = record;
  want.operation_id = operation;
  want.action = "Reconcile";
  EXPECT_EQ(stored, want);

  auto op = deployment_operation(operation);
  EXPECT_EQ(op.deployment_id, record.id);
  EXPECT_EQ(op.generation, Generation());
  EXPECT_EQ(op.state, OperationState::Pending);
  EXPECT_EQ(op.phase, "Reconcile");
  EXPECT_EQ(op.created_ms, 1234);
  EXPECT_EQ(work_state(record.id), "pending");
  EXPECT_EQ(work_attempt(record.id), 0);
  // Due at its creation time, so a claim at 1234 or later can take it at once.
  EXPECT_EQ(work_due(record.id), 1234);
}

TEST_F(DeploymentTest, CreateThatFailsAtALaterInsertLeavesNothing) {
  auto first = add_deployment();
  // A new Deployment identifier in the same project, so nothing but the reused operation
  // identifier can clash.
  auto record = intent(first.project_id);
  // The operation identifier is taken: the third insert fails.
  EXPECT_EQ(error_of(create(record, *first.operation_id)), RepositoryError(ErrorKind::Conflict));
  // The one row left is that of `first`: the Deployment and binding inserted before the failing
  // step are rolled back with it.
  EXPECT_EQ(count("deployments"), 1);
  EXPECT_EQ(count("deployment_bindings"), 1);
}

TEST_F(DeploymentTest, CreateReplaysAndRefusesAReusedKey) {
  auto project = source_project();
  auto record = intent(project);
  auto key = deployment_key("{\"name\":\"web\"}");
  auto first = ok<Reply::Accepted>(Command::CreateDeployment{key, record, OperationId::generate()}).acceptance;

  // Replayed unchanged, even with another record and full queues.
  fill_service_queue(64);
  // 64 planted items fill the capacity, and a new request would be refused as QueueFull. The
  // replay is looked up before capacity and before the new record is considered, so it still
  // answers.
  auto again = ok<Reply::Accepted>(Command::CreateDeployment{key, intent(project), OperationId::generate()});
  EXPECT_EQ(again.acceptance, first);
  EXPECT_EQ(count("deployments"), 1);
  EXPECT_EQ(count("deployment_operations"), 1);

  // Keeps the key identifier and scope and changes only the digest, as when a client reuses a key
  // for another body.
  auto other_digest = key;
  other_digest.digest = platform::crypto::sha256_hex("{\"name\":\"api\"}");
  EXPECT_EQ(error(Command::CreateDeployment{other_digest, intent(project), OperationId::generate()}),
            RepositoryError(ErrorKind::IdempotencyConflict));
  // The digest stays and the scope changes. The refusal comes from a different command, so
  // Deployments and volume deletions share one set of keys; it also comes ahead of QueueFull, as
  // the queues are still full.
  auto other_scope = key;
  other_scope.scope = "DELETE /v1/projects/x/volumes/y";
  EXPECT_EQ(error(Command::CreateVolumeDeletion{other_scope, volume_intent(project, core::VolumeId::generate())}),
            RepositoryError(ErrorKind::IdempotencyConflict));
}

// --- reads ------------------------------------------------------------------------

TEST_F(DeploymentTest, ListPagesByIdentifierAndHidesDeletedUnlessAsked) {
  auto project = source_project();
  // Numbered identifiers have a known order, which random ones would not, so the pages can be
  // written down as 1 to 5.
  for (int n = 1; n <= 5; ++n) add_deployment(project, numbered<core::DeploymentId>(n));
  add_deployment();  // another project's
  // Only the desired state is Deleted; no attempt has run yet. That is already enough to hide the
  // Deployment from a default listing.
  ASSERT_TRUE(set(numbered<core::DeploymentId>(3), DeploymentDesiredState::Deleted));

  // Turns a page into the numbers of its identifiers. A Deployment of another project matches no
  // number, and the size check then fails instead of letting it pass unseen.
  auto list = [&](std::uint16_t limit, std::optional<core::DeploymentId> after, bool deleted) {
    std::vector<int> ids;
    auto page = ok<Reply::Deployments>(Command::ListDeployments{project, limit, after, deleted});
    for (const auto& d : page.deployments) {
      for (int n = 1; n <= 5; ++n) {
        if (d.id == numbered<core::DeploymentId>(n)) ids.push_back(n);
      }
    }
    EXPECT_EQ(ids.size(), page.deployments.size());
    return ids;
  };
  EXPECT_EQ(list(2, std::nullopt, false), (std::vector<int>{1, 2}));
  // Deleted ones are left out before the limit is applied: after 2 the page skips 3 and still
  // holds two entries, 4 and 5, not just 4.
  EXPECT_EQ(list(2, numbered<core::DeploymentId>(2), false), (std::vector<int>{4, 5}));
  EXPECT_EQ(list(2, numbered<core::DeploymentId>(2), true), (std::vector<int>{3, 4}));
  EXPECT_EQ(list(100, std::nullopt, true), (std::vector<int>{1, 2, 3, 4, 5}));
  // A page after the last identifier is empty, not an error.
  EXPECT_EQ(list(1, numbered<core::DeploymentId>(5), true), (std::vector<int>{}));
  // An unknown project gives an empty listing, unlike a nil one, which is refused below.
  EXPECT_TRUE(ok<Reply::Deployments>(Command::ListDeployments{core::ProjectId::generate(), 10, std::nullopt, true})
                  .deployments.empty());

  // The limit runs from 1 to 100: 100 was accepted above, while 0 and 101 are refused and not
  // adjusted.
  EXPECT_EQ(error(Command::ListDeployments{project, 0, std::nullopt, false}), invalid("page limit"));
  EXPECT_EQ(error(Command::ListDeployments{project, 101, std::nullopt, false}), invalid("page limit"));
  EXPECT_EQ(error(Command::ListDeployments{core::ProjectId(), 10, std::nullopt, false}), invalid("id"));
  EXPECT_EQ(error(Command::ListDeployments{project, 10, core::DeploymentId(), false}), invalid("id"));
}

// --- changes of desired state -------------------------------------------------------

enum class ItemBefore { Pending, Idle, FailedItem, ObservedFailed };

// One row of the decision table: the state of the work before the request, the request, and what
// must follow. `error` excludes the fields after it; `observed` is read only when `change` is
// true.
struct DecisionCase {
  const char* name;
  ItemBefore item;
  const char* action;
  DeploymentDesiredState desired;
  std::optional<RepositoryError> error;
  // Whether a new generation with its own operation is made. When false, the answer points to the
  // operation already there.
  bool change = false;
  std::uint16_t status = 202;      // of the acceptance
  const char* observed = nullptr;  // stored observed state after a change
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DeploymentDecision : public DeploymentTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DeploymentDecision, FollowsTheDecisionRules) {
  const auto& c = GetParam();
  // Taken before the claim, yet usable for the outcomes below: claiming does not change the
  // generation, which is what they are matched by.
  auto d = add_deployment();
  switch (c.item) {
    case ItemBefore::Pending:
      break;
    case ItemBefore::Idle:
      ASSERT_TRUE(claim_deployment());
      ASSERT_TRUE(complete_deployment(d, StateKind::Running, artifact_of(d)));
      break;
    case ItemBefore::FailedItem:
      ASSERT_TRUE(claim_deployment());
      ASSERT_TRUE(complete_deployment(d, StateKind::Running, artifact_of(d)));
      // Fails the item alone and leaves the Deployment observed Running. The ObservedFailed case
      // differs in that the Deployment itself is observed Failed.
      set_work(d.id, "state='failed'");
      break;
    case ItemBefore::ObservedFailed:
      ASSERT_TRUE(claim_deployment());
      ASSERT_TRUE(fail_deployment(d, std::nullopt));
      break;
  }
  // Taken after the preparation, so the comparisons below show the effect of the request and
  // nothing else.
  const auto before = deployment(d.id);
  const auto work_before = work_state(d.id);
  const auto operations_before = count("deployment_operations");
  auto operation = OperationId::generate();
  // Passes generation 1 explicitly; none of the preparations moves it.
  auto reply = set(d.id, c.desired, c.action, Generation(), 3000, operation);

  if (c.error) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), *c.error);
    EXPECT_EQ(deployment(d.id), before);
    // The one key is that of the creation; a refused change records none.
    EXPECT_EQ(count("deployment_idempotency"), 1);
    return;
  }
  ASSERT_TRUE(reply) << reply.error().message();
  const auto& accepted = reply->get<Reply::Accepted>()->acceptance;
  EXPECT_EQ(accepted.http_status, c.status);
  EXPECT_EQ(accepted.deployment_id, d.id);
  // An accepted request is recorded even when it changes nothing, so that its replay gives the
  // same answer.
  EXPECT_EQ(count("deployment_idempotency"), 2);
  auto after = deployment(d.id);
  if (!c.change) {
    EXPECT_EQ(accepted.generation, Generation());
    // The identifier sent with the request is not used; the client is pointed to the operation
    // that already stands for this state.
    EXPECT_EQ(accepted.operation_id, before.operation_id);
    EXPECT_EQ(after, before);
    EXPECT_EQ(work_state(d.id), work_before);
    EXPECT_EQ(count("deployment_operations"), operations_before);
    return;
  }
  auto next = *Generation::create(2);
  EXPECT_EQ(accepted.generation, next);
  EXPECT_EQ(accepted.operation_id, operation);
  EXPECT_EQ(after.generation, next);
  EXPECT_EQ(after.desired_state, c.desired);
  EXPECT_EQ(after.observed_state.stored_text(), c.observed);
  EXPECT_EQ(after.operation_id, operation);
  EXPECT_EQ(after.action, c.action);
  // A change keeps the artifact, so a stop or restart can work with what was built before.
  EXPECT_EQ(after.artifact, before.artifact);
  EXPECT_EQ(work_state(d.id), "pending");
  EXPECT_EQ(work_attempt(d.id), 0);
  // The item starts over: no attempts counted, and due at the time of the request.
  EXPECT_EQ(work_due(d.id), 3000);
  auto fresh = deployment_operation(operation);
  EXPECT_EQ(fresh.state, OperationState::Pending);
  EXPECT_EQ(fresh.generation, next);
  EXPECT_EQ(fresh.phase, c.action);
  // The superseded operation is closed; one that had already ended keeps
  // its outcome.
  auto old = deployment_operation(*before.operation_id);
  EXPECT_EQ(old.generation, Generation());
  // Which final state it has depends on the preparation. After the idle case it had already
  // succeeded, after a final failure it had failed, and while pending it is ended by the change
  // itself.
  EXPECT_NE(old.state, OperationState::Pending);
  EXPECT_NE(old.state, OperationState::Running);
}

// Asking for the state already desired is answered by the work: 202 while pending, 200 when idle,
// RetryRequired when only the item failed. A Deployment observed Failed is retried even though its
// item failed too, so the observed state decides first. Restart makes a new generation from either
// an idle or a failed item. Action names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeploymentDecision,
    ::testing::Values(
        DecisionCase{"same state while pending answers 202", ItemBefore::Pending, "Reconcile",
                     DeploymentDesiredState::Running, std::nullopt, false, 202},
        DecisionCase{"same state while idle answers 200", ItemBefore::Idle, "Reconcile",
                     DeploymentDesiredState::Running, std::nullopt, false, 200},
        DecisionCase{"same state after the item failed needs a retry", ItemBefore::FailedItem, "Reconcile",
                     DeploymentDesiredState::Running, RepositoryError(ErrorKind::RetryRequired)},
        DecisionCase{"same state of a Failed Deployment retries it", ItemBefore::ObservedFailed, "Reconcile",
                     DeploymentDesiredState::Running, std::nullopt, true, 202, "Pending"},
        DecisionCase{"stop", ItemBefore::Idle, "Reconcile", DeploymentDesiredState::Stopped, std::nullopt, true,
                     202, "Stopping"},
        DecisionCase{"delete while pending", ItemBefore::Pending, "Reconcile", DeploymentDesiredState::Deleted,
                     std::nullopt, true, 202, "Deleting"},
        DecisionCase{"restart while idle", ItemBefore::Idle, "Restart", DeploymentDesiredState::Running,
                     std::nullopt, true, 202, "Pending"},
        DecisionCase{"restart after the item failed", ItemBefore::FailedItem, "Restart",
                     DeploymentDesiredState::Running, std::nullopt, true, 202, "Pending"},
        DecisionCase{"unknown action", ItemBefore::Idle, "restart", DeploymentDesiredState::Running,
                     invalid("deployment action")}));

TEST_F(DeploymentTest, ChangeRefusalsWriteNothing) {
  auto d = add_deployment();
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Stopped));  // generation 2
  auto current = deployment(d.id);
  const auto operations = count("deployment_operations");
  const auto replays = count("deployment_idempotency");

  // Generation 1 was current until the stop above, so this request was made from an outdated view.
  EXPECT_EQ(error_of(set(d.id, DeploymentDesiredState::Running, "Reconcile", Generation())),
            RepositoryError(ErrorKind::VersionConflict));
  EXPECT_EQ(error_of(set(d.id, DeploymentDesiredState::Running, "Reconcile", std::nullopt, 3000, OperationId())),
            invalid("id"));
  // The generation is given here and in the next request because `set` would otherwise read it
  // from a Deployment that does not exist.
  EXPECT_EQ(error_of(set(core::DeploymentId(), DeploymentDesiredState::Running, "Reconcile", Generation())),
            invalid("id"));
  EXPECT_EQ(error_of(set(core::DeploymentId::generate(), DeploymentDesiredState::Running, "Reconcile", Generation())),
            RepositoryError(ErrorKind::NotFound));
  // The full record is compared, so a partial write by one of the refused requests would show.
  EXPECT_EQ(deployment(d.id), current);
  EXPECT_EQ(deployment_operation(*current.operation_id).state, OperationState::Pending);
  EXPECT_EQ(count("deployment_operations"), operations);
  EXPECT_EQ(count("deployment_idempotency"), replays);

  // Deleted is final, and a Deployment observed Deleted cannot be restarted.
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Deleted));
  // The desired state alone makes it final: the deletion has not been claimed yet, but the way
  // back to Running is closed.
  EXPECT_EQ(error_of(set(d.id, DeploymentDesiredState::Running)), RepositoryError(ErrorKind::Deleted));
  // The deletion was requested at the default time of 3000, and the item is due only from then on.
  auto deleting = claim_deployment(3000);
  ASSERT_TRUE(deleting);
  ASSERT_TRUE(complete_deployment(*deleting, StateKind::Deleted));
  auto gone = deployment(d.id);
  // The desired state matches, so only the Restart action stands in the way; compare the same
  // request with Reconcile below.
  EXPECT_EQ(error_of(set(d.id, DeploymentDesiredState::Deleted, "Restart")), RepositoryError(ErrorKind::Conflict));
  EXPECT_EQ(deployment(d.id), gone);
  // Asking again for what is already done is answered without a change.
  auto again = set(d.id, DeploymentDesiredState::Deleted);
  ASSERT_TRUE(again);
  // 200 and not 202, since the item is idle and no work is left to wait for.
  EXPECT_EQ(again->get<Reply::Accepted>()->acceptance.http_status, 200);
}

TEST_F(DeploymentTest, ChangeReplaysItsFirstAnswer) {
  auto d = add_deployment();
  auto key = replay_key("PUT /v1/deployments/x/desired", "{\"desired_state\":\"Stopped\"}");
  // Built by hand instead of through `set`, because a replay must send the same key and the same
  // expected generation again.
  auto command = Command::SetDeploymentDesired{key, "Reconcile", d.id, Generation(), OperationId::generate(), 3000,
                                               DeploymentDesiredState::Stopped};
  auto first = ok<Reply::Accepted>(command).acceptance;
  // The generation has moved on, yet the same request answers as before.
  auto again = ok<Reply::Accepted>(command).acceptance;
  // On the second sending, generation 1 is out of date. Equal answers show that the replay is
  // looked up before the generation is compared, which would give a VersionConflict.
  EXPECT_EQ(again, first);
  EXPECT_EQ(deployment(d.id).generation, *first.generation);
  command.desired = DeploymentDesiredState::Running;
  // Together with the new desired state this makes another request under the old key. The digest
  // is how the store can tell the two apart.
  command.key.digest = platform::crypto::sha256_hex("{}");
  EXPECT_EQ(error(command), RepositoryError(ErrorKind::IdempotencyConflict));
}

TEST_F(DeploymentTest, RestartIncarnationIsCapturedOncePerRestart) {
  auto d = add_deployment();
  // Answers whether the value was taken. A capture that matches no open restart is a plain false,
  // not an error, so the caller can go on.
  auto capture = [&](std::optional<std::string> incarnation, core::DeploymentId id, Generation generation) {
    return ok<Reply::Applied>(Command::CaptureRestartIncarnation{std::move(incarnation), id, generation}).applied;
  };
  // Not a restart operation.
  EXPECT_FALSE(capture("c1", d.id, Generation()));

  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Running, "Restart"));
  auto restart = *Generation::create(2);
  EXPECT_FALSE(capture("c1", d.id, Generation()));  // stale generation
  // Even a nil identifier is only "not applied" here, whereas the commands that create or change a
  // Deployment refuse it as invalid.
  EXPECT_FALSE(capture("c1", core::DeploymentId(), restart));
  EXPECT_FALSE(capture("c1", core::DeploymentId::generate(), restart));
  // Covers the kinds of characters accepted: both letter cases, digits, hyphen, dot, colon and
  // underscore.
  EXPECT_TRUE(capture("A-z0.9:_", d.id, restart));
  // The first capture wins. A repeated attempt must not replace the incarnation seen before the
  // restart with one seen after it.
  EXPECT_FALSE(capture("other", d.id, restart));
  auto stored = deployment(d.id);
  EXPECT_EQ(stored.restart_incarnation, "A-z0.9:_");
  EXPECT_TRUE(stored.restart_captured);

  // Too long by one, a space, a slash, and empty. The restart is already captured at this point,
  // so the error also shows that the value is checked before the state.
  for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string("a/b"), std::string()}) {
    EXPECT_EQ(error(Command::CaptureRestartIncarnation{bad, d.id, restart}), invalid("runtime incarnation")) << bad;
  }
  // 128 characters is the longest valid value: it gets the answer false, where 129 gets an error.
  EXPECT_EQ(capture(std::string(128, 'a'), d.id, restart), false);  // valid, but already captured

  // The next restart starts uncaptured; an absent incarnation is recorded too.
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Running, "Restart"));
  // The new generation clears both the value and the mark, or the previous capture would block
  // this one.
  stored = deployment(d.id);
  EXPECT_EQ(stored.restart_incarnation, std::nullopt);
  EXPECT_FALSE(stored.restart_captured);
  EXPECT_TRUE(capture(std::nullopt, d.id, stored.generation));
  stored = deployment(d.id);
  EXPECT_EQ(stored.restart_incarnation, std::nullopt);
  // The mark is what tells "captured, and there was none" from "not captured yet"; the empty value
  // alone looks the same in both.
  EXPECT_TRUE(stored.restart_captured);
}

// --- the work queue ---------------------------------------------------------------

TEST_F(DeploymentTest, ClaimShowsWhatTheAttemptIsAboutToDo) {
  struct Case {
    DeploymentDesiredState desired;
    bool artifact;
    const char* observed;
  };
  // The artifact decides what comes next. Without one, even a Deployment to be stopped is shown as
  // Building, and with one as Stopping. Deletion shows Deleting either way.
  const std::vector<Case> cases = {
      {DeploymentDesiredState::Running, false, "Building"}, {DeploymentDesiredState::Running, true, "Deploying"},
      {DeploymentDesiredState::Stopped, false, "Building"}, {DeploymentDesiredState::Stopped, true, "Stopping"},
      {DeploymentDesiredState::Deleted, false, "Deleting"}, {DeploymentDesiredState::Deleted, true, "Deleting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::json::name_of(c.desired)) + (c.artifact ? " with artifact" : ""));
    auto d = add_deployment();
    if (c.artifact) {
      // Written directly, since no attempt has been claimed that could record it. It has to be a
      // valid artifact of `d`, because the claim decodes the row.
      sql("UPDATE deployments SET artifact_json='" + platform::json::to_json(artifact_of(d)) + "' WHERE id=" +
          quoted(d.id));
    }
    if (c.desired != DeploymentDesiredState::Running) {
      ASSERT_TRUE(set(d.id, c.desired));
    }
    // 10000 is later than both possible due times, 1000 from the creation and 3000 from `set`.
    // Items of earlier cases are left running, so the claim can only take the new one.
    auto claimed = claim_deployment(10000);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, d.id);
    EXPECT_EQ(claimed->observed_state.stored_text(), c.observed);
    EXPECT_EQ(claimed->action, "Reconcile");
  }
}

TEST_F(DeploymentTest, CompleteRecordsTheObservedStateAndArtifact) {
  auto d = add_deployment();
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  // The time given for the retry, 2100, is what the next claim uses.
  ASSERT_TRUE(fail_deployment(*claimed, 2100, "registry_down"));  // retried
  claimed = claim_deployment(2100);
  ASSERT_TRUE(claimed);
  auto built = artifact_of(d, 'b');
  // Success must clear what the failed attempt left behind, in the Deployment and in its
  // operation, as checked below.
  ASSERT_TRUE(complete_deployment(*claimed, StateKind::Running, built, 2600));

  auto stored = deployment(d.id);
  EXPECT_EQ(stored.observed_state, DeploymentState(StateKind::Running));
  EXPECT_EQ(stored.artifact, built);
  EXPECT_EQ(stored.failure, std::nullopt);
  // The action now names the state reached instead of the work asked for.
  EXPECT_EQ(stored.action, "Running");
  EXPECT_EQ(stored.updated_ms, 2600);
  EXPECT_EQ(work_state(d.id), "idle");
  auto op = deployment_operation(*stored.operation_id);
  EXPECT_EQ(op.state, OperationState::Succeeded);
  EXPECT_EQ(op.phase, "Running");
  // The failure of the retried attempt no longer describes the operation.
  EXPECT_EQ(op.failure, std::nullopt);

  // Without an artifact the stored one stays; with one it is replaced.
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Running, "Restart"));
  claimed = claim_deployment(4000);
  ASSERT_TRUE(claimed);
  // The stored artifact spares the build, so the restart goes straight to Deploying.
  EXPECT_EQ(claimed->observed_state, DeploymentState(StateKind::Deploying));
  ASSERT_TRUE(complete_deployment(*claimed, StateKind::Running));
  EXPECT_EQ(deployment(d.id).artifact, built);
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Running, "Restart"));
  claimed = claim_deployment(4000);
  ASSERT_TRUE(claimed);
  // Another digest for the same build. Completion replaces the stored artifact, while
  // RecordDeploymentArtifact refuses a different one as a Conflict.
  auto rebuilt = artifact_of(d, 'c');
  ASSERT_TRUE(complete_deployment(*claimed, StateKind::Running, rebuilt));
  EXPECT_EQ(deployment(d.id).artifact, rebuilt);
}

TEST_F(DeploymentTest, CompleteWithAFailedStateEndsTheOperationFailedWithTheKindsCode) {
  // Every kind is written as its name in lower case and read back as itself.
  const std::vector<std::pair<DeploymentFailureKind, const char*>> kinds = {
      {DeploymentFailureKind::SourceUnavailable, "sourceunavailable"},
      {DeploymentFailureKind::RevisionMismatch, "revisionmismatch"},
      {DeploymentFailureKind::BuildRejected, "buildrejected"},
      {DeploymentFailureKind::Timeout, "timeout"},
      {DeploymentFailureKind::BackendUnavailable, "backendunavailable"},
      {DeploymentFailureKind::DependencyUnavailable, "dependencyunavailable"},
      {DeploymentFailureKind::OwnershipConflict, "ownershipconflict"},
      {DeploymentFailureKind::RuntimeRejected, "runtimerejected"},
      {DeploymentFailureKind::VolumeInUse, "volumeinuse"},
      {DeploymentFailureKind::Deleted, "deleted"},
      {DeploymentFailureKind::OutputLimit, "outputlimit"},
  };
  // One project for all kinds, so that the listing at the end must decode each of the failed rows.
  auto project = source_project();
  for (const auto& [kind, code] : kinds) {
    SCOPED_TRACE(code);
    auto d = add_deployment(project);
    auto claimed = claim_deployment();
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->id, d.id);
    // This goes through completion, not failure: the attempt finished its work and found the
    // Deployment Failed.
    ASSERT_TRUE(complete_deployment(*claimed, DeploymentState::failed(kind)));

    auto stored = deployment(d.id);
    EXPECT_EQ(stored.observed_state, DeploymentState::failed(kind));
    EXPECT_EQ(stored.failure, Failure{code});
    // The column holds the bare state; the kind is kept only as the code in the failure document.
    EXPECT_EQ(text("SELECT observed_state FROM deployments WHERE id=" + quoted(d.id)), "Failed");
    EXPECT_EQ(text("SELECT failure_json FROM deployments WHERE id=" + quoted(d.id)),
              std::string("{\"code\":\"") + code + "\"}");
    // Idle, where a final FailDeploymentWork leaves the item failed.
    EXPECT_EQ(work_state(d.id), "idle");
    // The attempt that found the Deployment Failed did not succeed.
    auto op = deployment_operation(*stored.operation_id);
    EXPECT_EQ(op.state, OperationState::Failed);
    EXPECT_EQ(op.failure, Failure{code});
    EXPECT_EQ(op.phase, "Failed");

    // The same desired state again retries it.
    auto retried = set(d.id, DeploymentDesiredState::Running);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->get<Reply::Accepted>()->acceptance.generation, *Generation::create(2));
    EXPECT_EQ(work_state(d.id), "pending");
    // The retry runs under a new operation; the ended one keeps its outcome.
    EXPECT_EQ(deployment_operation(*stored.operation_id).state, OperationState::Failed);
    // Leave it idle again so that the next claim takes the next Deployment.
    set_work(d.id, "state='idle'");
  }
  auto listed = ok<Reply::Deployments>(Command::ListDeployments{project, 100, std::nullopt, false});
  EXPECT_EQ(listed.deployments.size(), kinds.size());
}

TEST_F(DeploymentTest, CompleteObservesDeletedOnlyWhenDeletionWasAsked) {
  // Observed Deleted is final: accepted while desired Running or Stopped, it
  // would leave a Deployment that nothing could change or delete.
  for (auto desired : {DeploymentDesiredState::Running, DeploymentDesiredState::Stopped}) {
    SCOPED_TRACE(platform::json::name_of(desired));
    auto d = add_deployment();
    if (desired != DeploymentDesiredState::Running) {
      // Requested at 1000, so that the claim at its default time of 2000 finds it due; the default
      // of 3000 would be too late.
      ASSERT_TRUE(set(d.id, desired, "Reconcile", std::nullopt, 1000));
    }
    auto claimed = claim_deployment();
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->id, d.id);
    // Taken after the claim, so it already shows what the attempt is doing; the refusal must leave
    // exactly this.
    const auto before = deployment(d.id);
    EXPECT_EQ(error_of(complete_deployment(*claimed, StateKind::Deleted)), invalid("deployment observation"));
    EXPECT_EQ(deployment(d.id), before);
    // The attempt still owns the item after the refusal and can report another outcome.
    EXPECT_EQ(work_state(d.id), "running");
    EXPECT_EQ(deployment_operation(*before.operation_id).state, OperationState::Running);
    // It can still be asked to go, and then be observed gone.
    ASSERT_TRUE(set(d.id, DeploymentDesiredState::Deleted, "Reconcile", std::nullopt, 3000));
    // The new request put the running item back to pending at 3000, so it can be claimed again
    // without an outcome for the first attempt.
    claimed = claim_deployment(3000);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(complete_deployment(*claimed, StateKind::Deleted, std::nullopt, 3500));
    EXPECT_EQ(deployment(d.id).observed_state, DeploymentState(StateKind::Deleted));
  }
}

TEST_F(DeploymentTest, CompleteRefusesAnArtifactBuiltForAnotherDeployment) {
  auto d = add_deployment();
  auto other = add_deployment(std::nullopt, std::nullopt, 1500);  // due after d
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->id, d.id);
  const auto foreign = foreign_artifacts(d, other);
  for (const auto& [name, artifact] : foreign) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(complete_deployment(*claimed, StateKind::Running, artifact)),
              invalid("deployment artifact provenance"));
    // Reading checks the provenance as well, so an artifact wrongly stored here would show as a
    // corrupt row.
    auto stored = deployment(d.id);  // still readable
    EXPECT_EQ(stored.artifact, std::nullopt);
    // The refusal comes before any other write: the Running sent along with the artifact is not
    // recorded either.
    EXPECT_EQ(stored.observed_state, DeploymentState(StateKind::Building));
    EXPECT_EQ(work_state(d.id), "running");
  }
}

TEST_F(DeploymentTest, FailRetriesUntilTheEighthAttempt) {
  struct Case {
    const char* name;
    int attempt;
    std::optional<std::int64_t> retry_at;
    const char* item;
    OperationState operation;
    std::int64_t due;
  };
  // At the seventh attempt the retry time is honoured and the item is due at 2700. At the eighth
  // it is stored as the due time too, but the item is failed and no longer waits for it. Without a
  // retry time the due time is that of the failure, 2500.
  const std::vector<Case> cases = {
      {"final at the first attempt", 1, std::nullopt, "failed", OperationState::Failed, 2500},
      {"retried at the seventh attempt", 7, 2700, "pending", OperationState::Pending, 2700},
      {"final at the eighth attempt despite a retry time", 8, 2700, "failed", OperationState::Failed, 2700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = add_deployment();
    auto claimed = claim_deployment();
    ASSERT_TRUE(claimed);
    // Items of earlier cases are failed or due at 2700, so the claim at 2000 can only take the new
    // one.
    ASSERT_EQ(claimed->id, d.id);
    // Sets the counter directly instead of going through seven or eight rounds of claim and
    // failure.
    set_work(d.id, "attempt=" + std::to_string(c.attempt));
    ASSERT_TRUE(fail_deployment(*claimed, c.retry_at, "image_pull_failed"));
    auto stored = deployment(d.id);
    // Observed Failed even when a retry will follow; the state of the item and the operation tells
    // whether the failure is final.
    EXPECT_EQ(stored.observed_state.kind(), StateKind::Failed);
    EXPECT_EQ(stored.failure, Failure{"image_pull_failed"});
    EXPECT_EQ(work_state(d.id), c.item);
    EXPECT_EQ(work_due(d.id), c.due);
    auto op = deployment_operation(*stored.operation_id);
    EXPECT_EQ(op.state, c.operation);
    EXPECT_EQ(op.failure, Failure{"image_pull_failed"});
  }

  // A negative retry time records nothing.
  auto d = add_deployment();
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  // Refused as a Conflict, and the attempt keeps its item, as the next two checks show.
  EXPECT_EQ(error_of(fail_deployment(*claimed, -1)), RepositoryError(ErrorKind::Conflict));
  EXPECT_EQ(deployment(d.id).observed_state, DeploymentState(StateKind::Building));
  EXPECT_EQ(work_state(d.id), "running");
}

TEST_F(DeploymentTest, OutcomesOfASupersededGenerationAreDropped) {
  auto d = add_deployment();
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  // Moves the running item to generation 2 and back to pending, while `claimed` still holds
  // generation 1.
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Stopped));
  auto current = deployment(d.id);
  // Both late outcomes are accepted, so the worker needs no special handling, but neither changes
  // anything, not even the artifact that came with the first.
  ASSERT_TRUE(complete_deployment(*claimed, StateKind::Running, artifact_of(d)));
  ASSERT_TRUE(fail_deployment(*claimed, std::nullopt));
  EXPECT_EQ(deployment(d.id), current);
  // If the late outcome had touched the item, the stop would be lost or counted as done.
  EXPECT_EQ(work_state(d.id), "pending");
  EXPECT_EQ(deployment_operation(*current.operation_id).state, OperationState::Pending);
}

TEST_F(DeploymentTest, FailedStateReadsBackWithTheKindOfItsCode) {
  struct Case {
    // An SQL literal with its own quotes, so that NULL can stand in the table as well.
    const char* failure_json;
    DeploymentFailureKind kind;
  };
  // A code matches only in the spelling completion writes: volumeinuse is recognised,
  // volume_in_use is not. A foreign code or a missing failure falls back to BackendUnavailable, so
  // the row stays readable.
  const std::vector<Case> cases = {
      {"'{\"code\":\"volumeinuse\"}'", DeploymentFailureKind::VolumeInUse},
      {"'{\"code\":\"timeout\"}'", DeploymentFailureKind::Timeout},
      {"'{\"code\":\"deleted\"}'", DeploymentFailureKind::Deleted},
      {"'{\"code\":\"sourceunavailable\"}'", DeploymentFailureKind::SourceUnavailable},
      {"'{\"code\":\"retry_exhausted\"}'", DeploymentFailureKind::BackendUnavailable},
      {"'{\"code\":\"volume_in_use\"}'", DeploymentFailureKind::BackendUnavailable},
      {"NULL", DeploymentFailureKind::BackendUnavailable},
  };
  auto d = add_deployment();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure_json);
    sql(std::string("UPDATE deployments SET observed_state='Failed',failure_json=") + c.failure_json +
        " WHERE id=" + quoted(d.id));
    EXPECT_EQ(deployment(d.id).observed_state, DeploymentState::failed(c.kind));
  }
}

TEST_F(DeploymentTest, RecoveryRequeuesInterruptedWorkAndFailsOnlyExhaustedItems) {
  // Five Deployments are brought to different points before the recovery. Each is claimed before
  // the next is added, so that the claim without an identifier takes the intended one.
  auto interrupted = add_deployment();
  ASSERT_TRUE(claim_deployment());
  set_work(interrupted.id, "attempt=3");
  auto later = add_deployment();
  ASSERT_TRUE(claim_deployment());
  // Due at 9000, later than the recovery, to see whether a running item is made to wait for that.
  set_work(later.id, "next_attempt_ms=9000");
  auto exhausted = add_deployment();
  ASSERT_TRUE(claim_deployment());
  set_work(exhausted.id, "attempt=8");
  auto failed_before = add_deployment();
  auto failing = claim_deployment();
  ASSERT_TRUE(failing);
  ASSERT_TRUE(fail_deployment(*failing, std::nullopt, "image_pull_failed"));
  auto deleted = add_deployment();
  ASSERT_TRUE(set(deleted.id, DeploymentDesiredState::Deleted));
  auto deleting = claim_deployment(3000);
  ASSERT_TRUE(deleting);
  ASSERT_TRUE(complete_deployment(*deleting, StateKind::Deleted));
  // Left running, even at its eighth attempt, beside a Deployment already
  // observed Deleted: recovery neither requeues nor fails it.
  set_work(deleted.id, "state='running',attempt=8");

  recover(5000);

  EXPECT_EQ(work_state(interrupted.id), "pending");
  // The count is kept, so interrupted attempts still use up the limit of eight.
  EXPECT_EQ(work_attempt(interrupted.id), 3);
  // Recovery takes the earlier of the old due time and its own: 1000 stays, while 9000 becomes
  // 5000 for the next item.
  EXPECT_EQ(work_due(interrupted.id), 1000);
  EXPECT_EQ(work_state(later.id), "pending");
  EXPECT_EQ(work_due(later.id), 5000);

  EXPECT_EQ(work_state(exhausted.id), "failed");
  auto gave_up = deployment(exhausted.id);
  // retry_exhausted is not the code of a kind, so it reads back as BackendUnavailable.
  EXPECT_EQ(gave_up.observed_state, DeploymentState::failed(DeploymentFailureKind::BackendUnavailable));
  EXPECT_EQ(gave_up.failure, Failure{"retry_exhausted"});
  auto gave_up_op = deployment_operation(*gave_up.operation_id);
  EXPECT_EQ(gave_up_op.state, OperationState::Failed);
  EXPECT_EQ(gave_up_op.failure, Failure{"retry_exhausted"});

  // An item that had failed with a cause of its own keeps it.
  auto kept = deployment(failed_before.id);
  EXPECT_EQ(kept.failure, Failure{"image_pull_failed"});
  EXPECT_EQ(deployment_operation(*kept.operation_id).failure, Failure{"image_pull_failed"});

  EXPECT_EQ(work_state(deleted.id), "running");
  auto still_deleted = deployment(deleted.id);
  EXPECT_EQ(still_deleted.observed_state, DeploymentState(StateKind::Deleted));
  EXPECT_EQ(still_deleted.failure, std::nullopt);
  // The deletion had succeeded, and its outcome is not overwritten by the exhausted count of its
  // item.
  EXPECT_EQ(deployment_operation(*still_deleted.operation_id).state, OperationState::Succeeded);

  // A second start changes nothing more.
  auto snapshot = deployment(exhausted.id);
  recover(6000);
  // Comparing the whole record also covers its update time, which a second write at 6000 would
  // move.
  EXPECT_EQ(deployment(exhausted.id), snapshot);
  EXPECT_EQ(deployment(failed_before.id), kept);
}

// --- capacity -------------------------------------------------------------------

TEST_F(DeploymentTest, CapacityCountsPendingAndRunningItemsOfAllFourQueues) {
  // An idle Deployment does not count; its change re-arms work and needs room.
  auto idle = add_deployment();
  ASSERT_TRUE(claim_deployment());
  // Completing leaves the item idle, which takes it out of the count.
  ASSERT_TRUE(complete_deployment(idle, StateKind::Running, artifact_of(idle)));
  auto project = source_project();
  auto pending = add_deployment(project);
  auto key = deployment_key("{\"first\":true}");
  // Sent with a key that is kept, for the replay once the queues are full.
  ok<Reply::Accepted>(Command::CreateDeployment{key, intent(project), OperationId::generate()});
  create_workspace();
  fill_service_queue(1);
  for (int i = 0; i < 29; ++i) add_deployment(project);
  for (int i = 0; i < 30; ++i) add_volume_deletion(project);
  // The sum is 31 Deployments (the pending one, the one with the kept key, and 29 more), 30 volume
  // deletions, 1 workspace and 1 service, so 63 in total. The idle item is excluded by its state.
  ASSERT_EQ(count("deployment_work", "state IN ('pending','running')") + count("volume_delete_work") +
                count("work_items") + count("managed_service_work"),
            63);

  ASSERT_TRUE(create(intent(project)));  // the 64th
  EXPECT_EQ(error_of(create(intent(project))), RepositoryError(ErrorKind::QueueFull));
  EXPECT_EQ(error_of(delete_volume(volume_intent(project, core::VolumeId::generate()))),
            RepositoryError(ErrorKind::QueueFull));
  // The same change on the pending item succeeds below; the difference is that this one would add
  // an item to the count.
  EXPECT_EQ(error_of(set(idle.id, DeploymentDesiredState::Stopped)), RepositoryError(ErrorKind::QueueFull));
  // Re-targeting an item that is already counted needs no room, and a
  // recorded request still replays.
  EXPECT_TRUE(set(pending.id, DeploymentDesiredState::Stopped));
  EXPECT_TRUE(exec(Command::CreateDeployment{key, intent(project), OperationId::generate()}));
}

// --- decoding of stored rows ---------------------------------------------------------

// New requests need at least 10 CPU millis; what was stored with less (by an
// earlier daemon) is still a valid row and reads back as it was.
TEST_F(DeploymentTest, AStoredCpuShareBelowWhatNewRequestsNeedStillReadsBack) {
  auto record = intent(source_project());
  record.config.resources.cpu_millis = 1;
  // The store itself accepts 1 and refuses only 0, so the row can be made by the ordinary command.
  ok<service::Reply::Accepted>(Command::CreateDeployment{deployment_key(), record, OperationId::generate()});
  EXPECT_EQ(deployment(record.id).config.resources.cpu_millis, 1U);
  auto listed = ok<service::Reply::Deployments>(Command::ListDeployments{record.project_id, 10, std::nullopt, true});
  ASSERT_EQ(listed.deployments.size(), 1U);
  EXPECT_EQ(listed.deployments[0].config.resources.cpu_millis, 1U);
  // Claiming decodes the record too, so work on such a Deployment can still go on.
  ASSERT_TRUE(claim_deployment());
}

TEST_F(DeploymentTest, CorruptDeploymentRowsAreReportedWithTheirLabel) {
  // Removes the triggers first, so that none of them acts on the direct changes to rows below.
  drop_triggers();
  struct Case {
    const char* name;
    std::function<std::string(const DeploymentRecord&)> statement;
    RepositoryError expected;
    // False for a changed project, where the listing by the old project no longer finds the row,
    // and for the item without operation, whose listing is not checked.
    bool listed = true;  // whether a listing of its project still finds the row
  };
  auto on = [](std::string assignments, std::string table = "deployments", std::string key = "id") {
    // Captures by copy, because the returned function is called long after the parameters of `on`
    // are gone.
    return [=](const DeploymentRecord& d) {
      return "UPDATE " + table + " SET " + assignments + " WHERE " + key + "=" + quoted(d.id);
    };
  };
  auto foreign_artifact = [](const DeploymentRecord& d) {
    auto a = artifact_of(d);
    // The document stays well formed and only names another build, so the error must come from the
    // provenance check and not from the JSON.
    a.build_id = core::BuildId::generate();
    return "UPDATE deployments SET artifact_json='" + platform::json::to_json(a) + "' WHERE id=" + quoted(d.id);
  };
  // The label tells which stage of decoding refused the row: its form (JSON, UUID, enum), the
  // value of a part (build spec, config, generation), or the agreement between parts (record,
  // provenance). 9007199254740992 is 2 to the power of 53, one more than the largest integer up to
  // which a double holds each value exactly.
  const std::vector<Case> cases = {
      {"project in upper case", on("project_id=upper(project_id)"), corrupt("canonical UUID"), false},
      {"nil project", on("project_id='00000000-0000-0000-0000-000000000000'"), corrupt("UUID"), false},
      {"build specification not an object", on("build_spec_json='[]'"), corrupt("JSON")},
      {"configuration with a trailing value", on("config_json=config_json||' 1'"), corrupt("JSON")},
      {"artifact of the wrong form", on("artifact_json='{}'"), corrupt("JSON")},
      {"failure with an unknown member", on("failure_json='{\"code\":\"x\",\"at\":1}'"), corrupt("JSON")},
      {"builder document not JSON", on("builder_json='{'", "deployment_bindings", "deployment_id"),
       corrupt("JSON")},
      {"desired state in lower case", on("desired_state='running'"), corrupt("enum")},
      {"unknown observed state", on("observed_state='Ready'"), corrupt("deployment state")},
      {"recipe outside the repository", on("build_spec_json=json_set(build_spec_json,'$.recipe.dockerfile','/D')"),
       corrupt("deployment build spec")},
      {"configuration without CPU", on("config_json=json_set(config_json,'$.resources.cpu_millis',0)"),
       corrupt("deployment config")},
      {"name unlike the configured name", on("name='other'"), corrupt("deployment record")},
      {"other backend", on("backend='podman'", "deployment_bindings", "deployment_id"),
       corrupt("deployment record")},
      {"binding version 2", on("binding_version=2", "deployment_bindings", "deployment_id"),
       corrupt("deployment record")},
      {"artifact of another build", foreign_artifact, corrupt("deployment artifact provenance")},
      {"build identifier not a UUID", on("build_id='not-a-uuid-not-a-uuid-not-a-uuid-xx'"), corrupt("UUID")},
      {"generation 0", on("generation=0"), corrupt("generation")},
      {"generation above the maximum", on("generation=9007199254740992"), corrupt("generation")},
      {"work item without operation", on("operation_id=NULL", "deployment_work", "deployment_id"),
       RepositoryError(ErrorKind::NotFound), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case, so the listing below holds just this one damaged row.
    auto d = add_deployment();
    unguarded(c.statement(d));
    EXPECT_EQ(error(Command::GetDeployment{d.id}), c.expected);
    if (c.listed) {
      // A damaged row fails the listing with its label and is not silently left out.
      EXPECT_EQ(error(Command::ListDeployments{d.project_id, 10, std::nullopt, true}), c.expected);
    }
  }
}

TEST_F(DeploymentTest, CorruptOperationRowsAreReportedWithTheirLabel) {
  struct Case {
    const char* assignments;
    RepositoryError expected;
  };
  // The empty state is refused like an unknown one, and the identifier in upper case fails for its
  // form, although it names the same Deployment.
  const std::vector<Case> cases = {
      {"state='done'", corrupt("enum")},
      {"state=''", corrupt("enum")},
      {"generation=0", corrupt("generation")},
      {"deployment_id=upper(deployment_id)", corrupt("canonical UUID")},
      {"failure_json='[]'", corrupt("JSON")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignments);
    // Each case damages the operation of its own Deployment, so no earlier damage can be what is
    // reported.
    auto d = add_deployment();
    unguarded(std::string("UPDATE deployment_operations SET ") + c.assignments + " WHERE id='" +
              d.operation_id->to_string() + "'");
    // Read by the operation's own identifier, which none of the cases changes, so the row is found
    // and the error comes from decoding it.
    EXPECT_EQ(error(Command::GetDeploymentOperation{*d.operation_id}), c.expected);
  }
}

}  // namespace
}  // namespace calderix::testing

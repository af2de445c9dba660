// Managed Services in the store: their requests, replay, desired-state
// changes, the work queue with its attempt budget and start-up recovery, and
// the reading of damaged rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "store/managed_service_fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using Desired = core::ManagedServiceDesiredState;
using State = core::ManagedServiceState;
using FailureKind = core::ManagedServiceFailureKind;
using ServiceKind = core::ManagedServiceKind;

// Searching goes on behind the inserted text, so a replacement is never scanned again. Some
// statements name the row twice, once for the Service and once for its work item, and 4 is the
// length of `{id}`.
std::string replaced(std::string text, const std::string& id) {
  for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at + id.size())) {
    text.replace(at, 4, id);
  }
  return text;
}

std::string uuid_text() { return platform::Uuid::random_v4().to_string(); }

// The result of `create` is dereferenced unchecked, so pass only valid generations; they start at
// 1, and 0 is not one.
Generation gen(std::int64_t value) { return *Generation::create(value); }

// --- creation ---------------------------------------------------------------

TEST_F(ManagedServiceTest, CreateStoresServiceOperationWorkItemAndReplayRow) {
  // Both kinds are run because their versions and credentials follow different rules.
  for (auto kind : {ServiceKind::Postgres, ServiceKind::Redis}) {
    SCOPED_TRACE(platform::json::name_of(kind));
    auto record = intent(create_project(), kind);
    auto operation = OperationId::generate();
    auto reply = create(record, operation);
    ASSERT_TRUE(reply) << reply.error().message();
    const auto& a = reply->get<Reply::Accepted>()->acceptance;
    EXPECT_EQ(a.http_status, 202);
    EXPECT_EQ(a.generation, Generation());
    EXPECT_EQ(a.service_id, record.id);
    EXPECT_EQ(a.operation_id, operation);
    // The acceptance names only the Service and its operation; the identities that belong to other
    // kinds of request stay empty.
    EXPECT_FALSE(a.project_id || a.workspace_id || a.deployment_id || a.volume_id);

    // The operation is the only thing the store adds to the intent, so comparing whole records
    // also catches a field lost or altered on the way through the columns.
    auto expected = record;
    expected.operation_id = operation;
    EXPECT_EQ(get_service(record.id), expected);
    auto op = get_operation(operation);
    EXPECT_EQ(op.service_id, record.id);
    EXPECT_EQ(op.state, OperationState::Pending);
    EXPECT_EQ(op.generation, Generation());
    EXPECT_FALSE(op.failure);
    EXPECT_EQ(work_state(record.id), "pending");
    EXPECT_EQ(work_attempts(record.id), 0);
    // Due from its creation time, 1000, which is why `claim_service()` with its default of 2000
    // finds a new Service at once.
    EXPECT_EQ(work_due(record.id), record.created_ms);
  }
  // One row for each of the two kinds; a new Service starts at generation 1.
  EXPECT_EQ(count("managed_service_idempotency", "http_status=202 AND accepted_generation=1"), 2);
}

// Each case spoils one aspect of a request that is otherwise valid, so the expected error can only
// come from that change.
TEST_F(ManagedServiceTest, CreateRefusesInvalidRequestsAndWritesNothing) {
  auto deleted_project = create_project();
  // Deleted by the real command, so that the case below meets a Project that once existed, unlike
  // the unknown one.
  ok<Reply::Accepted>(Command::DeleteProject{replay_key("DELETE /v1/projects/x"), deleted_project, 1500});

  using Change = std::function<void(ManagedServiceRecord&, OperationId&)>;
  struct Case {
    const char* name;
    Change change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nil service", [](auto& r, auto&) { r.id = {}; }, "invalid_request: id"},
      {"nil project", [](auto& r, auto&) { r.project_id = {}; }, "invalid_request: id"},
      {"nil operation", [](auto&, auto& op) { op = {}; }, "invalid_request: id"},
      {"negative time", [](auto& r, auto&) { r.created_ms = -1; }, "invalid_request: timestamp"},
      {"memory below the kind's least", [](auto& r, auto&) { r.config.resources.memory_mb = 64; },
       "invalid_request: managed service config"},
      {"wrong major version", [](auto& r, auto&) { r.config.major_version = 8; },
       "invalid_request: managed service config"},
      {"nil data volume", [](auto& r, auto&) { r.config.data_volume = {}; },
       "invalid_request: managed service config"},
      {"generation 2", [](auto& r, auto&) { r.generation = gen(2); },
       "invalid_request: initial managed service intent"},
      {"observed Starting", [](auto& r, auto&) { r.observed_state = State::Starting; },
       "invalid_request: initial managed service intent"},
      {"desired Stopped", [](auto& r, auto&) { r.desired_state = Desired::Stopped; },
       "invalid_request: initial managed service intent"},
      {"failure kind", [](auto& r, auto&) { r.failure_kind = FailureKind::Timeout; },
       "invalid_request: initial managed service intent"},
      {"runtime array", [](auto& r, auto&) { r.runtime = platform::json::Array{}; },
       "invalid_request: initial managed service intent"},
      {"updated before created", [](auto& r, auto&) { r.updated_ms = r.created_ms - 1; },
       "invalid_request: initial managed service intent"},
      {"31-digit password", [](auto& r, auto&) { r.credentials.password = service_password(31); },
       "invalid_request: initial managed service intent"},
      {"non-hex password", [](auto& r, auto&) { r.credentials.password = service_password(31) + "g"; },
       "invalid_request: initial managed service intent"},
      {"Postgres without database", [](auto& r, auto&) { r.credentials.database.clear(); },
       "invalid_request: initial managed service intent"},
      {"Redis naming a database",
       [](auto& r, auto&) {
         // Kind and version change together to keep the config valid; otherwise the config error
         // would come first and the credentials would not be tested.
         r.config.kind = ServiceKind::Redis;
         r.config.major_version = 8;
         r.credentials = ManagedServiceCredentials{"app", "default", service_password()};
       },
       "invalid_request: initial managed service intent"},
      {"Redis user not default",
       [](auto& r, auto&) {
         // As above, the config is kept valid. The user differs from the accepted one only in its
         // capital letter, so the comparison must be case-sensitive.
         r.config.kind = ServiceKind::Redis;
         r.config.major_version = 8;
         r.credentials = ManagedServiceCredentials{"", "Default", service_password()};
       },
       "invalid_request: initial managed service intent"},
      {"unknown project", [](auto& r, auto&) { r.project_id = core::ProjectId::generate(); }, "not_found"},
      {"deleted project", [&](auto& r, auto&) { r.project_id = deleted_project; }, "not_found"},
      {"runtime document over the column limit",
       [](auto& r, auto&) { r.runtime = platform::json::Object{{"blob", std::string(5000, 'x')}}; },
       "invalid_request: initial managed service intent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Project each time keeps the cases from meeting each other's names.
    auto record = intent(create_project());
    auto operation = OperationId::generate();
    c.change(record, operation);
    auto reply = create(record, operation);
    ASSERT_FALSE(reply);
    EXPECT_EQ(described(reply.error()), c.error);
  }
  // Counted once after the loop: no case was accepted, so a single row in any of these tables
  // means that a refused request left something behind.
  EXPECT_EQ(count("managed_services"), 0);
  EXPECT_EQ(count("managed_service_operations"), 0);
  EXPECT_EQ(count("managed_service_work"), 0);
  EXPECT_EQ(count("managed_service_idempotency"), 0);
}

// New requests need at least 10 CPU millis; a Service stored with less (by an
// earlier daemon) is still a valid row and reads back and is claimed as it was.
TEST_F(ManagedServiceTest, AStoredCpuShareBelowWhatNewRequestsNeedStillReadsBack) {
  auto record = intent(create_project(), ServiceKind::Redis, "cache");
  record.config.resources.cpu_millis = 1;
  // The store accepts 1 here, so an ordinary create can plant the row; the lower bound for new
  // requests is not applied at this level.
  ASSERT_TRUE(create(record));
  EXPECT_EQ(get_service(record.id).config.resources.cpu_millis, 1U);
  // A claim carries the whole record as well, so a stricter check while reading would stop the
  // Service's work and not just its display.
  auto claimed = ok<Reply::ManagedServiceClaim>(Command::ClaimManagedServiceWork{2000});
  ASSERT_TRUE(claimed.claim.has_value());
}

// The second Service is a Redis beside a Postgres: the name alone decides, whatever the kind. The
// last line shows that another Project may use the same name.
TEST_F(ManagedServiceTest, NamesAreUniqueWithinAProject) {
  auto project = create_project();
  add_service(project, "db");
  auto again = create(intent(project, ServiceKind::Redis, "db"));
  ASSERT_FALSE(again);
  EXPECT_EQ(described(again.error()), "conflict");
  EXPECT_TRUE(create(intent(create_project(), ServiceKind::Postgres, "db")));
}

TEST_F(ManagedServiceTest, FailedCreateLeavesNothingAndItsKeyCanBeSentAgain) {
  auto first = intent(create_project());
  // Used by both creations. The first one takes the identity, so the second collides on it while
  // everything else in its request is good.
  auto shared_operation = OperationId::generate();
  ASSERT_TRUE(create(first, shared_operation));

  // The operation insert fails after the Service row was written.
  auto second = intent(create_project());
  auto key = service_key();
  auto reply = create(second, shared_operation, key);
  ASSERT_FALSE(reply);
  EXPECT_EQ(described(reply.error()), "conflict");
  // The Service row and the replay row have to vanish together with the failed insert. A Service
  // left alone would have no work item, and a replay row left alone would answer for a Service
  // that does not exist.
  EXPECT_EQ(count("managed_services", "id='" + second.id.to_string() + "'"), 0);
  EXPECT_EQ(count("managed_service_idempotency", "key='" + key.id.to_string() + "'"), 0);

  // The same key with a new operation now does the work for the first time; reading the Service
  // back shows that it was created and not merely answered.
  auto retried = create(second, OperationId::generate(), key);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(get_service(second.id).id, second.id);
}

// --- replay -----------------------------------------------------------------

TEST_F(ManagedServiceTest, ReplayedCreateAnswersTheFirstAcceptanceUnchecked) {
  // A replay has to be answered before any check of the present state, because the client may only
  // be asking again for a reply it lost.
  auto project = create_project();
  auto record = intent(project);
  auto key = service_key(R"({"name":"db"})");
  auto first = create(record, OperationId::generate(), key);
  ASSERT_TRUE(first);
  const auto accepted = first->get<Reply::Accepted>()->acceptance;

  // Since then the Project was deleted and the queues filled up.
  sql("INSERT INTO deleted_projects VALUES('" + project.to_string() + "',1500)");
  // 64 pending deletions reach the limit over all queues, so a creation that was checked again
  // would be refused for lack of room as well as for its Project.
  for (int i = 0; i < 64; ++i) {
    unguarded("INSERT INTO volume_delete_work VALUES('" + uuid_text() + "','pending',0,0)");
  }
  // The request carries a new operation identity, so an equal acceptance proves that the first one
  // was stored and returned.
  auto again = create(record, OperationId::generate(), key);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->get<Reply::Accepted>()->acceptance, accepted);
  // The lookup command finds the same acceptance from the key alone, without a request to repeat.
  auto looked_up = ok<Reply::Replay>(Command::Replay{key});
  EXPECT_EQ(looked_up.acceptance, accepted);
  EXPECT_EQ(count("managed_services"), 1);
}

TEST_F(ManagedServiceTest, ReplayedDesiredChangeAnswersItsOwnGeneration) {
  auto id = add_service();
  auto key = replay_key("PUT /v1/services/x/desired", "stop");
  // Every call shares the key but brings a new operation, so only the stored acceptance can make
  // two answers equal.
  auto change = [&](Desired desired, Generation expected) {
    return exec(Command::SetManagedServiceDesired{key, id, expected, OperationId::generate(), 3000, desired});
  };
  auto first = change(Desired::Stopped, Generation());
  ASSERT_TRUE(first);
  const auto accepted = first->get<Reply::Accepted>()->acceptance;
  EXPECT_EQ(accepted.generation, gen(2));
  ASSERT_TRUE(set(id, Desired::Running));  // generation 3, under another key

  // Same key again, even with an expected generation that no longer matches.
  auto again = change(Desired::Stopped, Generation());
  // Checked as a new request it would be a version conflict, since it expects generation 1 while
  // the Service is at 3.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->get<Reply::Accepted>()->acceptance, accepted);
  // Still 3 and not 4: the replay answers about the old stop and does not apply it again.
  EXPECT_EQ(get_service(id).generation, gen(3));
}

TEST_F(ManagedServiceTest, ReusedKeysConflictAcrossRequestsAndTables) {
  auto project_key = replay_key("POST /v1/projects", "project");
  // This key is used up by a Project creation, to show that a key is taken for Service requests
  // too once another kind of request has used it.
  ok<Reply::Accepted>(CreateProject{project_key, core::ProjectId::generate(), "p", std::nullopt, 1000});
  auto service_id = add_service();
  auto create_key = service_key("first");
  ASSERT_TRUE(create(intent(create_project(), ServiceKind::Postgres, "other"), OperationId::generate(), create_key));

  struct Case {
    const char* name;
    ReplayKey key;
  };
  // The variants keep the identity of a key already used and change either its digest or its
  // scope, so each one is a reuse and not a new key.
  auto other_digest = create_key;
  other_digest.digest = platform::crypto::sha256_hex("second");
  auto other_scope = create_key;
  other_scope.scope = "PUT /v1/services/x/desired";
  auto project_key_reused = project_key;
  project_key_reused.scope = create_key.scope;
  const std::vector<Case> cases = {
      {"same scope, other digest", other_digest},
      {"other scope", other_scope},
      {"key of a project creation", project_key_reused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Project and name are new, which leaves the key as the only reason to refuse.
    auto created = create(intent(create_project(), ServiceKind::Postgres, "fresh"), OperationId::generate(), c.key);
    ASSERT_FALSE(created);
    EXPECT_EQ(described(created.error()), "idempotency_conflict");
    // The same key is tried on the other kind of request. In the `other scope` case the scope even
    // fits a desired-state change, yet the key still belongs to the creation.
    auto changed = exec(Command::SetManagedServiceDesired{c.key, service_id, Generation(), OperationId::generate(),
                                                          3000, Desired::Stopped});
    ASSERT_FALSE(changed);
    EXPECT_EQ(described(changed.error()), "idempotency_conflict");
  }
  // Generation 1 shows that none of the three changes got through beside its conflict.
  EXPECT_EQ(get_service(service_id).generation, Generation());

  auto nil_key = service_key();
  // A nil identity is invalid in itself and is not treated as a key that happens to be unused.
  nil_key.id = platform::Uuid{};
  auto refused = create(intent(create_project()), OperationId::generate(), nil_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(described(refused.error()), "invalid_request: id");
}

// --- lookups ----------------------------------------------------------------

TEST_F(ManagedServiceTest, RefusesBadListsAndChangeRequests) {
  auto id = add_service();
  const auto nil_service = core::ServiceId{};
  struct Case {
    const char* name;
    // A function, so that the command and its generated identities are built when the case runs.
    std::function<Command()> command;
    const char* error;
  };
  // Page limits run from 1 to 100, so 0 and 101 are the nearest values outside. A cursor may be
  // left out, but one that is given must not be nil.
  const std::vector<Case> cases = {
      {"list nil project", [&] { return Command(Command::ListManagedServices{core::ProjectId{}, 10, {}, false}); },
       "invalid_request: id"},
      {"list limit 0",
       [&] { return Command(Command::ListManagedServices{core::ProjectId::generate(), 0, {}, false}); },
       "invalid_request: page limit"},
      {"list limit 101",
       [&] { return Command(Command::ListManagedServices{core::ProjectId::generate(), 101, {}, false}); },
       "invalid_request: page limit"},
      {"list nil cursor",
       [&] { return Command(Command::ListManagedServices{core::ProjectId::generate(), 10, nil_service, false}); },
       "invalid_request: id"},
      {"set nil operation",
       [&] {
         return Command(Command::SetManagedServiceDesired{service_key(), id, Generation(), OperationId{}, 3000,
                                                          Desired::Stopped});
       },
       "invalid_request: id"},
      {"set negative time",
       [&] {
         return Command(Command::SetManagedServiceDesired{service_key(), id, Generation(), OperationId::generate(),
                                                          -1, Desired::Stopped});
       },
       "invalid_request: timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(error(c.command())), c.error);
  }
  EXPECT_EQ(get_service(id).generation, Generation());
  // The one row belongs to the creation in `add_service`; a refused change must not use up its
  // key.
  EXPECT_EQ(count("managed_service_idempotency"), 1);
}

TEST_F(ManagedServiceTest, ListPagesInIdentifierOrderAndHidesDeletedUnlessAsked) {
  auto project = create_project();
  std::vector<core::ServiceId> ids = {add_service(project, "a"), add_service(project, "b"),
                                      add_service(project, "c")};
  // A Service of another Project, which must not turn up in any of the pages below.
  add_service(create_project(), "elsewhere");
  // Identifiers are generated, so the order of creation says nothing about the order of the list.
  // Sorting by their text gives the order the pages should have.
  std::sort(ids.begin(), ids.end(), [](const auto& x, const auto& y) { return x.to_string() < y.to_string(); });
  // The middle one is chosen so that paging has to step over it. Only deletion has been requested
  // and no work was done, which is already enough to hide it.
  ASSERT_TRUE(set(ids[1], Desired::Deleted));

  auto list = [&](std::uint16_t limit, std::optional<core::ServiceId> after, bool include_deleted) {
    std::vector<core::ServiceId> out;
    for (const auto& s :
         ok<Reply::ManagedServices>(Command::ListManagedServices{project, limit, after, include_deleted}).services) {
      out.push_back(s.id);
    }
    return out;
  };
  EXPECT_EQ(list(100, std::nullopt, false), (std::vector{ids[0], ids[2]}));
  EXPECT_EQ(list(100, std::nullopt, true), ids);
  EXPECT_EQ(list(2, std::nullopt, true), (std::vector{ids[0], ids[1]}));
  // The cursor is exclusive: after the second of three, a page of 2 holds just the third.
  EXPECT_EQ(list(2, ids[1], true), (std::vector{ids[2]}));
  // The hidden Service must not use up the limit. Were it filtered out after a page of 1 had been
  // read, this page would be empty although a visible Service follows.
  EXPECT_EQ(list(1, ids[0], false), (std::vector{ids[2]}));
  // An unknown Project gives an empty list and not an error.
  EXPECT_TRUE(ok<Reply::ManagedServices>(Command::ListManagedServices{core::ProjectId::generate(), 100, {}, true})
                  .services.empty());
}

// --- desired-state changes --------------------------------------------------

struct SetCase {
  const char* name;
  const char* item;  // the work item's state before the request
  Desired requested;
  // Whether the request starts a new generation with its own operation and work, or only answers
  // with the current ones.
  bool change;
  // 200 when the wanted state is already reached and nothing is left to do, 202 while work is
  // queued or running.
  std::uint16_t status;
  State observed;             // the Service's observed state after the request
  // An operation still open is closed as Failed by a change, while one that had already ended
  // keeps its outcome.
  OperationState previous;    // the state of the operation current before it
  const char* previous_code;  // its failure code afterwards, if any
};

class SetDecision : public ManagedServiceTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetDecision, ChangesOrAnswersTheCurrentState) {
  const SetCase& c = GetParam();
  auto id = add_service();
  const std::string item = c.item;
  // The item is driven by real commands: a claim makes it running, and from there a completion
  // makes it idle or a failure without retry makes it failed.
  if (item != "pending") {
    ASSERT_TRUE(claim_service());
  }
  if (item == "idle") complete(id, State::Ready);
  if (item == "failed") fail_service(id, std::nullopt);
  // Taken after the item was driven there, so the comparisons below see only what the request
  // itself changed.
  const auto before = get_service(id);
  // Stops here if the preparation missed its state; the expectations below would otherwise
  // describe another case.
  ASSERT_EQ(work_state(id), item);

  auto operation = OperationId::generate();
  // The operation is named here so that the checks can tell whether it was adopted or the earlier
  // one was answered.
  auto reply = set(id, c.requested, before.generation, 3000, operation);
  ASSERT_TRUE(reply) << reply.error().message();
  const auto& a = reply->get<Reply::Accepted>()->acceptance;
  EXPECT_EQ(a.http_status, c.status);
  EXPECT_EQ(a.service_id, id);

  const auto after = get_service(id);
  EXPECT_EQ(after.observed_state, c.observed);
  EXPECT_EQ(get_operation(*before.operation_id).state, c.previous);
  auto previous_failure = get_operation(*before.operation_id).failure;
  EXPECT_EQ(previous_failure ? previous_failure->code : "", c.previous_code);
  // The creation and this request: an answer that changes nothing still stores its replay row.
  EXPECT_EQ(count("managed_service_idempotency"), 2);
  if (c.change) {
    EXPECT_EQ(a.generation, gen(2));
    EXPECT_EQ(a.operation_id, operation);
    EXPECT_EQ(after.generation, gen(2));
    EXPECT_EQ(after.desired_state, c.requested);
    EXPECT_EQ(after.operation_id, operation);
    EXPECT_FALSE(after.failure_kind);
    // The new generation starts without the failure of the last one, both in the record and in the
    // column.
    EXPECT_FALSE(service_failure_json(id));
    EXPECT_EQ(get_operation(operation).state, OperationState::Pending);
    EXPECT_EQ(get_operation(operation).generation, gen(2));
    EXPECT_EQ(work_state(id), "pending");
    // The budget starts over, so a Service that had failed for good gets a full set of attempts.
    EXPECT_EQ(work_attempts(id), 0);
    // The time of the request, so the work is due immediately and a retry time of the old
    // generation is not kept.
    EXPECT_EQ(work_due(id), 3000);
  } else {
    EXPECT_EQ(a.generation, before.generation);
    // The operation already under way, not the one that was sent. The sent one is never stored,
    // hence the single operation row below.
    EXPECT_EQ(a.operation_id, before.operation_id);
    EXPECT_EQ(after, before);
    EXPECT_EQ(work_state(id), item);
    EXPECT_EQ(count("managed_service_operations"), 1);
  }
}

// Asking for the same state usually changes nothing, but after a final failure it starts the work
// anew as generation 2. The failure code tells the endings apart: a pending or running operation
// becomes `superseded`, a failed one keeps `health_timeout`, and a succeeded one has none.
INSTANTIATE_TEST_SUITE_P(
    ManagedService, SetDecision,
    ::testing::Values(
        SetCase{"SamePending", "pending", Desired::Running, false, 202, State::Pending, OperationState::Pending, ""},
        SetCase{"SameRunning", "running", Desired::Running, false, 202, State::Starting, OperationState::Running, ""},
        SetCase{"SameIdle", "idle", Desired::Running, false, 200, State::Ready, OperationState::Succeeded, ""},
        SetCase{"SameFailedRearms", "failed", Desired::Running, true, 202, State::Starting, OperationState::Failed,
                "health_timeout"},
        SetCase{"StopPending", "pending", Desired::Stopped, true, 202, State::Stopping, OperationState::Failed,
                "superseded"},
        SetCase{"DeleteRunning", "running", Desired::Deleted, true, 202, State::Deleting, OperationState::Failed,
                "superseded"},
        SetCase{"StopIdle", "idle", Desired::Stopped, true, 202, State::Stopping, OperationState::Succeeded, ""},
        SetCase{"DeleteFailed", "failed", Desired::Deleted, true, 202, State::Deleting, OperationState::Failed,
                "health_timeout"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ManagedServiceTest, SetRefusesStaleGenerationsAndLeavingDeleted) {
  auto id = add_service();
  ASSERT_TRUE(set(id, Desired::Stopped));
  // Expects generation 1 while the stop has moved the Service on to 2.
  auto stale = set(id, Desired::Running, Generation());
  ASSERT_FALSE(stale);
  EXPECT_EQ(described(stale.error()), "version_conflict");

  ASSERT_TRUE(set(id, Desired::Deleted));
  for (auto desired : {Desired::Running, Desired::Stopped}) {
    // `set` reads the current generation, so the refusal is due to the deletion and not to a stale
    // request.
    auto refused = set(id, desired);
    ASSERT_FALSE(refused);
    EXPECT_EQ(described(refused.error()), "deleted");
  }
  auto again = set(id, Desired::Deleted);
  ASSERT_TRUE(again);
  // The creation, the stop and the deletion make 3; asking for the deletion again is accepted but
  // adds no generation.
  EXPECT_EQ(again->get<Reply::Accepted>()->acceptance.generation, gen(3));
}

TEST_F(ManagedServiceTest, DeletionWaitsUntilNoLiveDeploymentBindsTheService) {
  auto project = create_project();
  auto id = add_service(project);
  // Plants the row directly with a config that binds the Service, so the test needs no build or
  // Deployment request and is free to choose owner and desired state.
  auto plant_deployment = [&](core::ProjectId owner, const char* desired) {
    auto deployment = uuid_text();
    sql("INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
        "observed_state,generation,created_ms,updated_ms) VALUES('" +
        deployment + "','" + owner.to_string() + "','app','" + uuid_text() +
        "','{}','{\"services\":[{\"service_id\":\"" + id.to_string() +
        "\",\"environment_variable\":\"DATABASE_URL\"}]}','" + desired + "','Pending',1,0,0)");
    return deployment;
  };
  plant_deployment(create_project(), "Running");  // another Project's binding does not count
  plant_deployment(project, "Deleted");
  // A stopped Deployment can be started again and would then need its Service, so it still counts
  // as live.
  auto live = plant_deployment(project, "Stopped");

  auto refused = set(id, Desired::Deleted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(described(refused.error()), "conflict");
  EXPECT_EQ(get_service(id).desired_state, Desired::Running);

  // The desired state alone decides: the Deployment is still observed Pending, yet the binding no
  // longer holds the Service.
  sql("UPDATE deployments SET desired_state='Deleted' WHERE id='" + live + "'");
  EXPECT_TRUE(set(id, Desired::Deleted));
}

TEST_F(ManagedServiceTest, ChangeAtTheLastGenerationFailsAndWritesNothing) {
  auto id = add_service();
  ASSERT_TRUE(claim_service());
  complete(id, State::Ready);
  // A Service and its work item carry the same generation, so both are moved in one transaction.
  // The value is still valid to read, but it has no successor.
  sql("BEGIN; UPDATE managed_services SET generation=9007199254740991 WHERE id='" + id.to_string() +
      "'; UPDATE managed_service_work SET generation=9007199254740991 WHERE service_id='" + id.to_string() +
      "'; COMMIT;");
  const auto before = get_service(id);
  // `set` passes the generation it just read, so the request is current and fails only when the
  // next generation is formed.
  auto reply = set(id, Desired::Stopped);
  ASSERT_FALSE(reply);
  EXPECT_EQ(described(reply.error()), "invalid_request: generation");
  EXPECT_EQ(get_service(id), before);
  // Only the rows of the creation remain: neither the new operation nor the replay row outlives
  // the failure.
  EXPECT_EQ(count("managed_service_operations"), 1);
  EXPECT_EQ(count("managed_service_idempotency"), 1);
}

// Items pending or running in each of the four queues, and some at rest
// that do not count.
void plant_queue_items(int counted, const std::function<void(const std::string&)>& unguarded) {
  // The items go round the four queues, so a limit that overlooked one of them would show. For 62
  // that is 16 in `work_items`, 16 in `deployment_work` and 15 in each of the other two.
  for (int i = 0; i < counted; ++i) {
    // Only the second and third queue use this. Odd and even `i` alternate there too, so
    // `deployment_work` gets running items and `volume_delete_work` pending ones, and both states
    // are covered.
    const char* state = i % 2 == 0 ? "pending" : "running";
    switch (i % 4) {
      case 0:
        unguarded("INSERT INTO work_items VALUES('" + uuid_text() + "',1,'pending',NULL,NULL,0,0,NULL)");
        break;
      case 1:
        unguarded("INSERT INTO deployment_work VALUES('" + uuid_text() + "',1,'" + state + "',0,0,NULL)");
        break;
      case 2:
        unguarded("INSERT INTO volume_delete_work VALUES('" + uuid_text() + "','" + state + "',0,0)");
        break;
      default:
        // Running, so that no claim ever picks a planted Service item.
        unguarded("INSERT INTO managed_service_work VALUES('" + uuid_text() + "',1,'running',1,0,NULL)");
        break;
    }
  }
  // Four more rows, idle and failed in two of the queues. If they counted, the test would hit the
  // limit before its last permitted creation.
  for (const char* rest : {"idle", "failed"}) {
    unguarded(std::string("INSERT INTO deployment_work VALUES('") + uuid_text() + "',1,'" + rest + "',0,0,NULL)");
    unguarded(std::string("INSERT INTO managed_service_work VALUES('") + uuid_text() + "',1,'" + rest +
              "',1,0,NULL)");
  }
}

TEST_F(ManagedServiceTest, NewWorkIsAdmittedOnlyBelowSixtyFourItemsOverAllQueues) {
  auto project = create_project();
  // Three Services are prepared one after the other, each claimed before the next is added, so
  // that every claim can only meet the one meant.
  auto idle = add_service(project, "idle");
  ASSERT_TRUE(claim_service());
  complete(idle, State::Ready);
  auto failed = add_service(project, "failed");
  ASSERT_TRUE(claim_service());
  fail_service(failed, std::nullopt);
  auto pending = add_service(project, "pending");

  plant_queue_items(62, [this](const std::string& s) { unguarded(s); });  // 63 counted with `pending`
  // Kept for the replay at the end, which has to work although the queues are full by then.
  auto last_key = service_key("last");
  auto last = create(intent(project, ServiceKind::Redis, "last"), OperationId::generate(), last_key);
  // With 63 items counted there is room for one more, and this creation becomes the 64th.
  ASSERT_TRUE(last) << last.error().message();

  auto full = create(intent(project, ServiceKind::Redis, "over"));
  ASSERT_FALSE(full);
  EXPECT_EQ(described(full.error()), "queue_full");
  // Idle and failed items are not counted, so giving either of them work again would make 65.
  for (auto [id, desired] : {std::pair{idle, Desired::Stopped}, std::pair{failed, Desired::Running}}) {
    auto refused = set(id, desired);
    ASSERT_FALSE(refused);
    EXPECT_EQ(described(refused.error()), "queue_full");
  }
  // The refused request must not have begun to rearm the Service: it still shows its failure.
  EXPECT_EQ(get_service(failed).observed_state, State::Failed);

  // Re-targeting counted work and answering no-ops need no room.
  EXPECT_TRUE(set(pending, Desired::Stopped));
  auto no_op = set(idle, Desired::Running);
  ASSERT_TRUE(no_op);
  EXPECT_EQ(no_op->get<Reply::Accepted>()->acceptance.http_status, 200);
  // The intent is a new one, but the key and its digest are those of `last`, so the stored
  // acceptance is returned and no room is asked for.
  auto replayed = create(intent(project, ServiceKind::Redis, "last"), OperationId::generate(), last_key);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->get<Reply::Accepted>()->acceptance, last->get<Reply::Accepted>()->acceptance);
}

// --- the work queue ---------------------------------------------------------

TEST_F(ManagedServiceTest, AFailureShowsItsKindUntilTheNextClaimStartsOver) {
  auto id = add_service();
  // Retries belong to the same operation, so this identity stays valid through both rounds.
  const auto first_operation = *get_service(id).operation_id;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The first round claims at 2000 and is to be retried at 2100; the second claims at 3000,
    // after that time, and therefore finds the item due.
    auto claimed = claim_service(attempt * 1000 + 1000);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->attempt_count, attempt);
    // The claim shows the attempt under way and forgets the last failure.
    EXPECT_EQ(claimed->service->observed_state, State::Starting);
    EXPECT_FALSE(claimed->service->failure_kind);
    EXPECT_FALSE(service_failure_json(id));

    fail_service(id, attempt * 1000 + 1100, attempt * 1000 + 1000, FailureKind::HealthCheckFailed, "unhealthy");
    auto failed = get_service(id);
    EXPECT_EQ(failed.observed_state, State::Failed);
    EXPECT_EQ(failed.failure_kind, FailureKind::HealthCheckFailed);
    EXPECT_EQ(service_failure_json(id), R"({"code":"unhealthy"})");
    auto op = get_operation(first_operation);
    // A retry is still to come, so the operation is open again while it already shows why the last
    // attempt failed. The Service itself is observed Failed in the meantime.
    EXPECT_EQ(op.state, OperationState::Pending);
    EXPECT_EQ(op.failure, Failure{"unhealthy"});
  }
}

TEST_F(ManagedServiceTest, FailureWithoutRetryTimeIsFinalAtOnce) {
  auto id = add_service();
  ASSERT_TRUE(claim_service(2000));
  fail_service(id, std::nullopt, 2500, FailureKind::OwnershipConflict, "foreign_container");
  EXPECT_EQ(work_state(id), "failed");
  // One attempt was made and the budget was far from used up: leaving out the retry time is what
  // ends the work.
  EXPECT_EQ(work_attempts(id), 1);
  EXPECT_EQ(work_due(id), 2500);
  auto record = get_service(id);
  EXPECT_EQ(record.failure_kind, FailureKind::OwnershipConflict);
  EXPECT_EQ(get_operation(*record.operation_id).state, OperationState::Failed);
  // Far later there is still nothing to claim; a failed item waits for a new request and not for a
  // time.
  EXPECT_FALSE(claim_service(100000));
}

TEST_F(ManagedServiceTest, NegativeRetryTimeRecordsNothing) {
  auto id = add_service();
  ASSERT_TRUE(claim_service(2000));
  const auto before = get_service(id);
  // Sent through `exec`, because `fail_service` counts on the answer Done.
  auto reply = exec(Command::FailManagedServiceWork{-1, Failure{"x"}, id, before.generation, 2500,
                                                    FailureKind::Timeout});
  ASSERT_FALSE(reply);
  EXPECT_EQ(described(reply.error()), "conflict");
  EXPECT_EQ(get_service(id), before);
  // The attempt is still under way after the refusal, so its outcome can be reported again with a
  // proper time.
  EXPECT_EQ(work_state(id), "running");
}

TEST_F(ManagedServiceTest, CompletionMustReachTheDesiredState) {
  struct Case {
    Desired desired;
    State reached;
    bool accepted;
  };
  // Each desired state has exactly one state that completes it: Running needs Ready, Stopped needs
  // Stopped and Deleted needs Deleted. Failed is not a completion at all and has its own command.
  const std::vector<Case> cases = {
      {Desired::Running, State::Ready, true},     {Desired::Running, State::Stopped, false},
      {Desired::Running, State::Failed, false},   {Desired::Stopped, State::Stopped, true},
      {Desired::Stopped, State::Ready, false},    {Desired::Deleted, State::Deleted, true},
      {Desired::Deleted, State::Stopped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::json::name_of(c.desired)) + " reached " + std::string(platform::json::name_of(c.reached)));
    // Items of earlier cases are idle or still running, so the new Service is the only one that
    // can be claimed.
    auto id = add_service(create_project());
    if (c.desired != Desired::Running) {
      // Asked for at 1000 because the default of 3000 would make the work due only after the claim
      // at 2000.
      ASSERT_TRUE(set(id, c.desired, std::nullopt, 1000));
    }
    auto claimed = claim_service(2000);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->service->id, id);
    // The claimed generation is current, so a refusal can only come from the state reached.
    auto reply = exec(Command::CompleteManagedServiceWork{id, claimed->service->generation, 2500, c.reached});
    auto record = get_service(id);
    if (c.accepted) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(record.observed_state, c.reached);
      EXPECT_EQ(work_state(id), "idle");
      EXPECT_EQ(get_operation(*record.operation_id).state, OperationState::Succeeded);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(described(reply.error()), "invalid_request: managed service observation");
      // The wrong report changes nothing: item and operation are still running and a correct
      // completion could follow.
      EXPECT_EQ(work_state(id), "running");
      EXPECT_EQ(get_operation(*record.operation_id).state, OperationState::Running);
    }
  }
}

TEST_F(ManagedServiceTest, ASucceededOperationNoLongerCarriesTheFailureOfARetriedAttempt) {
  auto id = add_service();
  ASSERT_TRUE(claim_service(2000));
  fail_service(id, 2600, 2500, FailureKind::HealthCheckFailed, "unhealthy");
  // Claimed at exactly the retry time: an item is due from that moment and not only after it.
  ASSERT_TRUE(claim_service(2600));
  complete(id, State::Ready, 2700);
  auto op = get_operation(*get_service(id).operation_id);
  EXPECT_EQ(op.state, OperationState::Succeeded);
  // While the retry was pending the operation showed `unhealthy`; success has to clear that, or it
  // would look both succeeded and failed.
  EXPECT_EQ(op.failure, std::nullopt);
}

TEST_F(ManagedServiceTest, OutcomesOfASupersededGenerationAreDropped) {
  auto id = add_service();
  auto claimed = claim_service(2000);
  ASSERT_TRUE(claimed);
  // Remembered from the claim, as a worker would, since the stop moves the Service on to
  // generation 2 while this attempt is still running.
  const auto old_generation = claimed->service->generation;
  ASSERT_TRUE(set(id, Desired::Stopped));
  const auto before = get_service(id);

  // `complete` and `fail_service` count on Done, so a late outcome is answered like any other and
  // dropped without an error.
  complete(id, State::Ready, 4000, old_generation);
  fail_service(id, std::nullopt, 4000, FailureKind::Timeout, "late", old_generation);
  // Generation 3 does not exist yet. It is dropped like the old one, so an outcome must match the
  // current generation exactly and not merely be recent enough.
  fail_service(id, 5000, 4000, FailureKind::Timeout, "future", gen(3));

  EXPECT_EQ(get_service(id), before);
  EXPECT_EQ(work_state(id), "pending");
  EXPECT_EQ(work_attempts(id), 0);
  EXPECT_EQ(get_operation(*before.operation_id).state, OperationState::Pending);
  // The operation of the claimed attempt was closed by the stop, and the late reports must replace
  // neither its state nor its code with their own.
  auto superseded = get_operation(*claimed->service->operation_id);
  EXPECT_EQ(superseded.state, OperationState::Failed);
  ASSERT_TRUE(superseded.failure);
  EXPECT_EQ(superseded.failure->code, "superseded");
}

// --- start-up recovery --------------------------------------------------------

TEST_F(ManagedServiceTest, RecoveryRequeuesInterruptedAttemptsAndGivesUpTheEighth) {
  auto project = create_project();
  auto interrupted = add_service(project, "interrupted");
  // Claimed and never finished, which is how an attempt looks when the daemon stops in the middle
  // of it.
  ASSERT_TRUE(claim_service(2000));
  auto due_later = add_service(project, "due_later");
  ASSERT_TRUE(claim_service(2000));
  // Moved beyond the recovery at 5000, to show that an interrupted attempt does not have to wait
  // for a distant time.
  sql("UPDATE managed_service_work SET next_attempt_ms=99999 WHERE service_id='" + due_later.to_string() + "'");

  // The eighth attempt was under way when the daemon stopped.
  auto exhausted = add_service(project, "exhausted");
  // Seven attempts fail and are due again at once, as both times are 2000. The eighth is then
  // claimed and left running.
  for (int attempt = 1; attempt < 8; ++attempt) {
    ASSERT_TRUE(claim_service(2000));
    fail_service(exhausted, 2000, 2000, FailureKind::Timeout, "slow_start");
  }
  auto eighth = claim_service(2000);
  ASSERT_TRUE(eighth);
  EXPECT_EQ(eighth->attempt_count, 8);

  recover(5000);
  EXPECT_EQ(work_state(interrupted), "pending");
  // The earlier of the old due time and the recovery time is kept: 1000 stays 1000, while 99999
  // becomes 5000 below.
  EXPECT_EQ(work_due(interrupted), 1000);
  // The interrupted attempt stays counted. Otherwise a Service that brings the daemon down would
  // be tried again at every start without end.
  EXPECT_EQ(work_attempts(interrupted), 1);
  EXPECT_EQ(work_state(due_later), "pending");
  EXPECT_EQ(work_due(due_later), 5000);

  // All eight attempts are used, so recovery ends the work where it would requeue a younger item.
  EXPECT_EQ(work_state(exhausted), "failed");
  auto given_up = get_service(exhausted);  // readable: recovery gave it a failure kind
  EXPECT_EQ(given_up.observed_state, State::Failed);
  EXPECT_EQ(given_up.failure_kind, FailureKind::BackendUnavailable);
  EXPECT_EQ(service_failure_json(exhausted), R"({"code":"retry_exhausted"})");
  auto op = get_operation(*given_up.operation_id);
  EXPECT_EQ(op.state, OperationState::Failed);
  ASSERT_TRUE(op.failure);
  EXPECT_EQ(op.failure->code, "retry_exhausted");
  // The list reads every row of the page, so it would fail if recovery had left any of the three
  // unreadable.
  EXPECT_EQ(ok<Reply::ManagedServices>(Command::ListManagedServices{project, 100, {}, false}).services.size(), 3u);

  // A second start finds nothing left to give up.
  recover(6000);
  // Nothing was rewritten at 6000: record and operation equal those of the first recovery.
  EXPECT_EQ(get_service(exhausted), given_up);
  EXPECT_EQ(get_operation(*given_up.operation_id), op);
}

TEST_F(ManagedServiceTest, RecoveryKeepsTheCauseOfEarlierFailures) {
  auto id = add_service();
  ASSERT_TRUE(claim_service(2000));
  // Final after the first attempt, so the item is at rest and not interrupted.
  fail_service(id, std::nullopt, 2500, FailureKind::InvalidConfiguration, "bad_config");
  const auto before = get_service(id);
  const auto operation_before = get_operation(*before.operation_id);

  recover(5000);
  EXPECT_EQ(get_service(id), before);
  // Recovery must not replace a known cause with `retry_exhausted`, which is for attempts cut off
  // at the end of the budget.
  EXPECT_EQ(service_failure_json(id), R"({"code":"bad_config"})");
  EXPECT_EQ(get_operation(*before.operation_id), operation_before);
}

TEST_F(ManagedServiceTest, RecoveryLeavesTheItemOfADeletedServiceAlone) {
  auto id = add_service();
  // Due at 1000, so that the claim at 2000 can pick up the deletion.
  ASSERT_TRUE(set(id, Desired::Deleted, std::nullopt, 1000));
  ASSERT_TRUE(claim_service(2000));
  complete(id, State::Deleted);
  // An item left running beside a Service already observed Deleted.
  sql("UPDATE managed_service_work SET state='running',attempts=8 WHERE service_id='" + id.to_string() + "'");
  const auto before = get_service(id);

  recover(5000);
  EXPECT_EQ(work_state(id), "running");
  EXPECT_EQ(get_service(id), before);
  EXPECT_EQ(get_operation(*before.operation_id).state, OperationState::Succeeded);
}

// --- damaged rows -------------------------------------------------------------

TEST_F(ManagedServiceTest, DamagedServiceRowsAreReportedWithTheirLabel) {
  drop_triggers();
  struct Case {
    const char* damage;
    const char* error;
  };
  // The label tells which step of reading stopped. UUID, JSON, enum and generation concern a
  // single value; `managed service record` means that the values parse but break a rule of the
  // whole, such as the name `other` beside a config that says `db`, or the state Failed without a
  // failure kind.
  const std::vector<Case> cases = {
      {"UPDATE managed_services SET id=upper(id) WHERE id='{id}';"
       "UPDATE managed_service_work SET service_id=upper(service_id) WHERE service_id='{id}'",
       "corrupt: canonical UUID"},
      {"UPDATE managed_services SET id='00000000-0000-0000-0000-000000000000' WHERE id='{id}';"
       "UPDATE managed_service_work SET service_id='00000000-0000-0000-0000-000000000000' WHERE service_id='{id}'",
       "corrupt: UUID"},
      {"UPDATE managed_services SET config_json='{\"name\":\"db\"}' WHERE id='{id}'", "corrupt: JSON"},
      {"UPDATE managed_services SET config_json=config_json||' {}' WHERE id='{id}'", "corrupt: JSON"},
      {"UPDATE managed_services SET credentials_json=json_set(credentials_json,'$.role','x') WHERE id='{id}'",
       "corrupt: JSON"},
      {"UPDATE managed_services SET desired_state='running' WHERE id='{id}'", "corrupt: enum"},
      {"UPDATE managed_services SET observed_state='ready' WHERE id='{id}'", "corrupt: enum"},
      {"UPDATE managed_services SET observed_state='Failed',failure_kind='Crashed' WHERE id='{id}'",
       "corrupt: enum"},
      {"UPDATE managed_services SET kind='Postgres' WHERE id='{id}'", "corrupt: enum"},
      {"UPDATE managed_services SET generation=0 WHERE id='{id}';"
       "UPDATE managed_service_work SET generation=0 WHERE service_id='{id}'",
       "corrupt: generation"},
      {"UPDATE managed_services SET name='other' WHERE id='{id}'", "corrupt: managed service record"},
      {"UPDATE managed_services SET kind='redis' WHERE id='{id}'", "corrupt: managed service record"},
      {"UPDATE managed_services SET credentials_json=json_set(credentials_json,'$.password','abc') WHERE id='{id}'",
       "corrupt: managed service record"},
      {"UPDATE managed_services SET runtime_json='[]' WHERE id='{id}'", "corrupt: managed service record"},
      {"UPDATE managed_services SET updated_ms=created_ms-1 WHERE id='{id}'", "corrupt: managed service record"},
      {"UPDATE managed_service_work SET operation_id=NULL WHERE service_id='{id}'",
       "corrupt: managed service record"},
      {"UPDATE managed_services SET observed_state='Deleted' WHERE id='{id}'", "corrupt: managed service record"},
      {"UPDATE managed_services SET observed_state='Failed' WHERE id='{id}'", "corrupt: managed service record"},
      {"UPDATE managed_services SET failure_kind='Timeout' WHERE id='{id}'", "corrupt: managed service record"},
      {"UPDATE managed_services SET config_json=json_set(config_json,'$.resources.memory_mb',64) WHERE id='{id}'",
       "corrupt: managed service config"},
  };
  // Damaged rows are left in place, so each case has its own Project and lists only that one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    auto project = create_project();
    // An intact neighbour, to show that the page is refused as a whole instead of being returned
    // without the damaged row.
    add_service(project, "healthy");
    auto id = add_service(project, "db");
    unguarded(replaced(c.damage, id.to_string()));
    // One damaged row fails the whole page.
    EXPECT_EQ(described(error(Command::ListManagedServices{project, 100, {}, true})), c.error);
  }
}

TEST_F(ManagedServiceTest, DamagedOperationRowsAreReportedWithTheirLabel) {
  struct Case {
    const char* damage;
    const char* error;  // empty: the row still reads
  };
  // An operation is judged by its own columns: `Succeeded` still reads although the Service is
  // pending, while an unknown state, generation 0, a code that is no string or an identity in
  // capitals is reported.
  const std::vector<Case> cases = {
      {"UPDATE managed_service_operations SET state='done' WHERE id='{id}'", "corrupt: enum"},
      {"UPDATE managed_service_operations SET state='Succeeded' WHERE id='{id}'", ""},
      {"UPDATE managed_service_operations SET generation=0 WHERE id='{id}'", "corrupt: generation"},
      {"UPDATE managed_service_operations SET failure_json='{\"code\":1}' WHERE id='{id}'", "corrupt: JSON"},
      {"UPDATE managed_service_operations SET service_id=upper(service_id) WHERE id='{id}'",
       "corrupt: canonical UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // The `{id}` of these statements is the operation's identity and not the Service's.
    auto operation = *get_service(add_service()).operation_id;
    unguarded(replaced(c.damage, operation.to_string()));
    // Through `exec`, because one case reads well while the others are refused.
    auto reply = exec(Command::GetManagedServiceOperation{operation});
    if (*c.error == '\0') {
      EXPECT_TRUE(reply) << reply.error().message();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(described(reply.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace calderix::testing

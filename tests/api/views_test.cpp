/*
 * Renders hand-built service records through the JSON writers of api/views.hpp and compares the
 * text, so member names, their order and the choice between null and leaving a member out are all
 * pinned. The helper written lends each writer function a json::Writer over a local string and
 * hands back what was produced. No store or router takes part: what a record does not hold, such
 * as the derived status or the freshness flag, is passed in as an argument. The last test covers
 * next_cursor and page, which decide whether a listing goes on and wrap its items.
 */
#include "api/views.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace calderix::api {
namespace {

// Four distinct identifiers, so that one written under the wrong member changes the text and fails
// the comparison.
const std::string a = "11111111-1111-4111-8111-111111111111";
const std::string b = "22222222-2222-4222-8222-222222222222";
const std::string c = "33333333-3333-4333-8333-333333333333";
const std::string d = "44444444-4444-4444-8444-444444444444";

// Dereferences the parse result unchecked, so the text must be a well-formed UUID, as the four
// constants above are.
platform::Uuid uuid(const std::string& text) { return *platform::Uuid::parse(text); }
// The same shortcut for generations: the value must be one that create accepts.
service::Generation generation(std::int64_t value) { return *service::Generation::create(value); }

// The callback gets a writer bound to out and must write one whole document. The text is taken as
// it stands when the callback returns; no closing call follows.
std::string written(const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

// Leaves the desired state and the observation at their defaults, which the first test expects to
// read as "Running" and null. The second test overwrites both on its own copy.
service::WorkspaceRecord workspace_record() {
  service::WorkspaceRecord record;
  record.spec.id = core::WorkspaceId(uuid(a));
  record.spec.project_id = core::ProjectId(uuid(b));
  record.spec.name = "dev";
  // The order is cores, memory in MB, disk in GB: these values come out as cpu_cores 2, memory_mb
  // 4096 and disk_gb 40.
  record.spec.resources = {2, 4096, 40};
  record.generation = generation(3);
  return record;
}

TEST(WorkspaceView, WritesEveryMemberWithNullsForWhatIsMissing) {
  const auto record = workspace_record();
  EXPECT_EQ(written([&](json::Writer& w) { write_workspace(w, record, Status::Reconciling, false, std::nullopt); }),
            R"({"id":")" + a + R"(","project_id":")" + b +
                R"(","name":"dev","resources":{"cpu_cores":2,"memory_mb":4096,"disk_gb":40},)"
                R"("desired_state":"Running","generation":3,"status":"Reconciling",)"
                R"("last_observation":null,"capabilities":null,"operation_id":null})");
}

// One record is written twice. Only the arguments differ (status, freshness flag, operation), so a
// difference in the capabilities member comes from the flag and not from the record.
TEST(WorkspaceView, ShowsTheObservationAndTheCapabilitiesOnlyWhenFresh) {
  auto record = workspace_record();
  record.desired_state = core::WorkspaceDesiredState::Stopped;
  core::WorkspaceCapabilities ssh_only;
  ssh_only.ssh_ready = true;
  // The observation is of generation 2 while the record is at 3, so the view must take each number
  // from its own place. The epoch is random and could not be matched by a fixed text; the expected
  // fragment has no member for it.
  record.observation = service::Observation{.generation = generation(2),
                                            .epoch = service::BootId::generate(),
                                            .observed_ms = 1700000000123,
                                            .phase = service::Phase::Failed,
                                            .failure = service::Failure{"boot_timeout"},
                                            .access = std::nullopt,
                                            .capabilities = ssh_only};
  // This fragment is expected in both views: an observation that is no longer fresh is still
  // shown, with its failure, and loses only the capabilities.
  const std::string observed =
      R"("last_observation":{"phase":"Failed","generation":2,"observed_ms":1700000000123,)"
      R"("failure":{"code":"boot_timeout"}},)";
  // The operation identifier comes in as an argument too; the record is not changed between the
  // two calls.
  const std::string stale =
      written([&](json::Writer& w) { write_workspace(w, record, Status::Failed, false, service::OperationId(uuid(c))); });
  EXPECT_NE(stale.find(R"("desired_state":"Stopped","generation":3,"status":"Failed",)" + observed +
                       R"("capabilities":null,"operation_id":")" + c + R"("})"),
            std::string::npos)
      << stale;

  const std::string fresh =
      written([&](json::Writer& w) { write_workspace(w, record, Status::Ready, true, std::nullopt); });
  // All eight flags are written, the false ones included, so a client need not tell a missing flag
  // from a false one. Only ssh_ready was set above.
  EXPECT_NE(fresh.find(R"("status":"Ready",)" + observed +
                       R"("capabilities":{"persistent_filesystem_ready":false,"source_ready":false,)"
                       R"("ssh_ready":true,"vscode_remote_ready":false,"git_ready":false,"docker_ready":false,)"
                       R"("development_tools_ready":false,"agent_tools_ready":false},"operation_id":null})"),
            std::string::npos)
      << fresh;
}

TEST(ProjectView, WritesTheSourceWithoutItsProviderOrNull) {
  // The two numbers are the creation and update times, in that order: 10 becomes created_ms and 20
  // updated_ms.
  service::ProjectRecord record{core::ProjectId(uuid(a)), "web", std::nullopt, 10, 20};
  EXPECT_EQ(written([&](json::Writer& w) { write_project(w, record); }),
            R"({"id":")" + a + R"(","name":"web","source":null,"created_ms":10,"updated_ms":20})");
  // The provider is filled in here but the expected source holds only kind, repository_url and
  // reference. A default-branch reference has a kind and no value.
  record.source = core::ProjectSource{
      {"https://git.example/web.git", core::GitReference::default_branch(), {core::GitProvider::Kind::Generic, ""}}};
  EXPECT_EQ(written([&](json::Writer& w) { write_project(w, record); }),
            R"({"id":")" + a +
                R"(","name":"web","source":{"kind":"git","repository_url":"https://git.example/web.git",)"
                R"("reference":{"kind":"default_branch"}},"created_ms":10,"updated_ms":20})");
  // A tag does carry a value beside its kind, so the reference object has two shapes that readers
  // must handle.
  record.source->git.reference = core::GitReference::tag("v1");
  EXPECT_NE(written([&](json::Writer& w) { write_project(w, record); }).find(R"("reference":{"kind":"tag","value":"v1"})"),
            std::string::npos);
}

// The four kinds of operation share most members but not all: only the first two show a phase, and
// the volume operation shows no generation.
TEST(OperationViews, WriteStatesCapitalisedAndAbsentValuesAsNull) {
  const service::OperationRecord operation{service::OperationId(uuid(a)), core::WorkspaceId(uuid(b)), generation(4),
                                           service::OperationState::Succeeded, service::OperationPhase::Readiness,
                                           std::nullopt, 5, 6};
  EXPECT_EQ(written([&](json::Writer& w) { write_operation(w, operation); }),
            R"({"id":")" + a + R"(","workspace_id":")" + b +
                R"(","generation":4,"state":"Succeeded","phase":"Readiness","failure":null,"created_ms":5,"updated_ms":6})");

  // The reverse of the record above: here the phase is absent and the failure present, so both
  // members are seen once as null and once with a value.
  const service::DeploymentOperationRecord deployment{service::OperationId(uuid(a)), core::DeploymentId(uuid(b)),
                                                      generation(1), service::OperationState::Failed, std::nullopt,
                                                      service::Failure{"build_rejected"}, 5, 6};
  EXPECT_EQ(written([&](json::Writer& w) { write_deployment_operation(w, deployment); }),
            R"({"id":")" + a + R"(","deployment_id":")" + b +
                R"(","generation":1,"state":"Failed","phase":null,"failure":{"code":"build_rejected"},)"
                R"("created_ms":5,"updated_ms":6})");

  // The JSON value held by the record has no member in the expected text; it stays inside the
  // service.
  const service::VolumeOperationRecord volume{service::OperationId(uuid(a)), core::ProjectId(uuid(b)),
                                              core::VolumeId(uuid(c)), json::Value(json::Object{}),
                                              service::OperationState::Pending, std::nullopt, 5, 6};
  EXPECT_EQ(written([&](json::Writer& w) { write_volume_operation(w, volume); }),
            R"({"id":")" + a + R"(","project_id":")" + b + R"(","volume_id":")" + c +
                R"(","state":"Pending","failure":null,"created_ms":5,"updated_ms":6})");

  const service::ManagedServiceOperationRecord managed{service::OperationId(uuid(a)), core::ServiceId(uuid(b)),
                                                       generation(2), service::OperationState::Superseded,
                                                       std::nullopt, 5, 6};
  EXPECT_EQ(written([&](json::Writer& w) { write_managed_service_operation(w, managed); }),
            R"({"id":")" + a + R"(","service_id":")" + b +
                R"(","generation":2,"state":"Superseded","failure":null,"created_ms":5,"updated_ms":6})");
}

TEST(DeploymentView, WritesAFailedStateAsAnObjectWithItsKind) {
  // Forty hexadecimal digits, the length of a full SHA-1 commit name. The result of
  // GitRevision::create is dereferenced below, so the text must be one it accepts.
  const std::string revision(40, 'a');
  // Members not named here keep their defaults, and the view shows them: desired state "Running",
  // artifact null, operation null. The failure code and the kind inside the state are separate
  // values, which is why their spellings differ in the expected text.
  service::DeploymentRecord record{
      .id = core::DeploymentId(uuid(a)),
      .project_id = core::ProjectId(uuid(b)),
      .name = "api",
      .build_id = core::BuildId(uuid(c)),
      .build_spec = core::BuildSpec{.source = {},
                                    .revision = *core::GitRevision::create(revision),
                                    .recipe = {".", "Dockerfile"}},
      .failure = service::Failure{"buildrejected"},
      .observed_state = core::DeploymentState::failed(core::DeploymentFailureKind::BuildRejected),
      .generation = generation(2),
  };
  EXPECT_EQ(written([&](json::Writer& w) { write_deployment(w, record); }),
            R"({"id":")" + a + R"(","project_id":")" + b +
                R"(","name":"api","desired_state":"Running","state":{"Failed":{"kind":"BuildRejected"}},)"
                R"("generation":2,"build_id":")" + c + R"(","revision":")" + revision +
                R"(","artifact":null,"failure":{"code":"buildrejected"},"operation_id":null})");
  // A state without a failure kind is a plain string, not an object. Only that member is searched
  // for, because the failure set above is still in the record.
  record.observed_state = core::DeploymentState::Kind::Running;
  EXPECT_NE(written([&](json::Writer& w) { write_deployment(w, record); }).find(R"("state":"Running",)"),
            std::string::npos);
}

TEST(ManagedServiceView, WritesAFailedStateBareWithItsKindInFailure) {
  // The generation is not set, so the expected 1 is the record's default.
  service::ManagedServiceRecord record;
  record.id = core::ServiceId(uuid(a));
  record.project_id = core::ProjectId(uuid(b));
  // The inner pair is CPU in thousandths of a core and memory in MB. The last value is the data
  // volume, whose identifier must not appear in the view.
  record.config = {"db", core::ManagedServiceKind::Redis, 7, {500, 256}, core::VolumeId(uuid(c))};
  record.credentials = {"", "default", "secret"};
  record.observed_state = core::ManagedServiceState::Failed;
  record.failure_kind = core::ManagedServiceFailureKind::HealthCheckFailed;
  record.operation_id = service::OperationId(uuid(d));
  // Kept in a variable because the checks for absent text below search the same output.
  const std::string view = written([&](json::Writer& w) { write_managed_service(w, record); });
  EXPECT_EQ(view, R"({"id":")" + a + R"(","project_id":")" + b +
                      R"(","name":"db","kind":"redis","major_version":7,"resources":{"cpu_millis":500,"memory_mb":256},)"
                      R"("desired_state":"Running","state":"Failed","generation":1,"failure":"HealthCheckFailed",)"
                      R"("operation_id":")" + d + R"("})");
  // Neither the credentials nor the data volume are shown.
  EXPECT_EQ(view.find("secret"), std::string::npos);
  // This search means something only because c is used for the volume alone; the other three
  // identifiers do appear in the view.
  EXPECT_EQ(view.find(c), std::string::npos);
}

// An empty acceptance still writes four members as null. The deployment, volume and managed
// service identifiers are left out when absent, so the full answer has seven members.
TEST(AcceptedDocument, LeavesOutOnlyTheThreeOptionalResourceMembers) {
  EXPECT_EQ(written([&](json::Writer& w) { write_accepted(w, service::Acceptance{}); }),
            R"({"project_id":null,"workspace_id":null,"operation_id":null,"generation":null})");
  // The workspace stays absent even here and must still read null. The 202 is the second value of
  // the acceptance and has no member in the body.
  const service::Acceptance everything{generation(5),
                                       202,
                                       core::ProjectId(uuid(a)),
                                       std::nullopt,
                                       core::DeploymentId(uuid(b)),
                                       core::VolumeId(uuid(c)),
                                       core::ServiceId(uuid(d)),
                                       service::OperationId(uuid(a))};
  EXPECT_EQ(written([&](json::Writer& w) { write_accepted(w, everything); }),
            R"({"project_id":")" + a + R"(","workspace_id":null,"deployment_id":")" + b + R"(","volume_id":")" + c +
                R"(","managed_service_id":")" + d + R"(","operation_id":")" + a + R"(","generation":5})");
}

TEST(Page, CarriesTheCursorOnlyAfterAFullPage) {
  const std::vector<int> three{1, 2, 3};
  // Puts the number in the first byte and leaves the other fifteen zero, so each item has its own
  // identifier.
  const auto id_of = [](int i) { return platform::Uuid(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(i)}); };
  // Three items under a limit of 3 fill the page, so the cursor is the last item's identifier.
  // Under a limit of 4 the page is short and the listing ends. An empty page has no last item and
  // gives no cursor.
  EXPECT_EQ(next_cursor(three, 3, id_of), id_of(3));
  EXPECT_EQ(next_cursor(three, 4, id_of), std::nullopt);
  EXPECT_EQ(next_cursor(std::vector<int>{}, 1, id_of), std::nullopt);
  const auto write_item = [](json::Writer& w, int i) { w.integer(i); };
  // page writes the cursor it is given and does not work it out from the items, so a caller must
  // obtain it from next_cursor first.
  EXPECT_EQ(page(three, std::optional<platform::Uuid>(uuid(a)), write_item),
            R"({"items":[1,2,3],"next_cursor":")" + a + R"("})");
  EXPECT_EQ(page(std::vector<int>{}, std::nullopt, write_item), R"({"items":[],"next_cursor":null})");
}

}  // namespace
}  // namespace calderix::api

/*
 * Sends requests for Deployments and for Volume deletions through the API, then checks both the
 * answer and the record left in the store. An accepted change answers 202 with a Location that
 * names its operation, and the tests follow that link or compare it with the record. Changes to a
 * Deployment must quote its current generation in If-Match, and each accepted one raises it by
 * one. Repeating a request under the same idempotency key returns the first answer. No worker
 * carries out the operations here, so they are read back as Pending. The Volume tests build on the
 * Deployment fixture and its helpers.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "api/docker_route_fixture.hpp"

namespace calderix::testing {
namespace {

using service::Command;
using service::Reply;

// Both prefixes end in a slash, so an operation identifier can be appended directly, and located()
// can be given them to find the identifier in a Location header.
constexpr std::string_view operations_path = "/v1/deployment-operations/";
constexpr std::string_view volume_operations_path = "/v1/volume-operations/";

class DeploymentRoutesTest : public DockerRouteTest {
 public:
  // Tests start on a node with a Docker binding; those about a missing backend switch it off
  // themselves.
  void SetUp() override {
    DockerRouteTest::SetUp();
    docker_configured(true);
  }

  // The defaults make a body that is accepted, so a test changes only the part it is about. The
  // arguments are pasted in unescaped, and `volumes` is raw JSON for the whole array.
  // `config_name` is separate from `name` so that the two can be made to differ.
  static std::string creation(std::string name = "web", std::string revision = std::string(40, 'a'),
                              std::string config_name = "web", std::string volumes = "[]") {
    return R"({"name":")" + name + R"(","revision":")" + revision +
           R"(","recipe":{"context":".","dockerfile":"Dockerfile"},"config":{"name":")" + config_name +
           R"(","resources":{"cpu_millis":500,"memory_mb":256},"volumes":)" + volumes + "}}";
  }

  static std::string deployments_of(core::ProjectId project) {
    return "/v1/projects/" + project.to_string() + "/deployments";
  }
  // `rest` must begin with its own slash.
  static std::string path_of(core::DeploymentId id, std::string_view rest = "") {
    return "/v1/deployments/" + id.to_string() + std::string(rest);
  }

  // A Deployment accepted through the API; its identifier.
  core::DeploymentId create(core::ProjectId project, std::string name = "web") {
    const auto answer = send_json("POST", deployments_of(project), creation(std::move(name)));
    EXPECT_EQ(answer.status, 202) << answer.body;
    const auto id = member(answer, "deployment_id");
    EXPECT_TRUE(id) << answer.body;
    // A missing identifier is reported by the expectation above, and a default one is returned so
    // that the test can go on without dereferencing an empty optional.
    return id ? *core::DeploymentId::parse(*id) : core::DeploymentId{};
  }

  // Reads the store and not the API, because the binding, the action and the build specification
  // do not appear in the API's answer.
  service::DeploymentRecord stored(core::DeploymentId id) {
    return *ok<Reply::Deployment>(Command::GetDeployment{id}).deployment;
  }

  // Counts in the store, so a Deployment left behind by a refused request would be noticed
  // whatever the API lists.
  std::size_t listed(core::ProjectId project) {
    return ok<Reply::Deployments>(Command::ListDeployments{project, 100, std::nullopt, true}).deployments.size();
  }
};

TEST_F(DeploymentRoutesTest, CreationRefusalsLeaveNothingBehind) {
  struct Case {
    const char* label;
    // Prepares the state and returns the project to post to. It runs inside the loop, after the
    // backend has been restored, and not when the table is built.
    std::function<core::ProjectId(DeploymentRoutesTest&)> scene;
    std::string body;
    Refusal refusal;
    // When false, the request goes out with a content type and no idempotency key.
    bool keyed = true;
  };
  const auto with_source = [](DeploymentRoutesTest& t) { return t.project(); };
  const std::vector<Case> cases = {
      {"node without a Docker backend",
       [](DeploymentRoutesTest& t) {
         // The project itself can still be created without a backend; only the Deployment is
         // refused.
         t.docker_configured(false);
         return t.project();
       },
       creation(), {503, "deployment_backend_unavailable", true}},
      {"unknown project", [](DeploymentRoutesTest&) { return core::ProjectId::generate(); }, creation(),
       {404, "not_found", false}},
      {"deleted project",
       [](DeploymentRoutesTest& t) {
         auto id = t.project();
         // A deleted project is answered with the same 404 as one that never existed.
         t.delete_project(id);
         return id;
       },
       creation(), {404, "not_found", false}},
      {"project without a source", [](DeploymentRoutesTest& t) { return t.project(std::nullopt); }, creation(),
       {422, "git_source_required", false}},
      {"revision other than the project's commit",
       [](DeploymentRoutesTest& t) {
         // Pinned to a commit of forty c's while the body asks for forty a's. Both are well
         // formed, so only the mismatch can cause the refusal.
         return t.project(core::ProjectSource{
             core::GitSource{"https://example.test/repo.git", core::GitReference::commit(std::string(40, 'c')), {}}});
       },
       creation("web", std::string(40, 'a')), {422, "invalid_request", false}},
      {"name too long", with_source, creation(std::string(64, 'n')), {422, "invalid_request", false}},
      {"build context outside the repository", with_source,
       R"({"name":"web","revision":")" + std::string(40, 'a') +
           R"(","recipe":{"context":"../up","dockerfile":"Dockerfile"},"config":{"name":"web","resources":{"cpu_millis":500,"memory_mb":256},"volumes":[]}})",
       {422, "invalid_request", false}},
      {"not JSON", with_source, "{\"name\":", {400, "malformed_json", false}},
      {"no idempotency key", with_source, creation(), {400, "invalid_header", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the first case, which would otherwise make the later ones fail for want of a backend.
    docker_configured(true);
    const auto project_id = c.scene(*this);
    // send_json() supplies an idempotency key by itself, so the case without one has to use the
    // plain send() and set the content type by hand.
    const auto answer =
        c.keyed ? send_json("POST", deployments_of(project_id), c.body)
                : send("POST", deployments_of(project_id), {{"content-type", "application/json"}}, c.body);
    expect_refusal(answer, c.refusal);
    EXPECT_EQ(header(answer, "location"), std::nullopt);
    // The 404 cases have no live project whose Deployments could be listed.
    if (c.refusal.status != 404) {
      EXPECT_EQ(listed(project_id), 0u);
    }
  }
}

TEST_F(DeploymentRoutesTest, CreationIsRecordedAsRequestedWithTheNodeBindingFrozen) {
  const auto project_id = project();
  const std::string upper(40, 'A');
  // Two values are sent in a form that the record does not keep: the revision in capitals and a
  // configuration name other than the Deployment's. The record is expected to hold forty
  // lower-case a's and "web" in both places.
  const auto answer = send_json("POST", deployments_of(project_id), creation("web", upper, "named-otherwise"));
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(header(answer, "etag"), "\"1\"");
  EXPECT_EQ(header(answer, "content-type"), "application/json");
  const auto operation = located(answer, operations_path);
  ASSERT_TRUE(operation) << header(answer, "location").value_or("no location");
  const auto id = core::DeploymentId::parse(member(answer, "deployment_id").value_or(""));
  ASSERT_TRUE(id) << answer.body;

  // A later change of the node's configuration does not reach the Deployment.
  const auto binding = *context.deployment_binding;
  docker_configured(false);

  // Read only after the node's binding was switched off, so a match with the copy taken before
  // shows that the record holds its own.
  const auto record = stored(*id);
  EXPECT_EQ(record.project_id, project_id);
  EXPECT_EQ(record.name, "web");
  // The Deployment's name replaces "named-otherwise" from the configuration.
  EXPECT_EQ(record.config.name, "web");
  EXPECT_EQ(record.config.resources, (core::DeploymentResources{500, 256}));
  EXPECT_EQ(record.binding, binding);
  EXPECT_EQ(record.action, "Reconcile");
  EXPECT_EQ(record.desired_state, core::DeploymentDesiredState::Running);
  EXPECT_EQ(record.observed_state, core::DeploymentState(core::DeploymentState::Kind::Pending));
  EXPECT_EQ(record.generation.value(), 1);
  // The operation named in the Location is the one that the record points to, which lets a client
  // follow this very change.
  EXPECT_EQ(record.operation_id, service::OperationId(*operation));
  EXPECT_FALSE(record.artifact);
  EXPECT_FALSE(record.failure);
  EXPECT_FALSE(record.restart_captured);
  // Nothing has touched the record since its creation, so both times are still equal.
  EXPECT_EQ(record.created_ms, record.updated_ms);
  EXPECT_GT(record.created_ms, 0);
  EXPECT_FALSE(record.build_id.is_nil());
  // The build has an identifier of its own, not a copy of the Deployment's.
  EXPECT_NE(record.build_id.uuid(), record.id.uuid());
  EXPECT_EQ(record.build_spec.source.repository_url, "https://example.test/repo.git");
  // The source is taken from the project; the request names only the revision and the recipe.
  EXPECT_EQ(record.build_spec.source.reference, core::GitReference::branch("main"));
  EXPECT_EQ(record.build_spec.revision, *core::GitRevision::create(std::string(40, 'a')));
  EXPECT_EQ(record.build_spec.recipe, (core::BuildRecipe{".", "Dockerfile"}));
}

TEST_F(DeploymentRoutesTest, AProjectPinnedToACommitAcceptsThatCommitInEitherCase) {
  // Mixes digits and letters, so that capitals change some characters and leave others as they
  // are.
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const auto project_id = project(
      core::ProjectSource{core::GitSource{"https://example.test/repo.git", core::GitReference::commit(commit), {}}});
  std::string upper = commit;
  // The inner cast is needed because std::toupper is undefined for negative values other than EOF,
  // and plain char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(send_json("POST", deployments_of(project_id), creation("web", upper)).status, 202);
  EXPECT_EQ(send_json("POST", deployments_of(project_id), creation("api", commit)).status, 202);
}

TEST_F(DeploymentRoutesTest, ARepeatedCreationGetsItsFirstAnswerWhateverChangedSince) {
  const auto project_id = project();
  // Made here and passed explicitly, because the test has to send the same key several times.
  const std::string key = platform::Uuid::random_v4().to_string();
  const auto first = send_json("POST", deployments_of(project_id), creation(), keyed(key));
  ASSERT_EQ(first.status, 202) << first.body;
  const auto id = *core::DeploymentId::parse(*member(first, "deployment_id"));
  // Moves the record on to generation 2 and Stopped. The repeated creation must still get the
  // answer given at generation 1, so it cannot be composed from the present record.
  ASSERT_EQ(send_json("PUT", path_of(id, "/desired-state"), R"({"desired_state":"Stopped"})", if_match(1)).status,
            202);

  // The same request, written otherwise, on a node that lost its backend.
  docker_configured(false);
  // Capitals in the revision do not make it another request: the comparison is made on the
  // normalised content, not on the raw body.
  const auto again = send_json("POST", deployments_of(project_id), creation("web", std::string(40, 'A')), keyed(key));
  expect_same(first, again);
  EXPECT_EQ(listed(project_id), 1u);

  // The node still has no backend at this point, yet the answer is 409 and not 503: the key is
  // looked up before the backend is checked.
  const auto other_body = send_json("POST", deployments_of(project_id), creation("api"), keyed(key));
  expect_refusal(other_body, {409, "idempotency_conflict", false});
  // The body is the same as the first one and only the project in the path differs, so the path
  // counts as part of what a key stands for.
  const auto other_path = send_json("POST", deployments_of(project()), creation(), keyed(key));
  expect_refusal(other_path, {409, "idempotency_conflict", false});
}

// A key is bound only by an accepted request. If the 503 were recorded, the second attempt would
// get it again although the backend has returned.
TEST_F(DeploymentRoutesTest, ARefusedCreationRecordsNoKey) {
  const auto project_id = project();
  const std::string key = platform::Uuid::random_v4().to_string();
  docker_configured(false);
  expect_refusal(send_json("POST", deployments_of(project_id), creation(), keyed(key)),
                 {503, "deployment_backend_unavailable", true});
  docker_configured(true);
  EXPECT_EQ(send_json("POST", deployments_of(project_id), creation(), keyed(key)).status, 202);
}

TEST_F(DeploymentRoutesTest, ReadsCarryTheGenerationAndNothingOfTheBinding) {
  const auto id = create(project());
  const auto answer = send("GET", path_of(id));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(header(answer, "etag"), "\"1\"");
  EXPECT_EQ(member(answer, "id"), id.to_string());
  EXPECT_EQ(member(answer, "desired_state"), "Running");
  EXPECT_EQ(member(answer, "state"), "Pending");
  EXPECT_EQ(member(answer, "revision"), std::string(40, 'a'));
  // Searched for in the raw body, so a value that should stay hidden is found at whatever depth
  // and under whatever member name it appears.
  for (const char* hidden : {"docker.sock", "node-builder", "Reconcile", "Dockerfile", "created_ms"}) {
    EXPECT_EQ(answer.body.find(hidden), std::string::npos) << hidden << " in " << answer.body;
  }
  expect_refusal(send("GET", path_of(core::DeploymentId::generate())), {404, "not_found", false});
  // The path exists but takes only PUT here, so the answer is 405 and not 404.
  expect_refusal(send("GET", path_of(id, "/desired-state")), {405, "method_not_allowed", false});
}

TEST_F(DeploymentRoutesTest, DesiredStateChangesNeedTheCurrentGeneration) {
  const auto id = create(project());
  const std::string body = R"({"desired_state":"Stopped"})";
  struct Case {
    const char* label;
    std::vector<api::Header> headers;
    Refusal refusal;
  };
  // A missing If-Match gives 428, while two of them give 400 even though they agree. The value
  // must be a quoted tag: a bare 1 is a malformed header, whereas a quoted 2 is readable but does
  // not match generation 1.
  const std::vector<Case> cases = {
      {"no if-match", {}, {428, "precondition_required", false}},
      {"two if-match", {{"if-match", "\"1\""}, {"if-match", "\"1\""}}, {400, "precondition_required", false}},
      {"unquoted", {{"if-match", "1"}}, {400, "invalid_header", false}},
      {"stale generation", if_match(2), {412, "version_conflict", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_refusal(send_json("PUT", path_of(id, "/desired-state"), body, c.headers), c.refusal);
  }
  // The state names are case-sensitive. If-Match is correct here, so the refusal can only come
  // from the body.
  expect_refusal(send_json("PUT", path_of(id, "/desired-state"), R"({"desired_state":"stopped"})", if_match(1)),
                 {422, "invalid_request", false});
  // None of the refusals above moved the generation, so the change below may still quote 1.
  EXPECT_EQ(stored(id).generation.value(), 1);

  const std::string key = platform::Uuid::random_v4().to_string();
  // keyed() adds the key to the If-Match header, so that the same change can be repeated below.
  const auto accepted = send_json("PUT", path_of(id, "/desired-state"), body, keyed(key, if_match(1)));
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  // The answer already carries the new generation, which a client can quote in its next change
  // without reading the Deployment again.
  EXPECT_EQ(header(accepted, "etag"), "\"2\"");
  const auto operation = located(accepted, operations_path);
  ASSERT_TRUE(operation);
  const auto record = stored(id);
  EXPECT_EQ(record.desired_state, core::DeploymentDesiredState::Stopped);
  EXPECT_EQ(record.action, "Reconcile");
  EXPECT_EQ(record.generation.value(), 2);
  // The record now points to the operation of this change and no longer to that of the creation.
  EXPECT_EQ(record.operation_id, service::OperationId(*operation));

  // Sent again, even without if-match, the change is answered as recorded.
  expect_same(accepted, send_json("PUT", path_of(id, "/desired-state"), body, keyed(key)));
  // A change applied twice would have made this 3. The recorded answer is found before If-Match is
  // looked at, which is why the repeat could leave it out.
  EXPECT_EQ(stored(id).generation.value(), 2);
}

TEST_F(DeploymentRoutesTest, ARestartRunsTheDeploymentAgain) {
  const auto id = create(project());
  // Stopped first, so that the restart has a desired state to turn back. This also raises the
  // generation to 2, which the requests below must quote.
  ASSERT_EQ(send_json("PUT", path_of(id, "/desired-state"), R"({"desired_state":"Stopped"})", if_match(1)).status,
            202);
  // A restart takes an empty object; even a member that agrees with its effect is refused.
  expect_refusal(send_json("POST", path_of(id, "/restart"), R"({"desired_state":"Running"})", if_match(2)),
                 {422, "invalid_request", false});
  expect_refusal(send_json("POST", path_of(id, "/restart"), "{}"), {428, "precondition_required", false});
  // Generation 1 was current before the stop and is stale now.
  expect_refusal(send_json("POST", path_of(id, "/restart"), "{}", if_match(1)), {412, "version_conflict", false});

  const auto answer = send_json("POST", path_of(id, "/restart"), "{}", if_match(2));
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(header(answer, "etag"), "\"3\"");
  ASSERT_TRUE(located(answer, operations_path));
  const auto record = stored(id);
  // The action is what tells a restart from a plain change to Running, which would be recorded as
  // Reconcile.
  EXPECT_EQ(record.action, "Restart");
  EXPECT_EQ(record.desired_state, core::DeploymentDesiredState::Running);
  EXPECT_EQ(record.generation.value(), 3);
}

TEST_F(DeploymentRoutesTest, OperationsAreReadWhereTheAcceptanceSends) {
  const auto answer = send_json("POST", deployments_of(project()), creation());
  ASSERT_EQ(answer.status, 202);
  // Uses the Location exactly as it was answered, as a client would, and does not rebuild the
  // path.
  const auto read = send("GET", *header(answer, "location"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(member(read, "id"), located(answer, operations_path)->to_string());
  EXPECT_EQ(member(read, "deployment_id"), member(answer, "deployment_id"));
  EXPECT_EQ(member(read, "state"), "Pending");
  // Unlike a Deployment, an operation is not changed through If-Match, so its read offers no tag.
  EXPECT_EQ(header(read, "etag"), std::nullopt);
  expect_refusal(send("GET", std::string(operations_path) + platform::Uuid::random_v4().to_string()),
                 {404, "not_found", false});
}

TEST_F(DeploymentRoutesTest, PagesEndWithANullCursor) {
  const auto project_id = project();
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) ids.push_back(create(project_id, name).to_string());
  // Pages follow the order of the identifiers, which need not be the order of creation. Sorting
  // tells the test which one ends a page.
  std::sort(ids.begin(), ids.end());

  // A page that is exactly full carries a cursor even when nothing follows: three items with a
  // limit of 3 still name the last one. The next request then gets an empty page with a null
  // cursor, while a limit of 4 ends at once.
  const auto full = send("GET", deployments_of(project_id) + "?limit=3");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(member(full, "next_cursor"), ids.back());
  for (const auto& id : ids) EXPECT_NE(full.body.find(id), std::string::npos);

  const auto rest = send("GET", deployments_of(project_id) + "?limit=3&after=" + ids.back());
  EXPECT_EQ(rest.body, R"({"items":[],"next_cursor":null})");
  const auto roomy = send("GET", deployments_of(project_id) + "?limit=4");
  EXPECT_NE(roomy.body.find("\"next_cursor\":null"), std::string::npos) << roomy.body;
  const auto first = send("GET", deployments_of(project_id) + "?limit=1");
  EXPECT_EQ(member(first, "next_cursor"), ids.front());

  // A deleted Deployment is listed only when asked for.
  const auto gone = *core::DeploymentId::parse(ids.front());
  // Asking for the deletion is enough to drop the Deployment from the default list; no worker has
  // to carry it out first.
  ASSERT_EQ(send_json("PUT", path_of(gone, "/desired-state"), R"({"desired_state":"Deleted"})", if_match(1)).status,
            202);
  EXPECT_EQ(send("GET", deployments_of(project_id)).body.find(ids.front()), std::string::npos);
  EXPECT_NE(send("GET", deployments_of(project_id) + "?include_deleted=true").body.find(ids.front()),
            std::string::npos);
}

TEST_F(DeploymentRoutesTest, LogsAreReadOnlyThroughADeploymentWorker) {
  // The binding alone is not enough: the logs come through the worker.
  const auto id = create(project());
  // The Deployment exists, so the 503 is about the node and not about the identifier.
  expect_refusal(send("GET", path_of(id, "/logs")), {503, "deployment_backend_unavailable", true});
}

// Derives from the Deployment fixture for its set-up and its request bodies, which the case of a
// mounted volume needs. The tests of that fixture are not run again, since each TEST_F belongs to
// the one class it names.
class VolumeDeletionTest : public DeploymentRoutesTest {
 public:
  // The deletion is a POST to its own path, with an empty JSON object as the body.
  static std::string deletion_of(core::ProjectId project, core::VolumeId volume) {
    return "/v1/projects/" + project.to_string() + "/volumes/" + volume.to_string() + "/delete";
  }
};

TEST_F(VolumeDeletionTest, IsQueuedWithTheNodeRuntimeAndReadBack) {
  const auto project_id = project();
  // A fresh identifier that nothing has mounted. The request is accepted without any earlier
  // record of the volume, since what exists on the Docker side is left to the operation.
  const auto volume = core::VolumeId::generate();
  const auto answer = send_json("POST", deletion_of(project_id, volume), "{}");
  ASSERT_EQ(answer.status, 202) << answer.body;
  // There is no generation to quote for a volume, so the answer has no tag.
  EXPECT_EQ(header(answer, "etag"), std::nullopt);
  EXPECT_EQ(member(answer, "volume_id"), volume.to_string());
  const auto operation = located(answer, volume_operations_path);
  ASSERT_TRUE(operation) << header(answer, "location").value_or("no location");

  const auto record =
      *ok<Reply::VolumeOperation>(Command::GetVolumeOperation{service::OperationId(*operation)}).operation;
  EXPECT_EQ(record.project_id, project_id);
  EXPECT_EQ(record.volume_id, volume);
  // Only the runtime half of the node's binding is kept.
  EXPECT_EQ(record.runtime, deployment_binding().runtime);
  EXPECT_EQ(record.state, service::OperationState::Pending);
  EXPECT_EQ(record.created_ms, record.updated_ms);

  const auto read = send("GET", *header(answer, "location"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(member(read, "volume_id"), volume.to_string());
  EXPECT_EQ(member(read, "project_id"), project_id.to_string());
  EXPECT_EQ(member(read, "state"), "Pending");
  // The runtime document is stored with the operation but must not show in what the API answers.
  EXPECT_EQ(read.body.find("docker.sock"), std::string::npos) << read.body;
  expect_refusal(send("GET", std::string(volume_operations_path) + platform::Uuid::random_v4().to_string()),
                 {404, "not_found", false});
}

TEST_F(VolumeDeletionTest, Refusals) {
  struct Case {
    const char* label;
    // Called once the backend has been restored; it prepares the state and gives the full path to
    // post to.
    std::function<std::string(VolumeDeletionTest&)> scene;  // the path
    std::string body;
    Refusal refusal;
  };
  const std::vector<Case> cases = {
      {"node without a Docker backend",
       [](VolumeDeletionTest& t) {
         t.docker_configured(false);
         return deletion_of(t.project(), core::VolumeId::generate());
       },
       "{}", {503, "deployment_backend_unavailable", true}},
      {"unknown project",
       [](VolumeDeletionTest&) { return deletion_of(core::ProjectId::generate(), core::VolumeId::generate()); }, "{}",
       {404, "not_found", false}},
      {"volume mounted by a Deployment",
       [](VolumeDeletionTest& t) {
         // The Deployment is only accepted, and no container has been started for it. The mount in
         // its stored configuration is already enough to refuse the deletion with 409.
         const auto project_id = t.project();
         const auto volume = core::VolumeId::generate();
         const auto created = t.send_json(
             "POST", deployments_of(project_id),
             creation("web", std::string(40, 'a'), "web",
                      R"([{"id":")" + volume.to_string() + R"(","mount_path":"/data","read_only":false}])"));
         // The lambda returns a string, so a fatal assertion could not be used here.
         EXPECT_EQ(created.status, 202) << created.body;
         return deletion_of(project_id, volume);
       },
       "{}", {409, "request_conflict", false}},
      {"a body with a member",
       [](VolumeDeletionTest& t) { return deletion_of(t.project(), core::VolumeId::generate()); }, R"({"force":true})",
       {422, "invalid_request", false}},
      {"nil volume",
       [](VolumeDeletionTest& t) {
         // The nil identifier has the right form for a UUID but is not taken as a volume, hence
         // 422 and not 404.
         return "/v1/projects/" + t.project().to_string() + "/volumes/00000000-0000-0000-0000-000000000000/delete";
       },
       "{}", {422, "invalid_request", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Brings back the backend that the first case switches off.
    docker_configured(true);
    const auto path = c.scene(*this);
    expect_refusal(send_json("POST", path, c.body), c.refusal);
  }
}

// The opposite of creating a Deployment, where a deleted project is answered with 404: here the
// request is still queued, so that its volumes can be removed after it.
TEST_F(VolumeDeletionTest, TheVolumesOfADeletedProjectMayStillGo) {
  const auto project_id = project();
  delete_project(project_id);
  const std::string key = platform::Uuid::random_v4().to_string();
  const auto path = deletion_of(project_id, core::VolumeId::generate());
  // The key is kept for the repeat below, which must get this answer and not the 503 that a new
  // request would receive without a backend.
  const auto first = send_json("POST", path, "{}", keyed(key));
  EXPECT_EQ(first.status, 202) << first.body;
  // Answered as recorded even once the node has no backend.
  docker_configured(false);
  expect_same(first, send_json("POST", path, "{}", keyed(key)));
}

}  // namespace
}  // namespace calderix::testing

/*
 * Drives the managed-service HTTP routes through the Docker fixture, then reads stored records
 * with repository commands to compare what was answered with what was kept. The helpers build
 * bodies and paths, create a Service, and play the worker that reports a deletion. Tests share the
 * fixture's Docker switch, clock and runtime binding, and some change these midway to show that an
 * accepted Service or a repeated request no longer depends on them. Order matters: a Service
 * starts at generation 1, a state change must name the current generation, and data can be deleted
 * only after the worker has reported the Service as Deleted.
 */
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/docker_route_fixture.hpp"

namespace calderix::testing {
namespace {

using service::Command;
using service::Reply;
using core::ManagedServiceDesiredState;
using core::ManagedServiceState;

// Creation and desired-state changes answer with a Location under the first prefix, data deletion
// with one under the second. The trailing slash lets an operation id be appended directly.
constexpr std::string_view operations_path = "/v1/service-operations/";
constexpr std::string_view volume_operations_path = "/v1/volume-operations/";

class ServiceRoutesTest : public DockerRouteTest {
 public:
  // Every test starts with a configured backend; a test about its absence switches it off itself.
  void SetUp() override {
    DockerRouteTest::SetUp();
    docker_configured(true);
  }

  // The defaults form an accepted request, so a test can vary one argument and know what caused a
  // refusal. Values are pasted in without JSON escaping, so a name must not contain quotes or
  // backslashes.
  static std::string creation(std::string name = "db", std::string kind = "postgres", int major = 18,
                              int memory_mb = 256) {
    return R"({"name":")" + name + R"(","kind":")" + kind + R"(","major_version":)" + std::to_string(major) +
           R"(,"resources":{"cpu_millis":500,"memory_mb":)" + std::to_string(memory_mb) + "}}";
  }
  // Version 8 with 64 MB is accepted for redis, whereas the refusal table shows 32 MB turned down.
  static std::string redis(std::string name = "cache") { return creation(std::move(name), "redis", 8, 64); }

  static std::string services_of(core::ProjectId project) {
    return "/v1/projects/" + project.to_string() + "/services";
  }
  // The rest is appended as it stands, so it has to bring its own leading slash, as in
  // "/desired-state".
  static std::string path_of(core::ServiceId id, std::string_view rest = "") {
    return "/v1/services/" + id.to_string() + std::string(rest);
  }

  // A Service accepted through the API; its identifier.
  core::ServiceId create(core::ProjectId project, const std::string& body) {
    const auto answer = send_json("POST", services_of(project), body);
    // Non-fatal checks are used because gtest's ASSERT macros return without a value and so cannot
    // be used in a function that returns one.
    EXPECT_EQ(answer.status, 202) << answer.body;
    const auto id = member(answer, "managed_service_id");
    EXPECT_TRUE(id) << answer.body;
    // With no id in the answer the failure is already recorded, and a default id avoids
    // dereferencing an empty optional.
    return id ? *core::ServiceId::parse(*id) : core::ServiceId{};
  }

  // Goes around the HTTP layer, which is how tests see the credentials and data volume that the
  // API's answers leave out.
  service::ManagedServiceRecord stored(core::ServiceId id) {
    return ok<Reply::ManagedService>(Command::GetManagedService{id}).service;
  }

  // Headers are passed on unchanged, so a caller can omit If-Match or send a malformed one.
  api::Response set_desired(core::ServiceId id, std::string_view desired, std::vector<api::Header> headers) {
    return send_json("PUT", path_of(id, "/desired-state"),
                     R"({"desired_state":")" + std::string(desired) + R"("})", std::move(headers));
  }

  // Has the worker take the Service's work and report it gone.
  void observe_deleted(core::ServiceId id) {
    // One time, a minute past the test clock, is used for both the claim and the completion.
    const std::int64_t later = context.clock.now_ms() + 60000;
    const auto claimed = ok<Reply::ManagedServiceClaim>(Command::ClaimManagedServiceWork{later}).claim;
    // A failed ASSERT leaves only this helper, not the calling test, so a caller has to check the
    // resulting state itself.
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->service->id, id);
    // The generation comes from the claim rather than from a constant, because the change to
    // Deleted has already moved it past 1.
    ok<Reply::Done>(
        Command::CompleteManagedServiceWork{id, claimed->service->generation, later, ManagedServiceState::Deleted});
  }
};

TEST_F(ServiceRoutesTest, CreationIsRecordedWithFreshIdentityAndCredentials) {
  const auto project_id = project();
  const auto answer = send_json("POST", services_of(project_id), creation("db"));
  ASSERT_EQ(answer.status, 202) << answer.body;
  // The ETag is the generation in double quotes, so generation 1 reads as "1" with the quotes
  // included.
  EXPECT_EQ(header(answer, "etag"), "\"1\"");
  const auto operation = located(answer, operations_path);
  ASSERT_TRUE(operation) << header(answer, "location").value_or("no location");
  const auto id = core::ServiceId::parse(member(answer, "managed_service_id").value_or(""));
  ASSERT_TRUE(id) << answer.body;

  // The node's configuration as it was at creation stays with the Service.
  docker_configured(false);
  const auto record = stored(*id);
  EXPECT_EQ(record.project_id, project_id);
  EXPECT_EQ(record.config.name, "db");
  EXPECT_EQ(record.config.kind, core::ManagedServiceKind::Postgres);
  EXPECT_EQ(record.config.major_version, 18);
  EXPECT_EQ(record.config.resources, (core::DeploymentResources{500, 256}));
  // The request body names no volume; its id is assigned during creation.
  EXPECT_FALSE(record.config.data_volume.is_nil());
  EXPECT_EQ(record.runtime, runtime_document());
  EXPECT_EQ(record.desired_state, ManagedServiceDesiredState::Running);
  EXPECT_EQ(record.observed_state, ManagedServiceState::Pending);
  EXPECT_FALSE(record.failure_kind);
  EXPECT_EQ(record.generation.value(), 1);
  // The stored record must point at the very operation that the Location header announced.
  EXPECT_EQ(record.operation_id, service::OperationId(*operation));
  EXPECT_GT(record.created_ms, 0);
  // Equality is allowed because both times may fall in the same millisecond.
  EXPECT_LE(record.created_ms, record.updated_ms);
}

TEST_F(ServiceRoutesTest, CredentialsFollowTheKind) {
  const auto project_id = project();
  // A version-4 UUID without hyphens: its 13th digit is 4, its 17th one of 8, 9, a, b.
  const std::regex password("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");

  const auto postgres = stored(create(project_id, creation("db")));
  EXPECT_EQ(postgres.credentials.database, "cx_" + postgres.id.to_simple());
  EXPECT_EQ(postgres.credentials.username, postgres.credentials.database);
  // Three characters of "cx_" plus 32 digits of the hyphenless id make 35.
  EXPECT_EQ(postgres.credentials.database.size(), 35u);
  EXPECT_TRUE(std::regex_match(postgres.credentials.password, password)) << postgres.credentials.password;

  const auto cache = stored(create(project_id, redis()));
  // Redis has no database name and a fixed user name, so the password is the one credential that
  // differs between its Services.
  EXPECT_EQ(cache.credentials.database, "");
  EXPECT_EQ(cache.credentials.username, "default");
  EXPECT_TRUE(std::regex_match(cache.credentials.password, password)) << cache.credentials.password;

  // Nothing secret is derived from an identifier, and nothing is shared.
  std::set<std::string> passwords, volumes;
  // The third Service is a second postgres in the same project, so reuse within one kind would
  // show up as a set smaller than three.
  for (const auto& s : {postgres, cache, stored(create(project_id, creation("db2")))}) {
    passwords.insert(s.credentials.password);
    volumes.insert(s.config.data_volume.to_string());
    // The hyphenless form is searched for because the password contains no hyphens; a hyphenated
    // id could never match and the check would prove nothing.
    for (const auto& identifier : {s.id.to_simple(), s.config.data_volume.to_simple()}) {
      EXPECT_EQ(s.credentials.password.find(identifier), std::string::npos);
    }
  }
  EXPECT_EQ(passwords.size(), 3u);
  EXPECT_EQ(volumes.size(), 3u);
}

TEST_F(ServiceRoutesTest, CreationRefusals) {
  struct Case {
    const char* label;
    bool configured;
    std::string body;
    Refusal refusal;
  };
  // A body that parses but breaks a rule gives 422, while the last one, which lacks its closing
  // brace, gives 400.
  const std::vector<Case> cases = {
      {"node without a Docker backend", false, creation(), {503, "managed_service_backend_unavailable", true}},
      {"unsupported major version", true, creation("db", "postgres", 17), {422, "invalid_request", false}},
      {"redis below its memory floor", true, creation("cache", "redis", 8, 32), {422, "invalid_request", false}},
      {"unknown kind", true, creation("db", "mysql"), {422, "invalid_request", false}},
      {"truncated", true, R"({"name":"db")", {400, "malformed_json", false}},
  };
  const auto project_id = project();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set on each pass because the switch keeps its value and the first case turns it off.
    docker_configured(c.configured);
    const auto answer = send_json("POST", services_of(project_id), c.body);
    expect_refusal(answer, c.refusal);
    EXPECT_EQ(header(answer, "location"), std::nullopt);
  }
  // Checked once after the loop: had any of the refused requests stored a Service, the list would
  // not be empty.
  EXPECT_TRUE(
      ok<Reply::ManagedServices>(Command::ListManagedServices{project_id, 100, std::nullopt, true}).services.empty());
  // With the backend on and an acceptable body, the unknown project is the one reason left for a
  // refusal.
  docker_configured(true);
  expect_refusal(send_json("POST", services_of(core::ProjectId::generate()), creation()), {404, "not_found", false});
}

TEST_F(ServiceRoutesTest, ARepeatedCreationGetsItsFirstAnswer) {
  const auto project_id = project();
  const std::string key = platform::Uuid::random_v4().to_string();
  const auto first = send_json("POST", services_of(project_id), creation(), keyed(key));
  ASSERT_EQ(first.status, 202) << first.body;
  // A new creation would now get 503, so receiving the first answer again shows that the key is
  // looked up before the backend matters.
  docker_configured(false);
  expect_same(first, send_json("POST", services_of(project_id), creation(), keyed(key)));
  // The same key with another body is a conflict, and that too is reported ahead of the missing
  // backend.
  expect_refusal(send_json("POST", services_of(project_id), creation("other"), keyed(key)),
                 {409, "idempotency_conflict", false});
}

TEST_F(ServiceRoutesTest, ReadsCarryTheGenerationAndNoSecrets) {
  const auto id = create(project(), creation());
  const auto record = stored(id);
  const auto answer = send("GET", path_of(id));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(header(answer, "etag"), "\"1\"");
  EXPECT_EQ(member(answer, "id"), id.to_string());
  EXPECT_EQ(member(answer, "kind"), "postgres");
  EXPECT_EQ(member(answer, "state"), "Pending");
  // Field names are searched for as well as values, so an empty or masked credential would also be
  // caught. The user name needs no entry because for postgres it equals the database name.
  for (const std::string& hidden :
       {record.credentials.password, record.credentials.database, record.config.data_volume.to_string(),
        std::string("password"), std::string("credentials"), std::string("docker.sock")}) {
    EXPECT_EQ(answer.body.find(hidden), std::string::npos) << hidden << " in " << answer.body;
  }
  expect_refusal(send("GET", path_of(core::ServiceId::generate())), {404, "not_found", false});

  const auto page = send("GET", services_of(record.project_id));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(id.to_string()), std::string::npos);
  EXPECT_EQ(page.body.find(record.credentials.password), std::string::npos);
  EXPECT_NE(page.body.find("\"next_cursor\":null"), std::string::npos) << page.body;
  // A page filled to its limit carries the last id as cursor even though no further Service
  // exists; the unfilled page above has null.
  EXPECT_EQ(member(send("GET", services_of(record.project_id) + "?limit=1"), "next_cursor"), id.to_string());
}

TEST_F(ServiceRoutesTest, DesiredStateChangesNeedTheCurrentGeneration) {
  const auto id = create(project(), creation());
  // A missing If-Match gives 428, a wrong generation 412, and a leading zero 400. None of them
  // moves the generation, which is why If-Match 1 still succeeds below.
  expect_refusal(set_desired(id, "Stopped", {}), {428, "precondition_required", false});
  expect_refusal(set_desired(id, "Stopped", if_match(7)), {412, "version_conflict", false});
  expect_refusal(set_desired(id, "Stopped", {{"if-match", "\"01\""}}), {400, "invalid_header", false});

  const std::string key = platform::Uuid::random_v4().to_string();
  const auto accepted = set_desired(id, "Stopped", keyed(key, if_match(1)));
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(header(accepted, "etag"), "\"2\"");
  const auto operation = located(accepted, operations_path);
  ASSERT_TRUE(operation);
  const auto record = stored(id);
  EXPECT_EQ(record.desired_state, ManagedServiceDesiredState::Stopped);
  EXPECT_EQ(record.operation_id, service::OperationId(*operation));
  // The repeat sends no If-Match, which would otherwise mean 428, and the generation is already 2.
  // The key alone brings back the first answer.
  expect_same(accepted, set_desired(id, "Stopped", keyed(key)));

  // The Location is used as received, which proves that it can be read and leads to the same
  // operation.
  const auto read = send("GET", *header(accepted, "location"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(member(read, "id"), operation->to_string());
  EXPECT_EQ(member(read, "service_id"), id.to_string());
  EXPECT_EQ(member(read, "state"), "Pending");
  expect_refusal(send("GET", std::string(operations_path) + platform::Uuid::random_v4().to_string()),
                 {404, "not_found", false});
}

TEST_F(ServiceRoutesTest, DataIsDeletedOnlyOnceTheServiceIsGone) {
  const auto project_id = project();
  const auto id = create(project_id, creation());
  const auto data = [&] { return send_json("POST", path_of(id, "/data/delete"), "{}"); };
  expect_refusal(data(), {409, "service_not_deleted", false});
  // Asking for deletion only moves the Service to Deleting; its data stays protected until the
  // worker reports the end.
  ASSERT_EQ(set_desired(id, "Deleted", if_match(1)).status, 202);
  ASSERT_EQ(stored(id).observed_state, ManagedServiceState::Deleting);
  expect_refusal(data(), {409, "service_not_deleted", false});
  expect_refusal(send_json("POST", path_of(core::ServiceId::generate(), "/data/delete"), "{}"),
                 {404, "not_found", false});

  observe_deleted(id);
  const auto record = stored(id);
  ASSERT_EQ(record.observed_state, ManagedServiceState::Deleted);
  // The Service is already Deleted here, so the unknown member in the body is what gets refused.
  expect_refusal(send_json("POST", path_of(id, "/data/delete"), R"({"all":true})"), {422, "invalid_request", false});

  // Neither the node's backend nor its current configuration is needed: the
  // Service's own frozen runtime document is used.
  docker_configured(false);
  context.managed_service_binding = runtime_document("/run/other.sock");
  const std::string key = platform::Uuid::random_v4().to_string();
  const auto answer = send_json("POST", path_of(id, "/data/delete"), "{}", keyed(key));
  ASSERT_EQ(answer.status, 202) << answer.body;
  // Unlike creation and state changes, this answer carries no generation.
  EXPECT_EQ(header(answer, "etag"), std::nullopt);
  const auto operation = located(answer, volume_operations_path);
  ASSERT_TRUE(operation) << header(answer, "location").value_or("no location");
  // The star applies to the reply's optional operation, not to the reply itself.
  const auto queued =
      *ok<Reply::VolumeOperation>(Command::GetVolumeOperation{service::OperationId(*operation)}).operation;
  EXPECT_EQ(queued.project_id, project_id);
  EXPECT_EQ(queued.volume_id, record.config.data_volume);
  // This is the document from creation, not the one for /run/other.sock that was set just before
  // the request.
  EXPECT_EQ(queued.runtime, runtime_document());
  EXPECT_EQ(queued.state, service::OperationState::Pending);
  const auto read = send("GET", *header(answer, "location"));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(member(read, "volume_id"), record.config.data_volume.to_string());

  // Once the volume is gone, the same request still gets its first answer.
  const std::int64_t later = context.clock.now_ms() + 60000;
  const auto claimed = ok<Reply::VolumeClaim>(Command::ClaimVolumeDeletion{later}).operation;
  ASSERT_TRUE(claimed);
  // Completion uses the id and time of the claim, so the repeated request below meets a finished
  // deletion rather than a pending one.
  ok<Reply::Done>(Command::CompleteVolumeDeletion{(*claimed)->id, later});
  expect_same(answer, send_json("POST", path_of(id, "/data/delete"), "{}", keyed(key)));
}

}  // namespace
}  // namespace calderix::testing

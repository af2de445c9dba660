// The Deployment log route: what it checks before it reaches the Docker side,
// the runtime request it rebuilds for the container (with the addresses of
// its bound Services) and how the output is written, over a real store and a
// Deployment worker on scripted Docker backends.
#include <functional>
#include <string>
#include <vector>

#include "api/docker_route_fixture.hpp"
#include "platform/json.hpp"
#include "docker/config.hpp"
#include "service/reconcile/deployment.hpp"
#include "support/fake_docker.hpp"

namespace calderix::testing {
namespace {

using service::Command;
using service::Reply;
using Op = FakeDeploymentRuntime::Op;

// Goes into each runtime document built below; no assertion here compares its value.
constexpr std::string_view node_id = "3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a";

// Pastes `socket` between quotes unescaped, so the argument must need no JSON escaping. The parse
// result is dereferenced at once, which relies on the assembled text being valid JSON. A path such
// as "relative.sock" still parses, since at this level it is only a string; it is refused later,
// when the logs are read.
platform::json::Value runtime_json(const std::string& socket) {
  return *platform::json::parse(R"({"socket":")" + socket + R"(","node_id":")" + std::string(node_id) +
                            R"(","request_timeout_seconds":30})");
}

class DeploymentLogsTest : public DockerRouteTest {
 public:
  void SetUp() override {
    DockerRouteTest::SetUp();
    node_uses("/run/docker.sock");
  }

  // The node's Docker binding from here on, with a runtime document on
  // `socket`, and its Deployment worker on the scripted backends.
  void node_uses(const std::string& socket) {
    // The first half stays an empty object because no test here looks at it. The second half is
    // what a Deployment created from now on keeps; those created earlier hold their own document.
    context.deployment_binding = service::DeploymentBinding{platform::json::Object{}, runtime_json(socket)};
    context.managed_service_binding = runtime_json(socket);
    // The new worker shares the same `backends`, so connections and log calls recorded before a
    // change of node stay visible to the test after it.
    context.deployment_worker = std::make_shared<service::DeploymentWorker>(store, backends, context.clock);
    // Drops the router so that the next request is not served by one built before the context
    // changed.
    router.reset();
  }

  // `query` is appended as it is and must bring its own question mark.
  static std::string logs_of(const std::string& id, const std::string& query = "") {
    return "/v1/deployments/" + id + "/logs" + query;
  }

  // A Deployment accepted through the API, bound to `services` as
  // (Service, variable name) pairs, and built unless `built` is false.
  core::DeploymentId deployment(core::ProjectId project,
                                const std::vector<std::pair<core::ServiceId, std::string>>& services = {},
                                bool built = true) {
    // Joins the bindings with commas: two services give {...},{...} and none gives an empty array
    // in the body.
    std::string bindings;
    for (const auto& [id, variable] : services) {
      bindings += std::string(bindings.empty() ? "" : ",") + R"({"service_id":")" + id.to_string() +
                  R"(","environment_variable":")" + variable + R"("})";
    }
    const std::string body = R"({"name":"web","revision":")" + std::string(40, 'a') +
                             R"(","recipe":{"context":".","dockerfile":"Dockerfile"},"config":{"name":"web",)"
                             R"("resources":{"cpu_millis":500,"memory_mb":256},"volumes":[],"services":[)" +
                             bindings + "]}}";
    const auto answer = send_json("POST", "/v1/projects/" + project.to_string() + "/deployments", body);
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value and
    // so cannot be used in a function that returns one.
    EXPECT_EQ(answer.status, 202) << answer.body;
    const auto id = *core::DeploymentId::parse(member(answer, "deployment_id").value_or(""));
    if (built) {
      // Makes the Deployment count as built without running a builder: an artifact carrying the
      // record's own identifiers and revision is written straight to the store, under the
      // generation the record has now.
      const auto record = *ok<Reply::Deployment>(Command::GetDeployment{id}).deployment;
      const core::BuildArtifact artifact{record.build_id, record.id, record.project_id, record.build_spec.revision,
                                         *core::ArtifactDigest::create("sha256:" + std::string(64, 'c'))};
      ok<Reply::Applied>(Command::RecordDeploymentArtifact{artifact, id, record.generation, 2000});
    }
    return id;
  }

  // `kind` also serves as the name. The major version is 8 for "redis" and 18 for everything else,
  // so a further kind would need its own branch.
  core::ServiceId managed_service(core::ProjectId project, const std::string& kind) {
    const std::string body = R"({"name":")" + kind + R"(","kind":")" + kind + R"(","major_version":)" +
                             (kind == "redis" ? "8" : "18") + R"(,"resources":{"cpu_millis":500,"memory_mb":256}})";
    const auto answer = send_json("POST", "/v1/projects/" + project.to_string() + "/services", body);
    EXPECT_EQ(answer.status, 202) << answer.body;
    return *core::ServiceId::parse(member(answer, "managed_service_id").value_or(""));
  }

  // Read from the store because the tests need the credentials to compose the connection URLs they
  // expect.
  service::ManagedServiceRecord stored(core::ServiceId id) {
    return ok<Reply::ManagedService>(Command::GetManagedService{id}).service;
  }

  // Kept beside `backends`, which hands this same object to the worker, so a test can script its
  // answers and inspect its calls. It must be declared first: members are initialised in
  // declaration order and the next one uses it.
  std::shared_ptr<FakeDeploymentRuntime> docker = std::make_shared<FakeDeploymentRuntime>();
  std::shared_ptr<FakeDeploymentBackends> backends =
      std::make_shared<FakeDeploymentBackends>(docker, std::make_shared<FakeApplicationBuilder>());
};

TEST_F(DeploymentLogsTest, OutputIsAnsweredByteForByteWithTheBoundsAsked) {
  const auto id = deployment(project()).to_string();
  // The explicit length of 5 keeps the final zero byte, at which a plain C string would end. The
  // five bytes are answered as 104, 105, 10, 255 and 0; 255 is not valid UTF-8, so an array of
  // numbers carries it unchanged.
  docker->set_logs(runtime::DeploymentLogs{std::string("hi\n\xff\x00", 5), true});
  const auto answer = send("GET", logs_of(id));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"bytes":[104,105,10,255,0],"truncated":true})");

  docker->set_logs({});
  EXPECT_EQ(send("GET", logs_of(id, "?tail_lines=10000&max_bytes=65536")).body, R"({"bytes":[],"truncated":false})");
  // Both lower limits are accepted, and the parameters may come in either order.
  EXPECT_EQ(send("GET", logs_of(id, "?max_bytes=1&tail_lines=1")).status, 200);
  using Bounds = std::pair<std::uint64_t, std::uint16_t>;
  // Each pair is (max_bytes, tail_lines). The first request had no query, so its pair shows the
  // defaults, 65536 and 100.
  EXPECT_EQ(docker->log_bounds(), (std::vector<Bounds>{{65536, 100}, {65536, 10000}, {1, 1}}));
  // Read through the runtime document the Deployment was created with.
  ASSERT_FALSE(backends->runtime_connections().empty());
  EXPECT_EQ(backends->runtime_connections().back().socket, "/run/docker.sock");
}

// Several cases are wrong in two ways, and the answer shows which check comes first: the worker,
// then the Deployment, then the bounds. Only then do the missing build and the runtime failures
// matter.
TEST_F(DeploymentLogsTest, RefusalsInTheOrderTheRequestIsLookedAt) {
  const auto project_id = project();
  const auto built = deployment(project_id).to_string();
  const auto unbuilt = deployment(project_id, {}, false).to_string();
  const auto unknown = core::DeploymentId::generate().to_string();
  struct Case {
    std::string what;
    std::string target;
    Refusal refusal;
    // Left null where the case needs nothing beyond the common set-up.
    std::function<void(DeploymentLogsTest&)> scene = nullptr;
  };
  // The 70000 case goes past what the 16-bit line count can hold. Wrapped, it would become 70000 -
  // 65536 = 4464, which is within range, so it has to be refused and not cut down.
  const std::vector<Case> cases = {
      {"no Docker backend, unknown Deployment", logs_of(unknown), {503, "deployment_backend_unavailable", true},
       [](DeploymentLogsTest& t) { t.context.deployment_worker.reset(); }},
      {"unknown Deployment with bounds out of range", logs_of(unknown, "?max_bytes=0"), {404, "not_found", false}},
      {"no bytes", logs_of(built, "?max_bytes=0"), {422, "invalid_request", false}},
      {"a byte too many", logs_of(built, "?max_bytes=65537"), {422, "invalid_request", false}},
      {"no lines", logs_of(built, "?tail_lines=0"), {422, "invalid_request", false}},
      {"a line too many", logs_of(built, "?tail_lines=10001"), {422, "invalid_request", false}},
      {"more lines than the query reads", logs_of(built, "?tail_lines=70000"), {422, "invalid_request", false}},
      {"never built", logs_of(unbuilt), {503, "deployment_logs_unavailable", false}},
      {"the runtime fails", logs_of(built), {503, "deployment_logs_unavailable", false},
       [](DeploymentLogsTest& t) {
         // Fails the log call itself, after the runtime has been connected, so its bounds are
         // still recorded and counted after the loop.
         t.docker->fail_next(Op::Logs, runtime::DeploymentRuntimeError::not_found(core::DeploymentId::generate()));
       }},
      {"the Docker daemon out of reach", logs_of(built), {503, "deployment_logs_unavailable", false},
       [](DeploymentLogsTest& t) {
         // Fails one step earlier, while connecting, so no log call is recorded.
         t.backends->fail_runtime(docker::DockerError::docker("runtime connect", platform::box_message("refused")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs before the router is dropped, so that the request sees the context as the scene left
    // it.
    if (c.scene) c.scene(*this);
    router.reset();
    expect_refusal(send("GET", c.target), c.refusal);
    // Brings back the worker that the first case removes; without it every later case would stop
    // at the missing backend.
    context.deployment_worker = std::make_shared<service::DeploymentWorker>(store, backends, context.clock);
  }
  // Only the request whose runtime call failed got as far as the runtime.
  EXPECT_EQ(docker->log_bounds().size(), 1U);
}

TEST_F(DeploymentLogsTest, TheFrozenRuntimeDocumentIsUsedWhateverTheNodeHasNow) {
  const auto id = deployment(project()).to_string();
  node_uses("/run/other-docker.sock");
  ASSERT_EQ(send("GET", logs_of(id)).status, 200);
  EXPECT_EQ(backends->runtime_connections().back().socket, "/run/docker.sock");

  // A document frozen invalid fails where it is read.
  node_uses("relative.sock");
  // Creation accepts the relative socket, as the 202 expected inside deployment() shows.
  const auto invalid = deployment(project()).to_string();
  expect_refusal(send("GET", logs_of(invalid)), {503, "deployment_logs_unavailable", false});
  // The one entry comes from the first read; the refused one never reached the runtime.
  EXPECT_EQ(docker->log_bounds().size(), 1U);
}

TEST_F(DeploymentLogsTest, TheContainerRequestCarriesTheAddressesOfItsServices) {
  const auto project_id = project();
  const auto db = managed_service(project_id, "postgres");
  const auto cache = managed_service(project_id, "redis");
  // Neither Service is Ready, nor asked to run by then: logs are read all
  // the same.
  ASSERT_EQ(send_json("PUT", "/v1/services/" + cache.to_string() + "/desired-state",
                      R"({"desired_state":"Stopped"})", if_match(1))
                .status,
            202);
  // The order of the bindings matters: the environment is checked by index below.
  const auto id = deployment(project_id, {{db, "DATABASE_URL"}, {cache, "REDIS_URL"}});
  ASSERT_EQ(send("GET", logs_of(id.to_string())).status, 200);

  const auto calls = docker->calls();
  ASSERT_EQ(calls.size(), 1U);
  const runtime::DeploymentRequest& request = *calls[0].request;
  EXPECT_EQ(request.deployment_id, id);
  EXPECT_EQ(request.project_id, project_id);
  ASSERT_TRUE(request.artifact.digest.text().ends_with(std::string(64, 'c')));
  const auto pg = stored(db).credentials;
  const auto redis = stored(cache).credentials;
  ASSERT_EQ(request.environment.size(), 2U);
  EXPECT_EQ(request.environment[0].name(), "DATABASE_URL");
  // The host name is "calderix-s" followed by the Service's identifier in simple form. The Redis
  // URL below has no user name, hence the colon directly before the password, and ends in database
  // 0.
  EXPECT_EQ(request.environment[0].value(), "postgresql://" + pg.username + ":" + pg.password + "@calderix-s" +
                                                db.to_simple() + ":5432/" + pg.database);
  EXPECT_EQ(request.environment[1].name(), "REDIS_URL");
  EXPECT_EQ(request.environment[1].value(), "redis://:" + redis.password + "@calderix-s" + cache.to_simple() +
                                                ":6379/0");
}

TEST_F(DeploymentLogsTest, AServiceThatCannotBeResolvedMakesTheLogsUnavailable) {
  const auto project_id = project();
  // This Service exists, but in another project than the Deployment, while `gone` was never
  // created. Both must fail alike.
  const auto elsewhere = managed_service(project(), "redis");
  const auto gone = core::ServiceId::generate();
  for (const auto& service : {elsewhere, gone}) {
    SCOPED_TRACE(service.to_string());
    const auto id = deployment(project_id, {});
    // The binding as the worker would meet it in the record.
    auto record = *ok<Reply::Deployment>(Command::GetDeployment{id}).deployment;
    // Changes only this local copy. The worker is then called directly with it, since the route
    // would read the unchanged record from the store.
    record.config.services = {core::DeploymentServiceBinding{service, "CACHE_URL"}};
    auto worker = service::DeploymentWorker(store, backends, context.clock);
    auto reading = worker.logs(record, 100, 10);
    auto read = run_task(std::move(reading));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().failure_kind(), core::DeploymentFailureKind::DependencyUnavailable);
    EXPECT_EQ(read.error().stage(), runtime::stage::logs);
  }
  // Both reads ended while the request was being put together, before the runtime was called.
  EXPECT_TRUE(docker->calls().empty());
}

}  // namespace
}  // namespace calderix::testing

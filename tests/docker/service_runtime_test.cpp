// The managed-Service runtime against the stand-in Engine: what it asks the
// Engine for (the request log), what it leaves alone, and what each failure
// becomes for the worker.
#include "docker/service_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "docker/objects.hpp"
#include "docker/service_request.hpp"
#include "support/async.hpp"
#include "support/docker_standin.hpp"

namespace calderix::docker {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using runtime::ManagedServiceObservation;
using runtime::ManagedServiceRequest;
using runtime::ManagedServiceRuntimeError;
using FailureKind = core::ManagedServiceFailureKind;
using Seen = ManagedServiceObservation::State;
using ErrorKind = ManagedServiceRuntimeError::Kind;

using service_fixture::make_request;
using service_fixture::node;

// The three names are a prefix letter plus the fixture's IDs without their hyphens: Service ID
// 5f0c6a1e-2b3d-... gives calderix-s5f0c6a1e2b3d.... They are spelled out here rather than built
// by the runtime's own helpers, so a change of the naming scheme shows up as a failure. Neither
// the kind nor the node is part of them, so a PostgreSQL and a Redis request share one container
// name and another node's objects can sit under the same names.
const std::string container_name = "calderix-s5f0c6a1e2b3d4e5f8a9b0c1d2e3f4a5b";
const std::string network = "calderix-p7a8b9c0d1e2f4a3b8c4d5e6f7a8b9c0d";
// The volume name carries the Project ID first and the volume ID second, joined by the one hyphen
// after the prefix.
const std::string volume = "calderix-v7a8b9c0d1e2f4a3b8c4d5e6f7a8b9c0d-9e8d7c6b5a4f4e3d9c2b1a0f9e8d7c6b";

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  return member(v, path);
}

// A missing value and one that is not a string both come back as "<absent>", so a failed
// comparison prints readable text instead of following a null pointer.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* found = at(v, path);
  return found && found->if_string() ? *found->if_string() : "<absent>";
}

// Judged by the method alone, so the PUT that uploads the Redis configuration counts as a change
// just as a POST or DELETE does.
bool mutating(const testing::DockerRequest& r) { return r.method != "GET"; }

// A failure as the worker reads it.
struct Failed {
  // The one field without a default. For a kind other than OperationFailed, expect_failed compares
  // this field and ignores the rest.
  ErrorKind kind;
  // The stage names the operation the worker called, not the Engine call that broke: 0 inspect, 1
  // provision, 2 start, 3 stop, 4 remove, 5 health check. A stop that fails inside a remove is
  // therefore expected as 4, not 3.
  std::uint8_t stage = 0;
  FailureKind failure = FailureKind::BackendUnavailable;
  DockerError::Kind source = DockerError::Kind::Docker;
  std::string_view label;
};

// Compares the kind first, then for an OperationFailed also the stage, the failure kind and the
// DockerError kept as its source. The describe() text is added to each check so that a mismatch
// shows the whole error.
void expect_failed(const ManagedServiceRuntimeError& e, const Failed& want) {
  EXPECT_EQ(e.kind(), want.kind) << e.describe();
  if (want.kind != ErrorKind::OperationFailed) return;
  EXPECT_EQ(e.stage(), want.stage) << e.describe();
  EXPECT_EQ(e.failure_kind(), want.failure) << e.describe();
  // The cast gives null both when there is no source and when it is another type of error. The
  // ASSERT below leaves this helper before the pointer is used.
  const auto* source = dynamic_cast<const DockerError*>(e.source().get());
  ASSERT_NE(source, nullptr) << e.describe();
  EXPECT_EQ(source->kind(), want.source) << e.describe();
  EXPECT_EQ(source->label(), want.label) << e.describe();
}

class ServiceRuntimeTest : public ::testing::Test {
 protected:
  // Quick polls and a short wait for health, which a test of it checks;
  // the other limits are long enough that only a stand-in that never
  // answers meets them, however loaded the machine.
  ServiceRuntimeTiming fast_timing() const {
    ServiceRuntimeTiming t;
    t.operation_deadline = 60s;
    t.engine_request_timeout = 30s;
    // The "starting" case of the health test expects a wait of at least this long, so the two
    // values have to change together. With a poll each 20 ms there is room for roughly fifteen
    // looks before time runs out.
    t.health_wait = 300ms;
    t.health_poll = 20ms;
    return t;
  }

  // Throws on failure because the ASSERT macros work just in functions that return void; the
  // exception still fails the test. Connecting sends the Engine no request, which the exact
  // request lists and the final check of the invalid request test depend on.
  std::shared_ptr<DockerManagedServiceRuntime> connect(std::optional<ServiceRuntimeTiming> timing = std::nullopt) {
    RuntimeConfig config{engine.socket_path().string(), node, 30};
    auto connecting = DockerManagedServiceRuntime::connect(config, timing.value_or(fast_timing()));
    auto made = testing::run_task(std::move(connecting));
    if (!made) throw std::runtime_error(made.error().message());
    return *made;
  }

  // Blocks until the task has its result, so that the tests can treat the runtime's asynchronous
  // calls as plain function calls.
  template <class T>
  T run(platform::Task<T> task) {
    return testing::run_task(std::move(task));
  }

  // Provisions (and starts, when asked) a Service, then forgets the requests
  // that took.
  void provisioned(const ManagedServiceRequest& request, bool started) {
    // A runtime of its own does the setup, so the one under test starts with nothing but what the
    // Engine tells it.
    auto runtime = connect();
    ASSERT_TRUE(run(runtime->provision(request)));
    if (started) {
      ASSERT_TRUE(run(runtime->start(request)));
    }
    engine.clear_log();
  }

  std::vector<std::string> lines() { return testing::docker_request_lines(engine.requests()); }

  bool sent_mutation() {
    // One snapshot supplies both begin and end, so the two iterators belong to the same container.
    const auto log = engine.requests();
    return std::any_of(log.begin(), log.end(), mutating);
  }

  testing::DockerStandin engine;
};

TEST_F(ServiceRuntimeTest, ProvisionCreatesImageNetworkVolumeAndContainerOnce) {
  // The order of the kinds matters: PostgreSQL goes first and creates the network and volume that
  // the expected list for Redis then takes as present. Swapping them would break both lists.
  for (auto kind : {core::ManagedServiceKind::Postgres, core::ManagedServiceKind::Redis}) {
    const bool redis = kind == core::ManagedServiceKind::Redis;
    SCOPED_TRACE(redis ? "redis" : "postgres");
    const auto request = make_request(kind);
    const std::string image = redis ? "redis:8-alpine" : "postgres:18-alpine";
    // Both kinds use the same container name, so the PostgreSQL container has to go before the
    // Redis round can create its own. In the first round there is nothing to remove.
    engine.put("container", container_name, "null");
    engine.clear_log();

    auto runtime = connect();
    auto provisioned = run(runtime->provision(request));
    ASSERT_TRUE(provisioned) << provisioned.error().describe();

    const auto log = engine.requests();
    const auto got = testing::docker_request_lines(log);
    std::vector<std::string> want;
    if (!redis) {
      // The order is image, network, volume, container. After a pull or a network create the
      // runtime looks again before it goes on, while the volume create is followed directly by the
      // look at the container. The colon of the image tag is escaped as %3A in the query but stays
      // plain in the path.
      want = {"GET /images/" + image + "/json", "POST /images/create?fromImage=postgres%3A18-alpine",
              "GET /images/" + image + "/json", "GET /networks/" + network, "POST /networks/create",
              "GET /networks/" + network, "GET /volumes/" + volume, "POST /volumes/create"};
    } else {
      // The network and volume stay from the first round and are verified.
      want = {"GET /images/" + image + "/json", "POST /images/create?fromImage=redis%3A8-alpine",
              "GET /images/" + image + "/json", "GET /networks/" + network, "GET /volumes/" + volume};
    }
    // The container steps are the same for both kinds: a look that finds nothing, the create, and
    // a second look at what was made.
    want.insert(want.end(), {"GET /containers/" + container_name + "/json",
                             "POST /containers/create?name=" + container_name,
                             "GET /containers/" + container_name + "/json"});
    // The upload comes last because it writes into the container, which must exist by then. %2Frun
    // is the escaped form of /run.
    if (redis) want.push_back("PUT /containers/" + container_name + "/archive?path=%2Frun");
    EXPECT_EQ(got, want);

    // The bodies are exactly what the node makes.
    for (const auto& r : log) {
      if (r.path.ends_with("/containers/create")) {
        // Both sides are turned into JSON text before they are compared, so a difference shows as
        // readable text in the failure.
        EXPECT_EQ(json::to_json(r.json), json::to_json(*runtime->spec().create_body(request)));
      } else if (r.path.ends_with("/networks/create")) {
        EXPECT_EQ(json::to_json(r.json), json::to_json(network_create_body(node, request.project_id)));
      } else if (r.path.ends_with("/volumes/create")) {
        EXPECT_EQ(json::to_json(r.json),
                  json::to_json(volume_create_body(node, request.project_id, request.config.data_volume)));
      } else if (r.path.ends_with("/archive")) {
        // A tar archive is made of 512-byte blocks: one for the header, one for the content, and
        // two empty ones that end it, so 512 + 512 + 1024 = 2048. The content is 96 bytes with the
        // 40-character password and fits in a single block; a password long enough to push it past
        // 512 bytes would change this number.
        EXPECT_EQ(r.body.size(), 2048u);
        EXPECT_EQ(text_at(r.headers, {"content-type"}), "application/x-tar");
      }
    }
    if (redis) {
      // The state stays in a named variable because archives and entry below are references
      // reached through it.
      const auto state = engine.state();
      const auto& archives = std::get<json::Array>(at(state, {"archives"})->data);
      // One archive in total, although this is the second round: the PostgreSQL round before it
      // uploaded nothing.
      ASSERT_EQ(archives.size(), 1u);
      const auto& entry = std::get<json::Array>(at(archives[0], {"entries"})->data).at(0);
      EXPECT_EQ(text_at(entry, {"name"}), "calderix.conf");
      EXPECT_EQ(text_at(entry, {"content"}),
                "requirepass " + std::string(40, 'a') + "\nappendonly yes\nappenddirname appendonlydir\n");
    }

    // A second round finds everything and only looks (a stopped Redis
    // server gets its file again).
    engine.clear_log();
    // The container was created but not started, which is why the repeated provision still sends
    // the upload for Redis. The next test covers the running server, which gets none.
    ASSERT_TRUE(run(runtime->provision(request)));
    std::vector<std::string> again{"GET /images/" + image + "/json", "GET /networks/" + network,
                                   "GET /volumes/" + volume, "GET /containers/" + container_name + "/json"};
    if (redis) again.push_back("PUT /containers/" + container_name + "/archive?path=%2Frun");
    EXPECT_EQ(lines(), again);
  }
}

// Redis is the telling kind here, because a stopped Redis server would get an upload from the same
// call. The unchanged Id shows that the container was not replaced either.
TEST_F(ServiceRuntimeTest, ProvisionOfARunningServiceOnlyLooks) {
  const auto request = make_request(core::ManagedServiceKind::Redis);
  provisioned(request, true);
  const json::Value before = engine.get("container", container_name);
  auto runtime = connect();
  ASSERT_TRUE(run(runtime->provision(request)));
  EXPECT_FALSE(sent_mutation()) << testing::docker_request_lines(engine.requests()).size();
  EXPECT_EQ(text_at(engine.get("container", container_name), {"Id"}), text_at(before, {"Id"}));
}

TEST_F(ServiceRuntimeTest, PullFailureStopsBeforeNetworkAndVolume) {
  engine.set(R"({"pull_mode":"error_item"})");
  const auto request = make_request(core::ManagedServiceKind::Postgres);
  auto runtime = connect();
  auto result = run(runtime->provision(request));
  ASSERT_FALSE(result);
  expect_failed(result.error(), {ErrorKind::OperationFailed, 1, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
                                 "managed service image pull"});
  // Networks come right after the image in provision's order, so the absence of even a GET for one
  // shows that the work ended at the pull.
  for (const auto& line : lines()) EXPECT_EQ(line.find("/networks"), std::string::npos) << line;
}

// The labels are the same for both passwords, so they cannot be what gives the second request
// away. The conflict has to come from comparing the container itself, whose environment holds the
// first password.
TEST_F(ServiceRuntimeTest, APasswordChangeKeepsTheDigestAndTheContainer) {
  const auto first = make_request(core::ManagedServiceKind::Postgres);
  provisioned(first, false);
  const auto second = make_request(core::ManagedServiceKind::Postgres, std::string(64, 'b'));
  auto runtime = connect();
  EXPECT_EQ(*runtime->spec().labels(first), *runtime->spec().labels(second));

  const json::Value before = engine.get("container", container_name);
  auto result = run(runtime->provision(second));
  // The container carries the old credentials: it is reported, never
  // recreated or changed.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::OwnershipConflict);
  // This has to be checked before the last provision below, as both calls write to the same log.
  EXPECT_FALSE(sent_mutation());
  const json::Value after = engine.get("container", container_name);
  EXPECT_EQ(text_at(after, {"Id"}), text_at(before, {"Id"}));
  EXPECT_EQ(json::to_json(*at(after, {"Config", "Env"})), json::to_json(*at(before, {"Config", "Env"})));
  // The request it was made for still provisions without a change.
  EXPECT_TRUE(run(runtime->provision(first)));
}

// Each foreign object sits under the exact name the runtime would use, so the name alone must not
// count as proof of ownership. The network and volume are valid bodies that differ from the node's
// own just in the node ID; the container has the right name and image but no labels.
TEST_F(ServiceRuntimeTest, ForeignObjectsAreReportedAndLeftAlone) {
  const auto request = make_request(core::ManagedServiceKind::Postgres);
  const platform::Uuid stranger = platform::Uuid::random_v4();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string_view last_path;  // nothing after the first look at it is asked
  };
  // The cases follow the order in which provision looks at the objects. For the foreign volume the
  // log is the image, the network and then the volume, and it ends there.
  const Case cases[] = {
      {"network of another node",
       [&] { engine.put("network", network, json::to_json(network_create_body(stranger, request.project_id))); },
       "/networks/"},
      {"volume of another node",
       [&] {
         json::Value v = volume_create_body(stranger, request.project_id, request.config.data_volume);
         engine.put("volume", volume, json::to_json(v));
       },
       "/volumes/"},
      {"container made by hand",
       [&] {
         engine.put("container", container_name,
                    R"({"Name":"/)" + container_name +
                        R"(","State":{"Status":"running","Running":true},"Config":{"Image":"postgres:18-alpine"},)"
                        R"("HostConfig":{}})");
       },
       "/containers/"},
  };
  // Starting from a complete set made by this node leaves the single replaced object as the sole
  // reason for the conflict.
  provisioned(request, false);
  const json::Value good_network = engine.get("network", network);
  const json::Value good_volume = engine.get("volume", volume);
  const json::Value good_container = engine.get("container", container_name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three objects are put back before each case, otherwise the foreign network of the first
    // case would stop the later ones before they reached their own object.
    engine.put("network", network, json::to_json(good_network));
    engine.put("volume", volume, json::to_json(good_volume));
    engine.put("container", container_name, json::to_json(good_container));
    c.arrange();
    engine.clear_log();
    auto runtime = connect();
    auto result = run(runtime->provision(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::OwnershipConflict);
    EXPECT_EQ(result.error().service_id(), request.service_id);
    EXPECT_FALSE(sent_mutation());
    const auto got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().find(c.last_path), std::string::npos) << got.back();
  }

  // Every operation on the foreign container reports it and sends nothing.
  engine.clear_log();
  // The container made by hand is still in place because its case ran last. A case added after it
  // would restore the good container and take the ground from the checks below.
  auto runtime = connect();
  const std::pair<const char*, std::function<runtime::ManagedServiceResult<void>()>> operations[] = {
      {"start", [&] { return run(runtime->start(request)); }},
      {"stop", [&] { return run(runtime->stop(request)); }},
      {"remove", [&] { return run(runtime->remove(request)); }},
      {"health_check", [&] { return run(runtime->health_check(request)); }},
  };
  for (const auto& [what, operation] : operations) {
    auto result = operation();
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind(), ErrorKind::OwnershipConflict) << what;
  }
  // Called apart from the table because inspect returns an observation, so its result type differs
  // from that of the other operations.
  auto seen = run(runtime->inspect(request));
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind(), ErrorKind::OwnershipConflict);
  EXPECT_FALSE(sent_mutation());
  EXPECT_FALSE(engine.get("container", container_name).is_null());
}

TEST_F(ServiceRuntimeTest, InspectMapsTheContainerState) {
  const auto request = make_request(core::ManagedServiceKind::Postgres);
  auto runtime = connect();
  // A container that does not exist is a normal answer with the state Absent, not an error, and it
  // takes a single request to find out.
  auto absent = run(runtime->inspect(request));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->state, Seen::Absent);
  EXPECT_FALSE(absent->healthy);
  EXPECT_EQ(lines().size(), 1u);

  provisioned(request, false);
  struct Case {
    const char* state;  // merged into State; "null" removes it
    // Empty means that the state has no meaning the runtime accepts, and inspect must fail instead
    // of choosing between Stopped and Running.
    std::optional<Seen> seen;
    bool healthy = false;
  };
  // The cases run in order on one container, and what one merges stays for the next. That is why
  // the paused case sets Health to null, which clears the "unhealthy" left by the case before it,
  // and why the case that drops the whole State comes last. Paused and restarting are refused even
  // though Running is true.
  const Case cases[] = {
      {R"({"Status":"created","Running":false})", Seen::Stopped},
      {R"({"Status":"exited","Running":false})", Seen::Stopped},
      {R"({"Status":"running","Running":true})", Seen::Running},
      {R"({"Status":"running","Running":true,"Health":{"Status":"starting"}})", Seen::Running},
      {R"({"Status":"running","Running":true,"Health":{"Status":"healthy"}})", Seen::Running, true},
      {R"({"Status":"running","Running":true,"Health":{"Status":"unhealthy"}})", Seen::Running},
      {R"({"Status":"paused","Running":true,"Health":null})", std::nullopt},
      {R"({"Status":"restarting","Running":true})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    engine.set_state(container_name, c.state);
    auto seen = run(runtime->inspect(request));
    if (!c.seen) {
      ASSERT_FALSE(seen);
      expect_failed(seen.error(), {ErrorKind::OperationFailed, 0, FailureKind::BackendUnavailable,
                                   DockerError::Kind::InvalidOutput, "managed service container state"});
      continue;
    }
    ASSERT_TRUE(seen) << seen.error().describe();
    EXPECT_EQ(seen->state, *c.seen);
    EXPECT_EQ(seen->healthy, c.healthy);
  }
}

TEST_F(ServiceRuntimeTest, StartStopAndRemoveFollowTheState) {
  const auto redis = make_request(core::ManagedServiceKind::Redis);
  provisioned(redis, false);
  auto runtime = connect();
  const std::string inspect = "GET /containers/" + container_name + "/json";
  const std::string base = "/containers/" + container_name;

  // A stopped Redis server gets its configuration file before it starts.
  ASSERT_TRUE(run(runtime->start(redis)));
  // The file was already uploaded while provisioning, yet start sends it again. It has to arrive
  // before the start request, since the server reads its configuration when it comes up.
  EXPECT_EQ(lines(), (std::vector<std::string>{inspect, "PUT " + base + "/archive?path=%2Frun", "POST " + base + "/start"}));
  engine.clear_log();
  ASSERT_TRUE(run(runtime->start(redis)));  // running: nothing more
  EXPECT_EQ(lines(), std::vector<std::string>{inspect});

  engine.clear_log();
  ASSERT_TRUE(run(runtime->stop(redis)));
  // The value of t is the number of seconds the Engine gives the server to end by itself before
  // killing it. It is well under the client's 30 s time-out, so an orderly stop is not cut off.
  EXPECT_EQ(lines(), (std::vector<std::string>{inspect, "POST " + base + "/stop?t=10"}));
  engine.clear_log();
  ASSERT_TRUE(run(runtime->stop(redis)));  // exited: nothing more
  EXPECT_EQ(lines(), std::vector<std::string>{inspect});

  // Started again so that the remove meets a running container and has to stop it first.
  ASSERT_TRUE(run(runtime->start(redis)));
  engine.clear_log();
  ASSERT_TRUE(run(runtime->remove(redis)));
  // With force=false Docker refuses to delete a running container, so the stop must come first.
  // With v=false the delete leaves the container's anonymous volumes in place.
  EXPECT_EQ(lines(), (std::vector<std::string>{inspect, "POST " + base + "/stop?t=10",
                                               "DELETE " + base + "?v=false&force=false&link=false"}));
  EXPECT_TRUE(engine.get("container", container_name).is_null());
  // The data volume and the Project network outlive the container, so a later provision can pick
  // them up again.
  EXPECT_FALSE(engine.get("volume", volume).is_null());
  EXPECT_FALSE(engine.get("network", network).is_null());

  // Absent: start and health check say so, stop and remove succeed.
  engine.clear_log();
  EXPECT_TRUE(run(runtime->stop(redis)));
  EXPECT_TRUE(run(runtime->remove(redis)));
  auto start = run(runtime->start(redis));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), ErrorKind::NotFound);
  auto health = run(runtime->health_check(redis));
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(sent_mutation());

  // A PostgreSQL server never gets an upload.
  const auto postgres = make_request(core::ManagedServiceKind::Postgres);
  // The name is free again after the remove, so the other kind can take it, with the network and
  // volume left from before.
  provisioned(postgres, false);
  ASSERT_TRUE(run(runtime->start(postgres)));
  EXPECT_EQ(lines(), (std::vector<std::string>{inspect, "POST " + base + "/start"}));
}

TEST_F(ServiceRuntimeTest, HealthCheckWaitsForAVerdict) {
  const auto request = make_request(core::ManagedServiceKind::Postgres);
  provisioned(request, false);
  const auto runtime = connect();

  // Never started: no wait at all.
  auto started_never = run(runtime->health_check(request));
  ASSERT_FALSE(started_never);
  expect_failed(started_never.error(), {ErrorKind::OperationFailed, 5, FailureKind::HealthCheckFailed,
                                        DockerError::Kind::InvalidOutput, "service is not running"});
  // The first look alone settles it, so a stopped server costs one request and no polling.
  EXPECT_EQ(lines().size(), 1u);

  ASSERT_TRUE(run(runtime->start(request)));
  struct Case {
    const char* health;  // the container's health status from now on
    std::optional<Failed> failed;
    std::chrono::milliseconds at_least{0};
  };
  // "starting" is not a verdict, so the check keeps polling until the 300 ms of health_wait are
  // over and reports a Timeout. "unhealthy" is a verdict and fails without waiting. The order
  // matters too: the deadline check after the loop relies on the container still being "starting".
  const Case cases[] = {
      {"healthy", std::nullopt},
      {"unhealthy", Failed{ErrorKind::OperationFailed, 5, FailureKind::HealthCheckFailed, DockerError::Kind::InvalidOutput,
                           "service health check failed"}},
      {"starting",
       Failed{ErrorKind::OperationFailed, 5, FailureKind::Timeout, DockerError::Kind::Timeout, "managed service health check"},
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health);
    engine.set_state(container_name, std::string(R"({"Health":{"Status":")") + c.health + R"("}})");
    engine.clear_log();
    const auto began = std::chrono::steady_clock::now();
    auto result = run(runtime->health_check(request));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.at_least);
    // Well before the operation's deadline, which would end a wait that
    // went on.
    EXPECT_LT(took, 30s);
    if (!c.failed) {
      EXPECT_TRUE(result) << result.error().describe();
      // The first look finds the container running and the second one reads the verdict.
      EXPECT_EQ(lines().size(), 2u);
      continue;
    }
    ASSERT_FALSE(result);
    expect_failed(result.error(), *c.failed);
    EXPECT_FALSE(sent_mutation());
  }

  // The operation's own deadline comes first when it is the shorter one.
  auto timing = fast_timing();
  // Two limits can end the wait, and the label tells which one did: "managed service health check"
  // for health_wait, "managed service request" for the operation's deadline. At 150 ms against 120
  // s the deadline has to win.
  timing.operation_deadline = 150ms;
  timing.health_wait = 120s;
  const auto bounded = connect(timing);
  const auto began = std::chrono::steady_clock::now();
  auto result = run(bounded->health_check(request));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  ASSERT_FALSE(result);
  expect_failed(result.error(), {ErrorKind::OperationFailed, 5, FailureKind::Timeout, DockerError::Kind::Timeout,
                                 "managed service request"});

  // A container that stops while being waited for: once the wait has begun
  // (the first look found it running, and a second one has been made), it
  // stops. The wait for health is long, so that the stop is seen however
  // late a loaded machine makes it.
  timing = fast_timing();
  timing.health_wait = 60s;
  const auto patient = connect(timing);
  engine.set_state(container_name, R"({"Health":{"Status":"starting"}})");
  engine.clear_log();
  // A second thread is needed because run() blocks this one until the health check is over.
  auto stopping = std::async(std::launch::async, [&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The time limit lets the thread end even if the second request does not come, so that the
    // get() below cannot block for good.
    while (engine.requests().size() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // This is merged into the state, so Health still says "starting". The failure must therefore
    // come from the container no longer running, not from its health.
    engine.set_state(container_name, R"({"Status":"exited","Running":false})");
  });
  auto stopped = run(patient->health_check(request));
  // Joins the thread before the ASSERT can leave the test, and passes on an exception thrown in
  // it.
  stopping.get();
  ASSERT_FALSE(stopped);
  expect_failed(stopped.error(), {ErrorKind::OperationFailed, 5, FailureKind::HealthCheckFailed,
                                  DockerError::Kind::InvalidOutput, "service stopped during health check"});
}

TEST_F(ServiceRuntimeTest, InvalidRequestsNeverReachTheEngine) {
  auto runtime = connect();
  // The text in each pair is both the trace and the label the error must carry. The base request
  // is for Redis, so 18, the major version of the PostgreSQL image used here, does not fit it, and
  // neither does a database name.
  const std::pair<const char*, std::function<void(ManagedServiceRequest&)>> changes[] = {
      {"Project ID", [](ManagedServiceRequest& r) { r.project_id = {}; }},
      {"managed service major version", [](ManagedServiceRequest& r) { r.config.major_version = 18; }},
      {"managed service request", [](ManagedServiceRequest& r) { r.database = "db"; }},
  };
  for (const auto& [label, change] : changes) {
    SCOPED_TRACE(label);
    auto request = make_request(core::ManagedServiceKind::Redis);
    change(request);
    // The errors are collected first, so that the count of 6 proves that not one operation let the
    // request through.
    std::vector<runtime::ManagedServiceRuntimeError> errors;
    if (auto r = run(runtime->provision(request)); !r) errors.push_back(r.error());
    if (auto r = run(runtime->inspect(request)); !r) errors.push_back(r.error());
    if (auto r = run(runtime->start(request)); !r) errors.push_back(r.error());
    if (auto r = run(runtime->stop(request)); !r) errors.push_back(r.error());
    if (auto r = run(runtime->remove(request)); !r) errors.push_back(r.error());
    if (auto r = run(runtime->health_check(request)); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 6u);
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidRequest);
      EXPECT_EQ(e.label(), label);
    }
  }
  // The log is not cleared in this test, so this covers the connect and the 18 calls made by three
  // changes on six operations.
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(ServiceRuntimeTest, EngineFaultsBecomeClassifiedFailures) {
  using Operation = std::function<runtime::ManagedServiceResult<void>(DockerManagedServiceRuntime&,
                                                                      const ManagedServiceRequest&)>;
  const Operation provision = [this](auto& rt, const auto& r) { return run(rt.provision(r)); };
  // Drops the observation so that inspect fits the same function type as the other operations and
  // can stand in the table.
  const Operation inspect = [this](auto& rt, const auto& r) -> runtime::ManagedServiceResult<void> {
    auto seen = run(rt.inspect(r));
    if (!seen) return std::unexpected(seen.error());
    return {};
  };
  const Operation start = [this](auto& rt, const auto& r) { return run(rt.start(r)); };
  const Operation stop = [this](auto& rt, const auto& r) { return run(rt.stop(r)); };
  const Operation remove = [this](auto& rt, const auto& r) { return run(rt.remove(r)); };
  const Operation health = [this](auto& rt, const auto& r) { return run(rt.health_check(r)); };

  struct Case {
    const char* what;
    bool running;  // the container's state before the call
    Operation operation;
    std::string rule;
    Failed want;
  };
  // The star stands for the container name, so the rule matches the look at the container but not
  // its start, stop or archive paths.
  const std::string inspect_path = R"("path":"/containers/*/json")";
  // The label names the Engine call that broke while the stage names the operation, so the same
  // failed inspect is stage 0 under inspect and 5 under health_check. A dropped connection, a
  // refusal, an over-long answer and the client's own time-out all end as BackendUnavailable.
  const Case cases[] = {
      {"inspect refused", false, inspect, R"({"method":"GET",)" + inspect_path + R"(,"status":500,"json":{"message":"boom"}})",
       {ErrorKind::OperationFailed, 0, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service container inspect"}},
      {"inspect hangs past the client's time-out", false, inspect,
       R"({"method":"GET",)" + inspect_path + R"(,"hang":true})",
       {ErrorKind::OperationFailed, 0, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service container inspect"}},
      {"over-long inspect answer", false, health, R"({"method":"GET",)" + inspect_path + R"(,"fill":200000})",
       {ErrorKind::OperationFailed, 5, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service container inspect"}},
      {"image inspect refused", false, provision, R"({"method":"GET","path":"/images/*","status":500})",
       {ErrorKind::OperationFailed, 1, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service image inspect"}},
      {"network inspect dropped", false, provision, R"({"method":"GET","path":"/networks/*","close":true})",
       {ErrorKind::OperationFailed, 1, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service Project network inspect"}},
      {"volume inspect refused", false, provision, R"({"method":"GET","path":"/volumes/*","status":500})",
       {ErrorKind::OperationFailed, 1, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service data volume inspect"}},
      {"archive upload refused", false, start, R"({"method":"PUT","path":"/containers/*/archive","status":500})",
       {ErrorKind::OperationFailed, 2, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed Redis configuration install"}},
      {"start dropped", false, start, R"({"method":"POST","path":"/containers/*/start","close":true})",
       {ErrorKind::OperationFailed, 2, FailureKind::BackendUnavailable, DockerError::Kind::Docker, "managed service start"}},
      {"stop hangs past the client's time-out", true, stop,
       R"({"method":"POST","path":"/containers/*/stop","hang":true})",
       {ErrorKind::OperationFailed, 3, FailureKind::BackendUnavailable, DockerError::Kind::Docker, "managed service stop"}},
      {"stop before remove refused", true, remove, R"({"method":"POST","path":"/containers/*/stop","status":500})",
       {ErrorKind::OperationFailed, 4, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service stop before delete"}},
      {"remove over-long refusal", false, remove,
       R"({"method":"DELETE","path":"/containers/*","status":500,"fill":200000})",
       {ErrorKind::OperationFailed, 4, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service container delete"}},
      {"health look refused", true, health,
       R"({"method":"GET",)" + inspect_path + R"(,"status":500,"times":-1})",
       {ErrorKind::OperationFailed, 5, FailureKind::BackendUnavailable, DockerError::Kind::Docker,
        "managed service container inspect"}},
  };
  // Redis, because the case of the refused archive upload needs a kind that gets one.
  const auto request = make_request(core::ManagedServiceKind::Redis);
  auto timing = fast_timing();
  // Both limits are 65536 here, so the fill of 200000 in two of the cases is well past them, while
  // the ordinary answers still fit.
  timing.engine_limits.json_body = 64 * 1024;
  timing.engine_limits.error_body = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of these steps matters: an old fault could break the setup, the old container may
    // be in the wrong state for this case, and the new fault may be set just after the setup has
    // succeeded.
    engine.control(R"({"cmd":"clear_faults"})");
    engine.put("container", container_name, "null");
    provisioned(request, c.running);
    engine.fault(c.rule);
    // A call that hangs is cut by the client's time-out, short then, though
    // long beside the calls before it, however loaded the machine. The
    // other cases get a patient client.
    const bool hangs = c.rule.find(R"("hang":true)") != std::string::npos;
    // A hang cut here by the client's time-out is expected as BackendUnavailable. The Timeout kind
    // is kept for the operation's own deadline, which the cases further down check.
    timing.engine_request_timeout = hangs ? std::chrono::nanoseconds(2s) : std::chrono::nanoseconds(30s);
    auto runtime = connect(timing);
    const auto began = std::chrono::steady_clock::now();
    auto result = c.operation(*runtime, request);
    // Well before the operation's deadline of a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    ASSERT_FALSE(result);
    expect_failed(result.error(), c.want);
  }

  // Work longer than the operation's deadline, with a patient client: the
  // operation is abandoned where it waits and nothing is undone. Where it
  // waits would end a minute later: at the client's time-out, or at the end
  // of the pull.
  engine.control(R"({"cmd":"clear_faults"})");
  timing.engine_request_timeout = 60s;
  timing.operation_deadline = 200ms;
  // These cases use the container left by the last case above, which was running. The remove
  // therefore gets through its stop first and then hangs at the DELETE.
  const struct {
    const char* what;
    std::function<void()> arrange;
    Operation operation;
    std::uint8_t stage;
  } late[] = {
      {"remove hangs",
       [&] { engine.fault(R"({"method":"DELETE","path":"/containers/*","hang":true})"); }, remove, 4},
      {"pull is slow",
       [&] {
         // The image is still there from earlier provisioning, and without removing it there would
         // be no pull to be slow. At 3000 items, 20 ms apart, the pull would take 60 s against a
         // deadline of 200 ms.
         engine.put("image", "redis:8-alpine", "null");
         engine.set(R"({"pull_mode":"slow","pull_items":3000,"pull_interval_ms":20})");
       },
       provision, 1},
  };
  for (const auto& c : late) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto runtime = connect(timing);
    const auto began = std::chrono::steady_clock::now();
    auto result = c.operation(*runtime, request);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    ASSERT_FALSE(result);
    expect_failed(result.error(), {ErrorKind::OperationFailed, c.stage, FailureKind::Timeout, DockerError::Kind::Timeout,
                                   "managed service request"});
    // The hung DELETE removed nothing, and the abandoned provision leaves the container that was
    // there before it untouched.
    EXPECT_FALSE(engine.get("container", container_name).is_null());
  }
}

// A create that the Engine reports as done is not enough; the container has to be seen afterwards.
// The source is InvalidOutput because each call got an answer and it is the answers that do not
// agree.
TEST_F(ServiceRuntimeTest, ACreatedContainerMissingAtTheSecondLookFails) {
  const auto request = make_request(core::ManagedServiceKind::Postgres);
  // Both looks at the container find nothing; the create in between works.
  engine.fault(R"({"method":"GET","path":"/containers/*/json","times":2,"status":404,)"
               R"("json":{"message":"No such container"}})");
  auto runtime = connect();
  auto result = run(runtime->provision(request));
  ASSERT_FALSE(result);
  expect_failed(result.error(), {ErrorKind::OperationFailed, 1, FailureKind::BackendUnavailable,
                                 DockerError::Kind::InvalidOutput, "created managed service absent"});
  const auto got = lines();
  // Keeps the index below from wrapping around, as size() is unsigned. The last line is the second
  // look, so the create must be the one just before it.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "POST /containers/create?name=" + container_name);
}

TEST(ServiceRuntimeConnect, RefusesAnInvalidDocument) {
  // The first four are refused as configuration: no node ID, a relative socket path, a deadline of
  // 4, and a byte, 0xff, that cannot occur in UTF-8. The last one is an absolute path in valid
  // UTF-8 and passes those checks, but its 201 characters do not fit in a Unix socket address,
  // which holds about 108 bytes on Linux, so the failure comes from connecting and has the kind
  // Docker.
  const struct {
    RuntimeConfig config;
    DockerError::Kind kind;
    std::string_view label;
  } cases[] = {
      {{"/run/docker.sock", {}, 30}, DockerError::Kind::InvalidConfig, "runtime socket, node ID or deadline"},
      {{"docker.sock", node, 30}, DockerError::Kind::InvalidConfig, "runtime socket, node ID or deadline"},
      {{"/run/docker.sock", node, 4}, DockerError::Kind::InvalidConfig, "runtime socket, node ID or deadline"},
      {{"/run/\xff.sock", node, 30}, DockerError::Kind::InvalidConfig, "UTF-8 runtime socket"},
      {{"/" + std::string(200, 's'), node, 30}, DockerError::Kind::Docker, "managed service runtime connect"},
  };
  for (const auto& c : cases) {
    auto connecting = DockerManagedServiceRuntime::connect(c.config);
    auto made = testing::run_task(std::move(connecting));
    ASSERT_FALSE(made) << c.config.socket;
    EXPECT_EQ(made.error().kind(), c.kind);
    EXPECT_EQ(made.error().label(), c.label);
  }
}

}  // namespace
}  // namespace calderix::docker

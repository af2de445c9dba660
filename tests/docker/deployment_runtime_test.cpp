// The Deployment runtime against the stand-in Engine: what it sends, in which
// order, what it refuses to touch, and how every failure reaches the caller.
#include "docker/deployment_runtime.hpp"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "docker/deployment_request.hpp"
#include "docker/objects.hpp"
#include "support/async.hpp"
#include "support/docker_standin.hpp"

namespace calderix::platform::json {
// Failures show JSON values as their text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << to_json(value); }
}  // namespace calderix::platform::json

namespace calderix::docker {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using runtime::DeploymentRequest;
using runtime::DeploymentResult;
using runtime::RuntimeIncarnation;
using ErrorKind = runtime::DeploymentRuntimeError::Kind;
using State = runtime::DeploymentObservation::State;
using testing::DockerStandin;

// Used both for the state put into the Engine and for the identity a restart expects. The two have
// to be the same text for a restart to act.
const std::string started = "2026-01-02T03:04:05.000000001Z";
// Without the API version, which is also missing from the lines that docker_request_lines gives.
const std::string container_path = "/containers/" + test::container_name;

// Names only the kinds that appear in expected outcomes; the others share "other", which no
// expected outcome contains.
std::string docker_kind(DockerError::Kind kind) {
  switch (kind) {
    case DockerError::Kind::InvalidConfig: return "invalid_config";
    case DockerError::Kind::Conflict: return "conflict";
    case DockerError::Kind::Docker: return "docker";
    case DockerError::Kind::Timeout: return "timeout";
    case DockerError::Kind::InvalidOutput: return "invalid_output";
    default: return "other";
  }
}

// A dynamic_cast of a null pointer gives null, so a failure without a source and one whose source
// is of another type both return null. The pointer refers to an object held by `error` and must
// not outlive it.
const DockerError* docker_error(const runtime::DeploymentRuntimeError& error) {
  return dynamic_cast<const DockerError*>(error.source().get());
}

// The Engine's own error behind a failure, if any.
std::optional<EngineError::Kind> engine_kind(const runtime::DeploymentRuntimeError& error) {
  // Goes down two levels: the runtime's error holds a DockerError as its source, and that one may
  // hold an EngineError as its cause. If either is missing there is no kind to report.
  const auto* docker = docker_error(error);
  const auto* engine = docker != nullptr ? dynamic_cast<const EngineError*>(docker->cause().get()) : nullptr;
  if (engine == nullptr) return std::nullopt;
  return engine->kind();
}

// How an operation ended, in one line; the identifiers every failure must
// carry are checked on the way.
template <class T>
std::string outcome(const DeploymentResult<T>& result) {
  // The value of a success is dropped, so tests that care about an observation or about log bytes
  // look at the result itself.
  if (result) return "ok";
  const auto& e = result.error();
  // Written "kind:label", such as "docker:artifact inspect".
  auto source = [&e] {
    const auto* docker = docker_error(e);
    return docker != nullptr ? docker_kind(docker->kind()) + ":" + std::string(docker->label()) : "no source";
  };
  // Gives the operation, its stage number and the failure code, as in "failed 4
  // backendunavailable". The numbers seen in this file are 3 for an inspection, 4 provision, 5
  // start, 6 stop, 7 restart, 8 remove, 9 logs and 10 for deleting a volume.
  auto head = [&e](std::string_view what) {
    return std::string(what) + " " + std::to_string(e.stage()) + " " + std::string(core::failure_code(e.failure_kind()));
  };
  switch (e.kind()) {
    case ErrorKind::InvalidRequest: return "invalid " + std::string(e.label());
    case ErrorKind::VolumeOwnershipConflict:
      EXPECT_EQ(e.project_id().to_string(), test::project_text);
      // Volume failures have to name the data volume, so a test that provokes one for the cache
      // volume would fail here even if the outcome text matched.
      EXPECT_EQ(e.volume_id().to_string(), test::data_volume_text);
      return "volume conflict";
    case ErrorKind::NotFound:
      EXPECT_EQ(e.deployment_id().to_string(), test::deployment_text);
      return "not found";
    case ErrorKind::OwnershipConflict:
      EXPECT_EQ(e.deployment_id().to_string(), test::deployment_text);
      return "ownership";
    case ErrorKind::VolumeOperationFailed:
      EXPECT_EQ(e.project_id().to_string(), test::project_text);
      EXPECT_EQ(e.volume_id().to_string(), test::data_volume_text);
      return head("volume failed") + " " + source();
    case ErrorKind::OperationFailed:
      EXPECT_EQ(e.deployment_id().to_string(), test::deployment_text);
      EXPECT_EQ(e.revision(), test::revision_text);
      // A missing build ID becomes the nil ID, which shows up as a failed comparison instead of an
      // access to an empty optional.
      EXPECT_EQ(e.build_id().value_or(core::BuildId{}).to_string(), test::build_text);
      return head("failed") + " " + source();
  }
  // Reached only with a kind that the switch does not name. No test expects "?", so such a kind
  // cannot pass unnoticed.
  return "?";
}

// Objects sorted by key, all the way down: bodies compare whatever order
// their members were written in.
json::Value sorted(const json::Value& value) {
  // Items are sorted inside but keep their own order, because the order of environment entries and
  // mounts is part of what a body says.
  if (const auto* array = value.if_array()) {
    json::Array out;
    for (const auto& item : *array) out.push_back(sorted(item));
    return out;
  }
  if (const auto* object = value.if_object()) {
    json::Object out;
    for (const auto& m : *object) out.push_back({m.key, sorted(m.value)});
    // Compares keys alone, which settles the order as long as no key occurs twice in one object.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }
  return value;
}

// Takes the value without looking for an error, so it is for text that has to be valid JSON.
json::Value parse(const std::string& text) { return json::parse(text).value(); }

// A member to change inside a stored object; created when missing.
json::Value& slot(json::Value& root, std::initializer_list<std::string_view> path) {
  // Walks down one key at a time and returns a reference into `root`, so an assignment to the
  // result changes the stored document. A later call that adds a member to an object on the way
  // can move its members and leave an older reference dangling.
  json::Value* at = &root;
  for (std::string_view key : path) {
    // Anything on the way that is not an object, null included, is replaced by an empty object and
    // its content is lost. This is how {"Options", "type"} can be set on a volume whose Options is
    // null.
    if (!at->is_object()) at->data = json::Object{};
    auto& object = std::get<json::Object>(at->data);
    auto found = std::find_if(object.begin(), object.end(), [key](const auto& m) { return m.key == key; });
    if (found == object.end()) {
      object.push_back({std::string(key), json::Value{}});
      // push_back can move the members, so the iterator from the search is no longer usable and is
      // taken again from the end.
      found = object.end() - 1;
    }
    at = &found->value;
  }
  return *at;
}

// Removes the member named by the last key and does nothing if it is not there. The path needs at
// least one key.
void erase(json::Value& root, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys(path);
  json::Value* at = &root;
  // Goes only as far as the parent of the last key; with a single key the loop does not run and
  // the parent is `root`. As it uses slot, missing parents on the way are created.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) at = &slot(*at, {keys[i]});
  // The parent has to be an object by now: std::get throws on any other kind of value.
  auto& object = std::get<json::Object>(at->data);
  std::erase_if(object, [&keys](const auto& m) { return m.key == keys.back(); });
}

// Requests that change something: anything but a GET.
std::vector<std::string> changes(DockerStandin& docker) {
  // The order of the requests is kept, so an expected list also fixes the sequence of the changes.
  std::vector<std::string> out;
  for (const auto& line : testing::docker_request_lines(docker.requests())) {
    if (!line.starts_with("GET ")) out.push_back(line);
  }
  return out;
}

// `extra` goes in just before the closing brace, so it has to begin with a comma.
std::string provenance_labels(const std::string& extra = "") {
  // The request digest in these labels is a dummy text. Provisioning accepts an image that carries
  // it, so only the other five labels decide whether an image belongs to the request; containers
  // carry the real digest.
  return R"({"io.calderix.node-id":")" + test::node_text + R"(","io.calderix.project-id":")" + test::project_text +
         R"(","io.calderix.deployment-id":")" + test::deployment_text + R"(","io.calderix.build-id":")" +
         test::build_text + R"(","org.opencontainers.image.revision":")" + test::revision_text +
         R"(","io.calderix.request-sha256":"not looked at")" + extra + "}";
}

// The image of the request's artifact, declaring `volumes`.
void add_artifact(DockerStandin& docker, const std::string& volumes = R"({"/data":{}})") {
  // The default declares "/data" as a volume, which fits a request that mounts the data volume
  // there. A test that provisions with no volumes has to pass "null", or the image is refused.
  docker.add_image(R"({"Id":")" + test::digest_text + R"(","RepoTags":["calderix/build-x:artifact"],"Labels":)" +
                   provenance_labels() + R"(,"Volumes":)" + volumes + R"(,"Env":["PATH=/usr/bin","LANG=C"]})");
}

// Unless a test gives its own, limits that only a stand-in that never
// answers meets, however loaded the machine.
struct RuntimeSettings {
  // The deadline limits a whole operation, while the time-out below it limits a single Engine
  // request. A test of one sets it well under the other.
  std::uint64_t deadline_seconds = 30;
  std::chrono::nanoseconds engine_timeout = 30s;
  EngineLimits limits{};
};

DockerDeploymentRuntime make_runtime(DockerStandin& docker, const RuntimeSettings& settings = {}) {
  RuntimeConfig config{docker.socket_path().string(), *platform::Uuid::parse(test::node_text), settings.deadline_seconds};
  DeploymentRuntimeOptions options;
  options.engine_request_timeout = settings.engine_timeout;
  options.engine_limits = settings.limits;
  return DockerDeploymentRuntime::create(std::move(config), options).value();
}

// Deleting a volume is not among these, since it takes two IDs and not a request; it goes through
// volume_outcome.
enum class Op : std::uint8_t { Provision, Inspect, Start, Stop, Restart, Remove, Logs };

// The names appear only in failure messages. A new Op has to be added here, or the tests that loop
// over all operations leave it out.
const std::vector<std::pair<Op, const char*>> all_ops = {
    {Op::Provision, "provision"}, {Op::Inspect, "inspect"}, {Op::Start, "start"}, {Op::Stop, "stop"},
    {Op::Restart, "restart"},     {Op::Remove, "remove"},   {Op::Logs, "logs"},
};

// Turns an operation chosen at run time into a call, runs the task to its end and gives the result
// as text. `expected` matters to a restart only and is ignored by the others.
std::string run(DockerDeploymentRuntime& runtime, Op op, const DeploymentRequest& request,
                std::optional<RuntimeIncarnation> expected = std::nullopt) {
  switch (op) {
    case Op::Provision: return outcome(testing::run_task(runtime.provision(request)));
    case Op::Inspect: return outcome(testing::run_task(runtime.inspect(request)));
    case Op::Start: return outcome(testing::run_task(runtime.start(request)));
    case Op::Stop: return outcome(testing::run_task(runtime.stop(request)));
    case Op::Restart: return outcome(testing::run_task(runtime.restart(request, std::move(expected))));
    case Op::Remove: return outcome(testing::run_task(runtime.remove(request)));
    // Both bounds lie inside the accepted ranges, so a failure of this call comes from something
    // other than its options.
    case Op::Logs: return outcome(testing::run_task(runtime.logs(request, 4096, 100)));
  }
  return "?";
}

std::string volume_outcome(DockerDeploymentRuntime& runtime, const std::string& project, const std::string& volume) {
  // The IDs are parsed and the result is used unchecked, so both texts have to be well-formed. The
  // nil ID is, and is left for the runtime to refuse.
  auto call = runtime.delete_volume(test::id<core::ProjectId>(project), test::id<core::VolumeId>(volume));
  return outcome(testing::run_task(std::move(call)));
}

std::string status_of(DockerStandin& docker) {
  const auto container = docker.get("container", test::container_name);
  const auto* status = member(container, {"State", "Status"});
  // "none" stands both for a container that does not exist and for one whose state has no text as
  // its status.
  return status != nullptr && status->is_string() ? *status->if_string() : "none";
}

class DeploymentRuntimeTest : public ::testing::Test {
 protected:
  // Provisions the request's container (created, never started).
  void provisioned(const DeploymentRequest& request = test::request()) {
    // The image has to be there first, because provisioning begins by inspecting it.
    add_artifact(docker);
    ASSERT_EQ(outcome(testing::run_task(runtime.provision(request))), "ok");
    // Drops the provisioning requests, so that a test's expected list starts with its own first
    // call. It is also why a test can provision and then demand an empty log.
    docker.clear_log();
  }
  void set_running() {
    docker.set_state(test::container_name, R"({"Status":"running","Running":true,"StartedAt":")" + started + "\"}");
  }

  // Has to be declared before `runtime`, whose initializer connects to its socket. Destruction
  // runs the other way, so the runtime is gone before the Engine it talks to.
  DockerStandin docker;
  DockerDeploymentRuntime runtime = make_runtime(docker);
};

// --- Provisioning ---

TEST_F(DeploymentRuntimeTest, FirstProvisionCreatesEverythingWithTheExactBodies) {
  // Without volumes the body still has to carry an empty list of mounts; with two, both access
  // modes appear.
  for (std::size_t volumes : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(volumes);
    // A separate Engine for each pass, because the network left by the first one would spare the
    // second its creation and change the list of requests.
    DockerStandin engine;
    auto runtime_for = make_runtime(engine);
    // A request without volumes cannot mount "/data", so the image must not declare it.
    add_artifact(engine, volumes == 0 ? "null" : R"({"/data":{}})");
    const auto request = test::request(volumes);
    ASSERT_EQ(outcome(testing::run_task(runtime_for.provision(request))), "ok");

    // The network is read, created and read again to verify it. Volumes are read and created
    // without a second look, and the container is read, created and read again.
    std::vector<std::string> expected = {"GET /images/" + test::digest_text + "/json",
                                         "GET /networks/" + test::network, "POST /networks/create",
                                         "GET /networks/" + test::network};
    // Data first and then cache, the order in which the request lists its volumes.
    for (std::size_t i = 0; i < volumes; ++i) {
      expected.push_back("GET /volumes/" + (i == 0 ? test::data_volume : test::cache_volume));
      expected.push_back("POST /volumes/create");
    }
    expected.push_back("GET " + container_path + "/json");
    expected.push_back("POST /containers/create?name=" + test::container_name);
    expected.push_back("GET " + container_path + "/json");
    const auto requests = engine.requests();
    EXPECT_EQ(testing::docker_request_lines(requests), expected);
    // Four requests for the image and the network, two for each volume and three for the
    // container: 7 without volumes and 11 with two. The comparisons below use indexes, so a wrong
    // number has to end the test here.
    ASSERT_EQ(requests.size(), 7 + 2 * volumes);

    // Left open on purpose, without the closing quotation mark of the Project ID. The texts that
    // continue it begin with that mark.
    const std::string labels = R"({"io.calderix.node-id":")" + test::node_text + R"(","io.calderix.project-id":")" +
                               test::project_text;
    // Index 2 is the network's create, after the image and the first look for the network.
    EXPECT_EQ(sorted(requests[2].json),
              sorted(parse(R"({"Name":")" + test::network +
                           R"(","Driver":"bridge","Scope":"local","Internal":false,"Attachable":false,)"
                           R"("EnableIPv6":false,"Labels":)" +
                           labels + R"(","io.calderix.role":"project-network"}})")));
    for (std::size_t i = 0; i < volumes; ++i) {
      const auto& volume = i == 0 ? test::data_volume_text : test::cache_volume_text;
      const auto& name = i == 0 ? test::data_volume : test::cache_volume;
      // The volume creates are at 5 and 7, each right after the read of the same volume at 4 and
      // 6.
      EXPECT_EQ(sorted(requests[5 + 2 * i].json),
                sorted(parse(R"({"Name":")" + name + R"(","Driver":"local","Labels":)" + labels +
                             R"(","io.calderix.volume-id":")" + volume +
                             R"(","io.calderix.role":"persistent-data"}})")));
    }

    json::Array mounts;
    if (volumes > 0) {
      // NoCopy keeps the Engine from filling a new volume with what the image has at the target
      // path.
      mounts.push_back(parse(R"({"Type":"volume","Source":")" + test::data_volume +
                             R"(","Target":"/data","ReadOnly":false,"VolumeOptions":{"NoCopy":true}})"));
      mounts.push_back(parse(R"({"Type":"volume","Source":")" + test::cache_volume +
                             R"(","Target":"/cache","ReadOnly":true,"VolumeOptions":{"NoCopy":true}})"));
    }
    // The limits follow from the request's 512 MB and 1500 CPU thousandths: 512 * 1048576 =
    // 536870912 bytes, and 1.5 * 100000 = 150000 microseconds in each period. MemorySwap is the
    // sum of memory and swap, so the same value for both leaves no swap.
    json::Value body = parse(
        R"({"HostConfig":{"Memory":536870912,"MemorySwap":536870912,"CpuPeriod":100000,"CpuQuota":150000,)"
        R"("PidsLimit":256,"NetworkMode":")" +
        test::network + R"(","CapDrop":["ALL"],"SecurityOpt":["no-new-privileges:true"],"Privileged":false}})");
    // Set also when `mounts` is empty, so a create body that left the member out would not match.
    slot(body, {"HostConfig", "Mounts"}) = std::move(mounts);
    slot(body, {"Image"}) = test::digest_text;
    // Only the service bindings are sent. The image's PATH and LANG are not repeated by the
    // client.
    slot(body, {"Env"}) = json::Array{"DATABASE_URL=" + test::database_url, "CACHE_URL=" + test::cache_url};
    json::Value container_labels = parse(provenance_labels());
    // Replaces the image's dummy digest with the digest of this very request. A later call
    // recomputes it and compares, which is how it notices that the request has changed.
    erase(container_labels, {"io.calderix.request-sha256"});
    slot(container_labels, {"io.calderix.artifact-digest"}) = test::digest_text;
    slot(container_labels, {"io.calderix.request-sha256"}) = request_digest(request).value();
    slot(body, {"Labels"}) = std::move(container_labels);
    // The create is the last request but one; the read that follows it is the last.
    EXPECT_EQ(sorted(requests[requests.size() - 2].json), sorted(body));
    // The name travels in the query string and is not part of the body.
    EXPECT_EQ(requests[requests.size() - 2].params, parse(R"({"name":")" + test::container_name + "\"}"));
  }
}

// With everything in place, provisioning makes one read for each object and no second look at the
// network, as nothing was created that would need verifying.
TEST_F(DeploymentRuntimeTest, RepeatedProvisionOnlyReadsAndLeavesARunningContainerRunning) {
  provisioned();
  set_running();
  ASSERT_EQ(outcome(testing::run_task(runtime.provision(test::request()))), "ok");
  EXPECT_EQ(testing::docker_request_lines(docker.requests()),
            (std::vector<std::string>{"GET /images/" + test::digest_text + "/json", "GET /networks/" + test::network,
                                      "GET /volumes/" + test::data_volume, "GET /volumes/" + test::cache_volume,
                                      "GET " + container_path + "/json"}));
  // Provisioning makes sure that the container exists. It neither stops nor restarts one that is
  // already running.
  EXPECT_EQ(status_of(docker), "running");
}

TEST_F(DeploymentRuntimeTest, ImageDeclaredVolumesNeedAnExactManagedMount) {
  // This is a failure of kind invalid_config at the provisioning stage, not an ownership conflict:
  // the image is the right one, but the request does not cover its volumes.
  const std::string refused =
      "failed 4 backendunavailable invalid_config:every image-declared VOLUME needs an exact managed mount";
  struct Case {
    const char* name;
    std::string declared;
    std::function<void(DeploymentRequest&)> edit;
    std::string outcome;
  };
  // Each declared path has to be the target of a mount, character by character: "/data/" is not
  // "/data". Mounts the image does not declare are fine, so "null" with two volumes passes.
  const std::vector<Case> cases = {
      {"declared path mounted", R"({"/data":{}})", nullptr, "ok"},
      {"nothing declared, volumes requested", "null", nullptr, "ok"},
      {"mounted at another path", R"({"/srv":{}})", nullptr, refused},
      {"differs by a trailing slash", R"({"/data/":{}})", nullptr, refused},
      {"no volume requested", R"({"/data":{}})",
       [](DeploymentRequest& r) { r.config.volumes.clear(); }, refused},
      {"one of two declared paths mounted", R"({"/data":{},"/logs":{}})", nullptr, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerStandin engine;
    auto runtime_for = make_runtime(engine);
    add_artifact(engine, c.declared);
    auto request = test::request();
    // An std::function made from nullptr is false, which means that the request stays as it is.
    if (c.edit) c.edit(request);
    EXPECT_EQ(outcome(testing::run_task(runtime_for.provision(request))), c.outcome);
    if (c.outcome != "ok") {
      // The image's declaration is checked straight after its inspection, so a refusal leaves no
      // network, volume or container behind.
      EXPECT_EQ(testing::docker_request_lines(engine.requests()),
                std::vector<std::string>{"GET /images/" + test::digest_text + "/json"});
    } else {
      // No anonymous volume: every mount is a managed one.
      const auto state = engine.state();
      // The Engine gives a declared path without a mount a volume of its own with a generated
      // name. Such a name would not begin with the managed prefix.
      for (const auto& volume : *member(state, "volumes")->if_object()) {
        EXPECT_TRUE(volume.key.starts_with("calderix-v")) << volume.key;
      }
    }
  }
}

// --- Ownership: nothing foreign or edited is ever changed ---

TEST_F(DeploymentRuntimeTest, ArtifactImagesNotBuiltForTheRequestAreRefused) {
  const std::string id = test::digest_text;
  struct Case {
    const char* name;
    std::string image;  // the answer to the image inspection; empty: no such image
    std::string outcome;
  };
  // The shape of an image inspection, with the labels inside Config. Only the labels vary, so the
  // ID is right in each row that uses this.
  auto with_labels = [&id](const std::string& labels) {
    return R"({"Id":")" + id + R"(","Config":{"Labels":)" + labels + "}}";
  };
  // Starts from a full set of correct labels and changes one, so a refusal can be traced to that
  // label.
  auto replaced = [](std::string key, std::string value) {
    auto labels = parse(provenance_labels());
    slot(labels, {key}) = std::move(value);
    return json::to_json(labels);
  };
  auto without = [](std::string key) {
    auto labels = parse(provenance_labels());
    erase(labels, {key});
    return json::to_json(labels);
  };
  // A well-formed ID that belongs to nothing else here; the refusal is for being different, not
  // for being unreadable.
  const std::string other = "99999999-9999-4999-8999-999999999999";
  // An image that is gone is a failure of the backend, while one that is there but not proven to
  // be the request's is an ownership conflict. Labels are compared as text: the Project's ID
  // without hyphens denotes the same UUID and is still refused.
  const std::vector<Case> cases = {
      {"image removed from the node", "", "failed 4 backendunavailable docker:artifact inspect"},
      {"another image ID", R"({"Id":"sha256:)" + std::string(64, 'f') + R"(","Config":{"Labels":)" +
                               provenance_labels() + "}}",
       "ownership"},
      {"no image ID", R"({"Config":{"Labels":)" + provenance_labels() + "}}", "ownership"},
      {"no Config", R"({"Id":")" + id + "\"}", "ownership"},
      {"labels null", with_labels("null"), "ownership"},
      {"another node", with_labels(replaced("io.calderix.node-id", other)), "ownership"},
      {"another Project", with_labels(replaced("io.calderix.project-id", other)), "ownership"},
      {"another Deployment", with_labels(replaced("io.calderix.deployment-id", other)), "ownership"},
      {"another build", with_labels(replaced("io.calderix.build-id", other)), "ownership"},
      {"another revision", with_labels(replaced("org.opencontainers.image.revision", std::string(40, 'a'))),
       "ownership"},
      {"no build label", with_labels(without("io.calderix.build-id")), "ownership"},
      {"Project in the simple form",
       with_labels(replaced("io.calderix.project-id", "11111111222243338444555555555555")), "ownership"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docker.clear_log();
    if (!c.image.empty()) {
      docker.fault(R"({"method":"GET","path":"/images/*","json":)" + c.image + "}");
    }
    EXPECT_EQ(outcome(testing::run_task(runtime.provision(test::request()))), c.outcome);
    EXPECT_EQ(testing::docker_request_lines(docker.requests()),
              std::vector<std::string>{"GET /images/" + test::digest_text + "/json"});
  }
  // Looked at once for all rows: none of them may have left a container.
  const auto state = docker.state();
  EXPECT_TRUE(member(state, "containers")->if_object()->empty());
}

TEST_F(DeploymentRuntimeTest, ProjectNetworksOfOtherOwnershipOrSettingsAreRefusedUntouched) {
  // The requests below have no volumes, so the image declares none.
  add_artifact(docker, "null");
  // Has members the runtime did not send when creating, such as Id, Created and IPAM. An accepted
  // network may carry these, as an Engine reports them.
  const std::string good = R"({"Name":")" + test::network +
                           R"(","Id":"n1","Created":"2026-01-01T00:00:00Z","Driver":"bridge","Scope":"local",)"
                           R"("Internal":false,"Attachable":false,"EnableIPv6":false,"IPAM":{"Driver":"default"},)"
                           R"("Labels":{"io.calderix.node-id":")" +
                           test::node_text + R"(","io.calderix.project-id":")" + test::project_text +
                           R"(","io.calderix.role":"project-network"}})";
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    bool accepted;
  };
  // Extra labels and Attachable do not matter. The other settings have to be there with the
  // expected value: a missing Internal or EnableIPv6 is refused and not read as false.
  const std::vector<Case> cases = {
      {"as created, with an extra label and attachable",
       [](json::Value& n) {
         slot(n, {"Labels", "com.example.note"}) = "x";
         slot(n, {"Attachable"}) = true;
       },
       true},
      {"without labels", [](json::Value& n) { slot(n, {"Labels"}) = json::Value{}; }, false},
      {"another driver", [](json::Value& n) { slot(n, {"Driver"}) = "overlay"; }, false},
      {"another scope", [](json::Value& n) { slot(n, {"Scope"}) = "swarm"; }, false},
      {"internal", [](json::Value& n) { slot(n, {"Internal"}) = true; }, false},
      {"IPv6", [](json::Value& n) { slot(n, {"EnableIPv6"}) = true; }, false},
      {"EnableIPv6 left out", [](json::Value& n) { erase(n, {"EnableIPv6"}); }, false},
      {"Internal left out", [](json::Value& n) { erase(n, {"Internal"}); }, false},
      {"another node", [](json::Value& n) { slot(n, {"Labels", "io.calderix.node-id"}) = test::project_text; },
       false},
      {"Project in the simple form",
       [](json::Value& n) { slot(n, {"Labels", "io.calderix.project-id"}) = "11111111222243338444555555555555"; },
       false},
      {"another role", [](json::Value& n) { slot(n, {"Labels", "io.calderix.role"}) = "persistent-data"; }, false},
      {"another name reported", [](json::Value& n) { slot(n, {"Name"}) = "bridge"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value network = parse(good);
    c.edit(network);
    // Replaces the network of the row before, so rows do not build on one another.
    docker.put("network", test::network, json::to_json(network));
    const json::Value stored = docker.get("network", test::network);
    docker.clear_log();
    EXPECT_EQ(outcome(testing::run_task(runtime.provision(test::request(0)))), c.accepted ? "ok" : "ownership");
    if (c.accepted) {
      // The network is accepted as it is: no second create, and the container is the only new
      // object.
      EXPECT_EQ(changes(docker), std::vector<std::string>{"POST /containers/create?name=" + test::container_name});
      // Storing null removes the container. The next accepted row would otherwise find it and
      // create nothing.
      docker.put("container", test::container_name, "null");
    } else {
      // The network is the first object to be settled, so a refusal here means that nothing at all
      // was changed.
      EXPECT_EQ(changes(docker), std::vector<std::string>{});
    }
    if (!c.accepted) {
      EXPECT_EQ(docker.get("network", test::network), stored);
    }
  }
}

TEST_F(DeploymentRuntimeTest, ManagedVolumesOfOtherOwnershipOrSettingsAreRefusedUntouched) {
  // The tests below request the data volume, but an image that declares nothing accepts any set of
  // mounts.
  add_artifact(docker, "null");
  const std::string good = R"({"Name":")" + test::data_volume +
                           R"(","Driver":"local","Mountpoint":"/var/lib/docker/volumes/x/_data","Scope":"local",)"
                           R"("Options":null,"Labels":{"io.calderix.node-id":")" +
                           test::node_text + R"(","io.calderix.project-id":")" + test::project_text +
                           R"(","io.calderix.volume-id":")" + test::data_volume_text +
                           R"(","io.calderix.role":"persistent-data"}})";
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    bool accepted;
  };
  // Options may be null or an empty object, which mean the same. Any driver option is refused,
  // since something like "tmpfs" would make the data live elsewhere than in an ordinary local
  // volume.
  const std::vector<Case> cases = {
      {"as created, with an extra label", [](json::Value& v) { slot(v, {"Labels", "com.example.note"}) = "x"; }, true},
      {"empty options", [](json::Value& v) { slot(v, {"Options"}) = json::Object{}; }, true},
      {"a driver option", [](json::Value& v) { slot(v, {"Options", "type"}) = "tmpfs"; }, false},
      {"another driver", [](json::Value& v) { slot(v, {"Driver"}) = "nfs"; }, false},
      {"without labels", [](json::Value& v) { slot(v, {"Labels"}) = json::Value{}; }, false},
      {"another node", [](json::Value& v) { slot(v, {"Labels", "io.calderix.node-id"}) = test::project_text; },
       false},
      {"Project in the simple form",
       [](json::Value& v) { slot(v, {"Labels", "io.calderix.project-id"}) = "11111111222243338444555555555555"; },
       false},
      {"another volume ID",
       [](json::Value& v) { slot(v, {"Labels", "io.calderix.volume-id"}) = test::cache_volume_text; }, false},
      {"another role", [](json::Value& v) { slot(v, {"Labels", "io.calderix.role"}) = "project-network"; }, false},
      {"no role", [](json::Value& v) { erase(v, {"Labels", "io.calderix.role"}); }, false},
      {"another name reported", [](json::Value& v) { slot(v, {"Name"}) = test::cache_volume; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value volume = parse(good);
    c.edit(volume);
    docker.put("volume", test::data_volume, json::to_json(volume));
    // Takes the network away again, so that each row, accepted or refused, shows the same create
    // for it.
    docker.put("network", test::network, "null");
    const json::Value stored = docker.get("volume", test::data_volume);
    docker.clear_log();
    // Only the data volume is requested; with the cache volume as well there would be one more
    // create.
    EXPECT_EQ(outcome(testing::run_task(runtime.provision(test::request(1)))), c.accepted ? "ok" : "ownership");
    if (c.accepted) {
      EXPECT_EQ(changes(docker), (std::vector<std::string>{"POST /networks/create",
                                                           "POST /containers/create?name=" + test::container_name}));
      docker.put("container", test::container_name, "null");
    } else {
      // The network is settled before the volumes, so it has already been created when the volume
      // is refused. The container's create is not reached.
      EXPECT_EQ(changes(docker), std::vector<std::string>{"POST /networks/create"});
    }
    // Holds for accepted rows too: a volume that fits is used and not rewritten.
    EXPECT_EQ(docker.get("volume", test::data_volume), stored);
  }
}

// Every operation meets an edited container the same way and leaves it as
// it is.
TEST_F(DeploymentRuntimeTest, ContainersThatDoNotMatchTheRequestAreNeverChanged) {
  provisioned();
  // Running, so that an operation which wrongly accepted the container would have something to
  // stop or restart, and would show up among the changes.
  set_running();
  // The container as provisioning left it. Each row edits a copy, so a difference found is that
  // row's own.
  const json::Value created = docker.get("container", test::container_name);
  const std::string other = "99999999-9999-4999-8999-999999999999";
  using Edit = std::function<void(json::Value&)>;
  using RequestEdit = std::function<void(DeploymentRequest&)>;
  struct Case {
    const char* name;
    Edit edit;
    RequestEdit request_edit;
    // Besides those values a row can say "isolation" or "conflict:...", which name the check that
    // the edit violates. Both reach the caller as "ownership".
    std::string expected;  // "ownership", "ok", or the DockerError of a stage-less failure
  };
  const std::string owned = "deployment container ownership/provenance";
  // Most rows edit the stored container. The row about a bound Service's value edits the request
  // instead: its digest then no longer equals the one in the container's label.
  const std::vector<Case> cases = {
      {"another name", [](json::Value& c) { slot(c, {"Name"}) = "/calderix-dother"; }, nullptr, "ownership"},
      {"another image", [](json::Value& c) { slot(c, {"Image"}) = "sha256:" + std::string(64, 'f'); }, nullptr,
       "ownership"},
      {"another request digest",
       [](json::Value& c) { slot(c, {"Config", "Labels", "io.calderix.request-sha256"}) = std::string(64, '0'); },
       nullptr, "ownership"},
      {"another node", [&](json::Value& c) { slot(c, {"Config", "Labels", "io.calderix.node-id"}) = other; }, nullptr,
       "ownership"},
      {"no build label", [](json::Value& c) { erase(c, {"Config", "Labels", "io.calderix.build-id"}); }, nullptr,
       "ownership"},
      {"labels null", [](json::Value& c) { slot(c, {"Config", "Labels"}) = json::Value{}; }, nullptr, "ownership"},
      {"a bound Service's value changed", nullptr,
       [](DeploymentRequest& r) { r.environment[0] = test::variable("DATABASE_URL", "postgres://elsewhere"); },
       "ownership"},
      {"an environment entry missing",
       [](json::Value& c) {
         // CACHE_URL is missing. The entries of the image, such as PATH, do not make up for it.
         slot(c, {"Config", "Env"}) = json::Array{"PATH=/usr/bin", "DATABASE_URL=" + test::database_url};
       },
       nullptr, "conflict:deployment service environment"},
      {"same name, other value",
       [](json::Value& c) {
         slot(c, {"Config", "Env"}) = json::Array{"DATABASE_URL=" + test::database_url, "CACHE_URL=redis://x"};
       },
       nullptr, "conflict:deployment service environment"},
      {"no environment", [](json::Value& c) { erase(c, {"Config", "Env"}); }, nullptr,
       "conflict:deployment service environment"},
      {"image entries besides the expected ones",
       [](json::Value& c) {
         // The Engine merges the image's environment into the container's, so the expected entries
         // have to be present but need not be alone or in order.
         slot(c, {"Config", "Env"}) = json::Array{"PATH=/usr/bin", "CACHE_URL=" + test::cache_url, "LANG=C",
                                                  "DATABASE_URL=" + test::database_url};
       },
       nullptr, "ok"},
      {"no Config", [](json::Value& c) { erase(c, {"Config"}); }, nullptr, "invalid_output:container config"},
      {"no HostConfig", [](json::Value& c) { erase(c, {"HostConfig"}); }, nullptr,
       "invalid_output:container host limits"},
      {"one byte more memory", [](json::Value& c) { slot(c, {"HostConfig", "Memory"}) = std::int64_t{536870913}; },
       nullptr, "isolation"},
      {"swap beyond memory", [](json::Value& c) { slot(c, {"HostConfig", "MemorySwap"}) = std::int64_t{-1}; },
       nullptr, "isolation"},
      {"another CPU quota", [](json::Value& c) { slot(c, {"HostConfig", "CpuQuota"}) = std::int64_t{150001}; },
       nullptr, "isolation"},
      {"another CPU period", [](json::Value& c) { slot(c, {"HostConfig", "CpuPeriod"}) = std::int64_t{50000}; },
       nullptr, "isolation"},
      {"no PID limit", [](json::Value& c) { slot(c, {"HostConfig", "PidsLimit"}) = json::Value{}; }, nullptr,
       "isolation"},
      {"privileged", [](json::Value& c) { slot(c, {"HostConfig", "Privileged"}) = true; }, nullptr, "isolation"},
      {"capabilities kept", [](json::Value& c) { slot(c, {"HostConfig", "CapDrop"}) = json::Array{"NET_RAW"}; },
       nullptr, "isolation"},
      {"a capability added", [](json::Value& c) { slot(c, {"HostConfig", "CapAdd"}) = json::Array{"NET_ADMIN"}; },
       nullptr, "isolation"},
      {"new privileges allowed", [](json::Value& c) { slot(c, {"HostConfig", "SecurityOpt"}) = json::Array{}; },
       nullptr, "isolation"},
      {"another network mode", [](json::Value& c) { slot(c, {"HostConfig", "NetworkMode"}) = "host"; }, nullptr,
       "isolation"},
      {"a second network", [](json::Value& c) { slot(c, {"NetworkSettings", "Networks", "bridge"}) = json::Object{}; },
       nullptr, "isolation"},
      {"no networks", [](json::Value& c) { slot(c, {"NetworkSettings", "Networks"}) = json::Object{}; }, nullptr,
       "isolation"},
      {"a published port",
       [](json::Value& c) {
         // A container on the Project network has no published ports; a single binding is enough
         // to refuse it.
         slot(c, {"HostConfig", "PortBindings", "80/tcp"}) = parse(R"([{"HostIp":"","HostPort":"8080"}])");
       },
       nullptr, "isolation"},
      {"all ports published", [](json::Value& c) { slot(c, {"HostConfig", "PublishAllPorts"}) = true; }, nullptr,
       "isolation"},
      {"a bind", [](json::Value& c) { slot(c, {"HostConfig", "Binds"}) = json::Array{"/:/host"}; }, nullptr,
       "isolation"},
      {"a device",
       [](json::Value& c) {
         slot(c, {"HostConfig", "Devices"}) =
             parse(R"([{"PathOnHost":"/dev/kvm","PathInContainer":"/dev/kvm","CgroupPermissions":"rwm"}])");
       },
       nullptr, "isolation"},
      {"volumes of another container", [](json::Value& c) { slot(c, {"HostConfig", "VolumesFrom"}) = json::Array{"x"}; },
       nullptr, "isolation"},
      {"an extra mount",
       [](json::Value& c) {
         // The requested mounts are both still there, so the row shows that the list may not be
         // longer than the request's.
         std::get<json::Array>(slot(c, {"HostConfig", "Mounts"}).data)
             .push_back(parse(R"({"Type":"volume","Source":"spare","Target":"/spare"})"));
       },
       nullptr, "isolation"},
      {"the data volume read-only",
       [](json::Value& c) {
         // Index 0 is the data volume, because the mounts are created in the request's order.
         std::get<json::Array>(slot(c, {"HostConfig", "Mounts"}).data)[0] =
             parse(R"({"Type":"volume","Source":")" + test::data_volume + R"(","Target":"/data","ReadOnly":true})");
       },
       nullptr, "isolation"},
      {"ReadOnly left out on the writable volume",
       [](json::Value& c) {
         // The same mount without ReadOnly. Missing means false, which is what the data volume
         // asks for, so this one is accepted.
         std::get<json::Array>(slot(c, {"HostConfig", "Mounts"}).data)[0] =
             parse(R"({"Type":"volume","Source":")" + test::data_volume + R"(","Target":"/data"})");
       },
       nullptr, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value container = created;
    if (c.edit) c.edit(container);
    docker.put("container", test::container_name, json::to_json(container));
    auto request = test::request();
    if (c.request_edit) c.request_edit(request);
    docker.clear_log();
    // All operations run against the same stored container. That works only because none of them
    // changes it, which is checked after the loop.
    for (const auto& [op, op_name] : all_ops) {
      SCOPED_TRACE(op_name);
      // The others would start, stop or delete the container, and the comparison after the loop
      // would then fail for a good reason.
      if (c.expected == "ok") {
        // Only the checks: a matching container is used.
        if (op == Op::Inspect) {
          EXPECT_EQ(run(runtime, op, request), "ok");
        }
        continue;
      }
      std::string expected = c.expected == "isolation"
                                 ? "ownership"
                                 : c.expected.starts_with("conflict:") ? "ownership" : c.expected;
      if (expected != "ownership") {
        // An answer that cannot be read is a failure of the stage that read it: 4 for provision, 8
        // for remove and 3 for the others, which all begin with a checked inspection. A container
        // without Config thus gives "failed 3 backendunavailable invalid_output:container config"
        // for a start.
        const int stage = op == Op::Provision ? 4 : op == Op::Remove ? 8 : 3;
        expected = "failed " + std::to_string(stage) + " backendunavailable " + c.expected;
      }
      // The identity is that of the running container, so a restart is not skipped for expecting
      // another start and has to be stopped by the checks.
      const auto got = run(runtime, op, request, RuntimeIncarnation::create(started).value());
      EXPECT_EQ(got, expected);
    }
    // The log was cleared before the loop, so this covers every operation of the row at once.
    EXPECT_EQ(changes(docker), std::vector<std::string>{});
    EXPECT_EQ(docker.get("container", test::container_name), container);
  }
}

// --- Lifecycle ---

TEST_F(DeploymentRuntimeTest, InspectReportsAbsentStoppedRunningAndBusy) {
  // Returns the result itself, since `outcome` would reduce each observation to "ok".
  auto observe = [this] { return testing::run_task(runtime.inspect(test::request())); };
  auto absent = observe();
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->state, State::Absent);
  EXPECT_FALSE(absent->incarnation);

  provisioned();
  // A container that was created but never started counts as stopped. The missing identity is what
  // tells it from one that has run and exited.
  auto never = observe();
  ASSERT_TRUE(never);
  EXPECT_EQ(never->state, State::Stopped);
  EXPECT_FALSE(never->incarnation);

  set_running();
  auto running = observe();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, State::Running);
  // The identity is the start time as the Engine gave it, so it changes whenever the container is
  // started anew.
  EXPECT_EQ(running->incarnation, RuntimeIncarnation::create(started).value());

  docker.set_state(test::container_name, R"({"Status":"paused","Paused":true})");
  auto paused = observe();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->state, State::Busy);
  EXPECT_FALSE(paused->incarnation);

  // Running without a real start time contradicts itself, and is reported as invalid output at
  // stage 3 instead of as a running container without an identity.
  docker.set_state(test::container_name, R"({"Status":"running","StartedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(outcome(observe()), "failed 3 backendunavailable invalid_output:running container start identity");
  docker.set_state(test::container_name, "null");
  EXPECT_EQ(outcome(observe()), "failed 3 backendunavailable invalid_output:container state");
  EXPECT_EQ(changes(docker), std::vector<std::string>{});
}

TEST_F(DeploymentRuntimeTest, StartStopAndRestartActOnlyWhenTheStateAsksForIt) {
  const std::string get = "GET " + container_path + "/json";
  const std::string start = "POST " + container_path + "/start";
  // The number is how many seconds the Engine waits for the process to end before it kills it.
  const std::string stop = "POST " + container_path + "/stop?t=10";
  const std::string restart = "POST " + container_path + "/restart?t=10";
  const std::string running = R"({"Status":"running","Running":true,"StartedAt":")" + started + "\"}";
  const std::string exited = R"({"Status":"exited","Running":false,"StartedAt":")" + started + "\"}";
  const std::string paused = R"({"Status":"paused","Running":true,"Paused":true,"StartedAt":")" + started + "\"}";
  // Empty means that the row keeps the state of a newly created container and set_state is not
  // called.
  const std::string never;  // as created
  // What a restart is told about the start it replaces: nothing, the container's own start time,
  // or an earlier one.
  enum Expect : std::uint8_t { None, Same, Other };
  struct Case {
    const char* name;
    std::string state;
    Op op;
    Expect expected;  // restart only
    std::vector<std::string> lines;
    std::string outcome;
    std::string status;  // afterwards
  };
  // Only a restart fails on a paused container. A start of one makes no request beyond the
  // inspection and reports success.
  const std::string busy = "failed 7 runtimerejected invalid_output:deployment is busy";
  // A restart acts only if the expected start is the container's present one, where "none" matches
  // "never started". Otherwise it succeeds after a single read: the start it was to replace is no
  // longer the current one. A stopped container gets a start call instead of a restart call. Start
  // and stop read the container again after acting; a restart does not.
  const std::vector<Case> cases = {
      {"start running", running, Op::Start, None, {get}, "ok", "running"},
      {"start exited", exited, Op::Start, None, {get, start, get}, "ok", "running"},
      {"start never started", never, Op::Start, None, {get, start, get}, "ok", "running"},
      {"start paused", paused, Op::Start, None, {get}, "ok", "paused"},
      {"stop running", running, Op::Stop, None, {get, stop, get}, "ok", "exited"},
      {"stop exited", exited, Op::Stop, None, {get}, "ok", "exited"},
      {"stop never started", never, Op::Stop, None, {get}, "ok", "created"},
      {"restart running, same start", running, Op::Restart, Same, {get, restart}, "ok", "running"},
      {"restart running, other start", running, Op::Restart, Other, {get}, "ok", "running"},
      {"restart running, nothing expected", running, Op::Restart, None, {get}, "ok", "running"},
      {"restart exited, same start", exited, Op::Restart, Same, {get, start}, "ok", "running"},
      {"restart exited, other start", exited, Op::Restart, Other, {get}, "ok", "exited"},
      {"restart never started, nothing expected", never, Op::Restart, None, {get, start}, "ok", "running"},
      {"restart never started, a start expected", never, Op::Restart, Same, {get}, "ok", "created"},
      {"restart paused, same start", paused, Op::Restart, Same, {get}, busy, "paused"},
      {"restart paused, other start", paused, Op::Restart, Other, {get}, busy, "paused"},
  };
  provisioned();
  const json::Value created = docker.get("container", test::container_name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have started or stopped the container, so each row begins from the saved
    // one.
    docker.put("container", test::container_name, json::to_json(created));
    if (!c.state.empty()) docker.set_state(test::container_name, c.state);
    docker.clear_log();
    std::optional<RuntimeIncarnation> expected;
    if (c.expected == Same) expected = RuntimeIncarnation::create(started).value();
    if (c.expected == Other) expected = RuntimeIncarnation::create("2025-12-31T23:59:59Z").value();
    EXPECT_EQ(run(runtime, c.op, test::request(), expected), c.outcome);
    EXPECT_EQ(testing::docker_request_lines(docker.requests()), c.lines);
    EXPECT_EQ(status_of(docker), c.status);
  }
}

TEST_F(DeploymentRuntimeTest, AMissingContainerIsNotFoundExceptForInspectAndRemove) {
  add_artifact(docker);
  for (const auto& [op, name] : all_ops) {
    // Provisioning would create the missing container and spoil the rows after it.
    if (op == Op::Provision) continue;
    SCOPED_TRACE(name);
    docker.clear_log();
    // Absence is an answer for an inspection and the desired end for a removal. The other
    // operations need a container to act on.
    const std::string expected = op == Op::Inspect || op == Op::Remove ? "ok" : "not found";
    EXPECT_EQ(run(runtime, op, test::request()), expected);
    EXPECT_EQ(testing::docker_request_lines(docker.requests()),
              std::vector<std::string>{"GET " + container_path + "/json"});
  }
}

TEST_F(DeploymentRuntimeTest, AContainerGoneRightAfterItsCreateOrALifecycleCallFailsTheCall) {
  add_artifact(docker);
  const std::string gone = " backendunavailable invalid_output:container absent after lifecycle action";
  const std::vector<std::pair<Op, std::string>> cases = {
      {Op::Provision, "failed 4 backendunavailable invalid_output:created deployment absent"},
      {Op::Start, "failed 5" + gone},
      {Op::Stop, "failed 6" + gone},
  };
  for (const auto& [op, expected] : cases) {
    // A stop acts only on a running container, so without this it would succeed after one read and
    // never take the second look.
    if (op == Op::Stop) set_running();
    // The first look finds the container (or its absence), the second one nothing.
    docker.fault(R"({"method":"GET","path":"/containers/*/json","delay":0})");
    docker.fault(R"({"method":"GET","path":"/containers/*/json","status":404,"json":{"message":"No such container"}})");
    EXPECT_EQ(run(runtime, op, test::request()), expected);
  }
}

TEST_F(DeploymentRuntimeTest, RemoveStopsARunningContainerThenDeletesItAndKeepsVolumesAndNetwork) {
  provisioned();
  set_running();
  ASSERT_EQ(run(runtime, Op::Remove, test::request()), "ok");
  // With force=false the Engine does not remove a running container, so the stop has to come
  // first. With v=false it keeps the volumes.
  EXPECT_EQ(testing::docker_request_lines(docker.requests()),
            (std::vector<std::string>{"GET " + container_path + "/json", "POST " + container_path + "/stop?t=10",
                                      "DELETE " + container_path + "?v=false&force=false&link=false"}));
  EXPECT_TRUE(docker.get("container", test::container_name).is_null());
  EXPECT_FALSE(docker.get("volume", test::data_volume).is_null());
  EXPECT_FALSE(docker.get("network", test::network).is_null());

  // A stopped one is deleted at once; a second removal finds nothing.
  provisioned();
  ASSERT_EQ(run(runtime, Op::Remove, test::request()), "ok");
  // Repeating a removal is harmless: the container is looked up, not found, and the call succeeds.
  ASSERT_EQ(run(runtime, Op::Remove, test::request()), "ok");
  // The first removal makes a read and a delete, without a stop as the container was never
  // started; the second makes a read only.
  EXPECT_EQ(testing::docker_request_lines(docker.requests()),
            (std::vector<std::string>{"GET " + container_path + "/json",
                                      "DELETE " + container_path + "?v=false&force=false&link=false",
                                      "GET " + container_path + "/json"}));
}

// --- Logs ---

TEST_F(DeploymentRuntimeTest, LogsKeepOutputAndErrorInOrderUpToTheLimit) {
  provisioned();
  // Stream 1 is standard output, 2 is standard error and 0 is standard input. The entry of stream
  // 0 has to be missing from the result.
  docker.set_logs(test::container_name,
                  R"([{"stream":1,"data":"out one\n"},{"stream":0,"data":"typed in\n"},)"
                  R"({"stream":2,"data":"err one\n"},{"stream":1,"data":"out two\n"}])");
  // Three lines of 8 bytes each, 24 in all.
  const std::string all = "out one\nerr one\nout two\n";
  struct Case {
    std::uint64_t max_bytes;
    std::string bytes;
    bool truncated;
  };
  // A limit of 24 holds everything and is not a truncation, while 23 loses the last newline and is
  // one. The limit cuts by bytes and not by lines: 10 gives the first line and "er".
  const std::vector<Case> cases = {
      {65536, all, false},
      {all.size(), all, false},
      {all.size() - 1, all.substr(0, all.size() - 1), true},
      {10, all.substr(0, 10), true},
      {1, "o", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    docker.clear_log();
    // The number of lines is passed on to the Engine as "tail=250". The limit in bytes appears in
    // no request, so the runtime applies it to what it receives.
    auto logs = testing::run_task(runtime.logs(test::request(), c.max_bytes, 250));
    ASSERT_TRUE(logs) << outcome(logs);
    EXPECT_EQ(logs->bytes, c.bytes);
    EXPECT_EQ(logs->truncated, c.truncated);
    EXPECT_EQ(testing::docker_request_lines(docker.requests()),
              (std::vector<std::string>{"GET " + container_path + "/json",
                                        "GET " + container_path +
                                            "/logs?follow=false&stdout=true&stderr=true&since=0&until=0"
                                            "&timestamps=false&tail=250"}));
  }
}

TEST_F(DeploymentRuntimeTest, LogBoundsAreRefusedBeforeAnyRequest) {
  provisioned();
  struct Case {
    std::uint64_t max_bytes;
    std::uint16_t tail_lines;
    bool valid_request;
    std::string outcome;
  };
  // These values lie just outside the bounds, 1 to 65536 bytes and 1 to 10000 lines. In the last
  // row both the options and the request are invalid, and the error names the request: it is
  // checked first.
  const std::vector<Case> cases = {
      {0, 100, true, "invalid bounded log options"},
      {65537, 100, true, "invalid bounded log options"},
      {4096, 0, true, "invalid bounded log options"},
      {4096, 10001, true, "invalid bounded log options"},
      {0, 0, false, "invalid service environment bindings"},
  };
  for (const auto& c : cases) {
    auto request = test::request();
    // Leaves the second service binding without its variable.
    if (!c.valid_request) request.environment.pop_back();
    EXPECT_EQ(outcome(testing::run_task(runtime.logs(request, c.max_bytes, c.tail_lines))), c.outcome);
  }
  // Provisioning cleared the log, so an empty one means that all five calls were refused without a
  // request.
  EXPECT_TRUE(docker.requests().empty());
  // The largest and then the smallest values of both options are accepted.
  EXPECT_EQ(outcome(testing::run_task(runtime.logs(test::request(), 65536, 10000))), "ok");
  EXPECT_EQ(outcome(testing::run_task(runtime.logs(test::request(), 1, 1))), "ok");
}

TEST_F(DeploymentRuntimeTest, InvalidRequestsReachNoEngine) {
  auto request = test::request();
  // Any other valid ID would do. The artifact now says that it was built for a Deployment other
  // than the request's.
  request.artifact.deployment_id = test::id<core::DeploymentId>(test::build_text);
  // The check is common to all operations and comes before their first request, so an invalid
  // request gives the same answer everywhere.
  for (const auto& [op, name] : all_ops) {
    EXPECT_EQ(run(runtime, op, request), "invalid artifact provenance/IDs") << name;
  }
  EXPECT_TRUE(docker.requests().empty());
}

// --- Volume deletion ---

TEST_F(DeploymentRuntimeTest, VolumeDeletionRemovesOnlyTheNodesOwnVolume) {
  // A fragment without braces, holding what all these volumes have in common: they belong to this
  // node and have the role of persistent data.
  const std::string labels = R"("io.calderix.node-id":")" + test::node_text + R"(","io.calderix.role":"persistent-data")";
  // Whatever its name, the volume claims the data volume's ID. `project_label` is put right behind
  // that ID, so it either begins with a comma or is empty.
  auto volume_with = [&labels](const std::string& name, const std::string& project_label, const std::string& driver) {
    return R"({"Name":")" + name + R"(","Driver":")" + driver + R"(","Options":null,"Labels":{)" + labels +
           R"(,"io.calderix.volume-id":")" + test::data_volume_text + "\"" + project_label + "}}";
  };
  const std::string own_project = R"(,"io.calderix.project-id":")" + test::project_text + "\"";
  const std::string other_project = R"(,"io.calderix.project-id":"99999999-9999-4999-8999-999999999999")";
  const std::string get = "GET /volumes/" + test::data_volume;
  // Only a prefix, because the filter that follows is encoded for the URL. Its content is compared
  // below in decoded form.
  const std::string list = R"(GET /volumes?filters=)";
  const std::string remove = "DELETE /volumes/" + test::data_volume + "?force=false";
  struct Case {
    const char* name;
    std::string named;    // the named volume; empty: absent
    std::string another;  // a volume under another name; empty: none
    std::string outcome;
    std::vector<std::string> requests;  // by prefix
    bool named_left;
  };
  // If the named volume exists, its driver and labels decide between deletion and conflict,
  // without a listing. If not, the volumes that claim the same ID are listed: one of another
  // Project, or without a Project, is a conflict. A claim by the same Project under another name
  // is not, and that volume is left alone.
  const std::vector<Case> cases = {
      {"never existed", "", "", "ok", {get, list}, false},
      {"another Project claims the volume ID", "", volume_with("elsewhere", other_project, "local"),
       "volume conflict", {get, list}, false},
      {"a claim without a Project", "", volume_with("elsewhere", "", "local"), "volume conflict", {get, list}, false},
      {"a claim of the same Project", "", volume_with("elsewhere", own_project, "local"), "ok", {get, list}, false},
      {"own volume", volume_with(test::data_volume, own_project, "local"), "", "ok", {get, remove}, false},
      {"named volume of another driver", volume_with(test::data_volume, own_project, "nfs"), "", "volume conflict",
       {get}, true},
      {"named volume of another Project", volume_with(test::data_volume, other_project, "local"), "",
       "volume conflict", {get}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerStandin engine;
    auto runtime_for = make_runtime(engine);
    if (!c.named.empty()) engine.put("volume", test::data_volume, c.named);
    if (!c.another.empty()) engine.put("volume", "elsewhere", c.another);
    EXPECT_EQ(volume_outcome(runtime_for, test::project_text, test::data_volume_text), c.outcome);
    const auto lines = testing::docker_request_lines(engine.requests());
    // Ends the test before the indexed comparison, which needs both lists to be equally long.
    ASSERT_EQ(lines.size(), c.requests.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.requests[i])) << lines[i];
    if (lines.size() == 2 && lines[1].starts_with(list)) {
      const auto requests = engine.requests();
      const auto* filters = member(requests[1].params, "filters");
      ASSERT_TRUE(filters != nullptr && filters->is_string());
      // The listing asks for the volume ID alone and not for the Project, as a claim by another
      // Project would otherwise stay hidden.
      EXPECT_EQ(parse(*filters->if_string()),
                parse(R"({"label":["io.calderix.volume-id=)" + test::data_volume_text + R"("]})"));
    }
    EXPECT_EQ(engine.get("volume", test::data_volume).is_null(), !c.named_left);
    // A volume under another name is never deleted, not even when it carries this Project's
    // labels.
    if (!c.another.empty()) {
      EXPECT_FALSE(engine.get("volume", "elsewhere").is_null());
    }
    // Once gone, it stays deleted.
    if (c.outcome == "ok") {
      // Deleting again succeeds as well: the volume is then simply absent and no foreign claim is
      // found.
      EXPECT_EQ(volume_outcome(runtime_for, test::project_text, test::data_volume_text), "ok");
    }
  }
}

TEST_F(DeploymentRuntimeTest, AVolumeListingIsReadStrictly) {
  struct Case {
    std::string answer;
    std::string outcome;
  };
  // The Engine may give null when it has no volumes, so null and a missing member both mean an
  // empty list. Anything else that is not a list fails, because reading it as empty could hide
  // another Project's claim.
  const std::vector<Case> cases = {
      {R"({"Volumes":null,"Warnings":null})", "ok"},
      {R"({"Warnings":null})", "ok"},
      {R"({"Volumes":"none"})", "volume failed 10 backendunavailable docker:foreign volume ownership check"},
      {R"(["not","an","object"])", "volume failed 10 backendunavailable docker:foreign volume ownership check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The pattern is the exact path of the listing. The read of the named volume before it goes to
    // "/volumes/" and a name, so it is not affected and finds nothing.
    docker.fault(R"({"method":"GET","path":"/volumes","json":)" + c.answer + "}");
    EXPECT_EQ(volume_outcome(runtime, test::project_text, test::data_volume_text), c.outcome);
  }
}

TEST_F(DeploymentRuntimeTest, AVolumeInUseIsNotDeleted) {
  // The container has never been started; that it refers to the volume is enough to keep it.
  provisioned();
  EXPECT_EQ(volume_outcome(runtime, test::project_text, test::data_volume_text),
            "volume failed 10 volumeinuse docker:volume delete");
  EXPECT_FALSE(docker.get("volume", test::data_volume).is_null());
}

TEST_F(DeploymentRuntimeTest, NilIdentifiersAreRefusedBeforeAnyRequest) {
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // Both IDs are nil, and the Project's is reported: it is checked first.
  EXPECT_EQ(volume_outcome(runtime, nil, nil), "invalid Project ID");
  EXPECT_EQ(volume_outcome(runtime, test::project_text, nil), "invalid Volume ID");
  EXPECT_TRUE(docker.requests().empty());
}

// --- Faults ---

// One Engine call failing in one way, and what the operation makes of it.
struct Fault {
  const char* name;
  // What exists before the faulty call: nothing but the image, a created or running container with
  // its network and volumes, or the data volume alone.
  std::string setup;  // "none", "created", "running", "volume"
  Op op;              // ignored for a volume deletion
  bool deletion;
  std::vector<std::string> rules;
  std::string outcome;
  bool reads_body;  // whether the answer's body is read (an over-long one fails)
};

// The rows are the same for every mode, so a new Engine call needs one row here to be tried with
// all of them. The table is built at the first call and then shared.
const std::vector<Fault>& faults() {
  auto nth = [](const std::string& method, const std::string& path, int pass) {
    std::vector<std::string> rules;
    if (pass > 0) {
      rules.push_back(R"({"method":")" + method + R"(","path":")" + path + R"(","delay":0,"times":)" +
                      std::to_string(pass) + "}");
    }
    // Has no number of times, so it applies to one call.
    rules.push_back(R"({"method":")" + method + R"(","path":")" + path + R"(",@})");
    return rules;
  };
  // The expected text shows which call failed and in which stage. Calls of the same kind can
  // differ in stage: the inspection before a start fails with 3, the one after it with 5.
  static const std::vector<Fault> table = {
      {"image inspect", "none", Op::Provision, false, nth("GET", "/images/*", 0),
       "failed 4 backendunavailable docker:artifact inspect", true},
      {"network inspect", "none", Op::Provision, false, nth("GET", "/networks/*", 0),
       "failed 4 backendunavailable docker:project network inspect", true},
      {"network create", "none", Op::Provision, false, nth("POST", "/networks/create", 0),
       "failed 4 backendunavailable docker:project network create", false},
      {"network inspect after create", "none", Op::Provision, false, nth("GET", "/networks/*", 1),
       "failed 4 backendunavailable docker:project network verify", true},
      {"volume inspect", "none", Op::Provision, false, nth("GET", "/volumes/*", 0),
       "failed 4 backendunavailable docker:managed volume inspect", true},
      {"volume create", "none", Op::Provision, false, nth("POST", "/volumes/create", 0),
       "failed 4 backendunavailable docker:managed volume create", true},
      {"container inspect", "none", Op::Provision, false, nth("GET", "/containers/*", 0),
       "failed 4 backendunavailable docker:deployment inspect", true},
      {"container create", "none", Op::Provision, false, nth("POST", "/containers/create", 0),
       "failed 4 backendunavailable docker:deployment create", false},
      {"container inspect after create", "none", Op::Provision, false, nth("GET", "/containers/*", 1),
       "failed 4 backendunavailable docker:deployment inspect", true},
      {"inspect", "created", Op::Inspect, false, nth("GET", "/containers/*", 0),
       "failed 3 backendunavailable docker:deployment inspect", true},
      {"checked inspection of start", "created", Op::Start, false, nth("GET", "/containers/*", 0),
       "failed 3 backendunavailable docker:deployment inspect", true},
      {"start call", "created", Op::Start, false, nth("POST", "/containers/*/start", 0),
       "failed 5 backendunavailable docker:container lifecycle", false},
      {"inspection after start", "created", Op::Start, false, nth("GET", "/containers/*", 1),
       "failed 5 backendunavailable docker:deployment inspect", true},
      {"stop call", "running", Op::Stop, false, nth("POST", "/containers/*/stop", 0),
       "failed 6 backendunavailable docker:container lifecycle", false},
      {"inspection after stop", "running", Op::Stop, false, nth("GET", "/containers/*", 1),
       "failed 6 backendunavailable docker:deployment inspect", true},
      {"restart call", "running", Op::Restart, false, nth("POST", "/containers/*/restart", 0),
       "failed 7 backendunavailable docker:container restart", false},
      {"inspection of remove", "running", Op::Remove, false, nth("GET", "/containers/*", 0),
       "failed 8 backendunavailable docker:deployment inspect", true},
      {"stop for remove", "running", Op::Remove, false, nth("POST", "/containers/*/stop", 0),
       "failed 8 backendunavailable docker:container stop for delete", false},
      {"remove call", "created", Op::Remove, false, nth("DELETE", "/containers/*", 0),
       "failed 8 backendunavailable docker:container delete", false},
      {"logs", "created", Op::Logs, false, nth("GET", "/containers/*/logs", 0),
       "failed 9 backendunavailable docker:container logs", false},
      {"volume inspect of a deletion", "volume", Op::Remove, true, nth("GET", "/volumes/*", 0),
       "volume failed 10 backendunavailable docker:volume inspect", true},
      {"volume listing of a deletion", "none", Op::Remove, true, nth("GET", "/volumes", 0),
       "volume failed 10 backendunavailable docker:foreign volume ownership check", true},
      {"volume removal", "volume", Op::Remove, true, nth("DELETE", "/volumes/*", 0),
       "volume failed 10 volumeinuse docker:volume delete", false},
  };
  return table;
}

struct Mode {
  const char* name;
  std::string answer;  // replaces "@" in the fault rules
  // What has to be found at the bottom of the chain of causes. The outcome text is the same for
  // all modes, so this alone shows that the reason was kept.
  EngineError::Kind kind;
  // True if the failure arises only while the answer's body is being read. Such a mode is skipped
  // for calls that do not read one.
  bool needs_body;
};

// Without this, Google Test would show the parameter as raw bytes.
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// Has no members: each row of the fault table needs an Engine of its own, so the test makes them
// itself.
class DeploymentRuntimeFaults : public ::testing::TestWithParam<Mode> {};

// Whether the Engine received the call that the last of `rules` answers:
// the calls of its method and path that the rules before it let pass, and
// then that one.
bool reached(DockerStandin& docker, const std::vector<std::string>& rules) {
  // The number of calls that have to go by before the faulty rule is used.
  std::int64_t passed = 0;
  std::string method;
  std::string pattern;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const json::Value rule = parse(rules[i]);
    const json::Value* named = member(rule, "method");
    // A rule without a method applies to all methods, which the empty text stands for in the
    // comparison below.
    method = named != nullptr && named->if_string() ? *named->if_string() : "";
    pattern = *member(rule, "path")->if_string();
    // The last rule is the faulty one, so it adds nothing. After the loop, method and pattern are
    // those of this last rule.
    if (i + 1 < rules.size()) {
      const json::Value* times = member(rule, "times");
      // A rule that gives no number of times serves one call.
      passed += times != nullptr ? std::get<std::int64_t>(times->data) : 1;
    }
  }
  // Recorded paths begin with the API version but the patterns do not, so it is cut off before
  // they are compared. If the client uses another version, this has to follow.
  static constexpr std::string_view prefix = "/v1.53";
  std::int64_t seen = 0;
  for (const auto& r : docker.requests()) {
    const std::string path = r.path.starts_with(prefix) ? r.path.substr(prefix.size()) : r.path;
    if ((method.empty() || r.method == method) && ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0) ++seen;
  }
  // With one call let through, the faulty one is the second, so 2 > 1 says that it was reached and
  // 1 > 1 that it was not.
  return seen > passed;
}

TEST_P(DeploymentRuntimeFaults, EveryEngineCallMapsToItsStageAndKind) {
  const Mode& mode = GetParam();
  // Only in this mode does the outcome depend on time, so only this one may be tried more than
  // once.
  const bool hangs = mode.kind == EngineError::Kind::Timeout;
  for (const auto& fault : faults()) {
    if (mode.needs_body && !fault.reads_body) continue;
    SCOPED_TRACE(fault.name);
    std::vector<std::string> rules;
    // A copy, since the table is shared by all modes and its "@" has to survive.
    for (std::string rule : fault.rules) {
      // The rules that let calls pass have no "@" and stay as they are.
      if (auto at = rule.find('@'); at != std::string::npos) rule.replace(at, 1, mode.answer);
      rules.push_back(std::move(rule));
    }
    // A call that hangs is cut by the client's time-out, short then; a
    // loaded machine may let it strike at a call before the one that
    // hangs, and the case is then run again with twice the time. The other
    // modes get a patient client.
    RuntimeSettings settings;
    settings.engine_timeout = hangs ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(30s);
    // The over-long answer has 100000 bytes and exceeds this limit, while the ordinary answers of
    // these tests have to stay under it.
    settings.limits.json_body = 16384;
    std::string got;
    std::optional<EngineError::Kind> kind;
    // The time-outs tried are 1, 2, 4, 8 and 16 seconds, so a hanging call is tried five times at
    // most. Each try gets a new Engine, because the one before has used up rules and may have left
    // objects behind.
    for (;; settings.engine_timeout *= 2) {
      DockerStandin docker;
      add_artifact(docker);
      const auto request = test::request();
      if (fault.setup == "created" || fault.setup == "running") {
        // The setup goes through a runtime with generous limits, so that the short time-out can
        // strike only in the operation under test.
        auto patient = make_runtime(docker);
        ASSERT_EQ(run(patient, Op::Provision, request), "ok");
        if (fault.setup == "running") {
          docker.set_state(test::container_name,
                           R"({"Status":"running","Running":true,"StartedAt":")" + started + "\"}");
        }
      }
      if (fault.setup == "volume") {
        // Uses the runtime's own create body, so that the labels are those a deletion accepts. No
        // container refers to this volume, unlike after a provision.
        auto body =
            volume_create_body(*platform::Uuid::parse(test::node_text), test::id<core::ProjectId>(test::project_text),
                               test::id<core::VolumeId>(test::data_volume_text));
        // A create body has no Options, but an Engine reports them, as null if there are none.
        slot(body, {"Options"}) = json::Value{};
        docker.put("volume", test::data_volume, json::to_json(body));
      }
      // Afterwards the log holds only requests of the operation under test, which `reached` relies
      // on when it counts.
      docker.clear_log();
      // Added after the setup, whose own calls would otherwise use up the rules.
      for (const auto& rule : rules) docker.fault(rule);
      auto runtime = make_runtime(docker, settings);
      // Gathers the results of all operations in one type. Inspect and logs return values, so only
      // their error is copied; if they succeed, this stays a success.
      runtime::DeploymentResult<void> result;
      if (fault.deletion) {
        auto call = runtime.delete_volume(test::id<core::ProjectId>(test::project_text),
                                          test::id<core::VolumeId>(test::data_volume_text));
        result = testing::run_task(std::move(call));
      } else if (fault.op == Op::Inspect) {
        auto seen = testing::run_task(runtime.inspect(request));
        if (!seen) result = std::unexpected(seen.error());
      } else if (fault.op == Op::Logs) {
        auto logs = testing::run_task(runtime.logs(request, 4096, 10));
        if (!logs) result = std::unexpected(logs.error());
      } else if (fault.op == Op::Provision) {
        result = testing::run_task(runtime.provision(request));
      } else if (fault.op == Op::Start) {
        result = testing::run_task(runtime.start(request));
      } else if (fault.op == Op::Stop) {
        result = testing::run_task(runtime.stop(request));
      } else if (fault.op == Op::Restart) {
        // The restart call is sent only if this is the running container's start. With another
        // identity the operation would succeed without reaching the faulty call.
        std::optional<RuntimeIncarnation> expected = RuntimeIncarnation::create(started).value();
        result = testing::run_task(runtime.restart(request, std::move(expected)));
      } else {
        result = testing::run_task(runtime.remove(request));
      }
      got = outcome(result);
      kind = result ? std::nullopt : engine_kind(result.error());
      // A hanging call that was never reached means that the time-out struck too early, and the
      // case is run again. At 16 seconds the result is taken as it is, so the loop ends on any
      // machine.
      if (!hangs || reached(docker, rules) || settings.engine_timeout >= 16s) break;
    }
    EXPECT_EQ(got, fault.outcome);
    // If the operation unexpectedly succeeded, the comparison above has already failed, and there
    // is no error to ask for its kind.
    if (got != "ok") {
      EXPECT_EQ(kind, mode.kind);
    }
  }
}

// The modes are an error status, an answer that never comes, a closed connection and a body beyond
// the limit. Their names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, DeploymentRuntimeFaults,
    ::testing::Values(Mode{"status500", R"("status":500,"json":{"message":"engine failure"})",
                           EngineError::Kind::Status, false},
                      Mode{"hang", R"("hang":true)", EngineError::Kind::Timeout, false},
                      Mode{"dropped", R"("close":true)", EngineError::Kind::Closed, false},
                      Mode{"overlong", R"("fill":100000)", EngineError::Kind::TooLarge, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Deadlines: 5 s each, so one test per case ---

struct Deadline {
  const char* name;
  Op op;
  bool volume;  // delete_volume instead of op
  // "none", "created" or "running". Anything but "none" provisions first.
  std::string setup;
  std::string rule;
  std::string outcome;
};

void PrintTo(const Deadline& deadline, std::ostream* out) { *out << deadline.name; }

// Each case is a test of its own with its own Engine, so the waiting times can be spread over
// parallel runs.
class DeploymentRuntimeDeadline : public ::testing::TestWithParam<Deadline> {};

TEST_P(DeploymentRuntimeDeadline, AnOperationOutlivingItsDeadlineTimesOut) {
  const Deadline& c = GetParam();
  DockerStandin docker;
  add_artifact(docker);
  const auto request = test::request();
  if (c.setup != "none") {
    // The container is made by a second runtime with long limits, so the short deadline counts for
    // the operation under test alone.
    auto patient = make_runtime(docker);
    ASSERT_EQ(run(patient, Op::Provision, request), "ok");
    if (c.setup == "running") {
      docker.set_state(test::container_name, R"({"Status":"running","Running":true,"StartedAt":")" + started + "\"}");
    }
  }
  RuntimeSettings settings;
  // The shortest deadline that the runtime's creation accepts, so the tests wait no longer than
  // they have to.
  settings.deadline_seconds = 5;
  settings.engine_timeout = 120s;  // the deadline comes first
  auto runtime = make_runtime(docker, settings);
  docker.fault(c.rule);
  const auto begun = std::chrono::steady_clock::now();
  std::string got;
  if (c.volume) {
    got = volume_outcome(runtime, test::project_text, test::data_volume_text);
  } else {
    // The identity of the container in the "running" setup, without which a restart would return
    // before the call that hangs. The other operations ignore it.
    got = run(runtime, c.op, request, RuntimeIncarnation::create(started).value());
  }
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(got, c.outcome);
  // Rules out an operation that failed early for another reason, before its deadline had passed.
  EXPECT_GE(took, 5s);
  // Cut where it waited, long before the client's own time-out.
  EXPECT_LT(took, 30s);
}

// The first "timeout" is the failure code that the caller sees, the second the kind of the
// DockerError behind it. A text that follows the stage number, hence the space in front.
const std::string expired = " timeout timeout:deployment runtime request";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentRuntimeDeadline,
    ::testing::Values(
        Deadline{"provision", Op::Provision, false, "none", R"({"path":"/volumes/*","hang":true})", "failed 4" + expired},
        Deadline{"inspect", Op::Inspect, false, "created", R"({"path":"/containers/*","hang":true})",
                 "failed 3" + expired},
        Deadline{"start", Op::Start, false, "created", R"({"path":"/containers/*/start","hang":true})",
                 "failed 5" + expired},
        Deadline{"stop", Op::Stop, false, "running", R"({"path":"/containers/*/stop","hang":true})",
                 "failed 6" + expired},
        Deadline{"restart", Op::Restart, false, "running", R"({"path":"/containers/*/restart","hang":true})",
                 "failed 7" + expired},
        Deadline{"remove", Op::Remove, false, "created", R"({"method":"DELETE","path":"/containers/*","hang":true})",
                 "failed 8" + expired},
        Deadline{"logs", Op::Logs, false, "created", R"({"path":"/containers/*/logs","hang":true})",
                 "failed 9" + expired},
        Deadline{"volume_inspect", Op::Remove, true, "none", R"({"path":"/volumes/*","hang":true})",
                 "volume failed 10 timeout timeout:managed volume inspect"},
        Deadline{"volume_listing", Op::Remove, true, "none", R"({"path":"/volumes","hang":true})",
                 "volume failed 10 timeout timeout:foreign volume ownership check"},
        Deadline{"volume_removal", Op::Remove, true, "created",
                 R"({"method":"DELETE","path":"/volumes/*","hang":true})",
                 "volume failed 10 timeout timeout:managed volume delete"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace calderix::docker

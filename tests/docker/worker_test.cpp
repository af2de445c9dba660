// The node's private BuildKit worker against the stand-in Engine and the
// stand-in docker CLI: the pinned BuildKit image, the cache volume, the buildx
// instance and its worker container; what is created, what is only verified,
// and that whatever is not the node's own is refused and left as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "docker/builder.hpp"
#include "docker/config.hpp"
#include "docker/files.hpp"
#include "docker/objects.hpp"
#include "support/async.hpp"
#include "support/docker_cli_standin.hpp"
#include "support/docker_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::platform::json {
// Failures show JSON values as their text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << to_json(value); }
}  // namespace calderix::platform::json

namespace calderix::docker::build {
namespace {

namespace json = platform::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DockerCliStandin;
using testing::DockerStandin;
using testing::run_task;

// The prefix "sha256:" and 64 lowercase hex digits make 71 characters, the form the digest checks
// below accept. The letter stands for the digest wherever a test needs a well-formed one.
const std::string buildkit_digest = "sha256:" + std::string(64, 'b');
// Built from buildkit_digest, so it has to stay below it: within one source file, globals are
// initialized in the order they are written.
const std::string pinned_ref = "moby/buildkit@" + buildkit_digest;

// Names the kinds the tests expect. Another kind comes out as "other", so a comparison with a
// named kind fails with readable text.
std::string kind_name(DockerError::Kind kind) {
  switch (kind) {
    case DockerError::Kind::InvalidConfig: return "invalid_config";
    case DockerError::Kind::Conflict: return "conflict";
    case DockerError::Kind::Docker: return "docker";
    case DockerError::Kind::Io: return "io";
    case DockerError::Kind::Process: return "process";
    case DockerError::Kind::Timeout: return "timeout";
    case DockerError::Kind::InvalidOutput: return "invalid_output";
    default: return "other";
  }
}

// How a step ended, in one line: "ok", or the error's kind and label, and
// the exit code of a Process error.
template <class T>
std::string outcome(const std::expected<T, DockerError>& result) {
  if (result) return "ok";
  const auto& e = result.error();
  std::string out = kind_name(e.kind()) + ":" + std::string(e.label());
  if (e.kind() == DockerError::Kind::Process) {
    // A run that ended without an exit code was killed by a signal. An exit code of 2 gives
    // "process:builder create:2", a kill gives "process:builder create:signal".
    out += e.exit_code() ? ":" + std::to_string(*e.exit_code()) : std::string(":signal");
  }
  return out;
}

// A missing member reads as JSON null, so a comparison fails with a message instead of following a
// null pointer; a member that is absent and one that is null look the same here. The result points
// into `value` (or at the static null), so `value` must outlive its use. A temporary is fine
// within one expression.
const json::Value& at(const json::Value& value, std::initializer_list<std::string_view> path) {
  static const json::Value null;
  const auto* found = member(value, path);
  return found ? *found : null;
}

// A copy of `value` with the member at `path` replaced (or, for a null
// `replacement` with `remove`, taken out).
json::Value edited(json::Value value, std::initializer_list<std::string_view> path, const json::Value& replacement,
                   bool remove = false) {
  // `value` is the function's own copy, so the caller's document stays as it was. `node` walks
  // down inside this copy and stays valid because nothing is inserted or erased before the last
  // key.
  json::Value* node = &value;
  std::vector<std::string_view> keys(path);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto* object = std::get_if<json::Object>(&node->data);
    if (!object) throw std::runtime_error("not an object on the path");
    auto found = std::find_if(object->begin(), object->end(), [&](const json::Member& m) { return m.key == keys[i]; });
    if (i + 1 == keys.size()) {
      if (remove) {
        // Taking out a member that isn't there changes nothing and is no error.
        if (found != object->end()) object->erase(found);
      } else if (found != object->end()) {
        found->value = replacement;
      } else {
        // Only the last key may be new. For {"HostConfig", "CpuQuota"}, a missing CpuQuota is
        // added, while a missing HostConfig throws below.
        object->push_back({std::string(keys[i]), replacement});
      }
      return value;
    }
    if (found == object->end()) throw std::runtime_error("missing member on the path");
    node = &found->value;
  }
  // Reached only with an empty path, which gives back the copy unchanged.
  return value;
}

// Whether the process runs: a zombie waiting for its reaper counts as ended.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // The /proc entry is gone once the process has been reaped, so a file that can't be read means
  // it has ended.
  if (!std::getline(in, stat)) return false;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // search is for the last one. In "42 (sh) Z 1" it is at index 6 and the state letter two further
  // on, at index 8.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The builder's limits as the tests have them: the default ones, but none
// shorter than a minute, which a loaded machine starting the stand-in CLI
// cannot meet. The tests of a limit shorten theirs.
BuilderTiming patient_timing() {
  BuilderTiming timing;
  timing.buildx_version = 60s;
  return timing;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.socket = engine_.socket_path().string();
    config_.state_dir = (dir_ / "state").string();
    // The volume, worker and instance names are compared with values derived from this id, so a
    // test that needs another node just draws a second random one.
    config_.node_id = platform::Uuid::random_v4();
    config_.docker_executable = cli_.executable().string();
    config_.buildx_plugin_dir = cli_.plugin_dir().string();
    // 512 MB and 1500 thousandths of a CPU are the source of the numbers expected later: 536870912
    // bytes, and a quota of 150000 in a period of 100000.
    config_.memory_mb = 512;
    config_.cpu_millis = 1500;
  }

  // Reads config_ and timing_ at the time of the call, so a test that shortens a limit must do so
  // before it calls profile() or prepare(). It throws because gtest's ASSERT macros work only in
  // functions that return void.
  std::shared_ptr<BuildKitBuilder> builder() {
    auto created = run_task(BuildKitBuilder::create(config_, timing_));
    if (!created) throw std::runtime_error("builder: " + created.error().message());
    return *created;
  }

  std::expected<Profile, DockerError> profile() {
    auto b = builder();
    return run_task(b->profile());
  }
  std::expected<void, DockerError> prepare(const Profile& profile) {
    auto b = builder();
    return run_task(b->prepare_worker(profile));
  }

  // The BuildKit image as Docker has it once pulled, and a profile pinned
  // to it.
  std::string add_buildkit_image() {
    return engine_.add_image(R"({"RepoTags":["moby/buildkit:v0.34.0"],"RepoDigests":[")" + pinned_ref + R"("]})");
  }
  Profile pinned() {
    // The image has to be there before profile() runs; otherwise the profile would be pinned to
    // whatever a pull brings and not to pinned_ref.
    add_buildkit_image();
    auto p = profile();
    if (!p) throw std::runtime_error("profile: " + p.error().message());
    return *p;
  }

  fs::path profile_path() const { return fs::path(config_.state_dir) / "profile.json"; }
  // The file name is the builder name passed to "buildx create --name", and "docker" is the
  // directory given to the CLI as its configuration. If either changes, tests that remove this
  // file would silently remove nothing.
  fs::path instance_path() const {
    return fs::path(config_.state_dir) / "docker" / "buildx" / "instances" / ("calderix-" + config_.node_id.to_simple());
  }
  // Uses the id's to_string() form, while the instance and builder names use to_simple(); the two
  // are not interchangeable in comparisons.
  std::string node_env() const { return "CALDERIX_NODE_ID=" + config_.node_id.to_string(); }

  std::vector<std::string> engine_lines() { return testing::docker_request_lines(engine_.requests()); }

  // A prepared builder: pinned image, cache volume, instance and worker.
  Profile prepared() {
    auto p = pinned();
    auto done = prepare(p);
    if (!done) throw std::runtime_error("prepare: " + done.error().message());
    // Dropping the log and the recorded runs lets a test count only what its own steps cause.
    engine_.clear_log();
    cli_.clear();
    return p;
  }

  DockerStandin engine_;
  // Takes engine_ in its constructor, so engine_ must be declared first; it is then also destroyed
  // last of the two.
  DockerCliStandin cli_{engine_};
  testing::TempDir dir_;
  BuilderConfig config_;
  BuilderTiming timing_ = patient_timing();
};

TEST_F(WorkerTest, FirstProfilePullsAndPinsTheBuildKitImageTheSecondAsksDockerNothing) {
  auto first = profile();
  ASSERT_EQ(outcome(first), "ok");
  // The first lookup finds nothing and leads to the pull; the second reads the digest and ID of
  // the image the pull brought.
  EXPECT_EQ(engine_lines(), (std::vector<std::string>{
                                "GET /images/moby/buildkit:v0.34.0/json",
                                "POST /images/create?fromImage=moby%2Fbuildkit&tag=v0.34.0",
                                "GET /images/moby/buildkit:v0.34.0/json",
                            }));
  const auto image = engine_.get("image", "moby/buildkit:v0.34.0");
  ASSERT_TRUE(first->image_ref.has_value());
  EXPECT_TRUE(first->image_ref->starts_with("moby/buildkit@sha256:")) << *first->image_ref;
  // 71 is 7 characters of "sha256:" plus 64 hex digits, so the reference ends with the digest and
  // carries no tag.
  EXPECT_EQ(first->image_ref->size(), std::string("moby/buildkit@").size() + 71);
  EXPECT_EQ(json::Value(*first->image_ref), at(image, {"RepoDigests"}).if_array()->at(0));
  EXPECT_EQ(json::Value(*first->image_id), at(image, {"Id"}));
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(first->config_sha256, *hash(config_));
  const auto stored = files::read<Profile>(profile_path());
  // Two checks: the read went without error, and there was a profile to read. Only then is the
  // double dereference below valid.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *first);

  // Pinned once: the tag moving to another image changes nothing.
  engine_.add_image(R"({"RepoTags":["moby/buildkit:v0.34.0"],"RepoDigests":["moby/buildkit@sha256:)" +
                    std::string(64, 'c') + R"("]})");
  engine_.clear_log();
  // This is a new builder, so the pin it returns can only come from profile.json.
  auto second = profile();
  ASSERT_EQ(outcome(second), "ok");
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(engine_lines().empty());
}

TEST_F(WorkerTest, AnImageDockerAlreadyHasIsPinnedWithoutAPull) {
  const auto id = add_buildkit_image();
  auto p = profile();
  ASSERT_EQ(outcome(p), "ok");
  EXPECT_EQ(p->image_ref, pinned_ref);
  EXPECT_EQ(p->image_id, id);
  // The same two lookups as with a pull, without the POST between them.
  EXPECT_EQ(engine_lines(), (std::vector<std::string>{"GET /images/moby/buildkit:v0.34.0/json",
                                                      "GET /images/moby/buildkit:v0.34.0/json"}));
}

TEST_F(WorkerTest, AFrozenProfileMustHoldAWellFormedPin) {
  // A well-formed ID, so that the cases with a bad reference fail for the reference alone.
  const std::string id = "sha256:" + std::string(64, 'd');
  struct Case {
    const char* name;
    std::optional<std::string> ref, image_id;
  };
  // Each case breaks one thing. The last ID is 1 + 70 = 71 characters long, as long as a real one,
  // so a check of the length alone would let it through; it lacks the "sha256:" prefix.
  const Case cases[] = {
      {"tag instead of digest", "moby/buildkit:v0.34.0", id},
      {"another repository", "other/buildkit@" + buildkit_digest, id},
      {"digest too short", "moby/buildkit@sha256:" + std::string(63, 'b'), id},
      {"uppercase digest", "moby/buildkit@sha256:" + std::string(64, 'B'), id},
      {"no image id", pinned_ref, std::nullopt},
      {"image id not a digest", pinned_ref, "d" + std::string(70, 'd')},
  };
  auto b = builder();
  for (const auto& c : cases) {
    // Version 1 and the matching hash get the profile past the configuration check, which would
    // otherwise answer with a conflict before the pin is looked at.
    Profile stored{1, *hash(config_), c.ref, c.image_id};
    ASSERT_TRUE(files::write(profile_path(), stored, false));
    engine_.clear_log();
    EXPECT_EQ(outcome(run_task(b->profile())), "invalid_output:frozen builder image") << c.name;
    EXPECT_TRUE(engine_lines().empty()) << c.name;
    // A bad pin is reported but neither repaired nor replaced by a new one.
    EXPECT_EQ(*files::read<Profile>(profile_path()), stored) << c.name;
  }
}

TEST_F(WorkerTest, AProfileOfAnotherConfigurationIsRefused) {
  auto b = builder();
  // The first profile has the right version and a wrong hash, the second the right hash and a
  // wrong version: either mismatch is enough for a refusal.
  for (const auto& stored : {Profile{1, std::string(64, '0'), std::nullopt, std::nullopt},
                             Profile{2, *hash(config_), std::nullopt, std::nullopt}}) {
    ASSERT_TRUE(files::write(profile_path(), stored, false));
    EXPECT_EQ(outcome(run_task(b->profile())), "conflict:builder profile");
    EXPECT_EQ(*files::read<Profile>(profile_path()), stored);
  }
  // The log is not cleared between the two, so this covers both: although neither profile has a
  // pin, no image is looked up or pulled for them.
  EXPECT_TRUE(engine_lines().empty());
}

TEST_F(WorkerTest, PinningFailuresLeaveTheProfileUnpinned) {
  struct Case {
    const char* name;
    // Runs after the common reset in the loop and just before profile(), so it can change the
    // Engine's state as well as timing_.
    std::function<void()> arrange;
    std::string expected;
  };
  const std::string other_digest = "sha256:" + std::string(64, 'a');
  const Case cases[] = {
      {"only digests of other repositories",
       [&] {
         // Neither entry is for moby/buildkit: one has another owner, the other a repository name
         // one letter longer, which a comparison of the beginning alone could mistake for it.
         engine_.add_image(R"({"RepoTags":["moby/buildkit:v0.34.0"],"RepoDigests":["other/buildkit@)" + other_digest +
                           R"(","docker.io/moby/buildkitd@)" + other_digest + R"("]})");
       },
       "invalid_output:pinned BuildKit image reference"},
      {"no digests at all", [&] { engine_.add_image(R"({"RepoTags":["moby/buildkit:v0.34.0"]})"); },
       "invalid_output:pinned BuildKit image reference"},
      {"an image ID of another form",
       [&] {
         // Uppercase hex is not accepted in an ID. The reference is a good one, so only the ID can
         // cause the failure.
         engine_.add_image(R"({"Id":"sha256:)" + std::string(64, 'F') +
                           R"(","RepoTags":["moby/buildkit:v0.34.0"],"RepoDigests":[")" + pinned_ref + R"("]})");
       },
       "invalid_output:BuildKit image ID"},
      {"an error item in the pull", [&] { engine_.set(R"({"pull_mode":"error_item"})"); },
       "docker:BuildKit image pull"},
      {"a refused pull", [&] { engine_.set(R"({"pull_mode":"status_500"})"); }, "docker:BuildKit image pull"},
      {"a pull that never ends",
       [&] {
         // The pull is set to go on without end at an interval of 20 ms, so the 400 ms must bound
         // the pull as a whole and not the pause between two items.
         timing_.image_pull = 400ms;
         engine_.set(R"({"pull_mode":"endless","pull_interval_ms":20})");
       },
       "timeout:BuildKit image pull"},
      {"no image after the pull",
       [&] { engine_.fault(R"({"method":"GET","path":"/images/moby/buildkit:v0.34.0/json","times":2,"status":404,)"
                           R"("json":{"message":"No such image"}})"); },
       "invalid_output:BuildKit image"},
      {"an inspect failure",
       [&] { engine_.fault(R"({"method":"GET","path":"/images/*","status":500,"json":{"message":"boom"}})"); },
       "docker:image inspect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the image an earlier case added; with it in place, the pull cases would find an
    // image and never pull.
    engine_.put("image", "moby/buildkit:v0.34.0", "null");
    engine_.set(R"({"pull_mode":"ok"})");
    // The inspect fault has no count, and the one for the missing image covers two requests, the
    // lookups before and after the pull. Clearing keeps what is left of a fault out of the next
    // case.
    engine_.clear_faults();
    timing_ = patient_timing();
    c.arrange();
    EXPECT_EQ(outcome(profile()), c.expected);
    const auto stored = files::read<Profile>(profile_path());
    // The profile is stored even though pinning failed, and stays without a pin. From the second
    // case on, the loop therefore starts from such a stored profile and tries to pin it again.
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->image_ref.has_value());
    EXPECT_FALSE((*stored)->image_id.has_value());
  }
}

TEST_F(WorkerTest, AFreshNodeGetsItsCacheInstanceAndWorker) {
  const auto p = pinned();
  const auto image_id = *p.image_id;
  engine_.clear_log();
  ASSERT_EQ(outcome(prepare(p)), "ok");

  const std::string name = "calderix-" + config_.node_id.to_simple();
  const std::string socket = "unix://" + config_.socket;
  const auto runs = cli_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].arguments(), (std::vector<std::string>{"buildx", "version"}));
  // 512 * 1024 * 1024 = 536870912 bytes. Docker counts memory and swap together in memory-swap, so
  // an equal value leaves no swap. 1500 thousandths of a CPU times 100 is a quota of 150000 per
  // 100000, or one and a half CPUs.
  EXPECT_EQ(runs[1].arguments(),
            (std::vector<std::string>{"buildx", "create", "--name", name, "--node", name + "0", "--driver",
                                      "docker-container", "--driver-opt", "image=" + pinned_ref, "--driver-opt",
                                      "memory=536870912", "--driver-opt", "memory-swap=536870912", "--driver-opt",
                                      "cpu-period=100000", "--driver-opt", "cpu-quota=150000", "--driver-opt",
                                      "env." + node_env(), socket}));
  EXPECT_EQ(runs[2].arguments(), (std::vector<std::string>{"buildx", "inspect", "--bootstrap", name}));
  for (const auto& run : runs) {
    // The CLI works with a configuration directory under the node's state directory instead of the
    // user's own, and with an environment of just two variables, so the test process's environment
    // is not passed on.
    EXPECT_EQ(run.argv[1], (fs::path(config_.state_dir) / "docker").string());
    EXPECT_EQ(run.environment.size(), 2u);
  }

  const std::string cache = config_.cache();
  // The volume is looked up and then created. The worker is looked up twice, before the bootstrap
  // to refuse one that isn't the node's, and after it to check what was started.
  EXPECT_EQ(engine_lines(), (std::vector<std::string>{
                                "GET /volumes/" + cache,
                                "POST /volumes/create",
                                "GET /containers/" + config_.worker() + "/json",
                                "GET /containers/" + config_.worker() + "/json",
                            }));
  const auto volume = engine_.get("volume", cache);
  EXPECT_EQ(at(volume, {"Driver"}), json::Value("local"));
  EXPECT_EQ(at(volume, {"Labels"}), *json::parse(R"({"io.calderix.node-id":")" + config_.node_id.to_string() +
                                                 R"(","io.calderix.role":"build-cache"})"));
  const auto worker = engine_.get("container", config_.worker());
  EXPECT_EQ(at(worker, {"Image"}), json::Value(image_id));
  EXPECT_EQ(at(worker, {"Mounts"}).if_array()->size(), 1u);

  // The second build only verifies: no create, no volume create.
  engine_.clear_log();
  cli_.clear();
  ASSERT_EQ(outcome(prepare(p)), "ok");
  // The instance file is there, so "create" is left out; the bootstrap still runs, as it also
  // starts a worker that has stopped.
  EXPECT_EQ(cli_.subcommands(), (std::vector<std::string>{"version", "inspect"}));
  EXPECT_EQ(engine_lines(), (std::vector<std::string>{
                                "GET /volumes/" + cache,
                                "GET /containers/" + config_.worker() + "/json",
                                "GET /containers/" + config_.worker() + "/json",
                            }));
}

TEST_F(WorkerTest, WhatIsMissingIsMadeAgainByBuildx) {
  const auto p = prepared();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> ran;
  };
  // The cases build on each other: each prepare() restores what was taken away, so the next case
  // starts complete again. Only the missing instance file needs a "create"; a missing or stopped
  // worker is brought back by the bootstrap.
  const Case cases[] = {
      {"a removed worker", [&] { engine_.put("container", config_.worker(), "null"); }, {"version", "inspect"}},
      {"a stopped worker", [&] { engine_.set_state(config_.worker(), R"({"Status":"exited","Running":false})"); },
       {"version", "inspect"}},
      {"a removed instance file", [&] { fs::remove(instance_path()); }, {"version", "create", "inspect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    cli_.clear();
    EXPECT_EQ(outcome(prepare(p)), "ok");
    EXPECT_EQ(cli_.subcommands(), c.ran);
    EXPECT_EQ(at(engine_.get("container", config_.worker()), {"State", "Running"}), json::Value(true));
  }
}

TEST_F(WorkerTest, AForeignOrAlteredCacheVolumeIsRefused) {
  const auto p = pinned();
  const std::string node = config_.node_id.to_string();
  const std::string other_node = platform::Uuid::random_v4().to_string();
  struct Case {
    const char* name;
    std::string labels;
    // With these defaults, a case that gives only labels differs from an acceptable volume in its
    // labels alone. The text goes into the JSON as it is, so "null" becomes a JSON null and not a
    // string.
    std::string options = "null";
    std::string driver = "local";
    bool accepted = false;
  };
  // Additional labels and an empty options object are tolerated; the role, the node id, the driver
  // and the absence of driver options are not negotiable.
  const Case cases[] = {
      {"an extra label", R"({"io.calderix.node-id":")" + node + R"(","io.calderix.role":"build-cache","x":"y"})",
       "null", "local", true},
      {"empty options", R"({"io.calderix.node-id":")" + node + R"(","io.calderix.role":"build-cache"})", "{}",
       "local", true},
      {"another role", R"({"io.calderix.node-id":")" + node + R"(","io.calderix.role":"data"})"},
      {"another node", R"({"io.calderix.node-id":")" + other_node + R"(","io.calderix.role":"build-cache"})"},
      {"no labels", "null"},
      {"driver options", R"({"io.calderix.node-id":")" + node + R"(","io.calderix.role":"build-cache"})",
       R"({"type":"tmpfs"})"},
      {"another driver", R"({"io.calderix.node-id":")" + node + R"(","io.calderix.role":"build-cache"})", "null",
       "nfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = R"({"Name":")" + config_.cache() + R"(","Driver":")" + c.driver +
                               R"(","Mountpoint":"/var/lib/docker/volumes/x/_data","Scope":"local","Labels":)" +
                               c.labels + R"(,"Options":)" + c.options + "}";
    engine_.put("volume", config_.cache(), volume);
    cli_.clear();
    EXPECT_EQ(outcome(prepare(p)), c.accepted ? "ok" : "conflict:BuildKit cache volume");
    if (!c.accepted) {
      // The refusal comes after the version check and before any builder is created or
      // bootstrapped.
      EXPECT_EQ(cli_.subcommands(), (std::vector<std::string>{"version"}));
      EXPECT_EQ(engine_.get("volume", config_.cache()), *json::parse(volume));
    }
  }
}

TEST_F(WorkerTest, AWorkerThatIsNotTheNodesOwnStopsTheBuildAndIsLeftAsItIs) {
  const auto p = prepared();
  // Taken once from a good worker. Each case edits a copy of it, so the cases don't depend on
  // their order.
  const auto worker = engine_.get("container", config_.worker());
  // 1500 * 100 = 150000. With a period of 100000, adding 100000 below gives 250000, exactly one
  // CPU more.
  const auto quota = std::int64_t{config_.cpu_millis} * 100;
  struct Case {
    const char* name;
    json::Value container;
    std::string expected;
  };
  json::Array two_mounts = *at(worker, {"Mounts"}).if_array();
  // The added mount is a copy of the right one, so the test shows that the number of mounts counts
  // and not only that the cache is among them.
  two_mounts.push_back(two_mounts.front());
  // A wrong or missing value is a conflict, as with the missing Memory, while a whole missing
  // Config or HostConfig section is invalid output. A MemorySwap of -1 is Docker's value for
  // unlimited swap, and 1 << 31 is 2 GiB against the 512 MiB allowed.
  const Case cases[] = {
      {"one CPU more", edited(worker, {"HostConfig", "CpuQuota"}, json::Value(quota + 100000)),
       "conflict:BuildKit worker CPU/memory bounds"},
      {"more memory", edited(worker, {"HostConfig", "Memory"}, json::Value(std::int64_t{1} << 31)),
       "conflict:BuildKit worker CPU/memory bounds"},
      {"unbounded swap", edited(worker, {"HostConfig", "MemorySwap"}, json::Value(-1)),
       "conflict:BuildKit worker CPU/memory bounds"},
      {"another CPU period", edited(worker, {"HostConfig", "CpuPeriod"}, json::Value(50000)),
       "conflict:BuildKit worker CPU/memory bounds"},
      {"no memory limit", edited(worker, {"HostConfig", "Memory"}, json::Value(), true),
       "conflict:BuildKit worker CPU/memory bounds"},
      {"another image", edited(worker, {"Image"}, json::Value("sha256:" + std::string(64, '7'))),
       "conflict:BuildKit worker ownership/image/cache"},
      {"no node variable", edited(worker, {"Config", "Env"}, *json::parse(R"(["PATH=/bin"])")),
       "conflict:BuildKit worker ownership/image/cache"},
      {"another node's variable",
       edited(worker, {"Config", "Env"}, json::Value(json::Array{json::Value("CALDERIX_NODE_ID=" +
                                                                             platform::Uuid::random_v4().to_string())})),
       "conflict:BuildKit worker ownership/image/cache"},
      {"a second mount", edited(worker, {"Mounts"}, json::Value(two_mounts)),
       "conflict:BuildKit worker ownership/image/cache"},
      {"state on another volume", edited(worker, {"Mounts"}, *json::parse(R"([{"Type":"volume","Name":"other",)"
                                                                          R"("Destination":"/var/lib/buildkit"}])")),
       "conflict:BuildKit worker ownership/image/cache"},
      {"another reported name", edited(worker, {"Name"}, json::Value("/someone-else")),
       "conflict:BuildKit worker ownership/image/cache"},
      {"no configuration", edited(worker, {"Config"}, json::Value(), true), "invalid_output:worker config"},
      {"no host configuration", edited(worker, {"HostConfig"}, json::Value(), true), "invalid_output:worker limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.put("container", config_.worker(), json::to_json(c.container));
    cli_.clear();
    EXPECT_EQ(outcome(prepare(p)), c.expected);
    EXPECT_EQ(cli_.subcommands(), (std::vector<std::string>{"version"})) << "nothing created or bootstrapped";
    EXPECT_EQ(engine_.get("container", config_.worker()), c.container);
  }
}

TEST_F(WorkerTest, TheInstanceFileMustDescribeThisNodesBuilder) {
  const auto p = pinned();
  struct Case {
    const char* name;
    std::string create_rule;
    std::string expected;
  };
  // 416 is octal 0640: the owner may read and write, the group may read. The mode and the link are
  // refused as an unsuitable file, the other cases for what the file says.
  const Case cases[] = {
      {"a foreign endpoint", R"({"endpoint":"unix:///var/run/other.sock"})", "conflict:private builder metadata"},
      {"another image", R"({"image":"moby/buildkit@sha256:)" + std::string(64, 'c') + R"("})",
       "conflict:private builder metadata"},
      {"no image", R"({"image":null})", "conflict:private builder metadata"},
      {"group-readable", R"({"file_mode":416})", "invalid_config:private bounded file"},
      {"a symbolic link", R"({"symlink":true})", "invalid_config:private bounded file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, and is no error when there is no file yet, as in
    // the first case.
    fs::remove(instance_path());
    cli_.fail_next("create", c.create_rule);
    cli_.clear();
    EXPECT_EQ(outcome(prepare(p)), c.expected);
    // The file is checked between "create" and the bootstrap, so a wrong one never leads to a
    // worker being started.
    EXPECT_EQ(cli_.subcommands(), (std::vector<std::string>{"version", "create"}));
    // Found again, the file is verified, not created anew.
    cli_.clear();
    EXPECT_EQ(outcome(prepare(p)), c.expected);
    EXPECT_EQ(cli_.subcommands(), (std::vector<std::string>{"version"}));
    EXPECT_TRUE(engine_.get("container", config_.worker()).is_null());
  }

  // The last case left a symbolic link here. Without the removal, the text would be written
  // through it to its target.
  fs::remove(instance_path());
  std::ofstream(instance_path()) << "not json";
  // Mode 0600 gets the file past the check for a private file, so that its content is what fails.
  fs::permissions(instance_path(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(outcome(prepare(p)), "invalid_output:builder metadata");
  fs::remove(instance_path());
  // Removing the unreadable file is enough to recover: the next run creates the instance anew.
  ASSERT_EQ(outcome(prepare(p)), "ok");
}

TEST_F(WorkerTest, AnUnpinnedProfileCannotCreateTheInstance) {
  const Profile unpinned{1, *hash(config_), std::nullopt, std::nullopt};
  // The hash and version are right, so only the missing pin stands in the way. It is noticed
  // before "create", which needs the image reference for its "image=" option.
  EXPECT_EQ(outcome(prepare(unpinned)), "invalid_output:builder image");
  EXPECT_EQ(cli_.subcommands(), (std::vector<std::string>{"version"}));
}

TEST_F(WorkerTest, DockerCliFailuresAreReportedWithTheirStep) {
  const auto p = pinned();
  struct Case {
    const char* name;
    const char* subcommand;
    std::string rule;
    std::string expected;
    std::vector<std::string> ran;
  };
  // A version command that fails counts as invalid output, not as a process error, unlike a
  // failing create or bootstrap. In the last case the worker is checked after the bootstrap too,
  // so a quota of 1 instead of 150000 is caught.
  const Case cases[] = {
      {"someone else's buildx", "version", R"({"version":"github.com/docker/buildxx v0.30.1 0\n"})",
       "invalid_output:Buildx version", {"version"}},
      {"a version line without the space", "version", R"({"version":"github.com/docker/buildx"})",
       "invalid_output:Buildx version", {"version"}},
      {"a failing version command", "version", R"({"exit":1})", "invalid_output:Buildx version", {"version"}},
      {"a create that fails", "create", R"({"exit":2})", "process:builder create:2", {"version", "create"}},
      {"a create killed by a signal", "create", R"({"signal":15})", "process:builder create:signal",
       {"version", "create"}},
      {"a bootstrap that fails", "inspect", R"({"exit":1})", "process:builder bootstrap:1",
       {"version", "create", "inspect"}},
      {"a bootstrap that leaves no worker", "inspect", R"({"create_worker":false})", "invalid_output:worker absent",
       {"version", "create", "inspect"}},
      {"a bootstrap that starts a worker with other bounds", "inspect",
       R"({"worker":{"HostConfig":{"CpuQuota":1}}})", "conflict:BuildKit worker CPU/memory bounds",
       {"version", "create", "inspect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the instance file and the worker, each case goes through create and bootstrap again,
    // so a rule for either step is sure to be reached.
    fs::remove(instance_path());
    engine_.put("container", config_.worker(), "null");
    engine_.clear_log();
    cli_.clear();
    cli_.fail_next(c.subcommand, c.rule);
    EXPECT_EQ(outcome(prepare(p)), c.expected);
    EXPECT_EQ(cli_.subcommands(), c.ran);
    if (std::string_view(c.subcommand) == "version") {
      EXPECT_TRUE(engine_lines().empty()) << "no Docker object touched before buildx is known";
    }
  }
}

TEST_F(WorkerTest, DockerCliRunsThatHangAreStoppedAtTheirLimits) {
  const auto p = pinned();
  // Only the step that hangs gets a short limit: the others must not run
  // into theirs on a busy machine.
  using Limit = std::chrono::nanoseconds BuilderTiming::*;
  struct Case {
    const char* subcommand;
    std::string rule;
    // A pointer to the member of BuilderTiming that this case shortens, so one loop can serve all
    // three limits.
    Limit limit;
    std::string expected;
  };
  const Case cases[] = {
      {"version", R"({"delay":30})", &BuilderTiming::buildx_version, "timeout:Buildx version"},
      {"version", R"({"sleeper":30})", &BuilderTiming::buildx_version, "timeout:Buildx version"},
      {"create", R"({"delay":30})", &BuilderTiming::builder_create, "timeout:builder create"},
      {"inspect", R"({"delay":30})", &BuilderTiming::builder_bootstrap, "timeout:builder bootstrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subcommand) + " " + c.rule);
    timing_.buildx_version = timing_.builder_create = timing_.builder_bootstrap = 60s;
    // The member access binds tighter than the pointer-to-member operator, so this reads
    // timing_.*(c.limit).
    timing_.*c.limit = 3s;
    fs::remove(instance_path());
    // A run killed before it took its rule leaves the rule behind.
    cli_.reset();
    cli_.clear();
    cli_.fail_next(c.subcommand, c.rule);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(prepare(p)), c.expected);
    // The bound lies well above the 3 s limit, to allow for a slow machine, but no higher than the
    // 30 of the rules, so a run that was waited out would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Nothing of the run survives it: the child and what it left behind are
    // killed with its process group.
    for (const auto& run : cli_.runs()) {
      for (const std::optional<pid_t> pid : {std::optional<pid_t>(run.pid), run.sleeper}) {
        if (!pid) continue;
        // A killed process may take a moment to disappear, so the check polls for up to a minute
        // and ends as soon as the process is gone.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (alive(*pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(alive(*pid)) << "process " << *pid << " survived";
      }
    }
  }
}

}  // namespace
}  // namespace calderix::docker::build

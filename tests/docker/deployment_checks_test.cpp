// The Deployment runtime's checks that need no Engine: the request digest,
// the mount comparison, the reading of a container's state and the runtime's
// construction.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "docker/deployment_runtime.hpp"
#include "docker/deployment_request.hpp"
#include "support/host_python.hpp"

namespace calderix::docker {
namespace {

namespace json = platform::json;
using State = runtime::DeploymentObservation::State;

// The SHA-256 of the compact JSON text Python's own encoder makes of the
// same documents, one line per environment order. Every text that needs an
// escape is given with \u escapes, so the script holds no single quote.
const char* const python_digest = R"(
import hashlib, json
dep = "d0000000-0000-4000-8000-000000000001"
proj = "11111111-2222-4333-8444-555555555555"
config = {
  "name": "web \u0022api\u0022 \u005c caf\u00e9 \u2713",
  "resources": {"cpu_millis": 1500, "memory_mb": 512},
  "volumes": [
    {"id": "a0000000-0000-4000-8000-000000000003", "mount_path": "/data", "read_only": False},
    {"id": "a0000000-0000-4000-8000-000000000004", "mount_path": "/cache", "read_only": True}],
  "services": [
    {"service_id": "50000000-0000-4000-8000-000000000005", "environment_variable": "DATABASE_URL"},
    {"service_id": "50000000-0000-4000-8000-000000000006", "environment_variable": "CACHE_URL"}]}
artifact = {
  "build_id": "b0000000-0000-4000-8000-000000000002",
  "deployment_id": dep,
  "project_id": proj,
  "revision": "0123456789abcdef0123456789abcdef01234567",
  "digest": "sha256:" + "e" * 64}
env = [["DATABASE_URL", "postgres://app:\u0022p\u005cw\u0022@db/\u00fcn\u00ef"],
       ["CACHE_URL", "redis://cache:6379/0"]]
for order in (env, env[::-1]):
  text = json.dumps([dep, proj, config, artifact, order], separators=(",", ":"), ensure_ascii=False)
  print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)";

// Returns what the script prints, one entry for each line without its newline. If the pipe cannot
// be opened the list is empty, which the caller notices by its size.
std::vector<std::string> run_python(const std::string& script) {
  // The shell receives the script between single quotes, so a single quote inside it would end the
  // argument early.
  const std::string command = testing::host_python() + " -c '" + script + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<std::string> lines;
  // A line longer than the buffer would arrive as several entries. The digests printed here have
  // 64 characters and a newline, so they fit.
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
    std::string line(buffer.data());
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  // Zero means that the interpreter ran and exited with success. The function returns a value, so
  // this is an EXPECT: an ASSERT would need a void function.
  EXPECT_EQ(pclose(pipe), 0);
  return lines;
}

// The digest is compared with one computed by another JSON encoder and another SHA-256, over the
// array of Deployment ID, Project ID, config, artifact and environment. A change to a value in
// test::request() has to be made in the script as well.
TEST(DeploymentRequestDigest, EqualsAnIndependentlyWrittenCompactText) {
  const auto expected = run_python(python_digest);
  // One digest for the environment as given and one for it reversed; both are indexed below.
  ASSERT_EQ(expected.size(), 2u);

  auto request = test::request();
  auto digest = request_digest(request);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, expected[0]);

  // The order of the environment is part of the request.
  std::swap(request.environment[0], request.environment[1]);
  auto swapped = request_digest(request);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, expected[1]);
  // Rules out a digest that sorts the environment or leaves it out.
  EXPECT_NE(*swapped, *digest);
}

TEST(DeploymentRequestDigest, TextThatIsNotUtf8CannotBeHashed) {
  auto request = test::request();
  // The byte 0xFF occurs nowhere in UTF-8, so no valid JSON text can be made of this name, and the
  // request gets an error instead of a digest.
  request.config.name = "web \xff";
  auto digest = request_digest(request);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), DockerError::Kind::InvalidOutput);
  EXPECT_EQ(digest.error().label(), "runtime digest");
}

// The mounts have to be the requested volumes exactly, in whatever order: one too few, one too
// many, another type, target, source or access mode is a mismatch. A missing ReadOnly counts as
// false, so it fits the data volume but not the read-only cache volume.
TEST(DeploymentMounts, MatchOnlyTheRequestedManagedVolumes) {
  const std::string data = R"({"Type":"volume","Source":")" + test::data_volume + R"(","Target":"/data","ReadOnly":false})";
  const std::string cache = R"({"Type":"volume","Source":")" + test::cache_volume + R"(","Target":"/cache","ReadOnly":true})";
  struct Case {
    const char* name;
    // How many of the request's two volumes are asked for: 1 means the data volume alone.
    std::size_t volumes;
    std::string mounts;  // the HostConfig.Mounts text; empty: left out
    bool matches;
  };
  const std::vector<Case> cases = {
      {"both, in order", 2, "[" + data + "," + cache + "]", true},
      {"both, other order", 2, "[" + cache + "," + data + "]", true},
      {"no volumes, no mounts", 0, "", true},
      {"no volumes, null", 0, "null", true},
      {"no volumes, empty list", 0, "[]", true},
      {"ReadOnly left out reads as false", 1,
       R"([{"Type":"volume","Source":")" + test::data_volume + R"(","Target":"/data"}])", true},
      {"one missing", 2, "[" + data + "]", false},
      {"one extra", 1, "[" + data + "," + cache + "]", false},
      {"a bind mount", 1,
       R"([{"Type":"bind","Source":")" + test::data_volume + R"(","Target":"/data","ReadOnly":false}])", false},
      {"target with a trailing slash", 1,
       R"([{"Type":"volume","Source":")" + test::data_volume + R"(","Target":"/data/","ReadOnly":false}])", false},
      {"read-only where the volume is not", 1,
       R"([{"Type":"volume","Source":")" + test::data_volume + R"(","Target":"/data","ReadOnly":true}])", false},
      {"ReadOnly left out where the volume is read-only", 2,
       "[" + data + R"(,{"Type":"volume","Source":")" + test::cache_volume + R"(","Target":"/cache"}])", false},
      {"another Project's volume", 1,
       R"([{"Type":"volume","Source":"calderix-v00000000000040008000000000000009-a0000000000040008000000000000003","Target":"/data"}])",
       false},
      {"mounts but no volumes", 0, "[" + data + "]", false},
      {"not a list", 0, "{}", false},
  };
  for (const auto& c : cases) {
    const auto request = test::request(c.volumes);
    std::optional<json::Value> mounts;
    // Keeps two inputs apart: an empty text leaves `mounts` unset and passes a null pointer, as
    // for a missing member, while "null" passes a JSON null.
    if (!c.mounts.empty()) mounts = json::parse(c.mounts).value();
    EXPECT_EQ(mounts_match(mounts ? &*mounts : nullptr, request.config.volumes, request), c.matches) << c.name;
  }
}

// Each row turns a State member into one line of text: the state, followed by the start identity
// if there is one, or "error" and the label.
TEST(DeploymentObservation, StateAndStartIdentityOfAContainer) {
  // 124 letters and the four punctuation characters make 128, the longest identity accepted. The
  // row that appends one more "a" is refused for its length alone.
  const std::string exactly128 = std::string(128 - 4, 'a') + "-_.:";
  struct Case {
    const char* name;
    std::string state;  // the State member's text; empty: left out
    std::string outcome;
  };
  const std::string started = "2026-01-02T03:04:05.123456789Z";
  // The year-1 time is how the Engine writes "never started". A created container with it is
  // stopped without an identity, but a running one has to have an identity and is refused.
  const std::vector<Case> cases = {
      {"running", R"({"Status":"running","Running":true,"StartedAt":")" + started + "\"}", "running " + started},
      {"exited after a start", R"({"Status":"exited","StartedAt":")" + started + "\"}", "stopped " + started},
      {"created, never started", R"({"Status":"created","StartedAt":"0001-01-01T00:00:00Z"})", "stopped"},
      {"created, no start time", R"({"Status":"created"})", "stopped"},
      {"exited, empty start time", R"({"Status":"exited","StartedAt":""})", "stopped"},
      {"paused", R"({"Status":"paused","Running":true,"StartedAt":")" + started + "\"}", "changing"},
      {"restarting", R"({"Status":"restarting","StartedAt":")" + started + "\"}", "changing"},
      {"removing", R"({"Status":"removing"})", "changing"},
      {"dead, start time not read", R"({"Status":"dead","StartedAt":"not an identity"})", "changing"},
      {"no status", R"({"Running":true})", "changing"},
      {"empty status", R"({"Status":""})", "changing"},
      {"no State", "", "error container state"},
      {"State null", "null", "error container state"},
      {"running with the zero time", R"({"Status":"running","StartedAt":"0001-01-01T00:00:00Z"})",
       "error running container start identity"},
      {"running without a start time", R"({"Status":"running"})", "error running container start identity"},
      {"128 allowed characters", R"({"Status":"running","StartedAt":")" + exactly128 + "\"}", "running " + exactly128},
      {"129 characters", R"({"Status":"running","StartedAt":")" + exactly128 + "a\"}", "error runtime start identity"},
      {"a space", R"({"Status":"exited","StartedAt":"2026-01-02 03:04:05Z"})", "error runtime start identity"},
      {"a plus sign", R"({"Status":"running","StartedAt":"2026-01-02T03:04:05+01:00"})",
       "error runtime start identity"},
      {"not text", R"({"Status":"running","StartedAt":7})", "error runtime start identity"},
  };
  for (const auto& c : cases) {
    const std::string text = c.state.empty() ? "{}" : R"({"State":)" + c.state + "}";
    auto seen = observation(json::parse(text).value());
    std::string outcome;
    // Every refusal here has the same kind, so the rows tell them apart by label.
    if (!seen) {
      outcome = "error " + std::string(seen.error().label());
      EXPECT_EQ(seen.error().kind(), DockerError::Kind::InvalidOutput) << c.name;
    } else {
      switch (seen->state) {
        case State::Running: outcome = "running"; break;
        case State::Stopped: outcome = "stopped"; break;
        case State::Busy: outcome = "changing"; break;
        // No row expects this: `observation` is given a container's document, and absence would
        // mean having none.
        case State::Absent: outcome = "absent"; break;
      }
      // The identity is added whatever the state, so a row that expects plain "changing" or
      // "stopped" also checks that none was reported.
      if (seen->incarnation) outcome += " " + seen->incarnation->text();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// Each refused row departs from a valid configuration in one member. The first four are refused as
// configuration or as text that is not UTF-8.
TEST(DockerDeploymentRuntimeCreate, RefusesItsConfigurationBeforeAnyConnection) {
  struct Case {
    const char* name;
    RuntimeConfig config;
    DockerError::Kind kind;
    std::string label;
  };
  const auto node = *platform::Uuid::parse(test::node_text);
  // The last row's path has 201 characters, more than a Unix socket address can hold. It gets past
  // the configuration checks and is reported with kind Docker and the label "runtime connect".
  const std::vector<Case> cases = {
      {"relative socket", {"docker.sock", node, 30}, DockerError::Kind::InvalidConfig,
       "runtime socket, node ID or deadline"},
      {"nil node", {"/run/docker.sock", platform::Uuid{}, 30}, DockerError::Kind::InvalidConfig,
       "runtime socket, node ID or deadline"},
      {"deadline below 5 s", {"/run/docker.sock", node, 4}, DockerError::Kind::InvalidConfig,
       "runtime socket, node ID or deadline"},
      {"socket not UTF-8", {"/run/docker\xff.sock", node, 30}, DockerError::Kind::InvalidConfig,
       "UTF-8 runtime socket"},
      {"socket too long for an address", {"/" + std::string(200, 's'), node, 30}, DockerError::Kind::Docker,
       "runtime connect"},
  };
  for (const auto& c : cases) {
    auto made = DockerDeploymentRuntime::create(c.config);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().kind(), c.kind) << c.name;
    EXPECT_EQ(made.error().label(), c.label) << c.name;
  }
  // Five seconds is the shortest deadline accepted: with the row for 4 above, this fixes the bound
  // from both sides.
  auto made = DockerDeploymentRuntime::create({"/run/docker.sock", node, 5});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->request_timeout_seconds(), 5u);
  EXPECT_EQ(made->node_id(), node);
}

}  // namespace
}  // namespace calderix::docker

// A Deployment built from Git, end to end: the daemon runs as its own process
// on an initialised node, with the stand-in Docker Engine as its Docker
// socket and the stand-in docker CLI (with its buildx plugin) as its docker
// executable, and is driven over its API socket only. The source is a real
// Git repository the test makes, cloned by the host's git through a wrapper
// that logs every run and serves the Project's HTTPS location from that
// repository. Everything between the API and the Engine (the worker, the
// image builder, the runtime) is the daemon's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/api_client.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/docker_cli_standin.hpp"
#include "support/docker_standin.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::json::Value;

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string text(const Value* object, std::string_view key) {
  return object == nullptr ? "" : HttpAnswer::text_of(*object, key);
}

const Value* at(const Value* object, std::string_view key) {
  return object == nullptr ? nullptr : member(*object, key);
}

// The answer's JSON document, null when it has none.
Value json_of(const HttpAnswer& answer) {
  auto document = answer.json();
  return document ? std::move(*document) : Value();
}

// The program `name` in the test's own PATH, or "".
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.native();
  }
  return "";
}

// Runs a shell command of the test's own set-up; throws when it fails.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("set-up command failed: " + command);
}

std::string shell_word(const std::string& word) { return "'" + word + "'"; }

class BuildRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    real_git_ = find_program("git");
    ASSERT_FALSE(real_git_.empty()) << "no git on PATH";
    make_repository();
    // Every git run of the daemon goes through this wrapper, first on its
    // PATH: it leaves its arguments in the log and stands in for the
    // network, fetching the Project's HTTPS location from the local
    // repository.
    fs::create_directories(tmp / "bin");
    std::ofstream(tmp / "bin" / "git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << shell_word(git_log().native())
                                       << "\nfor a do\n  shift\n  [ \"$a\" = " << shell_word(repository_url())
                                       << " ] && a=" << shell_word("file://" + (tmp / "repo").native())
                                       << "\n  set -- \"$@\" \"$a\"\ndone\nexec " << shell_word(real_git_)
                                       << " \"$@\"\n";
    fs::permissions(tmp / "bin" / "git", fs::perms::owner_all);
  }

  // A repository on branch "main" with one commit: a Dockerfile, the file it
  // copies and a nested one.
  void make_repository() {
    const fs::path repo = tmp / "repo";
    fs::create_directories(repo / "src");
    std::ofstream(repo / "Dockerfile") << "FROM busybox\nCOPY app /app\nCMD [\"/app\"]\n";
    std::ofstream(repo / "app") << "#!/bin/sh\necho hello\n";
    std::ofstream(repo / "src" / "main.c") << "int main(void) { return 0; }\n";
    const std::string git = shell_word(real_git_) + " -C " + shell_word(repo.native()) +
                            " -c user.name=road -c user.email=road@example.com -c commit.gpgsign=false ";
    shell(git + "init -q -b main");
    shell(git + "add -A");
    shell(git + "commit -q -m first");
    shell(git + "rev-parse HEAD > " + shell_word((tmp / "head").native()));
    commit_ = read_text(tmp / "head");
    while (!commit_.empty() && (commit_.back() == '\n' || commit_.back() == ' ')) commit_.pop_back();
    ASSERT_EQ(commit_.size(), 40u) << commit_;
  }

  // Where the Project says its source is.
  static std::string repository_url() { return "https://git.example.com/team/app.git"; }
  fs::path git_log() const { return tmp / "git.log"; }

  std::map<std::string, std::string> docker_environment() const {
    const char* path = std::getenv("PATH");
    return {{"CALDERIX_DOCKER_SOCKET", docker.socket_path().native()},
            {"CALDERIX_DOCKER_EXECUTABLE", cli.executable().native()},
            {"CALDERIX_BUILDX_PLUGIN_DIR", cli.plugin_dir().native()},
            {"PATH", (tmp / "bin").native() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  // An initialised node with the Docker backend, served by calderixd.
  ServedNode& serve() {
    node_ = std::make_unique<ServedNode>(tmp / "node", incus, docker_environment(), true);
    std::string why;
    EXPECT_TRUE(node_->start(&why)) << why;
    return *node_;
  }

  fs::path builds_dir() const { return node_->state() / "deployment-builder" / "builds"; }

  // Git runs of the daemon whose first argument is `command`.
  std::vector<std::string> git_runs(const std::string& command) const {
    std::vector<std::string> out;
    for (const auto& line : read_lines(git_log())) {
      if (line.starts_with(command + " ")) out.push_back(line);
    }
    return out;
  }

  std::vector<DockerCliRun> cli_runs(const std::string& subcommand) const {
    std::vector<DockerCliRun> out;
    for (auto& run : cli.runs()) {
      if (run.subcommand() == subcommand) out.push_back(std::move(run));
    }
    return out;
  }

  // Every image in the Engine that carries the build's identity label.
  std::vector<Value> images_of_build(const std::string& build_id) {
    std::vector<Value> out;
    const Value state = docker.state();
    const auto* images = at(&state, "images");
    if (images == nullptr || images->if_array() == nullptr) return out;
    for (const Value& image : *images->if_array()) {
      if (text(at(at(&image, "Config"), "Labels"), "io.calderix.build-id") == build_id) out.push_back(image);
    }
    return out;
  }

  // Polls `target` until its state is `expected`; the last answer.
  HttpAnswer wait_for_state(const std::string& target, const std::string& expected,
                            std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    HttpAnswer answer;
    while (std::chrono::steady_clock::now() < until) {
      answer = node_->get(target);
      if (state_of(answer) == expected) return answer;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << target << " did not reach " << expected << "\n"
                  << answer.describe() << "\n"
                  << node_->child()->describe();
    return answer;
  }

  // Polls an operation until its state is `expected` ("Succeeded",
  // "Failed"); the last answer.
  HttpAnswer wait_for_operation(const std::string& id, const std::string& expected,
                                std::chrono::seconds limit = 120s) {
    const std::string path = "/v1/deployment-operations/" + id;
    const auto until = std::chrono::steady_clock::now() + limit;
    HttpAnswer answer;
    while (std::chrono::steady_clock::now() < until) {
      answer = node_->get(path);
      if (id_of(answer, "state") == expected) return answer;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << path << " did not reach " << expected << "\n"
                  << answer.describe() << "\n"
                  << node_->child()->describe();
    return answer;
  }

  // A Project on the test's repository, following its branch "main".
  std::string project() {
    const auto answer = node_->mutate("POST", "/v1/projects",
                                      R"({"name":"app","source":{"kind":"git","repository_url":")" +
                                          repository_url() + R"(","reference":{"kind":"branch","value":"main"}}})");
    EXPECT_EQ(answer.status, 201) << answer.describe();
    return id_of(answer, "project_id");
  }

  // Accepts a Deployment of `revision`: the answer (202 expected).
  HttpAnswer deploy(const std::string& project_id, const std::string& revision) {
    const auto answer = node_->mutate(
        "POST", "/v1/projects/" + project_id + "/deployments",
        R"({"name":"web","revision":")" + revision +
            R"(","recipe":{"context":".","dockerfile":"Dockerfile"},"config":{"name":"web",)"
            R"("resources":{"cpu_millis":500,"memory_mb":256},"volumes":[],"services":[]}})");
    EXPECT_EQ(answer.status, 202) << answer.describe();
    return answer;
  }

  // The request digest the build of this Deployment must be labelled with,
  // written out independently of the daemon.
  std::string request_digest(const std::string& build_id, const std::string& project_id,
                             const std::string& deployment_id, const std::string& revision) const {
    return platform::crypto::sha256_hex(R"([")" + build_id + R"(",")" + project_id + R"(",")" + deployment_id +
                            R"(",{"source":{"repository_url":")" + repository_url() +
                            R"(","reference":{"Branch":"main"},"provider":"Generic"},"revision":")" + revision +
                            R"(","recipe":{"context":".","dockerfile":"Dockerfile"}}])");
  }

  // Changes the desired state at the resource's current generation; the
  // operation ID.
  std::string set_desired(const std::string& path, const std::string& desired) {
    const auto current = node_->get(path);
    const auto answer = node_->mutate("PUT", path + "/desired-state", R"({"desired_state":")" + desired + R"("})",
                                      {{"if-match", current.header("etag").value_or("")}});
    EXPECT_EQ(answer.status, 202) << answer.describe();
    return id_of(answer, "operation_id");
  }

  // Whether the Engine records the container as running.
  bool running_flag(const std::string& container) {
    const Value found = docker.get("container", container);
    const Value* running = at(at(&found, "State"), "Running");
    return running != nullptr && platform::json::to_json(*running) == "true";
  }

  // The checkout directories left in a build's directory.
  std::vector<std::string> checkouts(const std::string& build_id) const {
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(builds_dir() / build_id, ignored)) {
      if (entry.path().filename().native().starts_with("checkout-")) out.push_back(entry.path().filename());
    }
    return out;
  }

  // Checks that the Deployment's recorded artifact is the one image of its
  // build in the Engine, labelled for its request, that its container runs
  // it, and that the build's receipt published it. The artifact's build ID.
  std::string expect_built_and_running(const HttpAnswer& view, const std::string& project_id,
                                       const std::string& deployment_id) {
    const auto document = view.json();
    if (!document) {
      ADD_FAILURE() << view.describe();
      return "";
    }
    const Value* artifact = member(*document, "artifact");
    const std::string build_id = text(artifact, "build_id");
    const std::string digest = text(artifact, "digest");
    EXPECT_EQ(build_id, text(&*document, "build_id"));
    EXPECT_EQ(text(artifact, "deployment_id"), deployment_id);
    EXPECT_EQ(text(artifact, "project_id"), project_id);
    EXPECT_EQ(text(artifact, "revision"), commit_);
    const std::string request = request_digest(build_id, project_id, deployment_id, commit_);

    const auto images = images_of_build(build_id);
    EXPECT_EQ(images.size(), 1u) << platform::json::to_json(docker.state());
    if (images.empty()) return build_id;
    const Value& image = images.front();
    EXPECT_EQ(text(&image, "Id"), digest);
    const Value* tags = at(&image, "RepoTags");
    const std::string tag = "calderix/build-" + simple(build_id) + ":artifact";
    const auto is_tag = [&](const Value& t) { return t.if_string() != nullptr && *t.if_string() == tag; };
    EXPECT_TRUE(tags != nullptr && tags->if_array() != nullptr && std::ranges::any_of(*tags->if_array(), is_tag))
        << platform::json::to_json(image);
    const Value* labels = at(at(&image, "Config"), "Labels");
    const std::string node_id = text(labels, "io.calderix.node-id");
    EXPECT_EQ(node_id.size(), 36u) << platform::json::to_json(image);
    const std::map<std::string, std::string> expected_labels{
        {"io.calderix.request-sha256", request},   {"io.calderix.project-id", project_id},
        {"io.calderix.deployment-id", deployment_id}, {"io.calderix.build-id", build_id},
        {"org.opencontainers.image.revision", commit_}};
    for (const auto& [key, value] : expected_labels) EXPECT_EQ(text(labels, key), value) << key;

    // The container runs exactly that image and names where it came from.
    const Value container = docker.get("container", "calderix-d" + simple(deployment_id));
    EXPECT_EQ(text(&container, "Image"), digest) << platform::json::to_json(container);
    const Value* container_labels = at(at(&container, "Config"), "Labels");
    const std::map<std::string, std::string> provenance{
        {"io.calderix.node-id", node_id},     {"io.calderix.artifact-digest", digest},
        {"io.calderix.build-id", build_id},   {"io.calderix.deployment-id", deployment_id},
        {"io.calderix.project-id", project_id}, {"org.opencontainers.image.revision", commit_}};
    for (const auto& [key, value] : provenance) EXPECT_EQ(text(container_labels, key), value) << key;

    // The node's builder built it.
    for (const auto& run : cli_runs("build")) {
      const auto args = run.arguments();
      const auto builder = std::ranges::find(args, "--builder");
      EXPECT_TRUE(builder != args.end() && std::next(builder) != args.end() &&
                  *std::next(builder) == "calderix-" + simple(node_id));
    }

    // The receipt published the artifact.
    const auto receipt = platform::json::parse(read_text(builds_dir() / build_id / "receipt.json"));
    EXPECT_TRUE(receipt.has_value()) << read_text(builds_dir() / build_id / "receipt.json");
    if (receipt) {
      const Value* version = member(*receipt, "version");
      EXPECT_TRUE(version != nullptr && platform::json::to_json(*version) == "1") << platform::json::to_json(*receipt);
      EXPECT_EQ(text(&*receipt, "request_sha256"), request);
      const Value* published = member(*receipt, "artifact");
      EXPECT_TRUE(published != nullptr && artifact != nullptr &&
                  platform::json::to_json(*published) == platform::json::to_json(*artifact))
          << platform::json::to_json(*receipt);
    }
    return build_id;
  }

  TempDir tmp;
  IncusStandin incus;
  DockerStandin docker;
  DockerCliStandin cli{docker};
  std::unique_ptr<ServedNode> node_;
  std::string real_git_;
  std::string commit_;
};

TEST_F(BuildRoad, ADeploymentIsBuiltFromItsCommitRunsItsImageAndIsRestartedStoppedAndDeleted) {
  ServedNode& node = serve();
  const std::string p = project();
  const auto created = deploy(p, commit_);
  const std::string d = id_of(created, "deployment_id");
  const std::string path = "/v1/deployments/" + d;

  const auto running = wait_for_state(path, "Running");
  wait_for_operation(id_of(created, "operation_id"), "Succeeded");
  const std::string build_id = expect_built_and_running(running, p, d);
  EXPECT_TRUE(checkouts(build_id).empty());
  const std::string container = "calderix-d" + simple(d);
  EXPECT_TRUE(running_flag(container));

  // The repository was cloned once, from where the Project says; the image
  // was built once, from the checkout without its Git metadata.
  const auto clones = git_runs("clone");
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_NE(clones[0].find(repository_url()), std::string::npos) << clones[0];
  const auto builds = cli_runs("build");
  ASSERT_EQ(builds.size(), 1u);
  const std::vector<std::string> expected_context{"Dockerfile", "app", "src", "src/main.c"};
  EXPECT_EQ(builds[0].context, expected_context);

  // A restart starts the container again from the recorded image: nothing
  // is cloned or built again.
  const Value before = docker.get("container", container);
  const auto current = node.get(path);
  const auto restart =
      node.mutate("POST", path + "/restart", "{}", {{"if-match", current.header("etag").value_or("")}});
  ASSERT_EQ(restart.status, 202) << restart.describe();
  wait_for_operation(id_of(restart, "operation_id"), "Succeeded");
  const Value after = docker.get("container", container);
  EXPECT_NE(text(at(&after, "State"), "StartedAt"), text(at(&before, "State"), "StartedAt"));
  EXPECT_EQ(text(&after, "Image"), text(&before, "Image"));

  // Stopped, then deleted: the container goes, the built image stays.
  wait_for_operation(set_desired(path, "Stopped"), "Succeeded");
  EXPECT_EQ(state_of(node.get(path)), "Stopped");
  EXPECT_FALSE(running_flag(container));
  wait_for_operation(set_desired(path, "Deleted"), "Succeeded");
  EXPECT_EQ(state_of(node.get(path)), "Deleted");
  EXPECT_TRUE(docker.get("container", container).is_null());
  EXPECT_EQ(images_of_build(build_id).size(), 1u);

  EXPECT_EQ(git_runs("clone").size(), 1u);
  EXPECT_EQ(cli_runs("build").size(), 1u);
}

// A revision the repository does not have: git fails on every attempt, the
// worker retries it as a source outage and the store gives up after its
// last attempt. Nothing is built and nothing runs afterwards.
TEST_F(BuildRoad, ARevisionTheRepositoryLacksFailsAsSourceUnavailableAndIsGivenUp) {
  serve();
  const std::string p = project();
  const std::string missing(40, 'e');
  const auto created = deploy(p, missing);
  const std::string d = id_of(created, "deployment_id");
  const std::string path = "/v1/deployments/" + d;

  const auto operation = wait_for_operation(id_of(created, "operation_id"), "Failed", 180s);
  const Value failed_operation = json_of(operation);
  EXPECT_EQ(text(at(&failed_operation, "failure"), "code"), "source_unavailable") << operation.describe();
  const auto view = node_->get(path);
  EXPECT_TRUE(state_of(view).starts_with("Failed")) << view.describe();
  const Value failed = json_of(view);
  EXPECT_EQ(text(at(&failed, "failure"), "code"), "source_unavailable") << view.describe();
  const std::string build_id = id_of(view, "build_id");

  // One clone per attempt, eight attempts; never a builder step, never an
  // image, and no checkout left behind.
  EXPECT_EQ(git_runs("clone").size(), 8u) << read_text(git_log());
  EXPECT_TRUE(cli.runs().empty());
  EXPECT_TRUE(images_of_build(build_id).empty());
  EXPECT_TRUE(checkouts(build_id).empty());
  const auto receipt = platform::json::parse(read_text(builds_dir() / build_id / "receipt.json"));
  ASSERT_TRUE(receipt.has_value());
  const Value* reserved = member(*receipt, "artifact");
  EXPECT_TRUE(reserved != nullptr && reserved->is_null()) << platform::json::to_json(*receipt);

  // Given up: nothing more runs.
  const std::size_t git_lines = read_lines(git_log()).size();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(read_lines(git_log()).size(), git_lines);
  EXPECT_TRUE(cli.runs().empty());
  EXPECT_TRUE(state_of(node_->get(path)).starts_with("Failed"));
}

// The daemon is killed while its image build runs. What becomes of the
// docker CLI child it leaves behind decides what the restarted daemon finds:
// killed with it (as a service manager kills the daemon's whole group), the
// build directory holds a reservation and no image, so the build runs again;
// left to finish, the image is loaded under the build's tag, so the next
// attempt adopts it without building. Either way one image of the build
// exists and the Deployment runs it.
TEST_F(BuildRoad, ADaemonKilledInTheMiddleOfABuildFinishesItAfterARestart) {
  struct Case {
    const char* name;
    bool kill_leftover;  // else it is left to load its image
    int delay_seconds;   // of the interrupted image build
    std::size_t builds;  // image builds run in all
  };
  const Case cases[] = {
      {"leftover build killed with the daemon", true, 60, 2},
      {"leftover build loads its image", false, 2, 1},
  };
  ServedNode& node = serve();
  const std::string p = project();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli.clear();
    std::ofstream(git_log(), std::ios::trunc).close();
    cli.set_mode("build", R"({"delay":)" + std::to_string(c.delay_seconds) + "}");
    const auto created = deploy(p, commit_);
    const std::string d = id_of(created, "deployment_id");
    const std::string path = "/v1/deployments/" + d;
    const std::string build_id = id_of(node.get(path), "build_id");
    const std::string tag = "calderix/build-" + simple(build_id) + ":artifact";

    const auto until = std::chrono::steady_clock::now() + 120s;
    while (cli_runs("build").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const auto started = cli_runs("build");
    ASSERT_EQ(started.size(), 1u) << node.child()->describe();
    node.kill();

    if (!c.kill_leftover) {
      const auto loaded_by = std::chrono::steady_clock::now() + 60s;
      while (docker.get("image", tag).is_null() && std::chrono::steady_clock::now() < loaded_by) {
        std::this_thread::sleep_for(50ms);
      }
      ASSERT_FALSE(docker.get("image", tag).is_null());
    }
    EXPECT_EQ(images_of_build(build_id).size(), c.kill_leftover ? 0u : 1u);

    // The daemon comes back while a leftover still runs: nothing of the
    // daemon's own (its API socket above all) lives on in it.
    cli.set_mode("build", "{}");
    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    // The run is the leader of its own process group.
    if (c.kill_leftover) {
      ASSERT_EQ(::kill(-started[0].pid, SIGKILL), 0);
    }
    const auto running = wait_for_state(path, "Running");
    EXPECT_EQ(expect_built_and_running(running, p, d), build_id);
    EXPECT_EQ(cli_runs("build").size(), c.builds);
    EXPECT_EQ(git_runs("clone").size(), c.builds);
  }
}

}  // namespace
}  // namespace calderix::testing

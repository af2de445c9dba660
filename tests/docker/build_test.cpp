// The BuildKit builder against a real local git repository, the stand-in
// Engine and the stand-in docker CLI: what the first build runs and records,
// how a repeated build replays or adopts instead of building again, what it
// refuses, and how every failure reaches the Deployment worker.
#include "docker/builder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "core/deployment.hpp"
#include "platform/json.hpp"
#include "docker/backends.hpp"
#include "docker/deployment_request.hpp"
#include "docker/objects.hpp"
#include "support/async.hpp"
#include "support/docker_cli_standin.hpp"
#include "support/docker_standin.hpp"
#include "support/expected.hpp"
#include "support/temp_dir.hpp"

namespace calderix::docker::build {
namespace {

using testing::error_of;

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;
using runtime::BuildRequest;
using runtime::DeploymentResult;
using ErrorKind = runtime::DeploymentRuntimeError::Kind;
using testing::DockerStandin;

// --- Small host helpers ---

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Runs a shell command; its standard output. Throws when it fails.
std::string shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen: " + command);
  std::string out;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Entries of a directory whose names start with `prefix`.
std::vector<std::string> entries(const fs::path& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// A process that holds the builder lock of a state directory until it is
// stopped: flock(1) in a process group of its own.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock_file) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(ready[1], 1);
      ::close(ready[0]);
      ::execlp("flock", "flock", "--close", "-x", lock_file.c_str(), "sh", "-c", "echo held; exec sleep 3600",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char buffer[8] = {};
    const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
    ::close(ready[0]);
    if (got <= 0) throw std::runtime_error("flock did not take the lock");
  }
  ~LockHolder() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

// --- Outcomes in one line ---

const DockerError* docker_error(const runtime::DeploymentRuntimeError& error) {
  return dynamic_cast<const DockerError*>(error.source().get());
}

// "ok", "ownership", "invalid <label>" or "failed <stage> <kind>: <message>";
// the identities a failure must carry are checked on the way.
std::string outcome(const DeploymentResult<core::BuildArtifact>& result, const BuildRequest& request) {
  if (result) return "ok";
  const auto& e = result.error();
  switch (e.kind()) {
    case ErrorKind::InvalidRequest: return "invalid " + std::string(e.label());
    case ErrorKind::OwnershipConflict:
      EXPECT_EQ(e.deployment_id(), request.deployment_id);
      return "ownership";
    case ErrorKind::OperationFailed: {
      EXPECT_EQ(e.deployment_id(), request.deployment_id);
      EXPECT_EQ(e.revision(), request.spec.revision.text());
      EXPECT_EQ(e.build_id(), std::optional(request.build_id));
      const auto* docker = docker_error(e);
      return "failed " + std::to_string(e.stage()) + " " + std::string(core::failure_code(e.failure_kind())) + ": " +
             (docker != nullptr ? docker->message() : "no DockerError");
    }
    default: return "unexpected error kind";
  }
}

// --- The fixture ---

const std::string other_revision = "89abcdef0123456789abcdef0123456789abcdef";

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A repository with one commit on "main".
    fs::create_directories(repo / "app");
    write_file(repo / "Dockerfile", "FROM scratch\nCOPY app /app\n", 0644);
    write_file(repo / "app" / "main.txt", "hello\n", 0644);
    const std::string git = "git -C " + quoted(repo) + " -c user.name=builder -c user.email=builder@example.com ";
    shell("git init -q -b main " + quoted(repo));
    shell(git + "add -A");
    shell(git + "commit -q -m first");
    revision = trimmed(shell(git + "rev-parse HEAD"));

    fs::create_directories(plugins);
    write_file(plugins / "docker-buildx", "#!/bin/sh\nexit 0\n", 0755);
    // A docker CLI that only records that it ran; the tests that build
    // replace it with the stand-in CLI.
    write_file(refusing_cli, "#!/bin/sh\necho \"$@\" >> " + quoted(cli_runs) + "\nexit 99\n", 0755);

    config.socket = engine.socket_path().native();
    config.state_dir = state.native();
    config.node_id = *platform::Uuid::parse(docker::test::node_text);
    config.docker_executable = refusing_cli.native();
    config.buildx_plugin_dir = plugins.native();
    config.memory_mb = 512;
    config.cpu_millis = 1000;
    config.timeout_seconds = 30;
    config.context_limit_bytes = 1 << 20;

    // Safety nets only: a loaded machine may take seconds to start the
    // stand-in CLI; the deadline cases set their own short limits.
    timing.engine_request = 60s;
    timing.git_command = 60s;
    timing.buildx_version = 60s;
    timing.builder_create = 60s;
    timing.builder_bootstrap = 60s;
    timing.image_pull = 60s;
    timing.overall_margin = 30s;
  }

  BuildRequest request() const {
    core::GitSource source{repo.native(), core::GitReference::branch("main"), {}};
    core::BuildSpec spec{std::move(source), *core::GitRevision::create(revision), core::BuildRecipe{".", "Dockerfile"}};
    return BuildRequest{docker::test::id<core::BuildId>(docker::test::build_text),
                        docker::test::id<core::DeploymentId>(docker::test::deployment_text),
                        docker::test::id<core::ProjectId>(docker::test::project_text), std::move(spec)};
  }

  std::expected<std::shared_ptr<BuildKitBuilder>, DockerError> create() {
    return testing::run_task(BuildKitBuilder::create(config, timing));
  }

  std::shared_ptr<BuildKitBuilder> builder() {
    auto made = create();
    if (!made) throw std::runtime_error(made.error().message());
    return *made;
  }

  DeploymentResult<core::BuildArtifact> build(const BuildRequest& req) {
    auto made = builder();
    return testing::run_task(made->build(req));
  }

  fs::path build_dir(const BuildRequest& req) const { return state / "builds" / req.build_id.to_string(); }
  fs::path receipt_path(const BuildRequest& req) const { return build_dir(req) / "receipt.json"; }

  void write_receipt(const BuildRequest& req, const Receipt& receipt) {
    ASSERT_TRUE(create());
    ASSERT_TRUE(files::directory(build_dir(req)));
    ASSERT_TRUE(files::write(receipt_path(req), receipt, true));
  }

  std::string digest_of(const BuildRequest& req) const { return request_hash(req).value(); }

  // An image carrying the six labels of `req` (`labels_of` may differ), under
  // the build tag; its Id.
  std::string add_tagged_image(const BuildRequest& req, const BuildRequest& labels_of) {
    auto made = builder();
    std::string labels;
    for (const auto& [key, value] : made->labels(labels_of, digest_of(labels_of))) {
      labels += (labels.empty() ? "" : ",") + json::to_json(key) + ":" + json::to_json(value);
    }
    return engine.add_image(R"({"RepoTags":[")" + build_tag(req.build_id) + R"("],"Labels":{)" + labels +
                            R"(,"maintainer":"someone"}})");
  }

  core::BuildArtifact artifact_of(const BuildRequest& req, const std::string& id) const {
    return core::BuildArtifact{req.build_id, req.deployment_id, req.project_id, req.spec.revision,
                               *core::ArtifactDigest::create(id)};
  }

  testing::TempDir root;
  DockerStandin engine;
  fs::path repo = root / "repo";
  fs::path plugins = root / "plugins";
  fs::path refusing_cli = root / "refusing-docker";
  fs::path cli_runs = root / "cli-runs";
  // Its parent does not exist yet: the first builder creates it.
  fs::path state = root / "node" / "deployment-builder";
  std::string revision;
  BuilderConfig config;
  BuilderTiming timing;
};

// --- Names and the request digest ---

TEST(BuildNames, TagBuilderNameAndRequestDigest) {
  const auto build = docker::test::id<core::BuildId>(docker::test::build_text);
  EXPECT_EQ(build_tag(build), "calderix/build-b0000000000040008000000000000002:artifact");
  BuilderConfig config;
  config.node_id = *platform::Uuid::parse(docker::test::node_text);
  EXPECT_EQ(builder_name(config), "calderix-0b6c7ce26a3e4c199a351b3e50f1d0aa");

  // Texts JSON has to escape, a slash and characters beyond ASCII: the digest
  // is that of exactly this compact text.
  core::GitSource source{"https://h\u00e9st/a\"b\\c\td\x01", core::GitReference::tag("v1"),
                         core::GitProvider{core::GitProvider::Kind::Other, "forge"}};
  core::BuildSpec spec{source, *core::GitRevision::create(docker::test::revision_text),
                       core::BuildRecipe{"web/src", "web/Dockerfile"}};
  const BuildRequest request{build, docker::test::id<core::DeploymentId>(docker::test::deployment_text),
                             docker::test::id<core::ProjectId>(docker::test::project_text), spec};
  const std::string text =
      R"(["b0000000-0000-4000-8000-000000000002","11111111-2222-4333-8444-555555555555",)"
      R"("d0000000-0000-4000-8000-000000000001",{"source":{"repository_url":"https://h)"
      "\u00e9"
      R"(st/a\"b\\c\td\u0001","reference":{"Tag":"v1"},"provider":{"Other":"forge"}},)"
      R"("revision":"0123456789abcdef0123456789abcdef01234567",)"
      R"("recipe":{"context":"web/src","dockerfile":"web/Dockerfile"}}])";
  EXPECT_EQ(request_hash(request).value(), platform::crypto::sha256_hex(text));

  BuildRequest invalid = request;
  invalid.spec.source.repository_url = "\xff";
  ASSERT_FALSE(request_hash(invalid));
  EXPECT_EQ(error_of(request_hash(invalid)).message(), "invalid bounded response during request digest");
}

// --- Creation ---

TEST_F(BuildTest, CreationPreparesTheStateDirectoryAndFreezesIt) {
  ASSERT_TRUE(create());
  for (const fs::path& dir : {state.parent_path(), state, state / "docker", state / "builds"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  const auto profile = files::read<Profile>(state / "profile.json").value();
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, (Profile{1, hash(config).value(), std::nullopt, std::nullopt}));
  EXPECT_EQ(files::read<json::Value>(state / "docker" / "config.json").value(),
            json::parse(R"({"cliPluginsExtraDirs":[")" + plugins.native() + R"("]})").value());
  const std::string profile_text = read_file(state / "profile.json");
  const std::string cli_text = read_file(state / "docker" / "config.json");

  // The same configuration again changes nothing; another one is refused and
  // leaves the files as they are.
  ASSERT_TRUE(create());
  fs::create_directories(root / "other-plugins");
  write_file(root / "other-plugins" / "docker-buildx", "", 0755);
  struct Case {
    const char* name;
    std::function<void(BuilderConfig&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another plugin directory", [&](BuilderConfig& c) { c.buildx_plugin_dir = (root / "other-plugins").native(); },
       "owned Docker resource/request conflicts: frozen builder config"},
      {"one MiB more for the worker", [](BuilderConfig& c) { c.memory_mb += 1; },
       "owned Docker resource/request conflicts: frozen builder config"},
      {"another build timeout", [](BuilderConfig& c) { c.timeout_seconds += 1; },
       "owned Docker resource/request conflicts: frozen builder config"},
  };
  const BuilderConfig original = config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = original;
    c.change(config);
    auto made = create();
    EXPECT_EQ(made ? "ok" : made.error().message(), c.expected);
    EXPECT_EQ(read_file(state / "profile.json"), profile_text);
    EXPECT_EQ(read_file(state / "docker" / "config.json"), cli_text);
  }
  config = original;

  // The docker CLI configuration is compared as a JSON value.
  write_file(state / "docker" / "config.json", "{ \"cliPluginsExtraDirs\" :\n [ \"" + plugins.native() + "\" ] }\n",
             0600);
  EXPECT_TRUE(create());
  write_file(state / "docker" / "config.json",
             R"({"cliPluginsExtraDirs":[")" + plugins.native() + R"("],"credsStore":"desktop"})", 0600);
  auto made = create();
  EXPECT_EQ(made ? "ok" : made.error().message(), "owned Docker resource/request conflicts: private Docker config");
}

TEST_F(BuildTest, CreationRefusesHostsItCannotBuildOn) {
  write_file(root / "not-executable", "#!/bin/sh\n", 0644);
  fs::create_directories(root / "plugin-without-x");
  write_file(root / "plugin-without-x" / "docker-buildx", "", 0600);
  fs::create_directories(root / "no-plugin");
  struct Case {
    const char* name;
    std::function<void(BuilderConfig&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a configuration out of bounds", [](BuilderConfig& c) { c.memory_mb = 255; },
       "invalid Docker builder configuration: IDs, absolute paths or bounded builder limits"},
      {"the root as state directory", [](BuilderConfig& c) { c.state_dir = "/"; },
       "invalid Docker builder configuration: state parent"},
      {"a docker CLI without execute permission",
       [&](BuilderConfig& c) { c.docker_executable = (root / "not-executable").native(); },
       "invalid Docker builder configuration: Docker/Buildx executables"},
      {"a directory as docker CLI", [&](BuilderConfig& c) { c.docker_executable = root.path().native(); },
       "invalid Docker builder configuration: Docker/Buildx executables"},
      {"no docker CLI", [&](BuilderConfig& c) { c.docker_executable = (root / "absent").native(); },
       "builder file operation failed"},
      {"no buildx plugin", [&](BuilderConfig& c) { c.buildx_plugin_dir = (root / "no-plugin").native(); },
       "invalid Docker builder configuration: Docker/Buildx executables"},
      {"a buildx plugin without execute permission",
       [&](BuilderConfig& c) { c.buildx_plugin_dir = (root / "plugin-without-x").native(); }, "ok"},
  };
  const BuilderConfig original = config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = original;
    c.change(config);
    auto made = create();
    EXPECT_EQ(made ? "ok" : made.error().message(), c.expected);
  }
}

// The serving node's backends hand out this builder for a usable
// configuration and pass the refusal of an unusable one on.
TEST_F(BuildTest, TheNodesBackendsHandOutTheBuilder) {
  EngineBackends backends;
  auto made = testing::run_task(backends.builder(config));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(dynamic_cast<BuildKitBuilder*>(made->get()), nullptr);
  EXPECT_TRUE(fs::exists(state / "profile.json"));

  config.memory_mb += 1;
  auto refused = testing::run_task(backends.builder(config));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "owned Docker resource/request conflicts: frozen builder config");
}

// --- Labels, lookup and verification of an image ---

TEST_F(BuildTest, AnImageIsTheArtifactOnlyWithTheSixLabelsAndAWellFormedId) {
  const auto made = builder();
  const BuildRequest req = request();
  const std::string digest = digest_of(req);
  const Labels labels = made->labels(req, digest);
  EXPECT_EQ(labels, (Labels{{"io.calderix.node-id", docker::test::node_text},
                            {"io.calderix.request-sha256", digest},
                            {"io.calderix.project-id", docker::test::project_text},
                            {"io.calderix.deployment-id", docker::test::deployment_text},
                            {"io.calderix.build-id", docker::test::build_text},
                            {"org.opencontainers.image.revision", revision}}));

  const std::string id = "sha256:" + std::string(64, 'a');
  auto image = [&](const std::function<void(json::Object& config, json::Object& labels, json::Value& id)>& change) {
    json::Object label_members;
    for (const auto& [key, value] : labels) label_members.push_back({key, value});
    for (int i = 0; i < 12; ++i) label_members.push_back({"extra." + std::to_string(i), "x"});
    json::Object config_members;
    json::Value id_value = id;
    change(config_members, label_members, id_value);
    config_members.push_back({"Labels", label_members});
    json::Object top{{"Config", config_members}};
    if (!id_value.is_null()) top.push_back({"Id", id_value});
    return json::Value(top);
  };
  auto set = [](json::Object& object, const std::string& key, json::Value value) {
    for (auto& m : object) {
      if (m.key == key) m.value = std::move(value);
    }
  };
  struct Case {
    const char* name;
    json::Value image;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the six labels and a dozen others", image([](auto&, auto&, auto&) {}), "ok"},
      {"the digest of another request",
       image([&](auto&, auto& l, auto&) { set(l, "io.calderix.request-sha256", std::string(64, 'f')); }),
       "owned Docker resource/request conflicts: artifact provenance"},
      {"the revision in upper case",
       image([&](auto&, auto& l, auto&) { set(l, "org.opencontainers.image.revision", upper(revision)); }),
       "owned Docker resource/request conflicts: artifact provenance"},
      {"no build id label", image([](auto&, auto& l, auto&) {
         std::erase_if(l, [](const json::Member& m) { return m.key == "io.calderix.build-id"; });
       }),
       "owned Docker resource/request conflicts: artifact provenance"},
      {"an empty label map", image([](auto&, auto& l, auto&) { l.clear(); }),
       "owned Docker resource/request conflicts: artifact provenance"},
      {"no labels", json::parse(R"({"Id":")" + id + R"(","Config":{"Labels":null}})").value(),
       "owned Docker resource/request conflicts: artifact labels"},
      {"no configuration", json::parse(R"({"Id":")" + id + R"("})").value(),
       "owned Docker resource/request conflicts: artifact labels"},
      {"an Id of 63 digits", image([](auto&, auto&, auto& i) { i = "sha256:" + std::string(63, 'a'); }),
       "invalid bounded response during image ID"},
      {"an Id in upper case", image([](auto&, auto&, auto& i) { i = "sha256:" + std::string(64, 'A'); }),
       "invalid bounded response during image ID"},
      {"an Id of another algorithm", image([](auto&, auto&, auto& i) { i = "sha512:" + std::string(64, 'a'); }),
       "invalid bounded response during image ID"},
      {"no Id", image([](auto&, auto&, auto& i) { i = nullptr; }), "invalid bounded response during image ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = made->artifact(req, digest, c.image);
    EXPECT_EQ(verified ? "ok" : verified.error().message(), c.expected);
    if (verified) {
      EXPECT_EQ(*verified, artifact_of(req, id));
    }
  }
}

TEST_F(BuildTest, ImageLookupTellsAbsenceFromFailure) {
  const auto made = builder();
  const std::string id = engine.add_image(R"({"RepoTags":["app:1"]})");
  auto found = testing::run_task(made->image("app:1"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(json::to_json(*member(**found, "Id")), json::to_json(json::Value(id)));
  auto absent = testing::run_task(made->image("app:2"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Another socket is another configuration: a state directory of its own.
  config.socket = (root / "no-engine.sock").native();
  config.state_dir = (root / "other-state").native();
  auto unreachable = testing::run_task(builder()->image("app:1"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Docker operation image inspect failed");
}

// --- Receipts: conflicts, adoption, replay ---

TEST_F(BuildTest, AReceiptBindsTheBuildIdToItsFirstRequest) {
  const BuildRequest first = request();
  const std::string digest = digest_of(first);
  struct Case {
    const char* name;
    std::function<void(BuildRequest&)> change;
    std::optional<Receipt> receipt;  // none: reserved for the first request
  };
  BuildRequest published_request = first;
  const std::vector<Case> cases = {
      {"another revision", [](BuildRequest& r) { r.spec.revision = *core::GitRevision::create(other_revision); },
       std::nullopt},
      {"another recipe", [](BuildRequest& r) { r.spec.recipe.dockerfile = "docker/Dockerfile"; }, std::nullopt},
      {"another Deployment",
       [](BuildRequest& r) { r.deployment_id = core::DeploymentId::generate(); },
       std::nullopt},
      {"another branch, after publication", [](BuildRequest& r) { r.spec.source.reference = core::GitReference::branch("dev"); },
       Receipt{1, digest, artifact_of(first, "sha256:" + std::string(64, 'c'))}},
      {"the same request, receipt version 2", [](BuildRequest&) {}, Receipt{2, digest, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(build_dir(first));
    write_receipt(first, c.receipt.value_or(Receipt{1, digest, std::nullopt}));
    const std::string before = read_file(receipt_path(first));
    BuildRequest again = first;
    c.change(again);
    const auto result = build(again);
    EXPECT_EQ(outcome(result, again), "ownership");
    EXPECT_EQ(read_file(receipt_path(first)), before);
  }
  EXPECT_EQ(read_file(cli_runs), "<missing>");
  EXPECT_TRUE(entries(build_dir(first), "checkout-").empty());
}

TEST_F(BuildTest, AnImageLoadedByAnEarlierAttemptIsAdoptedAndThenReplayed) {
  const BuildRequest req = request();
  write_receipt(req, Receipt{1, digest_of(req), std::nullopt});
  const std::string id = add_tagged_image(req, req);
  // Neither git nor the docker CLI may run: the repository is gone and the
  // CLI only records that it ran.
  fs::remove_all(repo);
  engine.clear_log();

  const auto adopted = build(req);
  ASSERT_EQ(outcome(adopted, req), "ok");
  EXPECT_EQ(*adopted, artifact_of(req, id));
  EXPECT_EQ(testing::docker_request_lines(engine.requests()),
            std::vector<std::string>{"GET /images/" + build_tag(req.build_id) + "/json"});
  const auto receipt = files::read<Receipt>(receipt_path(req)).value();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, (Receipt{1, digest_of(req), artifact_of(req, id)}));
  const std::string published = read_file(receipt_path(req));

  // A repeated build replays the receipt: one image read by ID, nothing
  // written.
  engine.clear_log();
  const auto replayed = build(req);
  ASSERT_EQ(outcome(replayed, req), "ok");
  EXPECT_EQ(*replayed, *adopted);
  EXPECT_EQ(testing::docker_request_lines(engine.requests()), std::vector<std::string>{"GET /images/" + id + "/json"});
  EXPECT_EQ(read_file(receipt_path(req)), published);
  EXPECT_EQ(read_file(cli_runs), "<missing>");
  EXPECT_TRUE(entries(build_dir(req), "checkout-").empty());
}

TEST_F(BuildTest, AnImageThatIsNotTheRequestsIsNeverAdoptedNorReplayed) {
  const BuildRequest req = request();
  BuildRequest other = req;
  other.spec.recipe.context = "app";
  const std::string digest = digest_of(req);

  // A reserved build whose tag names an image of another request.
  write_receipt(req, Receipt{1, digest, std::nullopt});
  const std::string foreign = add_tagged_image(req, other);
  const std::string reserved = read_file(receipt_path(req));
  EXPECT_EQ(outcome(build(req), req), "ownership");
  EXPECT_EQ(read_file(receipt_path(req)), reserved);
  EXPECT_FALSE(engine.get("image", foreign).is_null());

  // A published build whose image was removed.
  fs::remove_all(build_dir(req));
  write_receipt(req, Receipt{1, digest, artifact_of(req, "sha256:" + std::string(64, 'b'))});
  const std::string published = read_file(receipt_path(req));
  EXPECT_EQ(outcome(build(req), req), "failed 2 buildrejected: previously published build artifact is missing");
  EXPECT_EQ(read_file(receipt_path(req)), published);

  // A published build whose image now carries another request's labels.
  fs::remove_all(build_dir(req));
  write_receipt(req, Receipt{1, digest, artifact_of(req, foreign)});
  EXPECT_EQ(outcome(build(req), req), "ownership");
  EXPECT_EQ(read_file(cli_runs), "<missing>");
}

// --- What stops a build before it starts ---

TEST_F(BuildTest, ABuildWhileAnotherHoldsTheLockIsBusyAtOnce) {
  ASSERT_TRUE(create());
  const auto made = builder();
  const BuildRequest req = request();
  LockHolder holder(state / "builder.lock");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(testing::run_task(made->build(req)), req),
            "failed 2 backendunavailable: builder is already busy");
  // Not after a wait for the lock, which the holder keeps for an hour: a
  // build that waited would meet its overall deadline of a minute first.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_FALSE(fs::exists(build_dir(req)));
  auto again = create();
  EXPECT_EQ(again ? "ok" : again.error().message(), "builder is already busy");
}

TEST_F(BuildTest, AnInvalidRequestTouchesNothing) {
  const auto made = builder();
  engine.clear_log();
  BuildRequest req = request();
  req.project_id = core::ProjectId{};
  EXPECT_EQ(outcome(testing::run_task(made->build(req)), req), "invalid Project ID");
  req = request();
  req.spec.recipe.dockerfile = "../Dockerfile";
  EXPECT_EQ(outcome(testing::run_task(made->build(req)), req), "invalid repository-relative build paths");
  EXPECT_TRUE(entries(state / "builds").empty());
  EXPECT_TRUE(engine.requests().empty());
}

// --- Failures before the image build ---

TEST_F(BuildTest, SourceAndContextFailuresAreReportedWithTheirKind) {
  struct Case {
    const char* name;
    std::function<void(BuildRequest&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a repository that is not there",
       [&](BuildRequest& r) { r.spec.source.repository_url = (root / "nowhere").native(); },
       "failed 2 sourceunavailable: source checkout failed"},
      {"a revision the repository lacks",
       [](BuildRequest& r) { r.spec.revision = *core::GitRevision::create(other_revision); },
       "failed 2 sourceunavailable: source checkout failed"},
      {"a Dockerfile the checkout lacks", [](BuildRequest& r) { r.spec.recipe.dockerfile = "missing/Dockerfile"; },
       "failed 2 buildrejected: build context exceeds its budget or escapes the captured checkout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildRequest req = request();
    req.build_id = core::BuildId::generate();
    c.change(req);
    // The checkout of an attempt that died with an earlier daemon.
    ASSERT_TRUE(create());
    ASSERT_TRUE(files::directory(build_dir(req)));
    fs::create_directory(build_dir(req) / "checkout-k1lled");
    std::ofstream(build_dir(req) / "checkout-k1lled" / "Dockerfile") << "FROM scratch\n";
    EXPECT_EQ(outcome(build(req), req), c.expected);
    // The reservation stays; neither checkout does.
    EXPECT_EQ(entries(build_dir(req)), std::vector<std::string>{"receipt.json"});
  }
  EXPECT_EQ(read_file(cli_runs), "<missing>");
}

// --- Builds through the stand-in docker CLI ---

class CliBuildTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    config.docker_executable = cli.executable().native();
    config.buildx_plugin_dir = cli.plugin_dir().native();
  }

  // A request of its own build id.
  BuildRequest fresh_request() const {
    BuildRequest req = request();
    req.build_id = core::BuildId::generate();
    return req;
  }

  std::string image_id_under(const std::string& tag) {
    const json::Value image = engine.get("image", tag);
    const auto* id = member(image, "Id");
    return id != nullptr && id->is_string() ? *id->if_string() : "<none>";
  }

  testing::DockerCliStandin cli{engine};
};

TEST_F(CliBuildTest, TheFirstBuildPreparesTheBuilderAndBuildsAndTheSecondReplays) {
  const BuildRequest req = request();
  const auto built = build(req);
  ASSERT_EQ(outcome(built, req), "ok");

  // The BuildKit image was pulled and pinned.
  const auto requests = engine.requests();
  const auto pull = std::find_if(requests.begin(), requests.end(), [](const testing::DockerRequest& r) {
    return r.method == "POST" && r.path.ends_with("/images/create");
  });
  ASSERT_NE(pull, requests.end());
  EXPECT_EQ(pull->params, json::parse(R"({"fromImage":"moby/buildkit","tag":"v0.34.0"})").value());
  const auto profile = files::read<Profile>(state / "profile.json").value().value();
  ASSERT_TRUE(profile.image_ref && profile.image_id);
  EXPECT_TRUE(profile.image_ref->starts_with("moby/buildkit@sha256:")) << *profile.image_ref;
  EXPECT_EQ(image_id_under("moby/buildkit:v0.34.0"), *profile.image_id);

  // The docker CLI: buildx version, create, bootstrap and the image build,
  // each with the private configuration and the node's Engine first and an
  // environment of PATH and LANG only.
  const auto runs = cli.runs();
  ASSERT_EQ(cli.subcommands(), (std::vector<std::string>{"version", "create", "inspect", "build"}));
  for (const auto& run : runs) {
    ASSERT_GE(run.argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(run.argv.begin(), run.argv.begin() + 4),
              (std::vector<std::string>{"--config", (state / "docker").native(), "--host",
                                        "unix://" + engine.socket_path().native()}));
    std::vector<std::string> names;
    for (const auto& [name, value] : run.environment) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"LANG", "PATH"}));
  }
  const std::string name = builder_name(config);
  EXPECT_EQ(runs[1].arguments(),
            (std::vector<std::string>{"buildx", "create", "--name", name, "--node", name + "0", "--driver",
                                      "docker-container", "--driver-opt", "image=" + *profile.image_ref,
                                      "--driver-opt", "memory=536870912", "--driver-opt", "memory-swap=536870912",
                                      "--driver-opt", "cpu-period=100000", "--driver-opt", "cpu-quota=100000",
                                      "--driver-opt", "env.CALDERIX_NODE_ID=" + docker::test::node_text,
                                      "unix://" + engine.socket_path().native()}));
  EXPECT_EQ(runs[2].arguments(), (std::vector<std::string>{"buildx", "inspect", "--bootstrap", name}));

  // The image build: its fixed arguments in order, the six labels in any
  // order, the context last; the context holds the checkout without ".git".
  const auto arguments = runs[3].arguments();
  ASSERT_EQ(arguments.size(), 13u + 12u + 1u);
  const fs::path checkout = fs::path(arguments[10]).parent_path();
  EXPECT_EQ(checkout.parent_path(), build_dir(req));
  EXPECT_TRUE(checkout.filename().native().starts_with("checkout-")) << checkout;
  EXPECT_EQ(checkout.filename().native().size(), std::string("checkout-XXXXXX").size());
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 13),
            (std::vector<std::string>{"buildx", "build", "--builder", name, "--load", "--progress=quiet",
                                      "--provenance=false", "--tag", build_tag(req.build_id), "--iidfile",
                                      (checkout / "image-id").native(), "--file",
                                      (checkout / "source" / "Dockerfile").native()}));
  Labels passed;
  for (std::size_t i = 13; i + 1 < arguments.size(); i += 2) {
    EXPECT_EQ(arguments[i], "--label");
    const auto equals = arguments[i + 1].find('=');
    passed.emplace(arguments[i + 1].substr(0, equals), arguments[i + 1].substr(equals + 1));
  }
  EXPECT_EQ(passed, builder()->labels(req, digest_of(req)));
  EXPECT_EQ(arguments.back(), (checkout / "source").native());
  EXPECT_EQ(runs[3].context, (std::vector<std::string>{"Dockerfile", "app", "app/main.txt"}));
  EXPECT_FALSE(fs::exists(checkout));

  // The artifact is the image under the build tag, with its six labels.
  const std::string id = image_id_under(build_tag(req.build_id));
  EXPECT_EQ(*built, artifact_of(req, id));
  const json::Value image = engine.get("image", id);
  for (const auto& [key, value] : passed) EXPECT_TRUE(has_label(member(image, {"Config", "Labels"}), key, value)) << key;
  EXPECT_EQ(files::read<Receipt>(receipt_path(req)).value(), std::optional(Receipt{1, digest_of(req), *built}));
  const std::string published = read_file(receipt_path(req));

  // The same request again: no git (the repository is gone), no docker CLI,
  // one image read, the receipt untouched.
  fs::remove_all(repo);
  cli.clear();
  engine.clear_log();
  const auto replayed = build(req);
  ASSERT_EQ(outcome(replayed, req), "ok");
  EXPECT_EQ(*replayed, *built);
  EXPECT_TRUE(cli.runs().empty());
  EXPECT_EQ(testing::docker_request_lines(engine.requests()), std::vector<std::string>{"GET /images/" + id + "/json"});
  EXPECT_EQ(read_file(receipt_path(req)), published);
}

// The build's git is given the URL the location names as the URL parser
// reads it, written out again, not the stored text: git itself takes
// "FILE://localhost/..." for a transport named "FILE" and finds none.
TEST_F(CliBuildTest, TheSourceIsCapturedFromTheUrlTheLocationNames) {
  BuildRequest req = fresh_request();
  req.spec.source.repository_url = "FILE://localhost" + repo.native();
  const auto built = build(req);
  ASSERT_EQ(outcome(built, req), "ok");
  // The request and its receipt keep the location as stored.
  EXPECT_EQ(files::read<Receipt>(receipt_path(req)).value(), std::optional(Receipt{1, digest_of(req), *built}));
}

// How the image build and the verification of what it loaded fail, and what
// the next attempt of the same build makes of what was left behind: a
// loaded image is adopted, otherwise the build runs again.
TEST_F(CliBuildTest, ImageBuildOutcomes) {
  const std::string other_id = "sha256:" + std::string(64, 'd');
  struct Case {
    const char* name;
    std::string rule;
    std::string expected;
    bool retry_adopts;
  };
  const std::vector<Case> cases = {
      {"buildx fails", R"({"exit":1})", "failed 2 buildrejected: builder image build process failed (exit Some(1))",
       false},
      {"buildx killed by a signal", R"({"signal":9})",
       "failed 2 buildrejected: builder image build process failed (exit None)", false},
      {"nothing loaded", R"({"load":false})", "failed 2 buildrejected: invalid bounded response during loaded image",
       false},
      {"an image ID file with a line break", R"({"iid":"{id}\n"})", "ok", false},
      {"an image ID file of 257 bytes", R"({"iid":"{id})" + std::string(186, ' ') + R"("})",
       "failed 2 buildrejected: invalid bounded response during build image ID", true},
      {"an image ID file naming another image", R"({"iid":")" + other_id + R"("})",
       "failed 2 buildrejected: invalid bounded response during build image ID", true},
      {"an image with another request's build label", R"({"labels":{"io.calderix.build-id":"other"}})", "ownership",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BuildRequest req = fresh_request();
    cli.fail_next("build", c.rule);
    EXPECT_EQ(outcome(build(req), req), c.expected);
    EXPECT_EQ(entries(build_dir(req)), std::vector<std::string>{"receipt.json"});
    if (c.expected == "ok") continue;
    EXPECT_EQ(files::read<Receipt>(receipt_path(req)).value(), std::optional(Receipt{1, digest_of(req), std::nullopt}));

    cli.clear();
    const auto retried = build(req);
    if (c.rule.find("io.calderix.build-id") != std::string::npos) {
      // The tag names an image of another request: refused every time.
      EXPECT_EQ(outcome(retried, req), "ownership");
      continue;
    }
    ASSERT_EQ(outcome(retried, req), "ok");
    const auto subcommands = cli.subcommands();
    EXPECT_EQ(std::find(subcommands.begin(), subcommands.end(), "build") == subcommands.end(), c.retry_adopts);
    EXPECT_EQ(retried->digest.text(), image_id_under(build_tag(req.build_id)));
  }
}

TEST_F(CliBuildTest, AnImageBuildPastItsLimitIsStoppedAndLeavesNoCheckout) {
  // The image build would take an hour; the overall deadline, a minute away,
  // is the next limit that could end it.
  timing.image_build = 500ms;
  const BuildRequest req = request();
  cli.fail_next("build", R"({"delay":3600})");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(build(req), req), "failed 2 timeout: builder image build exceeded its deadline");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(entries(build_dir(req)), std::vector<std::string>{"receipt.json"});
}

TEST_F(CliBuildTest, ABuildPastItsOverallDeadlineIsAbandonedAndLeavesNoCheckout) {
  const BuildRequest req = request();
  // The image build would take an hour, and its own limit is five minutes
  // away.
  timing.image_build = 300s;
  // The overall deadline is to strike while the image build runs, three
  // seconds after the start. A loaded machine can take longer than that to
  // get there: the build is then tried again with twice the time.
  for (std::chrono::seconds overall = 3s;; overall *= 2) {
    SCOPED_TRACE("an overall deadline of " + std::to_string(overall.count()) + " s");
    timing.overall_margin = overall - std::chrono::seconds(config.timeout_seconds);
    // A run abandoned before it took its rule leaves the rule behind.
    cli.reset();
    cli.clear();
    cli.fail_next("build", R"({"delay":3600})");
    const auto started = std::chrono::steady_clock::now();
    const std::string got = outcome(build(req), req);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto ran = cli.subcommands();
    if (std::find(ran.begin(), ran.end(), "build") == ran.end() && overall < 24s) continue;

    EXPECT_EQ(got, "failed 2 timeout: builder overall build exceeded its deadline");
    // Abandoned where it waited, not at the image build's end or limit.
    EXPECT_LT(took, overall + 60s);
    EXPECT_EQ(entries(build_dir(req)), std::vector<std::string>{"receipt.json"});
    break;
  }
  // The lock went with the abandoned build: the next attempt runs.
  cli.reset();
  timing.overall_margin = 30s;
  timing.image_build.reset();
  EXPECT_EQ(outcome(build(req), req), "ok");
}

}  // namespace
}  // namespace calderix::docker::build

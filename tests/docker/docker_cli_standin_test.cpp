// The stand-in docker CLI on its own, run the way the builder runs it (the
// frame first, an environment of PATH and LANG only): the buildx commands
// the builder relies on and the rules that make them misbehave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "docker/objects.hpp"
#include "support/docker_cli_standin.hpp"
#include "support/docker_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::platform::json {
// Failures show JSON values as their text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << to_json(value); }
}  // namespace calderix::platform::json

namespace calderix::testing {
namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

// Result of one CLI run: the raw wait status and everything written to standard output. The status
// stays raw so that a test can tell an exit from death by signal.
struct Ran {
  int status = -1;
  std::string out;
  // Gives -1 when the child did not exit by itself, for example after a signal, so a killed run
  // never compares equal to a real exit code from 0 to 255.
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Follows the member names in `path` and returns the string found there. A missing member and a
// value that is not a string both give "<absent>", so a comparison fails with readable text
// instead of dereferencing null.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const auto* found = docker::member(v, path);
  return found && found->if_string() ? *found->if_string() : std::string("<absent>");
}

class CliStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(config_);
    fs::permissions(config_, fs::perms::owner_all);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any run reads it. Going through to_json quotes and escapes the path.
    std::ofstream(config_ / "config.json")
        << R"({"cliPluginsExtraDirs":[)" << json::to_json(json::Value(cli_.plugin_dir().string())) << "]}";
    context_ = state_ / "context";
    fs::create_directories(context_ / "src");
    // The Dockerfile has both forms of VOLUME, a JSON array and a plain word, in two instructions.
    // The first test expects all three paths in the built image.
    std::ofstream(context_ / "Dockerfile") << "FROM scratch\nVOLUME [\"/data\", \"/cache\"]\nVOLUME /logs\n";
    std::ofstream(context_ / "src" / "main.c") << "int main(void) { return 0; }\n";
  }

  // Runs the launcher with the frame and `arguments`, as the builder does.
  Ran run(const std::vector<std::string>& arguments, std::vector<std::string> frame = {}) {
    // An empty `frame` means the normal one: this fixture's configuration directory and the
    // Engine's socket. A test passes its own frame to try a wrong one.
    if (frame.empty()) frame = {"--config", config_.string(), "--host", "unix://" + engine_.socket_path().string()};
    std::vector<std::string> all{cli_.executable().string()};
    all.insert(all.end(), frame.begin(), frame.end());
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in `all`, which must not change from here until the spawn.
    // The null entry ends the list, as exec requires.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/local/bin:/usr/bin:/bin", lang = "LANG=C.UTF-8";
    char* env[] = {path.data(), lang.data(), nullptr};
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, its copy of the read end is closed, and
    // standard error is discarded, so `out` holds standard output alone.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end has to be closed by now: while it is open, the read loop below would
    // never see end of file.
    Ran ran;
    // posix_spawn returns an error number and does not set errno. On failure there is no child to
    // wait for, so only the read end is left to close.
    if (started != 0) {
      ::close(pipe_fds[0]);
      throw std::runtime_error("cannot start the stand-in CLI");
    }
    char buffer[8192];
    // Output is drained before waiting. A child that writes more than the pipe holds, as the flood
    // rule's 100000 bytes can, would block on write while the parent blocked in waitpid.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) ran.out.append(buffer, std::size_t(n));
    ::close(pipe_fds[0]);
    // A signal arriving in the test process can interrupt the wait, so it is retried; otherwise
    // the child would stay unreaped and `status` would keep its -1.
    while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) {
    }
    return ran;
  }

  // The limits are 268435456 bytes, which is 256 MiB, and a quota of 150000 per period of 100000,
  // which is one and a half CPUs. The first test looks for these values in the worker container.
  std::vector<std::string> create_arguments(const std::string& image_ref) const {
    return {"buildx", "create", "--name", "calderix-n", "--node", "calderix-n0", "--driver", "docker-container",
            "--driver-opt", "image=" + image_ref,
            "--driver-opt", "memory=268435456",
            "--driver-opt", "memory-swap=268435456",
            "--driver-opt", "cpu-period=100000",
            "--driver-opt", "cpu-quota=150000",
            "--driver-opt", "env.CALDERIX_NODE_ID=node-1",
            endpoint()};
  }
  // The second label has an equals sign in its value, so only the first one may split key from
  // value: the expected result is "abc=def".
  std::vector<std::string> build_arguments(const std::string& tag) const {
    return {"buildx", "build", "--builder", "calderix-n", "--load", "--progress=quiet", "--provenance=false",
            "--tag", tag,
            "--iidfile", iidfile().string(),
            "--file", (context_ / "Dockerfile").string(),
            "--label", "io.calderix.build-id=b-1",
            "--label", "org.opencontainers.image.revision=abc=def",
            context_.string()};
  }
  std::string endpoint() const { return "unix://" + engine_.socket_path().string(); }
  fs::path instance() const { return config_ / "buildx" / "instances" / "calderix-n"; }
  fs::path iidfile() const { return state_ / "image-id"; }

  // The pinned BuildKit image as the stand-in Engine has it after a pull.
  std::string pinned_image() {
    // The image is registered under a tag and a digest, and the digest form is returned, which is
    // how the tests name it to `create`.
    engine_.add_image(R"({"RepoTags":["moby/buildkit:v0.34.0"],"RepoDigests":["moby/buildkit@sha256:)" +
                      std::string(64, 'e') + R"("]})");
    return "moby/buildkit@sha256:" + std::string(64, 'e');
  }

  // Order matters here: `cli_` is built from `engine_`, and `config_` from `state_`, so each must
  // follow the member it uses.
  DockerStandin engine_;
  DockerCliStandin cli_{engine_};
  TempDir state_;
  fs::path config_ = state_ / "docker";
  fs::path context_;
};

TEST_F(CliStandinTest, VersionCreateBootstrapAndBuildAsTheBuilderUsesThem) {
  const auto version = run({"buildx", "version"});
  EXPECT_EQ(version.code(), 0);
  EXPECT_EQ(version.out, "github.com/docker/buildx v0.30.1 0123456\n");

  const auto image_ref = pinned_image();
  ASSERT_EQ(run(create_arguments(image_ref)).code(), 0);
  struct stat info {};
  // lstat does not follow links, so a symlink in place of the instance file would fail the
  // regular-file check.
  ASSERT_EQ(::lstat(instance().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(instance());
  const auto file = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(text_at(*file, {"Name"}), "calderix-n");
  EXPECT_EQ(text_at(*file, {"Driver"}), "docker-container");
  const auto* nodes = docker::member(*file, {"Nodes"});
  ASSERT_TRUE(nodes && nodes->if_array() && nodes->if_array()->size() == 1);
  const auto& node = nodes->if_array()->front();
  EXPECT_EQ(text_at(node, {"Name"}), "calderix-n0");
  EXPECT_EQ(text_at(node, {"Endpoint"}), endpoint());
  EXPECT_EQ(text_at(node, {"DriverOpts", "image"}), image_ref);
  EXPECT_EQ(text_at(node, {"DriverOpts", "cpu-quota"}), "150000");
  EXPECT_EQ(run(create_arguments(image_ref)).code(), 1) << "an existing instance is not created again";

  // `create` only records the instance; the worker container appears with the bootstrap. Its name
  // is built from the node name, calderix-n0, not the instance name.
  EXPECT_TRUE(engine_.get("container", "buildx_buildkit_calderix-n0").is_null());
  ASSERT_EQ(run({"buildx", "inspect", "--bootstrap", "calderix-n"}).code(), 0);
  const auto worker = engine_.get("container", "buildx_buildkit_calderix-n0");
  const auto image = engine_.get("image", image_ref);
  EXPECT_EQ(text_at(worker, {"Name"}), "/buildx_buildkit_calderix-n0");
  EXPECT_EQ(text_at(worker, {"Image"}), text_at(image, {"Id"}));
  const auto* memory = docker::member(worker, {"HostConfig", "Memory"});
  ASSERT_NE(memory, nullptr);
  // The driver options went in as text, yet the container must report them as JSON numbers.
  EXPECT_EQ(*memory, json::Value(268435456));
  EXPECT_EQ(*docker::member(worker, {"HostConfig", "CpuQuota"}), json::Value(150000));
  EXPECT_EQ(*docker::member(worker, {"State", "Running"}), json::Value(true));
  const auto* env = docker::member(worker, {"Config", "Env"});
  ASSERT_NE(env, nullptr);
  EXPECT_NE(std::find(env->if_array()->begin(), env->if_array()->end(), json::Value("CALDERIX_NODE_ID=node-1")),
            env->if_array()->end());
  const auto& mount = docker::member(worker, {"Mounts"})->if_array()->at(0);
  EXPECT_EQ(text_at(mount, {"Name"}), "buildx_buildkit_calderix-n0_state");
  EXPECT_EQ(text_at(mount, {"Destination"}), "/var/lib/buildkit");
  EXPECT_FALSE(engine_.get("volume", "buildx_buildkit_calderix-n0_state").is_null());

  ASSERT_EQ(run(build_arguments("calderix/build-1:artifact")).code(), 0);
  const auto built = engine_.get("image", "calderix/build-1:artifact");
  std::ifstream id_in(iidfile());
  // The comparison is exact, so by default the id file has no newline at its end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(id_in), {}), text_at(built, {"Id"}));
  EXPECT_EQ(text_at(built, {"Config", "Labels", "io.calderix.build-id"}), "b-1");
  EXPECT_EQ(text_at(built, {"Config", "Labels", "org.opencontainers.image.revision"}), "abc=def");
  for (const char* volume : {"/data", "/cache", "/logs"}) {
    EXPECT_NE(docker::member(built, {"Config", "Volumes", volume}), nullptr) << volume;
  }

  const auto runs = cli_.runs();
  // The refused second `create` is recorded too, hence two entries.
  EXPECT_EQ(cli_.subcommands(), (std::vector<std::string>{"version", "create", "create", "inspect", "build"}));
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].environment, (std::map<std::string, std::string>{{"LANG", "C.UTF-8"},
                                                                     {"PATH", "/usr/local/bin:/usr/bin:/bin"}}));
  EXPECT_EQ(runs.back().context, (std::vector<std::string>{"Dockerfile", "src", "src/main.c"}));
  EXPECT_TRUE(engine_.requests().empty()) << "the stand-in CLI speaks only to the control socket";
  cli_.clear();
  EXPECT_TRUE(cli_.runs().empty());
}

TEST_F(CliStandinTest, RefusesWhatARealCliWouldRefuse) {
  pinned_image();
  // No frame, another daemon, a client configuration without the plugin.
  EXPECT_EQ(run({"buildx", "version"}, {"buildx", "version", "--host", "x"}).code(), 125);
  EXPECT_EQ(run({"buildx", "version"}, {"--config", config_.string(), "--host", "unix:///elsewhere.sock"}).code(), 1);
  std::ofstream(config_ / "config.json") << R"({"cliPluginsExtraDirs":["/nonexistent"]})";
  EXPECT_EQ(run({"buildx", "version"}).code(), 1);
  // The working configuration is put back, so that the failures below have their own cause and not
  // the missing plugin.
  std::ofstream(config_ / "config.json")
      << R"({"cliPluginsExtraDirs":[)" << json::to_json(json::Value(cli_.plugin_dir().string())) << "]}";

  // Bootstrap and build need the instance.
  EXPECT_EQ(run({"buildx", "inspect", "--bootstrap", "calderix-n"}).code(), 1);
  EXPECT_EQ(run(build_arguments("t:1")).code(), 1);
  // With the image and the instance in place, the next two builds can fail only because of the
  // context.
  ASSERT_EQ(run(create_arguments("moby/buildkit@sha256:" + std::string(64, 'e'))).code(), 0);

  // A context with ".git" anywhere, or a missing Dockerfile.
  fs::create_directories(context_ / "src" / ".git");
  EXPECT_EQ(run(build_arguments("t:2")).code(), 1);
  fs::remove_all(context_ / "src" / ".git");
  fs::remove(context_ / "Dockerfile");
  EXPECT_EQ(run(build_arguments("t:3")).code(), 1);
  EXPECT_TRUE(engine_.get("image", "t:2").is_null());
  EXPECT_TRUE(engine_.get("image", "t:3").is_null());
}

TEST_F(CliStandinTest, RulesMakeSubcommandsMisbehave) {
  const auto image_ref = pinned_image();
  // Queued rules are used in order, one per run: the first replaces the printed version, the
  // second sets the exit code, and the third run is normal again.
  cli_.fail_next("version", R"({"version":"github.com/other/buildx v1\n"})");
  cli_.fail_next("version", R"({"exit":3})");
  EXPECT_EQ(run({"buildx", "version"}).out, "github.com/other/buildx v1\n");
  EXPECT_EQ(run({"buildx", "version"}).code(), 3);
  EXPECT_EQ(run({"buildx", "version"}).code(), 0) << "one-shot rules are used once";

  cli_.set_mode("version", R"({"signal":15})");
  const auto signalled = run({"buildx", "version"});
  EXPECT_TRUE(WIFSIGNALED(signalled.status));
  cli_.set_mode("version", R"({"flood":100000})");
  // The flood comes on top of the normal version line, which is 41 bytes with its newline, so
  // 100041 in total.
  EXPECT_EQ(run({"buildx", "version"}).out.size(), 100000u + 41u);
  cli_.reset();

  // JSON has no octal numbers, so the mode is given in decimal: 416 is 6*64 + 4*8, which is 0640.
  cli_.fail_next("create", R"({"endpoint":"unix:///other.sock","file_mode":416})");
  ASSERT_EQ(run(create_arguments(image_ref)).code(), 0);
  struct stat info {};
  ASSERT_EQ(::lstat(instance().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The file has to go first, because `create` refuses a name that already exists.
  fs::remove(instance());
  cli_.fail_next("create", R"({"symlink":true})");
  ASSERT_EQ(run(create_arguments(image_ref)).code(), 0);
  EXPECT_TRUE(fs::is_symlink(instance()));
  fs::remove(instance());
  // This plain instance is the one the inspect and build runs below need.
  ASSERT_EQ(run(create_arguments(image_ref)).code(), 0);

  // The command still reports success, so the exit code alone does not show that the worker is
  // missing. The builds below succeed without it: they need the instance, not the container.
  cli_.fail_next("inspect", R"({"create_worker":false})");
  ASSERT_EQ(run({"buildx", "inspect", "--bootstrap", "calderix-n"}).code(), 0);
  EXPECT_TRUE(engine_.get("container", "buildx_buildkit_calderix-n0").is_null());

  // The first rule serves t:unloaded and the second t:relabelled. In the second, {id} is replaced
  // by the image's id, and the label overrides the b-1 given on the command line.
  cli_.fail_next("build", R"({"load":false})");
  cli_.fail_next("build", R"({"iid":"{id}\n","labels":{"io.calderix.build-id":"other"}})");
  ASSERT_EQ(run(build_arguments("t:unloaded")).code(), 0);
  EXPECT_TRUE(engine_.get("image", "t:unloaded").is_null());
  ASSERT_EQ(run(build_arguments("t:relabelled")).code(), 0);
  const auto built = engine_.get("image", "t:relabelled");
  EXPECT_EQ(text_at(built, {"Config", "Labels", "io.calderix.build-id"}), "other");
  std::ifstream id_in(iidfile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(id_in), {}), text_at(built, {"Id"}) + "\n");
}

}  // namespace
}  // namespace calderix::testing

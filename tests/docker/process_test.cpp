// The docker CLI as a bounded child: the fixed frame in front of the
// caller's arguments, an environment of PATH and LANG only, standard output
// kept to its first 64 KiB, the exit status carried into the result or the
// checked error, and the child's whole group gone after a run that did not
// complete. The "docker" here is a script the test writes.
#include "docker/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/boxed_error.hpp"
#include "support/async.hpp"
#include "support/expected.hpp"
#include "support/temp_dir.hpp"
#include "support/process_group.hpp"

namespace calderix::docker::process {
namespace {

using testing::error_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view label = "image build";

class FakeDocker {
 public:
  // `body` follows the interpreter line.
  explicit FakeDocker(const std::string& body, const std::string& interpreter = "/bin/sh") {
    config_.docker_executable = (dir_ / "docker").string();
    config_.state_dir = (dir_ / "state").string();
    config_.socket = "/run/calderix-test/docker.sock";
    std::ofstream(config_.docker_executable) << "#!" << interpreter << "\n" << body << "\n";
    fs::permissions(config_.docker_executable, fs::perms::owner_all);
  }

  const BuilderConfig& config() const { return config_; }
  BuilderConfig& config() { return config_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A script fragment recording a process ID under `name` in one step.
  std::string record(const std::string& name, const std::string& value) const {
    return "echo " + value + " > " + path(name + ".tmp") + " && mv " + path(name + ".tmp") + " " + path(name);
  }

 private:
  testing::TempDir dir_;
  BuilderConfig config_;
};

// The limit of a run whose limit is not what is checked: only a run that
// never ends meets it, however loaded the machine.
constexpr std::chrono::nanoseconds patient = 60s;

std::expected<ProcessOutput, DockerError> run_docker(const BuilderConfig& config, std::vector<std::string> arguments,
                                                     std::chrono::nanoseconds limit = patient) {
  return testing::run_task(run(config, label, std::move(arguments), limit));
}

std::expected<void, DockerError> checked_docker(const BuilderConfig& config, std::chrono::nanoseconds limit = patient) {
  return testing::run_task(checked(config, label, {"build"}, limit));
}

// Waits for what a run leaves to go away. The processes the tests leave
// behind sleep for an hour, so that nothing goes by itself within the wait.
bool eventually(const std::function<bool()>& holds) {
  const auto until = Clock::now() + 60s;
  while (!holds()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using testing::group_gone;

pid_t recorded(const std::string& file) {
  if (!eventually([&] { return fs::exists(file); })) return -1;
  pid_t pid = -1;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(DockerProcess, TheFrameComesBeforeTheCallersArguments) {
  struct Case {
    std::string state_dir;
    std::string socket;
    std::vector<std::string> arguments;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/var/lib/calderix/deployment-builder",
       "/var/run/docker.sock",
       {"buildx", "version"},
       {"--config", "/var/lib/calderix/deployment-builder/docker", "--host", "unix:///var/run/docker.sock", "buildx",
        "version"}},
      {"/s/", "/d.sock", {}, {"--config", "/s/docker", "--host", "unix:///d.sock"}},
      {"/s", "/d.sock", {"--config", "x y", ""}, {"--config", "/s/docker", "--host", "unix:///d.sock", "--config", "x y", ""}},
  };
  for (const auto& c : cases) {
    BuilderConfig config;
    config.state_dir = c.state_dir;
    config.socket = c.socket;
    EXPECT_EQ(command_line(config, c.arguments), c.expected) << c.state_dir;
  }
}

TEST(DockerProcess, TheChildGetsTheFrameAndAnEnvironmentOfPathAndLangOnly) {
  // A shell would add variables of its own; Python reports what it was given.
  const FakeDocker docker(
      "import os, sys\n"
      "print('\\n'.join(sys.argv[1:]))\n"
      "print('--')\n"
      "print('\\n'.join(sorted(k + '=' + v for k, v in os.environ.items())))",
      "/usr/bin/python3");
  ::setenv("DOCKER_HOST", "tcp://elsewhere:2375", 1);
  ::setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  const auto got = run_docker(docker.config(), {"buildx", "inspect", "a b"});
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->code, 0);
  EXPECT_EQ(got->stdout_bytes, "--config\n" + docker.path("state/docker") +
                                   "\n--host\nunix:///run/calderix-test/docker.sock\nbuildx\ninspect\na b\n--\n"
                                   "LANG=C.UTF-8\nPATH=/usr/local/bin:/usr/bin:/bin\n");
}

TEST(DockerProcess, OutputAndExitStatusOfACompletedRun) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t kept;
    std::optional<std::int32_t> code;
    std::string checked_message;  // empty: checked succeeds
  };
  const Case cases[] = {
      {"1 MiB kept to 64 KiB", "yes 0123456789abcde | head -c 1048576", 65536, 0, ""},
      {"exactly 64 KiB", "yes 0123456789abcde | head -c 65536", 65536, 0, ""},
      {"standard error only", "yes complaint | head -c 1048576 >&2", 0, 0, ""},
      {"exit 3", "printf 0123456789abcde; exit 3", 15, 3, "builder image build process failed (exit Some(3))"},
      {"SIGTERM", "kill -TERM $$", 0, std::nullopt, "builder image build process failed (exit None)"},
  };
  const std::string pattern = "0123456789abcde\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeDocker docker(c.script);
    const auto got = run_docker(docker.config(), {"build"});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->stdout_bytes.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) ASSERT_EQ(got->stdout_bytes[i], pattern[i % pattern.size()]) << i;
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->success, c.checked_message.empty());

    const auto check = checked_docker(docker.config());
    if (c.checked_message.empty()) {
      EXPECT_TRUE(check.has_value());
    } else {
      ASSERT_FALSE(check.has_value());
      EXPECT_EQ(check.error().kind(), DockerError::Kind::Process);
      EXPECT_EQ(check.error().exit_code(), c.code);
      EXPECT_EQ(check.error().message(), c.checked_message);
    }
  }
}

TEST(DockerProcess, ADeadlineIsATimeoutAndKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::function<std::string(const FakeDocker&)> script;
  };
  const Case cases[] = {
      {"a sleeper",
       [](const FakeDocker& d) {
         return d.record("leader", "$$") + "; sleep 3600 >/dev/null 2>&1 & " + d.record("other", "$!") +
                "; sleep 3600";
       }},
      // Exits at once, but what it left keeps standard output open.
      {"a leftover holding the output",
       [](const FakeDocker& d) { return d.record("leader", "$$") + "; sleep 3600 & " + d.record("other", "$!"); }},
      {"a leftover holding standard error",
       [](const FakeDocker& d) {
         return d.record("leader", "$$") + "; sleep 3600 >/dev/null & " + d.record("other", "$!");
       }},
  };
  // How a run that was to time out ended; none when it outlived its limit
  // by a minute.
  const auto run_out = [](const FakeDocker& d, bool through_checked,
                          std::chrono::nanoseconds limit) -> std::optional<std::expected<void, DockerError>> {
    if (through_checked) return testing::run_task_for(checked(d.config(), label, {"build"}, limit), limit + 60s);
    auto ran = testing::run_task_for(run(d.config(), label, {"build"}, limit), limit + 60s);
    if (!ran) return std::nullopt;
    if (!*ran) return std::unexpected(ran->error());
    return std::expected<void, DockerError>{};
  };
  for (const auto& c : cases) {
    for (const bool through_checked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (through_checked ? ", checked" : ""));
      // The deadline is to strike once the leader has recorded itself and
      // the process it starts. A loaded machine can take longer than that
      // to get there: the run is then tried again with twice the time.
      std::chrono::milliseconds limit = 400ms;
      std::optional<FakeDocker> docker;
      std::optional<std::expected<void, DockerError>> ended;
      Clock::duration took{};
      for (;; limit *= 2) {
        docker.emplace("");
        std::ofstream(docker->config().docker_executable) << "#!/bin/sh\n" << c.script(*docker) << "\n";
        const auto began = Clock::now();
        ended = run_out(*docker, through_checked, limit);
        took = Clock::now() - began;
        if (!ended || (fs::exists(docker->path("leader")) && fs::exists(docker->path("other"))) || limit > 20s) break;
      }
      ASSERT_TRUE(ended.has_value()) << "the run outlived its deadline";
      const DockerError error = error_of(*ended);
      EXPECT_EQ(error.kind(), DockerError::Kind::Timeout);
      EXPECT_EQ(error.message(), "builder image build exceeded its deadline");
      EXPECT_GE(took, limit);
      const pid_t leader = recorded(docker->path("leader"));
      const pid_t other = recorded(docker->path("other"));
      ASSERT_GT(leader, 0);
      ASSERT_GT(other, 0);
      EXPECT_TRUE(eventually([&] { return group_gone(leader); }))
          << "a process of the group survived";
      EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(leader)); }))
          << "the child was not reaped";
    }
  }
}

TEST(DockerProcess, AnExecutableThatCannotStartIsAnIoErrorAtOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeDocker&)> spoil;
    std::errc expected;
  };
  const Case cases[] = {
      {"missing", [](FakeDocker& d) { d.config().docker_executable = d.path("absent/docker"); },
       std::errc::no_such_file_or_directory},
      {"not executable", [](FakeDocker& d) { fs::permissions(d.config().docker_executable, fs::perms::owner_read | fs::perms::owner_write); },
       std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker("exit 0");
    c.spoil(docker);
    // A long limit: no deadline may be waited for when nothing started.
    const auto ended = testing::run_task_for(run(docker.config(), label, {"version"}, 3600s), 60s);
    ASSERT_TRUE(ended.has_value()) << "a run that never started waited for its limit";
    const auto& got = *ended;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DockerError::Kind::Io);
    EXPECT_EQ(got.error().message(), "builder file operation failed");
    const auto* cause = dynamic_cast<const platform::OsError*>(got.error().cause().get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), c.expected);
  }
}

}  // namespace
}  // namespace calderix::docker::process

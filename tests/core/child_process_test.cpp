// The child processes the daemon runs: their output read within a limit,
// SIGPIPE at its default even while the daemon ignores it, and nothing left
// running, grandchildren included, once the owner lets go.
#include "core/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/child_signals.hpp"
#include "support/async.hpp"

namespace calderix::core {
namespace {

using testing::run_task;

// An empty output stands for either a failed start or output past the limit. The status is the raw
// wait status, so it needs WIFEXITED and the like before a code can be taken from it.
struct Ran {
  std::optional<std::string> output;
  std::expected<int, std::error_code> status;
};

// A failed start comes back as an error in status. Otherwise the output is read before the wait,
// so a child blocked on a full pipe can't hold up its own exit. The coroutine refers to child and
// limit, which stay alive because run_task returns only with the result.
Ran run_shell(const std::string& script, std::size_t limit) {
  auto started = ChildProcess::start("sh", {"-c", script}, ChildProcess::Output::Pipe);
  if (!started) return Ran{std::nullopt, std::unexpected(std::error_code(started.error(), std::system_category()))};
  ChildProcess child = std::move(*started);
  return run_task([&]() -> Task<Ran> {
    auto reading = child.read_output(limit);
    auto output = co_await std::move(reading);
    auto waiting = child.wait();
    auto status = co_await std::move(waiting);
    co_return Ran{std::move(output), status};
  }());
}

TEST(ChildProcess, OutputIsReadUpToItsLimitAndTheExitStatusFollows) {
  struct Case {
    const char* script;
    std::size_t limit;
    std::optional<std::string> output;
    int exit_code;
  };
  const Case cases[] = {
      {"printf abc", 3, "abc", 0},
      {"printf abcd", 3, std::nullopt, 0},
      {"printf ''; exit 3", 3, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Ran ran = run_shell(c.script, c.limit);
    EXPECT_EQ(ran.output, c.output);
    if (!c.output) continue;  // an over-long output is not waited for
    ASSERT_TRUE(ran.status.has_value());
    EXPECT_TRUE(WIFEXITED(*ran.status));
    EXPECT_EQ(WEXITSTATUS(*ran.status), c.exit_code);
  }
}

TEST(ChildProcess, AProgramThatCannotBeFoundIsAnErrorNotAChild) {
  auto started = ChildProcess::start("/nonexistent/calderix-tool", {}, ChildProcess::Output::Null);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), ENOENT);
}

TEST(ChildProcess, StartsWithTheDefaultSigpipeWhileTheDaemonIgnoresIt) {
  // The disposition belongs to the whole process, so it is saved here and put back before the
  // assertions, which might leave the test early.
  struct sigaction previous {};
  ::sigaction(SIGPIPE, nullptr, &previous);
  ignore_sigpipe();
  // A shell cannot undo a signal ignored on its entry, so this ends the
  // shell only when it started with the default action.
  const Ran ran = run_shell("kill -PIPE $$; exit 7", 16);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Had the shell inherited the ignored signal, it would have gone on to exit with 7.
  ASSERT_TRUE(ran.status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ran.status));
  EXPECT_EQ(WTERMSIG(*ran.status), SIGPIPE);
}

// The command name in the stat line may itself contain a closing parenthesis, so the last one is
// taken. In "123 (sh) S" it is at index 7 and the state at index 9. A zombie counts as ended.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ChildProcess, DroppingARunningChildEndsItsWholeProcessGroup) {
  const auto file = std::filesystem::temp_directory_path() / ("calderix-child-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  pid_t child_pid = -1;
  {
    const std::string path = file.string();
    // The pid is written under another name and then moved, so once the file exists it holds the
    // whole number.
    const std::string script = "sleep 300 & echo $! > " + path + ".tmp; mv " + path + ".tmp " + path + "; wait";
    auto started = ChildProcess::start("sh", {"-c", script}, ChildProcess::Output::Null);
    ASSERT_TRUE(started.has_value());
    child_pid = started->pid();
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(file));
  }
  pid_t grandchild = -1;
  std::ifstream(file) >> grandchild;
  std::filesystem::remove(file);
  ASSERT_GT(grandchild, 0);
  // No polling here: the child must be gone by the time its owner's scope has closed.
  EXPECT_FALSE(running(child_pid));
  // The grandchild isn't this process's child, so its end may show a little later; the loop allows
  // about five seconds.
  for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(grandchild)) << "the grandchild outlived its owner";
}

}  // namespace
}  // namespace calderix::core

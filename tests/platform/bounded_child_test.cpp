// The bounded child runner: output kept within its window, the exit status
// as the child left it, the environment exactly as given, and nothing of the
// child's process group left running or unreaped once a run is over, however
// it ended (its deadline, an output overflow, the caller giving up).
#include "platform/bounded_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/child_signals.hpp"
#include "platform/within.hpp"
#include "support/async.hpp"
#include "support/process_group.hpp"

namespace calderix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = std::expected<ChildOutcome, ChildError>;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "calderix-bounded-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Unless a test gives its own, a limit that only a run that never ends
// meets, however loaded the machine.
ChildSpec shell(const std::string& script, std::chrono::nanoseconds limit = 60s) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", script};
  spec.environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  spec.stdout_keep = 65536;
  spec.limit = limit;
  return spec;
}

Result run(ChildSpec spec) { return testing::run_task(run_child(std::move(spec))); }

// The result of a run that must end by something other than its own limit
// (which is then far away); none when it had not ended after a minute.
std::optional<Result> run_bounded(ChildSpec spec) { return testing::run_task_for(run_child(std::move(spec)), 60s); }

// Answers once `file` exists, or after a minute.
Task<void> until_exists(std::string file) {
  const auto until = Clock::now() + 60s;
  while (!fs::exists(file) && Clock::now() < until) {
    const std::chrono::steady_clock::duration step = 5ms;
    auto pause = sleep_for(step);
    co_await std::move(pause);
  }
}

// Waits for what a run leaves to go away. The processes the tests leave
// behind sleep for an hour, so that nothing goes by itself within the wait.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 60000ms) {
  const auto until = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The process exists, running or as a zombie.
bool exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

using testing::group_gone;

// A script fragment that records a process ID under `name` in one step.
std::string record(const ScratchDir& dir, const std::string& name, const std::string& value) {
  return "echo " + value + " > " + dir / (name + ".tmp") + " && mv " + dir / (name + ".tmp") + " " + dir / name;
}

pid_t recorded(const ScratchDir& dir, const std::string& name) {
  if (!eventually([&] { return fs::exists(dir / name); })) return -1;
  pid_t pid = -1;
  std::ifstream(dir / name) >> pid;
  return pid;
}

// The child was reaped and nothing of its group is left.
void expect_nothing_left(pid_t leader, pid_t other) {
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(eventually([&] { return !exists(leader); })) << "the leader was not reaped";
  EXPECT_TRUE(eventually([&] { return group_gone(leader); })) << "a process of the group survived";
  if (other > 0) {
    EXPECT_TRUE(eventually([&] { return !running(other); })) << "the leftover process survived";
  }
}

TEST(BoundedChild, KeepsTheOutputWindowAndReportsTheExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    bool drain_stderr;
    std::size_t expected_bytes;
    int wait_status;
  };
  // 16-byte lines, so any prefix can be checked against the pattern.
  const std::string pattern = "0123456789abcde\n";
  const Case cases[] = {
      {"1 MiB kept to its first 64 KiB", "yes 0123456789abcde | head -c 1048576", false, 65536, 0},
      {"exactly 64 KiB", "yes 0123456789abcde | head -c 65536", false, 65536, 0},
      {"a little", "printf 0123", false, 4, 0},
      {"standard error only", "echo complaint >&2; echo more >&2", true, 0, 0},
      {"1 MiB of standard error drained", "yes 0123456789abcde | head -c 1048576 >&2", true, 0, 0},
      {"exit 3", "printf 0123; exit 3", false, 4, 3 << 8},
      {"SIGTERM", "kill -TERM $$", false, 0, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec = shell(c.script);
    spec.drain_stderr = c.drain_stderr;
    const Result got = run(std::move(spec));
    ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error().kind);
    ASSERT_EQ(got->stdout_bytes.size(), c.expected_bytes);
    for (std::size_t i = 0; i < got->stdout_bytes.size(); ++i) {
      ASSERT_EQ(got->stdout_bytes[i], pattern[i % pattern.size()]) << "at byte " << i;
    }
    EXPECT_EQ(got->wait_status, c.wait_status);
    EXPECT_EQ(got->success(), c.wait_status == 0);
  }
}

TEST(BoundedChild, KeepsTheEndOfStandardErrorInWholeLines) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t tail;
    std::string expected;
  };
  // 400 numbered lines of 10 bytes each ("line 0000\n" ...), then a last
  // word without a line feed.
  const std::string chatter = "i=0; while [ $i -lt 400 ]; do printf 'line %04d\\n' $i >&2; i=$((i+1)); done; ";
  const Case cases[] = {
      {"all of it when it fits", "echo first >&2; echo second >&2; exit 1", 64, "first\nsecond\n"},
      {"exactly the tail", "printf 'abc\\n' >&2", 4, "abc\n"},
      {"the last lines once it does not", chatter + "printf 'fatal: last' >&2; exit 128", 35,
       "line 0398\nline 0399\nfatal: last"},
      // The whole tail is part of one line: nothing of it is a whole line.
      {"one long line", "yes x | tr -d '\\n' | head -c 100000 >&2", 64, ""},
      {"none asked for", "echo complaint >&2", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec = shell(c.script);
    spec.drain_stderr = true;
    spec.stderr_tail = c.tail;
    const Result got = run(std::move(spec));
    ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error().kind);
    EXPECT_EQ(got->stderr_tail, c.expected);
    EXPECT_TRUE(got->stdout_bytes.empty());
  }
}

TEST(BoundedChild, TheExitCodeIsPresentOnlyForANormalExit) {
  const struct {
    int wait_status;
    std::optional<std::int32_t> code;
  } cases[] = {{0, 0}, {3 << 8, 3}, {255 << 8, 255}, {SIGTERM, std::nullopt}, {SIGKILL | 0x80, std::nullopt}};
  for (const auto& c : cases) {
    ChildOutcome outcome;
    outcome.wait_status = c.wait_status;
    EXPECT_EQ(outcome.code(), c.code) << c.wait_status;
  }
}

TEST(BoundedChild, OverflowFailsOnlyWhenAskedAndThenStopsTheChild) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool overflow_fails;
    bool fails;
  };
  const Case cases[] = {
      {"one byte over, failing", 4097, true, true},
      {"at the limit, failing", 4096, true, false},
      {"one byte over, drained", 4097, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child would sleep on after writing: an overflow must end the run
    // at once, not at the deadline.
    const std::string script =
        "head -c " + std::to_string(c.bytes) + " /dev/zero; " + (c.fails ? "exec sleep 3600" : "exit 0");
    ChildSpec spec = shell(script, 3600s);
    spec.stdout_keep = 4096;
    spec.stdout_overflow_fails = c.overflow_fails;
    const auto ended = run_bounded(std::move(spec));
    ASSERT_TRUE(ended.has_value()) << "the run did not end with its output";
    const Result& got = *ended;
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ChildError::Kind::OutputLimit);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->stdout_bytes, std::string(4096, '\0'));
    }
  }
}

TEST(BoundedChild, ADeadlineEndsTheRunAndTheWholeGroup) {
  struct Case {
    const char* name;
    // Given the recording of the leader and of the process it starts.
    std::function<std::string(const std::string&, const std::string&)> script;
  };
  const Case cases[] = {
      // The leader itself runs on past the limit.
      {"a sleeper",
       [](const std::string& leader, const std::string& other) {
         return leader + "; sleep 3600 >/dev/null & " + other + "; sleep 3600";
       }},
      // The leader exits at once but leaves a process that holds standard
      // output open: the output never ends, so the run cannot complete.
      {"a leftover holding the output",
       [](const std::string& leader, const std::string& other) {
         return leader + "; sleep 3600 & " + other + "; exit 0";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    // The deadline is to strike once the leader has recorded itself and the
    // process it starts. A loaded machine can take longer than that to get
    // there: the run is then tried again with twice the time.
    std::chrono::milliseconds limit = 400ms;
    std::optional<Result> ended;
    std::chrono::steady_clock::duration took{};
    for (;; limit *= 2) {
      fs::remove(dir / "leader");
      fs::remove(dir / "other");
      const auto began = Clock::now();
      ended = run_bounded(shell(c.script(record(dir, "leader", "$$"), record(dir, "other", "$!")), limit));
      took = Clock::now() - began;
      if (!ended || (fs::exists(dir / "leader") && fs::exists(dir / "other")) || limit > 20s) break;
    }
    ASSERT_TRUE(ended.has_value()) << "the run outlived its deadline";
    const Result& got = *ended;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ChildError::Kind::Timeout);
    EXPECT_GE(took, limit);
    expect_nothing_left(recorded(dir, "leader"), recorded(dir, "other"));
  }
}

TEST(BoundedChild, AFinishedRunSweepsItsGroupOnlyWhenAskedAndAlwaysReapsTheLeader) {
  for (const bool sweep : {true, false}) {
    SCOPED_TRACE(sweep ? "always sweep" : "sweep on failure only");
    const ScratchDir dir;
    ChildSpec spec =
        shell(record(dir, "leader", "$$") + "; sleep 3600 >/dev/null 2>&1 & " + record(dir, "other", "$!"));
    spec.always_sweep_group = sweep;
    const Result got = run(std::move(spec));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->success());
    const pid_t leader = recorded(dir, "leader");
    const pid_t other = recorded(dir, "other");
    ASSERT_GT(other, 0);
    // A completed run reaps its leader before it returns.
    EXPECT_FALSE(exists(leader));
    if (sweep) {
      EXPECT_TRUE(eventually([&] { return !running(other); })) << "the leftover survived the sweep";
      EXPECT_TRUE(eventually([&] { return group_gone(leader); }));
    } else {
      EXPECT_TRUE(running(other)) << "a completed run must leave its group alone";
      ::kill(other, SIGKILL);  // started by this test
    }
  }
}

TEST(BoundedChild, DiscardedOutputGoesToTheNullDeviceAndOnlyTheExitIsAwaited) {
  const ScratchDir dir;
  // The leftover keeps the shell's standard output; with nothing to read to
  // its end the run completes when the shell exits.
  ChildSpec spec = shell("[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 9; sleep 3600 & " +
                             record(dir, "other", "$!") + "; exit 4",
                         3600s);
  spec.discard_stdout = true;
  spec.always_sweep_group = true;
  const auto ended = run_bounded(std::move(spec));
  ASSERT_TRUE(ended.has_value()) << "the run waited for more than the shell's exit";
  const Result& got = *ended;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code(), 4);
  EXPECT_EQ(got->stdout_bytes, "");
  const pid_t other = recorded(dir, "other");
  EXPECT_TRUE(eventually([&] { return !running(other); }));
}

TEST(BoundedChild, TheEnvironmentIsExactlyTheGivenOne) {
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  spec.environment = {"PATH=/usr/bin", "LANG=C.UTF-8", "ODD=a=b c"};
  spec.stdout_keep = 4096;
  spec.limit = 60s;
  const Result got = run(std::move(spec));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->stdout_bytes, "PATH=/usr/bin\nLANG=C.UTF-8\nODD=a=b c\n");
}

TEST(BoundedChild, TheDaemonEnvironmentWithEntriesSetAndRemoved) {
  ::setenv("CALDERIX_BOUNDED_KEEP", "kept", 1);
  ::setenv("CALDERIX_BOUNDED_DROP", "dropped", 1);
  ::setenv("CALDERIX_BOUNDED_SET", "old", 1);
  ::setenv("CALDERIX_BOUNDED_DROPPED", "stays", 1);
  const auto env = environment_with({"CALDERIX_BOUNDED_SET=new", "CALDERIX_BOUNDED_ADD=added"},
                                    {"CALDERIX_BOUNDED_DROP", "CALDERIX_BOUNDED_ABSENT"});
  ::unsetenv("CALDERIX_BOUNDED_KEEP");
  ::unsetenv("CALDERIX_BOUNDED_DROP");
  ::unsetenv("CALDERIX_BOUNDED_SET");
  ::unsetenv("CALDERIX_BOUNDED_DROPPED");
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("CALDERIX_BOUNDED_KEEP=kept"), 1);
  EXPECT_EQ(count("CALDERIX_BOUNDED_SET="), 1);
  EXPECT_EQ(count("CALDERIX_BOUNDED_SET=new"), 1);
  EXPECT_EQ(count("CALDERIX_BOUNDED_ADD=added"), 1);
  EXPECT_EQ(count("CALDERIX_BOUNDED_DROP="), 0);
  EXPECT_EQ(count("CALDERIX_BOUNDED_ABSENT"), 0);
  // A removed name takes out that name only, not every name it begins.
  EXPECT_EQ(count("CALDERIX_BOUNDED_DROPPED=stays"), 1);
}

TEST(BoundedChild, ProgramLookupAndWorkingDirectory) {
  const ScratchDir dir;
  struct Case {
    const char* name;
    std::string program;
    bool search_path;
    std::string directory;
    std::optional<std::string> output;  // none: the start fails
  };
  const Case cases[] = {
      {"a path", "/bin/pwd", false, dir.path().string(), dir.path().string() + "\n"},
      {"a name looked up", "pwd", true, dir.path().string(), dir.path().string() + "\n"},
      {"a name without lookup", "pwd", false, dir.path().string(), std::nullopt},
      {"a missing program", dir / "missing", false, "", std::nullopt},
      {"a missing name", "calderix-no-such-tool", true, "", std::nullopt},
      {"a missing directory", "/bin/pwd", false, dir / "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSpec spec;
    spec.program = c.program;
    spec.search_path = c.search_path;
    spec.directory = c.directory;
    spec.stdout_keep = 4096;
    // Long: a failed start must not wait for it.
    spec.limit = 3600s;
    const auto ended = run_bounded(std::move(spec));
    ASSERT_TRUE(ended.has_value()) << "the run waited for its limit";
    const Result& got = *ended;
    if (c.output) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->stdout_bytes, *c.output);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ChildError::Kind::Start);
      EXPECT_EQ(got.error().error, std::errc::no_such_file_or_directory);
    }
  }
}

// Sets the daemon's PATH for one scope; the old value (or its absence)
// comes back at the end.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

void write_program(const fs::path& file, const std::string& body, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, mode);
}

TEST(ProgramLookup, OnlyExecutableFilesInAbsoluteEntriesAreFound) {
  const ScratchDir dir;
  constexpr auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  write_program(dir.path() / "plain" / "tool", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.path() / "directory" / "tool");
  write_program(dir.path() / "first" / "tool", "exit 0", executable);
  write_program(dir.path() / "second" / "tool", "exit 0", executable);
  // A relative entry that names a directory holding the tool: found if
  // relative entries were searched.
  write_program(dir.path() / "relative" / "tool", "exit 0", executable);
  const std::string relative = fs::relative(dir.path() / "relative", fs::current_path()).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');

  const std::string plain = dir / "plain";
  const std::string directory = dir / "directory";
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  struct Case {
    const char* name;
    std::string program;
    std::string search_path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"empty search path", "tool", "", std::nullopt},
      {"empty and relative entries", "tool", ":" + relative + "::.", std::nullopt},
      {"relative entry before an absolute one", "tool", relative + ":" + first, first + "/tool"},
      {"not executable, then a directory", "tool", plain + ":" + directory + ":" + second, second + "/tool"},
      {"the first match wins", "tool", second + ":" + first, second + "/tool"},
      {"an entry with a trailing slash", "tool", first + "/", first + "/tool"},
      {"only a non-executable file", "tool", plain, std::nullopt},
      {"only a directory", "tool", directory, std::nullopt},
      {"a name with a slash is no name", "first/tool", dir.path().string(), std::nullopt},
      {"an empty name", "", first, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_program(c.program, c.search_path), c.found);
  }
}

TEST(ProgramLookup, ChildrenInheritOnlyTheAbsoluteEntriesOfPath) {
  const std::pair<std::string, std::string> cases[] = {
      {":/usr/bin:/bin", "/usr/bin:/bin"},
      {".:/usr/bin", "/usr/bin"},
      {"/a::bin:/c/:..:", "/a:/c/"},
      {"bin:.", ""},
      {"", ""},
  };
  for (const auto& [value, kept] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(absolute_search_path(value), kept);
    const ScopedPath path(value);
    const auto env = environment_with({}, {});
    EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=" + kept), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
  }
  {
    // A PATH the caller sets is its own.
    const ScopedPath path(".:/usr/bin");
    const auto env = environment_with({"PATH=.:/opt/bin"}, {});
    EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=.:/opt/bin"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=/usr/bin"), 0);
  }
}

TEST(ProgramLookup, ANameNeverRunsAProgramOfTheDirectoryTheChildStartsIn) {
  const ScratchDir dir;
  constexpr auto executable = fs::perms::owner_all;
  // The child starts in "work", which holds a program of the same name; the
  // one meant is in "bin".
  write_program(dir.path() / "work" / "calderix-tool", "echo planted; printf %s \"$PATH\"", executable);
  write_program(dir.path() / "bin" / "calderix-tool", "echo installed; printf %s \"$PATH\"", executable);
  const std::string bin = dir / "bin";
  for (const std::string& value : {":" + bin, ".:" + bin, bin + ":.", "../work:" + bin}) {
    SCOPED_TRACE(value);
    const ScopedPath path(value);
    ChildSpec spec;
    spec.program = "calderix-tool";
    spec.search_path = true;
    spec.directory = dir / "work";
    spec.environment = environment_with({}, {});
    spec.stdout_keep = 4096;
    spec.limit = 3600s;
    const auto ended = run_bounded(std::move(spec));
    ASSERT_TRUE(ended.has_value()) << "the run waited for its limit";
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->stdout_bytes, "installed\n" + bin);
  }
  {
    // Found nowhere but in the working directory: not found at all.
    const ScopedPath path(".");
    ChildSpec spec;
    spec.program = "calderix-tool";
    spec.search_path = true;
    spec.directory = dir / "work";
    spec.limit = 3600s;
    const auto ended = run_bounded(std::move(spec));
    ASSERT_TRUE(ended.has_value()) << "the run waited for its limit";
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().kind, ChildError::Kind::Start);
    EXPECT_EQ(ended->error().error, std::errc::no_such_file_or_directory);
  }
}

TEST(BoundedChild, TheLimitCountsFromTheStartOfTheChild) {
  // The run is made long before it is awaited: a deadline taken at the call
  // would have passed before the child even started.
  // The limit leaves a loaded machine seconds for the child's start.
  auto task = run_child(shell("printf done", 4s));
  std::this_thread::sleep_for(5s);
  const Result got = testing::run_task(std::move(task));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->stdout_bytes, "done");
}

TEST(BoundedChild, TheChildStartsWithTheDefaultSigpipe) {
  struct sigaction previous {};
  ::sigaction(SIGPIPE, nullptr, &previous);
  ignore_sigpipe();
  // A shell cannot undo a signal ignored on its entry, so this ends the
  // shell only when it started with the default action.
  const Result got = run(shell("kill -PIPE $$; exit 7"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->wait_status, SIGPIPE);
}

TEST(BoundedChild, ACallerThatGivesUpLeavesNothingBehind) {
  enum class Way { Cancelled, Destroyed };
  for (const Way way : {Way::Cancelled, Way::Destroyed}) {
    SCOPED_TRACE(way == Way::Cancelled ? "cancelled" : "destroyed");
    const ScratchDir dir;
    ChildSpec spec =
        shell(record(dir, "leader", "$$") + "; sleep 3600 & " + record(dir, "other", "$!") + "; wait", 3600s);
    // The caller gives up once the child and the process it started run.
    const std::string started = dir / "other";
    if (way == Way::Cancelled) {
      auto given_up = [](Task<Result> work, std::string file) -> Task<bool> {
        using boost::asio::experimental::awaitable_operators::operator||;
        auto appears = until_exists(std::move(file));
        auto first = co_await (std::move(work) || std::move(appears));
        co_return first.index() == 1;
      }(run_child(std::move(spec)), started);
      const auto got = testing::run_task_for(std::move(given_up), 60s);
      ASSERT_TRUE(got.has_value()) << "the abandoned run kept its caller waiting";
      EXPECT_TRUE(*got) << "the run ended before its caller gave up";
    } else {
      // The io_context goes away with the run still waiting: its frame is
      // destroyed, not resumed.
      bool ended = false;
      {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, run_child(std::move(spec)), [&](std::exception_ptr, Result) { ended = true; });
        const auto until = Clock::now() + 60s;
        while (!fs::exists(started) && !ended && Clock::now() < until) io.run_for(5ms);
      }
      EXPECT_FALSE(ended) << "the run ended before its caller gave up";
    }
    expect_nothing_left(recorded(dir, "leader"), recorded(dir, "other"));
  }
}

TEST(BoundedChild, ConcurrentRunsOnAThreadedRuntime) {
  auto runtime = EventLoops::create(EventLoopsOptions{.worker_threads = 4, .blocking_threads = 2});
  ASSERT_TRUE(runtime.has_value());
  const int failures = (*runtime)->block_on([]() -> Task<int> {
    const int runs = 6;
    auto executor = co_await boost::asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(runs);
    auto bad = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < runs; ++i) {
      // Half complete, half run into their deadline.
      const bool slow = i % 2 == 1;
      auto one = [](bool late, std::shared_ptr<std::atomic<int>> remaining,
                    std::shared_ptr<std::atomic<int>> wrong) -> Task<void> {
        ChildSpec spec = late ? shell("sleep 30", 300ms) : shell("yes 0123456789abcde | head -c 1048576");
        spec.drain_stderr = true;
        auto running = run_child(std::move(spec));
        const Result got = co_await std::move(running);
        const bool right = late ? (!got && got.error().kind == ChildError::Kind::Timeout)
                                : (got && got->stdout_bytes.size() == 65536 && got->success());
        if (!right) ++*wrong;
        --*remaining;
      };
      boost::asio::co_spawn(executor, one(slow, left, bad), boost::asio::detached);
    }
    while (*left > 0) {
      auto pause = sleep_for(10ms);
      co_await std::move(pause);
    }
    co_return bad->load();
  }());
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace calderix::platform

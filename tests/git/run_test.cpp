// One git command: how its end becomes a result, its output limit and
// deadline, the environment it gets and the sweep of what it leaves running.
// A wrapper script stands in for git and does what each case needs.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bounded_child.hpp"
#include "git/fixture.hpp"
#include "git/git.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace calderix::git {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::git::Wrapper;

// The limit of a command where the limit is not what is checked: only a
// command that never ends meets it, however loaded the machine.
constexpr std::chrono::nanoseconds patient = 60s;

// Runs one command against the wrapper and waits for its result. The label is fixed to "clone"
// whatever the arguments are, so the tests that use this helper expect that label in errors and
// messages. What happens is decided by the wrapper's body; the arguments matter just to the tests
// that read them back from its log.
GitResult<std::string> run_wrapper(const Wrapper& wrapper, std::chrono::nanoseconds limit,
                                   std::vector<std::string> arguments = {"version"},
                                   std::optional<std::filesystem::path> directory = std::nullopt) {
  const auto driver = SystemGit::with_executable(wrapper.program().string(), limit);
  return run_task(driver.run("clone", std::move(arguments), std::move(directory)));
}

// A row with `output` set expects success, and its `kind` and `code` are then not looked at.
// Without `output` the row expects an error and all three of kind, label and code are compared.
struct EndCase {
  const char* name;
  const char* body;
  std::optional<std::string> output;  // the result when the command succeeds
  GitError::Kind kind = GitError::Kind::Failed;
  std::optional<std::int32_t> code = std::nullopt;
};

TEST(GitRun, TheEndOfTheCommandDecidesTheResult) {
  // The rows at 4096 and 4097 bytes pin the limit from both sides: the first is returned whole,
  // the second gives OutputLimit instead of a shortened result. The zeros become x in the first
  // because that output is compared; the second has nothing to compare. With exit status 3 the
  // "partial" already written is dropped.
  const EndCase cases[] = {
      {"output is returned as written", "printf 'one\\n two \\n'", "one\n two \n"},
      {"exactly the limit", "head -c 4096 /dev/zero | tr '\\000' x", std::string(4096, 'x')},
      {"standard error is not part of the output", "echo noise >&2", ""},
      {"one byte over the limit", "head -c 4097 /dev/zero", std::nullopt, GitError::Kind::OutputLimit},
      {"a megabyte", "head -c 1048576 /dev/zero", std::nullopt, GitError::Kind::OutputLimit},
      {"non-zero exit", "echo partial; exit 3", std::nullopt, GitError::Kind::Failed, 3},
      {"ended by a signal", "kill -TERM $$", std::nullopt, GitError::Kind::Failed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapper wrapper(c.body);
    const auto result = run_wrapper(wrapper, patient);
    // The ASSERT forms leave the whole test at the first wrong row. They are needed here because
    // reading the value of a failed result, or the error of a good one, is not allowed.
    if (c.output) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(*result, *c.output);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    EXPECT_EQ(result.error().label(), "clone");
    // Compared as an optional: a command ended by a signal or stopped at the output limit must
    // carry no code at all, while `exit 3` must carry 3.
    EXPECT_EQ(result.error().code(), c.code);
  }
}

TEST(GitRun, AFailedCommandKeepsTheEndOfWhatItSaid) {
  struct Case {
    const char* name;
    const char* body;
    const char* said;
  };
  // White space is trimmed at the two ends of the text as a whole: "\n  fatal: gone  \n\n" becomes
  // "fatal: gone", while the line break between the two lines of the first row stays.
  const Case cases[] = {
      {"its last words", "echo 'Cloning into x...' >&2; echo 'fatal: repository not found' >&2; exit 128",
       "Cloning into x...\nfatal: repository not found"},
      {"white space around them", "printf '\\n  fatal: gone  \\n\\n' >&2; exit 128", "fatal: gone"},
      {"nothing", "exit 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapper wrapper(c.body);
    const auto result = run_wrapper(wrapper, patient);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), GitError::Kind::Failed) << result.error().debug();
    EXPECT_EQ(result.error().said(), c.said);
    // The message stays the fixed one; what git said is its cause.
    EXPECT_TRUE(result.error().message().starts_with("Git clone failed (exit status Some(")) << result.error().message();
    // A silent command has no cause, rather than a cause with an empty message.
    if (std::string_view(c.said).empty()) {
      EXPECT_EQ(result.error().cause(), nullptr);
    } else {
      ASSERT_NE(result.error().cause(), nullptr);
      EXPECT_EQ(result.error().cause()->message(), c.said);
    }
  }

  // A long story: only its end is kept, from the start of a line.
  Wrapper chatty(
      "i=0; while [ $i -lt 300 ]; do printf 'remote: counting objects %04d\\n' $i >&2; i=$((i+1)); done\n"
      "echo 'fatal: the end' >&2; exit 128");
  // The 300 progress lines have 30 bytes apiece, so with the last line about 9000 bytes are
  // written against the 2048 that may be kept. After the 15 bytes of the last line, 2033 remain,
  // which is 67 whole lines and part of another; the part must go, hence the check on how the text
  // starts. The lower bound of 1000 catches a result that keeps little more than the last line.
  const auto result = run_wrapper(chatty, patient);
  ASSERT_FALSE(result.has_value());
  const std::string& said = result.error().said();
  EXPECT_LE(said.size(), 2048u);
  EXPECT_GT(said.size(), 1000u);
  EXPECT_TRUE(said.starts_with("remote: counting objects ")) << said;
  EXPECT_TRUE(said.ends_with("remote: counting objects 0299\nfatal: the end")) << said;
}

TEST(GitRun, AnExecutableThatCannotBeStartedIsAnIoFailureWithTheLabel) {
  testing::TempDir dir;
  // Two ways to name a program that does not exist: a full path with no file behind it, and a bare
  // name that has to be searched for. Both must end in the same kind of error.
  for (const std::string& program : {(dir / "missing-git").string(), std::string("calderix-no-such-git")}) {
    SCOPED_TRACE(program);
    const auto driver = SystemGit::with_executable(program, patient);
    std::vector<std::string> arguments{"version"};
    const auto result = run_task(driver.run("checkout", std::move(arguments), std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GitError::Kind::Io);
    EXPECT_EQ(result.error().label(), "checkout");
    // The underlying error must stay reachable behind the labelled one.
    EXPECT_NE(result.error().source(), nullptr);
  }
}

TEST(GitRun, ACommandPastItsLimitTimesOutAndLeavesNoProcessOfItsGroup) {
  // The limit is to strike once the command has started its straggler. A
  // loaded machine can take longer than that to get there: the command is
  // then run again with twice the time.
  for (std::chrono::milliseconds limit = 300ms;; limit *= 2) {
    // The background sleep gives up the command's output streams so that it does not hold them
    // open. Its id is written under another name and then renamed, so "straggler" is either absent
    // or complete when the limit strikes. The final `exec` keeps the process id the wrapper
    // logged, so the id in pid.log is that of the second sleep and not of a shell above it.
    Wrapper wrapper(
        "sleep 3600 >/dev/null 2>&1 &\n"
        "echo $! > \"$d/straggler.new\"; mv \"$d/straggler.new\" \"$d/straggler\"\n"
        "exec sleep 3600");
    // Taken before the command is started, so the time measured cannot come out shorter than the
    // limit the driver applied. The steady clock is not moved by changes of the system time.
    const auto started = std::chrono::steady_clock::now();
    const auto driver = SystemGit::with_executable(wrapper.program().string(), limit);
    std::vector<std::string> arguments{"version"};
    // The outer wait of a further 60 s is a guard: if the driver did not enforce its limit,
    // `ended` would be empty and the test would fail instead of waiting for the hour-long sleep.
    const auto ended = testing::run_task_for(driver.run("clone", std::move(arguments), std::nullopt), limit + 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended.has_value()) << "the command outlived its limit";
    // The limit goes 300 ms, 600 ms, 1.2 s and so on to 19.2 s, which is still under 20 s and may
    // be doubled once more. At 38.4 s the loop no longer retries, so the checks below run even if
    // the straggler's file is missing.
    if (!std::filesystem::exists(wrapper.file("straggler")) && limit < 20s) continue;

    const auto& result = *ended;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GitError::Kind::Timeout);
    EXPECT_EQ(result.error().label(), "clone");
    EXPECT_GE(took, limit);
    // First the command itself, then the process it put in the background; killing just the direct
    // child would leave the second one alive.
    EXPECT_TRUE(testing::git::process_gone(testing::git::read_pid(wrapper.file("pid.log"))));
    EXPECT_TRUE(testing::git::process_gone(testing::git::read_pid(wrapper.file("straggler"))));
    break;
  }
}

TEST(GitRun, ASuccessfulCommandStillHasWhatItLeftRunningKilled) {
  // The shell ends by itself after "done", so the straggler outlives a command that succeeded. It
  // is detached from standard output, which it would otherwise hold open for an hour. No rename is
  // needed for the id file, since it is read after the command has ended.
  Wrapper wrapper(
      "sleep 3600 >/dev/null 2>&1 &\n"
      "echo $! > \"$d/straggler\"\n"
      "echo done");
  const auto result = run_wrapper(wrapper, patient);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(*result, "done\n");
  EXPECT_TRUE(testing::git::process_gone(testing::git::read_pid(wrapper.file("straggler"))));
}

TEST(GitRun, TheChildGetsTheHardenedEnvironmentWithoutTheRepositoryVariables) {
  // The test process runs with all of these set (see the fixture).
  ASSERT_NE(getenv("GIT_DIR"), nullptr);
  ASSERT_NE(getenv("GIT_ALLOW_PROTOCOL"), nullptr);

  // With the default body the wrapper logs the call and then becomes the real git, so the
  // environment checked below is one that git has worked with.
  Wrapper wrapper;
  std::vector<std::string> arguments{"version"};
  const auto result = run_wrapper(wrapper, patient, arguments);
  // The real git ran with what the wrapper saw.
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  // `rfind` from position 0 can match at the very start alone, so this is a prefix test that
  // leaves the version open.
  EXPECT_EQ(result->rfind("git version ", 0), 0U);

  ASSERT_EQ(wrapper.calls(), std::vector<std::vector<std::string>>{arguments});
  const auto environments = wrapper.environments();
  ASSERT_EQ(environments.size(), 1U);
  const auto& seen = environments.front();
  // The last entry is an unrelated variable of the test process: it has to come through, which
  // shows that the environment is filtered and extended rather than built from nothing.
  const std::pair<const char*, const char*> set[] = {
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"},
      {"GIT_ALLOW_PROTOCOL", "https:http:ssh:git:file"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_TRACE2", "0"},
      {"GIT_TRACE2_EVENT", "0"},
      {"GIT_TRACE2_PERF", "0"},
      {"CALDERIX_GIT_TEST_KEPT", "kept value"},
  };
  for (const auto& [name, value] : set) {
    const auto found = seen.find(name);
    ASSERT_NE(found, seen.end()) << name;
    EXPECT_EQ(found->second, value) << name;
  }
  // These must be absent altogether; a variable set to an empty value would be counted and fail.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_TRACE", "GIT_TRACE_PACKET", "GIT_TRACE_CURL",
                           "GIT_CURL_VERBOSE", "GIT_ASKPASS", "SSH_ASKPASS"}) {
    EXPECT_EQ(seen.count(name), 0U) << name;
  }
  // The daemon's PATH with its absolute entries only.
  ASSERT_NE(seen.find("PATH"), seen.end());
  EXPECT_EQ(seen.at("PATH"), platform::absolute_search_path(getenv("PATH")));
}

TEST(GitRun, RunsInTheGivenDirectoryOrElseTheDaemonsOwn) {
  testing::TempDir dir;
  Wrapper wrapper("true");
  // The body is `true`, so "status" succeeds although the temporary directory is no repository.
  // The two calls share one wrapper, and the log is compared in the order in which they were made.
  ASSERT_TRUE(run_wrapper(wrapper, patient, {"status"}, dir.path()).has_value());
  ASSERT_TRUE(run_wrapper(wrapper, patient, {"status"}).has_value());
  EXPECT_EQ(wrapper.directories(),
            (std::vector<std::string>{dir.path().string(), std::filesystem::current_path().string()}));
}

struct RevisionCase {
  const char* name;
  std::string output;
  std::optional<std::string> revision;  // none: InvalidOutput "read revision"
};

TEST(GitResolve, OnlyAFullCommitIdIsAcceptedFromRevParse) {
  // 40 and 64 digits. `upper` has the same digits as `sha256`, so folding its case must give
  // exactly that string.
  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  const std::string sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // The refused rows differ from a good id in one respect where possible. "g" after 39 times "a"
  // and the byte 0xff before 39 digits both have the right length of 40, so the length check
  // cannot be what refuses them. In "two lines" the inner line break is not at an end and survives
  // trimming.
  const RevisionCase cases[] = {
      {"trailing newline", sha1 + "\n", sha1},
      {"64 digits", sha256 + "\n", sha256},
      {"upper case folded", upper + "\r\n", sha256},
      {"white space at both ends", " \n\t" + sha1 + " \n\n", sha1},
      {"empty", "", std::nullopt},
      {"39 digits", sha1.substr(1) + "\n", std::nullopt},
      {"41 digits", sha1 + "0\n", std::nullopt},
      {"not hexadecimal", std::string(39, 'a') + "g\n", std::nullopt},
      {"two lines", sha1 + "\n" + sha1 + "\n", std::nullopt},
      {"not UTF-8", "\xff" + sha1.substr(1) + "\n", std::nullopt},
  };
  testing::TempDir repository;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output goes through a file because bytes such as 0xff and a carriage return would be
    // hard to carry unchanged through shell quoting.
    Wrapper wrapper("cat \"$d/output\"");
    testing::git::write_file(wrapper.file("output"), c.output);
    const auto driver = SystemGit::with_executable(wrapper.program().string(), patient);
    const auto result = run_task(driver.head(repository.path()));

    // Checked for refused rows too. `--end-of-options` keeps a revision that starts with a dash
    // from being read as an option, and `^{commit}` makes git follow a tag to its commit and fail
    // for an object that leads to none.
    EXPECT_EQ(wrapper.calls(), (std::vector<std::vector<std::string>>{
                                   {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"}}));
    EXPECT_EQ(wrapper.directories(), std::vector<std::string>{repository.path().string()});
    if (c.revision) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(result->text(), *c.revision);
    } else {
      ASSERT_FALSE(result.has_value());
      // The command itself exited with 0 here, so the error comes from reading its output. Its
      // label "read revision" tells it apart from a rev-parse that failed, which the next test
      // covers.
      EXPECT_EQ(result.error().kind(), GitError::Kind::InvalidOutput);
      EXPECT_EQ(result.error().label(), "read revision");
    }
  }
}

TEST(GitResolve, AFailingRevParseKeepsItsOwnLabel) {
  testing::TempDir repository;
  Wrapper wrapper("exit 128");
  const auto driver = SystemGit::with_executable(wrapper.program().string(), patient);
  // The given name is passed on with `^{commit}` appended, here "refs/tags/v1^{commit}". As the
  // command exits with 128, its empty output is not parsed, and the error keeps the label and code
  // of the command.
  const auto result = run_task(driver.resolve(repository.path(), "refs/tags/v1"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), GitError::Kind::Failed);
  EXPECT_EQ(result.error().label(), "resolve revision");
  EXPECT_EQ(result.error().code(), 128);
  EXPECT_EQ(wrapper.calls(), (std::vector<std::vector<std::string>>{
                                 {"rev-parse", "--verify", "--end-of-options", "refs/tags/v1^{commit}"}}));
}

}  // namespace
}  // namespace calderix::git

// Source capture end to end with the real git against local repositories:
// what each reference checks out and through which commands, and what is
// left of the destination when a capture is refused, fails or is abandoned.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/stop.hpp"
#include "platform/within.hpp"
#include "git/fixture.hpp"
#include "git/git.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace calderix::git {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::git::ObjectFormat;
using testing::git::Origin;
using testing::git::Wrapper;
using Calls = std::vector<std::vector<std::string>>;

const std::string invalid_commit = "commit must be a full hexadecimal object ID";

// The limit of each git command where the limit is not what is checked: a
// loaded machine may take long over the real git, and that is no failure.
constexpr std::chrono::nanoseconds patient = 120s;

GitResult<core::GitRevision> clone_with(const Wrapper& wrapper, std::string url, core::GitReference reference,
                                        const std::filesystem::path& destination,
                                        std::chrono::nanoseconds limit = patient) {
  const auto driver = SystemGit::with_executable(wrapper.program().string(), limit);
  core::GitSource source{std::move(url), std::move(reference), {}};
  return run_task(driver.clone_repository(std::move(source), destination));
}

std::string upper_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::vector<std::string> rev_parse(const std::string& name) {
  return {"rev-parse", "--verify", "--end-of-options", name + "^{commit}"};
}

struct ReferenceCase {
  const char* name;
  core::GitReference reference;
  std::string expected;                     // the commit checked out
  std::optional<std::string> checked_name;  // the argument of check-ref-format
  std::string resolved;                     // what is resolved before the checkout
};

// Both object formats, each reached by one of the two forms of location.
struct Layout {
  ObjectFormat format;
  bool file_url;
};

void PrintTo(const Layout& layout, std::ostream* out) {
  *out << (layout.format == ObjectFormat::Sha1 ? "SHA-1" : "SHA-256") << (layout.file_url ? ", file URL" : ", path");
}

class GitCloneLayout : public ::testing::TestWithParam<Layout> {};

std::string layout_name(const ::testing::TestParamInfo<Layout>& layout) {
  return layout.param.format == ObjectFormat::Sha1 ? "Sha1Path" : "Sha256FileUrl";
}

INSTANTIATE_TEST_SUITE_P(Formats, GitCloneLayout,
                         ::testing::Values(Layout{ObjectFormat::Sha1, false}, Layout{ObjectFormat::Sha256, true}),
                         layout_name);

TEST_P(GitCloneLayout, EachReferenceIsCheckedOutDetachedAtItsCommit) {
  const Layout layout = GetParam();
  testing::TempDir dir;
  const Origin origin = testing::git::make_origin(dir / "origin", layout.format);
  ASSERT_EQ(origin.main.size(), layout.format == ObjectFormat::Sha1 ? 40U : 64U);
  const std::string url = layout.file_url ? "file://" + origin.path.string() : origin.path.string();
  const std::string upper = upper_case(origin.feature);

  const ReferenceCase cases[] = {
      {"default branch", core::GitReference::default_branch(), origin.main, std::nullopt, "refs/remotes/origin/HEAD"},
      {"branch", core::GitReference::branch("feature"), origin.feature, "refs/heads/feature",
       "refs/remotes/origin/feature"},
      {"annotated tag", core::GitReference::tag("v1"), origin.first, "refs/tags/v1", "refs/tags/v1"},
      {"commit in upper case", core::GitReference::commit(upper), origin.feature, std::nullopt, upper},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapper wrapper;
    const auto destination = dir / ("clone-" + std::to_string(n++));
    const auto result = clone_with(wrapper, url, c.reference, destination);
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(result->text(), c.expected);

    Calls expected{{"clone", "--no-checkout", "--no-hardlinks", "--", url, destination.string()}};
    const std::string here = std::filesystem::current_path().string();
    std::vector<std::string> directories{here};
    if (c.checked_name) {
      expected.push_back({"check-ref-format", *c.checked_name});
      directories.push_back(here);
    }
    expected.push_back(rev_parse(c.resolved));
    expected.push_back({"checkout", "--detach", c.expected, "--"});
    expected.push_back(rev_parse("HEAD"));
    for (int i = 0; i < 3; ++i) directories.push_back(destination.string());
    EXPECT_EQ(wrapper.calls(), expected);
    EXPECT_EQ(wrapper.directories(), directories);

    // The commit came from HEAD itself (the last rev-parse); it is detached.
    EXPECT_EQ(testing::git::shell("git -C '" + destination.string() + "' symbolic-ref -q HEAD || echo detached"),
              "detached\n");
  }
}

struct FailureCase {
  const char* name;
  core::GitReference reference;
  GitError::Kind kind;
  const char* label;
  std::optional<std::int32_t> code;
  std::vector<std::string> subcommands;  // the git commands that ran
  bool unreachable = false;
};

TEST(GitClone, AFailedCaptureReportsItsStepAndRemovesTheDestination) {
  using K = GitError::Kind;
  using core::GitReference;
  const FailureCase cases[] = {
      {"unreachable repository", GitReference::default_branch(), K::Failed, "clone", 128, {"clone"}, true},
      {"branch git rejects", GitReference::branch("a..b"), K::Failed, "validate branch", 1,
       {"clone", "check-ref-format"}},
      {"tag git rejects", GitReference::tag("v..1"), K::Failed, "validate tag", 1, {"clone", "check-ref-format"}},
      {"branch that does not exist", GitReference::branch("missing"), K::Failed, "resolve revision", 128,
       {"clone", "check-ref-format", "rev-parse"}},
      {"commit that does not exist", GitReference::commit(std::string(40, 'b')), K::Failed, "resolve revision",
       128, {"clone", "rev-parse"}},
      {"commit of 39 digits", GitReference::commit(std::string(39, 'a')), K::InvalidInput, invalid_commit.c_str(),
       std::nullopt, {"clone"}},
      {"commit of 41 digits", GitReference::commit(std::string(41, 'a')), K::InvalidInput, invalid_commit.c_str(),
       std::nullopt, {"clone"}},
      {"commit with a g", GitReference::commit(std::string(39, 'a') + "g"), K::InvalidInput,
       invalid_commit.c_str(), std::nullopt, {"clone"}},
  };
  testing::TempDir dir;
  const Origin origin = testing::git::make_origin(dir / "origin", ObjectFormat::Sha1);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapper wrapper;
    const auto destination = dir / ("clone-" + std::to_string(n++));
    const std::string url = c.unreachable ? (dir / "missing").string() : origin.path.string();
    const auto result = clone_with(wrapper, url, c.reference, destination);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    EXPECT_EQ(result.error().label(), c.label);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(wrapper.subcommands(), c.subcommands);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
  }

  // A checkout that never ends is cut by the limit, which every command of
  // the capture has: the steps before it, the real git, must end within it
  // first. A loaded machine can take longer than that to get to the
  // checkout; the capture is then run again with twice the time.
  for (std::chrono::milliseconds limit = 1s;; limit *= 2) {
    SCOPED_TRACE("checkout past its limit of " + std::to_string(limit.count()) + " ms");
    Wrapper wrapper("case \"$1\" in checkout) : > \"$d/checkout\"; exec sleep 3600;; esac\nexec git \"$@\"");
    const auto destination = dir / ("clone-" + std::to_string(n++));
    const auto result = clone_with(wrapper, origin.path.string(), GitReference::branch("feature"), destination, limit);
    const bool reached = std::filesystem::exists(wrapper.file("checkout"));
    if (!reached && !result && result.error().kind() == K::Timeout && limit < 60s) continue;

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), K::Timeout) << result.error().debug();
    EXPECT_EQ(result.error().label(), "checkout");
    EXPECT_EQ(result.error().code(), std::nullopt);
    EXPECT_EQ(wrapper.subcommands(), (std::vector<std::string>{"clone", "check-ref-format", "rev-parse", "checkout"}));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
    break;
  }
}

TEST(GitClone, AFailedCloneSaysWhyInGitsOwnWords) {
  testing::TempDir dir;
  Wrapper wrapper;
  const auto missing = dir / "missing";
  const auto result = clone_with(wrapper, missing.string(), core::GitReference::default_branch(), dir / "clone");
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), GitError::Kind::Failed) << result.error().debug();
  // Whatever the wording of this git, it names the repository it could not
  // read, and it reaches the error's cause.
  EXPECT_NE(result.error().said().find(missing.string()), std::string::npos) << result.error().said();
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(platform::chain_message(result.error()), result.error().message() + ": " + result.error().said());
}

// Sets the daemon's PATH for one scope. Only this thread reads the
// environment while it is changed: the blocking pool's jobs of a clone
// never do.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(GitClone, AGitProgramInTheRepositoryNeverRunsWhateverThePathHolds) {
  testing::TempDir dir;
  // The repository's root holds an executable named git. Once checked out
  // it sits in the directory where the later git commands run, where an
  // empty or relative PATH entry would find it; it leaves a trace and
  // claims another commit.
  const std::filesystem::path origin = dir / "origin";
  const std::filesystem::path trace = dir / "planted-git-ran";
  testing::git::shell("git init -q -b main '" + origin.string() + "'");
  testing::git::write_file(origin / "git", "#!/bin/sh\necho \"$@\" >> '" + trace.string() + "'\necho " +
                                               std::string(40, '1') + "\n");
  std::filesystem::permissions(origin / "git", std::filesystem::perms::owner_all);
  const std::string head = testing::git::shell("cd '" + origin.string() +
                                               "'; git add git; git commit -q -m planted; git rev-parse HEAD");
  const std::string commit = head.substr(0, head.find('\n'));

  int n = 0;
  for (const char* search_path : {":/usr/bin:/bin", ".:/usr/bin", "/usr/bin:."}) {
    SCOPED_TRACE(search_path);
    std::filesystem::remove(trace);
    const auto destination = dir / ("clone-" + std::to_string(n++));
    GitResult<core::GitRevision> result = std::unexpected(GitError::invalid_input("not run"));
    {
      const ScopedPath path(search_path);
      const auto driver = SystemGit::with_timeout(patient);
      core::GitSource source{origin.string(), core::GitReference::commit(commit), {}};
      result = run_task(driver.clone_repository(std::move(source), destination));
    }
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    EXPECT_EQ(result->text(), commit);
    // The planted program was checked out, executable, and never ran.
    EXPECT_EQ(::access((destination / "git").c_str(), X_OK), 0);
    EXPECT_FALSE(std::filesystem::exists(trace)) << testing::git::read_file(trace);
  }
}

TEST(GitClone, ADestinationThatCannotBeReservedIsLeftAsItWas) {
  testing::TempDir dir;
  const Origin origin = testing::git::make_origin(dir / "origin", ObjectFormat::Sha1);

  std::filesystem::create_directory(dir / "empty");
  std::filesystem::create_directory(dir / "full");
  testing::git::write_file(dir / "full" / "keep", "kept");
  testing::git::write_file(dir / "file", "file contents");

  const std::filesystem::path destinations[] = {dir / "empty", dir / "full", dir / "file",
                                                dir / "no-parent" / "clone"};
  for (const auto& destination : destinations) {
    SCOPED_TRACE(destination.string());
    Wrapper wrapper;
    const auto result = clone_with(wrapper, origin.path.string(), core::GitReference::default_branch(), destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GitError::Kind::Io);
    EXPECT_EQ(result.error().label(), "reserve clone destination");
    EXPECT_NE(result.error().source(), nullptr);
    EXPECT_TRUE(wrapper.calls().empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));
  EXPECT_EQ(testing::git::read_file(dir / "full" / "keep"), "kept");
  EXPECT_EQ(testing::git::read_file(dir / "file"), "file contents");
  EXPECT_FALSE(std::filesystem::exists(dir / "no-parent"));
}

// The URL parser that checked a location reads backslashes as slashes, any
// run of slashes before the host, and drops tabs and line breaks; git reads
// the raw text otherwise ("https:h/r" as ssh to the host "https", the
// backslash form as a host behind "@"). So git is given the URL the check
// read, written out again; other locations go to git as they are.
TEST(GitClone, GitIsGivenTheUrlTheCheckRead) {
  struct Case {
    std::string location;
    std::string given;
  };
  const Case cases[] = {
      {"https://git.example/team/r.git", "https://git.example/team/r.git"},
      {"https:git.example/r.git", "https://git.example/r.git"},
      {"https:/\\git.example/r.git", "https://git.example/r.git"},
      {"https:\\\\git.example\\team\\r.git", "https://git.example/team/r.git"},
      {"https://git.example\\@evil.example/r.git", "https://git.example/@evil.example/r.git"},
      {"https://git.example\\.evil.example/r.git", "https://git.example/.evil.example/r.git"},
      {"  https://git.example/r.git \n", "https://git.example/r.git"},
      {"https://git.ex\tample/r\n.git", "https://git.example/r.git"},
      {"HTTPS://Git.Example:443/r.git", "https://git.example/r.git"},
      {"https://git.example:8443/r.git", "https://git.example:8443/r.git"},
      {"https://ex%41mple.com/r.git", "https://example.com/r.git"},
      {"https://:@git.example/r.git", "https://git.example/r.git"},
      {"https://b\u00fccher.example/r.git", "https://xn--bcher-kva.example/r.git"},
      {"https://0x7f.1/r.git", "https://127.0.0.1/r.git"},
      {"https://[2001:DB8:0:0::1]/r.git", "https://[2001:db8::1]/r.git"},
      {"https://git.example/a b/\xc3\xa9/\"r\".git", "https://git.example/a%20b/%C3%A9/%22r%22.git"},
      {"https://git.example/team/x/../r.git", "https://git.example/team/r.git"},
      {"http://git.example/r.git", "http://git.example/r.git"},
      {"file:/srv/r.git", "file:///srv/r.git"},
      // Not URLs of a scheme the checks read, or not URLs at all.
      {"/srv/git/r.git", "/srv/git/r.git"},
      {"git@git.example:team/r.git", "git@git.example:team/r.git"},
      {"ssh://git@git.example/team/r.git", "ssh://git@git.example/team/r.git"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Wrapper wrapper("exit 128");
    const auto destination = dir / ("clone-" + std::to_string(n++));
    const auto result = clone_with(wrapper, c.location, core::GitReference::default_branch(), destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().label(), "clone");
    EXPECT_EQ(wrapper.calls(),
              (Calls{{"clone", "--no-checkout", "--no-hardlinks", "--", c.given, destination.string()}}));
  }
}

TEST(GitClone, ABlankRepositoryLocationRunsNothingAndCreatesNothing) {
  testing::TempDir dir;
  for (const std::string& url : {std::string(), std::string("   "), std::string("\t\n ")}) {
    SCOPED_TRACE("[" + url + "]");
    Wrapper wrapper;
    const auto result = clone_with(wrapper, url, core::GitReference::default_branch(), dir / "clone");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GitError::Kind::InvalidInput);
    EXPECT_EQ(result.error().message(), "invalid Git input: repository location is blank");
    EXPECT_TRUE(wrapper.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "clone"));
  }
}

TEST(GitCheckout, AMalformedCommitRunsNoGitCommand) {
  testing::TempDir dir;
  Wrapper wrapper;
  const auto driver = SystemGit::with_executable(wrapper.program().string(), patient);
  const std::string commits[] = {std::string(39, 'a'), std::string(63, 'a'), std::string(40, 'a') + "\n", "HEAD",
                                 std::string(39, 'a') + "g"};
  for (const auto& commit : commits) {
    const auto result = run_task(driver.checkout(dir.path(), core::GitReference::commit(commit)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GitError::Kind::InvalidInput);
    EXPECT_EQ(result.error().label(), invalid_commit);
  }
  EXPECT_TRUE(wrapper.calls().empty());
}

// Gives up on the clone once the wrapper reports that `step` hangs, as a
// caller at its own deadline would; the clone's coroutine is cancelled where
// it waits. True when the clone was abandoned with its destination present.
platform::Task<bool> abandon_when_hung(const SystemGit& driver, core::GitSource source, std::filesystem::path destination,
                                   std::filesystem::path marker) {
  using boost::asio::experimental::awaitable_operators::operator||;
  // The clone's own result does not matter here, only that it never came.
  auto cloning = [](const SystemGit& git, core::GitSource from, std::filesystem::path into) -> platform::Task<bool> {
    auto running = git.clone_repository(std::move(from), std::move(into));
    auto result = co_await std::move(running);
    co_return result.has_value();
  }(driver, std::move(source), destination);
  auto hung = [](std::filesystem::path seen, std::filesystem::path reserved) -> platform::Task<bool> {
    for (int i = 0; i < 6000 && !std::filesystem::exists(seen); ++i) {
      auto pause = platform::sleep_for(10ms);
      co_await std::move(pause);
    }
    co_return std::filesystem::exists(reserved);
  }(std::move(marker), destination);
  auto first = co_await (std::move(cloning) || std::move(hung));
  co_return first.index() == 1 && std::get<1>(first);
}

TEST(GitClone, AnAbandonedCloneLeavesNoDestinationBehind) {
  testing::TempDir dir;
  const Origin origin = testing::git::make_origin(dir / "origin", ObjectFormat::Sha1);
  for (const std::string& step : {std::string("clone"), std::string("checkout")}) {
    SCOPED_TRACE(step);
    Wrapper wrapper("case \"$1\" in " + step + ") echo $$ > \"$d/hung.new\"; mv \"$d/hung.new\" \"$d/hung\"; exec sleep 3600;; esac\nexec git \"$@\"");
    const auto driver = SystemGit::with_executable(wrapper.program().string(), patient);
    const auto destination = dir / ("clone-" + step);
    core::GitSource source{origin.path.string(), core::GitReference::default_branch(), {}};
    const auto abandoned = testing::run_task_for(
        abandon_when_hung(driver, std::move(source), destination, wrapper.file("hung")), 90s);
    ASSERT_TRUE(abandoned.has_value()) << "the abandoned clone did not end";
    ASSERT_TRUE(*abandoned) << "the clone was not abandoned half-way";

    // Nobody waits for the removal: poll for it.
    bool removed = false;
    for (int i = 0; i < 3000 && !removed; ++i) {
      removed = !std::filesystem::exists(std::filesystem::symlink_status(destination));
      if (!removed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(removed);
    EXPECT_TRUE(testing::git::process_gone(testing::git::read_pid(wrapper.file("hung"))));
  }
}

TEST(GitClone, ACloneAbandonedBeforeItsDestinationWasMadeStillLeavesNoneBehind) {
  // Every thread of the blocking pool is held, so the creation of the
  // destination waits in the queue while the clone is given up; it runs
  // only afterwards.
  auto& pool = platform::BlockingPool::current();
  constexpr int threads = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch holding(threads);
  for (int i = 0; i < threads; ++i) {
    pool.post([&holding, released] {
      holding.count_down();
      released.wait();
    });
  }
  holding.wait();

  testing::TempDir dir;
  Wrapper wrapper;
  const auto driver = SystemGit::with_executable(wrapper.program().string(), patient);
  const auto destination = dir / "clone";
  const auto finished = run_task([&]() -> platform::Task<bool> {
    core::GitSource source{"file:///nonexistent", core::GitReference::default_branch(), {}};
    auto cloning = [](const SystemGit& git, core::GitSource from, std::filesystem::path into) -> platform::Task<bool> {
      auto running = git.clone_repository(std::move(from), std::move(into));
      co_await std::move(running);
      co_return true;
    }(driver, std::move(source), destination);
    auto bounded = platform::within(std::move(cloning), 50ms);
    auto outcome = co_await std::move(bounded);
    co_return outcome.has_value();
  }());
  EXPECT_FALSE(finished);
  release.set_value();

  // Once every thread of the pool is free at the same time, the queued
  // creation (and whatever it left to do) has run.
  std::latch drained(threads);
  std::promise<void> done;
  std::atomic<int> left = threads;
  for (int i = 0; i < threads; ++i) {
    pool.post([&drained, &done, &left] {
      drained.arrive_and_wait();
      if (--left == 0) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
  EXPECT_TRUE(wrapper.calls().empty());
}

}  // namespace
}  // namespace calderix::git

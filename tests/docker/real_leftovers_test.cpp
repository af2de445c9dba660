// What a killed test leaves behind (its temporary directories, the cgroups
// of its dockerd) against what a later run removes: only what is the tests'
// and no live process holds. Owners are forked processes that make
// directories and cgroups as a test does and then wait, to be killed as a
// time-out kills a test or to end as a test does. Directories of plain
// directories stand in for the cgroup hierarchies, so that no case needs
// root but the one that gives a directory to another user;
// tests/docker/host_engine.sh runs the same removal on real cgroups.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/leftovers.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;

// Hands the paths an owner made to the test, then waits until released.
using Hold = std::function<void(const std::vector<fs::path>&)>;

// A forked process that runs `act` with TMPDIR set to `temp`; `act` makes
// what it makes, calls `hold` with the paths and keeps them until the test
// releases it (SIGUSR1) or kills it.
class Owner {
 public:
  Owner(const fs::path& temp, const std::function<void(const Hold&)>& act) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test) ::_exit(1);
      ::close(report[0]);
      sigset_t release;
      ::sigemptyset(&release);
      ::sigaddset(&release, SIGUSR1);
      ::sigprocmask(SIG_BLOCK, &release, nullptr);
      ::setenv("TMPDIR", temp.c_str(), 1);
      try {
        act([&](const std::vector<fs::path>& paths) {
          for (const auto& path : paths) {
            const auto line = path.string() + "\n";
            if (::write(report[1], line.data(), line.size()) < 0) ::_exit(1);
          }
          ::close(report[1]);
          int signal = 0;
          ::sigwait(&release, &signal);
        });
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof(buffer))) != 0;) {
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    ::close(report[0]);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      made_.emplace_back(text.substr(at, end - at));
    }
  }
  ~Owner() { kill(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const std::vector<fs::path>& made() const { return made_; }

  // Ends it as a time-out ends a test: SIGKILL, nothing of its own runs.
  void kill() { end(SIGKILL); }
  // Lets it end as a test does: what it holds goes out of scope.
  void release() { end(SIGUSR1); }

 private:
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::vector<fs::path> made_;
};

std::set<fs::path> entries(const fs::path& directory) {
  std::set<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory)) out.insert(entry.path());
  return out;
}

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_);
    for (const auto& hierarchy : hierarchies_) fs::create_directories(hierarchy);
  }

  // What the removal took, under the private temporary directory and the
  // stand-in hierarchies only.
  std::set<fs::path> remove() const {
    const auto done = remove_leftovers(temp_, hierarchies_);
    EXPECT_TRUE(done.failures.empty()) << done.failures.front();
    return {done.removed.begin(), done.removed.end()};
  }

  TempDir root_;
  const fs::path temp_ = root_ / "tmp";
  const std::vector<fs::path> hierarchies_ = {root_ / "cgroup" / "memory", root_ / "cgroup" / "pids"};
};

// The owner's steps: make a directory; remove the first it still has; make,
// in the last, a directory it keeps no rights on, holding a file (as a test
// of a refusal does).
enum class Step { Make, DropFirst, Refuse };

TEST_F(Leftovers, TemporaryDirectoriesGoWithTheirOwnerAndNeverBefore) {
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    bool killed;
  } cases[] = {
      {"a killed owner's directories", {Step::Make, Step::Make}, true},
      {"a killed owner's directory made after its first was removed", {Step::Make, Step::DropFirst, Step::Make}, true},
      {"a killed owner's directory holding one without rights", {Step::Make, Step::Refuse}, true},
      {"a live owner's directories", {Step::Make, Step::Make}, false},
      {"a live owner's directories after its first was removed",
       {Step::Make, Step::Make, Step::Make, Step::DropFirst},
       false},
      {"a live owner's directory made after every earlier one was removed",
       {Step::Make, Step::DropFirst, Step::Make},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner(temp_, [&](const Hold& hold) {
      std::vector<std::unique_ptr<TempDir>> dirs;
      for (const auto step : c.steps) {
        if (step == Step::Make) dirs.push_back(std::make_unique<TempDir>());
        if (step == Step::DropFirst) dirs.erase(dirs.begin());
        if (step == Step::Refuse) {
          const auto refused = dirs.back()->path() / "refused";
          fs::create_directories(refused / "inner");
          std::ofstream(refused / "inner" / "file") << "kept";
          fs::permissions(refused / "inner", fs::perms::none);
          fs::permissions(refused, fs::perms::none);
        }
      }
      std::vector<fs::path> paths;
      for (const auto& dir : dirs) paths.push_back(dir->path());
      hold(paths);
    });
    ASSERT_FALSE(owner.made().empty());
    // The mark shows in no listing: tests list what their directory holds.
    if (c.steps.back() != Step::Refuse) {
      for (const auto& path : owner.made()) EXPECT_TRUE(fs::is_empty(path)) << path;
    }
    if (c.killed) owner.kill();
    const auto removed = remove();
    for (const auto& path : owner.made()) {
      EXPECT_EQ(fs::exists(path), !c.killed) << path;
      EXPECT_EQ(removed.contains(path), c.killed) << path;
    }
    EXPECT_EQ(removed.size(), c.killed ? owner.made().size() : 0u);
    // A live owner's directories go as the owner drops them.
    owner.release();
    for (const auto& path : owner.made()) EXPECT_FALSE(fs::exists(path)) << path;
  }
}

// Only a directory that is the tests' (its name, its mark) and whose owner
// is gone is taken; nothing is followed out of the temporary directory.
TEST_F(Leftovers, OnlyTheTestsOwnDirectoriesAreTaken) {
  Owner owner(temp_, [](const Hold& hold) {
    TempDir a, b, c;
    hold({a.path(), b.path(), c.path()});
  });
  ASSERT_EQ(owner.made().size(), 3u);
  owner.kill();
  const auto& made = owner.made();
  // A dead owner's directory under a name that is not the tests'; a link
  // named as theirs to it; a directory named as theirs without the mark, as
  // another program or an older run makes.
  const auto renamed = temp_ / "kept-dead-owner";
  fs::rename(made[0], renamed);
  fs::create_directory_symlink(renamed, temp_ / (std::string(leftover_prefix) + "link"));
  fs::create_directory(temp_ / (std::string(leftover_prefix) + "unmarked"));
  const auto before = entries(temp_);

  const auto removed = remove();
  EXPECT_EQ(removed, (std::set<fs::path>{made[1], made[2]}));
  auto after = before;
  after.erase(made[1]);
  after.erase(made[2]);
  EXPECT_EQ(entries(temp_), after);
}

// Run as root, the removal could take any user's directory or cgroup: a
// dead owner's marked directory, or a cgroup of a test's name that nobody
// holds, that belongs to another user is that user's to remove.
TEST_F(Leftovers, AnotherUsersDirectoriesAndCgroupsAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  Owner owner(temp_, [](const Hold& hold) {
    TempDir mine, theirs;
    hold({mine.path(), theirs.path()});
  });
  ASSERT_EQ(owner.made().size(), 2u);
  owner.kill();
  const auto& mine = owner.made()[0];
  const auto& theirs = owner.made()[1];
  constexpr uid_t other = 65534;
  ASSERT_EQ(::lchown(theirs.c_str(), other, other), 0) << std::strerror(errno);
  std::vector<fs::path> their_cgroups;
  for (const auto& hierarchy : hierarchies_) {
    const auto cgroup = hierarchy / (std::string(leftover_prefix) + "theirs");
    fs::create_directory(cgroup);
    ASSERT_EQ(::lchown(cgroup.c_str(), other, other), 0) << std::strerror(errno);
    their_cgroups.push_back(cgroup);
  }

  EXPECT_EQ(remove(), std::set<fs::path>{mine});
  EXPECT_TRUE(fs::exists(theirs));
  for (const auto& cgroup : their_cgroups) EXPECT_TRUE(fs::exists(cgroup)) << cgroup;
}

TEST_F(Leftovers, CgroupsGoWithTheirOwnerAndNothingElseDoes) {
  // A node Engine's container cgroup beside the tests' in each hierarchy.
  for (const auto& hierarchy : hierarchies_) fs::create_directories(hierarchy / "docker" / "0123456789ab");
  const auto hold_cgroup = [this](const std::string& name) {
    return [this, name](const Hold& hold) {
      auto cgroup = HeldCgroup::take(name, hierarchies_);
      if (!cgroup) throw std::runtime_error(cgroup.error());
      // What the daemon makes beneath it: a container's cgroup.
      std::vector<fs::path> made;
      for (const auto& hierarchy : hierarchies_) {
        fs::create_directory(hierarchy / name / "container");
        made.push_back(hierarchy / name);
      }
      hold(made);
    };
  };
  Owner killed(temp_, hold_cgroup(std::string(leftover_prefix) + "killed"));
  Owner live(temp_, hold_cgroup(std::string(leftover_prefix) + "live"));
  ASSERT_EQ(killed.made().size(), hierarchies_.size());
  ASSERT_EQ(live.made().size(), hierarchies_.size());

  // The name a live owner holds is not given to another.
  const auto again = HeldCgroup::take(std::string(leftover_prefix) + "live", hierarchies_);
  EXPECT_FALSE(again.has_value());

  killed.kill();
  EXPECT_EQ(remove(), std::set<fs::path>(killed.made().begin(), killed.made().end()));
  for (const auto& path : killed.made()) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : live.made()) EXPECT_TRUE(fs::exists(path / "container")) << path;
  for (const auto& hierarchy : hierarchies_) EXPECT_TRUE(fs::exists(hierarchy / "docker" / "0123456789ab"));

  // An owner that ends removes its own, the rest stays.
  live.release();
  for (const auto& path : live.made()) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& hierarchy : hierarchies_) {
    EXPECT_EQ(entries(hierarchy), std::set<fs::path>{hierarchy / "docker"});
  }
  EXPECT_TRUE(remove().empty());
}

}  // namespace
}  // namespace calderix::testing

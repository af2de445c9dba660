// Choosing the state directory and preparing the directory above it.
#include "calderixd/state_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

namespace fs = std::filesystem;

// Checks how the state directory is chosen from an option or the environment, and how the
// directories above it are made. Errors are reduced to their report code, so a table can expect
// either a path or a code in one string. The tests that touch the disk work in a temporary
// directory, and those that compare modes fix the umask first.
std::string code_of(const StartupError& error) { return std::string(report(error).code); }

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the check
// is recorded and the zeroed struct yields mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets a known umask for the test and puts the previous one back.
class UmaskGuard {
 public:
  // umask() returns the old mask while setting the new one. The mask belongs to the whole process,
  // so the destructor restores it even when an ASSERT leaves the test early.
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(StateDir, ChoosesTheFirstSourceAndRefusesRelativePaths) {
  struct Case {
    std::optional<fs::path> option;
    std::map<std::string, std::string> environment;
    std::string expected;  // a path, or a code
  };
  // The option beats XDG_STATE_HOME, which beats HOME. A trailing slash does not double: "/xdg/"
  // gives "/xdg/calderix".
  const std::vector<Case> cases = {
      {"/opt/state", {{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/opt/state"},
      {std::nullopt, {{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/calderix"},
      {std::nullopt, {{"XDG_STATE_HOME", "/xdg/"}}, "/xdg/calderix"},
      {std::nullopt, {{"HOME", "/home/u"}}, "/home/u/.local/state/calderix"},
      {std::nullopt, {{"HOME", "/"}}, "/.local/state/calderix"},
      {std::nullopt, {}, "state_directory_required"},
      // A set variable is used as it is, never skipped.
      {std::nullopt, {{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}}, "absolute_directories_required"},
      {std::nullopt, {{"XDG_STATE_HOME", "rel"}, {"HOME", "/home/u"}}, "absolute_directories_required"},
      {std::nullopt, {{"HOME", ""}}, "absolute_directories_required"},
      {"relative/state", {{"XDG_STATE_HOME", "/xdg"}}, "absolute_directories_required"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_state_dir(c.option, Environment(c.environment));
    const std::string got = chosen ? chosen->native() : code_of(chosen.error());
    EXPECT_EQ(got, c.expected) << c.option.value_or("(none)");
  }
}

TEST(StateDir, CreatesMissingAncestorsPrivateAndLeavesExistingOnesAlone) {
  // Under 022 a directory made with the usual 0777 would end as 0755, so finding 0700 shows the
  // mode was asked for.
  UmaskGuard umask_guard(022);
  testing::TempDir tmp;
  fs::create_directory(tmp / "shared");
  fs::permissions(tmp / "shared", fs::perms(0755));

  // A false result means no error.
  ASSERT_FALSE(create_private_dirs(tmp / "shared/a/b/c"));
  EXPECT_EQ(mode_of(tmp / "shared"), 0755U);
  for (const char* made : {"shared/a", "shared/a/b", "shared/a/b/c"}) {
    EXPECT_EQ(mode_of(tmp / made), 0700U) << made;
  }
  // Again: nothing to do, nothing changed.
  fs::permissions(tmp / "shared/a", fs::perms(0750));
  // Were the existing directory's mode reset to 0700, the 0750 set just before would be lost.
  EXPECT_FALSE(create_private_dirs(tmp / "shared/a/b"));
  EXPECT_EQ(mode_of(tmp / "shared/a"), 0750U);
  // A symbolic link to a directory counts as the directory.
  fs::create_directory_symlink(tmp / "shared", tmp / "link");
  EXPECT_FALSE(create_private_dirs(tmp / "link/d"));
  EXPECT_TRUE(fs::is_directory(tmp / "shared/d"));
}

TEST(StateDir, ResolvingCreatesTheParentOnly) {
  UmaskGuard umask_guard(022);
  testing::TempDir tmp;
  // Neither x nor x/y exists yet.
  const Environment environment(std::map<std::string, std::string>{{"XDG_STATE_HOME", (tmp / "x/y").native()}});
  const std::optional<fs::path> none;

  auto resolved = testing::run_task(resolve_state_dir(none, environment));
  ASSERT_TRUE(resolved.has_value()) << code_of(resolved.error());
  EXPECT_EQ(*resolved, tmp / "x/y/calderix");
  EXPECT_EQ(mode_of(tmp / "x"), 0700U);
  EXPECT_EQ(mode_of(tmp / "x/y"), 0700U);
  // The last component is left for a later step to create.
  EXPECT_FALSE(fs::exists(tmp / "x/y/calderix"));
}

TEST(StateDir, ResolvingFailsWhenTheParentCannotBeMade) {
  testing::TempDir tmp;
  // A regular file in the middle of the path fails directory creation whatever the user's rights.
  std::ofstream(tmp / "file") << "x";
  const Environment environment;

  const std::optional<fs::path> below_file = tmp / "file/sub/state";
  auto blocked = testing::run_task(resolve_state_dir(below_file, environment));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(code_of(blocked.error()), "state_parent_unavailable");
  const auto* cause = std::get_if<StartupError::StateParent>(&blocked.error().value);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->error, std::errc::not_a_directory);

  // The root has no directory above it, which has a code of its own, distinct from a parent that
  // could not be made.
  const std::optional<fs::path> root = fs::path("/");
  auto at_root = testing::run_task(resolve_state_dir(root, environment));
  ASSERT_FALSE(at_root.has_value());
  EXPECT_EQ(code_of(at_root.error()), "state_parent_required");
}

}  // namespace
}  // namespace calderix::daemon

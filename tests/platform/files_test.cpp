/*
 * Checks the rules by which a file or directory counts as private, first on stat values made in
 * memory and then on real files. The tables pass those values to the predicate and the fault
 * functions, so cases such as a foreign owner need no second account. The last test puts a file, a
 * link to it and a missing name in a fresh temporary directory and expects the calls that take a
 * path to reach matching verdicts. Its steps depend on order: the file's mode is changed only
 * after the checks that need it private.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calderix::platform::files {
namespace {

// The empty braces zero the members that are not set here. The mode argument carries the file type
// and the permission bits together, as in S_IFREG | 0640.
struct stat status_of(mode_t mode, uid_t owner, off_t size) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = owner;
  st.st_size = size;
  return st;
}

// The predicate and the words an operator reads come from the same rules:
// a file is private exactly when no fault is found, and each fault names
// what was found and what is wanted.
TEST(PrivateFile, JudgesTypeOwnerSizeAndModeAndSaysWhatItFound) {
  const uid_t me = ::geteuid();
  // The sum differs from our own uid even if it wraps round to 0. No such account has to exist,
  // since the expected text gives owners as numbers.
  const uid_t other = me + 1;
  const std::string owner = "owner uid " + std::to_string(other) + ", want " + std::to_string(me);
  struct Case {
    std::string_view what;
    // The struct keyword is needed because <sys/stat.h> also declares a function named stat, which
    // hides the plain type name.
    struct stat status;
    std::uintmax_t limit;
    PrivateMode mode;
    std::optional<std::string> fault;
  };
  // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not. Mode 0400 separates the two
  // modes, since Exact wants 0600 while OwnerOnly only wants no bits for group and others. The row
  // with every rule broken fixes the order of the faults, owner, mode, then size, joined by "; ".
  const Case cases[] = {
      {"0600 of ours", status_of(S_IFREG | 0600, me, 10), 10, PrivateMode::Exact, std::nullopt},
      {"no limit given", status_of(S_IFREG | 0600, me, 1 << 30), UINTMAX_MAX, PrivateMode::Exact, std::nullopt},
      {"one byte past the limit", status_of(S_IFREG | 0600, me, 11), 10, PrivateMode::Exact,
       "11 bytes, want at most 10"},
      {"owned by another user", status_of(S_IFREG | 0600, other, 10), 10, PrivateMode::Exact, owner},
      {"group may read", status_of(S_IFREG | 0640, me, 10), 10, PrivateMode::Exact, "mode 0640, want 0600"},
      {"others may read", status_of(S_IFREG | 0604, me, 10), 10, PrivateMode::Exact, "mode 0604, want 0600"},
      {"read-only for us, exact", status_of(S_IFREG | 0400, me, 10), 10, PrivateMode::Exact, "mode 0400, want 0600"},
      {"read-only for us, owner only", status_of(S_IFREG | 0400, me, 10), 10, PrivateMode::OwnerOnly, std::nullopt},
      {"0700, owner only", status_of(S_IFREG | 0700, me, 10), 10, PrivateMode::OwnerOnly, std::nullopt},
      {"group may read, owner only", status_of(S_IFREG | 0640, me, 10), 10, PrivateMode::OwnerOnly,
       "mode 0640, want none for group and others"},
      {"others may write, owner only", status_of(S_IFREG | 0602, me, 10), 10, PrivateMode::OwnerOnly,
       "mode 0602, want none for group and others"},
      {"owner only, another user", status_of(S_IFREG | 0600, other, 10), 10, PrivateMode::OwnerOnly, owner},
      {"owner only, past the limit", status_of(S_IFREG | 0600, me, 11), 10, PrivateMode::OwnerOnly,
       "11 bytes, want at most 10"},
      {"every rule broken at once", status_of(S_IFREG | 0644, other, 11), 10, PrivateMode::Exact,
       owner + "; mode 0644, want 0600; 11 bytes, want at most 10"},
      {"a directory", status_of(S_IFDIR | 0600, me, 10), 10, PrivateMode::Exact, "a directory"},
      {"a symbolic link", status_of(S_IFLNK | 0600, me, 10), 10, PrivateMode::Exact, "a symbolic link"},
      {"a FIFO", status_of(S_IFIFO | 0600, me, 0), 10, PrivateMode::OwnerOnly, "a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_private_file(c.status, c.limit, c.mode), !c.fault.has_value());
    EXPECT_EQ(private_file_fault(c.status, c.limit, c.mode), c.fault);
  }
}

TEST(PrivateDirectory, SaysWhatItFound) {
  const uid_t me = ::geteuid();
  const uid_t other = me + 1;
  const std::string owner = "owner uid " + std::to_string(other) + ", want " + std::to_string(me);
  struct Case {
    std::string_view what;
    struct stat status;
    std::optional<std::string> fault;
  };
  // Mode 02700 passes while 0755 and 0710 fail, so the set-group-ID bit is left out of the
  // comparison with 0700. The link row has mode 0777 but expects only its type: a wrong type is
  // reported alone, without a mode fault.
  const Case cases[] = {
      {"0700 of ours", status_of(S_IFDIR | 0700, me, 0), std::nullopt},
      {"open to others", status_of(S_IFDIR | 0755, me, 0), "mode 0755, want 0700"},
      {"the set-group-ID bit does not count", status_of(S_IFDIR | 02700, me, 0), std::nullopt},
      {"another user's", status_of(S_IFDIR | 0700, other, 0), owner},
      {"another user's and open", status_of(S_IFDIR | 0710, other, 0), owner + "; mode 0710, want 0700"},
      {"a symbolic link", status_of(S_IFLNK | 0777, me, 0), "a symbolic link"},
      {"a regular file", status_of(S_IFREG | 0700, me, 0), "a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(private_directory_fault(c.status), c.fault);
  }
}

// On the file system: the status of a link, read without following it, is
// never that of the private file it names, and check_private_file (which the
// credentials and the registry files go through) agrees with the predicate.
TEST(PrivateFile, ALinkToAPrivateFileIsNotPrivate) {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
  // dir may be built from it only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "calderix-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir(pattern);
  // A false result means success here. The five bytes written are what the limits of 5 and 4 below
  // turn on.
  ASSERT_FALSE(write_private_file(dir, "secret", "bytes"));
  const std::filesystem::path file = dir / "secret";
  const std::filesystem::path link = dir / "link";
  std::filesystem::create_symlink(file, link);

  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(is_private_file(st, 5));
  EXPECT_FALSE(is_private_file(st, 4));
  // The sense is the reverse of is_private_file: this call returns an error code, and an empty one
  // means the file was accepted.
  EXPECT_FALSE(check_private_file(file, 5));
  EXPECT_EQ(check_private_file(file, 4), std::errc::permission_denied);

  // lstat describes the link itself; stat would follow it and report the private file, which
  // passes.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_FALSE(is_private_file(st));
  const std::error_code through_link = check_private_file(link, 5);
  EXPECT_TRUE(through_link);
  // The refusal names the link, not the error of opening it without
  // following it ("Too many levels of symbolic links").
  EXPECT_EQ(private_file_refusal(link, through_link, 5), (PathFault{link, "a symbolic link"}));
  // The same limit goes to the check and to the refusal, so that the text is worked out against
  // the rule that failed.
  EXPECT_EQ(private_file_refusal(file, check_private_file(file, 4), 4), (PathFault{file, "5 bytes, want at most 4"}));
  const std::filesystem::path missing = dir / "missing";
  // A missing file has no status to describe, so the text is the system's message for the error
  // code. Building the expected text from the same code keeps the test free of any platform's
  // wording.
  EXPECT_EQ(private_file_refusal(missing, check_private_file(missing, 5), 5),
            (PathFault{missing, std::make_error_code(std::errc::no_such_file_or_directory).message()}));

  // This call replaces the whole mode, giving 0440. The size still fits the limit of 5, so the
  // group bit alone makes OwnerOnly refuse the file.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_FALSE(is_private_file(st, 5, PrivateMode::OwnerOnly));
  EXPECT_EQ(check_private_file(file, 5), std::errc::permission_denied);
  EXPECT_EQ(private_file_refusal(file, check_private_file(file, 5), 5), (PathFault{file, "mode 0440, want 0600"}));

  // mkdtemp creates the directory with mode 0700, so it passes as it stands.
  EXPECT_EQ(private_directory_problem(dir), std::nullopt);
  EXPECT_EQ(private_directory_problem(link), (PathFault{link, "a symbolic link"}));
  EXPECT_EQ(private_directory_problem(missing),
            (PathFault{missing, std::make_error_code(std::errc::no_such_file_or_directory).message()}));

  // The link is removed without being followed, and the file's read-only mode does not matter,
  // because deleting needs write permission on the directory.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace calderix::platform::files

#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace calderix::platform::files {
namespace {

struct stat status_of(mode_t mode, uid_t owner, off_t size) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = owner;
  st.st_size = size;
  return st;
}

TEST(PrivateFile, JudgesTypeOwnerSizeAndMode) {
  const uid_t me = ::geteuid();
  const uid_t other = me + 1;
  struct Case {
    std::string_view what;
    struct stat status;
    std::uintmax_t limit;
    PrivateMode mode;
    bool is_private;
  };
  const Case cases[] = {
      {"0600 of ours", status_of(S_IFREG | 0600, me, 10), 10, PrivateMode::Exact, true},
      {"no limit given", status_of(S_IFREG | 0600, me, 1 << 30), UINTMAX_MAX, PrivateMode::Exact, true},
      {"one byte past the limit", status_of(S_IFREG | 0600, me, 11), 10, PrivateMode::Exact, false},
      {"owned by another user", status_of(S_IFREG | 0600, other, 10), 10, PrivateMode::Exact, false},
      {"group may read", status_of(S_IFREG | 0640, me, 10), 10, PrivateMode::Exact, false},
      {"others may read", status_of(S_IFREG | 0604, me, 10), 10, PrivateMode::Exact, false},
      {"read-only for us, exact", status_of(S_IFREG | 0400, me, 10), 10, PrivateMode::Exact, false},
      {"read-only for us, owner only", status_of(S_IFREG | 0400, me, 10), 10, PrivateMode::OwnerOnly, true},
      {"0700, owner only", status_of(S_IFREG | 0700, me, 10), 10, PrivateMode::OwnerOnly, true},
      {"group may read, owner only", status_of(S_IFREG | 0640, me, 10), 10, PrivateMode::OwnerOnly, false},
      {"others may write, owner only", status_of(S_IFREG | 0602, me, 10), 10, PrivateMode::OwnerOnly, false},
      {"owner only, another user", status_of(S_IFREG | 0600, other, 10), 10, PrivateMode::OwnerOnly, false},
      {"owner only, past the limit", status_of(S_IFREG | 0600, me, 11), 10, PrivateMode::OwnerOnly, false},
      {"a directory", status_of(S_IFDIR | 0600, me, 10), 10, PrivateMode::Exact, false},
      {"a symbolic link", status_of(S_IFLNK | 0600, me, 10), 10, PrivateMode::Exact, false},
      {"a FIFO", status_of(S_IFIFO | 0600, me, 0), 10, PrivateMode::OwnerOnly, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_private_file(c.status, c.limit, c.mode), c.is_private) << c.what;
  }
}

// On the file system: the status of a link, read without following it, is
// never that of the private file it names, and check_private_file (which the
// credentials and the registry files go through) agrees with the predicate.
TEST(PrivateFile, ALinkToAPrivateFileIsNotPrivate) {
  std::string pattern = (std::filesystem::temp_directory_path() / "calderix-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir(pattern);
  ASSERT_FALSE(write_private_file(dir, "secret", "bytes"));
  const std::filesystem::path file = dir / "secret";
  const std::filesystem::path link = dir / "link";
  std::filesystem::create_symlink(file, link);

  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(is_private_file(st, 5));
  EXPECT_FALSE(is_private_file(st, 4));
  EXPECT_FALSE(check_private_file(file, 5));
  EXPECT_EQ(check_private_file(file, 4), std::errc::permission_denied);

  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_FALSE(is_private_file(st));
  EXPECT_TRUE(check_private_file(link, 5));

  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_FALSE(is_private_file(st, 5, PrivateMode::OwnerOnly));
  EXPECT_EQ(check_private_file(file, 5), std::errc::permission_denied);

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace calderix::platform::files

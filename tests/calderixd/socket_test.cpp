#include "calderixd/socket.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace calderix::daemon::socket {
namespace {

namespace fs = std::filesystem;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(AcceptErrors, OnlyErrorsOfTheMomentOrOfTheNewConnectionAreTransient) {
  for (int error : {EAGAIN, EINTR, EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EPERM, ENETDOWN, ENOPROTOOPT,
                    EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    EXPECT_TRUE(is_transient_accept_error(error)) << error;
  }
  for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT, 0}) EXPECT_FALSE(is_transient_accept_error(error)) << error;
}

TEST(OperatorFiles, AreWrittenOnceWithTheirModeAndGroup) {
  calderix::testing::TempDir dir;
  const fs::path file = dir / "ui-endpoint";
  ASSERT_FALSE(write_operator_file(file, "one\n", std::nullopt));
  EXPECT_EQ(status_of(file).st_mode & 07777, 0600U);
  // An existing file is not overwritten.
  EXPECT_TRUE(write_operator_file(file, "two\n", std::nullopt));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\n");

  const fs::path shared = dir / "ui-pairing-code";
  ASSERT_FALSE(write_operator_file(shared, "code\n", 4321));
  EXPECT_EQ(status_of(shared).st_mode & 07777, 0640U);
  EXPECT_EQ(status_of(shared).st_gid, 4321U);
  EXPECT_EQ(status_of(shared).st_uid, ::geteuid());

  EXPECT_EQ(endpoint_contents("http://127.0.0.1:8", 1000, std::nullopt), "http://127.0.0.1:8\n1000\n");
  EXPECT_EQ(endpoint_contents("http://127.0.0.1:8", 1000, 77), "http://127.0.0.1:8\n1000\n77\n");
}

std::string contents_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(byte));
    out += pair;
  }
  return out;
}

// The file's access ACL as the kernel keeps it; empty when it has none.
std::string access_acl(const fs::path& path) {
  std::string value(1024, '\0');
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return value;
}

// Opens the file for reading in a child process running as `uid` with
// `groups` (the first one its primary group): 0 when it could, else the
// errno of the refusal.
int open_errno_as(uid_t uid, const std::vector<gid_t>& groups, const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(groups[0], groups[0], groups[0]) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(255);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256;
}

TEST(SecretOperatorFile, IsReadByItsOwnerAndTheGivenReadersOnly) {
  ASSERT_EQ(::geteuid(), 0U) << "the file is read as other users, which needs root";
  calderix::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  const fs::path file = dir / "ui-pairing-code";
  // Unordered, repeated, with the owner, who needs no entry, and with the
  // kernel's "no user" 4294967295, whom the kernel refuses an entry and no
  // process can be.
  const std::vector<std::uint32_t> readers = {4243, ::geteuid(), 4242, 4294967295U, 4243};
  const auto written = write_secret_operator_file(file, "code\n", readers);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, ReaderAccess::Granted);
  EXPECT_EQ(contents_of(file), "code\n");

  // Version 2; the owner rw; users 4242 and 4243 (0x1092, 0x1093) r; the
  // file's group nothing; the mask r; others nothing.
  EXPECT_EQ(hex(access_acl(file)),
            "02000000"
            "01000600ffffffff"
            "0200040092100000"
            "0200040093100000"
            "04000000ffffffff"
            "10000400ffffffff"
            "20000000ffffffff");
  const struct stat st = status_of(file);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // With an ACL the group bits show its mask.
  EXPECT_EQ(st.st_mode & 07777, 0640U);

  constexpr gid_t operator_group = 4250;
  struct Case {
    std::string name;
    uid_t uid;
    std::vector<gid_t> groups;
    int expected;
  };
  const std::vector<Case> cases = {
      {"a reader in the operator group", 4242, {operator_group}, 0},
      {"a reader in no group of note", 4243, {4243}, 0},
      {"a member of the operator group and of the file's group", 4244, {operator_group, st.st_gid}, EACCES},
      {"a member of the file's group", 4245, {st.st_gid}, EACCES},
      {"anyone else", 65534, {65534}, EACCES},
  };
  for (const auto& c : cases) EXPECT_EQ(open_errno_as(c.uid, c.groups, file), c.expected) << c.name;
}

TEST(SecretOperatorFile, WithoutReadersIsTheOwnersAloneAndIsWrittenOnce) {
  calderix::testing::TempDir dir;
  const fs::path file = dir / "ui-pairing-code";
  const std::vector<std::uint32_t> only_the_owner = {::geteuid()};
  for (const auto& readers : {std::vector<std::uint32_t>{}, only_the_owner}) {
    fs::remove(file);
    const auto written = write_secret_operator_file(file, "code\n", readers);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, ReaderAccess::NotNeeded);
    EXPECT_EQ(status_of(file).st_mode & 07777, 0600U);
    EXPECT_EQ(access_acl(file), "");
  }
  EXPECT_EQ(reader_acl(::geteuid(), only_the_owner), std::nullopt);
  const std::vector<std::uint32_t> nobody_at_all = {4294967295U, ::geteuid()};
  EXPECT_EQ(reader_acl(::geteuid(), nobody_at_all), std::nullopt);

  // An existing file is neither overwritten nor given an ACL.
  const std::vector<std::uint32_t> readers = {4242};
  const auto again = write_secret_operator_file(file, "other\n", readers);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(contents_of(file), "code\n");
  EXPECT_EQ(access_acl(file), "");
}

TEST(SecretOperatorFile, StaysTheOwnersAloneWhereTheFileSystemRefusesAcls) {
  ASSERT_EQ(::geteuid(), 0U) << "mounting a file system without ACLs needs root";
  calderix::testing::TempDir dir;
  const fs::path mount_point = dir / "ramfs";
  fs::create_directory(mount_point);
  const fs::path file = mount_point / "ui-pairing-code";
  const std::vector<std::uint32_t> readers = {4242};
  // A child in a mount namespace of its own mounts a ramfs, which has no
  // extended attributes at all; the mount goes with the child. Its exit
  // status tells which step failed.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount("ramfs", mount_point.c_str(), "ramfs", 0, "mode=0700") != 0) ::_exit(12);
    const auto written = write_secret_operator_file(file, "code\n", readers);
    if (!written) ::_exit(13);
    if (*written != ReaderAccess::Unsupported) ::_exit(14);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) ::_exit(15);
    if (contents_of(file) != "code\n") ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: the ramfs could not be set up; 13: the write failed; 14: not "
                                       "reported as unsupported; 15: not mode 0600; 16: other contents";
  EXPECT_FALSE(fs::exists(file));
}

// Each refusal says what it found there, or the system error of the step.
TEST(OperatorDirectory, RefusesWhatIsNotTheDaemonsOwnDirectory) {
  using platform::files::PathFault;
  calderix::testing::TempDir dir;
  EXPECT_EQ(operator_directory(dir / "new", 4321), std::nullopt);
  EXPECT_EQ(status_of(dir / "new").st_mode & 07777, 0710U);
  EXPECT_EQ(status_of(dir / "new").st_gid, 4321U);

  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(operator_directory(dir / "file", 4321), (PathFault{dir / "file", "a regular file"}));
  fs::create_directory(dir / "foreign");
  ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  EXPECT_EQ(operator_directory(dir / "foreign", 4321),
            (PathFault{dir / "foreign", "owner uid 65534, want " + std::to_string(::geteuid())}));
  EXPECT_EQ(status_of(dir / "foreign").st_gid, 65534U);
  fs::create_symlink(dir / "new", dir / "link");
  EXPECT_EQ(operator_directory(dir / "link", 4321), (PathFault{dir / "link", "a symbolic link"}));
  EXPECT_EQ(
      operator_directory(dir / "missing" / "child", 4321),
      (PathFault{dir / "missing" / "child", std::make_error_code(std::errc::no_such_file_or_directory).message()}));
}

TEST(PeerCheck, AdmitsRootTheDaemonsUserAndOperatorsOnly) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const uid_t me = ::geteuid();
  const std::uint32_t operators[] = {1000, 1001};
  EXPECT_EQ(peer_uid(pair[0]), me);
  EXPECT_TRUE(authorized_for_uids(pair[0], me, {}));
  // Root is admitted whoever the daemon runs as; anyone else only as the
  // daemon's user or an operator.
  EXPECT_EQ(authorized_for_uids(pair[0], 4242, {}), me == 0);
  EXPECT_EQ(authorized_for_uids(pair[0], 4242, operators), me == 0 || me == 1000 || me == 1001);
  ::close(pair[0]);
  ::close(pair[1]);

  // No credentials to read: refused.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(authorized_for_uids(pipe_fds[0], me, operators));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace calderix::daemon::socket

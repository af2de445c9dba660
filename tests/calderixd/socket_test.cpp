#include "calderixd/socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

TEST(OperatorDirectory, RefusesWhatIsNotTheDaemonsOwnDirectory) {
  calderix::testing::TempDir dir;
  EXPECT_FALSE(operator_directory(dir / "new", 4321));
  EXPECT_EQ(status_of(dir / "new").st_mode & 07777, 0710U);
  EXPECT_EQ(status_of(dir / "new").st_gid, 4321U);

  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(operator_directory(dir / "file", 4321), std::errc::permission_denied);
  fs::create_directory(dir / "foreign");
  ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  EXPECT_EQ(operator_directory(dir / "foreign", 4321), std::errc::permission_denied);
  EXPECT_EQ(status_of(dir / "foreign").st_gid, 65534U);
  fs::create_symlink(dir / "new", dir / "link");
  EXPECT_EQ(operator_directory(dir / "link", 4321), std::errc::permission_denied);
  EXPECT_TRUE(operator_directory(dir / "missing" / "child", 4321));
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

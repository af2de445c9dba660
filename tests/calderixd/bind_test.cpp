// Binding the listeners: the runtime directory, the API socket and the two
// operator files, what is refused and left untouched, and what dropping the
// daemon removes.
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <fstream>
#include <regex>

#include "calderixd/serve_fixture.hpp"
#include "support/log_capture.hpp"

namespace calderix::platform::files {
// Runs the daemon's bind against directories prepared in various states and judges the outcome
// from the filesystem. A test arranges runtime_dir, calls the fixture's bind(), and then reads
// types, modes, owners and contents through the small helpers, which look at links themselves
// instead of following them. To see what dropping removes, a test overwrites the held result with
// an error, which destroys the daemon while the directory is still there to look at. Several cases
// hand files to other user or group ids, so the process needs the privilege to change ownership.
void PrintTo(const PathFault& fault, std::ostream* os) { *os << fault.path << ": " << fault.error; }
}  // namespace calderix::platform::files

namespace calderix::daemon {
namespace {

// Uses lstat, so a symbolic link is reported as a link. A path that cannot be read gives an
// all-zero record, so "absent before" and "absent after" compare equal in the refusal cases.
struct stat status_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A missing
// path gives 0, which matches none of the modes expected here.
mode_t bits(const fs::path& path) { return status_of(path).st_mode & 07777; }

// Reads byte for byte, so trailing newlines count in comparisons. A file that cannot be opened
// reads as an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A socket file that nobody listens on, as a crashed daemon leaves it.
void leave_stale_socket(const fs::path& path, mode_t mode, gid_t group) {
  // The socket is bound but never put into listening state. Closing the descriptor does not remove
  // its name from the filesystem, which is what makes it stale.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator. A longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // The mode that bind gives the file depends on the umask, so it is set explicitly.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  // A uid of -1 tells chown to keep the owner, so only the group changes.
  ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
}

// Just a number: no such group has to exist. It must differ from the group the pairing file gets,
// and one refusal text below spells out 4321, so change both together.
constexpr gid_t operator_group = 4321;

using BindTest = ServeTest;

TEST_F(BindTest, MakesPrivateFilesAndRemovesThemWhenDropped) {
  auto bound = bind();
  ASSERT_TRUE(bound);
  const Daemon& daemon = *bound;

  EXPECT_TRUE(std::regex_match(daemon.origin(), std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_EQ(daemon.ui_url(), daemon.origin() + "/ui/");
  EXPECT_EQ(daemon.socket_path(), runtime_dir / "calderixd.sock");
  EXPECT_EQ(daemon.announcement(), "Calderix web UI: " + daemon.origin() + "/ui/\nOne-time browser pairing code: cat " +
                                       (runtime_dir / "ui-pairing-code").string() + "\n");

  EXPECT_TRUE(S_ISDIR(status_of(runtime_dir).st_mode));
  EXPECT_EQ(bits(runtime_dir), 0700U);
  EXPECT_TRUE(S_ISSOCK(status_of(daemon.socket_path()).st_mode));
  EXPECT_EQ(bits(daemon.socket_path()), 0600U);
  EXPECT_EQ(bits(daemon.pairing_file()), 0600U);
  EXPECT_EQ(bits(daemon.endpoint_file()), 0600U);
  // The code is a version 4 UUID: 36 characters, with 4 opening the third group and 8, 9, a or b
  // opening the fourth. The match covers the whole content, so exactly one newline must follow.
  EXPECT_TRUE(std::regex_match(contents(daemon.pairing_file()),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")));
  EXPECT_EQ(contents(daemon.endpoint_file()), daemon.origin() + "\n" + std::to_string(::geteuid()) + "\n");

  // Assigning an error destroys the daemon held in the result. The reference taken above dangles
  // from here on, so the paths below are built from runtime_dir.
  bound = std::unexpected(DaemonError::stopped());
  EXPECT_FALSE(fs::exists(runtime_dir / "calderixd.sock"));
  EXPECT_FALSE(fs::exists(runtime_dir / "ui-pairing-code"));
  EXPECT_FALSE(fs::exists(runtime_dir / "ui-endpoint"));
  EXPECT_TRUE(fs::is_directory(runtime_dir));
}

TEST_F(BindTest, GivesTheOperatorGroupAccess) {
  // A runtime directory that already exists is taken over.
  fs::create_directory(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0755);
  const std::vector<std::uint32_t> operators = {1000, 1001};
  // Capturing starts before the bind so that a warning logged during it would be seen.
  calderix::testing::LogCapture log("calderixd");
  auto bound = bind(operators, operator_group);
  ASSERT_TRUE(bound);
  // Mode 0710 lets the group pass through to a file whose name it knows, but not list the
  // directory.
  EXPECT_EQ(bits(runtime_dir), 0710U);
  EXPECT_EQ(status_of(runtime_dir).st_gid, operator_group);
  for (const auto& file : {bound->socket_path(), bound->endpoint_file()}) {
    EXPECT_EQ(status_of(file).st_gid, operator_group) << file;
    EXPECT_EQ(status_of(file).st_uid, ::geteuid()) << file;
  }
  EXPECT_EQ(bits(bound->socket_path()), 0660U);
  EXPECT_EQ(bits(bound->endpoint_file()), 0640U);
  // The pairing code is for the operator users alone, not for the group.
  EXPECT_EQ(status_of(bound->pairing_file()).st_uid, ::geteuid());
  EXPECT_NE(status_of(bound->pairing_file()).st_gid, operator_group);
  std::string acl(1024, '\0');
  // A failed read returns -1 and becomes an empty string below, so the comparison never sees the
  // unused zero bytes of the buffer.
  const ssize_t n = ::getxattr(bound->pairing_file().c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  EXPECT_EQ(acl, socket::reader_acl(::geteuid(), operators));
  // Granted where it runs: nothing to warn about.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(contents(bound->endpoint_file()),
            bound->origin() + "\n" + std::to_string(::geteuid()) + "\n" + std::to_string(operator_group) + "\n");
}

TEST_F(BindTest, AnnouncesTheUiAndLogsThatTheApiStarted) {
  auto bound = bind();
  ASSERT_TRUE(bound);
  // Capturing starts after the bind, so the single line counted must come from announce().
  calderix::testing::LogCapture log("calderixd");
  bound->announce();
  EXPECT_EQ(log.count("INFO calderixd: local node API started code=daemon_listening"), 1);
}

// Each refusal names the file it is about and what it found there, or the
// system error met.
TEST_F(BindTest, RefusesUnsafeSettingsAndForeignFiles) {
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    std::string_view code;
    std::string file;  // in the runtime directory; "" for the directory itself
    std::string found;
    bool with_group = false;
  };
  const std::vector<Case> cases = {
      {"runtime directory of another user",
       [](const fs::path& d) {
         // Mode 0700 is what a bind without a group wants, which leaves the owner as the only
         // fault to report.
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         ::chown(d.c_str(), 65534, 65534);
       },
       "socket_io", "", "owner uid 65534, want " + me},
      {"runtime directory with a wider mode",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0750);
       },
       "socket_io", "", "mode 0750, want 0700"},
      {"runtime directory that is a file", [](const fs::path& d) { std::ofstream(d) << "x"; }, "socket_io", "",
       "a regular file"},
      {"runtime directory of another user, with an operator group",
       [](const fs::path& d) {
         // The mode is left to the umask: with an operator group a wider directory is taken over,
         // but a foreign owner is still refused.
         fs::create_directory(d);
         ::chown(d.c_str(), 65534, 65534);
       },
       "socket_io", "", "owner uid 65534, want " + me, true},
      {"regular file as socket",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         std::ofstream(d / "calderixd.sock") << "mine";
         ::chmod((d / "calderixd.sock").c_str(), 0600);
       },
       "owner_type_or_permissions", "calderixd.sock", "a regular file"},
      {"symbolic link as socket",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         fs::create_symlink("/tmp", d / "calderixd.sock");
       },
       "owner_type_or_permissions", "calderixd.sock", "a symbolic link"},
      {"socket open to others",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         leave_stale_socket(d / "calderixd.sock", 0644, ::getegid());
       },
       "owner_type_or_permissions", "calderixd.sock", "mode 0644, want 0600"},
      {"private socket of another group, with an operator group",
       [](const fs::path& d) {
         fs::create_directory(d);
         // Group 777 fits neither accepted form: 0660 with the operator group, or 0600 with the
         // process's own group.
         leave_stale_socket(d / "calderixd.sock", 0600, 777);
       },
       "owner_type_or_permissions", "calderixd.sock",
       "mode 0600 group 777, want 0660 group 4321 or 0600 group " + std::to_string(::getegid()), true},
      {"pairing code file that is a directory with something in it",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         fs::create_directory(d / "ui-pairing-code");
         // The entry inside makes removing the directory fail, so the fault carries the system's
         // message instead of a file type.
         std::ofstream(d / "ui-pairing-code" / "kept") << "x";
       },
       "pairing_code_file", "ui-pairing-code", std::make_error_code(std::errc::directory_not_empty).message()},
      {"endpoint file that is a directory",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         fs::create_directory(d / "ui-endpoint");
       },
       "browser_endpoint_file", "ui-endpoint", "a directory"},
      {"endpoint file that is a symbolic link",
       [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         // A link is refused here, whereas a link in the place of the pairing file is replaced, as
         // a later test shows.
         fs::create_symlink("/etc/hostname", d / "ui-endpoint");
       },
       "browser_endpoint_file", "ui-endpoint", "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, so the loop must iterate by reference. The first
    // case gets "case-0", and separate directories keep the cases apart.
    const fs::path dir_of_case = dir / ("case-" + std::to_string(&c - cases.data()));
    runtime_dir = dir_of_case;
    c.prepare(dir_of_case);
    const auto socket_before = status_of(dir_of_case / "calderixd.sock");
    auto bound = c.with_group ? bind({}, operator_group) : bind();
    // A failure here ends the whole test, so later cases do not run.
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().fixed_code(), c.code);
    const platform::files::PathFault* about = bound.error().about();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(*about, (platform::files::PathFault{c.file.empty() ? dir_of_case : dir_of_case / c.file, c.found}));
    // What was there stays as it was; a socket the bind made is gone again.
    const auto socket_after = status_of(dir_of_case / "calderixd.sock");
    // Where no socket existed before, both sides are zero, so one left behind by the refused bind
    // would show up here.
    EXPECT_EQ(socket_after.st_ino, socket_before.st_ino);
    EXPECT_EQ(socket_after.st_mode, socket_before.st_mode);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir_of_case / "ui-pairing-code")));
  }
}

TEST_F(BindTest, RefusesBeforeTouchingAnything) {
  runtime_dir = "relative/run";
  auto relative = bind();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().fixed_code(), "absolute_runtime_directory_required");

  runtime_dir = dir / "run";
  // Operator users without an operator group are refused, and the directory check below shows this
  // happens before anything is created.
  auto without_group = bind({1000});
  ASSERT_FALSE(without_group);
  EXPECT_EQ(without_group.error().fixed_code(), "operator_group_required");
  EXPECT_FALSE(fs::exists(runtime_dir));
}

TEST_F(BindTest, ReplacesAStaleSocketAndPairingFile) {
  fs::create_directory(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  leave_stale_socket(runtime_dir / "calderixd.sock", 0600, ::getegid());
  // The regular-file check after the bind shows that the link itself was replaced and not written
  // through.
  fs::create_symlink("/etc/hostname", runtime_dir / "ui-pairing-code");
  std::ofstream(runtime_dir / "ui-endpoint") << "left over\n";

  auto bound = bind();
  ASSERT_TRUE(bound) << bound.error().fixed_code().value_or("?");
  EXPECT_TRUE(Client::unix(bound->socket_path()).connected());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bound->pairing_file())));
  EXPECT_EQ(contents(bound->endpoint_file()), bound->origin() + "\n" + std::to_string(::geteuid()) + "\n");
}

TEST_F(BindTest, TakesOverAPrivateSocketWhenAnOperatorGroupIsAdded) {
  fs::create_directory(runtime_dir);
  // Mode 0600 with the process's own group is what a daemon without operators leaves, so adding a
  // group later must not be blocked by it.
  leave_stale_socket(runtime_dir / "calderixd.sock", 0600, ::getegid());
  auto bound = bind({}, operator_group);
  ASSERT_TRUE(bound) << bound.error().fixed_code().value_or("?");
  EXPECT_EQ(bits(bound->socket_path()), 0660U);
}

TEST_F(BindTest, LeavesALiveSocketToItsServer) {
  auto first = bind();
  ASSERT_TRUE(first);
  const auto owned = status_of(first->socket_path());
  auto second = bind();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fixed_code(), "active_socket");
  // The same inode shows that the second bind did not unlink the socket and make a new one at the
  // same path.
  EXPECT_EQ(status_of(first->socket_path()).st_ino, owned.st_ino);
  EXPECT_TRUE(fs::exists(first->pairing_file()));
}

TEST_F(BindTest, DropLeavesFilesThatAreNoLongerItsOwn) {
  auto bound = bind();
  ASSERT_TRUE(bound);
  const fs::path socket = bound->socket_path();
  const fs::path endpoint = bound->endpoint_file();
  // Appending leaves the mode alone, so it is the changed content that marks the file as no longer
  // the daemon's.
  std::ofstream(endpoint, std::ios::app) << "edited\n";
  // Another socket in the place of the daemon's.
  fs::remove(socket);
  // Path, type and mode match what the daemon made, so these alone cannot decide whether to remove
  // it.
  leave_stale_socket(socket, 0600, ::getegid());
  bound = std::unexpected(DaemonError::stopped());
  EXPECT_TRUE(fs::exists(endpoint));
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  // Files are judged one by one: the untouched pairing file still goes although the other two
  // stay.
  EXPECT_FALSE(fs::exists(runtime_dir / "ui-pairing-code"));
}

TEST_F(BindTest, DropLeavesAnEndpointFileWithAnotherMode) {
  auto bound = bind();
  ASSERT_TRUE(bound);
  const fs::path endpoint = bound->endpoint_file();
  ::chmod(endpoint.c_str(), 0644);
  bound = std::unexpected(DaemonError::stopped());
  // The content is unchanged here, so the different mode alone is enough to keep the file.
  EXPECT_TRUE(fs::exists(endpoint));
  EXPECT_FALSE(fs::exists(runtime_dir / "calderixd.sock"));
}

}  // namespace
}  // namespace calderix::daemon

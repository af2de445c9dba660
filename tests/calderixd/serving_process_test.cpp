// The serving daemon as a process: what it announces and leaves in its
// runtime directory, how it stops on a signal, which directories and sockets
// it refuses to share, the start-up failures of serving, and its stop while
// connections and a backend call are still busy.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/credentials.hpp"
#include "calderixd/daemon_child.hpp"
#include "calderixd/factory.hpp"
#include "platform/crypto.hpp"
#include "service/reconcile/clock.hpp"
#include "store/database.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string image(64, 'a');

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Stat {
  bool exists = false;
  mode_t type = 0;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t inode = 0;
};

Stat stat_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {true, info.st_mode & S_IFMT, info.st_mode & 07777U, info.st_uid, info.st_gid, info.st_ino};
}

// A client connection to a Unix socket; -1 when refused.
int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the file in a child process running as `uid` in `groups` (the
// first its primary group): the contents, or the errno of the refusal.
std::expected<std::string, int> read_as(uid_t uid, const std::vector<gid_t>& groups, const fs::path& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::unexpected(-1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(groups[0], groups[0], groups[0]) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(255);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(errno);
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      if (::write(pipe_fds[1], chunk, static_cast<std::size_t>(n)) < 0) ::_exit(254);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return std::unexpected(-1);
  if (WEXITSTATUS(status) != 0) return std::unexpected(WEXITSTATUS(status));
  return out;
}

// Whether the child has ended, without reaping it: until it is reaped its
// pid is not given to another process, so signals sent meanwhile reach the
// child or nobody.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool accepts_connections(const fs::path& socket) {
  const int fd = connect_unix(socket);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}


service::ReplayKey replay_key(std::string scope) {
  return service::ReplayKey{std::move(scope), platform::crypto::sha256_hex(platform::Uuid::random_v4().to_string()),
                            platform::Uuid::random_v4()};
}

template <class R>
R expect_ok(store::SqliteStore& store, service::Command command) {
  auto reply = run_task(store.execute(std::move(command)));
  if (!reply) throw std::runtime_error("store: " + reply.error().message());
  auto* value = std::get_if<R>(&reply->payload);
  if (value == nullptr) throw std::runtime_error("store: unexpected reply");
  return std::move(*value);
}

// Puts one Workspace into the store of the state directory, as the API
// would have accepted it: bound to the Incus settings of `explicit_args`,
// with the node's probe credential, and its work item pending.
core::WorkspaceId seed_workspace(const fs::path& state_dir, const fs::path& incus_socket) {
  auto opened = run_task(store::SqliteStore::open(state_dir));
  if (!opened) throw std::runtime_error("store: " + opened.error().message());
  store::SqliteStore& store = **opened;
  const service::Clock clock = *service::Clock::create();
  daemon::Credentials credentials(state_dir);
  auto credential = run_task(credentials.ensure(store, clock));
  if (!credential) throw std::runtime_error("no probe credential");
  auto config = incus::IncusConfig::make(incus_socket, "calderix", "pool", "net");
  config.image_alias = image;
  auto factory = daemon::IncusFactory::make(config, state_dir);
  if (!factory) throw std::runtime_error("factory refused");

  const auto project = core::ProjectId::generate();
  expect_ok<service::Reply::Accepted>(
      store, service::CreateProject{replay_key("POST /v1/projects"), project, "project", std::nullopt, clock.now_ms()});
  service::WorkspaceSpec spec;
  spec.id = core::WorkspaceId::generate();
  spec.project_id = project;
  spec.name = "workspace";
  spec.resources = core::WorkspaceResources{2, 4096, 20};
  spec.user_keys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM5pUFLcr1GnlekEA0w5SGGrXU9/Sr+1E+hDsQZV830z"};
  auto binding = factory->prepare(spec, *credential);
  if (!binding) throw std::runtime_error("binding refused");
  expect_ok<service::Reply::Accepted>(
      store, service::Command::CreateWorkspace{spec, replay_key("POST /v1/projects/x/workspaces"), *binding,
                                               service::OperationId::generate(), clock.now_ms()});
  auto closed = run_task(store.shutdown());
  if (!closed) throw std::runtime_error("store did not close");
  return spec.id;
}

class ServingProcess : public ::testing::Test {
 protected:
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override { ::umask(previous_umask_); }

  fs::path state() const { return tmp / "state"; }
  fs::path run_dir() const { return tmp / "run"; }

  // A node served from the four explicit options, never initialised.
  std::vector<std::string> explicit_args(const fs::path& state_dir, const fs::path& runtime_dir) {
    return {"--state-dir",     state_dir.native(), "--runtime-dir", runtime_dir.native(),
            "--incus-socket",  incus.socket_path().native(),
            "--incus-project", "calderix",         "--storage-pool", "pool",
            "--network",       "net",              "--image",       image};
  }

  std::unique_ptr<DaemonChild> start(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment = {}) {
    return std::make_unique<DaemonChild>(args, environment, capture.path(), "daemon" + std::to_string(children_++));
  }

  // Starts a daemon and waits until it serves.
  std::unique_ptr<DaemonChild> serving(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& environment = {}) {
    auto child = start(args, environment);
    EXPECT_TRUE(child->wait_for_output("code=daemon_listening")) << child->describe();
    return child;
  }

  // A start that fails: status 1 and the one error event with `fields`.
  void expect_refused(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                      const std::string& fields) {
    auto child = start(args, environment);
    EXPECT_EQ(child->wait(), 1) << child->describe();
    const std::string out = child->out();
    EXPECT_EQ(out.find(" ERROR "), out.rfind(" ERROR ")) << "one error event only\n" << child->describe();
    EXPECT_NE(out.find("ERROR calderixd: daemon stopped; see dependency and daemon setup guide " + fields + "\n"),
              std::string::npos)
        << fields << "\n"
        << child->describe();
    EXPECT_EQ(out.find("daemon_listening"), std::string::npos) << child->describe();
  }

  // Stops a serving daemon with the signal: status 0, no error event.
  void stop(DaemonChild& child, int signal = SIGTERM) {
    child.signal(signal);
    EXPECT_EQ(child.wait(), 0) << child.describe();
    EXPECT_EQ(child.out().find(" ERROR "), std::string::npos) << child.describe();
  }

  // Initialises the node in `state_dir` against the stand-in.
  void initialise(const fs::path& state_dir) {
    auto child = start({"--state-dir", state_dir.native(), "--incus-socket", incus.socket_path().native(), "init"});
    ASSERT_EQ(child->wait(), 0) << child->describe();
  }

  TempDir tmp;
  TempDir capture;
  IncusStandin incus;

 private:
  mode_t previous_umask_ = 0;
  int children_ = 0;
};

TEST_F(ServingProcess, AnnouncesItselfAndStopsCleanlyOnEitherSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    auto daemon = serving(explicit_args(state(), run_dir()));
    const std::string out = daemon->out();

    // What the node offers, the two announcement lines, then the event.
    static const std::regex announced(
        R"(^\d{4}-\d\d-\d\dT[0-9:.]+Z +INFO calderixd: workspaces backend [^\n]*\n)"
        R"(\d{4}-\d\d-\d\dT[0-9:.]+Z +INFO calderixd: deployments and services not offered [^\n]*\n)"
        R"(Calderix web UI: (http://127\.0\.0\.1:\d+)/ui/\nOne-time browser pairing code: cat (.*)\n)"
        R"(\d{4}-\d\d-\d\dT[0-9:.]+Z +INFO calderixd: local node API started code=daemon_listening\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, announced)) << daemon->describe();
    EXPECT_EQ(match.position(0), 0);
    const std::string origin = match[1].str();
    EXPECT_EQ(match[2].str(), (run_dir() / "ui-pairing-code").native());

    // A private runtime directory with the socket and the two files.
    const Stat dir = stat_of(run_dir());
    EXPECT_EQ(dir.type, S_IFDIR);
    EXPECT_EQ(dir.mode, 0700U);
    EXPECT_EQ(dir.uid, ::geteuid());
    const Stat socket = stat_of(run_dir() / "calderixd.sock");
    EXPECT_EQ(socket.type, S_IFSOCK);
    EXPECT_EQ(socket.mode, 0600U);
    EXPECT_EQ(socket.uid, ::geteuid());
    for (const char* file : {"ui-pairing-code", "ui-endpoint"}) {
      const Stat made = stat_of(run_dir() / file);
      EXPECT_EQ(made.type, S_IFREG) << file;
      EXPECT_EQ(made.mode, 0600U) << file;
      EXPECT_EQ(made.uid, ::geteuid()) << file;
    }
    EXPECT_TRUE(std::regex_match(read_file(run_dir() / "ui-pairing-code"), std::regex(R"([^\s]+\n)")));
    EXPECT_EQ(read_file(run_dir() / "ui-endpoint"), origin + "\n" + std::to_string(::geteuid()) + "\n");
    EXPECT_TRUE(accepts_connections(run_dir() / "calderixd.sock"));

    stop(*daemon, signal);
    for (const char* gone : {"calderixd.sock", "ui-pairing-code", "ui-endpoint"}) {
      EXPECT_FALSE(stat_of(run_dir() / gone).exists) << gone;
    }
    EXPECT_TRUE(fs::is_directory(run_dir()));
    // The store was closed in order: its write-ahead log was folded back.
    EXPECT_FALSE(fs::exists(state() / "state.sqlite3-wal"));
  }
}

TEST_F(ServingProcess, AnOperatorGroupGetsGroupAccessToTheRuntimeDirectoryAndItsFiles) {
  const std::map<std::string, std::string> operators = {{"CALDERIX_OPERATOR_UIDS", "4242,+4243"},
                                                        {"CALDERIX_OPERATOR_GID", "4250"}};
  auto daemon = serving(explicit_args(state(), run_dir()), operators);
  const Stat dir = stat_of(run_dir());
  EXPECT_EQ(dir.mode, 0710U);
  EXPECT_EQ(dir.gid, 4250U);
  const Stat socket = stat_of(run_dir() / "calderixd.sock");
  EXPECT_EQ(socket.type, S_IFSOCK);
  EXPECT_EQ(socket.mode, 0660U);
  EXPECT_EQ(socket.gid, 4250U);
  const Stat endpoint_file = stat_of(run_dir() / "ui-endpoint");
  EXPECT_EQ(endpoint_file.mode, 0640U);
  EXPECT_EQ(endpoint_file.gid, 4250U);
  EXPECT_EQ(endpoint_file.uid, ::geteuid());
  // The pairing code is not the group's: its readers are named in its ACL.
  const Stat pairing_file = stat_of(run_dir() / "ui-pairing-code");
  EXPECT_EQ(pairing_file.uid, ::geteuid());
  EXPECT_NE(pairing_file.gid, 4250U);
  const std::string endpoint = read_file(run_dir() / "ui-endpoint");
  EXPECT_TRUE(std::regex_match(endpoint, std::regex(R"(http://127\.0\.0\.1:\d+\n)" + std::to_string(::geteuid()) +
                                                    R"(\n4250\n)")))
      << endpoint;
  stop(*daemon);
  for (const char* gone : {"calderixd.sock", "ui-pairing-code", "ui-endpoint"}) {
    EXPECT_FALSE(stat_of(run_dir() / gone).exists) << gone;
  }
}

TEST_F(ServingProcess, ThePairingCodeIsForTheUsersTheSocketAdmits) {
  ASSERT_EQ(::geteuid(), 0U) << "the files are read as other users, which needs root";
  // Other users must be able to pass through to the runtime directory.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  constexpr gid_t group = 4250;
  constexpr uid_t operator_uid = 4242;
  constexpr uid_t member = 4243;
  auto daemon = serving(explicit_args(state(), run_dir()),
                        {{"CALDERIX_OPERATOR_UIDS", std::to_string(operator_uid)},
                         {"CALDERIX_OPERATOR_GID", std::to_string(group)}});
  const fs::path code = run_dir() / "ui-pairing-code";
  const fs::path endpoint = run_dir() / "ui-endpoint";
  const std::string pairing_code = read_file(code);
  ASSERT_FALSE(pairing_code.empty());

  // The operator user reads the code; a member of the operator group that
  // the socket does not admit does not, though the endpoint, which holds
  // nothing secret, stays readable by the group.
  EXPECT_EQ(read_as(operator_uid, {group}, code), pairing_code);
  EXPECT_EQ(read_as(member, {group}, code), std::unexpected(EACCES));
  EXPECT_EQ(read_as(member, {group}, endpoint), read_file(endpoint));
  EXPECT_EQ(read_as(65534, {65534}, endpoint), std::unexpected(EACCES));
  stop(*daemon);
}

TEST_F(ServingProcess, WithoutAclsThePairingCodeStaysTheDaemonsAndAWarningSaysSo) {
  ASSERT_EQ(::geteuid(), 0U) << "mounting a file system without ACLs needs root";
  fs::create_directory(run_dir());
  // The daemon in a mount namespace of its own whose runtime directory is a
  // ramfs, which has no extended attributes at all; the mount goes with it.
  std::vector<std::string> args = {
      "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
      R"(/bin/mount -t ramfs -o mode=0700 ramfs "$1" && shift && exec "$@")", "sh", run_dir().native(),
      CALDERIXD_EXECUTABLE};
  for (const auto& arg : explicit_args(state(), run_dir())) args.push_back(arg);
  DaemonChild daemon(args, {{"CALDERIX_OPERATOR_UIDS", "4242"}, {"CALDERIX_OPERATOR_GID", "4250"}}, capture.path(),
                     "ramfs", "/usr/bin/unshare");
  ASSERT_TRUE(daemon.wait_for_output("code=daemon_listening")) << daemon.describe();

  const std::string warning =
      " WARN calderixd: the runtime directory's file system refuses ACLs; only the daemon's user can read the "
      "pairing code file=" + (run_dir() / "ui-pairing-code").native() + " error=";
  const std::string out = daemon.out();
  EXPECT_NE(out.find(warning), std::string::npos) << daemon.describe();
  EXPECT_EQ(out.find(" WARN "), out.rfind(" WARN ")) << "one warning only\n" << daemon.describe();

  // The runtime directory as the daemon sees it.
  const fs::path seen = fs::path("/proc") / std::to_string(daemon.pid()) / "root" / run_dir().relative_path();
  const Stat pairing = stat_of(seen / "ui-pairing-code");
  EXPECT_EQ(pairing.type, S_IFREG);
  EXPECT_EQ(pairing.mode, 0600U);
  EXPECT_EQ(stat_of(seen / "ui-endpoint").mode, 0640U);
  stop(daemon);
}

TEST_F(ServingProcess, BurstsOfStopSignalsStopItOnceAndInOrder) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto daemon = serving(explicit_args(state(), run_dir()));
    // Both signals at once right after the daemon said it listens, then in
    // pairs until it has ended, so that they keep coming through the whole
    // stop. The limit is only a safety net for a daemon that never ends.
    for (int i = 0; i < 16; ++i) {
      daemon->signal(SIGTERM);
      daemon->signal(SIGINT);
    }
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (!ended(daemon->pid()) && std::chrono::steady_clock::now() < limit) {
      daemon->signal(SIGTERM);
      daemon->signal(SIGINT);
      std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(daemon->wait(), 0) << daemon->describe();
    EXPECT_EQ(daemon->out().find(" ERROR "), std::string::npos) << daemon->describe();
    for (const char* gone : {"calderixd.sock", "ui-pairing-code", "ui-endpoint"}) {
      EXPECT_FALSE(stat_of(run_dir() / gone).exists) << gone;
    }
    // The store was shut down in order: its write-ahead log was folded back.
    EXPECT_FALSE(fs::exists(state() / "state.sqlite3-wal"));
  }
}

TEST_F(ServingProcess, AnInitialisedNodeDoesNotStartOverWithoutItsDatabase) {
  initialise(state());
  const std::vector<std::string> recorded = {"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
  auto first = serving(recorded);
  stop(*first);

  const fs::path database = state() / "state.sqlite3";
  const std::vector<std::string> init = {"--state-dir", state().native(), "--incus-socket",
                                         incus.socket_path().native(), "init"};
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"emptied", [&] { fs::resize_file(database, 0); }},
      {"removed", [&] { fs::remove(database); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const bool left = fs::exists(database);
    const std::string about = "store_error=corrupt path=" + database.native() + " error=\"" +
                              (left ? "empty" : "missing") + "; node.json shows that the node had one\"";
    expect_refused(recorded, {}, "code=state_database_missing " + about);
    // The explicit options do not make it a new node, nor does `init`.
    expect_refused(explicit_args(state(), run_dir()), {}, "code=state_database_missing " + about);
    expect_refused(init, {}, R"(code=state_database_missing node_phase="node configuration" )" + about);
    EXPECT_EQ(fs::exists(database), left);
    if (left) {
      EXPECT_EQ(fs::file_size(database), 0U);
    }
  }

  // A node never initialised still starts, and an empty database file is
  // its first use.
  const fs::path fresh = tmp / "fresh";
  fs::create_directory(fresh);
  fs::permissions(fresh, fs::perms(0700));
  std::ofstream(fresh / "state.sqlite3").close();
  fs::permissions(fresh / "state.sqlite3", fs::perms(0600));
  auto daemon = serving(explicit_args(fresh, run_dir()));
  stop(*daemon);
  EXPECT_GT(fs::file_size(fresh / "state.sqlite3"), 0U);
}

TEST_F(ServingProcess, LeavesInPlaceWhatSomeoneElseChanged) {
  auto daemon = serving(explicit_args(state(), run_dir()));
  const fs::path endpoint = run_dir() / "ui-endpoint";
  const std::string edited = read_file(endpoint) + "edited\n";
  std::ofstream(endpoint, std::ios::trunc) << edited;
  ASSERT_EQ(stat_of(endpoint).mode, 0600U);
  stop(*daemon);
  EXPECT_EQ(read_file(endpoint), edited);
  EXPECT_FALSE(stat_of(run_dir() / "calderixd.sock").exists);
  EXPECT_FALSE(stat_of(run_dir() / "ui-pairing-code").exists);
}

TEST_F(ServingProcess, AClientThatLeavesBeforeItsAnswerCostsTheDaemonNothing) {
  auto daemon = serving(explicit_args(state(), run_dir()));
  // The daemon ignores SIGPIPE as a whole ...
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(daemon->pid()) / "status"));
  std::string line;
  unsigned long long ignored = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(ignored & (1ULL << (SIGPIPE - 1)), 0U);

  // ... so clients that reset their connections before the answer, or
  // while it is written, do not end it: admitted ones and, with every
  // permit taken, rejected ones alike.
  const auto vanish = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_unix(run_dir() / "calderixd.sock");
      ASSERT_GE(fd, 0);
      const std::string text = "GET /v1/projects HTTP/1.1\r\nhost: calderix\r\n\r\n";
      // A rejected client may find its connection closed already: the
      // write then fails, and must not raise SIGPIPE in the test itself.
      const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      EXPECT_TRUE(sent > 0 || errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
    }
  };
  vanish(100);
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_unix(run_dir() / "calderixd.sock");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  vanish(100);
  for (const int fd : held) ::close(fd);

  EXPECT_TRUE(accepts_connections(run_dir() / "calderixd.sock"));
  stop(*daemon);
}

TEST_F(ServingProcess, OneDaemonPerStateDirectoryAndPerSocket) {
  auto first = serving(explicit_args(state(), run_dir()));
  const Stat socket = stat_of(run_dir() / "calderixd.sock");

  // The same state directory: refused by the store's lock, after the
  // steps before it ran.
  expect_refused(explicit_args(state(), tmp / "run2"), {},
                 "code=state_already_owned store_error=state_already_owned path=" + (state() / "daemon.lock").native() +
                     R"( error="locked by another process")");
  // Another state directory, the same runtime directory: the live socket
  // is not taken over.
  expect_refused(explicit_args(tmp / "state2", run_dir()), {},
                 "code=active_socket path=" + (run_dir() / "calderixd.sock").native() +
                     R"( error="another server accepts connections on it")");

  // The first daemon serves on, its files untouched.
  EXPECT_EQ(stat_of(run_dir() / "calderixd.sock").inode, socket.inode);
  EXPECT_TRUE(accepts_connections(run_dir() / "calderixd.sock"));
  EXPECT_TRUE(stat_of(run_dir() / "ui-pairing-code").exists);
  stop(*first);

  // The lock went with the process: the state directory serves again.
  auto again = serving(explicit_args(state(), run_dir()));
  stop(*again);
}

TEST_F(ServingProcess, ReplacesAStaleSocketAndRefusesAForeignFile) {
  fs::create_directory(run_dir());
  fs::permissions(run_dir(), fs::perms(0700));
  const fs::path socket = run_dir() / "calderixd.sock";
  {
    // A socket file left by a daemon that died: bound, nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    fs::permissions(socket, fs::perms(0600));
  }
  ASSERT_FALSE(accepts_connections(socket));
  auto daemon = serving(explicit_args(state(), run_dir()));
  EXPECT_TRUE(accepts_connections(socket));
  stop(*daemon);
  EXPECT_FALSE(stat_of(socket).exists);

  // A regular file where the socket goes is not the daemon's to remove.
  std::ofstream(socket) << "someone else's";
  fs::permissions(socket, fs::perms(0600));
  expect_refused(explicit_args(state(), run_dir()), {},
                 "code=owner_type_or_permissions path=" + socket.native() + R"( error="a regular file")");
  EXPECT_EQ(read_file(socket), "someone else's");
}

TEST_F(ServingProcess, ServeStartupFailuresEachHaveTheirCode) {
  initialise(state());
  const std::string socket = incus.socket_path().native();
  const std::vector<std::string> recorded = {"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
  const auto with = [&](std::vector<std::string> extra) {
    auto args = recorded;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // A Docker installation as far as start-up can tell.
  fs::create_directory(tmp / "plugins");
  for (const char* file : {"docker.sock", "docker", "plugins/docker-buildx", "\xff"}) std::ofstream(tmp / file) << "x";
  const std::map<std::string, std::string> docker = {{"CALDERIX_DOCKER_SOCKET", (tmp / "docker.sock").native()},
                                                     {"CALDERIX_DOCKER_EXECUTABLE", (tmp / "docker").native()},
                                                     {"CALDERIX_BUILDX_PLUGIN_DIR", (tmp / "plugins").native()}};
  auto docker_with = [&](const std::string& name, const std::string& value) {
    auto environment = docker;
    environment[name] = value;
    return environment;
  };

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {{"--state-dir", state().native()}, {}, "code=private_runtime_directory_required"},
      {{"--state-dir", state().native()},
       {{"XDG_RUNTIME_DIR", ""}},
       R"(code=absolute_directories_required path=calderix error="not absolute")"},
      {with({"--incus-project", "p", "--storage-pool", "s"}), {}, "code=incomplete_explicit_backend_configuration"},
      {with({"--image", image}), {}, "code=incomplete_explicit_backend_configuration"},
      {{"--state-dir", (tmp / "never").native(), "--runtime-dir", run_dir().native()},
       {},
       "code=run_calderixd_init_first"},
      {with({"--incus-socket", (tmp / "other.sock").native()}),
       {},
       "code=socket_conflicts_with_initialized_node path=" + (tmp / "other.sock").native() + " error=\"init recorded " +
           socket + "\""},
      {with({"--incus-cpu-pool", "3-1"}), {}, "code=incus_cpu_pool_invalid"},
      {with({"--incus-cpu-pool", ""}), {}, "code=incus_cpu_pool_invalid"},
      {with({"--incus-project", "p", "--storage-pool", "s", "--network", "n", "--image", "ubuntu/24.04"}),
       {},
       "code=runtime_configuration_invalid"},
      // The log writes a byte that is not UTF-8 as an escape.
      {recorded, docker_with("CALDERIX_DOCKER_SOCKET", (tmp / "\xff").native()),
       "code=docker_configuration_invalid path=\"" + tmp.path().native() +
           "/\\xff\" error=\"CALDERIX_DOCKER_SOCKET: not UTF-8\""},
      {recorded, {{"CALDERIX_OPERATOR_UIDS", "1000"}}, "code=operator_gid_required"},
      {recorded, {{"CALDERIX_OPERATOR_GID", "1000"}}, "code=operator_gid_without_uids"},
      {recorded, {{"CALDERIX_OPERATOR_UIDS", "1000,"}, {"CALDERIX_OPERATOR_GID", "1"}}, "code=operator_uid_invalid"},
      {recorded, {{"CALDERIX_OPERATOR_UIDS", "7,7"}, {"CALDERIX_OPERATOR_GID", "1"}}, "code=operator_uid_list_invalid"},
      {recorded, {{"CALDERIX_OPERATOR_UIDS", "7"}, {"CALDERIX_OPERATOR_GID", "staff"}}, "code=operator_gid_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    expect_refused(c.args, c.environment, c.fields);
  }
  // Refusals after the store was opened released it with the process.
  EXPECT_FALSE(stat_of(run_dir() / "calderixd.sock").exists);

  // What start-up accepts: the recorded socket spelled another way, a CPU
  // pool, and an operator text that is not UTF-8 (as if unset).
  auto accepted = serving(with({"--incus-socket", socket + "/", "--incus-cpu-pool", "0-1"}),
                          {{"CALDERIX_OPERATOR_GID", "\xff"}});
  stop(*accepted);

  // Invalid Docker documents are a warning; Workspaces are still served.
  // (A relative docker CLI that exists from the working directory.)
  const std::string relative = fs::relative(tmp / "docker", fs::current_path()).native();
  ASSERT_FALSE(relative.starts_with("/"));
  auto warned = serving(recorded, docker_with("CALDERIX_DOCKER_EXECUTABLE", relative));
  stop(*warned);
  const std::string warning =
      " WARN calderixd: Docker deployment backend configuration is invalid; Workspace service remains available\n";
  const std::string out = warned->out();
  EXPECT_NE(out.find(warning), std::string::npos) << warned->describe();
  EXPECT_EQ(out.find(warning), out.rfind(warning));

  // A node settings file that is not as written is refused.
  std::ofstream(state() / "node.json", std::ios::app) << "x";
  expect_refused(recorded, {},
                 R"(code=node_configuration_invalid node_phase="node configuration" path=)" +
                     (state() / "node.json").native() + " error=\"invalid JSON: extra data\"");
}


TEST_F(ServingProcess, ABackgroundLoopThatFailsStopsTheDaemonInOrder) {
  // A Docker installation as far as start-up can tell: on an initialised
  // node the three loops run side by side, otherwise the reconciler alone.
  fs::create_directory(tmp / "plugins");
  for (const char* file : {"docker.sock", "docker", "plugins/docker-buildx"}) std::ofstream(tmp / file) << "x";
  const std::map<std::string, std::string> docker = {{"CALDERIX_DOCKER_SOCKET", (tmp / "docker.sock").native()},
                                                     {"CALDERIX_DOCKER_EXECUTABLE", (tmp / "docker").native()},
                                                     {"CALDERIX_BUILDX_PLUGIN_DIR", (tmp / "plugins").native()}};
  initialise(tmp / "node");
  struct Case {
    std::string name;
    fs::path state;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"reconciler alone", state(), explicit_args(state(), run_dir())},
      {"three loops", tmp / "node", {"--state-dir", (tmp / "node").native(), "--runtime-dir", run_dir().native()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database changed by hand: a table the reconciler reads to claim the
    // Workspace is gone, an error of the store that no pause mends (damage
    // only pauses the loops), so it ends the reconciler's loop.
    seed_workspace(c.state, incus.socket_path());
    {
      auto db = store::Database::open(c.state);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      ASSERT_TRUE(db->connection().exec("ALTER TABLE runtime_bindings RENAME TO runtime_bindings_moved").has_value());
      db->close();
    }
    auto daemon = start(c.args, docker);
    EXPECT_EQ(daemon->wait(), 1) << daemon->describe();
    const std::string out = daemon->out();
    // It served first, then stopped in order: files removed, store closed.
    EXPECT_NE(out.find("code=daemon_listening"), std::string::npos) << daemon->describe();
    // The line says what the work failed on.
    EXPECT_NE(out.find("ERROR calderixd: daemon stopped; see dependency and daemon setup guide "
                       "code=daemon_execution_failed store_error=internal "
                       "error=\"internal: sqlite error 1: no such table: runtime_bindings\"\n"),
              std::string::npos)
        << daemon->describe();
    for (const char* gone : {"calderixd.sock", "ui-pairing-code", "ui-endpoint"}) {
      EXPECT_FALSE(stat_of(run_dir() / gone).exists) << gone;
    }
    EXPECT_FALSE(fs::exists(c.state / "state.sqlite3-wal"));
  }
}

TEST_F(ServingProcess, TheLoopsRunOnAMultiThreadedRuntimeBesideTheStoreThread) {
  auto daemon = serving(explicit_args(state(), run_dir()));
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon->pid()) / "task")) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "calderix-sqlite"), 1);
  // The main thread blocks on the runtime while its worker and blocking
  // pool threads serve the tasks (one worker, plus one per two cores).
  const auto workers = static_cast<std::ptrdiff_t>(1 + std::max(1U, std::thread::hardware_concurrency()) / 2);
  EXPECT_GE(std::count(names.begin(), names.end(), "calderixd"), 1 + workers);
  stop(*daemon);
}

TEST_F(ServingProcess, StopsWithinItsBudgetWhileConnectionsAndABackendCallHang) {
  const auto workspace = seed_workspace(state(), incus.socket_path());
  // Every Incus request is held unanswered.
  incus.fault(R"({"path":"/1.0*","head_delay":3600,"times":-1})");
  auto daemon = serving(explicit_args(state(), run_dir()));

  // The reconciler's attempt reaches Incus and hangs there.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (incus.requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(incus.requests().empty()) << daemon->describe();

  // 64 clients hold every connection of the API socket, each with half a
  // request head.
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_unix(run_dir() / "calderixd.sock");
    ASSERT_GE(fd, 0);
    const std::string half = "GET /v1/projects HTTP/1.1\r\nhost: calderix\r\n";
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    clients.push_back(fd);
  }
  {
    // They are all being served: one more is turned away.
    const int fd = connect_unix(run_dir() / "calderixd.sock");
    ASSERT_GE(fd, 0);
    std::string answer(64, '\0');
    const ssize_t n = ::read(fd, answer.data(), answer.size());
    EXPECT_TRUE(n > 0 && answer.starts_with("HTTP/1.1 503")) << answer;
    ::close(fd);
  }

  daemon->signal(SIGTERM);
  // Connections 5 s, background task 30 s, each with 5 s to end once
  // aborted, store 6 s: at most 51 s, and room to spare on a loaded machine.
  // Only a stop that does not keep to its limits meets this.
  const auto status = daemon->wait(90s);
  for (const int fd : clients) ::close(fd);
  ASSERT_TRUE(status.has_value()) << "the stop hung\n" << daemon->describe();
  EXPECT_EQ(*status, 0) << daemon->describe();
  EXPECT_FALSE(stat_of(run_dir() / "calderixd.sock").exists);
  EXPECT_FALSE(fs::exists(state() / "state.sqlite3-wal"));

  // What the store had accepted is all there, its work still to do.
  auto reopened = run_task(store::SqliteStore::open(state()));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto record = expect_ok<service::Reply::Workspace>(**reopened, service::Command::GetWorkspace{workspace});
  EXPECT_EQ(record.workspace->desired_state, core::WorkspaceDesiredState::Running);
  auto work = expect_ok<service::Reply::Work>(**reopened, service::Command::GetWork{workspace});
  EXPECT_NE(work.work.state, service::WorkState::Idle);
  ASSERT_TRUE(run_task((*reopened)->shutdown()).has_value());
}

}  // namespace
}  // namespace calderix::testing

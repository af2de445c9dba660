// Daemon benchmark, against the built calderixd executable:
//   (a) an idle daemon with 100 Workspaces stored: CPU time over a window
//       (60 s by default) and resident memory at its end;
//   (b) the time from exec to listening with 10,000 Workspaces stored.
// (A flood of connections beyond the socket's limit is serve_bench's.)
// Usage: calderix_daemon_bench [idle-seconds]
//
// The Workspaces are put into the store directly, their work items idle,
// with a binding that no Incus backend stands behind; the daemon serves
// from the four explicit Incus options, so no Incus is needed.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "store/worker.hpp"

using namespace calderix;
using service::Command;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file that can't be opened yields an empty string rather than an error, so a search in the
// result simply finds nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Both the digest and the last id are random on each call, so no two commands of a seeding run
// carry the same key. The digest is not taken from the command's content.
service::ReplayKey key(const std::string& scope) {
  return service::ReplayKey{scope, platform::crypto::sha256_hex(platform::Uuid::random_v4().to_string()),
                            platform::Uuid::random_v4()};
}

// Runs the task to its end on a fresh io_context.
template <class T>
T run(platform::Task<T> task) {
  // run() on the context returns only when no work is left, so the locals captured by reference
  // outlive the coroutine and `out` is read after it was filled. The optional spares T a default
  // constructor.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> platform::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

bool ok(store::SqliteStore& store, Command command) {
  auto reply = run(store.execute(std::move(command)));
  if (!reply) std::fprintf(stderr, "store: %s\n", reply.error().message().c_str());
  return reply.has_value();
}

// Works through a second connection to the file the open store is using, hence the busy timeout:
// the update waits up to 5 s for a lock to clear. Rows in any state other than 'pending' stay as
// they are.
void idle_all(const fs::path& state) {
  sqlite3* db = nullptr;
  const fs::path path = state / "state.sqlite3";
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "UPDATE work_items SET state='idle' WHERE state='pending'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Stores `count` Workspaces in one project, 60 at a time (the work queues
// admit 64 pending items), each batch's work then made idle.
bool seed(const fs::path& state, int count) {
  auto opened = run(store::SqliteStore::open(state));
  if (!opened || !run((*opened)->accept())) return false;
  store::SqliteStore& store = **opened;
  const auto credential = service::CredentialId::generate();
  const auto project = core::ProjectId::generate();
  const std::string scope = "POST /v1/projects/" + project.to_string() + "/workspaces";
  // The credential and the project go in first because each Workspace below names both by id.
  if (!ok(store, Command::EnsureCredential{service::CredentialRecord{credential, public_key, 1000}}) ||
      !ok(store, service::CreateProject{key("POST /v1/projects"), project, "bench", std::nullopt, 1000})) {
    return false;
  }
  // `created` is advanced by the inner loop alone. A count of 100 gives batches of 60 and 40;
  // 10,000 gives 166 batches of 60 and a last one of 40.
  for (int created = 0; created < count;) {
    const int batch = std::min(60, count - created);
    for (int i = 0; i < batch; ++i, ++created) {
      service::WorkspaceSpec spec;
      spec.id = core::WorkspaceId::generate();
      spec.project_id = project;
      spec.name = "w" + std::to_string(created);
      spec.resources = core::WorkspaceResources{2, 4096, 20};
      spec.user_keys = {public_key};
      service::RuntimeBinding binding;
      binding.backend = "incus";
      binding.config = platform::json::Object{platform::json::Member{"project", "default"}};
      binding.request_sha256 = std::string(64, 'c');
      binding.credential_id = credential;
      if (!ok(store, Command::CreateWorkspace{spec, key(scope), binding, service::OperationId::generate(), 1000})) {
        return false;
      }
    }
    // This runs after the last batch too, so the daemon started later doesn't find the seeded work
    // pending, which would spoil the idle figure.
    idle_all(state);
  }
  // The store is shut down before a daemon is started on the same directory; a failed shutdown
  // counts as a failed seeding.
  return run(store.shutdown()).has_value();
}

// One calderixd child, spawned by the constructor and ended by the destructor. The state directory
// is `<name>-state` under `dir`, so it must be seeded under that name first, and two objects of
// one name must not live at the same time.
class Daemon {
 public:
  Daemon(const fs::path& dir, const std::string& name) : out_(dir / (name + ".out")), run_(dir / (name + "-run")) {
    std::vector<std::string> args = {CALDERIXD_EXECUTABLE,
                                     "--state-dir",
                                     (dir / (name + "-state")).native(),
                                     "--runtime-dir",
                                     run_.native(),
                                     "--incus-socket",
                                     (dir / "no-incus.sock").native(),
                                     "--incus-project",
                                     "bench",
                                     "--storage-pool",
                                     "pool",
                                     "--network",
                                     "net",
                                     "--image",
                                     std::string(64, 'a')};
    // These pointers lead into the strings of `args`, which must therefore stay unchanged until
    // the spawn; the null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The empty environment keeps variables of the calling shell from changing what the daemon
    // does.
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncation matters when a name is started again: the five "large" starts share this file,
    // and a listening line left from the previous start would end the wait at once. Standard error
    // is not redirected.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Taken before the spawn, so the measured start includes creating the process.
    started_ = Clock::now();
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Blocks until the child has exited, so the next start on the same state directory never
  // overlaps this one.
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Seconds from exec until the daemon said it listens; negative when it
  // did not within 30 s.
  double wait_listening() {
    // The output file is polled, so the figure can run late by roughly one 200 us sleep plus one
    // read of the file.
    while (seconds_since(started_) < 30) {
      if (read_file(out_).find("code=daemon_listening") != std::string::npos) return seconds_since(started_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::fprintf(stderr, "daemon did not listen:\n%s", read_file(out_).c_str());
    return -1;
  }

  // User and system CPU seconds so far.
  double cpu_seconds() const {
    std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // The command name in parentheses may itself hold spaces or parentheses, so the split starts
    // after the last ')' and its space. The first word read is then field 3, which is why the loop
    // counts from 3 to reach utime at 14 and stime at 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 14 user and 6 system ticks give
    // 0.20 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  long rss_kib() const {
    std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  fs::path out_;
  fs::path run_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char pattern[] = "/tmp/calderix-daemon-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;

  // (a) idle with 100 Workspaces.
  if (!seed(dir / "idle-state", 100)) return 1;
  {
    Daemon daemon(dir, "idle");
    if (daemon.wait_listening() < 0) return 1;
    // Read only once the daemon listens, so the CPU time of its start stays out of the window.
    const double cpu_before = daemon.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = daemon.cpu_seconds() - cpu_before;
    std::printf("(a) idle, 100 Workspaces: CPU %.3f s over %d s (%.2f %% of one core), RSS %.1f MiB\n", cpu,
                idle_seconds, 100.0 * cpu / idle_seconds, static_cast<double>(daemon.rss_kib()) / 1024.0);
  }

  // (b) exec to listening with 10,000 Workspaces.
  if (!seed(dir / "large-state", 10000)) return 1;
  {
    std::vector<double> samples;
    // Each pass destroys its daemon before the next begins, so all five starts open the same
    // seeded store in turn.
    for (int i = 0; i < 5; ++i) {
      Daemon daemon(dir, "large");
      const double listening = daemon.wait_listening();
      if (listening < 0) return 1;
      samples.push_back(listening);
    }
    // Sorting puts the median of the five at index 2 and the extremes at both ends.
    std::sort(samples.begin(), samples.end());
    std::printf("(b) exec to listening, 10,000 Workspaces: median %.1f ms (min %.1f, max %.1f, 5 starts)\n",
                samples[2] * 1e3, samples.front() * 1e3, samples.back() * 1e3);
  }

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

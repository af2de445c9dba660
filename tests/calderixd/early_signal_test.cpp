// Stop signals that come while calderixd starts: at any moment of a serving
// start the process ends in order, with status 0 and nothing left behind; an
// `init` ends as unfinished, with its store closed, and can be run again.
// Where the start waits for another process, the signal ends that wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/daemon_child.hpp"
#include "platform/files.hpp"
#include "store/sqlite_locks.hpp"
#include "store/sqlite_process.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/file_damage.hpp"
#include "support/incus_standin.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a stopped daemon must not leave: its socket and operator files, and
// an open database's side files.
void expect_nothing_left(const fs::path& state, const fs::path& run) {
  for (const char* file : {"calderixd.sock", "ui-pairing-code", "ui-endpoint"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(run / file))) << file;
  }
  expect_database_closed(state);
}

// Each delay after the exec lands the signal in another step of the start:
// before the handler, while the state directory or the store is opened, the
// listeners bound, or once serving. The child starts with the signals
// blocked, as a launcher may leave them, so that a signal sent before its
// first instruction reaches the daemon and not a process still loading.
TEST(EarlyStopSignal, EndsAServingStartInOrderAtAnyMoment) {
  const std::vector<std::chrono::milliseconds> delays = {0ms,  1ms,  2ms,   5ms,   10ms,  20ms, 35ms,
                                                         50ms, 75ms, 100ms, 125ms, 150ms, 200ms};
  TempDir capture;
  int run = 0;
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const auto delay : delays) {
      SCOPED_TRACE((signal == SIGTERM ? "SIGTERM after " : "SIGINT after ") + std::to_string(delay.count()) + " ms");
      TempDir tmp;
      const fs::path state = tmp / "state";
      const fs::path runtime = tmp / "run";
      DaemonChild daemon({"--state-dir", state.native(), "--runtime-dir", runtime.native(), "--incus-socket",
                          (tmp / "no-incus.sock").native(), "--incus-project", "calderix", "--storage-pool", "trial",
                          "--network", "trial", "--image", std::string(64, '0')},
                         {}, capture.path(), "run" + std::to_string(run++), CALDERIXD_EXECUTABLE, true);
      ASSERT_TRUE(daemon.started());
      std::this_thread::sleep_for(delay);
      daemon.signal(signal);
      EXPECT_EQ(daemon.wait(), 0) << daemon.describe();
      EXPECT_EQ(daemon.out().find(" ERROR "), std::string::npos) << daemon.describe();
      expect_nothing_left(state, runtime);
    }
  }
}

// A signal while `init` waits on Incus abandons the bootstrap there: the
// run ends unfinished (status 1), says why, closes its store, and a later
// run resumes with the same node.
TEST(EarlyStopSignal, EndsAnInitAsUnfinishedAndItResumes) {
  TempDir tmp;
  TempDir capture;
  IncusStandin incus;
  const fs::path state = tmp / "state";
  const std::vector<std::string> init = {"--state-dir", state.native(), "--incus-socket", incus.socket_path().native(),
                                         "init"};
  int run = 0;
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const bool at_once : {true, false}) {
      const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
      SCOPED_TRACE(name + (at_once ? " at once" : " during the bootstrap"));
      incus.clear_log();
      incus.fault(R"({"path":"/1.0*","hold":300})");
      DaemonChild child(init, {}, capture.path(), "init" + std::to_string(run++), CALDERIXD_EXECUTABLE, true);
      if (!at_once) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (incus.requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(incus.requests().empty()) << child.describe();
      }
      child.signal(signal);
      EXPECT_EQ(child.wait(), 1) << child.describe();
      EXPECT_NE(child.out().find("ERROR calderixd: daemon stopped; see dependency and daemon setup guide "
                                 "code=node_initialization_failed error=\"stopped by " +
                                 name + "\"\n"),
                std::string::npos)
          << child.describe();
      EXPECT_EQ(child.out().find("Calderix node initialized"), std::string::npos) << child.describe();
      expect_nothing_left(state, tmp / "run");
      incus.control(R"({"cmd":"release"})");
      incus.control(R"({"cmd":"clear_faults"})");
    }
  }
  // Resumed: the same state directory initialises to the end.
  DaemonChild resumed(init, {}, capture.path(), "resumed");
  EXPECT_EQ(resumed.wait(), 0) << resumed.describe();
}

// Every file in the directory, by name, as far as a test can tell whether
// anything wrote to it, made it or removed it.
std::map<std::string, FileState> files_in(const fs::path& dir) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = file_state(entry.path());
  }
  return files;
}

// Each of the waits of a start's store for another process: for a look
// that holds daemon.lock shared; for another program's write transaction,
// whose rollback journal lies beside the database or which holds SQLite's
// write lock before it wrote one, or in the log's index; and SQLite's own
// waits for a lock that another program holds on the database, through its
// busy handler (a reader that keeps a database in rollback mode from its
// switch to write-ahead logging, a program that is not SQLite on SQLite's
// pending byte) and by its retries inside a read for a lock of the log's
// index, which call none (a program that is not SQLite on the index's
// in-use byte, or on every read mark). A stop signal that comes a second
// into such a wait ends a serving start or `init` as a stop, with every
// file of the state directory as it found it, while the other process
// still holds what it held: the wait was not sat out.
TEST(EarlyStopSignal, EndsAStartWhereItWaitsForAnotherProcess) {
  struct Holder {
    std::string name;
    // The INFO line with which the start says that it waits.
    std::string waiting;
    std::function<void(const fs::path& state, SqliteProcess& other)> hold;
    // Whether the other process holds it still, and lets it go.
    std::function<bool(const fs::path& state, SqliteProcess& other)> let_go;
  };
  std::optional<platform::files::Descriptor> held;
  std::optional<platform::files::Descriptor> bare;
  const auto flock_held = [&](const fs::path& state, SqliteProcess&) {
    const bool holds = !lock_is_free(state / "daemon.lock");
    held.reset();
    return holds;
  };
  const auto rolled_back = [&](const fs::path&, SqliteProcess& other) { return other.run("ROLLBACK") == "ok"; };
  const std::string sqlite_lock = "waiting for another process's lock on the database";
  const std::string write_transaction = "waiting for another process's write transaction on the database";
  // A program that is not SQLite on bytes of the log's index, one that an
  // SQLite connection made (`opened`, which it keeps open) or an empty one.
  const auto index_bytes = [&](short type, off_t start, off_t length, bool opened) {
    return [&, type, start, length, opened](const fs::path& state, SqliteProcess& other) {
      const fs::path index = state / "state.sqlite3-shm";
      if (opened) {
        ASSERT_EQ(other.run("SELECT count(*) FROM projects"), "0");
      } else {
        held.emplace(::open(index.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      }
      ASSERT_TRUE(fs::exists(index));
      bare.emplace(::open(index.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(store::sqlite_locks::take(bare->get(), type, start, length), true);
    };
  };
  const auto bare_held = [&](const fs::path&, SqliteProcess&) {
    const bool holds = bare.has_value();
    bare.reset();
    held.reset();
    return holds;
  };
  using namespace store::sqlite_locks;
  const std::vector<Holder> holders = {
      {"a look's shared lock on daemon.lock", "waiting for another process that reads the state directory",
       [&](const fs::path& state, SqliteProcess&) {
         held.emplace(::open((state / "daemon.lock").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_EQ(::flock(held->get(), LOCK_SH | LOCK_NB), 0);
       },
       flock_held},
      {"a write transaction with its rollback journal beside the database",
       "waiting for another process's write transaction on the database",
       [](const fs::path& state, SqliteProcess& other) {
         ASSERT_EQ(other.begin_write_beside_journal(), "ok");
         ASSERT_GT(fs::file_size(state / "state.sqlite3-journal"), 512U);
       },
       rolled_back},
      {"a reader of the database in rollback mode", sqlite_lock,
       [](const fs::path&, SqliteProcess& other) {
         ASSERT_EQ(other.run("PRAGMA journal_mode=DELETE"), "delete");
         ASSERT_EQ(other.run("BEGIN; SELECT count(*) FROM projects"), "0");
       },
       rolled_back},
      {"a program that is not SQLite on SQLite's pending byte", sqlite_lock,
       [&](const fs::path& state, SqliteProcess&) {
         held.emplace(::open((state / "state.sqlite3").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_EQ(store::sqlite_locks::take(held->get(), F_WRLCK, store::sqlite_locks::pending_byte, 1), true);
       },
       [&](const fs::path&, SqliteProcess&) {
         held.reset();
         return true;
       }},
      {"a write transaction on a database in rollback mode that has written no journal yet", write_transaction,
       [](const fs::path& state, SqliteProcess& other) {
         ASSERT_EQ(other.run("PRAGMA journal_mode=DELETE"), "delete");
         ASSERT_EQ(other.run("BEGIN IMMEDIATE"), "ok");
         ASSERT_FALSE(fs::exists(state / "state.sqlite3-journal"));
       },
       rolled_back},
      {"a program that is not SQLite on the log's write lock", write_transaction,
       index_bytes(F_WRLCK, index_write_lock, 1, true), bare_held},
      {"a program that is not SQLite on the index's in-use byte, exclusively", sqlite_lock,
       index_bytes(F_WRLCK, index_in_use, 1, false), bare_held},
      {"a program that is not SQLite on every read mark, exclusively", sqlite_lock,
       index_bytes(F_WRLCK, read_mark_locks, read_mark_count, true), bare_held},
  };
  struct Start {
    std::string name;
    bool init;
    int signal;
    std::string ended;
    int status;
  };
  const std::vector<Start> starts = {
      {"a serving start", false, SIGTERM,
       "INFO calderixd: stop signal during start-up; stopped before serving signal=SIGTERM\n", 0},
      {"init", true, SIGINT,
       "ERROR calderixd: daemon stopped; see dependency and daemon setup guide code=node_initialization_failed "
       "error=\"stopped by SIGINT\"\n",
       1},
  };
  TempDir capture;
  int run = 0;
  for (const auto& holder : holders) {
    for (const auto& start : starts) {
      SCOPED_TRACE(start.name + " waiting for " + holder.name);
      TempDir tmp;
      const fs::path state = tmp / "state";
      const fs::path runtime = tmp / "run";
      {
        auto opened = run_task(store::SqliteStore::open(state));
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_TRUE(run_task((*opened)->shutdown()));
      }
      SqliteProcess other(state / "state.sqlite3");
      ASSERT_NO_FATAL_FAILURE(holder.hold(state, other));
      const auto before = files_in(state);
      std::vector<std::string> args = {"--state-dir", state.native(), "--incus-socket",
                                       (tmp / "no-incus.sock").native()};
      if (start.init) {
        args.emplace_back("init");
      } else {
        args.insert(args.end(), {"--runtime-dir", runtime.native(), "--incus-project", "calderix", "--storage-pool",
                                 "trial", "--network", "trial", "--image", std::string(64, '0')});
      }
      DaemonChild daemon(args, {}, capture.path(), "run" + std::to_string(run++));
      ASSERT_TRUE(daemon.wait_for_output(holder.waiting)) << daemon.describe();
      // Well into the wait, and well before its 5 s are out.
      std::this_thread::sleep_for(1s);
      daemon.signal(start.signal);
      EXPECT_EQ(daemon.wait(), start.status) << daemon.describe();
      EXPECT_EQ(lines_with(daemon.out(), start.ended), 1) << daemon.describe();
      EXPECT_EQ(lines_with(daemon.out(), " ERROR "), start.status) << daemon.describe();
      EXPECT_EQ(lines_with(daemon.out(), holder.waiting), 1) << daemon.describe();
      EXPECT_EQ(files_in(state), before);
      EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / "calderixd.sock")));
      EXPECT_TRUE(holder.let_go(state, other));
    }
  }
}

}  // namespace
}  // namespace calderix::testing

// The private state directory and files, the owner lock, the SQLite settings,
// the checksummed migrations and the schema's triggers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "store/deployment_fixture.hpp"
#include "store/errors.hpp"
#include "store/fixture.hpp"
#include "store/migrations.hpp"
#include "store/node_records.hpp"
#include "store/sqlite_locks.hpp"
#include "store/sqlite_process.hpp"
#include "support/file_damage.hpp"
#include "support/log_capture.hpp"
#include "support/state_files.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using service::RepositoryError;
using store::Database;
using Kind = RepositoryError::Kind;

const RepositoryError private_directory = RepositoryError::invalid_request("private state directory");
const RepositoryError private_file = RepositoryError::invalid_request("private state file");

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

uid_t nobody() {
  const passwd* entry = ::getpwnam("nobody");
  return entry ? entry->pw_uid : 65534;
}

// A raw connection on an existing database file, for planting and inspecting
// what the store must find or leave alone.
store::sqlite::Connection raw(const fs::path& file) {
  auto c = store::sqlite::Connection::open(file.string());
  EXPECT_TRUE(c) << c.error().message;
  return std::move(c).value();
}

void run(store::sqlite::Connection& c, const std::string& text) {
  auto st = c.exec(text);
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().message);
}

std::int64_t integer(store::sqlite::Connection& c, const std::string& query) {
  auto stmt = c.prepare(query);
  EXPECT_TRUE(stmt) << query;
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << query;
  return row && *row ? stmt->column_int64(0) : -1;
}

std::string text(store::sqlite::Connection& c, const std::string& query) {
  auto stmt = c.prepare(query);
  EXPECT_TRUE(stmt) << query;
  if (!stmt) return {};
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << query;
  return row && *row ? std::string(stmt->column_text(0)) : std::string();
}

// Rows of schema_migrations: version → (checksum, applied_ms).
std::map<std::int64_t, std::pair<std::string, std::int64_t>> migrations(store::sqlite::Connection& c) {
  std::map<std::int64_t, std::pair<std::string, std::int64_t>> out;
  auto stmt = c.prepare("SELECT version,checksum,applied_ms FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(stmt);
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    out[stmt->column_int64(0)] = {std::string(stmt->column_text(1)), stmt->column_int64(2)};
  }
  return out;
}

class DatabaseFiles : public ::testing::Test {
 public:
  fs::path state() const { return dir.path() / "state"; }
  fs::path file(const std::string& name) const { return state() / name; }

  // The state directory made by hand, private.
  void make_state_dir() {
    ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
  }

  // An empty private database file, ready for a raw connection.
  void make_database_file() {
    make_state_dir();
    auto fd = store::private_file(file("state.sqlite3"));
    ASSERT_TRUE(fd);
    ::close(*fd);
  }

  void write_file(const fs::path& path, unsigned mode) {
    std::ofstream(path) << "";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  service::Expected<Database> open(store::OpenOptions options = {}) { return Database::open(state(), options); }

  // Opens, migrates and closes a database in the state directory.
  // A database as a node stopped in order leaves it: its log folded back.
  void create() {
    auto db = open();
    ASSERT_TRUE(db) << db.error().message();
    db->close(store::CloseMode::Checkpoint);
  }

  RepositoryError open_error(store::OpenOptions options = {}) {
    auto db = open(options);
    if (db) {
      ADD_FAILURE() << "open succeeded";
      return Kind::Internal;
    }
    return db.error();
  }

  // What a failed open says it failed on: the path (relative to the state
  // directory) and what was wrong there. None when it said nothing.
  std::optional<std::pair<std::string, std::string>> failed_on(store::OpenOptions options = {}) {
    std::optional<platform::files::PathFault> told;
    options.failed_on = [&told](const platform::files::PathFault& fault) { told = fault; };
    auto db = open(options);
    if (db) ADD_FAILURE() << "open succeeded";
    if (!told) return std::nullopt;
    return std::pair{told->path.lexically_relative(state()).string(), told->error};
  }

  TempDir dir;
};

TEST_F(DatabaseFiles, NewStateDirectoryIsPrivateAndFullyMigrated) {
  auto db = open();
  ASSERT_TRUE(db) << db.error().message();

  EXPECT_EQ(mode_of(state()), 0700u);
  for (const char* name : {"daemon.lock", "state.sqlite3", "state.sqlite3-wal", "state.sqlite3-shm"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file(name)))) << name;
    EXPECT_EQ(mode_of(file(name)), 0600u) << name;
  }

  auto info = db->info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->sqlite_version, store::sqlite::library_version());
  EXPECT_EQ(info->journal_mode, "wal");
  EXPECT_EQ(info->user_version, 4u);
  EXPECT_EQ(info->synchronous, 2u);
  EXPECT_EQ(info->busy_timeout_ms, 5000u);
  EXPECT_TRUE(info->foreign_keys);

  auto& c = db->connection();
  auto rows = migrations(c);
  ASSERT_EQ(rows.size(), 4u);
  std::int64_t previous = 0;
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(rows[n].first, store::migration_checksum(n)) << n;
    EXPECT_GE(rows[n].second, previous) << n;
    previous = rows[n].second;
  }
  EXPECT_EQ(store::checksum(), store::migration_checksum(1));
  EXPECT_EQ(store::deployment_checksum(), store::migration_checksum(2));
  EXPECT_EQ(store::managed_service_checksum(), store::migration_checksum(3));
  EXPECT_EQ(store::project_deletion_checksum(), store::migration_checksum(4));

  for (const char* table :
       {"schema_migrations", "daemon_epoch", "projects", "credentials", "workspaces", "runtime_bindings",
        "operations", "work_items", "idempotency", "deployments", "deployment_bindings", "deployment_operations",
        "deployment_work", "deployment_idempotency", "volume_delete_operations", "volume_delete_work",
        "volume_delete_idempotency", "managed_services", "managed_service_operations", "managed_service_work",
        "managed_service_idempotency", "deleted_projects", "project_delete_idempotency"}) {
    EXPECT_EQ(integer(c, std::string("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='") + table +
                             "'"),
              1)
        << table;
  }
}

// Every database ever created holds these four checksums, and a node opens
// only a database whose checksums equal its own: a migration text changed by
// one byte (a blank line, a comment) makes every existing node refuse its
// state directory.
TEST(MigrationTexts, AreTheOnesEveryExistingDatabaseWasCreatedWith) {
  const char* const pinned[] = {
      "c466473c85ed51af672d45e9f64fe31088a4dc9235d738bbe6e699e6b43d4832",
      "59bf9921b1e6462c1e49febb4aa375bfdef4c6c0e1ae278aa53e6f6f1c1e8e52",
      "2972752b8afe6c00496676070315ea04fd0ec22c804a620cf982722ac8fb95b5",
      "7c3f5c807a4390f7ded774ccf72b090546a2f3acf2fe452365248f4cf698cd56",
  };
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE("migration " + std::to_string(n));
    EXPECT_EQ(platform::crypto::sha256_hex(store::migration_text(n)), pinned[n - 1]);
    EXPECT_EQ(store::migration_checksum(n), pinned[n - 1]);
  }
}

TEST_F(DatabaseFiles, ReopeningAppliesNoMigration) {
  std::map<std::int64_t, std::pair<std::string, std::int64_t>> first;
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().message();
    first = migrations(db->connection());
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(migrations(db->connection()), first);
  auto info = db->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user_version, 4u);
  EXPECT_EQ(info->journal_mode, "wal");
}

TEST_F(DatabaseFiles, RefusesAStateDirectoryThatIsNotPrivate) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& state, const fs::path& parent);
    std::string found;
    bool needs_root = false;  // to give the directory to another user
  };
  const std::string other_owner = "owner uid " + std::to_string(nobody()) + ", want " + std::to_string(::geteuid());
  const Case cases[] = {
      {"mode 0755",
       [](const fs::path& state, const fs::path&) {
         ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
       },
       "mode 0755, want 0700"},
      {"mode 0710",
       [](const fs::path& state, const fs::path&) {
         ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(state.c_str(), 0710), 0);
       },
       "mode 0710, want 0700"},
      {"owned by another user",
       [](const fs::path& state, const fs::path&) {
         ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
         ASSERT_EQ(::chown(state.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
       },
       other_owner, true},
      {"symbolic link to a private directory",
       [](const fs::path& state, const fs::path& parent) {
         ASSERT_EQ(::mkdir((parent / "real").c_str(), 0700), 0);
         fs::create_directory_symlink(parent / "real", state);
       },
       "a symbolic link"},
      {"regular file",
       [](const fs::path& state, const fs::path&) {
         std::ofstream(state) << "";
         ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
       },
       "a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir parent;
    const fs::path state = parent.path() / "state";
    c.prepare(state, parent.path());
    std::optional<platform::files::PathFault> told;
    store::OpenOptions options;
    options.failed_on = [&told](const platform::files::PathFault& fault) { told = fault; };
    auto db = Database::open(state, options);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), private_directory);
    EXPECT_EQ(told, (platform::files::PathFault{state, c.found}));
    EXPECT_FALSE(fs::exists(parent.path() / "real" / "daemon.lock"));
  }
}

TEST_F(DatabaseFiles, ANewStateDirectoryReachesTheDiskThroughItsParent) {
  // However the path is spelled, the parent holds the new directory's entry.
  for (const std::string spelling : {"new", "new/", "new//"}) {
    TempDir base;
    std::vector<fs::path> synced;
    store::OpenOptions options;
    options.directory_synced = [&](const fs::path& d) { synced.push_back(d); };
    {
      auto db = Database::open(base.path() / spelling, options);
      ASSERT_TRUE(db) << spelling << ": " << db.error().message();
    }
    ASSERT_EQ(synced.size(), 2u) << spelling;
    EXPECT_TRUE(fs::equivalent(synced[0], base.path())) << spelling << ": " << synced[0];
    EXPECT_TRUE(fs::equivalent(synced[1], base.path() / "new")) << spelling << ": " << synced[1];

    // An existing one is only synchronised itself, after the migrations.
    synced.clear();
    auto again = Database::open(base.path() / spelling, options);
    ASSERT_TRUE(again) << spelling << ": " << again.error().message();
    ASSERT_EQ(synced.size(), 1u) << spelling;
    EXPECT_TRUE(fs::equivalent(synced[0], base.path() / "new")) << spelling;
  }
}

TEST_F(DatabaseFiles, MissingParentIsAnInternalFailure) {
  auto db = Database::open(dir.path() / "absent" / "state");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), Kind::Internal);
  EXPECT_NE(db.error().source(), nullptr);
}

// Whatever stands where a state file belongs and is not a private file of
// the daemon's user (a link, a directory, a wider mode) is the same refusal,
// and the open says which file it was and what it found there.
TEST_F(DatabaseFiles, RefusesStateFilesThatAreNotPrivate) {
  struct Case {
    const char* name;
    void (*prepare)(DatabaseFiles& t);
    std::string file;
    std::string found;
  };
  const Case cases[] = {
      {"leftover -wal with mode 0644", [](DatabaseFiles& t) { t.write_file(t.file("state.sqlite3-wal"), 0644); },
       "state.sqlite3-wal", "mode 0644, want 0600"},
      {"leftover -shm with mode 0640", [](DatabaseFiles& t) { t.write_file(t.file("state.sqlite3-shm"), 0640); },
       "state.sqlite3-shm", "mode 0640, want 0600"},
      {"leftover -journal with mode 0664",
       [](DatabaseFiles& t) { t.write_file(t.file("state.sqlite3-journal"), 0664); }, "state.sqlite3-journal",
       "mode 0664, want 0600"},
      {"daemon.lock with mode 0644", [](DatabaseFiles& t) { t.write_file(t.file("daemon.lock"), 0644); },
       "daemon.lock", "mode 0644, want 0600"},
      {"daemon.lock as a directory",
       [](DatabaseFiles& t) { ASSERT_EQ(::mkdir(t.file("daemon.lock").c_str(), 0700), 0); }, "daemon.lock",
       "a directory"},
      {"daemon.lock as a symbolic link",
       [](DatabaseFiles& t) {
         t.write_file(t.dir.path() / "elsewhere", 0600);
         fs::create_symlink(t.dir.path() / "elsewhere", t.file("daemon.lock"));
       },
       "daemon.lock", "a symbolic link"},
      {"state.sqlite3 with mode 0660", [](DatabaseFiles& t) { t.write_file(t.file("state.sqlite3"), 0660); },
       "state.sqlite3", "mode 0660, want 0600"},
      {"state.sqlite3 as a symbolic link",
       [](DatabaseFiles& t) {
         t.write_file(t.dir.path() / "elsewhere", 0600);
         fs::create_symlink(t.dir.path() / "elsewhere", t.file("state.sqlite3"));
       },
       "state.sqlite3", "a symbolic link"},
      {"state.sqlite3 as a dangling symbolic link",
       [](DatabaseFiles& t) { fs::create_symlink(t.dir.path() / "nowhere", t.file("state.sqlite3")); },
       "state.sqlite3", "a symbolic link"},
      {"-wal as a symbolic link",
       [](DatabaseFiles& t) {
         t.write_file(t.dir.path() / "elsewhere", 0600);
         fs::create_symlink(t.dir.path() / "elsewhere", t.file("state.sqlite3-wal"));
       },
       "state.sqlite3-wal", "a symbolic link"},
      {"state.sqlite3 as a directory",
       [](DatabaseFiles& t) { ASSERT_EQ(::mkdir(t.file("state.sqlite3").c_str(), 0700), 0); }, "state.sqlite3",
       "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::remove(dir.path() / "elsewhere");
    make_state_dir();
    c.prepare(*this);
    EXPECT_EQ(open_error(), private_file);
    EXPECT_EQ(failed_on(), std::pair(c.file, c.found));
    // The file that names the refusal is left as it was found.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file(c.file))));
  }
}

TEST_F(DatabaseFiles, RefusesAStateFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  make_state_dir();
  write_file(file("state.sqlite3"), 0600);
  ASSERT_EQ(::chown(file("state.sqlite3").c_str(), nobody(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(open_error(), private_file);
  EXPECT_EQ(failed_on(),
            std::pair(std::string("state.sqlite3"),
                      "owner uid " + std::to_string(nobody()) + ", want " + std::to_string(::geteuid())));
}

TEST_F(DatabaseFiles, OneOwnerPerStateDirectory) {
  auto first = open();
  ASSERT_TRUE(first) << first.error().message();

  std::map<std::string, std::uintmax_t> before;
  for (const auto& entry : fs::directory_iterator(state())) {
    before[entry.path().filename()] = fs::file_size(entry.path());
  }
  EXPECT_EQ(open_error(), RepositoryError(Kind::StateAlreadyOwned));
  EXPECT_EQ(failed_on(), std::pair(std::string("daemon.lock"), std::string("locked by another process")));
  std::map<std::string, std::uintmax_t> after;
  for (const auto& entry : fs::directory_iterator(state())) {
    after[entry.path().filename()] = fs::file_size(entry.path());
  }
  EXPECT_EQ(after, before);

  // The refused open must not have released the owner's lock.
  EXPECT_EQ(open_error(), RepositoryError(Kind::StateAlreadyOwned));

  first->close();
  auto second = open();
  ASSERT_TRUE(second) << second.error().message();
}

// Each of the open's waits for another process, which a stop of the start
// ends at once: for a look that holds daemon.lock shared, for another
// program's write transaction whose rollback journal lies beside the
// database, and SQLite's own for a lock that another program holds (a
// reader that keeps a database in rollback mode from its switch to
// write-ahead logging, a program that is not SQLite on SQLite's pending
// byte). The stop is asked for as the wait is told: the open ends as
// stopped, tells failed_on nothing, leaves every file as it found it and
// lets go of what it took, while the other process still holds what it
// held. Once that lets go, the next open takes the directory; accepted, it
// waits as SQLite does, as long.
TEST_F(DatabaseFiles, AStopEndsEachWaitForAnotherProcessAndChangesNothing) {
  struct Case {
    std::string name;
    std::string waiting;
    std::function<void(SqliteProcess&)> hold;
    // Whether the other process holds it still, and lets it go.
    std::function<bool(SqliteProcess&)> let_go;
  };
  std::optional<platform::files::Descriptor> held;
  const auto rolled_back = [](SqliteProcess& other) { return other.run("ROLLBACK") == "ok"; };
  const std::string sqlite_lock = "waiting for another process's lock on the database";
  const std::vector<Case> cases = {
      {"a look's shared lock on daemon.lock", "waiting for another process that reads the state directory",
       [&](SqliteProcess&) {
         held.emplace(::open(file("daemon.lock").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_EQ(::flock(held->get(), LOCK_SH | LOCK_NB), 0);
       },
       [&](SqliteProcess&) {
         const bool holds = !lock_is_free(file("daemon.lock"));
         held.reset();
         return holds;
       }},
      {"a write transaction with its rollback journal",
       "waiting for another process's write transaction on the database",
       [&](SqliteProcess& other) {
         ASSERT_EQ(other.begin_write_beside_journal(), "ok");
         ASSERT_GT(fs::file_size(file("state.sqlite3-journal")), 512U);
       },
       rolled_back},
      {"a reader of the database in rollback mode", sqlite_lock,
       [](SqliteProcess& other) {
         ASSERT_EQ(other.run("PRAGMA journal_mode=DELETE"), "delete");
         ASSERT_EQ(other.run("BEGIN; SELECT count(*) FROM projects"), "0");
       },
       rolled_back},
      {"a program that is not SQLite on SQLite's pending byte", sqlite_lock,
       [&](SqliteProcess&) {
         held.emplace(::open(file("state.sqlite3").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_EQ(store::sqlite_locks::take(held->get(), F_WRLCK, store::sqlite_locks::pending_byte, 1), true);
       },
       [&](SqliteProcess&) {
         held.reset();
         return true;
       }},
  };
  const auto files = [this] {
    std::map<std::string, FileState> found;
    for (const auto& entry : fs::directory_iterator(state())) found[entry.path().filename()] = file_state(entry.path());
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    create();
    SqliteProcess other(file("state.sqlite3"));
    ASSERT_NO_FATAL_FAILURE(c.hold(other));
    const auto before = files();
    LogCapture log("calderixd::store");
    store::OpenOptions options;
    options.stop_requested = [&log, &c] { return log.count(c.waiting) > 0; };
    std::optional<platform::files::PathFault> told;
    options.failed_on = [&told](const platform::files::PathFault& fault) { told = fault; };
    auto stopped = open(options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), store::stopped_waiting()) << stopped.error().message();
    EXPECT_EQ(log.count(c.waiting), 1);
    EXPECT_FALSE(told) << told->path << ": " << told->error;
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(c.let_go(other));

    auto taken = open();
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(taken->accept());
    auto info = taken->info();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->busy_timeout_ms, 5000U);
  }
}

// Whether another open file description would be refused a write lock on
// the bytes: open-file-description locks conflict with the plain POSIX locks
// SQLite takes, even those of this process. The probe's descriptor is
// handed out so that it can be closed once nothing depends on those locks:
// closing it would itself drop them.
bool locked(const fs::path& file, off_t start, off_t length, std::vector<int>& probes) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  probes.push_back(fd);
  const auto held = store::sqlite_locks::held_elsewhere(fd, F_WRLCK, start, length, store::sqlite_locks::Own::OpenFile);
  EXPECT_TRUE(held) << file;
  return held.value_or(false);
}

TEST_F(DatabaseFiles, TheConnectionKeepsItsLocksAfterOpening) {
  // SQLite's shared lock on the database file, and its "in use" lock on the
  // shared-memory index, tell other processes that a connection is live; if
  // they were lost, another process could reset the index or checkpoint and
  // delete the write-ahead log under the running store.
  using namespace store::sqlite_locks;
  std::vector<int> probes;
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->execute(service::Command::FindProbeCredential{}, [] { return false; }));
    EXPECT_TRUE(locked(file("state.sqlite3"), shared_first, shared_size, probes));
    EXPECT_TRUE(locked(file("state.sqlite3-shm"), index_in_use, 1, probes));
  }
  for (int fd : probes) ::close(fd);
}

// An open refused once SQLite has read the database has made its index
// and an empty log, which its close removes again, but only under the
// exclusive lock on the database file that SQLite itself takes before it
// removes them. A connection in write-ahead-log mode holds the shared lock
// for as long as it has the log open and takes it before it opens the
// index: one caught between the two would go on with an index that is no
// longer there while later connections make a new one. Each holder here is
// another connection's lock, as another process holds it. A writer's
// reserved lock is another program's write transaction, which the open
// waits for before SQLite opens anything, and is refused for as busy: it
// makes neither file.
TEST_F(DatabaseFiles, ARefusedOpenRemovesTheIndexItMadeOnlyUnderTheDatabasesExclusiveLock) {
  using namespace store::sqlite_locks;
  const std::string project = "'0123abcd-ef45-6789-abcd-ef0123456789'";
  create();
  {
    auto conn = raw(file("state.sqlite3"));
    run(conn, "INSERT INTO projects VALUES(" + project +
                  ",'p',NULL,1000,1000);"
                  "INSERT INTO managed_services(id,project_id,name,kind,config_json,credentials_json,runtime_json,"
                  "desired_state,observed_state,generation,created_ms,updated_ms) "
                  "VALUES('55555555-ef45-6789-abcd-ef0123456789'," +
                  project + ",'db','redis','{}','{}','{}','Deleted','Deleted',2,1000,2000)");
  }
  store::OpenOptions uninitialized;
  uninitialized.require_uninitialized = true;
  struct Held {
    short type;
    off_t start;
    off_t length;
  };
  struct Case {
    std::string name;
    std::optional<Held> held;
    bool removed;
    RepositoryError refused = RepositoryError::invalid_request(store::initialized_database_label);
  };
  const std::vector<Case> cases = {
      {"nothing holds the database", std::nullopt, true},
      {"a connection with its shared lock that has not yet opened the index",
       Held{F_RDLCK, shared_first, shared_size}, false},
      {"a connection taking its shared lock", Held{F_RDLCK, pending_byte, 1}, false},
      {"a writer's reserved lock", Held{F_WRLCK, reserved_byte, 1}, true, RepositoryError::Kind::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(fs::exists(file("state.sqlite3-shm")));
    ASSERT_FALSE(fs::exists(file("state.sqlite3-wal")));
    // An open file description of its own: its lock is neither merged with
    // the store's nor dropped when the store closes its descriptors.
    const int holder = ::open(file("state.sqlite3").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.held) {
      ASSERT_EQ(store::sqlite_locks::take(holder, c.held->type, c.held->start, c.held->length), true);
    }
    EXPECT_EQ(open_error(uninitialized), c.refused);
    EXPECT_EQ(fs::exists(file("state.sqlite3-shm")), !c.removed);
    EXPECT_EQ(fs::exists(file("state.sqlite3-wal")), !c.removed);
    ::close(holder);
    fs::remove(file("state.sqlite3-shm"));
    fs::remove(file("state.sqlite3-wal"));
  }
}

TEST_F(DatabaseFiles, SqliteVersionFloor) {
  const std::pair<int, bool> cases[] = {{3051002, false}, {3051003, true}, {3000000, false}, {3999999, true}};
  for (auto [number, accepted] : cases) {
    SCOPED_TRACE(number);
    store::OpenOptions options;
    options.library_version_number = number;
    auto db = open(options);
    EXPECT_EQ(db.has_value(), accepted);
    if (!accepted) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error(), RepositoryError(Kind::SchemaUnsupported));
    }
  }
  // A refused open leaves the directory free for the next one.
  auto db = open();
  ASSERT_TRUE(db) << db.error().message();
}

// Each refusal says what differs from what this build reads: the version,
// or the first migration whose record differs, or the missing table.
TEST_F(DatabaseFiles, RefusesAlteredSchemaRecords) {
  struct Case {
    const char* name;
    const char* statements;
    std::string found;
  };
  const std::string checksum_of_2 = store::migration_checksum(2);
  std::string changed_checksum_of_2 = checksum_of_2;
  changed_checksum_of_2.back() = changed_checksum_of_2.back() == '0' ? '1' : '0';
  std::string upper_checksum_of_1 = store::migration_checksum(1);
  for (char& c : upper_checksum_of_1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"untouched (control)", "SELECT 1", ""},
      {"one byte of a checksum changed",
       "UPDATE schema_migrations SET checksum=substr(checksum,1,63)||"
       "CASE substr(checksum,64,1) WHEN '0' THEN '1' ELSE '0' END WHERE version=2",
       "schema version 4, altered: migration 2 has checksum " + changed_checksum_of_2 + "; this build's is " +
           checksum_of_2},
      {"a checksum in upper case", "UPDATE schema_migrations SET checksum=upper(checksum) WHERE version=1",
       "schema version 4, altered: migration 1 has checksum " + upper_checksum_of_1 + "; this build's is " +
           store::migration_checksum(1)},
      {"row 4 deleted", "DELETE FROM schema_migrations WHERE version=4",
       "schema version 4, altered: migration 4 is not recorded"},
      {"row 5 added",
       "INSERT INTO schema_migrations VALUES(5,(SELECT checksum FROM schema_migrations "
       "WHERE version=4),1)",
       "schema version 4, altered: migration 5 is recorded beyond that version"},
      {"rows 2 and 3 swap checksums",
       "UPDATE schema_migrations SET checksum=CASE version WHEN 2 THEN (SELECT checksum FROM schema_migrations "
       "WHERE version=3) ELSE (SELECT checksum FROM schema_migrations WHERE version=2) END WHERE version IN (2,3)",
       "schema version 4, altered: migration 2 has checksum " + store::migration_checksum(3) + "; this build's is " +
           checksum_of_2},
      {"user_version 5", "PRAGMA user_version=5", "schema version 5; this build reads up to 4"},
      {"user_version negative", "PRAGMA user_version=-1", "schema version -1; this build reads up to 4"},
      {"user_version 3 with four rows", "PRAGMA user_version=3",
       "schema version 3, altered: migration 4 is recorded beyond that version"},
      {"bookkeeping table gone", "DROP TABLE schema_migrations",
       "schema version 4 without its table schema_migrations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    create();
    {
      auto conn = raw(file("state.sqlite3"));
      run(conn, c.statements);
    }
    if (c.found.empty()) {
      EXPECT_TRUE(open());
    } else {
      EXPECT_EQ(open_error(), RepositoryError(Kind::SchemaUnsupported));
      EXPECT_EQ(failed_on(), std::pair(std::string("state.sqlite3"), c.found));
    }
  }
}

TEST_F(DatabaseFiles, RefusesAForeignDatabaseAndLeavesItAlone) {
  make_database_file();
  {
    auto conn = raw(file("state.sqlite3"));
    run(conn, "CREATE TABLE notes(body TEXT)");
  }
  EXPECT_EQ(open_error(), RepositoryError(Kind::SchemaUnsupported));
  EXPECT_EQ(failed_on(), std::pair(std::string("state.sqlite3"),
                                   std::string("schema version 0, yet it holds what this build did not make: "
                                               "table notes")));

  auto conn = raw(file("state.sqlite3"));
  EXPECT_EQ(integer(conn, "PRAGMA user_version"), 0);
  EXPECT_EQ(integer(conn, "SELECT count(*) FROM sqlite_schema"), 1);
  EXPECT_EQ(text(conn, "PRAGMA journal_mode"), "delete");
}

TEST_F(DatabaseFiles, ADatabaseThatMustExistIsNeverMadeAnew) {
  store::OpenOptions existing;
  existing.require_existing = true;
  const RepositoryError missing = RepositoryError::corrupt(store::missing_database_label);
  struct Case {
    std::string name;
    std::function<void(DatabaseFiles&)> prepare;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"never made", [](DatabaseFiles& t) { t.make_state_dir(); }, "missing"},
      {"made empty", [](DatabaseFiles& t) { t.make_database_file(); }, "empty"},
      {"emptied after use",
       [](DatabaseFiles& t) {
         t.create();
         fs::resize_file(t.file("state.sqlite3"), 0);
       },
       "empty"},
      {"removed after use",
       [](DatabaseFiles& t) {
         t.create();
         fs::remove(t.file("state.sqlite3"));
       },
       "missing"},
      // SQLite deletes a journal beside an empty database file unread.
      {"emptied beside a rollback journal",
       [](DatabaseFiles& t) {
         t.create();
         fs::resize_file(t.file("state.sqlite3"), 0);
         std::ofstream(t.file("state.sqlite3-journal"), std::ios::binary) << std::string(1024, '\x01');
         fs::permissions(t.file("state.sqlite3-journal"), fs::perms::owner_read | fs::perms::owner_write);
       },
       "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    c.prepare(*this);
    const bool was_there = fs::exists(file("state.sqlite3"));
    const bool journal_there = fs::exists(file("state.sqlite3-journal"));
    EXPECT_EQ(open_error(existing), missing);
    EXPECT_EQ(failed_on(existing), std::pair(std::string("state.sqlite3"), c.found));
    // Left as it was found: nothing made, nothing written.
    EXPECT_EQ(fs::exists(file("state.sqlite3")), was_there);
    if (was_there) {
      EXPECT_EQ(fs::file_size(file("state.sqlite3")), 0U);
    }
    EXPECT_EQ(fs::exists(file("state.sqlite3-journal")), journal_there);
    EXPECT_FALSE(fs::exists(file("state.sqlite3-wal")));
  }

  // A database in use opens as always, and the lock was released by each
  // refusal.
  fs::remove_all(state());
  create();
  auto db = open(existing);
  ASSERT_TRUE(db) << db.error().message();
  auto facts = db->info();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->user_version, 4U);
}

// Deployments, managed Services and volume deletions show that the node
// had its settings file: an open for a node without one refuses a database
// that holds any, whatever schema version it is at, before it migrates or
// changes anything. Without such rows the database opens as always.
TEST_F(DatabaseFiles, ADatabaseOfAnInitialisedNodeIsRefusedBeforeItIsMigrated) {
  store::OpenOptions uninitialized;
  uninitialized.require_uninitialized = true;
  const std::string project = "'0123abcd-ef45-6789-abcd-ef0123456789'";
  const std::string projects = "INSERT INTO projects VALUES(" + project + ",'p',NULL,1000,1000);";
  const std::string deployment =
      "INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
      "observed_state,generation,created_ms,updated_ms) VALUES('11111111-ef45-6789-abcd-ef0123456789'," +
      project + ",'web','22222222-ef45-6789-abcd-ef0123456789','{}','{}','Running','Pending',1,1000,1000);";
  const std::string volume_deletion =
      "INSERT INTO volume_delete_operations(id,project_id,volume_id,runtime_json,state,created_ms,updated_ms) "
      "VALUES('33333333-ef45-6789-abcd-ef0123456789'," +
      project + ",'44444444-ef45-6789-abcd-ef0123456789','{}','pending',1000,1000);";
  const std::string service =
      "INSERT INTO managed_services(id,project_id,name,kind,config_json,credentials_json,runtime_json,"
      "desired_state,observed_state,generation,created_ms,updated_ms) VALUES('55555555-ef45-6789-abcd-ef0123456789'," +
      project + ",'db','redis','{}','{}','{}','Deleted','Deleted',2,1000,2000);";
  // The count is told up to 1000 of a kind, so that a table of any size
  // costs a few pages to count.
  const auto deployments = [&project](int count) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) +
           ") INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
           "observed_state,generation,created_ms,updated_ms) SELECT printf('%08x-ef45-6789-abcd-ef0123456789',i)," +
           project + ",'web','22222222-ef45-6789-abcd-ef0123456789','{}','{}','Running','Pending',1,1000,1000 FROM n;";
  };
  struct Case {
    std::string name;
    int version;
    std::string rows;
    // Empty: opens.
    std::string found;
  };
  const std::vector<Case> cases = {
      {"migration 1 only", 1, projects, ""},
      {"Projects only", 4, projects, ""},
      {"a Deployment and a volume deletion at migration 2", 2, projects + deployment + volume_deletion,
       "holds 1 Deployment and 1 volume deletion"},
      {"a deleted managed Service at migration 3", 3, projects + service, "holds 1 managed Service"},
      {"one of each", 4, projects + deployment + service + volume_deletion,
       "holds 1 Deployment, 1 managed Service and 1 volume deletion"},
      {"as many Deployments as are counted", 4, projects + deployments(1000), "holds 1000 Deployments"},
      {"more Deployments than are counted", 4, projects + deployments(1001),
       "holds more than 1000 Deployments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    make_database_file();
    {
      auto conn = raw(file("state.sqlite3"));
      for (int n = 1; n <= c.version; ++n) {
        run(conn, std::string(store::migration_text(n)));
        run(conn, "INSERT INTO schema_migrations VALUES(" + std::to_string(n) + ",'" + store::migration_checksum(n) +
                      "'," + std::to_string(n) + ")");
      }
      run(conn, "PRAGMA user_version=" + std::to_string(c.version));
      run(conn, c.rows);
    }
    if (c.found.empty()) {
      auto db = open(uninitialized);
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_EQ(integer(db->connection(), "PRAGMA user_version"), 4);
      continue;
    }
    EXPECT_EQ(open_error(uninitialized), RepositoryError::invalid_request(store::initialized_database_label));
    EXPECT_EQ(failed_on(uninitialized), std::pair(std::string("state.sqlite3"), c.found));
    auto conn = raw(file("state.sqlite3"));
    EXPECT_EQ(integer(conn, "PRAGMA user_version"), c.version);
    EXPECT_EQ(integer(conn, "SELECT count(*) FROM schema_migrations"), c.version);
    // Without the requirement the same database opens.
    conn.close();
    auto db = open();
    EXPECT_TRUE(db) << db.error().message();
  }
}

// A database file that is not one is refused as corrupt, and the open says
// what SQLite itself found there.
TEST_F(DatabaseFiles, ADatabaseFileThatIsNotOneIsCorruptInSqlitesOwnWords) {
  const std::pair<const char*, std::string> cases[] = {
      {"zeros", std::string(8192, '\0')},
      {"text", std::string("not a database, only text\n")},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(state());
    make_state_dir();
    write_file(file("state.sqlite3"), 0600);
    std::ofstream(file("state.sqlite3"), std::ios::binary | std::ios::trunc) << content;
    const RepositoryError refused = open_error();
    EXPECT_EQ(refused, RepositoryError::corrupt("database"));
    const auto told = failed_on();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->first, "state.sqlite3");
    EXPECT_NE(told->second.find("file is not a database"), std::string::npos) << told->second;
    EXPECT_EQ(fs::file_size(file("state.sqlite3")), content.size()) << "left as it was found";
  }
}

TEST_F(DatabaseFiles, MigratesADatabaseHoldingOnlyMigrationOne) {
  make_database_file();
  {
    auto conn = raw(file("state.sqlite3"));
    run(conn, std::string(store::migration_text(1)));
    run(conn, "INSERT INTO schema_migrations VALUES(1,'" + store::checksum() + "',12345)");
    run(conn, "PRAGMA user_version=1");
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().message();
  auto rows = migrations(db->connection());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], std::make_pair(store::checksum(), std::int64_t{12345}));
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(rows[n].first, store::migration_checksum(n)) << n;
    EXPECT_GT(rows[n].second, 12345) << n;
  }
  EXPECT_EQ(integer(db->connection(), "PRAGMA user_version"), 4);
}

TEST_F(DatabaseFiles, AFailedMigrationKeepsThePreviousVersion) {
  make_database_file();
  {
    auto conn = raw(file("state.sqlite3"));
    run(conn, std::string(store::migration_text(1)));
    run(conn, std::string(store::migration_text(2)));
    run(conn, "INSERT INTO schema_migrations VALUES(1,'" + store::checksum() + "',1)");
    run(conn, "INSERT INTO schema_migrations VALUES(2,'" + store::deployment_checksum() + "',2)");
    run(conn, "PRAGMA user_version=2");
    // Migration 3 creates this table; finding it already there makes it fail.
    run(conn, "CREATE TABLE managed_services(x INTEGER)");
  }
  EXPECT_EQ(open_error().kind(), Kind::Internal);
  {
    auto conn = raw(file("state.sqlite3"));
    EXPECT_EQ(integer(conn, "PRAGMA user_version"), 2);
    EXPECT_EQ(integer(conn, "SELECT count(*) FROM schema_migrations"), 2);
    EXPECT_EQ(integer(conn, "SELECT count(*) FROM sqlite_schema WHERE name IN "
                            "('managed_service_work','deleted_projects')"),
              0);
    run(conn, "DROP TABLE managed_services");
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(migrations(db->connection()).size(), 4u);
}

TEST(SqlErrors, MapByPrimaryResultCode) {
  using Fault = RepositoryError::Fault;
  const std::pair<int, RepositoryError> cases[] = {
      {5, Kind::Busy},                              // SQLITE_BUSY
      {517, Kind::Busy},                            // SQLITE_BUSY_SNAPSHOT
      {6, Kind::Busy},                              // SQLITE_LOCKED
      {11, RepositoryError::corrupt("database")},   // SQLITE_CORRUPT
      {26, RepositoryError::corrupt("database")},   // SQLITE_NOTADB
      {19, Kind::Conflict},                         // SQLITE_CONSTRAINT
      {2067, Kind::Conflict},                       // SQLITE_CONSTRAINT_UNIQUE
      {1811, Kind::Conflict},                       // SQLITE_CONSTRAINT_TRIGGER
      {1, Kind::Internal},                          // SQLITE_ERROR
      {10, RepositoryError::internal("", Fault::IoError)},   // SQLITE_IOERR
      {778, RepositoryError::internal("", Fault::IoError)},  // SQLITE_IOERR_WRITE
      {4874, RepositoryError::internal("", Fault::IoError)}, // SQLITE_IOERR_SHMSIZE
      {13, RepositoryError::internal("", Fault::StorageFull)},  // SQLITE_FULL
      {14, Kind::Internal},                         // SQLITE_CANTOPEN
      {0, Kind::Internal},                          // no row where one was required
  };
  for (const auto& [code, expected] : cases) {
    auto mapped = store::sql(store::sqlite::Error{code, "message"});
    EXPECT_EQ(mapped, expected) << code;
    if (expected.kind() == Kind::Internal) {
      ASSERT_NE(mapped.source(), nullptr) << code;
      EXPECT_NE(mapped.source()->message().find("message"), std::string::npos) << code;
    }
  }
  // What a log line shows: the fault heads the description, SQLite's own
  // words follow.
  EXPECT_EQ(store::sql(store::sqlite::Error{13, "database or disk is full"}).message(),
            "storage_full: sqlite error 13: database or disk is full");
  EXPECT_EQ(store::sql(store::sqlite::Error{778, "disk I/O error"}).reason(), "io_error");
  EXPECT_EQ(store::sql(store::sqlite::Error{1, "no such table"}).reason(), "internal");
}

TEST(FileSystemErrors, NameAFullDiskAndAnIoError) {
  using Fault = RepositoryError::Fault;
  const std::pair<int, Fault> cases[] = {
      {ENOSPC, Fault::StorageFull}, {EDQUOT, Fault::StorageFull}, {EIO, Fault::IoError}, {EACCES, Fault::Other}};
  for (const auto& [number, fault] : cases) {
    const auto mapped = store::storage(std::error_code(number, std::system_category()), "write");
    EXPECT_EQ(mapped.kind(), Kind::Internal) << number;
    EXPECT_EQ(mapped.fault(), fault) << number;
  }
}

class SchemaGuards : public StoreTest {};

TEST_F(SchemaGuards, EveryTriggerOfTheFirstMigrationAborts) {
  struct Case {
    std::vector<std::string> setup;  // statements that must succeed; {id} is the Workspace id
    std::string statement;           // the statement the trigger refuses
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "UPDATE workspaces SET name='renamed' WHERE id='{id}'", "workspace specification is immutable"},
      {{}, "UPDATE workspaces SET cpu_cores=cpu_cores WHERE id='{id}'", "workspace specification is immutable"},
      {{}, "DELETE FROM workspaces WHERE id='{id}'", "workspace identity must be retained"},
      {{"UPDATE workspaces SET desired_state='Deleted' WHERE id='{id}'"},
       "UPDATE workspaces SET desired_state='Running' WHERE id='{id}'", "deletion intent is irreversible"},
      {{"UPDATE workspaces SET desired_state='Deleted',observed_state='Deleted' WHERE id='{id}'"},
       "UPDATE workspaces SET observed_state='Stopped' WHERE id='{id}'", "deleted workspace is terminal"},
      {{}, "UPDATE runtime_bindings SET backend='other' WHERE workspace_id='{id}'", "runtime binding is immutable"},
      {{}, "DELETE FROM runtime_bindings WHERE workspace_id='{id}'", "runtime binding must be retained"},
      {{}, "UPDATE credentials SET created_ms=created_ms", "credential identity is immutable"},
      {{"UPDATE workspaces SET allocation_state='requested' WHERE id='{id}'",
        "UPDATE workspaces SET allocation_state='confirmed' WHERE id='{id}'"},
       "UPDATE workspaces SET allocation_state='requested' WHERE id='{id}'",
       "allocation history cannot move backwards"},
      {{"UPDATE workspaces SET allocation_state='requested' WHERE id='{id}'"},
       "UPDATE workspaces SET allocation_state='unrequested' WHERE id='{id}'",
       "allocation history cannot move backwards"},
      {{"UPDATE workspaces SET allocation_state='confirmed' WHERE id='{id}'"},
       "UPDATE workspaces SET allocation_state='unrequested' WHERE id='{id}'",
       "allocation history cannot move backwards"},
  };
  auto with_id = [](std::string text, const std::string& id) {
    for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) text.replace(at, 4, id);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    core::WorkspaceId id;
    create_workspace(&id);
    for (const auto& statement : c.setup) sql(with_id(statement, id.to_string()));
    auto error = sql_error(with_id(c.statement, id.to_string()));
    EXPECT_EQ(store::sql(error), RepositoryError(Kind::Conflict)) << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

class LaterSchemaGuards : public DeploymentTest {};

TEST_F(LaterSchemaGuards, EveryTriggerOfTheLaterMigrationsAborts) {
  struct Case {
    std::vector<std::string> setup;  // statements that must succeed
    std::string statement;           // the statement the trigger refuses
    std::string message;
  };
  // {d} is a Deployment with its binding and operation, {s} a managed
  // Service, {p} a deleted Project. Several of the statements would also
  // fail without their trigger (on a foreign key, say), so each case checks
  // the trigger's own message.
  const std::vector<Case> cases = {
      {{}, "UPDATE deployments SET name='renamed' WHERE id='{d}'", "deployment request is immutable"},
      {{}, "UPDATE deployments SET config_json=config_json WHERE id='{d}'", "deployment request is immutable"},
      {{"UPDATE deployments SET desired_state='Deleted' WHERE id='{d}'"},
       "UPDATE deployments SET desired_state='Running' WHERE id='{d}'", "deployment deletion is irreversible"},
      {{"UPDATE deployments SET desired_state='Deleted',observed_state='Deleted' WHERE id='{d}'"},
       "UPDATE deployments SET observed_state='Stopped' WHERE id='{d}'", "deleted deployment is terminal"},
      {{}, "DELETE FROM deployments WHERE id='{d}'", "deployment identity must be retained"},
      {{}, "UPDATE deployment_bindings SET runtime_json='{}' WHERE deployment_id='{d}'",
       "deployment binding is immutable"},
      {{}, "DELETE FROM deployment_bindings WHERE deployment_id='{d}'", "deployment binding must be retained"},
      {{}, "UPDATE managed_services SET name='renamed' WHERE id='{s}'", "managed service request is immutable"},
      {{}, "UPDATE managed_services SET credentials_json=credentials_json WHERE id='{s}'",
       "managed service request is immutable"},
      {{"UPDATE managed_services SET desired_state='Deleted' WHERE id='{s}'"},
       "UPDATE managed_services SET desired_state='Running' WHERE id='{s}'",
       "managed service deletion is irreversible"},
      {{"UPDATE managed_services SET desired_state='Deleted',observed_state='Deleted' WHERE id='{s}'"},
       "UPDATE managed_services SET observed_state='Stopped' WHERE id='{s}'", "deleted managed service is terminal"},
      {{}, "DELETE FROM managed_services WHERE id='{s}'", "managed service identity must be retained"},
      {{}, "DELETE FROM deleted_projects WHERE project_id='{p}'", "project deletion is irreversible"},
      {{}, "UPDATE deleted_projects SET deleted_ms=deleted_ms WHERE project_id='{p}'",
       "project deletion is immutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto deployment = add_deployment();
    const auto managed = plant_service(deployment.project_id, core::VolumeId::generate());
    const auto deleted = create_project();
    sql("INSERT INTO deleted_projects VALUES('" + deleted.to_string() + "',1000)");
    auto with_ids = [&](std::string text) {
      for (const auto& [mark, id] : {std::pair{"{d}", deployment.id.to_string()},
                                     std::pair{"{s}", managed.to_string()}, std::pair{"{p}", deleted.to_string()}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 3, id);
      }
      return text;
    };
    for (const auto& statement : c.setup) sql(with_ids(statement));
    auto error = sql_error(with_ids(c.statement));
    EXPECT_EQ(store::sql(error), RepositoryError(Kind::Conflict)) << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

TEST_F(SchemaGuards, OneOpenOperationPerWorkspaceAndReadyNeedsAnObservation) {
  core::WorkspaceId id;
  create_workspace(&id);
  const std::string ws = id.to_string();
  sql("UPDATE operations SET state='running' WHERE workspace_id='" + ws + "'");
  auto second = sql_error("INSERT INTO operations(id,workspace_id,generation,state,created_ms,updated_ms) VALUES('" +
                          service::OperationId::generate().to_string() + "','" + ws + "',1,'pending',1,1)");
  EXPECT_EQ(store::sql(second), RepositoryError(Kind::Conflict)) << second.message;

  // Ready without the observation columns, and access while not Ready.
  for (const std::string& statement :
       {"UPDATE workspaces SET observed_state='Ready' WHERE id='" + ws + "'",
        "UPDATE workspaces SET access_json='{}',observed_state='Stopped' WHERE id='" + ws + "'"}) {
    auto error = sql_error(statement);
    EXPECT_EQ(store::sql(error), RepositoryError(Kind::Conflict)) << statement;
  }
}

TEST_F(SchemaGuards, AFullDatabaseAnswersStorageFullRollsBackAndServesAgainOnceThereIsRoom) {
  // The database may not grow past the pages it has: sooner or later a new
  // Project needs one more.
  auto& c = db->connection();
  run(c, "PRAGMA max_page_count = " + std::to_string(integer("PRAGMA page_count")));
  std::optional<service::Command> refused;
  core::ProjectId id;
  for (int n = 0; n < 10000 && !refused; ++n) {
    id = core::ProjectId::generate();
    service::Command command =
        service::CreateProject{replay_key(), id, "project " + std::to_string(n), std::nullopt, 1000};
    auto reply = exec(command);
    if (reply) continue;
    EXPECT_EQ(reply.error(), RepositoryError::internal("", RepositoryError::Fault::StorageFull))
        << reply.error().message();
    EXPECT_TRUE(reply.error().is_transient());
    refused = std::move(command);
  }
  ASSERT_TRUE(refused) << "the database never filled";
  EXPECT_FALSE(c.in_transaction());
  // Nothing of the refused command stays: no Project, no idempotency record.
  EXPECT_EQ(error(service::Command::GetProject{id}), RepositoryError(Kind::NotFound));

  run(c, "PRAGMA max_page_count = 1073741823");
  ok<service::Reply::Accepted>(*refused);
  EXPECT_EQ(ok<service::Reply::Project>(service::Command::GetProject{id}).project.id, id);
}

TEST_F(SchemaGuards, ABusyDatabaseAnswersBusy) {
  // Another connection holds the write lock; the command gives up after the
  // busy time-out (shortened here) and nothing is left open.
  auto other = raw(dir.path() / "state" / "state.sqlite3");
  run(other, "BEGIN IMMEDIATE");
  ASSERT_TRUE(db->connection().set_busy_timeout(50));
  EXPECT_EQ(error(service::Command::GetProject{core::ProjectId::generate()}), RepositoryError(Kind::Busy));
  EXPECT_FALSE(db->connection().in_transaction());
  run(other, "ROLLBACK");
  EXPECT_EQ(error(service::Command::GetProject{core::ProjectId::generate()}), RepositoryError(Kind::NotFound));
}

}  // namespace
}  // namespace calderix::testing

#include "store/database.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/try.hpp"
#include "store/commands.hpp"
#include "store/errors.hpp"
#include "store/migrations.hpp"
#include "store/node_records.hpp"
#include "store/wal.hpp"

namespace calderix::store {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Closes a descriptor when it goes out of scope.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status sync_directory(const fs::path& dir, const OpenOptions& options) {
  if (options.directory_synced) options.directory_synced(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage(last_error(), "open directory " + dir.string()));
  FileHandle handle(fd);
  if (::fsync(fd) != 0) return std::unexpected(storage(last_error(), "sync directory " + dir.string()));
  return {};
}

// The directory holding the state directory's entry, which must reach the
// disk once the state directory was created: "." when the path names no
// directory above it.
fs::path directory_above(const fs::path& state_dir) {
  auto parent = platform::parent_of(state_dir);
  return parent && !parent->empty() ? *parent : fs::path(".");
}

Expected<std::int64_t> pragma_integer(sqlite::Connection& c, std::string_view name) {
  auto stmt = c.prepare("PRAGMA " + std::string(name));
  if (!stmt) return std::unexpected(sql(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(row.error()));
  if (!*row || stmt->column_type(0) != sqlite::Type::Integer) {
    return std::unexpected(sql(sqlite::Error{0, "PRAGMA " + std::string(name) + " returned no integer"}));
  }
  return stmt->column_int64(0);
}

Expected<std::uint32_t> pragma_u32(sqlite::Connection& c, std::string_view name) {
  CALDERIX_TRY(value, pragma_integer(c, name));
  if (value < 0 || value > 0xffffffffLL) {
    return std::unexpected(sql(sqlite::Error{0, "PRAGMA " + std::string(name) + " out of range"}));
  }
  return static_cast<std::uint32_t>(value);
}

Status exec(sqlite::Connection& c, std::string_view text) {
  auto st = c.exec(text);
  if (!st) return std::unexpected(sql(st.error()));
  return {};
}

void rollback_if_open(sqlite::Connection& c) {
  if (c.in_transaction()) {
    (void)c.run_cached("ROLLBACK");
  }
}

Expected<std::int64_t> wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (ms < 0) return std::unexpected(RepositoryError::internal("system clock is before the Unix epoch"));
  return static_cast<std::int64_t>(ms);
}

Status record_step(sqlite::Connection& c, int number) {
  static constexpr std::string_view inserts[] = {
      "INSERT INTO schema_migrations VALUES(1,?1,?2)", "INSERT INTO schema_migrations VALUES(2,?1,?2)",
      "INSERT INTO schema_migrations VALUES(3,?1,?2)", "INSERT INTO schema_migrations VALUES(4,?1,?2)"};
  CALDERIX_TRY(now, wall_clock_ms());
  auto st = c.run(inserts[number - 1], migration_checksum(number), now);
  if (!st) return std::unexpected(sql(st.error()));
  return exec(c, "PRAGMA user_version=" + std::to_string(number));
}

Status apply_migration(sqlite::Connection& c, int number) {
  CALDERIX_CHECK(exec(c, migration_text(number)));
  return record_step(c, number);
}

Status install_deployments(sqlite::Connection& c) { return apply_migration(c, 2); }
Status install_managed_services(sqlite::Connection& c) { return apply_migration(c, 3); }

Status migrate_steps(sqlite::Connection& c) {
  CALDERIX_CHECK(verify_schema(c));
  CALDERIX_TRY(v0, schema_version(c));
  if (v0 == 0) CALDERIX_CHECK(apply_migration(c, 1));
  CALDERIX_TRY(v1, schema_version(c));
  if (v1 == 1) CALDERIX_CHECK(install_deployments(c));
  CALDERIX_TRY(v2, schema_version(c));
  if (v2 == 2) CALDERIX_CHECK(install_managed_services(c));
  CALDERIX_TRY(v3, schema_version(c));
  if (v3 == 3) CALDERIX_CHECK(apply_migration(c, 4));
  return {};
}

// SQLite recovers a write-ahead log left by a run that did not close the
// database, and what it leaves out of a damaged log it leaves out without a
// word: the changes are lost once the next commit overwrites those frames.
// Said before the connection opens, while the log is as the run left it.
void warn_of_unapplied_log(const fs::path& state_dir, int database_fd) {
  const fs::path wal = state_dir / "state.sqlite3-wal";
  struct stat database {};
  const bool database_empty = ::fstat(database_fd, &database) == 0 && database.st_size == 0;
  const auto survey = survey_wal(wal, state_dir / "state.sqlite3-shm", database_empty);
  if (!survey || !survey->loses_changes()) return;
  using platform::log::field;
  constexpr std::string_view target = "calderixd::store";
  if (!survey->header_intact) {
    constexpr std::string_view damaged_header = "the write-ahead log's header is damaged; none of it was applied";
    if (survey->not_applied) {
      platform::log::warn(target, damaged_header,
                          {field("path", wal.string()), field("bytes", survey->bytes),
                           field("frames_not_applied", *survey->not_applied)});
    } else {
      platform::log::warn(target, damaged_header, {field("path", wal.string()), field("bytes", survey->bytes)});
    }
    return;
  }
  platform::log::warn(target, "the write-ahead log is damaged; committed changes in it were not applied",
                      {field("path", wal.string()), field("frames_applied", survey->applied),
                       field("frames_not_applied", *survey->not_applied)});
}

}  // namespace

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnerLock::~OwnerLock() {
  if (fd_ >= 0) {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

HeldFiles& HeldFiles::operator=(HeldFiles&& other) noexcept {
  if (this != &other) {
    close();
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

void HeldFiles::close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

Expected<int> private_file(const fs::path& path, std::string* found) {
  const auto refused = [found](std::string fault) {
    if (found) *found = std::move(fault);
    return std::unexpected(RepositoryError::invalid_request("private state file"));
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::error_code error = last_error();
    // A link (not followed), a directory or another user's file makes the
    // open fail: what is there is the refusal, not the error of the open.
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0) {
      if (auto fault = platform::files::private_file_fault(there)) return refused(std::move(*fault));
    }
    return std::unexpected(storage(error, "open " + path.string()));
  }
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(storage(last_error(), "stat " + path.string()));
  if (auto fault = platform::files::private_file_fault(st)) return refused(std::move(*fault));
  return handle.release();
}

Expected<std::int64_t> schema_version(sqlite::Connection& c) { return pragma_integer(c, "user_version"); }

Status verify_schema(sqlite::Connection& c) {
  CALDERIX_TRY(version, schema_version(c));
  if (version == 0) {
    auto stmt = c.prepare("SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
    if (!stmt) return std::unexpected(sql(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(row.error()));
    if (!*row || stmt->column_int64(0) != 0) return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
    return {};
  }
  if (static_cast<std::uint64_t>(version) > static_cast<std::uint64_t>(latest_schema_version)) {
    return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
  }
  auto stmt = c.prepare("SELECT version,checksum FROM schema_migrations ORDER BY version");
  if (!stmt) {
    // A missing table is a schema this daemon does not know. Pages SQLite
    // cannot read (a database file zeroed beside the log that still holds
    // its first page), a busy database or a failing disk are what they are.
    if (stmt.error().code != 0 && (stmt.error().code & 0xff) != 1 /* SQLITE_ERROR */) {
      return std::unexpected(sql(stmt.error()));
    }
    return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
  }
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(row.error()));
    if (!*row) break;
    if (stmt->column_type(0) != sqlite::Type::Integer || stmt->column_type(1) != sqlite::Type::Text) {
      return std::unexpected(sql(sqlite::Error{0, "schema_migrations row of the wrong type"}));
    }
    rows.emplace_back(stmt->column_int64(0), std::string(stmt->column_text(1)));
  }
  std::vector<std::pair<std::int64_t, std::string>> expected{{1, checksum()}};
  for (int n = 2; n <= latest_schema_version; ++n) {
    CALDERIX_TRY(now_version, schema_version(c));
    if (now_version >= n) expected.emplace_back(n, migration_checksum(n));
  }
  if (rows != expected) return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
  return {};
}

Status migrate(sqlite::Connection& c) {
  CALDERIX_CHECK(exec(c, "BEGIN IMMEDIATE"));
  if (auto st = migrate_steps(c); !st) {
    rollback_if_open(c);
    return st;
  }
  auto commit = c.exec("COMMIT");
  if (!commit) {
    rollback_if_open(c);
    return std::unexpected(sql(commit.error()));
  }
  return {};
}

// ---------------------------------------------------------------------------

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
    files_ = std::move(other.files_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  connection_.close();
  files_.close();
  lock_ = OwnerLock();
}

Expected<Database> Database::open(const fs::path& state_dir, OpenOptions options) {
  // The path of the step under way and, when a rule refused what was there,
  // what was found: what a failure is reported about.
  fs::path at = state_dir;
  std::string found;
  auto opened = [&]() -> Expected<Database> {
    if (::mkdir(state_dir.c_str(), 0700) == 0) {
      at = directory_above(state_dir);
      CALDERIX_CHECK(sync_directory(at, options));
      at = state_dir;
    } else if (errno != EEXIST) {
      return std::unexpected(storage(last_error(), "create " + state_dir.string()));
    }
    struct stat dir_stat {};
    if (::lstat(state_dir.c_str(), &dir_stat) != 0) {
      return std::unexpected(storage(last_error(), "stat " + state_dir.string()));
    }
    if (auto fault = platform::files::private_directory_fault(dir_stat)) {
      found = std::move(*fault);
      return std::unexpected(RepositoryError::invalid_request("private state directory"));
    }

    Database db;
    at = state_dir / "daemon.lock";
    CALDERIX_TRY(lock_fd, private_file(at, &found));
    db.lock_ = OwnerLock(lock_fd);
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        found = "locked by another process";
        return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
      }
      return std::unexpected(storage(last_error(), "lock daemon.lock"));
    }

    const fs::path database_path = state_dir / "state.sqlite3";
    at = database_path;
    if (options.require_existing) {
      struct stat database_stat {};
      if (::lstat(database_path.c_str(), &database_stat) != 0 && errno == ENOENT) {
        found = "missing";
        return std::unexpected(RepositoryError::corrupt(missing_database_label));
      }
    }
    CALDERIX_TRY(database_fd, private_file(database_path, &found));
    db.files_.add(database_fd);
    if (::fsync(database_fd) != 0) return std::unexpected(storage(last_error(), "sync state.sqlite3"));

    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::path sidecar = state_dir / ("state.sqlite3" + std::string(suffix));
      struct stat st {};
      if (::lstat(sidecar.c_str(), &st) == 0) {
        at = sidecar;
        CALDERIX_TRY(fd, private_file(sidecar, &found));
        ::close(fd);
      }
    }
    warn_of_unapplied_log(state_dir, database_fd);

    at = database_path;
    auto connection = sqlite::Connection::open(database_path.string());
    if (!connection) return std::unexpected(sql(connection.error()));
    db.connection_ = std::move(*connection);
    sqlite::Connection& c = db.connection_;

    int version_number =
        options.library_version_number != 0 ? options.library_version_number : sqlite::library_version_number();
    if (version_number < minimum_sqlite_version_number) {
      found = "SQLite library " + std::to_string(version_number) + ", want at least " +
              std::to_string(minimum_sqlite_version_number);
      return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
    }
    if (auto st = c.set_busy_timeout(5000); !st) return std::unexpected(sql(st.error()));
    CALDERIX_CHECK(verify_schema(c));
    if (options.require_existing) {
      // Checked before anything is written: the first settings below would
      // turn an empty file into a new database.
      CALDERIX_TRY(version, schema_version(c));
      if (version == 0) {
        found = "empty";
        return std::unexpected(RepositoryError::corrupt(missing_database_label));
      }
    }
    if (options.require_uninitialized) {
      CALDERIX_TRY(held, node_records(c));
      if (!held.empty()) {
        found = "holds " + held;
        return std::unexpected(RepositoryError::invalid_request(initialized_database_label));
      }
    }
    CALDERIX_CHECK(exec(c, "PRAGMA journal_mode=WAL"));
    CALDERIX_CHECK(exec(c, "PRAGMA synchronous=FULL"));
    CALDERIX_CHECK(exec(c, "PRAGMA foreign_keys=ON"));
    // 16 MiB of page cache keeps the rows of thousands of Workspaces in memory
    // between commands instead of reading them back from the file each time.
    CALDERIX_CHECK(exec(c, "PRAGMA cache_size=-16384"));
    CALDERIX_CHECK(migrate(c));

    // The connection now holds locks on these files: the descriptors stay open
    // until it is closed.
    for (const char* suffix : {"-wal", "-shm"}) {
      at = state_dir / ("state.sqlite3" + std::string(suffix));
      CALDERIX_TRY(fd, private_file(at, &found));
      db.files_.add(fd);
    }
    at = state_dir;
    CALDERIX_CHECK(sync_directory(state_dir, options));

    at = database_path;
    CALDERIX_TRY(facts, db.info());
    if (facts.journal_mode != "wal" || facts.synchronous != 2 || !facts.foreign_keys ||
        facts.busy_timeout_ms != 5000) {
      found = "connection settings not as required";
      return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
    }
    return db;
  }();
  if (!opened && options.failed_on) {
    options.failed_on(platform::files::PathFault{at, found.empty() ? opened.error().message() : found});
  }
  return opened;
}

Expected<StoreInfo> Database::info() {
  StoreInfo info;
  info.sqlite_version = sqlite::library_version();
  CALDERIX_TRY(user_version, pragma_u32(connection_, "user_version"));
  info.user_version = user_version;
  {
    auto stmt = connection_.prepare("PRAGMA journal_mode");
    if (!stmt) return std::unexpected(sql(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(row.error()));
    if (!*row || stmt->column_type(0) != sqlite::Type::Text) {
      return std::unexpected(sql(sqlite::Error{0, "PRAGMA journal_mode returned no text"}));
    }
    info.journal_mode = std::string(stmt->column_text(0));
  }
  CALDERIX_TRY(synchronous, pragma_u32(connection_, "synchronous"));
  info.synchronous = synchronous;
  CALDERIX_TRY(foreign_keys, pragma_integer(connection_, "foreign_keys"));
  info.foreign_keys = foreign_keys != 0;
  CALDERIX_TRY(busy_timeout, pragma_u32(connection_, "busy_timeout"));
  info.busy_timeout_ms = busy_timeout;
  return info;
}

Expected<service::Reply> Database::execute(service::Command command, const std::function<bool()>& caller_gone) {
  sqlite::Connection& c = connection_;
  if (auto begin = c.run_cached("BEGIN IMMEDIATE"); !begin) {
    return std::unexpected(sql(begin.error()));
  }
  auto result = commands::execute(c, std::move(command));
  if (result && caller_gone && caller_gone()) {
    result = std::unexpected(RepositoryError(RepositoryError::Kind::StoreUnavailable));
  }
  if (!result) {
    rollback_if_open(c);
    return result;
  }
  auto commit = c.run_cached("COMMIT");
  rollback_if_open(c);
  if (!commit) return std::unexpected(sql(commit.error()));
  return result;
}

}  // namespace calderix::store

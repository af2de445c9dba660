#include "store/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/try.hpp"
#include "store/commands.hpp"
#include "store/errors.hpp"
#include "store/journal.hpp"
#include "store/migrations.hpp"
#include "store/node_records.hpp"
#include "store/owner_lock.hpp"
#include "store/sqlite_locks.hpp"
#include "store/store_vfs.hpp"
#include "store/wal.hpp"

namespace calderix::store {

namespace fs = std::filesystem;

namespace {

using platform::files::Descriptor;
using platform::files::last_error;

// How long SQLite waits for a lock that another connection holds, and so
// how long the open waits for another program's write transaction.
constexpr int busy_timeout_ms = 5000;

}  // namespace

// SQLite's waits for a lock that another program holds on the database,
// while the start has not been accepted: each as long as its busy timeout
// waits, but ended by the start's stop, and told once, as the open's other
// waits are. SQLite waits in two ways: through its busy handler, and by the
// pauses between its retries for a lock of the log's index inside a read,
// which call no busy handler and which the store's file-system layer sees
// (store/store_vfs.hpp).
struct LockWait {
  LockWait(fs::path path, StopRequested stop) : database(std::move(path)), stop_requested(std::move(stop)) {}

  void tell() {
    if (told) return;
    told = true;
    platform::log::info("calderixd::store", "waiting for another process's lock on the database",
                        {platform::log::field("path", database.string()),
                         platform::log::field("limit_ms", static_cast<long long>(busy_timeout_ms))});
  }

  // The busy handler: whether SQLite tries again.
  bool busy(int count) {
    ++calls;
    if (count == 0 || !patience) patience.emplace(std::chrono::milliseconds(busy_timeout_ms), stop_requested);
    tell();
    if (patience->pause()) return true;
    if (patience->stopped()) stopped = true;
    return false;
  }

  // One of SQLite's pauses between its retries: how long it paused. The
  // first few are a moment each, as a lock of the index is mostly let go
  // at once; one of a millisecond or more is a wait, told as the busy
  // handler's is. Once the wait is over, none at all: SQLite then tries its
  // last retries at once and fails the read, which the open reports as the
  // busy database it is (or as its stop).
  int pause(int microseconds) {
    if (!retries) retries.emplace(std::chrono::milliseconds(busy_timeout_ms), stop_requested);
    if (microseconds >= 1000) tell();
    if (retries->pause_for(std::chrono::microseconds(microseconds))) return microseconds;
    if (retries->stopped()) {
      stopped = true;
    } else {
      ran_out = true;
    }
    return 0;
  }

  fs::path database;
  StopRequested stop_requested;
  std::optional<Patience> patience;
  std::optional<Patience> retries;
  // How often SQLite called its busy handler: a statement refused busy
  // without a call did not wait.
  int calls = 0;
  bool told = false;
  // Whether a stop ended a wait, and with it the statement that waited.
  bool stopped = false;
  // Whether SQLite's retries for a lock of the index ran out of time: the
  // statement then fails as a locking protocol error, which is the busy
  // database it is.
  bool ran_out = false;
};

namespace {

std::function<bool(int)> lock_waiter(std::shared_ptr<LockWait> wait) {
  return [wait = std::move(wait)](int count) { return wait->busy(count); };
}

// What a statement failed with where a wait for another program's lock
// ended it: SQLite reports its retries for a lock of the index given up (by
// the stop or at the limit) as an error of its locking protocol, which is
// the busy database it is.
RepositoryError after_wait(RepositoryError error, const LockWait& wait) {
  if ((wait.stopped || wait.ran_out) && error.kind() == RepositoryError::Kind::Internal) {
    return RepositoryError::Kind::Busy;
  }
  return error;
}

Status sync_directory(const fs::path& dir, const OpenOptions& options) {
  if (options.directory_synced) options.directory_synced(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage(last_error(), "open directory " + dir.string()));
  Descriptor handle(fd);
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

// Copies `from` to the new private file `to`, whole or not at all, never
// over an existing file. Its directory is flushed by the caller, once for
// every copy it makes.
std::error_code copy_private(const fs::path& from, const fs::path& to) {
  const platform::files::Descriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) return last_error();
  const auto copy = [&source](int fd) -> std::error_code {
    std::vector<char> buffer(1 << 16);
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(source.get(), buffer.data(), buffer.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      if (n == 0) return {};
      if (auto error = platform::files::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        return error;
      }
      offset += n;
    }
  };
  const platform::files::DirectorySync flushed_by_caller = [](const fs::path&) { return std::error_code{}; };
  return platform::files::fill_private_file(to.parent_path(), to.filename().native(), copy,
                                            platform::files::Placement::CreateNew, flushed_by_caller);
}

// The time of this start, as the names of what it keeps tell it.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text.data(), length);
}

// Whether two files hold the same bytes; false when either cannot be read.
bool same_bytes(const fs::path& one, const fs::path& other) {
  const platform::files::Descriptor a(::open(one.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const platform::files::Descriptor b(::open(other.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return false;
  std::vector<char> left(1 << 16);
  std::vector<char> right(left.size());
  const auto fill = [](int fd, std::vector<char>& buffer, off_t offset) -> ssize_t {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  };
  for (off_t offset = 0;;) {
    const ssize_t n = fill(a.get(), left, offset);
    if (n < 0 || fill(b.get(), right, offset) != n) return false;
    if (n == 0) return true;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    offset += n;
  }
}

// The copy of the log that an earlier start kept, when one holds the log's
// bytes as they are now: a start refused after it kept the log leaves the
// log as it was, and the next start finds it again. The first by name.
std::optional<fs::path> kept_already(const fs::path& state_dir, const fs::path& wal) {
  struct stat log {};
  if (::lstat(wal.c_str(), &log) != 0) return std::nullopt;
  const std::string prefix = wal.filename().string() + ".kept-";
  std::vector<fs::path> candidates;
  std::error_code error;
  for (fs::directory_iterator entry(state_dir, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->path().filename().string().starts_with(prefix)) continue;
    struct stat there {};
    if (::lstat(entry->path().c_str(), &there) == 0 && S_ISREG(there.st_mode) && there.st_size == log.st_size) {
      candidates.push_back(entry->path());
    }
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& candidate : candidates) {
    if (same_bytes(wal, candidate)) return candidate;
  }
  return std::nullopt;
}

// Keeps the write-ahead log and its index as the crashed run left them, in
// private copies beside them under a name no earlier start took: the first
// commit after the open writes over the frames SQLite did not apply, and
// the copies are then all that holds them. A log whose bytes a copy holds
// already is not kept again. Answers the log's copy, or none where the log
// is gone (another program removed it since it was read, which no lock of
// SQLite's keeps out: it is read again); `at` follows the file being made.
Expected<std::optional<fs::path>> keep_log(const fs::path& state_dir, const OpenOptions& options, fs::path& at) {
  const fs::path wal = state_dir / "state.sqlite3-wal";
  const fs::path shm = state_dir / "state.sqlite3-shm";
  if (auto earlier = kept_already(state_dir, wal)) return std::move(*earlier);
  const std::string stamp = utc_stamp();
  constexpr int tries = 1000;
  for (int n = 1; n <= tries; ++n) {
    const std::string suffix = ".kept-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    const fs::path wal_copy = wal.string() + suffix;
    const fs::path shm_copy = shm.string() + suffix;
    struct stat there {};
    if (::lstat(wal_copy.c_str(), &there) == 0 || ::lstat(shm_copy.c_str(), &there) == 0) continue;
    at = wal_copy;
    if (auto error = copy_private(wal, wal_copy)) {
      if (error == std::errc::no_such_file_or_directory) return std::nullopt;
      return std::unexpected(storage(error, "keep " + wal_copy.string()));
    }
    if (::lstat(shm.c_str(), &there) == 0) {
      at = shm_copy;
      if (auto error = copy_private(shm, shm_copy); error && error != std::errc::no_such_file_or_directory) {
        ::unlink(wal_copy.c_str());
        return std::unexpected(storage(error, "keep " + shm_copy.string()));
      }
    }
    at = state_dir;
    CALDERIX_CHECK(sync_directory(state_dir, options));
    return wal_copy;
  }
  return std::unexpected(storage(std::make_error_code(std::errc::file_exists), "keep a copy of " + wal.string()));
}

// What settling the write-ahead log left: nothing to do, a copy kept, or
// the log gone since it was read, to be read again.
enum class LogSettled : std::uint8_t { AsItIs, Kept, Gone };

// SQLite recovers a write-ahead log left by a run that did not close the
// database, and some of what it would do cannot be undone: it deletes the
// log of an empty database file, applies the log of another database as
// this one's, and leaves out what follows damage in a log, which the next
// commit overwrites. The log is read first (`survey`), while it is as the
// run left it: the first two refuse the open before SQLite touches a file,
// the last keeps a copy and says what SQLite will leave out. A log that
// another process keeps open, SQLite reads as that process's index counts
// it; what that process does next decides what becomes of what it leaves
// out, so such a log is kept and refused. `at` and `found` say what a
// refusal is about.
Expected<LogSettled> settle_log(const WalSurvey& survey, const fs::path& state_dir, const OpenOptions& options,
                                fs::path& at, std::string& found) {
  const fs::path database = state_dir / "state.sqlite3";
  const fs::path wal = state_dir / "state.sqlite3-wal";
  at = wal;
  CALDERIX_CHECK(refuse_unfit_log(survey, database, found));
  if (!survey.loses_changes()) return LogSettled::AsItIs;
  CALDERIX_TRY(kept_copy, keep_log(state_dir, options, at));
  if (!kept_copy) return LogSettled::Gone;
  const fs::path& kept = *kept_copy;
  at = wal;
  if (survey.in_use) {
    CALDERIX_CHECK(refuse_held_log(survey, kept, found));
  }

  using platform::log::field;
  constexpr std::string_view target = "calderixd::store";
  if (!survey.header_intact) {
    constexpr std::string_view damaged_header = "the write-ahead log's header is damaged; none of it was applied";
    if (survey.not_applied) {
      platform::log::warn(target, damaged_header,
                          {field("path", wal.string()), field("bytes", survey.bytes),
                           field("frames_not_applied", *survey.not_applied), field("kept", kept.string())});
    } else {
      platform::log::warn(target, damaged_header,
                          {field("path", wal.string()), field("bytes", survey.bytes), field("kept", kept.string())});
    }
    return LogSettled::Kept;
  }
  platform::log::warn(target, "the write-ahead log is damaged; committed changes in it were not applied",
                      {field("path", wal.string()), field("frames_applied", survey.applied),
                       field("frames_not_applied", *survey.not_applied), field("kept", kept.string())});
  return LogSettled::Kept;
}

// Empties the log with a checkpoint, what SQLite applied going into the
// database file (Database::accept), unless another process has the index
// open: the log is then that process's too, which may read it still, and
// is left as it is. The next start finds the copy kept already.
Status restart_log(sqlite::Connection& c, const fs::path& wal, bool held_elsewhere) {
  if (held_elsewhere) {
    platform::log::warn("calderixd::store",
                        "the kept write-ahead log was not started afresh: another process has the database open",
                        {platform::log::field("path", wal.string())});
    return {};
  }
  auto stmt = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(sql(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(row.error()));
  // The first column says that another connection kept the checkpoint from
  // finishing; the log then stays as it is, and the next start finds the
  // copy kept already.
  if (*row && stmt->column_int64(0) != 0) {
    platform::log::warn("calderixd::store",
                        "the kept write-ahead log was not started afresh: another connection reads the database",
                        {platform::log::field("path", wal.string())});
  }
  return {};
}

}  // namespace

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

namespace {

// Opens a state file with `flags` (never following a symbolic link) and
// checks it as a private file: a regular file of the effective user with
// mode 0600. Anything else at the path is the invalid kind "private state
// file", `found` (when given) told what was there.
Expected<int> open_state_file(const fs::path& path, int flags, std::string* found) {
  const auto refused = [found](std::string fault) {
    if (found) *found = std::move(fault);
    return std::unexpected(RepositoryError::invalid_request("private state file"));
  };
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  Descriptor handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(storage(last_error(), "stat " + path.string()));
  if (auto fault = platform::files::private_file_fault(st)) return refused(std::move(*fault));
  return handle.release();
}

}  // namespace

Expected<int> private_file(const fs::path& path, std::string* found) {
  return open_state_file(path, O_RDWR | O_CREAT, found);
}

Expected<int> state_file_for_reading(const fs::path& path, std::string& found) {
  return open_state_file(path, O_RDONLY | O_NONBLOCK, &found);
}

Expected<Sidecars> check_sidecars(const fs::path& state_dir, fs::path& at, std::string& found) {
  Sidecars there;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path sidecar = state_dir / ("state.sqlite3" + std::string(suffix));
    struct stat status {};
    if (::lstat(sidecar.c_str(), &status) != 0) continue;
    at = sidecar;
    auto fd = state_file_for_reading(sidecar, found);
    // SQLite's close of another program's last connection removes the log
    // and the index: one gone meanwhile is as good as missing.
    if (!fd && ::lstat(sidecar.c_str(), &status) != 0 && errno == ENOENT) continue;
    if (!fd) return std::unexpected(std::move(fd.error()));
    ::close(*fd);
    if (suffix == std::string_view("-wal")) there.log = true;
    if (suffix == std::string_view("-shm")) there.index = true;
  }
  return there;
}

Expected<std::int64_t> schema_version(sqlite::Connection& c) { return pragma_integer(c, "user_version"); }

Status verify_schema(sqlite::Connection& c, std::string* found) {
  const auto refused = [found](std::string what) -> Status {
    if (found) *found = std::move(what);
    return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
  };
  CALDERIX_TRY(version, schema_version(c));
  const std::string named = "schema version " + std::to_string(version);
  if (version == 0) {
    auto stmt = c.prepare("SELECT type,name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    if (!stmt) return std::unexpected(sql(stmt.error()));
    constexpr std::size_t named_at_most = 3;
    std::vector<std::string> held;
    std::size_t count = 0;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql(row.error()));
      if (!*row) break;
      if (++count > named_at_most) continue;
      held.push_back(std::string(stmt->column_text(0)) + " " + std::string(stmt->column_text(1)));
    }
    if (count == 0) return {};
    std::string what = named + ", yet it holds what this build did not make: ";
    for (std::size_t i = 0; i < held.size(); ++i) what += (i > 0 ? ", " : "") + held[i];
    if (count > held.size()) what += " and " + std::to_string(count - held.size()) + " more";
    return refused(std::move(what));
  }
  if (static_cast<std::uint64_t>(version) > static_cast<std::uint64_t>(latest_schema_version)) {
    return refused(named + "; this build reads up to " + std::to_string(latest_schema_version));
  }
  auto stmt = c.prepare("SELECT version,checksum FROM schema_migrations ORDER BY version");
  if (!stmt) {
    // A missing table is a schema this daemon does not know. Pages SQLite
    // cannot read (a database file zeroed beside the log that still holds
    // its first page), a busy database or a failing disk are what they are.
    if (stmt.error().code != 0 && (stmt.error().code & 0xff) != 1 /* SQLITE_ERROR */) {
      return std::unexpected(sql(stmt.error()));
    }
    return refused(named + " without its table schema_migrations");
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
  // The first difference from this build's record of the migrations up to
  // the version, in the order of the versions (the table holds each
  // version once, and none below 1).
  const std::string altered = named + ", altered: migration ";
  std::size_t at = 0;
  for (int n = 1; n <= version; ++n, ++at) {
    if (at == rows.size() || rows[at].first != n) return refused(altered + std::to_string(n) + " is not recorded");
    if (rows[at].second != migration_checksum(n)) {
      return refused(altered + std::to_string(n) + " has checksum " + rows[at].second + "; this build's is " +
                     migration_checksum(n));
    }
  }
  if (at < rows.size()) {
    return refused(altered + std::to_string(rows[at].first) + " is recorded beyond that version");
  }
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
    state_dir_ = std::exchange(other.state_dir_, {});
    made_log_ = std::exchange(other.made_log_, false);
    made_index_ = std::exchange(other.made_index_, false);
    database_fd_ = std::exchange(other.database_fd_, -1);
    log_kept_ = std::exchange(other.log_kept_, false);
    index_fd_ = std::exchange(other.index_fd_, -1);
    lock_wait_ = std::move(other.lock_wait_);
    accepted_ = std::exchange(other.accepted_, false);
    autocheckpoint_pages_ = std::exchange(other.autocheckpoint_pages_, 0);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

Database::~Database() { close(); }

Status Database::accept() {
  if (accepted_ || connection_.handle() == nullptr) return {};
  if (log_kept_) CALDERIX_CHECK(restart_log(connection_, state_dir_ / "state.sqlite3-wal", index_held_elsewhere()));
  log_kept_ = false;
  CALDERIX_CHECK(exec(connection_, "PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpoint_pages_)));
  CALDERIX_CHECK(exec(connection_, "PRAGMA cache_spill=ON"));
  // The accepted node's waits for a lock are SQLite's own, which its ordered
  // stop waits out.
  if (auto st = connection_.set_busy_timeout(busy_timeout_ms); !st) return std::unexpected(sql(st.error()));
  lock_wait_.reset();
  accepted_ = true;
  return {};
}

void Database::close(CloseMode mode) {
  const bool open = connection_.handle() != nullptr;
  // SQLite itself folds the log back and removes it only where no other
  // process holds the index.
  if (open && mode == CloseMode::Checkpoint) (void)connection_.set_checkpoint_on_close(true);
  connection_.close();
  // Still under the owner lock, so that no other daemon opens the database
  // meanwhile, and on the held descriptor of the database file: closing
  // another one would drop every lock the process holds on the file.
  if (open) remove_made_files();
  files_.close();
  database_fd_ = -1;
  index_fd_ = -1;
  lock_wait_.reset();
  log_kept_ = false;
  lock_ = OwnerLock();
}

bool Database::index_held_elsewhere() const {
  if (index_fd_ < 0) return false;
  const auto held =
      sqlite_locks::held_elsewhere(index_fd_, F_WRLCK, sqlite_locks::index_in_use, 1, sqlite_locks::Own::Process);
  return !held || *held;
}

void Database::remove_made_files() const {
  if (!made_log_ && !made_index_) return;
  if (database_fd_ < 0) return;
  const fs::path wal = state_dir_ / "state.sqlite3-wal";
  const fs::path shm = state_dir_ / "state.sqlite3-shm";
  // SQLite removes the log and the index only under an exclusive lock on the
  // database file, and so does this: a connection in write-ahead-log mode
  // holds a shared lock on the database file for as long as it has the log
  // open, and takes it before it opens the index, so the exclusive lock
  // shows that no connection uses the index or is about to open it, and
  // keeps new ones out until the files are gone. Taken as SQLite's own
  // layer takes it (the pending byte, the reserved byte, then the shared
  // range), on the process's own open file description so that it conflicts
  // with SQLite's locks in this process too, and never waited for: a
  // database in use keeps its index, and the log its connections may write
  // into.
  using namespace sqlite_locks;
  struct Range {
    off_t start;
    off_t length;
  };
  constexpr std::array<Range, 3> exclusive{{{pending_byte, 1}, {reserved_byte, 1}, {shared_first, shared_size}}};
  for (const Range& range : exclusive) {
    const auto taken = take(database_fd_, F_WRLCK, range.start, range.length);
    if (!taken || !*taken) return;
  }
  struct stat there {};
  if (made_log_ && ::lstat(wal.c_str(), &there) == 0 && S_ISREG(there.st_mode) && there.st_size == 0) {
    ::unlink(wal.c_str());
  }
  // SQLite builds the index again from the log.
  if (made_index_) ::unlink(shm.c_str());
  // The locks go with the descriptor, closed with the other held files.
}

Status refuse_unfit_log(const WalSurvey& survey, const fs::path& database, std::string& found) {
  // Refused as it is without a holder; the holder is named, since it must
  // let go before the files are put right.
  const std::string held = survey.in_use ? "; " + std::string(open_in_another_process) : "";
  if (survey.database_empty && survey.not_applied.value_or(0) > 0) {
    // Only a database's own commits put frames in its log: the database
    // this log belongs to is gone, not new.
    struct stat there {};
    found = "holds " + std::to_string(*survey.not_applied) + " frames of committed changes, but " +
            database.filename().string() + " is " + (::lstat(database.c_str(), &there) == 0 ? "empty" : "missing") +
            held;
    return std::unexpected(RepositoryError::corrupt(missing_database_label));
  }
  if (survey.foreign) {
    found = "the log of another database: " + *survey.foreign + held;
    return std::unexpected(RepositoryError::corrupt(foreign_log_label));
  }
  if (survey.unfitting_index) {
    // A stale index beside the database's own log looks the same as the
    // right index beside another database's log: only the index tells.
    found = "the index beside the log does not fit it: " + *survey.unfitting_index +
            "; the index is stale or the log is another database's" + held;
    return std::unexpected(RepositoryError::corrupt(unfitting_index_label));
  }
  return {};
}

Status refuse_held_log(const WalSurvey& survey, const std::optional<fs::path>& kept, std::string& found) {
  if (!survey.in_use || !survey.loses_changes()) return {};
  found = std::string(open_in_another_process) + ", and ";
  if (!survey.header_intact) {
    found += "the write-ahead log's header is damaged";
  } else if (survey.not_applied.value_or(0) > 0) {
    found += "the write-ahead log is damaged: " + std::to_string(*survey.not_applied) +
             " frames of committed changes in it would not be applied";
  } else {
    // The index counts other frames than the log holds whole.
    found += "its index of the write-ahead log counts " + std::to_string(survey.index_counts.value_or(0)) +
             " committed frames, where the log holds " + std::to_string(survey.applied) + " whole";
  }
  if (kept) found += "; the log is kept as " + kept->string();
  return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
}

Status refuse_foreign_journal(const JournalSurvey& survey, const fs::path& database, std::string& found) {
  const std::string refused = "a rollback journal that the node did not write: ";
  // The node never writes a transaction over several databases.
  const std::string several_databases = " as the super-journal of a transaction over several databases, which ";
  const auto& super = survey.super_journal;
  if (super && super->read_by_sqlite && super->there) {
    found = refused + "it names " + super->name + several_databases + "SQLite would read and may delete";
    return std::unexpected(RepositoryError::corrupt(foreign_journal_label));
  }
  if (survey.writer_holds_lock || !survey.plays || survey.own != JournalSurvey::Own::None) return {};
  // In the database's own pages, or the journal's where the database file
  // has no header to name them.
  const std::uint64_t page = survey.database_page_size.value_or(survey.page_size);
  const std::uint64_t pages_now = (survey.database_bytes + page - 1) / page;
  const std::uint64_t pages_then = (std::uint64_t{survey.pages_before} * survey.page_size + page - 1) / page;
  const auto pages = [](std::uint64_t count) { return std::to_string(count) + (count == 1 ? " page" : " pages"); };
  found = refused + "playing it back would return " + database.filename().string() + " from " + pages(pages_now) +
          " to " + std::to_string(pages_then);
  if (survey.pages_written > 0) {
    found += " and write " + std::string(survey.counted_whole ? "" : "at least ") + pages(survey.pages_written) +
             " of its own into it";
  }
  if (survey.beside_log) found += ", under the write-ahead log beside it";
  // The SQLite the node links passes over a name of another shape, while an
  // older one, such as an operator's shell, acts on whatever is named: the
  // refusal names it, so that the journal is never handed to one.
  if (super) {
    found += "; it also names " + super->name + several_databases + "older versions of SQLite read and may delete";
  }
  return std::unexpected(RepositoryError::corrupt(foreign_journal_label));
}

namespace {

// What another process holds of SQLite's locks (holder_words), for a
// refusal that a wait for them ended; none where it holds none, or where
// that cannot be told. The index is read through a descriptor held with
// the others: closing one of its descriptors would drop every lock this
// process holds on it, the connection's too.
std::optional<std::string> held_locks(const fs::path& state_dir, int database_fd, HeldFiles& held) {
  const fs::path index = state_dir / "state.sqlite3-shm";
  const int index_fd = ::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (index_fd >= 0) held.add(index_fd);
  auto words = sqlite_locks::holder_words(database_fd, index_fd);
  return words ? *words : std::nullopt;
}

// The words of a busy refusal where the locks that kept the open out were
// let go just as it gave up.
constexpr std::string_view let_go = "another process held SQLite's locks on the database, and has let go of them since";

// Judges the rollback journal beside the database before SQLite finds it
// (refuse_foreign_journal), then the write-ahead log (settle_log), the log
// held still meanwhile (LogHeldStill). Another program's write transaction
// (its journal with its writer behind it, or its lock before it wrote one)
// or checkpoint, under way, is waited for as SQLite waits for any, for as
// long, and the files judged again once it ends; a journal or log that
// another program changed while it was read is read again, within the same
// wait: only the files as they are tell what SQLite will find. The wait
// ends at once for a stop, and is refused as busy at its limit. True when
// a copy of the log is kept.
Expected<bool> settle_files(const fs::path& state_dir, int database_fd, HeldFiles& held, const OpenOptions& options,
                            fs::path& at, std::string& found, Patience patience, LockWait& lock_wait) {
  const fs::path database = state_dir / "state.sqlite3";
  const fs::path wal = state_dir / "state.sqlite3-wal";
  for (bool told = false;;) {
    // Why the wait goes on: another program holds SQLite's locks, or a
    // file changed while it was read (which one).
    bool locked = false;
    std::string_view changed;
    at = database.string() + "-journal";
    CALDERIX_TRY(journal, survey_journal(database, database_fd));
    if (journal && journal->writer_holds_lock) {
      locked = true;
    } else if (journal && journal->changed_meanwhile) {
      changed = "rollback journal";
    } else {
      if (journal) CALDERIX_CHECK(refuse_foreign_journal(*journal, database, found));
      at = database;
      // A writer of a database in rollback mode holds its lock before it
      // writes its journal.
      if (!journal) CALDERIX_ASSIGN(locked, writer_holds_lock(database, database_fd));
    }
    if (!locked && changed.empty()) {
      at = wal;
      CALDERIX_TRY(still, LogHeldStill::take(database, database_fd));
      if (!still) {
        locked = true;
      } else {
        CALDERIX_TRY(log, survey_wal(database, database_fd));
        if (!log) return false;
        if (log->changed_meanwhile) {
          changed = "write-ahead log";
        } else {
          CALDERIX_TRY(settled, settle_log(*log, state_dir, options, at, found));
          if (settled != LogSettled::Gone) return settled == LogSettled::Kept;
        }
      }
    }
    if (locked && !told) {
      told = true;
      if (held_locks(state_dir, database_fd, held) == sqlite_locks::write_lock_words) {
        platform::log::info("calderixd::store", "waiting for another process's write transaction on the database",
                            {platform::log::field("path", database.string()),
                             platform::log::field("limit_ms", static_cast<long long>(patience.limit().count()))});
      } else {
        lock_wait.tell();
      }
    }
    if (!patience.pause()) {
      if (patience.stopped()) return std::unexpected(stopped_waiting());
      at = database;
      if (auto words = held_locks(state_dir, database_fd, held)) {
        found = std::move(*words);
      } else if (!changed.empty()) {
        found = "the " + std::string(changed) +
                " beside the database kept changing while it was read, and no process holds SQLite's locks on it";
      } else {
        found = let_go;
      }
      return std::unexpected(RepositoryError(RepositoryError::Kind::Busy));
    }
  }
}

}  // namespace

Expected<Database> Database::open(const fs::path& state_dir, OpenOptions options) {
  // The path of the step under way and, when a rule refused what was there,
  // what was found: what a failure is reported about.
  fs::path at = state_dir;
  std::string found;
  // Still open where the open fails, until what kept it out is read.
  Database db;
  const auto lock_wait = std::make_shared<LockWait>(state_dir / "state.sqlite3", options.stop_requested);
  // SQLite's retries for a lock of the log's index, inside a read, wait no
  // longer than its busy handler, and no longer than the stop.
  const sqlite::WatchedPauses watched([lock_wait](int microseconds) { return lock_wait->pause(microseconds); });
  auto opened = [&]() -> Status {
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

    at = state_dir / "daemon.lock";
    CALDERIX_TRY(lock_fd, private_file(at, &found));
    CALDERIX_ASSIGN(db.lock_,
                    OwnerLock::take(lock_fd, at, found, Patience(shared_holders_patience, options.stop_requested)));

    const fs::path database_path = state_dir / "state.sqlite3";
    // The database file is made, if missing, only once the log beside it has
    // shown that no database is gone.
    const auto hold_database = [&]() -> Status {
      at = database_path;
      CALDERIX_TRY(database_fd, private_file(database_path, &found));
      db.files_.add(database_fd);
      db.database_fd_ = database_fd;
      if (::fsync(database_fd) != 0) return std::unexpected(storage(last_error(), "sync state.sqlite3"));
      return {};
    };
    const bool database_missing = platform::files::missing(database_path).value_or(false);
    if (!database_missing) CALDERIX_CHECK(hold_database());

    // Every write of a private file into the state directory runs under
    // the lock: a partial file there is what a write killed before its
    // rename left (a copy of a log that this open may keep again, say),
    // and nobody's.
    platform::files::remove_partial_files(state_dir);
    CALDERIX_TRY(sidecars, check_sidecars(state_dir, at, found));
    // The journal before the log, whose settling may keep a copy of it: a
    // refusal leaves every file as it was.
    CALDERIX_TRY(log_kept, settle_files(state_dir, db.database_fd_, db.files_, options, at, found,
                                        Patience(std::chrono::milliseconds(busy_timeout_ms), options.stop_requested),
                                        *lock_wait));

    if (database_missing) {
      if (options.require_existing) {
        at = database_path;
        found = "missing";
        return std::unexpected(RepositoryError::corrupt(missing_database_label));
      }
      CALDERIX_CHECK(hold_database());
    } else if (options.require_existing) {
      // Refused before SQLite opens it, which would delete a journal
      // beside an empty file unread.
      struct stat held {};
      if (::fstat(db.database_fd_, &held) != 0) return std::unexpected(storage(last_error(), "stat state.sqlite3"));
      if (held.st_size == 0) {
        at = database_path;
        found = "empty";
        return std::unexpected(RepositoryError::corrupt(missing_database_label));
      }
    }

    at = database_path;
    auto connection = sqlite::Connection::open(database_path.string());
    if (!connection) return std::unexpected(sql(connection.error()));
    db.connection_ = std::move(*connection);
    db.state_dir_ = state_dir;
    db.made_log_ = !sidecars.log;
    db.made_index_ = !sidecars.index;
    db.log_kept_ = log_kept;
    sqlite::Connection& c = db.connection_;
    // Before SQLite reads anything: a refusal from here on closes without
    // folding the log back, and so does every close that does not ask to.
    if (auto st = c.set_checkpoint_on_close(false); !st) return std::unexpected(sql(st.error()));
    // Nor does SQLite copy the log into the database file by itself, or
    // write the pages of a transaction it may yet roll back into the log,
    // until the start is accepted (Database::accept).
    CALDERIX_ASSIGN(db.autocheckpoint_pages_, pragma_integer(c, "wal_autocheckpoint"));
    CALDERIX_CHECK(exec(c, "PRAGMA wal_autocheckpoint=0"));
    CALDERIX_CHECK(exec(c, "PRAGMA cache_spill=OFF"));

    int version_number =
        options.library_version_number != 0 ? options.library_version_number : sqlite::library_version_number();
    if (version_number < minimum_sqlite_version_number) {
      found = "SQLite library " + std::to_string(version_number) + ", want at least " +
              std::to_string(minimum_sqlite_version_number);
      return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
    }
    if (auto st = c.set_busy_handler(lock_waiter(lock_wait)); !st) return std::unexpected(sql(st.error()));
    CALDERIX_CHECK(verify_schema(c, &found));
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
    // The switch of a database in rollback mode to the log takes SQLite's
    // write lock while it holds its read lock, where it calls no busy
    // handler: another program's write transaction that began since the
    // files were judged is waited for here, as the busy handler waits.
    for (std::optional<Patience> switching;;) {
      const int handled = lock_wait->calls;
      auto switched = exec(c, "PRAGMA journal_mode=WAL");
      if (switched) break;
      if (switched.error().kind() != RepositoryError::Kind::Busy || lock_wait->calls != handled) {
        return std::unexpected(std::move(switched.error()));
      }
      if (!switching) switching.emplace(std::chrono::milliseconds(busy_timeout_ms), options.stop_requested);
      lock_wait->tell();
      if (!switching->pause()) {
        lock_wait->stopped = switching->stopped();
        return std::unexpected(std::move(switched.error()));
      }
    }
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
      if (suffix == std::string_view("-shm")) db.index_fd_ = fd;
    }
    at = state_dir;
    CALDERIX_CHECK(sync_directory(state_dir, options));

    at = database_path;
    CALDERIX_TRY(facts, db.info());
    if (facts.journal_mode != "wal" || facts.synchronous != 2 || !facts.foreign_keys ||
        facts.busy_timeout_ms != busy_timeout_ms) {
      found = "connection settings not as required";
      return std::unexpected(RepositoryError::Kind::SchemaUnsupported);
    }
    return {};
  }();
  if (opened) {
    db.lock_wait_ = lock_wait;
    return db;
  }
  // A stop ended a wait, and with it the open: nothing was wrong with a file.
  if (opened.error() == stopped_waiting() || lock_wait->stopped) return std::unexpected(stopped_waiting());
  opened = std::unexpected(after_wait(std::move(opened.error()), *lock_wait));
  // SQLite waited the busy timeout out for a lock that another connection
  // held, mostly another program's, since daemon.lock keeps other daemons
  // out: said from the locks while the connection is still open.
  if (found.empty() && opened.error().kind() == RepositoryError::Kind::Busy) {
    found = held_locks(state_dir, db.database_fd_, db.files_).value_or(std::string(let_go));
  }
  if (options.failed_on) {
    options.failed_on(platform::files::PathFault{at, found.empty() ? opened.error().message() : found});
  }
  return std::unexpected(std::move(opened.error()));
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
  // SQLite reports no timeout while the open's own wait stands in for it,
  // which waits as long.
  info.busy_timeout_ms = connection_.has_busy_handler() ? static_cast<std::uint32_t>(busy_timeout_ms) : busy_timeout;
  return info;
}

namespace {

// Runs `body` in one BEGIN IMMEDIATE transaction, committed only when it
// succeeded and `caller_gone` still answers false; a caller that stopped
// waiting gets StoreUnavailable and nothing is kept.
template <class Body>
auto in_transaction(sqlite::Connection& c, const std::function<bool()>& caller_gone, Body body) -> decltype(body()) {
  if (auto begin = c.run_cached("BEGIN IMMEDIATE"); !begin) {
    return std::unexpected(sql(begin.error()));
  }
  auto result = body();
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

}  // namespace

template <class Run>
auto Database::waiting_as_opened(Run run) -> decltype(run()) {
  if (!lock_wait_) return run();
  const std::shared_ptr<LockWait> wait = lock_wait_;
  // Each command's retries wait as long as the open's did.
  wait->retries.reset();
  const sqlite::WatchedPauses watched([wait](int microseconds) { return wait->pause(microseconds); });
  auto result = run();
  if (!result) result = std::unexpected(after_wait(std::move(result.error()), *wait));
  return result;
}

Expected<service::Reply> Database::execute(service::Command command, const std::function<bool()>& caller_gone) {
  sqlite::Connection& c = connection_;
  return waiting_as_opened([&] {
    return in_transaction(c, caller_gone, [&c, &command] { return commands::execute(c, std::move(command)); });
  });
}

Expected<std::vector<service::Reply>> Database::execute_all(std::vector<service::Command> commands,
                                                            const std::function<bool()>& caller_gone) {
  sqlite::Connection& c = connection_;
  return waiting_as_opened([&] {
    return in_transaction(c, caller_gone, [&c, &commands]() -> Expected<std::vector<service::Reply>> {
      std::vector<service::Reply> replies;
      replies.reserve(commands.size());
      for (auto& command : commands) {
        CALDERIX_TRY(reply, commands::execute(c, std::move(command)));
        replies.push_back(std::move(reply));
      }
      return replies;
    });
  });
}

}  // namespace calderix::store

#include "store/peek.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/try.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/journal.hpp"
#include "store/node_records.hpp"
#include "store/owner_lock.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_locks.hpp"
#include "store/wal.hpp"

namespace calderix::store {

namespace {

namespace fs = std::filesystem;
using service::RepositoryError;

using platform::files::last_error;

// Whether the path is missing; false when it is there, an error when that
// cannot be told.
Expected<bool> missing(const fs::path& path, fs::path& at) {
  auto found = platform::files::missing(path);
  if (found) return *found;
  at = path;
  return std::unexpected(storage(found.error(), "stat " + path.string()));
}

using namespace sqlite_locks;

// Takes the bytes shared on the look's own open file, never waited for;
// false where another holds one of them exclusively.
Expected<bool> share(int fd, off_t start, off_t length, const fs::path& path) {
  auto taken = take(fd, F_RDLCK, start, length);
  if (!taken) return std::unexpected(storage(taken.error(), "lock " + path.string()));
  return *taken;
}

// Whether another (process, or open file of this one) holds a lock on any
// of the bytes.
Expected<bool> locked_elsewhere(int fd, off_t start, off_t length, const fs::path& path) {
  auto held = held_elsewhere(fd, F_WRLCK, start, length, Own::OpenFile);
  if (!held) return std::unexpected(storage(held.error(), "lock " + path.string()));
  return *held;
}

// What keeps the database and its log as they are while the look reads
// them, where other SQLite processes could change both: any SQLite
// connection, not only calderixd, and daemon.lock keeps out only calderixd.
// A database that another process has open is that process's: the look
// judges its journal and its log as the open does, refuses what the open
// refuses, and otherwise calls it open elsewhere instead of reading what
// it holds. Every connection holds the whole shared range, or the pending
// or reserved byte, while a look holds only the last byte of the range and
// its own SQLite connection takes no lock of SQLite's
// (store/read_only_vfs.hpp). One that a process opens while the look reads
// cannot be written into or have its log started afresh where the index is
// there: the look's byte keeps out a writer of a database without a log and
// the checkpoint of a last connection's close, and the read marks' locks
// keep out the other checkpoints and the log's new start. Where the index
// is not there, a process that comes makes it, and cannot remove it while
// the look holds its byte: an index that was not there before the read
// refuses what the read found.
// A look holds reader_byte in the database's shared range. A checkpoint of
// a database in write-ahead-log mode writes into the file without the
// exclusive lock that byte keeps out: the read marks' locks in the index
// keep those out.
class HeldStill {
 public:
  Status hold(const fs::path& state_dir, int database_fd, fs::path& at, std::string& found) {
    const fs::path database = state_dir / "state.sqlite3";
    index_path_ = state_dir / "state.sqlite3-shm";
    at = database;
    CALDERIX_TRY(shared, share(database_fd, reader_byte, 1, database));
    CALDERIX_TRY(elsewhere, locked_elsewhere(database_fd, pending_byte, reader_byte - pending_byte, database));
    open_elsewhere_ = !shared || elsewhere;
    CALDERIX_TRY(index_missing, missing(index_path_, at));
    if (index_missing) return {};
    at = index_path_;
    auto opened = state_file_for_reading(index_path_, found);
    // Removed since, with the log, by the close of another program's last
    // connection: as good as missing.
    if (!opened && platform::files::missing(index_path_).value_or(false)) return {};
    CALDERIX_TRY(index_fd, std::move(opened));
    index_.emplace(index_fd);
    struct stat status {};
    if (::fstat(index_fd, &status) != 0) return std::unexpected(storage(last_error(), "stat " + index_path_.string()));
    index_identity_ = {status.st_dev, status.st_ino};
    CALDERIX_TRY(marks, share(index_fd, read_mark_locks, read_mark_count, index_path_));
    CALDERIX_TRY(in_use, locked_elsewhere(index_fd, index_in_use, 1, index_path_));
    open_elsewhere_ = open_elsewhere_ || !marks || in_use;
    return {};
  }

  // Whether another process has the database open: what it holds is not
  // read.
  bool open_elsewhere() const { return open_elsewhere_; }

  // Refuses what was read where the index is not the one there was before.
  Status still(fs::path& at, std::string& found) const {
    struct stat status {};
    std::optional<std::pair<dev_t, ino_t>> now;
    if (::lstat(index_path_.c_str(), &status) == 0) {
      now = std::pair{status.st_dev, status.st_ino};
    } else if (errno != ENOENT) {
      at = index_path_;
      return std::unexpected(storage(last_error(), "stat " + index_path_.string()));
    }
    if (now == index_identity_) return {};
    at = index_path_;
    found = "opened by another process while it was read";
    return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
  }

 private:
  fs::path index_path_;
  bool open_elsewhere_ = false;
  std::optional<platform::files::Descriptor> index_;
  std::optional<std::pair<dev_t, ino_t>> index_identity_;
};

// What the database holds, read through the read-only layer.
Expected<std::string> read_node_records(const fs::path& database, std::string& found) {
  const sqlite::RecoveryInMemory recovery;
  auto connection = sqlite::Connection::open_read_only(database.string());
  if (!connection) return std::unexpected(sql(connection.error()));
  CALDERIX_CHECK(verify_schema(*connection, &found));
  return node_records(*connection);
}

Expected<std::optional<std::string>> look(const fs::path& state_dir, fs::path& at, std::string& found) {
  const fs::path database = state_dir / "state.sqlite3";
  const fs::path wal = state_dir / "state.sqlite3-wal";
  // Nothing to read where the start would make the directory. Where it is
  // there, the look checks what the start checks, in the same order, before
  // it says that the database holds nothing: the same files refuse both.
  CALDERIX_TRY(directory_missing, missing(state_dir, at));
  if (directory_missing) return std::nullopt;
  struct stat status {};
  if (::lstat(state_dir.c_str(), &status) != 0) {
    return std::unexpected(storage(last_error(), "stat " + state_dir.string()));
  }
  if (auto fault = platform::files::private_directory_fault(status)) {
    found = std::move(*fault);
    return std::unexpected(RepositoryError::invalid_request("private state directory"));
  }

  // Shared: refused starts may look side by side, while a daemon that holds
  // the directory keeps them out, and none starts while one looks. Without
  // the lock file no daemon has held the directory. Released with the
  // descriptor when the look ends.
  const fs::path lock_path = state_dir / "daemon.lock";
  CALDERIX_TRY(lock_missing, missing(lock_path, at));
  OwnerLock lock;
  if (!lock_missing) {
    at = lock_path;
    CALDERIX_TRY(lock_fd, state_file_for_reading(lock_path, found));
    CALDERIX_ASSIGN(lock, OwnerLock::share(lock_fd, found));
  }

  CALDERIX_TRY(database_missing, missing(database, at));
  std::optional<platform::files::Descriptor> database_file;
  bool database_empty = database_missing;
  if (!database_missing) {
    at = database;
    CALDERIX_TRY(database_fd, state_file_for_reading(database, found));
    database_file.emplace(database_fd);
    if (::fstat(database_fd, &status) != 0) return std::unexpected(storage(last_error(), "stat " + database.string()));
    database_empty = status.st_size == 0;
  }
  const int database_fd = database_file ? database_file->get() : -1;
  CALDERIX_CHECK(check_sidecars(state_dir, at, found));
  // Before the journal and the log are read. The hold keeps a process that
  // comes meanwhile from writing into the database file, or from cutting
  // or starting afresh a log whose index is there; one that writes anyway
  // shows in the files read. Released with the descriptors when the look
  // ends.
  HeldStill held_still;
  if (database_file) CALDERIX_CHECK(held_still.hold(state_dir, database_file->get(), at, found));
  const auto in_use_elsewhere = [&] {
    at = database;
    found = open_in_another_process;
    return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
  };
  // SQLite's layer for the look never plays a journal back: the look refuses
  // the journals the open refuses. Of those the open lets SQLite play back,
  // the one of a database being made leaves it empty, which holds nothing,
  // and the one of the switch to the log restores only that switch in the
  // header, which leaves what the database holds as it is.
  at = state_dir / "state.sqlite3-journal";
  CALDERIX_TRY(journal, survey_journal(database, database_fd));
  if (journal && (journal->writer_holds_lock || journal->changed_meanwhile)) return in_use_elsewhere();
  if (journal) CALDERIX_CHECK(refuse_foreign_journal(*journal, database, found));
  at = wal;
  {
    // As the open reads the log: held still, and judged the same, whether
    // another process has the database open or not. A look keeps no copy
    // of a log: it changes no file.
    // The database's byte is the look's own already (HeldStill).
    CALDERIX_TRY(still, LogHeldStill::take(database, -1));
    if (!still) return in_use_elsewhere();
    CALDERIX_TRY(log, survey_wal(database, database_fd));
    if (log && log->changed_meanwhile) return in_use_elsewhere();
    if (log) CALDERIX_CHECK(refuse_unfit_log(*log, database, found));
    if (log) CALDERIX_CHECK(refuse_held_log(*log, std::nullopt, found));
  }
  if (held_still.open_elsewhere()) return in_use_elsewhere();
  if (database_empty || (journal && journal->own == JournalSurvey::Own::Creation)) return std::nullopt;

  at = database;
  auto held = read_node_records(database, found);
  // A process that came meanwhile may be why the read failed, too.
  CALDERIX_CHECK(held_still.still(at, found));
  if (!held) return std::unexpected(std::move(held.error()));
  return std::optional<std::string>(std::move(*held));
}

}  // namespace

Expected<std::optional<std::string>> peek_node_records(
    const fs::path& state_dir, const std::function<void(const platform::files::PathFault&)>& failed_on) {
  // The file the step under way is about and, when a rule refused what was
  // there, what was found: what a failure is reported about.
  fs::path at = state_dir;
  std::string found;
  auto looked = look(state_dir, at, found);
  if (!looked && failed_on) failed_on(platform::files::PathFault{at, found.empty() ? looked.error().message() : found});
  return looked;
}

}  // namespace calderix::store

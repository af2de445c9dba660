#include "store/peek.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/try.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/node_records.hpp"
#include "store/sqlite.hpp"
#include "store/wal.hpp"

namespace calderix::store {

namespace {

namespace fs = std::filesystem;
using service::RepositoryError;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether the path is missing; false when it is there, an error when that
// cannot be told.
Expected<bool> missing(const fs::path& path, fs::path& at) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return false;
  if (errno == ENOENT) return true;
  at = path;
  return std::unexpected(storage(last_error(), "stat " + path.string()));
}

Expected<std::optional<std::string>> look(const fs::path& state_dir, fs::path& at, std::string& found) {
  const fs::path database = state_dir / "state.sqlite3";
  const fs::path wal = state_dir / "state.sqlite3-wal";
  CALDERIX_TRY(database_missing, missing(database, at));
  struct stat status {};
  const bool database_empty =
      !database_missing && ::lstat(database.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
  // Without a database there is nothing to read, unless a log beside it
  // shows a database that is gone.
  if (database_missing || database_empty) {
    CALDERIX_TRY(log_missing, missing(wal, at));
    if (log_missing) return std::nullopt;
  }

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
  std::optional<platform::files::Descriptor> lock;
  if (!lock_missing) {
    at = lock_path;
    CALDERIX_TRY(lock_fd, state_file_for_reading(lock_path, found));
    lock.emplace(lock_fd);
    if (::flock(lock_fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        found = "locked by another process";
        return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
      }
      return std::unexpected(storage(last_error(), "lock daemon.lock"));
    }
  }

  if (!database_missing) {
    at = database;
    CALDERIX_TRY(database_fd, state_file_for_reading(database, found));
    ::close(database_fd);
  }
  CALDERIX_CHECK(check_sidecars(state_dir, at, found));
  if (const auto survey = survey_wal(database)) {
    at = wal;
    CALDERIX_CHECK(refuse_unfit_log(*survey, database, found));
  }
  if (database_missing || database_empty) return std::nullopt;

  at = database;
  const sqlite::RecoveryInMemory recovery;
  auto connection = sqlite::Connection::open_read_only(database.string());
  if (!connection) return std::unexpected(sql(connection.error()));
  CALDERIX_CHECK(verify_schema(*connection));
  CALDERIX_TRY(held, node_records(*connection));
  return std::optional<std::string>(std::move(held));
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

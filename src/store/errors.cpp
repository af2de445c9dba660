/*
 * Turns failures of SQLite and of the file system into the store's RepositoryError. Both
 * conversions choose a kind or fault from the error's code, and wrap the original error in an
 * object that builds its message text on request. Busy and Conflict are returned as bare kinds, so
 * SQLite's own text is dropped for them.
 */
#include "store/errors.hpp"

#include <cerrno>

namespace calderix::store {

using service::RepositoryError;

namespace {

class SqliteFailure final : public platform::ErrorObject {
 public:
  explicit SqliteFailure(sqlite::Error error) : error_(std::move(error)) {}
  std::string message() const override {
    if (error_.code == 0) {
      return "sqlite: " + error_.message;
    }
    return "sqlite error " + std::to_string(error_.code) + ": " + error_.message;
  }

 private:
  sqlite::Error error_;
};

class FileSystemFailure final : public platform::ErrorObject {
 public:
  FileSystemFailure(std::error_code error, std::string what) : error_(error), what_(std::move(what)) {}
  std::string message() const override { return what_ + ": " + error_.message(); }

 private:
  std::error_code error_;
  std::string what_;
};

// Whether the error is the operating system's error number `number`.
bool is_errno(std::error_code error, int number) {
  // The number alone does not decide: another category may use the same value for a different
  // error.
  return error.value() == number &&
         (error.category() == std::system_category() || error.category() == std::generic_category());
}

}  // namespace

RepositoryError sql(const sqlite::Error& error) {
  using Fault = RepositoryError::Fault;
  auto fault = Fault::Other;
  // Code 0 has no class to pick, so it ends as internal with Fault::Other.
  if (error.code != 0) {
    // The low byte is SQLite's primary code, so extended codes join their family: 2067 (unique
    // constraint) gives 19, a Conflict.
    switch (error.code & 0xff) {
      case 5:   // SQLITE_BUSY
      case 6:   // SQLITE_LOCKED
        return RepositoryError::Kind::Busy;
      case 11:  // SQLITE_CORRUPT
      case 26:  // SQLITE_NOTADB
        return RepositoryError::corrupt(RepositoryError::damaged_file, std::make_shared<SqliteFailure>(error));
      case 19:  // SQLITE_CONSTRAINT
        return RepositoryError::Kind::Conflict;
      case 10:  // SQLITE_IOERR
        fault = Fault::IoError;
        break;
      case 13:  // SQLITE_FULL
        fault = Fault::StorageFull;
        break;
      default:
        break;
    }
  }
  return RepositoryError::internal(std::make_shared<SqliteFailure>(error), fault);
}

RepositoryError storage(std::error_code error, std::string what) {
  using Fault = RepositoryError::Fault;
  auto fault = Fault::Other;
  // An exhausted disk quota counts as full storage too.
  if (is_errno(error, ENOSPC) || is_errno(error, EDQUOT)) {
    fault = Fault::StorageFull;
  } else if (is_errno(error, EIO)) {
    fault = Fault::IoError;
  }
  return RepositoryError::internal(std::make_shared<FileSystemFailure>(error, std::move(what)), fault);
}

}  // namespace calderix::store

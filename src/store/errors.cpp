#include "store/errors.hpp"

namespace calderix::store {

using service::RepositoryError;

namespace {

class SqliteFailure final : public core::ErrorObject {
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

class FileSystemFailure final : public core::ErrorObject {
 public:
  FileSystemFailure(std::error_code error, std::string what) : error_(error), what_(std::move(what)) {}
  std::string message() const override { return what_ + ": " + error_.message(); }

 private:
  std::error_code error_;
  std::string what_;
};

}  // namespace

RepositoryError sql(const sqlite::Error& error) {
  if (error.code != 0) {
    switch (error.code & 0xff) {
      case 5:   // SQLITE_BUSY
      case 6:   // SQLITE_LOCKED
        return RepositoryError::Kind::Busy;
      case 11:  // SQLITE_CORRUPT
      case 26:  // SQLITE_NOTADB
        return RepositoryError::corrupt("database");
      case 19:  // SQLITE_CONSTRAINT
        return RepositoryError::Kind::Conflict;
      default:
        break;
    }
  }
  return RepositoryError::internal(std::make_shared<SqliteFailure>(error));
}

RepositoryError storage(std::error_code error, std::string what) {
  return RepositoryError::internal(std::make_shared<FileSystemFailure>(error, std::move(what)));
}

}  // namespace calderix::store

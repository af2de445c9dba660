// The two conversions every store operation uses to report SQLite and
// file-system failures as RepositoryError.
#pragma once

#include <string>
#include <system_error>

#include "service/model/error.hpp"
#include "store/sqlite.hpp"

namespace calderix::store {

// By SQLite's primary result code: busy and locked → Busy; corrupt and not a
// database → Corrupt "database" holding SQLite's report; constraint → Conflict; everything else, and
// every failure SQLite did not report, → Internal holding the error, with
// the fault StorageFull for a full disk or database and IoError for a failed
// read or write of the files.
service::RepositoryError sql(const sqlite::Error& error);

// A file-system failure: Internal holding the operating-system error, with
// the fault StorageFull for a full disk or quota and IoError for EIO.
service::RepositoryError storage(std::error_code error, std::string what);

}  // namespace calderix::store

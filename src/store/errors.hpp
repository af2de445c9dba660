// The two conversions every store operation uses to report SQLite and
// file-system failures as RepositoryError.
#pragma once

#include <string>
#include <system_error>

#include "service/model/error.hpp"
#include "store/sqlite.hpp"

namespace calderix::store {

// By SQLite's primary result code: busy and locked → Busy; corrupt and not a
// database → Corrupt "database"; constraint → Conflict; everything else, and
// every failure SQLite did not report, → Internal holding the error.
service::RepositoryError sql(const sqlite::Error& error);

// A file-system failure: Internal holding the operating-system error.
service::RepositoryError storage(std::error_code error, std::string what);

}  // namespace calderix::store

// A rollback journal beside the database ("state.sqlite3-journal"), read
// before SQLite finds it. SQLite looks for one before it reads the
// database, in write-ahead-log mode too, and plays back one it takes for
// the journal of a transaction that a crash interrupted: it returns the
// database file to the size the journal says the transaction began at and
// writes the journal's pages over the file's, then deletes the journal,
// with no word. A journal that another program left or that was copied in
// would so roll the node's database back to another database's state, or
// to nothing. The node itself leaves a journal only while SQLite turns a
// new, empty database file into a write-ahead-log database, and rolling
// that one back returns the file to empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace calderix::store {

struct JournalSurvey {
  // The size of the journal file.
  std::uint64_t bytes = 0;
  // Whether SQLite plays the journal back: its first header is one SQLite
  // accepts, and a super-journal it names is there. Otherwise SQLite deletes
  // it and leaves the database file as it is.
  bool plays = false;
  // Where it plays: the journal's page size, the size in pages it returns
  // the database file to, and how many pages it writes back into it.
  std::uint32_t page_size = 0;
  std::uint32_t pages_before = 0;
  std::uint32_t pages_written = 0;
  // The database file's size now.
  std::uint64_t database_bytes = 0;
  // Whether a write-ahead log with content lies beside the database.
  bool beside_log = false;
};

// Reads the journal beside the database file `database` as SQLite does
// before it reads the database. None where SQLite leaves the journal alone
// (missing, empty, or its first byte zero) or deletes it unread (beside a
// database file that is missing or empty), or it cannot be read.
std::optional<JournalSurvey> survey_journal(const std::filesystem::path& database);

}  // namespace calderix::store

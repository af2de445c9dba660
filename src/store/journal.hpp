// A rollback journal beside the database ("state.sqlite3-journal"), read
// before SQLite finds it. SQLite looks for one before it reads the
// database, in write-ahead-log mode too. Unless another process holds the
// database's reserved lock (the journal is then that process's write
// transaction, still under way), it takes the journal for that of a
// transaction that a crash interrupted and plays it back: it returns the
// database file to the size the journal says the transaction began at and
// writes the journal's pages over the file's, then deletes the journal,
// with no word. A journal that another program left or that was copied in
// would so roll the node's database back to another database's state, or
// to nothing. A journal that names a super-journal (of a transaction over
// several databases, which the node never writes) makes SQLite open that
// file, read it whole and maybe delete it, wherever it is and whatever it
// is: the SQLite the node links only where the name has a super-journal's
// shape, older versions (an operator's `sqlite3` shell) whatever it is.
//
// The node itself leaves a journal in two moments only, each by a start or
// `init` killed while SQLite deletes the journal of a transaction it has
// just committed: while SQLite turns a new, empty database file into a
// write-ahead-log database (rolled back, the file is empty again), and
// while it switches a database in rollback mode (one that another program
// switched, or one copied into place from a dump) to write-ahead logging
// (rolled back, only that switch in the first page's header is undone,
// and SQLite takes the same count of pages from it as before).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "service/model/protocol.hpp"

namespace calderix::store {

struct JournalSurvey {
  // The size of the journal file.
  std::uint64_t bytes = 0;
  // Whether another process holds the database's reserved lock, before or
  // after the journal was read: the journal is that process's write
  // transaction, under way, and SQLite leaves it alone. Nothing else
  // counts.
  bool writer_holds_lock = false;
  // Whether the journal or the database changed while they were read (a
  // file cut short, written or grown), as another program's SQLite changes
  // them when it ends a transaction: what was read is no longer what SQLite
  // would find. Nothing else counts; the files as they are next tell.
  bool changed_meanwhile = false;
  // The file that the journal's last record names as the super-journal of
  // a transaction over several databases, which the node never writes.
  // The SQLite the node links reads the name only where it has a
  // super-journal's shape (`read_by_sqlite`), and then checks whether the
  // file is there as its access check does: one that is there it would
  // open, read whole and may delete, whether or not it plays the journal
  // back. Older versions read any name, and act on it the same way. The
  // store's own connection finds every super-journal missing
  // (store/store_vfs.hpp), so a file made there after this survey
  // does not change what SQLite does with the journal.
  struct SuperJournal {
    std::string name;
    bool read_by_sqlite = false;
    bool there = false;
  };
  std::optional<SuperJournal> super_journal;
  // Whether SQLite plays the journal back: it names no super-journal that
  // SQLite reads and finds gone (a transaction over several databases that
  // committed), and its first header is one SQLite accepts. Otherwise
  // SQLite deletes it and leaves the database file as it is.
  bool plays = false;
  // Where it plays: the journal's page size, the size in pages it returns
  // the database file to, and how many pages it writes back into it. The
  // pages are counted within the journal's first bytes only: beyond them,
  // the count is a floor (`counted_whole` false).
  std::uint32_t page_size = 0;
  std::uint32_t pages_before = 0;
  std::uint32_t pages_written = 0;
  bool counted_whole = true;
  // The database file's size now, and the page size its header names where
  // it is a database's header (SQLite's magic and a page size it takes).
  std::uint64_t database_bytes = 0;
  std::optional<std::uint32_t> database_page_size;
  // Whether a write-ahead log with content lies beside the database.
  bool beside_log = false;

  // Which journal of the node's own it is, where it is one of them: its
  // header and pages say so exactly. The creation's empties a file of at
  // most one page, counted in the page size of its header (the journal's
  // where it has none); the switch's restores the first page's header as it
  // was before the switch and leaves the count of pages that SQLite takes
  // from it as it is, measured in the database's own page size.
  enum class Own : unsigned char { None, Creation, SwitchToLog };
  Own own = Own::None;
};

// Whether another process holds SQLite's reserved lock on the database
// file `database`, held open as `database_fd` (-1 where it is missing): a
// writer of a database in rollback mode holds it from the start of its
// write transaction, before it writes its journal, and SQLite itself tests
// it before it reads a journal.
service::Expected<bool> writer_holds_lock(const std::filesystem::path& database, int database_fd);

// Reads the journal beside the database file `database`, held open as
// `database_fd` (for reading at least), as SQLite does before it reads the
// database. None where SQLite leaves the journal alone (missing, empty, or
// its first byte zero) or deletes it unread (beside a database file that
// is empty). A file it cannot stat, open or read, where SQLite would go on
// without it or on what it could read, is the system's error: a journal is
// never handed to SQLite unread. One that another program changed while it
// was read is no error and no judgement (`changed_meanwhile`).
service::Expected<std::optional<JournalSurvey>> survey_journal(const std::filesystem::path& database, int database_fd);

}  // namespace calderix::store

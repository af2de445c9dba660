// The write-ahead log that a run ended without a clean close leaves beside
// the database, read before SQLite recovers it. SQLite applies the log's
// frames up to the last commit before the first frame whose checksum fails
// and drops the rest without a word: a log damaged in its middle, cut short
// or with a damaged header loses changes that were accepted. It discards the
// log of an empty database file unread, and it applies a log that belongs to
// another database as this one's. The log's own format, the database's
// header and the shared-memory index in which the last run counted its
// committed frames tell which of these is ahead.
//
// Where another process keeps the index open (any SQLite program with the
// database open does), SQLite recovers nothing: it reads the log as that
// index counts it, which its holder built by its own recovery, or which was
// left as it is. The log is judged all the same, and so is whether the
// index counts what the log holds: what such a holder does next (its next
// commit, its close) decides what becomes of frames the index leaves out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "service/model/protocol.hpp"

namespace calderix::store {

// The log held still while it is read: the locks that SQLite's own writer
// and checkpointer take in the log's index (its write lock and its
// checkpoint lock), which every SQLite connection holds before it appends
// to the log, copies it back into the database file, cuts it or starts it
// afresh; and the byte of the database's shared range that the store's own
// reads hold (reader_byte), which keeps out the close of a last connection
// that would copy the log back and remove it, and a writer of a database in
// rollback mode. All held shared: SQLite takes each exclusively, and a
// shared hold keeps it out as well, while the store's own reads side by
// side (looks, a start's survey) do not keep each other out. Taken on open
// files of the store's own (the index's, of its own, closed with it; the
// database's, the caller's), never waited for, and let go before SQLite
// opens the files: the node's own connection then takes them itself.
class LogHeldStill {
 public:
  LogHeldStill(LogHeldStill&& other) noexcept
      : database_fd_(std::exchange(other.database_fd_, -1)), index_fd_(std::exchange(other.index_fd_, -1)) {}
  LogHeldStill& operator=(LogHeldStill&& other) noexcept;
  LogHeldStill(const LogHeldStill&) = delete;
  LogHeldStill& operator=(const LogHeldStill&) = delete;
  ~LogHeldStill() { close(); }

  // Takes them beside the database file `database`, the byte on the
  // caller's open file of it, `database_fd` (-1 where the caller holds it
  // already, or the file is missing): none where another process holds a
  // lock that keeps them out (a write transaction, a checkpoint, the
  // database locked exclusively), whose end the caller waits for. Where
  // there is no index there is nothing to take there: a process that makes
  // one meanwhile and writes shows in what survey_wal reads
  // (changed_meanwhile). An index that cannot be opened is the system's
  // error.
  static service::Expected<std::optional<LogHeldStill>> take(const std::filesystem::path& database, int database_fd);

 private:
  LogHeldStill() = default;
  void close();

  int database_fd_ = -1;
  int index_fd_ = -1;
};

struct WalSurvey {
  // The size of the log file.
  std::uint64_t bytes = 0;
  // Whether another process keeps the log's index open, with a header
  // SQLite reads: SQLite then takes the log as that index counts it
  // (`index_counts`) and recovers nothing.
  bool in_use = false;
  // Where the log is in use, its last committed frame as the index counts
  // it: the frames SQLite applies, in place of those its recovery would
  // (`applied`). None where the log's header is damaged, and SQLite's
  // recovery reads what it can of the log whatever the index says.
  std::optional<std::uint32_t> index_counts;
  // Whether the log or its database changed while they were read (the log
  // cut short, started afresh or written): what was read is no longer what
  // SQLite would recover. Nothing else counts; the files as they are next
  // tell.
  bool changed_meanwhile = false;
  // Whether the database file beside the log is missing or empty: SQLite
  // then discards the log unread, and every frame is one not applied.
  bool database_empty = false;
  // Whether the log's header is intact. SQLite applies nothing of a log
  // whose header is not.
  bool header_intact = false;
  // The frames SQLite will apply: those up to its last intact commit.
  std::uint32_t applied = 0;
  // The frames of committed transactions of the current log that will not
  // reach the database file: beyond those applied and, under a damaged
  // header, beyond those the index says were copied back before. A
  // transaction cut off by the end of the run has no commit frame and is
  // not counted: it was never accepted. None when nothing tells which log
  // is current (a damaged header, and no index beside it).
  std::optional<std::uint32_t> not_applied;
  // What shows that the log belongs to another database, when the log
  // itself does: SQLite would apply its pages as this database's.
  std::optional<std::string> foreign;
  // What shows that the index beside the log does not fit it, when only the
  // index does: it counts committed frames of a log the current one cannot
  // have followed, or, where the index is in use, of any other log. The
  // log may be another database's, or the database's own beside an index
  // kept from before a clean stop.
  std::optional<std::string> unfitting_index;

  // Whether the index that another process keeps open counts other frames
  // than SQLite's recovery applies: fewer (committed frames it leaves out,
  // which that process's next commit writes over), or more (frames that are
  // not whole, which SQLite reads as pages).
  bool index_disagrees() const { return in_use && index_counts && *index_counts != applied; }
  // Whether SQLite will leave out anything the log held, or read what is
  // not whole: by its recovery or, where the log is in use, by the index.
  // When nothing tells, it may. None where the log changed while it was
  // read.
  bool loses_changes() const { return !changed_meanwhile && (not_applied.value_or(1) > 0 || index_disagrees()); }
};

// Reads the log and the index beside the database file `database`, held
// open as `database_fd` (-1 where it is missing); the log and the index may
// be missing too. Read under LogHeldStill, no SQLite connection changes the
// log meanwhile. None when there is no log to recover (missing or empty).
// A file that cannot be opened or read where it is there is the system's
// error: a log is never handed to SQLite unread. One that another program
// changes while it is read is no error and no judgement
// (`changed_meanwhile`). Every frame is read, as SQLite's own recovery
// reads them: the survey's cost grows with the log.
service::Expected<std::optional<WalSurvey>> survey_wal(const std::filesystem::path& database, int database_fd);

}  // namespace calderix::store

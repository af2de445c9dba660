// The write-ahead log that a run ended without a clean close leaves beside
// the database, read before SQLite recovers it. SQLite applies the log's
// frames up to the last commit before the first frame whose checksum fails
// and drops the rest without a word: a log damaged in its middle, cut short
// or with a damaged header loses changes that were accepted. It discards the
// log of an empty database file unread, and it applies a log that belongs to
// another database as this one's. The log's own format, the database's
// header and the shared-memory index in which the last run counted its
// committed frames tell which of these is ahead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "service/model/protocol.hpp"

namespace calderix::store {

struct WalSurvey {
  // The size of the log file.
  std::uint64_t bytes = 0;
  // Whether another process keeps the log's index open, with a header
  // SQLite reads: SQLite then takes the log as that process keeps it and
  // recovers nothing, and the log may change at any time. Nothing else
  // counts.
  bool in_use = false;
  // Whether the log, its database or its index changed while they were read
  // (the log cut short, started afresh or written): what was read is no
  // longer what SQLite would recover. Nothing else counts; the files as
  // they are next tell.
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
  // have followed. The log may be another database's, or the database's
  // own beside an index kept from before a clean stop.
  std::optional<std::string> unfitting_index;

  // Whether SQLite's recovery will leave out anything the log held; when
  // nothing tells, it may. None where it recovers nothing, or where the log
  // changed while it was read.
  bool loses_changes() const { return !in_use && !changed_meanwhile && not_applied.value_or(1) > 0; }
};

// Reads the log and the index beside the database file `database`, held
// open as `database_fd` (-1 where it is missing); the log and the index may
// be missing too. None when there is no log to recover (missing or empty).
// A file that cannot be opened or read where it is there is the system's
// error: a log is never handed to SQLite unread. One that another program
// changes while it is read is no error and no judgement
// (`changed_meanwhile`). Every frame is read, as SQLite's own recovery
// reads them: the survey's cost grows with the log.
service::Expected<std::optional<WalSurvey>> survey_wal(const std::filesystem::path& database, int database_fd);

}  // namespace calderix::store

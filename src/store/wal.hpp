// The write-ahead log that a run ended without a clean close leaves beside
// the database, read before SQLite recovers it. SQLite applies the log's
// frames up to the last commit before the first frame whose checksum fails
// and drops the rest without a word: a log damaged in its middle, cut short
// or with a damaged header loses changes that were accepted. The log's own
// format, and the shared-memory index in which the last run counted its
// committed frames, tell how many frames of committed transactions lie
// beyond what SQLite will apply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace calderix::store {

struct WalSurvey {
  // The size of the log file.
  std::uint64_t bytes = 0;
  // Whether the log's header is intact. SQLite applies nothing of a log
  // whose header is not.
  bool header_intact = false;
  // The frames SQLite will apply: those up to its last intact commit.
  std::uint32_t applied = 0;
  // The frames of committed transactions of the current log beyond those.
  // A transaction cut off by the end of the run has no commit frame and is
  // not counted: it was never accepted. None when nothing tells which log
  // is current (a damaged header, and no index beside it).
  std::optional<std::uint32_t> not_applied;

  // Whether SQLite's recovery will leave out anything the log held.
  bool loses_changes() const { return !header_intact || not_applied.value_or(0) > 0; }
};

// Reads the log at `wal` and the index at `shm` (which may be missing).
// None when there is no log to recover (missing or empty) or it cannot be
// read. SQLite discards the log of an empty database file unread, so
// `database_empty` makes every frame one that is not applied.
std::optional<WalSurvey> survey_wal(const std::filesystem::path& wal, const std::filesystem::path& shm,
                                    bool database_empty);

}  // namespace calderix::store

// The file-system layer of the store's own connection: SQLite's default
// one, except that SQLite never finds, opens or removes a super-journal
// (the file of a transaction over several databases) through it.
//
// The node never writes such a transaction, so a super-journal named at a
// journal's end is another program's. The open judges that journal before
// SQLite sees it (store/journal.hpp): it refuses the journal where the
// named file is there, since SQLite would read the file and may remove it,
// and otherwise counts on SQLite finding the file missing and playing
// nothing back. Through this layer SQLite finds every super-journal
// missing, so a file made at that path after the judgement (a FIFO that a
// read would wait on for ever, a list naming the journal, which would
// have it played back) changes nothing: what SQLite does is what the open
// judged.
//
// SQLite's own pauses go through the layer too: between its retries for a
// lock of the log's index inside a read, which call no busy handler and
// last about 10 s, it sleeps through the layer's sleep. A thread that must
// not sit such retries out watches them (WatchedPauses).
#pragma once

#include <functional>
#include <string_view>

namespace calderix::store::sqlite {

// The name under which the layer is registered with SQLite (once, on the
// first call), for sqlite3_open_v2.
const char* store_vfs();

// While in place, SQLite's pauses on the thread that made it, through the
// store's layer, are the pause's to make: told how long SQLite asks to
// pause, in microseconds, it pauses as long as it sees fit and answers how
// long it paused (0 where it would not pause at all, which SQLite then
// retries at once, up to its count of retries). Nests, the innermost
// deciding.
class WatchedPauses {
 public:
  using Pause = std::function<int(int microseconds)>;

  explicit WatchedPauses(Pause pause);
  ~WatchedPauses();
  WatchedPauses(const WatchedPauses&) = delete;
  WatchedPauses& operator=(const WatchedPauses&) = delete;

 private:
  Pause pause_;
  const Pause* outer_;
};

// Whether the linked SQLite reads a name at a journal's end as a
// super-journal's: the main database's name, then "-mj", six hexadecimal
// digits, "9" and two more. SQLite takes a record of any other name for
// none.
bool super_journal_shaped(std::string_view name);

}  // namespace calderix::store::sqlite

// A look into a state directory's database that changes nothing there: no
// file is written, made or removed, not even the way SQLite's recovery of a
// write-ahead log or its playing back of a rollback journal would. SQLite
// reads the database and the log as they are, for reading only, with the
// log's index in the connection's own memory (store/read_only_vfs.hpp),
// and reads only the pages the question needs: the look costs the same
// beside a database of any size, and beside a log whose frames claim any
// size for it. A log itself is read whole, as SQLite's own recovery reads
// every frame: the look's cost grows with the log beside the database. For
// a start that opens no store and only needs to know what the database
// holds.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "service/model/protocol.hpp"

namespace calderix::store {

// What the database of the state directory holds that only an initialised
// node accepts, in the words of node_records ("1 Deployment"; empty when it
// holds none); none when there is no database (its file is missing or
// empty, and no log beside it holds committed changes, or the journal that
// SQLite leaves while it makes a database would empty it). Refused by the
// rules the store's open applies before it writes anything: a state
// directory or file that is not private, a directory that another process
// holds, a log of a database that is gone or of another database, a log
// beside an index that does not fit it, a rollback journal that SQLite would
// play back over what the database holds or that names a super-journal, a
// database SQLite cannot read or whose schema it does not know, a file that
// cannot be read; checked, as the open checks them, also where there is no
// database, and where another process has the database open, whose log the
// look judges as the open does, by what SQLite would read of it through
// that process's index too (refuse_held_log). Refused with
// StateAlreadyOwned, besides, where another process has the database open
// and none of these refuses it ("open in another process"; a rollback
// journal whose writer holds SQLite's lock, or a log whose writer holds
// its lock, is such a process's transaction) or opened it while the look
// read it, which could have changed what the look read. `failed_on`, when given, is told which file it failed on and what
// was wrong there. The owner lock is held (shared) only while the files are
// checked and read. Blocking.
service::Expected<std::optional<std::string>> peek_node_records(
    const std::filesystem::path& state_dir,
    const std::function<void(const platform::files::PathFault&)>& failed_on = {});

}  // namespace calderix::store

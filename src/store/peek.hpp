// A look into a state directory's database that changes nothing there: no
// file is written, made or removed, not even the way SQLite's recovery of a
// write-ahead log left by a crash would, since SQLite never opens the files.
// The database and the log are read as they are, the log's committed frames
// applied to a copy in memory, and the copy read. For a start that opens no
// store and only needs to know what the database holds.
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
// empty). Refused as opening the store would refuse the files before it
// writes anything: a state directory or file that is not private, a
// directory that another process holds, a log of another database, a
// database SQLite cannot read or whose schema it does not know, a file that
// cannot be read. `failed_on`, when given, is told which file it failed on
// and what was wrong there. The owner lock is held (shared) while it reads.
// Blocking.
service::Expected<std::optional<std::string>> peek_node_records(
    const std::filesystem::path& state_dir,
    const std::function<void(const platform::files::PathFault&)>& failed_on = {});

}  // namespace calderix::store

// Taking the state directory's owner lock, the exclusive flock on
// "daemon.lock" that a store's open holds for as long as the store is open.
// A start without node.json holds the same lock shared while it looks into
// the database (store/peek.hpp), for a fraction of a second: an open waits
// for such looks to end instead of being refused for them, while a holder of
// the exclusive lock (a serving daemon, `init`) refuses it at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "service/model/protocol.hpp"

namespace calderix::store {

// How long an open waits for shared holders of the lock to let it go: far
// longer than a look takes beside a database of any size.
inline constexpr std::chrono::milliseconds shared_holders_patience{5000};

// Takes the exclusive lock on `fd`, the open "daemon.lock" at `path`. Refused with
// StateAlreadyOwned at once while another process holds it exclusively
// (`found`: "locked by another process"); while others hold it only shared,
// waits for them, up to `patience`, and is then refused the same way
// (`found`: "still locked for reading by another process after 5 s"). A
// failure of flock itself is a storage error. Blocking.
service::Status take_owner_lock(int fd, const std::filesystem::path& path, std::string& found,
                                std::chrono::milliseconds patience = shared_holders_patience);

}  // namespace calderix::store

// The state directory's owner lock: the flock on "daemon.lock". A store's
// open holds it exclusively for as long as the store is open. A start
// without node.json holds it shared while it looks into the database
// (store/peek.hpp), for a fraction of a second: an open waits for such looks
// to end instead of being refused for them, while a holder of the exclusive
// lock (a serving daemon, `init`) refuses it at once, and refuses a look.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "service/model/protocol.hpp"
#include "store/patience.hpp"

namespace calderix::store {

// How long an open waits for shared holders of the lock to let it go: far
// longer than a look takes beside a database of any size.
inline constexpr std::chrono::milliseconds shared_holders_patience{5000};

// The lock, held on the open "daemon.lock"; dropping it lets the lock go
// and closes the file.
class OwnerLock {
 public:
  OwnerLock() = default;
  OwnerLock(OwnerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnerLock& operator=(OwnerLock&& other) noexcept;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock();

  // Takes the lock exclusively on `fd`, the open "daemon.lock" at `path`,
  // which is closed unless the lock is taken. Refused with
  // StateAlreadyOwned at once while another process holds it exclusively
  // (`found`: "locked by another process"); while others hold it only
  // shared, waits for them, up to the patience's limit, and is then refused
  // the same way (`found`: "still locked for reading by another process
  // after 5 s"), or at once with stopped_waiting() where the patience gives
  // up for a stop. A failure of flock itself is a storage error. Blocking.
  static service::Expected<OwnerLock> take(int fd, const std::filesystem::path& path, std::string& found,
                                           Patience patience = shared_holders_patience);

  // Takes the lock shared on `fd`, for a look, never waited for: refused at
  // once while an owner holds it, as `take` is. `fd` is closed unless the
  // lock is taken.
  static service::Expected<OwnerLock> share(int fd, std::string& found);

 private:
  explicit OwnerLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace calderix::store

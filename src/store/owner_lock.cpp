/*
 * Takes and drops the flock on daemon.lock. The exclusive take tries without blocking and sorts
 * each refusal by how the lock is held: an exclusive holder ends it at once, while shared holders
 * are waited for in pauses until the patience runs out. The shared take tries once. On success the
 * descriptor passes to the OwnerLock, whose destructor unlocks and closes it.
 */
#include "store/owner_lock.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "store/errors.hpp"

namespace calderix::store {

namespace {

using service::RepositoryError;

constexpr std::string_view held_by_owner = "locked by another process";

enum class Attempt : unsigned char { Taken, HeldExclusively, HeldShared, Failed };

int flock_retrying(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// One try, never waited for. flock cannot name the holders of a lock: where
// the exclusive lock is refused, a shared one taken and dropped at once
// shows that every holder holds it shared.
Attempt try_lock(int fd) {
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::Taken;
  // LOCK_NB reports a held lock as EWOULDBLOCK, so another errno is a real failure.
  if (errno != EWOULDBLOCK) return Attempt::Failed;
  // The holder may let go between the two calls; this then succeeds, and HeldShared merely leads
  // to another try.
  if (flock_retrying(fd, LOCK_SH | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Attempt::HeldExclusively : Attempt::Failed;
  }
  // The probe's lock must go before the wait, or two waiting opens would refuse each other the
  // exclusive lock.
  if (flock_retrying(fd, LOCK_UN) != 0) return Attempt::Failed;
  return Attempt::HeldShared;
}

// 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string duration_words(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

}  // namespace

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
  if (this != &other) {
    // The temporary takes over the old lock and drops it at the end of this block.
    OwnerLock released(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnerLock::~OwnerLock() {
  if (fd_ >= 0) {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

service::Expected<OwnerLock> OwnerLock::take(int fd, const std::filesystem::path& path, std::string& found,
                                             Patience patience) {
  // Closed with the file however the take ends, but for the lock it makes.
  platform::files::Descriptor file(fd);
  for (bool waited = false;; waited = true) {
    switch (try_lock(fd)) {
      case Attempt::Taken:
        return OwnerLock(file.release());
      case Attempt::HeldExclusively:
        found = held_by_owner;
        return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
      case Attempt::Failed:
        return std::unexpected(storage(platform::files::last_error(), "lock daemon.lock"));
      case Attempt::HeldShared:
        break;
    }
    if (!waited) {
      platform::log::info("calderixd::store", "waiting for another process that reads the state directory",
                          {platform::log::field("path", path.string()),
                           platform::log::field("limit_ms", static_cast<long long>(patience.limit().count()))});
    }
    if (!patience.pause()) {
      // pause() returns false both for a stop and for spent time; stopped() tells them apart.
      if (patience.stopped()) return std::unexpected(stopped_waiting());
      found = "still locked for reading by another process after " + duration_words(patience.limit());
      return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
    }
  }
}

service::Expected<OwnerLock> OwnerLock::share(int fd, std::string& found) {
  platform::files::Descriptor file(fd);
  if (flock_retrying(fd, LOCK_SH | LOCK_NB) == 0) return OwnerLock(file.release());
  if (errno == EWOULDBLOCK) {
    found = held_by_owner;
    return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
  }
  return std::unexpected(storage(platform::files::last_error(), "lock daemon.lock"));
}

}  // namespace calderix::store

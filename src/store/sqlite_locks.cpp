#include "store/sqlite_locks.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/files.hpp"
#include "store/file_bytes.hpp"

namespace calderix::store::sqlite_locks {

namespace {

using platform::files::last_error;

struct flock byte_range(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

// Bytes 18 and 19 of the database header: 1 in a database in rollback
// mode, 2 in one in write-ahead-log mode.
constexpr off_t header_format_versions = 18;

}  // namespace

std::expected<bool, std::error_code> take(int fd, short type, off_t start, off_t length) {
  struct flock range = byte_range(type, start, length);
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return std::unexpected(last_error());
}

std::expected<bool, std::error_code> held_elsewhere(int fd, short type, off_t start, off_t length, Own own) {
  struct flock range = byte_range(type, start, length);
  if (::fcntl(fd, own == Own::Process ? F_GETLK : F_OFD_GETLK, &range) != 0) return std::unexpected(last_error());
  return range.l_type != F_UNLCK;
}

namespace {

// Whether other processes hold every byte of the range with a lock that
// conflicts with `type` (F_RDLCK: held exclusively; F_WRLCK: held at all).
// The kernel names one conflicting lock at a time, not always the first:
// each byte not yet covered is asked for alone.
std::expected<bool, std::error_code> held_whole(int fd, short type, off_t start, off_t length) {
  for (off_t at = start; at < start + length;) {
    struct flock range = byte_range(type, at, 1);
    if (::fcntl(fd, F_GETLK, &range) != 0) return std::unexpected(last_error());
    if (range.l_type == F_UNLCK) return false;
    if (range.l_len == 0) return true;
    at = range.l_start + range.l_len;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> holder_words(int database_fd, int index_fd) {
  // Each test says what the lock bytes are; a program's mode cannot be told
  // from them (one in exclusive locking mode keeps what it took after it
  // committed).
  const std::string write_lock(write_lock_words);
  const std::string some = "another process holds SQLite's locks on the database";
  if (database_fd >= 0) {
    auto writer = held_elsewhere(database_fd, F_WRLCK, reserved_byte, 1, Own::Process);
    if (!writer) return std::unexpected(writer.error());
    if (*writer) return write_lock;
  }
  bool index_held = false;
  if (index_fd >= 0) {
    auto log_writer = held_elsewhere(index_fd, F_RDLCK, index_write_lock, 1, Own::Process);
    if (!log_writer) return std::unexpected(log_writer.error());
    if (*log_writer) return write_lock;
    auto any = held_elsewhere(index_fd, F_WRLCK, index_write_lock, index_in_use + 1 - index_write_lock, Own::Process);
    if (!any) return std::unexpected(any.error());
    index_held = *any;
  }
  if (database_fd < 0) return index_held ? std::optional<std::string>(some) : std::nullopt;
  auto exclusive = held_elsewhere(database_fd, F_RDLCK, shared_first, shared_size, Own::Process);
  if (!exclusive) return std::unexpected(exclusive.error());
  if (*exclusive) {
    auto whole = held_whole(database_fd, F_RDLCK, shared_first, shared_size);
    if (!whole) return std::unexpected(whole.error());
    return *whole ? "another process holds the database locked exclusively" : some;
  }
  auto shared = held_whole(database_fd, F_WRLCK, shared_first, shared_size);
  if (!shared) return std::unexpected(shared.error());
  std::uint8_t versions[2] = {};
  auto read = file_bytes::read_exact(database_fd, versions, sizeof versions, header_format_versions);
  if (!read) return std::unexpected(read.error());
  // A read lock keeps no writer of a database in write-ahead-log mode out;
  // in rollback mode it keeps out the exclusive lock that the switch to the
  // log needs.
  if (*shared && *read && versions[0] == 1 && versions[1] == 1) {
    return "another process holds SQLite's read lock on the database, which keeps the switch to write-ahead logging "
           "out";
  }
  auto any =
      held_elsewhere(database_fd, F_WRLCK, pending_byte, shared_first + shared_size - pending_byte, Own::Process);
  if (!any) return std::unexpected(any.error());
  if (*any || index_held) return some;
  return std::nullopt;
}

}  // namespace calderix::store::sqlite_locks

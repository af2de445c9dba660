#include "store/sqlite_locks.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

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

std::expected<std::string, std::error_code> holder_words(int database_fd, int index_fd) {
  const auto held = [database_fd](short type, off_t start, off_t length) {
    return held_elsewhere(database_fd, type, start, length, Own::Process);
  };
  auto writer = held(F_WRLCK, reserved_byte, 1);
  if (!writer) return std::unexpected(writer.error());
  if (*writer) return "another process holds a write transaction on the database";
  auto exclusive = held(F_RDLCK, shared_first, shared_size);
  if (!exclusive) return std::unexpected(exclusive.error());
  if (*exclusive) return "another process holds the database locked exclusively";
  if (index_fd >= 0) {
    auto log_writer = held_elsewhere(index_fd, F_WRLCK, index_write_lock, 1, Own::Process);
    if (!log_writer) return std::unexpected(log_writer.error());
    if (*log_writer) return "another process holds a write transaction on the database";
  }
  auto reader = held(F_WRLCK, shared_first, shared_size);
  if (!reader) return std::unexpected(reader.error());
  std::uint8_t versions[2] = {};
  auto read = file_bytes::read_exact(database_fd, versions, sizeof versions, header_format_versions);
  if (!read) return std::unexpected(read.error());
  // A reader of a database in write-ahead-log mode keeps no writer out; in
  // rollback mode it keeps out the exclusive lock that the switch to the
  // log needs.
  if (*reader && *read && versions[0] == 1 && versions[1] == 1) {
    return "another process holds a read transaction that keeps the switch to write-ahead logging out";
  }
  return "another process holds SQLite's locks on the database";
}

}  // namespace calderix::store::sqlite_locks

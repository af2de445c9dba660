// Reading SQLite's own files byte by byte, as the log's and the journal's
// readers do before SQLite opens them: SQLite writes its numbers
// big-endian, a read that falls short of the file's end is as good as none
// to SQLite, a read that fails is not something to go on from, and a file
// that another program's SQLite writes may change while it is read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "service/model/protocol.hpp"
#include "store/errors.hpp"

namespace calderix::store::file_bytes {

inline std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads `size` bytes at `offset`: true when all of them were read, false
// when the file ends before them, the system's error when a read fails.
inline std::expected<bool, std::error_code> read_exact(int fd, std::uint8_t* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What a read of bytes that the file's size said it holds found: all of
// them, or the file's end before them, which a writer that cut the file
// short meanwhile left (SQLite's own writers do: a checkpoint that empties
// the log, a commit that empties the journal). Either way nothing failed:
// what was read is no longer the file as it is.
enum class Held : unsigned char { Read, Cut };

// Reads `size` bytes at `offset` of the file at `path`, whose size says it
// holds them; a read that fails is the system's error.
inline service::Expected<Held> read_held(int fd, std::uint8_t* buffer, std::size_t size, off_t offset,
                                         const std::string& path) {
  const auto read = read_exact(fd, buffer, size, offset);
  if (!read) return std::unexpected(storage(read.error(), "read " + path));
  return *read ? Held::Read : Held::Cut;
}

// What shows that a file was written while it was read: its size, and the
// time of its last write, as fine as the file system keeps it. (Not the
// time of its last change of status: SQLite run as root gives a log or
// journal that it opens to the database's owner, which counts as one.) A
// reader that must not take a file written meanwhile for a damaged one
// also looks for the writer itself, by its locks.
struct Version {
  off_t size = 0;
  struct timespec written {};

  static service::Expected<Version> of(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      return std::unexpected(storage(std::error_code(errno, std::generic_category()), "stat " + path));
    }
    return Version{status.st_size, status.st_mtim};
  }
  friend bool operator==(const Version& a, const Version& b) {
    return a.size == b.size && a.written.tv_sec == b.written.tv_sec && a.written.tv_nsec == b.written.tv_nsec;
  }
};

// A page size SQLite takes: a power of two from 512 to 65536.
inline bool valid_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && std::has_single_bit(size); }

// The database file's header: its first 100 bytes, which open with
// SQLite's magic.
inline constexpr std::size_t database_header_size = 100;
inline constexpr std::string_view database_magic{"SQLite format 3\0", 16};

// The page size that a database file's header names (bytes 16 and 17), read
// as SQLite reads it when it opens the file; none where SQLite would not
// take it, and then uses its default of 4096.
inline std::optional<std::uint32_t> database_page_size(const std::uint8_t* header) {
  // Big-endian, with 1 standing for 65536: SQLite shifts the low byte up
  // past the high one.
  const std::uint32_t size = std::uint32_t{header[16]} << 8 | std::uint32_t{header[17]} << 16;
  if (!valid_page_size(size)) return std::nullopt;
  return size;
}

// The page size SQLite uses for a database file of this header.
inline constexpr std::uint32_t default_page_size = 4096;

}  // namespace calderix::store::file_bytes

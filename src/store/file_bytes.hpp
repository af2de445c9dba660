// Reading SQLite's own files byte by byte, as the log's and the journal's
// readers do before SQLite opens them: SQLite writes its numbers
// big-endian, and a read that falls short is as good as none.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace calderix::store::file_bytes {

inline std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads `size` bytes at `offset`, whole or not at all.
inline bool read_at(int fd, std::uint8_t* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A page size SQLite takes: a power of two from 512 to 65536.
inline bool valid_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && std::has_single_bit(size); }

}  // namespace calderix::store::file_bytes

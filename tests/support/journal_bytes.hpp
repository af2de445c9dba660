// Rollback journals byte by byte, as SQLite writes them, for the tests and
// the look benchmark that set one beside a database: big-endian numbers, a
// header that fills its sector, and records of one page each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace calderix::testing::journal_bytes {

inline constexpr std::string_view magic{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};
// A checksum nonce, as SQLite draws one at random for each header.
inline constexpr std::uint32_t nonce = 0x2f6b1c07;

inline std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The big-endian number at `offset` of `bytes`, as SQLite reads its own.
inline std::uint32_t number(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
  return value;
}

// A header: the count of the records that follow it (0xffffffff for all
// that follow), the checksum nonce, the database's size in pages when the
// transaction began, the sector the header fills and the page size, padded
// to that sector.
inline std::string header(std::uint32_t records, std::uint32_t pages, std::uint32_t sector, std::uint32_t page_size) {
  std::string bytes = std::string(magic) + big_endian(records) + big_endian(nonce) + big_endian(pages) +
                      big_endian(sector) + big_endian(page_size);
  bytes.resize(sector, '\0');
  return bytes;
}

// The record of page `number` holding `content`: its number, the page and
// its checksum, from the nonce.
inline std::string record(std::uint32_t number, const std::string& content) {
  std::uint32_t sum = nonce;
  for (int i = static_cast<int>(content.size()) - 200; i > 0; i -= 200) sum += static_cast<unsigned char>(content[i]);
  return big_endian(number) + content + big_endian(sum);
}

// A mebibyte of back-to-back headers of a sector of 32 bytes that count no
// page and say the database had one: each is followed by the next.
inline std::string mebibyte_of_headers() {
  const std::string one = header(0, 1, 32, 4096);
  std::string bytes;
  while (bytes.size() < (1U << 20)) bytes += one;
  return bytes;
}

// A mebibyte of records of pages 2 to `pages`, of zeros, of 4096 bytes.
inline std::string mebibyte_of_pages(std::uint32_t pages) {
  const std::string zeros(4096, '\0');
  std::string bytes;
  for (std::uint32_t n = 0; bytes.size() < (1U << 20); ++n) bytes += record(2 + n % (pages - 1), zeros);
  return bytes;
}

}  // namespace calderix::testing::journal_bytes

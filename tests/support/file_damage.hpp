// Damage to the store's files as a failing disk or a stray write leaves it:
// bytes written over a file in place, and where SQLite's write-ahead log
// keeps its header and frames, so that a test can aim at either; a page of
// a table or index made unreadable; and the state of the files, to show
// that nothing wrote to them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "store/sqlite.hpp"

namespace calderix::testing {

// The write-ahead log: a header, then one frame per page written, each a
// frame header and the page (the store keeps SQLite's page size of 4 KiB).
inline constexpr std::uintmax_t wal_header_size = 32;
inline constexpr std::uintmax_t wal_frame_size = 24 + 4096;

// A file as far as a test can tell whether anything wrote to it or made
// it: the digest of its bytes and its modification time, or nothing when
// it is missing.
struct FileState {
  std::optional<std::string> sha256;
  std::filesystem::file_time_type modified{};

  friend bool operator==(const FileState&, const FileState&) = default;
};

// The bytes of a file, or none when it cannot be read.
inline std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline FileState file_state(const std::filesystem::path& file) {
  const auto bytes = file_bytes(file);
  if (!bytes) return {};
  return {platform::crypto::sha256_hex(*bytes), std::filesystem::last_write_time(file)};
}

inline void PrintTo(const FileState& state, std::ostream* os) {
  *os << (state.sha256 ? *state.sha256 + " modified " + std::to_string(state.modified.time_since_epoch().count())
                       : std::string("missing"));
}

// The database file and the three files SQLite keeps beside it, in this
// order: what a refused start must leave as it found them. Without the
// journal where `with_journal` is false.
inline std::vector<FileState> database_files(const std::filesystem::path& state_dir, bool with_journal = true) {
  std::vector<FileState> states;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (!with_journal && std::string_view(suffix) == "-journal") continue;
    states.push_back(file_state(state_dir / ("state.sqlite3" + std::string(suffix))));
  }
  return states;
}

// A write-ahead log of one transaction, whole as SQLite writes it: `page`
// as page `number`, in a commit frame that gives the database `pages`
// pages, under a header of random salts (or of `salts`, for a log that a
// seed must make again); the checksums read the content big-endian.
inline std::string one_commit_log(const std::string& page, std::uint32_t number, std::uint32_t pages,
                                  std::optional<std::pair<std::uint32_t, std::uint32_t>> salts = std::nullopt) {
  const auto put = [](std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
  };
  const auto word = [](const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  const auto sum = [&](const std::string& bytes, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at + 8 <= to; at += 8) {
      first += word(bytes, at) + second;
      second += word(bytes, at + 4) + first;
    }
  };
  if (!salts) {
    std::random_device random;
    salts.emplace(random(), random());
  }
  std::string salt_bytes;
  put(salt_bytes, salts->first);
  put(salt_bytes, salts->second);
  std::string log;
  put(log, 0x377f0683);
  put(log, 3007000);
  put(log, static_cast<std::uint32_t>(page.size()));
  put(log, 0);
  log += salt_bytes;
  sum(log, 0, 24);
  put(log, first);
  put(log, second);
  std::string frame;
  put(frame, number);
  put(frame, pages);
  frame += salt_bytes;
  sum(frame, 0, 8);
  sum(page, 0, page.size());
  put(frame, first);
  put(frame, second);
  return log + frame + page;
}

// Writes `bytes` over the file from `offset` on.
inline void overwrite(const std::filesystem::path& file, std::uintmax_t offset, const std::string& bytes) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

// Bytes that are no page, header or frame of SQLite's.
inline std::string garbage(std::size_t size) { return std::string(size, '\xa5'); }

// SQLite's report, on opening, of a log it recovered; the first group is the
// count of frames it applied.
inline std::regex wal_recovered_notice(const std::filesystem::path& wal) {
  return std::regex(
      " INFO calderixd::sqlite: SQLite reports sqlite_code=283 sqlite_message=\"recovered (\\d+) "
      "frames from WAL file " +
      wal.string() + "\"\n");
}

// A connection of the test's own to the database `file`, which waits up to
// 10 s for a lock that a daemon holds. It goes through SQLite's default
// layer, so that what it does with the files beside the database is
// SQLite's own rule, against which the store's checks are judged.
inline store::sqlite::Connection open_database(const std::filesystem::path& file) {
  auto opened = store::sqlite::Connection::open(file.native(), store::sqlite::Connection::Layer::SqliteDefault);
  EXPECT_TRUE(opened) << opened.error().message;
  store::sqlite::Connection db = std::move(*opened);
  EXPECT_TRUE(db.set_busy_timeout(10000));
  return db;
}

// The write-ahead log of a database that is no node's, of 1024-byte pages
// or `page_size`, as it is while that database is open. The database is
// made in `dir`.
inline std::string unrelated_log(const std::filesystem::path& dir, int page_size = 1024) {
  const std::filesystem::path file = dir / ("unrelated-" + std::to_string(page_size) + ".sqlite3");
  { std::ofstream create(file); }
  auto db = open_database(file);
  EXPECT_TRUE(db.exec("PRAGMA page_size=" + std::to_string(page_size)));
  EXPECT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
  EXPECT_TRUE(db.exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('not a node')"));
  return file_bytes(file.native() + "-wal").value_or("");
}

// The rollback journal of another database's first transaction, as a
// process killed before its COMMIT leaves it: the transaction wrote more
// pages than its cache of ten holds, so SQLite had written them into that
// database file before the end, and the journal says that the database had
// 0 pages. The database, of pages of `page_size` bytes, is made in `dir`;
// the journal is read while the transaction is open, as the kill would
// have left it.
inline std::string first_transaction_journal(const std::filesystem::path& dir, int page_size = 4096) {
  const std::filesystem::path file = dir / ("first-transaction-" + std::to_string(page_size) + ".sqlite3");
  std::filesystem::remove(file);
  { std::ofstream create(file); }
  auto db = open_database(file);
  EXPECT_TRUE(db.exec("PRAGMA page_size=" + std::to_string(page_size) +
                      "; PRAGMA journal_mode=DELETE; PRAGMA cache_size=10; BEGIN; CREATE TABLE blobs(b BLOB)"));
  EXPECT_TRUE(db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO blobs SELECT randomblob(500) FROM n"));
  std::string journal = file_bytes(file.native() + "-journal").value_or("");
  EXPECT_TRUE(db.exec("ROLLBACK"));
  return journal;
}

// The first column of the first row of `sql` on the database `file`, as
// text; none when the query fails or finds no row.
inline std::optional<std::string> query_text(const std::filesystem::path& file, std::string_view sql) {
  auto db = open_database(file);
  auto statement = db.prepare(sql);
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return std::string(statement->column_text(0));
}

// Overwrites the root page of the table or index `name` in the database
// `file` with bytes that are no page at all, once everything written so far
// has reached the file: `db` is a connection of the test's own to it.
inline void overwrite_root_page(store::sqlite::Connection& db, const std::filesystem::path& file,
                                const std::string& name) {
  const auto scalar = [&db](const std::string& sql) -> std::int64_t {
    auto statement = db.prepare(sql);
    if (!statement) return -1;
    auto row = statement->step();
    if (!row || !*row) return -1;
    return statement->column_int64(0);
  };
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::int64_t page_size = scalar("PRAGMA page_size");
  const std::int64_t root = scalar("SELECT rootpage FROM sqlite_schema WHERE name='" + name + "'");
  ASSERT_GT(page_size, 0);
  ASSERT_GT(root, 1) << name;
  overwrite(file, static_cast<std::uintmax_t>((root - 1) * page_size), garbage(static_cast<std::size_t>(page_size)));
}

}  // namespace calderix::testing

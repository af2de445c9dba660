// What the benchmarks measure the store against: the same disk's raw rate of
// one durable single-row insert per transaction, straight through SQLite,
// with the store's settings (WAL journal, synchronous=FULL, foreign keys).
// Also the latency figures the benchmarks print.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace calderix::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// One durable single-row insert per transaction, on a database of its own.
class RawInserts {
 public:
  explicit RawInserts(const std::filesystem::path& file) {
    check(sqlite3_open(file.c_str(), &db_), db_, "open");
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                            "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL) STRICT;",
                       nullptr, nullptr, nullptr),
          db_, "setup");
    check(sqlite3_prepare_v2(db_, "INSERT INTO t(v) VALUES(?1)", -1, &insert_, nullptr), db_, "prepare");
  }
  ~RawInserts() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  RawInserts(const RawInserts&) = delete;
  RawInserts& operator=(const RawInserts&) = delete;

  // Seconds taken by `count` transactions.
  double run(int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db_, "begin");
      sqlite3_bind_text(insert_, 1, "0123456789abcdef0123456789abcdef0123", -1, SQLITE_STATIC);
      check(sqlite3_step(insert_), db_, "insert");
      sqlite3_reset(insert_);
      check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    }
    return seconds_since(start);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

struct Percentiles {
  double median_us;
  double p99_us;
};

// Samples in seconds; the figures in microseconds.
inline Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.5) * 1e6, at(0.99) * 1e6};
}

}  // namespace calderix::bench

// The store links the pinned SQLite amalgamation, never the system library,
// and SQLite's own log reaches the daemon's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/uuid.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

TEST(SqliteLibrary, IsThePinnedAmalgamationBuiltForTheDaemon) {
  EXPECT_GE(store::sqlite::library_version_number(), store::minimum_sqlite_version_number);
  EXPECT_EQ(store::sqlite::library_version(), "3.54.1");
  // The library's source id matches the header the store was compiled with.
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
  EXPECT_EQ(sqlite3_threadsafe(), 2);
  EXPECT_TRUE(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"));
  EXPECT_TRUE(sqlite3_compileoption_used("DQS=0"));
  EXPECT_TRUE(sqlite3_compileoption_used("OMIT_DEPRECATED"));
  EXPECT_TRUE(sqlite3_compileoption_used("OMIT_SHARED_CACHE"));
}

// What SQLite reports is seen at its weight: damage, failing files and
// misuse as errors, its warnings about the files as warnings, its recoveries
// as notes; the errors of statements that the store returns and reports
// itself, and the planner's notes, not at all.
TEST(SqliteLibrary, ItsOwnReportsReachTheLogAtTheirWeight) {
  struct Case {
    int code;
    const char* line;  // the start of the line, or null for none
  };
  const std::vector<Case> cases = {
      {SQLITE_CORRUPT, "ERROR calderixd::sqlite: SQLite reports sqlite_code=11 "},
      {SQLITE_NOTADB, "ERROR calderixd::sqlite: SQLite reports sqlite_code=26 "},
      {SQLITE_IOERR_FSYNC, "ERROR calderixd::sqlite: SQLite reports sqlite_code=1034 "},
      {SQLITE_FULL, "ERROR calderixd::sqlite: SQLite reports sqlite_code=13 "},
      {SQLITE_CANTOPEN, "ERROR calderixd::sqlite: SQLite reports sqlite_code=14 "},
      {SQLITE_READONLY_RECOVERY, "ERROR calderixd::sqlite: SQLite reports sqlite_code=264 "},
      {SQLITE_MISUSE, "ERROR calderixd::sqlite: SQLite reports sqlite_code=21 "},
      {SQLITE_WARNING, " WARN calderixd::sqlite: SQLite reports sqlite_code=28 "},
      {SQLITE_NOTICE_RECOVER_WAL, " INFO calderixd::sqlite: SQLite reports sqlite_code=283 "},
      {SQLITE_NOTICE_RECOVER_ROLLBACK, " INFO calderixd::sqlite: SQLite reports sqlite_code=539 "},
      {SQLITE_WARNING_AUTOINDEX, nullptr},
      {SQLITE_CONSTRAINT_UNIQUE, nullptr},
      {SQLITE_BUSY, nullptr},
      {SQLITE_LOCKED, nullptr},
      {SQLITE_SCHEMA, nullptr},
      {SQLITE_ERROR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string text = "report " + platform::Uuid::random_v4().to_string();
    LogCapture log("calderixd::sqlite");
    sqlite3_log(c.code, "%s", text.c_str());
    if (c.line) {
      EXPECT_EQ(log.count(std::string(c.line) + "sqlite_message=\"" + text + "\"\n"), 1);
    }
    EXPECT_EQ(log.lines().size(), c.line ? 1U : 0U);
  }
}

// A fault met again and again (every pass of a loop over a damaged page)
// is said once, not once per pass; another fault is said at once.
TEST(SqliteLibrary, ARepeatedReportIsSaidOnce) {
  const std::string text = "report " + platform::Uuid::random_v4().to_string();
  LogCapture log("calderixd::sqlite");
  for (int n = 0; n < 3; ++n) sqlite3_log(SQLITE_CORRUPT, "%s", text.c_str());
  sqlite3_log(SQLITE_IOERR_READ, "%s", text.c_str());
  sqlite3_log(SQLITE_CORRUPT, "%s", (text + " elsewhere").c_str());
  EXPECT_EQ(log.count(text), 3);
  EXPECT_EQ(log.count("sqlite_code=11 sqlite_message=\"" + text + "\"\n"), 1);
}

// The store's ordinary refusals, which it reports as its own errors, put
// nothing of SQLite's in the log: a schema it does not know, a constraint.
TEST(SqliteLibrary, TheStoresOrdinaryRefusalsLogNothingOfSqlites) {
  TempDir dir;
  auto opened = store::Database::open(dir.path() / "state");
  ASSERT_TRUE(opened) << opened.error().message();
  auto& c = opened->connection();
  LogCapture log("calderixd::sqlite");
  EXPECT_FALSE(c.prepare("SELECT version FROM no_such_table"));
  EXPECT_FALSE(c.exec("INSERT INTO schema_migrations SELECT * FROM schema_migrations WHERE version=1"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace calderix::testing

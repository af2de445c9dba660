// The store links the pinned SQLite amalgamation, never the system library.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/database.hpp"
#include "store/sqlite.hpp"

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

}  // namespace
}  // namespace calderix::testing

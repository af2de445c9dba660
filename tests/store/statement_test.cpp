// The statements the store keeps for the life of its connection: used again
// as they are for new values, and their columns found by name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "store/fixture.hpp"
#include "store/records.hpp"

namespace calderix::testing {
namespace {

class CachedStatements : public StoreTest {
 public:
  // How often SQLite prepared the cached statement of `sql` again.
  int reprepared(const std::string& sql) {
    auto stmt = db->connection().prepare(sql);
    EXPECT_TRUE(stmt);
    return stmt ? sqlite3_stmt_status(stmt->handle(), SQLITE_STMTSTATUS_REPREPARE, 0) : -1;
  }
};

TEST_F(CachedStatements, AreNotPreparedAgainForNewValues) {
  // A point read of the joined Workspace rows and a page with a bound LIMIT
  // are both statements whose plan SQLite would otherwise tie to the values
  // bound, preparing them again at every use.
  const auto project = create_project();
  std::vector<core::WorkspaceId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(add_workspace(project));
  for (int round = 0; round < 2; ++round) {
    for (const auto& id : ids) {
      auto read = ok<service::Reply::Workspace>(service::Command::GetWorkspace{id});
      EXPECT_EQ(read.workspace->spec.id, id);
    }
  }
  EXPECT_EQ(reprepared(std::string(store::records::workspace_query) + " WHERE w.id=?1"), 0);

  const std::string page = "SELECT id FROM workspaces ORDER BY id LIMIT ?1";
  for (std::int64_t limit : {1, 0, 3, 1, 2}) {
    auto stmt = db->connection().prepare(page);
    ASSERT_TRUE(stmt && stmt->bind_all(limit));
    std::int64_t rows = 0;
    for (auto row = stmt->step(); row && *row; row = stmt->step()) ++rows;
    EXPECT_EQ(rows, limit);
  }
  EXPECT_EQ(reprepared(page), 0);
}

TEST_F(CachedStatements, FindColumnsByNameInAnyOrder) {
  struct Case {
    std::string sql;
    std::vector<std::pair<std::string, int>> lookups;  // name, expected index
  };
  const std::vector<Case> cases = {
      {"SELECT 1 AS a, 2 AS b, 3 AS c", {{"a", 0}, {"b", 1}, {"c", 2}, {"a", 0}, {"c", 2}, {"b", 1}, {"d", -1}}},
      // Of two columns of the same name, the first, wherever the last lookup
      // ended.
      {"SELECT 1 AS a, 2 AS b, 3 AS a, 4 AS c", {{"b", 1}, {"a", 0}, {"c", 3}, {"a", 0}, {"b", 1}, {"a", 0}}},
      {"SELECT 1 AS only", {{"only", 0}, {"only", 0}, {"", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Twice: the second use is the cached statement handed out again.
    for (int use = 0; use < 2; ++use) {
      auto stmt = db->connection().prepare(c.sql);
      ASSERT_TRUE(stmt);
      auto row = stmt->step();
      ASSERT_TRUE(row && *row);
      for (const auto& [name, index] : c.lookups) EXPECT_EQ(stmt->column_index(name), index) << name;
    }
  }
}

}  // namespace
}  // namespace calderix::testing

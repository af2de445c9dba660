// A node killed while it served, whose write-ahead log or database file is
// then damaged, the way a failing disk or a stray write leaves them. The
// next start says what SQLite recovered and what it left out, and serves
// what it recovered; a database file that is no longer one stops the start
// as the damage it is.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "support/file_damage.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;

constexpr int project_count = 40;

class KilledNode : public ::testing::Test {
 protected:
  fs::path database(const ServedNode& node) const { return node.state() / "state.sqlite3"; }
  fs::path wal(const ServedNode& node) const { return node.state() / "state.sqlite3-wal"; }

  // Creates Projects through the API; answers their identifiers.
  std::vector<std::string> create_projects(const ServedNode& node, const std::string& prefix) {
    std::vector<std::string> ids;
    for (int n = 0; n < project_count; ++n) {
      const auto created = node.mutate("POST", "/v1/projects", project_body(prefix + std::to_string(n)));
      EXPECT_EQ(created.status, 201) << created.describe();
      ids.push_back(id_of(created, "project_id"));
    }
    return ids;
  }

  // Serves and stops in order (the schema reaches the database file), then
  // serves `rounds` batches of Projects, stopping in order between them and
  // killed after the last: the log holds the last batch and nothing else.
  std::vector<std::string> served_then_killed(ServedNode& node, int rounds) {
    std::vector<std::string> ids;
    for (int round = 0; round <= rounds; ++round) {
      std::string why;
      EXPECT_TRUE(node.start(&why)) << why;
      if (round > 0) {
        const auto created = create_projects(node, "p" + std::to_string(round) + "-");
        ids.insert(ids.end(), created.begin(), created.end());
      }
      if (round == rounds) break;
      node.child()->signal(SIGTERM);
      EXPECT_EQ(node.child()->wait(), 0) << node.child()->describe();
    }
    node.kill();
    return ids;
  }

  int still_there(const ServedNode& node, const std::vector<std::string>& ids) const {
    int found = 0;
    for (const auto& id : ids) found += node.get("/v1/projects/" + id).status == 200 ? 1 : 0;
    return found;
  }

  TempDir tmp;
  IncusStandin incus;
};

// SQLite's count in its report of a recovered log, or none without one.
std::optional<std::uint32_t> recovered_frames(const std::string& out, const fs::path& wal) {
  std::smatch match;
  if (!std::regex_search(out, match, wal_recovered_notice(wal))) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(match[1]));
}

// Each way the log can be damaged after the kill, and the kill alone: the
// start says once how many frames of committed transactions SQLite did not
// apply, and serves the Projects it did.
TEST_F(KilledNode, ADamagedLogIsNamedWithWhatItLost) {
  enum class Said { Nothing, Damaged, DamagedHeader };
  struct Case {
    std::string name;
    std::function<void(const fs::path& wal, std::uintmax_t size)> damage;
    Said said;
  };
  const std::vector<Case> cases = {
      {"left as it was", [](const fs::path&, std::uintmax_t) {}, Said::Nothing},
      {"4 KiB of garbage in its middle",
       [](const fs::path& wal, std::uintmax_t size) { overwrite(wal, size / 2, garbage(4096)); }, Said::Damaged},
      {"cut to half its length", [](const fs::path& wal, std::uintmax_t size) { fs::resize_file(wal, size / 2); },
       Said::Damaged},
      {"garbage in its header",
       [](const fs::path& wal, std::uintmax_t) { overwrite(wal, 0, garbage(wal_header_size)); }, Said::DamagedHeader},
      {"text in its place",
       [](const fs::path& wal, std::uintmax_t) {
         std::ofstream(wal, std::ios::binary | std::ios::trunc) << "these are notes, not a log\n";
       },
       Said::DamagedHeader},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedNode node(tmp.path() / std::to_string(run++), incus);
    const std::vector<std::string> ids = served_then_killed(node, 1);
    const std::uintmax_t size = fs::file_size(wal(node));
    ASSERT_EQ((size - wal_header_size) % wal_frame_size, 0U) << "the log ends in a frame cut short";
    const auto frames = static_cast<std::uint32_t>((size - wal_header_size) / wal_frame_size);
    c.damage(wal(node), size);
    const std::uintmax_t bytes = fs::file_size(wal(node));

    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    const std::string out = node.child()->out();
    const std::optional<std::uint32_t> recovered = recovered_frames(out, wal(node));
    const int found = still_there(node, ids);
    switch (c.said) {
      case Said::Nothing:
        EXPECT_EQ(recovered, frames) << out;
        EXPECT_EQ(found, project_count);
        break;
      case Said::Damaged:
        ASSERT_TRUE(recovered) << out;
        EXPECT_EQ(lines_with(out,
                             " WARN calderixd::store: the write-ahead log is damaged; committed changes in it "
                             "were not applied path=" +
                                 wal(node).string() + " frames_applied=" + std::to_string(*recovered) +
                                 " frames_not_applied=" + std::to_string(frames - *recovered) + "\n"),
                  1)
            << out;
        EXPECT_LT(found, project_count);
        break;
      case Said::DamagedHeader:
        EXPECT_FALSE(recovered) << out;
        EXPECT_EQ(lines_with(out,
                             " WARN calderixd::store: the write-ahead log's header is damaged; none of it was "
                             "applied path=" +
                                 wal(node).string() + " bytes=" + std::to_string(bytes) +
                                 " frames_not_applied=" + std::to_string(frames) + "\n"),
                  1)
            << out;
        EXPECT_EQ(found, 0);
        break;
    }
    EXPECT_EQ(lines_with(out, " WARN calderixd::store"), c.said == Said::Nothing ? 0 : 1) << out;
    EXPECT_EQ(lines_with(out, " ERROR "), 0) << out;
  }
}

// The database file overwritten with zeros after the kill: with the log
// beside it, SQLite finds the first page in the log and the rest damaged;
// without it, no database at all. Both are damage, in SQLite's words, and
// SQLite's own report of it is in the log before the start stops.
TEST_F(KilledNode, AZeroedDatabaseIsDamageWithOrWithoutTheLog) {
  struct Case {
    std::string name;
    bool log_kept;
    std::string sqlite_says;
  };
  const std::vector<Case> cases = {
      {"beside the log", true, "sqlite error 11: database disk image is malformed"},
      {"without the log", false, "sqlite error 26: file is not a database"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedNode node(tmp.path() / std::to_string(run++), incus);
    served_then_killed(node, 2);
    overwrite(database(node), 0, std::string(fs::file_size(database(node)), '\0'));
    if (!c.log_kept) {
      fs::remove(wal(node));
      fs::remove(node.state() / "state.sqlite3-shm");
    }
    EXPECT_FALSE(node.start());
    EXPECT_EQ(node.child()->wait(), 1);
    const std::string out = node.child()->out();
    EXPECT_EQ(lines_with(out,
                         "ERROR calderixd: daemon stopped; see dependency and daemon setup guide "
                         "code=node_initialization_failed store_error=corrupt path=" +
                             database(node).string() + " error=\"corrupt: database: " + c.sqlite_says + "\"\n"),
              1)
        << out;
    EXPECT_GE(lines_with(out, "ERROR calderixd::sqlite: SQLite reports sqlite_code=" +
                                  std::string(c.log_kept ? "11 " : "26 ")),
              1)
        << out;
  }
}

}  // namespace
}  // namespace calderix::testing

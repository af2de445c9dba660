// The write-ahead log as a run that ended without closing the database
// leaves it, and what the next open makes of it: SQLite recovers what it
// can and the store says what it could not, in a damaged log and beside a
// damaged database file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/fixture.hpp"
#include "support/file_damage.hpp"
#include "support/log_capture.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using service::RepositoryError;

constexpr int project_count = 40;

void replace(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// SQLite's count in its report of a recovered log, or none without one.
std::optional<std::uint32_t> recovered_frames(const LogCapture& log, const fs::path& wal) {
  const std::regex notice = wal_recovered_notice(wal);
  std::optional<std::uint32_t> found;
  for (const auto& line : log.lines()) {
    std::smatch match;
    if (std::regex_search(line, match, notice)) {
      EXPECT_FALSE(found) << "recovered twice";
      found = static_cast<std::uint32_t>(std::stoul(match[1]));
    }
  }
  return found;
}

class LogLeftByACrash : public StoreTest {
 protected:
  fs::path crashed() const { return dir.path() / "crashed"; }
  fs::path crashed_file(const std::string& suffix) const { return crashed() / ("state.sqlite3" + suffix); }

  // Projects committed one by one into a log of their own: everything
  // before them is in the database file.
  void commit_projects() {
    ASSERT_TRUE(db->connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    for (int n = 0; n < project_count; ++n) create_project();
  }

  // The state files as a run killed now leaves them: the database, the log
  // and its shared-memory index, while the database is still open.
  void copy_as_crashed() {
    fs::remove_all(crashed());
    fs::create_directory(crashed());
    fs::permissions(crashed(), fs::perms::owner_all);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(fs::copy_file(dir.path() / "state" / ("state.sqlite3" + std::string(suffix)), crashed_file(suffix)));
      fs::permissions(crashed_file(suffix), fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  // Frames in the crashed log; each of them belongs to a commit.
  std::uint32_t committed_frames() const {
    const auto size = fs::file_size(crashed_file("-wal"));
    EXPECT_EQ((size - wal_header_size) % wal_frame_size, 0U) << "a frame cut short";
    return static_cast<std::uint32_t>((size - wal_header_size) / wal_frame_size);
  }

  std::int64_t projects_in(store::Database& opened) {
    auto count = opened.connection().prepare("SELECT count(*) FROM projects");
    EXPECT_TRUE(count && count->step().value_or(false));
    return count ? count->column_int64(0) : -1;
  }
};

// Each way a log can be damaged, and the ordinary crash beside them: a
// start says once how many frames of committed transactions SQLite left
// out, and goes on with what it recovered.
TEST_F(LogLeftByACrash, AStartSaysHowMuchOfADamagedLogWasNotApplied) {
  commit_projects();
  copy_as_crashed();
  const std::uint32_t frames = committed_frames();
  ASSERT_GT(frames, static_cast<std::uint32_t>(project_count));
  const std::uintmax_t size = fs::file_size(crashed_file("-wal"));
  const std::string text = "these are notes, not a log\n";

  enum class Said { Nothing, Damaged, DamagedHeader, DamagedHeaderUncounted };
  struct Case {
    std::string name;
    std::function<void()> damage;
    Said said;
  };
  const std::vector<Case> cases = {
      {"left as it was", [] {}, Said::Nothing},
      {"4 KiB of garbage in its middle", [&] { overwrite(crashed_file("-wal"), size / 2, garbage(4096)); },
       Said::Damaged},
      {"garbage in its middle, its index gone",
       [&] {
         overwrite(crashed_file("-wal"), size / 2, garbage(4096));
         fs::remove(crashed_file("-shm"));
       },
       Said::Damaged},
      {"cut to half its length", [&] { fs::resize_file(crashed_file("-wal"), size / 2); }, Said::Damaged},
      {"garbage in its header", [&] { overwrite(crashed_file("-wal"), 0, garbage(wal_header_size)); },
       Said::DamagedHeader},
      {"text in its place", [&] { replace(crashed_file("-wal"), text); }, Said::DamagedHeader},
      {"garbage in its header, its index gone",
       [&] {
         overwrite(crashed_file("-wal"), 0, garbage(wal_header_size));
         fs::remove(crashed_file("-shm"));
       },
       Said::DamagedHeaderUncounted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_as_crashed();
    c.damage();
    const fs::path wal = crashed_file("-wal");
    const std::uintmax_t bytes = fs::file_size(wal);
    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    const std::int64_t projects = projects_in(*opened);
    const std::optional<std::uint32_t> recovered = recovered_frames(log, wal);

    const std::string damaged =
        " WARN calderixd::store: the write-ahead log is damaged; committed changes in it "
        "were not applied path=" +
        wal.string();
    const std::string damaged_header =
        " WARN calderixd::store: the write-ahead log's header is damaged; none of it was applied path=" + wal.string() +
        " bytes=" + std::to_string(bytes);
    switch (c.said) {
      case Said::Nothing:
        EXPECT_EQ(log.count(" WARN "), 0);
        EXPECT_EQ(recovered, frames);
        EXPECT_EQ(projects, project_count);
        break;
      case Said::Damaged:
        ASSERT_TRUE(recovered);
        EXPECT_LT(*recovered, frames);
        EXPECT_EQ(log.count(damaged + " frames_applied=" + std::to_string(*recovered) +
                            " frames_not_applied=" + std::to_string(frames - *recovered) + "\n"),
                  1);
        EXPECT_GT(projects, 0);
        EXPECT_LT(projects, project_count);
        break;
      case Said::DamagedHeader:
      case Said::DamagedHeaderUncounted:
        EXPECT_FALSE(recovered);
        EXPECT_EQ(log.count(damaged_header + (c.said == Said::DamagedHeader
                                                  ? " frames_not_applied=" + std::to_string(frames) + "\n"
                                                  : std::string("\n"))),
                  1);
        EXPECT_EQ(projects, 0);
        break;
    }
    EXPECT_EQ(log.count(" WARN "), c.said == Said::Nothing ? 0 : 1);
  }
}

// A transaction that the end of the run cut off was never accepted: its
// frames in the log are no loss to report.
TEST_F(LogLeftByACrash, AnUncommittedTransactionIsNoLoss) {
  commit_projects();
  const auto committed_size = fs::file_size(dir.path() / "state" / "state.sqlite3-wal");
  // A transaction larger than the page cache spills its pages into the log
  // before it commits.
  auto& c = db->connection();
  ASSERT_TRUE(c.exec("PRAGMA cache_size=2"));
  ASSERT_TRUE(c.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(c.exec("CREATE TABLE filler(bytes BLOB)"));
  ASSERT_TRUE(
      c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<64) "
             "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  copy_as_crashed();
  ASSERT_TRUE(c.exec("ROLLBACK"));
  ASSERT_GT(fs::file_size(crashed_file("-wal")), committed_size + 8 * wal_frame_size) << "nothing spilled";

  LogCapture log("calderixd::");
  auto opened = store::Database::open(crashed());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(recovered_frames(log, crashed_file("-wal")), (committed_size - wal_header_size) / wal_frame_size);
  EXPECT_EQ(log.count(" WARN "), 0);
  EXPECT_EQ(projects_in(*opened), project_count);
}

// A database file overwritten with zeros is damage, whether or not a log
// beside it still holds its first page: never a schema of another kind.
TEST_F(LogLeftByACrash, AZeroedDatabaseIsCorruptWithOrWithoutALog) {
  commit_projects();
  struct Case {
    std::string name;
    bool log_kept;
    std::string sqlite_says;
  };
  const std::vector<Case> cases = {
      {"beside the log", true, "database disk image is malformed"},
      {"without a log", false, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_as_crashed();
    overwrite(crashed_file(""), 0, std::string(fs::file_size(crashed_file("")), '\0'));
    if (!c.log_kept) {
      fs::remove(crashed_file("-wal"));
      fs::remove(crashed_file("-shm"));
    }
    std::optional<platform::files::PathFault> told;
    store::OpenOptions options;
    options.failed_on = [&told](const platform::files::PathFault& fault) { told = fault; };
    auto opened = store::Database::open(crashed(), options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), RepositoryError::corrupt("database"));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->path, crashed_file(""));
    EXPECT_NE(told->error.find(c.sqlite_says), std::string::npos) << told->error;
  }
}

}  // namespace
}  // namespace calderix::testing

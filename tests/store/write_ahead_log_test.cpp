// The write-ahead log as a run that ended without closing the database
// leaves it, and what the next open makes of it: SQLite recovers what it
// can and the store says what it could not and keeps a copy of the log
// once, in a damaged log and beside a damaged database file, after which
// the log starts afresh; a log beside an emptied database or beside another
// database, or an index that does not fit the log, is refused before SQLite
// touches either, no log a crash can leave is, and an open refused after
// SQLite read the log leaves the database and the log as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "store/fixture.hpp"
#include "store/node_records.hpp"
#include "store/sqlite_process.hpp"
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

// The salts of a log's header and of an index's header.
std::string log_salts(const std::string& wal) { return wal.substr(16, 8); }
std::string index_salts(const std::string& shm) { return shm.substr(32, 8); }

// A copy the store kept: a private file named for the file it copies and
// the start, with that file's bytes as they were before the open.
void expect_kept(const fs::path& kept, const fs::path& of, const FileState& before) {
  SCOPED_TRACE(kept.string());
  EXPECT_TRUE(std::regex_match(kept.filename().string(),
                               std::regex(of.filename().string() + R"(\.kept-\d{8}T\d{6}Z(-\d+)?)")));
  EXPECT_EQ(kept.parent_path(), of.parent_path());
  EXPECT_EQ(file_state(kept).sha256, before.sha256);
  struct stat st {};
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// The index's copy beside the log's.
fs::path index_copy(const fs::path& kept) {
  std::string name = kept.filename().string();
  name.replace(name.find("-wal."), 5, "-shm.");
  return kept.parent_path() / name;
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

  // The state files as copy_as_crashed leaves them, with 4 KiB of garbage
  // over the middle of the log: SQLite applies the commits before it and
  // leaves out those after.
  void copy_as_crashed_with_a_damaged_log() {
    ASSERT_NO_FATAL_FAILURE(copy_as_crashed());
    const fs::path wal = crashed_file("-wal");
    overwrite(wal, fs::file_size(wal) / 2, garbage(4096));
  }

  // Frames in the crashed log; each of them belongs to a commit.
  std::uint32_t committed_frames() const {
    const auto size = fs::file_size(crashed_file("-wal"));
    EXPECT_EQ((size - wal_header_size) % wal_frame_size, 0U) << "a frame cut short";
    return static_cast<std::uint32_t>((size - wal_header_size) / wal_frame_size);
  }

  // The copies of the log and its index that opens kept in the crashed
  // directory, by name.
  std::vector<fs::path> kept_copies() const {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(crashed())) {
      if (entry.path().filename().string().find(".kept-") != std::string::npos) kept.push_back(entry.path());
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  // The bytes of the source database's log now, to be put in place later.
  std::string saved(const std::string& suffix) const {
    return *file_bytes(dir.path() / "state" / ("state.sqlite3" + suffix));
  }

  // Rows that only a node with its settings file holds (a Project and a
  // managed Service), committed on the source database.
  void commit_node_rows() {
    const std::string project = "'0123abcd-ef45-6789-abcd-ef0123456789'";
    ASSERT_TRUE(db->connection().exec(
        "INSERT INTO projects VALUES(" + project +
        ",'p',NULL,1000,1000);"
        "INSERT INTO managed_services(id,project_id,name,kind,config_json,credentials_json,runtime_json,"
        "desired_state,observed_state,generation,created_ms,updated_ms) "
        "VALUES('55555555-ef45-6789-abcd-ef0123456789'," +
        project + ",'db','redis','{}','{}','{}','Deleted','Deleted',2,1000,2000);"));
  }

  // Begins a transaction larger than the page cache on the open database:
  // SQLite spills its pages into the log before it commits, where it may.
  void begin_a_large_transaction() {
    auto& c = db->connection();
    ASSERT_TRUE(c.exec("PRAGMA cache_size=2"));
    ASSERT_TRUE(c.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(c.exec("CREATE TABLE filler(bytes BLOB)"));
    ASSERT_TRUE(
        c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<64) "
               "INSERT INTO filler SELECT randomblob(3000) FROM n"));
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
    const FileState wal_before = file_state(wal);
    const FileState shm_before = file_state(crashed_file("-shm"));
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
    // What SQLite left out is kept, log and index, as they were.
    const std::optional<std::string> named = log.last_field(" WARN ", "kept");
    if (c.said == Said::Nothing) {
      EXPECT_TRUE(kept_copies().empty());
    } else {
      ASSERT_TRUE(named);
      std::vector<fs::path> expected{*named};
      if (shm_before.sha256) expected.insert(expected.begin(), index_copy(*named));
      EXPECT_EQ(kept_copies(), expected);
      expect_kept(*named, wal, wal_before);
      if (shm_before.sha256) expect_kept(index_copy(*named), crashed_file("-shm"), shm_before);
    }
    const std::string kept_field = named ? " kept=" + *named : std::string();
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
                            " frames_not_applied=" + std::to_string(frames - *recovered) + kept_field + "\n"),
                  1);
        EXPECT_GT(projects, 0);
        EXPECT_LT(projects, project_count);
        break;
      case Said::DamagedHeader:
      case Said::DamagedHeaderUncounted:
        EXPECT_FALSE(recovered);
        EXPECT_EQ(log.count(damaged_header +
                            (c.said == Said::DamagedHeader ? " frames_not_applied=" + std::to_string(frames) : "") +
                            kept_field + "\n"),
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
  ASSERT_NO_FATAL_FAILURE(begin_a_large_transaction());
  copy_as_crashed();
  ASSERT_TRUE(db->connection().exec("ROLLBACK"));
  ASSERT_GT(fs::file_size(crashed_file("-wal")), committed_size + 8 * wal_frame_size) << "nothing spilled";

  LogCapture log("calderixd::");
  auto opened = store::Database::open(crashed());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(recovered_frames(log, crashed_file("-wal")), (committed_size - wal_header_size) / wal_frame_size);
  EXPECT_EQ(log.count(" WARN "), 0);
  EXPECT_EQ(projects_in(*opened), project_count);
}

// The run ended between the header of a commit frame and its page, written
// over the bytes of an earlier log, and before the index counted the
// commit: the transaction was never acknowledged, SQLite applies what came
// before it, and nothing is lost.
TEST_F(LogLeftByACrash, ACommitFrameTornByTheEndOfTheRunIsNoLoss) {
  commit_projects();
  const std::string index_before = saved("-shm");
  create_project();
  copy_as_crashed();
  replace(crashed_file("-shm"), index_before);
  const std::uint32_t frames = committed_frames();
  overwrite(crashed_file("-wal"), wal_header_size + (frames - 1) * wal_frame_size + 24, garbage(4096));

  LogCapture log("calderixd::");
  auto opened = store::Database::open(crashed());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(log.count(" WARN "), 0);
  EXPECT_TRUE(kept_copies().empty());
  EXPECT_EQ(projects_in(*opened), project_count);
}

// A log cut in the middle of a frame, its index gone with it, has the
// shape a run killed while it appended a transaction leaves: nothing tells
// how many committed frames the cut took, so the start serves on the whole
// transactions before it, with no WARN and no copy.
TEST_F(LogLeftByACrash, ALogCutShortWithoutItsIndexLooksLikeAKilledAppend) {
  commit_projects();
  copy_as_crashed();
  const std::uint32_t frames = committed_frames();
  fs::remove(crashed_file("-shm"));
  fs::resize_file(crashed_file("-wal"), wal_header_size + (frames / 2) * wal_frame_size + wal_frame_size / 2);

  LogCapture log("calderixd::");
  auto opened = store::Database::open(crashed());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(log.count(" WARN "), 0);
  EXPECT_TRUE(kept_copies().empty());
  const std::int64_t served = projects_in(*opened);
  EXPECT_GT(served, 0);
  EXPECT_LT(served, project_count);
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


// Where SQLite leaves nothing out that the database file does not hold, a
// damaged header or a log another one is about to replace loses nothing:
// no word, no copy, and every Project.
TEST_F(LogLeftByACrash, ALogThatLosesNothingIsNeitherToldNorKept) {
  struct Case {
    std::string name;
    // A full checkpoint resets the index for the next log before it
    // truncates this one: a crash between the two leaves both.
    bool restarted;
    bool header_damaged;
  };
  const std::vector<Case> cases = {
      {"every frame copied back, its header damaged", false, true},
      {"restarted after a full checkpoint, the old log still there", true, false},
      {"restarted after a full checkpoint, the old log's header damaged", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit_projects();
    const std::string old_log = saved("-wal");
    ASSERT_TRUE(db->connection().exec(c.restarted ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)"));
    copy_as_crashed();
    if (c.restarted) replace(crashed_file("-wal"), old_log);
    if (c.header_damaged) overwrite(crashed_file("-wal"), 0, garbage(wal_header_size));
    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(log.count(" WARN "), 0);
    EXPECT_TRUE(kept_copies().empty());
    EXPECT_GE(projects_in(*opened), project_count);
  }
}

// The kept copy is the log as the crashed run left it after the store has
// committed over the frames SQLite left out. The same log found again (the
// same crash and damage put back) is named, not kept again; another
// damaged log is kept beside it.
TEST_F(LogLeftByACrash, TheKeptLogOutlivesTheCommitsAfterIt) {
  commit_projects();
  copy_as_crashed();
  const fs::path wal = crashed_file("-wal");
  const std::size_t size = static_cast<std::size_t>(fs::file_size(wal));
  // The same crash with the damage elsewhere: another log.
  std::string elsewhere = *file_bytes(wal);
  elsewhere.replace(size / 3, 4096, garbage(4096));
  overwrite(wal, size / 2, garbage(4096));
  // The crashed files, to be put back as the same crash and damage would
  // leave them again.
  std::vector<std::string> crashed_bytes;
  for (const char* suffix : {"", "-wal", "-shm"}) crashed_bytes.push_back(*file_bytes(crashed_file(suffix)));
  const FileState before = file_state(wal);

  std::vector<std::string> named;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    int file = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      replace(crashed_file(suffix), start == 2 && file == 1 ? elsewhere : crashed_bytes[file]);
      ++file;
      fs::permissions(crashed_file(suffix), fs::perms::owner_read | fs::perms::owner_write);
    }
    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    const auto kept = log.last_field(" WARN ", "kept");
    ASSERT_TRUE(kept);
    named.push_back(*kept);
    // The store's own commits write over the frames left out.
    db.emplace(std::move(*opened));
    for (int n = 0; n < project_count; ++n) create_project();
    EXPECT_NE(file_state(wal).sha256, before.sha256);
    db.reset();
  }
  ASSERT_EQ(named.size(), 3U);
  EXPECT_EQ(named[1], named[0]);
  EXPECT_NE(named[2], named[0]);
  expect_kept(named[0], wal, before);
  EXPECT_EQ(file_bytes(named[2]), elsewhere);
  EXPECT_EQ(kept_copies(), (std::vector<fs::path>{index_copy(named[0]), index_copy(named[2]), named[0], named[2]}));
}

// A start refused after it kept a damaged log leaves the log as it was:
// the next start finds bytes it kept already and names that copy instead
// of keeping another. The one refused before SQLite read the log, and the
// one refused after it.
TEST_F(LogLeftByACrash, ALogKeptByARefusedStartIsNamedNotKeptAgain) {
  commit_node_rows();
  commit_projects();
  store::OpenOptions old_library;
  old_library.library_version_number = store::minimum_sqlite_version_number - 1;
  store::OpenOptions uninitialised;
  uninitialised.require_uninitialized = true;
  struct Case {
    std::string name;
    store::OpenOptions refusing;
  };
  const std::vector<Case> cases = {
      {"an SQLite library below the floor", old_library},
      {"a node's rows, its settings file gone", uninitialised},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_as_crashed_with_a_damaged_log();
    const fs::path wal = crashed_file("-wal");
    const FileState before = file_state(wal);
    std::optional<std::string> first;
    {
      LogCapture log("calderixd::");
      auto refused = store::Database::open(crashed(), c.refusing);
      ASSERT_FALSE(refused);
      first = log.last_field(" WARN ", "kept");
      ASSERT_TRUE(first);
    }
    EXPECT_EQ(file_state(wal), before);

    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(log.count(" WARN calderixd::store: the write-ahead log is damaged; "), 1);
    EXPECT_EQ(log.last_field(" WARN ", "kept"), first);
    EXPECT_EQ(kept_copies(), (std::vector<fs::path>{index_copy(*first), *first}));
    expect_kept(*first, wal, before);
  }
}

// A start that kept a damaged log and is then refused (for what it read
// once the store was open) leaves the database and the log as it found
// them: the log starts afresh only when the start, accepted, asks for it.
// The next start finds the bytes it kept already.
TEST_F(LogLeftByACrash, TheKeptLogStartsAfreshOnlyOnceTheStartAsks) {
  commit_projects();
  copy_as_crashed_with_a_damaged_log();
  const fs::path wal = crashed_file("-wal");
  const FileState database_before = file_state(crashed_file(""));
  const FileState log_before = file_state(wal);
  std::optional<std::string> kept;
  {
    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    kept = log.last_field(" WARN ", "kept");
    ASSERT_TRUE(kept);
    EXPECT_GT(projects_in(*opened), 0);
    opened->close(store::CloseMode::KeepLog);
  }
  EXPECT_EQ(file_state(crashed_file("")), database_before);
  EXPECT_EQ(file_state(wal), log_before);

  LogCapture log("calderixd::");
  auto opened = store::Database::open(crashed());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(log.last_field(" WARN ", "kept"), kept);
  EXPECT_EQ(kept_copies(), (std::vector<fs::path>{index_copy(*kept), *kept}));
  EXPECT_EQ(file_state(wal), log_before);
  ASSERT_TRUE(opened->accept()) << "the checkpoint failed";
  EXPECT_EQ(fs::file_size(wal), 0U);
  EXPECT_NE(file_state(crashed_file("")), database_before);
  // Asked again, or by a start whose open kept nothing, it does nothing.
  ASSERT_TRUE(opened->accept());
  EXPECT_EQ(log.count(" WARN "), 1);
}

// A kept log that another process has come to hold by the time the start
// is accepted (an SQLite program that opened the database meanwhile) is
// that process's too, which may read it still: the start leaves it as it is
// and says so, and the next start names the copy kept already.
TEST_F(LogLeftByACrash, AKeptLogThatAnotherProcessHoldsByTheAcceptanceIsNotStartedAfresh) {
  commit_projects();
  copy_as_crashed_with_a_damaged_log();
  const fs::path wal = crashed_file("-wal");
  const FileState log_before = file_state(wal);
  std::optional<std::string> kept;
  {
    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    kept = log.last_field(" WARN ", "kept");
    ASSERT_TRUE(kept);
    SqliteProcess other(crashed_file(""));
    ASSERT_EQ(other.run("SELECT count(*) FROM projects"), std::to_string(projects_in(*opened)));
    ASSERT_TRUE(opened->accept());
    EXPECT_EQ(log.count(" WARN calderixd::store: the kept write-ahead log was not started afresh: another process "
                        "has the database open path=" +
                        wal.string()),
              1);
    EXPECT_EQ(file_state(wal), log_before);
    other.end();
    opened->close(store::CloseMode::KeepLog);
  }
  EXPECT_EQ(file_state(wal), log_before);

  LogCapture log("calderixd::");
  auto again = store::Database::open(crashed());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(log.last_field(" WARN ", "kept"), kept);
  EXPECT_EQ(kept_copies().size(), 2U);
}

// Once a start has kept a damaged log and is accepted, the log starts
// afresh: a run killed after it (with commits of its own) leaves nothing of
// the damaged frames for the next start to count, tell or keep again.
TEST_F(LogLeftByACrash, ARunKilledAfterTheKeepingStartLeavesNothingToTellAgain) {
  commit_projects();
  copy_as_crashed_with_a_damaged_log();
  const fs::path wal = crashed_file("-wal");
  std::int64_t recovered = 0;
  std::vector<std::string> killed;
  {
    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(log.count(" WARN "), 1);
    ASSERT_TRUE(opened->accept());
    db.emplace(std::move(*opened));
    recovered = projects_in(*db);
    for (int n = 0; n < 5; ++n) create_project();
    // Killed now: the files as they are while the database is open.
    for (const char* suffix : {"", "-wal", "-shm"}) killed.push_back(*file_bytes(crashed_file(suffix)));
    db.reset();
  }
  int file = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    replace(crashed_file(suffix), killed[file++]);
    fs::permissions(crashed_file(suffix), fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::vector<fs::path> kept = kept_copies();
  ASSERT_EQ(kept.size(), 2U);

  LogCapture log("calderixd::");
  auto opened = store::Database::open(crashed());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(log.count(" WARN "), 0);
  EXPECT_EQ(kept_copies(), kept);
  EXPECT_EQ(projects_in(*opened), recovered + 5);
}

// Until the start is accepted, SQLite writes nothing by itself that a
// start refused later could not take back: it copies nothing of the log
// into the database file, however long the log grows with the start's
// commits, and a transaction larger than the page cache that is rolled
// back leaves none of its pages in the log. Once the start is accepted, the
// next commit past the length SQLite checkpoints at copies the log again.
TEST_F(LogLeftByACrash, UntilTheStartIsAcceptedSqliteWritesNothingByItself) {
  ASSERT_TRUE(db->connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  copy_as_crashed();
  const FileState database_before = file_state(crashed_file(""));
  auto opened = store::Database::open(crashed());
  ASSERT_TRUE(opened) << opened.error().message();
  db.emplace(std::move(*opened));
  for (int n = 0; n < 600; ++n) create_project();
  ASSERT_GT(committed_frames(), 1000U);
  EXPECT_EQ(file_state(crashed_file("")), database_before);

  const FileState log_before = file_state(crashed_file("-wal"));
  ASSERT_NO_FATAL_FAILURE(begin_a_large_transaction());
  ASSERT_TRUE(db->connection().exec("ROLLBACK"));
  EXPECT_EQ(file_state(crashed_file("-wal")), log_before);
  EXPECT_EQ(file_state(crashed_file("")), database_before);

  ASSERT_TRUE(db->accept());
  EXPECT_EQ(file_state(crashed_file("")), database_before);
  create_project();
  EXPECT_NE(file_state(crashed_file("")), database_before);
}

// An open refused for what the database or its log holds, once SQLite has
// read the log, leaves both as it found them: a close that folded the log
// back would write another database's pages, or what damage left, into the
// database file and delete the log. An index the open made is removed
// again; one that was there stays.
TEST_F(LogLeftByACrash, ARefusedOpenLeavesTheDatabaseAndItsLogAsTheyWere) {
  commit_projects();
  commit_node_rows();
  const std::string stranger = unrelated_log(dir.path(), 4096);
  store::OpenOptions uninitialised;
  uninitialised.require_uninitialized = true;
  store::OpenOptions old_library;
  old_library.library_version_number = store::minimum_sqlite_version_number - 1;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    store::OpenOptions options;
    RepositoryError refused;
  };
  const std::vector<Case> cases = {
      {"a stranger's log of the database's page size, without its index",
       [&] {
         replace(crashed_file("-wal"), stranger);
         fs::remove(crashed_file("-shm"));
       },
       {},
       RepositoryError(RepositoryError::Kind::SchemaUnsupported)},
      {"the database file zeroed beside its log",
       [&] { overwrite(crashed_file(""), 0, std::string(fs::file_size(crashed_file("")), '\0')); },
       {},
       RepositoryError::corrupt("database")},
      {"a node's rows in the log, its settings file gone", [] {}, uninitialised,
       RepositoryError::invalid_request(store::initialized_database_label)},
      {"the same without the index", [&] { fs::remove(crashed_file("-shm")); }, uninitialised,
       RepositoryError::invalid_request(store::initialized_database_label)},
      {"an SQLite library below the floor", [] {}, old_library,
       RepositoryError(RepositoryError::Kind::SchemaUnsupported)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_as_crashed();
    c.arrange();
    const FileState database_before = file_state(crashed_file(""));
    const FileState log_before = file_state(crashed_file("-wal"));
    const bool index_before = fs::exists(crashed_file("-shm"));
    ASSERT_TRUE(log_before.sha256);
    auto opened = store::Database::open(crashed(), c.options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.refused);
    EXPECT_EQ(file_state(crashed_file("")), database_before);
    EXPECT_EQ(file_state(crashed_file("-wal")), log_before);
    EXPECT_EQ(fs::exists(crashed_file("-shm")), index_before);
    EXPECT_FALSE(fs::exists(crashed_file("-journal")));
    EXPECT_TRUE(kept_copies().empty());
  }
}

// A log beside a database file that is empty or missing belongs to a
// database that is gone, not to a new one: the open is refused naming the
// log, whether or not the node's other files show a database, and SQLite
// never gets to discard the log.
TEST_F(LogLeftByACrash, AnEmptiedDatabaseBesideItsLogIsRefusedUntouched) {
  commit_projects();
  for (const bool removed : {false, true}) {
    for (const bool require_existing : {false, true}) {
      SCOPED_TRACE(std::string(removed ? "removed" : "emptied") + (require_existing ? ", required" : ""));
      copy_as_crashed();
      const std::uint32_t frames = committed_frames();
      if (removed) {
        fs::remove(crashed_file(""));
      } else {
        fs::resize_file(crashed_file(""), 0);
      }
      const std::vector<FileState> before = database_files(crashed());
      std::optional<platform::files::PathFault> told;
      store::OpenOptions options;
      options.require_existing = require_existing;
      options.failed_on = [&told](const platform::files::PathFault& fault) { told = fault; };
      auto opened = store::Database::open(crashed(), options);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), RepositoryError::corrupt(store::missing_database_label));
      EXPECT_EQ(told, (platform::files::PathFault{crashed_file("-wal"),
                                                  "holds " + std::to_string(frames) +
                                                      " frames of committed changes, but state.sqlite3 is " +
                                                      (removed ? "missing" : "empty")}));
      EXPECT_EQ(database_files(crashed()), before);
      EXPECT_TRUE(kept_copies().empty());
    }
  }
}

// A log that shows it is another database's is refused before SQLite
// applies a page of it, and nothing is written: the database's own log can
// be put back.
TEST_F(LogLeftByACrash, ALogOfAnotherDatabaseIsRefusedUntouched) {
  commit_projects();
  copy_as_crashed();
  const std::string own_log = *file_bytes(crashed_file("-wal"));
  const std::uint32_t own_frames = committed_frames();

  // Another node's database, killed with its own changes in its log.
  auto other = store::Database::open(dir.path() / "other");
  ASSERT_TRUE(other) << other.error().message();
  for (int n = 0; n < 25; ++n) {
    ASSERT_TRUE(other->execute(service::CreateProject{replay_key(), core::ProjectId::generate(), "other", std::nullopt, 1000},
                               [] { return false; }));
  }
  const std::string other_log = *file_bytes(dir.path() / "other" / "state.sqlite3-wal");
  const std::string small_log = unrelated_log(dir.path());

  // Where only the index disagrees with the log, the log may be the
  // database's own beside a stale index: the refusal says so.
  struct Case {
    std::string name;
    std::string log;
    bool index_kept;
    std::string_view label;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"another node's log", other_log, true, store::unfitting_index_label,
       "the index beside the log does not fit it: it counts " + std::to_string(own_frames) +
           " committed frames of a log with other salts; the index is stale or the log is another database's"},
      {"a log of smaller pages", small_log, true, store::foreign_log_label,
       "the log of another database: pages of 1024 bytes, the database's are 4096"},
      {"a log of smaller pages, the index gone", small_log, false, store::foreign_log_label,
       "the log of another database: pages of 1024 bytes, the database's are 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy_as_crashed();
    replace(crashed_file("-wal"), c.log);
    if (!c.index_kept) fs::remove(crashed_file("-shm"));
    const std::vector<FileState> before = database_files(crashed());
    std::optional<platform::files::PathFault> told;
    store::OpenOptions options;
    options.failed_on = [&told](const platform::files::PathFault& fault) { told = fault; };
    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed(), options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), RepositoryError::corrupt(c.label));
    EXPECT_EQ(told, (platform::files::PathFault{crashed_file("-wal"), c.told}));
    EXPECT_EQ(log.count("calderixd::sqlite"), 0) << "SQLite read the log";
    EXPECT_EQ(database_files(crashed()), before);
    EXPECT_TRUE(kept_copies().empty());

    // Nothing of it reached the database: with its own log back, every
    // Project is there.
    replace(crashed_file("-wal"), own_log);
    auto reopened = store::Database::open(crashed());
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(projects_in(*reopened), project_count);
  }
}

// An index kept from before a clean stop, put back beside the log of a
// later run that was killed: the log is the database's own (a clean stop
// removes the log, and the next one starts with new salts), but nothing
// other than the index tells the two apart from another database's log. The
// open is refused untouched, saying that the index alone does not fit; with
// the stale index alone removed, the log is applied and every change is
// there.
TEST_F(LogLeftByACrash, AStaleIndexBesideTheDatabasesOwnLogIsNamedAsTheOnlyEvidence) {
  commit_projects();
  const std::string stale_index = saved("-shm");
  const std::uintmax_t counted =
      (fs::file_size(dir.path() / "state" / "state.sqlite3-wal") - wal_header_size) / wal_frame_size;
  // A clean stop folds the log back and removes it with its index.
  db->close(store::CloseMode::Checkpoint);
  ASSERT_FALSE(fs::exists(dir.path() / "state" / "state.sqlite3-wal"));
  auto restarted = store::Database::open(dir.path() / "state");
  ASSERT_TRUE(restarted) << restarted.error().message();
  db.emplace(std::move(*restarted));
  for (int n = 0; n < project_count; ++n) create_project();
  copy_as_crashed();
  replace(crashed_file("-shm"), stale_index);
  ASSERT_NE(log_salts(*file_bytes(crashed_file("-wal"))), index_salts(stale_index));

  const std::vector<FileState> before = database_files(crashed());
  std::optional<platform::files::PathFault> told;
  store::OpenOptions options;
  options.failed_on = [&told](const platform::files::PathFault& fault) { told = fault; };
  LogCapture log("calderixd::");
  auto opened = store::Database::open(crashed(), options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), RepositoryError::corrupt(store::unfitting_index_label));
  EXPECT_EQ(told,
            (platform::files::PathFault{
                crashed_file("-wal"), "the index beside the log does not fit it: it counts " + std::to_string(counted) +
                                          " committed frames of a log with other salts; the index is "
                                          "stale or the log is another database's"}));
  EXPECT_EQ(log.count("calderixd::sqlite"), 0) << "SQLite read the log";
  EXPECT_EQ(database_files(crashed()), before);

  fs::remove(crashed_file("-shm"));
  auto reopened = store::Database::open(crashed());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(projects_in(*reopened), 2 * project_count);
}

// Logs whose salts differ from the ones the index records, as a crash can
// leave them: a log restarted once every frame was copied back, with an
// index that still shows the log before it. They are the database's own.
TEST_F(LogLeftByACrash, ALogACrashCanLeaveIsNeverRefused) {
  struct Case {
    std::string name;
    bool checkpoint_before_index;
  };
  const std::vector<Case> cases = {
      {"the index of the last log, every frame copied back", true},
      {"the index of the last log before its frames were copied back", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit_projects();
    if (c.checkpoint_before_index) {
      ASSERT_TRUE(db->connection().exec("PRAGMA wal_checkpoint(PASSIVE)"));
    }
    const std::string old_index = saved("-shm");
    if (!c.checkpoint_before_index) {
      ASSERT_TRUE(db->connection().exec("PRAGMA wal_checkpoint(PASSIVE)"));
    }
    // The next commit restarts the log.
    for (int n = 0; n < 5; ++n) create_project();
    copy_as_crashed();
    replace(crashed_file("-shm"), old_index);
    ASSERT_NE(log_salts(*file_bytes(crashed_file("-wal"))), index_salts(old_index)) << "the log was not restarted";

    LogCapture log("calderixd::");
    auto opened = store::Database::open(crashed());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(log.count(" WARN "), 0);
    EXPECT_EQ(projects_in(*opened), projects_in(*db));
  }
}

}  // namespace
}  // namespace calderix::testing

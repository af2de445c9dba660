// A node killed while it served, whose write-ahead log or database file is
// then damaged, the way a failing disk or a stray write leaves them. The
// next start says what SQLite recovered and what it left out, keeps a copy
// of the log, and serves what it recovered, with a log started afresh: a
// node that keeps crashing says it and keeps it once. A database file that
// is no longer one stops the start as the damage it is. A database emptied
// beside its log, a log that belongs to another database, or an index that
// does not fit the log, stops the start before anything is written to
// either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "platform/files.hpp"
#include "store/sqlite_locks.hpp"
#include "store/sqlite_process.hpp"
#include "support/file_damage.hpp"
#include "support/incus_standin.hpp"
#include "support/journal_bytes.hpp"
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
  std::vector<std::string> create_projects(const ServedNode& node, const std::string& prefix,
                                           int count = project_count) {
    std::vector<std::string> ids;
    for (int n = 0; n < count; ++n) {
      const auto created = node.mutate("POST", "/v1/projects", project_body(prefix + std::to_string(n)));
      EXPECT_EQ(created.status, 201) << created.describe();
      ids.push_back(id_of(created, "project_id"));
    }
    return ids;
  }

  // Serves and stops in order (the schema reaches the database file), then
  // serves `rounds` batches of Projects, stopping in order between them and
  // killed after the last: the log holds the last batch and nothing else.
  std::vector<std::string> served_then_killed(ServedNode& node, int rounds, int count = project_count) {
    std::vector<std::string> ids;
    for (int round = 0; round <= rounds; ++round) {
      std::string why;
      EXPECT_TRUE(node.start(&why)) << why;
      if (round > 0) {
        const auto created = create_projects(node, "p" + std::to_string(round) + "-", count);
        ids.insert(ids.end(), created.begin(), created.end());
      }
      if (round == rounds) break;
      node.child()->signal(SIGTERM);
      EXPECT_EQ(node.child()->wait(), 0) << node.child()->describe();
    }
    node.kill();
    return ids;
  }

  // Frames in the log of a node killed as above: each belongs to a commit.
  std::uint32_t frames_in(const fs::path& log) const {
    const std::uintmax_t size = fs::file_size(log);
    EXPECT_EQ((size - wal_header_size) % wal_frame_size, 0U) << "the log ends in a frame cut short";
    return static_cast<std::uint32_t>((size - wal_header_size) / wal_frame_size);
  }

  // Flips one byte of a page in the middle frame of the log: SQLite applies
  // the commits before that frame and leaves out the rest.
  void damage_a_middle_frame(const ServedNode& node) const {
    const std::uint32_t frames = frames_in(wal(node));
    ASSERT_GE(frames, 20U);
    const std::uintmax_t at = wal_header_size + (frames / 2) * wal_frame_size + 24 + 100;
    std::string byte = file_bytes(wal(node))->substr(static_cast<std::size_t>(at), 1);
    byte[0] = static_cast<char>(byte[0] ^ 0x01);
    overwrite(wal(node), at, byte);
  }

  // Starts the node where the start must stop: answers what it logged.
  std::string refused_start(ServedNode& node) {
    EXPECT_FALSE(node.start());
    EXPECT_EQ(node.child()->wait(), 1);
    return node.child()->out();
  }

  // The copies of the log and its index kept in the node's state directory.
  std::vector<fs::path> kept_files(const ServedNode& node) const {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(node.state())) {
      if (entry.path().filename().string().find(".kept-") != std::string::npos) kept.push_back(entry.path());
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  int still_there(const ServedNode& node, const std::vector<std::string>& ids) const {
    int found = 0;
    for (const auto& id : ids) found += node.get("/v1/projects/" + id).status == 200 ? 1 : 0;
    return found;
  }

  // Serves `count` Projects and stops in order; answers their identifiers.
  std::vector<std::string> served_and_stopped(ServedNode& node, int count) {
    std::string why;
    EXPECT_TRUE(node.start(&why)) << why;
    const std::vector<std::string> ids = create_projects(node, "p", count);
    node.child()->signal(SIGTERM);
    EXPECT_EQ(node.child()->wait(), 0) << node.child()->describe();
    EXPECT_FALSE(fs::exists(wal(node)));
    return ids;
  }

  TempDir tmp;
  IncusStandin incus;
};

// Whether the process is stopped (by SIGSTOP), looked at until it is; false
// only when it is not after a minute.
bool held_still(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name in parentheses.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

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
    const std::uint32_t frames = frames_in(wal(node));
    c.damage(wal(node), size);
    const std::uintmax_t bytes = fs::file_size(wal(node));
    const FileState damaged = file_state(wal(node));

    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    const std::string out = node.child()->out();
    // The log as the crash and the damage left it, kept beside it.
    std::smatch named;
    const bool kept = std::regex_search(
        out, named, std::regex(" kept=(" + wal(node).string() + R"(\.kept-\d{8}T\d{6}Z)\n)"));
    EXPECT_EQ(kept, c.said != Said::Nothing) << out;
    std::string kept_field;
    if (kept) {
      kept_field = " kept=" + named[1].str();
      EXPECT_EQ(file_state(named[1].str()).sha256, damaged.sha256);
      struct stat st {};
      ASSERT_EQ(::lstat(named[1].str().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600U);
    }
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
                                 " frames_not_applied=" + std::to_string(frames - *recovered) + kept_field + "\n"),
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
                                 " frames_not_applied=" + std::to_string(frames) + kept_field + "\n"),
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
    const std::string out = refused_start(node);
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


// The database file emptied or removed after the kill, its log beside it:
// the log shows a database that is gone, so neither serving nor `init`
// starts the node afresh, and the log and what is left of the database are
// as they were. Put back, the database serves every Project.
TEST_F(KilledNode, AnEmptiedDatabaseBesideItsLogStopsTheStartAndInit) {
  int run = 0;
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "emptied");
    ServedNode node(tmp.path() / std::to_string(run++), incus);
    const std::vector<std::string> ids = served_then_killed(node, 1);
    const std::uint32_t frames = frames_in(wal(node));
    const fs::path kept_database = node.state().parent_path() / "state.sqlite3";
    fs::copy_file(database(node), kept_database);
    if (removed) {
      fs::remove(database(node));
    } else {
      fs::resize_file(database(node), 0);
    }
    const std::vector<FileState> before = database_files(node.state());
    const std::string about = "store_error=corrupt path=" + wal(node).string() + " error=\"holds " +
                              std::to_string(frames) + " frames of committed changes, but state.sqlite3 is " +
                              (removed ? "missing" : "empty") + "\"\n";

    const std::string out = refused_start(node);
    EXPECT_EQ(lines_with(out, "ERROR calderixd: daemon stopped; see dependency and daemon setup guide "
                              "code=state_database_missing " +
                                  about),
              1)
        << out;
    EXPECT_EQ(database_files(node.state()), before);

    DaemonChild init({"--state-dir", node.state().native(), "--incus-socket", incus.socket_path().native(), "init"},
                     {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, tmp.path(),
                     "init" + std::to_string(run));
    EXPECT_EQ(init.wait(), 1);
    EXPECT_EQ(lines_with(init.out(), R"(code=state_database_missing node_phase="node configuration" )" + about), 1)
        << init.out();
    EXPECT_EQ(database_files(node.state()), before);

    fs::copy_file(kept_database, database(node), fs::copy_options::overwrite_existing);
    fs::permissions(database(node), fs::perms::owner_read | fs::perms::owner_write);
    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    EXPECT_EQ(still_there(node, ids), project_count);
  }
}

// Another database's log in place of the node's own after the kill: another
// node's (its index counts the node's own log), or an unrelated SQLite
// file's of smaller pages. The start stops naming the log before SQLite
// applies a page of it; with its own log back, the node serves every
// Project.
TEST_F(KilledNode, ALogOfAnotherDatabaseStopsTheStartUntouched) {
  ServedNode node(tmp.path() / "a", incus);
  const std::vector<std::string> ids = served_then_killed(node, 1);
  const std::uint32_t frames = frames_in(wal(node));
  const fs::path own_log = tmp.path() / "own.sqlite3-wal";
  fs::copy_file(wal(node), own_log);

  ServedNode other(tmp.path() / "b", incus);
  served_then_killed(other, 1, 25);
  const fs::path small_log = tmp.path() / "small.sqlite3-wal";
  std::ofstream(small_log, std::ios::binary) << unrelated_log(tmp.path());

  struct Case {
    std::string name;
    fs::path log;
    std::string why;
  };
  // Only the index beside it tells another node's log from the node's own.
  const std::vector<Case> cases = {
      {"another node's log", wal(other),
       "the index beside the log does not fit it: it counts " + std::to_string(frames) +
           " committed frames of a log with other salts; the index is stale or the log is another database's"},
      {"an unrelated database's log", small_log,
       "the log of another database: pages of 1024 bytes, the database's are 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(c.log, wal(node), fs::copy_options::overwrite_existing);
    fs::permissions(wal(node), fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<FileState> before = database_files(node.state());
    const std::string out = refused_start(node);
    EXPECT_EQ(lines_with(out,
                         "ERROR calderixd: daemon stopped; see dependency and daemon setup guide "
                         "code=node_initialization_failed store_error=corrupt path=" +
                             wal(node).string() + " error=\"" + c.why + "\"\n"),
              1)
        << out;
    EXPECT_EQ(lines_with(out, "calderixd::sqlite"), 0) << out;
    EXPECT_EQ(database_files(node.state()), before);
  }

  fs::copy_file(own_log, wal(node), fs::copy_options::overwrite_existing);
  fs::permissions(wal(node), fs::perms::owner_read | fs::perms::owner_write);
  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;
  EXPECT_EQ(still_there(node, ids), project_count);
}

// A program that is not SQLite holds the index's in-use byte, as every
// SQLite connection does, and has made the index's header one that SQLite
// cannot read: the start cannot judge the log by that index, and need not,
// since SQLite, finding the header unreadable, recovers the log itself
// beside any holder. A damaged log is told of and kept as without a holder,
// SQLite's own recovery says what it applied, and the node serves that, not
// what the index once counted; and the kept log is not started afresh
// while the byte is held.
TEST_F(KilledNode, AnIndexWhoseHeaderNoneCanReadBesideAHolderIsJudgedAsSqliteRecovers) {
  ServedNode node(tmp.path() / "n", incus);
  const std::vector<std::string> ids = served_then_killed(node, 1);
  ASSERT_NO_FATAL_FAILURE(damage_a_middle_frame(node));
  const fs::path shm = node.state() / "state.sqlite3-shm";
  overwrite(shm, 0, garbage(96));
  const platform::files::Descriptor holder(::open(shm.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(store::sqlite_locks::take(holder.get(), F_RDLCK, store::sqlite_locks::index_in_use, 1), true);

  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;
  const std::string out = node.child()->out();
  const std::optional<std::uint32_t> recovered = recovered_frames(out, wal(node));
  ASSERT_TRUE(recovered) << out;
  EXPECT_EQ(lines_with(out, " WARN calderixd::store: the write-ahead log is damaged; committed changes in it were not "
                            "applied path=" +
                                wal(node).string() + " frames_applied=" + std::to_string(*recovered) + " "),
            1)
      << out;
  EXPECT_EQ(lines_with(out, " WARN calderixd::store: the kept write-ahead log was not started afresh: another "
                            "process has the database open"),
            1)
      << out;
  EXPECT_EQ(kept_files(node).size(), 2U);
  const int served = still_there(node, ids);
  EXPECT_GT(served, 0);
  EXPECT_LT(served, project_count);
  node.kill();
}

// A node killed after each start that follows a damaged log: the first start
// says what SQLite left out and keeps the log; the log then starts afresh,
// so the starts after the later kills have nothing to say or keep, and a
// node in a crash loop does not fill its disk with copies.
TEST_F(KilledNode, ACrashLoopAfterADamagedLogSaysAndKeepsItOnce) {
  ServedNode node(tmp.path() / "n", incus);
  served_then_killed(node, 1);
  ASSERT_NO_FATAL_FAILURE(damage_a_middle_frame(node));

  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    const std::string out = node.child()->out();
    EXPECT_EQ(lines_with(out, " WARN calderixd::store"), start == 0 ? 1 : 0) << out;
    node.kill();
    EXPECT_EQ(kept_files(node).size(), 2U);
  }
}

// A start that keeps a damaged log and is then refused for what it read
// leaves the database file and the log as it found them: the start writes
// nothing until it has read its epoch and the work to recover, and starts
// the log afresh only once it is accepted. Here the epoch's table, or the
// index through which the start finds the Deployment work to recover (read
// after the new epoch is recorded), is unreadable in the database file
// beneath a log of 20 commits, left as a kill leaves them, with one byte of
// a middle frame flipped. However often the start is refused, the files
// stay as they were and the log is kept once; once the database is
// repaired, the next start finds the log as it was, names that copy, and
// serves.
TEST_F(KilledNode, AStartRefusedAfterKeepingTheLogLeavesTheFilesAsItFoundThem) {
  int run = 0;
  for (const std::string unreadable : {"daemon_epoch", "deployment_pending_work"}) {
    SCOPED_TRACE(unreadable);
    ServedNode node(tmp.path() / std::to_string(run++), incus);
    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    node.child()->signal(SIGTERM);
    ASSERT_EQ(node.child()->wait(), 0) << node.child()->describe();
    ASSERT_FALSE(fs::exists(wal(node)));
    const std::string intact = file_bytes(database(node)).value_or("");
    {
      auto db = open_database(database(node));
      ASSERT_NO_FATAL_FAILURE(overwrite_root_page(db, database(node), unreadable));
      ASSERT_TRUE(db.set_checkpoint_on_close(false));
      for (int n = 0; n < 20; ++n) {
        ASSERT_TRUE(db.exec("INSERT INTO projects VALUES('" + platform::Uuid::random_v4().to_string() + "','k" +
                            std::to_string(n) + "',NULL,1000,1000)"));
      }
    }
    ASSERT_NO_FATAL_FAILURE(damage_a_middle_frame(node));
    const FileState database_before = file_state(database(node));
    const FileState log_before = file_state(wal(node));

    std::string kept;
    for (int refusal = 0; refusal < 2; ++refusal) {
      SCOPED_TRACE("refused start " + std::to_string(refusal));
      const std::string out = refused_start(node);
      EXPECT_EQ(lines_with(out, " WARN calderixd::store: the write-ahead log is damaged; "), 1) << out;
      EXPECT_EQ(lines_with(out, "code=node_initialization_failed store_error=corrupt "), 1) << out;
      std::smatch named;
      ASSERT_TRUE(std::regex_search(out, named, std::regex(R"( kept=(\S+)\n)"))) << out;
      if (refusal == 0) kept = named[1].str();
      EXPECT_EQ(named[1].str(), kept);
      EXPECT_EQ(kept_files(node).size(), 2U);
      EXPECT_EQ(file_state(database(node)), database_before);
      EXPECT_EQ(file_state(wal(node)), log_before);
    }

    // The repair: the database file back as it was before the damage.
    std::fstream repaired(database(node), std::ios::binary | std::ios::in | std::ios::out);
    repaired.write(intact.data(), static_cast<std::streamsize>(intact.size()));
    repaired.close();
    ASSERT_TRUE(node.start(&why)) << why;
    const std::string served = node.child()->out();
    EXPECT_EQ(lines_with(served, " WARN calderixd::store: the write-ahead log is damaged; "), 1) << served;
    EXPECT_EQ(lines_with(served, " kept=" + kept + "\n"), 1) << served;
    EXPECT_EQ(kept_files(node).size(), 2U);
    node.kill();
  }
}

// An index kept from before a clean stop, put back beside the log of a
// later run that was killed: the log is the node's own, and only the index
// disagrees. The start stops before SQLite reads either, saying that the
// index does not fit; with the stale index alone moved away, the node
// serves every Project of both runs.
TEST_F(KilledNode, AStaleIndexBesideTheNodesOwnLogIsNamedAsTheOnlyEvidence) {
  ServedNode node(tmp.path() / "n", incus);
  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;
  std::vector<std::string> ids = create_projects(node, "first-");
  // The index as it is while the node is held still.
  const fs::path shm = node.state() / "state.sqlite3-shm";
  const fs::path stale = tmp.path() / "stale.sqlite3-shm";
  node.child()->signal(SIGSTOP);
  ASSERT_TRUE(held_still(node.child()->pid()));
  fs::copy_file(shm, stale);
  // The last committed frame that the index counts, in its header (in the
  // machine's byte order).
  std::uint32_t counted = 0;
  const std::string index = file_bytes(stale).value_or("");
  ASSERT_GE(index.size(), 20U);
  std::memcpy(&counted, index.data() + 16, sizeof counted);
  ASSERT_GT(counted, 0U);
  node.child()->signal(SIGTERM);
  node.child()->signal(SIGCONT);
  ASSERT_EQ(node.child()->wait(), 0) << node.child()->describe();
  ASSERT_FALSE(fs::exists(wal(node)));

  ASSERT_TRUE(node.start(&why)) << why;
  const std::vector<std::string> second = create_projects(node, "second-");
  ids.insert(ids.end(), second.begin(), second.end());
  node.kill();
  fs::copy_file(stale, shm, fs::copy_options::overwrite_existing);
  fs::permissions(shm, fs::perms::owner_read | fs::perms::owner_write);

  const std::vector<FileState> before = database_files(node.state());
  const std::string out = refused_start(node);
  EXPECT_EQ(lines_with(out,
                       "ERROR calderixd: daemon stopped; see dependency and daemon setup guide "
                       "code=node_initialization_failed store_error=corrupt path=" +
                           wal(node).string() + " error=\"the index beside the log does not fit it: it counts " +
                           std::to_string(counted) +
                           " committed frames of a log with other salts; the index is stale or the log is "
                           "another database's\"\n"),
            1)
      << out;
  EXPECT_EQ(lines_with(out, "calderixd::sqlite"), 0) << out;
  EXPECT_EQ(database_files(node.state()), before);

  fs::remove(shm);
  ASSERT_TRUE(node.start(&why)) << why;
  EXPECT_EQ(still_there(node, ids), 2 * project_count);
}

// Whether the file is there, looked at until it is or the child ends;
// false only when it is not after a minute.
bool appears(const fs::path& file, DaemonChild& child) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(file)) return true;
    if (child.wait(std::chrono::seconds(0))) return fs::exists(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// `init` reads nothing of the database that could refuse it once its store
// is open: it starts the log whose copy its open kept afresh then, so that
// an init killed afterwards (here while it waits for Incus, once it wrote
// node.json) leaves nothing for the next start to tell or keep again.
TEST_F(KilledNode, AnInitKilledAfterKeepingTheLogLeavesNothingToKeepAgain) {
  // No Docker for the node that init gives an identity.
  ServedNode node(tmp.path() / "n", incus, {{"CALDERIX_DOCKER_SOCKET", (tmp.path() / "no-docker.sock").native()}});
  served_then_killed(node, 1);
  ASSERT_NO_FATAL_FAILURE(damage_a_middle_frame(node));

  // The stand-in holds every request since the node first served.
  DaemonChild init({"--state-dir", node.state().native(), "--incus-socket", incus.socket_path().native(), "init"},
                   {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, tmp.path(), "init");
  ASSERT_TRUE(appears(node.state() / "node.json", init)) << init.describe();
  ASSERT_FALSE(init.wait(std::chrono::seconds(0))) << init.describe();
  init.signal(SIGKILL);
  init.wait();
  EXPECT_EQ(lines_with(init.out(), " WARN calderixd::store: the write-ahead log is damaged; "), 1) << init.out();
  const std::vector<fs::path> kept = kept_files(node);
  EXPECT_EQ(kept.size(), 2U);

  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;
  EXPECT_EQ(lines_with(node.child()->out(), " WARN calderixd::store"), 0) << node.child()->out();
  EXPECT_EQ(kept_files(node), kept);
}

// A start killed while it keeps a copy of a large damaged log leaves the
// copy's partial file, under a name the node knows as its own partial
// files'; the next start removes it before it keeps the log again, and
// serves. Files of the operator's that only resemble that name stay.
TEST_F(KilledNode, APartialCopyThatAKilledStartLeftIsRemovedByTheNext) {
  ServedNode node(tmp.path() / "n", incus);
  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;
  node.child()->signal(SIGTERM);
  ASSERT_EQ(node.child()->wait(), 0) << node.child()->describe();

  const std::string prefix(platform::files::partial_file_prefix);
  const fs::path elsewhere = tmp.path() / "elsewhere";
  std::ofstream(elsewhere) << "the operator's";
  const std::vector<std::string> resembling = {".tmpabc",          ".tmpAbC123",      prefix + "abc",
                                               prefix + "AbC1234", prefix + "AbC-23", "x" + prefix + "AbC123"};
  for (const auto& name : resembling) std::ofstream(node.state() / name) << "the operator's " << name;
  fs::create_directory(node.state() / (prefix + "Dir123"));
  fs::create_symlink(elsewhere, node.state() / (prefix + "Lnk123"));
  std::map<std::string, FileState> operators;
  for (const auto& name : resembling) operators[name] = file_state(node.state() / name);
  operators["elsewhere"] = file_state(elsewhere);

  std::set<std::string> known{"state.sqlite3-wal", "state.sqlite3-shm"};
  for (const auto& entry : fs::directory_iterator(node.state())) known.insert(entry.path().filename().string());
  // The first file in the state directory that was not there, other than
  // SQLite's and the kept copies.
  const auto made = [&]() -> std::optional<fs::path> {
    for (const auto& entry : fs::directory_iterator(node.state())) {
      const std::string name = entry.path().filename().string();
      if (!known.contains(name) && name.find(".kept-") == std::string::npos) return entry.path();
    }
    return std::nullopt;
  };

  // A log of zeros, whose header is damaged: the start keeps all of it.
  // Should the start keep it whole before the partial file is seen, it is
  // tried again with a log twice as large.
  std::optional<fs::path> partial;
  for (std::uintmax_t size = std::uintmax_t{256} << 20; !partial && size <= (std::uintmax_t{4} << 30); size *= 2) {
    SCOPED_TRACE(size);
    for (const auto& copy : kept_files(node)) fs::remove(copy);
    { std::ofstream(wal(node), std::ios::binary | std::ios::trunc); }
    fs::resize_file(wal(node), size);
    fs::permissions(wal(node), fs::perms::owner_read | fs::perms::owner_write);
    DaemonChild& child = node.launch();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if ((partial = made())) break;
      if (!kept_files(node).empty() || child.wait(std::chrono::seconds(0))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!child.wait(std::chrono::seconds(0))) node.kill();
    // The copy may have been finished between the look and the kill.
    if (partial && !fs::exists(*partial)) partial.reset();
  }
  ASSERT_TRUE(partial) << "no start was killed while it kept the log";
  EXPECT_TRUE(partial->filename().string().starts_with(prefix)) << *partial;

  ASSERT_TRUE(node.start(&why)) << why;
  EXPECT_FALSE(fs::exists(*partial)) << *partial;
  EXPECT_EQ(lines_with(node.child()->out(), " WARN calderixd::store: the write-ahead log's header is damaged; "), 1)
      << node.child()->out();
  for (const auto& [name, state] : operators) {
    EXPECT_EQ(file_state(name == "elsewhere" ? elsewhere : node.state() / name), state) << name;
  }
  EXPECT_TRUE(fs::is_directory(node.state() / (prefix + "Dir123")));
  EXPECT_TRUE(fs::is_symlink(node.state() / (prefix + "Lnk123")));
  EXPECT_EQ(made(), std::nullopt);
  node.kill();
}

// Another database's rollback journal copied in beside a node that stopped
// in order: the journal of that database's first transaction, which a kill
// before its COMMIT left, and which says that the database had 0 pages.
// SQLite would play it back before it reads the node's database, return it
// to 0 pages and delete the journal. Every start stops before SQLite reads
// a page, whether node.json is there or not, and the plain start's look
// too, naming the journal and what playing it back would do; however often
// they are tried, they leave every file as they found it. With the journal
// moved aside, the node serves every Project.
TEST_F(KilledNode, ARollbackJournalOfAnotherDatabaseStopsEveryStartUntouched) {
  constexpr int projects = 20;
  const std::string journal_bytes = first_transaction_journal(tmp.path());
  ASSERT_GT(journal_bytes.size(), 512U);
  // The node that init prepares first: once a node serves, the stand-in
  // holds every Incus request, init's among them.
  for (const bool initialised : {true, false}) {
    SCOPED_TRACE(initialised ? "with node.json" : "without node.json");
    // No Docker for the node that init gives an identity.
    ServedNode node(tmp.path() / (initialised ? "initialised" : "trial"), incus,
                    {{"CALDERIX_DOCKER_SOCKET", (tmp.path() / "no-docker.sock").native()}}, initialised);
    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    const std::vector<std::string> ids = create_projects(node, "p", projects);
    node.child()->signal(SIGTERM);
    ASSERT_EQ(node.child()->wait(), 0) << node.child()->describe();
    ASSERT_FALSE(fs::exists(wal(node)));

    const fs::path journal = node.state() / "state.sqlite3-journal";
    std::ofstream(journal, std::ios::binary) << journal_bytes;
    fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<FileState> before = database_files(node.state());
    const std::string refusal =
        "ERROR calderixd: daemon stopped; see dependency and daemon setup guide code=node_initialization_failed "
        "store_error=corrupt path=" +
        journal.native() +
        " error=\"a rollback journal that the node did not write: playing it back would return state.sqlite3 from " +
        std::to_string(fs::file_size(database(node)) / 4096) + " pages to 0\"\n";

    for (int refused = 0; refused < 2; ++refused) {
      SCOPED_TRACE("refused start " + std::to_string(refused));
      const std::string out = refused_start(node);
      EXPECT_EQ(lines_with(out, refusal), 1) << out;
      EXPECT_EQ(database_files(node.state()), before);
    }
    if (!initialised) {
      DaemonChild look({"--state-dir", node.state().native(), "--runtime-dir", node.run_dir().native()},
                       {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, tmp.path(), "look");
      EXPECT_EQ(look.wait(), 1) << look.describe();
      EXPECT_EQ(lines_with(look.out(), refusal), 1) << look.out();
      EXPECT_EQ(database_files(node.state()), before);
    }

    fs::rename(journal, tmp.path() / "moved-aside-journal");
    ASSERT_TRUE(node.start(&why)) << why;
    EXPECT_EQ(still_there(node, ids), projects);
    node.kill();
  }
}

// A start or `init` killed the moment SQLite has written the first page of
// a new database file, before it let go of the rollback journal that undoes
// that page: the journal is the node's own, and the next start or `init`
// goes on as if no database had been made.
TEST_F(KilledNode, AStartOrInitKilledWhileSqliteMakesTheDatabaseGoesOnAfterwards) {
  std::map<std::string, std::string> killed_there = {
      {"LD_PRELOAD", CALDERIX_KILL_AT_JOURNAL_UNLINK},
      // A sanitizer's runtime would otherwise refuse to come after it.
      {"ASAN_OPTIONS", "verify_asan_link_order=0"},
  };
  if (const char* path = std::getenv("PATH")) killed_there.emplace("PATH", path);
  // init first: once a node serves, the stand-in holds every Incus
  // request, init's among them.
  for (const bool init : {true, false}) {
    SCOPED_TRACE(init ? "init" : "a start");
    const fs::path root = tmp.path() / (init ? "init" : "start");
    const fs::path state = root / "state";
    std::vector<std::string> args = {"--state-dir", state.native(), "--incus-socket", incus.socket_path().native()};
    if (init) {
      args.emplace_back("init");
    } else {
      args.insert(args.end(), {"--runtime-dir", (root / "run").native(), "--incus-project", "calderix",
                               "--storage-pool", "pool", "--network", "net", "--image", std::string(64, 'a')});
    }
    fs::create_directories(root);
    DaemonChild killed(args, killed_there, tmp.path(), init ? "killed-init" : "killed-start");
    ASSERT_EQ(killed.wait(), -SIGKILL) << killed.describe();
    ASSERT_EQ(fs::file_size(state / "state.sqlite3"), 4096U);
    ASSERT_GT(fs::file_size(state / "state.sqlite3-journal"), 0U);

    // No Docker for the node that init gives an identity.
    ServedNode node(root, incus, {{"CALDERIX_DOCKER_SOCKET", (tmp.path() / "no-docker.sock").native()}}, init);
    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    EXPECT_FALSE(fs::exists(state / "state.sqlite3-journal"));
    const std::vector<std::string> ids = create_projects(node, "after-", 1);
    EXPECT_EQ(still_there(node, ids), 1);
    node.kill();
  }
}

// Another program's write transaction on a node's database, as an sqlite3
// shell holds one: it switched the database out of write-ahead logging and
// wrote 3000 Projects under a cache of ten pages, so that SQLite wrote
// pages into the database file before the commit, the journal beside it
// synced and hot but for the program's lock. The journal is that
// transaction's, under way, and no stray file: a start waits for it as for
// any write transaction. Held past the busy timeout, it stops the start as
// busy, every file as the start found it, and the plain start's look calls
// the database open in another process; committed while the start waits,
// the start goes on and serves the program's Projects with the node's.
TEST_F(KilledNode, AJournalWhoseWriterHoldsTheLockIsWaitedForAsItsWriteTransaction) {
  ServedNode node(tmp.path() / "node", incus);
  const std::vector<std::string> ids = served_and_stopped(node, 5);
  const fs::path journal = node.state() / "state.sqlite3-journal";
  const auto shell_projects = [](const std::string& last_group) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
           "INSERT INTO projects SELECT printf('%08d-0000-4000-8000-" +
           last_group + "', i), 'shell-' || i, NULL, 1, 1 FROM n";
  };
  const auto hold_transaction = [&](SqliteProcess& shell, const std::string& last_group) {
    ASSERT_EQ(shell.run("PRAGMA journal_mode=DELETE"), "delete");
    ASSERT_EQ(shell.run("PRAGMA cache_size=10"), "ok");
    ASSERT_EQ(shell.run("BEGIN IMMEDIATE"), "ok");
    ASSERT_EQ(shell.run(shell_projects(last_group)), "ok");
    ASSERT_GT(fs::file_size(journal), 512U);
  };

  {
    SCOPED_TRACE("held");
    SqliteProcess shell(database(node));
    ASSERT_NO_FATAL_FAILURE(hold_transaction(shell, "000000000001"));
    const std::vector<FileState> before = database_files(node.state());
    const std::string out = refused_start(node);
    EXPECT_EQ(lines_with(out, "code=node_initialization_failed store_error=busy path=" + database(node).native() +
                                  " error=\"another process holds SQLite's write lock on the database\"\n"),
              1)
        << out;
    EXPECT_EQ(database_files(node.state()), before);
    DaemonChild look({"--state-dir", node.state().native(), "--runtime-dir", node.run_dir().native()},
                     {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, tmp.path(), "look");
    EXPECT_EQ(look.wait(), 1) << look.describe();
    EXPECT_EQ(lines_with(look.out(), "store_error=state_already_owned path=" + database(node).native() +
                                         " error=\"open in another process\"\n"),
              1)
        << look.out();
    EXPECT_EQ(database_files(node.state()), before);
    ASSERT_EQ(shell.run("ROLLBACK"), "ok");
  }

  SCOPED_TRACE("committed while the start waits");
  SqliteProcess shell(database(node));
  ASSERT_NO_FATAL_FAILURE(hold_transaction(shell, "000000000002"));
  DaemonChild& child = node.launch();
  ASSERT_TRUE(child.wait_for_output("waiting for another process's write transaction on the database"))
      << child.describe();
  ASSERT_EQ(shell.run("COMMIT"), "ok");
  ASSERT_TRUE(child.wait_for_output("code=daemon_listening")) << child.describe();
  EXPECT_EQ(still_there(node, ids), 5);
  EXPECT_EQ(still_there(node, {"00000001-0000-4000-8000-000000000002", "00003000-0000-4000-8000-000000000002"}), 2);
  EXPECT_EQ(node.get("/v1/projects/00000001-0000-4000-8000-000000000001").status, 404);
  node.kill();
}

// A node's database in rollback mode, as the operator's guide leaves one
// salvaged from a damaged node (a dump of it loaded into a new file and
// copied into place): the start switches it to write-ahead logging through
// a rollback journal of its first page. A start killed the moment SQLite
// deletes that journal leaves it hot; it is the node's own, and the next
// start lets SQLite play it back, switches again and serves every Project.
TEST_F(KilledNode, AStartKilledAsItSwitchesARollbackModeDatabaseToTheLogGoesOnAfterwards) {
  ServedNode node(tmp.path() / "node", incus);
  const std::vector<std::string> ids = served_and_stopped(node, 20);
  const fs::path salvaged = tmp.path() / "salvaged.sqlite3";
  const std::string db = database(node).native();
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' .dump | sqlite3 '" + salvaged.native() + "' && sqlite3 '" +
                         salvaged.native() + "' \"PRAGMA user_version=$(sqlite3 '" + db + "' 'PRAGMA user_version')\"")
                            .c_str()),
            0);
  fs::copy_file(salvaged, database(node), fs::copy_options::overwrite_existing);
  fs::permissions(database(node), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(file_bytes(database(node))->substr(18, 2), std::string("\x01\x01", 2)) << "not in rollback mode";

  std::map<std::string, std::string> killed_there = {
      {"LD_PRELOAD", CALDERIX_KILL_AT_JOURNAL_UNLINK},
      {"ASAN_OPTIONS", "verify_asan_link_order=0"},
  };
  if (const char* path = std::getenv("PATH")) killed_there.emplace("PATH", path);
  DaemonChild killed(node.args(), killed_there, tmp.path(), "killed-at-switch");
  ASSERT_EQ(killed.wait(), -SIGKILL) << killed.describe();
  ASSERT_GT(fs::file_size(node.state() / "state.sqlite3-journal"), 0U);

  std::string why;
  ASSERT_TRUE(node.start(&why)) << why;
  EXPECT_FALSE(fs::exists(node.state() / "state.sqlite3-journal"));
  EXPECT_EQ(still_there(node, ids), 20);
  node.kill();
}

// A journal of half a gigabyte of back-to-back headers, which the survey
// before decided from only once it had read them all: the start decides
// from the first header and stops at once, and a stop signal that meets a
// start beside it ends that start at once too. Either leaves every file as
// it found it.
TEST_F(KilledNode, AStartBesideAHugeJournalIsRefusedAtOnceAndStopsAtOnce) {
  ServedNode node(tmp.path() / "node", incus);
  served_and_stopped(node, 1);
  const fs::path journal = node.state() / "state.sqlite3-journal";
  const std::string headers = journal_bytes::mebibyte_of_headers();
  {
    std::ofstream out(journal, std::ios::binary);
    for (int n = 0; n < 512; ++n) out << headers;
  }
  fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
  // The journal as far as its status tells that nothing wrote to it: its
  // bytes would cost far more to compare than the starts take.
  const auto as_found = [&] {
    std::vector<FileState> files = database_files(node.state(), false);
    struct stat status {};
    EXPECT_EQ(::stat(journal.c_str(), &status), 0);
    return std::pair{files, std::tuple{status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec}};
  };
  const auto before = as_found();
  const std::string out = refused_start(node);
  EXPECT_EQ(lines_with(out,
                       "error=\"a rollback journal that the node did not write: playing it back would return "
                       "state.sqlite3 from " +
                           std::to_string(fs::file_size(database(node)) / 4096) + " pages to 1\"\n"),
            1)
      << out;
  EXPECT_EQ(as_found(), before);

  DaemonChild stopped(node.args(), {}, tmp.path(), "stopped", CALDERIXD_EXECUTABLE, true);
  stopped.signal(SIGTERM);
  const auto status = stopped.wait();
  ASSERT_TRUE(status) << "the start did not end: " << stopped.describe();
  EXPECT_TRUE(*status == 0 || *status == 1) << stopped.describe();
  EXPECT_EQ(as_found(), before);
  fs::remove(journal);
}

}  // namespace
}  // namespace calderix::testing

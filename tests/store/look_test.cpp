// The look into a state directory's database that a start without node.json
// takes: what it costs does not follow what the log claims the database to
// be, it changes no file, it answers as the store's open would beside a
// rollback journal, and another SQLite process cannot change what it reads.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/node_records.hpp"
#include "store/peek.hpp"
#include "store/read_only_vfs.hpp"
#include "store/sqlite_process.hpp"
#include "support/file_damage.hpp"
#include "support/host_python.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;

// The process's address space now, in bytes; 0 when it cannot be read.
std::uint64_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// The sanitizers reserve far more address space than the limit leaves: the
// look then runs in the child without one, and only its answer counts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_limited = false;
#else
constexpr bool address_space_limited = true;
#endif

// What the look answers, run in a child whose address space may grow by
// `room` bytes at most: "holds <words>", "nothing" or "refused <message>".
std::string look_within(const fs::path& state_dir, std::uint64_t room) {
  const std::uint64_t limit = address_space() + room;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const rlimit bound{limit, limit};
    std::string answer = "no limit";
    if (!address_space_limited || ::setrlimit(RLIMIT_AS, &bound) == 0) {
      const auto looked = store::peek_node_records(state_dir);
      answer = !looked ? "refused " + looked.error().message() : *looked ? "holds " + **looked : "nothing";
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end: " + answer;
  return answer;
}

// Every file in the directory, as far as a test can tell whether anything
// wrote to it, made it or removed it.
std::map<std::string, FileState> files_in(const fs::path& dir) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = file_state(entry.path());
  return files;
}

// A Deployment of the node's Project, numbered to be told apart.
std::string deployment_row(int n) {
  const std::string number = std::to_string(10 + n);
  return "INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
         "observed_state,generation,created_ms,updated_ms) VALUES('" +
         number + "111111-ef45-6789-abcd-ef0123456789','0123abcd-ef45-6789-abcd-ef0123456789','web" + number + "','" +
         number + "222222-ef45-6789-abcd-ef0123456789','{}','{}','Running','Pending',1,1000,1000)";
}

// A node's database in `state` holding a Project and one Deployment, as a
// serving daemon leaves it: closed in order, its log folded back.
void make_node_database(const fs::path& state) {
  auto opened = store::Database::open(state);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->connection().exec(
      "INSERT INTO projects VALUES('0123abcd-ef45-6789-abcd-ef0123456789','p',NULL,1000,1000);" + deployment_row(1)));
  opened->close(store::CloseMode::Checkpoint);
}

// The look's answer as the tests compare it: "holds <words>", "nothing",
// or "refused <kind> at <file name>: <what was found>".
std::string look_answer(const fs::path& state) {
  std::optional<platform::files::PathFault> fault;
  const auto looked = store::peek_node_records(state, [&](const platform::files::PathFault& f) { fault = f; });
  if (!looked) {
    return "refused " + std::string(looked.error().code()) + " at " +
           (fault ? fault->path.filename().string() + ": " + fault->error : std::string("?"));
  }
  return *looked && !(*looked)->empty() ? "holds " + **looked : "nothing";
}

void make_private(const fs::path& file) { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }

// A valid log whose one commit frame says the database has grown to far
// more pages than its file holds (page 1 as it is, in a log of 4 KiB): a
// copy of the database in memory would take gigabytes. The look reads the
// pages its question needs and answers, in a child whose memory may grow by
// 64 MiB, what the database holds; nothing in the state directory changes.
TEST(LookIntoADatabase, ALogThatClaimsAHugeDatabaseCostsNoMoreThanItsPages) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  ASSERT_NO_FATAL_FAILURE(make_node_database(state));
  const fs::path wal = state / "state.sqlite3-wal";
  ASSERT_FALSE(fs::exists(wal));
  const std::string first_page = file_bytes(state / "state.sqlite3").value_or("").substr(0, 4096);
  ASSERT_EQ(first_page.size(), 4096U);
  for (const std::uint32_t claimed : {400'000U, 1'500'000U}) {
    SCOPED_TRACE(std::to_string(claimed) + " pages claimed");
    std::ofstream(wal, std::ios::binary | std::ios::trunc) << one_commit_log(first_page, 1, claimed);
    fs::permissions(wal, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(fs::file_size(wal), wal_header_size + wal_frame_size);
    const auto before = files_in(state);
    EXPECT_EQ(look_within(state, std::uint64_t{64} << 20), "holds 1 Deployment");
    EXPECT_EQ(files_in(state), before);
  }
}

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The rollback journal SQLite writes before it changes, in one transaction,
// the pages in which `changed` differs from `original`: a header of one
// 512-byte sector, then each original page after its number and before its
// checksum. Beside `changed`, it is hot: the transaction did not end.
std::string hot_journal(const std::string& original, const std::string& changed) {
  constexpr std::size_t page = 4096;
  constexpr std::uint32_t nonce = 0x2f6b1c07;
  std::string records;
  std::uint32_t count = 0;
  for (std::size_t at = 0; at < original.size(); at += page) {
    const std::string content = original.substr(at, page);
    if (changed.substr(at, page) == content) continue;
    std::uint32_t sum = nonce;
    for (int i = static_cast<int>(page) - 200; i > 0; i -= 200) sum += static_cast<unsigned char>(content[i]);
    records += big_endian(static_cast<std::uint32_t>(at / page + 1)) + content + big_endian(sum);
    ++count;
  }
  std::string header = std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + big_endian(count) + big_endian(nonce) +
                       big_endian(static_cast<std::uint32_t>(original.size() / page)) + big_endian(512) +
                       big_endian(page);
  header.resize(512, '\0');
  return header + records;
}

// Runs a Python script with the database and a statement as its
// arguments; its exit status.
int run_python(const std::string& script, const fs::path& database, std::string statement) {
  const std::string python = host_python();
  std::string flag = "-c";
  std::string code = script;
  std::string path = database.native();
  char* argv[] = {const_cast<char*>(python.c_str()), flag.data(), code.data(), path.data(), statement.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the store's open reports of the same files, in the look's words:
// "holds <words>" where it refuses a database that holds what only an
// initialised node accepts, "nothing" where it opens it.
std::string open_answer(const fs::path& state) {
  store::OpenOptions options;
  options.require_uninitialized = true;
  std::optional<platform::files::PathFault> fault;
  options.failed_on = [&](const platform::files::PathFault& f) { fault = f; };
  auto opened = store::Database::open(state, std::move(options));
  if (opened) return "nothing";
  if (opened.error().label() == store::initialized_database_label && fault) return fault->error;
  return "refused " + std::string(opened.error().code());
}

// What the database holds beyond what the look asks, as `c` reads it: its
// Projects and their names in sum, and SQLite's check of every page.
std::string contents(store::sqlite::Connection& c) {
  auto read = c.prepare(
      "SELECT (SELECT count(*) || ' projects, ' || total(length(name)) || ' bytes of names' FROM projects) || ', ' ||"
      " (SELECT group_concat(integrity_check) FROM pragma_integrity_check)");
  if (!read) return read.error().message;
  auto row = read->step();
  if (!row) return row.error().message;
  return *row ? std::string(read->column_text(0)) : "no row";
}

// A rollback journal beside the database, left where a process in the
// rollback-journal mode ended without finishing a transaction or where
// such a process's journal was damaged: the look answers as the store's
// open, which rolls a hot journal back before it reads and discards one
// with nothing to roll back, then reports; and the look changes nothing.
TEST(LookIntoADatabase, AJournalBesideTheDatabaseReadsAsTheOpenFindsIt) {
  struct Case {
    std::string name;
    // Leaves the journal, and whatever it changed, in the state directory.
    std::function<void(const fs::path& state)> leave;
    std::string answer;
  };
  const auto journal = [](const fs::path& state, const std::string& bytes) {
    const fs::path file = state / "state.sqlite3-journal";
    std::ofstream(file, std::ios::binary) << bytes;
    make_private(file);
  };
  const auto header = [] {
    return std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + big_endian(1) + big_endian(7) + big_endian(1) +
           big_endian(512) + big_endian(4096);
  };
  const std::vector<Case> cases = {
      {"one byte", [&](const fs::path& state) { journal(state, "\x01"); }, "holds 1 Deployment"},
      {"a zeroed header", [&](const fs::path& state) { journal(state, std::string(512, '\0') + garbage(4104)); },
       "holds 1 Deployment"},
      {"garbage", [&](const fs::path& state) { journal(state, garbage(8192)); }, "holds 1 Deployment"},
      {"a header cut short", [&](const fs::path& state) { journal(state, header()); }, "holds 1 Deployment"},
      {"a header whose page is not a power of two",
       [&](const fs::path& state) {
         std::string bytes = header();
         bytes.replace(24, 4, big_endian(4000));
         bytes.resize(512, '\0');
         journal(state, bytes + garbage(4104));
       },
       "holds 1 Deployment"},
      {"a hot journal of a transaction that added a Deployment",
       [&](const fs::path& state) {
         const fs::path database = state / "state.sqlite3";
         const std::string original = file_bytes(database).value_or("");
         {
           auto db = open_database(database);
           ASSERT_TRUE(db.exec(deployment_row(2)));
         }
         // Without its journal, the database holds the second one.
         ASSERT_EQ(look_answer(state), "holds 2 Deployments");
         journal(state, hot_journal(original, file_bytes(database).value_or("")));
       },
       "holds 1 Deployment"},
      {"a hot journal that SQLite left, its process gone mid-transaction",
       [&](const fs::path& state) {
         // Many pages, all of them changed by the transaction under a cache
         // of a few: SQLite writes changed pages into the database file
         // before the transaction ends, and starts a new part of the
         // journal, with a header of its own, at each such write.
         const std::string ended_mid_transaction = R"py(import os, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute('PRAGMA journal_mode=DELETE')
c.execute('BEGIN')
for n in range(2000):
    c.execute("INSERT INTO projects VALUES(printf('%08d-0000-4000-8000-000000000000', ?), ?, NULL, 1, 1)",
              (n, 'x' * 250))
c.execute('COMMIT')
c.execute('PRAGMA cache_size=10')
c.execute('BEGIN')
c.execute(sys.argv[2])
c.execute("UPDATE projects SET name = 'y' || name")
os._exit(0)
)py";
         ASSERT_EQ(run_python(ended_mid_transaction, state / "state.sqlite3", deployment_row(2)), 0);
         ASSERT_TRUE(fs::exists(state / "state.sqlite3-journal"));
       },
       "holds 1 Deployment"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.path() / "state";
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    ASSERT_NO_FATAL_FAILURE(c.leave(state));
    const auto before = files_in(state);
    EXPECT_EQ(look_answer(state), c.answer);
    // Every page, not only those the look reads, is as the open leaves it.
    std::string looked_at;
    {
      auto read_only = store::sqlite::Connection::open_read_only((state / "state.sqlite3").native());
      ASSERT_TRUE(read_only) << read_only.error().message;
      looked_at = contents(*read_only);
    }
    EXPECT_EQ(files_in(state), before);
    EXPECT_EQ(open_answer(state), c.answer);
    auto opened = open_database(state / "state.sqlite3");
    EXPECT_EQ(contents(opened), looked_at);
  }
}

// Another SQLite process with the database open (an operator's shell, a
// backup tool) may write to it and fold its log back while the look reads:
// the look refuses it and reads nothing, naming the database.
TEST(LookIntoADatabase, ADatabaseOpenInAnotherProcessIsRefusedUnread) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  ASSERT_NO_FATAL_FAILURE(make_node_database(state));
  {
    SqliteProcess other(state / "state.sqlite3");
    ASSERT_EQ(other.run("SELECT count(*) FROM deployments"), "1");
    const auto before = files_in(state);
    EXPECT_EQ(look_answer(state), "refused state_already_owned at state.sqlite3: open in another process");
    EXPECT_EQ(files_in(state), before);
  }
  EXPECT_EQ(look_answer(state), "holds 1 Deployment");
}

// The process that comes while a look reads, and the reads it comes at:
// the first of the Deployments' pages.
struct Newcomer {
  SqliteProcess* process = nullptr;
  std::vector<long long> offsets;
  std::string checkpoint;
};
std::atomic<Newcomer*> newcomer{nullptr};

// Runs, once, before the look reads one of the newcomer's pages: the
// newcomer adds a Deployment and has its change and what the log held
// written into the database file, the log started afresh.
void newcomer_writes(long long offset) {
  Newcomer* coming = newcomer.load();
  if (coming == nullptr || std::find(coming->offsets.begin(), coming->offsets.end(), offset) == coming->offsets.end() ||
      !newcomer.compare_exchange_strong(coming, nullptr)) {
    return;
  }
  coming->checkpoint = coming->process->run(deployment_row(2) + "; PRAGMA wal_checkpoint(TRUNCATE)");
}

// A process that opens the database while the look reads it, and writes
// to it, cannot make the look answer from what it read before and what it
// read after: where the index is there, its checkpoint cannot write into
// the database file or start the log afresh, and the look answers what the
// database held when it began; where it is not, the index that the process
// makes shows it, and the look refuses what it read.
TEST(LookIntoADatabase, AProcessThatComesWhileTheLookReadsCannotMixWhatItReads) {
  struct Case {
    std::string name;
    bool with_index;
    std::string answer;
    // What the newcomer's checkpoint reports: busy, and the log's frames
    // and those written back, or "0|0|0" where it wrote everything back and
    // started the log afresh.
    std::string checkpoint_busy;
  };
  const std::vector<Case> cases = {
      {"with the index a process left", true, "holds 1 Deployment", "1"},
      {"without an index", false,
       "refused state_already_owned at state.sqlite3-shm: opened by another process while it was read", "0"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.path() / "state";
    const fs::path database = state / "state.sqlite3";
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    SqliteProcess process(database);
    Newcomer coming{&process, {}, ""};
    {
      // A log with a commit and its index, left as a process that ended
      // without folding them back leaves them.
      auto db = open_database(database);
      ASSERT_TRUE(db.set_checkpoint_on_close(false));
      ASSERT_TRUE(db.exec("INSERT INTO projects VALUES('0123abcd-ef45-6789-abcd-0000000000aa','q',NULL,1000,1000)"));
      // The table's and its indexes' first pages: the count reads one.
      auto roots = db.prepare("SELECT rootpage FROM sqlite_schema WHERE tbl_name='deployments' AND rootpage>0");
      ASSERT_TRUE(roots);
      while (roots->step().value_or(false)) coming.offsets.push_back((roots->column_int64(0) - 1) * 4096);
    }
    ASSERT_FALSE(coming.offsets.empty());
    ASSERT_TRUE(fs::exists(state / "state.sqlite3-wal"));
    if (!c.with_index) fs::remove(state / "state.sqlite3-shm");

    newcomer = &coming;
    store::sqlite::watch_reads(newcomer_writes);
    const std::string answer = look_answer(state);
    store::sqlite::watch_reads(nullptr);
    newcomer = nullptr;
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(coming.checkpoint.substr(0, 1), c.checkpoint_busy) << coming.checkpoint;
  }
}

}  // namespace
}  // namespace calderix::testing

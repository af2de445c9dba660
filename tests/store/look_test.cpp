// The look into a state directory's database that a start without node.json
// takes: what it costs does not follow what the log claims the database to
// be, it changes no file, it answers as the store's open would beside a
// rollback journal, and another SQLite process cannot change what it reads.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/database.hpp"
#include "store/journal.hpp"
#include "store/node_records.hpp"
#include "store/peek.hpp"
#include "store/read_only_vfs.hpp"
#include "store/sqlite_process.hpp"
#include "store/wal.hpp"
#include "support/file_damage.hpp"
#include "support/host_python.hpp"
#include "support/journal_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using journal_bytes::big_endian;
using journal_bytes::super_journal_record;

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

// The rollback journal SQLite writes before it changes, in one transaction,
// the pages in which `changed` differs from `original`: a header of one
// 512-byte sector, then each original page after its number and before its
// checksum. Beside `changed`, it is hot: the transaction did not end.
std::string hot_journal(const std::string& original, const std::string& changed) {
  constexpr std::size_t page = 4096;
  std::string records;
  std::uint32_t count = 0;
  for (std::size_t at = 0; at < original.size(); at += page) {
    const std::string content = original.substr(at, page);
    if (changed.substr(at, page) == content) continue;
    records += journal_bytes::record(static_cast<std::uint32_t>(at / page + 1), content);
    ++count;
  }
  return journal_bytes::header(count, static_cast<std::uint32_t>(original.size() / page), 512, page) + records;
}

// A database's bytes with its first page's header as SQLite's switch from
// rollback mode to write-ahead logging rewrites it: the format bytes, the
// change counter, and the counter and version of the library that wrote it
// last.
std::string switched_to_log(std::string database) {
  database[18] = database[19] = 2;
  const std::uint32_t counter = (static_cast<std::uint32_t>(static_cast<unsigned char>(database[24])) << 24 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(database[25])) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(database[26])) << 8 |
                                 static_cast<unsigned char>(database[27])) +
                                1;
  database.replace(24, 4, big_endian(counter));
  database.replace(92, 4, big_endian(counter));
  database.replace(96, 4, big_endian(3054001));
  return database;
}

// What `body` answers, run in a child process: "hung" where it has not
// answered after a minute (the child is then killed), so that a look or an
// open that blocks for good fails the test instead of holding it.
std::string answer_in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string answer = body();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  pollfd readable{pipe_fds[0], POLLIN, 0};
  bool hung = false;
  for (char buffer[512];;) {
    if (::poll(&readable, 1, 60'000) == 0) {
      hung = true;
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (hung) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (hung) return "hung";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end: " + answer;
  return answer;
}

// What a start or `init` killed while SQLite makes a new database leaves in
// `state`: the database's first page as SQLite writes it into an empty
// file, beside the owner lock and nothing else (the journal of that
// transaction is creation_journal()). The page is made in `scratch`.
void leave_database_being_made(const fs::path& state, const fs::path& scratch) {
  const fs::path made = scratch / "made.sqlite3";
  fs::remove(made);
  { std::ofstream create(made); }
  {
    auto db = open_database(made);
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
  }
  for (const auto& entry : fs::directory_iterator(state)) {
    if (entry.path().filename() != "daemon.lock") fs::remove(entry.path());
  }
  std::ofstream(state / "state.sqlite3", std::ios::binary) << file_bytes(made).value_or("").substr(0, 4096);
  make_private(state / "state.sqlite3");
}

// The journal of a new database's first page: a header that says the
// database had no page, and nothing else.
std::string creation_journal() { return journal_bytes::header(0, 0, 512, 4096); }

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
// initialised node accepts, "nothing" where it opens it, otherwise
// "refused <kind> at <file name>: <what was found>".
std::string open_answer(const fs::path& state) {
  store::OpenOptions options;
  options.require_uninitialized = true;
  std::optional<platform::files::PathFault> fault;
  options.failed_on = [&](const platform::files::PathFault& f) { fault = f; };
  auto opened = store::Database::open(state, std::move(options));
  if (opened) return "nothing";
  if (opened.error().label() == store::initialized_database_label && fault) return fault->error;
  return "refused " + std::string(opened.error().code()) + " at " +
         (fault ? fault->path.filename().string() + ": " + fault->error : std::string("?"));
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

// Puts `bytes` beside the node's database in `state` as its journal, ended
// by a record that names `super_journal`, and makes that a FIFO or a file
// that lists the journal: the named file's state as made (none for a FIFO,
// which is never read).
FileState journal_naming_super_journal(const fs::path& state, const std::string& bytes, const fs::path& super_journal,
                                       bool fifo) {
  const fs::path journal = state / "state.sqlite3-journal";
  std::ofstream(journal, std::ios::binary) << bytes + super_journal_record(super_journal.native());
  make_private(journal);
  fs::remove(super_journal);
  if (fifo) {
    EXPECT_EQ(::mkfifo(super_journal.c_str(), 0600), 0);
    return FileState{};
  }
  std::ofstream(super_journal, std::ios::binary) << journal.native() << '\0';
  return file_state(super_journal);
}

// The journal's survey as the open and the look take it.
std::optional<store::JournalSurvey> journal_survey(const fs::path& state) {
  const platform::files::Descriptor database(::open((state / "state.sqlite3").c_str(), O_RDONLY | O_CLOEXEC));
  auto survey = store::survey_journal(state / "state.sqlite3", database.get());
  EXPECT_TRUE(survey) << survey.error().message();
  return survey ? *survey : std::nullopt;
}

// Whether SQLite plays the journal back: the database file of a copy of the
// state directory changes when SQLite's own connection first reads it.
bool sqlite_plays_back(const fs::path& state, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::copy(state, scratch);
  const fs::path database = scratch / "state.sqlite3";
  const auto size = fs::file_size(database);
  const auto before = file_bytes(database);
  {
    auto db = open_database(database);
    auto read = db.prepare("SELECT count(*) FROM sqlite_schema");
    EXPECT_TRUE(read && read->step());
  }
  return fs::file_size(database) != size || file_bytes(database) != before;
}

// A rollback journal beside the database, left where a process in the
// rollback-journal mode ended without finishing a transaction, where such
// a process's journal was damaged or finished another database's
// transaction, or where another database's journal was copied in, and the
// journal that SQLite itself leaves when it is stopped while it makes a
// new database. SQLite deletes a journal it has nothing to play back from,
// and the database reads as it is; it plays back one that it takes for its
// own, which would turn the node's database into another one. The open
// refuses such a journal before SQLite reads the database, naming what
// playing it back would do, unless it only empties a database that holds
// nothing yet; the look answers as the open, and neither changes a file.
// Which journals SQLite plays back is its own rule, checked on a copy.
TEST(LookIntoADatabase, AJournalBesideTheDatabaseIsRefusedWhereSqliteWouldPlayItBackOverTheNodesData) {
  struct Case {
    std::string name;
    // Leaves the journal, and whatever it changed, in the state directory.
    std::function<void(const fs::path& state)> leave;
    // How the answer begins; "{before}" and "{now}" stand for the
    // database's pages before the journal was left and after.
    std::string answer;
  };
  TempDir dir;
  const auto journal = [](const fs::path& state, const std::string& bytes) {
    const fs::path file = state / "state.sqlite3-journal";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    make_private(file);
  };
  // A database that is no node's, made by `sql` to be of `size` bytes, in
  // the node's place.
  const auto small_database = [&](const fs::path& state, const std::string& sql, std::uintmax_t size) {
    const fs::path small = dir.path() / "small.sqlite3";
    fs::remove(small);
    { std::ofstream create(small); }
    { ASSERT_TRUE(open_database(small).exec(sql)); }
    ASSERT_EQ(fs::file_size(small), size);
    fs::copy_file(small, state / "state.sqlite3", fs::copy_options::overwrite_existing);
    make_private(state / "state.sqlite3");
  };
  const auto header = [] {
    return std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + big_endian(1) + big_endian(7) + big_endian(1) +
           big_endian(512) + big_endian(4096);
  };
  // The journal of a transaction that added a Deployment and did not end:
  // the database file holds the change, the journal what it changed.
  const auto added_a_deployment = [](const fs::path& state) {
    const fs::path database = state / "state.sqlite3";
    const std::string original = file_bytes(database).value_or("");
    {
      auto db = open_database(database);
      EXPECT_TRUE(db.exec(deployment_row(2)));
    }
    // Without its journal, the database holds the second one.
    EXPECT_EQ(look_answer(state), "holds 2 Deployments");
    return hot_journal(original, file_bytes(database).value_or(""));
  };
  const fs::path super_journal = dir.path() / "other.sqlite3-mj0123459AB";
  const std::string refused = "refused corrupt at state.sqlite3-journal: a rollback journal that the node did not write: "
                              "playing it back would return state.sqlite3 from {now} pages to ";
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
      {"a transaction that added a Deployment and did not end",
       [&](const fs::path& state) { journal(state, added_a_deployment(state)); },
       refused + "{before} and write "},
      {"such a transaction over several databases whose super-journal is gone",
       [&](const fs::path& state) {
         fs::remove(super_journal);
         journal(state, added_a_deployment(state) + super_journal_record(super_journal));
       },
       "holds 2 Deployments"},
      {"... whose super-journal is empty",
       [&](const fs::path& state) {
         fs::remove(super_journal);
         std::ofstream(super_journal).flush();
         journal(state, added_a_deployment(state) + super_journal_record(super_journal));
       },
       "holds 2 Deployments"},
      {"... whose super-journal is a link to nothing",
       [&](const fs::path& state) {
         fs::remove(super_journal);
         fs::create_symlink(dir.path() / "nothing", super_journal);
         journal(state, added_a_deployment(state) + super_journal_record(super_journal));
       },
       "holds 2 Deployments"},
      {"... whose super-journal's status cannot be read, a link in a loop",
       [&](const fs::path& state) {
         const fs::path loop = dir.path() / "loop.sqlite3-mj0123459AB";
         fs::remove(loop);
         fs::create_symlink(loop, loop);
         journal(state, added_a_deployment(state) + super_journal_record(loop));
       },
       "holds 2 Deployments"},
      {"... whose super-journal's name is too long for the file system",
       [&](const fs::path& state) {
         journal(state, added_a_deployment(state) +
                            super_journal_record((dir.path() / (std::string(300, 'x') + "-mj0123459AB")).native()));
       },
       "holds 2 Deployments"},
      {"... whose super-journal is there",
       [&](const fs::path& state) {
         fs::remove(super_journal);
         std::ofstream(super_journal) << (state / "state.sqlite3-journal").native() << '\0';
         journal(state, added_a_deployment(state) + super_journal_record(super_journal));
       },
       "refused corrupt at state.sqlite3-journal: a rollback journal that the node did not write: it names " +
           super_journal.native() + " as the super-journal"},
      {"a transaction that SQLite left, its process gone mid-way",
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
       refused},
      {"another database's first transaction",
       [&](const fs::path& state) { journal(state, first_transaction_journal(dir.path())); }, refused + "0"},
      {"a journal that names a database far larger than the file",
       [&](const fs::path& state) {
         std::string bytes = header();
         bytes.replace(16, 4, big_endian(100'000));
         bytes.resize(512, '\0');
         journal(state, bytes);
       },
       refused + "100000"},
      {"the journal SQLite leaves while it makes a new database",
       [&](const fs::path& state) {
         ASSERT_NO_FATAL_FAILURE(leave_database_being_made(state, dir.path()));
         journal(state, creation_journal());
       },
       "nothing"},
      {"the journal SQLite leaves while it makes a new database, beside a first page of zeros",
       [&](const fs::path& state) {
         // A power loss kept the new file's size and not its data.
         ASSERT_NO_FATAL_FAILURE(leave_database_being_made(state, dir.path()));
         std::ofstream(state / "state.sqlite3", std::ios::binary | std::ios::trunc) << std::string(4096, '\0');
         journal(state, creation_journal());
       },
       "nothing"},
      {"the same journal beside a database of 4 KiB in pages of 512 bytes",
       [&](const fs::path& state) {
         ASSERT_NO_FATAL_FAILURE(small_database(state,
                                                "PRAGMA page_size=512; PRAGMA journal_mode=DELETE; "
                                                "CREATE TABLE notes(text TEXT); WITH RECURSIVE n(i) AS (SELECT 1 "
                                                "UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
                                                "INSERT INTO notes SELECT hex(randomblob(100)) FROM n",
                                                4096));
         journal(state, creation_journal());
       },
       "refused corrupt at state.sqlite3-journal: a rollback journal that the node did not write: playing it back "
       "would return state.sqlite3 from 8 pages to 0"},
      {"another database's first transaction, in pages of 512 bytes",
       [&](const fs::path& state) { journal(state, first_transaction_journal(dir.path(), 512)); }, refused + "0"},
      {"a first transaction in pages of 64 KiB beside a database of 16 pages",
       [&](const fs::path& state) {
         // One page of the journal's spans the whole database file.
         ASSERT_NO_FATAL_FAILURE(small_database(state,
                                                "PRAGMA journal_mode=DELETE; CREATE TABLE blobs(b BLOB); "
                                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                "WHERE i < 14) INSERT INTO blobs SELECT zeroblob(3500) FROM n",
                                                16 * 4096));
         journal(state, first_transaction_journal(dir.path(), 65536));
       },
       refused + "0"},
      {"the journal of the node's own switch to the log, in a start killed as it ends",
       [&](const fs::path& state) {
         // The database in rollback mode, as a dump loaded into a new file
         // leaves it; the switch journals its first page and rewrites the
         // page's header.
         const fs::path database = state / "state.sqlite3";
         { ASSERT_TRUE(open_database(database).exec("PRAGMA journal_mode=DELETE")); }
         const std::string original = file_bytes(database).value_or("");
         const std::string changed = switched_to_log(original);
         std::ofstream(database, std::ios::binary | std::ios::trunc) << changed;
         journal(state, hot_journal(original, changed));
       },
       "holds 1 Deployment"},
      {"a journal of the switch's shape that holds another database's first page",
       [&](const fs::path& state) {
         const fs::path database = state / "state.sqlite3";
         const fs::path other = dir.path() / "other.sqlite3";
         fs::remove(other);
         { std::ofstream create(other); }
         { ASSERT_TRUE(open_database(other).exec("CREATE TABLE notes(text TEXT)")); }
         const std::string now = file_bytes(database).value_or("");
         std::string original = now;
         original.replace(0, 4096, file_bytes(other).value_or("").substr(0, 4096));
         journal(state, hot_journal(original, now));
       },
       refused + "{before} and write 1 page of its own into it"},
      {"a journal of the switch that would change more of the first page than the switch did",
       [&](const fs::path& state) {
         const fs::path database = state / "state.sqlite3";
         { ASSERT_TRUE(open_database(database).exec("PRAGMA journal_mode=DELETE")); }
         std::string original = file_bytes(database).value_or("");
         const std::string changed = switched_to_log(original);
         std::ofstream(database, std::ios::binary | std::ios::trunc) << changed;
         original[4000] = static_cast<char>(original[4000] ^ 0x20);
         journal(state, hot_journal(original, changed));
       },
       refused + "{before} and write 1 page of its own into it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.path() / "state";
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    const std::string pages_before = std::to_string(fs::file_size(state / "state.sqlite3") / 4096);
    ASSERT_NO_FATAL_FAILURE(c.leave(state));
    const auto before = files_in(state);
    std::string answer = c.answer;
    for (const auto& [name, pages] : {std::pair<std::string, std::string>{"{before}", pages_before},
                                      {"{now}", std::to_string(fs::file_size(state / "state.sqlite3") / 4096)}}) {
      if (const auto at = answer.find(name); at != std::string::npos) answer.replace(at, name.size(), pages);
    }
    const std::string looked = look_answer(state);
    EXPECT_EQ(looked.substr(0, answer.size()), answer);
    EXPECT_EQ(files_in(state), before);
    // The survey says what SQLite does: it plays back what is refused, and
    // the journal that only empties a database being made.
    const auto survey = journal_survey(state);
    EXPECT_EQ(survey && survey->plays, sqlite_plays_back(state, dir.path() / "copy"));
    if (looked.starts_with("refused")) {
      EXPECT_EQ(open_answer(state), looked);
      EXPECT_EQ(files_in(state), before);
      continue;
    }
    // Every page, not only those the look reads, is as the open leaves it.
    std::string looked_at;
    if (looked != "nothing") {
      auto read_only = store::sqlite::Connection::open_read_only((state / "state.sqlite3").native());
      ASSERT_TRUE(read_only) << read_only.error().message;
      looked_at = contents(*read_only);
    }
    EXPECT_EQ(files_in(state), before);
    EXPECT_EQ(open_answer(state), looked);
    if (looked != "nothing") {
      auto opened = open_database(state / "state.sqlite3");
      EXPECT_EQ(contents(opened), looked_at);
    }
  }
}

// A journal that names a super-journal that is there, that of a
// transaction over several databases, which the node never writes: SQLite
// would open that file wherever it is (a FIFO would hold the open for
// good), read it whole and, once no journal names it any more, delete it,
// whether it plays the journal back or not. The look and the open refuse
// such a journal at once and leave the super-journal and every file of the
// state directory as they were: behind a header SQLite rejects, and beside
// a database that the journal would return to nothing, as the node's own
// journal of a database being made does.
TEST(LookIntoADatabase, AJournalThatNamesASuperJournalThereIsRefusedAndTheSuperJournalKept) {
  struct Case {
    std::string name;
    bool fifo;
    bool being_made;
  };
  const std::vector<Case> cases = {
      {"a FIFO, behind a header SQLite rejects", true, false},
      {"a FIFO, beside a database being made", true, true},
      {"a file that lists the journal, behind a header SQLite rejects", false, false},
      {"a file that lists the journal, beside a database being made", false, true},
  };
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path super_journal = elsewhere / "other.sqlite3-mj0123459AB";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.path() / "state";
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    std::string bytes;
    if (c.being_made) {
      ASSERT_NO_FATAL_FAILURE(leave_database_being_made(state, dir.path()));
      bytes = creation_journal();
    } else {
      bytes = journal_bytes::header(1, 1, 512, 4000);
    }
    const auto super_before = journal_naming_super_journal(state, bytes, super_journal, c.fifo);
    const auto before = files_in(state);

    const std::string refused =
        "refused corrupt at state.sqlite3-journal: a rollback journal that the node did not "
        "write: it names " +
        super_journal.native() + " as the super-journal of a transaction over several databases";
    const std::string looked = answer_in_child([&] { return look_answer(state); });
    EXPECT_EQ(looked.substr(0, refused.size()), refused) << looked;
    EXPECT_EQ(answer_in_child([&] { return open_answer(state); }), looked);
    EXPECT_EQ(files_in(state), before);
    if (c.fifo) {
      EXPECT_EQ(fs::symlink_status(super_journal).type(), fs::file_type::fifo);
    } else {
      EXPECT_EQ(file_state(super_journal), super_before);
    }
  }
}

// What SQLite's own playback of the journal leaves in a copy of the state
// directory: the database's contents as a connection of the test's own
// reads them once it has played the journal back.
std::string contents_after_playback(const fs::path& state, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::copy(state, scratch);
  auto db = open_database(scratch / "state.sqlite3");
  return contents(db);
}

// The page with the given header fields in place: the format bytes (18 and
// 19), the change counter (24 to 27), the count of pages (28 to 31) and the
// counter that count was written with (92 to 95).
std::string with_header(std::string page, char format, std::uint32_t counter, std::uint32_t pages,
                        std::uint32_t count_written_with) {
  page[18] = page[19] = format;
  page.replace(24, 4, big_endian(counter));
  page.replace(28, 4, big_endian(pages));
  page.replace(92, 4, big_endian(count_written_with));
  return page;
}

// A journal of the switch's shape (one header, one record of the first page,
// the database's own size before) passes for the node's own only where the
// count of pages that SQLite takes from the first page (bytes 28 to 31 where
// they are nonzero and the change counter equals the counter they were
// written with, the file's size otherwise) is the same after playback as
// now, and within the file. One that restores a smaller count would have
// SQLite give out pages that hold Projects as new, and one that restores a
// larger count is damage to SQLite: the look, the start and `init` refuse
// them alike, with no file changed. What SQLite itself makes of each is
// shown on a copy: the database reads as before exactly where the journal
// passes.
TEST(LookIntoADatabase, AJournalOfTheSwitchPassesOnlyWhereSqliteCountsTheSamePagesAfterIt) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  // The database as a node that served 500 Projects leaves it: closed in
  // order, write-ahead logging in its header, its page count and change
  // counter written together.
  ASSERT_NO_FATAL_FAILURE(make_node_database(state));
  {
    auto db = open_database(state / "state.sqlite3");
    ASSERT_TRUE(
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                "INSERT INTO projects SELECT printf('%08d-0000-4000-8000-000000000000', i), "
                "printf('p%03d-', i) || hex(randomblob(125)), NULL, 1, 1 FROM n"));
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  fs::remove(state / "state.sqlite3-wal");
  fs::remove(state / "state.sqlite3-shm");
  const std::string original = file_bytes(state / "state.sqlite3").value_or("");
  const auto pages = static_cast<std::uint32_t>(original.size() / 4096);
  ASSERT_GT(pages, 40U);
  const std::string first_page = original.substr(0, 4096);
  const std::uint32_t counter = journal_bytes::number(first_page, 24);
  ASSERT_EQ(journal_bytes::number(first_page, 92), counter);
  ASSERT_EQ(journal_bytes::number(first_page, 28), pages);

  struct Case {
    std::string name;
    // The first page as the journal holds it, and as the database holds it.
    std::string journaled;
    std::string now;
    bool passes;
    // Whether SQLite reads the database as before once it has played the
    // journal back: where it passes, and where the database is damaged
    // with or without it.
    bool reads_as_before;
  };
  const std::vector<Case> cases = {
      {"the node's own switch, killed after it wrote the first page",
       with_header(first_page, 1, counter - 1, pages, counter - 1), first_page, true, true},
      {"... killed before", with_header(first_page, 1, counter - 1, pages, counter - 1),
       with_header(first_page, 1, counter - 1, pages, counter - 1), true, true},
      {"a switch of a page written before pages were counted in it: the file's size counts",
       with_header(first_page, 1, counter - 1, 0, 0), first_page, true, true},
      {"... and a count that does not count, its counter behind", with_header(first_page, 1, counter - 1, 68, 7),
       first_page, true, true},
      {"a count of 68 that counts", with_header(first_page, 1, counter, 68, counter), first_page, false, false},
      {"... of 75", with_header(first_page, 1, counter, 75, counter), first_page, false, false},
      {"... of 2", with_header(first_page, 1, counter, 2, counter), first_page, false, false},
      {"... one less than the file's", with_header(first_page, 1, counter, pages - 1, counter), first_page, false, false},
      {"... one more", with_header(first_page, 1, counter, pages + 1, counter), first_page, false, false},
      {"a count of 68 that counts, beside a page that does not count",
       with_header(first_page, 1, counter, 68, counter), with_header(first_page, 2, counter, 68, 7), false, false},
      {"the same count after as now, but beyond the file",
       with_header(first_page, 1, counter - 1, pages + 5, counter - 1),
       with_header(first_page, 2, counter, pages + 5, counter), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string database = original;
    database.replace(0, 4096, c.now);
    std::ofstream(state / "state.sqlite3", std::ios::binary | std::ios::trunc) << database;
    std::ofstream(state / "state.sqlite3-journal", std::ios::binary | std::ios::trunc)
        << journal_bytes::header(1, pages, 512, 4096) + journal_bytes::record(1, c.journaled);
    make_private(state / "state.sqlite3-journal");
    const auto before = files_in(state);
    const std::string played = contents_after_playback(state, dir.path() / "copy");
    {
      auto db = store::sqlite::Connection::open_read_only((state / "state.sqlite3").native());
      ASSERT_TRUE(db) << db.error().message;
      EXPECT_EQ(played == contents(*db), c.reads_as_before) << played;
    }
    EXPECT_EQ(files_in(state), before);

    const std::string looked = look_answer(state);
    const std::string refused =
        "refused corrupt at state.sqlite3-journal: a rollback journal that the node did not write: playing it back "
        "would return state.sqlite3 from " +
        std::to_string(pages) + " pages to " + std::to_string(pages) + " and write 1 page of its own into it";
    EXPECT_EQ(looked, c.passes ? "holds 1 Deployment" : refused);
    EXPECT_EQ(files_in(state), before);
    EXPECT_EQ(open_answer(state), looked);
  }
}

// A journal's last record may name any file as its super-journal. The
// SQLite the node links reads the name only where it has a super-journal's
// shape, while older versions, such as an operator's shell, read any name
// and act on it: a refusal names the file whatever its shape, so that
// nobody hands such a journal to a shell unawares. A name of another shape
// does not keep the linked SQLite from playing the journal back, missing or
// there, and one it does not read stops nothing where it plays nothing
// back; the named file is never touched.
TEST(LookIntoADatabase, ARefusedJournalNamesEveryFileItsLastRecordNames) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  const fs::path precious = outside / "precious.txt";
  struct Case {
    std::string name;
    std::string named;
    bool plays;
  };
  const std::vector<Case> cases = {
      {"a file there, named by its full path", precious.native(), true},
      {"a file that is not there", (outside / "gone.txt").native(), true},
      {"a relative name", "precious.txt", true},
      {"a file there, behind a header SQLite rejects", precious.native(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.path() / "state";
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    std::ofstream(precious) << "the operator's own words\n";
    const auto precious_before = file_state(precious);
    const fs::path database = state / "state.sqlite3";
    std::string bytes = journal_bytes::header(1, 1, 512, 4000);
    if (c.plays) {
      // Another database's first transaction, which SQLite would play back
      // over this one.
      bytes = first_transaction_journal(dir.path());
    }
    std::ofstream(state / "state.sqlite3-journal", std::ios::binary) << bytes + super_journal_record(c.named);
    make_private(state / "state.sqlite3-journal");
    const auto before = files_in(state);

    const std::string looked = look_answer(state);
    if (c.plays) {
      const std::string pages = std::to_string(fs::file_size(database) / 4096);
      EXPECT_EQ(looked,
                "refused corrupt at state.sqlite3-journal: a rollback journal that the node did not write: playing it "
                "back would return state.sqlite3 from " +
                    pages + " pages to 0; it also names " + c.named +
                    " as the super-journal of a transaction over several databases, which older versions of SQLite "
                    "read and may delete");
    } else {
      EXPECT_EQ(looked, "holds 1 Deployment");
    }
    EXPECT_EQ(files_in(state), before);
    EXPECT_EQ(answer_in_child([&] { return open_answer(state); }), looked);
    if (c.plays) {
      EXPECT_EQ(files_in(state), before);
    }
    EXPECT_EQ(file_state(precious), precious_before);
  }
}

// The store's own connection finds no super-journal, so that a file made
// at a journal's super-journal path after the open judged the journal
// changes nothing. The open found the file missing and counted on SQLite
// playing nothing back; SQLite itself, finding it there after all, would
// read it and play the journal back over the node's data, or wait for ever
// on a FIFO. Through the store's connection SQLite deletes the journal
// unplayed, as it does where the file is missing, and leaves the database
// and the named file as they were.
TEST(StoreConnection, FindsNoSuperJournalSoOneMadeAfterTheJournalWasJudgedChangesNothing) {
  struct Case {
    std::string name;
    bool fifo;
  };
  const std::vector<Case> cases = {
      {"a file that lists the journal", false},
      {"a FIFO", true},
  };
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path super_journal = elsewhere / "other.sqlite3-mj0123459AB";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.path() / "state";
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    const fs::path database = state / "state.sqlite3";
    const fs::path journal = state / "state.sqlite3-journal";
    // Another database's first transaction, which SQLite plays back over
    // this one wherever it finds the super-journal there.
    const auto super_before =
        journal_naming_super_journal(state, first_transaction_journal(dir.path()), super_journal, c.fifo);
    const auto database_before = file_bytes(database);
    const fs::path copy = dir.path() / "copy";
    fs::remove_all(copy);
    fs::copy(state, copy);

    const std::string read = answer_in_child([&] {
      auto db = store::sqlite::Connection::open(database.native());
      if (!db) return db.error().message;
      auto count = db->prepare("SELECT count(*) FROM projects");
      auto row = count ? count->step() : store::sqlite::Result<bool>(std::unexpected(count.error()));
      if (!row) return row.error().message;
      return *row ? std::to_string(count->column_int64(0)) + " projects" : std::string("no row");
    });
    EXPECT_EQ(read, "1 projects");
    EXPECT_TRUE(file_bytes(database) == database_before) << "the database changed";
    EXPECT_FALSE(fs::exists(journal));
    if (c.fifo) {
      EXPECT_EQ(fs::symlink_status(super_journal).type(), fs::file_type::fifo);
    } else {
      EXPECT_EQ(file_state(super_journal), super_before);
      // SQLite itself, on the copy, plays the journal back: the database
      // is another one afterwards.
      {
        auto db = open_database(copy / "state.sqlite3");
        auto schema = db.prepare("SELECT count(*) FROM sqlite_schema");
        ASSERT_TRUE(schema && schema->step());
      }
      EXPECT_FALSE(file_bytes(copy / "state.sqlite3") == database_before) << "SQLite did not play the journal back";
    }
  }
}

// Another program that writes the node's database in write-ahead-log mode
// while the node is stopped: one that cuts the log short after each commit
// with a truncating checkpoint, and one that connects for each commit and
// closes again, whose close, the last connection's, folds the log back and
// removes it and its index. A log that its writer cuts, starts afresh,
// removes or makes again while the node reads it is no failed disk and no
// damaged log. The look answers what it is, a database open in another
// process, or what the database holds where the writer had it closed; the
// start leaves the log to the process that keeps it, and serves or finds
// the database busy. Neither says the disk failed, warns of damage or
// keeps a copy.
TEST(LookIntoADatabase, ALogThatItsLiveWriterCutsShortIsADatabaseInUseNotAFailedDisk) {
  struct Writer {
    std::string name;
    // What the writer runs for each commit, its connection `c` open on
    // the database sys.argv[1] where it keeps one.
    std::string commit;
    bool keeps_connection;
    int opens;
  };
  const std::string projects =
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 50) "
      "INSERT INTO projects SELECT printf('%08d-%04d-4000-8000-000000000077', ?, i), "
      "hex(randomblob(120)), NULL, 1, 1 FROM k";
  const std::vector<Writer> writers = {
      {"a writer that cuts its log short after each commit",
       "    c.execute(\"" + projects + "\", (n,))\n    c.execute('PRAGMA wal_checkpoint(TRUNCATE)')\n", true, 40},
      {"a writer that connects for each commit, whose close removes its log",
       "    c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)\n    c.execute(\"" + projects +
           "\", (n,))\n    c.close()\n",
       false, 240},
  };
  const std::string held = "refused state_already_owned at state.sqlite3: open in another process";
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const fs::path state = dir.path() / "state";
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    const fs::path writing = dir.path() / "writing";
    const std::string writer = "import sqlite3, sys, time\n" +
                               std::string(w.keeps_connection
                                               ? "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)\n"
                                               : "") +
                               "n = 0\nwhile True:\n" + w.commit +
                               "    time.sleep(0.001)\n    n += 1\n    if n == 10:\n        open(sys.argv[2], "
                               "'w').close()\n";
    const std::string python = host_python();
    std::string flag = "-c";
    std::string code = writer;
    std::string database = (state / "state.sqlite3").native();
    std::string marker = writing.native();
    char* argv[] = {const_cast<char*>(python.c_str()), flag.data(), code.data(), database.data(), marker.data(),
                    nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv, environ), 0);
    struct Ended {
      pid_t pid;
      ~Ended() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } ended{pid};
    for (int tries = 0; !fs::exists(writing) && tries < 6000; ++tries) {
      ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the writer ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(writing));

    LogCapture log("calderixd::store");
    std::map<std::string, int> looks;
    for (int n = 0; n < 300; ++n) ++looks[look_answer(state)];
    if (w.keeps_connection) {
      EXPECT_EQ(looks, (std::map<std::string, int>{{held, 300}}));
    } else {
      // Where the writer had the database closed, the look reads what it
      // holds, which depends on when it came; otherwise it finds it open, or
      // opened while it read. Nothing else.
      std::erase_if(looks, [](const auto& look) {
        return look.first.starts_with("refused state_already_owned at ") || look.first.starts_with("holds ");
      });
      EXPECT_EQ(looks, (std::map<std::string, int>{}));
    }
    // Served, or kept out by the writer for SQLite's 5 s: nothing else.
    std::map<std::string, int> others;
    for (int n = 0; n < w.opens; ++n) {
      store::OpenOptions options;
      std::optional<platform::files::PathFault> fault;
      options.failed_on = [&](const platform::files::PathFault& f) { fault = f; };
      const auto opened = store::Database::open(state, std::move(options));
      if (opened || opened.error().kind() == service::RepositoryError::Kind::Busy) continue;
      ++others[opened.error().message() + (fault ? " at " + fault->path.native() + ": " + fault->error : "")];
    }
    EXPECT_EQ(others, (std::map<std::string, int>{}));
    EXPECT_EQ(log.count("damaged"), 0);
    for (const auto& entry : fs::directory_iterator(state)) {
      EXPECT_EQ(entry.path().filename().native().find(".kept-"), std::string::npos) << entry.path();
    }
  }
}

// Binds a Unix socket at `path`, which no open() can open; false when it
// cannot.
bool socket_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A journal or a log that cannot be read is not one that is not there: its
// survey answers the system's error, with which the open and the look
// refuse, instead of leaving the file to SQLite unread. Here the process
// has no descriptor left for it, or a socket stands in its place.
TEST(LookIntoADatabase, AJournalOrLogThatCannotBeOpenedIsTheSystemsErrorNotNone) {
  struct Case {
    std::string name;
    bool journal;
    bool out_of_descriptors;
  };
  const std::vector<Case> cases = {
      {"a journal, with no descriptor left", true, true},
      {"a journal, a socket in its place", true, false},
      {"a log, with no descriptor left", false, true},
      {"a log, a socket in its place", false, false},
  };
  TempDir dir;
  const fs::path state = dir.path() / "state";
  const fs::path database = state / "state.sqlite3";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer opens a pipe to check the memory it reports
    // on; without descriptors it reports on every object it looks at.
    if (c.out_of_descriptors) continue;
#endif
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    const fs::path file = state / (c.journal ? "state.sqlite3-journal" : "state.sqlite3-wal");
    if (!c.out_of_descriptors) {
      ASSERT_TRUE(socket_at(file));
    } else if (c.journal) {
      std::ofstream(file, std::ios::binary) << first_transaction_journal(dir.path());
      make_private(file);
    } else {
      auto db = open_database(database);
      ASSERT_TRUE(db.set_checkpoint_on_close(false));
      ASSERT_TRUE(db.exec(deployment_row(2)));
    }
    ASSERT_TRUE(fs::exists(file));
    const std::string answer = answer_in_child([&]() -> std::string {
      const int database_fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
      if (database_fd < 0) return "no database";
      if (c.out_of_descriptors) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(database_fd) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit";
        while (::dup(database_fd) >= 0) {
        }
      }
      if (c.journal) {
        const auto survey = store::survey_journal(database, database_fd);
        if (survey) return *survey ? "a survey" : "none";
        return survey.error().message();
      }
      const auto survey = store::survey_wal(database, database_fd);
      if (survey) return *survey ? "a survey" : "none";
      return survey.error().message();
    });
    const std::error_code error = std::make_error_code(c.out_of_descriptors ? std::errc::too_many_files_open
                                                                            : std::errc::no_such_device_or_address);
    EXPECT_NE(answer.find("open " + file.native() + ": " + error.message()), std::string::npos) << answer;
  }
}

// A FIFO in the journal's place beside a database that is missing or
// empty stops the look as it stops the open, which checks every file
// beside the database before it makes one: the look does not take the
// database for one that holds nothing first.
TEST(LookIntoADatabase, AFifoJournalBesideNoDatabaseIsRefusedAsTheOpenRefusesIt) {
  TempDir dir;
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "an empty database" : "no database");
    const fs::path state = dir.path() / "state";
    fs::remove_all(state);
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all);
    if (empty) {
      { std::ofstream create(state / "state.sqlite3"); }
      make_private(state / "state.sqlite3");
    }
    ASSERT_EQ(::mkfifo((state / "state.sqlite3-journal").c_str(), 0600), 0);
    const std::string looked = answer_in_child([&] { return look_answer(state); });
    EXPECT_EQ(looked, "refused invalid_request at state.sqlite3-journal: a FIFO");
    EXPECT_EQ(answer_in_child([&] { return open_answer(state); }), looked);
  }
}

// The bytes this process has read so far, as the kernel counts them.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The survey decides from a journal's first header, and counts what
// playing it back would write within its first bytes only: beside half a
// gigabyte of back-to-back headers, or a journal of many pages, the look
// reads about as much as beside a small journal, and its refusal says how
// many pages at least.
TEST(LookIntoADatabase, AJournalOfAnySizeIsReadOnlyInItsFirstBytes) {
  struct Case {
    std::string name;
    // One mebibyte of the journal, after its first header.
    std::string chunk;
    std::uint64_t mebibytes;
    std::string answer;
  };
  // Headers of a sector of 32 bytes that count no page: each is followed
  // by the next. Records of pages 2 to 68, of zeros, after a header that
  // counts all that follows.
  const std::string headers = journal_bytes::mebibyte_of_headers();
  const std::string pages = journal_bytes::mebibyte_of_pages(68);
  const std::string refused =
      "refused corrupt at state.sqlite3-journal: a rollback journal that the node did not "
      "write: playing it back would return state.sqlite3 from 68 pages to ";
  const std::vector<Case> cases = {
      {"512 MiB of headers", headers, 512, refused + "1"},
      {"256 MiB of pages", pages, 256, refused + "68 and write at least 67 pages of its own into it"},
  };
  TempDir dir;
  const fs::path state = dir.path() / "state";
  ASSERT_NO_FATAL_FAILURE(make_node_database(state));
  ASSERT_EQ(fs::file_size(state / "state.sqlite3"), 68U * 4096);
  const fs::path journal = state / "state.sqlite3-journal";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(journal, std::ios::binary | std::ios::trunc);
      out << (c.chunk == headers ? journal_bytes::header(0, 1, 32, 4096)
                                 : journal_bytes::header(0xffffffff, 68, 512, 4096));
      for (std::uint64_t n = 0; n < c.mebibytes; ++n) out << c.chunk;
    }
    make_private(journal);
    const std::uint64_t before = bytes_read();
    EXPECT_EQ(look_answer(state), c.answer);
    EXPECT_LT(bytes_read() - before, std::uint64_t{4} << 20);
  }
  fs::remove(journal);
}

// A journal whose writer still holds SQLite's lock is another program's
// write transaction, under way, and SQLite leaves it alone: the look
// answers that the database is open in another process, as it does for any
// program that has it open, and leaves the journal be; once the program
// commits, the look reads the database again.
TEST(LookIntoADatabase, AJournalWhoseWriterHoldsTheLockIsAWriteTransactionUnderWay) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  ASSERT_NO_FATAL_FAILURE(make_node_database(state));
  SqliteProcess writer(state / "state.sqlite3");
  ASSERT_EQ(writer.begin_write_beside_journal(), "ok");
  ASSERT_TRUE(fs::exists(state / "state.sqlite3-journal"));
  const auto survey = journal_survey(state);
  ASSERT_TRUE(survey);
  EXPECT_TRUE(survey->writer_holds_lock);
  const auto before = files_in(state);
  EXPECT_EQ(look_answer(state), "refused state_already_owned at state.sqlite3: open in another process");
  EXPECT_EQ(files_in(state), before);
  ASSERT_EQ(writer.run("COMMIT"), "ok");
  writer.end();
  EXPECT_FALSE(fs::exists(state / "state.sqlite3-journal"));
  EXPECT_EQ(look_answer(state), "holds 1 Deployment");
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

// The answer of a second look taken while the first one reads, once.
std::atomic<bool> second_look_due{false};
std::string second_look_answer;
fs::path second_look_state;

void look_beside(long long) {
  bool due = true;
  if (!second_look_due.compare_exchange_strong(due, false)) return;
  // Another open file description of its own, as another process's look
  // takes it.
  std::thread([] { second_look_answer = look_answer(second_look_state); }).join();
}

// Looks side by side, as starts refused side by side take them, answer as
// one look alone does: a look is not a program with the database open. One
// that comes while another reads, beside a log and its index as a killed
// process leaves them or beside the database alone, reads what the other
// reads; and looks in eight processes at once all answer.
TEST(LookIntoADatabase, LooksSideBySideAnswerAsOneLookAlone) {
  TempDir dir;
  for (const bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "beside a log and its index" : "beside the database alone");
    const fs::path state = dir.path() / "state";
    fs::remove_all(state);
    ASSERT_NO_FATAL_FAILURE(make_node_database(state));
    if (with_log) {
      auto db = open_database(state / "state.sqlite3");
      ASSERT_TRUE(db.set_checkpoint_on_close(false));
      ASSERT_TRUE(db.exec(deployment_row(2)));
    }
    const std::string alone = with_log ? "holds 2 Deployments" : "holds 1 Deployment";
    ASSERT_EQ(look_answer(state), alone);

    second_look_state = state;
    second_look_answer.clear();
    second_look_due = true;
    store::sqlite::watch_reads(look_beside);
    const std::string first = look_answer(state);
    store::sqlite::watch_reads(nullptr);
    EXPECT_FALSE(second_look_due);
    EXPECT_EQ(first, alone);
    EXPECT_EQ(second_look_answer, alone);

    constexpr int processes = 8;
    constexpr int looks = 25;
    std::vector<pid_t> children;
    for (int n = 0; n < processes; ++n) {
      const pid_t child = ::fork();
      if (child == 0) {
        const std::optional<std::string> held = alone.substr(std::string("holds ").size());
        int differing = 0;
        for (int look = 0; look < looks; ++look) {
          const auto looked = store::peek_node_records(state);
          if (!looked || *looked != held) ++differing;
        }
        ::_exit(differing);
      }
      children.push_back(child);
    }
    int differing = 0;
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      differing += WIFEXITED(status) ? WEXITSTATUS(status) : looks;
    }
    EXPECT_EQ(differing, 0) << "of " << processes * looks << " looks";
  }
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

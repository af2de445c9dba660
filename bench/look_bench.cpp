// The look into a node's database that a start without node.json takes
// (store::peek_node_records): its time and peak resident memory beside a
// database of about 500 MB (Deployments, so that the count of them has a
// big table to read) against beside a tiny one, beside the tiny one with a
// rollback journal of about 1 GiB, of pages or of back-to-back headers,
// that the look refuses, and beside the tiny one with a write-ahead log of
// about 1 GiB of committed changes, as a run that ended without closing
// the database leaves it, in the same run, each look in a fresh process so
// that its peak is its own. The figures of interest are the ratios: a look
// that reads only what its question needs, and judges a journal by its
// first header, costs the same beside the first three; a log it reads
// whole, as SQLite's own recovery does, and its time grows with the log.
//
// Usage: calderix_look_bench [megabytes] [rounds] [journal-megabytes]
//        (500, 5 and 1024 by default; the log is as large as a journal)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/database.hpp"
#include "store/peek.hpp"
#include "store/sqlite.hpp"
#include "support/journal_bytes.hpp"

extern char** environ;

using namespace calderix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A node's database in `state` holding one Project and `deployments`
// Deployments of about `row_bytes` bytes each, closed in order.
void make_state(const fs::path& state, long deployments, int row_bytes) {
  auto opened = store::Database::open(state);
  if (!opened) fail("open " + state.string() + ": " + opened.error().message());
  if (auto accepted = opened->accept(); !accepted) fail("accept: " + accepted.error().message());
  auto& c = opened->connection();
  const auto exec = [&c](const std::string& sql) {
    if (auto done = c.exec(sql); !done) fail(sql.substr(0, 80) + ": " + done.error().message);
  };
  exec("INSERT INTO projects VALUES('0123abcd-ef45-6789-abcd-ef0123456789','p',NULL,1000,1000)");
  const std::string filler = std::to_string(std::max(row_bytes - 200, 1));
  constexpr long batch = 20000;
  for (long from = 0; from < deployments; from += batch) {
    const long to = std::min(deployments, from + batch);
    exec("BEGIN");
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i+1 FROM n WHERE i+1<" +
         std::to_string(to) +
         ") INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
         "observed_state,generation,created_ms,updated_ms) SELECT printf('%08x-0000-4000-8000-%012x',i,i),"
         "'0123abcd-ef45-6789-abcd-ef0123456789','web',printf('%08x-1111-4000-8000-%012x',i,i),'{}',"
         "json_object('fill',printf('%." +
         filler + "c','x')),'Running','Pending',1,1000,1000 FROM n");
    exec("COMMIT");
  }
  opened->close(store::CloseMode::Checkpoint);
}

// One look in this process: prints its time in microseconds and its
// answer, a refusal among them.
int look(const fs::path& state) {
  const auto start = Clock::now();
  const auto looked = store::peek_node_records(state);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  const std::string answer = looked ? looked->value_or("nothing") : "refused: " + looked.error().message();
  std::printf("%lld %s\n", static_cast<long long>(micros), answer.c_str());
  return 0;
}

// Writes `megabytes` of a rollback journal beside the database of `state`:
// after a first header of one 512-byte sector that says the database had
// `pages` pages, records of pages 2 to `pages` (of zeros), each of which
// playing the journal back would write; or back-to-back headers of a sector
// of 32 bytes that count no page.
void write_journal(const fs::path& state, long megabytes, std::uint32_t pages, bool of_pages) {
  namespace bytes = testing::journal_bytes;
  const std::string first = of_pages ? bytes::header(0xffffffff, pages, 512, 4096) : bytes::header(0, 1, 32, 4096);
  const std::string chunk = of_pages ? bytes::mebibyte_of_pages(pages) : bytes::mebibyte_of_headers();
  const fs::path journal = state / "state.sqlite3-journal";
  FILE* out = std::fopen(journal.c_str(), "wb");
  if (out == nullptr) fail("write " + journal.string());
  bool written = std::fwrite(first.data(), 1, first.size(), out) == first.size();
  for (long n = 0; written && n < megabytes; ++n) written = std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
  if (std::fclose(out) != 0 || !written) fail("write " + journal.string());
  fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
}

// Writes about `megabytes` of committed Deployments into the write-ahead
// log of the database of `state`, none of them copied into the database
// file, and leaves the log as a run that ended without closing the
// database does.
void write_log(const fs::path& state, long megabytes, int row_bytes) {
  const fs::path database = state / "state.sqlite3";
  auto opened = store::sqlite::Connection::open(database.native());
  if (!opened) fail("open " + database.string() + ": " + opened.error().message);
  auto& c = *opened;
  const auto exec = [&c](const std::string& sql) {
    if (auto done = c.exec(sql); !done) fail(sql.substr(0, 80) + ": " + done.error().message);
  };
  if (auto off = c.set_checkpoint_on_close(false); !off) fail("checkpoint on close: " + off.error().message);
  exec("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF");
  const std::string filler = std::to_string(std::max(row_bytes - 200, 1));
  const fs::path log = state / "state.sqlite3-wal";
  constexpr long batch = 20000;
  for (long from = 1'000'000; !fs::exists(log) || fs::file_size(log) < static_cast<std::uintmax_t>(megabytes) << 20;
       from += batch) {
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i+1 FROM n WHERE i+1<" +
         std::to_string(from + batch) +
         ") INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
         "observed_state,generation,created_ms,updated_ms) SELECT printf('%08x-0000-4000-8000-%012x',i,i),"
         "'0123abcd-ef45-6789-abcd-ef0123456789','web',printf('%08x-1111-4000-8000-%012x',i,i),'{}',"
         "json_object('fill',printf('%." +
         filler + "c','x')),'Running','Pending',1,1000,1000 FROM n");
  }
  c.close();
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
  if (fs::exists(state / "state.sqlite3-shm")) {
    fs::permissions(state / "state.sqlite3-shm", fs::perms::owner_read | fs::perms::owner_write);
  }
}

struct Figures {
  double millis = 0;
  long peak_kib = 0;
  std::string answer;
};

// A look in a fresh process of this program: its own time and its peak.
Figures look_in_child(const std::string& self, const fs::path& state) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string flag = "--look";
  std::string dir = state.native();
  std::string program = self;
  char* argv[] = {program.data(), flag.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the look failed beside " + state.string());
  }
  Figures figures;
  const auto space = out.find(' ');
  figures.millis = std::stod(out.substr(0, space)) / 1000.0;
  figures.answer = out.substr(space + 1, out.find('\n') - space - 1);
  figures.peak_kib = usage.ru_maxrss;
  return figures;
}

// The median time and the highest peak of `rounds` looks.
Figures measure(const std::string& self, const fs::path& state, int rounds) {
  std::vector<Figures> all;
  for (int n = 0; n < rounds; ++n) all.push_back(look_in_child(self, state));
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.millis < b.millis; });
  Figures result = all[all.size() / 2];
  for (const auto& f : all) result.peak_kib = std::max(result.peak_kib, f.peak_kib);
  return result;
}

std::uintmax_t bytes_of(const fs::path& state) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(state)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--look") return look(argv[2]);
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const long journal_megabytes = argc > 3 ? std::atol(argv[3]) : 1024;
  if (megabytes <= 0 || rounds <= 0 || journal_megabytes <= 0) {
    fail("usage: calderix_look_bench [megabytes] [rounds] [journal-megabytes]");
  }
  const std::string self = fs::read_symlink("/proc/self/exe").native();

  char pattern[] = "/tmp/calderix-look-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
  const fs::path root = pattern;
  constexpr int row_bytes = 1600;
  const fs::path tiny = root / "tiny";
  const fs::path large = root / "large";
  std::printf("making the databases...\n");
  std::fflush(stdout);
  make_state(tiny, 1, row_bytes);
  make_state(large, megabytes * 1000 * 1000 / (row_bytes + 200), row_bytes);

  // The tiny database again, each time beside a journal that the look
  // refuses.
  const fs::path pages = root / "journal-of-pages";
  const fs::path headers = root / "journal-of-headers";
  for (const auto& [beside, of_pages] : {std::pair{pages, true}, std::pair{headers, false}}) {
    fs::copy(tiny, beside);
    write_journal(beside, journal_megabytes,
                  static_cast<std::uint32_t>(fs::file_size(beside / "state.sqlite3") / 4096), of_pages);
  }

  const fs::path log = root / "log";
  fs::copy(tiny, log);
  write_log(log, journal_megabytes, row_bytes);

  struct Row {
    const char* name;
    fs::path state;
    Figures figures;
  };
  std::vector<Row> rows = {{"tiny", tiny, {}},
                           {"large", large, {}},
                           {"tiny+journal of pages", pages, {}},
                           {"tiny+journal of headers", headers, {}},
                           {"tiny+log", log, {}}};
  for (Row& row : rows) row.figures = measure(self, row.state, rounds);
  std::printf("%-24s %12s %10s %12s  %s\n", "beside", "bytes", "time ms", "peak KiB", "answer");
  for (const Row& row : rows) {
    std::printf("%-24s %12ju %10.2f %12ld  %s\n", row.name, bytes_of(row.state), row.figures.millis,
                row.figures.peak_kib, row.figures.answer.c_str());
  }
  const Figures& small = rows.front().figures;
  for (std::size_t n = 1; n < rows.size(); ++n) {
    const Figures& other = rows[n].figures;
    std::printf("%s / tiny: time %.2fx, peak memory %.2fx\n", rows[n].name, other.millis / small.millis,
                static_cast<double>(other.peak_kib) / static_cast<double>(small.peak_kib));
  }
  std::printf("(median time and highest peak of %d looks each)\n", rounds);
  fs::remove_all(root);
  return 0;
}

// The look into a node's database that a start without node.json takes
// (store::peek_node_records): its time and peak resident memory beside a
// database of about 500 MB (Deployments, so that the count of them has a
// big table to read) against beside a tiny one, in the same run, each look
// in a fresh process so that its peak is its own. The figures of interest
// are the ratios: a look that reads only what its question needs costs the
// same beside both.
//
// Usage: calderix_look_bench [megabytes] [rounds]   (500 and 5 by default)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/peek.hpp"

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

// One look in this process: prints its time in microseconds and its answer.
int look(const fs::path& state) {
  const auto start = Clock::now();
  const auto looked = store::peek_node_records(state);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  if (!looked) {
    std::fprintf(stderr, "refused: %s\n", looked.error().message().c_str());
    return 1;
  }
  std::printf("%lld %s\n", static_cast<long long>(micros), looked->value_or("nothing").c_str());
  return 0;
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
  if (megabytes <= 0 || rounds <= 0) fail("usage: calderix_look_bench [megabytes] [rounds]");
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

  const Figures small = measure(self, tiny, rounds);
  const Figures big = measure(self, large, rounds);
  std::printf("%-10s %12s %10s %12s  %s\n", "database", "bytes", "time ms", "peak KiB", "answer");
  std::printf("%-10s %12ju %10.2f %12ld  %s\n", "tiny", bytes_of(tiny), small.millis, small.peak_kib,
              small.answer.c_str());
  std::printf("%-10s %12ju %10.2f %12ld  %s\n", "large", bytes_of(large), big.millis, big.peak_kib, big.answer.c_str());
  std::printf("large / tiny: time %.2fx, peak memory %.2fx (median time and highest peak of %d looks each)\n",
              big.millis / small.millis, static_cast<double>(big.peak_kib) / static_cast<double>(small.peak_kib),
              rounds);
  fs::remove_all(root);
  return 0;
}

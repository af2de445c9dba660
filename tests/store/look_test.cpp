// The look into a state directory's database that a start without node.json
// takes: what it costs does not follow what the log claims the database to
// be, and it changes no file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/peek.hpp"
#include "support/file_damage.hpp"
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

// A valid log whose one commit frame says the database has grown to far
// more pages than its file holds (page 1 as it is, in a log of 4 KiB): a
// copy of the database in memory would take gigabytes. The look reads the
// pages its question needs and answers, in a child whose memory may grow by
// 64 MiB, what the database holds; nothing in the state directory changes.
TEST(LookIntoADatabase, ALogThatClaimsAHugeDatabaseCostsNoMoreThanItsPages) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  {
    auto opened = store::Database::open(state);
    ASSERT_TRUE(opened) << opened.error().message();
    const std::string project = "'0123abcd-ef45-6789-abcd-ef0123456789'";
    ASSERT_TRUE(opened->connection().exec(
        "INSERT INTO projects VALUES(" + project +
        ",'p',NULL,1000,1000);"
        "INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
        "observed_state,generation,created_ms,updated_ms) VALUES('11111111-ef45-6789-abcd-ef0123456789'," +
        project + ",'web','22222222-ef45-6789-abcd-ef0123456789','{}','{}','Running','Pending',1,1000,1000)"));
    opened->close(store::CloseMode::Checkpoint);
  }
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

}  // namespace
}  // namespace calderix::testing

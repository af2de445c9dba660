// Kills a process that writes through the store at random moments and checks
// that every change it saw acknowledged survived, and nothing else broke:
// no start after a kill takes the log the kill left for damage or for
// another database's.
// The child keeps committing for as long as it lives (it retires the work it
// creates, so the work queues never fill up), so each kill lands among
// commits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "store/fixture.hpp"
#include "store/wal.hpp"
#include "support/log_capture.hpp"

extern char** environ;

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using namespace service;

struct Ack {
  ReplayKey key;
  core::WorkspaceId workspace;
  OperationId operation;
};

// What one run of the child printed before it was killed.
struct Acks {
  std::vector<Ack> created;
  std::vector<core::WorkspaceId> failed;  // work given up for good
  std::string output;                     // everything the child printed
};

// The child running on the state directory, and the reading end of its
// standard output.
struct Child {
  pid_t pid = 0;
  int output = -1;
};

Child spawn_child(const std::string& state_dir) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string program = CALDERIX_STORE_CRASH_CHILD;
  char* argv[] = {program.data(), const_cast<char*>(state_dir.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  return Child{pid, pipe_fds[0]};
}

// How many lines of `text` begin with `word`.
std::size_t lines_starting(std::string_view text, std::string_view word) {
  std::size_t found = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(word)) ++found;
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return found;
}

// Starts the child and reads its lines until `due`, asked with what the
// child printed since it was ready, says that the moment has come (or the
// child ends); kills it with SIGKILL and returns what it printed.
Acks run_child_and_kill(const std::string& state_dir, const std::function<bool(std::string_view)>& due) {
  const Child child = spawn_child(state_dir);

  std::string buffer;
  std::optional<std::size_t> ready_at;
  // A safety net only: the child reaches its kill point long before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    if (ready_at && due(std::string_view(buffer).substr(*ready_at))) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the child never reached its kill point:\n" << buffer;
      break;
    }
    pollfd p{child.output, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char chunk[4096];
      ssize_t n = ::read(child.output, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (!ready_at) {
        const auto ready = buffer.find("ready\n");
        if (ready != std::string::npos) ready_at = ready + 6;
      }
    }
  }
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // Lines written before the kill are still in the pipe.
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(child.output, chunk, sizeof chunk)) > 0) buffer.append(chunk, static_cast<std::size_t>(n));
  ::close(child.output);

  Acks acks;
  acks.output = buffer;
  std::istringstream lines(buffer);
  std::string line;
  while (std::getline(lines, line)) {
    // A line cut off by the kill has no newline and was not acknowledged.
    if (lines.eof()) break;
    std::istringstream words(line);
    std::string word, key, method, path, digest, workspace, operation;
    words >> word;
    if (word == "failed" && words >> workspace) {
      acks.failed.push_back(*core::WorkspaceId::parse(workspace));
      continue;
    }
    if (word != "ack") continue;
    if (!(words >> key >> method >> path >> digest >> workspace >> operation)) continue;
    acks.created.push_back(Ack{ReplayKey{method + " " + path, digest, *platform::Uuid::parse(key)},
                               *core::WorkspaceId::parse(workspace), *OperationId::parse(operation)});
  }
  return acks;
}

// Kills the child `run_for` after it is ready.
Acks run_child_and_kill(const std::string& state_dir, std::chrono::milliseconds run_for) {
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  return run_child_and_kill(state_dir, [&kill_at, run_for](std::string_view) {
    const auto now = std::chrono::steady_clock::now();
    if (!kill_at) kill_at = now + run_for;
    return now >= *kill_at;
  });
}

// Runs the child to its end and returns what it printed.
std::string run_child(const std::string& state_dir) {
  const Child child = spawn_child(state_dir);
  std::string out;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(child.output, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return out;
}

TEST(StoreOwnership, AnotherProcessCannotOpenAnOwnedStateDirectory) {
  TempDir dir;
  const std::string state_dir = (dir.path() / "state").string();
  auto opened = store::Database::open(state_dir);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(run_child(state_dir), "open-failed state_already_owned\n");
}

TEST(StoreCrash, EveryAcknowledgedChangeSurvivesRepeatedKills) {
  TempDir dir;
  const std::string state_dir = (dir.path() / "state").string();
  std::mt19937 random(std::random_device{}());
  std::vector<Ack> created;
  std::vector<core::WorkspaceId> failed;
  std::size_t created_after_first_kill = 0;
  // Five kills at least. A loaded machine may let a round end before the
  // child got a change through: rounds go on, a bounded number of them, until
  // changes were acknowledged after a kill and some work was given up.
  for (int round = 0; round < 5 || ((created_after_first_kill == 0 || failed.empty()) && round < 50); ++round) {
    auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(random));
    auto acks = run_child_and_kill(state_dir, run_for);
    if (round > 0) created_after_first_kill += acks.created.size();
    created.insert(created.end(), acks.created.begin(), acks.created.end());
    failed.insert(failed.end(), acks.failed.begin(), acks.failed.end());
  }
  ASSERT_GT(created.size(), 0u);
  ASSERT_GT(failed.size(), 0u);
  // Every run after a kill recovered and went on committing.
  EXPECT_GT(created_after_first_kill, 0u);

  auto opened = store::Database::open(state_dir);
  ASSERT_TRUE(opened) << opened.error().message();
  store::Database db = std::move(*opened);
  auto no_caller_gone = [] { return false; };
  {
    auto stmt = db.connection().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_text(0), "ok");
  }
  {
    auto stmt = db.connection().prepare("PRAGMA foreign_key_check");
    ASSERT_TRUE(stmt);
    EXPECT_FALSE(stmt->step().value_or(true)) << "a row breaks a foreign key";
  }
  auto epoch = BootId::generate();
  const std::int64_t now = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_TRUE(db.execute(Command::StartEpoch{epoch, now}, no_caller_gone));
  EXPECT_TRUE(db.execute(Command::RecoverDeploymentWork{now}, no_caller_gone));
  EXPECT_TRUE(db.execute(Command::RecoverManagedServiceWork{now}, no_caller_gone));

  for (const auto& ack : created) {
    SCOPED_TRACE(ack.workspace.to_string());
    auto workspace = db.execute(Command::GetWorkspace{ack.workspace}, no_caller_gone);
    ASSERT_TRUE(workspace) << "acknowledged Workspace is gone";

    // The key replays the very answer that was acknowledged…
    auto replayed = db.execute(Command::Replay{ack.key}, no_caller_gone);
    ASSERT_TRUE(replayed);
    const auto& acceptance = replayed->get<Reply::Replay>()->acceptance;
    ASSERT_TRUE(acceptance);
    EXPECT_EQ(acceptance->workspace_id, ack.workspace);
    EXPECT_EQ(acceptance->operation_id, ack.operation);
    EXPECT_EQ(acceptance->generation, Generation());
    EXPECT_EQ(acceptance->http_status, 202);

    // …also when the request is sent again in full: no second Workspace…
    const WorkspaceRecord& stored = *workspace->get<Reply::Workspace>()->workspace;
    WorkspaceSpec again = stored.spec;
    again.id = core::WorkspaceId::generate();
    auto resent = db.execute(Command::CreateWorkspace{again, ack.key, stored.binding, OperationId::generate(), now},
                             no_caller_gone);
    ASSERT_TRUE(resent) << resent.error().message();
    EXPECT_EQ(resent->get<Reply::Accepted>()->acceptance, *acceptance);
    EXPECT_FALSE(db.execute(Command::GetWorkspace{again.id}, no_caller_gone));

    // …and it cannot be turned into the answer of another request.
    ReplayKey other = ack.key;
    other.digest = std::string(64, 'f');
    auto conflict = db.execute(Command::Replay{other}, no_caller_gone);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), RepositoryError::Kind::IdempotencyConflict);
  }

  // Work that was acknowledged as given up stays given up.
  for (const auto& id : failed) {
    SCOPED_TRACE(id.to_string());
    auto work = db.execute(Command::GetWork{id}, no_caller_gone);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->get<Reply::Work>()->work.state, WorkState::Failed);
    auto workspace = db.execute(Command::GetWorkspace{id}, no_caller_gone);
    ASSERT_TRUE(workspace);
    const auto& observation = workspace->get<Reply::Workspace>()->workspace->observation;
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->failure, Failure{"crash_test"});
  }

  // Recovery left nothing running, and the new epoch can claim what is due.
  auto claimed = db.execute(Command::ClaimWork{epoch, AttemptId::generate(), now}, no_caller_gone);
  ASSERT_TRUE(claimed) << claimed.error().message();
}


// Kills after a random number of acknowledged changes, among commits,
// checkpoints and the restarts of the log that follow them: the log a kill
// leaves is always the database's own and holds nothing SQLite leaves out.
// The next start neither refuses it nor warns of it nor keeps a copy of it,
// and every acknowledged change is there at the end.
TEST(StoreCrash, NoKillLeavesALogTheNextStartRefusesOrWarnsOf) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  std::mt19937 random(std::random_device{}());
  std::vector<Ack> created;
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t acks = std::uniform_int_distribution<std::size_t>(0, 150)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(acks) + " changes");
    auto run = run_child_and_kill(state.native(), [acks](std::string_view since_ready) {
      return lines_starting(since_ready, "ack ") >= acks;
    });
    EXPECT_EQ(lines_starting(run.output, "open-failed"), 0U) << run.output;
    EXPECT_EQ(run.output.find(" WARN "), std::string::npos) << run.output;
    created.insert(created.end(), run.created.begin(), run.created.end());

    // The log as the next start finds it.
    const platform::files::Descriptor database(::open((state / "state.sqlite3").c_str(), O_RDONLY | O_CLOEXEC));
    const auto survey = store::survey_wal(state / "state.sqlite3", database.get());
    ASSERT_TRUE(survey) << survey.error().message();
    if (*survey) {
      EXPECT_FALSE((*survey)->foreign) << *(*survey)->foreign;
      EXPECT_FALSE((*survey)->database_empty);
      EXPECT_FALSE((*survey)->loses_changes()) << (*survey)->not_applied.value_or(0) << " frames not applied";
    }
  }

  LogCapture log("calderixd::");
  auto opened = store::Database::open(state);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(log.count(" WARN "), 0);
  for (const auto& entry : fs::directory_iterator(state)) {
    EXPECT_EQ(entry.path().filename().string().find(".kept-"), std::string::npos) << entry.path();
  }
  for (const auto& ack : created) {
    EXPECT_TRUE(opened->execute(Command::GetWorkspace{ack.workspace}, [] { return false; }))
        << "acknowledged Workspace " << ack.workspace.to_string() << " is gone";
  }
}

}  // namespace
}  // namespace calderix::testing

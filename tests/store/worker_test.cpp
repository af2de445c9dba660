// The store thread, its bounded queue and the reply channels.
#include "store/worker.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/event_loops.hpp"
#include "store/fixture.hpp"
#include "support/async.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using namespace std::chrono_literals;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using store::SqliteStore;

// How many threads of this process carry the store thread's name.
int store_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "calderix-sqlite" ? 1 : 0;
  }
  return count;
}

// Waits until that many are left; false only when the count never gets
// there, however long a loaded machine takes to close a database.
bool wait_for_store_threads(int expected) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (store_threads() != expected) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Holds SQLite's write lock from a second connection, so that the store
// thread blocks in BEGIN IMMEDIATE (for up to its 5 s busy time-out).
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& database) {
    EXPECT_EQ(sqlite3_open(database.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    if (db_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~WriteLock() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

Command project_command(core::ProjectId id) {
  return CreateProject{replay_key(), id, "p", std::nullopt, 1000};
}

class WorkerTest : public ::testing::Test {
 protected:
  std::filesystem::path state() const { return dir.path() / "state"; }

  std::shared_ptr<SqliteStore> open() {
    auto store = run_task(SqliteStore::open(state()));
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
  }

  TempDir dir;
};

TEST_F(WorkerTest, OpensExecutesInOrderAndShutsDown) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->info().user_version, 4u);
  EXPECT_EQ(store->info().journal_mode, "wal");
  EXPECT_EQ(store_threads(), 1);

  auto first = core::ProjectId::generate();
  auto results = run_task([&]() -> platform::Task<std::pair<Expected<Reply>, Expected<Reply>>> {
    Command one = project_command(first);
    auto a = co_await store->execute(std::move(one));
    // The same id again: ordered after the first, so it conflicts.
    Command two = project_command(first);
    auto b = co_await store->execute(std::move(two));
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(results.first);
  ASSERT_FALSE(results.second);
  EXPECT_EQ(results.second.error().kind(), RepositoryError::Kind::Conflict);

  EXPECT_TRUE(run_task(store->shutdown()));
  EXPECT_TRUE(wait_for_store_threads(0));
  auto after = run_task(store->execute(Command(Command::GetProject{first})));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), RepositoryError::Kind::StoreUnavailable);
  auto again = run_task(store->shutdown());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), RepositoryError::Kind::StoreUnavailable);

  // The lock is released: the directory opens again.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto found = run_task(reopened->execute(Command::GetProject{first}));
  EXPECT_TRUE(found);
  EXPECT_TRUE(run_task(reopened->shutdown()));
}

TEST_F(WorkerTest, SecondOpenOfTheSameDirectoryIsRefusedAndLeavesNoThread) {
  auto store = open();
  ASSERT_TRUE(store);
  auto second = run_task(SqliteStore::open(state()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), RepositoryError::Kind::StateAlreadyOwned);
  EXPECT_TRUE(wait_for_store_threads(1));
  EXPECT_TRUE(run_task(store->shutdown()));
}

TEST_F(WorkerTest, AnOpenerThatStopsWaitingLeavesNoThreadAndNoLock) {
  // A database that exists, so that the next open gets as far as migrating,
  // where it waits for the write lock held below.
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_TRUE(run_task(first->shutdown()));
  first.reset();
  ASSERT_TRUE(wait_for_store_threads(0));

  // On the daemon's runtime, whose worker hands the thread of the
  // abandoned open over to the runtime instead of waiting for it.
  auto runtime = platform::EventLoops::create();
  ASSERT_TRUE(runtime) << runtime.error();
  {
    WriteLock lock(state() / "state.sqlite3");
    auto opener = [this]() -> platform::Task<int> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
      auto opening = SqliteStore::open(state());
      auto wait = timer.async_wait(use_awaitable);
      auto r = co_await (std::move(opening) || std::move(wait));
      co_return static_cast<int>(r.index());
    };
    EXPECT_EQ((*runtime)->block_on(opener()), 1) << "the open did not give up";
    EXPECT_EQ(store_threads(), 1) << "the open is still under way";
  }
  // Once the open finishes, nobody takes the database: the thread closes it
  // and ends, and the state directory can be opened again.
  EXPECT_TRUE(wait_for_store_threads(0));
  runtime->reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(run_task(reopened->shutdown()));
}

TEST_F(WorkerTest, DroppingTheLastHandleEndsTheThread) {
  auto store = open();
  ASSERT_TRUE(store);
  store.reset();
  EXPECT_TRUE(wait_for_store_threads(0));
  // The database was closed and the lock released.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(run_task(reopened->shutdown()));
}

TEST_F(WorkerTest, FullQueueRefusesAtOnceAndShutdownDiscardsWaitingJobs) {
  auto store = open();
  ASSERT_TRUE(store);
  WriteLock lock(state() / "state.sqlite3");

  boost::asio::io_context io;
  std::vector<Expected<Reply>> behind_shutdown;
  std::optional<Expected<Reply>> blocking;
  std::optional<Expected<Reply>> overflow;
  std::optional<Status> stopped;
  auto after = [&io](std::chrono::milliseconds delay) -> platform::Task<void> {
    boost::asio::steady_timer timer(io, delay);
    co_await timer.async_wait(use_awaitable);
  };
  // One job holds the thread in BEGIN IMMEDIATE; then a shutdown request
  // and 63 jobs behind it fill the queue.
  boost::asio::co_spawn(
      io,
      [&]() -> platform::Task<void> {
        Command command = project_command(core::ProjectId::generate());
        blocking = co_await store->execute(std::move(command));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> platform::Task<void> {
        co_await after(300ms);
        stopped = co_await store->shutdown();
      },
      boost::asio::detached);
  for (int i = 0; i < 63; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> platform::Task<void> {
          co_await after(600ms);
          Command command = project_command(core::ProjectId::generate());
          auto answer = co_await store->execute(std::move(command));
          behind_shutdown.push_back(std::move(answer));
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      io,
      [&]() -> platform::Task<void> {
        co_await after(900ms);
        auto started = std::chrono::steady_clock::now();
        Command command = project_command(core::ProjectId::generate());
        overflow = co_await store->execute(std::move(command));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        lock.release();
      },
      boost::asio::detached);
  io.run();

  ASSERT_TRUE(overflow);
  ASSERT_FALSE(*overflow);
  EXPECT_EQ(overflow->error().kind(), RepositoryError::Kind::QueueFull);
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(*blocking);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  ASSERT_EQ(behind_shutdown.size(), 63u);
  for (const auto& answer : behind_shutdown) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), RepositoryError::Kind::StoreUnavailable);
  }
}

TEST_F(WorkerTest, CallerThatStopsWaitingCommitsNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  auto id = core::ProjectId::generate();
  {
    WriteLock lock(state() / "state.sqlite3");
    boost::asio::io_context io;
    std::optional<bool> timed_out;
    boost::asio::co_spawn(
        io,
        [&]() -> platform::Task<void> {
          boost::asio::steady_timer timer(io, 100ms);
          Command command = project_command(id);
          auto call = store->execute(std::move(command));
          auto wait = timer.async_wait(use_awaitable);
          auto r = co_await (std::move(call) || std::move(wait));
          timed_out = r.index() == 1;
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(timed_out);
    EXPECT_TRUE(*timed_out);
  }
  // The abandoned job either never ran or was rolled back: nothing exists.
  auto found = run_task(store->execute(Command::GetProject{id}));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), RepositoryError::Kind::NotFound);
  EXPECT_TRUE(run_task(store->shutdown()));
}

}  // namespace
}  // namespace calderix::testing

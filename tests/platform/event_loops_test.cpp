// The runtime and its blocking pool: results, failures, dropped jobs and
// cancelled awaits.
#include "platform/event_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/oneshot.hpp"
#include "platform/stop.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace calderix::platform {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Holds the worker of `io` until the runtime's stop has stopped its context,
// so that what is posted after this is still queued when the stop drops it.
void hold_until_stopped(boost::asio::io_context& io) {
  boost::asio::post(io, [&io] {
    const auto hang_guard = std::chrono::steady_clock::now() + 60s;
    while (!io.stopped() && std::chrono::steady_clock::now() < hang_guard) std::this_thread::sleep_for(1ms);
  });
}

Task<std::optional<std::thread::id>> thread_of_job(BlockingPool& pool) {
  auto job = [] { return std::this_thread::get_id(); };
  auto id = co_await run_blocking(pool, std::move(job));
  co_return id;
}

TEST(BlockingPool, RunsTheJobOffTheCallingThreadAndReturnsItsValue) {
  BlockingPool pool(2);
  auto id = run_task(thread_of_job(pool));
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());

  auto moved = run_task([&pool]() -> Task<std::optional<std::unique_ptr<int>>> {
    auto job = [] { return std::make_unique<int>(7); };
    auto value = co_await run_blocking(pool, std::move(job));
    co_return value;
  }());
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, 7);
}

TEST(BlockingPool, AJobThatThrowsEndsWithoutResult) {
  BlockingPool pool(1);
  auto outcome = run_task([&pool]() -> Task<bool> {
    auto job = []() -> int { throw std::runtime_error("disk gone"); };
    auto value = co_await run_blocking(pool, std::move(job));
    co_return value.has_value();
  }());
  EXPECT_FALSE(outcome);
}

TEST(BlockingPool, ACancelledAwaitEndsAtOnceWhileTheJobStillRuns) {
  using namespace boost::asio::experimental::awaitable_operators;
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto finished_future = finished.get_future();

  // The job runs until the await is over. Should the await ignore its
  // cancellation, the job is released anyway after a minute, so that the
  // test fails instead of hanging.
  std::promise<void> await_over;
  std::thread releaser([&release, over = await_over.get_future()] {
    over.wait_for(60s);
    release.set_value();
  });

  auto winner = run_task([&]() -> Task<std::size_t> {
    auto job = [released, &finished] {
      released.wait();
      finished.set_value();
      return 1;
    };
    auto call = run_blocking(pool, std::move(job));
    auto timeout = sleep_for(20ms);
    auto first = co_await (std::move(call) || std::move(timeout));
    co_return first.index();
  }());
  // The await ended while the job still ran: it did not wait for the job.
  const bool job_ran_on = finished_future.wait_for(0s) == std::future_status::timeout;
  await_over.set_value();
  releaser.join();
  EXPECT_EQ(winner, 1U);
  EXPECT_TRUE(job_ran_on) << "the cancelled await waited for its job";

  // The job was not interrupted; its late result is dropped safely.
  EXPECT_EQ(finished_future.wait_for(60s), std::future_status::ready);
}

TEST(BlockingPool, AJobDroppedUnstartedEndsTheAwaitWithoutResult) {
  // The pool stops before its one thread is free, so the queued job never
  // runs: it is dropped, and the awaiting coroutine still wakes. The thread
  // is freed a moment after the stop is asked for; a loaded machine may
  // free it before the stop has begun, and the job then runs: the case is
  // tried again with a longer moment.
  for (std::chrono::milliseconds moment = 50ms;; moment *= 2) {
    SCOPED_TRACE("the thread freed after " + std::to_string(moment.count()) + " ms");
    auto pool = std::make_unique<BlockingPool>(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool->post([released] { released.wait(); });

    boost::asio::io_context io;
    std::optional<bool> got;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto job = [] { return 1; };
          auto value = co_await run_blocking(*pool, std::move(job));
          got = value.has_value();
        },
        boost::asio::detached);
    io.poll();
    ASSERT_FALSE(got.has_value());

    std::thread releaser([&release, moment] {
      std::this_thread::sleep_for(moment);
      release.set_value();
    });
    pool.reset();
    releaser.join();
    // Out of work once the coroutine has woken; the bound only keeps a
    // fault from hanging the suite.
    io.run_for(60s);
    ASSERT_TRUE(got.has_value());
    if (*got && moment < 3s) continue;
    EXPECT_FALSE(*got);
    break;
  }
}

TEST(EventLoops, BlocksOnTheTaskAndLendsItsOwnPool) {
  auto runtime = EventLoops::create({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  BlockingPool* expected = &(*runtime)->blocking_pool();
  const auto caller = std::this_thread::get_id();

  const int status = (*runtime)->block_on([expected, caller]() -> Task<int> {
    if (std::this_thread::get_id() == caller) co_return 10;  // must run on a worker
    if (&BlockingPool::current() != expected) co_return 11;
    auto job = [] { return 42; };
    auto value = co_await run_blocking(std::move(job));
    co_return value.value_or(12);
  }());
  EXPECT_EQ(status, 42);
}

TEST(EventLoops, RethrowsTheTasksException) {
  auto runtime = EventLoops::create({.worker_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  EXPECT_THROW((*runtime)->block_on([]() -> Task<int> {
    throw std::logic_error("broken");
    co_return 0;
  }()),
               std::logic_error);
}

// Where a new connection's task goes: never onto the worker of the main
// task (it runs the accept loops) while there are others; onto the worker
// with the fewest connections, the lowest first on a tie, so that one client
// keeps to one warm worker and many spread out; a lease counts until it is
// dropped; and a task placed there runs on that worker's own thread.
TEST(EventLoops, ServingContextsAreTheLeastBusyOtherWorkers) {
  EXPECT_FALSE(EventLoops::serving_context().has_value());  // not a worker thread

  for (const std::size_t workers : {1U, 4U}) {
    SCOPED_TRACE(workers);
    auto runtime = EventLoops::create({.worker_threads = workers, .blocking_threads = 1});
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    const int status = (*runtime)->block_on([workers]() -> Task<int> {
      auto executor = co_await boost::asio::this_coro::executor;
      const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
      if (strand == nullptr) co_return 1;
      boost::asio::io_context* own = &strand->get_inner_executor().context();
      auto where = [] { return EventLoops::serving_context()->context; };
      if (workers == 1) co_return where() == own ? 0 : 2;

      // One connection at a time: the same worker every time.
      boost::asio::io_context* first = nullptr;
      for (int i = 0; i < 3; ++i) {
        auto lease = EventLoops::serving_context();
        if (!lease || lease->context == own) co_return 3;
        if (first == nullptr) first = lease->context;
        if (lease->context != first) co_return 4;
      }
      // Connections held open: each goes to a worker not yet busy, then the
      // least busy again.
      std::vector<EventLoops::ServingLease> held;
      std::vector<boost::asio::io_context*> chosen;
      for (int i = 0; i < 4; ++i) {
        held.push_back(*EventLoops::serving_context());
        chosen.push_back(held.back().context);
      }
      if (chosen[0] != first || std::count(chosen.begin(), chosen.end(), own) != 0) co_return 5;
      if (chosen[0] == chosen[1] || chosen[1] == chosen[2] || chosen[0] == chosen[2]) co_return 6;
      if (chosen[3] != chosen[0]) co_return 7;
      // The third worker is free again: its lease is given up as the last
      // one moves into its place.
      held.erase(held.begin() + 2);
      if (where() != chosen[2]) co_return 8;

      // A task on a serving context runs on a thread other than this one.
      std::promise<std::thread::id> ran;
      auto thread = ran.get_future();
      boost::asio::post(*chosen[1], [&ran] { ran.set_value(std::this_thread::get_id()); });
      if (thread.wait_for(60s) != std::future_status::ready) co_return 9;
      co_return thread.get() != std::this_thread::get_id() ? 0 : 10;
    }());
    EXPECT_EQ(status, 0);
  }
}

// A thread that answers a coroutine on the runtime and is dropped by a
// worker before it has ended: the runtime waits for it before it destroys
// its contexts, however long the thread takes after its answer.
TEST(JoinedThread, OneAWorkerDroppedEndsBeforeTheRuntimeGoes) {
  auto created = EventLoops::create();
  ASSERT_TRUE(created.has_value()) << created.error();
  std::unique_ptr<EventLoops> runtime = std::move(*created);
  std::atomic<int> sequence{0};
  std::atomic<int> thread_ended_at{-1};
  auto task = [&]() -> Task<int> {
    auto channel = std::make_shared<OneShot<int>>();
    std::promise<void> go;
    auto body = [sender = OneShotSender<int>(channel), started = go.get_future(), &sequence,
                 &thread_ended_at]() mutable {
      started.wait();
      sender.send(7);
      // Long after the answer reached the task, which by now may have
      // ended and had its runtime let go.
      std::this_thread::sleep_for(100ms);
      thread_ended_at = sequence++;
    };
    auto thread = JoinedThread::start(std::move(body));
    if (!thread) co_return -1;
    { const JoinedThread dropped = std::move(*thread); }
    go.set_value();
    auto answer = co_await channel->receive();
    co_return answer.value_or(-1);
  };
  EXPECT_EQ(runtime->block_on(task()), 7);
  runtime.reset();
  const int runtime_gone_at = sequence++;
  EXPECT_GE(thread_ended_at.load(), 0);
  EXPECT_LT(thread_ended_at.load(), runtime_gone_at);
}

// Off the runtime's workers (here the test's own thread) a dropped thread
// is joined where it is dropped; and one handed to a runtime that does not
// end in time is left running and said, so that the runtime's stop ends.
// What it answers long after the stop returned (a task that awaits it) is
// posted through the task's context, which stays.
TEST(JoinedThread, DroppedElsewhereItIsJoinedThereAndAStuckOneIsLeftWhenTheRuntimeStops) {
  std::atomic<bool> ended{false};
  {
    auto thread = JoinedThread::start([&ended] {
      std::this_thread::sleep_for(20ms);
      ended = true;
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
  }
  EXPECT_TRUE(ended.load());

  struct Held {
    std::promise<void> release;
    std::promise<void> ended;
  };
  auto held = std::make_shared<Held>();
  auto ended_seen = held->ended.get_future();
  {
    testing::LogCapture log("did not end in time");
    auto created = EventLoops::create({.worker_threads = 1, .blocking_threads = 1, .thread_end_limit = 20ms});
    ASSERT_TRUE(created.has_value()) << created.error();
    auto task = [held]() -> Task<int> {
      auto channel = std::make_shared<OneShot<int>>();
      auto awaiting = [](std::shared_ptr<OneShot<int>> answer) -> Task<void> {
        auto receiving = answer->receive();
        co_await std::move(receiving);
      };
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, awaiting(channel), boost::asio::detached);
      auto thread = JoinedThread::start(
          [held, sender = OneShotSender<int>(channel), released = held->release.get_future()]() mutable {
            released.wait();
            sender.send(7);
            held->ended.set_value();
          });
      co_return thread.has_value() ? 0 : 1;
    };
    EXPECT_EQ((*created)->block_on(task()), 0);
    created->reset();
    EXPECT_EQ(log.count("WARN calderixd: a thread of the daemon did not end in time; left running limit_ms=20"), 1);
  }
  held->release.set_value();
  ended_seen.wait();
}

// The stop drops a task that holds the last handle of a thread; the handle
// tells the thread as it goes, as a store's handle closes its queue. The
// thread ends within the limit, well after that, and answers as it ends: the
// stop joins it before it returns, and says nothing of it.
TEST(JoinedThread, OneTheStopDropsWithATaskAndThatEndsInTimeIsJoinedBeforeItReturns) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool stop_returned = false;
    bool ended = false;
  };
  struct Handle {
    std::shared_ptr<Shared> shared;
    JoinedThread thread;

    Handle(std::shared_ptr<Shared> s, JoinedThread t) : shared(std::move(s)), thread(std::move(t)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (!shared) return;
      {
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
      }
      shared->changed.notify_all();
    }
    void operator()() const {}
  };
  auto shared = std::make_shared<Shared>();
  testing::LogCapture log("did not end in time");
  auto created = EventLoops::create({.worker_threads = 2, .blocking_threads = 1, .thread_end_limit = 60s});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto task = [shared]() -> Task<int> {
    auto lease = EventLoops::serving_context();
    if (!lease) co_return 1;
    boost::asio::io_context* serving = lease->context;
    hold_until_stopped(*serving);
    auto thread = JoinedThread::start([shared, executor = serving->get_executor()] {
      std::unique_lock lock(shared->mutex);
      shared->changed.wait_for(lock, 60s, [&shared] { return shared->closed; });
      // A stop that returns without waiting for the thread returns first.
      shared->changed.wait_for(lock, 500ms, [&shared] { return shared->stop_returned; });
      boost::asio::post(executor, [] {});
      shared->ended = true;
    });
    if (!thread) co_return 2;
    boost::asio::post(*serving, Handle(shared, std::move(*thread)));
    co_return 0;
  };
  EXPECT_EQ((*created)->block_on(task()), 0);
  created->reset();
  bool ended_in_the_stop = false;
  {
    std::lock_guard lock(shared->mutex);
    ended_in_the_stop = shared->ended;
    shared->stop_returned = true;
  }
  shared->changed.notify_all();
  EXPECT_TRUE(ended_in_the_stop) << "the stop returned before the thread it handed over had ended";
  EXPECT_EQ(log.count("did not end in time"), 0);
}

// The stop drops a task that holds the last handle of a thread, which does
// not end within the limit and, left running, goes on to post to the task's
// context. Handlers are still queued there behind the task: the context is
// no longer dropped, since a drop pops its queue without the lock the post
// takes (ThreadSanitizer reports the race where it is), and the stop returns
// all the same. What the thread posts then waits in the context, which stays.
TEST(JoinedThread, OneTheStopLeavesRunningAsItDropsATaskPostsToAContextNoLongerDropped) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<bool> dropped_behind{false};
    std::atomic<bool> posted{false};
    std::atomic<bool> answer_ran{false};
    std::promise<void> ended;

    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  };
  // Queued behind the thread's last handle. Dropped, it lets the thread go on
  // and keeps the drop where it is until the thread has posted. Nothing it
  // does orders the drop that goes on after the post, as with a thread that
  // posts of its own accord, so that ThreadSanitizer sees the two meet: it
  // watches for the post with a relaxed load, and holds the shared state by a
  // plain pointer, since letting go of a count that the thread shares would
  // order it after the thread's letting go. The test holds the state until
  // the stop has returned.
  struct Behind {
    Shared* shared;

    explicit Behind(Shared* s) : shared(s) {}
    Behind(Behind&& other) noexcept : shared(std::exchange(other.shared, nullptr)) {}
    Behind& operator=(Behind&&) = delete;
    Behind(const Behind&) = delete;
    Behind& operator=(const Behind&) = delete;
    ~Behind() {
      if (shared == nullptr) return;
      shared->dropped_behind = true;
      shared->release();
      const auto hang_guard = std::chrono::steady_clock::now() + 60s;
      while (!shared->posted.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < hang_guard) {
        std::this_thread::yield();
      }
    }
    void operator()() const {}
  };

  auto shared = std::make_shared<Shared>();
  auto ended = shared->ended.get_future();
  {
    testing::LogCapture log("did not end in time");
    auto created = EventLoops::create({.worker_threads = 2, .blocking_threads = 1, .thread_end_limit = 50ms});
    ASSERT_TRUE(created.has_value()) << created.error();
    auto task = [shared]() -> Task<int> {
      auto lease = EventLoops::serving_context();
      if (!lease) co_return 1;
      boost::asio::io_context* serving = lease->context;
      hold_until_stopped(*serving);
      auto thread = JoinedThread::start([shared, executor = serving->get_executor()] {
        {
          // Only the queued handler or the test lets it go; the bound turns
          // a stop that never returns into a failure.
          std::unique_lock lock(shared->mutex);
          shared->changed.wait_for(lock, 60s, [&shared] { return shared->released; });
        }
        boost::asio::post(executor, [shared] { shared->answer_ran = true; });
        shared->posted.store(true, std::memory_order_relaxed);
        shared->ended.set_value();
      });
      if (!thread) co_return 2;
      boost::asio::post(*serving, [last = std::move(*thread)] {});
      boost::asio::post(*serving, Behind(shared.get()));
      co_return 0;
    };
    EXPECT_EQ((*created)->block_on(task()), 0);
    created->reset();
    EXPECT_FALSE(shared->dropped_behind.load()) << "the stop went on dropping a context the thread may post to";
    EXPECT_EQ(log.count("WARN calderixd: a thread of the daemon did not end in time; left running limit_ms=50"), 1);
  }
  shared->release();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the thread left running did not post";
  EXPECT_FALSE(shared->answer_ran.load()) << "a stopped context ran what was posted to it";
}

}  // namespace
}  // namespace calderix::platform

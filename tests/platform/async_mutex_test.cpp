/*
 * Checks the mutual exclusion, arrival order and cancellation of `AsyncMutex` with coroutines on
 * an `io_context`. Coroutines are spawned first and make progress only once `run` is called, which
 * returns when no work is left. The first two tests run on one thread and compare a shared trace
 * of who entered and left. The last one runs on four threads and uses counters instead, because
 * the order there is not fixed.
 */
#include "platform/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "platform/stop.hpp"

namespace calderix::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// `name` is taken by value because the coroutine outlives the call that made it; `mutex` and
// `trace` are references and must last until `run` returns. The guard lives to the end of the
// body, so " out" is recorded before the lock passes on.
platform::Task<void> hold(AsyncMutex& mutex, std::vector<std::string>& trace, std::string name,
                      std::chrono::steady_clock::duration pause) {
  auto locking = mutex.lock();
  const AsyncMutex::Guard guard = co_await std::move(locking);
  trace.push_back(name + " in");
  auto sleeping = platform::sleep_for(pause);
  co_await std::move(sleeping);
  trace.push_back(name + " out");
}

TEST(AsyncMutex, ServesWaitersOneAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> trace;
  // The pause makes the order telling: "a" sleeps 5ms inside the lock while "b" and "c" arrive.
  // Without exclusion, all three would be in before the first came out.
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, hold(mutex, trace, name, 5ms), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

TEST(AsyncMutex, AbandonedWaiterNeverHoldsTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> trace;
  // The holder keeps the lock until the impatient waiter has given up, so
  // the order does not hang on how fast the machine runs the timers.
  asio::steady_timer release(io, std::chrono::steady_clock::time_point::max());
  // The timer is set to the farthest time point, so in practice only `cancel` ends this wait.
  asio::co_spawn(
      io,
      [&]() -> platform::Task<void> {
        auto locking = mutex.lock();
        const AsyncMutex::Guard guard = co_await std::move(locking);
        trace.push_back("holder in");
        // Cancelling completes the wait with an error. Redirected into `released` it doesn't
        // throw, and the coroutine goes on to record "holder out".
        boost::system::error_code released;
        auto waiting = release.async_wait(asio::redirect_error(asio::use_awaitable, released));
        co_await std::move(waiting);
        trace.push_back("holder out");
      },
      asio::detached);
  // Gives up waiting while the holder still holds the lock.
  asio::co_spawn(
      io,
      [&]() -> platform::Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, 5ms);
        auto waiting = hold(mutex, trace, "impatient", 0ms);
        auto expiry = timer.async_wait(asio::use_awaitable);
        // `||` ends with the first side to succeed and cancels the other. The lock is taken, so
        // the timer wins and the pending `lock` inside `hold` is abandoned.
        co_await (std::move(waiting) || std::move(expiry));
        trace.push_back("gave up");
        // Comes after the wait has been given up, so the lock is freed only once the impatient
        // waiter is gone.
        release.cancel();
      },
      asio::detached);
  // Queued behind the impatient waiter. It gets in only if the mutex passes over the abandoned
  // place in the queue.
  asio::co_spawn(io, hold(mutex, trace, "patient", 0ms), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"holder in", "gave up", "holder out", "patient in", "patient out"}));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::io_context io;
  AsyncMutex mutex;
  int inside = 0;  // plain ints: only the lock keeps them consistent
  int overlaps = 0;
  int total = 0;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        io,
        [&]() -> platform::Task<void> {
          auto locking = mutex.lock();
          const AsyncMutex::Guard guard = co_await std::move(locking);
          // Adds 0 when the coroutine is alone. If another were inside, `inside` would be 1 or
          // more and `overlaps` would stay above 0.
          overlaps += inside;
          ++inside;
          // Gives the other threads a chance to run while the lock is held.
          auto executor = co_await asio::this_coro::executor;
          // The coroutine may resume on a different thread than the one that took the lock, so the
          // lock has to belong to the guard and not to a thread.
          auto yielding = asio::post(executor, asio::use_awaitable);
          co_await std::move(yielding);
          --inside;
          ++total;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // All coroutines are spawned before the threads start, so `run` finds work and doesn't return at
  // once.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  // A waiter that was never woken would leave `run` without work and the total below 200.
  EXPECT_EQ(total, 200);
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace calderix::platform

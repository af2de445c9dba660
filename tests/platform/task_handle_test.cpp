// Abortable tasks: the time limit and an abort end the task at its current
// wait, the abort's own step closes what a task waits on without hearing
// cancellations, and a task that has ended is not touched again.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "platform/task_handle.hpp"

namespace calderix::platform {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Asks for the abort (from the strand, so only once the task is waiting),
// then waits on the timer; a `deaf` wait hears no cancellation.
Task<int> wait_on(std::shared_ptr<asio::steady_timer> timer, bool deaf,
                  std::shared_ptr<std::shared_ptr<TaskHandle>> abort_from) {
  if (abort_from) {
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [abort_from] { (*abort_from)->abort(); });
  }
  if (deaf) {
    asio::cancellation_slot none;
    auto waiting = timer->async_wait(asio::bind_cancellation_slot(none, asio::as_tuple(asio::use_awaitable)));
    co_await std::move(waiting);
  } else {
    auto waiting = timer->async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
  co_return 7;
}

Task<int> at_once() { co_return 7; }

struct Ending {
  int calls = 0;
  bool failed = false;
  std::optional<int> value;
};

auto record(std::shared_ptr<Ending> ending) {
  return [ending](std::exception_ptr error, int value) {
    ++ending->calls;
    ending->failed = error != nullptr;
    if (!error) ending->value = value;
  };
}

TEST(TaskHandleTest, EndsAWaitingTaskByItsLimitOrAnAbort) {
  struct Case {
    const char* name;
    bool by_limit;
    bool deaf;
  };
  // A deaf wait ends only because the abort's own step cancels its timer;
  // the task then ends on its own, with its value.
  for (const Case c : {Case{"limit", true, false}, Case{"abort", false, false}, Case{"abort of a deaf wait", false, true}}) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::hours(1));
    auto ending = std::make_shared<Ending>();
    int closed = 0;
    auto on_abort = [timer, &closed] {
      ++closed;
      timer->cancel();
    };
    auto abort_from = c.by_limit ? nullptr : std::make_shared<std::shared_ptr<TaskHandle>>();
    const auto limit = c.by_limit ? std::optional<std::chrono::steady_clock::duration>(1ms) : std::nullopt;
    auto handle = TaskHandle::spawn(strand, wait_on(timer, c.deaf, abort_from), limit, record(ending), on_abort);
    if (abort_from) *abort_from = handle;
    // Out of work once the task has ended; the bound only keeps a fault
    // from hanging the suite.
    io.run_for(20s);
    ASSERT_EQ(ending->calls, 1) << c.name;
    EXPECT_EQ(closed, 1) << c.name;
    EXPECT_EQ(ending->failed, !c.deaf) << c.name;
  }
}

TEST(TaskHandleTest, LeavesATaskThatHasEndedAlone) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto ending = std::make_shared<Ending>();
  int closed = 0;
  auto handle = TaskHandle::spawn(strand, at_once(), std::chrono::steady_clock::duration(1h), record(ending),
                                  [&closed] { ++closed; });
  // The limit's timer goes with the task's end: nothing is left to run.
  io.run_for(20s);
  ASSERT_EQ(ending->calls, 1);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(ending->value, 7);
  handle->abort();
  handle->abort();
  io.restart();
  io.run_for(20s);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(ending->calls, 1);
}

}  // namespace
}  // namespace calderix::platform

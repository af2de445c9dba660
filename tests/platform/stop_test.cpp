// The stop flag's waiters: a wait that ended must not stay registered with
// the flag, whichever way it ended, and waits and raises may come from
// different threads.
#include "platform/stop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "support/async.hpp"

namespace calderix::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopWaiters, WaitsThatEndedLeaveNothingRegistered) {
  StopSender sender;
  auto receiver = sender.subscribe();

  // The loops' idle wait: the sleep wins, over and over.
  auto idle = [&]() -> Task<int> {
    int changes = 0;
    for (int i = 0; i < 2000; ++i) {
      auto wait = receiver.changed_within(0ms);
      if (co_await std::move(wait)) ++changes;
    }
    co_return changes;
  };
  EXPECT_EQ(testing::run_task(idle()), 0);
  EXPECT_EQ(sender.waiting(), 0u);

  // A bare wait cancelled from outside.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  boost::asio::co_spawn(io, receiver.changed(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  io.poll();
  EXPECT_EQ(sender.waiting(), 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(sender.waiting(), 0u);

  // A wait that the raise ended.
  auto woken = [&]() -> Task<bool> {
    auto wait = receiver.changed_within(60s);
    co_return co_await std::move(wait);
  };
  boost::asio::io_context io2;
  std::optional<bool> changed;
  boost::asio::co_spawn(io2, woken(), [&](std::exception_ptr, bool c) { changed = c; });
  io2.poll();
  EXPECT_EQ(sender.waiting(), 1u);
  sender.send(true);
  io2.run();
  EXPECT_EQ(changed, true);
  EXPECT_EQ(sender.waiting(), 0u);
}

TEST(StopWaiters, ManyThreadsWaitWhileAnotherRaisesTheFlag) {
  StopSender sender;
  boost::asio::io_context io;
  constexpr int loops = 8;
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  auto loop = [](StopReceiver receiver, std::atomic<int>& count) -> Task<void> {
    count.fetch_add(1);
    while (!receiver.value()) {
      auto wait = receiver.changed_within(100us);
      co_await std::move(wait);
    }
  };
  for (int l = 0; l < loops; ++l) {
    auto task = loop(sender.subscribe(), started);
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
      EXPECT_FALSE(error);
      ended.fetch_add(1);
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  while (started.load() < loops) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // the loops go round their idle waits meanwhile
  sender.send(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), loops);
  EXPECT_EQ(sender.waiting(), 0u);
}

}  // namespace
}  // namespace calderix::platform

// Runs coroutines to completion from a plain test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/stop.hpp"
#include "platform/task.hpp"

namespace calderix::testing {

// Runs the task on a fresh single-threaded io_context until it finishes.
template <class T>
T run_task(platform::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> platform::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Like run_task, but gives up after `limit`: none when the task had not
// finished by then. For tests of cancellation, which must fail rather than
// hang when something keeps waiting.
template <class T>
std::optional<T> run_task_for(platform::Task<T> task, std::chrono::steady_clock::duration limit) {
  std::optional<T> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> platform::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run_for(limit);
  return out;
}

// Runs a worker's loop on a fresh io_context until the loop finishes, `done`
// holds or 60 s passed, then raises the stop flag; answers the loop's result.
// A loop that does not finish once the flag is raised (an attempt that keeps
// waiting, say) fails the test: the io_context runs 120 s at most. Both are
// limits that only a hang meets, however loaded the machine.
template <class Worker>
auto run_loop_until(Worker& worker, const std::function<bool()>& done) {
  using Result = typename decltype(worker.run(std::declval<platform::StopReceiver>()))::value_type;
  platform::StopSender stop;
  boost::asio::io_context io;
  std::optional<Result> result;
  auto loop = worker.run(stop.subscribe());
  boost::asio::co_spawn(io, std::move(loop), [&](std::exception_ptr error, Result r) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(r));
  });
  auto watch = [&]() -> platform::Task<void> {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!result && !done() && std::chrono::steady_clock::now() < until) {
      const std::chrono::steady_clock::duration step = std::chrono::milliseconds(2);
      auto pause = platform::sleep_for(step);
      co_await std::move(pause);
    }
    stop.send(true);
  };
  boost::asio::co_spawn(io, watch(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run_for(std::chrono::seconds(120));
  if (!result) throw std::runtime_error("loop did not finish");
  return std::move(*result);
}

}  // namespace calderix::testing

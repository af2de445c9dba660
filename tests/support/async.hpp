// Runs coroutines to completion from a plain test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "core/task.hpp"

namespace calderix::testing {

// Runs the task on a fresh single-threaded io_context until it finishes.
template <class T>
T run_task(core::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> core::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Like run_task, but gives up after `limit`: none when the task had not
// finished by then. For tests of cancellation, which must fail rather than
// hang when something keeps waiting.
template <class T>
std::optional<T> run_task_for(core::Task<T> task, std::chrono::steady_clock::duration limit) {
  std::optional<T> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> core::Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run_for(limit);
  return out;
}

}  // namespace calderix::testing

// A bounded wait for the daemon's own coroutines: the work's result, or
// nothing once the limit passes first, the work then being abandoned (its
// coroutine is cancelled where it waits). Asio's awaitable operators live
// here, so include it only from the .cpp files that need it.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "platform/task.hpp"

namespace calderix::platform {

template <class T>
Task<std::optional<T>> within(Task<T> work, std::chrono::nanoseconds limit) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor,
                                  std::chrono::duration_cast<boost::asio::steady_timer::duration>(limit));
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(work) || std::move(expiry));
  if (first.index() == 0) co_return std::optional<T>(std::get<0>(std::move(first)));
  co_return std::nullopt;
}

}  // namespace calderix::platform

// A bounded wait for the Incus backend's own coroutines: the result of the
// work, or the given error once the limit passes first, the work then being
// abandoned. Asio's awaitable operators live here, so include it only from
// the .cpp files that need it.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "core/task.hpp"
#include "incus/client.hpp"

namespace calderix::incus {

template <class T>
core::Task<IncusResult<T>> within(core::Task<IncusResult<T>> work, std::chrono::nanoseconds limit,
                                  IncusError expired) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor,
                                  std::chrono::duration_cast<boost::asio::steady_timer::duration>(limit));
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(work) || std::move(expiry));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(std::move(expired));
}

}  // namespace calderix::incus

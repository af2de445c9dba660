// The asynchronous result type of the store and the backends: a coroutine on
// the daemon's Asio runtime. Kept in its own small header so that interfaces
// can name it without pulling in the rest of Asio.
#pragma once

#include <boost/asio/awaitable.hpp>

// GCC 12 destroys temporaries of a co_await expression twice when they are
// passed to a coroutine (an argument by value, a lambda with captures, the
// operands of Asio's awaitable operators). Every coroutine call therefore
// takes named locals, and the awaitable is made in its own statement when an
// argument would otherwise be a temporary:
//
//   Command command = ...;
//   auto reply = co_await repository.execute(std::move(command));
//
//   auto call = runtime.stop(id);
//   auto wait = timer.async_wait(use_awaitable);
//   auto either = co_await (std::move(call) || std::move(wait));
namespace calderix::platform {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace calderix::platform

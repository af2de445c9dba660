// A bounded wait for the Incus backend's own coroutines: the result of the
// work, or the given error once the limit passes first, the work then being
// abandoned. Asio's awaitable operators live in core/within.hpp, so include
// it only from the .cpp files that need it.
#pragma once

#include <chrono>
#include <utility>

#include "platform/task.hpp"
#include "platform/within.hpp"
#include "incus/client.hpp"

namespace calderix::incus {

template <class T>
platform::Task<IncusResult<T>> within(platform::Task<IncusResult<T>> work, std::chrono::nanoseconds limit,
                                  IncusError expired) {
  auto bounded = platform::within(std::move(work), limit);
  auto first = co_await std::move(bounded);
  if (first) co_return std::move(*first);
  co_return std::unexpected(std::move(expired));
}

}  // namespace calderix::incus

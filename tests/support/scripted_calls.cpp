/*
 * Receives from a one-shot channel that nobody sends to, and reports an empty result as the wait's
 * cancellation.
 */
#include "support/scripted_calls.hpp"

#include <memory>

#include "platform/oneshot.hpp"

namespace calderix::testing {

platform::Task<bool> wait_for_cancellation() {
  auto channel = std::make_shared<platform::OneShot<int>>();
  auto waiting = channel->receive();
  auto arrived = co_await std::move(waiting);
  co_return !arrived.has_value();
}

}  // namespace calderix::testing

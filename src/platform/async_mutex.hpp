// A mutex for coroutines: waiting for it suspends the coroutine instead of a
// thread, waiters are served in arrival order, and a waiter abandoned by its
// caller (cancelled) leaves the queue without ever holding the lock. The
// holder may resume on another thread; the lock is released when its Guard
// goes, including when the holding coroutine is destroyed midway.
#pragma once

#include <memory>

#include "platform/task.hpp"

namespace calderix::platform {

class AsyncMutex {
 public:
  struct State;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    void release();
    std::shared_ptr<State> state_;
  };

  AsyncMutex();

  // Completes once the lock is held. A cancelled wait ends with the
  // operation_aborted system error, as every cancelled Asio wait does.
  platform::Task<Guard> lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace calderix::platform

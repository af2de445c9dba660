// Holds the only thread of a blocking pool, so that the jobs posted after it
// wait in the queue until the test lets them run: how a test puts a blocking
// job behind the moment it wants to look at.
#pragma once

#include <future>

#include "platform/event_loops.hpp"

namespace calderix::testing {

class HeldPool {
 public:
  // `pool` must have one thread: with more, later jobs run beside the hold.
  explicit HeldPool(platform::BlockingPool& pool) : pool_(pool) {
    pool_.post([held = release_.get_future().share()] { held.wait(); });
  }
  ~HeldPool() {
    if (!released_) release();
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  // Lets the queue run and waits until everything queued so far has run.
  void release() {
    released_ = true;
    release_.set_value();
    std::promise<void> drained;
    auto done = drained.get_future();
    pool_.post([&drained] { drained.set_value(); });
    done.wait();
  }

 private:
  platform::BlockingPool& pool_;
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace calderix::testing

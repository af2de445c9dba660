// The scripting every fake backend shares: a log of the calls made, and per
// operation a queue of steps that the next calls play instead of their
// ordinary effect. Thread-safe; the fake keeps its own state under its own
// lock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/task.hpp"

namespace calderix::testing {

// Steps a fake may offer; each fake lists the ones it plays in its Step.
namespace step {

template <class Error>
struct Fail {
  Error error;  // the call answers the error
};
struct Block {};  // the call waits until it is cancelled
struct Before {
  std::function<platform::Task<void>()> action;  // awaited, then the ordinary effect
};
struct Throw {
  std::string message;  // the call throws, as a faulty backend would
};

}  // namespace step

// Waits on something that never arrives: only a cancellation ends the wait.
// True when it was cancelled.
platform::Task<bool> wait_for_cancellation();

template <class Op, class Call, class Step>
class ScriptedCalls {
 public:
  // The next unscripted call of `op` plays `step`; steps of one operation
  // play in the order they were given.
  void script(Op op, Step step) {
    std::lock_guard lock(mutex_);
    steps_[op].push_back(std::move(step));
  }

  // Records the call and takes the step it is to play, if any. A Throw step
  // throws here; a Fail step is handed back like the others.
  std::optional<Step> enter(Op op, Call call) {
    std::lock_guard lock(mutex_);
    ops_.push_back(op);
    calls_.push_back(std::move(call));
    auto& queue = steps_[op];
    if (queue.empty()) return std::nullopt;
    Step next = std::move(queue.front());
    queue.pop_front();
    if constexpr (std::is_constructible_v<Step, step::Throw>) {
      if (const auto* thrown = std::get_if<step::Throw>(&next)) throw std::runtime_error(thrown->message);
    }
    return next;
  }

  // Plays a Block step: waits until the call is cancelled and counts it.
  platform::Task<void> block() {
    auto waiting = wait_for_cancellation();
    const bool cancelled = co_await std::move(waiting);
    std::lock_guard lock(mutex_);
    if (cancelled) ++cancelled_;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The operation of every call, in order.
  std::vector<Op> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }

  // How many blocked calls ended because they were cancelled.
  int cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Op> ops_;
  std::vector<Call> calls_;
  std::map<Op, std::deque<Step>> steps_;
  int cancelled_ = 0;
};

}  // namespace calderix::testing

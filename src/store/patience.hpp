// How the open waits for another process: for a look that holds the owner
// lock shared, for another program's write transaction on the database,
// and for a lock of SQLite's that another program holds. Each wait is
// bounded, and a stop of the start that opens the store ends it at once.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "service/model/error.hpp"

namespace calderix::store {

// Answers true once the start that opens the store is asked to stop. Called
// only on the thread that opens the store, every few milliseconds while it
// waits.
using StopRequested = std::function<bool()>;

// One wait: up to its limit, which runs from the wait's making, and no
// longer than until a stop is asked for. The waiter looks at what it waits
// for, then pauses, and looks again for as long as the pause says so.
class Patience {
 public:
  // A limit alone is a wait that no stop cuts short.
  template <class Rep, class Period>
  Patience(std::chrono::duration<Rep, Period> limit, StopRequested stop_requested = {})  // NOLINT: converts a limit
      : limit_(limit),
        deadline_(std::chrono::steady_clock::now() + limit_),
        stop_requested_(std::move(stop_requested)) {}

  // Pauses before the next look: 1 ms at first, since what is waited for
  // mostly ends within milliseconds, doubling up to 20 ms, so that neither
  // the end of what is waited for nor a stop is noticed much later, and
  // never past the limit. False, at once, where the limit has run out or a
  // stop is asked for, and after the pause where a stop was asked for
  // meanwhile: the waiter gives up.
  bool pause();
  // Pauses as long as the waiter asks, in steps of at most 20 ms so that a
  // stop is noticed, and never past the limit. False as pause() answers.
  bool pause_for(std::chrono::microseconds wanted);

  // Whether the wait gave up for a stop rather than for its limit.
  bool stopped() const { return stopped_; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  bool stop_asked();

  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  StopRequested stop_requested_;
  std::chrono::milliseconds next_pause_{1};
  bool stopped_ = false;
};

// The error of an open that a stop ended while it waited: the opener no
// longer waits for the store, as a caller that stops waiting for a
// command's answer no longer does.
inline service::RepositoryError stopped_waiting() {
  return service::RepositoryError(service::RepositoryError::Kind::StoreUnavailable);
}

}  // namespace calderix::store

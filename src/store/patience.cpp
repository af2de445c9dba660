/*
 * Paces a retry loop with sleeps that end at a deadline, and checks for a stop between them; a
 * stop once seen is remembered.
 */
#include "store/patience.hpp"

#include <algorithm>
#include <thread>

namespace calderix::store {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds longest_pause{20};

}  // namespace

bool Patience::stop_asked() {
  if (!stopped_ && stop_requested_ && stop_requested_()) stopped_ = true;
  return stopped_;
}

bool Patience::pause() {
  if (stop_asked()) return false;
  const Clock::time_point now = Clock::now();
  if (now >= deadline_) return false;
  std::this_thread::sleep_for(std::min<Clock::duration>(next_pause_, deadline_ - now));
  // Doubles up to 20 ms: from 4 ms it goes 8, 16, 20, 20.
  next_pause_ = std::min(next_pause_ * 2, longest_pause);
  return !stop_asked();
}

bool Patience::pause_for(std::chrono::microseconds wanted) {
  if (stop_asked()) return false;
  Clock::time_point now = Clock::now();
  if (now >= deadline_) return false;
  const Clock::time_point until = std::min<Clock::time_point>(now + wanted, deadline_);
  while (now < until) {
    // Sleeps in slices of at most 20 ms, so a stop is noticed during a long wait.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, longest_pause));
    if (stop_asked()) return false;
    now = Clock::now();
  }
  return true;
}

}  // namespace calderix::store

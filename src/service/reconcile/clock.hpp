// The engine's clock and the cache of fresh Ready observations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/model/records.hpp"

namespace calderix::service {

// Wall-clock milliseconds read once at start, moved forward by the monotonic
// clock: stored times never run backwards while the daemon runs, whatever
// happens to the system clock.
class Clock {
 public:
  using Monotonic = std::chrono::steady_clock;

  // Invalid "clock" when the system clock reads before the Unix epoch or out
  // of range.
  static Expected<Clock> create();
  // A clock that read `base_ms` at `started`.
  Clock(std::int64_t base_ms, Monotonic::time_point started) : base_ms_(base_ms), started_(started) {}

  std::int64_t now_ms() const;

 private:
  std::int64_t base_ms_;
  Monotonic::time_point started_;
};

struct FreshObservation {
  BootId boot_id;
  Generation generation;
  Clock::Monotonic::time_point observed_at;
};

// Per Workspace, when the reconciler last saw it Ready under this start.
// Shared between the reconciler and the API; every operation holds the lock
// for one lookup, removal or insertion only.
class Freshness {
 public:
  static constexpr auto max_age = std::chrono::seconds(30);

  void clear(const core::WorkspaceId& id);
  void put(const core::WorkspaceId& id, FreshObservation observation);
  // Whether the record's stored Ready observation may be shown as current.
  bool is_fresh(const WorkspaceRecord& record, const BootId& boot_id,
                Clock::Monotonic::time_point now = Clock::Monotonic::now()) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<core::WorkspaceId, FreshObservation> entries_;
};

}  // namespace calderix::service

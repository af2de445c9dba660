/*
 * Derives the current time from one wall-clock reading plus monotonic elapsed time, and decides
 * whether a stored Ready observation is recent enough to show. Freshness needs agreement between
 * the stored record and an in-memory entry, so a record alone is never fresh.
 */
#include "service/reconcile/clock.hpp"

#include <limits>

namespace calderix::service {

Expected<Clock> Clock::create() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(RepositoryError::invalid_request("clock"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return Clock(static_cast<std::int64_t>(ms), Monotonic::now());
}

std::int64_t Clock::now_ms() const {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Monotonic::now() - started_).count();
  if (elapsed < 0) elapsed = 0;
  // Compares by subtraction because the sum could overflow: with a base of max - 5 and 10 elapsed,
  // the result stays at max.
  if (base_ms_ > max - elapsed) return max;
  return base_ms_ + elapsed;
}

void Freshness::clear(const core::WorkspaceId& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

void Freshness::put(const core::WorkspaceId& id, FreshObservation observation) {
  std::lock_guard lock(mutex_);
  // The latest call wins; neither times nor generations are compared.
  entries_.insert_or_assign(id, observation);
}

bool Freshness::is_fresh(const WorkspaceRecord& record, const BootId& boot_id,
                         Clock::Monotonic::time_point now) const {
  const auto& o = record.observation;
  // These tests read only the caller's record, so they need no lock.
  if (!o || record.desired_state != core::WorkspaceDesiredState::Running || o->phase != Phase::Ready ||
      o->epoch != boot_id || o->generation != record.generation) {
    return false;
  }
  std::lock_guard lock(mutex_);
  auto it = entries_.find(record.spec.id);
  if (it == entries_.end()) return false;
  const FreshObservation& entry = it->second;
  // The entry may belong to an older generation than the record, so it is matched separately. An
  // age of exactly 30 seconds still counts.
  return entry.boot_id == boot_id && entry.generation == record.generation && now - entry.observed_at <= max_age;
}

}  // namespace calderix::service

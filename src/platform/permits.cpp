/*
 * Counts free permits in one atomic: try_take lowers it without a lock, and a permit's destructor
 * raises it again.
 */
#include "platform/permits.hpp"

#include <utility>

namespace calderix::platform {

Permits::Permit::Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}

Permits::Permit::~Permit() {
  // A moved-from permit has no owner and gives nothing back.
  if (owner_) owner_->available_.fetch_add(1, std::memory_order_acq_rel);
}

Permits::Permits(std::size_t count) : available_(count) {}

std::shared_ptr<Permits> Permits::create(std::size_t count) { return std::shared_ptr<Permits>(new Permits(count)); }

std::optional<Permits::Permit> Permits::try_take() {
  std::size_t now = available_.load(std::memory_order_acquire);
  while (now > 0) {
    // A failed exchange reloads now, so the loop checks the fresh count before retrying and never
    // takes the counter below zero.
    if (available_.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

}  // namespace calderix::platform

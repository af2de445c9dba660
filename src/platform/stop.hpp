// The stop flag: a watched boolean that one side raises and any number of
// loops look at or wait on. A loop waits for a change of the flag or for a
// sleep to end, whichever comes first; a flag whose raising side is gone
// counts as changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/task.hpp"

namespace calderix::platform {

class StopState;

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopState> state);

  // The flag's current value.
  bool value() const;

  // Completes when the value changes after the last call of `value` or
  // `changed` on this receiver, or when the sender is gone. Honours
  // cancellation.
  Task<void> changed();

  // Waits for a change (true) or for `sleep` to pass (false).
  Task<bool> changed_within(std::chrono::steady_clock::duration sleep);

 private:
  std::shared_ptr<StopState> state_;
  mutable unsigned long long seen_ = 0;
};

class StopSender {
 public:
  StopSender();
  ~StopSender();
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  // Sets the value; waiting receivers wake. Safe from any thread.
  void send(bool value);
  StopReceiver subscribe() const;

  // How many waits are registered right now: one per receiver blocked in
  // `changed`, none once its wait has ended, however it ended.
  std::size_t waiting() const;

 private:
  std::shared_ptr<StopState> state_;
};

// Waits for `duration`; honours cancellation.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace calderix::platform

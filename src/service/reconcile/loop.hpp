// The shape shared by the work loops: look at the stop flag, run one pass,
// go on at once after a handled item, otherwise wait for the idle interval
// or a change of the flag.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "core/stop.hpp"
#include "core/task.hpp"
#include "service/repository.hpp"
#include "service/reconcile/execution_error.hpp"

namespace calderix::service {

// One pass: true when a work item was handled, false when nothing was due.
using Pass = std::function<core::Task<std::expected<bool, ExecutionError>>()>;

// Runs passes until the flag is seen raised (or changes while idle), or a
// pass fails. A pass that fails only because the store is momentarily
// overloaded (its command queue full, SQLite busy) does not end the loop: the
// loop waits the idle interval and goes on.
core::Task<std::expected<void, ExecutionError>> run_loop(core::StopReceiver stop, std::chrono::milliseconds idle,
                                                         Pass pass);

// Sends the write-back of an attempt's outcome. The claimed item stays
// running until its outcome is written, so a store that is only momentarily
// overloaded is waited out (one pause between tries) instead of leaving the
// item running until the next start; any other answer is returned.
core::Task<Expected<Reply>> write_back(StateRepository& repository, const Command& command,
                                       std::chrono::milliseconds pause);

}  // namespace calderix::service

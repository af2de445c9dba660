// The shape shared by the work loops: look at the stop flag, run one pass,
// go on at once after a handled item, otherwise wait for the idle interval
// or a change of the flag. Within a pass: run one attempt against its time
// limit, then write its outcome back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/log.hpp"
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
// loop waits the idle interval and goes on. The passes run on a strand of
// their own, so loops may share an io_context served by several threads.
core::Task<std::expected<void, ExecutionError>> run_loop(core::StopReceiver stop, std::chrono::milliseconds idle,
                                                         Pass pass);

// Sends the write-back of an attempt's outcome. The claimed item stays
// running until its outcome is written, so a store that is only momentarily
// overloaded is waited out (one pause between tries) instead of leaving the
// item running until the next start; any other store error is returned as
// the Store kind.
core::Task<std::expected<Reply, ExecutionError>> write_back(StateRepository& repository, const Command& command,
                                                            std::chrono::milliseconds pause);

// An attempt that did not end within its time limit.
struct Expired {};
// An attempt that ended with an exception; the exception's message.
struct Raised {
  std::string message;
};
// What came of one attempt: its own result, or one of the two above.
template <class T>
using Attempted = std::variant<T, Expired, Raised>;

namespace detail {

enum class Ending : std::uint8_t { Finished, Expired, Raised };
struct Ended {
  Ending ending = Ending::Finished;
  std::string message;
};

core::Task<Ended> race(core::Task<void> attempt, std::optional<std::chrono::milliseconds> limit,
                       std::string_view target, const core::log::Span& about);

template <class T>
core::Task<void> keep(core::Task<T> attempt, std::shared_ptr<std::optional<T>> slot) {
  auto value = co_await std::move(attempt);
  slot->emplace(std::move(value));
}

}  // namespace detail

// Runs one attempt against its time limit (none: the loop sets no limit of
// its own). Whichever ends first decides, and the other is cancelled and
// awaited, so an attempt past its limit is abandoned where it stands. An
// exception from the attempt ends it at once as Raised (the timer is
// cancelled), logged once at WARN under `target` within `about`; a thrown
// attempt must never wait out the limit nor end the loop. When the loop
// itself is cancelled (the daemon drops its background work), the
// cancellation goes on up: nothing of the cut-short attempt counts.
template <class T>
core::Task<Attempted<T>> attempt_within(core::Task<T> attempt, std::optional<std::chrono::milliseconds> limit,
                                        std::string_view target, const core::log::Span& about) {
  auto slot = std::make_shared<std::optional<T>>();
  auto kept = detail::keep(std::move(attempt), slot);
  auto racing = detail::race(std::move(kept), limit, target, about);
  detail::Ended ended = co_await std::move(racing);
  switch (ended.ending) {
    case detail::Ending::Finished:
      co_return Attempted<T>(std::in_place_index<0>, std::move(**slot));
    case detail::Ending::Expired:
      co_return Attempted<T>(std::in_place_index<1>);
    case detail::Ending::Raised:
      break;
  }
  co_return Attempted<T>(std::in_place_index<2>, Raised{std::move(ended.message)});
}

}  // namespace calderix::service

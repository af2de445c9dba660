// The shape shared by the work loops: look at the stop flag, run one pass,
// go on at once after a handled item, otherwise wait for the idle interval
// or a change of the flag; pause, never end, while the store refuses the
// loop for a while. Within a pass: run one attempt against its time limit,
// then write its outcome back.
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
#include <vector>

#include "platform/log.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"
#include "service/repository.hpp"
#include "service/reconcile/execution_error.hpp"

namespace calderix::service {

// The log targets of the three loops.
inline constexpr std::string_view workspace_target = "calderix_service::reconcile";
inline constexpr std::string_view deployment_target = "calderixd::deployment";
inline constexpr std::string_view managed_service_target = "calderixd::managed_service";

// One pass: true when a work item was handled, false when nothing was due.
using Pass = std::function<platform::Task<std::expected<bool, ExecutionError>>()>;

// The longest pause of a loop that the store refuses.
inline constexpr std::chrono::milliseconds max_store_pause{5000};

// How often a loop that a damaged database keeps paused says so again: often
// enough to be seen in any recent stretch of the log, seldom enough not to
// bury it.
inline constexpr std::chrono::minutes damage_report_interval{5};

// One loop's account of a store that refuses it (see pauses_loop): for a
// while (RepositoryError::is_transient), or for as long as its database is
// damaged. The loop pauses instead of ending, the pauses doubling from the
// loop's idle interval up to `max_store_pause`, and the operator reads one
// event when such an outage begins or its reason changes (ERROR; WARN while
// the store's command queue is merely full) and one INFO when the store
// answers again. Damage is told with the store's own report of it, again
// every `damage_report_interval` while it lasts, and no more often than that
// also when the loop meets it anew after the store answered in between. It
// belongs to one loop and is used from that loop's passes only, one at a
// time.
class StoreOutage {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `target` and `loop` (the loop's name in the events) are static texts.
  // `now` reads the time for the events (the steady clock when empty); the
  // pauses themselves are waited on the event loop's timer.
  StoreOutage(std::string_view target, std::string_view loop, std::chrono::milliseconds idle, Now now = {});

  // The stop flag of the running loop (none once it ended): a pause ends
  // early when it changes.
  void watch(std::optional<platform::StopReceiver> stop);

  // Counts a refusal that pauses the loop (logging it as described above)
  // and waits the pause it calls for. True when the stop flag is raised or
  // changed meanwhile: the loop is to end, and the refused step is left
  // undone.
  platform::Task<bool> pause(const RepositoryError& error);

  // The store answered: an outage under way ends, with its event.
  void answered();

  // Whether the last store answer this loop met was a refusal.
  bool ongoing() const { return reason_.has_value(); }
  // How long the next refusal pauses the loop.
  std::chrono::milliseconds next_pause() const { return next_; }

 private:
  // Logs the refusal when the operator is to hear of it now.
  void tell(const RepositoryError& error, bool new_reason);

  std::string_view target_;
  std::string_view loop_;
  std::chrono::milliseconds first_;
  std::chrono::milliseconds next_;
  Now now_;
  std::optional<std::string_view> reason_;
  // Whether the operator was told of the outage under way, so that its end
  // is told too.
  bool told_ = false;
  std::chrono::steady_clock::time_point began_;
  // When damage was last told, in this outage or an earlier one.
  std::optional<std::chrono::steady_clock::time_point> damage_told_;
  std::optional<platform::StopReceiver> stop_;
};

// Runs passes until the flag is seen raised (or changes while idle), or a
// pass fails. A pass that fails only because the store refuses it (for a
// while, or while its database is damaged; see pauses_loop) does not end the
// loop: the loop pauses as `outage` says and goes on.
// The passes run on a strand of their own, so loops may share an io_context
// served by several threads.
platform::Task<std::expected<void, ExecutionError>> run_loop(platform::StopReceiver stop, std::chrono::milliseconds idle,
                                                         StoreOutage& outage, Pass pass);

// The event a loop logs, at WARN, once an item's work ends without success
// and no further attempt follows: its last failure was not retryable, or it
// used the last of its attempts. It names the item, the failure code, that
// reason (`given_up_reason`), the attempts where the loop knows them, and the
// last cause as its `error`.
inline constexpr std::string_view given_up_message = "work given up";

// "not_retryable" when the failure itself rules out another attempt,
// "attempts_exhausted" when the attempts ran out.
inline std::string_view given_up_reason(Classification verdict) {
  return verdict.retryable ? "attempts_exhausted" : "not_retryable";
}

// Tells each item that the store gave up on its own (see GivenUpWork: on
// the way of a claim, or at start-up recovery) as its loop tells any work
// given up: under the loop's target, the item by its queue's field
// ("workspace_id", "deployment_id", "operation_id" of a volume deletion,
// "service_id"), its code, the reason, the attempts where they ran out, and
// what met it as the `error`.
void log_given_up(const std::vector<GivenUpWork>& given_up);

// Sends a store command of the write-back of an attempt's outcome, whose
// rows are the item's own. The claimed item stays running until its outcome
// is written, so a store that refuses it for a while or is damaged (see
// judge) is waited out, pausing as `outage` says, instead of leaving the
// item running until the next start; only a stop of the loop gives up on it,
// with the refusal. Any other store error is returned as judge makes it:
// RecordUnreadable for a fault of the item's rows (see give_up_held), the
// Store kind otherwise.
platform::Task<std::expected<Reply, ExecutionError>> write_back(StateRepository& repository, const Command& command,
                                                            StoreOutage& outage);

// Takes back the attempt that the held item's claim counted (see
// Command::ReturnAttempt), for an attempt that ended on damage. An error
// that pauses the loop leaves it to be sent again once the loop has paused.
platform::Task<std::expected<void, ExecutionError>> return_attempt(StateRepository& repository, HeldClaim claim);

// Gives the held item up for good as "record_unreadable" (see
// Command::GiveUpWork), `unreadable` being what a read of its rows met, and
// tells it as log_given_up does. Sent as a write-back is; an item the store
// no longer holds under the claim is neither changed nor told.
platform::Task<std::expected<void, ExecutionError>> give_up_held(StateRepository& repository, HeldClaim claim,
                                                             const ExecutionError& unreadable, std::int64_t now_ms,
                                                             StoreOutage& outage);

// A claimed item that a loop keeps over damage of the state database: its
// attempt met the damage (ExecutionError::is_damage), a fault of the node's
// state and not of the item, so nothing is written back and none of its
// attempts is spent. The item stays running in the store under the loop's
// claim, and the pass after the loop's pause takes it up again and runs the
// attempt from its start; every step of an attempt is safe to repeat. The
// claim counted the attempt (so that one the daemon does not survive still
// counts): it is given back (return_attempt), so that a start that finds the
// item running again finds the count it had, and given back after a pause
// should the store refuse it then. One loop's, used from its passes only.
template <class Claimed>
class HeldWork {
 public:
  bool holds() const { return held_.has_value(); }
  // The claim held; only while one is.
  const Claimed& claimed() const { return held_->claimed; }

  // Keeps `claimed`, whose attempt met damage; `identity` names its item to
  // the store. `returned`: its attempt was given back already (the claim
  // was taken up again). A refusal of the give-back that pauses the loop
  // leaves it to take_up; any other is returned.
  platform::Task<std::expected<void, ExecutionError>> keep(StateRepository& repository, Claimed claimed,
                                                           HeldClaim identity, bool returned) {
    held_ = Held{std::move(claimed), std::move(identity), returned};
    auto giving_back = give_back(repository);
    auto given_back = co_await std::move(giving_back);
    if (!given_back && !given_back.error().pauses_loop()) co_return std::unexpected(std::move(given_back.error()));
    co_return std::expected<void, ExecutionError>{};
  }

  // The held claim, no longer held, with what the re-read of its rows
  // answered, or what it met of them (RecordUnreadable): the loop gives the
  // item up.
  struct TakenUp {
    Claimed claimed;
    std::expected<Reply, ExecutionError> reread;
  };

  // Takes the held claim up again: its attempt given back if that was not
  // done yet, and `reread` sent for its rows as they stand now (an earlier
  // attempt may have moved them on). Any other error than what the re-read
  // met of the item's rows is returned; one that pauses the loop leaves the
  // claim held, for the pass after the next pause.
  platform::Task<std::expected<TakenUp, ExecutionError>> take_up(StateRepository& repository, Command reread) {
    auto giving_back = give_back(repository);
    auto given_back = co_await std::move(giving_back);
    if (!given_back) co_return std::unexpected(std::move(given_back.error()));
    auto reply = co_await repository.execute(std::move(reread));
    Held held = std::move(*std::exchange(held_, std::nullopt));
    if (reply) co_return TakenUp{std::move(held.claimed), std::move(*reply)};
    ExecutionError judged = judge(std::move(reply.error()), Rows::Item);
    if (judged.kind() == ExecutionError::Kind::RecordUnreadable) {
      co_return TakenUp{std::move(held.claimed), std::unexpected(std::move(judged))};
    }
    if (judged.pauses_loop()) held_ = std::move(held);
    co_return std::unexpected(std::move(judged));
  }

 private:
  struct Held {
    Claimed claimed;
    HeldClaim identity;
    // Whether the attempt the claim counted was given back.
    bool returned = false;
  };

  // Gives the held claim's attempt back unless that was done.
  platform::Task<std::expected<void, ExecutionError>> give_back(StateRepository& repository) {
    if (held_->returned) co_return std::expected<void, ExecutionError>{};
    auto returning = return_attempt(repository, held_->identity);
    auto returned = co_await std::move(returning);
    if (!returned) co_return std::unexpected(std::move(returned.error()));
    held_->returned = true;
    co_return std::expected<void, ExecutionError>{};
  }

  std::optional<Held> held_;
};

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

platform::Task<Ended> race(platform::Task<void> attempt, std::optional<std::chrono::milliseconds> limit,
                       std::string_view target, const platform::log::Span& about);

template <class T>
platform::Task<void> keep(platform::Task<T> attempt, std::shared_ptr<std::optional<T>> slot) {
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
platform::Task<Attempted<T>> attempt_within(platform::Task<T> attempt, std::optional<std::chrono::milliseconds> limit,
                                        std::string_view target, const platform::log::Span& about) {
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

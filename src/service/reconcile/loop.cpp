#include "service/reconcile/loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>

#include "service/reconcile/failure_text.hpp"

namespace calderix::service {

StoreOutage::StoreOutage(std::string_view target, std::string_view loop, std::chrono::milliseconds idle, Now now)
    : target_(target),
      loop_(loop),
      first_(std::clamp(idle, std::chrono::milliseconds(1), max_store_pause)),
      next_(first_),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

void StoreOutage::watch(std::optional<platform::StopReceiver> stop) { stop_ = std::move(stop); }

void StoreOutage::tell(const RepositoryError& error, bool new_reason) {
  const auto now = now_();
  if (error.kind() == RepositoryError::Kind::Corrupt) {
    // Damage stays until somebody repairs the database: it is told again
    // while it lasts, but never more often than the interval, even when the
    // loop meets it anew after the store answered in between.
    if (damage_told_ && now - *damage_told_ < damage_report_interval) return;
    damage_told_ = now;
    told_ = true;
    platform::log::error(target_, "work paused: the state database is damaged",
                         {platform::log::field("loop", loop_), platform::log::field("store_error", error.reason()),
                          platform::log::field("error", failure_text(error.message()))});
    return;
  }
  if (!new_reason) return;
  told_ = true;
  // A full command queue drains by itself within moments; everything else
  // needs somebody to look (free space, check the device).
  const auto level =
      error.kind() == RepositoryError::Kind::QueueFull ? platform::log::Level::Warn : platform::log::Level::Error;
  platform::log::event(level, target_, "work paused: the state store refuses it",
                       {platform::log::field("loop", loop_), platform::log::field("error", error.message()),
                        platform::log::field("retry_ms", static_cast<std::int64_t>(next_.count()))});
}

platform::Task<bool> StoreOutage::pause(const RepositoryError& error) {
  const std::string_view reason = error.reason();
  const bool new_reason = reason_ != reason;
  if (!reason_) began_ = now_();
  reason_ = reason;
  tell(error, new_reason);
  const auto wait = next_;
  next_ = std::min(next_ * 2, max_store_pause);
  if (!stop_) {
    auto sleeping = platform::sleep_for(wait);
    co_await std::move(sleeping);
    co_return false;
  }
  if (stop_->value()) co_return true;
  auto waiting = stop_->changed_within(wait);
  co_return co_await std::move(waiting);
}

void StoreOutage::answered() {
  next_ = first_;
  if (!reason_) return;
  const bool told = told_;
  reason_.reset();
  told_ = false;
  // An outage the operator never heard of ends as quietly.
  if (!told) return;
  const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - began_).count();
  platform::log::info(
      target_, "work resumed: the state store answers again",
      {platform::log::field("loop", loop_), platform::log::field("paused_ms", static_cast<std::int64_t>(paused))});
}

namespace {

// The outage watches the loop's flag while the loop runs, and no longer:
// a pass run on its own afterwards waits its pauses out.
class Watching {
 public:
  Watching(StoreOutage& outage, const platform::StopReceiver& stop) : outage_(outage) { outage_.watch(stop); }
  ~Watching() { outage_.watch(std::nullopt); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  StoreOutage& outage_;
};

platform::Task<std::expected<void, ExecutionError>> loop_passes(platform::StopReceiver stop, std::chrono::milliseconds idle,
                                                            StoreOutage& outage, Pass pass) {
  const Watching watching(outage, stop);
  while (true) {
    if (stop.value()) co_return std::expected<void, ExecutionError>{};
    auto handled = co_await pass();
    if (!handled) {
      if (!handled.error().pauses_loop()) co_return std::unexpected(std::move(handled.error()));
      auto pausing = outage.pause(*handled.error().store_error());
      if (co_await std::move(pausing)) co_return std::expected<void, ExecutionError>{};
      continue;
    }
    outage.answered();
    if (*handled) continue;
    bool changed = co_await stop.changed_within(idle);
    if (changed) co_return std::expected<void, ExecutionError>{};
  }
}

}  // namespace

platform::Task<std::expected<void, ExecutionError>> run_loop(platform::StopReceiver stop, std::chrono::milliseconds idle,
                                                         StoreOutage& outage, Pass pass) {
  // An attempt races its time limit, and the side that ends first cancels the
  // other. Cancellation slots are not safe across threads, so on an
  // io_context served by several threads the loop and everything it awaits
  // run on a strand of their own: the loops still run side by side, but no
  // two steps of one loop ever do. A cancellation of the caller reaches the
  // strand through the spawn, which hands it over on the strand.
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  auto spawned = boost::asio::co_spawn(strand, loop_passes(std::move(stop), idle, outage, std::move(pass)),
                                       boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
}

namespace {

struct QueueLog {
  std::string_view target;
  std::string_view field;
};

QueueLog log_of(WorkQueue queue) {
  switch (queue) {
    case WorkQueue::Workspaces: return {workspace_target, "workspace_id"};
    case WorkQueue::Deployments: return {deployment_target, "deployment_id"};
    case WorkQueue::VolumeDeletions: return {deployment_target, "operation_id"};
    case WorkQueue::ManagedServices: return {managed_service_target, "service_id"};
  }
  return {workspace_target, "workspace_id"};
}

}  // namespace

void log_given_up(const std::vector<GivenUpWork>& given_up) {
  for (const GivenUpWork& item : given_up) {
    const QueueLog where = log_of(item.queue);
    // A failure the store wrote as final: no attempt follows, whatever it
    // is; where the attempts ran out, that is the reason.
    const Classification verdict{item.code, item.attempts.has_value()};
    const std::string cause = failure_text(item.cause);
    namespace log = platform::log;
    if (item.attempts) {
      log::warn(where.target, given_up_message,
                {log::field(where.field, item.key), log::field("code", item.code),
                 log::field("reason", given_up_reason(verdict)), log::field("attempts", *item.attempts),
                 log::field("error", cause)});
    } else {
      log::warn(where.target, given_up_message,
                {log::field(where.field, item.key), log::field("code", item.code),
                 log::field("reason", given_up_reason(verdict)), log::field("error", cause)});
    }
  }
}

platform::Task<std::expected<Reply, ExecutionError>> write_back(StateRepository& repository, const Command& command,
                                                            StoreOutage& outage) {
  while (true) {
    Command sent = command;
    auto reply = co_await repository.execute(std::move(sent));
    if (reply) {
      outage.answered();
      co_return std::move(*reply);
    }
    ExecutionError judged = judge(std::move(reply.error()), Rows::Item);
    if (!judged.pauses_loop()) co_return std::unexpected(std::move(judged));
    auto pausing = outage.pause(*judged.store_error());
    if (co_await std::move(pausing)) co_return std::unexpected(std::move(judged));
  }
}

platform::Task<std::expected<void, ExecutionError>> return_attempt(StateRepository& repository, HeldClaim claim) {
  Command command = Command::ReturnAttempt{std::move(claim)};
  auto reply = co_await repository.execute(std::move(command));
  // The command reads no row of the item: whatever it meets is the store's.
  if (!reply) co_return std::unexpected(judge(std::move(reply.error()), Rows::Shared));
  if (!reply->get<Reply::Applied>()) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  co_return std::expected<void, ExecutionError>{};
}

platform::Task<std::expected<void, ExecutionError>> give_up_held(StateRepository& repository, HeldClaim claim,
                                                             const ExecutionError& unreadable, std::int64_t now_ms,
                                                             StoreOutage& outage) {
  GivenUpWork told{claim.key, std::string(unreadable.code()), unreadable.cause(), claim.queue};
  const Command command = Command::GiveUpWork{std::move(claim), now_ms};
  auto sending = write_back(repository, command, outage);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto* applied = reply->get<Reply::Applied>();
  if (!applied) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  if (applied->applied) log_given_up({std::move(told)});
  co_return std::expected<void, ExecutionError>{};
}

namespace detail {

namespace {

// Runs the attempt to its end; none when it returned, otherwise the message
// of the exception it ended with. A guarded attempt never throws, so that it
// ends the race as soon as it ends, whichever way.
platform::Task<std::optional<std::string>> guard(platform::Task<void> attempt) {
  std::optional<std::string> raised;
  try {
    co_await std::move(attempt);
  } catch (const std::exception& e) {
    raised = e.what();
  } catch (...) {
    raised = "unknown exception";
  }
  co_return raised;
}

}  // namespace

platform::Task<Ended> race(platform::Task<void> attempt, std::optional<std::chrono::milliseconds> limit,
                       std::string_view target, const platform::log::Span& about) {
  using namespace boost::asio::experimental::awaitable_operators;
  Ended ended;
  std::optional<std::string> raised;
  auto guarded = guard(std::move(attempt));
  if (!limit) {
    raised = co_await std::move(guarded);
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, *limit);
    auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto first = co_await (std::move(guarded) || std::move(expiry));
    if (first.index() == 1) {
      ended.ending = Ending::Expired;
    } else {
      raised = std::get<0>(std::move(first));
    }
  }
  // Cancelled from outside: the attempt was cut short, and neither its end
  // nor the timer's tells anything about it.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (raised) {
    platform::log::warn(target, "attempt raised an exception", {platform::log::field("error", failure_text(*raised))}, &about);
    ended.ending = Ending::Raised;
    ended.message = std::move(*raised);
  }
  co_return ended;
}

}  // namespace detail

}  // namespace calderix::service

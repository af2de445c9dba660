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

#include <exception>

#include "service/reconcile/failure_text.hpp"

namespace calderix::service {

namespace {

core::Task<std::expected<void, ExecutionError>> loop_passes(core::StopReceiver stop, std::chrono::milliseconds idle,
                                                            Pass pass) {
  while (true) {
    if (stop.value()) co_return std::expected<void, ExecutionError>{};
    auto handled = co_await pass();
    if (!handled && !handled.error().is_back_pressure()) {
      co_return std::unexpected(std::move(handled.error()));
    }
    if (handled && *handled) continue;
    bool changed = co_await stop.changed_within(idle);
    if (changed) co_return std::expected<void, ExecutionError>{};
  }
}

}  // namespace

core::Task<std::expected<void, ExecutionError>> run_loop(core::StopReceiver stop, std::chrono::milliseconds idle,
                                                         Pass pass) {
  // An attempt races its time limit, and the side that ends first cancels the
  // other. Cancellation slots are not safe across threads, so on an
  // io_context served by several threads the loop and everything it awaits
  // run on a strand of their own: the loops still run side by side, but no
  // two steps of one loop ever do. A cancellation of the caller reaches the
  // strand through the spawn, which hands it over on the strand.
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  auto spawned = boost::asio::co_spawn(strand, loop_passes(std::move(stop), idle, std::move(pass)),
                                       boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
}

core::Task<std::expected<Reply, ExecutionError>> write_back(StateRepository& repository, const Command& command,
                                                            std::chrono::milliseconds pause) {
  while (true) {
    Command sent = command;
    auto reply = co_await repository.execute(std::move(sent));
    if (reply) co_return std::move(*reply);
    if (!is_back_pressure(reply.error())) co_return std::unexpected(ExecutionError::store(std::move(reply.error())));
    auto sleeping = core::sleep_for(pause);
    co_await std::move(sleeping);
  }
}

namespace detail {

namespace {

// Runs the attempt to its end; none when it returned, otherwise the message
// of the exception it ended with. A guarded attempt never throws, so that it
// ends the race as soon as it ends, whichever way.
core::Task<std::optional<std::string>> guard(core::Task<void> attempt) {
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

core::Task<Ended> race(core::Task<void> attempt, std::optional<std::chrono::milliseconds> limit,
                       std::string_view target, const core::log::Span& about) {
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
    core::log::warn(target, "attempt raised an exception", {core::log::field("error", failure_text(*raised))}, &about);
    ended.ending = Ending::Raised;
    ended.message = std::move(*raised);
  }
  co_return ended;
}

}  // namespace detail

}  // namespace calderix::service

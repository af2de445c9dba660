#include "calderixd/signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <tuple>

namespace calderix::daemon {

namespace asio = boost::asio;

namespace {

extern "C" void absorb_signal(int) {}

// Once the daemon has registered for its stop signals they never end the
// process again: a second SIGTERM or Ctrl-C during the stop, or after it,
// is absorbed. A handler (not SIG_IGN) so that child processes started
// later get the default action back when they exec.
void absorb_stop_signals() {
  struct sigaction action {};
  action.sa_handler = absorb_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

struct SignalListener::Impl {
  explicit Impl(const asio::any_io_executor& executor) : set(executor) {}
  ~Impl() {
    // Giving the registrations up puts the default actions back; the
    // absorbing handler replaces them at once.
    boost::system::error_code ignored;
    set.clear(ignored);
    absorb_stop_signals();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  asio::signal_set set;
};

SignalListener::SignalListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalListener::~SignalListener() = default;
SignalListener::SignalListener(SignalListener&&) noexcept = default;
SignalListener& SignalListener::operator=(SignalListener&&) noexcept = default;

core::Task<std::expected<SignalListener, std::error_code>> SignalListener::install() {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(executor);
  boost::system::error_code error;
  impl->set.add(SIGTERM, error);
  if (error) co_return std::unexpected(std::error_code(error.value(), std::generic_category()));
  co_return SignalListener(std::move(impl));
}

struct SignalTask::Impl {
  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
};

namespace {

core::Task<void> wait_for_stop_signal(std::shared_ptr<SignalListener::Impl> listener, core::StopSender shutdown) {
  boost::system::error_code added;
  listener->set.add(SIGINT, added);
  // Without the interrupt registered, act as if it had come.
  if (!added) {
    auto wait = listener->set.async_wait(asio::as_tuple(asio::use_awaitable));
    std::tuple<boost::system::error_code, int> delivered = co_await std::move(wait);
    if (std::get<0>(delivered) == asio::error::operation_aborted) co_return;
  }
  shutdown.send(true);
}

}  // namespace

SignalTask::SignalTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalTask::~SignalTask() { abort(); }
SignalTask::SignalTask(SignalTask&&) noexcept = default;
SignalTask& SignalTask::operator=(SignalTask&&) noexcept = default;

core::Task<SignalTask> SignalTask::spawn(SignalListener listener, core::StopSender shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(asio::make_strand(executor));
  asio::co_spawn(impl->strand, wait_for_stop_signal(std::move(listener.impl_), std::move(shutdown)),
                 asio::bind_cancellation_slot(impl->cancel.slot(), [impl](const std::exception_ptr&) {}));
  co_return SignalTask(std::move(impl));
}

void SignalTask::abort() {
  if (!impl_) return;
  // Once only (the destructor comes after an explicit abort), on the task's
  // strand, where its slot lives.
  auto impl = std::move(impl_);
  asio::post(impl->strand, [impl] { impl->cancel.emit(asio::cancellation_type::all); });
}

core::Task<std::expected<void, DaemonError>> serve(Daemon daemon, SignalListener listener, ServeOptions options) {
  core::StopSender shutdown;
  core::StopReceiver receiver = shutdown.subscribe();
  auto spawning = SignalTask::spawn(std::move(listener), std::move(shutdown));
  SignalTask signals = co_await std::move(spawning);
  auto running = Daemon::run(std::move(daemon), std::move(receiver), std::move(options));
  auto outcome = co_await std::move(running);
  signals.abort();
  co_return outcome;
}

}  // namespace calderix::daemon

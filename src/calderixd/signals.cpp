#include "calderixd/signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <tuple>

#include "platform/files.hpp"

namespace calderix::daemon {

namespace asio = boost::asio;

namespace {

using platform::files::last_error;

// The write end of the process's stop-signal pipe, as the handler reads it.
// Set once and never closed: a handler running on some thread while a
// listener goes away can never write into a descriptor number that has
// meanwhile been given to another file.
std::atomic<int> stop_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

// How many stop signals the handler has caught, and the last one. The count
// tells a listener whether a signal came since it started to listen; the
// pipe only wakes it.
std::atomic<std::uint64_t> stop_signals_caught{0};
std::atomic<int> last_caught{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "written inside a signal handler");

// Our own handler for SIGTERM and SIGINT, installed once and never taken
// back: Asio's signal sets put the default action back whenever their last
// registration for a signal goes, and a signal in that moment would end the
// process in the middle of its stop. Each caught signal is one byte in the
// pipe; when the pipe is full, the bytes already there wake the listener.
// A handler rather than SIG_IGN, so that the children the daemon starts get
// the default actions back when they exec.
extern "C" void forward_stop_signal(int number) {
  const int saved = errno;
  last_caught.store(number, std::memory_order_relaxed);
  // Counted before the byte is written: a listener woken by the byte sees
  // the count that goes with it.
  stop_signals_caught.fetch_add(1, std::memory_order_seq_cst);
  const int fd = stop_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

struct StopPipe {
  int read_end = -1;
  std::error_code error;
};

// Made on first use, kept for the life of the process; both ends are
// non-blocking and closed on exec.
const StopPipe& stop_pipe() {
  static const StopPipe pipe = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return StopPipe{-1, last_error()};
    stop_pipe_write.store(ends[1]);
    return StopPipe{ends[0], {}};
  }();
  return pipe;
}

std::error_code catch_stop_signal(int number) {
  struct sigaction action {};
  action.sa_handler = forward_stop_signal;
  sigfillset(&action.sa_mask);
  // No SA_RESTART: a wait that the signal interrupts returns, so that the
  // threads of a runtime that defers handlers (as ThreadSanitizer's does)
  // get to run them.
  action.sa_flags = 0;
  if (::sigaction(number, &action, nullptr) != 0) return last_error();
  return {};
}

// Reads what the pipe holds: signals caught before a listener was installed
// were for an earlier one.
void drain(int fd) {
  std::array<unsigned char, 256> bytes{};
  while (::read(fd, bytes.data(), bytes.size()) > 0) {
  }
}

}  // namespace

std::error_code catch_stop_signals() {
  const StopPipe& shared = stop_pipe();
  if (shared.read_end < 0) return shared.error;
  if (auto failed = catch_stop_signal(SIGTERM)) return failed;
  if (auto failed = catch_stop_signal(SIGINT)) return failed;
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (const int e = ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr); e != 0) return {e, std::generic_category()};
  return {};
}

std::optional<int> last_stop_signal() {
  const int number = last_caught.load(std::memory_order_relaxed);
  if (number == 0) return std::nullopt;
  return number;
}

struct SignalListener::Impl {
  Impl(const asio::any_io_executor& executor, bool interrupt, std::uint64_t heard_before)
      : pipe(executor), interrupt_caught(interrupt), baseline(heard_before) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Whether a stop signal came that this listener hears.
  bool heard() const { return stop_signals_caught.load(std::memory_order_seq_cst) > baseline; }

  // A descriptor of its own on the pipe's read end; closing it leaves the
  // handlers and the pipe as they are.
  asio::posix::stream_descriptor pipe;
  bool interrupt_caught;
  // The count of caught signals that this listener does not hear.
  std::uint64_t baseline;
};

SignalListener::SignalListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalListener::~SignalListener() = default;
SignalListener::SignalListener(SignalListener&&) noexcept = default;
SignalListener& SignalListener::operator=(SignalListener&&) noexcept = default;

platform::Task<std::expected<SignalListener, std::error_code>> SignalListener::install(Since since) {
  auto executor = co_await asio::this_coro::executor;
  const StopPipe& shared = stop_pipe();
  if (shared.read_end < 0) co_return std::unexpected(shared.error);
  std::uint64_t baseline = 0;
  if (since == Since::Now) {
    drain(shared.read_end);
    baseline = stop_signals_caught.load(std::memory_order_seq_cst);
  }
  if (auto failed = catch_stop_signal(SIGTERM)) co_return std::unexpected(failed);
  // Caught here rather than when the signal task starts: a Ctrl-C between
  // the two must stop the daemon in order too.
  const bool interrupt = !catch_stop_signal(SIGINT);
  const int own = ::fcntl(shared.read_end, F_DUPFD_CLOEXEC, 0);
  if (own < 0) co_return std::unexpected(last_error());
  auto impl = std::make_shared<Impl>(executor, interrupt, baseline);
  boost::system::error_code assigned;
  impl->pipe.assign(own, assigned);
  if (assigned) {
    ::close(own);
    co_return std::unexpected(std::error_code(assigned.value(), std::generic_category()));
  }
  co_return SignalListener(std::move(impl));
}

struct SignalTask::Impl {
  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
};

namespace {

platform::Task<void> wait_for_stop_signal(std::shared_ptr<SignalListener::Impl> listener, platform::StopSender shutdown) {
  // Without the interrupt caught, act as if it had come.
  while (listener->interrupt_caught && !listener->heard()) {
    // Bytes of signals this listener does not hear only wake it again.
    std::array<unsigned char, 64> bytes{};
    auto reading = listener->pipe.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(reading);
    if (std::get<0>(read) == asio::error::operation_aborted) co_return;
    // The end of the pipe, or another failure (never expected): stop.
    if (std::get<0>(read)) break;
  }
  shutdown.send(true);
}

}  // namespace

SignalTask::SignalTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalTask::~SignalTask() { abort(); }
SignalTask::SignalTask(SignalTask&&) noexcept = default;
SignalTask& SignalTask::operator=(SignalTask&&) noexcept = default;

platform::Task<SignalTask> SignalTask::spawn(SignalListener listener, platform::StopSender shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(asio::make_strand(executor));
  // A signal already heard raises the flag before the caller looks at it.
  if (listener.impl_->interrupt_caught && listener.impl_->heard()) shutdown.send(true);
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

platform::Task<std::expected<void, DaemonError>> serve(Daemon daemon, SignalListener listener, ServeOptions options) {
  platform::StopSender shutdown;
  platform::StopReceiver receiver = shutdown.subscribe();
  auto spawning = SignalTask::spawn(std::move(listener), std::move(shutdown));
  SignalTask signals = co_await std::move(spawning);
  auto running = Daemon::run(std::move(daemon), std::move(receiver), std::move(options));
  auto outcome = co_await std::move(running);
  signals.abort();
  co_return outcome;
}

}  // namespace calderix::daemon

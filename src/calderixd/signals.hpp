// The stop signals: SIGTERM and the interrupt (Ctrl-C). The process entry
// catches both at its first instruction, and they stay caught for the rest
// of the process: one that comes while the daemon starts ends the start in
// order, the first one while it serves raises the shutdown flag, any later
// one changes nothing, and none of them ends the process by itself.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "calderixd/daemon.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"

namespace calderix::daemon {

// Catches SIGTERM and the interrupt for the rest of the process with a
// handler that only records them, and unblocks both, since a launcher's
// blocked mask is inherited through exec and would keep them from ever
// arriving. Meant as the first instruction of `main`, before any thread
// starts; may be called again. The error when either cannot be caught.
// (Caught signals go back to their default action in the children the
// daemon starts, at their exec.)
std::error_code catch_stop_signals();

// The stop signal caught last in this process (SIGTERM or SIGINT); none
// before the first.
std::optional<int> last_stop_signal();

class SignalListener {
 public:
  // Which stop signals a new listener hears.
  enum class Since : std::uint8_t {
    // Those that arrive from now on: any caught before were for an earlier
    // listener of this process.
    Now,
    // Every one caught since catch_stop_signals: the process entry's, whose
    // start-up must end in order on a signal that came before its listener.
    ProcessStart,
  };

  // Catches SIGTERM and the interrupt and listens on the current executor
  // for those that `since` says; the error when SIGTERM cannot be caught
  // ("signal_handler_unavailable").
  static platform::Task<std::expected<SignalListener, std::error_code>> install(Since since = Since::Now);

  ~SignalListener();
  SignalListener(SignalListener&&) noexcept;
  SignalListener& operator=(SignalListener&&) noexcept;

  struct Impl;

 private:
  explicit SignalListener(std::shared_ptr<Impl> impl);
  friend class SignalTask;
  std::shared_ptr<Impl> impl_;
};

// The running signal task; dropping the handle, or `abort`, ends it if it is
// still waiting.
class SignalTask {
 public:
  // Starts the task: it waits for SIGTERM or the interrupt (behaving as if
  // the interrupt came when it could not be caught), sends true on the
  // shutdown flag and ends. A signal that arrived between the listener's
  // installation and this start is heard at once.
  static platform::Task<SignalTask> spawn(SignalListener listener, platform::StopSender shutdown);

  ~SignalTask();
  SignalTask(SignalTask&&) noexcept;
  SignalTask& operator=(SignalTask&&) noexcept;

  void abort();

  struct Impl;

 private:
  explicit SignalTask(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Serving to the end: the shutdown flag, the signal task that raises it,
// `Daemon::run` with its receiver, then the signal task aborted.
platform::Task<std::expected<void, DaemonError>> serve(Daemon daemon, SignalListener listener, ServeOptions options = {});

}  // namespace calderix::daemon

// The stop signals: SIGTERM and the interrupt (Ctrl-C). Both are caught from
// the moment the listener is installed during start-up, before the daemon
// announces itself, and stay caught for the rest of the process: the first
// one raises the shutdown flag, any later one changes nothing, and none of
// them ends the process, not even while the stop releases the listener.
#pragma once

#include <expected>
#include <memory>
#include <system_error>

#include "calderixd/daemon.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"

namespace calderix::daemon {

class SignalListener {
 public:
  // Catches SIGTERM and the interrupt and listens on the current executor
  // for those that arrive from now on; the error when SIGTERM cannot be
  // caught ("signal_handler_unavailable").
  static platform::Task<std::expected<SignalListener, std::error_code>> install();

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

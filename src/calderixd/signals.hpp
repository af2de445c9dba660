// The stop signals: SIGTERM, registered during start-up, and the interrupt
// (Ctrl-C), registered when the signal task first runs. The first of them
// raises the shutdown flag; any later one changes nothing, and neither ends
// the process for the rest of its life.
#pragma once

#include <expected>
#include <memory>
#include <system_error>

#include "calderixd/daemon.hpp"
#include "core/stop.hpp"
#include "core/task.hpp"

namespace calderix::daemon {

class SignalListener {
 public:
  // Registers for SIGTERM on the current executor; the error when it
  // cannot ("signal_handler_unavailable").
  static core::Task<std::expected<SignalListener, std::error_code>> install();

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
  // the interrupt came when it cannot register for it), sends true on the
  // shutdown flag and ends.
  static core::Task<SignalTask> spawn(SignalListener listener, core::StopSender shutdown);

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
core::Task<std::expected<void, DaemonError>> serve(Daemon daemon, SignalListener listener, ServeOptions options = {});

}  // namespace calderix::daemon

// Tasks that can be aborted from anywhere: each runs on a strand of its own,
// optionally under a time limit, and an abort reaches it as a cancellation
// at its current wait. Pulls in Asio; include it only where tasks are
// started (the daemon's serving), not in widely included headers.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/task.hpp"

namespace calderix::platform {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  explicit TaskHandle(Strand strand);

  const Strand& strand() const { return strand_; }

  // Asks the task to end; nothing once it has ended or was aborted.
  void abort();

  // Starts the task, aborted once `limit` passes. `done` gets the task's
  // end: its exception (a cancellation among them) or its result.
  // `on_abort` runs on the task's strand just before an abort's
  // cancellation: it closes what the task may wait on without seeing
  // cancellations.
  template <class T, class Done>
  static std::shared_ptr<TaskHandle> spawn(Strand strand, Task<T> task,
                                           std::optional<std::chrono::steady_clock::duration> limit, Done done,
                                           std::function<void()> on_abort = {}) {
    auto handle = std::make_shared<TaskHandle>(std::move(strand));
    handle->on_abort_ = std::move(on_abort);
    // Started on the task's own strand: its timer and first steps are set
    // up by the thread that runs it, not by the caller (the accept loop),
    // which goes on at once. An abort asked meanwhile comes after the start
    // on the same strand.
    boost::asio::post(handle->strand_, [handle, task = std::move(task), limit, done = std::move(done)]() mutable {
      // The limit is set before the task starts: the task's end finds it
      // already waiting.
      if (limit) handle->start_limit(*limit);
      auto finish = [handle, done = std::move(done)](std::exception_ptr error, auto&&... result) mutable {
        handle->ended();
        done(error, std::forward<decltype(result)>(result)...);
      };
      boost::asio::co_spawn(handle->strand_, std::move(task),
                            boost::asio::bind_cancellation_slot(handle->signal_.slot(), std::move(finish)));
    });
    return handle;
  }

 private:
  void start_limit(std::chrono::steady_clock::duration limit);
  void ended();
  void abort_here();

  Strand strand_;
  boost::asio::cancellation_signal signal_;
  boost::asio::steady_timer limit_;
  std::function<void()> on_abort_;
  bool ended_ = false;
  bool aborted_ = false;
};

}  // namespace calderix::platform

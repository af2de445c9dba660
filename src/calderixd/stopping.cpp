#include "calderixd/serving.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <utility>

#include "service/model/error.hpp"

namespace calderix::daemon {

namespace asio = boost::asio;
using platform::TaskHandle;
using Clock = Serving::Clock;

// The watch waits on the caller's flag, which may outlive the runtime
// (a sender dropped after the event loops): serving does not end while
// that wait is still registered with it.
platform::Task<void> Serving::end_shutdown_watch() {
  if (!shutdown_watch_) co_return;
  shutdown_watch_->abort();
  const auto deadline = Clock::now() + options_.limits.abort_grace;
  while (!shutdown_watch_ended_ && Clock::now() < deadline) {
    auto waiting = wait(deadline);
    co_await std::move(waiting);
  }
}

// Waits until no connection task is left or the deadline passes.
platform::Task<void> Serving::reap_until(Clock::time_point deadline) {
  for (;;) {
    if (connections_.empty() || Clock::now() >= deadline) co_return;
    auto waiting = wait(deadline);
    co_await std::move(waiting);
  }
}

platform::Task<void> Serving::background_until(Clock::time_point deadline) {
  while (!background_end_ && Clock::now() < deadline) {
    auto waiting = wait(deadline);
    co_await std::move(waiting);
  }
}

// The ordered stop; the error that replaces the outcome when the store
// does not shut down.
platform::Task<std::optional<DaemonError>> Serving::stop() {
  boost::system::error_code ignored;
  daemon_->unix_listener.cancel(ignored);
  daemon_->browser_listener.cancel(ignored);
  background_stop_.send(true);
  const auto& limits = options_.limits;

  auto draining = reap_until(Clock::now() + limits.drain_timeout);
  co_await std::move(draining);
  if (!connections_.empty()) {
    for (auto& entry : connections_) entry.second->abort();
    auto reaping = reap_until(Clock::now() + limits.abort_grace);
    co_await std::move(reaping);
  }

  if (!background_end_) {
    auto waiting = background_until(Clock::now() + limits.background_timeout);
    co_await std::move(waiting);
    if (!background_end_) {
      background_->abort();
      auto reaping = background_until(Clock::now() + limits.abort_grace);
      co_await std::move(reaping);
    }
  }

  auto closing = stop_store();
  co_return co_await std::move(closing);
}

platform::Task<std::optional<DaemonError>> Serving::stop_store() {
  const auto deadline = Clock::now() + options_.limits.store_timeout;
  auto self = shared_from_this();
  for (;;) {
    auto reply = std::make_shared<std::optional<std::optional<service::Status>>>();
    auto asking = options_.store_shutdown();
    auto call = TaskHandle::spawn(asio::make_strand(strand_.get_inner_executor()), std::move(asking), std::nullopt,
                                  [self, reply](std::exception_ptr error, service::Status status) {
                                    asio::post(self->strand_, [self, reply, error, status = std::move(status)] {
                                      if (error) {
                                        reply->emplace(std::nullopt);
                                      } else {
                                        reply->emplace(std::move(status));
                                      }
                                      self->notify();
                                    });
                                  });
    while (!*reply && Clock::now() < deadline) {
      auto waiting = wait(deadline);
      co_await std::move(waiting);
    }
    if (!*reply) {
      call->abort();
      co_return DaemonError::stopped();
    }
    const auto& status = **reply;
    if (status && *status) co_return std::nullopt;
    if (!status || status->error().kind() != service::RepositoryError::Kind::QueueFull) {
      co_return DaemonError::stopped();
    }
    const auto retry_at = std::min(deadline, Clock::now() + options_.limits.store_retry);
    while (Clock::now() < retry_at) {
      auto waiting = wait(retry_at);
      co_await std::move(waiting);
    }
    if (Clock::now() >= deadline) co_return DaemonError::stopped();
  }
}

void Serving::abort_everything() {
  for (auto& entry : connections_) entry.second->abort();
  if (background_) background_->abort();
}

// Lets go of everything, the daemon record last (which removes its files
// and closes the listeners).
void Serving::release() {
  if (!daemon_) return;
  if (shutdown_watch_) shutdown_watch_->abort();
  connections_.clear();
  unix_accepted_.reset();
  browser_accepted_.reset();
  // The options stay: a task that did not end when aborted may still run
  // code they hold.
  if (background_) background_->abort();
  background_.reset();
  background_stop_ = platform::StopSender();
  boost::system::error_code ignored;
  daemon_->unix_listener.cancel(ignored);
  daemon_->browser_listener.cancel(ignored);
  daemon_.reset();
}

}  // namespace calderix::daemon

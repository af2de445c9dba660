#include "platform/task_handle.hpp"

namespace calderix::platform {

namespace asio = boost::asio;

TaskHandle::TaskHandle(Strand strand) : strand_(std::move(strand)), limit_(strand_) {}

void TaskHandle::abort() {
  asio::post(strand_, [self = shared_from_this()] { self->abort_here(); });
}

void TaskHandle::start_limit(std::chrono::steady_clock::duration limit) {
  limit_.expires_after(limit);
  limit_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->abort_here();
  });
}

void TaskHandle::ended() {
  ended_ = true;
  limit_.cancel();
}

// One cancellation per task: a second emit while the first is still on its
// way through co_spawn's machinery can reach a frame already freed.
void TaskHandle::abort_here() {
  if (ended_ || aborted_) return;
  aborted_ = true;
  if (on_abort_) on_abort_();
  signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace calderix::platform

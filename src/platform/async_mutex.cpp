#include "platform/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace calderix::platform {

namespace asio = boost::asio;

namespace {

// One suspended lock call. The channel holds one buffered grant, so a grant
// sent before the waiter starts to listen is not lost.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : grant(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> grant;
  bool granted = false;  // guarded by State::mutex
};

}  // namespace

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (!state_) return;
  const std::shared_ptr<State> state = std::move(state_);
  state_.reset();
  std::scoped_lock hold(state->mutex);
  if (state->waiters.empty()) {
    state->locked = false;
    return;
  }
  // The lock passes straight to the first waiter: it stays locked.
  const std::shared_ptr<Waiter> next = std::move(state->waiters.front());
  state->waiters.pop_front();
  next->granted = true;
  next->grant.try_send(boost::system::error_code{});
}

platform::Task<AsyncMutex::Guard> AsyncMutex::lock() {
  const std::shared_ptr<State> state = state_;
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::scoped_lock hold(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    state->waiters.push_back(waiter);
  }
  auto receive = waiter->grant.async_receive(asio::as_tuple(asio::use_awaitable));
  co_await std::move(receive);
  {
    std::scoped_lock hold(state->mutex);
    // A grant that raced with the cancellation still hands over the lock;
    // the Guard passes it on when the abandoned caller unwinds.
    if (waiter->granted) co_return Guard(state);
    auto& queue = state->waiters;
    queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace calderix::platform

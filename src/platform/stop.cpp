#include "platform/stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/oneshot.hpp"

namespace calderix::platform {

struct Unit {};

class StopState {
 public:
  bool value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  unsigned long long version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  void send(bool value) {
    std::vector<std::shared_ptr<OneShot<Unit>>> waiting;
    {
      std::lock_guard lock(mutex_);
      value_ = value;
      ++version_;
      waiting.swap(waiters_);
    }
    for (auto& w : waiting) w->send(Unit{});
  }

  void sender_gone() {
    std::vector<std::shared_ptr<OneShot<Unit>>> waiting;
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      waiting.swap(waiters_);
    }
    for (auto& w : waiting) w->send(Unit{});
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  // A channel that fires at the next change after `seen`, or at once when
  // that change already happened.
  std::shared_ptr<OneShot<Unit>> watch(unsigned long long seen, unsigned long long& now) {
    auto channel = std::make_shared<OneShot<Unit>>();
    std::lock_guard lock(mutex_);
    now = version_;
    if (gone_ || version_ != seen) {
      channel->send(Unit{});
    } else {
      waiters_.push_back(channel);
    }
    return channel;
  }

  // Takes a wait off the list; nothing when a change already took it off.
  void forget(const std::shared_ptr<OneShot<Unit>>& channel) {
    std::lock_guard lock(mutex_);
    auto found = std::find(waiters_.begin(), waiters_.end(), channel);
    if (found == waiters_.end()) return;
    *found = std::move(waiters_.back());
    waiters_.pop_back();
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
  bool gone_ = false;
  unsigned long long version_ = 0;
  std::vector<std::shared_ptr<OneShot<Unit>>> waiters_;
};

StopReceiver::StopReceiver(std::shared_ptr<StopState> state) : state_(std::move(state)), seen_(state_->version()) {}

bool StopReceiver::value() const {
  seen_ = state_->version();
  return state_->value();
}

namespace {

// One wait registered with the flag. It leaves the flag's list however the
// wait ends: woken, timed out, cancelled, or dropped unfinished with its
// coroutine. Left there, every idle wait of a loop would hold its channel
// until the flag next changed.
class Registration {
 public:
  Registration(std::shared_ptr<StopState> state, std::shared_ptr<OneShot<Unit>> channel)
      : state_(std::move(state)), channel_(std::move(channel)) {}
  ~Registration() { state_->forget(channel_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  OneShot<Unit>& channel() const { return *channel_; }
  const std::shared_ptr<OneShot<Unit>>& shared_channel() const { return channel_; }

 private:
  std::shared_ptr<StopState> state_;
  std::shared_ptr<OneShot<Unit>> channel_;
};

}  // namespace

Task<void> StopReceiver::changed() {
  unsigned long long now = 0;
  Registration registration(state_, state_->watch(seen_, now));
  auto fired = co_await registration.channel().receive();
  if (fired) seen_ = state_->version();
  co_return;
}

Task<bool> StopReceiver::changed_within(std::chrono::steady_clock::duration sleep) {
  // One channel that either side may end: the flag sends into it, the sleep
  // closes it empty. (Racing `changed` against `sleep_for` with Asio's
  // awaitable operators is unsafe on a multi-threaded io_context: when both
  // branches finish at once on two threads, the group cancels a branch that
  // is being torn down.)
  unsigned long long now = 0;
  Registration registration(state_, state_->watch(seen_, now));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, sleep);
  std::weak_ptr<OneShot<Unit>> channel = registration.shared_channel();
  timer.async_wait([channel](boost::system::error_code error) {
    if (error) return;
    if (auto open = channel.lock()) open->close();
  });
  auto fired = co_await registration.channel().receive();
  timer.cancel();
  if (!fired) co_return false;
  seen_ = state_->version();
  co_return true;
}

StopSender::StopSender() : state_(std::make_shared<StopState>()) {}

StopSender::~StopSender() {
  if (state_) state_->sender_gone();
}

void StopSender::send(bool value) { state_->send(value); }

StopReceiver StopSender::subscribe() const { return StopReceiver(state_); }

std::size_t StopSender::waiting() const { return state_->waiting(); }

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto wait = timer.async_wait(token);
  co_await std::move(wait);
}

}  // namespace calderix::platform

// A one-shot channel from any thread into a coroutine: the sender delivers
// one value (or drops the channel without one), the receiver awaits it. The
// receiver's await honours cancellation, and the sender can ask whether the
// receiver has stopped waiting. Include only in .cpp files: it pulls in Asio.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/task.hpp"

namespace calderix::platform {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  // Delivers the value. False when the receiver had already stopped waiting
  // (the value is then dropped) or a value was already delivered.
  bool send(T value) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || done_) return false;
      value_ = std::move(value);
      done_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(boost::system::error_code());
    return true;
  }

  // Ends the channel without a value; a waiting receiver wakes with none.
  void close() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(boost::system::error_code());
  }

  // True once the receiver was cancelled or abandoned its await.
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // Marks the receiver as gone: later sends are dropped.
  void abandon() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(boost::asio::error::operation_aborted);
  }

  // Awaits the value; none when the channel was closed without one or the
  // await was cancelled.
  Task<std::optional<T>> receive() {
    // Written without structured bindings and without temporaries inside the
    // co_await expression: GCC 12 mishandles their lifetimes in coroutines.
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto wait = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        Initiation{this->shared_from_this()}, token);
    std::tuple<boost::system::error_code> outcome = co_await std::move(wait);
    std::lock_guard lock(mutex_);
    if (std::get<0>(outcome) || !value_) co_return std::nullopt;
    co_return std::move(value_);
  }

 private:
  struct Initiation {
    std::shared_ptr<OneShot> self;
    template <class Handler>
    void operator()(Handler handler) const {
      self->start_wait(std::move(handler));
    }
  };

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void complete(boost::system::error_code ec) override {
      auto executor = work;
      boost::asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    // Keeps the receiver's executor running while the value is awaited.
    decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                 boost::asio::execution::outstanding_work.tracked)) work;
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    if (done_ || receiver_gone_) {
      lock.unlock();
      HandlerWaiter<Handler>(std::move(handler)).complete(boost::system::error_code());
      return;
    }
    // The slot is set up before the waiter is published, so a sender on
    // another thread can never complete the wait while it is being set.
    if (slot.is_connected()) {
      std::weak_ptr<OneShot> weak = this->shared_from_this();
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->abandon();
      });
    }
    waiter_ = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool done_ = false;
  bool receiver_gone_ = false;
  std::unique_ptr<Waiter> waiter_;
};

// Closes the channel when the sending side is dropped without a value.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShot<T>> channel) : channel_(std::move(channel)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  ~OneShotSender() {
    if (channel_) channel_->close();
  }

  bool send(T value) { return channel_->send(std::move(value)); }
  bool receiver_gone() const { return channel_->receiver_gone(); }

 private:
  std::shared_ptr<OneShot<T>> channel_;
};

}  // namespace calderix::platform

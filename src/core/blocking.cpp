#include "core/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "core/oneshot.hpp"

namespace calderix::core {

namespace {

struct Unit {};

constexpr unsigned default_worker_threads = 2;

// The pool of the runtime that owns the calling worker thread.
thread_local BlockingPool* thread_pool_of_runtime = nullptr;

}  // namespace

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

BlockingPool::~BlockingPool() {
  impl_->pool.stop();
  impl_->pool.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  boost::asio::post(impl_->pool.get_executor(), std::move(job));
}

BlockingPool& BlockingPool::current() {
  if (thread_pool_of_runtime != nullptr) return *thread_pool_of_runtime;
  static BlockingPool shared(4);
  return shared;
}

namespace detail {

Task<bool> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job) {
  auto channel = std::make_shared<OneShot<Unit>>();
  // The sender closes the channel when the job throws or is dropped
  // unstarted, so the await always ends.
  std::move_only_function<void()> work = [sender = OneShotSender<Unit>(channel), job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      return;
    }
    sender.send(Unit{});
  };
  pool.post(std::move(work));
  auto received = co_await channel->receive();
  co_return received.has_value();
}

}  // namespace detail

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::unique_ptr<BlockingPool> blocking;
  std::vector<std::thread> workers;

  void stop() {
    guard.reset();
    io.stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    workers.clear();
    blocking.reset();
  }
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

Runtime::~Runtime() { impl_->stop(); }

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  std::size_t workers = options.worker_threads;
  // The workers share one queue under one lock: more of them than a couple
  // mostly wake each other to contend for it (each request hops between
  // threads several times), so the default stays small. Blocking work has
  // its own pool and never holds a worker.
  if (workers == 0) workers = std::min(default_worker_threads, std::max(1U, std::thread::hardware_concurrency()));
  std::unique_ptr<Runtime> runtime(new Runtime());
  auto& impl = *runtime->impl_;
  try {
    impl.blocking = std::make_unique<BlockingPool>(options.blocking_threads);
    impl.guard.emplace(impl.io.get_executor());
    BlockingPool* pool = impl.blocking.get();
    for (std::size_t i = 0; i < workers; ++i) {
      impl.workers.emplace_back([&io = impl.io, pool] {
        thread_pool_of_runtime = pool;
        io.run();
      });
    }
  } catch (const std::exception& e) {
    impl.stop();
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

int Runtime::block_on(Task<int> task) {
  std::promise<int> done;
  auto outcome = done.get_future();
  // On a strand of its own: the task and every coroutine it awaits directly
  // run one step at a time, which Asio's awaitable operators need on a
  // context served by several threads. Tasks it spawns take strands of their
  // own and still run in parallel.
  boost::asio::co_spawn(boost::asio::make_strand(impl_->io), std::move(task),
                        [&done](std::exception_ptr error, int status) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(status);
    }
  });
  return outcome.get();
}

BlockingPool& Runtime::blocking_pool() { return *impl_->blocking; }

}  // namespace calderix::core

// The daemon's asynchronous runtime and its blocking pool.
//
// `EventLoops` is a set of worker threads, each serving an io_context of its
// own, plus a pool of threads for work that blocks (file-system calls and the
// like), which must never run on the worker threads. `run_blocking` hands
// such work to the pool from a coroutine and awaits its result:
//
//   auto job = [dir] { return create_parents(dir); };
//   auto outcome = co_await platform::run_blocking(std::move(job));
//   if (!outcome) ...   // the job threw, was dropped, or the await was cancelled
//
// (Bind the job to a named local first: GCC 12 mishandles temporaries passed
// to a coroutine inside a co_await expression.)
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/task.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace calderix::platform {

// A fixed set of threads for blocking jobs.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Jobs not yet started are dropped; running ones are waited for.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; it runs on one of the pool's threads.
  void post(std::move_only_function<void()> job);

  // The pool of the runtime whose worker thread calls this; on any other
  // thread (a test driving its own io_context, say) a process-wide pool.
  static BlockingPool& current();

 private:
  friend class EventLoops;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct EventLoopsOptions {
  // Zero: one, plus one per two hardware threads.
  std::size_t worker_threads = 0;
  std::size_t blocking_threads = 8;
  // How long the runtime's stop waits for each thread handed to it
  // (`JoinedThread`) to end: as long as the ordered stop gives the store to
  // close. One that has not ended by then is left running, and said; the
  // contexts it may still post to are then never destroyed.
  std::chrono::milliseconds thread_end_limit = std::chrono::seconds(6);
};

// A thread of the process's own that answers coroutines on the runtime, as
// the store thread does: an answer is posted to the waiting coroutine's
// executor, and the thread lets go of its copies of that executor only
// after the post, by when the coroutine may have resumed, ended and let the
// runtime go. So the thread ends before the runtime destroys its contexts.
// Whoever ends it in order joins it right after its last answer (`join`).
// Dropped before that, it is handed to the runtime whose worker drops it,
// which joins it once its own threads have ended and before its contexts
// go; so is one that a runtime's stop drops, with a task it destroys.
// Dropped on any other thread (a test's, the main thread outside a stop),
// it is joined there and then.
class JoinedThread {
 public:
  JoinedThread() = default;
  // Starts `body` on a new thread; the text of the failure when it cannot.
  static std::expected<JoinedThread, std::string> start(std::move_only_function<void()> body);

  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&& other) noexcept;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread();

  // Waits until the body has returned and the thread has ended; does
  // nothing for a thread joined or handed over already.
  void join();

  // Set once the body has returned and let go of what it held.
  struct Finish;

 private:
  void let_go();

  std::thread thread_;
  std::shared_ptr<Finish> finish_;
};

// The worker threads, each with an io_context of its own, and the blocking
// pool.
class EventLoops {
 public:
  // Starts the threads; the text of the failure when they cannot be started.
  static std::expected<std::unique_ptr<EventLoops>, std::string> create(EventLoopsOptions options = {});

  // Stops the io_context, joins its threads, then the blocking pool's;
  // tasks still pending are destroyed without being resumed, on a thread of
  // the stop's own. Once a thread handed over was left running, they and the
  // contexts stay for good; so does that thread of the stop's, stopped where
  // it was, when the thread left running went with one of those tasks.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Runs the task on the worker threads and blocks the calling thread until
  // it ends; its exception, if it throws, is rethrown here.
  int block_on(Task<int> task);

  BlockingPool& blocking_pool();

  // A worker's io_context taken for a new connection's task; the worker
  // counts it as busy with that connection until the lease is dropped.
  struct ServingLease {
    boost::asio::io_context* context;
    std::shared_ptr<const void> token;  // one of the worker's, shared while held
  };

  // Where a new connection's task should run: of the calling worker's
  // runtime's workers other than the first (which runs the accept loops),
  // the one with the fewest connections, the lowest first on a tie (so that
  // a light load keeps to a few warm threads); the only worker when there is
  // one. None on a thread that is not a runtime's worker (a test driving its
  // own io_context); the caller then stays on its own.
  static std::optional<ServingLease> serving_context();

 private:
  friend class JoinedThread;
  EventLoops();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  static thread_local Impl* current_;
};

namespace detail {
// Runs the job on the pool; true when it returned, false when it threw, was
// dropped unstarted, or the await was cancelled. A cancelled await does not
// stop a job that is already running: its outcome is dropped.
Task<bool> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job);
}  // namespace detail

template <class F>
using BlockingResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

// Runs `job` on `pool` and awaits its value: none when the job ended without
// a result (it threw or was dropped) or the await was cancelled.
template <class F>
Task<std::optional<BlockingResult<F>>> run_blocking(BlockingPool& pool, F job) {
  using T = BlockingResult<F>;
  auto slot = std::make_shared<std::optional<T>>();
  std::move_only_function<void()> erased = [slot, work = std::move(job)]() mutable {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      slot->emplace();
    } else {
      slot->emplace(work());
    }
  };
  const bool finished = co_await detail::run_on_pool(pool, std::move(erased));
  if (!finished || !slot->has_value()) co_return std::nullopt;
  co_return std::move(**slot);
}

// The same on the current blocking pool.
template <class F>
Task<std::optional<BlockingResult<F>>> run_blocking(F job) {
  auto result = co_await run_blocking(BlockingPool::current(), std::move(job));
  co_return result;
}

}  // namespace calderix::platform

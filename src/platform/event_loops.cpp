#include "platform/event_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/oneshot.hpp"

namespace calderix::platform {

namespace {

struct Unit {};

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

// One io_context per worker thread, each run by that thread alone. A task
// stays on the context it was spawned on, so its handlers never meet the
// other workers' queue, lock or wake-ups; a connection's task is placed on
// a context of its own choosing (`serving_context`).
namespace {

// An io_context whose pending handlers can be destroyed before it is.
class WorkerContext : public boost::asio::io_context {
 public:
  WorkerContext() : boost::asio::io_context(1) {}
  void drop_pending() { shutdown(); }
};

// Contexts that a thread left running may still post to, for the rest of the
// process. Reachable from here, they do not count as leaked.
void keep_for_good(std::vector<std::unique_ptr<WorkerContext>> contexts) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<WorkerContext>>();
  std::lock_guard lock(mutex);
  for (auto& io : contexts) kept->push_back(std::move(io));
}

// How the drop of the handlers left on the contexts ended, as the thread
// that drops them tells the stopping thread.
struct DropOutcome {
  enum class State : std::uint8_t { Dropping, Finished, Abandoned };

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Dropping;

  void report(State reached) {
    {
      std::lock_guard lock(mutex);
      state = reached;
    }
    changed.notify_all();
  }

  State wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return state != State::Dropping; });
    return state;
  }
};

// The thread that drops the handlers stops here, inside a context's
// shutdown, which would go on popping that context's queue without its lock
// while the thread left running may post to it. It must never touch the
// runtime again, which the stopping thread goes on to destroy: it holds only
// the outcome it reports on.
[[noreturn]] void abandon_drop(std::shared_ptr<DropOutcome> outcome) {
  outcome->report(DropOutcome::State::Abandoned);
  std::promise<void> never;
  const auto forever = never.get_future();
  for (;;) forever.wait();
}

}  // namespace

struct JoinedThread::Finish {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void mark() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }

  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return done; });
  }
};

struct EventLoops::Impl {
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::unique_ptr<BlockingPool> blocking;
  std::vector<std::thread> workers;
  // One token per context, shared with each lease on it: its count of
  // holders beyond this one is the context's connections not yet ended.
  std::vector<std::shared_ptr<const void>> tokens;
  std::chrono::milliseconds thread_end_limit{};
  // Threads handed over by the workers that dropped them (JoinedThread).
  std::mutex adopted_mutex;
  std::vector<std::pair<std::thread, std::shared_ptr<JoinedThread::Finish>>> adopted;
  // Set while the dropper (`drop_left_handlers`) drops the tasks left, once
  // the workers have ended: then only the dropper hands threads over. Atomic,
  // since any thread that counts as the runtime's reads it as it hands one
  // over.
  std::atomic<bool> dropping{false};
  // Set when a thread was handed over while the tasks were dropped; the
  // dropper's own.
  bool ended_while_dropping = false;
  // Set once a thread handed over was left running, by the stopping thread
  // or by the dropper before it reports.
  std::atomic<bool> left_running{false};
  // What the dropper reports to the stopping thread.
  std::shared_ptr<DropOutcome> drop_outcome;

  void adopt(std::thread thread, std::shared_ptr<JoinedThread::Finish> finish) {
    if (dropping) {
      // The dropper let go of the thread's last handle, with a task it
      // dropped, from inside a context's shutdown. Ended here and now: what
      // the thread posts as it finishes then never meets a context in the
      // middle of dropping its handlers, which it does without a lock. One
      // left running may post at any time: the dropper goes no further.
      ended_while_dropping = true;
      if (!end(thread, *finish)) abandon_drop(drop_outcome);
      return;
    }
    std::lock_guard lock(adopted_mutex);
    adopted.emplace_back(std::move(thread), std::move(finish));
  }

  // Joins the thread once it has ended; one that has not by the limit is
  // left running. False when it was.
  bool end(std::thread& thread, JoinedThread::Finish& finish) {
    if (finish.wait_for(thread_end_limit)) {
      thread.join();
      return true;
    }
    // Stuck (a disk that does not answer, say): waiting on would keep the
    // process from ever ending. Nobody awaits its answers any more, but it
    // may still post them: the contexts stay (`stop`).
    thread.detach();
    left_running = true;
    log::warn("calderixd", "a thread of the daemon did not end in time; left running",
              {log::field("limit_ms", thread_end_limit.count())});
    return false;
  }

  // Once no worker runs: nothing the threads wait for is left to the
  // contexts (a thread handed over has lost its last sender), and what
  // they post to a stopped context waits there to be dropped.
  void end_adopted() {
    std::vector<std::pair<std::thread, std::shared_ptr<JoinedThread::Finish>>> threads;
    {
      std::lock_guard lock(adopted_mutex);
      threads.swap(adopted);
    }
    for (auto& [thread, finish] : threads) end(thread, *finish);
  }

  void stop() {
    // While it stops, the stopping thread (the main thread, mostly) counts
    // as the runtime's, and so does the dropper: a thread whose last handle
    // either lets go of, with a task it drops, is handed over and ended
    // within the limit, not joined without one.
    Impl* const outer = current_;
    current_ = this;
    guards.clear();
    for (auto& io : contexts) io->stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    workers.clear();
    // The pool ends first: a job it drops or finishes still hands its
    // outcome to a context, which must be there to take it.
    blocking.reset();
    // And so do the threads handed over, for the same reason.
    end_adopted();
    // A context is dropped without a lock against posts, so none is once a
    // thread was left running.
    const bool dropped = !left_running && drop_left_handlers();
    current_ = outer;
    if (!dropped) {
      // A thread left running may still post to the contexts, or let go of
      // an executor's count of work on them: they stay, with what they hold.
      keep_for_good(std::move(contexts));
      return;
    }
    contexts.clear();
  }

  // Handlers left on one context may hold strands, timers or sockets of
  // another (a connection's task holds the accept loop's state, which holds
  // the connection's strand): every context drops what it still holds while
  // all of them are alive, and only then are they destroyed. A thread ended
  // while they dropped may have posted to a context dropped before: they
  // drop again until none was.
  //
  // They drop on a thread of their own, the dropper, which counts as the
  // runtime's: a handler it destroys may let go of a thread's last handle,
  // and the thread is then ended there within the limit. One left running
  // may post to the very context whose queue the dropper is popping without
  // its lock, and the dropper cannot leave that context's shutdown without
  // popping on: it stops there for good, and the stop goes on without it.
  // True when every context has dropped its handlers and no thread may post
  // to them any more.
  bool drop_left_handlers() {
    auto outcome = std::make_shared<DropOutcome>();
    drop_outcome = outcome;
    std::thread dropper;
    try {
      dropper = std::thread([this] {
        current_ = this;
        dropping = true;
        do {
          ended_while_dropping = false;
          for (auto& io : contexts) io->drop_pending();
        } while (ended_while_dropping);
        dropping = false;
        drop_outcome->report(DropOutcome::State::Finished);
      });
    } catch (const std::exception& e) {
      // Dropping them on this thread instead could leave a thread running
      // that posts to the context being dropped, and waiting here for it
      // could keep the process from ever ending: the handlers stay, with
      // their contexts and what they hold.
      log::warn("calderixd", "the runtime's pending tasks were not dropped; kept", {log::field("error", e.what())});
      return false;
    }
    // Every drop ends: the dropper destroys a finite set of handlers, and
    // waits for a thread handed over no longer than the limit.
    if (outcome->wait() == DropOutcome::State::Finished) {
      dropper.join();
      return true;
    }
    // Stopped inside a context's shutdown for good (`abandon_drop`).
    dropper.detach();
    return false;
  }

  std::optional<ServingLease> next_serving_context() {
    const std::size_t first = contexts.size() > 1 ? 1 : 0;
    std::size_t chosen = first;
    for (std::size_t i = first + 1; i < contexts.size(); ++i) {
      if (tokens[i].use_count() < tokens[chosen].use_count()) chosen = i;
    }
    return ServingLease{contexts[chosen].get(), tokens[chosen]};
  }
};

// The runtime whose worker thread this is.
thread_local EventLoops::Impl* EventLoops::current_ = nullptr;

std::optional<EventLoops::ServingLease> EventLoops::serving_context() {
  if (current_ == nullptr) return std::nullopt;
  return current_->next_serving_context();
}

EventLoops::EventLoops() : impl_(std::make_unique<Impl>()) {}

EventLoops::~EventLoops() { impl_->stop(); }

std::expected<std::unique_ptr<EventLoops>, std::string> EventLoops::create(EventLoopsOptions options) {
  std::size_t workers = options.worker_threads;
  // One worker runs the main task with the accept loops and the background
  // work; the rest serve connections, one per two hardware threads, which
  // leaves room for the store thread, the blocking pool and local clients.
  if (workers == 0) workers = 1 + std::max(1U, std::thread::hardware_concurrency()) / 2;
  std::unique_ptr<EventLoops> runtime(new EventLoops());
  auto& impl = *runtime->impl_;
  impl.thread_end_limit = options.thread_end_limit;
  try {
    impl.blocking = std::make_unique<BlockingPool>(options.blocking_threads);
    for (std::size_t i = 0; i < workers; ++i) {
      // A concurrency hint of one: handlers a worker posts to its own
      // context go to its private queue; other threads post under the lock.
      impl.contexts.push_back(std::make_unique<WorkerContext>());
      impl.tokens.push_back(std::make_shared<const int>(0));
      impl.guards.push_back(boost::asio::make_work_guard(*impl.contexts.back()));
      // The context's reactor (its epoll and eventfd descriptors) is made
      // now, not with the first connection placed on it, which may come
      // when the process has run out of descriptors.
      boost::asio::steady_timer reactor(*impl.contexts.back());
    }
    BlockingPool* pool = impl.blocking.get();
    Impl* self = &impl;
    for (std::size_t i = 0; i < workers; ++i) {
      impl.workers.emplace_back([&io = *impl.contexts[i], pool, self] {
        thread_pool_of_runtime = pool;
        current_ = self;
        io.run();
      });
    }
  } catch (const std::exception& e) {
    impl.stop();
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

int EventLoops::block_on(Task<int> task) {
  std::promise<int> done;
  auto outcome = done.get_future();
  // On a strand of the first worker: tasks it spawns on strands of their own
  // share that worker; only connection tasks go to the others.
  boost::asio::co_spawn(boost::asio::make_strand(*impl_->contexts.front()), std::move(task),
                        [&done](std::exception_ptr error, int status) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(status);
    }
  });
  return outcome.get();
}

BlockingPool& EventLoops::blocking_pool() { return *impl_->blocking; }

std::expected<JoinedThread, std::string> JoinedThread::start(std::move_only_function<void()> body) {
  JoinedThread started;
  started.finish_ = std::make_shared<Finish>();
  try {
    started.thread_ = std::thread([finish = started.finish_, body = std::move(body)]() mutable {
      body();
      // What the body holds (the senders of its answers among it) goes
      // before the thread counts as finished.
      body = nullptr;
      finish->mark();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return started;
}

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
  if (this != &other) {
    let_go();
    thread_ = std::move(other.thread_);
    finish_ = std::move(other.finish_);
  }
  return *this;
}

JoinedThread::~JoinedThread() { let_go(); }

void JoinedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void JoinedThread::let_go() {
  if (!thread_.joinable()) return;
  if (EventLoops::current_ != nullptr) {
    // A worker must not wait for a thread that may still be finishing
    // commands, nor a runtime's stop without a limit: the runtime ends it.
    EventLoops::current_->adopt(std::move(thread_), std::move(finish_));
    return;
  }
  thread_.join();
}

}  // namespace calderix::platform

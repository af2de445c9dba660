#include "store/worker.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/oneshot.hpp"

namespace calderix::store {

using service::Command;
using service::Reply;

namespace {

struct Unit {};

std::atomic<void (*)()> thread_end_hook{nullptr};

struct Job {
  Command command;
  platform::OneShotSender<Expected<Reply>> reply;
};

struct Shutdown {
  platform::OneShotSender<Unit> acknowledge;
  CloseMode mode = CloseMode::KeepLog;
};

struct Accept {
  platform::OneShotSender<Status> done;
};

// Commands that run in one transaction.
struct Batch {
  std::vector<Command> commands;
  platform::OneShotSender<Expected<std::vector<Reply>>> reply;
};

using Message = std::variant<std::unique_ptr<Job>, Shutdown, Accept, Batch>;

constexpr std::chrono::microseconds watch_before_sleep{100};
constexpr int spins_per_clock_read = 64;

// A hint to the processor that this thread is waiting in a loop.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Bounded, multi-producer, single-consumer queue of messages for the store
// thread.
class MessageQueue {
 public:
  enum class Push { Accepted, Full, Closed };

  Push try_push(Message message) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return Push::Closed;
      if (items_.size() >= command_queue_capacity) return Push::Full;
      items_.push_back(std::move(message));
      waiting_.fetch_add(1, std::memory_order_release);
    }
    ready_.notify_one();
    return Push::Accepted;
  }

  // Blocks until a message arrives; none once every handle is gone and the
  // queue is empty.
  std::optional<Message> pop() {
    // Waking a sleeping thread costs more than most commands take to run,
    // and a caller that awaited one answer often sends its next command
    // right after it: the thread first watches the queue for a moment,
    // without the lock, before it goes to sleep.
    // The clock is read once per round of pauses: reading it on every turn
    // cost more than the pauses themselves.
    const auto until = std::chrono::steady_clock::now() + watch_before_sleep;
    for (;;) {
      bool arrived = false;
      for (int i = 0; i < spins_per_clock_read && !arrived; ++i) {
        arrived = waiting_.load(std::memory_order_acquire) != 0;
        if (!arrived) relax();
      }
      if (arrived || std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || senders_closed_; });
    if (items_.empty()) return std::nullopt;
    Message m = std::move(items_.front());
    items_.pop_front();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return m;
  }

  void close_senders() {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
    ready_.notify_one();
  }

  // The thread has ended: later pushes fail, and waiting messages are
  // dropped, which closes their callers' reply channels.
  void close_receiver() {
    std::deque<Message> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> items_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  std::atomic<std::size_t> waiting_{0};
};

namespace {

// Why the queue did not take a message; none when it did.
std::optional<RepositoryError> refusal(MessageQueue::Push push) {
  switch (push) {
    case MessageQueue::Push::Full:
      return RepositoryError(RepositoryError::Kind::QueueFull);
    case MessageQueue::Push::Closed:
      return RepositoryError(RepositoryError::Kind::StoreUnavailable);
    case MessageQueue::Push::Accepted:
      break;
  }
  return std::nullopt;
}

void serve(std::filesystem::path state_dir, OpenOptions options,
           platform::OneShotSender<Expected<StoreInfo>> outcome, std::shared_ptr<MessageQueue> queue) {
  pthread_setname_np(pthread_self(), "calderix-sqlite");
  auto opened = Database::open(state_dir, options);
  if (!opened) {
    outcome.send(std::unexpected(opened.error()));
    queue->close_receiver();
    return;
  }
  Database db = std::move(*opened);
  auto info = db.info();
  if (!info) {
    // Closed before answering, so that an opener that tries again finds the
    // state directory free.
    db.close();
    queue->close_receiver();
    outcome.send(std::unexpected(info.error()));
    return;
  }
  if (!outcome.send(std::move(*info))) {
    db.close();
    queue->close_receiver();
    return;
  }
  while (true) {
    auto message = queue->pop();
    if (!message) {
      db.close();
      queue->close_receiver();
      return;
    }
    if (auto* shutdown = std::get_if<Shutdown>(&*message)) {
      // Close first: the acknowledgement promises that the database is
      // closed and the owner lock released.
      db.close(shutdown->mode);
      queue->close_receiver();
      shutdown->acknowledge.send(Unit{});
      return;
    }
    if (auto* accept = std::get_if<Accept>(&*message)) {
      accept->done.send(db.accept());
      continue;
    }
    if (auto* batch = std::get_if<Batch>(&*message)) {
      if (batch->reply.receiver_gone()) continue;
      auto results = db.execute_all(std::move(batch->commands), [batch] { return batch->reply.receiver_gone(); });
      batch->reply.send(std::move(results));
      continue;
    }
    auto& job = std::get<std::unique_ptr<Job>>(*message);
    if (job->reply.receiver_gone()) {
      continue;  // nobody waits: do not touch the database
    }
    auto result = db.execute(std::move(job->command), [&job] { return job->reply.receiver_gone(); });
    job->reply.send(std::move(result));
  }
}

}  // namespace

SqliteStore::SqliteStore(std::shared_ptr<MessageQueue> queue, std::shared_ptr<const StoreInfo> info,
                         platform::JoinedThread thread)
    : queue_(std::move(queue)), info_(std::move(info)), thread_(std::move(thread)) {}

SqliteStore::~SqliteStore() { queue_->close_senders(); }

platform::Task<Expected<std::shared_ptr<SqliteStore>>> SqliteStore::open(std::filesystem::path state_dir,
                                                                       OpenOptions options) {
  auto queue = std::make_shared<MessageQueue>();
  auto outcome = std::make_shared<platform::OneShot<Expected<StoreInfo>>>();
  auto body = [state_dir = std::move(state_dir), options = std::move(options),
               sender = platform::OneShotSender(outcome), queue]() mutable {
    serve(std::move(state_dir), std::move(options), std::move(sender), queue);
    if (auto* hook = thread_end_hook.load(std::memory_order_acquire)) hook();
  };
  auto started = platform::JoinedThread::start(std::move(body));
  if (!started) co_return std::unexpected(RepositoryError::internal("start store thread: " + started.error()));
  // Unless a handle takes the queue over, the thread must learn that nobody
  // waits and that no command will ever come, however this coroutine ends
  // (also when its frame is destroyed while it waits): otherwise it would
  // keep the database open and the state directory locked for good. The
  // thread goes with this guard, joined as JoinedThread says, after the
  // queue is closed.
  struct Orphan {
    std::shared_ptr<platform::OneShot<Expected<StoreInfo>>> outcome;
    std::shared_ptr<MessageQueue> queue;
    platform::JoinedThread thread;
    bool adopted = false;
    ~Orphan() {
      if (adopted) return;
      outcome->abandon();
      queue->close_senders();
    }
  } orphan{outcome, queue, std::move(*started)};
  auto result = co_await outcome->receive();
  // The thread ends right after a refusal: joined before the refusal is
  // answered, it cannot outlive what its answer reached. (Without an answer
  // the await was cancelled, and the thread may still be opening: the guard
  // closes the queue and lets it go as JoinedThread says.)
  if (result && !*result) orphan.thread.join();
  if (!result) co_return std::unexpected(RepositoryError(RepositoryError::Kind::StoreUnavailable));
  if (!*result) co_return std::unexpected(result->error());
  auto info = std::make_shared<const StoreInfo>(std::move(**result));
  auto store = std::make_shared<SqliteStore>(std::move(queue), std::move(info), std::move(orphan.thread));
  // Only a handle that exists closes the queue when it goes: until then the
  // guard does (a handle that could not be made, say).
  orphan.adopted = true;
  co_return store;
}

namespace {

// Places the message, which answers on `channel`, and awaits the answer.
template <class Answer>
platform::Task<Answer> answer_to(std::shared_ptr<MessageQueue> queue, Message message,
                                 std::shared_ptr<platform::OneShot<Answer>> channel) {
  if (auto refused = refusal(queue->try_push(std::move(message)))) co_return std::unexpected(std::move(*refused));
  // However this coroutine ends, the store thread learns that nobody waits.
  struct Abandon {
    std::shared_ptr<platform::OneShot<Answer>> channel;
    ~Abandon() { channel->abandon(); }
  } abandon{channel};
  auto result = co_await channel->receive();
  if (!result) co_return std::unexpected(RepositoryError(RepositoryError::Kind::StoreUnavailable));
  co_return std::move(*result);
}

}  // namespace

platform::Task<Expected<Reply>> SqliteStore::execute(Command command) {
  auto reply = std::make_shared<platform::OneShot<Expected<Reply>>>();
  Message job = std::make_unique<Job>(Job{std::move(command), platform::OneShotSender(reply)});
  auto answering = answer_to(queue_, std::move(job), std::move(reply));
  co_return co_await std::move(answering);
}

platform::Task<Expected<std::vector<Reply>>> SqliteStore::execute_all(std::vector<Command> commands) {
  auto replies = std::make_shared<platform::OneShot<Expected<std::vector<Reply>>>>();
  Message batch = Batch{std::move(commands), platform::OneShotSender(replies)};
  auto answering = answer_to(queue_, std::move(batch), std::move(replies));
  co_return co_await std::move(answering);
}

platform::Task<Status> SqliteStore::accept() {
  auto done = std::make_shared<platform::OneShot<Status>>();
  Message message = Accept{platform::OneShotSender(done)};
  auto answering = answer_to(queue_, std::move(message), std::move(done));
  co_return co_await std::move(answering);
}

platform::Task<Status> SqliteStore::shutdown(CloseMode mode) {
  auto ack = std::make_shared<platform::OneShot<Unit>>();
  if (auto refused = refusal(queue_->try_push(Shutdown{platform::OneShotSender(ack), mode}))) {
    co_return std::unexpected(std::move(*refused));
  }
  auto result = co_await ack->receive();
  if (!result) co_return std::unexpected(RepositoryError(RepositoryError::Kind::StoreUnavailable));
  // The thread ends right after it acknowledges: joined here, it is gone
  // before the caller can let its runtime go.
  thread_.join();
  co_return Status{};
}

void set_store_thread_end_hook(void (*hook)()) { thread_end_hook.store(hook, std::memory_order_release); }

}  // namespace calderix::store

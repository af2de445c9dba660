// SqliteStore: the handle through which the daemon reaches its database. One
// dedicated thread, "calderix-sqlite", owns the connection and runs the
// commands one at a time, each in its own transaction; callers place commands
// on a bounded queue of 64 without waiting and await their replies.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/task.hpp"
#include "service/repository.hpp"
#include "store/database.hpp"

namespace calderix::store {

inline constexpr std::size_t command_queue_capacity = 64;

class MessageQueue;

class SqliteStore final : public service::StateRepository {
 public:
  // Starts the store thread and opens the database on it.
  static platform::Task<Expected<std::shared_ptr<SqliteStore>>> open(std::filesystem::path state_dir,
                                                                 OpenOptions options = {});

  SqliteStore(std::shared_ptr<MessageQueue> queue, std::shared_ptr<const StoreInfo> info,
              platform::JoinedThread thread);
  // Dropping the last handle lets the thread finish the queued commands,
  // close the database and end; the thread is joined as JoinedThread says
  // (on a runtime's worker, by the runtime when it stops).
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // QueueFull at once when 64 messages wait; StoreUnavailable once the
  // thread has ended.
  platform::Task<Expected<service::Reply>> execute(service::Command command) override;

  // Has the thread run the commands in order in one transaction
  // (Database::execute_all): their replies in the same order, or the first
  // error, with none of them kept. The same refusals as `execute`.
  platform::Task<Expected<std::vector<service::Reply>>> execute_all(std::vector<service::Command> commands);

  // Has the thread mark the start accepted (Database::accept): the
  // write-ahead log whose copy the open kept started afresh, SQLite's
  // automatic checkpoints back. Answers when it has.
  platform::Task<Status> accept();

  // Asks the thread to close the database and end; answers when it has
  // (the thread joined). By default the ordered close, which folds the write-ahead log back into
  // the database file; a start refused after the store opened closes with
  // KeepLog, which leaves the database and its log as they are. A store
  // dropped without a shutdown closes as with KeepLog.
  platform::Task<Status> shutdown(CloseMode mode = CloseMode::Checkpoint);

  const StoreInfo& info() const { return *info_; }

 private:
  std::shared_ptr<MessageQueue> queue_;
  std::shared_ptr<const StoreInfo> info_;
  platform::JoinedThread thread_;
};

// Called on the store thread as the last thing it does, after its last
// answer (a refused open, a shutdown's acknowledgement); none by default.
// For tests, which hold the thread there to show that whatever that answer
// reached outlives the thread.
void set_store_thread_end_hook(void (*hook)());

}  // namespace calderix::store

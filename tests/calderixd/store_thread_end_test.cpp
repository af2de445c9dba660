// The store thread ends before the runtime that its answers reach: its
// last answer (a refused open, a shutdown's acknowledgement) resumes a task
// that may end at once and have the runtime let go, while the thread still
// holds what the answer was posted through. Held on at its very end, the
// thread must still be done before the process entry returns, for a start
// refused after the store's thread began, for `init`, and for the ordered
// stop of a serving node. And every end of it is bounded: a store that the
// runtime's stop lets go of, with a task it drops, holds the stop up no
// longer than the limit; an open whose handle cannot be made lets its
// thread go all the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/startup.hpp"
#include "platform/event_loops.hpp"
#include "platform/log.hpp"
#include "store/worker.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// Allocations fail on demand: the next one of a given size on a given
// thread throws, as when memory runs out. Every other one is malloc's.
namespace {

std::atomic<std::size_t> failing_size{0};
std::atomic<std::thread::id> failing_thread{};

void* allocate(std::size_t size) {
  if (failing_size.load(std::memory_order_relaxed) == size &&
      failing_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    std::size_t armed = size;
    if (failing_size.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace calderix::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> sequence{0};
std::atomic<int> thread_ended_at{-1};

// Holds the store thread at its end, long after its last answer.
void hold_on() {
  std::this_thread::sleep_for(200ms);
  thread_ended_at = sequence++;
}

class StoreThreadEnd : public ::testing::Test {
 protected:
  void SetUp() override { store::set_store_thread_end_hook(&hold_on); }
  void TearDown() override { store::set_store_thread_end_hook(nullptr); }

  fs::path state() const { return tmp / "state"; }

  // A node never initialised, served with the explicit options.
  std::vector<std::string> explicit_args() const {
    return {"calderixd",
            "--state-dir",
            state().native(),
            "--runtime-dir",
            (tmp / "run").native(),
            "--incus-socket",
            (tmp / "no-incus.sock").native(),
            "--incus-project",
            "calderix",
            "--storage-pool",
            "trial",
            "--network",
            "trial",
            "--image",
            std::string(64, '0')};
  }

  testing::TempDir tmp;
};

TEST_F(StoreThreadEnd, TheThreadEndsBeforeTheProcessEntryReturns) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> args;
    int status;
  };
  const std::vector<Case> cases = {
      // The open is refused once the thread runs: another holds the
      // state directory.
      {"a refused open", [this] { return explicit_args(); }, 1},
      // Its store opens, and Incus is not there.
      {"init",
       [this] {
         return std::vector<std::string>{
             "calderixd", "--state-dir", state().native(), "--incus-socket", (tmp / "no-incus.sock").native(), "init"};
       },
       1},
      {"an ordered stop", [this] { return explicit_args(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::remove_all(tmp / "run");
    fs::create_directory(state());
    fs::permissions(state(), fs::perms::owner_all);
    int held = -1;
    if (c.name == "a refused open") {
      held = ::open((state() / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    // A node that serves is stopped as soon as it says so.
    const platform::log::SinkGuard stop_if_served([](std::string_view line) {
      if (line.find("code=daemon_listening") != std::string_view::npos) ::raise(SIGTERM);
    });
    thread_ended_at = -1;
    const int status = entry(c.args(), Environment(std::map<std::string, std::string>{}));
    const int entry_returned_at = sequence++;
    if (held >= 0) ::close(held);
    EXPECT_EQ(status, c.status);
    EXPECT_GE(thread_ended_at.load(), 0) << "the store thread never reached its end";
    EXPECT_LT(thread_ended_at.load(), entry_returned_at);
  }
}

// Sets the store thread's end hook for a test's scope.
struct EndHook {
  explicit EndHook(void (*hook)()) { store::set_store_thread_end_hook(hook); }
  ~EndHook() { store::set_store_thread_end_hook(nullptr); }
  EndHook(const EndHook&) = delete;
  EndHook& operator=(const EndHook&) = delete;
};

// The store thread held at its end until the test lets it go.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool ended = false;
};
Hold hold;

void hold_until_released() {
  std::unique_lock lock(hold.mutex);
  // Bounded only so that a stop that waits for the thread fails the test
  // rather than hanging it.
  hold.changed.wait_for(lock, 60s, [] { return hold.released; });
  hold.ended = true;
  hold.changed.notify_all();
}

// Holds the store until its frame is destroyed: it never ends by itself.
platform::Task<void> keep(std::shared_ptr<store::SqliteStore> store) {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  co_await never.async_wait(boost::asio::use_awaitable);
  (void)store;
}

// A task that never ended holds the store when the runtime stops: its stop
// drops it, and with it the store's last handle, on the stopping thread.
// The store thread, stuck past the limit, is left running there and then.
TEST(StoreThreadEndLimit, AStoreThatTheStopLetsGoOfHoldsItUpNoLongerThanTheLimit) {
  testing::TempDir tmp;
  {
    std::lock_guard lock(hold.mutex);
    hold.released = false;
    hold.ended = false;
  }
  const EndHook hook(&hold_until_released);
  {
    testing::LogCapture log("did not end in time");
    auto created =
        platform::EventLoops::create({.worker_threads = 1, .blocking_threads = 1, .thread_end_limit = 50ms});
    ASSERT_TRUE(created.has_value()) << created.error();
    auto task = [&tmp]() -> platform::Task<int> {
      auto opening = store::SqliteStore::open(tmp / "state");
      auto opened = co_await std::move(opening);
      if (!opened) co_return 1;
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, keep(std::move(*opened)),
                            boost::asio::detached);
      co_return 0;
    };
    EXPECT_EQ((*created)->block_on(task()), 0);
    created->reset();
    bool ended_in_the_stop = false;
    {
      std::lock_guard lock(hold.mutex);
      ended_in_the_stop = hold.ended;
      hold.released = true;
    }
    hold.changed.notify_all();
    EXPECT_FALSE(ended_in_the_stop) << "the stop waited for the store thread";
    EXPECT_EQ(log.count("WARN calderixd: a thread of the daemon did not end in time; left running limit_ms=50"), 1);
  }
  std::unique_lock lock(hold.mutex);
  hold.changed.wait(lock, [] { return hold.ended; });
}

std::atomic<int> open_sequence{0};
std::atomic<int> open_thread_ended_at{-1};

void note_end() { open_thread_ended_at = open_sequence++; }

// The store thread has opened the database and answered; then the handle
// cannot be made (memory ran out). The thread learns that nobody will send
// it a command, closes the database and ends, as after any failed open.
TEST(StoreThreadEndLimit, AnOpenWhoseHandleCannotBeMadeLetsItsThreadEnd) {
  testing::TempDir tmp;
  open_thread_ended_at = -1;
  const EndHook hook(&note_end);
  // What make_shared allocates for the handle: libstdc++'s block of the
  // handle and its counts.
  constexpr std::size_t handle_block =
      sizeof(std::_Sp_counted_ptr_inplace<store::SqliteStore, std::allocator<void>, __gnu_cxx::_S_atomic>);
  testing::LogCapture log("did not end in time");
  // As long as it takes to close a database on a loaded machine: a thread
  // that never ends fails the test once the limit has passed.
  auto created = platform::EventLoops::create({.worker_threads = 1, .blocking_threads = 1, .thread_end_limit = 60s});
  ASSERT_TRUE(created.has_value()) << created.error();
  auto task = [&tmp]() -> platform::Task<int> {
    failing_thread = std::this_thread::get_id();
    store::OpenOptions options;
    // Armed once the thread is deep in the open, past the allocations of
    // the open's own start on this thread.
    options.directory_synced = [](const std::filesystem::path&) { failing_size = handle_block; };
    try {
      auto opening = store::SqliteStore::open(tmp / "state", std::move(options));
      auto opened = co_await std::move(opening);
      co_return opened ? 1 : 2;
    } catch (const std::bad_alloc&) {
      co_return 0;
    }
  };
  EXPECT_EQ((*created)->block_on(task()), 0) << "the handle's allocation did not fail";
  failing_size = 0;
  failing_thread = std::thread::id();
  created->reset();
  const int stop_returned_at = open_sequence++;
  EXPECT_GE(open_thread_ended_at.load(), 0) << "the store thread never ended";
  EXPECT_LT(open_thread_ended_at.load(), stop_returned_at);
  EXPECT_EQ(log.count("did not end in time"), 0);
}

}  // namespace
}  // namespace calderix::daemon

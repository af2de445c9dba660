// Cancellation: an attempt dropped at its time limit, or a loop dropped at
// shutdown, stops at once wherever it waits (a runtime call, a store reply,
// a timer) and sends nothing more.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "reconcile/fixture.hpp"
#include "store/sqlite.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using runtime::MachineState;
using Steady = std::chrono::steady_clock;
using C = FakeCall;

// A second connection holding the database's write lock: the store thread's
// next transaction waits on it, up to the store's busy time-out of 5 s.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& state_dir) {
    auto opened = store::sqlite::Connection::open((state_dir / "state.sqlite3").string());
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    connection_ = std::move(*opened);
    auto begun = connection_.exec("BEGIN IMMEDIATE");
    if (!begun) {
      ADD_FAILURE() << begun.error().message;
      return;
    }
    held_ = true;
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  ~WriteLock() { release(); }

  void release() {
    if (!held_) return;
    held_ = false;
    auto ended = connection_.exec("ROLLBACK");
    EXPECT_TRUE(ended) << ended.error().message;
  }

 private:
  store::sqlite::Connection connection_;
  bool held_ = false;
};

// Far beyond anything a test waits; a wait this long that is not cut short
// by cancellation shows as a test that gives up.
constexpr auto forever = std::chrono::hours(1);
// How long a test waits for a loop or an attempt to end: only one that keeps
// waiting meets it, however loaded the machine.
constexpr auto patience = std::chrono::seconds(120);

// How long the store keeps a command waiting for a write lock that another
// connection holds: a reply held up by the lock comes no sooner.
std::chrono::milliseconds busy_timeout(const store::SqliteStore& store) {
  return std::chrono::milliseconds(store.info().busy_timeout_ms);
}

// --- shutdown --------------------------------------------------------------------

class Shutdown;

struct Stand {
  std::string name;
  // Prepares the Workspace (if any) and the scripts before the loop runs.
  std::function<void(Shutdown&)> arrange;
  // Polled while the loop runs: true once the loop waits where the case
  // wants it.
  std::function<bool(Shutdown&)> engaged;
};

void PrintTo(const Stand& s, std::ostream* os) { *os << s.name; }

class Shutdown : public ReconcileTest, public ::testing::WithParamInterface<Stand> {
 public:
  std::optional<core::WorkspaceId> id;
  std::optional<WriteLock> lock;
  std::size_t progress_at_lock = 0;
  // Where the loop waits on the store: when that wait began, at the latest.
  std::optional<Steady::time_point> store_wait_from;
};

const Stand stands[] = {
    {"IdleWait", [](Shutdown& t) { t.limits.idle = forever; },
     [](Shutdown& t) { return t.repo->count<Command::ClaimWork>() >= 1; }},
    {"RuntimeCall",
     [](Shutdown& t) {
       t.id = t.create_workspace();
       t.fake->hang_next(C::Readiness);
     },
     [](Shutdown& t) { return t.fake->waiting(); }},
    {"ObservationSleep",
     [](Shutdown& t) {
       t.limits.observe_sleep = forever;
       t.id = t.create_workspace();
       t.fake->set_machine(MachineState::Transitioning);
     },
     [](Shutdown& t) { return !t.fake->calls().empty() && t.fake->calls().back() == C::Inspect; }},
    {"StoreReply",
     [](Shutdown& t) {
       t.id = t.create_workspace();
       t.fake->block_next(C::Provision);
     },
     [](Shutdown& t) {
       // Held in provision: lock the database, then let the attempt go on
       // to its next progress write, which the store cannot answer.
       if (!t.lock && t.fake->waiting()) {
         t.lock.emplace(t.state_dir());
         t.store_wait_from = Steady::now();
         t.progress_at_lock = t.repo->count<Command::RecordAllocation>();
         EXPECT_TRUE(t.fake->release());
       }
       return t.lock && t.repo->count<Command::RecordAllocation>() > t.progress_at_lock;
     }},
    {"WriteBackPause",
     [](Shutdown& t) {
       t.limits.idle = forever;
       t.id = t.create_workspace();
       t.repo->fail<Command::CompleteWork>(RepositoryError::Kind::QueueFull, 0, 1000);
       // Before the refusal, and so before the pause after it.
       t.repo->before<Command::CompleteWork>([&t]() -> platform::Task<void> {
         t.store_wait_from = Steady::now();
         co_return;
       });
     },
     [](Shutdown& t) { return t.repo->count<Command::CompleteWork>() >= 1; }},
};

TEST_P(Shutdown, TheLoopStopsAtOnceWhereverItWaitsAndSendsNothingMore) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Stand& s = GetParam();
  limits.attempt = forever;
  s.arrange(*this);
  forget();

  platform::StopSender sender;
  auto r = reconciler();
  Steady::time_point shut_at;
  std::size_t sent_at_shutdown = 0;
  std::size_t calls_at_shutdown = 0;
  auto shutdown = [&]() -> platform::Task<void> {
    std::function<bool()> engaged = [&] { return s.engaged(*this); };
    auto wait = eventually(engaged);
    bool in_time = co_await std::move(wait);
    EXPECT_TRUE(in_time);
    // Let the loop settle into its wait.
    auto settle = platform::sleep_for(30ms);
    co_await std::move(settle);
    sent_at_shutdown = repo->sent().size();
    calls_at_shutdown = fake->records().size();
    shut_at = Steady::now();
  };
  auto loop = r.run(sender.subscribe());
  auto side = shutdown();
  auto either = [&]() -> platform::Task<int> {
    auto first = co_await (std::move(loop) || std::move(side));
    co_return static_cast<int>(first.index());
  };
  auto ended = run_task_for(either(), patience);
  ASSERT_TRUE(ended) << "the loop did not stop";
  EXPECT_EQ(*ended, 1);
  // Where the loop waits on the store, it did not sit that wait out: a reply
  // held up by the lock comes only after the busy time-out, and a write-back
  // the store refused is tried again only after a pause of the idle interval
  // (here the longest pause). Any other wait lasts for ever, and only a loop
  // that ignores the shutdown meets the bound.
  const auto store_wait = std::min(busy_timeout(*store), std::chrono::milliseconds(service::max_store_pause));
  EXPECT_EQ(store_wait_from.has_value(), s.name == "StoreReply" || s.name == "WriteBackPause");
  EXPECT_LT(Steady::now() - store_wait_from.value_or(shut_at), store_wait);

  // Nothing after the shutdown: no store command, no runtime call, and no
  // write-back of the dropped attempt.
  EXPECT_EQ(repo->sent().size(), sent_at_shutdown) << repo->names_text();
  EXPECT_EQ(fake->records().size(), calls_at_shutdown) << describe(fake->calls());
  EXPECT_EQ(repo->count<Command::FailWork>(), 0u);
  EXPECT_FALSE(fake->waiting());
  if (!fake->records().empty() && s.name == "RuntimeCall") {
    EXPECT_TRUE(fake->records().back().cancelled);
  }

  if (lock) lock->release();
  if (!id) return;
  if (s.name == "StoreReply") {
    // The abandoned progress write never committed: the operation still
    // shows the phase before it.
    auto op = operation(*work(*id).operation_id);
    ASSERT_TRUE(op.phase);
    EXPECT_EQ(*op.phase, OperationPhase::Provision);
  }
  // The dropped attempt left its item running; the next start re-queues it.
  EXPECT_EQ(work(*id).state, WorkState::Running);
  ok<Reply::Recovered>(Command::StartEpoch{BootId::generate(), now()});
  EXPECT_EQ(work(*id).state, WorkState::Pending);
}

INSTANTIATE_TEST_SUITE_P(Waits, Shutdown, ::testing::ValuesIn(stands),
                         [](const ::testing::TestParamInfo<Stand>& p) { return p.param.name; });

// --- the time limit while the store does not answer --------------------------------

TEST_F(ReconcileTest, AnAttemptPastItsLimitAbandonsTheStoreReplyItAwaits) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The limit is to strike while the attempt awaits the progress write after
  // its provision, which the store cannot answer while the test holds the
  // write lock. On a busy machine a short limit may strike before the attempt
  // got there; the case then runs again from the start with twice the time,
  // while the limit stays well below the busy time-out.
  const auto longest = busy_timeout(*store) / 2;
  core::WorkspaceId id;
  OperationId operation_id;
  std::optional<std::expected<bool, ExecutionError>> handled;
  Steady::time_point locked_at;
  Steady::time_point failed_at;
  for (limits.attempt = 300ms;; limits.attempt *= 2) {
    start_over();
    id = create_workspace();
    operation_id = *work(id).operation_id;
    forget();
    fake->block_next(C::Provision);

    bool ended = false;
    std::optional<WriteLock> lock;
    auto hold_the_store = [&]() -> platform::Task<void> {
      std::function<bool()> held = [&] { return fake->waiting() || ended; };
      auto wait = eventually(held);
      bool in_time = co_await std::move(wait);
      EXPECT_TRUE(in_time);
      if (ended) co_return;  // the limit struck before the provision
      lock.emplace(state_dir());
      locked_at = Steady::now();
      // False when the limit struck in the provision after all.
      fake->release();
      // The failure is sent while the abandoned write still waits for the
      // lock; it can only be answered once the lock is gone.
      std::function<bool()> failing = [&] { return repo->count<Command::FailWork>() >= 1; };
      auto sent = eventually(failing);
      bool failed_in_time = co_await std::move(sent);
      EXPECT_TRUE(failed_in_time);
      failed_at = Steady::now();
      lock->release();
    };
    auto r = reconciler();
    auto attempt = [&]() -> platform::Task<std::expected<bool, ExecutionError>> {
      auto running = r.run_once();
      auto result = co_await std::move(running);
      ended = true;
      co_return result;
    };
    auto side = hold_the_store();
    auto together = [&]() -> platform::Task<std::expected<bool, ExecutionError>> {
      auto both = co_await (attempt() && std::move(side));
      co_return both;
    };
    handled = run_task_for(together(), patience);
    ASSERT_TRUE(handled) << "the attempt did not end";
    const bool reached = progress_text(repo->sent_of<Command::RecordAllocation>()) == "Observe:U Provision:R Observe:R";
    if (reached || limits.attempt * 2 > longest) break;
  }
  ASSERT_TRUE(*handled && **handled);
  // The failure was sent while the write still waited for the lock: an
  // attempt that awaited the reply could send it only once the store gave up
  // on the lock.
  EXPECT_LT(failed_at - locked_at, busy_timeout(*store));

  EXPECT_EQ(describe(fake->calls()), describe({C::Restore, C::Inspect, C::ValidateRequest, C::Provision}));
  EXPECT_EQ(progress_text(repo->sent_of<Command::RecordAllocation>()), "Observe:U Provision:R Observe:R");
  const auto failures = repo->sent_of<Command::FailWork>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].failure.code, "attempt_timeout");
  EXPECT_TRUE(failures[0].retryable);
  EXPECT_EQ(work(id).state, WorkState::Pending);
  // The Observe write the attempt gave up on was rolled back.
  auto op = operation(operation_id);
  ASSERT_TRUE(op.phase);
  EXPECT_EQ(*op.phase, OperationPhase::Provision);
  ASSERT_TRUE(op.failure);
  EXPECT_EQ(op.failure->code, "attempt_timeout");
}

}  // namespace
}  // namespace calderix::testing

// The small shared pieces of the reconciliation engine: the clock, the
// freshness cache, the failure table and backoff, the stop flag and the work
// loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include "platform/stop.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/reconcile/loop.hpp"
#include "support/async.hpp"

namespace calderix::service {
namespace {

using namespace std::chrono_literals;
using Kind = ExecutionError::Kind;
constexpr auto max_i64 = std::numeric_limits<std::int64_t>::max();

// The clock adds the time elapsed since its monotonic start to its base value. With a base of
// 1'000'000 and a start 1500 ms in the past, the first reading is at least 1'001'500.
TEST(EngineClock, FollowsTheMonotonicClockFromItsStartAndSaturates) {
  auto start = Clock::Monotonic::now() - 1500ms;
  Clock clock(1'000'000, start);
  auto first = clock.now_ms();
  EXPECT_GE(first, 1'001'500);
  EXPECT_LE(clock.now_ms() - first, 1000);
  EXPECT_GE(clock.now_ms(), first);
  // The base lies 10 ms below the largest value and 1500 ms have already passed. A plain signed
  // addition would overflow, which is undefined behaviour, so the reading has to stay at the
  // maximum.
  Clock near_end(max_i64 - 10, start);
  EXPECT_EQ(near_end.now_ms(), max_i64);
  auto real = Clock::create();
  ASSERT_TRUE(real);
  // The bound equals about 54 years in milliseconds, so a reading in seconds since the Unix epoch,
  // or one counted from the start of the process, would fail.
  EXPECT_GT(real->now_ms(), 1'700'000'000'000);
}

TEST(EngineFailures, CodesRetryFlagsAndBackoff) {
  struct Case {
    ExecutionError error;
    std::string_view code;
    bool retryable;
  };
  const Case cases[] = {
      {ExecutionError::store(RepositoryError::Kind::StoreUnavailable), "store_unavailable", true},
      {Kind::BindingConflict, "binding_conflict", false},
      {Kind::CredentialUnavailable, "credential_unavailable", false},
      {Kind::RuntimeMissing, "runtime_missing", false},
      {Kind::RuntimeVisibility, "runtime_visibility", true},
      {Kind::Superseded, "superseded", false},
      {Kind::AttemptTimeout, "attempt_timeout", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.retryable(), c.retryable) << c.code;
  }
  // Pairs of count and expected delay. From 1 on the delay doubles: 1, 2, 4, 8 and 16 seconds.
  // Count 6 would give 32 and is capped at 30. Count 0 waits as long as count 1.
  const std::pair<int, std::chrono::milliseconds> delays[] = {{0, 1s}, {1, 1s},  {2, 2s},  {3, 4s},
                                                              {4, 8s}, {5, 16s}, {6, 30s}, {8, 30s}};
  for (auto [count, delay] : delays) EXPECT_EQ(retry_delay(static_cast<std::uint8_t>(count)), delay) << count;
  // The sum would pass the largest value by 995, so it is clamped; the small sum below comes back
  // unchanged.
  EXPECT_EQ(add_saturating(max_i64 - 5, 1000), max_i64);
  EXPECT_EQ(add_saturating(5, 1000), 1005);
}

// Transient is narrower than retryable: StoreUnavailable is retryable in the test above but not
// transient here. The difference matters to the work loop, which pauses on transient errors and
// ends on others. For internal errors the fault decides: "disk full" with StorageFull is
// transient, "no row" without a fault is not.
TEST(EngineFailures, OnlyStoreRefusalsThatMayPassAreTransient) {
  using Fault = RepositoryError::Fault;
  const std::pair<RepositoryError, bool> cases[] = {
      {RepositoryError::Kind::QueueFull, true},
      {RepositoryError::Kind::Busy, true},
      {RepositoryError::internal("disk full", Fault::StorageFull), true},
      {RepositoryError::internal("write failed", Fault::IoError), true},
      {RepositoryError::Kind::StoreUnavailable, false},
      {RepositoryError::internal("no row"), false},
      {RepositoryError::corrupt("database"), false},
      {RepositoryError::Kind::Conflict, false},
      {RepositoryError::Kind::SchemaUnsupported, false},
  };
  for (const auto& [error, transient] : cases) {
    EXPECT_EQ(error.is_transient(), transient) << error.message();
    // Wrapping a store error must not change the answer, because the loop sees the wrapped form.
    EXPECT_EQ(ExecutionError::store(error).is_transient(), transient) << error.message();
  }
  EXPECT_FALSE(ExecutionError(Kind::BindingConflict).is_transient());
}

// Builds a record that meets the conditions of the freshness check: desired Running, phase Ready,
// and an observation with the record's own generation and the given boot id. The test below then
// spoils one condition at a time.
WorkspaceRecord ready_record(const BootId& boot, Generation generation) {
  WorkspaceRecord r;
  r.spec.id = core::WorkspaceId::generate();
  r.desired_state = core::WorkspaceDesiredState::Running;
  r.generation = generation;
  Observation o;
  o.generation = generation;
  o.epoch = boot;
  o.phase = Phase::Ready;
  r.observation = o;
  return r;
}

TEST(EngineFreshness, AReadyObservationIsFreshForThirtySecondsUnderItsStartAndGeneration) {
  Freshness freshness;
  auto boot = BootId::generate();
  auto g2 = *Generation().next();
  auto record = ready_record(boot, g2);
  auto now = Clock::Monotonic::now();
  // A Ready observation in the record is not enough; without an entry in the cache the record is
  // not fresh.
  EXPECT_FALSE(freshness.is_fresh(record, boot, now));
  // The entry is dated 30 seconds back, so at now its age is exactly the limit and still counts as
  // fresh, while one nanosecond later it does not. Passing the time as an argument spares the test
  // any sleep.
  freshness.put(record.spec.id, FreshObservation{boot, g2, now - 30s});
  EXPECT_TRUE(freshness.is_fresh(record, boot, now));
  EXPECT_FALSE(freshness.is_fresh(record, boot, now + 1ns));
  EXPECT_FALSE(freshness.is_fresh(record, BootId::generate(), now));

  auto stopped = record;
  stopped.desired_state = core::WorkspaceDesiredState::Stopped;
  EXPECT_FALSE(freshness.is_fresh(stopped, boot, now));
  auto moved_on = record;
  // The cache entry and the observation still agree on g2; only the record has moved on, and that
  // alone must end freshness.
  moved_on.generation = *g2.next();
  EXPECT_FALSE(freshness.is_fresh(moved_on, boot, now));
  // The check below uses the same record, boot id and time that were fresh above, so only the
  // removed entry can change the answer.
  freshness.clear(record.spec.id);
  EXPECT_FALSE(freshness.is_fresh(record, boot, now));
}

TEST(StopFlag, WaitsEndOnAChangeOrAfterTheSleepAndWhenTheSenderIsGone) {
  platform::StopSender sender;
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.value());
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(testing::run_task(receiver.changed_within(30ms)));
  // The elapsed time is checked too, because a wait that returned false too early would otherwise
  // pass.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  // The thread uses sender by reference and has to be joined before this function returns. The
  // checks up to join() must stay EXPECT: an ASSERT that returned early would destroy a joinable
  // thread and end the program.
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    sender.send(true);
  });
  // A wait that sat out its sleep would answer false; the bound is only a
  // safety net, far below that sleep.
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::run_task(receiver.changed_within(120s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  raiser.join();
  EXPECT_TRUE(receiver.value());

  // The optional lets the sender be destroyed while its receiver lives on. The receiver then
  // answers true, as on a change, instead of sitting out its ten seconds.
  std::optional<platform::StopSender> gone(std::in_place);
  auto orphan = gone->subscribe();
  gone.reset();
  EXPECT_TRUE(testing::run_task(orphan.changed_within(10s)));
}

TEST(WorkLoop, PausesOnPassingStoreRefusalsEndsOnOtherErrorsAndOnTheFlag) {
  using Result = std::expected<bool, ExecutionError>;
  struct Case {
    std::vector<Result> passes;  // answers of successive passes
    bool ends_with_error;
    std::size_t passes_run;
  };
  const Case cases[] = {
      // Items are handled back to back; an idle pass waits; the flag ends it.
      {{Result(true), Result(true), Result(false)}, false, 3},
      // queue_full and busy are pauses: the loop goes on to the next pass.
      {{std::unexpected(ExecutionError::store(RepositoryError::Kind::QueueFull)),
        std::unexpected(ExecutionError::store(RepositoryError::Kind::Busy)), Result(false)},
       false, 3},
      // So are a full disk and a failed read or write of the store's files.
      {{std::unexpected(ExecutionError::store(RepositoryError::internal("full", RepositoryError::Fault::StorageFull))),
        std::unexpected(ExecutionError::store(RepositoryError::internal("eio", RepositoryError::Fault::IoError))),
        Result(false)},
       false, 3},
      // Any other error ends the loop at once.
      {{Result(true), std::unexpected(ExecutionError::store(RepositoryError::Kind::StoreUnavailable))}, true, 2},
  };
  for (const auto& c : cases) {
    platform::StopSender sender;
    std::size_t run = 0;
    auto answers = c.passes;
    // Plays back the case's answers, one for each pass. The coroutine reaches sender, run and
    // answers by reference, so they have to outlive run_task. If the loop asks for more passes
    // than the list holds, at() throws.
    Pass pass = [&]() -> platform::Task<std::expected<bool, ExecutionError>> {
      auto answer = answers.at(run++);
      // Only an idle last answer raises the flag. In the error case the flag stays down, so the
      // loop can have ended only because of the error.
      if (run == answers.size() && answer && !*answer) sender.send(true);  // stop after the last pass
      co_return answer;
    };
    StoreOutage outage("calderix_service::reconcile", "test", 1ms);
    auto outcome = testing::run_task(run_loop(sender.subscribe(), 1ms, outage, pass));
    EXPECT_EQ(!outcome, c.ends_with_error);
    // The count shows that the loop neither gave up after a pause nor ran another pass after its
    // end.
    EXPECT_EQ(run, c.passes_run);
  }
}

TEST(WorkLoop, AFlagAlreadyRaisedRunsNoPass) {
  platform::StopSender sender;
  sender.send(true);
  int run = 0;
  // This pass reports handled work each time, so a loop that looked at the flag only when idle
  // would not end.
  Pass pass = [&]() -> platform::Task<std::expected<bool, ExecutionError>> {
    ++run;
    co_return true;
  };
  StoreOutage outage("calderix_service::reconcile", "test", 1ms);
  EXPECT_TRUE(testing::run_task(run_loop(sender.subscribe(), 1ms, outage, pass)));
  EXPECT_EQ(run, 0);
}

}  // namespace
}  // namespace calderix::service

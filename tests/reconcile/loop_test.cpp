// The reconciler's loop: the stop flag, the refresh that re-arms idle
// Workspaces page by page, and how store errors pause or end it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <set>

#include "reconcile/fixture.hpp"
#include "store/errors.hpp"
#include "support/file_damage.hpp"
#include "support/log_capture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using Desired = core::WorkspaceDesiredState;
using C = FakeCall;
using Kind = RepositoryError::Kind;
using Steady = std::chrono::steady_clock;

const RepositoryError disk_full =
    RepositoryError::internal("database or disk is full", RepositoryError::Fault::StorageFull);
const RepositoryError io_failed = RepositoryError::internal("disk I/O error", RepositoryError::Fault::IoError);
// A page of the database that SQLite cannot read, as the store reports it.
const RepositoryError malformed = store::sql(store::sqlite::Error{11, "database disk image is malformed"});

class Loop : public ReconcileTest {
 public:
  // Runs the reconciler's loop with `side` acting beside it until both end;
  // answers the loop's result.
  std::expected<void, ExecutionError> run_beside(const std::function<platform::Task<void>()>& side) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = reconciler();
    ended = false;
    auto loop = [&]() -> platform::Task<std::expected<void, ExecutionError>> {
      auto run = r.run(sender->subscribe());
      auto result = co_await std::move(run);
      ended = true;
      ended_at = Steady::now();
      co_return result;
    };
    auto main = loop();
    auto beside = side();
    auto together = [&]() -> platform::Task<std::expected<void, ExecutionError>> {
      auto both = co_await (std::move(main) && std::move(beside));
      co_return both;
    };
    return run_task(together());
  }

  // A side that waits for the condition, then raises the flag.
  std::function<platform::Task<void>()> stop_when(std::function<bool()> condition) {
    return [this, condition]() -> platform::Task<void> {
      auto wait = eventually(condition);
      bool in_time = co_await std::move(wait);
      EXPECT_TRUE(in_time);
      sender->send(true);
    };
  }

  // The events of the store outages, in order.
  std::vector<std::string> outage_events() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e.find("work paused") != std::string::npos || e.find("work resumed") != std::string::npos) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  // Whether the reconciler has written a completion for the Workspace.
  bool completed(core::WorkspaceId id) const {
    for (const auto& c : repo->sent_of<Command::CompleteWork>()) {
      if (c.fence.workspace_id == id) return true;
    }
    return false;
  }

  std::optional<platform::StopSender> sender{std::in_place};
  bool ended = false;
  Steady::time_point ended_at;
};

// --- the stop flag -------------------------------------------------------------------

TEST_F(Loop, AFlagAlreadyRaisedEndsTheLoopBeforeAnyClaim) {
  create_workspace();
  sender->send(true);
  auto r = reconciler();
  auto result = run_task(r.run(sender->subscribe()));
  EXPECT_TRUE(result);
  EXPECT_TRUE(repo->sent().empty()) << repo->names_text();
}

TEST_F(Loop, AChangeOfTheFlagEndsTheIdleWaitAtOnce) {
  limits.idle = 30s;
  struct Case {
    std::string name;
    std::function<void(Loop&)> act;
  };
  const Case cases[] = {
      {"raised", [](Loop& t) { t.sender->send(true); }},
      {"sender gone", [](Loop& t) { t.sender.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender.emplace();
    forget();
    Steady::time_point acted;
    auto side = [&]() -> platform::Task<void> {
      std::function<bool()> claimed = [&] { return repo->count<Command::ClaimWork>() >= 1; };
      auto wait = eventually(claimed);
      bool in_time = co_await std::move(wait);
      EXPECT_TRUE(in_time);
      auto settle = platform::sleep_for(20ms);
      co_await std::move(settle);
      acted = Steady::now();
      c.act(*this);
    };
    auto result = run_beside(side);
    EXPECT_TRUE(result);
    EXPECT_LT(ended_at - acted, 5s);
    EXPECT_EQ(repo->count<Command::ClaimWork>(), 1u);
  }
}

TEST_F(Loop, AFlagRaisedDuringAnAttemptEndsTheLoopAfterItsWriteBack) {
  auto id = create_workspace();
  fake->block_next(C::Readiness);
  auto side = [&]() -> platform::Task<void> {
    std::function<bool()> held = [&] { return fake->waiting(); };
    auto wait = eventually(held);
    bool in_time = co_await std::move(wait);
    EXPECT_TRUE(in_time);
    sender->send(true);
    auto settle = platform::sleep_for(50ms);
    co_await std::move(settle);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(fake->release());
  };
  auto result = run_beside(side);
  EXPECT_TRUE(result);
  EXPECT_EQ(repo->count<Command::ClaimWork>(), 1u);
  EXPECT_EQ(repo->count<Command::CompleteWork>(), 1u);
  EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
}

TEST_F(Loop, HandledItemsFollowEachOtherWithoutTheIdleWait) {
  limits.idle = 30s;
  auto project = create_project();
  std::vector<core::WorkspaceId> ids;
  for (int n = 0; n < 3; ++n) ids.push_back(create_workspace(project));
  auto result = run_beside(stop_when([&] { return repo->count<Command::CompleteWork>() == 3; }));
  EXPECT_TRUE(result);
  for (auto id : ids) EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
}

// --- refresh in the loop ----------------------------------------------------------------

TEST_F(Loop, TheFirstRefreshComesOnlyAfterItsInterval) {
  ready_workspace();
  limits.refresh = 1h;
  auto result = run_beside(stop_when([&] { return repo->count<Command::ClaimWork>() >= 3; }));
  EXPECT_TRUE(result);
  EXPECT_EQ(repo->count<Command::ListProjects>(), 0u);
  EXPECT_EQ(fake->calls().size(), 0u);
}

TEST_F(Loop, ARefreshReObservesIdleWorkspaces) {
  auto id = ready_workspace();
  limits.refresh = 20ms;
  auto result = run_beside(stop_when([&] { return repo->count<Command::CompleteWork>() >= 1; }));
  EXPECT_TRUE(result);
  EXPECT_GE(repo->count<Command::RetryWork>(), 1u);
  // A re-observation: no provision, no start, no guest configuration.
  const auto calls = fake->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), C::Configure), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), C::Provision), 0);
  EXPECT_GE(std::count(calls.begin(), calls.end(), C::Readiness), 1);
  EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
}

// --- store errors ----------------------------------------------------------------------

TEST_F(Loop, StoreBackPressurePausesTheLoop) {
  struct Case {
    std::string name;
    std::function<void(RecordingStore&)> script;
    std::chrono::milliseconds refresh;
  };
  const Case cases[] = {
      {"claim",
       [](RecordingStore& r) {
         r.fail<Command::ClaimWork>(Kind::QueueFull);
         r.fail<Command::ClaimWork>(Kind::Busy);
       },
       1h},
      {"refresh listing",
       [](RecordingStore& r) {
         r.fail<Command::ListProjects>(Kind::QueueFull);
         r.fail<Command::ListWorkspaces>(Kind::Busy);
       },
       0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create_workspace();
    forget();
    sender.emplace();
    limits.refresh = c.refresh;
    c.script(*repo);
    auto result = run_beside(stop_when([&] { return completed(id); }));
    EXPECT_TRUE(result) << result.error().describe();
    EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
  }
}

TEST_F(Loop, OtherStoreErrorsEndTheLoop) {
  struct Case {
    std::string name;
    std::function<void(RecordingStore&)> script;
    std::chrono::milliseconds refresh;
    Kind kind;
  };
  const Case cases[] = {
      {"claim", [](RecordingStore& r) { r.fail<Command::ClaimWork>(Kind::StoreUnavailable); }, 1h,
       Kind::StoreUnavailable},
      {"write-back", [](RecordingStore& r) { r.fail<Command::CompleteWork>(Kind::StoreUnavailable); }, 1h,
       Kind::StoreUnavailable},
      {"refresh", [](RecordingStore& r) { r.fail<Command::ListWorkspaces>(Kind::Internal); }, 0ms,
       Kind::Internal},
      {"claim, a fault that will not pass",
       [](RecordingStore& r) { r.fail<Command::ClaimWork>(RepositoryError::internal("no row")); }, 1h,
       Kind::Internal},
      {"write-back, the store gone during an outage",
       [](RecordingStore& r) {
         r.fail<Command::CompleteWork>(io_failed);
         r.fail<Command::CompleteWork>(Kind::StoreUnavailable);
       },
       1h, Kind::StoreUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_workspace();
    forget();
    sender.emplace();
    limits.refresh = c.refresh;
    c.script(*repo);
    auto result = run_beside([]() -> platform::Task<void> { co_return; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ExecutionError::Kind::Store);
    ASSERT_TRUE(result.error().store_error());
    EXPECT_EQ(result.error().store_error()->kind(), c.kind);
    // Clear the way for the next case: the failed write-back left its item
    // running, which a new start would re-queue.
    ok<Reply::Recovered>(Command::StartEpoch{boot, now()});
  }
}

TEST_F(Loop, StoreRefusalsThatMayPassPauseTheLoopWithoutEndingIt) {
  struct Case {
    std::string name;
    std::function<void(Loop&)> script;
    std::function<bool(Loop&, core::WorkspaceId)> taken;  // the store took what it refused
    std::chrono::milliseconds refresh;
    Phase phase;
    std::string reason;
  };
  const auto completed = [](Loop& t, core::WorkspaceId id) { return t.completed(id); };
  // Refused three times, then taken.
  const auto fourth_completion = [](Loop& t, core::WorkspaceId id) {
    const auto sent = t.repo->sent_of<Command::CompleteWork>();
    return std::count_if(sent.begin(), sent.end(), [&](const auto& c) { return c.fence.workspace_id == id; }) == 4;
  };
  const auto fourth_failure = [](Loop& t, core::WorkspaceId id) {
    const auto sent = t.repo->sent_of<Command::FailWork>();
    return std::count_if(sent.begin(), sent.end(), [&](const auto& c) { return c.fence.workspace_id == id; }) == 4;
  };
  const Case cases[] = {
      {"claim, disk full", [](Loop& t) { t.repo->fail<Command::ClaimWork>(disk_full, 0, 3); }, completed, 1h,
       Phase::Ready, "storage_full"},
      {"claim, I/O error", [](Loop& t) { t.repo->fail<Command::ClaimWork>(io_failed, 0, 3); }, completed, 1h,
       Phase::Ready, "io_error"},
      {"completion, disk full", [](Loop& t) { t.repo->fail<Command::CompleteWork>(disk_full, 0, 3); },
       fourth_completion, 1h, Phase::Ready, "storage_full"},
      {"failure record, I/O error",
       [](Loop& t) {
         t.fake->fail_next(C::Inspect, runtime::WorkspaceRuntimeError::message("refused"));
         t.repo->fail<Command::FailWork>(io_failed, 0, 3);
       },
       fourth_failure, 1h, Phase::Failed, "io_error"},
      // Last: its refreshes re-arm the Workspaces of the cases before.
      {"refresh, disk full", [](Loop& t) { t.repo->fail<Command::RetryWork>(disk_full, 0, 3); }, completed, 0ms,
       Phase::Ready, "storage_full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create_workspace();
    forget();
    sender.emplace();
    limits.refresh = c.refresh;
    c.script(*this);
    auto result = run_beside(stop_when([&] { return c.taken(*this, id); }));
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(workspace(id).observed_state(), c.phase);
    // One outage: paused once, with its reason, and resumed once.
    const auto outage = outage_events();
    ASSERT_EQ(outage.size(), 2u) << ::testing::PrintToString(outage);
    EXPECT_TRUE(outage[0].starts_with("ERROR calderix_service::reconcile: work paused: the state store refuses it "
                                      "loop=workspaces error=\"" +
                                      c.reason + ": "))
        << outage[0];
    EXPECT_TRUE(outage[1].starts_with("INFO calderix_service::reconcile: work resumed: the state store answers "
                                      "again loop=workspaces paused_ms="))
        << outage[1];
  }
}

TEST_F(Loop, AnOutageIsLoggedWhenItBeginsOrChangesItsReasonAndOnceWhenItEnds) {
  auto id = create_workspace();
  forget();
  repo->fail<Command::ClaimWork>(disk_full, 0, 3);
  repo->fail<Command::ClaimWork>(io_failed, 0, 2);
  repo->fail<Command::ClaimWork>(Kind::QueueFull, 0, 2);
  auto result = run_beside(stop_when([&] { return completed(id); }));
  ASSERT_TRUE(result) << result.error().describe();
  const auto outage = outage_events();
  ASSERT_EQ(outage.size(), 4u) << ::testing::PrintToString(outage);
  EXPECT_TRUE(outage[0].starts_with("ERROR ") && outage[0].find("error=\"storage_full: ") != std::string::npos)
      << outage[0];
  EXPECT_TRUE(outage[1].starts_with("ERROR ") && outage[1].find("error=\"io_error: ") != std::string::npos)
      << outage[1];
  // A full command queue drains by itself: a warning, not an error.
  EXPECT_TRUE(outage[2].starts_with("WARN ") && outage[2].find("error=queue_full") != std::string::npos)
      << outage[2];
  EXPECT_TRUE(outage[3].starts_with("INFO ") && outage[3].find("work resumed") != std::string::npos) << outage[3];
  EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
}

TEST_F(Loop, AStopDuringAnOutageEndsTheLoopAndLeavesTheItemRunningForTheNextStart) {
  auto id = create_workspace();
  forget();
  repo->fail<Command::CompleteWork>(disk_full, 0, 1 << 30);
  auto result = run_beside(stop_when([&] { return repo->count<Command::CompleteWork>() >= 2; }));
  EXPECT_TRUE(result) << result.error().describe();
  EXPECT_EQ(work(id).state, WorkState::Running);
  EXPECT_FALSE(logged("reconciliation completed"));
  EXPECT_EQ(outage_events().size(), 1u);
}

TEST_F(Loop, DamageInTheDatabasePausesTheLoopAndIsToldOnce) {
  // No retry mends a damaged page, but ending the loop would end the node
  // and with it the API that still serves everything else.
  struct Case {
    std::string name;
    std::function<void(RecordingStore&)> script;
    std::chrono::milliseconds refresh;
    std::string said;
    std::size_t completions;  // sent until the store took one
  };
  const std::string sqlite_said = "corrupt: database: sqlite error 11: database disk image is malformed";
  const Case cases[] = {
      {"claim, a page SQLite cannot read", [](RecordingStore& r) { r.fail<Command::ClaimWork>(malformed, 0, 3); }, 1h,
       sqlite_said, 1},
      // Last: its refreshes re-arm the Workspaces of the cases before.
      {"refresh, a page SQLite cannot read",
       [](RecordingStore& r) { r.fail<Command::ListWorkspaces>(malformed, 0, 3); }, 0ms, sqlite_said, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create_workspace();
    forget();
    sender.emplace();
    limits.refresh = c.refresh;
    c.script(*repo);
    const auto taken = [&] {
      const auto sent = repo->sent_of<Command::CompleteWork>();
      return static_cast<std::size_t>(std::count_if(
                 sent.begin(), sent.end(), [&](const auto& w) { return w.fence.workspace_id == id; })) == c.completions;
    };
    auto result = run_beside(stop_when(taken));
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
    const auto outage = outage_events();
    ASSERT_EQ(outage.size(), 2u) << ::testing::PrintToString(outage);
    EXPECT_EQ(outage[0],
              "ERROR calderix_service::reconcile: work paused: the state database is damaged "
              "loop=workspaces store_error=corrupt error=\"" +
                  c.said + "\"");
    EXPECT_TRUE(outage[1].starts_with("INFO calderix_service::reconcile: work resumed")) << outage[1];
  }
}

TEST_F(Loop, DamageMetByAnAttemptPausesTheLoopAndSpendsNoAttempt) {
  // Damage is the node's fault, not the Workspace's: recording it as the
  // attempt's failure would use up the Workspace's attempts and give it up.
  struct Case {
    std::string name;
    std::function<void(RecordingStore&)> script;
  };
  const Case cases[] = {
      {"the credential read", [](RecordingStore& r) { r.fail<Command::GetCredential>(malformed, 0, 3); }},
      // The third progress write: after the first look and the provision.
      {"a progress write", [](RecordingStore& r) { r.fail<Command::RecordAllocation>(malformed, 2, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    auto id = create_workspace();
    forget();
    sender.emplace();
    fake->set_machine(runtime::MachineState::Absent);
    c.script(*repo);
    auto result = run_beside(stop_when([&] { return completed(id); }));
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
    // One claim up to the completion: the loop may claim again after it.
    const auto names = repo->names();
    const auto completion = std::ranges::find(names, "CompleteWork");
    EXPECT_EQ(std::count(names.begin(), completion, "ClaimWork"), 1) << repo->names_text();
    // The claim counted the attempt, which was given back once the damage
    // ended it: the attempts made again under the same claim count nothing,
    // nor would a start that found the item running.
    EXPECT_EQ(work(id).attempt_count, 0);
    ASSERT_EQ(repo->count<Command::ReturnAttempt>(), 1u) << repo->names_text();
    EXPECT_EQ(repo->sent_of<Command::ReturnAttempt>()[0].claim.key, id.to_string());
    EXPECT_EQ(repo->count<Command::FailWork>(), 0u) << repo->names_text();
    EXPECT_FALSE(logged("reconciliation failed"));
    EXPECT_EQ(std::ranges::count(fake->calls(), C::Provision), 1) << "a machine made once is not made again";
    const auto outage = outage_events();
    ASSERT_EQ(outage.size(), 2u) << ::testing::PrintToString(outage);
    EXPECT_EQ(outage[0],
              "ERROR calderix_service::reconcile: work paused: the state database is damaged loop=workspaces "
              "store_error=corrupt error=\"corrupt: database: sqlite error 11: database disk image is malformed\"");
    EXPECT_TRUE(outage[1].starts_with("INFO calderix_service::reconcile: work resumed")) << outage[1];
  }
}

TEST_F(Loop, AClaimHeldOverDamageGivesItsAttemptBackAgainAfterAPauseWhenTheStoreRefusedIt) {
  // The damage reaches the write that gives the attempt back too: it is
  // sent again after the pause, before the attempt runs again.
  auto id = create_workspace();
  forget();
  repo->fail<Command::GetCredential>(malformed, 0, 1);
  repo->fail<Command::ReturnAttempt>(malformed, 0, 1);
  auto result = run_beside(stop_when([&] { return completed(id); }));
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(repo->count<Command::ReturnAttempt>(), 2u) << repo->names_text();
  EXPECT_EQ(work(id).attempt_count, 0);
  EXPECT_EQ(workspace(id).observed_state(), Phase::Ready);
}

TEST_F(Loop, ARowOfTheWorkspacesOwnThatCannotBeReadGivesItUpAndTheLoopGoesOn) {
  // The Workspace's own rows are its own fault: given up, as a claim gives
  // up an item whose rows it cannot read, and the next Workspace is worked
  // on. Damage of the database file, or of the credential all share, would
  // pause the loop instead.
  struct Case {
    std::string name;
    std::function<void(RecordingStore&)> script;
    std::string said;
  };
  const RepositoryError invalid = RepositoryError::corrupt("validation");
  const Case cases[] = {
      {"the re-read of a claim held over damage, the row gone",
       [](RecordingStore& r) {
         r.fail<Command::GetCredential>(malformed, 0, 1);
         r.fail<Command::GetWorkspace>(Kind::NotFound, 0, RecordingStore::always);
       },
       "error=not_found"},
      {"the re-read of a claim held over damage, the row failing its checks",
       [invalid](RecordingStore& r) {
         r.fail<Command::GetCredential>(malformed, 0, 1);
         r.fail<Command::GetWorkspace>(invalid, 0, RecordingStore::always);
       },
       "error=\"corrupt: validation\""},
      {"a progress write", [invalid](RecordingStore& r) { r.fail<Command::RecordAllocation>(invalid, 0, 1); },
       "error=\"corrupt: validation\""},
      {"the completion",
       [](RecordingStore& r) { r.fail<Command::CompleteWork>(RepositoryError::corrupt("column"), 0, 1); },
       "error=\"corrupt: column\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    const auto project = create_project();
    const auto first = create_workspace(project);
    const auto second = create_workspace(project);
    // The first claimed (the earlier due, then the smaller id) meets the fault.
    const auto due = [this](core::WorkspaceId id) { return std::pair(work(id).next_attempt_ms, id); };
    const auto unreadable = due(first) < due(second) ? first : second;
    const auto next = unreadable == first ? second : first;
    forget();
    // Each case with its own rules.
    repo = std::make_shared<RecordingStore>(store);
    sender.emplace();
    c.script(*repo);
    auto result = run_beside(stop_when([&] { return completed(next); }));
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(work(unreadable).state, WorkState::Failed);
    EXPECT_EQ(operation(*work(unreadable).operation_id).failure, Failure{"record_unreadable"});
    EXPECT_EQ(workspace(next).observed_state(), Phase::Ready);
    EXPECT_TRUE(logged("WARN calderix_service::reconcile: work given up workspace_id=" + unreadable.to_string() +
                       " code=record_unreadable reason=not_retryable " + c.said))
        << ::testing::PrintToString(events());
    EXPECT_FALSE(logged("reconciliation failed"));
    EXPECT_FALSE(logged("work paused: the state database is damaged loop=workspaces store_error=corrupt " + c.said));
  }
}

TEST_F(Loop, AFaultOfTheEpochRowPausesTheLoopWhereverItIsMet) {
  // Every claim and every fenced write of every Workspace reads the daemon's
  // epoch: a row of it that no longer reads is the node's fault. Judged the
  // Workspace's, the item would be given up, and giving it up meets the
  // same row again and ends the loop. Once the row is mended, the work goes
  // on where it stood.
  struct Case {
    std::string name;
    // Sets what the work meets, given the damage to strike before a command.
    std::function<void(Loop&, const RecordingStore::Hook&)> script;
    std::string outcome;  // the event that ends the item's work once mended
    WorkState state;
  };
  const RepositoryError invalid = RepositoryError::corrupt("validation");
  const Case cases[] = {
      {"the claim", [](Loop& t, const RecordingStore::Hook& damage) { t.repo->before<Command::ClaimWork>(damage); },
       "reconciliation completed", WorkState::Idle},
      // The second progress write: after the first look.
      {"a progress write",
       [](Loop& t, const RecordingStore::Hook& damage) { t.repo->before<Command::RecordAllocation>(damage, 1); },
       "reconciliation completed", WorkState::Idle},
      {"the completion",
       [](Loop& t, const RecordingStore::Hook& damage) { t.repo->before<Command::CompleteWork>(damage); },
       "reconciliation completed", WorkState::Idle},
      {"the failure",
       [](Loop& t, const RecordingStore::Hook& damage) {
         t.fake->fail_next(C::Inspect, runtime::WorkspaceRuntimeError::message("refused"));
         t.repo->before<Command::FailWork>(damage);
       },
       "reconciliation failed", WorkState::Failed},
      {"giving up an item whose own row cannot be read",
       [invalid](Loop& t, const RecordingStore::Hook& damage) {
         t.repo->fail<Command::RecordAllocation>(invalid);
         t.repo->before<Command::GiveUpWork>(damage);
       },
       "work given up", WorkState::Failed},
  };
  const auto set_epoch = [this](const std::string& text) {
    auto db = open_database(state_dir() / "state.sqlite3");
    ASSERT_TRUE(db.exec("UPDATE daemon_epoch SET epoch='" + text + "'"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    auto id = create_workspace();
    forget();
    repo = std::make_shared<RecordingStore>(store);
    sender.emplace();
    // Of the length the schema asks, but no identifier.
    c.script(*this, [&]() -> platform::Task<void> {
      set_epoch(std::string(36, 'z'));
      co_return;
    });
    const auto side = [&]() -> platform::Task<void> {
      auto pausing = eventually([&] { return ended || logged("work paused: the state database is damaged"); });
      EXPECT_TRUE(co_await std::move(pausing));
      set_epoch(boot.to_string());
      auto ending = eventually([&] { return ended || logged(c.outcome); });
      EXPECT_TRUE(co_await std::move(ending));
      sender->send(true);
    };
    auto result = run_beside(side);
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(work(id).state, c.state);
    const auto outage = outage_events();
    ASSERT_EQ(outage.size(), 2u) << ::testing::PrintToString(outage);
    EXPECT_EQ(outage[0],
              "ERROR calderix_service::reconcile: work paused: the state database is damaged loop=workspaces "
              "store_error=corrupt error=\"corrupt: daemon epoch: UUID\"");
    EXPECT_TRUE(outage[1].starts_with("INFO calderix_service::reconcile: work resumed")) << outage[1];
    // Only the item whose own row could not be read is given up, and for that
    // row.
    const bool own_row = c.outcome == "work given up";
    EXPECT_EQ(logged("code=record_unreadable"), own_row) << ::testing::PrintToString(events());
    if (own_row) {
      EXPECT_EQ(operation(*work(id).operation_id).failure, Failure{"record_unreadable"});
    }
  }
}

TEST_F(Loop, AnOperationLostUnderAClaimGivesTheItemUpWhereverItIsMet) {
  // The operation is a row of the item's own: lost while the attempt runs
  // (a salvage, a stray statement), the Workspace is given up as one whose
  // rows cannot be read, never completed or failed onto nothing.
  struct Case {
    std::string name;
    std::function<void(Loop&, const RecordingStore::Hook&)> script;
  };
  const Case cases[] = {
      // The second progress write: after the first look.
      {"a progress write",
       [](Loop& t, const RecordingStore::Hook& lose) { t.repo->before<Command::RecordAllocation>(lose, 1); }},
      {"the completion",
       [](Loop& t, const RecordingStore::Hook& lose) { t.repo->before<Command::CompleteWork>(lose); }},
      {"the failure of an attempt to be tried again",
       [](Loop& t, const RecordingStore::Hook& lose) {
         t.factory->classify_text("refused", "runtime_unavailable", true);
         t.fake->fail_next(C::Inspect, runtime::WorkspaceRuntimeError::message("refused"));
         t.repo->before<Command::FailWork>(lose);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    auto id = create_workspace();
    const auto operation_id = *work(id).operation_id;
    forget();
    repo = std::make_shared<RecordingStore>(store);
    sender.emplace();
    c.script(*this, [&]() -> platform::Task<void> {
      auto db = open_database(state_dir() / "state.sqlite3");
      EXPECT_TRUE(db.exec("PRAGMA foreign_keys=OFF"));
      EXPECT_TRUE(db.exec("DELETE FROM operations WHERE id='" + operation_id.to_string() + "'"));
      co_return;
    });
    auto result = run_beside(stop_when([&] {
      return logged("work given up") || logged("reconciliation completed") || logged("reconciliation failed");
    }));
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_TRUE(logged("WARN calderix_service::reconcile: work given up workspace_id=" + id.to_string() +
                       " code=record_unreadable reason=not_retryable error=\"corrupt: work operation missing\""))
        << ::testing::PrintToString(events());
    EXPECT_FALSE(logged("reconciliation completed"));
    EXPECT_FALSE(logged("reconciliation failed"));
    EXPECT_EQ(work(id).state, WorkState::Failed);
    EXPECT_NE(workspace(id).observed_state(), Phase::Ready);
  }
}

TEST_F(Loop, AClaimHeldOverDamageYieldsToAChangeMadeMeanwhile) {
  // While the loop pauses, the Workspace is asked to stop: the held claim has
  // lost its fence, and the change's own item is the next one worked on.
  auto id = create_workspace();
  forget();
  repo->fail<Command::GetCredential>(malformed, 0, 1);
  repo->before<Command::GetCredential>(
      [this, id]() -> platform::Task<void> {
        Command stop = Command::SetWorkspaceDesired{replay_key("PUT /v1/workspaces/x/state"),
                                                    id,
                                                    Generation(),
                                                    OperationId::generate(),
                                                    now(),
                                                    false,
                                                    Desired::Stopped};
        auto call = store->execute(std::move(stop));
        auto reply = co_await std::move(call);
        EXPECT_TRUE(reply) << reply.error().message();
      },
      1, 1);
  auto result = run_beside(stop_when([&] { return completed(id); }));
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_TRUE(logged("reconciliation superseded workspace_id=" + id.to_string()));
  EXPECT_EQ(workspace(id).observed_state(), Phase::Stopped);
  EXPECT_EQ(repo->count<Command::FailWork>(), 0u) << repo->names_text();
}

TEST(StoreOutage, PausesDoubleFromTheIdleIntervalUpToFiveSecondsAndStartOverOnceTheStoreAnswers) {
  // A raised flag ends every pause at once, so only the plan is looked at.
  platform::StopSender sender;
  sender.send(true);
  StoreOutage outage("calderix_service::reconcile", "workspaces", 1s);
  outage.watch(sender.subscribe());
  std::vector<std::chrono::milliseconds> planned;
  for (int n = 0; n < 5; ++n) {
    planned.push_back(outage.next_pause());
    EXPECT_TRUE(run_task(outage.pause(disk_full)));
    EXPECT_TRUE(outage.ongoing());
  }
  EXPECT_EQ(planned, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 5s, 5s}));
  outage.answered();
  EXPECT_FALSE(outage.ongoing());
  EXPECT_EQ(outage.next_pause(), 1s);

  // A long idle interval starts at the bound; none at all still pauses.
  EXPECT_EQ(StoreOutage("calderix_service::reconcile", "workspaces", 30s).next_pause(), 5s);
  EXPECT_EQ(StoreOutage("calderix_service::reconcile", "workspaces", 0ms).next_pause(), 1ms);
}

TEST(StoreOutage, DamageIsToldAgainWhileItLastsButNeverMoreOftenThanTheInterval) {
  // A raised flag ends every pause at once; what is told goes by the
  // outage's own clock.
  platform::StopSender sender;
  sender.send(true);
  auto now = std::chrono::steady_clock::time_point{};
  StoreOutage outage("calderix_service::reconcile", "workspaces", 1s, [&now] { return now; });
  outage.watch(sender.subscribe());
  LogCapture log{"calderix_service::reconcile"};
  const auto damage_told = [&] { return log.count("work paused: the state database is damaged"); };
  const auto resumed = [&] { return log.count("work resumed"); };
  const auto refused = [&](const RepositoryError& error) { EXPECT_TRUE(run_task(outage.pause(error))); };

  refused(malformed);
  EXPECT_EQ(damage_told(), 1);
  now += damage_report_interval - 1s;
  refused(malformed);
  EXPECT_EQ(damage_told(), 1);
  now += 1s;
  refused(malformed);
  EXPECT_EQ(damage_told(), 2);
  outage.answered();
  EXPECT_EQ(resumed(), 1);

  // Met again soon after the store answered in between: neither its start
  // nor its end is told ...
  now += 1min;
  refused(RepositoryError::corrupt("column"));
  outage.answered();
  EXPECT_EQ(damage_told(), 2);
  EXPECT_EQ(resumed(), 1);
  // ... while another cause is told at once, and damage again once the
  // interval has passed.
  refused(disk_full);
  EXPECT_EQ(log.count("work paused: the state store refuses it"), 1);
  now += damage_report_interval;
  refused(malformed);
  EXPECT_EQ(damage_told(), 3);
  outage.answered();
  EXPECT_EQ(resumed(), 2);
  EXPECT_EQ(log.count("ERROR calderix_service::reconcile: work paused: the state database is damaged "
                      "loop=workspaces store_error=corrupt error=\"corrupt: database: sqlite error 11: database disk "
                      "image is malformed\""),
            3)
      << ::testing::PrintToString(log.lines());
}

TEST_F(ReconcileTest, AnOverloadedStoreSurfacesFromAPassAsBackPressure) {
  create_workspace();
  repo->fail<Command::ClaimWork>(Kind::Busy);
  auto r = reconciler();
  auto handled = run_task(r.run_once());
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().kind(), ExecutionError::Kind::Store);
  EXPECT_TRUE(handled.error().is_transient());
}

TEST_F(ReconcileTest, AnOverloadedStoreDoesNotLoseAWriteBack) {
  // The item stays running until its outcome is written and nothing else
  // can be claimed meanwhile, so the write-back waits the overload out.
  struct Case {
    std::string name;
    std::function<void(ReconcileTest&)> script;
    WorkState state;
  };
  const Case cases[] = {
      {"completion", [](ReconcileTest& t) { t.repo->fail<Command::CompleteWork>(Kind::QueueFull, 0, 2); },
       WorkState::Idle},
      {"failure",
       [](ReconcileTest& t) {
         t.fake->fail_next(C::Inspect, runtime::WorkspaceRuntimeError::message("refused"));
         t.repo->fail<Command::FailWork>(Kind::Busy);
       },
       WorkState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create_workspace();
    forget();
    c.script(*this);
    ASSERT_TRUE(run_once());
    EXPECT_EQ(work(id).state, c.state);
    EXPECT_TRUE(logged(c.state == WorkState::Idle ? "reconciliation completed" : "reconciliation failed"));
    // And the queue moves on.
    EXPECT_FALSE(run_once());
  }
}

TEST_F(ReconcileTest, AWriteBackTheStoreCannotTakeEndsThePassAndKeepsTheItemRunning) {
  auto id = create_workspace();
  repo->fail<Command::CompleteWork>(Kind::StoreUnavailable);
  auto r = reconciler();
  auto handled = run_task(r.run_once());
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().kind(), ExecutionError::Kind::Store);
  EXPECT_EQ(work(id).state, WorkState::Running);
  EXPECT_FALSE(logged("reconciliation completed"));
}

// --- refresh ----------------------------------------------------------------------------

class Refresh : public ReconcileTest {
 public:
  std::expected<void, ExecutionError> refresh() {
    auto r = reconciler();
    return run_task(r.refresh());
  }

  // Runs a command on the database opened directly.
  static void must(store::Database& db, Command command) {
    auto name = command.name();
    auto reply = db.execute(std::move(command), [] { return false; });
    ASSERT_TRUE(reply) << name << ": " << reply.error().message();
  }

  // Creates projects and Workspaces straight in the database, beyond the
  // queue capacity: each item is put in `state` as it is made (a failed
  // item is left alone by a re-arm, so no pass runs into the capacity).
  // Answers, per project, the Workspace ids in id order; the projects come
  // in id order.
  std::vector<std::pair<core::ProjectId, std::vector<core::WorkspaceId>>> seed(int projects, int workspaces,
                                                                              std::string state = "failed") {
    std::vector<std::pair<core::ProjectId, std::vector<core::WorkspaceId>>> out;
    reseed([&](store::Database& db) {
      for (int p = 0; p < projects; ++p) {
        auto project = project_command();
        out.emplace_back(project.id, std::vector<core::WorkspaceId>{});
        must(db, project);
        for (int w = 0; w < workspaces; ++w) {
          auto command = workspace_command(project.id);
          out.back().second.push_back(command.spec.id);
          must(db, std::move(command));
          ASSERT_TRUE(db.connection().exec("UPDATE work_items SET state='" + state + "' WHERE state='pending'"));
        }
        std::sort(out.back().second.begin(), out.back().second.end());
      }
    });
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<core::WorkspaceId> retried() const {
    std::vector<core::WorkspaceId> out;
    for (const auto& r : repo->sent_of<Command::RetryWork>()) out.push_back(r.workspace_id);
    return out;
  }
};

TEST_F(Refresh, WithoutProjectsListsOnce) {
  ASSERT_TRUE(refresh());
  EXPECT_EQ(repo->names_text(), "ListProjects");
  const auto lists = repo->sent_of<Command::ListProjects>();
  EXPECT_EQ(lists[0].limit, 100);
  EXPECT_FALSE(lists[0].after);
}

TEST_F(Refresh, PagesThroughWorkspacesAHundredAtATime) {
  for (int count : {99, 100, 101}) {
    SCOPED_TRACE(count);
    auto seeded = seed(1, count);
    const auto& [project, ids] = seeded[0];
    forget();
    ASSERT_TRUE(refresh());
    // Projects of earlier rounds are listed too; look at this one only.
    std::vector<Command::ListWorkspaces> pages;
    for (const auto& page : repo->sent_of<Command::ListWorkspaces>()) {
      if (page.project_id == project) pages.push_back(page);
    }
    ASSERT_EQ(pages.size(), count >= 100 ? 2u : 1u);
    EXPECT_EQ(pages[0].limit, 100);
    EXPECT_FALSE(pages[0].after);
    EXPECT_FALSE(pages[0].include_deleted);
    if (pages.size() == 2) {
      ASSERT_TRUE(pages[1].after);
      EXPECT_EQ(*pages[1].after, ids[99]);
    }
    std::vector<core::WorkspaceId> mine;
    for (auto id : retried()) {
      if (std::binary_search(ids.begin(), ids.end(), id)) mine.push_back(id);
    }
    EXPECT_EQ(mine, ids);
  }
}

TEST_F(Refresh, PagesThroughProjectsAHundredAtATime) {
  auto seeded = seed(100, 0);
  auto extra = seed(1, 1);
  forget();
  ASSERT_TRUE(refresh());
  const auto lists = repo->sent_of<Command::ListProjects>();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_FALSE(lists[0].after);
  // All 101 projects in id order; the first page ends at the 100th.
  std::vector<core::ProjectId> all;
  for (const auto& p : seeded) all.push_back(p.first);
  all.push_back(extra[0].first);
  std::sort(all.begin(), all.end());
  ASSERT_TRUE(lists[1].after);
  EXPECT_EQ(*lists[1].after, all[99]);
  const auto pages = repo->sent_of<Command::ListWorkspaces>();
  ASSERT_EQ(pages.size(), 101u);
  for (std::size_t n = 0; n < pages.size(); ++n) EXPECT_EQ(pages[n].project_id, all[n]);
  EXPECT_EQ(retried(), extra[0].second);
}

TEST_F(Refresh, LeavesDeletedWorkspacesAndProjectsAlone) {
  auto project = create_project();
  auto live = create_workspace(project);
  auto deleted = create_workspace(project);
  set_desired(deleted, Desired::Deleted);
  auto gone = create_project();
  ok<Reply::Accepted>(Command::DeleteProject{replay_key("DELETE /v1/projects/x"), gone, now()});
  forget();
  ASSERT_TRUE(refresh());
  const auto pages = repo->sent_of<Command::ListWorkspaces>();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].project_id, project);
  EXPECT_EQ(retried(), std::vector<core::WorkspaceId>{live});
}

TEST_F(Refresh, AFullQueueEndsThePassQuietlyAndTheNextStartsOver) {
  auto seeded = seed(1, 5, "idle");
  const auto& ids = seeded[0].second;
  forget();
  repo->fail<Command::RetryWork>(Kind::QueueFull, 2);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(retried(), std::vector<core::WorkspaceId>(ids.begin(), ids.begin() + 3));
  EXPECT_EQ(work(ids[3]).state, WorkState::Idle);

  forget();
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(repo->sent_of<Command::ListProjects>().at(0).after);
  EXPECT_EQ(retried(), ids);
}

TEST_F(Refresh, ListingErrorsEndThePass) {
  struct Case {
    std::string name;
    std::function<void(RecordingStore&)> script;
    ExecutionError::Kind kind;
    bool transient;
  };
  const Case cases[] = {
      {"projects overloaded", [](RecordingStore& r) { r.fail<Command::ListProjects>(Kind::QueueFull); },
       ExecutionError::Kind::Store, true},
      {"workspaces overloaded", [](RecordingStore& r) { r.fail<Command::ListWorkspaces>(Kind::Busy); },
       ExecutionError::Kind::Store, true},
      {"store gone", [](RecordingStore& r) { r.fail<Command::ListWorkspaces>(Kind::StoreUnavailable); },
       ExecutionError::Kind::Store, false},
      {"re-arm refused", [](RecordingStore& r) { r.fail<Command::RetryWork>(Kind::StoreUnavailable); },
       ExecutionError::Kind::Store, false},
      {"odd project page",
       [](RecordingStore& r) { r.rewrite<Command::ListProjects>([](Reply& x) { x = Reply::Done{}; }); },
       ExecutionError::Kind::BindingConflict, false},
      {"odd workspace page",
       [](RecordingStore& r) { r.rewrite<Command::ListWorkspaces>([](Reply& x) { x = Reply::Done{}; }); },
       ExecutionError::Kind::BindingConflict, false},
  };
  create_workspace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*repo);
    auto result = refresh();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().is_transient(), c.transient);
  }
}

TEST_F(Refresh, PassesOverARowItCannotReadAndNamesItOnce) {
  // One Workspace whose stored row no longer passes its checks must not keep
  // every other from being observed again.
  const auto project = create_project();
  auto ids = std::vector<core::WorkspaceId>{ready_workspace(project), ready_workspace(project),
                                            ready_workspace(project)};
  std::sort(ids.begin(), ids.end());
  const auto unreadable = ids[1];
  reseed([&](store::Database& db) {
    ASSERT_TRUE(db.connection().exec("DROP TRIGGER immutable_workspace_spec"));
    ASSERT_TRUE(db.connection().exec("UPDATE workspaces SET user_keys_json='[\"not a key\"]' WHERE id='" +
                                     unreadable.to_string() + "'"));
  });
  forget();
  // One reconciler, as the daemon runs one for as long as it serves.
  auto r = reconciler();
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    auto result = run_task(r.refresh());
    ASSERT_TRUE(result) << result.error().describe();
  }
  // Re-armed by the first pass; the later ones find them pending.
  EXPECT_EQ(retried(), (std::vector<core::WorkspaceId>{ids[0], ids[2], ids[0], ids[2], ids[0], ids[2]}));
  EXPECT_EQ(work(ids[0]).state, WorkState::Pending);
  EXPECT_EQ(work(ids[2]).state, WorkState::Pending);
  EXPECT_EQ(work(unreadable).state, WorkState::Idle);
  const std::string named = "WARN calderix_service::reconcile: refresh skips a row it cannot read workspace_id=" +
                            unreadable.to_string() + " error=\"corrupt: validation\"";
  EXPECT_EQ(std::ranges::count(events(), named), 1) << ::testing::PrintToString(events());
  EXPECT_FALSE(logged("work paused"));
}

TEST_F(Refresh, NamesEachRowItCannotReadOnceForAsLongAsItCannotBeRead) {
  // Two Projects whose ids no longer read at all are two rows, each named;
  // a Workspace row mended and broken again is named again.
  const auto project = create_project();
  const auto workspace = ready_workspace(project);
  const auto lost = std::vector<core::ProjectId>{create_project(), create_project()};
  const auto database = state_dir() / "state.sqlite3";
  const std::string sound_keys =
      query_text(database, "SELECT user_keys_json FROM workspaces WHERE id='" + workspace.to_string() + "'")
          .value_or("");
  ASSERT_FALSE(sound_keys.empty());
  const auto set_keys = [&](const std::string& keys) {
    reseed([&](store::Database& db) {
      ASSERT_TRUE(db.connection().exec("DROP TRIGGER IF EXISTS immutable_workspace_spec"));
      ASSERT_TRUE(db.connection().exec("UPDATE workspaces SET user_keys_json='" + keys + "' WHERE id='" +
                                       workspace.to_string() + "'"));
    });
  };
  // A strict table takes no id other than text: the rows are rewritten while
  // the table is declared without it, as a damaged page could leave them.
  reseed([&](store::Database&) {
    {
      auto db = open_database(database);
      ASSERT_TRUE(db.exec("PRAGMA writable_schema=ON"));
      ASSERT_TRUE(db.exec("UPDATE sqlite_schema SET sql=substr(sql,1,length(sql)-7) WHERE name='projects'"));
    }
    auto db = open_database(database);
    // Their creations' idempotency rows name them.
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys=OFF"));
    auto rewritten = db.exec("UPDATE projects SET id=CAST(id AS BLOB) WHERE id IN ('" + lost[0].to_string() + "','" +
                             lost[1].to_string() + "')");
    ASSERT_TRUE(rewritten) << rewritten.error().message;
    ASSERT_TRUE(db.exec("PRAGMA writable_schema=ON"));
    ASSERT_TRUE(db.exec("UPDATE sqlite_schema SET sql=sql||' STRICT' WHERE name='projects'"));
  });
  set_keys("[\"not a key\"]");
  forget();
  // One reconciler, as the daemon runs one for as long as it serves.
  auto r = reconciler();
  const auto pass = [&r] {
    auto result = run_task(r.refresh());
    ASSERT_TRUE(result) << result.error().describe();
  };
  const auto named = [this](const std::string& field) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.starts_with("WARN calderix_service::reconcile: refresh skips a row it cannot read " + field)) {
        out.push_back(e);
      }
    }
    return out;
  };
  const std::string broken_workspace = "workspace_id=" + workspace.to_string();
  pass();
  pass();
  const auto projects = named("project_id=");
  EXPECT_EQ(std::set<std::string>(projects.begin(), projects.end()).size(), 2u) << ::testing::PrintToString(events());
  EXPECT_EQ(named(broken_workspace).size(), 1u) << ::testing::PrintToString(events());

  set_keys(sound_keys);
  pass();
  set_keys("[\"not a key\"]");
  pass();
  pass();
  EXPECT_EQ(named(broken_workspace).size(), 2u) << ::testing::PrintToString(events());
  // The Projects never read in between: named once, however many passes.
  EXPECT_EQ(named("project_id=").size(), 2u) << ::testing::PrintToString(events());
  EXPECT_FALSE(logged("work paused"));
}

TEST_F(Refresh, AProjectDeletedDuringThePassIsSkipped) {
  auto first = create_project();
  auto second = create_project();
  auto a = create_workspace(first);
  auto b = create_workspace(second);
  forget();
  // Whichever project comes first vanishes between its listing and its page.
  repo->fail<Command::ListWorkspaces>(Kind::NotFound);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(repo->count<Command::ListWorkspaces>(), 2u);
  EXPECT_EQ(retried(), std::vector<core::WorkspaceId>{std::max(first, second) == first ? a : b});
}

}  // namespace
}  // namespace calderix::testing

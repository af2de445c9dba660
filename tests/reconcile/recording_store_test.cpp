// The recording store double the reconciler tests script the store with: a
// rule that answers the wrong command, or too often, would let those tests
// pass without exercising what they name.
#include "support/recording_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/async.hpp"

namespace calderix::testing {
namespace {

using service::Command;
using service::Reply;
using Kind = service::RepositoryError::Kind;

// Generates a new workspace id on each call, so the rules below have to match on the command's
// kind or name, not on its contents.
Command get_work() { return Command::GetWork{core::WorkspaceId::generate()}; }
Command list_projects() { return Command::ListProjects{}; }

// The reply's name, or "!" and the error's kind.
std::string outcome(const service::Expected<Reply>& reply) {
  // Flattens a success or an error into one string, so that a mixed run of replies compares as a
  // plain vector. The "!" keeps an error apart from a reply's name.
  if (reply) return std::string(reply->name());
  return "!" + std::to_string(static_cast<int>(reply.error().kind()));
}

// Must spell an error exactly as outcome() does, or the expected strings stop matching.
std::string failed(Kind kind) { return "!" + std::to_string(static_cast<int>(kind)); }

TEST(RecordingStore, AnswersTheCommandsItsRulesChoose) {
  struct Case {
    const char* name;
    std::function<void(RecordingStore&)> script;
    // Factories rather than ready commands: the loop makes a new command for each execute() call.
    std::vector<std::function<Command()>> commands;
    // One entry per command, in the order they are sent.
    std::vector<std::string> outcomes;
  };
  // Differs from the "Done" that an unscripted command gets, so an outcome of "Applied" can only
  // come from a rule.
  const Reply applied = Reply::Applied{true};
  const Case cases[] = {
      {"nothing scripted", [](RecordingStore&) {}, {get_work, list_projects}, {"Done", "Done"}},
      {"once by kind",
       [](RecordingStore& s) { s.fail<Command::GetWork>(Kind::Busy); },
       {get_work, list_projects, get_work},
       {failed(Kind::Busy), "Done", "Done"}},
      {"once by name",
       [](RecordingStore& s) { s.fail("ListProjects", Kind::Busy); },
       {get_work, list_projects, list_projects},
       {"Done", failed(Kind::Busy), "Done"}},
      {"the second occurrence",
       [&](RecordingStore& s) { s.answer<Command::GetWork>(applied, 1); },
       {get_work, get_work, get_work},
       {"Done", "Applied", "Done"}},
      {"always",
       [](RecordingStore& s) { s.fail("GetWork", Kind::NotFound, 0, RecordingStore::always); },
       {get_work, get_work, get_work},
       {failed(Kind::NotFound), failed(Kind::NotFound), failed(Kind::NotFound)}},
      // A used-up rule hands over to the next; a skipping one counts the
      // command and lets the next rule answer it.
      {"rules in turn",
       [](RecordingStore& s) {
         // The numbers are how many matching commands to skip and then how many to answer. With 0
         // and 2 this rule takes the first two GetWork, the Busy rule takes the third, and the
         // fourth finds no rule left and gets "Done".
         s.fail<Command::GetWork>(Kind::QueueFull, 0, 2);
         s.fail<Command::GetWork>(Kind::Busy);
       },
       {get_work, get_work, get_work, get_work},
       {failed(Kind::QueueFull), failed(Kind::QueueFull), failed(Kind::Busy), "Done"}},
      {"a skipping rule passes the command on",
       [](RecordingStore& s) {
         // Skips one: the first GetWork falls through to Busy, the second gets QueueFull from
         // here, and the third meets two used-up rules.
         s.fail<Command::GetWork>(Kind::QueueFull, 1);
         s.fail<Command::GetWork>(Kind::Busy);
       },
       {get_work, get_work, get_work},
       {failed(Kind::Busy), failed(Kind::QueueFull), "Done"}},
      {"rewritten replies",
       [&](RecordingStore& s) { s.rewrite<Command::GetWork>([&](Reply& r) { r = applied; }); },
       {list_projects, get_work, get_work},
       {"Done", "Applied", "Done"}},
      {"otherwise, the last one given",
       [](RecordingStore& s) {
         // Replaced by the next call, so QueueFull must not show up in the outcomes.
         s.otherwise(std::unexpected(service::RepositoryError(Kind::QueueFull)));
         s.otherwise(std::unexpected(service::RepositoryError(Kind::StoreUnavailable)));
         // Answers a single GetWork. The second one finds the rule used up and gets the fallback,
         // as does ListProjects, which no rule matches.
         s.answer<Command::GetWork>(Reply::Done{});
       },
       {get_work, get_work, list_projects},
       {"Done", failed(Kind::StoreUnavailable), failed(Kind::StoreUnavailable)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case, so that leftover rules and counts cannot leak into the next one.
    RecordingStore store;
    c.script(store);
    std::vector<std::string> seen;
    // Each command runs to its end before the next is made, which keeps the outcomes in sending
    // order.
    for (const auto& make : c.commands) seen.push_back(outcome(run_task(store.execute(make()))));
    EXPECT_EQ(seen, c.outcomes);
    // Commands answered with an error count as sent too.
    EXPECT_EQ(store.sent().size(), c.commands.size());
  }
}

TEST(RecordingStore, RecordsWhatItSendsOnAndWhatItAnswersItself) {
  auto inner = std::make_shared<RecordingStore>();
  RecordingStore store(inner);
  // Answers once: the first GetWork stops here, and the second goes on to the inner store.
  store.fail<Command::GetWork>(Kind::Busy);
  run_task(store.execute(get_work()));
  run_task(store.execute(list_projects()));
  run_task(store.execute(get_work()));
  EXPECT_EQ(store.names_text(), "GetWork, ListProjects, GetWork");
  EXPECT_EQ(store.count<Command::GetWork>(), 2U);
  EXPECT_EQ(inner->names(), (std::vector<std::string>{"ListProjects", "GetWork"}));
  store.clear();
  EXPECT_TRUE(store.sent().empty());
  // With no inner store the outer one answers by itself again, so the inner record stays at two
  // commands.
  store.set_inner(nullptr);
  EXPECT_EQ(outcome(run_task(store.execute(get_work()))), "Done");
  EXPECT_EQ(inner->sent().size(), 2U);
}

TEST(RecordingStore, AHookRunsOnceBeforeTheCommandIsAnswered) {
  RecordingStore store;
  std::vector<std::string> order;
  store.before<Command::GetWork>([&]() -> platform::Task<void> {
    // A size of 1 shows that the command is already recorded when its hook runs.
    order.push_back("hook saw " + std::to_string(store.sent().size()));
    co_return;
  });
  // Set to always, so both commands leave an "answered" and the single hook entry stands out as
  // running once.
  store.rewrite<Command::GetWork>([&](Reply&) { order.push_back("answered"); }, 0, RecordingStore::always);
  run_task(store.execute(get_work()));
  run_task(store.execute(get_work()));
  EXPECT_EQ(order, (std::vector<std::string>{"hook saw 1", "answered", "answered"}));
}

TEST(RecordingStore, HeldCommandsWaitUntilReleased) {
  RecordingStore store;
  store.hold();
  boost::asio::io_context io;
  // Sized up front because the coroutines keep references to the elements; growing the vector
  // later would leave them dangling.
  std::vector<std::optional<service::Expected<Reply>>> answers(2);
  for (auto& answer : answers) {
    boost::asio::co_spawn(
        io,
        [&store, &answer]() -> platform::Task<void> {
          auto running = store.execute(get_work());
          answer = co_await std::move(running);
        },
        boost::asio::detached);
  }
  while (store.sent().size() < answers.size()) io.run_one();
  // Runs whatever is ready without blocking, so a command that did not really wait would have its
  // answer before the check below.
  io.poll();
  for (const auto& answer : answers) EXPECT_FALSE(answer);
  store.release();
  io.run_for(std::chrono::seconds(30));  // a safety net: released, they end at once
  for (const auto& answer : answers) {
    // Stops the test here if an answer is still empty, since the next line dereferences it.
    ASSERT_TRUE(answer);
    EXPECT_EQ(outcome(*answer), "Done");
  }
  // Released for good: a later command is answered at once.
  EXPECT_EQ(outcome(run_task(store.execute(get_work()))), "Done");
}

}  // namespace
}  // namespace calderix::testing

/*
 * Checks which events the log lets through, how one event becomes a line of text, and that lines
 * stay whole under concurrent use. The first two tests call enabled() and format() directly. The
 * last one goes through info() and debug() into a sink installed by SinkGuard, and looks at the
 * collected lines once the threads have been joined and the guard's block has ended.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calderix::core::log {
namespace {

struct ProjectIdTagForLog {
  static constexpr std::string_view name = "X";
};

TEST(LogFilter, LetsTheDaemonAndTheServiceThroughAtInfoAndAbove) {
  struct Case {
    Level level;
    std::string_view target;
    bool shown;
  };
  // A target passes when it equals a component name or continues it with "::". A shared prefix is
  // not enough: "calderixdx" is dropped even at Error.
  const Case cases[] = {
      {Level::Info, "calderixd", true},
      {Level::Warn, "calderixd::deployment", true},
      {Level::Error, "calderix_service::reconcile", true},
      {Level::Debug, "calderixd", false},
      {Level::Trace, "calderix_service", false},
      {Level::Info, "calderix_store", false},
      {Level::Error, "calderixdx", false},  // a component boundary is "::"
      {Level::Info, "calderix_servicex::a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enabled(c.level, c.target), c.shown) << c.target;
  }
}

TEST(LogFormat, CarriesLevelSpansTargetMessageAndFieldsOnOneLine) {
  Span outer("attempt", {field("workspace_id", "w1")});
  // The inner span points to the outer one, and format() gets just the inner span yet prints the
  // outer one first.
  Span inner("phase", {field("name", "Start")}, &outer);
  EXPECT_EQ(format(Level::Warn, "calderix_service::reconcile", "reconciliation failed",
                   {field("code", "runtime_missing"), field("retryable", false), field("generation", 3)}, &inner),
            " WARN attempt{workspace_id=w1}: phase{name=Start}: calderix_service::reconcile: reconciliation failed "
            "code=runtime_missing retryable=false generation=3");
  // Values that would break the line into words or lines are quoted.
  EXPECT_EQ(format(Level::Info, "calderixd", "m", {field("reason", "two words\nand a line"), field("empty", "")},
                   nullptr),
            " INFO calderixd: m reason=\"two words\\nand a line\" empty=\"\"");
  // Optional identifiers in their debug form.
  std::optional<Identifier<ProjectIdTagForLog>> none;
  EXPECT_EQ(field("operation_id", none).value, "None");
}

TEST(LogSink, EveryEventIsOneWholeLineEvenFromManyThreads) {
  std::vector<std::string> lines;
  std::mutex mutex;
  {
    SinkGuard guard([&](std::string_view line) {
      // The sink takes its own lock, so the vector stays consistent whichever thread delivers a
      // line.
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) info("calderixd", "event", {field("thread", t), field("i", i)});
      });
    }
    for (auto& t : threads) t.join();
    // Below the Info threshold, so it must add nothing: the count stays at 8 threads times 100
    // events, 800.
    debug("calderixd", "never shown");
  }
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.back(), '\n');
    // The first newline is also the last character, so no line holds two events.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(" INFO calderixd: event thread="), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace calderix::core::log

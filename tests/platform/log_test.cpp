/*
 * Exercises three stages of logging: the filter on level and target, the rendering of an event and
 * its spans as text, and the delivery of finished lines to an installed sink. The filter and
 * format tests call enabled and format directly, while the sink tests emit through info and debug
 * under a SinkGuard and then inspect the lines its callback collected. Text from format starts
 * with the space before the level; the timestamp in front of it is seen only in lines that reached
 * a sink. The last fixture changes the time zone of the whole process to show that this timestamp
 * stays in UTC.
 */
#include "platform/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace calderix::platform::log {
namespace {

// Gives Identifier a tag for the empty optional tested below; no identifier is ever built, so this
// name appears in no expected text.
struct ProjectIdTagForLog {
  static constexpr std::string_view name = "X";
};

TEST(LogFilter, LetsTheDaemonAndTheServiceThroughAtInfoAndAbove) {
  struct Case {
    Level level;
    std::string_view target;
    bool shown;
  };
  // The rejected rows fail on one condition at a time: Debug and Trace come with accepted targets,
  // and the last three have a passing level with a wrong target. Error on "calderixdx" is
  // therefore still hidden.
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
  // The parent is linked by address, so outer is declared first and destroyed last. The line
  // prints the outermost span first, although format is given only the innermost.
  Span inner("phase", {field("name", "Start")}, &outer);
  EXPECT_EQ(format(Level::Warn, "calderix_service::reconcile", "reconciliation failed",
                   {field("code", "runtime_missing"), field("retryable", false), field("generation", 3)}, &inner),
            " WARN attempt{workspace_id=w1}: phase{name=Start}: calderix_service::reconcile: reconciliation failed "
            "code=runtime_missing retryable=false generation=3");
  // Values that would break the line into words or lines are quoted.
  EXPECT_EQ(format(Level::Info, "calderixd", "m", {field("reason", "two words\nand a line"), field("empty", "")},
                   nullptr),
            " INFO calderixd: m reason=\"two words\\nand a line\" empty=\"\"");
  // Bytes that are not UTF-8 are written as escapes, in a field of a span
  // as in the event's own; valid UTF-8 of any length stays as it is.
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"/run/\xff/docker.sock", "\"/run/\\xff/docker.sock\""},
      {"\xc3", "\"\\xc3\""},                            // cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                  // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},         // a surrogate
      {"caf\xc3\xa9\xf0\x9f\x90\x8b", "caf\xc3\xa9\xf0\x9f\x90\x8b"},
      {"a\x7f", "\"a\\u007f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Span span("s", {field("path", c.value)});
    EXPECT_EQ(format(Level::Info, "calderixd", "m", {field("path", c.value)}, &span),
              " INFO s{path=" + c.written + "}: calderixd: m path=" + c.written);
  }
  // Optional identifiers in their debug form.
  std::optional<Identifier<ProjectIdTagForLog>> none;
  EXPECT_EQ(field("operation_id", none).value, "None");
}

TEST(LogSink, EveryEventIsOneWholeLineEvenFromManyThreads) {
  std::vector<std::string> lines;
  std::mutex mutex;
  {
    // Unlocked emplace_back calls on one vector from several threads would be a data race, so the
    // callback takes its own lock.
    SinkGuard guard([&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) info("calderixd", "event", {field("thread", t), field("i", i)});
      });
    }
    for (auto& t : threads) t.join();
    // Sent while the guard is still installed, so an event that slipped past the filter would make
    // 801 lines instead of 8 * 100 = 800.
    debug("calderixd", "never shown");
  }
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.back(), '\n');
    // The first newline is also the last character, so no string holds two events run together.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(" INFO calderixd: event thread="), std::string::npos) << line;
  }
}

// Puts the process in a time zone far from UTC for one test.
class FarFromUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // The test's own rendering, from the C library's UTC conversion.
  static std::string utc_text(std::chrono::system_clock::time_point t) {
    // floor rounds down even before 1970, which keeps micros within 0 to 999999 and the fraction
    // at six digits.
    auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count();
    std::time_t plain = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts{};
    ::gmtime_r(&plain, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:06}Z", text, micros);
  }

 private:
  // Empty when TZ was not set at all, which TearDown restores with unsetenv; a TZ set to an empty
  // string is a different state and is put back as such.
  std::optional<std::string> previous_;
};

TEST_F(FarFromUtc, LineTimesAreUtc) {
  using namespace std::chrono;
  std::vector<std::string> lines;
  const auto before = system_clock::now();
  {
    SinkGuard guard([&](std::string_view line) { lines.emplace_back(line); });
    info("calderixd", "event");
  }
  const auto after = system_clock::now();
  ASSERT_EQ(lines.size(), 1u);
  const auto stamp = lines[0].substr(0, lines[0].find(' '));
  // Comparing text in place of times works only at equal, fixed width, hence this check first.
  // Tokyo is nine hours ahead of UTC, so a local stamp would exceed the upper bound.
  ASSERT_EQ(stamp.size(), std::string_view("2026-01-01T02:03:04.000005Z").size()) << stamp;
  // The text sorts like the time it names: the line's time lies between.
  EXPECT_LE(utc_text(before), stamp);
  EXPECT_GE(utc_text(after), stamp);
}

}  // namespace
}  // namespace calderix::platform::log

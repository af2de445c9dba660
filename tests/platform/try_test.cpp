// The early-return macros: an error leaves at once, with nothing after it
// run, and a value is moved into place (so move-only values work).
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/task.hpp"
#include "platform/try.hpp"
#include "support/async.hpp"

namespace calderix::testing {
namespace {

using Owned = std::unique_ptr<int>;
using Result = std::expected<int, std::string>;

std::expected<Owned, std::string> make(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return std::make_unique<int>(7);
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return {};
}

platform::Task<std::expected<Owned, std::string>> make_later(bool ok) { co_return make(ok); }

// Each form runs `steps` past the macro only when the value was there.
Result plain_forms(bool ok, int& steps) {
  CALDERIX_TRY(owned, make(ok));
  ++steps;
  CALDERIX_CHECK(check(ok));
  ++steps;
  Owned target;
  CALDERIX_ASSIGN(target, make(ok));
  ++steps;
  return *owned + *target;
}

platform::Task<Result> coroutine_forms(bool ok, int& steps) {
  CALDERIX_CO_TRY(owned, co_await make_later(ok));
  ++steps;
  CALDERIX_CO_CHECK(check(ok));
  ++steps;
  Owned target;
  CALDERIX_CO_ASSIGN(target, co_await make_later(ok));
  ++steps;
  co_return *owned + *target;
}

TEST(EarlyReturn, ErrorsLeaveAtOnceAndValuesAreMovedIntoPlace) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "values" : "errors");
    int plain_steps = 0;
    int coroutine_steps = 0;
    Result plain = plain_forms(ok, plain_steps);
    Result awaited = run_task(coroutine_forms(ok, coroutine_steps));
    if (ok) {
      EXPECT_EQ(plain, Result(14));
      EXPECT_EQ(awaited, Result(14));
      EXPECT_EQ(plain_steps, 3);
      EXPECT_EQ(coroutine_steps, 3);
    } else {
      EXPECT_EQ(plain, Result(std::unexpected(std::string("refused"))));
      EXPECT_EQ(awaited, Result(std::unexpected(std::string("refused"))));
      EXPECT_EQ(plain_steps, 0);
      EXPECT_EQ(coroutine_steps, 0);
    }
  }
}

}  // namespace
}  // namespace calderix::testing

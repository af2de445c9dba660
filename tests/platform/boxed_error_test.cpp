// The text of an error together with the chain of its causes.
#include "platform/boxed_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/layered_error.hpp"

namespace calderix::platform {
namespace {

using calderix::testing::layered;

// Texts are joined outermost first with ": " between them; a text that is empty, or that the error
// above it already contains, adds neither words nor a separator.
TEST(ChainMessage, FollowsTheCausesDownToTheLast) {
  struct Case {
    const char* name;
    BoxedError error;
    std::string expected;
  };
  // The vector copies its cases out of the braced list, so this compiles only while BoxedError is
  // copyable.
  const std::vector<Case> cases = {
      {"no cause", box_message("disk full"), "disk full"},
      {"one cause", layered("Docker operation volume delete failed", box_message("volume is in use")),
       "Docker operation volume delete failed: volume is in use"},
      {"two causes",
       layered("source checkout failed", layered("Git clone failed", box_message("fatal: repository not found"))),
       "source checkout failed: Git clone failed: fatal: repository not found"},
      {"a cause its error already shows", layered("clone failed: Git timed out", layered("Git timed out")),
       "clone failed: Git timed out"},
      {"a cause without words", layered("lost", box_message("")), "lost"},
      {"an error without words", layered("", box_message("refused")), "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole string also catches a stray separator: "lost" over an empty cause must
    // not become "lost: ", nor may "Git timed out" appear twice.
    EXPECT_EQ(chain_message(*c.error), c.expected);
  }
}

}  // namespace
}  // namespace calderix::platform

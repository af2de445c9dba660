/*
 * Tests parent_of with a table of absolute, relative and slash-heavy paths, keeping "no parent"
 * apart from an empty parent.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace calderix::platform {
namespace {

TEST(ParentOf, DropsTheLastComponentWhateverTheSlashesAfterIt) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // ".." counts as an ordinary name: "/a/.." gives "/a", not "/". Only roots yield nullopt; "a"
  // and "" yield an empty path.
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b"}, {"/a/b/c/", "/a/b"}, {"/a/b//c//", "/a/b"}, {"/a", "/"},
      {"/a/", "/"},       {"//a", "/"},        {"/", std::nullopt},  {"//", std::nullopt},
      {"/a/..", "/a"},    {"a/b", "a"},        {"a/b/", "a"},        {"a", ""},
      {"a/", ""},         {"", ""},
  };
  for (const auto& c : cases) {
    auto parent = parent_of(c.path);
    if (c.parent) {
      ASSERT_TRUE(parent.has_value()) << c.path;
      EXPECT_EQ(parent->native(), *c.parent) << c.path;
    } else {
      EXPECT_FALSE(parent.has_value()) << c.path;
    }
  }
}

}  // namespace
}  // namespace calderix::platform

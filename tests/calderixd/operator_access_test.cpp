// The operator user list and group from their two environment texts.
#include "calderixd/operator_access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "calderixd/startup.hpp"

namespace calderix::daemon {
namespace {

using Text = std::optional<std::string>;

// Builds a comma-separated run of count consecutive ids starting at first, then adds last as one
// more entry unless it is empty. For example, list_of(1000, 3, "x") gives "1000,1001,1002,x", so a
// non-empty last makes count + 1 entries.
std::string list_of(std::uint32_t first, int count, const std::string& last = "") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(first + static_cast<std::uint32_t>(i));
  if (!last.empty()) text += "," + last;
  return text;
}

TEST(OperatorAccess, AcceptsListsAndGroups) {
  struct Case {
    Text uids;
    Text gid;
    OperatorAccess expected;
  };
  // Holds 1000 to 1015, the parsed form of list_of(1000, 16). Sixteen entries must pass here,
  // while the next test expects seventeen to be refused.
  std::vector<std::uint32_t> sixteen;
  for (std::uint32_t i = 0; i < 16; ++i) sixteen.push_back(1000 + i);
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {"1000,1001", "1000", {{1000, 1001}, 1000}},
      {"+1000", "+7", {{1000}, 7}},
      {"0001,0", "0", {{1, 0}, 0}},
      {"4294967295", "4294967295", {{4294967295U}, 4294967295U}},
      {list_of(1000, 16), "5", {sixteen, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uids.value_or("(unset)"));
    auto parsed = parse_operator_access(c.uids, c.gid);
    // A fatal check, because the next line dereferences the result. The error is read only when
    // the check fails, which is when there is one.
    ASSERT_TRUE(parsed.has_value()) << report(parsed.error()).code;
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(OperatorAccess, RefusesWithTheFirstFaultsCode) {
  struct Case {
    Text uids;
    Text gid;
    std::string_view code;
  };
  // Entries are judged from left to right, by value. "1000,+1000" is a repeat because both read as
  // 1000. 4294967296 is one more than 32 bits can hold. list_of(1000, 16, "x") has seventeen
  // entries but still expects operator_uid_invalid, so the bad entry must be reported ahead of the
  // excess length.
  const std::vector<Case> cases = {
      {std::nullopt, "1000", "operator_gid_without_uids"},
      {"", "1000", "operator_uid_invalid"},
      {"+", "1000", "operator_uid_invalid"},
      {"-", "1000", "operator_uid_invalid"},
      {"-1", "1000", "operator_uid_invalid"},
      {" 1000", "1000", "operator_uid_invalid"},
      {"1000 ", "1000", "operator_uid_invalid"},
      {"++1", "1000", "operator_uid_invalid"},
      {"0x10", "1000", "operator_uid_invalid"},
      {"4294967296", "1000", "operator_uid_invalid"},
      {"99999999999999999999999", "1000", "operator_uid_invalid"},
      {"1000,", "1000", "operator_uid_invalid"},
      {",1000", "1000", "operator_uid_invalid"},
      {"1000,,1001", "1000", "operator_uid_invalid"},
      {"1000,1000", "1000", "operator_uid_list_invalid"},
      {"1000,+1000", "1000", "operator_uid_list_invalid"},
      {list_of(1000, 17), "1000", "operator_uid_list_invalid"},
      {list_of(1000, 16, "x"), "1000", "operator_uid_invalid"},
      // The first fault met decides; the group is not looked at.
      {"1000,1000,x", "bad", "operator_uid_list_invalid"},
      {"1000", std::nullopt, "operator_gid_required"},
      {"1000", "", "operator_gid_invalid"},
      {"1000", "+", "operator_gid_invalid"},
      {"1000", "-5", "operator_gid_invalid"},
      {"1000", "staff", "operator_gid_invalid"},
      {"1000", "4294967296", "operator_gid_invalid"},
      {"1000", "1000,1001", "operator_gid_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uids.value_or("(unset)") + " / " + c.gid.value_or("(unset)"));
    auto parsed = parse_operator_access(c.uids, c.gid);
    ASSERT_FALSE(parsed.has_value());
    // Compares the reported code, so a refusal for the wrong reason fails too.
    EXPECT_EQ(report(parsed.error()).code, c.code);
  }
}

}  // namespace
}  // namespace calderix::daemon

/*
 * Turns two optional configuration strings into operator IDs, or a start-up error at the first
 * rule broken. The UID list is split at commas and checked piece by piece; the group is parsed
 * only afterwards, so a bad UID is reported ahead of a bad group. Both strings absent gives an
 * empty result, while one without the other is refused.
 */
#include "calderixd/operator_access.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

#include "calderixd/startup.hpp"

namespace calderix::daemon {

namespace {

constexpr std::size_t uid_limit = 16;

std::unexpected<StartupError> refuse(std::string_view code) {
  return std::unexpected(StartupError{StartupError::Code{code}});
}

// One decimal ID: an optional leading "+", then one or more digits (leading
// zeros allowed) of a value that fits 32 bits. Nothing is trimmed: a blank
// is just another character that is not a digit.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is:
    // 4294967295 passes, 4294967296 stops here.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<OperatorAccess, StartupError> parse_operator_access(const std::optional<std::string>& uids,
                                                                  const std::optional<std::string>& gid) {
  OperatorAccess access;
  if (!uids) {
    if (gid) return refuse("operator_gid_without_uids");
    return access;
  }
  std::string_view rest = *uids;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const auto id = parse_id(piece);
    if (!id) return refuse("operator_uid_invalid");
    // Parsed numbers are compared, so "7,+007" is a duplicate. A seventeenth distinct ID is
    // refused before it is stored.
    if (std::ranges::find(access.operator_uids, *id) != access.operator_uids.end() ||
        access.operator_uids.size() == uid_limit) {
      return refuse("operator_uid_list_invalid");
    }
    access.operator_uids.push_back(*id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!gid) return refuse("operator_gid_required");
  const auto group = parse_id(*gid);
  if (!group) return refuse("operator_gid_invalid");
  access.operator_gid = *group;
  return access;
}

}  // namespace calderix::daemon

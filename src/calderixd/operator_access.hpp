// Who besides the daemon's own user and root may use the API socket, and
// which group gets group access to the runtime directory and its files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace calderix::daemon {

struct StartupError;

// `operator_uids` is non-empty exactly when `operator_gid` is present.
struct OperatorAccess {
  std::vector<std::uint32_t> operator_uids;
  std::optional<std::uint32_t> operator_gid;

  friend bool operator==(const OperatorAccess&, const OperatorAccess&) = default;
};

// Reads CALDERIX_OPERATOR_UIDS and CALDERIX_OPERATOR_GID (absent when unset
// or not valid Unicode); refuses with a fixed start-up code.
std::expected<OperatorAccess, StartupError> parse_operator_access(const std::optional<std::string>& uids,
                                                                  const std::optional<std::string>& gid);

}  // namespace calderix::daemon

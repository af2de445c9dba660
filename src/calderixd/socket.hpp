// Binding and serving the daemon's listeners: the error that binding, serving
// and the ordered stop end with.
#pragma once

#include <optional>
#include <string_view>

namespace calderix::daemon {

// The error of binding, serving and the stop: a fixed code, or a failure
// without one (the background task's error, a failed stop).
class DaemonError {
 public:
  static DaemonError code(std::string_view code) { return DaemonError(code); }
  static DaemonError execution() { return DaemonError(std::nullopt); }

  const std::optional<std::string_view>& fixed_code() const { return code_; }

 private:
  explicit DaemonError(std::optional<std::string_view> code) : code_(code) {}
  std::optional<std::string_view> code_;
};

}  // namespace calderix::daemon

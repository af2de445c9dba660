// The private state directory: which one it is, and the directory above it,
// which must exist before the store creates the state directory itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "calderixd/startup.hpp"
#include "platform/task.hpp"

namespace calderix::daemon {

// The state directory from --state-dir, else $XDG_STATE_HOME/calderix, else
// $HOME/.local/state/calderix, exactly as written: a set but relative or
// empty variable is taken as it is and refused, not skipped.
std::expected<std::filesystem::path, StartupError> choose_state_dir(
    const std::optional<std::filesystem::path>& option, const Environment& environment);

// Creates `dir` and every missing ancestor, each new directory with mode 0700
// (less the umask). Existing directories are left as they are. Blocking.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// The whole step: chooses the state directory, checks it, and creates its
// parent on the blocking pool. The result is the chosen path, unchanged.
platform::Task<std::expected<std::filesystem::path, StartupError>> resolve_state_dir(
    const std::optional<std::filesystem::path>& option, const Environment& environment);

}  // namespace calderix::daemon

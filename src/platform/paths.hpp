// Path rules shared by everything that handles the node's directories.
#pragma once

#include <filesystem>
#include <optional>

namespace calderix::platform {

// The path without its last component, compared component-wise: a trailing
// "/" is not a component, so "/a/b/" and "/a/b" both give "/a". The root
// directory has none; a relative path of one component gives the empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

}  // namespace calderix::platform

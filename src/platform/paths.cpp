/*
 * Finds a path's parent by trimming its text alone, without asking the file system.
 */
#include "platform/paths.hpp"

#include <string>

namespace calderix::platform {

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::string text = path.native();
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) {
    // An empty input has an empty parent; "/" or "//" was trimmed to nothing and has none.
    if (path.native().empty()) return std::filesystem::path();
    return std::nullopt;  // the root directory
  }
  const auto slash = text.find_last_of('/');
  if (slash == std::string::npos) return std::filesystem::path();
  text.resize(slash);
  while (!text.empty() && text.back() == '/') text.pop_back();
  // "/a" is cut to nothing, yet its parent is the root.
  if (text.empty()) return std::filesystem::path("/");
  return std::filesystem::path(text);
}

}  // namespace calderix::platform

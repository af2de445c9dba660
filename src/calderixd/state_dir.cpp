/*
 * Picks the state directory from the command line or the environment and prepares the directory
 * above it. `resolve_state_dir` drives the rest: `choose_state_dir` settles the path without
 * touching the disk, then `create_private_dirs` runs on the blocking pool for the parent alone.
 * The chosen directory itself is not created here.
 */
#include "calderixd/state_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/event_loops.hpp"
#include "platform/paths.hpp"
#include "platform/try.hpp"

namespace calderix::daemon {

namespace {

StartupError code(std::string_view text) { return StartupError{StartupError::Code{text}}; }

// Whether `path` names a directory (symbolic links followed); the error of
// looking, or ENOTDIR.
std::error_code existing_directory(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

std::expected<std::filesystem::path, StartupError> choose_state_dir(
    const std::optional<std::filesystem::path>& option, const Environment& environment) {
  std::filesystem::path chosen;
  if (option) {
    chosen = *option;
  } else if (auto xdg = environment.get("XDG_STATE_HOME")) {
    // With an empty variable this yields the relative "calderix", which the absolute check below
    // turns away; HOME is not tried.
    chosen = std::filesystem::path(*xdg) / "calderix";
  } else if (auto home = environment.get("HOME")) {
    chosen = std::filesystem::path(*home) / ".local/state/calderix";
  } else {
    return std::unexpected(code("state_directory_required"));
  }
  if (!chosen.is_absolute()) {
    StartupError relative = code("absolute_directories_required");
    std::get<StartupError::Code>(relative.value).about = platform::files::PathFault{chosen, "not absolute"};
    return std::unexpected(std::move(relative));
  }
  return chosen;
}

// Stops at the first failure and leaves the directories made so far. An empty path or "/" has no
// component, so it succeeds with nothing done. For "/a//b" the prefixes are "/a" and "/a//b".
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  // Each prefix of the path that ends with a component, from the top down.
  for (std::size_t end = 0; end < text.size();) {
    std::size_t start = end;
    while (start < text.size() && text[start] == '/') ++start;
    if (start == text.size()) break;
    end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string prefix = text.substr(0, end);

    std::error_code looked = existing_directory(prefix);
    if (!looked) continue;
    // Only a missing entry leads on to mkdir; a file in the way or a refused lookup is returned as
    // it is.
    if (looked != std::errc::no_such_file_or_directory) return looked;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved first, since the stat in `existing_directory` may overwrite errno.
    const int made = errno;
    // Made meanwhile by someone else: fine, when it is a directory.
    if (made == EEXIST && !existing_directory(prefix)) continue;
    return {made, std::generic_category()};
  }
  return {};
}

platform::Task<std::expected<std::filesystem::path, StartupError>> resolve_state_dir(
    const std::optional<std::filesystem::path>& option, const Environment& environment) {
  CALDERIX_CO_TRY(chosen, choose_state_dir(option, environment));
  auto parent = platform::parent_of(chosen);
  if (!parent) co_return std::unexpected(code("state_parent_required"));

  // The job owns a copy of the path, because `parent` is still needed for the error below.
  auto job = [dir = *parent] { return create_private_dirs(dir); };
  auto created = co_await platform::run_blocking(std::move(job));
  if (!created) co_return std::unexpected(code("state_parent_task_failed"));
  // The outer result tells whether the job finished; the inner error code is true when it holds a
  // failure.
  if (*created) co_return std::unexpected(StartupError{StartupError::StateParent{*created, std::move(*parent)}});
  co_return std::move(chosen);
}

}  // namespace calderix::daemon

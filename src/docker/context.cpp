#include "docker/context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/try.hpp"

namespace calderix::docker::context {
namespace {

namespace fs = std::filesystem;

using platform::files::last_error;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The path with every symbolic link, "." and ".." resolved; the error number
// when that cannot be done.
std::expected<fs::path, std::error_code> resolve(const fs::path& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::unexpected(last_error());
  return fs::path(resolved.get());
}

// Whether `path` is `root` or lies below it, compared by whole components
// (both canonical), so "/src/app-other" is not under "/src/app".
bool under(const fs::path& root, const fs::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)p;
  return r == root.end();
}

// A link that cannot be resolved because of what the checkout holds (a
// missing target, a loop, a file used as a directory, a name too long): the
// source is at fault and trying again cannot help. Anything else is the
// host's trouble.
bool fault_of_source(const std::error_code& code) {
  switch (code.value()) {
    case ENOENT:
    case ELOOP:
    case ENOTDIR:
    case ENAMETOOLONG: return true;
    default: return false;
  }
}

// Walks the whole checkout from its root with an explicit stack: counts
// every entry against the entry limit and the sizes of regular files against
// the budget, accepts links that stay inside the root without following
// them, and refuses everything else.
std::expected<void, DockerError> walk(const fs::path& root, std::uint64_t budget) {
  std::vector<std::string> stack{root.native()};
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const std::string directory = std::move(stack.back());
    stack.pop_back();
    // A directory found by lstat is opened without following a link, so a
    // swap for a link between the two steps cannot lead the walk outside.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(DockerError::io(last_error()));
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd));
    if (!listing) {
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(DockerError::io(error));
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (!entry) {
        if (errno != 0) return std::unexpected(DockerError::io(last_error()));
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;

      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(DockerError::io(last_error()));
      }
      if (++count > entry_limit) return std::unexpected(DockerError::context_budget());

      std::string path = directory;
      if (path.back() != '/') path += '/';
      path += name;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(path));
      } else if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // total never exceeds budget, so this cannot overflow.
        if (size > budget - total) return std::unexpected(DockerError::context_budget());
        total += size;
      } else if (S_ISLNK(st.st_mode)) {
        auto target = resolve(path);
        if (!target) {
          if (fault_of_source(target.error())) return std::unexpected(DockerError::context_budget());
          return std::unexpected(DockerError::io(target.error()));
        }
        if (!under(root, *target)) return std::unexpected(DockerError::context_budget());
      } else {
        return std::unexpected(DockerError::context_budget());
      }
    }
  }
  return {};
}

}  // namespace

std::expected<ContextPaths, DockerError> context_paths(const fs::path& checkout, const core::BuildRecipe& recipe,
                                                       std::uint64_t budget) {
  auto root = resolve(checkout);
  if (!root) return std::unexpected(DockerError::io(root.error()));
  // An absolute recipe path replaces the root in the join and must then
  // resolve under it like any other.
  auto context = resolve(*root / recipe.context);
  if (!context) return std::unexpected(DockerError::context_budget());
  auto dockerfile = resolve(*root / recipe.dockerfile);
  if (!dockerfile) return std::unexpected(DockerError::context_budget());

  if (!under(*root, *context) || !under(*root, *dockerfile)) return std::unexpected(DockerError::context_budget());
  struct stat st {};
  if (::stat(context->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(DockerError::context_budget());
  }
  if (::stat(dockerfile->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(DockerError::context_budget());
  }

  CALDERIX_CHECK(walk(*root, budget));
  return ContextPaths{std::move(*context), std::move(*dockerfile)};
}

}  // namespace calderix::docker::context

#include "support/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;

// The mark: an extended attribute, which no listing of the directory shows.
// A user attribute where the file system takes one, else (tmpfs before Linux
// 6.6, as root) a trusted one.
constexpr std::array<const char*, 2> owner_marks = {"user.calderix-owner", "trusted.calderix-owner"};

bool marked(const fs::path& directory) {
  return std::any_of(owner_marks.begin(), owner_marks.end(),
                     [&](const char* mark) { return ::lgetxattr(directory.c_str(), mark, nullptr, 0) >= 0; });
}

bool ours(const fs::path& path) { return path.filename().string().starts_with(leftover_prefix); }

std::string why(int error) { return std::strerror(error); }

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string unescape_mount_path(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Every mount of this mount namespace: its mount point and file system type.
std::vector<std::pair<fs::path, std::string>> mounts() {
  std::vector<std::pair<fs::path, std::string>> out;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target, field;
    fields >> id >> parent >> device >> root >> target;
    // Optional fields end with "-", then the file system type.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    out.emplace_back(unescape_mount_path(target), type);
  }
  return out;
}

// The directories right under `top` named as the tests name theirs; links
// are not followed.
std::vector<fs::path> ours_under(const fs::path& top) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(top, fs::directory_options::skip_permission_denied, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind;
    if (ours(it->path()) && it->symlink_status(kind).type() == fs::file_type::directory) out.push_back(it->path());
  }
  return out;
}

// A lock on a file or directory, released with the descriptor.
class Lock {
 public:
  // Taken on `path` when no live process holds it; else not held().
  Lock(const fs::path& path, int flags) : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) release();
  }
  ~Lock() { release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Whether the locked file is the one `path` names now, of the given type.
  bool names(const fs::path& path, mode_t type) const {
    struct stat locked {};
    struct stat named {};
    return held() && ::fstat(fd_, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino && (locked.st_mode & S_IFMT) == type;
  }
  // Whether the locked file belongs to the effective user: a run as root
  // takes no other user's directory, whatever its name and mark.
  bool owned_by_effective_user() const {
    struct stat locked {};
    return held() && ::fstat(fd_, &locked) == 0 && locked.st_uid == ::geteuid();
  }
  // Hands the descriptor over, still locked.
  int keep() { return std::exchange(fd_, -1); }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Removes a dead test's directory. A test may have left directories inside
// without the rights to empty them (to see a refusal): the owner gets them
// back, and the removal is tried again.
std::error_code remove_tree(const fs::path& top) {
  std::error_code error;
  fs::remove_all(top, error);
  if (!error) return error;
  std::vector<fs::path> pending = {top};
  while (!pending.empty()) {
    const auto directory = std::move(pending.back());
    pending.pop_back();
    std::error_code ignored;
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
    for (fs::directory_iterator it(directory, ignored), end; !ignored && it != end; it.increment(ignored)) {
      std::error_code kind;
      if (it->symlink_status(kind).type() == fs::file_type::directory) pending.push_back(it->path());
    }
  }
  error.clear();
  fs::remove_all(top, error);
  return error;
}

// Removes a cgroup directory and every cgroup beneath it, deepest first. A
// cgroup stays busy for a moment after its last process ended.
std::expected<void, std::string> remove_cgroup_tree(const fs::path& top) {
  if (DIR* listing = ::opendir(top.c_str())) {
    std::vector<fs::path> children;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (entry->d_type == DT_DIR && name != "." && name != "..") children.push_back(top / name);
    }
    ::closedir(listing);
    for (const auto& child : children) {
      if (auto removed = remove_cgroup_tree(child); !removed) return removed;
    }
  }
  for (int attempt = 0;; ++attempt) {
    if (::rmdir(top.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != EBUSY || attempt == 250) return std::unexpected(top.string() + ": " + why(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int mark_held(const fs::path& directory) {
  // Marked once locked: a removal never takes a directory just made.
  Lock lock(directory, O_DIRECTORY);
  if (!lock.held()) return -1;
  const int fd = lock.keep();
  if (std::none_of(owner_marks.begin(), owner_marks.end(),
                   [fd](const char* mark) { return ::fsetxattr(fd, mark, "", 0, 0) == 0; })) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<fs::path> cgroup_hierarchies() {
  std::vector<fs::path> out;
  for (const auto& [target, type] : mounts()) {
    if (type == "cgroup" || type == "cgroup2") out.push_back(target);
  }
  return out;
}

std::expected<HeldCgroup, std::string> HeldCgroup::take(std::string name, const std::vector<fs::path>& hierarchies) {
  HeldCgroup cgroup;
  cgroup.name_ = std::move(name);
  for (const auto& hierarchy : hierarchies) {
    const auto path = hierarchy / cgroup.name_;
    // A removal may hold the lock of a leftover of the same name for a
    // moment and then take the directory: tried again until it is ours.
    for (int attempt = 0;; ++attempt) {
      if (attempt == 100) return std::unexpected(path.string() + " is held by a running test");
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        // A hierarchy where no cgroup can be made here is one the daemon
        // cannot use either.
        if (errno == EROFS || errno == EACCES || errno == EPERM) break;
        return std::unexpected("cannot make " + path.string() + ": " + why(errno));
      }
      Lock lock(path, O_DIRECTORY);
      if (lock.names(path, S_IFDIR)) {
        cgroup.held_.emplace_back(path, lock.keep());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return cgroup;
}

HeldCgroup::HeldCgroup(HeldCgroup&& other) noexcept
    : name_(std::move(other.name_)), held_(std::exchange(other.held_, {})) {}

HeldCgroup::~HeldCgroup() {
  // Whatever cannot be removed now, a later run's removal takes: the lock
  // goes with the descriptor.
  for (const auto& [path, fd] : held_) {
    [[maybe_unused]] const auto removed = remove_cgroup_tree(path);
    ::close(fd);
  }
}

Leftovers remove_leftovers(const fs::path& temp, const std::vector<fs::path>& hierarchies) {
  Leftovers done;
  const auto mounted = mounts();
  for (const auto& directory : ours_under(temp)) {
    if (!marked(directory)) continue;
    const Lock lock(directory, O_DIRECTORY);
    if (!lock.names(directory, S_IFDIR) || !lock.owned_by_effective_user()) continue;
    // A mount left inside would take the removal into another file system.
    const bool holds_mounts = std::any_of(mounted.begin(), mounted.end(), [&](const auto& mount) {
      const auto& target = mount.first.native();
      return target == directory.native() || target.starts_with(directory.native() + "/");
    });
    std::error_code error;
    if (holds_mounts) {
      done.failures.push_back(directory.string() + " holds mount points; left as it is");
    } else if (error = remove_tree(directory); error) {
      done.failures.push_back(directory.string() + ": " + error.message());
    } else {
      done.removed.push_back(directory);
    }
  }
  for (const auto& hierarchy : hierarchies) {
    for (const auto& cgroup : ours_under(hierarchy)) {
      // Another user's run left what only its user may remove, even where
      // this run, as root, could.
      const Lock lock(cgroup, O_DIRECTORY);
      if (!lock.names(cgroup, S_IFDIR) || !lock.owned_by_effective_user()) continue;
      if (auto removed = remove_cgroup_tree(cgroup); removed) {
        done.removed.push_back(cgroup);
      } else {
        done.failures.push_back(removed.error());
      }
    }
  }
  return done;
}

}  // namespace calderix::testing

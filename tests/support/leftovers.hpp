// What a killed test leaves and a later run removes: the tests' temporary
// directories (temp_dir.cpp) and the cgroups the real-daemon tests give
// their dockerd as cgroup parent. Both are named "calderix-test-..." and are
// locked (flock on the directory itself) by their owner for as long as it
// runs; a lock that can be taken belongs to no live process, so that a
// removal never takes what a running test holds, whichever run or PID
// namespace it is of. A temporary directory is also marked, once locked,
// with an extended attribute: one without the mark (made by another program
// or an older run, or not locked yet) is never taken. Neither a directory
// nor a cgroup of another user is (a removal run as root leaves other
// users' runs alone).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calderix::testing {

// The start of the name of every temporary directory and cgroup of the
// tests.
inline constexpr std::string_view leftover_prefix = "calderix-test-";

// Locks and marks a temporary directory just made as this process's, for as
// long as the answered descriptor is open (-1: not held). Where the file
// system takes no extended attribute the directory stays unmarked, which
// only keeps a removal from ever taking it.
int mark_held(const std::filesystem::path& directory);

// The mount points of the cgroup file systems (v1 hierarchies and the v2
// one) of this mount namespace.
std::vector<std::filesystem::path> cgroup_hierarchies();

// One cgroup directory of the tests in each hierarchy, locked as long as the
// object lives; the destructor removes it with every cgroup made beneath it
// (a daemon's containers), once no process is left in them.
class HeldCgroup {
 public:
  // `name` starts with leftover_prefix. Fails when a live owner holds the
  // name already or a directory cannot be made.
  static std::expected<HeldCgroup, std::string> take(std::string name,
                                                     const std::vector<std::filesystem::path>& hierarchies);
  HeldCgroup(HeldCgroup&& other) noexcept;
  HeldCgroup& operator=(HeldCgroup&& other) = delete;
  HeldCgroup(const HeldCgroup&) = delete;
  HeldCgroup& operator=(const HeldCgroup&) = delete;
  ~HeldCgroup();

  // "/<name>", for dockerd's --cgroup-parent.
  std::string parent() const { return "/" + name_; }

 private:
  HeldCgroup() = default;

  std::string name_;
  std::vector<std::pair<std::filesystem::path, int>> held_;  // each directory and the descriptor locking it
};

// What a removal did: the directories it removed, and what it could not
// remove, with the reason.
struct Leftovers {
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> failures;
};

// Removes the marked temporary directories of the tests under `temp` that
// belong to the effective user and the cgroups of the tests at the top of
// each hierarchy whose lock no live process holds.
Leftovers remove_leftovers(const std::filesystem::path& temp, const std::vector<std::filesystem::path>& hierarchies);

}  // namespace calderix::testing

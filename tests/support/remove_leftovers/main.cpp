// Removes what killed test runs left (support/leftovers.hpp): the tests'
// temporary directories under the temporary directory the tests use (TMPDIR,
// else /tmp) and their cgroups, wherever no live process holds them. Run by
// CTest before the tests, and by tests/docker/host_engine.sh. Names what it
// removed; exits 1 when something it should remove cannot be.
#include <filesystem>
#include <iostream>

#include "support/leftovers.hpp"

int main() {
  namespace testing = calderix::testing;
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) {
    std::cerr << "no temporary directory: " << error.message() << "\n";
    return 1;
  }
  const auto done = testing::remove_leftovers(temp, testing::cgroup_hierarchies());
  for (const auto& path : done.removed) std::cout << "removed " << path.string() << "\n";
  for (const auto& failure : done.failures) std::cerr << "cannot remove " << failure << "\n";
  std::cout << done.removed.size() << " left by killed tests removed\n";
  return done.failures.empty() ? 0 : 1;
}

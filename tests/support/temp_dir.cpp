#include "support/temp_dir.hpp"

#include "support/leftovers.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>
#include <string>
#include <system_error>

namespace calderix::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "calderix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
  // What a killed test leaves, a later run removes (support/leftovers.hpp).
  mark_held(path_);
}

TempDir::~TempDir() {
  // A store thread that a test left to close its database on its own may
  // still remove its side files while the directory goes: remove_all then
  // stops at the entry that vanished under it, and is tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
  }
}

bool fill_file_system(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(65536, 'x');
  int error = 0;
  while (error == 0) {
    if (::write(fd, block.data(), block.size()) < 0 && errno != EINTR) error = errno;
  }
  ::close(fd);
  return error == ENOSPC;
}

}  // namespace calderix::testing

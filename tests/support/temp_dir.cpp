#include "support/temp_dir.hpp"

#include "support/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  held_ = mark_held(path_);
}

TempDir::~TempDir() {
  // Tried once: whatever the test started has ended by now (a store's
  // thread is joined when its last handle goes), so a directory that
  // cannot be removed shows something the test left running.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "the test left " << path_ << " behind: " << ec.message();
  if (held_ >= 0) ::close(held_);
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

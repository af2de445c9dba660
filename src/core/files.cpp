/*
 * Flushes files and directories to disk through one shared helper and makes random names. Failures
 * come back as error codes.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

namespace calderix::core::files {
namespace {

std::error_code sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code error;
  // errno is copied before close(), which may overwrite it.
  if (::fsync(fd) != 0) error = {errno, std::generic_category()};
  ::close(fd);
  return error;
}

}  // namespace

std::error_code sync_directory(const std::filesystem::path& dir) { return sync_path(dir, O_DIRECTORY); }

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links earlier in
// the path are still followed.
std::error_code sync_file(const std::filesystem::path& file) { return sync_path(file, O_NOFOLLOW); }

std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, seeded on first use, so calls need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(length, '\0');
  for (auto& c : out) c = alphabet[pick(engine)];
  return out;
}

}  // namespace calderix::core::files

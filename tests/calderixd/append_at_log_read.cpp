// Loaded into calderixd by the tests (LD_PRELOAD): each read of the state
// database's write-ahead log appends a byte to it afterwards, as a program
// that writes the log without any of SQLite's locks would, however fast the
// reader. The log never stays as it was read.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

namespace {

bool is_log(int fd) {
  constexpr std::string_view suffix = "/state.sqlite3-wal";
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return length >= static_cast<ssize_t>(suffix.size()) &&
         std::string_view(target.data(), static_cast<std::size_t>(length)).ends_with(suffix);
}

void append_to(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int appending = ::open(link.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (appending < 0) return;
  (void)!::write(appending, "x", 1);
  ::close(appending);
}

using Read = ssize_t (*)(int, void*, size_t, off_t);

ssize_t read_then_append(const char* name, int fd, void* buffer, size_t size, off_t offset) {
  const auto next = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, name));
  const ssize_t read = next(fd, buffer, size, offset);
  if (is_log(fd)) append_to(fd);
  return read;
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return read_then_append("pread", fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return read_then_append("pread64", fd, buffer, size, offset);
}

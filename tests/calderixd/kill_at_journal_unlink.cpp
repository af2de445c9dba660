// Loaded into calderixd by the tests (LD_PRELOAD): the process kills itself
// as it removes a rollback journal of its state database, the moment SQLite
// has written the first page of a new database file and not yet let go of
// the journal that could roll it back. What a crash there leaves is what
// the next start must recover from.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

extern "C" int unlink(const char* path) {
  constexpr const char suffix[] = "state.sqlite3-journal";
  const std::size_t length = std::strlen(path);
  if (length >= sizeof suffix - 1 && std::strcmp(path + length - (sizeof suffix - 1), suffix) == 0) {
    ::kill(::getpid(), SIGKILL);
  }
  using Unlink = int (*)(const char*);
  static const auto next = reinterpret_cast<Unlink>(::dlsym(RTLD_NEXT, "unlink"));
  return next(path);
}

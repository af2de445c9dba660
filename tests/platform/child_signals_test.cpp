// A child of a process that ignores SIGPIPE gets the default action back.
#include "platform/child_signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace calderix::platform {
namespace {

// Whether a child spawned with the attributes ends from a write into a
// closed pipe (killed by SIGPIPE) rather than running on.
bool child_dies_of_sigpipe(posix_spawnattr_t* attributes) {
  // A shell cannot undo a signal ignored on its entry, so `kill -PIPE $$`
  // acts exactly as the disposition the child started with says.
  const char* argv[] = {"/bin/sh", "-c", "kill -PIPE $$; exit 7", nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, attributes, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
}

TEST(ChildSignals, AChildGetsTheDefaultSigpipeBackWhileTheParentIgnoresIt) {
  struct sigaction previous {};
  ::sigaction(SIGPIPE, nullptr, &previous);
  ignore_sigpipe();

  // The fault: an ignored SIGPIPE is inherited through exec.
  posix_spawnattr_t plain;
  posix_spawnattr_init(&plain);
  EXPECT_FALSE(child_dies_of_sigpipe(&plain));
  posix_spawnattr_destroy(&plain);

  posix_spawnattr_t restored;
  posix_spawnattr_init(&restored);
  ASSERT_EQ(posix_spawnattr_setflags(&restored, POSIX_SPAWN_SETPGROUP), 0);
  ASSERT_EQ(restore_child_signals(restored), 0);
  short flags = 0;
  posix_spawnattr_getflags(&restored, &flags);
  EXPECT_TRUE(flags & POSIX_SPAWN_SETPGROUP) << "flags already set are kept";
  EXPECT_TRUE(child_dies_of_sigpipe(&restored));
  posix_spawnattr_destroy(&restored);

  // The parent still ignores it.
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace calderix::platform

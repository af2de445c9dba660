// A child of a process that ignores SIGPIPE gets the default action back.
#include "platform/child_signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <csignal>
#include <string>

namespace calderix::platform {
namespace {

// Whether a child spawned with the attributes ends from the signal it sends
// itself rather than running on.
bool child_dies_of(int number, posix_spawnattr_t* attributes) {
  // A shell cannot undo a signal ignored on its entry, so `kill -N $$` acts
  // exactly as the disposition and mask the child started with say.
  const std::string script = "kill -" + std::to_string(number) + " $$; exit 7";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, attributes, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == number;
}

bool child_dies_of_sigpipe(posix_spawnattr_t* attributes) { return child_dies_of(SIGPIPE, attributes); }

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

extern "C" void record_stop_signal(int) {}

// The daemon catches its stop signals and may block them in a thread; a
// child started from that thread must still end on them.
TEST(ChildSignals, AChildEndsOnStopSignalsThatTheSpawningThreadBlocks) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    struct sigaction previous {};
    struct sigaction caught {};
    caught.sa_handler = record_stop_signal;
    sigemptyset(&caught.sa_mask);
    ASSERT_EQ(::sigaction(number, &caught, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, number);
    sigset_t mask_before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

    // The fault: a blocked mask is inherited through exec.
    posix_spawnattr_t plain;
    posix_spawnattr_init(&plain);
    EXPECT_FALSE(child_dies_of(number, &plain));
    posix_spawnattr_destroy(&plain);

    posix_spawnattr_t restored;
    posix_spawnattr_init(&restored);
    ASSERT_EQ(restore_child_signals(restored), 0);
    EXPECT_TRUE(child_dies_of(number, &restored));
    posix_spawnattr_destroy(&restored);

    // The spawning thread keeps its own mask and handler.
    sigset_t mask_now;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_now), 0);
    EXPECT_EQ(sigismember(&mask_now, number), 1);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr), 0);
    ASSERT_EQ(::sigaction(number, &previous, nullptr), 0);
  }
}

}  // namespace
}  // namespace calderix::platform

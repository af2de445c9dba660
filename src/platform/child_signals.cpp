/*
 * Ignores SIGPIPE in the calling process through sigaction, while the children's signal state is
 * only recorded in spawn attributes, which changes nothing in the caller.
 */
#include "platform/child_signals.hpp"

#include <csignal>

namespace calderix::platform {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

int restore_child_signals(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  short flags = 0;
  // Read first because setflags replaces the whole set, so a flag such as POSIX_SPAWN_SETPGROUP
  // would be lost.
  if (const int e = posix_spawnattr_getflags(&attributes, &flags); e != 0) return e;
  if (const int e = posix_spawnattr_setsigdefault(&attributes, &defaults); e != 0) return e;
  if (const int e = posix_spawnattr_setsigmask(&attributes, &none); e != 0) return e;
  // Without these two flags posix_spawn ignores the signal sets stored above.
  return posix_spawnattr_setflags(&attributes,
                                  static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace calderix::platform

// Signal dispositions across the daemon's own process and its children.
//
// The daemon ignores SIGPIPE: a client that closes its connection before
// reading the answer must cost one failed write, not the process. An ignored
// signal stays ignored across exec, so every child the daemon starts (git,
// the docker CLI, ssh, ssh-keygen) must get the default action back, or a
// child writing into a closed pipe would run on instead of ending. The same
// holds for the signal mask, which exec keeps too: a child must not inherit
// whatever the spawning thread blocks.
#pragma once

#include <spawn.h>

namespace calderix::platform {

// Ignores SIGPIPE for the whole process. Call once, before any thread starts.
void ignore_sigpipe();

// Makes a child spawned with these attributes start with the default action
// for SIGPIPE and the stop signals (SIGTERM, SIGINT) and with no signal
// blocked, keeping the flags already set. 0, or the error number.
int restore_child_signals(posix_spawnattr_t& attributes);

}  // namespace calderix::platform

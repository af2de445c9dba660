// What the daemon serves with when its caller leaves a part of the serve
// options out: the Application's own routers (one per listener, each with
// its own request limit), its reconciliation as the background task, its
// store's shutdown, and the process's effective user for the peer check.
#pragma once

#include "calderixd/daemon.hpp"

namespace calderix::daemon {

// Fills every empty member of `options` from the bound daemon.
void complete_options(ServeOptions& options, const Daemon::Impl& daemon);

}  // namespace calderix::daemon

// The developer environment's guest work, driven by IncusRuntime: guest
// configuration through exec and the readiness observation (capabilities
// and access). These are the entry points the runtime calls; the guest
// scripts and probes behind them are not in this build yet, and both answer
// Unsupported until they are.
#pragma once

#include "core/json.hpp"
#include "core/task.hpp"
#include "core/workspace.hpp"
#include "incus/client.hpp"

namespace calderix::incus {

class IncusRuntime;

// One readiness observation of a Workspace's guest.
struct DevelopmentObservation {
  core::WorkspaceCapabilities capabilities;
  core::WorkspaceAccess access;
};

// Hands the guest its guest plan ("base", "path", "request", "source") and
// lets it prepare the environment. The runtime bounds it in time.
core::Task<IncusResult<void>> configure_development(const IncusRuntime& runtime, core::Workspace workspace,
                                                    core::json::Value guest_plan);

// Observes the guest once.
core::Task<IncusResult<DevelopmentObservation>> probe_development(const IncusRuntime& runtime,
                                                                  core::WorkspaceId id);

}  // namespace calderix::incus

// The developer environment's guest work, driven by IncusRuntime: guest
// configuration through exec and the readiness observation (capabilities
// and access). These are the entry points the runtime calls; the parts of
// the observation are in probe.hpp and access.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "core/workspace.hpp"
#include "incus/client.hpp"

namespace calderix::incus {

class IncusRuntime;

// One readiness observation of a Workspace's guest.
struct DevelopmentObservation {
  core::WorkspaceCapabilities capabilities;
  core::WorkspaceAccess access;
};

// The largest argument list of one guest command, counted in bytes of all
// arguments together.
inline constexpr std::size_t max_guest_command = 32768;

// How often the guest agent wait begins again, with the instance started
// anew, before the guest counts as unreachable.
inline constexpr int max_guest_restarts = 3;

// Runs a command as root in the Workspace's guest, without input, holding
// the runtime lock for the whole exchange; its exit code. The output is
// recorded by Incus and never read.
platform::Task<IncusResult<std::int64_t>> exec_guest(const IncusRuntime& runtime, std::vector<std::string> command,
                                                 core::WorkspaceId id);

// The guest configure script's verdict on its exit code: nothing for 0,
// otherwise the Bootstrap error naming what failed.
IncusResult<void> configure_outcome(std::int64_t exit_code);

// The argument list that runs the configure script with the guest plan,
// the prepare script and the location the guest's git fetches the plan's
// source from (empty without a source).
std::vector<std::string> configure_command(const platform::json::Value& guest_plan);

// Hands the guest its guest plan ("base", "path", "request", "source") once
// the agent answers and cloud-init has finished, and lets the configure
// script prepare the environment. The runtime bounds it in time.
platform::Task<IncusResult<void>> configure_development(const IncusRuntime& runtime, core::Workspace workspace,
                                                    platform::json::Value guest_plan);

// Observes the configured guest once, within the runtime's readiness limit
// (ProbeTimeout past it): its records against the instance, the capability
// probes, its address and host key, an SSH login and the account check.
// Only for a runtime with a development profile.
platform::Task<IncusResult<DevelopmentObservation>> probe_development(const IncusRuntime& runtime,
                                                                  core::WorkspaceId id);

}  // namespace calderix::incus

// The readiness observation of a configured Workspace guest, made from
// outside and trusting nothing the guest merely claims: the guest's recorded
// configuration must rebuild a Workspace whose plan is exactly the one the
// instance was created from, the developer tooling must work for the
// developer account, and an SSH login with the probe key and the pinned host
// key must succeed. `probe_development` (development.hpp) runs it; these are
// its parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "core/workspace.hpp"
#include "incus/client.hpp"
#include "incus/plan.hpp"

namespace calderix::incus {

// The guest's records as the configure script writes them. Unknown members
// are ignored, a member given twice is refused, and an array holding the
// members in this order is read as well.
struct GuestIdentity {
  std::uint32_t version = 0;
  core::WorkspaceId workspace_id;
  core::ProjectId project_id;
  bool containers = false;
  bool source_required = false;
};

struct GuestPlan {
  GuestIdentity base;
  std::string request;
  std::string path;
  platform::json::Value source;  // null when absent
};

struct GuestConfiguration {
  GuestPlan plan;
  std::optional<std::string> revision;
};

platform::json::Status read(const platform::json::Value& v, GuestIdentity& out);
platform::json::Status read(const platform::json::Value& v, GuestPlan& out);
platform::json::Status read(const platform::json::Value& v, GuestConfiguration& out);

// "/var/lib/calderix/configuration.json" read strictly: ProbeFailed
// "bootstrap completion metadata" when it does not parse as a
// configuration or has more than white space after it.
IncusResult<GuestConfiguration> read_configuration(std::string_view text);

// The CPU count of an instance's "limits.cpu": with a host CPU pool a
// comma-separated list of distinct CPU numbers, otherwise a decimal count
// ("+" allowed). None for anything else.
std::optional<std::uint16_t> cpu_count(std::string_view text, bool host_cpu_pool);

// The Workspace the guest's records and the instance say was configured,
// checked against each other and against the requested id; ProbeFailed
// naming the first record that disagrees. It carries no source: the plan
// does not depend on one.
IncusResult<core::Workspace> configured_workspace(const core::WorkspaceId& requested, const Instance& instance,
                                                  const GuestConfiguration& configuration, bool host_cpu_pool);

// One capability probe of the developer probe script.
struct CapabilityProbe {
  std::string_view phase;  // the script's argument
  std::string_view label;  // the capability named when it fails
};

// The probes in the order run; "docker" only with containers.
std::vector<CapabilityProbe> capability_probes(bool containers);

// The probe plan handed to the developer probe script: path, revision,
// source_required.
std::string probe_plan(const GuestConfiguration& configuration);

// The guest commands of the probes: a capability probe as the developer, and
// the account and SSH policy check as root.
std::vector<std::string> capability_command(std::string_view phase, const std::string& plan);
std::vector<std::string> account_command();

// Every probe passed, so the capabilities follow from the identity record.
core::WorkspaceCapabilities observed_capabilities(const GuestIdentity& identity);

}  // namespace calderix::incus

// A Workspace's Incus instance decided without talking to Incus: its name and
// path, the instance as Incus reports it, and the two checks every operation
// applies to an instance it finds: ownership (is it this Workspace's?) and
// plan verification (was it made from this Workspace's request?). The plan
// itself is built by IncusRuntime (runtime.hpp), which holds what it
// depends on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "platform/json.hpp"
#include "incus/client.hpp"

namespace calderix::incus {

// "calderix-" and the id, 45 characters.
std::string instance_name(const core::WorkspaceId& id);
// "/1.0/instances/" and the instance name.
std::string instance_path(const core::WorkspaceId& id);

// An instance as read back from Incus; unknown members are ignored.
struct Instance {
  std::string name;
  std::string type;
  std::map<std::string, std::string> config;
  std::map<std::string, std::map<std::string, std::string>> devices;
  std::optional<std::vector<std::string>> profiles;
  bool ephemeral = false;
  std::uint16_t status_code = 0;
};

platform::json::Status read(const platform::json::Value& v, Instance& out);

// The instance's name, type, ephemeral flag, profiles and ownership keys say
// it is the Workspace's; OwnershipConflict otherwise.
IncusResult<void> verify_owner(const Instance& instance, const core::WorkspaceId& id);

// Ownership, then every planned configuration value present and equal
// (Incus's own extra keys allowed) and the devices exactly equal:
// RequestConflict otherwise.
IncusResult<void> verify_plan(const Instance& instance, const core::WorkspaceId& id, const platform::json::Value& plan);

// The digest of a plan: SHA-256 of its compact, key-sorted JSON text.
IncusResult<std::string> plan_digest(const platform::json::Value& plan);

}  // namespace calderix::incus

// The Docker objects the node keeps for Projects, shared by the Deployment
// and managed-Service runtimes: their names, the settings a missing Project
// network or managed volume is created with, and the checks that decide
// whether an object found under such a name is the node's own. The checks
// only answer yes or no: each runtime reports a mismatch with its own text.
// Nothing here talks to Docker.
#pragma once

#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace calderix::docker {

// Label keys of the node's objects; identifiers in labels are hyphenated.
namespace label {
inline constexpr std::string_view node = "io.calderix.node-id";
inline constexpr std::string_view project = "io.calderix.project-id";
inline constexpr std::string_view role = "io.calderix.role";
inline constexpr std::string_view volume = "io.calderix.volume-id";
inline constexpr std::string_view request = "io.calderix.request-sha256";
}  // namespace label

// Names carry identifiers in their 32-digit simple form.
std::string network_name(const core::ProjectId& project);                               // "calderix-p…"
std::string volume_name(const core::ProjectId& project, const core::VolumeId& volume);  // "calderix-v…-…"
std::string deployment_container_name(const core::DeploymentId& deployment);            // "calderix-d…"
std::string service_container_name(const core::ServiceId& service);                     // "calderix-s…"

// The create bodies, exactly the fields the node sets.
platform::json::Value network_create_body(const platform::Uuid& node, const core::ProjectId& project);
platform::json::Value volume_create_body(const platform::Uuid& node, const core::ProjectId& project,
                                     const core::VolumeId& volume);

// Whether an inspected network is the node's Project network for `project`.
bool network_matches(const platform::json::Value& network, const platform::Uuid& node, const core::ProjectId& project);
// Whether a volume (its Name, Driver, Options and Labels, each possibly
// null) is the node's managed volume (project, volume).
bool volume_matches(const platform::json::Value& name, const platform::json::Value& driver, const platform::json::Value& options,
                    const platform::json::Value& labels, const platform::Uuid& node, const core::ProjectId& project,
                    const core::VolumeId& volume);

// Reading inspect answers: the member `key` of an object (the first, should
// the Engine repeat one), or null when `value` is not an object or has none.
const platform::json::Value* member(const platform::json::Value& value, std::string_view key);
// Follows a path of members ("HostConfig", "Memory").
const platform::json::Value* member(const platform::json::Value& value, std::initializer_list<std::string_view> path);
// Whether labels (an object of strings) hold `key` with exactly `expected`.
bool has_label(const platform::json::Value* labels, std::string_view key, std::string_view expected);

}  // namespace calderix::docker

// The Deployment runtime's checks that need no Engine: the fingerprint of a
// request, and the reading of what the Engine answers about a container.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment_config.hpp"
#include "platform/json.hpp"
#include "docker/error.hpp"
#include "runtime/deployment.hpp"

namespace calderix::docker {

// The fingerprint of a request that its container carries as a label: the
// SHA-256 (64 lower-case hex digits) of the compact JSON array [deployment
// ID, Project ID, config, artifact, [[name, value], ...]]. InvalidOutput
// "runtime digest" when a text of the request is not UTF-8.
std::expected<std::string, DockerError> request_digest(const runtime::DeploymentRequest& request);

// Whether a container's HostConfig.Mounts (null or absent: none) are exactly
// the request's managed volumes.
bool mounts_match(const platform::json::Value* mounts, const std::vector<core::DeploymentVolume>& volumes,
                  const runtime::DeploymentRequest& request);

// What an inspected container says of its state and start identity.
std::expected<runtime::DeploymentObservation, DockerError> observation(const platform::json::Value& container);

// Readers of the members of an inspect answer, each given as found: null
// when the member is missing.
namespace answer {

bool is_text(const platform::json::Value* value, std::string_view expected);
bool is_integer(const platform::json::Value* value, std::int64_t expected);
bool is_bool(const platform::json::Value* value, bool expected);
// Missing, null, [] or {}.
bool absent_or_empty(const platform::json::Value* value);
// Neither missing nor null.
bool present(const platform::json::Value* value);
// An array that holds the text `entry`.
bool contains_text(const platform::json::Value* list, std::string_view entry);

}  // namespace answer

}  // namespace calderix::docker

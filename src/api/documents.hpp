// Reading the bodies of the API's requests: strictly, in reading order, so
// that the first failure met in the text decides whether the body is not
// JSON at all (a syntax failure) or JSON of the wrong shape (a data failure).
#pragma once

#include <string_view>

#include "api/requests.hpp"
#include "platform/json.hpp"

namespace calderix::api {

// The document of type T read from a whole body. Defined for ProjectCreate,
// WorkspaceCreate, DeploymentCreate, ManagedServiceCreate, DesiredState,
// DeploymentDesired, ManagedServiceDesired, DeviceKeyRegister and Retry.
template <class T>
json::Result<T> decode(std::string_view text);

template <>
json::Result<ProjectCreate> decode<ProjectCreate>(std::string_view text);
template <>
json::Result<WorkspaceCreate> decode<WorkspaceCreate>(std::string_view text);
template <>
json::Result<DeploymentCreate> decode<DeploymentCreate>(std::string_view text);
template <>
json::Result<ManagedServiceCreate> decode<ManagedServiceCreate>(std::string_view text);
template <>
json::Result<DesiredState> decode<DesiredState>(std::string_view text);
template <>
json::Result<DeploymentDesired> decode<DeploymentDesired>(std::string_view text);
template <>
json::Result<ManagedServiceDesired> decode<ManagedServiceDesired>(std::string_view text);
template <>
json::Result<DeviceKeyRegister> decode<DeviceKeyRegister>(std::string_view text);
template <>
json::Result<Retry> decode<Retry>(std::string_view text);

}  // namespace calderix::api

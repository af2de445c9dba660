#include "api/documents.hpp"

namespace calderix::api {

namespace {

template <class T>
json::Result<T> not_read(std::string_view) {
  return std::unexpected(json::Error{json::ErrorKind::Syntax, "not read yet"});
}

}  // namespace

template <>
json::Result<ProjectCreate> decode<ProjectCreate>(std::string_view text) { return not_read<ProjectCreate>(text); }
template <>
json::Result<WorkspaceCreate> decode<WorkspaceCreate>(std::string_view text) { return not_read<WorkspaceCreate>(text); }
template <>
json::Result<DeploymentCreate> decode<DeploymentCreate>(std::string_view text) { return not_read<DeploymentCreate>(text); }
template <>
json::Result<ManagedServiceCreate> decode<ManagedServiceCreate>(std::string_view text) { return not_read<ManagedServiceCreate>(text); }
template <>
json::Result<DesiredState> decode<DesiredState>(std::string_view text) { return not_read<DesiredState>(text); }
template <>
json::Result<DeploymentDesired> decode<DeploymentDesired>(std::string_view text) { return not_read<DeploymentDesired>(text); }
template <>
json::Result<ManagedServiceDesired> decode<ManagedServiceDesired>(std::string_view text) { return not_read<ManagedServiceDesired>(text); }
template <>
json::Result<DeviceKeyRegister> decode<DeviceKeyRegister>(std::string_view text) { return not_read<DeviceKeyRegister>(text); }
template <>
json::Result<Retry> decode<Retry>(std::string_view text) { return not_read<Retry>(text); }

}  // namespace calderix::api

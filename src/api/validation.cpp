#include "api/validation.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/managed_service.hpp"
#include "platform/try.hpp"
#include "service/validation.hpp"

namespace calderix::api {

namespace {

using service::RepositoryError;

std::unexpected<RepositoryError> invalid(std::string_view label) {
  return std::unexpected(RepositoryError::invalid_request(label));
}

}  // namespace

service::Status validate(const ProjectCreate& request) {
  CALDERIX_CHECK(service::valid_name(request.name));
  std::optional<core::ProjectSource> source;
  if (request.source) source = source_to_domain(*request.source);
  return service::valid_source(source);
}

service::Status normalize(WorkspaceCreate& request) {
  CALDERIX_CHECK(service::valid_name(request.name));
  const core::WorkspaceResources& resources = request.resources;
  // The store keeps the sizes as signed 64-bit numbers.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!resources.validate() || resources.memory_mb > largest || resources.disk_gb > largest) {
    return invalid("resources");
  }
  if (request.user_ssh_keys.empty()) return {};
  CALDERIX_TRY(keys, service::canonical_keys(request.user_ssh_keys));
  request.user_ssh_keys = std::move(keys);
  return {};
}

service::Status validate(const DeploymentCreate& request) {
  // The configuration is checked under the request's name, whatever name
  // the sent configuration holds. Its check looks at the name first, by
  // the same rule a Deployment name follows, so a name fault found there
  // is the request's name fault.
  core::DeploymentConfig config = request.config;
  config.name = request.name;
  const auto checked = config.validate();
  if (!checked && checked.error() == "name") return invalid("deployment name");
  if (!request.recipe.validate()) return invalid("build recipe");
  if (!checked || !config.resources.validate_new()) return invalid("deployment config");
  return {};
}

service::Status validate(const ManagedServiceCreate& request) {
  // The data volume is made when the Service is created; any identifier
  // stands in for it here.
  const core::ManagedServiceConfig config{request.name, request.kind, request.major_version, request.resources,
                                          core::VolumeId::generate()};
  if (!config.validate() || !config.resources.validate_new()) return invalid("managed service config");
  return {};
}

namespace {

// The domain and wire references list their kinds in the same order.
static_assert(static_cast<int>(Reference::Kind::DefaultBranch) ==
              static_cast<int>(core::GitReference::Kind::DefaultBranch));
static_assert(static_cast<int>(Reference::Kind::Branch) == static_cast<int>(core::GitReference::Kind::Branch));
static_assert(static_cast<int>(Reference::Kind::Tag) == static_cast<int>(core::GitReference::Kind::Tag));
static_assert(static_cast<int>(Reference::Kind::Commit) == static_cast<int>(core::GitReference::Kind::Commit));

}  // namespace

Source source_from_domain(const core::ProjectSource& source) {
  const core::GitReference& reference = source.git.reference;
  Source out;
  out.repository_url = source.git.repository_url;
  out.reference.kind = static_cast<Reference::Kind>(reference.kind);
  if (reference.kind != core::GitReference::Kind::DefaultBranch) out.reference.value = reference.value;
  return out;
}

core::ProjectSource source_to_domain(const Source& source) {
  core::ProjectSource out;
  out.git.repository_url = source.repository_url;
  out.git.reference.kind = static_cast<core::GitReference::Kind>(source.reference.kind);
  if (source.reference.kind != Reference::Kind::DefaultBranch) out.git.reference.value = source.reference.value;
  out.git.provider = core::GitProvider{core::GitProvider::Kind::Generic, {}};
  return out;
}

}  // namespace calderix::api

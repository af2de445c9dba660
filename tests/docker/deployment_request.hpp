// One Deployment request shared by the Deployment runtime tests: two managed
// volumes (one read-only), two service bindings, and texts that JSON has to
// escape or that are not ASCII, so that every digest and body shows how they
// are written.
#pragma once

#include <string>

#include "core/artifact.hpp"
#include "core/deployment_config.hpp"
#include "core/ids.hpp"
#include "runtime/deployment.hpp"

namespace calderix::docker::test {

inline const std::string node_text = "0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa";
inline const std::string project_text = "11111111-2222-4333-8444-555555555555";
inline const std::string deployment_text = "d0000000-0000-4000-8000-000000000001";
inline const std::string build_text = "b0000000-0000-4000-8000-000000000002";
inline const std::string data_volume_text = "a0000000-0000-4000-8000-000000000003";
inline const std::string cache_volume_text = "a0000000-0000-4000-8000-000000000004";
inline const std::string database_service_text = "50000000-0000-4000-8000-000000000005";
inline const std::string cache_service_text = "50000000-0000-4000-8000-000000000006";
inline const std::string revision_text = "0123456789abcdef0123456789abcdef01234567";
inline const std::string digest_text = "sha256:" + std::string(64, 'e');

// Quotation marks, a reverse solidus and characters beyond ASCII.
inline const std::string config_name = "web \"api\" \\ caf\u00e9 \u2713";
inline const std::string database_url = "postgres://app:\"p\\w\"@db/\u00fcn\u00ef";
inline const std::string cache_url = "redis://cache:6379/0";

// Names as the Engine sees them.
inline const std::string container_name = "calderix-dd0000000000040008000000000000001";
inline const std::string network = "calderix-p11111111222243338444555555555555";
inline const std::string data_volume = "calderix-v11111111222243338444555555555555-a0000000000040008000000000000003";
inline const std::string cache_volume = "calderix-v11111111222243338444555555555555-a0000000000040008000000000000004";

template <class Id>
Id id(const std::string& text) {
  return *Id::parse(text);
}

inline runtime::RuntimeEnvironmentVariable variable(std::string name, std::string value) {
  return *runtime::RuntimeEnvironmentVariable::create(std::move(name), std::move(value));
}

// The request with `volumes` of its two volumes (data first, then cache).
inline runtime::DeploymentRequest request(std::size_t volumes = 2) {
  core::DeploymentConfig config;
  config.name = config_name;
  config.resources = core::DeploymentResources{1500, 512};
  if (volumes > 0) config.volumes.push_back({id<core::VolumeId>(data_volume_text), "/data", false});
  if (volumes > 1) config.volumes.push_back({id<core::VolumeId>(cache_volume_text), "/cache", true});
  config.services = {{id<core::ServiceId>(database_service_text), "DATABASE_URL"},
                     {id<core::ServiceId>(cache_service_text), "CACHE_URL"}};
  core::BuildArtifact artifact{id<core::BuildId>(build_text), id<core::DeploymentId>(deployment_text),
                               id<core::ProjectId>(project_text), *core::GitRevision::create(revision_text),
                               *core::ArtifactDigest::create(digest_text)};
  return runtime::DeploymentRequest{id<core::DeploymentId>(deployment_text),
                                    id<core::ProjectId>(project_text),
                                    std::move(config),
                                    std::move(artifact),
                                    {variable("DATABASE_URL", database_url), variable("CACHE_URL", cache_url)}};
}

}  // namespace calderix::docker::test

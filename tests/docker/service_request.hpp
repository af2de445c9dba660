// The managed-Service request the Docker tests build on: fixed identities,
// a small Service of either kind, and a password of 40 "a" unless given.
#pragma once

#include <string>

#include "platform/uuid.hpp"
#include "runtime/managed_service.hpp"

namespace calderix::docker::service_fixture {

inline const platform::Uuid node = *platform::Uuid::parse("0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa");
inline const std::string default_password(40, 'a');

inline runtime::ManagedServiceRequest make_request(core::ManagedServiceKind kind,
                                                   const std::string& password = default_password) {
  runtime::ManagedServiceRequest r{};
  r.service_id = *core::ServiceId::parse("5f0c6a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b");
  r.project_id = *core::ProjectId::parse("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d");
  r.config.name = "orders";
  r.config.kind = kind;
  r.config.major_version = core::required_major_version(kind);
  r.config.resources = {500, 256};
  r.config.data_volume = *core::VolumeId::parse("9e8d7c6b-5a4f-4e3d-9c2b-1a0f9e8d7c6b");
  if (kind == core::ManagedServiceKind::Postgres) {
    r.database = "appdb";
    r.username = "app";
  } else {
    r.username = "default";
  }
  r.password = *runtime::ServiceSecret::create(password);
  return r;
}

}  // namespace calderix::docker::service_fixture

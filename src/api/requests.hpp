// The bodies of the API's mutating requests, as far as their idempotency
// digests depend on how they are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/artifact.hpp"
#include "core/deployment.hpp"
#include "core/deployment_config.hpp"
#include "platform/json.hpp"
#include "core/managed_service.hpp"
#include "core/workspace.hpp"

namespace calderix::api {

namespace json = platform::json;

// A Workspace desired-state change.
struct DesiredState {
  core::WorkspaceDesiredState desired_state = core::WorkspaceDesiredState::Running;
};

struct Reference {
  enum class Kind : std::uint8_t { DefaultBranch, Branch, Tag, Commit };
  Kind kind = Kind::DefaultBranch;
  std::string value;  // the branch or tag name or the commit as given; unused for DefaultBranch
};

// The Git source of a Project creation; "kind" is always "git".
struct Source {
  std::string repository_url;
  Reference reference;
};

struct ProjectCreate {
  std::string name;
  std::optional<Source> source;
};

struct WorkspaceCreate {
  std::string name;
  core::WorkspaceResources resources;
  bool containers_enabled = false;
  std::vector<std::string> user_ssh_keys;
};

struct DeploymentCreate {
  std::string name;
  // Read by the revision rule, so upper-case digits are kept in lower case:
  // two bodies that differ only in the case of the revision are the same
  // request and get the same digest.
  core::GitRevision revision;
  core::BuildRecipe recipe;
  core::DeploymentConfig config;
};

struct DeploymentDesired {
  core::DeploymentDesiredState desired_state = core::DeploymentDesiredState::Running;
};

struct ManagedServiceCreate {
  std::string name;
  core::ManagedServiceKind kind = core::ManagedServiceKind::Postgres;
  std::uint16_t major_version = 0;
  core::DeploymentResources resources;
};

struct ManagedServiceDesired {
  core::ManagedServiceDesiredState desired_state = core::ManagedServiceDesiredState::Running;
};

// The body of the retry, restart and delete routes: the empty object.
struct Retry {};

// A device key's registration; the device id comes from the path.
struct DeviceKeyRegister {
  std::string name;
  std::string public_key;
};

void write_json(json::Writer& w, const DesiredState& r);
void write_json(json::Writer& w, const Reference& r);
void write_json(json::Writer& w, const Source& s);
void write_json(json::Writer& w, const ProjectCreate& r);
void write_json(json::Writer& w, const WorkspaceCreate& r);
void write_json(json::Writer& w, const DeploymentCreate& r);
void write_json(json::Writer& w, const DeploymentDesired& r);
void write_json(json::Writer& w, const ManagedServiceCreate& r);
void write_json(json::Writer& w, const ManagedServiceDesired& r);
void write_json(json::Writer& w, const Retry& r);

}  // namespace calderix::api

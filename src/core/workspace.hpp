// The Workspace entity: the rule book for every change of a Workspace's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "platform/json.hpp"
#include "core/workspace_state.hpp"

namespace calderix::core {

using UtcTime = std::chrono::system_clock::time_point;

// The enumerators and the names array at the end of this header are tied by position, so adding,
// moving or removing a value here means the same change there.
enum class WorkspaceDesiredState : std::uint8_t { Running, Stopped, Deleted };

// The defaults are all zero, which validate refuses, so a value built without filling in all three
// fields does not pass as a real request.
struct WorkspaceResources {
  std::uint16_t cpu_cores = 0;
  std::uint64_t memory_mb = 0;
  std::uint64_t disk_gb = 0;

  // All three must be non-zero; the first zero field is named.
  std::expected<void, CalderixError> validate() const;

  friend bool operator==(const WorkspaceResources&, const WorkspaceResources&) = default;
};

struct SshAccess {
  std::string user;
  std::uint16_t port = 0;
  // No fingerprint and an empty one are different values: the defaulted comparison treats
  // std::nullopt and "" as unequal.
  std::optional<std::string> host_key_fingerprint;

  friend bool operator==(const SshAccess&, const SshAccess&) = default;
};

struct WorkspaceAccess {
  std::string hostname;
  SshAccess ssh;
  std::optional<std::string> vscode_remote_uri;

  friend bool operator==(const WorkspaceAccess&, const WorkspaceAccess&) = default;
};

// Each flag starts false, so a new value claims nothing until somebody sets it. The defaulted
// comparison takes in a flag added later without further change.
struct WorkspaceCapabilities {
  bool persistent_filesystem_ready = false;
  bool source_ready = false;
  bool ssh_ready = false;
  bool vscode_remote_ready = false;
  bool git_ready = false;
  bool docker_ready = false;
  bool development_tools_ready = false;
  bool agent_tools_ready = false;

  friend bool operator==(const WorkspaceCapabilities&, const WorkspaceCapabilities&) = default;
};

// The default constructor is private, so outside code starts from create or from a copy of an
// existing Workspace. The members that can refuse a change return std::expected, and their result
// has to be looked at before the change is relied on.
class Workspace {
 public:
  // A new Workspace in state Created, desired Running. The name must not be
  // blank; it is kept exactly as given.
  static std::expected<Workspace, CalderixError> create(ProjectId project_id, std::string name,
                                                        WorkspaceResources resources);

  // The accessors that return references point into the entity: they stay valid only while it
  // lives, and they show later changes rather than a snapshot.
  const WorkspaceId& id() const { return id_; }
  const ProjectId& project_id() const { return project_id_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& image() const { return image_; }
  const WorkspaceResources& resources() const { return resources_; }
  bool containers_enabled() const { return containers_enabled_; }
  bool source_required() const { return source_required_; }
  WorkspaceDesiredState desired_state() const { return desired_state_; }
  const WorkspaceState& state() const { return state_; }
  const std::optional<WorkspaceAccess>& access() const { return access_; }
  const WorkspaceCapabilities& capabilities() const { return capabilities_; }
  UtcTime created_at() const { return created_at_; }
  UtcTime updated_at() const { return updated_at_; }

  // Callers that rebuild the entity from a stored WorkspaceSpec give it the
  // stored identity and the WorkspaceSpec's two readiness flags.
  void set_id(WorkspaceId id) { id_ = id; }
  // A plain assignment like set_id and set_source_required: it cannot fail and leaves updated_at_
  // as it was.
  void set_containers_enabled(bool enabled) { containers_enabled_ = enabled; }
  void set_source_required(bool required) { source_required_ = required; }

  std::expected<void, CalderixError> request_state(WorkspaceDesiredState desired);
  // Being const, this answers whether a step is allowed without taking it; transition_to is the
  // member that may change the entity.
  std::expected<void, CalderixError> check_transition(const WorkspaceState& target) const;
  std::expected<void, CalderixError> transition_to(WorkspaceState target);
  // Access is optional here but required by mark_ready, so readiness can also be asked about while
  // no access details exist yet.
  std::expected<void, CalderixError> check_readiness(const std::optional<WorkspaceAccess>& access,
                                                     const WorkspaceCapabilities& capabilities) const;
  std::expected<void, CalderixError> mark_ready(WorkspaceAccess access,
                                                WorkspaceCapabilities capabilities);

 private:
  Workspace() = default;

  WorkspaceId id_;
  ProjectId project_id_;
  std::string name_;
  std::optional<std::string> image_;
  WorkspaceResources resources_;
  bool containers_enabled_ = false;
  bool source_required_ = false;
  WorkspaceDesiredState desired_state_ = WorkspaceDesiredState::Running;
  // WorkspaceState has no default constructor, so this initializer is what keeps the defaulted
  // Workspace constructor usable.
  WorkspaceState state_{WorkspaceState::Kind::Created};
  std::optional<WorkspaceAccess> access_;
  WorkspaceCapabilities capabilities_;
  // A default time_point is the clock's epoch, so both times read as 1970 until they are assigned.
  UtcTime created_at_;
  UtcTime updated_at_;
};

// Whether the state machine lists `to` as a step from `from` (besides staying
// and failing).
bool workspace_step_allowed(WorkspaceState::Kind from, WorkspaceState::Kind to);

void write_json(platform::json::Writer& w, const WorkspaceResources& r);
// Unqualified calls from other namespaces find these overloads through their argument types, which
// works because the structs live in this namespace too.
platform::json::Status read(const platform::json::Value& v, WorkspaceResources& out);
void write_json(platform::json::Writer& w, const SshAccess& a);
platform::json::Status read(const platform::json::Value& v, SshAccess& out);
void write_json(platform::json::Writer& w, const WorkspaceAccess& a);
platform::json::Status read(const platform::json::Value& v, WorkspaceAccess& out);
void write_json(platform::json::Writer& w, const WorkspaceCapabilities& c);
platform::json::Status read(const platform::json::Value& v, WorkspaceCapabilities& out);

}  // namespace calderix::core

// The specialization has to be visible before code uses EnumNames for this enum, so it stays in
// the header that declares the enum.
template <>
struct calderix::platform::json::EnumNames<calderix::core::WorkspaceDesiredState> {
  // Running is 0, Stopped 1 and Deleted 2, matching the positions here. The size is written out,
  // so a fourth enumerator would not by itself cause a compile error on this line.
  static constexpr std::array<std::string_view, 3> names{"Running", "Stopped", "Deleted"};
};

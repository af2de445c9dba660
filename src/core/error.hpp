// CalderixError: the error of the entity rules (names, resources, transitions,
// readiness, deletion intent, Git source location).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/workspace_state.hpp"

namespace calderix::core {

class CalderixError {
 public:
  enum class Kind : std::uint8_t {
    InvalidProjectName,
    InvalidRepositoryUrl,
    InvalidWorkspaceName,
    InvalidWorkspaceResources,
    WorkspaceNotReady,
    InvalidWorkspaceTransition,
    WorkspaceDeleted,
    Runtime,
  };

  static CalderixError invalid_project_name(std::string text);
  static CalderixError invalid_repository_url(std::string text);
  static CalderixError invalid_workspace_name(std::string name);
  static CalderixError invalid_workspace_resources(std::string_view field);
  static CalderixError workspace_not_ready(std::string reason);
  static CalderixError invalid_workspace_transition(WorkspaceState from, WorkspaceState to);
  static CalderixError workspace_deleted(WorkspaceId id);
  static CalderixError runtime(std::string text);

  Kind kind() const { return kind_; }
  // The carried text: the name, the reason, the URL text or the field label.
  const std::string& text() const { return text_; }
  const WorkspaceState& from() const { return from_; }
  const WorkspaceState& to() const { return to_; }
  const WorkspaceId& workspace_id() const { return id_; }

  // The display text, e.g. "invalid workspace transition: Ready -> Configuring".
  std::string message() const;

  friend bool operator==(const CalderixError&, const CalderixError&) = default;

 private:
  explicit CalderixError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  WorkspaceState from_{WorkspaceState::Kind::Created};
  WorkspaceState to_{WorkspaceState::Kind::Created};
  WorkspaceId id_;
};

}  // namespace calderix::core

/*
 * Builds the errors of the entity rules and turns them into display text. Each factory sets the
 * kind and fills just the fields that kind uses, and message() later picks its wording and fields
 * by the same kind. Transition errors carry two whole states, which message() prints through
 * WorkspaceState::diagnostic().
 */
#include "core/error.hpp"

#include <array>

namespace calderix::core {

std::string_view kind_name(WorkspaceState::Kind kind) {
  // Indexed by the numeric value of the kind, so the order here must follow the enumerators. A
  // kind added in the middle of the enum shifts every later name unless it is added here at the
  // same place.
  static constexpr std::array<std::string_view, 10> names{
      "Created", "Provisioning", "Booting", "Configuring", "Ready",
      "Stopping", "Stopped", "Failed", "Deleting", "Deleted"};
  return names[static_cast<std::size_t>(kind)];
}

std::string WorkspaceState::diagnostic() const {
  std::string out(kind_name(kind_));
  if (kind_ != Kind::Failed) {
    return out;
  }
  // The reason is quoted and escaped so that it stays on one line: a reason of disk "a" comes out
  // as Failed { reason: "disk \"a\"" }.
  out += " { reason: \"";
  for (char c : reason_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out += "\" }";
  return out;
}

CalderixError CalderixError::invalid_project_name(std::string text) {
  CalderixError e(Kind::InvalidProjectName);
  e.text_ = std::move(text);
  return e;
}

CalderixError CalderixError::invalid_repository_url(std::string text) {
  CalderixError e(Kind::InvalidRepositoryUrl);
  e.text_ = std::move(text);
  return e;
}

CalderixError CalderixError::invalid_workspace_name(std::string name) {
  CalderixError e(Kind::InvalidWorkspaceName);
  e.text_ = std::move(name);
  return e;
}

CalderixError CalderixError::invalid_workspace_resources(std::string_view field) {
  CalderixError e(Kind::InvalidWorkspaceResources);
  // The error owns a copy of the label, so it may outlive the view passed in.
  e.text_ = std::string(field);
  return e;
}

CalderixError CalderixError::workspace_not_ready(std::string reason) {
  CalderixError e(Kind::WorkspaceNotReady);
  e.text_ = std::move(reason);
  return e;
}

CalderixError CalderixError::invalid_workspace_transition(WorkspaceState from, WorkspaceState to) {
  CalderixError e(Kind::InvalidWorkspaceTransition);
  // The other factories leave from_ and to_ at Created, so the two states mean something for this
  // kind alone.
  e.from_ = std::move(from);
  e.to_ = std::move(to);
  return e;
}

CalderixError CalderixError::workspace_deleted(WorkspaceId id) {
  CalderixError e(Kind::WorkspaceDeleted);
  e.id_ = id;
  return e;
}

CalderixError CalderixError::runtime(std::string text) {
  CalderixError e(Kind::Runtime);
  e.text_ = std::move(text);
  return e;
}

std::string CalderixError::message() const {
  switch (kind_) {
    case Kind::InvalidProjectName: return "invalid project name: " + text_;
    case Kind::InvalidRepositoryUrl: return "invalid repository URL: " + text_;
    case Kind::InvalidWorkspaceName: return "invalid workspace name: " + text_;
    case Kind::InvalidWorkspaceResources:
      return "workspace resource must be greater than zero: " + text_;
    case Kind::WorkspaceNotReady: return "workspace is not ready: " + text_;
    case Kind::InvalidWorkspaceTransition:
      return "invalid workspace transition: " + from_.diagnostic() + " -> " + to_.diagnostic();
    case Kind::WorkspaceDeleted:
      return "workspace " + id_.debug_string() + " has irreversible deletion intent";
    case Kind::Runtime: return "runtime error: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators. The switch has no default, which
  // lets the compiler warn when a new kind lacks its text.
  return {};
}

}  // namespace calderix::core

/*
 * Builds the errors of a Workspace backend and puts them into words. Each maker fills in what its
 * kind needs and leaves the other fields at their defaults; describe() then switches on the kind
 * and reads those same fields back. A new kind therefore needs a maker and a case that agree.
 */
#include "runtime/workspace_runtime.hpp"

#include <array>

namespace calderix::runtime {

namespace {

std::string_view operation_name(RuntimeOperation op) {
  // Indexed by the enumerator's value, so the names must keep the order of RuntimeOperation:
  // Delete is 7 and gives "delete".
  static constexpr std::array<std::string_view, 9> names{
      "inspect", "provision", "start", "configure", "readiness", "access", "stop", "delete", "resize"};
  return names[static_cast<std::size_t>(op)];
}

}  // namespace

WorkspaceRuntimeError WorkspaceRuntimeError::not_configured(core::WorkspaceId id) {
  WorkspaceRuntimeError e(Kind::NotConfigured);
  e.workspace_id_ = id;
  return e;
}

// The step is kept for describe(): Access gives "access of workspace", the id, then "needs a
// development profile".
WorkspaceRuntimeError WorkspaceRuntimeError::no_development_profile(core::WorkspaceId id,
                                                                    RuntimeOperation operation) {
  WorkspaceRuntimeError e(Kind::NoDevelopmentProfile);
  e.workspace_id_ = id;
  e.operation_ = operation;
  return e;
}

WorkspaceRuntimeError WorkspaceRuntimeError::message(std::string text) {
  WorkspaceRuntimeError e(Kind::Message);
  e.text_ = std::move(text);
  return e;
}

WorkspaceRuntimeError WorkspaceRuntimeError::backend(platform::BoxedError error, RuntimeOperation operation) {
  WorkspaceRuntimeError e(Kind::Backend);
  e.backend_ = std::move(error);
  e.operation_ = operation;
  return e;
}

WorkspaceRuntimeError WorkspaceRuntimeError::core_error(core::CalderixError error) {
  WorkspaceRuntimeError e(Kind::Core);
  e.core_ = std::move(error);
  return e;
}

std::string WorkspaceRuntimeError::describe() const {
  switch (kind_) {
    case Kind::NotConfigured:
      return "workspace " + workspace_id_.debug_string() + " is not configured";
    case Kind::NoDevelopmentProfile:
      return std::string(operation_name(operation_)) + " of workspace " + workspace_id_.debug_string() +
             " needs a development profile";
    case Kind::Message:
      return text_;
    case Kind::Backend:
      // A null backend error cannot be dereferenced, so a fixed text stands in for its message.
      return std::string(operation_name(operation_)) + " failed: " +
             (backend_ ? backend_->message() : std::string("unknown backend error"));
    case Kind::Core:
      return core_ ? core_->message() : std::string();
  }
  return {};
}

}  // namespace calderix::runtime

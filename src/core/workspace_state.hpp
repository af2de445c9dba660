// The observed state of a Workspace as the entity rules see it.
#pragma once

#include <cstdint>
#include <string>

namespace calderix::core {

class WorkspaceState {
 public:
  enum class Kind : std::uint8_t {
    Created,
    Provisioning,
    Booting,
    Configuring,
    Ready,
    Stopping,
    Stopped,
    Failed,
    Deleting,
    Deleted,
  };

  WorkspaceState(Kind kind) : kind_(kind) {}  // NOLINT: a data-free state reads as its kind
  static WorkspaceState failed(std::string reason) {
    WorkspaceState s(Kind::Failed);
    s.reason_ = std::move(reason);
    return s;
  }

  Kind kind() const { return kind_; }
  // The failure reason; empty for every other state.
  const std::string& reason() const { return reason_; }
  bool same_variant(const WorkspaceState& other) const { return kind_ == other.kind_; }

  // The variant name; for Failed: Failed { reason: "…" }.
  std::string diagnostic() const;

  friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;

 private:
  Kind kind_;
  std::string reason_;
};

std::string_view kind_name(WorkspaceState::Kind kind);

}  // namespace calderix::core

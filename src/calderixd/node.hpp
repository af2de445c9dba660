// The node settings module: the errors of reading the node settings file and
// of the node's bootstrap of its Incus resources.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace calderix::daemon {

// How the node's bootstrap of its Incus resources failed.
struct BootstrapFailure {
  enum class Kind : std::uint8_t { PrerequisitesMissing, ResourceConflict, InvalidRecord, Incus };
  Kind kind;
  // For Incus failures: the bootstrap phase it happened in (a static text
  // such as "image pull"), and the HTTP status of an Incus error answer.
  std::optional<std::string_view> phase = std::nullopt;
  std::optional<std::uint16_t> status = std::nullopt;
};

// The error of the node settings file and the node bootstrap.
class NodeError {
 public:
  static NodeError configuration() { return NodeError(std::nullopt); }
  static NodeError bootstrap(BootstrapFailure failure) { return NodeError(failure); }

  bool is_configuration() const { return !bootstrap_.has_value(); }
  const std::optional<BootstrapFailure>& bootstrap_failure() const { return bootstrap_; }
  // The status of an Incus error answer behind the failure, if any.
  std::optional<std::uint16_t> status() const {
    if (!bootstrap_ || bootstrap_->kind != BootstrapFailure::Kind::Incus) return std::nullopt;
    return bootstrap_->status;
  }

 private:
  explicit NodeError(std::optional<BootstrapFailure> bootstrap) : bootstrap_(bootstrap) {}
  std::optional<BootstrapFailure> bootstrap_;
};

}  // namespace calderix::daemon

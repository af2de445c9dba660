// The desired and observed states of a Deployment and the kinds of failure a
// failed Deployment carries. There are no transition rules here: the store's
// commands and the Deployment worker decide which state comes next.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace calderix::core {

enum class DeploymentDesiredState : std::uint8_t { Running, Stopped, Deleted };

// The position of a kind is the code that runtime errors carry for it.
enum class DeploymentFailureKind : std::uint8_t {
  SourceUnavailable,
  RevisionMismatch,
  BuildRejected,
  Timeout,
  BackendUnavailable,
  DependencyUnavailable,
  OwnershipConflict,
  RuntimeRejected,
  VolumeInUse,
  Deleted,
  OutputLimit,
};

// The failure code recorded for a Deployment observed Failed: the kind's name
// in lower case, without separators ("volumeinuse").
std::string_view failure_code(DeploymentFailureKind kind);

// The identity of one start of a Deployment's container: 1 to 128 bytes of
// ASCII letters, digits, "-", ".", ":" and "_".
bool is_runtime_incarnation(std::string_view text);
std::optional<DeploymentFailureKind> failure_kind_from_code(std::string_view code);

class DeploymentState {
 public:
  enum class Kind : std::uint8_t {
    Pending,
    Building,
    Deploying,
    Running,
    Restarting,
    Stopping,
    Stopped,
    Deleting,
    Failed,
    Deleted,
  };

  // The default value (Pending) only serves as a target for readers.
  DeploymentState() = default;
  // A data-free state reads as its kind. Kind::Failed given here carries
  // BackendUnavailable, the kind assumed when only the stored text is known.
  DeploymentState(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  static DeploymentState failed(DeploymentFailureKind failure) {
    DeploymentState s(Kind::Failed);
    s.failure_ = failure;
    return s;
  }

  Kind kind() const { return kind_; }
  // The failure kind; present exactly when the state is Failed.
  std::optional<DeploymentFailureKind> failure() const {
    if (kind_ != Kind::Failed) return std::nullopt;
    return failure_;
  }

  // The text the store keeps: the variant name, "Failed" for every failure.
  std::string_view stored_text() const;

  // The kind named by a stored text, matched exactly.
  static std::optional<Kind> parse_stored_kind(std::string_view text);

  // The state named by a stored text; a stored "Failed" gets `failure`,
  // since the text does not keep the kind.
  static std::optional<DeploymentState> from_stored_text(std::string_view text,
                                                         DeploymentFailureKind failure);

  friend bool operator==(const DeploymentState& a, const DeploymentState& b) {
    return a.kind_ == b.kind_ && a.failure() == b.failure();
  }

 private:
  Kind kind_ = Kind::Pending;
  DeploymentFailureKind failure_ = DeploymentFailureKind::BackendUnavailable;
};

// A string for every state but Failed, which is {"Failed":{"kind":"…"}}.
void write_json(platform::json::Writer& w, const DeploymentState& s);
platform::json::Status read(const platform::json::Value& v, DeploymentState& out);

}  // namespace calderix::core

template <>
struct calderix::platform::json::EnumNames<calderix::core::DeploymentDesiredState> {
  static constexpr std::array<std::string_view, 3> names{"Running", "Stopped", "Deleted"};
};

template <>
struct calderix::platform::json::EnumNames<calderix::core::DeploymentFailureKind> {
  static constexpr std::array<std::string_view, 11> names{
      "SourceUnavailable",  "RevisionMismatch",      "BuildRejected",     "Timeout",
      "BackendUnavailable", "DependencyUnavailable", "OwnershipConflict", "RuntimeRejected",
      "VolumeInUse",        "Deleted",               "OutputLimit"};
};

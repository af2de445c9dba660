// IncusError: the one error of the Incus workspace backend (client,
// configuration, Workspace runtime, developer environment). Its display text
// is fixed per variant and is what reaches logs and failure records; the
// lower-level failure behind Transport, ProbeIo and InvalidWorkspace is
// reachable only as the cause. It leaves the backend boxed inside a runtime
// error and is recognised again by its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/boxed_error.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "platform/uuid.hpp"

namespace calderix::incus {

class IncusError final : public platform::ErrorObject {
 public:
  // In declaration order; the order is part of the contract.
  enum class Kind : std::uint8_t {
    Configuration,
    Transport,
    Api,
    InvalidResponse,
    SizeLimit,
    OperationFailed,
    OperationTimeout,
    NotFound,
    OwnershipConflict,
    RequestConflict,
    Deleted,
    MachineState,
    NetworkNotReady,
    GuestTimeout,
    ProbeFailed,
    ProbeTimeout,
    ProbeIo,
    Bootstrap,
    Unsupported,
    InvalidWorkspace,
  };

  // The std::string_view arguments below must name static texts (string
  // literals): they are referred to, never copied.
  static IncusError configuration(std::string_view reason) { return IncusError(Kind::Configuration, reason); }
  // `cause` is the HTTP client's error.
  static IncusError transport(platform::BoxedError cause);
  static IncusError api(std::uint16_t status);
  static IncusError invalid_response() { return IncusError(Kind::InvalidResponse); }
  static IncusError size_limit() { return IncusError(Kind::SizeLimit); }
  static IncusError operation_failed(platform::Uuid operation_id, std::uint16_t code);
  static IncusError operation_timeout(platform::Uuid operation_id);
  static IncusError not_found(core::WorkspaceId id) { return IncusError(Kind::NotFound, id); }
  static IncusError ownership_conflict(core::WorkspaceId id) { return IncusError(Kind::OwnershipConflict, id); }
  static IncusError request_conflict(core::WorkspaceId id) { return IncusError(Kind::RequestConflict, id); }
  static IncusError deleted(core::WorkspaceId id) { return IncusError(Kind::Deleted, id); }
  static IncusError machine_state(core::WorkspaceId id, std::uint16_t code);
  static IncusError network_not_ready(core::WorkspaceId id) { return IncusError(Kind::NetworkNotReady, id); }
  static IncusError guest_timeout(core::WorkspaceId id) { return IncusError(Kind::GuestTimeout, id); }
  static IncusError probe_failed(std::string_view capability) { return IncusError(Kind::ProbeFailed, capability); }
  static IncusError probe_timeout(std::string_view what) { return IncusError(Kind::ProbeTimeout, what); }
  // `source` is the I/O error behind the failure.
  static IncusError probe_io(std::string_view phase, platform::BoxedError source);
  static IncusError bootstrap(std::string_view phase) { return IncusError(Kind::Bootstrap, phase); }
  static IncusError unsupported(std::string_view operation) { return IncusError(Kind::Unsupported, operation); }
  static IncusError invalid_workspace(core::CalderixError error);

  Kind kind() const { return kind_; }
  // The static text of Configuration, ProbeFailed, ProbeTimeout, ProbeIo,
  // Bootstrap and Unsupported; empty otherwise.
  std::string_view text() const { return text_; }
  // The HTTP status of Api, the code of OperationFailed and MachineState; 0
  // otherwise.
  std::uint16_t status() const { return number_; }
  std::uint16_t code() const { return number_; }
  // The operation of OperationFailed and OperationTimeout; nil otherwise.
  const platform::Uuid& operation_id() const { return operation_id_; }
  // The Workspace of NotFound to GuestTimeout; nil otherwise.
  const core::WorkspaceId& workspace_id() const { return workspace_id_; }
  // The validation error of InvalidWorkspace.
  const std::optional<core::CalderixError>& calderix_error() const { return calderix_error_; }

  // True for Api with exactly this HTTP status.
  bool is_api(std::uint16_t http_status) const { return kind_ == Kind::Api && number_ == http_status; }

  // The display text, without trailing punctuation or line feed.
  std::string message() const override;

  // The cause: the HTTP client's error of Transport, the I/O error of
  // ProbeIo, the validation error of InvalidWorkspace (as its display text);
  // null for every other variant.
  platform::BoxedError cause() const override;

 private:
  explicit IncusError(Kind kind) : kind_(kind) {}
  IncusError(Kind kind, std::string_view text) : kind_(kind), text_(text) {}
  IncusError(Kind kind, core::WorkspaceId id) : kind_(kind), workspace_id_(id) {}

  Kind kind_;
  std::string_view text_;
  std::uint16_t number_ = 0;
  platform::Uuid operation_id_;
  core::WorkspaceId workspace_id_;
  platform::BoxedError cause_;
  std::optional<core::CalderixError> calderix_error_;
};

}  // namespace calderix::incus

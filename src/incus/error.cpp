/*
 * Builds the errors that carry more than a kind and one constructor argument, and turns a stored
 * error back into text and a cause. A factory picks the kind through a private constructor and
 * then fills the one or two fields that kind uses; the rest keep their defaults. message() and
 * cause() later switch on the same kind to decide which fields to read, so a factory and its case
 * in those switches must change together. The lower-level error stays out of the text and is
 * handed over through cause() alone.
 */
#include "incus/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace calderix::incus {

IncusError IncusError::transport(platform::BoxedError cause) {
  IncusError e(Kind::Transport);
  e.cause_ = std::move(cause);
  return e;
}

// number_ is shared: an HTTP status here, a code in operation_failed() and machine_state(). Its
// meaning depends on the kind, which is why is_api() tests both.
IncusError IncusError::api(std::uint16_t status) {
  IncusError e(Kind::Api);
  e.number_ = status;
  return e;
}

IncusError IncusError::operation_failed(platform::Uuid operation_id, std::uint16_t code) {
  IncusError e(Kind::OperationFailed);
  e.operation_id_ = operation_id;
  e.number_ = code;
  return e;
}

IncusError IncusError::operation_timeout(platform::Uuid operation_id) {
  IncusError e(Kind::OperationTimeout);
  e.operation_id_ = operation_id;
  return e;
}

IncusError IncusError::machine_state(core::WorkspaceId id, std::uint16_t code) {
  IncusError e(Kind::MachineState, id);
  e.number_ = code;
  return e;
}

IncusError IncusError::probe_io(std::string_view phase, platform::BoxedError source) {
  IncusError e(Kind::ProbeIo, phase);
  e.cause_ = std::move(source);
  return e;
}

IncusError IncusError::invalid_workspace(core::CalderixError error) {
  IncusError e(Kind::InvalidWorkspace);
  e.calderix_error_ = std::move(error);
  return e;
}

std::string IncusError::message() const {
  // Formatted before the switch for all kinds; those without a workspace ignore it.
  const std::string id = workspace_id_.debug_string();
  switch (kind_) {
    case Kind::Configuration: return fmt::format("invalid Incus configuration: {}", text_);
    case Kind::Transport: return "Incus transport failed";
    case Kind::Api: return fmt::format("Incus API returned HTTP {}", number_);
    case Kind::InvalidResponse: return "Incus returned an invalid protocol response";
    case Kind::SizeLimit: return "Incus response/request exceeds configured size limit";
    case Kind::OperationFailed:
      return fmt::format("Incus operation {} failed with code {}; inspect its daemon-side logs",
                         operation_id_.to_string(), number_);
    case Kind::OperationTimeout:
      return fmt::format("Incus operation {} exceeded its deadline; inspect/retry the same workspace identity",
                         operation_id_.to_string());
    case Kind::NotFound: return fmt::format("workspace {} not found", id);
    case Kind::OwnershipConflict: return fmt::format("workspace {} has a conflicting or unowned Incus instance", id);
    case Kind::RequestConflict: return fmt::format("workspace {} conflicts with its original provisioning request", id);
    case Kind::Deleted: return fmt::format("workspace {} has irreversible deletion intent", id);
    case Kind::MachineState: return fmt::format("workspace {} has unsupported machine state {}", id, number_);
    case Kind::NetworkNotReady: return fmt::format("workspace {} has no usable network identity yet", id);
    case Kind::GuestTimeout: return fmt::format("workspace {} guest discovery exceeded its deadline", id);
    case Kind::ProbeFailed: return fmt::format("workspace capability probe failed: {}", text_);
    case Kind::ProbeTimeout: return fmt::format("workspace probe exceeded its deadline: {}", text_);
    case Kind::ProbeIo: return fmt::format("workspace probe I/O failed during {}", text_);
    case Kind::Bootstrap:
      return fmt::format("workspace bootstrap failed during {}; inspect guest initialization logs", text_);
    case Kind::Unsupported: return fmt::format("unsupported Incus spike operation: {}", text_);
    case Kind::InvalidWorkspace: return "invalid workspace request";
  }
  // The switch has no default, so a Kind added without a case of its own would end here with an
  // empty message.
  return {};
}

platform::BoxedError IncusError::cause() const {
  switch (kind_) {
    case Kind::Transport:
    case Kind::ProbeIo: return cause_;
    // Boxed anew on each call from the text alone. The optional can be dereferenced because
    // invalid_workspace() is the one factory for this kind and fills it.
    case Kind::InvalidWorkspace: return platform::box_message(calderix_error_->message());
    default: return nullptr;
  }
}

}  // namespace calderix::incus

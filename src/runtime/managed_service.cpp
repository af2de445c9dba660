/*
 * Checks the credentials and requests of managed services, and builds and words the errors of
 * their runtime. A request passes through the general checks first and then through rules that
 * depend on the kind of service. The first failure comes back as an InvalidRequest error with a
 * label. The other error kinds carry the service's ID, and a failed operation adds its stage, its
 * classification and its source.
 */
#include "runtime/managed_service.hpp"

#include "platform/text.hpp"

namespace calderix::runtime {

std::expected<ServiceSecret, std::string_view> ServiceSecret::create(std::string text) {
  // Accepts 32 to 256 hexadecimal digits in either case. The refusal carries a fixed label and not
  // the text, so the credential does not travel in the error.
  bool ok = text.size() >= 32 && text.size() <= 256;
  for (char c : text) {
    ok = ok && platform::text::is_hex_digit(c);
  }
  if (!ok) {
    return std::unexpected(std::string_view("managed service credential"));
  }
  ServiceSecret s;
  s.text_ = std::move(text);
  return s;
}

std::expected<void, ManagedServiceRuntimeError> ManagedServiceRequest::validate() const {
  auto invalid = [](std::string_view label) {
    return std::unexpected(ManagedServiceRuntimeError::invalid_request(label));
  };
  if (project_id.is_nil()) {
    return invalid("Project ID");
  }
  if (auto st = config.validate(); !st) {
    return invalid(st.error());
  }
  // `ok` gathers the remaining rules, which all share one label: a nil service ID and a bad user
  // name look the same to the caller.
  bool ok = !service_id.is_nil();
  // A new kind needs its own case here; without one, nothing would check its database and user
  // name.
  switch (config.kind) {
    case core::ManagedServiceKind::Redis:
      // Redis takes no database name and exactly the user "default".
      ok = ok && database.empty() && username == "default";
      break;
    case core::ManagedServiceKind::Postgres:
      // Both names need 1 to 63 bytes, so a name of 64 is refused.
      ok = ok && !database.empty() && database.size() <= 63 && !username.empty() && username.size() <= 63;
      break;
  }
  if (!ok) {
    return invalid("managed service request");
  }
  return {};
}

ManagedServiceRuntimeError ManagedServiceRuntimeError::invalid_request(std::string_view label) {
  ManagedServiceRuntimeError e(Kind::InvalidRequest);
  // The error keeps a view, so the label's text must outlive it.
  e.label_ = label;
  return e;
}

ManagedServiceRuntimeError ManagedServiceRuntimeError::ownership_conflict(core::ServiceId service) {
  ManagedServiceRuntimeError e(Kind::OwnershipConflict);
  e.service_id_ = service;
  return e;
}

ManagedServiceRuntimeError ManagedServiceRuntimeError::not_found(core::ServiceId service) {
  ManagedServiceRuntimeError e(Kind::NotFound);
  e.service_id_ = service;
  return e;
}

ManagedServiceRuntimeError ManagedServiceRuntimeError::operation_failed(core::ServiceId service, std::uint8_t stage,
                                                              core::ManagedServiceFailureKind kind,
                                                              platform::BoxedError source) {
  ManagedServiceRuntimeError e(Kind::OperationFailed);
  e.service_id_ = service;
  e.stage_ = stage;
  e.failure_kind_ = kind;
  e.source_ = std::move(source);
  return e;
}

std::string ManagedServiceRuntimeError::describe() const {
  switch (kind_) {
    case Kind::InvalidRequest:
      return "invalid managed service request: " + std::string(label_);
    case Kind::OwnershipConflict:
      return "managed service " + service_id_.to_string() + " conflicts with an object of other ownership";
    case Kind::NotFound:
      return "managed service " + service_id_.to_string() + " has no container";
    case Kind::OperationFailed: {
      std::string text = "managed service " + service_id_.to_string() + " failed (stage " +
                         std::to_string(stage_) + ", " +
                         std::string(platform::json::name_of(failure_kind_)) + ")";
      // The source is optional; without one the text ends after the closing parenthesis.
      if (source_) {
        text += ": " + platform::chain_message(*source_);
      }
      return text;
    }
  }
  return {};
}

}  // namespace calderix::runtime

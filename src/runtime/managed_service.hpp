// The contract between the managed-Service worker and the container backend
// of managed PostgreSQL and Redis servers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/boxed_error.hpp"
#include "core/ids.hpp"
#include "core/managed_service.hpp"
#include "platform/task.hpp"

namespace calderix::runtime {

using platform::Task;

// A checked password: 32 to 256 hexadecimal digits of either case.
class ServiceSecret {
 public:
  // Refused with the label "managed service credential".
  static std::expected<ServiceSecret, std::string_view> create(std::string text);

  const std::string& text() const { return text_; }
  friend bool operator==(const ServiceSecret&, const ServiceSecret&) = default;

 private:
  std::string text_;
};

class ManagedServiceRuntimeError;

struct ManagedServiceRequest {
  core::ServiceId service_id;
  core::ProjectId project_id;
  core::ManagedServiceConfig config;
  std::string database;
  std::string username;
  ServiceSecret password;

  std::expected<void, ManagedServiceRuntimeError> validate() const;
};

// What the runtime saw of a Service's container.
struct ManagedServiceObservation {
  enum class State : std::uint8_t { Absent, Stopped, Running };
  State state = State::Absent;
  bool healthy = false;
};

class ManagedServiceRuntimeError {
 public:
  enum class Kind : std::uint8_t { InvalidRequest, OwnershipConflict, NotFound, OperationFailed };

  static ManagedServiceRuntimeError invalid_request(std::string_view label);
  static ManagedServiceRuntimeError ownership_conflict(core::ServiceId service);
  static ManagedServiceRuntimeError not_found(core::ServiceId service);
  static ManagedServiceRuntimeError operation_failed(core::ServiceId service, std::uint8_t stage,
                                           core::ManagedServiceFailureKind kind, platform::BoxedError source);

  Kind kind() const { return kind_; }
  std::string_view label() const { return label_; }
  const core::ServiceId& service_id() const { return service_id_; }
  std::uint8_t stage() const { return stage_; }
  core::ManagedServiceFailureKind failure_kind() const { return failure_kind_; }
  const platform::BoxedError& source() const { return source_; }

  // The error in words, with the whole chain of its source.
  std::string describe() const;

 private:
  explicit ManagedServiceRuntimeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string_view label_;
  core::ServiceId service_id_;
  std::uint8_t stage_ = 0;
  core::ManagedServiceFailureKind failure_kind_ = core::ManagedServiceFailureKind::BackendUnavailable;
  platform::BoxedError source_;
};

template <class T>
using ManagedServiceResult = std::expected<T, ManagedServiceRuntimeError>;

// One managed Service's container. Built per use from its configuration
// document; the request must outlive the awaited operation.
class ManagedServiceRuntime {
 public:
  virtual ~ManagedServiceRuntime() = default;

  virtual Task<ManagedServiceResult<void>> provision(const ManagedServiceRequest& request) = 0;
  virtual Task<ManagedServiceResult<ManagedServiceObservation>> inspect(const ManagedServiceRequest& request) = 0;
  virtual Task<ManagedServiceResult<void>> start(const ManagedServiceRequest& request) = 0;
  virtual Task<ManagedServiceResult<void>> stop(const ManagedServiceRequest& request) = 0;
  // An absent container counts as deleted.
  virtual Task<ManagedServiceResult<void>> remove(const ManagedServiceRequest& request) = 0;
  // Success means the running container reports healthy.
  virtual Task<ManagedServiceResult<void>> health_check(const ManagedServiceRequest& request) = 0;
};

}  // namespace calderix::runtime

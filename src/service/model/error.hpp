// RepositoryError: the error of every store command and domain validator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/boxed_error.hpp"

namespace calderix::service {

class RepositoryError {
 public:
  enum class Kind : std::uint8_t {
    InvalidRequest,
    NotFound,
    IdempotencyConflict,
    Conflict,
    ProjectNotEmpty,
    VersionConflict,
    Deleted,
    RetryRequired,
    SourceMismatch,
    QueueFull,
    Busy,
    StateAlreadyOwned,
    StoreUnavailable,
    SchemaUnsupported,
    Corrupt,
    Internal,
  };

  // A kind without payload. InvalidRequest, Corrupt and Internal have their
  // own makers below.
  RepositoryError(Kind kind) : kind_(kind) {}  // NOLINT: kinds convert implicitly

  // The label must be a static text: a field or rule name such as "id".
  static RepositoryError invalid_request(std::string_view label) {
    return RepositoryError(Kind::InvalidRequest, label);
  }
  static RepositoryError corrupt(std::string_view label) { return RepositoryError(Kind::Corrupt, label); }
  static RepositoryError internal(core::BoxedError source) {
    RepositoryError e(Kind::Internal);
    e.source_ = std::move(source);
    return e;
  }
  static RepositoryError internal(std::string message) {
    return internal(core::box_message(std::move(message)));
  }

  Kind kind() const { return kind_; }
  // The label of InvalidRequest and Corrupt; empty otherwise.
  std::string_view label() const { return label_; }
  // The cause of Internal; null otherwise.
  const core::BoxedError& source() const { return source_; }

  // The snake_case name of the kind, e.g. "queue_full".
  std::string_view code() const;
  // A one-line description for logs.
  std::string message() const;

  // Equal kinds and labels; the cause of Internal is not compared.
  friend bool operator==(const RepositoryError& a, const RepositoryError& b) {
    return a.kind_ == b.kind_ && a.label_ == b.label_;
  }

 private:
  RepositoryError(Kind kind, std::string_view label) : kind_(kind), label_(label) {}

  Kind kind_;
  std::string_view label_;
  core::BoxedError source_;
};

std::string_view kind_code(RepositoryError::Kind kind);

}  // namespace calderix::service

// RepositoryError: the error of every store command and domain validator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/boxed_error.hpp"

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

  // What lies behind an Internal error, where the store can tell: the disk or
  // the database is full, or a read or write of its files failed. Either may
  // pass (space is freed, the device recovers), unlike the other causes.
  enum class Fault : std::uint8_t { Other, StorageFull, IoError };

  // A kind without payload. InvalidRequest, Corrupt and Internal have their
  // own makers below.
  RepositoryError(Kind kind) : kind_(kind) {}  // NOLINT: kinds convert implicitly

  // The label must be a static text: a field or rule name such as "id".
  static RepositoryError invalid_request(std::string_view label) {
    return RepositoryError(Kind::InvalidRequest, label);
  }
  // The source, where there is one, is what found the damage (SQLite's own
  // report of a malformed page), so that a log can say what was met.
  static RepositoryError corrupt(std::string_view label, platform::BoxedError source = {}) {
    RepositoryError e(Kind::Corrupt, label);
    e.source_ = std::move(source);
    return e;
  }
  static RepositoryError internal(platform::BoxedError source, Fault fault = Fault::Other) {
    RepositoryError e(Kind::Internal);
    e.source_ = std::move(source);
    e.fault_ = fault;
    return e;
  }
  static RepositoryError internal(std::string message, Fault fault = Fault::Other) {
    return internal(platform::box_message(std::move(message)), fault);
  }

  Kind kind() const { return kind_; }
  // The label of InvalidRequest and Corrupt; empty otherwise.
  std::string_view label() const { return label_; }
  // The cause of Internal, and of Corrupt where SQLite reported it; null
  // otherwise.
  const platform::BoxedError& source() const { return source_; }
  // The fault behind Internal; Other for every other kind.
  Fault fault() const { return fault_; }

  // The snake_case name of the kind, e.g. "queue_full".
  std::string_view code() const;
  // The kind's name, or for an Internal error with a known fault the fault's
  // ("storage_full", "io_error"): what an operator looks for in a log.
  std::string_view reason() const;
  // A one-line description for logs, headed by the reason.
  std::string message() const;

  // Whether this is SQLite's own report that the database file is damaged
  // (a page it cannot read): Corrupt with the label `damaged_file`.
  bool is_damaged_file() const { return kind_ == Kind::Corrupt && label_ == damaged_file; }
  // Whether this is one stored row that cannot be read or fails its checks:
  // Corrupt with any other label, of a row of the record at hand rather
  // than of one that every work item reads (see in_shared_row).
  bool is_unreadable_row() const { return kind_ == Kind::Corrupt && label_ != damaged_file && shared_row_.empty(); }

  // The same error met in `row` (a static text naming it, such as "daemon
  // epoch"), a row that every work item of a queue reads: where it is a row
  // that cannot be read, it is no item's own fault but the node's, and no
  // longer is_unreadable_row. Any other error is returned as it is.
  RepositoryError in_shared_row(std::string_view row) &&;
  // Whether this is a row that every work item reads and that cannot be
  // read or fails its checks (see in_shared_row).
  bool is_shared_row() const { return !shared_row_.empty(); }

  // The label of Corrupt for SQLite's own report of a damaged file.
  static constexpr std::string_view damaged_file = "database";

  // Whether a later try may not meet this error: the store's command queue
  // is full, SQLite is busy or locked, the disk or database is full, or a
  // file could not be read or written. A store that is gone for good
  // (StoreUnavailable) and every refusal of the command itself are not.
  bool is_transient() const;

  // Equal kinds, labels, faults and shared rows; the cause of Internal is
  // not compared.
  friend bool operator==(const RepositoryError& a, const RepositoryError& b) {
    return a.kind_ == b.kind_ && a.label_ == b.label_ && a.fault_ == b.fault_ && a.shared_row_ == b.shared_row_;
  }

 private:
  RepositoryError(Kind kind, std::string_view label) : kind_(kind), label_(label) {}

  Kind kind_;
  Fault fault_ = Fault::Other;
  std::string_view label_;
  // The row every work item reads that the error was met in; empty when
  // none.
  std::string_view shared_row_;
  platform::BoxedError source_;
};

std::string_view kind_code(RepositoryError::Kind kind);

}  // namespace calderix::service

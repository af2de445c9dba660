/*
 * Turns a RepositoryError into log text and retry decisions. message() starts from reason(), which
 * prefers a known fault over the kind's name from kind_code().
 */
#include "service/model/error.hpp"

#include <array>

namespace calderix::service {

std::string_view kind_code(RepositoryError::Kind kind) {
  // Indexed by the kind's value, so a new kind needs its code at the same position.
  static constexpr std::array<std::string_view, 16> codes{
      "invalid_request",     "not_found",        "idempotency_conflict", "conflict",
      "project_not_empty",   "version_conflict", "deleted",              "retry_required",
      "source_mismatch",     "queue_full",       "busy",                 "state_already_owned",
      "store_unavailable",   "schema_unsupported", "corrupt",            "internal"};
  return codes[static_cast<std::size_t>(kind)];
}

std::string_view RepositoryError::code() const { return kind_code(kind_); }

std::string_view RepositoryError::reason() const {
  switch (fault_) {
    case Fault::StorageFull: return "storage_full";
    case Fault::IoError: return "io_error";
    case Fault::Other: break;
  }
  return code();
}

bool RepositoryError::is_transient() const {
  switch (kind_) {
    case Kind::QueueFull:
    case Kind::Busy:
      return true;
    case Kind::Internal:
      // An Internal error is worth another try only with a known fault, StorageFull or IoError.
      return fault_ != Fault::Other;
    default:
      return false;
  }
}

RepositoryError RepositoryError::in_shared_row(std::string_view row) && {
  // Once a row is named, is_unreadable_row() turns false, so a second call keeps the first name.
  if (is_unreadable_row()) shared_row_ = row;
  return std::move(*this);
}

// Empty parts are left out: Corrupt with label "id" in shared row "daemon epoch" reads "corrupt:
// daemon epoch: id".
std::string RepositoryError::message() const {
  std::string out(reason());
  if (!shared_row_.empty()) {
    out += ": ";
    out += shared_row_;
  }
  if (!label_.empty()) {
    out += ": ";
    out += label_;
  }
  if (source_) {
    out += ": ";
    out += source_->message();
  }
  return out;
}

}  // namespace calderix::service

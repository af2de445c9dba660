#include "service/reconcile/execution_error.hpp"

#include <limits>

#include "platform/boxed_error.hpp"

namespace calderix::service {

std::string_view ExecutionError::code() const {
  switch (kind_) {
    case Kind::Store: return "store_unavailable";
    case Kind::Runtime: return "runtime_rejected";
    case Kind::BindingConflict: return "binding_conflict";
    case Kind::CredentialUnavailable: return "credential_unavailable";
    case Kind::RuntimeMissing: return "runtime_missing";
    case Kind::RuntimeVisibility: return "runtime_visibility";
    case Kind::Superseded: return "superseded";
    case Kind::AttemptTimeout: return "attempt_timeout";
    case Kind::AttemptFailed: return "attempt_failed";
    case Kind::RecordUnreadable: return "record_unreadable";
  }
  return "binding_conflict";
}

bool ExecutionError::retryable() const {
  switch (kind_) {
    case Kind::Store:
    case Kind::RuntimeVisibility:
    case Kind::AttemptTimeout:
    case Kind::AttemptFailed:
      return true;
    default:
      return false;
  }
}

bool ExecutionError::is_transient() const { return kind_ == Kind::Store && store_ && store_->is_transient(); }

bool ExecutionError::pauses_loop() const { return is_transient() || is_damage(); }

// Only judge makes a Store error of a row's fault, and only for rows every
// item shares: every Corrupt of the Store kind is damage that pauses.
bool ExecutionError::is_damage() const {
  return kind_ == Kind::Store && store_ && store_->kind() == RepositoryError::Kind::Corrupt;
}

ExecutionError judge(RepositoryError error, Rows rows) {
  const bool missing = error.kind() == RepositoryError::Kind::NotFound;
  if (!missing && !error.is_unreadable_row()) return ExecutionError::store(std::move(error));
  if (rows == Rows::Item) return ExecutionError::record_unreadable(std::move(error));
  if (missing) return ExecutionError::store(RepositoryError::corrupt("record missing"));
  return ExecutionError::store(std::move(error));
}

std::string ExecutionError::describe() const {
  std::string out(code());
  if (store_) out += ": " + store_->message();
  if (runtime_) out += ": " + runtime_->describe();
  if (fault_) out += ": " + cause();
  return out;
}

namespace {

// A runtime error's own description followed by the causes of the backend
// error it carries: the description already shows the backend error's text,
// not what lies beneath it.
class RuntimeCause final : public platform::ErrorObject {
 public:
  explicit RuntimeCause(const runtime::WorkspaceRuntimeError& error) : error_(error) {}
  std::string message() const override { return error_.describe(); }
  platform::BoxedError cause() const override {
    return error_.backend_error() ? error_.backend_error()->cause() : nullptr;
  }

 private:
  const runtime::WorkspaceRuntimeError& error_;
};

}  // namespace

std::string ExecutionError::cause() const {
  switch (kind_) {
    case Kind::Store:
      return store_ ? store_->message() : std::string("the state store failed");
    case Kind::Runtime:
      return runtime_ ? platform::chain_message(RuntimeCause(*runtime_)) : std::string("the runtime failed");
    case Kind::BindingConflict:
      return "the stored Workspace, its binding or the store's answer does not fit the attempt";
    case Kind::CredentialUnavailable:
      if (store_) return store_->message();
      if (!fault_) return "the node credential cannot be used";
      // What is wrong, then where: a path ending in "credentials" followed
      // by a colon would read as a secret's name to the failure events.
      return fault_->path.empty() ? fault_->error : fault_->error + " (" + fault_->path.string() + ")";
    case Kind::RuntimeMissing:
      return "the Workspace's machine was allocated once and is gone";
    case Kind::RuntimeVisibility:
      return "the machine is not seen in the state its operation produced";
    case Kind::Superseded:
      return "a newer claim owns the work item";
    case Kind::AttemptTimeout:
      return "the attempt did not end within its time limit";
    case Kind::AttemptFailed:
      // The exception's own message, as the other loops tell it.
      return raised_.empty() ? std::string("the attempt ended with an exception") : raised_;
    case Kind::RecordUnreadable:
      return store_ ? store_->message() : std::string("a row of the item cannot be read");
  }
  return std::string(code());
}

std::chrono::milliseconds retry_delay(std::uint8_t attempt_count) {
  using std::chrono::seconds;
  switch (attempt_count) {
    case 0:
    case 1: return seconds(1);
    case 2: return seconds(2);
    case 3: return seconds(4);
    case 4: return seconds(8);
    case 5: return seconds(16);
    default: return seconds(30);
  }
}

std::int64_t add_saturating(std::int64_t now, std::int64_t delta) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (delta > 0 && now > max - delta) return max;
  if (delta < 0 && now < min - delta) return min;
  return now + delta;
}

}  // namespace calderix::service

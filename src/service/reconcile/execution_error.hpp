// ExecutionError: the one error of the reconciliation engine, with the
// failure code and retry flag that each kind is recorded with.
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "runtime/workspace_runtime.hpp"
#include "service/model/error.hpp"

namespace calderix::service {

// How a failed attempt is recorded: its failure code, and whether the
// failure may go away by itself so that the item is tried again.
struct Classification {
  std::string_view code;
  bool retryable = false;

  friend bool operator==(const Classification&, const Classification&) = default;
};

class ExecutionError {
 public:
  enum class Kind : std::uint8_t {
    Store,
    Runtime,
    BindingConflict,
    CredentialUnavailable,
    RuntimeMissing,
    RuntimeVisibility,
    Superseded,
    AttemptTimeout,
    // The attempt ended with an exception instead of a result.
    AttemptFailed,
    // One of the item's own rows cannot be read, fails its checks or is
    // gone (see judge): the item is given up, and the loop goes on.
    RecordUnreadable,
  };

  ExecutionError(Kind kind) : kind_(kind) {}  // NOLINT: data-free kinds convert
  static ExecutionError store(RepositoryError error) {
    ExecutionError e(Kind::Store);
    e.store_ = std::move(error);
    return e;
  }
  static ExecutionError runtime(runtime::WorkspaceRuntimeError error) {
    ExecutionError e(Kind::Runtime);
    e.runtime_ = std::move(error);
    return e;
  }
  // AttemptFailed with the message of the exception the attempt ended with.
  static ExecutionError attempt_failed(std::string message) {
    ExecutionError e(Kind::AttemptFailed);
    e.raised_ = std::move(message);
    return e;
  }
  // CredentialUnavailable, saying what made the node credential unusable:
  // the file or directory and the rule it breaks or the system's error met
  // there, or (without a path) the step that failed.
  static ExecutionError credential_unavailable(platform::files::PathFault fault) {
    ExecutionError e(Kind::CredentialUnavailable);
    e.fault_ = std::move(fault);
    return e;
  }
  // CredentialUnavailable because the store could not say or record which
  // credential the node has.
  static ExecutionError credential_unavailable(RepositoryError error) {
    ExecutionError e(Kind::CredentialUnavailable);
    e.store_ = std::move(error);
    return e;
  }

  // RecordUnreadable, with what the store met reading the row.
  static ExecutionError record_unreadable(RepositoryError error) {
    ExecutionError e(Kind::RecordUnreadable);
    e.store_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  // The store's error of the Store and RecordUnreadable kinds, or the one
  // behind a CredentialUnavailable.
  const std::optional<RepositoryError>& store_error() const { return store_; }
  // The runtime's error of the Runtime kind.
  const std::optional<runtime::WorkspaceRuntimeError>& runtime_error() const { return runtime_; }
  // What made the node credential unusable, where a CredentialUnavailable
  // knows it.
  const std::optional<platform::files::PathFault>& credential_fault() const { return fault_; }

  // The failure code and retry flag of every kind but Runtime, which the
  // runtime factory classifies.
  std::string_view code() const;
  bool retryable() const;
  Classification classification() const { return {code(), retryable()}; }

  // Whether this is a store error that a later try may not meet (see
  // RepositoryError::is_transient): a loop pauses and goes on instead of
  // ending.
  bool is_transient() const;
  // Whether a loop that meets this error pauses instead of ending (see
  // judge): a refusal that may pass, or damage.
  bool pauses_loop() const;
  // Whether this is damage that pauses the loop (see judge): a fault of the
  // node's state, not of the work that met it, so no attempt is spent on it.
  bool is_damage() const;

  std::string describe() const;

  // What made the attempt fail, in words, with the chain of the lower errors
  // behind it (for a runtime error the backend's own, such as the socket and
  // the system's error behind a failed connection). Unbounded and not yet
  // cleared of secrets: see failure_text.
  std::string cause() const;

 private:
  Kind kind_;
  std::optional<RepositoryError> store_;
  std::optional<runtime::WorkspaceRuntimeError> runtime_;
  std::string raised_;
  std::optional<platform::files::PathFault> fault_;
};

// Whose rows a store command read, which decides what a fault of them means
// to a work loop (see judge).
enum class Rows : std::uint8_t {
  // The rows of the one item at hand: its record, its work item, its
  // operation.
  Item,
  // What every item of the loop reads: the queue itself, the listings of the
  // refresh, the node credential.
  Shared,
};

// The one rule by which the three work loops take a store error, given
// whose rows the command read:
// - a refusal that may pass (RepositoryError::is_transient), SQLite's own
//   report of a damaged file, and a fault of rows that every item shares (a
//   row that cannot be read, fails its checks or is gone; a missing one is
//   told as damage) pause the loop: the Store kind, which pauses_loop. Such
//   a row read by a command sent for the item's own rows (the daemon's
//   epoch under every fenced write) is named so by the store
//   (RepositoryError::in_shared_row) and pauses the loop too. No
//   retry mends damage, but ending the loop would end the daemon, and with
//   it the API that still serves what the damage spares;
// - a fault of the item's own rows gives that item up: RecordUnreadable,
//   and the loop goes on with the others;
// - any other error is the Store kind as it stands.
ExecutionError judge(RepositoryError error, Rows rows);

// The delay before the next try after a failed attempt, by the attempt count
// the claim carries: 1, 2, 4, 8, 16 s, then 30 s.
std::chrono::milliseconds retry_delay(std::uint8_t attempt_count);

// now + delta, saturating at the limits of a signed 64-bit integer.
std::int64_t add_saturating(std::int64_t now, std::int64_t delta);

}  // namespace calderix::service

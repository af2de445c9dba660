// The handlers of the store's commands and the helpers they share. Every
// handler runs inside the transaction opened by Database::execute and never
// begins, commits or rolls back itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/model/protocol.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace calderix::store::commands {

using service::Command;
using service::Expected;
using service::Reply;
using service::RepositoryError;
using service::Status;

// Dispatches on the command's variant.
Expected<Reply> execute(sqlite::Connection& c, Command command);

// --- shared helpers ---------------------------------------------------------

inline std::unexpected<RepositoryError> invalid(std::string_view label) {
  return std::unexpected(RepositoryError::invalid_request(label));
}
inline std::unexpected<RepositoryError> fail(RepositoryError::Kind kind) {
  return std::unexpected(RepositoryError(kind));
}

// The recorded answer of a replay key, looked up in all five idempotency
// tables; IdempotencyConflict when the key was used for another request.
Expected<std::optional<service::Acceptance>> replay(sqlite::Connection& c, const service::ReplayKey& key);

// Records a project creation or Workspace request in `idempotency`.
Status remember(sqlite::Connection& c, const service::ReplayKey& key, const service::Acceptance& acceptance,
                std::int64_t created_ms);

// QueueFull when the four work queues hold 64 pending or running items.
Status capacity(sqlite::Connection& c);

// Whether `epoch` is the recorded daemon epoch.
Expected<bool> current_epoch(sqlite::Connection& c, const service::BootId& epoch);

// Whether the fence still holds the Workspace's running work item.
Expected<bool> fenced(sqlite::Connection& c, const service::AttemptFence& fence);

Status write_failure(sqlite::Connection& c, const core::WorkspaceId& workspace, service::Generation generation,
                     const service::BootId& epoch, const service::Failure& failure, std::int64_t observed_ms);

Status insert_operation(sqlite::Connection& c, const service::OperationId& operation,
                        const core::WorkspaceId& workspace, service::Generation generation, std::int64_t now_ms);

// A project that exists and is not marked deleted.
inline constexpr std::string_view live_project_query =
    "SELECT * FROM projects WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM deleted_projects WHERE "
    "project_id=projects.id)";

// The first step of every mutating command: a recorded answer replays
// unchanged.
#define CALDERIX_REPLAY(c, key)                               \
  do {                                                        \
    CALDERIX_TRY(recorded_, replay((c), (key)));              \
    if (recorded_) return Reply(Reply::Accepted{*recorded_}); \
  } while (false)

// An opaque configuration document as its reader will take it back: at most
// `max_bytes` of compact text, and nothing the reader refuses (nesting past
// the parser's limit). InvalidRequest `label` otherwise.
Status check_document(const platform::json::Value& document, std::size_t max_bytes, std::string_view label);

// The failure code of a work item given up because its rows cannot be read.
inline constexpr std::string_view record_unreadable = "record_unreadable";

// What start-up recovery tells of an item it gives up: its last attempt
// never came to an end.
inline constexpr std::string_view cut_short = "the daemon stopped during its last attempt";

// Gives the item up for good as "record_unreadable" without reading its
// rows: its operation failed with that failure, its work item failed and due
// now. The item's own record is left as it is: reads keep reporting it.
Status give_up_unreadable(sqlite::Connection& c, service::WorkQueue queue, const std::string& key,
                          std::int64_t now_ms);

// Corrupt "work operation missing" when the item's work row names an
// operation that is not there (a salvage can lose one): the write of an
// attempt's progress or outcome refuses it as a row of the item's own, so
// that its loop gives the item up instead of writing onto nothing.
Status operation_present(sqlite::Connection& c, service::WorkQueue queue, const std::string& key);

// The items a start-up recovery gives up, as it tells them: `query` selects
// each one's key as `key` and its attempt counter as `attempts`.
Expected<std::vector<service::GivenUpWork>> recovery_given_up(sqlite::Connection& c, service::WorkQueue queue,
                                                              std::string_view query, std::string_view code);

// The claim of every work queue. `due_query` selects the key of the next due
// item in its column `key_column`, with the time as ?1; none answers `none`.
// `claim` claims the item with that key. A stored row that cannot be decoded
// must not stop its queue for good (the same item would be first again at
// every claim, after every restart): when `claim` fails with a row that
// cannot be read or is missing, its changes are undone, the item is given
// up (give_up_unreadable), and the next due item is claimed instead; the
// answer (`none` or the claim's) lists every item given up so in its
// `given_up`. SQLite's own report of a damaged file fails the claim.
Expected<Reply> claim_readable(sqlite::Connection& c, service::WorkQueue queue, std::string_view due_query,
                               std::string_view key_column, std::int64_t now_ms, Reply none,
                               const std::function<Expected<Reply>(const std::string& key)>& claim);

// The rows of a listing page, passing over those that cannot be read or
// fail their checks, each answered in `unreadable` with its `key_column`
// (records::key_text). SQLite's own report of a damaged file fails the
// listing.
template <class Decoder, class... Args>
auto readable_rows(sqlite::Connection& c, std::string_view sql_text, std::string_view key_column, Decoder decoder,
                   std::vector<service::UnreadableRow>& unreadable, const Args&... args) {
  const auto skip = [&](const records::Row& row, const RepositoryError& error) {
    if (!error.is_unreadable_row()) return false;
    unreadable.push_back(service::UnreadableRow{records::key_text(row, key_column), error.message()});
    return true;
  };
  return records::many_skipping(c, sql_text, decoder, skip, args...);
}

// InvalidRequest "timestamp" for a time before the epoch.
inline service::Status check_time(std::int64_t ms) {
  if (ms < 0) return invalid("timestamp");
  return {};
}

// InvalidRequest "page limit" outside 1 to 100.
inline service::Status check_page(std::uint16_t limit) {
  if (limit < 1 || limit > 100) return invalid("page limit");
  return {};
}

// InvalidRequest "id" for a nil page cursor.
template <class Id>
service::Status check_after(const std::optional<Id>& after) {
  if (after && after->is_nil()) return invalid("id");
  return {};
}

// The page cursor as the queries compare it: empty before the first page.
template <class Id>
std::string after_text(const std::optional<Id>& after) {
  return after ? after->to_string() : std::string();
}

// Remembers the acceptance under its key (`remember`) and answers it.
Expected<Reply> remember_accepted(sqlite::Connection& c, const service::ReplayKey& key,
                                  const service::Acceptance& acceptance, std::int64_t now_ms);

// now + delta, saturating at the largest signed 64-bit value.
std::int64_t saturating_add(std::int64_t now, std::int64_t delta);

// --- handlers ---------------------------------------------------------------

// Projects.
Expected<Reply> handle(sqlite::Connection& c, Command::CreateProject& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetProject& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetProjectAny& p);
Expected<Reply> handle(sqlite::Connection& c, Command::DeleteProject& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ListProjects& p);

// The node's probe credential.
Expected<Reply> handle(sqlite::Connection& c, Command::EnsureCredential& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetCredential& p);
Expected<Reply> handle(sqlite::Connection& c, Command::FindProbeCredential& p);

// Workspaces and their operations.
Expected<Reply> handle(sqlite::Connection& c, Command::CreateWorkspace& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetWorkspace& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ListWorkspaces& p);
Expected<Reply> handle(sqlite::Connection& c, Command::SetWorkspaceDesired& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetOperation& p);

// The Workspace work queue and the daemon epoch.
Expected<Reply> handle(sqlite::Connection& c, Command::GetWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::StartEpoch& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ClaimWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::RecordAllocation& p);
Expected<Reply> handle(sqlite::Connection& c, Command::CompleteWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::FailWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::RetryWork& p);

// Claims that a loop holds, of every queue.
Expected<Reply> handle(sqlite::Connection& c, Command::ReturnAttempt& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GiveUpWork& p);

// Deployments and their work queue.
Expected<Reply> handle(sqlite::Connection& c, Command::CreateDeployment& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetDeployment& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ListDeployments& p);
Expected<Reply> handle(sqlite::Connection& c, Command::SetDeploymentDesired& p);
Expected<Reply> handle(sqlite::Connection& c, Command::CaptureRestartIncarnation& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetDeploymentOperation& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ClaimDeploymentWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::CompleteDeploymentWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::FailDeploymentWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::RecoverDeploymentWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::RecordDeploymentArtifact& p);

// Volume deletions.
Expected<Reply> handle(sqlite::Connection& c, Command::CreateVolumeDeletion& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetVolumeOperation& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ClaimVolumeDeletion& p);
Expected<Reply> handle(sqlite::Connection& c, Command::CompleteVolumeDeletion& p);
Expected<Reply> handle(sqlite::Connection& c, Command::FailVolumeDeletion& p);

// Managed Services and their work queue.
Expected<Reply> handle(sqlite::Connection& c, Command::CreateManagedService& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetManagedService& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ListManagedServices& p);
Expected<Reply> handle(sqlite::Connection& c, Command::SetManagedServiceDesired& p);
Expected<Reply> handle(sqlite::Connection& c, Command::GetManagedServiceOperation& p);
Expected<Reply> handle(sqlite::Connection& c, Command::ClaimManagedServiceWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::CompleteManagedServiceWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::FailManagedServiceWork& p);
Expected<Reply> handle(sqlite::Connection& c, Command::RecoverManagedServiceWork& p);

}  // namespace calderix::store::commands

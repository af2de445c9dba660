#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/answers.hpp"
#include "api/dispatch.hpp"
#include "api/mutations.hpp"
#include "api/validation.hpp"
#include "api/views.hpp"
#include "platform/try.hpp"

namespace calderix::api {

namespace {

using service::Command;
using service::Reply;

// Not Ready under this start of the daemon, or not lately: asking again once
// the reconciler has seen it may succeed.
constexpr ApiError workspace_not_ready{"workspace_not_ready", 409, true};
// Ready, yet the observation carries no access description; asking again
// does not help.
constexpr ApiError workspace_without_access{"workspace_not_ready", 409, false};

// The answer to a node credential that cannot be used: always the same
// 503, which asks for the operator; what made the credential unusable goes
// to the request's log line only.
ApiError credential_refusal(const service::ExecutionError& error) {
  ApiError answer = errors::credential_unavailable;
  if (const auto& store = error.store_error()) {
    answer.store_error = store->reason();
  } else if (const auto& fault = error.credential_fault()) {
    answer.cause = ApiError::Cause{fault->path.string(), fault->error};
  }
  return answer;
}

bool is_fresh(const ApiContext& context, const service::WorkspaceRecord& record) {
  return context.freshness && context.freshness->is_fresh(record, context.boot_id);
}

// A Workspace as its users see it: the record, the status derived from it,
// its work item and the reconciler's freshness map, and the operation that
// tracks its work.
struct WorkspaceView {
  service::WorkspaceRecord record;
  Status status = Status::Reconciling;
  // The last Ready observation is current: the only case in which its
  // capabilities are shown.
  bool fresh = false;
  std::optional<service::OperationId> operation_id;
};

void write_view(json::Writer& w, const WorkspaceView& view) {
  write_workspace(w, view.record, view.status, view.fresh, view.operation_id);
}

// The status is never stored: it is derived at every read, the first
// matching rule deciding.
WorkspaceView derive(const ApiContext& context, service::WorkspaceRecord record, const service::WorkRecord& work) {
  WorkspaceView view;
  view.operation_id = work.operation_id;
  // A work item behind the record (a change not yet taken up) makes the
  // Workspace not Ready whatever was observed before.
  view.fresh = work.generation == record.generation && is_fresh(context, record);
  const auto& observation = record.observation;
  if (view.fresh) {
    view.status = Status::Ready;
  } else if (work.state == service::WorkState::Failed) {
    view.status = Status::Failed;
  } else if (!observation) {
    view.status = Status::Reconciling;
  } else if (observation->phase == service::Phase::Deleted) {
    view.status = Status::Deleted;
  } else if (work.state == service::WorkState::Idle && observation->phase == service::Phase::Stopped &&
             observation->epoch == context.boot_id && observation->generation == record.generation) {
    view.status = Status::Stopped;
  } else {
    view.status = Status::Reconciling;
  }
  view.record = std::move(record);
  return view;
}

platform::Task<std::expected<service::WorkspaceRecord, ApiError>> load_workspace(const ApiContext& context,
                                                                            core::WorkspaceId id) {
  auto asking = ask<Reply::Workspace>(*context.store, Command::GetWorkspace{id});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  co_return std::move(*found.workspace);
}

platform::Task<std::expected<WorkspaceView, ApiError>> workspace(const ApiContext& context,
                                                             service::WorkspaceRecord record) {
  auto asking = ask<Reply::Work>(*context.store, Command::GetWork{record.spec.id});
  CALDERIX_CO_TRY(work, co_await std::move(asking));
  co_return derive(context, std::move(record), work.work);
}

std::string view_json(const WorkspaceView& view) {
  std::string out;
  json::Writer w(out);
  write_view(w, view);
  return out;
}

// The answer to a creation, first or replayed. The store's record of a
// creation keeps no Project, so the Project comes from the request path on
// both roads and a replay is the first answer byte for byte.
std::expected<Response, ApiError> creation_answer(service::Acceptance outcome, const core::ProjectId& project) {
  outcome.project_id = project;
  return acceptance(outcome);
}

platform::Task<Outcome> create(const ApiContext& context, const Call& call) {
  const core::ProjectId project(*call.id);
  CALDERIX_CO_TRY(request, body<WorkspaceCreate>(call.body, *call.head));
  if (auto checked = normalize(request); !checked) co_return std::unexpected(from_store(checked.error()));

  // The digest covers the request's own keys only: the device keys added
  // below may change between a request and its repetition.
  CALDERIX_CO_TRY(key, replay_key(*call.head, "POST /v1/projects/" + project.to_string() + "/workspaces", request));
  {
    auto asking = ask<Reply::Replay>(*context.store, Command::Replay{key});
    CALDERIX_CO_TRY(recorded, co_await std::move(asking));
    if (recorded.acceptance) co_return creation_answer(std::move(*recorded.acceptance), project);
  }

  if (!context.devices) co_return std::unexpected(errors::device_registry_unavailable);
  auto listing = context.devices->list();
  auto devices = co_await std::move(listing);
  if (!devices) co_return std::unexpected(from_registry(devices.error()));
  for (DeviceKey& device : *devices) request.user_ssh_keys.push_back(std::move(device.public_key));
  if (request.user_ssh_keys.empty()) co_return std::unexpected(errors::invalid_request);
  // Counts the merged keys before duplicates go, then makes them canonical,
  // sorted and unique.
  if (auto checked = normalize(request); !checked) co_return std::unexpected(from_store(checked.error()));

  auto finding = ask<Reply::Project>(*context.store, Command::GetProject{project});
  CALDERIX_CO_TRY(found, co_await std::move(finding));

  if (!context.ensure_credential) co_return std::unexpected(errors::credential_unavailable);
  auto ensuring = context.ensure_credential();
  auto credential = co_await std::move(ensuring);
  if (!credential) co_return std::unexpected(credential_refusal(credential.error()));

  service::WorkspaceSpec spec;
  spec.id = core::WorkspaceId::generate();
  spec.project_id = project;
  spec.name = std::move(request.name);
  spec.source = std::move(found.project.source);
  spec.resources = request.resources;
  spec.containers_enabled = request.containers_enabled;
  spec.user_keys = std::move(request.user_ssh_keys);
  spec.bootstrap_version = 1;

  if (!context.runtime_factory) co_return std::unexpected(errors::internal);
  auto binding = context.runtime_factory->prepare(spec, *credential);
  if (!binding) co_return std::unexpected(errors::invalid_request);

  Command::CreateWorkspace creating{std::move(spec), std::move(key), std::move(*binding),
                                    service::OperationId::generate(), context.clock.now_ms()};
  auto asking = ask<Reply::Accepted>(*context.store, std::move(creating));
  CALDERIX_CO_TRY(accepted, co_await std::move(asking));
  co_return creation_answer(std::move(accepted.acceptance), project);
}

platform::Task<Outcome> list(const ApiContext& context, const Call& call) {
  std::optional<core::WorkspaceId> after;
  if (call.query.after) after = core::WorkspaceId(*call.query.after);
  Command::ListWorkspaces listing{core::ProjectId(*call.id), call.limit, after, call.query.include_deleted};
  auto asking = ask<Reply::Workspaces>(*context.store, std::move(listing));
  CALDERIX_CO_TRY(listed, co_await std::move(asking));
  std::vector<service::WorkspaceRecord>& records = listed.workspaces;
  const auto cursor =
      next_cursor(records, call.limit, [](const service::WorkspaceRecord& r) { return r.spec.id.uuid(); });

  // One view after the other; the first failure fails the whole page.
  std::vector<WorkspaceView> views;
  views.reserve(records.size());
  for (service::WorkspaceRecord& record : records) {
    auto viewing = workspace(context, std::move(record));
    CALDERIX_CO_TRY(view, co_await std::move(viewing));
    views.push_back(std::move(view));
  }
  co_return response(page(views, cursor, write_view));
}

platform::Task<Outcome> read(const ApiContext& context, const Call& call) {
  auto loading = load_workspace(context, core::WorkspaceId(*call.id));
  CALDERIX_CO_TRY(record, co_await std::move(loading));
  auto viewing = workspace(context, std::move(record));
  CALDERIX_CO_TRY(view, co_await std::move(viewing));
  CALDERIX_CO_TRY(answer, response(view_json(view)));
  CALDERIX_CO_CHECK(etag(answer, view.record.generation));
  co_return answer;
}

// A change of the desired state (`DesiredState`) and a retry of the current
// one (`Retry`) take the same road.
template <class Body>
platform::Task<Outcome> steer(const ApiContext& context, const Call& call) {
  constexpr bool retry = std::is_same_v<Body, Retry>;
  const core::WorkspaceId id(*call.id);
  CALDERIX_CO_TRY(sent, body<Body>(call.body, *call.head));
  const std::string scope = retry ? "POST /v1/workspaces/" + id.to_string() + "/retry"
                                  : "PUT /v1/workspaces/" + id.to_string() + "/desired-state";
  CALDERIX_CO_TRY(key, replay_key(*call.head, scope, sent));
  // A repeated request is answered before its precondition is looked at: it
  // needs no valid `if-match` once the first one was accepted.
  auto replaying = recorded(context, key);
  CALDERIX_CO_TRY(earlier, co_await std::move(replaying));
  if (earlier) co_return std::move(*earlier);

  CALDERIX_CO_TRY(generation, expected(*call.head));

  core::WorkspaceDesiredState desired{};
  if constexpr (retry) {
    auto loading = load_workspace(context, id);
    CALDERIX_CO_TRY(record, co_await std::move(loading));
    desired = record.desired_state;
  } else {
    desired = sent.desired_state;
  }

  Command::SetWorkspaceDesired changing{std::move(key), id, generation, service::OperationId::generate(),
                                        context.clock.now_ms(), retry, desired};
  auto recording = record(context, std::move(changing));
  co_return co_await std::move(recording);
}

platform::Task<Outcome> access(const ApiContext& context, const Call& call) {
  auto loading = load_workspace(context, core::WorkspaceId(*call.id));
  CALDERIX_CO_TRY(record, co_await std::move(loading));
  if (!is_fresh(context, record)) co_return std::unexpected(workspace_not_ready);
  if (!record.observation || !record.observation->access) co_return std::unexpected(workspace_without_access);
  auto text = json::try_to_json(*record.observation->access);
  if (!text) co_return std::unexpected(errors::internal);
  co_return response(std::move(*text));
}

platform::Task<Outcome> operation(const ApiContext& context, const Call& call) {
  auto asking = ask<Reply::Operation>(*context.store, Command::GetOperation{service::OperationId(*call.id)});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  std::string out;
  json::Writer w(out);
  write_operation(w, found.operation);
  co_return response(std::move(out));
}

}  // namespace

platform::Task<Outcome> workspace_routes(const ApiContext& context, const Call& call) {
  // Every route here names its resource in the path.
  if (!call.id) co_return std::unexpected(errors::bad_request);
  if (!context.store) co_return std::unexpected(errors::store_unavailable);
  const std::string_view route = call.route_template;
  const bool get = call.method == "GET";
  if (route == "/v1/projects/{id}/workspaces") {
    auto answering = get ? list(context, call) : create(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/workspaces/{id}") {
    auto answering = read(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/workspaces/{id}/desired-state") {
    auto answering = steer<DesiredState>(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/workspaces/{id}/retry") {
    auto answering = steer<Retry>(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/workspaces/{id}/access") {
    auto answering = access(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/operations/{id}") {
    auto answering = operation(context, call);
    co_return co_await std::move(answering);
  }
  co_return std::unexpected(errors::method_not_allowed);
}

}  // namespace calderix::api

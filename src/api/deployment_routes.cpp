// Deployments, their operations, and the deletion of managed volumes. Only
// the log route reaches Docker, through the Deployment worker: creation
// freezes the node's Docker binding into the Deployment and the store records
// the work for the Deployment worker; the rest read or change what the store
// keeps.
#include <cstdint>
#include <string>
#include <utility>

#include "api/answers.hpp"
#include "api/dispatch.hpp"
#include "api/mutations.hpp"
#include "api/validation.hpp"
#include "api/views.hpp"
#include "platform/try.hpp"
#include "service/reconcile/deployment.hpp"

namespace calderix::api {
namespace {

using service::Command;
using service::Reply;
using Route = platform::Task<Outcome>(const ApiContext&, const Call&);

// Nothing is stored until the last step. The id can be dereferenced because the dispatcher refuses
// a call without one. The replay lookup precedes the check for a Docker binding, so a repeated
// request is still answered when the backend is no longer configured.
platform::Task<Outcome> create(const ApiContext& context, const Call& call) {
  const core::ProjectId project_id(*call.id);
  CALDERIX_CO_TRY(request, body<DeploymentCreate>(call.body, *call.head));
  if (auto checked = validate(request); !checked) co_return std::unexpected(from_store(checked.error()));
  // The route text carries the Project's id, so the same body sent to another Project gives
  // replay_key a different input.
  CALDERIX_CO_TRY(key, replay_key(*call.head, "POST /v1/projects/" + project_id.to_string() + "/deployments", request));
  CALDERIX_CO_TRY(earlier, co_await recorded(context, key));
  if (earlier) co_return std::move(*earlier);

  if (!context.deployment_binding) co_return std::unexpected(errors::deployment_backend_unavailable);
  // A copy, which the new record then owns; the context keeps its own for later requests.
  service::DeploymentBinding binding = *context.deployment_binding;

  auto asking = ask<Reply::Project>(*context.store, Command::GetProject{project_id});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  const service::ProjectRecord& project = found.project;
  // The repository comes from the Project, not from the request, so a Project without a source has
  // nothing to build.
  if (!project.source) co_return std::unexpected(errors::git_source_required);

  // Joins the Project's repository with the revision and recipe of the request. The earlier check
  // saw only the request, so the combination is validated here.
  core::BuildSpec build_spec{project.source->git, request.revision, request.recipe};
  if (!build_spec.validate()) co_return std::unexpected(errors::invalid_request);

  const std::int64_t now = context.clock.now_ms();
  service::DeploymentRecord deployment{.build_spec = std::move(build_spec)};
  deployment.id = core::DeploymentId::generate();
  deployment.build_id = core::BuildId::generate();
  deployment.project_id = project_id;
  deployment.name = request.name;
  deployment.config = std::move(request.config);
  // The Deployment's name is the request's, whatever its configuration says.
  deployment.config.name = request.name;
  deployment.binding = std::move(binding);
  deployment.action = "Reconcile";
  deployment.desired_state = core::DeploymentDesiredState::Running;
  // Running is what is wanted, Pending is what is so far true: no container has been touched when
  // this record is stored.
  deployment.observed_state = core::DeploymentState::Kind::Pending;
  deployment.created_ms = now;
  deployment.updated_ms = now;

  // `recorded` copied the key for its lookup, so it is still whole and can be moved into the
  // command. It travels with the record, letting the store tie the answer to the request.
  Command creating = Command::CreateDeployment{std::move(key), std::move(deployment), service::OperationId::generate()};
  auto recording = record(context, std::move(creating));
  co_return co_await std::move(recording);
}

// A desired-state change or a restart: both are a new generation with the
// work the Deployment worker is to do for it.
platform::Task<Outcome> change(const ApiContext& context, const Call& call, service::ReplayKey key, std::string action,
                           core::DeploymentDesiredState desired) {
  // Looked up before the generation is read, so a repeat of an accepted request gets its first
  // answer and does not fail over a generation that its own first run has made old.
  CALDERIX_CO_TRY(earlier, co_await recorded(context, key));
  if (earlier) co_return std::move(*earlier);
  // The generation the client believes is current. It is only passed on with the command; nothing
  // here compares it with the stored one.
  CALDERIX_CO_TRY(generation, expected(*call.head));

  // The values are given by position and must follow the field order of the command.
  Command changing = Command::SetDeploymentDesired{std::move(key),
                                                   std::move(action),
                                                   core::DeploymentId(*call.id),
                                                   generation,
                                                   service::OperationId::generate(),
                                                   context.clock.now_ms(),
                                                   desired};
  auto recording = record(context, std::move(changing));
  co_return co_await std::move(recording);
}

// Uses the same "Reconcile" action as creation; only the desired state comes from the body. Replay
// and generation are left to `change`.
platform::Task<Outcome> set_desired(const ApiContext& context, const Call& call) {
  CALDERIX_CO_TRY(request, body<DeploymentDesired>(call.body, *call.head));
  CALDERIX_CO_TRY(key,
                  replay_key(*call.head, "PUT /v1/deployments/" + call.id->to_string() + "/desired-state", request));
  std::string action = "Reconcile";
  auto changing = change(context, call, std::move(key), std::move(action), request.desired_state);
  co_return co_await std::move(changing);
}

// Goes through `change` like a desired-state request, so it too needs a generation and can be
// repeated under its key. The body carries no desired state into the command.
platform::Task<Outcome> restart(const ApiContext& context, const Call& call) {
  CALDERIX_CO_TRY(request, body<Retry>(call.body, *call.head));
  CALDERIX_CO_TRY(key, replay_key(*call.head, "POST /v1/deployments/" + call.id->to_string() + "/restart", request));
  // A restart runs the Deployment again whatever it was asked to be before.
  std::string action = "Restart";
  auto changing = change(context, call, std::move(key), std::move(action), core::DeploymentDesiredState::Running);
  co_return co_await std::move(changing);
}

// Records a pending operation and answers its acceptance; the volume itself is not removed during
// the request.
platform::Task<Outcome> delete_volume(const ApiContext& context, const Call& call) {
  // The dispatcher checks only the first id, so the volume's id is checked here before it is
  // dereferenced.
  if (!call.volume) co_return std::unexpected(errors::bad_request);
  const core::ProjectId project_id(*call.id);
  const core::VolumeId volume_id(*call.volume);
  CALDERIX_CO_TRY(request, body<Retry>(call.body, *call.head));
  CALDERIX_CO_TRY(
      key, replay_key(*call.head,
                      "POST /v1/projects/" + project_id.to_string() + "/volumes/" + volume_id.to_string() + "/delete",
                      request));
  // As in creation, a repeat is answered before the binding or the Project is consulted.
  CALDERIX_CO_TRY(earlier, co_await recorded(context, key));
  if (earlier) co_return std::move(*earlier);

  if (!context.deployment_binding) co_return std::unexpected(errors::deployment_backend_unavailable);
  // The volumes of a deleted Project may still be removed.
  auto asking = ask<Reply::Project>(*context.store, Command::GetProjectAny{project_id});
  // Only success matters: the Project read is dropped, but a failed lookup ends the request.
  CALDERIX_CO_CHECK(co_await std::move(asking));

  // The runtime configuration of this moment is copied into the operation, so the removal does not
  // depend on what the context holds later.
  auto operation = volume_deletion(context, project_id, volume_id, context.deployment_binding->runtime);
  Command deleting = Command::CreateVolumeDeletion{std::move(key), std::move(operation)};
  auto recording = record(context, std::move(deleting));
  co_return co_await std::move(recording);
}

// Without a cursor `after` stays empty and the listing has no starting point to skip to.
platform::Task<Outcome> list(const ApiContext& context, const Call& call) {
  std::optional<core::DeploymentId> after;
  if (call.query.after) after = core::DeploymentId(*call.query.after);
  auto asking = ask<Reply::Deployments>(*context.store, Command::ListDeployments{core::ProjectId(*call.id), call.limit,
                                                                                 after, call.query.include_deleted});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  // The limit has to be the one the store was asked for, since the next cursor is worked out from
  // the records and that limit.
  co_return page_view(found.deployments, call.limit, write_deployment);
}

// The etag gives the client the generation that a later desired-state change or restart has to
// state.
platform::Task<Outcome> read(const ApiContext& context, const Call& call) {
  auto asking = ask<Reply::Deployment>(*context.store, Command::GetDeployment{core::DeploymentId(*call.id)});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  co_return tagged_view(*found.deployment, found.deployment->generation, write_deployment);
}

// Answered by `view`, so unlike a Deployment it carries no etag.
platform::Task<Outcome> read_operation(const ApiContext& context, const Call& call) {
  auto asking =
      ask<Reply::DeploymentOperation>(*context.store, Command::GetDeploymentOperation{service::OperationId(*call.id)});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  co_return view(found.operation, write_deployment_operation);
}

// Both kinds of operation use the same id type; it is the command sent that decides which kind is
// looked up.
platform::Task<Outcome> read_volume_operation(const ApiContext& context, const Call& call) {
  auto asking =
      ask<Reply::VolumeOperation>(*context.store, Command::GetVolumeOperation{service::OperationId(*call.id)});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  co_return view(*found.operation, write_volume_operation);
}

// The recent output of the Deployment's container. Nothing is written
// anywhere; every failure past the checks of the request is one code.
platform::Task<Outcome> read_logs(const ApiContext& context, const Call& call) {
  if (!context.deployment_worker) co_return std::unexpected(errors::deployment_backend_unavailable);
  // The dispatcher sends the log route here before its own id check, so the id must be tested
  // before it is used.
  if (!call.id) co_return std::unexpected(errors::bad_request);
  auto asking = ask<Reply::Deployment>(*context.store, Command::GetDeployment{core::DeploymentId(*call.id)});
  CALDERIX_CO_TRY(found, co_await std::move(asking));

  using Worker = service::DeploymentWorker;
  // Left out, the byte limit is the largest allowed and the line count is 100.
  const std::uint64_t max_bytes = call.query.max_bytes.value_or(Worker::max_log_bytes);
  const std::uint16_t tail_lines = call.query.tail_lines.value_or(100);
  // Values out of range are refused, not clamped: tail_lines=0 is an invalid request. As this
  // follows the lookup, a Deployment that can't be read is reported first.
  if (max_bytes < 1 || max_bytes > Worker::max_log_bytes || tail_lines < 1 || tail_lines > Worker::max_log_lines) {
    co_return std::unexpected(errors::invalid_request);
  }
  // Refers into `found`, which lives in this coroutine's frame and so lasts while the worker is
  // awaited.
  const service::DeploymentRecord& deployment = *found.deployment;
  auto reading_logs = context.deployment_worker->logs(deployment, max_bytes, tail_lines);
  auto logs = co_await std::move(reading_logs);
  if (!logs) co_return std::unexpected(errors::deployment_logs_unavailable);
  co_return view(*logs, write_deployment_logs);
}

}  // namespace

// Picks the handler by route template, and the handlers do not check the method themselves, so the
// caller must have matched it. Context and call are passed on by reference and have to outlive the
// task.
platform::Task<Outcome> deployment_routes(const ApiContext& context, const Call& call) {
  // Without the Docker backend the logs are unavailable whatever is asked.
  if (call.route_template == "/v1/deployments/{id}/logs") {
    auto reading = read_logs(context, call);
    co_return co_await std::move(reading);
  }
  if (!call.id) co_return std::unexpected(errors::bad_request);
  const std::string_view route = call.route_template;
  // The templates differ, so at most one test below matches; a pointer still null means the route
  // is not one of these.
  Route* answer = nullptr;
  // The one place where the method chooses: POST creates, and whatever else arrives is treated as
  // a listing.
  if (route == "/v1/projects/{id}/deployments") answer = call.method == "POST" ? create : list;
  if (route == "/v1/deployments/{id}") answer = read;
  if (route == "/v1/deployments/{id}/desired-state") answer = set_desired;
  if (route == "/v1/deployments/{id}/restart") answer = restart;
  if (route == "/v1/deployment-operations/{id}") answer = read_operation;
  if (route == "/v1/projects/{id}/volumes/{volume}/delete") answer = delete_volume;
  if (route == "/v1/volume-operations/{id}") answer = read_volume_operation;
  if (answer == nullptr) co_return std::unexpected(errors::not_found);
  auto answering = answer(context, call);
  co_return co_await std::move(answering);
}

}  // namespace calderix::api

// Managed Services and their operations. Creation makes the Service's
// identity, data volume and credentials and freezes the node's Docker runtime
// configuration into it; the credentials stay in the store and are never
// answered. None of these routes reaches Docker.
#include <string>
#include <utility>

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
using Route = platform::Task<Outcome>(const ApiContext&, const Call&);

// The database and user of a Service of `kind`. PostgreSQL gets both named
// after the Service; Redis has no database and its one user is "default".
service::ManagedServiceCredentials credentials_for(core::ManagedServiceKind kind, const core::ServiceId& id) {
  service::ManagedServiceCredentials credentials;
  if (kind == core::ManagedServiceKind::Postgres) {
    credentials.database = "cx_" + id.to_simple();
    // One name serves as both database and user, so the two cannot drift apart.
    credentials.username = credentials.database;
  } else {
    credentials.username = "default";
  }
  return credentials;
}

// Checks the request, looks for an earlier outcome of the same request, and only then builds a
// complete record and hands it to the store as one command. The order matters: the replay key is
// taken from a request that has passed validation, and new identifiers are drawn only once no
// earlier outcome was found.
platform::Task<Outcome> create(const ApiContext& context, const Call& call) {
  const core::ProjectId project_id(*call.id);
  CALDERIX_CO_TRY(request, body<ManagedServiceCreate>(call.body, *call.head));
  if (auto checked = validate(request); !checked) co_return std::unexpected(from_store(checked.error()));
  CALDERIX_CO_TRY(key, replay_key(*call.head, "POST /v1/projects/" + project_id.to_string() + "/services", request));
  CALDERIX_CO_TRY(earlier, co_await recorded(context, key));
  // A repeated request gets its first outcome back and creates no second Service. This comes
  // before the binding check, so the repeat is answered even when the node has no Docker
  // configuration any more.
  if (earlier) co_return std::move(*earlier);

  if (!context.managed_service_binding) co_return std::unexpected(errors::managed_service_backend_unavailable);

  service::ManagedServiceRecord managed;
  managed.id = core::ServiceId::generate();
  managed.project_id = project_id;
  // Needs the identifier set above, and replaces the whole credentials object, so the password has
  // to be assigned after this line or it would be lost.
  managed.credentials = credentials_for(request.kind, managed.id);
  managed.config.name = request.name;
  managed.config.kind = request.kind;
  managed.config.major_version = request.major_version;
  managed.config.resources = request.resources;
  managed.config.data_volume = core::VolumeId::generate();
  // Drawn on its own, so that the password says nothing about any identifier.
  managed.credentials.password = platform::Uuid::random_v4().to_simple();
  // The record takes its own copy of the node's configuration; delete_data later works from that
  // copy and not from the context.
  managed.runtime = *context.managed_service_binding;
  // The record starts with what is wanted and what has been seen apart: Running is the goal,
  // Pending says that nothing has been reached yet.
  managed.desired_state = core::ManagedServiceDesiredState::Running;
  managed.observed_state = core::ManagedServiceState::Pending;
  managed.created_ms = context.clock.now_ms();
  managed.updated_ms = context.clock.now_ms();

  // Both the key and the record are moved into the command, so neither may be used below.
  Command creating =
      Command::CreateManagedService{std::move(key), std::move(managed), service::OperationId::generate()};
  auto recording = record(context, std::move(creating));
  co_return co_await std::move(recording);
}

// Records a new desired state for one Service. The generation the caller expects travels inside
// the command; it is not compared with the stored one here, and the route does not read the
// Service first.
platform::Task<Outcome> set_desired(const ApiContext& context, const Call& call) {
  const core::ServiceId service_id(*call.id);
  CALDERIX_CO_TRY(request, body<ManagedServiceDesired>(call.body, *call.head));
  CALDERIX_CO_TRY(key,
                  replay_key(*call.head, "PUT /v1/services/" + service_id.to_string() + "/desired-state", request));
  CALDERIX_CO_TRY(earlier, co_await recorded(context, key));
  if (earlier) co_return std::move(*earlier);
  // Read after the replay lookup, so a repeated request gets its earlier outcome before this line
  // can refuse it.
  CALDERIX_CO_TRY(generation, expected(*call.head));

  Command changing = Command::SetManagedServiceDesired{std::move(key),
                                                       service_id,
                                                       generation,
                                                       service::OperationId::generate(),
                                                       context.clock.now_ms(),
                                                       request.desired_state};
  auto recording = record(context, std::move(changing));
  co_return co_await std::move(recording);
}

// Removes the data volume of a Service that is gone, with the Docker
// configuration frozen into the Service: the node's current one may differ
// or be absent.
platform::Task<Outcome> delete_data(const ApiContext& context, const Call& call) {
  const core::ServiceId service_id(*call.id);
  CALDERIX_CO_TRY(request, body<Retry>(call.body, *call.head));
  CALDERIX_CO_TRY(key, replay_key(*call.head, "POST /v1/services/" + service_id.to_string() + "/data/delete", request));
  CALDERIX_CO_TRY(earlier, co_await recorded(context, key));
  if (earlier) co_return std::move(*earlier);

  // The stored record supplies all that the deletion needs: the project, the volume's identifier
  // and the frozen configuration. The request names only the Service.
  auto asking = ask<Reply::ManagedService>(*context.store, Command::GetManagedService{service_id});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  const service::ManagedServiceRecord& managed = found.service;
  // The container must be gone for good before its data may go.
  if (managed.desired_state != core::ManagedServiceDesiredState::Deleted ||
      managed.observed_state != core::ManagedServiceState::Deleted) {
    co_return std::unexpected(errors::service_not_deleted);
  }

  auto operation = volume_deletion(context, managed.project_id, managed.config.data_volume, managed.runtime);
  Command deleting = Command::CreateVolumeDeletion{std::move(key), std::move(operation)};
  auto recording = record(context, std::move(deleting));
  co_return co_await std::move(recording);
}

// Answers one page of a project's Services. Without "after" the store is asked with an empty
// cursor, and the same limit goes to the store and to page_view, so the two must stay in step.
platform::Task<Outcome> list(const ApiContext& context, const Call& call) {
  std::optional<core::ServiceId> after;
  if (call.query.after) after = core::ServiceId(*call.query.after);
  auto asking = ask<Reply::ManagedServices>(
      *context.store,
      Command::ListManagedServices{core::ProjectId(*call.id), call.limit, after, call.query.include_deleted});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  co_return page_view(found.services, call.limit, write_managed_service);
}

platform::Task<Outcome> read(const ApiContext& context, const Call& call) {
  auto asking = ask<Reply::ManagedService>(*context.store, Command::GetManagedService{core::ServiceId(*call.id)});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  // The generation is passed beside the record, although write_managed_service also writes it into
  // the document.
  co_return tagged_view(found.service, found.service.generation, write_managed_service);
}

platform::Task<Outcome> read_operation(const ApiContext& context, const Call& call) {
  auto asking = ask<Reply::ManagedServiceOperation>(
      *context.store, Command::GetManagedServiceOperation{service::OperationId(*call.id)});
  CALDERIX_CO_TRY(found, co_await std::move(asking));
  co_return view(found.operation, write_managed_service_operation);
}

}  // namespace

// Picks the handler by the matched template, not by the raw path, so the texts below must equal
// those in route_templates.
platform::Task<Outcome> service_routes(const ApiContext& context, const Call& call) {
  // The handlers dereference the identifier without a check of their own, so a call without one
  // has to stop here.
  if (!call.id) co_return std::unexpected(errors::bad_request);
  const std::string_view route = call.route_template;
  Route* answer = nullptr;
  // Any method but POST lists, and the other routes do not look at the method at all, so an
  // unsupported method has to be refused before this function is called.
  if (route == "/v1/projects/{id}/services") answer = call.method == "POST" ? create : list;
  if (route == "/v1/services/{id}") answer = read;
  if (route == "/v1/services/{id}/desired-state") answer = set_desired;
  if (route == "/v1/services/{id}/data/delete") answer = delete_data;
  if (route == "/v1/service-operations/{id}") answer = read_operation;
  // Reached when a template is sent here without a line of its own above; a new Service route
  // needs one.
  if (answer == nullptr) co_return std::unexpected(errors::not_found);
  auto answering = answer(context, call);
  co_return co_await std::move(answering);
}

}  // namespace calderix::api

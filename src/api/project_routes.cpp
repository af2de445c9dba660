/*
 * Serves the project routes: project_routes picks a handler by route template, and the handler
 * turns the call into work for the store. Creation checks the document, forms the key and looks
 * for a recorded answer before it judges the source and records the project; deletion goes
 * straight to recording. Reading and listing ask the store and render what comes back with the
 * same write_project. The context and the call are held by reference across suspensions, so both
 * must outlive the task.
 */
#include <optional>
#include <string>
#include <utility>

#include "api/answers.hpp"
#include "api/dispatch.hpp"
#include "api/mutations.hpp"
#include "api/validation.hpp"
#include "api/views.hpp"
#include "core/source.hpp"
#include "platform/try.hpp"

namespace calderix::api {

namespace {

// Only a public HTTPS location is accepted as a Project's source: no other
// scheme, no credentials, no query and no fragment, and nothing the URL
// parser would drop before reading it. The text is kept as sent.
std::expected<void, ApiError> public_source(const std::optional<Source>& source) {
  if (!source) return {};
  if (!core::is_public_https_location(source->repository_url)) return std::unexpected(errors::unsupported_source);
  return {};
}

std::string project_view(const service::ProjectRecord& record) {
  std::string out;
  json::Writer w(out);
  write_project(w, record);
  return out;
}

platform::Task<Outcome> create_project(const ApiContext& context, const Call& call) {
  CALDERIX_CO_TRY(request, body<ProjectCreate>(call.body, *call.head));
  if (auto valid = validate(request); !valid) co_return std::unexpected(from_store(valid.error()));
  CALDERIX_CO_TRY(key, replay_key(*call.head, "POST /v1/projects", request));

  // The lookup stands before the source check, so a request with a recorded answer gets that
  // answer without its source being judged again.
  auto looking = recorded(context, key);
  CALDERIX_CO_TRY(earlier, co_await std::move(looking));
  if (earlier) co_return std::move(*earlier);

  CALDERIX_CO_CHECK(public_source(request.source));
  std::optional<core::ProjectSource> source;
  if (request.source) source = source_to_domain(*request.source);

  // The key is moved only now because the lookup above still needed it, and the name only after
  // validation and the digest have read the request.
  service::CreateProject payload{
      .key = std::move(key),
      .id = core::ProjectId::generate(),
      .name = std::move(request.name),
      .source = std::move(source),
      .created_ms = context.clock.now_ms(),
  };
  auto recording = record(context, std::move(payload));
  co_return co_await std::move(recording);
}

platform::Task<Outcome> list_projects(const ApiContext& context, const Call& call) {
  service::Command::ListProjects listing_page{.limit = call.limit, .after = std::nullopt};
  if (call.query.after) listing_page.after = core::ProjectId(*call.query.after);
  auto asking = ask<service::Reply::Projects>(*context.store, std::move(listing_page));
  CALDERIX_CO_TRY(projects, co_await std::move(asking));
  const auto& records = projects.projects;
  // The cursor is taken from a project's UUID, the same kind of value that query.after is turned
  // into above, so that it can be handed back to continue the listing.
  const auto cursor =
      next_cursor(records, call.limit, [](const service::ProjectRecord& record) { return record.id.uuid(); });
  co_return response(page(records, cursor, write_project));
}

platform::Task<Outcome> read_project(const ApiContext& context, const Call& call) {
  // The identifier is dereferenced without a test, so the caller must have filled it for the
  // templates with {id}.
  auto asking = ask<service::Reply::Project>(*context.store, service::Command::GetProject{core::ProjectId(*call.id)});
  CALDERIX_CO_TRY(project, co_await std::move(asking));
  co_return response(project_view(project.project));
}

platform::Task<Outcome> delete_project(const ApiContext& context, const Call& call) {
  CALDERIX_CO_TRY(request, body<Retry>(call.body, *call.head));
  // The project's identifier is part of the scope, so one idempotency key sent for two projects
  // makes two different replay keys.
  CALDERIX_CO_TRY(key, replay_key(*call.head, "POST /v1/projects/" + call.id->to_string() + "/delete", request));
  // The store answers a repeated key from its record in the same transaction
  // that deletes, so there is no separate lookup first.
  service::Command::DeleteProject deleting{
      .key = std::move(key), .id = core::ProjectId(*call.id), .now_ms = context.clock.now_ms()};
  auto recording = record(context, std::move(deleting));
  co_return co_await std::move(recording);
}

}  // namespace

platform::Task<Outcome> project_routes(const ApiContext& context, const Call& call) {
  const std::string_view route = call.route_template;
  const bool get = call.method == "GET";
  // Only this path is split by method: GET lists and everything else creates. The routes below are
  // chosen by their template alone.
  if (route == "/v1/projects" && !get) {
    auto answering = create_project(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/projects") {
    auto answering = list_projects(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/projects/{id}") {
    auto answering = read_project(context, call);
    co_return co_await std::move(answering);
  }
  if (route == "/v1/projects/{id}/delete") {
    auto answering = delete_project(context, call);
    co_return co_await std::move(answering);
  }
  // Reached when the template matches none of the project routes.
  co_return std::unexpected(errors::method_not_allowed);
}

}  // namespace calderix::api

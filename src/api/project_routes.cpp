#include <optional>
#include <string>
#include <utility>

#include "api/dispatch.hpp"
#include "api/mutations.hpp"
#include "api/validation.hpp"
#include "api/views.hpp"
#include "platform/url.hpp"

namespace calderix::api {

namespace {

// Only a public HTTPS location is accepted as a Project's source: no other
// scheme, no credentials, no query and no fragment. The text is kept as sent.
std::expected<void, ApiError> public_source(const std::optional<Source>& source) {
  if (!source) return {};
  if (!platform::url::is_plain_https(source->repository_url)) return std::unexpected(errors::unsupported_source);
  return {};
}

std::string project_view(const service::ProjectRecord& record) {
  std::string out;
  json::Writer w(out);
  write_project(w, record);
  return out;
}

platform::Task<Outcome> create_project(const ApiContext& context, const Call& call) {
  auto request = body<ProjectCreate>(call.body, *call.head);
  if (!request) co_return std::unexpected(request.error());
  if (auto valid = validate(*request); !valid) co_return std::unexpected(from_store(valid.error()));
  auto key = replay_key(*call.head, "POST /v1/projects", *request);
  if (!key) co_return std::unexpected(key.error());

  service::ReplayKey lookup_key = *key;
  auto looking = replay(*context.store, std::move(lookup_key));
  auto recorded = co_await std::move(looking);
  if (!recorded) co_return std::unexpected(recorded.error());
  if (*recorded) co_return std::move(**recorded);

  if (auto allowed = public_source(request->source); !allowed) co_return std::unexpected(allowed.error());
  std::optional<core::ProjectSource> source;
  if (request->source) source = source_to_domain(*request->source);

  service::CreateProject payload{
      .key = std::move(*key),
      .id = core::ProjectId::generate(),
      .name = std::move(request->name),
      .source = std::move(source),
      .created_ms = context.clock.now_ms(),
  };
  service::Command command{std::move(payload)};
  auto creating = context.store->execute(std::move(command));
  auto reply = co_await std::move(creating);
  auto accepted = reply_as<service::Reply::Accepted>(std::move(reply));
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return acceptance(accepted->acceptance);
}

platform::Task<Outcome> list_projects(const ApiContext& context, const Call& call) {
  service::Command::ListProjects listing_page{.limit = call.limit, .after = std::nullopt};
  if (call.query.after) listing_page.after = core::ProjectId(*call.query.after);
  service::Command command{std::move(listing_page)};
  auto listing = context.store->execute(std::move(command));
  auto reply = co_await std::move(listing);
  auto projects = reply_as<service::Reply::Projects>(std::move(reply));
  if (!projects) co_return std::unexpected(projects.error());
  const auto& records = projects->projects;
  const auto cursor =
      next_cursor(records, call.limit, [](const service::ProjectRecord& record) { return record.id.uuid(); });
  co_return response(page(records, cursor, write_project));
}

platform::Task<Outcome> read_project(const ApiContext& context, const Call& call) {
  service::Command command{service::Command::GetProject{core::ProjectId(*call.id)}};
  auto reading = context.store->execute(std::move(command));
  auto reply = co_await std::move(reading);
  auto project = reply_as<service::Reply::Project>(std::move(reply));
  if (!project) co_return std::unexpected(project.error());
  co_return response(project_view(project->project));
}

platform::Task<Outcome> delete_project(const ApiContext& context, const Call& call) {
  auto request = body<Retry>(call.body, *call.head);
  if (!request) co_return std::unexpected(request.error());
  auto key = replay_key(*call.head, "POST /v1/projects/" + call.id->to_string() + "/delete", *request);
  if (!key) co_return std::unexpected(key.error());
  // The store answers a repeated key from its record in the same transaction
  // that deletes, so there is no separate lookup first.
  service::Command command{service::Command::DeleteProject{
      .key = std::move(*key), .id = core::ProjectId(*call.id), .now_ms = context.clock.now_ms()}};
  auto deleting = context.store->execute(std::move(command));
  auto reply = co_await std::move(deleting);
  auto accepted = reply_as<service::Reply::Accepted>(std::move(reply));
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return acceptance(accepted->acceptance);
}

}  // namespace

platform::Task<Outcome> project_routes(const ApiContext& context, const Call& call) {
  const std::string_view route = call.route_template;
  const bool get = call.method == "GET";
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
  co_return std::unexpected(errors::method_not_allowed);
}

}  // namespace calderix::api

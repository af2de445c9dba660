// The routes behind dispatch, by family. Each takes the call as the frame
// prepared it (route recognised, identifiers, page and body read, the method
// served by the template) and answers it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/envelope.hpp"
#include "api/http.hpp"
#include "api/query.hpp"
#include "api/router.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"
#include "service/model/protocol.hpp"
#include "service/repository.hpp"

namespace calderix::api {

struct Call {
  std::string_view method;
  std::string_view route_template;
  std::optional<platform::Uuid> id;
  std::optional<platform::Uuid> volume;
  ListQuery query;
  // The checked page: `query.limit` or 50.
  std::uint16_t limit = 50;
  const Request* head = nullptr;
  std::string body;
};

using Outcome = std::expected<Response, ApiError>;

// The store's answer to a command, or the error it maps to; a reply of
// another variant than `R` is "internal".
template <class R>
std::expected<R, ApiError> reply_as(service::Expected<service::Reply> reply) {
  if (!reply) return std::unexpected(from_store(reply.error()));
  if (R* typed = reply->get<R>()) return std::move(*typed);
  return std::unexpected(errors::internal);
}

// One round trip through the store: sends `command` and takes the reply `R`
// from the answer, or the route's error as `reply_as` maps it.
template <class R>
platform::Task<std::expected<R, ApiError>> ask(service::StateRepository& store, service::Command command) {
  auto sending = store.execute(std::move(command));
  auto reply = co_await std::move(sending);
  co_return reply_as<R>(std::move(reply));
}

// The answer to a refusal of the device-key registry.
ApiError from_registry(DeviceRegistryError error);

// Projects: /v1/projects, /v1/projects/{id}, /v1/projects/{id}/delete.
platform::Task<Outcome> project_routes(const ApiContext& context, const Call& call);
// Workspaces and their operations: /v1/projects/{id}/workspaces,
// /v1/workspaces/..., /v1/operations/{id}.
platform::Task<Outcome> workspace_routes(const ApiContext& context, const Call& call);
// Deployments, their operations and managed volumes.
platform::Task<Outcome> deployment_routes(const ApiContext& context, const Call& call);
// Managed Services and their operations.
platform::Task<Outcome> service_routes(const ApiContext& context, const Call& call);
// Device keys: /v1/device-keys, /v1/device-keys/{id}.
platform::Task<Outcome> device_key_routes(const ApiContext& context, const Call& call);

}  // namespace calderix::api

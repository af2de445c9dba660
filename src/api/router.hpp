// The API's request frame: one handler behind every /v1 path that bounds how
// many requests run at once, recognises the route and its identifiers,
// bounds the body and the time, reads the query, dispatches, and stamps
// every answer with a fresh request identifier.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <functional>
#include <optional>

#include "api/devices.hpp"
#include "api/envelope.hpp"
#include "api/http.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "service/model/ids.hpp"
#include "service/model/records.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/reconcile/runtime_factory.hpp"
#include "service/repository.hpp"

namespace calderix::service {
class DeploymentWorker;
}

namespace calderix::api {

inline constexpr std::size_t max_requests_at_once = 32;
inline constexpr std::size_t max_request_body = 65536;
inline constexpr std::size_t max_response_body = 1048576;

// The node's probe credential, made when there is none and verified before
// it is handed out.
using EnsureCredential =
    std::function<platform::Task<std::expected<service::CredentialRecord, service::ExecutionError>>()>;

// What the routes reach: the daemon's shared services and the facts about
// them they report.
struct ApiContext {
  std::shared_ptr<service::StateRepository> store;
  // The schema version of the database as it was opened.
  std::uint32_t schema_version = 0;
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration dispatch_timeout = std::chrono::seconds(5);
  service::Clock clock{0, service::Clock::Monotonic::time_point{}};
  // This start of the daemon: an observation made under another is not
  // current.
  service::BootId boot_id;
  std::shared_ptr<service::Freshness> freshness;
  std::shared_ptr<service::RuntimeFactory> runtime_factory;
  std::optional<DeviceRegistry> devices;
  EnsureCredential ensure_credential;
  // Present exactly when the node's Docker backend is configured.
  std::optional<service::DeploymentBinding> deployment_binding;
  std::optional<platform::json::Value> managed_service_binding;
  // The node's Deployment worker, present with the Docker backend: the
  // Deployment log route reads through it.
  std::shared_ptr<service::DeploymentWorker> deployment_worker;
};

// The API served at the root, with its own 32 request permits.
std::shared_ptr<Router> api_router(ApiContext context);

// The API router also reachable under `prefix` (the prefix removed before
// routing, the permits shared); every path outside it answered by
// `elsewhere`.
std::shared_ptr<Router> nest(std::string prefix, std::shared_ptr<Router> api, std::shared_ptr<Router> elsewhere);

// The router of the Unix socket: the API at the root and under "/ui/api",
// both mounts counting against one set of 32 permits.
std::shared_ptr<Router> router(ApiContext context);

// A successful JSON answer; a body above 1048576 bytes is refused.
std::expected<Response, ApiError> response(std::string json, std::uint16_t status = 200);

}  // namespace calderix::api

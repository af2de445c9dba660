/*
 * Answers the device-key endpoints: the route template and the method pick one of three
 * coroutines, and what the registry reports becomes an API outcome. Faults in the call itself are
 * answered before the registry is asked, and the registry's own errors go through one mapping. The
 * context may hold no registry, so its pointer is tested before it is dereferenced or a coroutine
 * is started.
 */
#include <string>
#include <utility>
#include <vector>

#include "api/dispatch.hpp"
#include "api/mutations.hpp"
#include "api/requests.hpp"
#include "platform/try.hpp"

namespace calderix::api {

// Unavailable leaves the switch for the final return, which also answers for a value outside the
// enumerators, so every path yields an error.
ApiError from_registry(DeviceRegistryError error) {
  switch (error) {
    case DeviceRegistryError::Invalid:
      return errors::invalid_request;
    case DeviceRegistryError::Conflict:
      return errors::request_conflict;
    case DeviceRegistryError::Unavailable:
      break;
  }
  return errors::device_registry_unavailable;
}

namespace {

platform::Task<Outcome> list_keys(const DeviceRegistry& registry) {
  auto listing = registry.list();
  auto keys = co_await std::move(listing);
  if (!keys) co_return std::unexpected(from_registry(keys.error()));
  // A bare array: the registry is small and has no pages.
  co_return response(json::to_json(*keys));
}

platform::Task<Outcome> register_key(const ApiContext& context, const DeviceRegistry& registry, const Call& call) {
  // The body is judged before the identifier.
  CALDERIX_CO_TRY(request, body<DeviceKeyRegister>(call.body, *call.head));
  if (!call.id) co_return std::unexpected(errors::bad_request);
  // The time of this request goes in as created_ms, but a repeated registration is answered with
  // the stored device, so the client may get an earlier time than this one.
  DeviceKey key{*call.id, std::move(request.name), std::move(request.public_key), context.clock.now_ms()};
  auto registering = registry.register_key(std::move(key));
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(from_registry(registered.error()));
  co_return response(json::to_json(*registered));
}

platform::Task<Outcome> remove_key(const DeviceRegistry& registry, const Call& call) {
  if (!call.id) co_return std::unexpected(errors::bad_request);
  platform::Uuid id = *call.id;
  auto removing = registry.remove(std::move(id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(from_registry(removed.error()));
  // The same answer whether or not the device was registered.
  co_return response(R"({"removed":true})");
}

}  // namespace

platform::Task<Outcome> device_key_routes(const ApiContext& context, const Call& call) {
  if (!context.devices) co_return std::unexpected(errors::device_registry_unavailable);
  const DeviceRegistry& registry = *context.devices;
  // The list is chosen by the template alone. Other templates fall through to the method tests,
  // whose handlers refuse a call without an id.
  if (call.route_template == "/v1/device-keys") {
    auto answering = list_keys(registry);
    co_return co_await std::move(answering);
  }
  if (call.method == "PUT") {
    auto answering = register_key(context, registry, call);
    co_return co_await std::move(answering);
  }
  if (call.method == "DELETE") {
    auto answering = remove_key(registry, call);
    co_return co_await std::move(answering);
  }
  co_return std::unexpected(errors::method_not_allowed);
}

}  // namespace calderix::api

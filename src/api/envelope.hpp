// How the API refuses a request: the error value that API code passes
// around, its rendering into the JSON error envelope, and the raw response
// the socket server writes when it refuses a connection before any routing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "platform/uuid.hpp"
#include "service/model/error.hpp"

namespace calderix::api {

struct ApiError {
  // What went wrong where, for a failure that is not the store's: the file
  // or directory concerned (empty where no one path is) and the rule it
  // breaks or the error met there, worded as the start-up words its own.
  struct Cause {
    std::string path;
    std::string error;
  };

  std::string_view code;
  std::uint16_t status = 500;
  bool retryable = false;
  // For an error that came from the store: the store's reason (e.g.
  // "storage_full"), which the request's log line names and the client never
  // sees. Not part of the answer, so not compared.
  std::string_view store_error{};
  // Likewise named by the log line only, and not compared.
  std::optional<Cause> cause{};

  friend bool operator==(const ApiError& a, const ApiError& b) {
    return a.code == b.code && a.status == b.status && a.retryable == b.retryable;
  }
};

// The errors of the API, by code, status and whether sending the same request
// again may succeed. A code that appears twice differs only in its status.
namespace errors {
inline constexpr ApiError invalid_request{"invalid_request", 422, false};
inline constexpr ApiError bad_request{"invalid_request", 400, false};
inline constexpr ApiError unsupported_media_type{"invalid_request", 415, false};
inline constexpr ApiError malformed_json{"malformed_json", 400, false};
inline constexpr ApiError invalid_header{"invalid_header", 400, false};
inline constexpr ApiError precondition_required{"precondition_required", 428, false};
inline constexpr ApiError precondition_repeated{"precondition_required", 400, false};
inline constexpr ApiError payload_too_large{"payload_too_large", 413, false};
inline constexpr ApiError body_timeout{"request_timeout", 408, false};
inline constexpr ApiError dispatch_timeout{"request_timeout", 503, true};
inline constexpr ApiError queue_full{"queue_full", 503, true};
inline constexpr ApiError forbidden{"forbidden", 403, false};
inline constexpr ApiError not_found{"not_found", 404, false};
inline constexpr ApiError method_not_allowed{"method_not_allowed", 405, false};
inline constexpr ApiError idempotency_conflict{"idempotency_conflict", 409, false};
inline constexpr ApiError request_conflict{"request_conflict", 409, false};
inline constexpr ApiError project_not_empty{"project_not_empty", 409, false};
inline constexpr ApiError version_conflict{"version_conflict", 412, false};
inline constexpr ApiError deleted{"deleted", 409, false};
inline constexpr ApiError retry_required{"retry_required", 409, false};
inline constexpr ApiError store_unavailable{"store_unavailable", 503, true};
inline constexpr ApiError internal{"internal", 500, false};
inline constexpr ApiError unsupported_source{"unsupported_source", 422, false};
inline constexpr ApiError git_source_required{"git_source_required", 422, false};
inline constexpr ApiError credential_unavailable{"credential_unavailable", 503, false};
inline constexpr ApiError device_registry_unavailable{"device_registry_unavailable", 503, false};
inline constexpr ApiError deployment_backend_unavailable{"deployment_backend_unavailable", 503, true};
inline constexpr ApiError managed_service_backend_unavailable{"managed_service_backend_unavailable", 503, true};
inline constexpr ApiError deployment_logs_unavailable{"deployment_logs_unavailable", 503, false};
inline constexpr ApiError service_not_deleted{"service_not_deleted", 409, false};
}  // namespace errors

// The answer to a store error, by its kind alone: the label and any cause it
// carries never reach the client. The store's reason rides along for the
// log.
ApiError from_store(const service::RepositoryError& error);

// The fixed human message of an error code.
std::string_view error_message(std::string_view code);

// The error response: the envelope {"error":{"code","message","request_id",
// "retryable","field":null}} as JSON, with "retry-after: 1" when retryable.
Response failure(const ApiError& error, const platform::Uuid& request_id);

// The complete bytes of an HTTP/1.1 response that refuses a connection: a
// "Rejected" status line, the JSON content type and length, "Connection:
// close", and a body with a fresh request identifier whose "retryable" is
// true exactly for 503.
std::string rejection_wire(std::uint16_t status, std::string_view code);

// The router of a daemon whose API is not mounted: every request is a path
// that no route matches, answered 404 "not_found" as the API answers one.
std::shared_ptr<Router> unknown_route_router();

}  // namespace calderix::api

// How the API refuses a request: the error value that API code passes
// around, its rendering into the JSON error envelope, and the raw response
// the socket server writes when it refuses a connection before any routing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "core/uuid.hpp"

namespace calderix::api {

struct ApiError {
  std::string_view code;
  std::uint16_t status = 500;
  bool retryable = false;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The fixed human message of an error code.
std::string_view error_message(std::string_view code);

// The error response: the envelope {"error":{"code","message","request_id",
// "retryable","field":null}} as JSON, with "retry-after: 1" when retryable.
Response failure(const ApiError& error, const core::Uuid& request_id);

// The complete bytes of an HTTP/1.1 response that refuses a connection: a
// "Rejected" status line, the JSON content type and length, "Connection:
// close", and a body with a fresh request identifier whose "retryable" is
// true exactly for 503.
std::string rejection_wire(std::uint16_t status, std::string_view code);

// The router of a daemon whose API is not mounted: every request is a path
// that no route matches, answered 404 "not_found" as the API answers one.
std::shared_ptr<Router> unknown_route_router();

}  // namespace calderix::api

// What every mutating route shares: reading its typed body, making the
// idempotency key of the request, answering a repeated request from the
// store's record, rendering an accepted change, and the one precondition
// header.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/envelope.hpp"
#include "api/http.hpp"
#include "platform/task.hpp"
#include "service/model/protocol.hpp"
#include "service/repository.hpp"

namespace calderix::api {

// The request document of type T from the body: the media type must be
// "application/json" (parameters ignored), a syntax failure is
// "malformed_json" 400 and a data failure "invalid_request" 422.
template <class T>
std::expected<T, ApiError> body(std::string_view bytes, const Request& head);

// The key of the request from its `idempotency-key` header, the scope
// ("METHOD /path" with the identifiers filled in) and the digest of the
// request's canonical form.
template <class T>
std::expected<service::ReplayKey, ApiError> replay_key(const Request& head, std::string scope, const T& request);

// The recorded answer to the key, if the store has one.
platform::Task<std::expected<std::optional<Response>, ApiError>> replay(service::StateRepository& store,
                                                                     service::ReplayKey key);

// The answer to an accepted change, new or replayed.
std::expected<Response, ApiError> acceptance(const service::Acceptance& outcome);

// Sets the `etag` header to the quoted generation.
std::expected<void, ApiError> etag(Response& response, service::Generation generation);

// The generation named by the single `if-match` header, accepted only in
// exactly the form `etag` writes.
std::expected<service::Generation, ApiError> expected(const Request& head);

}  // namespace calderix::api

/*
 * Turns failures into what a client receives. A store error is mapped by its kind to one of the
 * fixed ApiError values, with its reason attached for the log; failure then renders such a value,
 * together with the caller's request identifier, as the JSON envelope. rejection_wire takes a
 * separate path: it writes a whole HTTP response as raw text and makes its own identifier. The
 * fallback router ties the pieces together by answering with failure and logging under the same
 * identifier.
 */
#include "api/envelope.hpp"

#include <string>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace calderix::api {

namespace {

ApiError answer_to(const service::RepositoryError& error) {
  using Kind = service::RepositoryError::Kind;
  // Several kinds may share an answer: Busy and StoreUnavailable both give the retryable 503,
  // Conflict and SourceMismatch both the plain 409.
  switch (error.kind()) {
    case Kind::InvalidRequest:
      return errors::invalid_request;
    case Kind::NotFound:
      return errors::not_found;
    case Kind::IdempotencyConflict:
      return errors::idempotency_conflict;
    case Kind::Conflict:
    case Kind::SourceMismatch:
      return errors::request_conflict;
    case Kind::ProjectNotEmpty:
      return errors::project_not_empty;
    case Kind::VersionConflict:
      return errors::version_conflict;
    case Kind::Deleted:
      return errors::deleted;
    case Kind::RetryRequired:
      return errors::retry_required;
    case Kind::QueueFull:
      return errors::queue_full;
    case Kind::Busy:
    case Kind::StoreUnavailable:
      return errors::store_unavailable;
    // These kinds leave the switch for the general 500, so the client learns nothing more precise
    // than "internal".
    case Kind::StateAlreadyOwned:
    case Kind::SchemaUnsupported:
    case Kind::Corrupt:
    case Kind::Internal:
      break;
  }
  return errors::internal;
}

constexpr std::string_view request_target = "calderixd::http";

class UnknownRouteRouter final : public Router {
 public:
  platform::Task<Response> handle(Request request) override {
    // One identifier serves the body, the header and the log line, so that an answer can be
    // matched to its log entry.
    const platform::Uuid request_id = platform::Uuid::random_v4();
    Response response = failure(errors::not_found, request_id);
    response.set_header("x-request-id", request_id.to_string());
    platform::log::info(request_target, "local request completed",
                    {platform::log::field("request_id", request_id), platform::log::field("method", request.method),
                     platform::log::field("status", response.status)});
    co_return response;
  }
};

}  // namespace

// A code without a branch here gets the general sentence, so a new code needs a change only if it
// deserves its own text.
std::string_view error_message(std::string_view code) {
  if (code == "version_conflict") return "Workspace changed; refresh its generation";
  if (code == "project_not_empty") {
    return "Delete all Workspaces, Deployments and Services, and wait for deletion to finish before deleting this "
           "Project. Retained data is preserved.";
  }
  if (code == "workspace_not_ready") return "Workspace is not currently Ready";
  if (code == "credential_unavailable") return "Node credential unavailable; operator action required";
  return "Request could not be completed";
}

ApiError from_store(const service::RepositoryError& error) {
  ApiError answer = answer_to(error);
  // store_error is a view, so the text behind reason() must outlive the answer.
  answer.store_error = error.reason();
  return answer;
}

Response failure(const ApiError& error, const platform::Uuid& request_id) {
  std::string body;
  platform::json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  platform::json::write_member(w, "code", error.code);
  platform::json::write_member(w, "message", error_message(error.code));
  platform::json::write_member(w, "request_id", request_id.to_string());
  platform::json::write_member(w, "retryable", error.retryable);
  w.key("field");
  w.null();
  w.end_object();
  w.end_object();
  Response response{error.status, {{"content-type", "application/json"}}, std::move(body)};
  // The flag decides, not the status: queue_full and credential_unavailable are both 503, but just
  // the first gets this header.
  if (error.retryable) response.headers.push_back({"retry-after", "1"});
  return response;
}

std::string rejection_wire(std::uint16_t status, std::string_view code) {
  // The members in ascending byte order of their keys.
  std::string body;
  platform::json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  platform::json::write_member(w, "code", code);
  w.key("field");
  w.null();
  platform::json::write_member(w, "message", "Local request rejected");
  platform::json::write_member(w, "request_id", platform::Uuid::random_v4().to_string());
  // No ApiError is passed in, so the flag is derived from the status alone.
  platform::json::write_member(w, "retryable", status == 503);
  w.end_object();
  w.end_object();

  std::string wire = "HTTP/1.1 " + std::to_string(status) + " Rejected\r\n";
  wire += "Content-Type: application/json\r\n";
  // Counts the bytes of the finished body, which is why the body is built before the head.
  wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  wire += "Connection: close\r\n\r\n";
  wire += body;
  return wire;
}

std::shared_ptr<Router> unknown_route_router() { return std::make_shared<UnknownRouteRouter>(); }

}  // namespace calderix::api

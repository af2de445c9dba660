/*
 * Turns the HTTP side of a changing request into typed values, and a committed change back into a
 * response. A route reads its document with body, derives the replay key from the idempotency
 * header and that document, and may ask replay for an earlier answer. New and replayed changes are
 * both rendered by acceptance, which picks the location, writes the document and adds the etag.
 * The etag writer and the if-match reader share one quoted form, so a generation sent out can come
 * back as a precondition.
 */
#include "api/mutations.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "api/dispatch.hpp"
#include "api/documents.hpp"
#include "api/requests.hpp"
#include "api/views.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "service/validation.hpp"

namespace calderix::api {

namespace {

constexpr std::string_view http_target = "calderixd::http";

// Header values the API reads are visible ASCII; tab is allowed inside.
bool visible_ascii(std::string_view value) {
  // Bytes from 0x80 up are refused whichever sign char has: as signed values they fall below 0x20,
  // as unsigned ones they exceed 0x7e. An empty value passes, so the callers' own parsing has to
  // refuse it.
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Every value of the header, in the order received.
std::vector<std::string_view> header_values(const Request& head, std::string_view name) {
  const std::string wanted = platform::text::to_lower_ascii(name);
  std::vector<std::string_view> values;
  // Repeated headers stay separate entries, which lets the callers refuse a second one instead of
  // picking between them. The views do not own their text, so the request head must outlive them.
  for (const Header& h : head.headers) {
    if (platform::text::to_lower_ascii(h.name) == wanted) values.emplace_back(h.value);
  }
  return values;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string quoted(std::int64_t value) { return "\"" + std::to_string(value) + "\""; }

// The optional generation as the log shows optional values.
std::string debug_form(const std::optional<service::Generation>& generation) {
  return generation ? "Some(" + std::to_string(generation->value()) + ")" : std::string("None");
}

// Where the client follows the change: the operation that tracks it when
// there is one, else the resource it concerns.
std::optional<std::string> location_of(const service::Acceptance& outcome) {
  // The order of the tests decides which identifier wins when several are set. An outcome with a
  // deployment, a workspace and an operation leads to /v1/deployment-operations/ and the
  // operation's identifier; the workspace is not considered.
  if (outcome.deployment_id) {
    if (outcome.operation_id) return "/v1/deployment-operations/" + outcome.operation_id->to_string();
    return "/v1/deployments/" + outcome.deployment_id->to_string();
  }
  if (outcome.service_id) {
    if (outcome.operation_id) return "/v1/service-operations/" + outcome.operation_id->to_string();
    return "/v1/services/" + outcome.service_id->to_string();
  }
  if (outcome.operation_id) {
    // A volume counts only beside an operation. Without one it yields no location of its own, and
    // the search goes on to the workspace and the project.
    if (outcome.volume_id) return "/v1/volume-operations/" + outcome.operation_id->to_string();
    return "/v1/operations/" + outcome.operation_id->to_string();
  }
  if (outcome.workspace_id) return "/v1/workspaces/" + outcome.workspace_id->to_string();
  if (outcome.project_id) return "/v1/projects/" + outcome.project_id->to_string();
  return std::nullopt;
}

}  // namespace

template <class T>
std::expected<T, ApiError> body(std::string_view bytes, const Request& head) {
  const auto content_type = head.header("content-type");
  if (!content_type || !visible_ascii(*content_type)) return std::unexpected(errors::unsupported_media_type);
  // Without a ";" find gives npos and substr keeps the whole value. With "application/json ;
  // charset=utf-8" the cut leaves a trailing blank, which the trimming removes before the
  // comparison.
  const std::string_view media = trim_blanks(content_type->substr(0, content_type->find(';')));
  if (media != "application/json") return std::unexpected(errors::unsupported_media_type);
  auto decoded = decode<T>(bytes);
  if (!decoded) {
    return std::unexpected(decoded.error().kind == json::ErrorKind::Syntax ? errors::malformed_json
                                                                           : errors::invalid_request);
  }
  return std::move(*decoded);
}

template <class T>
std::expected<service::ReplayKey, ApiError> replay_key(const Request& head, std::string scope, const T& request) {
  const auto values = header_values(head, "idempotency-key");
  if (values.size() != 1 || !visible_ascii(values.front())) return std::unexpected(errors::invalid_header);
  const auto id = platform::Uuid::parse(values.front());
  if (!id || id->is_nil()) return std::unexpected(errors::invalid_header);
  // The digest covers the decoded request rather than the received bytes, so white space between
  // the members of the body does not reach it.
  auto digest = service::canonical_digest(request);
  if (!digest) return std::unexpected(from_store(digest.error()));
  service::ReplayKey key{std::move(scope), std::move(*digest), *id};
  if (auto valid = key.validate(); !valid) return std::unexpected(from_store(valid.error()));
  return key;
}

// The key is taken by value and so lives in the coroutine's frame; the store is held by reference
// and must outlive the task.
platform::Task<std::expected<std::optional<Response>, ApiError>> replay(service::StateRepository& store,
                                                                     service::ReplayKey key) {
  auto asking = ask<service::Reply::Replay>(store, service::Command::Replay{std::move(key)});
  CALDERIX_CO_TRY(recorded, co_await std::move(asking));
  // An empty optional is a success: nothing is recorded for this key, and the caller goes on to
  // make the change.
  if (!recorded.acceptance) co_return std::optional<Response>{};
  CALDERIX_CO_TRY(answer, acceptance(*recorded.acceptance));
  co_return std::optional<Response>{std::move(answer)};
}

std::expected<Response, ApiError> acceptance(const service::Acceptance& outcome) {
  // Logged before any check, so that an outcome that cannot be answered is
  // still on record.
  platform::log::info(http_target, "mutation committed or replayed",
                  {platform::log::field("operation_id", outcome.operation_id),
                   platform::log::field("workspace_id", outcome.workspace_id),
                   platform::log::field("project_id", outcome.project_id),
                   platform::log::field("generation", debug_form(outcome.generation))});
  // An outcome with none of the identifiers that lead to a location ends as an internal error,
  // although it is already logged.
  auto location = location_of(outcome);
  if (!location) return std::unexpected(errors::internal);
  // Keeps the status at three digits: 99 and 1000 are refused, 100 and 999 pass.
  if (outcome.http_status < 100 || outcome.http_status > 999) return std::unexpected(errors::internal);
  std::string document;
  json::Writer w(document);
  write_accepted(w, outcome);
  // Tested before the document is moved into the response, so that a failed write ends as an
  // internal error and not as an answer.
  if (!w.ok()) return std::unexpected(errors::internal);
  CALDERIX_TRY(answer, response(std::move(document), outcome.http_status));
  answer.set_header("location", std::move(*location));
  if (outcome.generation) {
    CALDERIX_CHECK(etag(answer, *outcome.generation));
  }
  return answer;
}

std::expected<void, ApiError> etag(Response& answer, service::Generation generation) {
  std::string value = quoted(generation.value());
  if (!visible_ascii(value)) return std::unexpected(errors::internal);
  answer.set_header("etag", std::move(value));
  return {};
}

std::expected<service::Generation, ApiError> expected(const Request& head) {
  const auto values = header_values(head, "if-match");
  if (values.empty()) return std::unexpected(errors::precondition_required);
  if (values.size() > 1) return std::unexpected(errors::precondition_repeated);
  const std::string_view value = values.front();
  // The size is tested first because a lone quote would be both front and back, and the size minus
  // two below would then wrap around. Three bytes are the least that can hold two quotes and a
  // digit.
  if (value.size() < 3 || !visible_ascii(value) || value.front() != '"' || value.back() != '"') {
    return std::unexpected(errors::invalid_header);
  }
  const std::string_view digits = value.substr(1, value.size() - 2);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars stops at the first byte that does not belong to the number, so "4x" gives 4 without
  // an error and only the end pointer shows the rest. A number beyond 64 bits sets the error.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::unexpected(errors::invalid_header);
  // Only the exact form `etag` writes: no sign, no leading zeros, no "-0".
  if (quoted(number) != value) return std::unexpected(errors::invalid_header);
  // A text such as "042" is gone by now, since 42 is quoted back as "42". A plain "-5" survives
  // that comparison, so create alone decides whether it is a generation.
  auto generation = service::Generation::create(number);
  if (!generation) return std::unexpected(errors::invalid_header);
  return *generation;
}

// One instance per request document the routes read.
template std::expected<ProjectCreate, ApiError> body<ProjectCreate>(std::string_view, const Request&);
// The templates are defined in this source file, so callers elsewhere link only against the
// instances listed here; a new request type needs its own line.
template std::expected<WorkspaceCreate, ApiError> body<WorkspaceCreate>(std::string_view, const Request&);
template std::expected<DeploymentCreate, ApiError> body<DeploymentCreate>(std::string_view, const Request&);
template std::expected<ManagedServiceCreate, ApiError> body<ManagedServiceCreate>(std::string_view,
                                                                                  const Request&);
template std::expected<DesiredState, ApiError> body<DesiredState>(std::string_view, const Request&);
template std::expected<DeploymentDesired, ApiError> body<DeploymentDesired>(std::string_view, const Request&);
template std::expected<ManagedServiceDesired, ApiError> body<ManagedServiceDesired>(std::string_view,
                                                                                    const Request&);
// This document has a body instance but none of replay_key below, so a route that made a key from
// it would not link.
template std::expected<DeviceKeyRegister, ApiError> body<DeviceKeyRegister>(std::string_view, const Request&);
template std::expected<Retry, ApiError> body<Retry>(std::string_view, const Request&);

// One instance per request document that carries an idempotency key.
template std::expected<service::ReplayKey, ApiError> replay_key<ProjectCreate>(const Request&, std::string,
                                                                               const ProjectCreate&);
template std::expected<service::ReplayKey, ApiError> replay_key<WorkspaceCreate>(const Request&, std::string,
                                                                                 const WorkspaceCreate&);
template std::expected<service::ReplayKey, ApiError> replay_key<DeploymentCreate>(const Request&, std::string,
                                                                                  const DeploymentCreate&);
template std::expected<service::ReplayKey, ApiError> replay_key<ManagedServiceCreate>(
    const Request&, std::string, const ManagedServiceCreate&);
template std::expected<service::ReplayKey, ApiError> replay_key<DesiredState>(const Request&, std::string,
                                                                              const DesiredState&);
template std::expected<service::ReplayKey, ApiError> replay_key<DeploymentDesired>(const Request&, std::string,
                                                                                   const DeploymentDesired&);
template std::expected<service::ReplayKey, ApiError> replay_key<ManagedServiceDesired>(
    const Request&, std::string, const ManagedServiceDesired&);
template std::expected<service::ReplayKey, ApiError> replay_key<Retry>(const Request&, std::string, const Retry&);

}  // namespace calderix::api

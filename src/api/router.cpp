#include "api/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <tuple>
#include <charconv>
#include <optional>
#include <utility>
#include <variant>

#include "api/dispatch.hpp"
#include "api/query.hpp"
#include "api/routes.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/permits.hpp"

namespace calderix::api {

namespace {

constexpr std::string_view http_target = "calderixd::http";

// A fresh random (version 4) UUID for each request, from the kernel's random
// bytes fetched for 64 identifiers at a time: a small read is served with
// about twenty system calls, and this saves one of them. The buffer belongs
// to the thread; a spent identifier's bytes are wiped. The daemon's threads
// start child processes only through exec, so no copy of the buffer lives
// on in another process.
platform::Uuid request_identifier() {
  constexpr std::size_t batch = 64;
  thread_local std::array<std::uint8_t, 16 * batch> random{};
  thread_local std::size_t used = batch;
  if (used == batch) {
    std::size_t filled = 0;
    while (filled < random.size()) {
      const ssize_t n = ::getrandom(random.data() + filled, random.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::Uuid::random_v4();  // reports the failure as it sees fit
      }
      filled += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(random.begin() + static_cast<std::ptrdiff_t>(16 * used), 16, bytes.begin());
  std::fill_n(random.begin() + static_cast<std::ptrdiff_t>(16 * used), 16, std::uint8_t{0});
  ++used;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return platform::Uuid(bytes);
}

platform::Task<Outcome> health(const ApiContext& context) {
  if (!context.store) co_return std::unexpected(errors::store_unavailable);
  service::Command command{service::Command::FindProbeCredential{}};
  auto reply = co_await context.store->execute(std::move(command));
  // The command is only a round trip through the store; its answer is not
  // used.
  if (!reply) co_return std::unexpected(from_store(reply.error()));
  std::string body;
  platform::json::Writer w(body);
  w.begin_object();
  platform::json::write_member(w, "api_version", 1);
  platform::json::write_member(w, "recovery", "boot_fenced");
  w.key("schema_version");
  w.unsigned_integer(context.schema_version);
  platform::json::write_member(w, "status", "running");
  platform::json::write_member(w, "storage", "available");
  w.end_object();
  co_return response(std::move(body));
}

struct RouteEntry {
  std::string_view method;
  std::string_view route_template;
};

// Every (method, template) pair the API serves.
constexpr RouteEntry served[] = {
    {"GET", "/v1/health"},
    {"GET", "/v1/projects"},
    {"POST", "/v1/projects"},
    {"GET", "/v1/projects/{id}"},
    {"POST", "/v1/projects/{id}/delete"},
    {"GET", "/v1/projects/{id}/workspaces"},
    {"POST", "/v1/projects/{id}/workspaces"},
    {"GET", "/v1/workspaces/{id}"},
    {"PUT", "/v1/workspaces/{id}/desired-state"},
    {"POST", "/v1/workspaces/{id}/retry"},
    {"GET", "/v1/workspaces/{id}/access"},
    {"GET", "/v1/operations/{id}"},
    {"GET", "/v1/projects/{id}/deployments"},
    {"POST", "/v1/projects/{id}/deployments"},
    {"GET", "/v1/deployments/{id}"},
    {"PUT", "/v1/deployments/{id}/desired-state"},
    {"POST", "/v1/deployments/{id}/restart"},
    {"GET", "/v1/deployments/{id}/logs"},
    {"GET", "/v1/deployment-operations/{id}"},
    {"POST", "/v1/projects/{id}/volumes/{volume}/delete"},
    {"GET", "/v1/volume-operations/{id}"},
    {"GET", "/v1/projects/{id}/services"},
    {"POST", "/v1/projects/{id}/services"},
    {"GET", "/v1/services/{id}"},
    {"PUT", "/v1/services/{id}/desired-state"},
    {"POST", "/v1/services/{id}/data/delete"},
    {"GET", "/v1/service-operations/{id}"},
    {"GET", "/v1/device-keys"},
    {"PUT", "/v1/device-keys/{id}"},
    {"DELETE", "/v1/device-keys/{id}"},
};

platform::Task<Outcome> dispatch(std::shared_ptr<const ApiContext> context, Call call) {
  // The page parameters are checked for every route, whether it pages or not.
  const std::uint16_t limit = call.query.limit.value_or(50);
  if (limit < 1 || limit > 100) {
    co_return std::unexpected(from_store(service::RepositoryError::invalid_request("page limit")));
  }
  if (call.query.after && call.query.after->is_nil()) {
    co_return std::unexpected(from_store(service::RepositoryError::invalid_request("id")));
  }
  const bool known_method =
      call.method == "GET" || call.method == "PUT" || call.method == "POST" || call.method == "DELETE";
  bool served_here = false;
  for (const RouteEntry& entry : served) {
    if (entry.method == call.method && entry.route_template == call.route_template) served_here = true;
  }
  if (!known_method || !served_here) co_return std::unexpected(errors::method_not_allowed);
  if (call.route_template.find("{id}") != std::string_view::npos && !call.id) {
    co_return std::unexpected(errors::bad_request);
  }
  call.limit = limit;
  const std::string_view route = call.route_template;
  if (route == "/v1/health") {
    auto answering = health(*context);
    co_return co_await std::move(answering);
  }
  if (route.starts_with("/v1/device-keys")) {
    auto answering = device_key_routes(*context, call);
    co_return co_await std::move(answering);
  }
  if (route.starts_with("/v1/workspaces") || route.starts_with("/v1/operations") ||
      route == "/v1/projects/{id}/workspaces") {
    auto answering = workspace_routes(*context, call);
    co_return co_await std::move(answering);
  }
  if (route.starts_with("/v1/deployment") || route.starts_with("/v1/volume-operations") ||
      route == "/v1/projects/{id}/deployments" || route == "/v1/projects/{id}/volumes/{volume}/delete") {
    auto answering = deployment_routes(*context, call);
    co_return co_await std::move(answering);
  }
  if (route.starts_with("/v1/service") || route == "/v1/projects/{id}/services") {
    auto answering = service_routes(*context, call);
    co_return co_await std::move(answering);
  }
  auto answering = project_routes(*context, call);
  co_return co_await std::move(answering);
}

// Step 6: only a declared length that reads as a number is judged.
bool declared_too_large(const Request& request) {
  const auto declared = request.header("content-length");
  if (!declared) return false;
  std::string_view text = *declared;
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return false;
  return value > max_request_body;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its "%XX" escapes decoded once; no value when an
// escape is not "%" and two hexadecimal digits. Clients encode the braces
// and colons of the braced and URN forms of an identifier.
std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The segment was split from the path before it is decoded, so an encoded
// "/" never splits it.
std::optional<platform::Uuid> read_id(std::string_view segment) {
  const auto decoded = percent_decode_segment(segment);
  if (!decoded) return std::nullopt;
  return platform::Uuid::parse(*decoded);
}

// The request's last event. A server-side failure names its cause, which
// the answer itself keeps to its fixed code: the store's reason (a full
// disk, say), or the file and the rule it breaks.
void log_completion(std::string_view request_id, std::string_view method, std::uint16_t status,
                    const ApiError* failed) {
  namespace log = platform::log;
  constexpr std::string_view message = "local request completed";
  const bool server_side = failed && failed->status >= 500;
  const ApiError::Cause* cause = server_side && failed->cause ? &*failed->cause : nullptr;
  const std::string_view store_error = server_side ? failed->store_error : std::string_view{};
  if (cause && !cause->path.empty()) {
    log::info(http_target, message,
              {log::field("request_id", request_id), log::field("method", method), log::field("status", status),
               log::field("path", cause->path), log::field("error", cause->error)});
  } else if (cause) {
    log::info(http_target, message,
              {log::field("request_id", request_id), log::field("method", method), log::field("status", status),
               log::field("error", cause->error)});
  } else if (!store_error.empty()) {
    log::info(http_target, message,
              {log::field("request_id", request_id), log::field("method", method), log::field("status", status),
               log::field("store_error", store_error)});
  } else {
    log::info(http_target, message,
              {log::field("request_id", request_id), log::field("method", method), log::field("status", status)});
  }
}

class ApiRouter final : public Router {
 public:
  explicit ApiRouter(ApiContext context)
      : context_(std::make_shared<const ApiContext>(std::move(context))),
        permits_(platform::Permits::create(max_requests_at_once)) {}

  platform::Task<Response> handle(Request request) override {
    const platform::Uuid request_id = request_identifier();
    // Written out once for the span, the header and the completion event.
    const std::string request_id_text = request_id.to_string();
    const std::string method = request.method;
    Outcome outcome;
    {
      const platform::log::Span span("api_request", {platform::log::field("request_id", request_id_text),
                                                 platform::log::field("method", method)});
      auto framing = frame(std::move(request));
      outcome = co_await std::move(framing);
    }
    Response answer = outcome ? std::move(*outcome) : failure(outcome.error(), request_id);
    answer.set_header("x-request-id", request_id_text);
    log_completion(request_id_text, method, answer.status, outcome ? nullptr : &outcome.error());
    co_return answer;
  }

 private:
  platform::Task<Outcome> frame(Request request) {
    // Dropped with the request, answered or abandoned.
    auto permit = permits_->try_take();
    if (!permit) co_return std::unexpected(errors::queue_full);

    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query_text = question == std::string_view::npos ? "" : target.substr(question + 1);

    const auto route = match_route(path);
    if (!route) co_return std::unexpected(errors::not_found);

    Call call;
    call.method = request.method;
    call.route_template = route->route_template;
    if (route->volume) {
      const auto id = read_id(route->id.value_or(""));
      const auto volume = read_id(*route->volume);
      if (!id || !volume) co_return std::unexpected(errors::bad_request);
      if (id->is_nil() || volume->is_nil()) co_return std::unexpected(errors::invalid_request);
      call.id = id;
      call.volume = volume;
    } else if (route->id) {
      const auto id = read_id(*route->id);
      if (!id) co_return std::unexpected(errors::bad_request);
      if (id->is_nil()) co_return std::unexpected(from_store(service::RepositoryError::invalid_request("id")));
      call.id = id;
    }

    if (declared_too_large(request)) co_return std::unexpected(errors::payload_too_large);
    if (request.body != nullptr) {
      auto reading = request.body->read(max_request_body, context_->body_timeout);
      auto body = co_await std::move(reading);
      if (!body) {
        // A body whose framing is broken, or that ends before its framing
        // says, is a malformed request, not a large one; every other failure
        // of the read is answered as one too large.
        switch (body.error()) {
          case BodyError::TimedOut:
            co_return std::unexpected(errors::body_timeout);
          case BodyError::Malformed:
            co_return std::unexpected(errors::bad_request);
          case BodyError::TooLarge:
          case BodyError::Io:
            break;
        }
        co_return std::unexpected(errors::payload_too_large);
      }
      call.body = std::move(*body);
    }

    auto query = parse_list_query(query_text);
    if (!query) co_return std::unexpected(errors::invalid_request);
    call.query = *query;
    call.head = &request;

    // The dispatch and the deadline race as one group: whichever ends first
    // cancels the other, and the group ends when both have (the dispatch
    // reads the request, which lives here). The timer takes part as a plain
    // wait, not as a coroutine of its own.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, context_->dispatch_timeout);
    auto work = dispatch(context_, std::move(call));
    auto dispatching = boost::asio::co_spawn(executor, std::move(work), boost::asio::deferred);
    auto expiry = timer.async_wait(boost::asio::deferred);
    auto group = boost::asio::experimental::make_parallel_group(std::move(dispatching), std::move(expiry));
    auto racing = group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    std::tuple<std::array<std::size_t, 2>, std::exception_ptr, Outcome, boost::system::error_code> first =
        co_await std::move(racing);
    if (std::get<0>(first)[0] == 1) co_return std::unexpected(errors::dispatch_timeout);
    if (std::get<1>(first)) std::rethrow_exception(std::get<1>(first));
    co_return std::move(std::get<2>(first));
  }

  // Shared with every dispatch still running, so that an abandoned one never
  // outlives what it reads.
  std::shared_ptr<const ApiContext> context_;
  std::shared_ptr<platform::Permits> permits_;
};

class NestedRouter final : public Router {
 public:
  NestedRouter(std::string prefix, std::shared_ptr<Router> api, std::shared_ptr<Router> elsewhere)
      : prefix_(std::move(prefix)), api_(std::move(api)), elsewhere_(std::move(elsewhere)) {}

  platform::Task<Response> handle(Request request) override {
    const std::string_view target = request.target;
    const std::string_view rest = std::string_view(target).substr(std::min(prefix_.size(), target.size()));
    const bool under = target.starts_with(prefix_) && (rest.empty() || rest.starts_with('/') || rest.starts_with('?'));
    if (!under) {
      auto passing = elsewhere_->handle(std::move(request));
      co_return co_await std::move(passing);
    }
    request.target = std::string(rest);
    auto handling = api_->handle(std::move(request));
    co_return co_await std::move(handling);
  }

 private:
  std::string prefix_;
  std::shared_ptr<Router> api_;
  std::shared_ptr<Router> elsewhere_;
};

}  // namespace

std::expected<Response, ApiError> response(std::string json, std::uint16_t status) {
  if (json.size() > max_response_body) return std::unexpected(errors::payload_too_large);
  return Response{status, {{"content-type", "application/json"}}, std::move(json)};
}

std::shared_ptr<Router> api_router(ApiContext context) { return std::make_shared<ApiRouter>(std::move(context)); }

std::shared_ptr<Router> nest(std::string prefix, std::shared_ptr<Router> api, std::shared_ptr<Router> elsewhere) {
  return std::make_shared<NestedRouter>(std::move(prefix), std::move(api), std::move(elsewhere));
}

std::shared_ptr<Router> router(ApiContext context) {
  auto api = api_router(std::move(context));
  return nest("/ui/api", api, api);
}

}  // namespace calderix::api

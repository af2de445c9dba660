#include "incus/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "platform/text.hpp"
#include "platform/try.hpp"
#include "platform/uuid.hpp"
#include "incus/config.hpp"

namespace calderix::incus {

namespace asio = boost::asio;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;

struct IncusClient::Impl {
  IncusConfig config;
  ClientOptions options;
};

namespace {

using ImplPtr = std::shared_ptr<const IncusClient::Impl>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The request's Host header: the host of the client's fixed base URL
// "http://localhost". It is never resolved; every connection goes to the
// Unix socket.
constexpr std::string_view host = "localhost";

IncusError transport(std::string what, std::string_view detail) {
  return IncusError::transport(platform::box_message(what + ": " + std::string(detail)));
}

// A failure of the exchange on the socket at `socket_path` as Incus errors
// tell it. A failed connection names the socket: a wrong or missing path is
// the usual cause, and the system's error alone does not show which.
IncusError exchange_error(const platform::UnixHttpError& e, std::string_view socket_path) {
  using HttpKind = platform::UnixHttpError::Kind;
  switch (e.kind) {
    case HttpKind::Address: return IncusError::transport(platform::box_message("Incus socket path too long"));
    case HttpKind::Connect:
      return transport("connect " + std::string(socket_path), e.detail);
    case HttpKind::Send: return transport("send", e.detail);
    case HttpKind::TooLarge: return IncusError::size_limit();
    default: return transport(e.in_body ? "receive body" : "receive head", e.detail);
  }
}

// now + limit, or the farthest representable instant when the sum is not.
Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// application/x-www-form-urlencoded.
void append_form_encoded(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      platform::text::append_percent_escape(out, u);
    }
  }
}

// The path as a request target: bytes that cannot stand in a request line
// (controls, space, non-ASCII and the few characters a URL never carries
// raw) are percent-encoded, so no caller's text can break the request apart.
std::string target_of(std::string_view path) {
  static constexpr std::string_view unsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(path.size() + 32);
  platform::text::append_percent_encoded(out, path, [](unsigned char u) {
    return u > 0x20 && u < 0x7f && unsafe.find(static_cast<char>(u)) == std::string_view::npos;
  });
  return out;
}

// The target with the project parameter after the path's own query, and
// further parameters after it.
std::string target_with_query(const IncusConfig& config, std::string_view path,
                              std::optional<std::pair<std::string_view, std::string_view>> extra = std::nullopt) {
  std::string target = target_of(path);
  target += path.find('?') == std::string_view::npos ? '?' : '&';
  target += "project=";
  append_form_encoded(target, config.project);
  if (extra) {
    target += '&';
    append_form_encoded(target, extra->first);
    target += '=';
    append_form_encoded(target, extra->second);
  }
  return target;
}

// A JSON body goes with its content type; without one neither is sent.
platform::HttpRequest request_of(Method method, std::string target, std::optional<std::string> body) {
  std::string content_type = body ? "application/json" : "";
  return platform::HttpRequest{method, std::move(target), std::string(host), std::move(content_type), std::move(body)};
}

struct Response {
  unsigned status = 0;
  std::string body;
};

// One exchange without its deadline: connect, send, read the head; an HTTP
// status outside 200..=299 ends it without reading the body; a body over
// `limit` (announced or counted) is SizeLimit.
platform::Task<IncusResult<Response>> talk(std::string socket_path, platform::HttpRequest request, std::size_t limit) {
  auto opening = platform::UnixHttpExchange::open(socket_path, std::move(request), std::nullopt);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(exchange_error(opened.error(), socket_path));
  const unsigned status = opened->status();
  if (status < 200 || status > 299) co_return std::unexpected(IncusError::api(static_cast<std::uint16_t>(status)));
  auto reading = opened->rest(limit, std::nullopt);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(exchange_error(body.error(), socket_path));
  co_return Response{status, std::move(*body)};
}

// One exchange under the request deadline, counted from its start until the
// body is read.
platform::Task<IncusResult<Response>> exchange(ImplPtr impl, platform::HttpRequest request, std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline_after(impl->config.request_timeout));
  auto work = talk(impl->config.socket_path.string(), std::move(request), limit);
  auto expiry = timer.async_wait(tuple_awaitable);
  auto first = co_await (std::move(work) || std::move(expiry));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(IncusError::transport(platform::box_message("Incus request deadline passed")));
}

bool accepted(unsigned http_status, const Envelope& envelope, Method method) {
  if (http_status == 200) return envelope.type == "sync" && envelope.status_code == 200;
  if (http_status == 201) return envelope.type == "sync" && envelope.status_code == 200 && method == Method::Post;
  if (http_status == 202) return envelope.type == "async" && envelope.status_code == 100;
  return false;
}

platform::Task<IncusResult<Envelope>> request_envelope(ImplPtr impl, Method method, std::string path,
                                                   std::optional<json::Value> body) {
  std::optional<std::string> encoded;
  if (body) {
    encoded = json::try_to_json(*body);
    // A text that is not UTF-8 cannot be sent as JSON; a caller's fault
    // that no retry mends.
    if (!encoded) co_return std::unexpected(IncusError::invalid_response());
    if (encoded->size() > max_request_body) co_return std::unexpected(IncusError::size_limit());
  }
  auto request = request_of(method, target_with_query(impl->config, path), std::move(encoded));
  auto sending = exchange(impl, std::move(request), max_response_body);
  CALDERIX_CO_TRY(response, co_await std::move(sending));
  CALDERIX_CO_TRY(envelope, read_envelope(response.body));
  if (!accepted(response.status, envelope, method)) co_return std::unexpected(IncusError::invalid_response());
  co_return std::move(envelope);
}

platform::Task<IncusResult<json::Value>> get_metadata(ImplPtr impl, std::string path) {
  auto sending = request_envelope(impl, Method::Get, std::move(path), std::nullopt);
  CALDERIX_CO_TRY(envelope, co_await std::move(sending));
  if (envelope.type != "sync") co_return std::unexpected(IncusError::invalid_response());
  co_return std::move(envelope.metadata);
}

const json::Value* find_member(const json::Value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Polls the operation until it finishes or fails; the caller bounds the wait.
platform::Task<IncusResult<json::Value>> poll_operation(ImplPtr impl, platform::Uuid id) {
  const std::string path = std::string(operation_prefix) + id.to_string();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto polling = get_metadata(impl, path);
    CALDERIX_CO_TRY(operation, co_await std::move(polling));
    const auto* status = find_member(operation, "status_code");
    std::uint16_t code = 0;
    if (!status || !json::read(*status, code)) co_return std::unexpected(IncusError::invalid_response());
    if (code == 200) {
      const auto* metadata = find_member(operation, "metadata");
      co_return metadata ? *metadata : json::Value();
    }
    if (code >= 400 && code <= 599) co_return std::unexpected(IncusError::operation_failed(id, code));
    if (code < 100 || code > 199) co_return std::unexpected(IncusError::invalid_response());
    pause.expires_after(std::chrono::duration_cast<Clock::duration>(impl->options.poll_interval));
    auto [ec] = co_await pause.async_wait(tuple_awaitable);
    if (ec) co_return std::unexpected(transport("operation poll pause", ec.message()));
  }
}

platform::Task<IncusResult<json::Value>> mutate_and_wait(ImplPtr impl, Method method, std::string path,
                                                     std::optional<json::Value> body) {
  using namespace asio::experimental::awaitable_operators;
  auto sending = request_envelope(impl, method, std::move(path), std::move(body));
  CALDERIX_CO_TRY(envelope, co_await std::move(sending));
  if (envelope.type == "sync") co_return std::move(envelope.metadata);

  const std::string_view operation = envelope.operation;
  if (operation.size() < operation_prefix.size() || !operation.starts_with(operation_prefix)) {
    co_return std::unexpected(IncusError::invalid_response());
  }
  const auto id = platform::Uuid::parse(operation.substr(operation_prefix.size()));
  if (!id) co_return std::unexpected(IncusError::invalid_response());

  // The wait is counted from here: the initial request does not count.
  const auto deadline = deadline_after(impl->config.operation_timeout);
  auto polling = poll_operation(impl, *id);
  if (deadline == Clock::time_point::max()) {
    auto result = co_await std::move(polling);
    co_return result;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto expiry = timer.async_wait(tuple_awaitable);
  // When the deadline passes first the poll or pause in progress is
  // abandoned; the operation itself goes on in Incus untouched.
  auto first = co_await (std::move(polling) || std::move(expiry));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(IncusError::operation_timeout(*id));
}

platform::Task<IncusResult<std::string>> read_file(ImplPtr impl, std::string path, std::string guest_path) {
  auto request = request_of(Method::Get,
                            target_with_query(impl->config, path, std::pair<std::string_view, std::string_view>(
                                                                      "path", guest_path)),
                            std::nullopt);
  auto sending = exchange(impl, std::move(request), max_file_size);
  CALDERIX_CO_TRY(response, co_await std::move(sending));
  if (!platform::text::is_valid_utf8(response.body)) co_return std::unexpected(IncusError::invalid_response());
  co_return std::move(response.body);
}

}  // namespace

IncusResult<Envelope> read_envelope(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(IncusError::invalid_response());
  const auto* object = parsed->if_object();
  if (!object) return std::unexpected(IncusError::invalid_response());
  Envelope envelope;
  bool has_type = false;
  bool has_code = false;
  for (std::size_t i = 0; i < object->size(); ++i) {
    const auto& [key, value] = (*object)[i];
    for (std::size_t j = 0; j < i; ++j) {
      if ((*object)[j].key == key) return std::unexpected(IncusError::invalid_response());
    }
    if (key == "type") {
      const auto* type = value.if_string();
      if (!type) return std::unexpected(IncusError::invalid_response());
      envelope.type = *type;
      has_type = true;
    } else if (key == "status_code") {
      if (!json::read(value, envelope.status_code)) return std::unexpected(IncusError::invalid_response());
      has_code = true;
    } else if (key == "operation") {
      const auto* operation = value.if_string();
      if (!operation) return std::unexpected(IncusError::invalid_response());
      envelope.operation = *operation;
    } else if (key == "metadata") {
      envelope.metadata = value;
    }
  }
  if (!has_type || !has_code) return std::unexpected(IncusError::invalid_response());
  return envelope;
}

IncusResult<IncusClient> IncusClient::make(IncusConfig config, ClientOptions options) {
  CALDERIX_CHECK(config.validate());
  return IncusClient(std::make_shared<const Impl>(Impl{std::move(config), options}));
}

const IncusConfig& IncusClient::config() const { return impl_->config; }

platform::Task<IncusResult<Envelope>> IncusClient::request(Method method, std::string path,
                                                       std::optional<json::Value> body) const {
  return request_envelope(impl_, method, std::move(path), std::move(body));
}

platform::Task<IncusResult<json::Value>> IncusClient::get_value(std::string path) const {
  return get_metadata(impl_, std::move(path));
}

platform::Task<IncusResult<json::Value>> IncusClient::mutate(Method method, std::string path,
                                                         std::optional<json::Value> body) const {
  return mutate_and_wait(impl_, method, std::move(path), std::move(body));
}

platform::Task<IncusResult<std::string>> IncusClient::file(std::string path, std::string guest_path) const {
  return read_file(impl_, std::move(path), std::move(guest_path));
}

}  // namespace calderix::incus

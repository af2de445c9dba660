#include "incus/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/un.h>

#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "incus/config.hpp"

namespace calderix::incus {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = core::json;
using asio::local::stream_protocol;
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

IncusError transport(std::string what, const boost::system::error_code& ec) {
  return IncusError::transport(core::box_message(what + ": " + ec.message()));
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
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
}

// The path as a request target: bytes that cannot stand in a request line
// (controls, space, non-ASCII and the few characters a URL never carries
// raw) are percent-encoded, so no caller's text can break the request apart.
std::string target_of(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view unsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(path.size() + 32);
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || unsafe.find(c) != std::string_view::npos) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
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

std::string request_text(Method method, const std::string& target, const std::optional<std::string>& body) {
  std::string text;
  text.reserve(target.size() + 128 + (body ? body->size() : 0));
  text += method_name(method);
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\nHost: ";
  text += host;
  text += "\r\nConnection: close\r\n";
  if (body) {
    text += "Content-Type: application/json\r\nContent-Length: ";
    text += std::to_string(body->size());
    text += "\r\n\r\n";
    text += *body;
  } else {
    text += "\r\n";
  }
  return text;
}

struct Response {
  unsigned status = 0;
  std::string body;
};

using Parser = http::response_parser<http::string_body>;

// A path too long for a socket address fails like a socket nobody listens on.
IncusResult<stream_protocol::endpoint> endpoint_of(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(IncusError::transport(core::box_message("Incus socket path too long")));
  }
  return stream_protocol::endpoint(path);
}

// Feeds the parser from the socket until it has the head (or, with
// `whole`, the complete message).
core::Task<boost::system::error_code> advance(stream_protocol::socket& socket, boost::beast::flat_buffer& buffer,
                                              Parser& parser, bool whole) {
  for (;;) {
    if (whole ? parser.is_done() : parser.is_header_done()) co_return boost::system::error_code{};
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(16384), tuple_awaitable);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // A connection closed before any byte is no answer at all (the parser
      // would take it for an empty message).
      if (!parser.got_some()) co_return ec;
      boost::system::error_code end;
      parser.put_eof(end);
      if (end) co_return end;
      continue;
    }
    if (ec) co_return ec;
  }
}

// One exchange without its deadline: connect, send, read the head; an HTTP
// status outside 200..=299 ends it without reading the body; a body over
// `limit` (announced or counted) is SizeLimit.
core::Task<IncusResult<Response>> talk(std::string socket_path, std::string request, std::size_t limit) {
  auto executor = co_await asio::this_coro::executor;
  stream_protocol::socket socket(executor);
  auto endpoint = endpoint_of(socket_path);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto [connect_error] = co_await socket.async_connect(*endpoint, tuple_awaitable);
  if (connect_error) co_return std::unexpected(transport("connect", connect_error));
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
  if (write_error) co_return std::unexpected(transport("send", write_error));

  Parser parser;
  // The body limit is applied once the status is known: an error status is
  // reported as such whatever length it announces.
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  if (auto ec = co_await advance(socket, buffer, parser, false); ec) {
    co_return std::unexpected(transport("receive head", ec));
  }
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) co_return std::unexpected(IncusError::api(static_cast<std::uint16_t>(status)));
  if (auto announced = parser.content_length(); announced && *announced > limit) {
    co_return std::unexpected(IncusError::size_limit());
  }
  parser.body_limit(limit);
  parser.eager(true);
  if (auto ec = co_await advance(socket, buffer, parser, true); ec) {
    if (ec == http::error::body_limit) co_return std::unexpected(IncusError::size_limit());
    co_return std::unexpected(transport("receive body", ec));
  }
  co_return Response{status, std::move(parser.get().body())};
}

// One exchange under the request deadline, counted from its start until the
// body is read.
core::Task<IncusResult<Response>> exchange(ImplPtr impl, std::string request, std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline_after(impl->config.request_timeout));
  auto work = talk(impl->config.socket_path.string(), std::move(request), limit);
  auto expiry = timer.async_wait(tuple_awaitable);
  auto first = co_await (std::move(work) || std::move(expiry));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(IncusError::transport(core::box_message("Incus request deadline passed")));
}

bool accepted(unsigned http_status, const Envelope& envelope, Method method) {
  if (http_status == 200) return envelope.type == "sync" && envelope.status_code == 200;
  if (http_status == 201) return envelope.type == "sync" && envelope.status_code == 200 && method == Method::Post;
  if (http_status == 202) return envelope.type == "async" && envelope.status_code == 100;
  return false;
}

core::Task<IncusResult<Envelope>> request_envelope(ImplPtr impl, Method method, std::string path,
                                                   std::optional<json::Value> body) {
  std::optional<std::string> encoded;
  if (body) {
    encoded = json::try_to_json(*body);
    // A text that is not UTF-8 cannot be sent as JSON; a caller's fault
    // that no retry mends.
    if (!encoded) co_return std::unexpected(IncusError::invalid_response());
    if (encoded->size() > max_request_body) co_return std::unexpected(IncusError::size_limit());
  }
  auto request = request_text(method, target_with_query(impl->config, path), encoded);
  auto sending = exchange(impl, std::move(request), max_response_body);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto envelope = read_envelope(response->body);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  if (!accepted(response->status, *envelope, method)) co_return std::unexpected(IncusError::invalid_response());
  co_return std::move(*envelope);
}

core::Task<IncusResult<json::Value>> get_metadata(ImplPtr impl, std::string path) {
  auto sending = request_envelope(impl, Method::Get, std::move(path), std::nullopt);
  auto envelope = co_await std::move(sending);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  if (envelope->type != "sync") co_return std::unexpected(IncusError::invalid_response());
  co_return std::move(envelope->metadata);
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
core::Task<IncusResult<json::Value>> poll_operation(ImplPtr impl, core::Uuid id) {
  const std::string path = std::string(operation_prefix) + id.to_string();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto polling = get_metadata(impl, path);
    auto operation = co_await std::move(polling);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    const auto* status = find_member(*operation, "status_code");
    std::uint16_t code = 0;
    if (!status || !json::read(*status, code)) co_return std::unexpected(IncusError::invalid_response());
    if (code == 200) {
      const auto* metadata = find_member(*operation, "metadata");
      co_return metadata ? *metadata : json::Value();
    }
    if (code >= 400 && code <= 599) co_return std::unexpected(IncusError::operation_failed(id, code));
    if (code < 100 || code > 199) co_return std::unexpected(IncusError::invalid_response());
    pause.expires_after(std::chrono::duration_cast<Clock::duration>(impl->options.poll_interval));
    auto [ec] = co_await pause.async_wait(tuple_awaitable);
    if (ec) co_return std::unexpected(transport("operation poll pause", ec));
  }
}

core::Task<IncusResult<json::Value>> mutate_and_wait(ImplPtr impl, Method method, std::string path,
                                                     std::optional<json::Value> body) {
  using namespace asio::experimental::awaitable_operators;
  auto sending = request_envelope(impl, method, std::move(path), std::move(body));
  auto envelope = co_await std::move(sending);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  if (envelope->type == "sync") co_return std::move(envelope->metadata);

  const std::string_view operation = envelope->operation;
  if (operation.size() < operation_prefix.size() || !operation.starts_with(operation_prefix)) {
    co_return std::unexpected(IncusError::invalid_response());
  }
  const auto id = core::Uuid::parse(operation.substr(operation_prefix.size()));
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

core::Task<IncusResult<std::string>> read_file(ImplPtr impl, std::string path, std::string guest_path) {
  auto request = request_text(Method::Get,
                              target_with_query(impl->config, path, std::pair<std::string_view, std::string_view>(
                                                                        "path", guest_path)),
                              std::nullopt);
  auto sending = exchange(impl, std::move(request), max_file_size);
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!core::text::is_valid_utf8(response->body)) co_return std::unexpected(IncusError::invalid_response());
  co_return std::move(response->body);
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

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
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return IncusClient(std::make_shared<const Impl>(Impl{std::move(config), options}));
}

const IncusConfig& IncusClient::config() const { return impl_->config; }

core::Task<IncusResult<Envelope>> IncusClient::request(Method method, std::string path,
                                                       std::optional<json::Value> body) const {
  return request_envelope(impl_, method, std::move(path), std::move(body));
}

core::Task<IncusResult<json::Value>> IncusClient::get_value(std::string path) const {
  return get_metadata(impl_, std::move(path));
}

core::Task<IncusResult<json::Value>> IncusClient::mutate(Method method, std::string path,
                                                         std::optional<json::Value> body) const {
  return mutate_and_wait(impl_, method, std::move(path), std::move(body));
}

core::Task<IncusResult<std::string>> IncusClient::file(std::string path, std::string guest_path) const {
  return read_file(impl_, std::move(path), std::move(guest_path));
}

}  // namespace calderix::incus

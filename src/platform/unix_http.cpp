#include "platform/unix_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <sys/un.h>

#include <array>
#include <limits>
#include <tuple>
#include <utility>

#include "platform/try.hpp"
#include "platform/within.hpp"

namespace calderix::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::local::stream_protocol;
using Kind = UnixHttpError::Kind;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t read_size = 16 * 1024;
// The parser takes every body byte it is given; what it leaves is framing (a
// chunk header), which is never this long.
constexpr std::size_t max_unparsed = 64 * 1024;

// A response body that only appends what arrives. Unlike Beast's string
// body it reserves nothing for an announced length (a peer's announced
// length is not trusted before it is checked), it refuses a piece that would
// take it past its limit before storing it, and the caller may take bytes
// out between two reads: streamed answers are consumed as they arrive.
struct SinkBody {
  struct value_type {
    std::string bytes;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const auto extra = asio::buffer_size(buffers);
      const auto size = body_.bytes.size();
      if (size > body_.limit || extra > body_.limit - size) {
        // The parser sets no limit of its own, so this error is always ours.
        ec = http::error::body_limit;
        return 0;
      }
      body_.bytes.resize(size + extra);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.bytes.data() + size, extra), buffers);
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

UnixHttpError fail(Kind kind, bool in_body, std::string detail) {
  UnixHttpError error;
  error.kind = kind;
  error.in_body = in_body;
  error.detail = std::move(detail);
  return error;
}

UnixHttpError too_large(std::size_t limit, std::optional<std::uint64_t> announced) {
  auto error = fail(Kind::TooLarge, true, "body beyond its limit");
  error.limit = limit;
  error.announced = announced;
  return error;
}

}  // namespace

struct UnixHttpExchange::Impl {
  explicit Impl(const asio::any_io_executor& executor) : socket(executor) { parser.body_limit(boost::none); }

  // Ends the exchange on both sides; what failed or was given up cannot go
  // on.
  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  stream_protocol::socket socket;
  beast::flat_buffer buffer;
  http::response_parser<SinkBody> parser;
};

namespace {

using Impl = UnixHttpExchange::Impl;

// Hands the bytes read so far to the parser, as far as it takes them: up to
// the end of the head until the caller turns to the body.
boost::system::error_code feed(Impl& x) {
  while (x.buffer.size() > 0 && !x.parser.is_done()) {
    if (x.parser.is_header_done() && !x.parser.eager()) break;
    boost::system::error_code ec;
    const auto used = x.parser.put(x.buffer.data(), ec);
    x.buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

// A read that ended with `ec`, as far as it is a failure. The end of the
// stream is handed to the parser, which decides whether the answer was
// complete.
std::optional<UnixHttpError> read_failure(Impl& x, const boost::system::error_code& ec, bool in_body) {
  if (ec == asio::error::eof) {
    // A connection closed before any byte is no answer at all (the parser
    // would take it for an empty message).
    if (!x.parser.got_some()) return fail(Kind::NoAnswer, in_body, ec.message());
    boost::system::error_code end;
    x.parser.put_eof(end);
    if (end) return fail(Kind::Truncated, in_body, end.message());
    if (!x.parser.is_done()) return fail(Kind::Truncated, in_body, ec.message());
    return std::nullopt;
  }
  if (ec) return fail(Kind::Receive, in_body, ec.message());
  return std::nullopt;
}

// Connects, sends the request and reads the answer's head.
Task<UnixHttpResult<void>> talk(Impl& x, const std::string& socket_path, const HttpRequest& request) {
  const stream_protocol::endpoint endpoint(socket_path);
  auto [connect_error] = co_await x.socket.async_connect(endpoint, tuple_awaitable);
  if (connect_error) co_return std::unexpected(fail(Kind::Connect, false, connect_error.message()));

  const std::string head = http_request_head(request);
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body.data(), body.size())};
  auto [write_error, written] = co_await asio::async_write(x.socket, parts, tuple_awaitable);
  if (write_error) co_return std::unexpected(fail(Kind::Send, false, write_error.message()));

  for (;;) {
    if (auto ec = feed(x); ec) co_return std::unexpected(fail(Kind::Malformed, false, ec.message()));
    if (x.parser.is_header_done()) break;
    auto [ec, n] = co_await x.socket.async_read_some(x.buffer.prepare(read_size), tuple_awaitable);
    x.buffer.commit(n);
    if (auto failure = read_failure(x, ec, false)) co_return std::unexpected(std::move(*failure));
    if (ec) break;  // the end of the stream, taken by the parser
  }
  if (!x.parser.is_header_done()) co_return std::unexpected(fail(Kind::Truncated, false, "answer head incomplete"));
  x.parser.eager(true);
  co_return UnixHttpResult<void>{};
}

// One read from the socket into the buffer, waiting at most `idle_limit`.
Task<UnixHttpResult<void>> read_some(Impl& x, std::optional<std::chrono::nanoseconds> idle_limit) {
  boost::system::error_code ec;
  std::size_t n = 0;
  auto reading = x.socket.async_read_some(x.buffer.prepare(read_size), tuple_awaitable);
  if (idle_limit) {
    auto bounded = within(std::move(reading), *idle_limit);
    auto got = co_await std::move(bounded);
    if (!got) co_return std::unexpected(fail(Kind::Timeout, true, "answer body stalled"));
    std::tie(ec, n) = *got;
  } else {
    std::tie(ec, n) = co_await std::move(reading);
  }
  x.buffer.commit(n);
  if (auto failure = read_failure(x, ec, true)) co_return std::unexpected(std::move(*failure));
  co_return UnixHttpResult<void>{};
}

// Reads on until the body has grown or ended.
Task<UnixHttpResult<bool>> advance(Impl& x, std::optional<std::chrono::nanoseconds> idle_limit) {
  auto& sink = x.parser.get().body();
  for (;;) {
    if (x.parser.is_done()) co_return false;
    const auto before = sink.bytes.size();
    if (auto ec = feed(x); ec) {
      if (ec == http::error::body_limit) co_return std::unexpected(too_large(sink.limit, {}));
      co_return std::unexpected(fail(Kind::Malformed, true, ec.message()));
    }
    if (sink.bytes.size() > before) co_return true;
    if (x.parser.is_done()) co_return false;
    if (x.buffer.size() > max_unparsed) {
      co_return std::unexpected(fail(Kind::FramingTooLong, true, "answer framing too long"));
    }
    auto reading = read_some(x, idle_limit);
    CALDERIX_CO_CHECK(co_await std::move(reading));
  }
}

}  // namespace

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

std::string http_request_head(const HttpRequest& request) {
  std::string head;
  head.reserve(request.target.size() + request.host.size() + request.content_type.size() + 96);
  head += http_method_name(request.method);
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\nHost: ";
  head += request.host;
  head += "\r\nConnection: close\r\n";
  if (!request.content_type.empty()) {
    head += "Content-Type: ";
    head += request.content_type;
    head += "\r\n";
  }
  if (request.body) {
    head += "Content-Length: ";
    head += std::to_string(request.body->size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool fits_unix_socket_address(std::string_view path) { return path.size() < sizeof(sockaddr_un::sun_path); }

std::optional<std::string> unix_socket_address_fault(std::string_view path) {
  if (fits_unix_socket_address(path)) return std::nullopt;
  // The address keeps a terminating NUL after the path.
  constexpr std::size_t most = sizeof(sockaddr_un::sun_path) - 1;
  return "of " + std::to_string(path.size()) + " bytes, want at most " + std::to_string(most) +
         " to fit a socket address";
}

UnixHttpExchange::UnixHttpExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnixHttpExchange::UnixHttpExchange(UnixHttpExchange&&) noexcept = default;
UnixHttpExchange& UnixHttpExchange::operator=(UnixHttpExchange&&) noexcept = default;
UnixHttpExchange::~UnixHttpExchange() = default;

Task<UnixHttpResult<UnixHttpExchange>> UnixHttpExchange::open(std::string socket_path, HttpRequest request,
                                                              std::optional<std::chrono::nanoseconds> head_limit) {
  if (!fits_unix_socket_address(socket_path)) {
    co_return std::unexpected(fail(Kind::Address, false, "the socket path does not fit a socket address"));
  }
  auto executor = co_await asio::this_coro::executor;
  // The exchange lives in this frame until it is handed over: a caller that
  // gives up on the head destroys it, and so closes the socket.
  auto impl = std::make_unique<Impl>(executor);
  auto talking = talk(*impl, socket_path, request);
  if (head_limit) {
    auto bounded = within(std::move(talking), *head_limit);
    auto done = co_await std::move(bounded);
    if (!done) co_return std::unexpected(fail(Kind::Timeout, false, "no answer head within its time limit"));
    if (!*done) co_return std::unexpected(std::move(done->error()));
  } else {
    CALDERIX_CO_CHECK(co_await std::move(talking));
  }
  co_return UnixHttpExchange(std::move(impl));
}

unsigned UnixHttpExchange::status() const { return impl_->parser.get().result_int(); }

std::optional<std::uint64_t> UnixHttpExchange::content_length() const {
  const auto length = impl_->parser.content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::string_view UnixHttpExchange::header(std::string_view name) const { return impl_->parser.get()[name]; }

std::string& UnixHttpExchange::body() { return impl_->parser.get().body().bytes; }

Task<UnixHttpResult<bool>> UnixHttpExchange::more(std::optional<std::chrono::nanoseconds> idle_limit) {
  auto reading = advance(*impl_, idle_limit);
  auto grew = co_await std::move(reading);
  // A failed or cancelled read leaves the stream at an unknown point.
  if (!grew) impl_->close();
  co_return grew;
}

Task<UnixHttpResult<std::string>> UnixHttpExchange::rest(std::size_t limit,
                                                         std::optional<std::chrono::nanoseconds> idle_limit) {
  auto& sink = impl_->parser.get().body();
  const auto announced = content_length();
  if ((announced && *announced > limit) || sink.bytes.size() > limit) {
    impl_->close();
    co_return std::unexpected(too_large(limit, announced && *announced > limit ? announced : std::nullopt));
  }
  sink.limit = limit;
  // The parser refuses a chunk whose announced size would pass what is
  // left, before any of its bytes arrive.
  impl_->parser.body_limit(limit - sink.bytes.size());
  for (;;) {
    auto reading = more(idle_limit);
    CALDERIX_CO_TRY(grew, co_await std::move(reading));
    if (!grew) co_return std::move(sink.bytes);
  }
}

}  // namespace calderix::platform

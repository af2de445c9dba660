#include "calderixd/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "calderixd/request_head.hpp"

namespace calderix::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Drops what the peer has already sent, without waiting: closing a socket
// with unread bytes resets the connection, which can destroy the refusal
// before the peer has read it.
void drop_received(int fd) {
  std::array<char, 4096> sink{};
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) return;
  }
}

// Whether the body failed to read because it is malformed: its framing does
// not parse, or the peer ended its side before the body was complete (a
// request cut short, not a large one). A line beyond the read buffer and
// the limits are not this: the peer sent too much.
bool malformed_body(const boost::system::error_code& error) {
  if (error.category() != http::make_error_code(http::error::bad_chunk).category()) return false;
  return error != http::error::need_more && error != http::error::body_limit && error != http::error::buffer_overflow &&
         error != http::error::header_limit;
}

// The body of the connection's one request, read on demand by the router
// from behind the head already parsed.
class ConnectionBody final : public api::BodySource {
 public:
  ConnectionBody(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer, HeadParser& head)
      : stream_(std::move(stream)), buffer_(buffer), head_(head), read_whole_(head.is_done()) {}

  // Whether every byte of the request has been read: it has no body, or
  // its body was read to its end.
  bool read_whole() const { return read_whole_; }

  platform::Task<std::expected<std::string, api::BodyError>> read(std::size_t limit, Clock::duration deadline) override {
    if (used_) co_return std::unexpected(api::BodyError::Io);
    used_ = true;
    http::request_parser<http::string_body> parser(std::move(head_));
    if (auto declared = parser.content_length(); declared && *declared > limit) {
      co_return std::unexpected(api::BodyError::TooLarge);
    }
    parser.body_limit(limit);
    if (parser.is_done()) co_return std::move(parser.get().body());

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    auto expired = std::make_shared<bool>(false);
    timer.async_wait([stream = stream_, expired](boost::system::error_code error) {
      if (error) return;
      *expired = true;
      boost::system::error_code ignored;
      stream->cancel(ignored);
    });
    auto reading = http::async_read(*stream_, buffer_, parser, tuple_awaitable);
    std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(reading);
    const auto error = std::get<0>(read);
    timer.cancel();
    if (*expired) co_return std::unexpected(api::BodyError::TimedOut);
    if (error == http::error::body_limit) co_return std::unexpected(api::BodyError::TooLarge);
    if (malformed_body(error)) co_return std::unexpected(api::BodyError::Malformed);
    if (error) co_return std::unexpected(api::BodyError::Io);
    read_whole_ = true;
    co_return std::move(parser.get().body());
  }

 private:
  std::shared_ptr<Stream> stream_;
  beast::flat_buffer& buffer_;
  HeadParser& head_;
  bool read_whole_;
  bool used_ = false;
};

bool header_safe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

http::response<http::string_body> to_beast(api::Response response) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(response.status >= 100 && response.status <= 999 ? response.status : 500U);
  for (auto& h : response.headers) {
    if (h.name.empty() || !header_safe(h.name) || !header_safe(h.value)) continue;
    out.insert(h.name, h.value);
  }
  out.body() = std::move(response.body);
  out.keep_alive(false);
  out.prepare_payload();
  return out;
}

// Whether the peer has sent nothing beyond what was read, or has already
// closed its side. Whatever is waiting is read and dropped.
bool nothing_unread(int fd) {
  std::array<char, 1024> sink{};
  const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) {
    drop_received(fd);
    return false;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Reads and drops what the peer still sends, at most `drain` bytes, until
// it ends its side or the read fails or is cancelled.
platform::Task<void> drop_sent(Stream& stream, std::size_t drain) {
  std::array<char, 4096> sink{};
  std::size_t dropped = 0;
  while (dropped < drain) {
    auto draining =
        stream.async_read_some(asio::buffer(sink.data(), std::min(sink.size(), drain - dropped)), tuple_awaitable);
    std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(draining);
    if (std::get<0>(read)) break;
    dropped += std::get<1>(read);
  }
}

// Ends our side, reads and drops what the peer still sends (at most
// `drain` bytes) until it closes or `wait` passes, and closes.
platform::Task<void> wait_for_peer(std::shared_ptr<Stream> stream, Clock::duration wait, std::size_t drain) {
  boost::system::error_code ignored;
  stream->shutdown(asio::socket_base::shutdown_send, ignored);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, wait);
  timer.async_wait([stream](boost::system::error_code error) {
    if (error) return;
    boost::system::error_code cancelled;
    stream->cancel(cancelled);
  });
  auto dropping = drop_sent(*stream, drain);
  co_await std::move(dropping);
  timer.cancel();
  stream->close(ignored);
}

// Ends the exchange once the answer is out, so that closing neither fails
// the peer's writes nor resets the connection under an answer it has not
// read yet.
//
// A peer answered before its whole request was read (a refused head, a body
// the router did not read whole) may still be sending it: as after a
// refusal, it is waited for up to `rejection_timeout`, on either listener.
// After a request read whole, only bytes the peer sent beyond it can turn
// the close into a reset; those are waited for up to `linger`. On a Unix
// socket, closing with nothing unread is already a clean end: the peer
// reads the whole answer, then the end of the stream; so the wait is kept
// there for a peer that sent more than its request.
platform::Task<void> finish(std::shared_ptr<Stream> stream, ServeLimits limits, bool local, bool read_whole) {
  if (!read_whole) {
    auto waiting = wait_for_peer(std::move(stream), limits.rejection_timeout, limits.answer_drain);
    co_await std::move(waiting);
    co_return;
  }
  if (local && nothing_unread(stream->native_handle())) {
    boost::system::error_code ignored;
    stream->close(ignored);
    co_return;
  }
  auto waiting = wait_for_peer(std::move(stream), limits.linger, limits.answer_drain);
  co_await std::move(waiting);
}

// A head refused before the body it frames could be known: whatever the
// peer sends after it is unread.
platform::Task<void> answer_refusal(std::shared_ptr<Stream> stream, http::status status, ServeLimits limits) {
  http::response<http::empty_body> refusal(status, 11);
  refusal.keep_alive(false);
  refusal.prepare_payload();
  auto writing = http::async_write(*stream, refusal, tuple_awaitable);
  std::tuple<boost::system::error_code, std::size_t> written = co_await std::move(writing);
  if (std::get<0>(written)) co_return;
  auto finishing = finish(std::move(stream), limits, false, false);
  co_await std::move(finishing);
}

// Trades the connection permit for one of the connections that wait for
// their peer, when one is free, before the answer goes out: the permit is
// back before the peer can have read its answer, so the peer that connects
// again at once is not refused for it. Without a free one the connection
// keeps its permit to its end.
void hand_over(std::optional<platform::Permits::Permit>& held, platform::Permits& lingering) {
  if (auto waiting = lingering.try_take()) held.emplace(std::move(*waiting));
}

platform::Task<void> serve_request(std::shared_ptr<Stream> stream, std::shared_ptr<api::Router> router,
                                   ServeLimits limits, bool local, std::optional<platform::Permits::Permit>& held,
                                   platform::Permits& lingering) {
  auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer(limits.read_buffer);
  HeadParser head;
  configure_head(head, limits.read_buffer);

  asio::steady_timer head_timer(executor, limits.head_timeout);
  head_timer.async_wait([stream](boost::system::error_code error) {
    if (error) return;
    boost::system::error_code ignored;
    stream->close(ignored);
  });
  auto reading = http::async_read_header(*stream, buffer, head, tuple_awaitable);
  std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(reading);
  const auto error = std::get<0>(read);
  head_timer.cancel();
  if (error) {
    // A head that does not parse is answered; a peer that went away, or
    // a head cut off by its time limit, is not.
    if (const auto refusal = head_refusal(error, stream->is_open())) {
      hand_over(held, lingering);
      auto refusing = answer_refusal(stream, *refusal, limits);
      co_await std::move(refusing);
    }
    co_return;
  }

  auto received = request_from_head(head, limits.max_header_fields);
  if (!received) {
    hand_over(held, lingering);
    auto refusing = answer_refusal(stream, received.error(), limits);
    co_await std::move(refusing);
    co_return;
  }
  api::Request request = std::move(*received);
  ConnectionBody body(stream, buffer, head);
  request.body = &body;

  auto handling = router->handle(std::move(request));
  api::Response response = co_await std::move(handling);
  auto answer = to_beast(std::move(response));
  hand_over(held, lingering);
  auto writing = http::async_write(*stream, answer, tuple_awaitable);
  std::tuple<boost::system::error_code, std::size_t> written = co_await std::move(writing);
  if (std::get<0>(written)) co_return;
  auto finishing = finish(std::move(stream), limits, local, body.read_whole());
  co_await std::move(finishing);
}

}  // namespace

void write_once(int fd, const std::string& bytes) {
  [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  drop_received(fd);
}

platform::Task<void> serve_connection(std::shared_ptr<Stream> stream, std::shared_ptr<api::Router> router,
                                      ServeLimits limits, bool local, platform::Permits::Permit permit,
                                      std::shared_ptr<platform::Permits> lingering) {
  std::optional<platform::Permits::Permit> held(std::move(permit));
  auto serving = serve_request(std::move(stream), std::move(router), limits, local, held, *lingering);
  co_await std::move(serving);
}

platform::Task<void> linger_refusal(std::shared_ptr<Stream> stream, std::string bytes, std::size_t drain,
                                    [[maybe_unused]] platform::Permits::Permit lingering) {
  auto writing = asio::async_write(*stream, asio::buffer(bytes), tuple_awaitable);
  std::tuple<boost::system::error_code, std::size_t> written = co_await std::move(writing);
  boost::system::error_code ignored;
  if (!std::get<0>(written)) {
    // The peer reads the refusal and then the end; what it sends meanwhile
    // goes into the socket, and is dropped, instead of failing.
    stream->shutdown(asio::socket_base::shutdown_send, ignored);
    auto dropping = drop_sent(*stream, drain);
    co_await std::move(dropping);
  }
  stream->close(ignored);
}

}  // namespace calderix::daemon

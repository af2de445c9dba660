#include "calderixd/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// The time limit of one read of the connection (its head, its body), on
// the connection's strand. Whether it struck is judged after the read, in
// one place: what the read completed counts, and a limit that strikes once
// the read has ended does nothing. Its handler may already be queued when
// the read completes; so it only cancels the socket's pending read, which
// then ends at once, and the read looks at it before each of its steps.
class ReadLimit {
 public:
  ReadLimit(const asio::any_io_executor& executor, std::shared_ptr<Stream> stream, Clock::duration limit)
      : state_(std::make_shared<State>()), timer_(executor, limit) {
    timer_.async_wait([state = state_, stream = std::move(stream)](boost::system::error_code error) {
      if (error || state->ended) return;
      state->struck = true;
      boost::system::error_code ignored;
      stream->cancel(ignored);
    });
  }
  ~ReadLimit() { end(); }
  ReadLimit(const ReadLimit&) = delete;
  ReadLimit& operator=(const ReadLimit&) = delete;

  // Whether the limit struck while the read was under way.
  bool struck() const { return state_->struck; }
  // The read is over: from now on the limit does nothing.
  void end() {
    state_->ended = true;
    timer_.cancel();
  }

 private:
  struct State {
    bool ended = false;
    bool struck = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// What a read of the parser waits for: the head, or the whole message.
enum class Until : std::uint8_t { Head, Message };

// Reads from the socket into the parser until it has what `until` asks
// for, one read of the socket at a time, as Beast's own reads do. The
// limit is looked at before each read: one that struck between two of
// them ends the read as one that cancelled the read under way does, with
// `timed_out`. What the peer sent decides the rest: the parser's error,
// `end_of_stream` when the peer ended its side before sending anything,
// the parser's verdict on the end of the stream otherwise.
template <class Parser>
platform::Task<boost::system::error_code> read_until(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                     const ReadLimit& limit, Until until) {
  const auto complete = [&parser, until] { return until == Until::Head ? parser.is_header_done() : parser.is_done(); };
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code parsed;
      buffer.consume(parser.put(buffer.data(), parsed));
      if (parsed != http::error::need_more) {
        if (parsed) co_return parsed;
        if (complete()) co_return boost::system::error_code{};
        continue;
      }
    }
    if (limit.struck()) co_return asio::error::timed_out;
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    auto reading = stream.async_read_some(buffer.prepare(room), tuple_awaitable);
    std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(reading);
    buffer.commit(std::get<1>(read));
    const auto error = std::get<0>(read);
    if (error == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code ended;
      parser.put_eof(ended);
      co_return ended;
    }
    if (error) co_return limit.struck() ? boost::system::error_code(asio::error::timed_out) : error;
  }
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
    ReadLimit within(executor, stream_, deadline);
    auto reading = read_until(*stream_, buffer_, parser, within, Until::Message);
    const boost::system::error_code error = co_await std::move(reading);
    within.end();
    // What was read decides first: a body read whole is the body, also when
    // its limit struck as it was read.
    if (!error) {
      read_whole_ = true;
      co_return std::move(parser.get().body());
    }
    if (error == http::error::body_limit) co_return std::unexpected(api::BodyError::TooLarge);
    if (malformed_body(error)) co_return std::unexpected(api::BodyError::Malformed);
    if (within.struck()) co_return std::unexpected(api::BodyError::TimedOut);
    co_return std::unexpected(api::BodyError::Io);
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

  ReadLimit head_limit(executor, stream, limits.head_timeout);
  auto reading = read_until(*stream, buffer, head, head_limit, Until::Head);
  const boost::system::error_code error = co_await std::move(reading);
  head_limit.end();
  // Decided here, once, by what was read: a whole head is served and
  // answered, whenever its time limit struck; a head that does not parse
  // is answered; a peer that went away, or whose head was not whole by its
  // limit, is not.
  if (error) {
    if (const auto refusal = head_refusal(error)) {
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
  // However the connection ends (answered, refused, cut off by its head's
  // limit, the peer gone, or the task aborted), the daemon lets it go here.
  struct Close {
    std::shared_ptr<Stream> stream;
    ~Close() {
      boost::system::error_code ignored;
      stream->close(ignored);
    }
  } letting_go{stream};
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

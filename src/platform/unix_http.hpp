// HTTP/1.1 to a daemon on a local Unix socket: one connection per exchange
// ("Connection: close"), no proxy, no redirect, no retry. The framing and the
// limits live here once; what a request means and how its failures read are
// the callers' (the Docker Engine and Incus clients).
//
// An exchange is opened (connect, send the request, read the answer's head)
// and its body then read as a whole under a byte limit, or piece by piece for
// a stream. Every wait can be bounded: the head as a whole, each idle gap of
// the body on its own. An exchange abandoned at any point (its coroutine
// cancelled, the object dropped) closes its socket at once, which ends the
// call on the daemon's side too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/task.hpp"

namespace calderix::platform {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };

std::string_view http_method_name(HttpMethod method);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // The request target as it goes on the request line: path and query,
  // already encoded.
  std::string target;
  // The Host header; never resolved.
  std::string host;
  // The Content-Type header; none when empty.
  std::string content_type;
  // The body; without one no Content-Length is sent either. An empty body is
  // announced as such, so that it is not taken for one that runs to the end
  // of the connection.
  std::optional<std::string> body;
};

// The request line and headers of `request`, up to and with the blank line.
std::string http_request_head(const HttpRequest& request);

// Whether `path` fits the address of a Unix socket.
bool fits_unix_socket_address(std::string_view path);
// Why it does not ("of 120 bytes, want at most 107 to fit a socket
// address"); none when it fits.
std::optional<std::string> unix_socket_address_fault(std::string_view path);

// What went wrong in one exchange. `detail` is the system's or the parser's
// own text of the failure (for Connect, Send, NoAnswer, Truncated, Receive
// and Malformed), or a fixed description.
struct UnixHttpError {
  enum class Kind : std::uint8_t {
    Address,         // the socket path does not fit a socket address
    Connect,         // the socket could not be reached
    Send,            // the request could not be written
    NoAnswer,        // the connection ended before any byte of an answer
    Truncated,       // the connection ended inside the head or a framed body
    Receive,         // reading failed
    Malformed,       // not HTTP, or a broken head or body framing
    FramingTooLong,  // body framing (a chunk header) that never ends
    Timeout,         // the head, or an idle gap of the body, beyond its limit
    TooLarge,        // a body beyond its byte limit
  };

  Kind kind = Kind::Malformed;
  // True once the head has been read: the failure is the body's.
  bool in_body = false;
  std::string detail;
  // For TooLarge: the limit, and the announced length when that is what
  // exceeded it (nothing of the body is read then).
  std::size_t limit = 0;
  std::optional<std::uint64_t> announced;
};

template <class T>
using UnixHttpResult = std::expected<T, UnixHttpError>;

class UnixHttpExchange {
 public:
  // Connects to the socket at `socket_path`, sends `request` and reads the
  // answer's head. With `head_limit` all of that must be done within it.
  static Task<UnixHttpResult<UnixHttpExchange>> open(std::string socket_path, HttpRequest request,
                                                     std::optional<std::chrono::nanoseconds> head_limit);

  UnixHttpExchange(UnixHttpExchange&&) noexcept;
  UnixHttpExchange& operator=(UnixHttpExchange&&) noexcept;
  ~UnixHttpExchange();

  unsigned status() const;
  std::optional<std::uint64_t> content_length() const;
  // The value of the header `name` (any case); empty when absent.
  std::string_view header(std::string_view name) const;

  // Reads on until body bytes have arrived (true) or the body has ended
  // (false). With `idle_limit` every read waits at most that long. What
  // arrives collects in body() until the caller takes it out.
  Task<UnixHttpResult<bool>> more(std::optional<std::chrono::nanoseconds> idle_limit);
  std::string& body();

  // The rest of the body, at most `limit` bytes in all: an announced length
  // beyond it fails before anything is read, and a counted one as soon as
  // the byte past it arrives (sized, chunked or running to the end of the
  // connection alike). Each read waits at most `idle_limit`, if given.
  Task<UnixHttpResult<std::string>> rest(std::size_t limit, std::optional<std::chrono::nanoseconds> idle_limit);

  struct Impl;

 private:
  explicit UnixHttpExchange(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace calderix::platform

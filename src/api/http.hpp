// The meeting point of the socket server and request handling: the server
// parses one request head per connection and hands it to a router, which
// reads the body itself (under its own size and time limits) and returns the
// response that the server writes back. Nothing here knows the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.hpp"

namespace calderix::api {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Why a body could not be read whole.
enum class BodyError : std::uint8_t {
  // More bytes than the limit.
  TooLarge,
  // The deadline passed before the body was complete.
  TimedOut,
  // The peer went away or the connection failed.
  Io,
  // The body's framing does not parse (a chunk size or chunk extension
  // that is not one, a chunk not ended by its line break), or the peer ended
  // its side before the body its framing announced was complete.
  Malformed,
};

// The body of one request, read at most once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, at most `limit` bytes, within `deadline` from the call.
  virtual platform::Task<std::expected<std::string, BodyError>> read(std::size_t limit,
                                                                 std::chrono::steady_clock::duration deadline) = 0;
};

struct Request {
  std::string method;
  // The request target as sent: the path and, after "?", the query.
  std::string target;
  // In the order received; names as sent.
  std::vector<Header> headers;
  // Owned by the connection, which outlives the router's handling.
  BodySource* body = nullptr;

  // The value of the first header of that name (compared without regard to
  // ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;

  // Sets the header, replacing every earlier one of that name.
  void set_header(std::string_view name, std::string value);
};

// Handles one request; never fails: every failure is a response.
class Router {
 public:
  virtual ~Router() = default;
  virtual platform::Task<Response> handle(Request request) = 0;
};

}  // namespace calderix::api

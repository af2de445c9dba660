// The daemon's reading of a request head on any bytes, as a peer would send
// them on a connection: the parser set up as the connection task sets it up,
// filled through a read buffer of the daemon's size, then either the
// refusal of a head that failed to read or the conversion into the API's
// request with its field-count check.
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "calderixd/daemon.hpp"
#include "calderixd/request_head.hpp"
#include "check.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace cd = calderix::daemon;
using calderix::fuzz::require;

namespace {

// Reads the head as beast::http::async_read_header does from a stream that
// holds these bytes and then ends.
boost::system::error_code read_head(cd::HeadParser& parser, beast::flat_buffer& buffer, const std::uint8_t* data,
                                    std::size_t size) {
  boost::system::error_code error;
  while (!parser.is_header_done()) {
    if (size > 0) {
      const std::size_t room = buffer.max_size() - buffer.size();
      if (room == 0) return http::error::buffer_overflow;
      const std::size_t n = std::min(room, size);
      std::memcpy(buffer.prepare(n).data(), data, n);
      buffer.commit(n);
      data += n;
      size -= n;
    } else {
      // The stream ended: before any byte the peer just went away.
      if (!parser.got_some()) return http::error::end_of_stream;
      parser.put_eof(error);
      return error ? error : http::error::partial_message;
    }
    for (;;) {
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (error == http::error::need_more) {
        error = {};
        break;
      }
      if (error) return error;
      if (parser.is_header_done() || used == 0) break;
    }
  }
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cd::ServeLimits limits;
  cd::HeadParser parser;
  cd::configure_head(parser, limits.read_buffer);
  beast::flat_buffer buffer(limits.read_buffer);

  const auto error = read_head(parser, buffer, data, size);
  if (error) {
    const auto refusal = cd::head_refusal(error);
    if (error == http::error::partial_message) require(!refusal, "a head cut short is not answered");
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      require(refusal == http::status::request_header_fields_too_large, "a head too large is refused as such");
    }
    // A head cut off by its time limit ends its read with `timed_out`,
    // whatever the parser had seen of it.
    require(!cd::head_refusal(boost::asio::error::timed_out), "a head cut off by its limit is never answered");
    return 0;
  }
  require(parser.is_header_done(), "a head read without failure is complete");
  const auto request = cd::request_from_head(parser, limits.max_header_fields);
  if (!request) {
    require(request.error() == http::status::request_header_fields_too_large, "only too many fields are refused");
    return 0;
  }
  require(request->headers.size() <= limits.max_header_fields, "an accepted head has few enough fields");
  require(!request->method.empty() && !request->target.empty(), "an accepted head has a method and a target");
  return 0;
}

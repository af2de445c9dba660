#include "calderixd/request_head.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

namespace calderix::daemon {

namespace http = boost::beast::http;

void configure_head(HeadParser& parser, std::size_t read_buffer) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(read_buffer, UINT32_MAX)));
  parser.body_limit(boost::none);
}

std::optional<http::status> head_refusal(const boost::system::error_code& error, bool stream_open) {
  const bool malformed = error.category() == http::make_error_code(http::error::bad_method).category();
  if (!stream_open || !malformed || error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  const bool too_large = error == http::error::header_limit || error == http::error::buffer_overflow;
  return too_large ? http::status::request_header_fields_too_large : http::status::bad_request;
}

std::expected<api::Request, http::status> request_from_head(const HeadParser& parser,
                                                            std::size_t max_header_fields) {
  const auto& fields = parser.get();
  if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) > max_header_fields) {
    return std::unexpected(http::status::request_header_fields_too_large);
  }
  api::Request request;
  request.method = std::string(fields.method_string());
  request.target = std::string(fields.target());
  for (const auto& field : fields) {
    request.headers.push_back(api::Header{std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

}  // namespace calderix::daemon

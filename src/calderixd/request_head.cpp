#include "calderixd/request_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace calderix::daemon {

namespace http = boost::beast::http;

namespace {

// The fields the API reads whose repetition is not a list: a second one
// would leave it to chance which of them counts (the API reads the first,
// something in front of the daemon may have read the last). `idempotency-key`
// and `if-match` are judged by the routes that read them, which answer a
// repetition with an error code of their own. `cookie` is here too: an
// HTTP/1.1 client sends one, and a proxy that receives several (as HTTP/2
// allows) joins them into one before it forwards them.
constexpr std::array<std::string_view, 7> single_fields = {
    "host", "origin", "cookie", "x-csrf-token", "content-length", "content-type", "transfer-encoding",
};

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A body framed by its transfer codings: only `chunked` alone is read. The
// length of a body whose last coding is not `chunked`, or that is chunked
// twice, cannot be known, which is a bad request; a coding under `chunked`
// would be one the daemon cannot undo.
std::optional<http::status> transfer_refusal(std::string_view codings, bool parsed_chunked) {
  bool chunked_last = false;
  bool seen = false;
  bool unknown = false;
  while (true) {
    const std::size_t comma = codings.find(',');
    const std::string_view coding = trim_blanks(codings.substr(0, comma));
    if (!coding.empty()) {
      // Only the last coding may be `chunked`.
      if (chunked_last) return http::status::bad_request;
      seen = true;
      if (boost::beast::iequals(coding, "chunked")) {
        chunked_last = true;
      } else {
        unknown = true;
      }
    }
    if (comma == std::string_view::npos) break;
    codings.remove_prefix(comma + 1);
  }
  if (!seen || !chunked_last) return http::status::bad_request;
  if (unknown) return http::status::not_implemented;
  // The parser reads the body by its own reading of the field: a body it
  // would not take as chunked is not let through.
  if (!parsed_chunked) return http::status::bad_request;
  return std::nullopt;
}

// Whether the head frames its body in one way only, and names each field
// the API reads at most once.
std::optional<http::status> framing_refusal(const HeadParser& parser) {
  const auto& fields = parser.get();
  std::array<int, single_fields.size()> seen{};
  for (const auto& field : fields) {
    const std::string name = platform::text::to_lower_ascii(field.name_string());
    const auto found = std::find(single_fields.begin(), single_fields.end(), name);
    if (found == single_fields.end()) continue;
    if (++seen[static_cast<std::size_t>(found - single_fields.begin())] > 1) return http::status::bad_request;
  }
  const auto length = fields.find(http::field::content_length);
  // The parser takes a list of equal lengths as one; a list is as
  // ambiguous as a repeated field.
  if (length != fields.end() && !all_digits(trim_blanks(length->value()))) return http::status::bad_request;
  const auto coding = fields.find(http::field::transfer_encoding);
  if (coding == fields.end()) return std::nullopt;
  // HTTP/1.0 has no transfer codings, and a body framed twice has no
  // length one can trust.
  if (fields.version() < 11 || length != fields.end()) return http::status::bad_request;
  return transfer_refusal(coding->value(), parser.chunked());
}

}  // namespace

void configure_head(HeadParser& parser, std::size_t read_buffer) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(read_buffer, UINT32_MAX)));
  parser.body_limit(boost::none);
}

std::optional<http::status> head_refusal(const boost::system::error_code& error) {
  const bool malformed = error.category() == http::make_error_code(http::error::bad_method).category();
  if (!malformed || error == http::error::end_of_stream || error == http::error::partial_message) {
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
  if (const auto refusal = framing_refusal(parser)) return std::unexpected(*refusal);
  api::Request request;
  request.method = std::string(fields.method_string());
  request.target = std::string(fields.target());
  for (const auto& field : fields) {
    request.headers.push_back(api::Header{std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

}  // namespace calderix::daemon

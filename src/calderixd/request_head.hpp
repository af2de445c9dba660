// The part of serving a connection that needs no socket: how the parser of
// a request head is set up, what a head that failed to read is answered
// with, and how a complete head becomes the API's request. The connection
// task feeds the parser from its socket; anything else may feed it bytes
// with `put`.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>
#include <optional>

#include "api/http.hpp"

namespace calderix::daemon {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// A head of at most `read_buffer` bytes; the body is not limited here, its
// limit is the router's, applied when the router reads it.
void configure_head(HeadParser& parser, std::size_t read_buffer);

// The status a head that failed to read is refused with: too large or
// malformed. None when the peer went away, sent only part of a head, or the
// head was not whole by its time limit: any error that is not the parser's.
std::optional<boost::beast::http::status> head_refusal(const boost::system::error_code& error);

// The request of a complete head, without its body, or the status it is
// refused with: more than `max_header_fields` fields is too many (431); a
// field the API reads given twice, a body framed both by length and by
// transfer codings, a length that is a list, or codings other than a final
// `chunked` are a bad request (400); a coding under `chunked` is one the
// daemon does not implement (501).
std::expected<api::Request, boost::beast::http::status> request_from_head(const HeadParser& parser,
                                                                          std::size_t max_header_fields);

}  // namespace calderix::daemon

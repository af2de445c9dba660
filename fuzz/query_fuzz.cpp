// The query decoder on any query string. Empty pieces are no parameters, so
// surrounding the text with "&" changes nothing; an accepted query, written
// back in the plain form of each parameter, decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/query.hpp"
#include "check.hpp"

namespace api = calderix::api;
using calderix::fuzz::require;

namespace {

std::string plain_query(const api::ListQuery& query) {
  std::string out;
  const auto add = [&out](std::string_view name, const std::string& value) {
    if (!out.empty()) out += '&';
    out.append(name).append("=").append(value);
  };
  if (query.limit) add("limit", std::to_string(*query.limit));
  if (query.after) add("after", query.after->to_string());
  if (query.tail_lines) add("tail_lines", std::to_string(*query.tail_lines));
  if (query.max_bytes) add("max_bytes", std::to_string(*query.max_bytes));
  add("include_deleted", query.include_deleted ? "true" : "false");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = calderix::fuzz::as_text(data, size);
  const auto query = api::parse_list_query(text);
  const std::string framed = "&" + std::string(text) + "&";
  require(api::parse_list_query(framed) == query, "empty pieces are ignored");
  if (!query) return 0;
  const auto again = api::parse_list_query(plain_query(*query));
  require(again.has_value(), "the plain form of an accepted query decodes");
  require(*again == *query, "the plain form decodes to the same query");
  return 0;
}

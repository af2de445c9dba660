/*
 * Looks up and replaces headers by name, ignoring ASCII case.
 */
#include "api/http.hpp"

#include "platform/text.hpp"

namespace calderix::api {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return platform::text::to_lower_ascii(a) == platform::text::to_lower_ascii(b);
}

}  // namespace

// The view points into this request's headers and is valid only while they stay unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Response::set_header(std::string_view name, std::string value) {
  // Erasing first leaves one header of that name, at the end.
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

}  // namespace calderix::api

/*
 * Finds the API template for a request path by trying the templates in their listed order, cutting
 * template and path into segments side by side. The identifiers it returns are views, so the
 * path's storage must outlive the match.
 */
#include "api/routes.hpp"

namespace calderix::api {

namespace {

// The next "/"-led segment of `rest` without its slash; false at the end or
// when `rest` does not start with "/".
bool next_segment(std::string_view& rest, std::string_view& segment) {
  if (!rest.starts_with('/')) return false;
  rest.remove_prefix(1);
  const std::size_t end = rest.find('/');
  segment = rest.substr(0, end);
  // From "/v1/health" this takes "v1" and leaves "/health"; after the last segment nothing is
  // left, which ends the loop in match_one.
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return true;
}

std::optional<RouteMatch> match_one(std::string_view route_template, std::string_view path) {
  RouteMatch match{route_template, std::nullopt, std::nullopt};
  std::string_view pattern = route_template;
  std::string_view want;
  std::string_view got;
  while (next_segment(pattern, want)) {
    if (!next_segment(path, got)) return std::nullopt;
    if (want == "{id}" || want == "{volume}") {
      if (got.empty()) return std::nullopt;
      (want == "{id}" ? match.id : match.volume) = got;
    } else if (want != got) {
      return std::nullopt;
    }
  }
  // "/v1/health/" still holds "/" here, so a trailing slash does not match.
  if (!path.empty()) return std::nullopt;
  return match;
}

}  // namespace

std::optional<RouteMatch> match_route(std::string_view path) {
  for (std::string_view route_template : route_templates) {
    if (auto match = match_one(route_template, path)) return match;
  }
  return std::nullopt;
}

}  // namespace calderix::api

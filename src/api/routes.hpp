// The paths of the API: which template a request path matches and the raw
// identifiers it names. Which methods a path serves is dispatch's business.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace calderix::api {

inline constexpr std::array<std::string_view, 25> route_templates = {
    "/v1/health",
    "/v1/projects",
    "/v1/projects/{id}",
    "/v1/projects/{id}/delete",
    "/v1/projects/{id}/workspaces",
    "/v1/projects/{id}/deployments",
    "/v1/projects/{id}/services",
    "/v1/services/{id}",
    "/v1/services/{id}/desired-state",
    "/v1/services/{id}/data/delete",
    "/v1/service-operations/{id}",
    "/v1/deployments/{id}",
    "/v1/deployments/{id}/desired-state",
    "/v1/deployments/{id}/restart",
    "/v1/deployments/{id}/logs",
    "/v1/deployment-operations/{id}",
    "/v1/projects/{id}/volumes/{volume}/delete",
    "/v1/volume-operations/{id}",
    "/v1/workspaces/{id}",
    "/v1/workspaces/{id}/desired-state",
    "/v1/workspaces/{id}/retry",
    "/v1/workspaces/{id}/access",
    "/v1/device-keys",
    "/v1/device-keys/{id}",
    "/v1/operations/{id}",
};

// A path matched against the templates; the segments are views into the
// path given to `match_route`.
struct RouteMatch {
  std::string_view route_template;
  std::optional<std::string_view> id;
  std::optional<std::string_view> volume;

  friend bool operator==(const RouteMatch&, const RouteMatch&) = default;
};

// The first template the path matches segment by segment, a placeholder
// standing for one non-empty segment; no value when none matches.
std::optional<RouteMatch> match_route(std::string_view path);

}  // namespace calderix::api

// The stand-in Docker Engine (docker_standin.py) run as a child process on a
// Unix socket in a private temporary directory, with its control socket
// beside it. It keeps images, networks, volumes and containers as a real
// Engine does and answers the API 1.53 paths the node uses. The process is
// stopped when the object goes.
//
// Control commands are JSON objects (one per line on the control socket);
// the helpers below wrap the common ones. The script's docstring is the
// reference for every command and option.
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/standin_daemon.hpp"

namespace calderix::testing {

// One request as the stand-in received it; its path as sent, with
// "/v1.53".
struct DockerRequest : StandinRequest {
  platform::json::Value params;  // the parsed query: {"name": "value", ...} (last one wins)
  platform::json::Value json;    // the body parsed as JSON, null when it is not JSON
};

class DockerStandin final : public StandinDaemon {
 public:
  // Starts the stand-in and waits until it answers; throws when it does not.
  DockerStandin();

  // Adds an image: `image` is a JSON object text with any of "RepoTags"
  // (list), "Labels" (object), "Volumes" (object), "Env" (list), "Cmd"; the
  // stand-in gives it an Id ("sha256:" + 64 hex) unless "Id" is given.
  // Returns the Id.
  std::string add_image(const std::string& image);

  // Stores an object exactly as given, replacing one of the same name:
  // kind "network", "volume" or "container" (foreign or edited objects).
  void put(const std::string& kind, const std::string& name, const std::string& value);
  // The stored object, or null when there is none.
  platform::json::Value get(const std::string& kind, const std::string& name);
  // Changes a container's state: a JSON object text merged into its "State"
  // (for example {"Status":"paused","Running":false} or {"Health":{...}}),
  // or "null" to remove "State".
  void set_state(const std::string& container, const std::string& state);
  // The log stream of a container: a JSON list text of frames
  // [{"stream":1|2|0,"data":"..."}] or {"raw":"..."} and options
  // (see the script: "broken" ends the stream mid-frame).
  void set_logs(const std::string& container, const std::string& logs);
  // The settings `set` takes: "defaults_mode" for HostConfig list/map
  // fields not sent ("null", "empty_list", "empty_object"), "pull_mode"
  // ("ok", "error_item", "status_500", "slow", "endless") with
  // "pull_interval_ms" and "pull_items", "delay" before every answer,
  // "health" rules for containers of given images or names. A `fault` rule:
  // {"method":..., "path":..., "times":n, "status":..., "json":..., "delay":s,
  //  "hang":true, "close":true, "fill":n, ...}. `state` holds
  // {"images":[...], "networks":{...}, "volumes":{...}, "containers":{...}}.

  // Drops every fault rule, used up or not.
  void clear_faults();

  std::vector<DockerRequest> requests();
};

// "METHOD path?query" of each request without the "/v1.53" prefix, for
// comparing sequences.
std::vector<std::string> docker_request_lines(const std::vector<DockerRequest>& requests);

}  // namespace calderix::testing

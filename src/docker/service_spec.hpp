// What a managed Service's container looks like, and whether an object found
// under one of its names is the node's own and fits the request. The same
// values serve both sides: the runtime creates the container from them and
// compares an existing container against them, so a container made for an
// earlier, different request (another image, limits, Service name or data
// volume) is a conflict rather than silently reused.
//
// Nothing here talks to Docker; all of it depends only on the request and the
// node's identity.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "docker/error.hpp"
#include "runtime/managed_service.hpp"

namespace calderix::docker {

// "postgres:18-alpine" or "redis:8-alpine"; any other kind and major version
// is InvalidConfig "unsupported managed service image".
std::expected<std::string_view, DockerError> managed_service_image(const core::ManagedServiceConfig& config);

// The container's memory limit in bytes, or InvalidConfig "managed service
// memory" when it does not fit a signed 64-bit integer.
std::expected<std::int64_t, DockerError> managed_service_memory_bytes(const core::ManagedServiceConfig& config);

// The SHA-256 of [service_id, project_id, config] as compact JSON, 64
// lower-case hex digits. Credentials stay out of it: a new password must not
// make the running server look foreign. InvalidOutput "managed service
// digest" when the text cannot be written (a name that is not UTF-8).
std::expected<std::string, DockerError> managed_service_digest(const runtime::ManagedServiceRequest& request);

// The Redis configuration file "calderix.conf" packed as an uncompressed tar
// stream of one entry (mode 0444, owner 0:0, time 0), ready to be unpacked
// into "/run". For every valid secret the archive is 2048 bytes long.
std::expected<std::string, DockerError> redis_config(const runtime::ServiceSecret& password);

// One mount of the container.
struct ServiceMount {
  std::string type;
  std::string source;
  std::string target;
  bool read_only = false;
};

// The container's health check; durations in nanoseconds.
struct ServiceHealthConfig {
  std::vector<std::string> test;
  std::int64_t interval = 0;
  std::int64_t timeout = 0;
  std::int64_t retries = 0;
  std::int64_t start_period = 0;
  std::int64_t start_interval = 0;
};

class ManagedServiceSpec {
 public:
  explicit ManagedServiceSpec(platform::Uuid node_id) : node_id_(node_id) {}

  const platform::Uuid& node_id() const { return node_id_; }

  // The credentials as the image expects them, in a fixed order.
  std::vector<std::string> environment(const runtime::ManagedServiceRequest& request) const;
  // The six ownership labels, the request digest among them.
  std::expected<std::map<std::string, std::string>, DockerError> labels(
      const runtime::ManagedServiceRequest& request) const;
  std::vector<ServiceMount> mounts(const runtime::ManagedServiceRequest& request) const;
  ServiceHealthConfig health_config(const runtime::ManagedServiceRequest& request) const;

  // The body of the container create request. Checks the memory limit
  // before anything else is built.
  std::expected<platform::json::Value, DockerError> create_body(const runtime::ManagedServiceRequest& request) const;

  // An inspected container against the one create_body describes.
  std::expected<void, DockerError> verify_container(const runtime::ManagedServiceRequest& request,
                                                    const platform::json::Value& container) const;
  // A volume's Name, Driver, Options and Labels (each possibly null)
  // against the Service's data volume.
  std::expected<void, DockerError> verify_volume(const runtime::ManagedServiceRequest& request,
                                                 const platform::json::Value& name, const platform::json::Value& driver,
                                                 const platform::json::Value& options,
                                                 const platform::json::Value& labels) const;
  // An inspected network against the Project network.
  std::expected<void, DockerError> verify_network(const platform::json::Value& network,
                                                  const core::ProjectId& project) const;

 private:
  platform::Uuid node_id_;
};

}  // namespace calderix::docker

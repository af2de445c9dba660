// The configuration documents of the Docker side: the image builder's and
// the runtimes'. They travel as JSON values, captured with every accepted
// Deployment, Service and volume deletion, and are read back and validated
// by every user before anything is built from them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "docker/error.hpp"

namespace calderix::docker {

struct BuilderConfig {
  std::string socket;
  std::string state_dir;
  platform::Uuid node_id;
  std::string docker_executable;
  std::string buildx_plugin_dir;
  std::uint64_t memory_mb = 4096;
  std::uint32_t cpu_millis = 2000;
  std::uint64_t timeout_seconds = 300;
  std::uint64_t context_limit_bytes = 67108864;

  // InvalidConfig "IDs, absolute paths or bounded builder limits".
  std::expected<void, DockerError> validate() const;

  // "calderix-" and the node id's 32 hex digits, then "0".
  std::string node() const;
  // "buildx_buildkit_" and the node name.
  std::string worker() const;
  // The worker name and "_state".
  std::string cache() const;

  friend bool operator==(const BuilderConfig&, const BuilderConfig&) = default;
};

struct RuntimeConfig {
  std::string socket;
  platform::Uuid node_id;
  std::uint64_t request_timeout_seconds = 30;

  // InvalidConfig "runtime socket, node ID or deadline".
  std::expected<void, DockerError> validate() const;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// What daemon start-up says when the documents it filled from the
// environment are refused: the variable and the value at fault, e.g.
// "CALDERIX_DOCKER_EXECUTABLE=docker: not an absolute path" (a value that
// start-up fills itself is named by its field). The builder's checks come
// first, in the order validate() runs them; empty when both documents are
// valid. validate() keeps its fixed message, which names no value.
std::string startup_refusal(const BuilderConfig& builder, const RuntimeConfig& runtime);

namespace build {

// The builder configuration's digest, which freezes a builder state
// directory to one configuration: the SHA-256 (64 lowercase hex digits) of
// the document's compact JSON text, written from the typed document (so the
// key order of a stored value does not matter). InvalidOutput "request
// digest" when a path is not UTF-8.
std::expected<std::string, DockerError> hash(const BuilderConfig& config);

}  // namespace build

void write_json(platform::json::Writer& w, const BuilderConfig& c);
platform::json::Status read(const platform::json::Value& v, BuilderConfig& out);
void write_json(platform::json::Writer& w, const RuntimeConfig& c);
platform::json::Status read(const platform::json::Value& v, RuntimeConfig& out);

}  // namespace calderix::docker

#include "docker/config.hpp"

#include "platform/crypto.hpp"

namespace calderix::docker {

namespace json = platform::json;

namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::expected<void, DockerError> BuilderConfig::validate() const {
  bool ok = !node_id.is_nil() && absolute(socket) && absolute(state_dir) && absolute(docker_executable) &&
            absolute(buildx_plugin_dir) && memory_mb >= 256 && memory_mb <= 16384 && cpu_millis >= 100 &&
            cpu_millis <= 16000 && timeout_seconds >= 30 && timeout_seconds <= 1800 &&
            context_limit_bytes >= 1024 && context_limit_bytes <= 536870912;
  if (!ok) return std::unexpected(DockerError::invalid_config("IDs, absolute paths or bounded builder limits"));
  return {};
}

std::string BuilderConfig::node() const { return "calderix-" + node_id.to_simple() + "0"; }
std::string BuilderConfig::worker() const { return "buildx_buildkit_" + node(); }
std::string BuilderConfig::cache() const { return worker() + "_state"; }

std::expected<void, DockerError> RuntimeConfig::validate() const {
  if (!absolute(socket) || node_id.is_nil() || request_timeout_seconds < 5 || request_timeout_seconds > 120) {
    return std::unexpected(DockerError::invalid_config("runtime socket, node ID or deadline"));
  }
  return {};
}

std::expected<std::string, DockerError> build::hash(const BuilderConfig& config) {
  std::string text;
  json::Writer w(text);
  write_json(w, config);
  if (!w.ok()) return std::unexpected(DockerError::invalid_output("request digest"));
  return platform::crypto::sha256_hex(text);
}

void write_json(json::Writer& w, const BuilderConfig& c) {
  w.begin_object();
  json::write_member(w, "socket", c.socket);
  json::write_member(w, "state_dir", c.state_dir);
  json::write_member(w, "node_id", c.node_id);
  json::write_member(w, "docker_executable", c.docker_executable);
  json::write_member(w, "buildx_plugin_dir", c.buildx_plugin_dir);
  json::write_member(w, "memory_mb", c.memory_mb);
  json::write_member(w, "cpu_millis", c.cpu_millis);
  json::write_member(w, "timeout_seconds", c.timeout_seconds);
  json::write_member(w, "context_limit_bytes", c.context_limit_bytes);
  w.end_object();
}

json::Status read(const json::Value& v, BuilderConfig& out) {
  BuilderConfig c;
  auto st = json::read_object_or_array(
      v, "BuilderConfig", json::Unknown::Refuse,
      {json::required("socket", c.socket), json::required("state_dir", c.state_dir),
       json::required("node_id", c.node_id), json::required("docker_executable", c.docker_executable),
       json::required("buildx_plugin_dir", c.buildx_plugin_dir), json::required("memory_mb", c.memory_mb),
       json::required("cpu_millis", c.cpu_millis), json::required("timeout_seconds", c.timeout_seconds),
       json::required("context_limit_bytes", c.context_limit_bytes)});
  if (st) out = std::move(c);
  return st;
}

void write_json(json::Writer& w, const RuntimeConfig& c) {
  w.begin_object();
  json::write_member(w, "socket", c.socket);
  json::write_member(w, "node_id", c.node_id);
  json::write_member(w, "request_timeout_seconds", c.request_timeout_seconds);
  w.end_object();
}

json::Status read(const json::Value& v, RuntimeConfig& out) {
  RuntimeConfig c;
  auto st = json::read_object_or_array(v, "RuntimeConfig", json::Unknown::Refuse,
                                       {json::required("socket", c.socket), json::required("node_id", c.node_id),
                                        json::required("request_timeout_seconds", c.request_timeout_seconds)});
  if (st) out = std::move(c);
  return st;
}

}  // namespace calderix::docker

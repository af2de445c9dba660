/*
 * Checks, names, digests and converts to and from JSON the builder and runtime configurations. One
 * list of checks per configuration yields the first broken rule as a Fault; validate() reduces it
 * to a fixed error, while startup_refusal() prints its details, so the two agree on what is valid.
 * The digest is taken over the text that write_json produces, which ties the serialised form to
 * the identity of a configuration. Reading checks only the shape of a document, so a caller must
 * still run validate() on the result.
 */
#include "docker/config.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/crypto.hpp"

namespace calderix::docker {

namespace json = platform::json;

namespace {

// Tests the leading slash only, not whether the path exists or contains "..". The empty check must
// come first because front() on an empty string is undefined.
bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The first value of a document that breaks its rule: the environment
// variable it comes from (else its field), the value and the rule.
struct Fault {
  // A view that owns nothing: the checks below pass string literals, which outlive every Fault.
  std::string_view name;
  std::string value;
  std::string rule;
};

std::optional<Fault> path_fault(std::string_view name, const std::string& path) {
  if (absolute(path)) return std::nullopt;
  return Fault{name, path, "not an absolute path"};
}

// Both ends are allowed: for memory_mb, 256 and 16384 pass, while 128 gives "not between 256 and
// 16384".
std::optional<Fault> bound_fault(std::string_view name, std::uint64_t value, std::uint64_t least, std::uint64_t most) {
  if (value >= least && value <= most) return std::nullopt;
  return Fault{name, std::to_string(value), "not between " + std::to_string(least) + " and " + std::to_string(most)};
}

std::optional<Fault> node_fault(const platform::Uuid& node_id) {
  if (!node_id.is_nil()) return std::nullopt;
  return Fault{"node_id", node_id.to_string(), "the nil UUID"};
}

// All checks are evaluated when the list is built; the loop then picks the first failure, so list
// order decides which fault is reported when several values are wrong.
std::optional<Fault> builder_fault(const BuilderConfig& c) {
  for (auto fault :
       {node_fault(c.node_id), path_fault("CALDERIX_DOCKER_SOCKET", c.socket), path_fault("state_dir", c.state_dir),
        path_fault("CALDERIX_DOCKER_EXECUTABLE", c.docker_executable),
        path_fault("CALDERIX_BUILDX_PLUGIN_DIR", c.buildx_plugin_dir),
        bound_fault("memory_mb", c.memory_mb, 256, 16384), bound_fault("cpu_millis", c.cpu_millis, 100, 16000),
        bound_fault("timeout_seconds", c.timeout_seconds, 30, 1800),
        bound_fault("context_limit_bytes", c.context_limit_bytes, 1024, 536870912)}) {
    if (fault) return fault;
  }
  return std::nullopt;
}

std::optional<Fault> runtime_fault(const RuntimeConfig& c) {
  for (auto fault : {path_fault("CALDERIX_DOCKER_SOCKET", c.socket), node_fault(c.node_id),
                     bound_fault("request_timeout_seconds", c.request_timeout_seconds, 5, 120)}) {
    if (fault) return fault;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, DockerError> BuilderConfig::validate() const {
  if (builder_fault(*this)) {
    return std::unexpected(DockerError::invalid_config("IDs, absolute paths or bounded builder limits"));
  }
  return {};
}

// The runtime document is examined only once the builder's has passed, so a bad socket in both is
// reported once, from the builder's.
std::string startup_refusal(const BuilderConfig& builder, const RuntimeConfig& runtime) {
  auto fault = builder_fault(builder);
  if (!fault) fault = runtime_fault(runtime);
  if (!fault) return {};
  return std::string(fault->name) + "=" + fault->value + ": " + fault->rule;
}

// buildx names a builder's first node by adding "0" to the builder name, and names the container
// and its state volume after that node. These three strings have to follow that scheme to match
// what buildx creates.
std::string BuilderConfig::node() const { return "calderix-" + node_id.to_simple() + "0"; }
std::string BuilderConfig::worker() const { return "buildx_buildkit_" + node(); }
std::string BuilderConfig::cache() const { return worker() + "_state"; }

std::expected<void, DockerError> RuntimeConfig::validate() const {
  if (runtime_fault(*this)) return std::unexpected(DockerError::invalid_config("runtime socket, node ID or deadline"));
  return {};
}

std::expected<std::string, DockerError> build::hash(const BuilderConfig& config) {
  std::string text;
  json::Writer w(text);
  write_json(w, config);
  // Checked before hashing, so output from a failed writer never becomes a digest.
  if (!w.ok()) return std::unexpected(DockerError::invalid_output("request digest"));
  return platform::crypto::sha256_hex(text);
}

// Member names and their order feed build::hash: adding, renaming or moving one changes the digest
// of an otherwise unchanged configuration.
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

// Fills a local copy first, so `out` keeps its old value when reading fails. Every field is
// required, so the struct's defaults do not stand in for a missing one.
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

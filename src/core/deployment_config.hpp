// The two documents that describe a Deployment: what runs (DeploymentConfig)
// and what is built (BuildSpec). Both are fixed when a Deployment is accepted;
// their compact JSON text is stored and hashed, so the writers below must
// produce the same bytes every time.
//
// The validators are pure checks that stop at the first fault and answer a
// fixed label naming it; callers wrap the label into their own error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/artifact.hpp"
#include "core/ids.hpp"
#include "platform/json.hpp"
#include "core/source.hpp"

namespace calderix::core {

// CPU and memory limits; managed Services use the same record.
struct DeploymentResources {
  std::uint32_t cpu_millis = 0;  // thousandths of one CPU
  std::uint64_t memory_mb = 0;   // units of 2^20 bytes

  static constexpr std::uint32_t min_cpu_millis = 1;
  static constexpr std::uint32_t max_cpu_millis = 128000;
  static constexpr std::uint64_t min_memory_mb = 16;
  static constexpr std::uint64_t max_memory_mb = 1048576;

  // A container's CPU quota is cpu_millis * 100 µs per 100 ms period, and an
  // engine refuses a quota below 1000 µs: fewer than 10 millis could never
  // run. New requests are held to this; stored rows keep the wider bound so
  // that what an older daemon accepted still reads back.
  static constexpr std::uint32_t least_runnable_cpu_millis = 10;

  // "CPU/memory limits" unless both lie within their bounds.
  std::expected<void, std::string_view> validate() const;
  // `validate`, and a CPU share a container can be created with: the check
  // of a new request.
  std::expected<void, std::string_view> validate_new() const;

  friend bool operator==(const DeploymentResources&, const DeploymentResources&) = default;
};

struct DeploymentVolume {
  VolumeId id;
  std::string mount_path;  // absolute path inside the container
  bool read_only = false;

  // "managed volume mount" for a nil volume or a mount path that is not a
  // plain absolute path.
  std::expected<void, std::string_view> validate() const;

  friend bool operator==(const DeploymentVolume&, const DeploymentVolume&) = default;
};

struct DeploymentServiceBinding {
  ServiceId service_id;
  std::string environment_variable;

  friend bool operator==(const DeploymentServiceBinding&, const DeploymentServiceBinding&) = default;
};

struct DeploymentConfig {
  std::string name;
  DeploymentResources resources;
  std::vector<DeploymentVolume> volumes;
  std::vector<DeploymentServiceBinding> services;

  static constexpr std::size_t max_volumes = 16;
  static constexpr std::size_t max_services = 16;

  // Checks, in order: name, limits, volume count, service count, every
  // service binding, then every volume. Answers the label of the first fault.
  std::expected<void, std::string_view> validate() const;

  friend bool operator==(const DeploymentConfig&, const DeploymentConfig&) = default;
};

struct BuildRecipe {
  std::string context;     // build context directory; "." is the repository root
  std::string dockerfile;  // path of the Dockerfile

  // "repository-relative build paths" unless both paths lie inside the
  // repository.
  std::expected<void, std::string_view> validate() const;

  friend bool operator==(const BuildRecipe&, const BuildRecipe&) = default;
};

struct BuildSpec {
  GitSource source;
  GitRevision revision;  // the commit captured when the Deployment was accepted
  BuildRecipe recipe;

  // "Git source", "captured revision conflicts with requested commit" or
  // the recipe's label.
  std::expected<void, std::string_view> validate() const;

  friend bool operator==(const BuildSpec&, const BuildSpec&) = default;
};

// A path inside a repository: 1 to 1024 bytes, not starting with a slash,
// without backslash, colon or control character, and made of components that
// are neither empty nor "." nor "..".
bool is_repository_relative(std::string_view path);

// A container environment variable name: 1 to 128 bytes of A-Z, 0-9 and "_",
// not starting with a digit.
bool is_environment_variable_name(std::string_view name);

void write_json(platform::json::Writer& w, const DeploymentResources& r);
platform::json::Status read(const platform::json::Value& v, DeploymentResources& out);
void write_json(platform::json::Writer& w, const DeploymentVolume& v);
platform::json::Status read(const platform::json::Value& v, DeploymentVolume& out);
void write_json(platform::json::Writer& w, const DeploymentServiceBinding& b);
platform::json::Status read(const platform::json::Value& v, DeploymentServiceBinding& out);
void write_json(platform::json::Writer& w, const DeploymentConfig& c);
platform::json::Status read(const platform::json::Value& v, DeploymentConfig& out);
void write_json(platform::json::Writer& w, const BuildRecipe& r);
platform::json::Status read(const platform::json::Value& v, BuildRecipe& out);
void write_json(platform::json::Writer& w, const BuildSpec& s);
// A BuildSpec has no empty value (its revision has none): json::read_value
// builds one whole.
platform::json::Result<BuildSpec> read_new(const platform::json::Value& v, std::type_identity<BuildSpec>);
platform::json::Status read(const platform::json::Value& v, BuildSpec& out);

}  // namespace calderix::core

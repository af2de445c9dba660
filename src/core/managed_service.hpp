// Managed Services: the vocabulary of their kinds and states, and the
// configuration document fixed when a Service is accepted. Its compact JSON
// text is stored, so the writer must produce the same bytes every time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/deployment_config.hpp"
#include "core/ids.hpp"
#include "platform/json.hpp"

namespace calderix::core {

enum class ManagedServiceKind : std::uint8_t { Postgres, Redis };

// The only major version the node runs of a kind.
constexpr std::uint16_t required_major_version(ManagedServiceKind kind) {
  return kind == ManagedServiceKind::Postgres ? 18 : 8;
}

// The least memory limit, in MiB, a server of the kind is given.
constexpr std::uint64_t least_memory_mb(ManagedServiceKind kind) {
  return kind == ManagedServiceKind::Postgres ? 128 : 64;
}

enum class ManagedServiceDesiredState : std::uint8_t { Running, Stopped, Deleted };

// The observed state. A Service's failure kind is kept beside it and is
// present exactly when the state is Failed.
enum class ManagedServiceState : std::uint8_t {
  Pending,
  Starting,
  Ready,
  Stopping,
  Stopped,
  Deleting,
  Failed,
  Deleted,
};

// The position of a kind is the code that runtime errors carry for it.
enum class ManagedServiceFailureKind : std::uint8_t {
  BackendUnavailable,
  Timeout,
  OwnershipConflict,
  InvalidConfiguration,
  HealthCheckFailed,
};

struct ManagedServiceConfig {
  std::string name;
  ManagedServiceKind kind = ManagedServiceKind::Postgres;
  std::uint16_t major_version = 0;
  DeploymentResources resources;
  VolumeId data_volume;

  // Checks, in order: name and data volume ("managed service identity"),
  // general limits ("CPU/memory limits"), the kind's least memory ("managed
  // service memory limit"), the kind's major version ("managed service major
  // version"). Answers the label of the first fault.
  std::expected<void, std::string_view> validate() const;

  friend bool operator==(const ManagedServiceConfig&, const ManagedServiceConfig&) = default;
};

void write_json(platform::json::Writer& w, const ManagedServiceConfig& c);
platform::json::Status read(const platform::json::Value& v, ManagedServiceConfig& out);

}  // namespace calderix::core

template <>
struct calderix::platform::json::EnumNames<calderix::core::ManagedServiceKind> {
  static constexpr std::array<std::string_view, 2> names{"postgres", "redis"};
};

template <>
struct calderix::platform::json::EnumNames<calderix::core::ManagedServiceDesiredState> {
  static constexpr std::array<std::string_view, 3> names{"Running", "Stopped", "Deleted"};
};

template <>
struct calderix::platform::json::EnumNames<calderix::core::ManagedServiceState> {
  static constexpr std::array<std::string_view, 8> names{
      "Pending", "Starting", "Ready", "Stopping", "Stopped", "Deleting", "Failed", "Deleted"};
};

template <>
struct calderix::platform::json::EnumNames<calderix::core::ManagedServiceFailureKind> {
  static constexpr std::array<std::string_view, 5> names{
      "BackendUnavailable", "Timeout", "OwnershipConflict", "InvalidConfiguration",
      "HealthCheckFailed"};
};

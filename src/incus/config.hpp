// IncusConfig: how the daemon reaches Incus and where Workspace instances are
// placed (socket, project, storage pool, network), what they are made from
// (image, image server, cloud-init document), the client's two deadlines
// and an optional host CPU pool for pinning guest vCPUs. A plain value:
// construction and JSON reading never validate; `validate` does.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "incus/error.hpp"

namespace calderix::incus {

// The public simplestreams server of the Ubuntu cloud images; the node
// bootstrap pulls the pinned image from the same server.
inline constexpr std::string_view default_image_server = "https://images.linuxcontainers.org";
inline constexpr std::string_view default_image_alias = "ubuntu/24.04/cloud";
inline constexpr std::string_view default_cloud_init = "#cloud-config\n";
inline constexpr std::chrono::seconds default_request_timeout{30};
inline constexpr std::chrono::seconds default_operation_timeout{600};

struct IncusConfig {
  std::filesystem::path socket_path;
  std::string project;
  std::string storage_pool;
  std::string network;
  std::string image_alias;
  std::string image_server;
  std::string cloud_init;
  std::chrono::nanoseconds request_timeout{};
  std::chrono::nanoseconds operation_timeout{};
  std::optional<std::vector<std::uint32_t>> host_cpu_pool;

  // The four placement settings and every other setting at its default; no
  // host CPU pool. Cannot fail.
  static IncusConfig make(std::filesystem::path socket_path, std::string project, std::string storage_pool,
                          std::string network);

  // Configuration error with its fixed message at the first broken rule.
  std::expected<void, IncusError> validate() const;

  // The pool, in the given order: never empty, never a number twice.
  static std::expected<IncusConfig, IncusError> with_host_cpu_pool(IncusConfig config,
                                                                   std::vector<std::uint32_t> cpus);
  // The pool from the text of --incus-cpu-pool: CPU numbers and ranges "A-B"
  // separated by ",", e.g. "0-3,8".
  static std::expected<IncusConfig, IncusError> with_host_cpu_pool_spec(IncusConfig config, std::string_view spec);

  friend bool operator==(const IncusConfig&, const IncusConfig&) = default;
};

// The JSON form kept in every Workspace's binding. A socket path that is not
// valid UTF-8 leaves the writer not ok (json::try_to_json gives none).
void write_json(platform::json::Writer& w, const IncusConfig& config);
platform::json::Status read(const platform::json::Value& v, IncusConfig& out);

// The CPU list of a --incus-cpu-pool text, before the duplicate check; none
// when the text breaks the grammar.
std::optional<std::vector<std::uint32_t>> parse_cpu_pool_spec(std::string_view spec);

// An absolute https URL with a host and without user name, password, query
// or fragment, by the URL Standard's parsing rules: the image server rule,
// which a guest's Git source follows as well.
bool is_plain_https_url(std::string_view url);

}  // namespace calderix::incus

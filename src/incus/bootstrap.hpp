// The node bootstrap: the one-time preparation of the Incus resources a node
// owns (its storage pool, bridge network and project, and the pinned
// virtual-machine image) from its bootstrap record. It creates what is
// missing and verifies what exists; it never changes or deletes anything, so
// a run after an interruption finishes the work or reports a conflict, and a
// run on a prepared node verifies everything again and sends no creation.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "incus/bootstrap_record.hpp"
#include "incus/client.hpp"

namespace calderix::incus::bootstrap {

// The labels a BootstrapError carries: the phase of a failed request, or the
// kind of a resource that is not as the node requires.
inline constexpr std::string_view host_inspection = "host inspection";
inline constexpr std::string_view pool = "pool";
inline constexpr std::string_view network = "network";
inline constexpr std::string_view project = "project";
inline constexpr std::string_view image_alias = "image alias";
inline constexpr std::string_view image_pull = "image pull";
inline constexpr std::string_view image_alias_inspection = "image alias inspection";
inline constexpr std::string_view image_inspection = "image inspection";
inline constexpr std::string_view image = "image";

// The configuration key that marks a resource as the node's.
inline constexpr std::string_view ownership_key = "user.calderix.node-id";
inline constexpr std::string_view alias_prefix = "calderix-node-";
// Where Incus puts a directory pool created without a source.
inline constexpr std::string_view default_pool_root = "/var/lib/incus/storage-pools/";

// The time limits of the bootstrap's client. Only tests shorten them.
struct ClientLimits {
  std::chrono::nanoseconds request_timeout = default_request_timeout;
  std::chrono::nanoseconds operation_timeout = bootstrap_operation_timeout;
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(250);
};

// The client the bootstrap talks through: the record's socket, the project
// "default", 30 s a request and 900 s for each operation wait. Invalid for a
// record that fails validation; Incus when the client cannot be built.
std::expected<IncusClient, BootstrapError> client(const NodeBootstrap& record, const ClientLimits& limits = {});

// "calderix-node-" and the node identifier: the alias of the pulled image.
std::string alias_name(const NodeBootstrap& record);

// The creation bodies of the three owned resources.
platform::json::Value pool_body(const NodeBootstrap& record);
platform::json::Value network_body(const NodeBootstrap& record);
platform::json::Value project_body(const NodeBootstrap& record);
// The pull of the image with its alias, from the public image server.
platform::json::Value pull_body(const NodeBootstrap& record);

// The description (metadata) of the resource at `path`, or none when Incus
// answers 404; any other failure is Request with `label`.
platform::Task<std::expected<std::optional<platform::json::Value>, BootstrapError>> lookup(IncusClient client,
                                                                                   std::string path,
                                                                                   std::string_view label);

// Success when the existing resource is the node's and as the node requires;
// Conflict with `kind` otherwise (any mismatch, missing member or member of
// the wrong type). `kind` is one of pool, network, project.
std::expected<void, BootstrapError> verify_resource(const NodeBootstrap& record, std::string_view kind,
                                                    std::string_view name, const platform::json::Value& description);

// An "ipv4.address" as Incus settles it: a dotted-quad address, "/", and a
// prefix length of at most 32 (one leading "+" allowed).
bool is_ipv4_subnet(std::string_view text);

// Prepares the node and returns the fingerprint of its image. Each request
// is awaited before the next is sent; abandoning the task leaves whatever
// Incus already made, which the next run verifies and keeps.
platform::Task<std::expected<std::string, BootstrapError>> prepare_with(NodeBootstrap record, IncusClient client);

}  // namespace calderix::incus::bootstrap

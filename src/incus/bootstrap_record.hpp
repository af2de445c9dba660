// The node bootstrap record: the node's identity and the Incus socket, pinned
// image and storage directory it was prepared with. Every owned Incus
// resource is named from it, and the Incus configuration of the bootstrap
// client and of every Workspace is derived from it. It lives inside the node
// settings file; a record read back is validated again at every use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "incus/config.hpp"
#include "incus/error.hpp"

namespace calderix::incus {

// The error of the record and of the bootstrap that prepares the node.
class BootstrapError {
 public:
  enum class Kind : std::uint8_t {
    Invalid,        // the record, a fingerprint or the storage directory is unusable
    Prerequisites,  // the Incus host is unfit for the node
    Conflict,       // an existing resource is not the node's or not as required
    Request,        // an Incus request of a labelled bootstrap phase failed
    Incus,          // an Incus failure outside any phase
  };

  static BootstrapError invalid() { return BootstrapError(Kind::Invalid); }
  static BootstrapError prerequisites() { return BootstrapError(Kind::Prerequisites); }
  // `resource` names a static text.
  static BootstrapError conflict(std::string_view resource) { return BootstrapError(Kind::Conflict, resource); }
  // `phase` names a static text.
  static BootstrapError request(std::string_view phase, IncusError error) {
    return BootstrapError(Kind::Request, phase, std::move(error));
  }
  static BootstrapError incus(IncusError error) { return BootstrapError(Kind::Incus, {}, std::move(error)); }

  Kind kind() const { return kind_; }
  // The resource kind of Conflict, the phase of Request; empty otherwise.
  std::string_view label() const { return label_; }
  // The Incus failure of Request and Incus.
  const std::optional<IncusError>& incus_error() const { return error_; }
  // The HTTP status when the Incus failure is an error answer of Incus.
  std::optional<std::uint16_t> status() const;

 private:
  explicit BootstrapError(Kind kind, std::string_view label = {}, std::optional<IncusError> error = std::nullopt)
      : kind_(kind), label_(label), error_(std::move(error)) {}

  Kind kind_;
  std::string_view label_;
  std::optional<IncusError> error_;
};

// Exactly 64 characters of 0-9 and a-f: a pinned or resolved image.
bool is_fingerprint(std::string_view text);

// What keeps an absolute path from being a storage directory, as the rule it
// breaks: a ".." piece, or the first level from the root down that is not a
// directory of its own (looked at without following a symbolic link), with
// what is there instead. None when every level is one; "." pieces and
// repeated separators do not count. Blocking: it looks at every level.
std::optional<std::string> storage_directory_fault(const std::string& path);

struct NodeBootstrap {
  platform::Uuid id;
  std::filesystem::path socket;
  std::optional<std::string> image;
  std::optional<std::filesystem::path> storage_path;

  // A validated record without a storage directory.
  static std::expected<NodeBootstrap, BootstrapError> make(platform::Uuid id, std::filesystem::path socket,
                                                           std::optional<std::string> image);
  // The record with this storage directory, validated again.
  static std::expected<NodeBootstrap, BootstrapError> with_storage_path(NodeBootstrap record,
                                                                        std::filesystem::path path);

  // Invalid unless: the identifier is not nil; the socket is absolute; the
  // image, if any, is a fingerprint; the storage directory, if any, is
  // absolute UTF-8 without ".." and every level of it is a real directory
  // (looked at without following symbolic links).
  std::expected<void, BootstrapError> validate() const;

  // "calderix-" and the first 12 hex digits of the identifier: the storage
  // pool and the project.
  std::string name() const;
  // "cx" and the same 12 hex digits: the bridge network.
  std::string network() const;

  // The configuration of the bootstrap's client: the project "default", the
  // node's pool and network, operations waited for up to 900 s.
  std::expected<IncusConfig, BootstrapError> client_config() const;

  // The configuration Workspaces are created with: the node's own project,
  // pool and network, and the resolved image fingerprint.
  std::expected<IncusConfig, BootstrapError> runtime_config(std::string_view fingerprint) const;

  friend bool operator==(const NodeBootstrap&, const NodeBootstrap&) = default;
};

inline constexpr std::chrono::seconds bootstrap_operation_timeout{900};

// All four members, absent values as null; paths that are not UTF-8 leave
// the writer not ok. Reading takes an object (or an array of the four) and
// does not validate.
void write_json(platform::json::Writer& w, const NodeBootstrap& record);
platform::json::Status read(const platform::json::Value& v, NodeBootstrap& out);

}  // namespace calderix::incus

// The managed developer environment of a Workspace virtual machine: the
// account "calderix" with the Workspace's SSH keys and the node's probe key,
// the development packages, the SSH server settings and the guest identity
// record, rendered as the instance's cloud-init document.
//
// Everything here is a pure function of its inputs and byte-deterministic:
// the cloud-init document is part of the instance plan whose digest is
// recorded on the instance, so a document that changed between attempts
// would make the Workspace's own instance look like a foreign request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "core/source.hpp"
#include "core/workspace.hpp"
#include "incus/client.hpp"

namespace calderix::incus {

inline constexpr std::size_t max_cloud_init_size = 65536;

class DevelopmentProfile {
 public:
  // 1 to 16 user keys (order kept) and the probe key, each a single plain
  // Ed25519 key; they are kept in their canonical form. The probe identity
  // (the probe private key file) must be an absolute path.
  static IncusResult<DevelopmentProfile> make(std::vector<std::string> user_keys, std::string probe_public_key,
                                              std::filesystem::path probe_identity);

  const std::vector<std::string>& user_keys() const { return user_keys_; }
  const std::string& probe_public_key() const { return probe_public_key_; }
  const std::filesystem::path& probe_identity() const { return probe_identity_; }

  // "#cloud-config", a line feed, the compact JSON of the document with its
  // keys in byte order, a line feed; at most 65536 bytes.
  IncusResult<std::string> cloud_init(const core::Workspace& workspace) const;

  friend bool operator==(const DevelopmentProfile&, const DevelopmentProfile&) = default;

 private:
  DevelopmentProfile() = default;

  std::vector<std::string> user_keys_;
  std::string probe_public_key_;
  std::filesystem::path probe_identity_;
};

// The guest identity record: containers, project_id, source_required,
// version 1, workspace_id.
platform::json::Value base(const core::Workspace& workspace);

// What the guest is to check out: null without a source, otherwise
// {"reference": [kind, value], "url": the repository URL as stored}. Only
// sources a guest can fetch without credentials pass.
IncusResult<platform::json::Value> source_plan(const std::optional<core::GitSource>& source);
IncusResult<platform::json::Value> source_plan(const std::optional<core::ProjectSource>& source);

// Where the guest's git fetches a source plan's repository from: its "url"
// as the checks read it (core::git_location), never the stored text, which
// git may read as another host; empty without a source. The plan itself
// keeps the stored text: the guest's records and the checkout's marker are
// compared with it.
std::string fetch_location(const platform::json::Value& source_plan);

// Compact JSON with the members of every object in ascending byte order of
// their keys; none when a string in it is not valid UTF-8.
std::optional<std::string> sorted_json(const platform::json::Value& value);

}  // namespace calderix::incus

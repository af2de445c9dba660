/*
 * Turns a set of SSH keys and a Workspace into the cloud-init text that sets up the guest, and
 * turns a project's Git source into the small JSON plan the guest checks out from. A profile comes
 * only from a factory that checks and canonicalises the keys, so rendering can compare keys as
 * plain text. Rendering builds one JSON tree, with the identity record embedded in it as a string,
 * and passes both through the same key-sorting writer. The source helpers are separate from the
 * profile and refuse a source before any guest sees it.
 */
#include "incus/profile.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/ssh.hpp"
#include "platform/text.hpp"
#include "incus/config.hpp"
#include "incus/members.hpp"

namespace calderix::incus {

namespace json = platform::json;

namespace {

// One message stands for three refusals: no user keys, more than 16 of them, or a probe identity
// path that is not absolute.
constexpr std::string_view keys_required = "user keys and an absolute probe identity path are required";
constexpr std::string_view single_ed25519 = "expected a single plain Ed25519 SSH public key";

// The size is part of the type: with fewer names than 19 the rest would be empty strings and end
// up as empty package names. The order matters too, since arrays are written as they stand and
// only object keys are sorted.
constexpr std::array<std::string_view, 19> base_packages{
    "openssh-server", "openssh-client", "git",     "bash",       "ca-certificates", "curl",     "build-essential",
    "pkg-config",     "libssl-dev",     "python3", "nodejs",     "npm",             "tmux",     "libc6",
    "libstdc++6",     "tar",            "gzip",    "xz-utils",   "unzip"};

// The SSH server drop-in: keys only, no root, only the developer account.
constexpr std::string_view sshd_drop_in =
    "PasswordAuthentication no\n"
    "KbdInteractiveAuthentication no\n"
    "PermitRootLogin no\n"
    "PubkeyAuthentication yes\n"
    "AllowUsers calderix\n"
    "AllowTcpForwarding yes\n";

// Takes any sized list of string-like items, such as the string_view array above or a vector of
// keys, and copies each item into a JSON string.
json::Value strings(const auto& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(std::string(s));
  return out;
}

// Sorts pointers to the members rather than the members, so the value is neither copied nor
// changed. Nested objects are sorted at every depth, while arrays keep their order because it
// carries meaning.
void write_sorted(json::Writer& w, const json::Value& v) {
  const json::Object* object = v.if_object();
  if (object) {
    std::vector<const json::Member*> members;
    members.reserve(object->size());
    for (const auto& m : *object) members.push_back(&m);
    // std::string's ordering compares bytes as unsigned values.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    w.begin_object();
    for (const auto* m : members) {
      w.key(m->key);
      write_sorted(w, m->value);
    }
    w.end_object();
    return;
  }
  if (const json::Array* array = v.if_array()) {
    w.begin_array();
    for (const auto& item : *array) write_sorted(w, item);
    w.end_array();
    return;
  }
  w.value(v);
}

}  // namespace

// The writer gathers errors while the tree is walked, so they are checked once at the end and a
// half-written text is dropped.
std::optional<std::string> sorted_json(const json::Value& value) {
  std::string out;
  json::Writer w(out);
  write_sorted(w, value);
  if (!w.ok()) return std::nullopt;
  return out;
}

IncusResult<DevelopmentProfile> DevelopmentProfile::make(std::vector<std::string> user_keys,
                                                         std::string probe_public_key,
                                                         std::filesystem::path probe_identity) {
  // 16 keys pass and 17 are refused. The path is only tested for being absolute; the file is not
  // opened here.
  if (user_keys.empty() || user_keys.size() > 16 || !probe_identity.is_absolute()) {
    return std::unexpected(IncusError::configuration(keys_required));
  }
  DevelopmentProfile profile;
  profile.user_keys_.reserve(user_keys.size());
  for (const auto& key : user_keys) {
    // Canonical forms make two spellings of one key equal, which the search for the probe key in
    // cloud_init depends on.
    auto canonical = core::canonical_ssh_public_key(key);
    if (!canonical) return std::unexpected(IncusError::configuration(single_ed25519));
    profile.user_keys_.push_back(std::move(*canonical));
  }
  auto probe = core::canonical_ssh_public_key(probe_public_key);
  if (!probe) return std::unexpected(IncusError::configuration(single_ed25519));
  profile.probe_public_key_ = std::move(*probe);
  profile.probe_identity_ = std::move(probe_identity);
  return profile;
}

json::Value base(const core::Workspace& workspace) {
  return json::Object{
      {"containers", workspace.containers_enabled()},
      {"project_id", workspace.project_id().to_string()},
      {"source_required", workspace.source_required()},
      {"version", 1},
      {"workspace_id", workspace.id().to_string()},
  };
}

IncusResult<std::string> DevelopmentProfile::cloud_init(const core::Workspace& workspace) const {
  const bool containers = workspace.containers_enabled();

  // Works on a copy, so the profile stays as it is. The probe key is added only if no user key
  // equals it: 16 other user keys give 17 entries, or 16 if one is the probe key.
  std::vector<std::string> authorized = user_keys_;
  if (std::find(authorized.begin(), authorized.end(), probe_public_key_) == authorized.end()) {
    authorized.push_back(probe_public_key_);
  }

  json::Value packages = strings(base_packages);
  if (containers) std::get<json::Array>(packages.data).emplace_back("docker.io");

  json::Object user{
      {"name", "calderix"},
      {"shell", "/bin/bash"},
      {"lock_passwd", true},
      {"sudo", nullptr},
      {"ssh_authorized_keys", strings(authorized)},
  };
  if (containers) user.push_back({"groups", strings(std::array{"docker"})});

  // Every text in base() is ASCII, so its compact form always exists.
  const std::string identity = sorted_json(base(workspace)).value_or(std::string());
  json::Array files{
      json::Object{{"path", "/etc/ssh/sshd_config.d/00-calderix.conf"},
                   {"owner", "root:root"},
                   {"permissions", "0644"},
                   {"content", std::string(sshd_drop_in)}},
      json::Object{{"path", "/var/lib/calderix/base.json"},
                   {"owner", "root:root"},
                   {"permissions", "0644"},
                   {"content", identity}},
  };

  json::Object document{
      {"hostname", "calderix-" + workspace.id().to_string()},
      {"manage_etc_hosts", true},
      {"package_update", true},
      {"package_upgrade", false},
      {"packages", std::move(packages)},
      {"disable_root", true},
      {"ssh_pwauth", false},
      {"ssh_deletekeys", true},
      {"ssh_genkeytypes", strings(std::array{"ed25519"})},
      {"users", json::Array{json::Value(std::move(user))}},
      {"write_files", std::move(files)},
  };
  // The group is declared at the top level as well as in the user's entry, because cloud-init
  // creates users before it installs packages and docker.io would bring the group too late.
  if (containers) document.push_back({"groups", strings(std::array{"docker"})});

  // The keys are canonical Base64 texts, so the document is always valid
  // UTF-8.
  auto body = sorted_json(json::Value(std::move(document)));
  if (!body) return std::unexpected(IncusError::invalid_response());
  std::string text = "#cloud-config\n" + *body + "\n";
  // The limit counts the header line and the last line feed as well: 65536 bytes pass, 65537 do
  // not.
  if (text.size() > max_cloud_init_size) return std::unexpected(IncusError::size_limit());
  return text;
}

IncusResult<json::Value> source_plan(const std::optional<core::GitSource>& source) {
  if (!source) return json::Value(nullptr);
  if (auto valid = source->validate(); !valid) {
    return std::unexpected(IncusError::invalid_workspace(std::move(valid.error())));
  }
  const std::string& url = source->repository_url;
  if (url.size() > 4096 || !is_plain_https_url(url)) {
    return std::unexpected(IncusError::configuration("guest source requires credential-free HTTPS"));
  }
  using Kind = core::GitReference::Kind;
  const core::GitReference& reference = source->reference;
  // The default branch has no name of its own, so its reference becomes ["default", ""], while a
  // branch main becomes ["branch", "main"].
  std::string_view kind = "default";
  std::string value;
  if (reference.kind != Kind::DefaultBranch) {
    kind = reference.kind == Kind::Branch ? "branch" : reference.kind == Kind::Tag ? "tag" : "commit";
    value = reference.value;
    // The length 3 is needed: built from the literal alone, the view would end at the leading NUL
    // and the search would look for nothing.
    if (value.empty() || value.size() > 1024 || value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return std::unexpected(IncusError::configuration("invalid guest Git reference"));
    }
    // 40 digits are a full SHA-1 object ID and 64 a full SHA-256 one, so a shortened ID such as
    // abc1234 is refused.
    if (reference.kind == Kind::Commit &&
        ((value.size() != 40 && value.size() != 64) || !std::all_of(value.begin(), value.end(), platform::text::is_hex_digit))) {
      return std::unexpected(IncusError::configuration("guest commit must be a full hexadecimal object ID"));
    }
  }
  return json::Value(json::Object{
      {"reference", json::Array{json::Value(std::string(kind)), json::Value(std::move(value))}},
      {"url", url},
  });
}

// Only the Git part of a project source reaches the guest; both overloads share the checks above.
IncusResult<json::Value> source_plan(const std::optional<core::ProjectSource>& source) {
  if (!source) return json::Value(nullptr);
  return source_plan(std::optional<core::GitSource>(source->git));
}

std::string fetch_location(const json::Value& source_plan) {
  const json::Value* url = member(source_plan, "url");
  if (!url || !url->if_string()) return {};
  return core::git_location(*url->if_string());
}

}  // namespace calderix::incus

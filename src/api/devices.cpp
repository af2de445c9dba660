#include "api/devices.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "api/json_reader.hpp"
#include "core/ssh.hpp"
#include "platform/try.hpp"

namespace calderix::api {
namespace {

namespace fs = std::filesystem;

std::unexpected<DeviceRegistryError> unavailable() { return std::unexpected(DeviceRegistryError::Unavailable); }

// The canonical form of a key the registry may hold; none when it is too
// long or not an Ed25519 public key.
std::optional<std::string> canonical_key(std::string_view key) {
  if (key.size() > device_key_limit) return std::nullopt;
  return core::canonical_ssh_public_key(key);
}

}  // namespace

void write_json(json::Writer& w, const DeviceKey& key) {
  w.begin_object();
  json::write_member(w, "id", key.id);
  json::write_member(w, "name", key.name);
  json::write_member(w, "public_key", key.public_key);
  json::write_member(w, "created_ms", key.created_ms);
  w.end_object();
}

void write_json(json::Writer& w, const RegistryFile& file) {
  w.begin_object();
  json::write_member(w, "version", file.version);
  json::write_member(w, "devices", file.devices);
  w.end_object();
}

json::Status read(const json::Value& v, DeviceKey& out) {
  DeviceKey key;
  auto st = json::read_object(v, "DeviceKey", json::Unknown::Refuse,
                              {json::required("id", key.id), json::required("name", key.name),
                               json::required("public_key", key.public_key),
                               json::required("created_ms", key.created_ms)});
  if (st) out = std::move(key);
  return st;
}

json::Status read(const json::Value& v, RegistryFile& out) {
  RegistryFile file;
  auto st = json::read_object(v, "RegistryFile", json::Unknown::Refuse,
                              {json::required("version", file.version), json::required("devices", file.devices)});
  if (st) out = std::move(file);
  return st;
}

// The registry file is read by the same strict reader as request bodies.
json::Status read(JsonReader& r, DeviceKey& out) {
  return read_record(r, "a device", {required("id", out.id), required("name", out.name),
                                     required("public_key", out.public_key), required("created_ms", out.created_ms)});
}

json::Result<RegistryFile> decode_registry(std::string_view text) {
  return read_document<RegistryFile>(text, [](JsonReader& r) -> json::Result<RegistryFile> {
    RegistryFile file;
    CALDERIX_CHECK(
        read_record(r, "a registry file", {required("version", file.version), required("devices", file.devices)}));
    return file;
  });
}

bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() > device_name_limit) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

DeviceResult<void> validate_registry(const RegistryFile& registry) {
  if (registry.version != 1 || registry.devices.size() > registry_device_limit) return unavailable();
  std::unordered_set<platform::Uuid> ids;
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string_view> keys;
  for (const DeviceKey& device : registry.devices) {
    if (device.id.is_nil() || !valid_device_name(device.name)) return unavailable();
    // A stored key must already be canonical: a file edited to hold a
    // comment or another spelling is refused, not quietly normalised.
    const auto canonical = canonical_key(device.public_key);
    if (!canonical || *canonical != device.public_key) return unavailable();
    if (device.created_ms < 0) return unavailable();
    if (!ids.insert(device.id).second || !names.insert(device.name).second || !keys.insert(device.public_key).second) {
      return unavailable();
    }
  }
  return {};
}

DeviceResult<RegistryFile> read_registry(const fs::path& dir, const fs::path& path) {
  if (platform::files::check_private_directory(dir)) return unavailable();
  auto text = platform::files::read_private_file(path, registry_size_limit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return RegistryFile{};
    return unavailable();
  }
  // Why the file does not decode is of no use to a caller: it is refused
  // like any other broken file.
  auto registry = decode_registry(*text);
  if (!registry) return unavailable();
  CALDERIX_CHECK(validate_registry(*registry));
  return std::move(*registry);
}

DeviceResult<void> write_registry(const fs::path& dir, const fs::path& path, const RegistryFile& registry,
                                  platform::files::DirectorySync sync) {
  if (platform::files::check_private_directory(dir)) return unavailable();
  CALDERIX_CHECK(validate_registry(registry));
  auto text = json::try_to_json(registry);
  if (!text || text->size() > registry_size_limit) return unavailable();
  if (platform::files::write_private_file(dir, path.filename().string(), *text, platform::files::Placement::Replace, sync)) {
    return unavailable();
  }
  return {};
}

DeviceResult<DeviceKey> register_in_file(const fs::path& dir, const fs::path& path, const DeviceKey& key,
                                         platform::files::DirectorySync sync) {
  CALDERIX_TRY(registry, read_registry(dir, path));
  auto& devices = registry.devices;
  const auto other_has_name = [&](const DeviceKey& device) { return device.id != key.id && device.name == key.name; };

  auto stored = std::ranges::find(devices, key.id, &DeviceKey::id);
  if (stored != devices.end()) {
    if (stored->public_key != key.public_key) return std::unexpected(DeviceRegistryError::Conflict);
    if (stored->name == key.name) return *stored;
    if (std::ranges::any_of(devices, other_has_name)) return std::unexpected(DeviceRegistryError::Conflict);
    *stored = key;
  } else {
    if (devices.size() >= registry_device_limit) return std::unexpected(DeviceRegistryError::Invalid);
    const auto clashes = [&](const DeviceKey& device) {
      return device.name == key.name || device.public_key == key.public_key;
    };
    if (std::ranges::any_of(devices, clashes)) return std::unexpected(DeviceRegistryError::Conflict);
    devices.push_back(key);
    std::ranges::stable_sort(devices, {}, &DeviceKey::id);
  }
  CALDERIX_CHECK(write_registry(dir, path, registry, sync));
  return key;
}

DeviceResult<void> remove_from_file(const fs::path& dir, const fs::path& path, const platform::Uuid& id,
                                    platform::files::DirectorySync sync) {
  CALDERIX_TRY(registry, read_registry(dir, path));
  const auto removed = std::erase_if(registry.devices, [&](const DeviceKey& device) { return device.id == id; });
  if (removed == 0) return {};
  return write_registry(dir, path, registry, sync);
}

}  // namespace calderix::api

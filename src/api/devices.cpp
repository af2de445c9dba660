/*
 * Converts the device-key registry between JSON text and checked records, and does the
 * read-modify-write behind each registration and removal. A read checks the directory, loads the
 * text under a size limit, decodes it and tests the registry's rules; a write tests the same rules
 * before it encodes and replaces the file. Changes are made to the copy in memory, so a refusal
 * before the write leaves the file alone. No lock is taken here: two changes at once could start
 * from the same old content and one would be lost, so the caller must keep them apart.
 */
#include "api/devices.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "api/json_reader.hpp"
#include "core/ssh.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"

namespace calderix::api {
namespace {

namespace fs = std::filesystem;

// A bare unexpected converts to a DeviceResult of any value type, so this helper and refused serve
// functions that return different results.
std::unexpected<DeviceRegistryError> unavailable() { return std::unexpected(DeviceRegistryError::Unavailable); }

// The registry's refusals all answer the same 503, so the log is the only
// place where an operator learns which file broke which rule. The line
// names the path and the rule, never a key or a name from the file.
std::unexpected<DeviceRegistryError> refused(const fs::path& path, std::string_view cause) {
  platform::log::error("calderixd", "device-key registry unavailable",
                       {platform::log::field("path", path.string()), platform::log::field("error", cause)});
  return unavailable();
}

// The state directory as the registry needs it: present, not a link, a
// directory, owned by this user, mode 0700.
DeviceResult<void> check_directory(const fs::path& dir) {
  auto problem = platform::files::private_directory_problem(dir);
  if (!problem) return {};
  return refused(problem->path, problem->error);
}

// The canonical form of a key the registry may hold; none when it is too
// long or not an Ed25519 public key.
std::optional<std::string> canonical_key(std::string_view key) {
  // The limit is inclusive: a key of 1024 bytes goes on to the parser, one of 1025 never reaches
  // it.
  if (key.size() > device_key_limit) return std::nullopt;
  return core::canonical_ssh_public_key(key);
}

}  // namespace

// Both the API answer and each device in the file are written here, so a member added here needs
// its place in the strict readers too, or the next read refuses the file.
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
  // Decoding goes into a local that is moved out only on success, so a failed read leaves the
  // caller's value untouched.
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
  // The members are bound to out itself, not to a local as in the overload above, so out must not
  // be relied on after a failure.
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
  // Plain comparisons keep the set to ASCII whatever the locale, and a byte above 127 matches none
  // of them whether char is signed or not.
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

namespace {

// The first rule of the registry that the content breaks, told by position
// and rule only: the content itself stays out of the log.
std::optional<std::string> registry_problem(const RegistryFile& registry) {
  if (registry.version != 1) return "version " + std::to_string(registry.version) + ", want 1";
  if (registry.devices.size() > registry_device_limit) {
    return std::to_string(registry.devices.size()) + " devices, at most " + std::to_string(registry_device_limit);
  }
  std::unordered_set<platform::Uuid> ids;
  // The names and keys are views into the registry's own strings, valid because the registry is
  // const here and outlives both sets.
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string_view> keys;
  for (std::size_t i = 0; i < registry.devices.size(); ++i) {
    const DeviceKey& device = registry.devices[i];
    // Positions count from 1, so index 0 is reported as "device 1".
    const std::string which = "device " + std::to_string(i + 1) + ": ";
    if (device.id.is_nil()) return which + "nil id";
    if (!valid_device_name(device.name)) return which + "name not 1 to 64 of A-Z, a-z, 0-9, _ and -";
    // A stored key must already be canonical: a file edited to hold a
    // comment or another spelling is refused, not quietly normalised.
    const auto canonical = canonical_key(device.public_key);
    if (!canonical) return which + "not an Ed25519 public key of at most 1024 bytes";
    if (*canonical != device.public_key) return which + "key not in canonical form (a comment, or other spacing)";
    if (device.created_ms < 0) return which + "negative created_ms";
    // insert reports false for a value already present, so the later of two duplicates is named:
    // if devices 2 and 5 share an id, the cause is "device 5: id of an earlier device".
    if (!ids.insert(device.id).second) return which + "id of an earlier device";
    if (!names.insert(device.name).second) return which + "name of an earlier device";
    if (!keys.insert(device.public_key).second) return which + "key of an earlier device";
  }
  return std::nullopt;
}

}  // namespace

DeviceResult<void> validate_registry(const RegistryFile& registry) {
  // The cause is dropped and nothing is logged here; read_registry and write_registry call
  // registry_problem themselves so that their log line can name the rule.
  if (registry_problem(registry)) return unavailable();
  return {};
}

DeviceResult<RegistryFile> read_registry(const fs::path& dir, const fs::path& path) {
  CALDERIX_CHECK(check_directory(dir));
  auto text = platform::files::read_private_file(path, registry_size_limit);
  if (!text) {
    // The directory has passed its check, so a missing file means nothing is registered yet. The
    // default value has version 1 and no devices, which satisfies the rules and can be changed and
    // written as it is.
    if (text.error() == std::errc::no_such_file_or_directory) return RegistryFile{};
    const platform::files::PathFault fault =
        platform::files::private_file_refusal(path, text.error(), registry_size_limit);
    return refused(fault.path, fault.error);
  }
  // The decoder's message tells the failure and its byte offset, never a
  // value read.
  auto registry = decode_registry(*text);
  if (!registry) return refused(path, "not a device-key registry: " + registry.error().message);
  if (auto problem = registry_problem(*registry)) return refused(path, *problem);
  return std::move(*registry);
}

DeviceResult<void> write_registry(const fs::path& dir, const fs::path& path, const RegistryFile& registry,
                                  platform::files::DirectorySync sync) {
  CALDERIX_CHECK(check_directory(dir));
  // A file that broke a rule would be refused by every later read, and even a removal reads first,
  // so such content must not reach the disk.
  if (auto problem = registry_problem(registry)) return refused(path, "not written: " + *problem);
  auto text = json::try_to_json(registry);
  if (!text) return refused(path, "not written: the registry could not be encoded");
  // This is the limit read_registry applies, so a written file can be read back. Names and keys at
  // their limits come to 16 * (64 + 1024) = 17408 bytes, well below 65536; raising those limits
  // brings this test into play.
  if (text->size() > registry_size_limit) {
    return refused(path, "not written: " + std::to_string(text->size()) + " bytes, at most " +
                             std::to_string(registry_size_limit));
  }
  if (const auto error = platform::files::write_private_file(dir, path.filename().string(), *text,
                                                             platform::files::Placement::Replace, sync)) {
    return refused(path, "not written: " + error.message());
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
    // Comparing the text is enough because both keys are canonical: the stored one was checked on
    // reading, the new one by the caller. A device changes its key only by being removed and
    // registered again.
    if (stored->public_key != key.public_key) return std::unexpected(DeviceRegistryError::Conflict);
    // With "lap" stored at 100, a request for "lap" at 200 returns the stored device with 100 and
    // writes nothing, while a free name "desk" at 200 replaces the entry, time included.
    if (stored->name == key.name) return *stored;
    if (std::ranges::any_of(devices, other_has_name)) return std::unexpected(DeviceRegistryError::Conflict);
    *stored = key;
  } else {
    // The count is tested before the clashes, so with 16 devices a new id is Invalid even when its
    // name or key is also taken.
    if (devices.size() >= registry_device_limit) return std::unexpected(DeviceRegistryError::Invalid);
    const auto clashes = [&](const DeviceKey& device) {
      return device.name == key.name || device.public_key == key.public_key;
    };
    if (std::ranges::any_of(devices, clashes)) return std::unexpected(DeviceRegistryError::Conflict);
    devices.push_back(key);
    // Reading does not require any order, so the whole list is sorted, not just the new entry
    // placed. Ids are unique, so no ties arise.
    std::ranges::stable_sort(devices, {}, &DeviceKey::id);
  }
  // The device is answered only once the write has succeeded; a failure returns from here and the
  // change in memory is discarded.
  CALDERIX_CHECK(write_registry(dir, path, registry, sync));
  return key;
}

DeviceResult<void> remove_from_file(const fs::path& dir, const fs::path& path, const platform::Uuid& id,
                                    platform::files::DirectorySync sync) {
  CALDERIX_TRY(registry, read_registry(dir, path));
  // Ids are unique in a registry that was read, so this erases one device or none.
  const auto removed = std::erase_if(registry.devices, [&](const DeviceKey& device) { return device.id == id; });
  // Stopping here also means that a removal with no registry file does not create one.
  if (removed == 0) return {};
  // Removing the last device writes a registry with an empty list; the file itself is not deleted.
  return write_registry(dir, path, registry, sync);
}

}  // namespace calderix::api

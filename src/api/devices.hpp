// The device-key registry: the SSH public keys of the client computers paired
// with the node, kept in one small private file, "device-keys.json" in the
// state directory, and nowhere else. Every operation reads the whole file;
// a change writes the whole file again through a flushed temporary file and
// a rename. A file or directory that is not private to the daemon's user,
// or a file that breaks any rule below, is refused, never repaired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_mutex.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"

namespace calderix::api {

namespace json = platform::json;

inline constexpr std::string_view registry_file_name = "device-keys.json";
inline constexpr std::size_t registry_size_limit = 65536;
inline constexpr std::size_t registry_device_limit = 16;
inline constexpr std::size_t device_name_limit = 64;
inline constexpr std::size_t device_key_limit = 1024;

// One paired device. In the registry the id, the name and the key are each
// unique, and the key is kept in its canonical form. The same four members,
// in this order, are the device key document the API answers with.
struct DeviceKey {
  platform::Uuid id;
  std::string name;
  std::string public_key;
  std::int64_t created_ms = 0;

  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

// The content of "device-keys.json": version 1 and at most 16 devices.
struct RegistryFile {
  std::uint32_t version = 1;
  std::vector<DeviceKey> devices;

  friend bool operator==(const RegistryFile&, const RegistryFile&) = default;
};

void write_json(json::Writer& w, const DeviceKey& key);
void write_json(json::Writer& w, const RegistryFile& file);
// Exactly the members written above, in any order; none unknown, repeated
// or missing. Values are not checked here (see validate_registry).
json::Status read(const json::Value& v, DeviceKey& out);
json::Status read(const json::Value& v, RegistryFile& out);

// The registry file's decoder: a syntax or data failure, as for a request
// body.
json::Result<RegistryFile> decode_registry(std::string_view text);

enum class DeviceRegistryError : std::uint8_t {
  // The input is not acceptable, or a 17th device was to be added.
  Invalid,
  // The id is registered with another key, or the name or the key belongs
  // to another device.
  Conflict,
  // The directory or the file is missing, unsafe, too large, unreadable or
  // breaks a rule; a write failed; or the blocking task failed.
  Unavailable,
};

template <class T>
using DeviceResult = std::expected<T, DeviceRegistryError>;

// 1 to 64 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_device_name(std::string_view name);

// The blocking steps of every operation, on the blocking pool only. The
// directory is checked (no symbolic link, mode 0700, the effective user's)
// before every read and write. Every Unavailable they answer is logged as
// one error event naming the path and the rule it broke (e.g. "mode 0644,
// want 0600"), never a key or a name read from the file.
//
// The registry; an absent file is the empty registry.
DeviceResult<RegistryFile> read_registry(const std::filesystem::path& dir, const std::filesystem::path& path);
// Unavailable at the first broken rule: version 1, at most 16 devices, and
// for each device in file order a non-nil id, a valid name, a canonical key
// of at most 1024 bytes, a created_ms not negative, and an id, name and key
// not seen in an earlier device.
DeviceResult<void> validate_registry(const RegistryFile& registry);
// Validates and writes the registry. A failure before the rename leaves the
// previous file as it was; once the rename is done the write has succeeded
// (see platform::files::write_private_file).
DeviceResult<void> write_registry(const std::filesystem::path& dir, const std::filesystem::path& path,
                                  const RegistryFile& registry,
                                  platform::files::DirectorySync sync = platform::files::sync_directory);

// The blocking bodies of DeviceRegistry::register_key and remove, run under
// its lock with a key already checked and made canonical.
DeviceResult<DeviceKey> register_in_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                                         const DeviceKey& key, platform::files::DirectorySync sync);
DeviceResult<void> remove_from_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                                    const platform::Uuid& id, platform::files::DirectorySync sync);

// The registry of the state directory. Copies share one asynchronous lock,
// held by every operation from before it reads the file until its blocking
// work has ended, so that the operations of one daemon never interleave. It
// does not guard the file against other processes.
class DeviceRegistry {
 public:
  // Touches no file. `sync` flushes the directory after a write.
  explicit DeviceRegistry(const std::filesystem::path& state_dir,
                          platform::files::DirectorySync sync = platform::files::sync_directory);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& path() const { return path_; }

  // The registered devices in the file's order (ascending id, as every
  // registration writes it).
  platform::Task<DeviceResult<std::vector<DeviceKey>>> list() const;

  // Registers the device, or keeps or renames the one registered under its
  // id; answers the device as it now stands. The caller supplies the id, the
  // name, the key (made canonical here: a comment is dropped) and the time of
  // the request as created_ms. Invalid, before the lock, for a nil id, a bad
  // name, or a key of more than 1024 bytes or not an Ed25519 public key.
  //
  // - The same id, name and key: a repetition; the stored device, with its
  //   first created_ms, and nothing is written.
  // - The same id and key under another name: a rename to the new name and
  //   created_ms, unless another device has that name (Conflict).
  // - The same id with another key: Conflict.
  // - A new id: Invalid when 16 devices are registered, Conflict when its
  //   name or key is another device's; otherwise added in id order.
  platform::Task<DeviceResult<DeviceKey>> register_key(DeviceKey key) const;

  // Removes the device with this id; success also when there is none (and
  // then nothing is written). Invalid, before the lock, for the nil id.
  platform::Task<DeviceResult<void>> remove(platform::Uuid id) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  platform::files::DirectorySync sync_;
  platform::AsyncMutex lock_;
};

}  // namespace calderix::api

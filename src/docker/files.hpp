// The builder's private files: private directories, small JSON records
// replaced whole, small files other programs wrote, and the builder lock.
//
// Every directory and file must belong to the effective user and be closed
// to group and others, and is verified before it is used; a symbolic link is
// never accepted in place of one; every read is bounded; a record is written
// to a temporary file in its directory, synced, moved into place, and the
// directory synced. What breaks a rule is refused and left as it is: nothing
// here repairs modes or owners. Every call blocks; callers run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/artifact.hpp"
#include "platform/json.hpp"
#include "docker/error.hpp"

namespace calderix::docker {

namespace build {

// "profile.json": the builder state directory's frozen configuration digest
// and its pinned BuildKit image (both image fields null until pinned).
struct Profile {
  std::uint8_t version = 1;
  std::string config_sha256;
  std::optional<std::string> image_ref;
  std::optional<std::string> image_id;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// "receipt.json" of one build: the request it is reserved for and, once
// published, its artifact.
struct Receipt {
  std::uint8_t version = 1;
  std::string request_sha256;
  std::optional<core::BuildArtifact> artifact;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

}  // namespace build

namespace files {

inline constexpr std::uint64_t record_limit = 65536;

// Creates (mode 0700, the parent must exist) or verifies one private
// directory.
std::expected<void, DockerError> directory(const std::filesystem::path& path);

// Reads a record: build::Profile, build::Receipt or a platform::json::Value (any
// JSON document). None when there is no file.
template <class Record>
std::expected<std::optional<Record>, DockerError> read(const std::filesystem::path& path);

// Stores a record. `create_only`: the file must not exist yet (the move
// refuses to replace one); otherwise a present file must itself read as a
// private record before it is replaced.
template <class Record>
std::expected<void, DockerError> write(const std::filesystem::path& path, const Record& value, bool create_only);

// The compact JSON text a record is stored as.
std::string serialize(const build::Profile& value);
std::string serialize(const build::Receipt& value);
std::string serialize(const platform::json::Value& value);  // object keys in ascending order

// A private file another program wrote, of at most `limit` bytes, unparsed.
std::expected<std::string, DockerError> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// Makes a directory's entries durable.
std::expected<void, DockerError> sync(const std::filesystem::path& path);

// The builder lock of a state directory: "builder.lock", held as an
// exclusive whole-file advisory lock on an open file description, so a
// second acquire fails even within this process. Never waits; released when
// the Lock goes (and by the system when the process ends).
class Lock {
 public:
  static std::expected<Lock, DockerError> acquire(const std::filesystem::path& directory);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace files

}  // namespace calderix::docker

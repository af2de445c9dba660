// The identity of built images: revisions, digests and build artifacts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/ids.hpp"
#include "platform/json.hpp"

namespace calderix::core {

struct InvalidArtifactIdentity {
  static constexpr std::string_view message = "invalid immutable artifact identity";
  friend bool operator==(const InvalidArtifactIdentity&, const InvalidArtifactIdentity&) = default;
};

// A full commit id: 40 or 64 hexadecimal digits, held in lower case. There is
// no empty revision: the factories are the only way to make one, so a value
// that exists is one the store can read back.
class GitRevision {
 public:
  static std::optional<GitRevision> create(std::string_view text);
  static std::expected<GitRevision, InvalidArtifactIdentity> from(std::string text);

  // Copied, never moved from: a moved-from text would be empty.
  GitRevision(const GitRevision&) = default;
  GitRevision& operator=(const GitRevision&) = default;

  const std::string& text() const { return text_; }
  friend auto operator<=>(const GitRevision&, const GitRevision&) = default;

 private:
  explicit GitRevision(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The image id of a built image: "sha256:" and 64 lower-case hex digits. Like
// a revision, it only exists once it passed its rule.
class ArtifactDigest {
 public:
  static std::optional<ArtifactDigest> create(std::string_view text);
  static std::expected<ArtifactDigest, InvalidArtifactIdentity> from(std::string text);

  // Copied, never moved from: a moved-from text would be empty.
  ArtifactDigest(const ArtifactDigest&) = default;
  ArtifactDigest& operator=(const ArtifactDigest&) = default;

  const std::string& text() const { return text_; }
  friend auto operator<=>(const ArtifactDigest&, const ArtifactDigest&) = default;

 private:
  explicit ArtifactDigest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct BuildArtifact {
  BuildId build_id;
  DeploymentId deployment_id;
  ProjectId project_id;
  GitRevision revision;
  ArtifactDigest digest;

  friend bool operator==(const BuildArtifact&, const BuildArtifact&) = default;
};

// These types have no empty value to read into: json::read_value builds them
// whole (through read_new), and read replaces an existing value.
void write_json(platform::json::Writer& w, const GitRevision& r);
platform::json::Result<GitRevision> read_new(const platform::json::Value& v, std::type_identity<GitRevision>);
platform::json::Status read(const platform::json::Value& v, GitRevision& out);
void write_json(platform::json::Writer& w, const ArtifactDigest& d);
platform::json::Result<ArtifactDigest> read_new(const platform::json::Value& v, std::type_identity<ArtifactDigest>);
platform::json::Status read(const platform::json::Value& v, ArtifactDigest& out);
void write_json(platform::json::Writer& w, const BuildArtifact& a);
platform::json::Result<BuildArtifact> read_new(const platform::json::Value& v, std::type_identity<BuildArtifact>);
platform::json::Status read(const platform::json::Value& v, BuildArtifact& out);

}  // namespace calderix::core

// The identity of built images: revisions, digests and build artifacts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace calderix::core {

struct InvalidArtifactIdentity {
  static constexpr std::string_view message = "invalid immutable artifact identity";
  friend bool operator==(const InvalidArtifactIdentity&, const InvalidArtifactIdentity&) = default;
};

// A full commit id: 40 or 64 hexadecimal digits, held in lower case. The
// default value (empty) only serves as a target for readers.
class GitRevision {
 public:
  GitRevision() = default;
  static std::optional<GitRevision> create(std::string_view text);
  static std::expected<GitRevision, InvalidArtifactIdentity> from(std::string text);

  const std::string& text() const { return text_; }
  friend auto operator<=>(const GitRevision&, const GitRevision&) = default;

 private:
  std::string text_;
};

// The image id of a built image: "sha256:" and 64 lower-case hex digits.
class ArtifactDigest {
 public:
  ArtifactDigest() = default;
  static std::optional<ArtifactDigest> create(std::string_view text);
  static std::expected<ArtifactDigest, InvalidArtifactIdentity> from(std::string text);

  const std::string& text() const { return text_; }
  friend auto operator<=>(const ArtifactDigest&, const ArtifactDigest&) = default;

 private:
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

void write_json(json::Writer& w, const GitRevision& r);
json::Status read(const json::Value& v, GitRevision& out);
void write_json(json::Writer& w, const ArtifactDigest& d);
json::Status read(const json::Value& v, ArtifactDigest& out);
void write_json(json::Writer& w, const BuildArtifact& a);
json::Status read(const json::Value& v, BuildArtifact& out);

}  // namespace calderix::core

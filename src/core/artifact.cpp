/*
 * Validates the textual identities of built images and converts them, and the artifact record
 * holding them, to and from JSON. Each rule lives in one `create`; `from` and the JSON readers go
 * through it, so text from either source meets the same test. Writers emit the stored text
 * unchanged, which the readers accept again.
 */
#include "core/artifact.hpp"

#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::core {

// Upper-case digits are accepted but folded, so "AB…" and "ab…" of the same commit compare equal.
std::optional<GitRevision> GitRevision::create(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) {
    return std::nullopt;
  }
  for (char c : text) {
    if (!platform::text::is_hex_digit(c)) {
      return std::nullopt;
    }
  }
  return GitRevision(platform::text::to_lower_ascii(text));
}

std::expected<GitRevision, InvalidArtifactIdentity> GitRevision::from(std::string text) {
  auto r = create(text);
  if (!r) {
    return std::unexpected(InvalidArtifactIdentity{});
  }
  // The class declares only copy operations, so this copies despite the std::move.
  return std::move(*r);
}

std::optional<ArtifactDigest> ArtifactDigest::create(std::string_view text) {
  // 71 is the 7 characters of "sha256:" plus 64 digits. The length is tested first because
  // substr(7) throws on a text shorter than 7. Unlike a revision, upper-case hex is refused here,
  // not folded.
  if (text.size() != 71 || text.substr(0, 7) != "sha256:" || !platform::text::is_lower_hex(text.substr(7), 64)) {
    return std::nullopt;
  }
  return ArtifactDigest(std::string(text));
}

std::expected<ArtifactDigest, InvalidArtifactIdentity> ArtifactDigest::from(std::string text) {
  auto d = create(text);
  if (!d) {
    return std::unexpected(InvalidArtifactIdentity{});
  }
  return std::move(*d);
}

namespace {

// A revision or digest from a JSON string, by its rule.
template <class T>
platform::json::Result<T> read_identity(const platform::json::Value& v) {
  std::string text;
  // A value that cannot be read as a string fails with the reader's own error, before the identity
  // rule is tried.
  CALDERIX_CHECK(read(v, text));
  auto value = T::create(text);
  // The error carries the fixed message only, not the refused text.
  if (!value) return std::unexpected(platform::json::data_error(std::string(InvalidArtifactIdentity::message)));
  return std::move(*value);
}

}  // namespace

void write_json(platform::json::Writer& w, const GitRevision& r) { w.string(r.text()); }

// The unnamed tag argument selects the overload, since functions cannot be overloaded on return
// type alone.
platform::json::Result<GitRevision> read_new(const platform::json::Value& v, std::type_identity<GitRevision>) {
  return read_identity<GitRevision>(v);
}

platform::json::Status read(const platform::json::Value& v, GitRevision& out) { return platform::json::read_into(v, out); }

void write_json(platform::json::Writer& w, const ArtifactDigest& d) { w.string(d.text()); }

platform::json::Result<ArtifactDigest> read_new(const platform::json::Value& v, std::type_identity<ArtifactDigest>) {
  return read_identity<ArtifactDigest>(v);
}

platform::json::Status read(const platform::json::Value& v, ArtifactDigest& out) { return platform::json::read_into(v, out); }

// The member names must stay in step with those in `read_new` below, which refuses unknown ones.
void write_json(platform::json::Writer& w, const BuildArtifact& a) {
  w.begin_object();
  platform::json::write_member(w, "build_id", a.build_id);
  platform::json::write_member(w, "deployment_id", a.deployment_id);
  platform::json::write_member(w, "project_id", a.project_id);
  platform::json::write_member(w, "revision", a.revision);
  platform::json::write_member(w, "digest", a.digest);
  w.end_object();
}

platform::json::Result<BuildArtifact> read_new(const platform::json::Value& v, std::type_identity<BuildArtifact>) {
  BuildId build_id;
  DeploymentId deployment_id;
  ProjectId project_id;
  // Revision and digest have no default constructor, so they start as empty optionals that the
  // member readers fill.
  std::optional<GitRevision> revision;
  std::optional<ArtifactDigest> digest;
  CALDERIX_CHECK(platform::json::read_object_or_array(
      v, "BuildArtifact", platform::json::Unknown::Refuse,
      {platform::json::required("build_id", build_id), platform::json::required("deployment_id", deployment_id),
       platform::json::required("project_id", project_id), platform::json::required_value("revision", revision),
       platform::json::required_value("digest", digest)}));
  // Dereferencing is sound only because both members are required: the check above has already
  // returned when one is missing or invalid.
  return BuildArtifact{build_id, deployment_id, project_id, std::move(*revision), std::move(*digest)};
}

platform::json::Status read(const platform::json::Value& v, BuildArtifact& out) { return platform::json::read_into(v, out); }

}  // namespace calderix::core

#include "core/artifact.hpp"

#include "core/text.hpp"

namespace calderix::core {

std::optional<GitRevision> GitRevision::create(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) {
    return std::nullopt;
  }
  for (char c : text) {
    if (!text::is_hex_digit(c)) {
      return std::nullopt;
    }
  }
  return GitRevision(text::to_lower_ascii(text));
}

std::expected<GitRevision, InvalidArtifactIdentity> GitRevision::from(std::string text) {
  auto r = create(text);
  if (!r) {
    return std::unexpected(InvalidArtifactIdentity{});
  }
  return std::move(*r);
}

std::optional<ArtifactDigest> ArtifactDigest::create(std::string_view text) {
  if (text.size() != 71 || text.substr(0, 7) != "sha256:" || !text::is_lower_hex(text.substr(7), 64)) {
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
json::Result<T> read_identity(const json::Value& v) {
  std::string text;
  if (auto st = read(v, text); !st) return std::unexpected(std::move(st.error()));
  auto value = T::create(text);
  if (!value) return std::unexpected(json::data_error(std::string(InvalidArtifactIdentity::message)));
  return std::move(*value);
}

}  // namespace

void write_json(json::Writer& w, const GitRevision& r) { w.string(r.text()); }

json::Result<GitRevision> read_new(const json::Value& v, std::type_identity<GitRevision>) {
  return read_identity<GitRevision>(v);
}

json::Status read(const json::Value& v, GitRevision& out) { return json::read_into(v, out); }

void write_json(json::Writer& w, const ArtifactDigest& d) { w.string(d.text()); }

json::Result<ArtifactDigest> read_new(const json::Value& v, std::type_identity<ArtifactDigest>) {
  return read_identity<ArtifactDigest>(v);
}

json::Status read(const json::Value& v, ArtifactDigest& out) { return json::read_into(v, out); }

void write_json(json::Writer& w, const BuildArtifact& a) {
  w.begin_object();
  json::write_member(w, "build_id", a.build_id);
  json::write_member(w, "deployment_id", a.deployment_id);
  json::write_member(w, "project_id", a.project_id);
  json::write_member(w, "revision", a.revision);
  json::write_member(w, "digest", a.digest);
  w.end_object();
}

json::Result<BuildArtifact> read_new(const json::Value& v, std::type_identity<BuildArtifact>) {
  BuildId build_id;
  DeploymentId deployment_id;
  ProjectId project_id;
  std::optional<GitRevision> revision;
  std::optional<ArtifactDigest> digest;
  auto st = json::read_object_or_array(
      v, "BuildArtifact", json::Unknown::Refuse,
      {json::required("build_id", build_id), json::required("deployment_id", deployment_id),
       json::required("project_id", project_id), json::required_value("revision", revision),
       json::required_value("digest", digest)});
  if (!st) return std::unexpected(std::move(st.error()));
  return BuildArtifact{build_id, deployment_id, project_id, std::move(*revision), std::move(*digest)};
}

json::Status read(const json::Value& v, BuildArtifact& out) { return json::read_into(v, out); }

}  // namespace calderix::core

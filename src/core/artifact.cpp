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
  GitRevision r;
  r.text_ = text::to_lower_ascii(text);
  return r;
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
  ArtifactDigest d;
  d.text_ = std::string(text);
  return d;
}

std::expected<ArtifactDigest, InvalidArtifactIdentity> ArtifactDigest::from(std::string text) {
  auto d = create(text);
  if (!d) {
    return std::unexpected(InvalidArtifactIdentity{});
  }
  return std::move(*d);
}

void write_json(json::Writer& w, const GitRevision& r) { w.string(r.text()); }

json::Status read(const json::Value& v, GitRevision& out) {
  std::string text;
  if (auto st = read(v, text); !st) return st;
  auto r = GitRevision::create(text);
  if (!r) return std::unexpected(json::data_error(std::string(InvalidArtifactIdentity::message)));
  out = std::move(*r);
  return {};
}

void write_json(json::Writer& w, const ArtifactDigest& d) { w.string(d.text()); }

json::Status read(const json::Value& v, ArtifactDigest& out) {
  std::string text;
  if (auto st = read(v, text); !st) return st;
  auto d = ArtifactDigest::create(text);
  if (!d) return std::unexpected(json::data_error(std::string(InvalidArtifactIdentity::message)));
  out = std::move(*d);
  return {};
}

void write_json(json::Writer& w, const BuildArtifact& a) {
  w.begin_object();
  json::write_member(w, "build_id", a.build_id);
  json::write_member(w, "deployment_id", a.deployment_id);
  json::write_member(w, "project_id", a.project_id);
  json::write_member(w, "revision", a.revision);
  json::write_member(w, "digest", a.digest);
  w.end_object();
}

json::Status read(const json::Value& v, BuildArtifact& out) {
  BuildArtifact a;
  auto st = json::read_object_or_array(
      v, "BuildArtifact", json::Unknown::Refuse,
      {json::required("build_id", a.build_id), json::required("deployment_id", a.deployment_id),
       json::required("project_id", a.project_id), json::required("revision", a.revision),
       json::required("digest", a.digest)});
  if (st) out = std::move(a);
  return st;
}

}  // namespace calderix::core

/*
 * Checks Git locations, prepares the text handed to git and converts sources to and from JSON.
 * References and providers are written as tagged values, whose names are found by enum position. A
 * project source wraps a Git source, so its functions pass through those of GitSource.
 */
#include "core/source.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"
#include "platform/try.hpp"
#include "platform/url.hpp"

namespace calderix::core {

std::expected<void, CalderixError> GitSource::validate() const {
  // Only a blank location is refused here. Local paths and ssh locations pass; the stricter https
  // rule is is_public_https_location().
  if (platform::text::is_blank(repository_url)) {
    return std::unexpected(CalderixError::invalid_repository_url("repository location is blank"));
  }
  return {};
}

std::expected<GitSource, CalderixError> GitSource::generic(std::string repository_url) {
  GitSource s{std::move(repository_url), GitReference::default_branch(), GitProvider{}};
  // Checks s, because repository_url has already been moved from.
  CALDERIX_CHECK(s.validate());
  return s;
}

bool is_public_https_location(std::string_view repository_url) {
  const bool controls = std::any_of(repository_url.begin(), repository_url.end(), [](char c) {
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative, and so
    // below 0x20, and count them as controls.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  // Must look at the raw text before parsing: a tab inside the URL would be dropped by the parser
  // and go unnoticed.
  if (controls || repository_url.starts_with(' ') || repository_url.ends_with(' ')) return false;
  return platform::url::is_plain_https(repository_url);
}

std::string git_location(std::string_view repository_url) {
  const auto url = platform::url::parse(repository_url);
  // A text that does not parse, or has another scheme, falls through and is returned unchanged.
  if (url && platform::url::is_special_scheme(url->scheme)) return platform::url::serialize(*url);
  return std::string(repository_url);
}

namespace {

// Both arrays must keep the order of their Kind enums, as the writers index them by kind and the
// readers cast the found position back to a kind.
constexpr std::array<std::string_view, 4> reference_names{"DefaultBranch", "Branch", "Tag", "Commit"};
constexpr std::array<std::string_view, 5> provider_names{"Generic", "GitHub", "GitLab", "Bitbucket",
                                                          "Other"};

}  // namespace

void write_json(platform::json::Writer& w, const GitReference& r) {
  // The default branch has no value and is written as a bare string; the others become an object
  // with one member, such as {"Branch":"main"}.
  if (r.kind == GitReference::Kind::DefaultBranch) {
    w.string("DefaultBranch");
    return;
  }
  w.begin_object();
  platform::json::write_member(w, reference_names[static_cast<std::size_t>(r.kind)], r.value);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, GitReference& out) {
  // The flags run parallel to the names and tell which tags carry a value: all but DefaultBranch.
  CALDERIX_TRY(tagged, platform::json::read_tagged(v, reference_names, {false, true, true, true}));
  GitReference r;
  r.kind = static_cast<GitReference::Kind>(tagged.first);
  if (tagged.second) {
    CALDERIX_CHECK(read(*tagged.second, r.value));
  }
  out = std::move(r);
  return {};
}

void write_json(platform::json::Writer& w, const GitProvider& p) {
  if (p.kind != GitProvider::Kind::Other) {
    w.string(provider_names[static_cast<std::size_t>(p.kind)]);
    return;
  }
  w.begin_object();
  platform::json::write_member(w, "Other", p.other);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, GitProvider& out) {
  // Only Other, the last name, carries a value, namely the provider's own name.
  CALDERIX_TRY(tagged, platform::json::read_tagged(v, provider_names, {false, false, false, false, true}));
  GitProvider p;
  p.kind = static_cast<GitProvider::Kind>(tagged.first);
  if (tagged.second) {
    CALDERIX_CHECK(read(*tagged.second, p.other));
  }
  out = std::move(p);
  return {};
}

void write_json(platform::json::Writer& w, const GitSource& s) {
  w.begin_object();
  platform::json::write_member(w, "repository_url", s.repository_url);
  platform::json::write_member(w, "reference", s.reference);
  platform::json::write_member(w, "provider", s.provider);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, GitSource& out) {
  GitSource s;
  auto st = platform::json::read_object_or_array(v, "GitSource", platform::json::Unknown::Skip,
                                       {platform::json::required("repository_url", s.repository_url),
                                        platform::json::required("reference", s.reference),
                                        platform::json::required("provider", s.provider)});
  if (st) out = std::move(s);
  return st;
}

void write_json(platform::json::Writer& w, const ProjectSource& s) {
  w.begin_object();
  platform::json::write_member(w, "Git", s.git);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, ProjectSource& out) {
  static constexpr std::array<std::string_view, 1> names{"Git"};
  CALDERIX_TRY(tagged, platform::json::read_tagged(v, names, {true}));
  // The value is dereferenced without a test because the flag above demands one for Git. The
  // GitSource reader assigns out.git only on success.
  return read(*tagged.second, out.git);
}

}  // namespace calderix::core

// Where a resource's code comes from: Git sources, references and providers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/json.hpp"

namespace calderix::core {

struct GitReference {
  enum class Kind : std::uint8_t { DefaultBranch, Branch, Tag, Commit };
  Kind kind = Kind::DefaultBranch;
  std::string value;  // the branch or tag name or the commit; empty for DefaultBranch

  static GitReference default_branch() { return {}; }
  static GitReference branch(std::string name) { return {Kind::Branch, std::move(name)}; }
  static GitReference tag(std::string name) { return {Kind::Tag, std::move(name)}; }
  static GitReference commit(std::string id) { return {Kind::Commit, std::move(id)}; }

  friend bool operator==(const GitReference&, const GitReference&) = default;
};

struct GitProvider {
  enum class Kind : std::uint8_t { Generic, GitHub, GitLab, Bitbucket, Other };
  Kind kind = Kind::Generic;
  std::string other;  // the provider's name for Other; empty otherwise

  friend bool operator==(const GitProvider&, const GitProvider&) = default;
};

struct GitSource {
  std::string repository_url;
  GitReference reference;
  GitProvider provider;

  // Fails with InvalidRepositoryUrl when the location is blank.
  std::expected<void, CalderixError> validate() const;

  // The default branch of a repository on a generic host.
  static std::expected<GitSource, CalderixError> generic(std::string repository_url);

  // Byte-for-byte equality: no normalisation of the location.
  friend bool operator==(const GitSource&, const GitSource&) = default;
};

// Whether `repository_url` may become a new Project's source: an https URL
// with a host and without user name, password, query or fragment, written
// without ASCII control characters and without leading or trailing spaces.
// The URL parser drops those at either end and tabs and line breaks
// anywhere, and percent-encodes the other controls, so the text stored would
// not be the text checked.
bool is_public_https_location(std::string_view repository_url);

// The text git is given for a stored repository location. A location the
// URL parser reads as a URL of a special scheme (https, http, file) is
// given as that URL written out again: the checks read the location by the
// URL Standard, which is lenient where git is not ("https:h/r.git" is ssh
// to the host "https" for git, "https://h\@e/r.git" a path on h for the
// Standard and the host e for git), so git contacts the host that was
// checked. Any other location (a local path, an scp-like or ssh location)
// is given as it stands; no check reads those as URLs.
std::string git_location(std::string_view repository_url);

// The source of a Project; Git is its only kind.
struct ProjectSource {
  GitSource git;
  friend bool operator==(const ProjectSource&, const ProjectSource&) = default;
};

void write_json(platform::json::Writer& w, const GitReference& r);
platform::json::Status read(const platform::json::Value& v, GitReference& out);
void write_json(platform::json::Writer& w, const GitProvider& p);
platform::json::Status read(const platform::json::Value& v, GitProvider& out);
void write_json(platform::json::Writer& w, const GitSource& s);
platform::json::Status read(const platform::json::Value& v, GitSource& out);
void write_json(platform::json::Writer& w, const ProjectSource& s);
platform::json::Status read(const platform::json::Value& v, ProjectSource& out);

}  // namespace calderix::core

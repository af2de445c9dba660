// Where a resource's code comes from: Git sources, references and providers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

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

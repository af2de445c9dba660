/*
 * Judges names, Git references, sources and SSH keys, and reports a refusal as an invalid request
 * with a fixed label, not the offending text. A source passes through three checks in turn: its
 * own validation, the reference by its kind, and the size of the whole as JSON.
 */
#include "service/validation.hpp"

#include <algorithm>

#include "core/ssh.hpp"
#include "platform/text.hpp"

namespace calderix::service {

Status valid_name(std::string_view name) {
  if (name.size() > 256 || platform::text::is_blank(name) || name.find('\0') != std::string_view::npos) {
    return std::unexpected(RepositoryError::invalid_request("name"));
  }
  return {};
}

bool valid_ref_name(std::string_view name) {
  if (name.empty() || name.size() > 1024 || name == "@") {
    return false;
  }
  if (name.front() == '-' || name.back() == '.') {
    return false;
  }
  for (char ch : name) {
    // The cast keeps bytes of 0x80 and above out of the control range where char is signed, so
    // UTF-8 names pass.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) {
      return false;
    }
    if (std::string_view("^~*:?[\\").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  // Each slash-separated component is judged alone: "a//b" and "a/" yield an empty one, and
  // "a.lock/b" fails on its first.
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view component = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (component.empty() || component.front() == '.' || component.ends_with(".lock")) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

Status valid_source(const std::optional<core::ProjectSource>& source) {
  if (!source) {
    return {};
  }
  const core::GitSource& git = source->git;
  if (!git.validate()) {
    return std::unexpected(RepositoryError::invalid_request("source"));
  }
  const core::GitReference& ref = git.reference;
  switch (ref.kind) {
    case core::GitReference::Kind::DefaultBranch:
      break;
    case core::GitReference::Kind::Branch:
    case core::GitReference::Kind::Tag:
      if (!valid_ref_name(ref.value)) {
        return std::unexpected(RepositoryError::invalid_request("Git reference"));
      }
      break;
    case core::GitReference::Kind::Commit: {
      // Only a full-length id passes; an abbreviated one of seven digits is refused.
      bool ok = ref.value.size() == 40 || ref.value.size() == 64;
      for (char c : ref.value) {
        ok = ok && platform::text::is_hex_digit(c);
      }
      if (!ok) {
        return std::unexpected(RepositoryError::invalid_request("Git reference"));
      }
      break;
    }
  }
  // Measured on the JSON text, so a source whose fields pass one by one can still be too large.
  auto text = platform::json::try_to_json(*source);
  if (!text || text->size() > 8192) {
    return std::unexpected(RepositoryError::invalid_request("source"));
  }
  return {};
}

Expected<std::vector<std::string>> canonical_keys(const std::vector<std::string>& keys) {
  if (keys.empty() || keys.size() > 16) {
    return std::unexpected(RepositoryError::invalid_request("SSH keys"));
  }
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto canonical = core::canonical_ssh_public_key(key);
    if (!canonical) {
      return std::unexpected(RepositoryError::invalid_request("SSH key"));
    }
    out.push_back(std::move(*canonical));
  }
  // Sorting comes first because unique drops only adjacent equals. The count limit applies to the
  // keys as given: 17 copies of one key are refused.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace calderix::service

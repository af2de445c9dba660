// The rules the API and the store share for names, Git references, sources,
// SSH keys and the canonical digests of requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "core/source.hpp"
#include "service/model/vocabulary.hpp"

namespace calderix::service {

// Project and Workspace names: at most 256 bytes, not blank, no NUL byte.
Status valid_name(std::string_view name);

// Whether the text is an acceptable Git branch or tag name.
bool valid_ref_name(std::string_view name);

// A Project's optional Git source: labels "source" and "Git reference".
Status valid_source(const std::optional<core::ProjectSource>& source);

// The canonical form of a Workspace's SSH keys: canonical texts, sorted by
// bytes, without duplicates. Labels "SSH keys" (count) and "SSH key".
Expected<std::vector<std::string>> canonical_keys(const std::vector<std::string>& keys);

// The SHA-256 (64 lower-case hex digits) of the request's compact JSON text.
template <class Request>
Expected<std::string> canonical_digest(const Request& request) {
  auto text = platform::json::try_to_json(request);
  if (!text) {
    return std::unexpected(RepositoryError::invalid_request("canonical request"));
  }
  return platform::crypto::sha256_hex(*text);
}

}  // namespace calderix::service

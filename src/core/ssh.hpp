// Ed25519 SSH public keys in their canonical one-line form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calderix::core {

// "ssh-ed25519 " followed by the standard Base64 of the 51-byte wire form of
// the key, without a comment; nothing when the text is not such a key.
std::optional<std::string> canonical_ssh_public_key(std::string_view text);

}  // namespace calderix::core

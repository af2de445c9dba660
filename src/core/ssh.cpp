/*
 * Reduces an Ed25519 public key line to one fixed spelling, so that lines differing only in
 * comment or spacing give equal text.
 */
#include "core/ssh.hpp"

#include <algorithm>
#include <array>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace calderix::core {

std::optional<std::string> canonical_ssh_public_key(std::string_view input) {
  if (input.size() > 1024) {
    return std::nullopt;
  }
  std::string_view trimmed = platform::text::trim(input);
  // The length 3 is needed because the literal begins with a NUL, where a plain conversion would
  // stop.
  if (trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  auto parts = platform::text::split_whitespace(trimmed);
  if (parts.size() < 2 || parts[0] != "ssh-ed25519") {
    return std::nullopt;
  }
  auto blob = platform::crypto::base64_decode(parts[1]);
  static constexpr std::array<std::uint8_t, 19> prefix{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd',
                                                       '2', '5', '5', '1', '9', 0, 0, 0, 32};
  // A length field of 4 bytes, the 11-byte name, another length field and the 32-byte key make 51.
  // The size test comes before the comparison, which reads 19 bytes of the blob.
  if (!blob || blob->size() != 51 || !std::equal(prefix.begin(), prefix.end(), blob->begin())) {
    return std::nullopt;
  }
  return "ssh-ed25519 " + platform::crypto::base64_encode(*blob);
}

}  // namespace calderix::core

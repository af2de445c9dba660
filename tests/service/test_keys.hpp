// Real Ed25519 public keys, as ssh-keygen writes them, and their canonical
// forms. In byte order the canonical texts sort as key_3, key_2, key_1.
#pragma once

#include <string_view>

namespace calderix::test {

inline constexpr std::string_view key_1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILTrOCqUDHIA4E5xyPyNf2NfsFnIAFxKXl3VvyEvi8hz user1@host";
inline constexpr std::string_view key_2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIgauhrlwR7VkjrvQX1ARKHftEHE4RZPRyko+tG1j2lg user2@host";
inline constexpr std::string_view key_3 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFgxTamZycovplORYIHgbOUmYcg8XZ9zVZ/sP1/N2eY8 user3@host";

inline constexpr std::string_view blob_1 = "AAAAC3NzaC1lZDI1NTE5AAAAILTrOCqUDHIA4E5xyPyNf2NfsFnIAFxKXl3VvyEvi8hz";

inline constexpr std::string_view canonical_1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILTrOCqUDHIA4E5xyPyNf2NfsFnIAFxKXl3VvyEvi8hz";
inline constexpr std::string_view canonical_2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIgauhrlwR7VkjrvQX1ARKHftEHE4RZPRyko+tG1j2lg";
inline constexpr std::string_view canonical_3 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFgxTamZycovplORYIHgbOUmYcg8XZ9zVZ/sP1/N2eY8";

}  // namespace calderix::test

// SHA-256 and Base64, the two encodings the validators and digests rest on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::platform::crypto {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Standard Base64 (RFC 4648, "+" and "/"), padded.
std::string base64_encode(const std::vector<std::uint8_t>& data);

// Strict standard Base64: padding where the length needs it, no white space,
// no characters outside the alphabet and no non-zero unused bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace calderix::platform::crypto

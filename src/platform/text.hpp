// Small text rules shared by the validators: UTF-8, Unicode white space,
// control characters, hexadecimal digits and percent-encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::platform::text {

bool is_valid_utf8(std::string_view s);

// The length of the UTF-8 character that starts at s[i]; 0 when the bytes
// there are not a valid, shortest-form encoding of a scalar value.
std::size_t utf8_length(std::string_view s, std::size_t i);

// Unicode characters with the White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at either end. Bytes that are not
// valid UTF-8 are never white space.
std::string_view trim(std::string_view s);

// Empty, or made of Unicode white space only.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// The fields of the text between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s);

// A character from U+0000 to U+001F or from U+007F to U+009F anywhere.
bool has_control_character(std::string_view s);

inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Exactly `length` bytes of 0-9 and a-f.
bool is_lower_hex(std::string_view s, std::size_t length);

std::string to_lower_ascii(std::string_view s);

// Lower-case hexadecimal text of the bytes.
std::string hex_encode(const std::uint8_t* data, std::size_t size);

// Appends "%" and the two upper-case hexadecimal digits of `byte`.
void append_percent_escape(std::string& out, unsigned char byte);

// Appends `text` with every byte that `keep` refuses written as a percent
// escape. `keep` is called with each byte as an unsigned char.
template <class Keep>
void append_percent_encoded(std::string& out, std::string_view text, Keep keep) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      out += c;
    } else {
      append_percent_escape(out, byte);
    }
  }
}

// The characters a URI never needs to escape: ASCII letters and digits, "-",
// ".", "_" and "~".
inline bool is_uri_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace calderix::platform::text

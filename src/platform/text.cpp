/*
 * Classifies, cuts and rewrites texts by UTF-8 character or by raw byte. The UTF-8 functions walk
 * forward through decode, which alone decides what a valid character is; trim also walks back from
 * the end through decode_backwards. A length of 0 means invalid bytes, and each loop must handle
 * it before advancing, or it would never move on. The views that trim and split_whitespace return
 * point into the caller's text, which must outlive them.
 */
#include "platform/text.hpp"

namespace calderix::platform::text {

namespace {

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when the
// bytes there are not a valid, shortest-form encoding of a scalar value.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t c = 0;
  // The smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  out = c;
  return len;
}

// Decodes the character that ends at s[end - 1]; returns its length or 0.
std::size_t decode_backwards(std::string_view s, std::size_t end, char32_t& out) {
  std::size_t start = end;
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      std::size_t len = decode(s, start, out);
      // The character must end exactly at end: in 41 80 the walk stops at 41, whose length 1 is
      // not 2, so the stray 80 gives 0.
      return len == end - start ? len : 0;
    }
  }
  return 0;
}

}  // namespace

std::size_t utf8_length(std::string_view s, std::size_t i) {
  char32_t ignored = 0;
  // decode reads s[i] unchecked, so the bound is tested here.
  return i < s.size() ? decode(s, i, ignored) : 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = decode(s, i, c);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    std::size_t len = decode(s, begin, c);
    if (len == 0 || !is_unicode_whitespace(c)) {
      break;
    }
    begin += len;
  }
  std::size_t end = s.size();
  // Stopping at begin makes a text of white space only come out empty.
  while (end > begin) {
    char32_t c = 0;
    std::size_t len = decode_backwards(s, end, c);
    if (len == 0 || !is_unicode_whitespace(c)) {
      break;
    }
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = decode(s, i, c);
    bool space = len != 0 && is_unicode_whitespace(c);
    // An invalid byte counts as field text and is stepped over alone.
    if (len == 0) {
      len = 1;
    }
    // For "a", two spaces and "b", the first space closes the field at 0, the second finds none
    // open, and "b" opens one at 3 that is closed after the loop.
    if (space && field_start != std::string_view::npos) {
      out.push_back(s.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += len;
  }
  if (field_start != std::string_view::npos) {
    out.push_back(s.substr(field_start));
  }
  return out;
}

bool has_control_character(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = decode(s, i, c);
    if (len == 0) {
      // Not UTF-8: judge the byte alone.
      c = static_cast<unsigned char>(s[i]);
      len = 1;
      // A stray byte from 0x80 to 0x9F is no character, so it must not reach the test for U+0080
      // to U+009F below.
      if (c >= 0x80) {
        ++i;
        continue;
      }
    }
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return true;
    }
    i += len;
  }
  return false;
}

bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) {
    return false;
  }
  for (char c : s) {
    if (!is_lower_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string hex_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: 0xAF becomes "af".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0xf];
}

}  // namespace calderix::platform::text

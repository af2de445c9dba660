/*
 * Generates UUIDs, reads them from text and JSON and writes them back. The parsers tell the text
 * forms apart by length, cut off braces or prefix and hand the rest to one digit reader, which
 * relies on that length check. Reading accepts several forms while writing gives lower-case digits
 * only, so a value may come out in another form than it came in.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/text.hpp"

namespace calderix::platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits, skipping hyphens at the positions of the
// hyphenated form when `hyphens` is set.
std::optional<Uuid> read_digits(std::string_view s, bool hyphens, bool lower_only) {
  // s is indexed without a bounds check, so the caller must pass 32 characters, or 36 when
  // `hyphens` is set.
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // The hyphens stand before bytes 4, 6, 8 and 10, at characters 8, 13, 18 and 23; anywhere else
    // a hyphen fails as a digit.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') {
        return std::nullopt;
      }
      ++pos;
    }
    char hi_c = s[pos];
    char lo_c = s[pos + 1];
    // hex_value takes either case, so upper case has to be refused before it.
    if (lower_only && (!text::is_lower_hex_digit(hi_c) || !text::is_lower_hex_digit(lo_c))) {
      return std::nullopt;
    }
    int hi = hex_value(hi_c);
    int lo = hex_value(lo_c);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // The first digit is the high half: "af" gives 10 << 4 | 15, which is 0xAF.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(bytes);
}

// The prefix must be given in lower case, since only s is lowered.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) {
    return false;
  }
  return text::to_lower_ascii(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

Uuid Uuid::random_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // asks only for what is still unfilled.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The kernel's random source is gone: nothing sensible can go on.
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the version (high half of byte 6) and the variant (top two bits of byte 8): 0xFF becomes
  // 0x4F and 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view s) {
  if (s.size() == 32) {
    return read_digits(s, false, false);
  }
  if (s.size() == 36) {
    return read_digits(s, true, false);
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    return read_digits(s.substr(1, 36), true, false);
  }
  if (s.size() == 45 && starts_with_ignoring_case(s, "urn:uuid:")) {
    return read_digits(s.substr(9), true, false);
  }
  return std::nullopt;
}

std::optional<Uuid> Uuid::parse_canonical(std::string_view s) {
  if (s.size() != 36) {
    return std::nullopt;
  }
  return read_digits(s, true, true);
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) {
      return false;
    }
  }
  return true;
}

std::string Uuid::to_simple() const { return text::hex_encode(bytes_.data(), bytes_.size()); }

std::string Uuid::to_string() const {
  std::string hex = to_simple();
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

void write_json(json::Writer& w, const Uuid& id) { w.string(id.to_string()); }

json::Status read(const json::Value& v, Uuid& out) {
  const std::string* s = v.if_string();
  if (!s) {
    return std::unexpected(json::data_error("expected a formatted UUID string, found " +
                                            std::string(json::type_name(v))));
  }
  auto parsed = Uuid::parse(*s);
  if (!parsed) {
    // On failure `out` keeps its old value.
    return std::unexpected(json::data_error("expected a formatted UUID string, found `" + *s + "`"));
  }
  out = *parsed;
  return {};
}

}  // namespace calderix::platform

std::size_t std::hash<calderix::platform::Uuid>::operator()(const calderix::platform::Uuid& u) const noexcept {
  std::size_t h = 0;
  // The leading bytes serve as the hash unmixed, so UUIDs that differ only in later bytes collide.
  std::memcpy(&h, u.bytes().data(), sizeof h);
  return h;
}

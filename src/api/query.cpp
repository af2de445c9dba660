/*
 * Turns the text of a query string into typed optional fields. The loop cuts the text at each "&",
 * cuts each piece at its first "=", and only then decodes both halves, so an encoded "&" or "="
 * stays inside its name or value. The decoded name picks the slot and the parser, and the first
 * refusal ends the loop with no value.
 */
#include "api/query.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "platform/text.hpp"

namespace calderix::api {

namespace {

// The caller must have checked that c is a hexadecimal digit: anything outside 0-9 and a-f is
// computed as if it were an upper-case letter.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Form decoding: "+" is a space, "%XX" a byte; an escape that is not two
// hexadecimal digits stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && platform::text::is_hex_digit(text[i + 1]) &&
               platform::text::is_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Decimal digits, leading zeros allowed, after at most one "+"; nothing else,
// and within the type.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars takes no leading "+", so it is dropped here. The sign arrives only as "%2B":
  // "limit=%2B5" reads as 5, while "limit=+5" decodes to " 5" and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range number is refused, not wrapped: 65536 gives no value for a 16-bit type.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Stores the value once; a second occurrence or a value that does not read
// refuses.
template <class T, class Parse>
bool take(std::optional<T>& slot, std::string_view value, Parse parse) {
  if (slot) return false;
  slot = parse(value);
  return slot.has_value();
}

}  // namespace

std::optional<ListQuery> parse_list_query(std::string_view query) {
  ListQuery out;
  // Kept apart from the plain bool in the result, which could not tell an absent parameter from a
  // given "false"; a repeat after "false" is thus still refused.
  std::optional<bool> include_deleted;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are skipped and not refused.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string name = form_decode(piece.substr(0, eq));
    // A name without "=" gets an empty value, which the number and bool parsers refuse.
    const std::string value = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));

    bool ok = false;
    if (name == "limit") {
      ok = take(out.limit, value, parse_unsigned<std::uint16_t>);
    } else if (name == "after") {
      ok = take(out.after, value, platform::Uuid::parse);
    } else if (name == "tail_lines") {
      ok = take(out.tail_lines, value, parse_unsigned<std::uint16_t>);
    } else if (name == "max_bytes") {
      ok = take(out.max_bytes, value, parse_unsigned<std::uint64_t>);
    } else if (name == "include_deleted") {
      ok = take(include_deleted, value, parse_bool);
    }
    if (!ok) return std::nullopt;
  }
  out.include_deleted = include_deleted.value_or(false);
  return out;
}

}  // namespace calderix::api

#include "platform/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.hpp"

namespace calderix::platform::url {

namespace {

// ---------------------------------------------------------------------------
// Code points

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((b0 & 0xE0) == 0xC0) {
      length = 2, c = b0 & 0x1F, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, c = b0 & 0x0F, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, c = b0 & 0x07, least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string lower_ascii(std::string_view s) { return text::to_lower_ascii(s); }

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

// ---------------------------------------------------------------------------
// Punycode, the encoding of a label's code points in ASCII after "xn--".

constexpr std::uint32_t puny_base = 36;
constexpr std::uint32_t puny_tmin = 1;
constexpr std::uint32_t puny_tmax = 26;
constexpr std::uint32_t puny_skew = 38;
constexpr std::uint32_t puny_damp = 700;
constexpr std::uint32_t puny_initial_bias = 72;
constexpr std::uint32_t puny_initial_n = 128;
constexpr std::uint64_t puny_max = 0xFFFFFFFFu;

std::uint32_t puny_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / puny_damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((puny_base - puny_tmin) * puny_tmax) / 2) {
    delta /= puny_base - puny_tmin;
    k += puny_base;
  }
  return k + (((puny_base - puny_tmin + 1) * delta) / (delta + puny_skew));
}

std::uint32_t puny_threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return puny_tmin;
  if (k >= bias + puny_tmax) return puny_tmax;
  return k - bias;
}

std::optional<std::uint32_t> puny_digit_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

char puny_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  std::size_t start = 0;
  // The basic code points stand before the last delimiter; a delimiter at
  // the very start delimits nothing and is then an invalid digit.
  if (const auto delimiter = input.rfind('-'); delimiter != std::string_view::npos && delimiter > 0) {
    for (char c : input.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(c));
    }
    start = delimiter + 1;
  }
  std::uint64_t n = puny_initial_n;
  std::uint64_t i = 0;
  std::uint32_t bias = puny_initial_bias;
  for (std::size_t in = start; in < input.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = puny_base;; k += puny_base) {
      if (in >= input.size()) return std::nullopt;
      const auto digit = puny_digit_value(input[in++]);
      if (!digit) return std::nullopt;
      if (*digit > (puny_max - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = puny_threshold(k, bias);
      if (*digit < t) break;
      if (w > puny_max / (puny_base - t)) return std::nullopt;
      w *= puny_base - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = puny_adapt(static_cast<std::uint32_t>(i - old_i), points, old_i == 0);
    n += i / points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    i %= points;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::string punycode_encode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = puny_initial_n;
  std::uint64_t delta = 0;
  std::uint32_t bias = puny_initial_bias;
  while (handled < input.size()) {
    char32_t m = 0x10FFFF;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += static_cast<std::uint64_t>(m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = puny_base;; k += puny_base) {
        const std::uint32_t t = puny_threshold(k, bias);
        if (q < t) break;
        out.push_back(puny_digit(static_cast<std::uint32_t>(t + (q - t) % (puny_base - t))));
        q = (q - t) / (puny_base - t);
      }
      out.push_back(puny_digit(static_cast<std::uint32_t>(q)));
      bias = puny_adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Domain to ASCII: UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off, CheckBidi and CheckJoiners on, nontransitional.
//
// libidn2 maps and normalises by UTS #46, but it also applies rules that
// those settings leave off: the hyphen rules, the 63-byte label and 255-byte
// name limits, and the IDNA2008 code point table, which refuses symbols such
// as U+2603 that UTS #46 takes. It sees one label at a time here, so the
// name limit, empty labels and the final dot never reach it; a label it
// refuses for a hyphen is read piece by piece between its hyphens; a label
// it refuses by the IDNA2008 table alone is read again without that table
// (its transitional mode, which differs from the nontransitional one only
// for U+00DF, U+03C2, U+200C and U+200D, so only for labels without them).
// Those second readings skip its Bidi rule, so they are never made in a
// name that may be a Bidi domain name. Labels are cut at the four code
// points that UTS #46 maps to a full stop; hyphens are the three it maps to
// a hyphen-minus.

bool is_label_separator(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }
bool is_hyphen_source(char32_t c) { return c == U'-' || c == 0xFE63 || c == 0xFF0D; }
bool is_deviation(char32_t c) { return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D; }

// The blocks where characters of the Bidi classes R, AL and AN live (with
// some of other classes): a label holding one may be right-to-left, and a
// name holding one may be a Bidi domain name.
bool may_be_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

bool has_right_to_left(std::u32string_view s) { return std::any_of(s.begin(), s.end(), may_be_right_to_left); }

struct Lookup {
  int rc = IDN2_OK;
  std::string ascii;
};

Lookup idn2_label(std::string_view label, int flags) {
  const std::string owned(label);
  uint8_t* out = nullptr;
  Lookup result;
  result.rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(owned.c_str()), &out, flags | IDN2_NO_ALABEL_ROUNDTRIP);
  if (result.rc == IDN2_OK && out != nullptr) result.ascii = reinterpret_cast<const char*>(out);
  idn2_free(out);
  return result;
}

bool is_hyphen_refusal(int rc) { return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND; }

// Refusals by the IDNA2008 tables that UTS #46 does not apply.
bool is_table_refusal(int rc) {
  return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_UNASSIGNED;
}

// The code points a label's ASCII form stands for.
std::optional<std::u32string> unicode_of(std::string_view ascii) {
  if (starts_with_xn(ascii)) return punycode_decode(ascii.substr(4));
  std::u32string out(ascii.begin(), ascii.end());
  return out;
}

std::optional<std::string> unicode_label(std::u32string_view label, bool compensate, bool check_a_label = true);
std::optional<std::string> ascii_label(std::u32string_view label, bool compensate);

// A piece of a label after a hyphen, which may begin with a combining mark
// there: it is read behind a "q", which composes with nothing and is taken
// off again.
std::optional<std::u32string> piece_after_hyphen(std::u32string_view piece) {
  std::u32string behind_q = U"q";
  behind_q += piece;
  const auto ascii = unicode_label(behind_q, true);
  if (!ascii) return std::nullopt;
  auto mapped = unicode_of(*ascii);
  if (!mapped || mapped->empty() || mapped->front() != U'q') return std::nullopt;
  mapped->erase(0, 1);
  return mapped;
}

// A label that libidn2 refused for a hyphen, read as the pieces between its
// hyphens: mapping is by code point and a hyphen-minus neither composes nor
// joins, so the mapped label is the mapped pieces joined by hyphen-minus.
std::optional<std::string> label_between_hyphens(std::u32string_view label) {
  std::u32string mapped;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < label.size() && !is_hyphen_source(label[end])) ++end;
    const std::u32string_view piece = label.substr(start, end - start);
    if (!piece.empty()) {
      std::optional<std::u32string> piece_mapped;
      if (is_ascii(piece)) {
        piece_mapped = std::u32string(piece);
        for (char32_t& c : *piece_mapped) {
          if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        }
      } else if (start > 0) {
        piece_mapped = piece_after_hyphen(piece);
      } else if (const auto ascii = unicode_label(piece, true)) {
        piece_mapped = unicode_of(*ascii);
      }
      if (!piece_mapped) return std::nullopt;
      mapped += *piece_mapped;
    }
    if (end == label.size()) break;
    mapped.push_back(U'-');
    start = end + 1;
  }
  // A label that maps to an A-label is read as one.
  if (mapped.size() >= 4 && mapped.substr(0, 4) == U"xn--") {
    if (!is_ascii(mapped)) return std::nullopt;
    return ascii_label(mapped, true);
  }
  if (is_ascii(mapped)) return std::string(mapped.begin(), mapped.end());
  return "xn--" + punycode_encode(mapped);
}

// A label without label separators, holding a code point beyond ASCII.
// A label that maps to an A-label comes out of libidn2 without a full check
// of that A-label, so an A-label it returns is checked as one here (unless
// this is that check).
std::optional<std::string> unicode_label(std::u32string_view label, bool compensate, bool check_a_label) {
  const std::string utf8 = encode_utf8(label);
  const auto accepted = [&](std::string ascii) -> std::optional<std::string> {
    if (!check_a_label || !starts_with_xn(ascii)) return ascii;
    return ascii_label(std::u32string(ascii.begin(), ascii.end()), compensate);
  };
  const Lookup strict = idn2_label(utf8, IDN2_NONTRANSITIONAL);
  if (strict.rc == IDN2_OK) return accepted(strict.ascii);
  if (!compensate) return std::nullopt;
  if (is_hyphen_refusal(strict.rc)) return label_between_hyphens(label);
  if (is_table_refusal(strict.rc) && std::none_of(label.begin(), label.end(), is_deviation)) {
    const Lookup lenient = idn2_label(utf8, IDN2_TRANSITIONAL);
    if (lenient.rc == IDN2_OK) return accepted(lenient.ascii);
    if (is_hyphen_refusal(lenient.rc)) return label_between_hyphens(label);
  }
  return std::nullopt;
}

// One label of a name; `compensate` is false in a name that may be a Bidi
// domain name, where libidn2's own reading is the only one.
std::optional<std::string> ascii_label(std::u32string_view label, bool compensate) {
  if (label.empty()) return std::string();
  if (!is_ascii(label)) return unicode_label(label, compensate);
  const std::string lower = lower_ascii(std::string(label.begin(), label.end()));
  if (!starts_with_xn(lower)) return lower;
  // An A-label stands for its decoded label, which must be a label of
  // valid code points in normal form: reading it again must give it back.
  const auto decoded = punycode_decode(std::string_view(lower).substr(4));
  if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
  const auto again = unicode_label(*decoded, compensate, false);
  if (!again || *again != "xn--" + punycode_encode(*decoded)) return std::nullopt;
  return again;
}

// The left-to-right Bidi rule for a label of a Bidi domain name, for the
// code points whose class is known here: ASCII letters are L, digits EN,
// and the other ASCII characters a host can hold are neither L nor EN. A
// label must start with L and end with L or EN.
bool passes_left_to_right_rule(std::u32string_view label) {
  if (label.empty()) return true;
  const char32_t first = label.front();
  const char32_t last = label.back();
  if (first < 0x80 && !is_ascii_alpha(first)) return false;
  if (last < 0x80 && !is_ascii_alnum(last)) return false;
  return true;
}

// The labels of a name in ASCII, each read on its own.
std::optional<std::vector<std::string>> ascii_labels(const std::vector<std::u32string_view>& labels, bool compensate) {
  std::vector<std::string> out;
  for (std::u32string_view label : labels) {
    auto ascii = ascii_label(label, compensate);
    if (!ascii) return std::nullopt;
    out.push_back(std::move(*ascii));
  }
  return out;
}

std::optional<std::string> unicode_to_ascii(std::u32string_view domain) {
  std::vector<std::u32string_view> labels;
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < domain.size() && !is_label_separator(domain[end])) ++end;
    labels.push_back(domain.substr(start, end - start));
    if (end == domain.size()) break;
    start = end + 1;
  }
  // Whether the name is a Bidi domain name shows in its mapped labels; when
  // it may be one, the labels are read again without the second readings,
  // and each left-to-right label must pass the Bidi rule too.
  auto ascii = ascii_labels(labels, true);
  if (!ascii) return std::nullopt;
  std::vector<std::u32string> unicode;
  for (const std::string& label : *ascii) {
    auto code_points = unicode_of(label);
    if (!code_points) return std::nullopt;
    unicode.push_back(std::move(*code_points));
  }
  if (std::any_of(unicode.begin(), unicode.end(), [](const auto& u) { return has_right_to_left(u); })) {
    ascii = ascii_labels(labels, false);
    if (!ascii) return std::nullopt;
    for (const std::string& label : *ascii) {
      const auto code_points = unicode_of(label);
      if (!code_points) return std::nullopt;
      if (!has_right_to_left(*code_points) && !passes_left_to_right_rule(*code_points)) return std::nullopt;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < ascii->size(); ++i) {
    if (i > 0) out.push_back('.');
    out += (*ascii)[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(char c) {
  static constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return forbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

bool has_forbidden_domain_code_point(std::string_view s) {
  return std::any_of(s.begin(), s.end(), is_forbidden_domain_code_point);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // A forbidden code point is ASCII, and ASCII survives the mapping (at
  // most changing case), so such a name fails whatever the mapping does;
  // refusing it first also keeps NUL away from libidn2.
  if (has_forbidden_domain_code_point(domain)) return std::nullopt;
  std::string result;
  bool has_a_label = false;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(domain.find('.', start), domain.size());
    has_a_label = has_a_label || starts_with_xn(domain.substr(start, end - start));
    if (end == domain.size()) break;
    start = end + 1;
  }
  if (is_ascii(domain) && !has_a_label) {
    // For such a name ToASCII with these settings only lowers the case.
    result = lower_ascii(domain);
  } else {
    const auto code_points = decode_utf8(domain);
    if (!code_points) return std::nullopt;  // U+FFFD after decoding, which is disallowed
    auto ascii = unicode_to_ascii(*code_points);
    if (!ascii) return std::nullopt;
    result = std::move(*ascii);
  }
  if (result.empty() || has_forbidden_domain_code_point(result)) return std::nullopt;
  return result;
}

// Numbers above this are out of range for every part of an IPv4 address.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// An IPv4 number: decimal, octal after "0", hexadecimal after "0x" or "0X"
// ("0x" alone is zero). Large values are capped, which keeps them out of
// range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, ipv4_number_cap);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(s.find('.', start), s.size());
    parts.push_back(s.substr(start, end - start));
    if (end == s.size()) break;
    start = end + 1;
  }
  return parts;
}

// Whether the last label (before one final dot) is a number, which makes
// the whole host an IPv4 address or nothing.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  if (!input.empty() && input[0] == ':') {
    if (at(1) != ':') return std::nullopt;
    p = 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && hex_value(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (p < input.size() && input[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= input.size() || input[p] < '0' || input[p] > '9') return std::nullopt;
        while (p < input.size() && input[p] >= '0' && input[p] <= '9') {
          const auto number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < input.size() && input[p] == ':') {
      ++p;
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero
// pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), digits[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 && hex_value(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// A host of a scheme that is not special: anything but the forbidden host
// code points, with controls and non-ASCII bytes percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) return std::nullopt;
  std::string out;
  text::append_percent_encoded(out, input, [](unsigned char u) { return u >= 0x20 && u <= 0x7E; });
  return out;
}

// ---------------------------------------------------------------------------
// The URL

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets: a byte outside its set is written as it is.
// Every byte of a non-ASCII code point is in each of them.
bool outside_c0_control_set(unsigned char u) { return u >= 0x20 && u <= 0x7E; }

bool outside_set(unsigned char u, std::string_view extra) {
  return outside_c0_control_set(u) && extra.find(static_cast<char>(u)) == std::string_view::npos;
}

constexpr std::string_view fragment_set = " \"<>`";
constexpr std::string_view query_set = " \"#<>";
constexpr std::string_view special_query_set = " \"#<>'";
constexpr std::string_view path_set = " \"#<>?`{}";
constexpr std::string_view userinfo_set = " \"#<>?^`{}/:;=@[\\]|";

void append_encoded(std::string& out, std::string_view s, std::string_view set) {
  text::append_percent_encoded(out, s, [set](unsigned char u) { return outside_set(u, set); });
}

std::string encode_userinfo(std::string_view s) {
  std::string out;
  append_encoded(out, s, userinfo_set);
  return out;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool is_single_dot(std::string_view segment) { return segment == "." || text::to_lower_ascii(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
  const std::string lower = text::to_lower_ascii(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The query from after its "?" and the fragment from after its "#".
void read_query_and_fragment(std::string_view rest, bool special, Url& url) {
  if (rest.starts_with('?')) {
    const std::size_t hash = std::min(rest.find('#'), rest.size());
    std::string query;
    append_encoded(query, rest.substr(1, hash - 1), special ? special_query_set : query_set);
    url.query = std::move(query);
    rest.remove_prefix(hash);
  }
  if (rest.starts_with('#')) {
    std::string fragment;
    append_encoded(fragment, rest.substr(1), fragment_set);
    url.fragment = std::move(fragment);
  }
}

// The path state: segments up to the first "?" or "#", with "." and ".."
// segments resolved as they come, then the query and the fragment.
void read_path(std::string_view rest, Url& url) {
  const bool special = is_special_scheme(url.scheme);
  const bool file = url.scheme == "file";
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  std::string buffer;
  std::size_t i = 0;
  for (;; ++i) {
    const bool end = i == rest.size() || rest[i] == '?' || rest[i] == '#';
    if (!end && !is_slash(rest[i])) {
      append_encoded(buffer, rest.substr(i, 1), path_set);
      continue;
    }
    if (is_double_dot(buffer)) {
      // A drive letter at the start of a file path is never taken away.
      if (!segments.empty() && !(file && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0]))) {
        segments.pop_back();
      }
      if (end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (end) segments.emplace_back();
    } else {
      if (file && segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
      segments.push_back(std::move(buffer));
    }
    buffer.clear();
    if (end) break;
  }
  url.path.clear();
  for (const std::string& segment : segments) {
    url.path.push_back('/');
    url.path += segment;
  }
  read_query_and_fragment(rest.substr(i), special, url);
}

// The path start state: a special URL always has a path, of which one
// leading slash is consumed; another URL may have none.
void read_path_start(std::string_view rest, Url& url) {
  const bool special = is_special_scheme(url.scheme);
  if (special) {
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    read_path(rest, url);
  } else if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
    read_query_and_fragment(rest, special, url);
  } else {
    if (rest[0] == '/') rest.remove_prefix(1);
    read_path(rest, url);
  }
}

// The path of a URL such as "mailto:x", kept as it stands but for controls
// and non-ASCII bytes.
void read_opaque_path(std::string_view rest, Url& url) {
  url.opaque_path = true;
  const std::size_t end = std::min(rest.find_first_of("?#"), rest.size());
  append_encoded(url.path, rest.substr(0, end), {});
  read_query_and_fragment(rest.substr(end), false, url);
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;
  const auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<Url> parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; so do tabs and line
  // breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // Code points are what the parser reads; bytes that are not UTF-8 name
  // none.
  if (!text::is_valid_utf8(cleaned)) return std::nullopt;
  const std::string_view s = cleaned;

  // Without a base URL, the input must start with a scheme and ":".
  std::size_t colon = 0;
  while (colon < s.size() && (is_ascii_alnum(static_cast<unsigned char>(s[colon])) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon == 0 || colon == s.size() || s[colon] != ':' || !is_ascii_alpha(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  Url url;
  url.scheme = lower_ascii(s.substr(0, colon));
  const bool special = is_special_scheme(url.scheme);
  std::string_view rest = s.substr(colon + 1);
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    url.host = "";
    if (rest.empty() || !is_slash(rest[0])) {
      read_path(rest, url);
      return url;
    }
    if (rest.size() < 2 || !is_slash(rest[1])) {
      read_path(rest.substr(1), url);
      return url;
    }
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
    const std::string_view buffer = rest.substr(0, end);
    if (is_windows_drive_letter(buffer)) {
      // A drive letter where the host would be begins the path.
      read_path(rest, url);
      return url;
    }
    if (!buffer.empty()) {
      auto host = parse_host(buffer, true);
      if (!host) return std::nullopt;
      url.host = *host == "localhost" ? "" : std::move(*host);
    }
    read_path_start(rest.substr(end), url);
    return url;
  }

  if (special) {
    // Any run of slashes and backslashes leads to the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('/')) {
    // A path without an authority.
    read_path(rest.substr(1), url);
    return url;
  } else {
    read_opaque_path(rest, url);
    return url;
  }

  const std::size_t authority_end =
      std::min(special ? rest.find_first_of("/\\?#") : rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  // Credentials end at the last "@"; an earlier "@" is part of them.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string credentials;
    for (char c : authority.substr(0, at)) {
      if (c == '@') {
        credentials += "%40";
      } else {
        credentials.push_back(c);
      }
    }
    const std::size_t password_colon = credentials.find(':');
    url.username = encode_userinfo(std::string_view(credentials).substr(0, password_colon));
    if (password_colon != std::string::npos) {
      url.password = encode_userinfo(std::string_view(credentials).substr(password_colon + 1));
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // The host ends at the first ":" outside brackets; the port follows.
  std::size_t host_end = 0;
  bool inside_brackets = false;
  while (host_end < authority.size() && (authority[host_end] != ':' || inside_brackets)) {
    if (authority[host_end] == '[') inside_brackets = true;
    if (authority[host_end] == ']') inside_brackets = false;
    ++host_end;
  }
  const std::string_view host_text = authority.substr(0, host_end);
  if (host_end < authority.size() && host_text.empty()) return std::nullopt;
  if (special && host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text, special);
  if (!host) return std::nullopt;
  url.host = std::move(*host);

  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
    }
    if (value > 65535) return std::nullopt;
    if (!port.empty() && default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }

  read_path_start(rest, url);
  return url;
}

std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.starts_with("//")) {
    // Without "/." the empty first segment would read as an authority.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

HttpsVerdict judge_https(std::string_view input) {
  const auto url = parse(input);
  if (!url) return HttpsVerdict::Invalid;
  if (url->scheme != "https" || !url->host || !url->username.empty() || !url->password.empty() || url->query ||
      url->fragment) {
    return HttpsVerdict::NotPlainHttps;
  }
  return HttpsVerdict::Fine;
}

}  // namespace calderix::platform::url

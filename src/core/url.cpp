#include "core/url.hpp"

#include <charconv>
#include <string>

#include "core/text.hpp"

namespace calderix::core::url {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Code points a domain may not hold after percent-decoding in the URL
// Standard's host parser (the C0 controls and DEL are checked apart).
bool is_forbidden_domain_char(char c) {
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return forbidden.find(c) != std::string_view::npos;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!text::is_hex_digit(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || is_forbidden_domain_char(c)) return false;
  }
  return true;
}

}  // namespace

// The parts of the URL Standard's basic parser that decide whether an
// absolute URL of a special scheme parses, and what it then holds.
HttpsVerdict judge_https(std::string_view input) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and line
  // breaks anywhere are removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string url;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }

  const auto colon = url.find(':');
  if (url.empty() || colon == std::string::npos || colon == 0) return HttpsVerdict::Invalid;
  const char first = url.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return HttpsVerdict::Invalid;
  for (char c : std::string_view(url).substr(0, colon)) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return HttpsVerdict::Invalid;
  }
  const std::string scheme = text::to_lower_ascii(std::string_view(url).substr(0, colon));
  // Any other scheme parses (as an opaque or authority-less URL) and is
  // then not HTTPS.
  if (!is_special_scheme(scheme) || scheme == "file") return HttpsVerdict::NotPlainHttps;

  std::string_view rest = std::string_view(url).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

  bool credentials = false;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    credentials = at > 0;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    const std::string_view port = authority.substr(port_colon + 1);
    if (!port.empty()) {
      std::uint32_t value = 0;
      const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (error != std::errc() || end != port.data() + port.size() || value > 65535) return HttpsVerdict::Invalid;
    }
  }
  if (!valid_host(host)) return HttpsVerdict::Invalid;

  const bool query_or_fragment = after.find_first_of("?#") != std::string_view::npos;
  if (scheme != "https" || credentials || query_or_fragment) return HttpsVerdict::NotPlainHttps;
  return HttpsVerdict::Fine;
}

}  // namespace calderix::core::url

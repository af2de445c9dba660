// Parsing of absolute URLs by the URL Standard's rules, as far as the checks
// of repository and image-server locations read them: scheme, credentials,
// host, port, and whether a query or a fragment is present. The host parser
// is complete (percent-decoding, IPv4 in all its number forms, IPv6, opaque
// hosts, domain to ASCII), since it decides whether a URL parses at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calderix::platform::url {

// What the checks read of a parsed URL.
struct Url {
  std::string scheme;  // lower case
  // Percent-encoded as the parser leaves them; empty when absent.
  std::string username;
  std::string password;
  // Serialised: a domain in ASCII, a dotted IPv4 address, a bracketed and
  // compressed IPv6 address, an opaque host, or the empty host. Absent for
  // a URL without an authority, such as "mailto:x".
  std::optional<std::string> host;
  // Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  // Present even when empty: "https://h/?" has a query.
  bool has_query = false;
  bool has_fragment = false;

  friend bool operator==(const Url&, const Url&) = default;
};

// The URL that `input` names on its own (no base URL), or no value when it
// does not parse.
std::optional<Url> parse(std::string_view input);

// The host parser: the serialised host, or no value when `input` is no
// host. A `special` scheme (http, https, ws, wss, ftp, file) has a domain
// or an IP address as its host; any other scheme an opaque host.
std::optional<std::string> parse_host(std::string_view input, bool special);

// How a location fares: it does not parse as an absolute URL, it parses but
// is not a plain HTTPS location, or it is fine.
enum class HttpsVerdict : std::uint8_t { Invalid, NotPlainHttps, Fine };

HttpsVerdict judge_https(std::string_view input);

// An absolute https URL with a host and without user name, password, query
// or fragment; a port and a path are allowed.
inline bool is_plain_https(std::string_view input) { return judge_https(input) == HttpsVerdict::Fine; }

}  // namespace calderix::platform::url

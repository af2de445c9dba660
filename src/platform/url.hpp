// Parsing of absolute URLs by the URL Standard's rules, and their
// serialization. The host parser is complete (percent-decoding, IPv4 in all
// its number forms, IPv6, opaque hosts, domain to ASCII), since it decides
// whether a URL parses at all; paths, queries and fragments are read and
// percent-encoded as the Standard does, so that a URL written out again is
// the URL the checks read. Relative references (a base URL) are not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calderix::platform::url {

// A parsed URL; every text is in its serialised form.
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
  // Percent-encoded, dot segments resolved: "/" before each segment
  // ("https://h" has the path "/"), or an opaque path as it follows the
  // scheme ("x" of "mailto:x").
  std::string path;
  bool opaque_path = false;
  // Without their "?" and "#"; present even when empty: "https://h/?" has a
  // query.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  friend bool operator==(const Url&, const Url&) = default;
};

// The URL that `input` names on its own (no base URL), or no value when it
// does not parse.
std::optional<Url> parse(std::string_view input);

// The URL written out: the Standard's serializer (with the fragment).
// Parsing the result gives the same URL again.
std::string serialize(const Url& url);

// http, https, ws, wss, ftp and file: the schemes whose URLs have a host
// (or, for file, a path) in the Standard's fixed form, where a backslash
// counts as a slash.
bool is_special_scheme(std::string_view scheme);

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

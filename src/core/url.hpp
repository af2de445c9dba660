// Whether a location is a plain HTTPS URL, judged by the URL Standard's
// parsing rules: the rule for the Incus image server and for the Git sources
// of Projects and Workspaces.
#pragma once

#include <cstdint>
#include <string_view>

namespace calderix::core::url {

// How a location fares: it does not parse as an absolute URL, it parses but
// is not a plain HTTPS location, or it is fine.
enum class HttpsVerdict : std::uint8_t { Invalid, NotPlainHttps, Fine };

HttpsVerdict judge_https(std::string_view input);

// An absolute https URL with a host and without user name, password, query
// or fragment.
inline bool is_plain_https(std::string_view input) { return judge_https(input) == HttpsVerdict::Fine; }

}  // namespace calderix::core::url

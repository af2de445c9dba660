// The `error` field of the workers' failure events: the display text of what
// made an attempt fail, fit for a log that operators pass around. Whatever
// the backend answered may echo a request back (a container's environment,
// a repository location, a configuration file), so the text is cleared of
// secrets before it is logged, and bounded.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace calderix::service {

// The most bytes a failure text has.
inline constexpr std::size_t failure_text_limit = 1024;

// What stands in place of a secret.
inline constexpr std::string_view redacted_text = "[redacted]";

// `text` with every secret replaced by "[redacted]" (a private key block by
// "[redacted private key]"):
// - each of `secrets` (the caller's own, such as a Service password) wherever
//   it appears; texts shorter than 8 bytes are ignored, since removing them
//   would take the message apart without protecting anything;
// - the user information of a URL ("https://user:password@host/..." becomes
//   "https://[redacted]@host/...");
// - PEM and OpenSSH private key blocks, also when the text begins or ends in
//   the middle of one;
// - the value after a name that says it is a secret ("POSTGRES_PASSWORD=…",
//   "\"token\": \"…\"", "Authorization: Basic …");
// - a token after "Bearer", and tokens whose form gives them away (JSON web
//   tokens, personal access tokens of the common Git hosts).
// The result is valid UTF-8 (a byte that is not becomes U+FFFD) of at most
// failure_text_limit bytes, cut on a character boundary and ending in "…"
// when it was cut.
std::string failure_text(std::string_view text, std::initializer_list<std::string_view> secrets = {});

}  // namespace calderix::service

// The browser UI's pairing and session state, kept in memory for one daemon
// run: a one-time pairing code, valid for 300 s, that a browser exchanges for
// one session of 1800 s, carried by a cookie and guarded by a CSRF token.
// Copies of the handle share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/http.hpp"
#include "platform/task.hpp"

namespace calderix::api {

inline constexpr std::string_view session_cookie = "calderix_session";
inline constexpr std::string_view csrf_header = "x-csrf-token";

// The tokens of a live session: the cookie's value and the CSRF token that
// every request but a GET repeats in "x-csrf-token".
struct SessionTokens {
  std::string session_token;
  std::string csrf_token;

  friend bool operator==(const SessionTokens&, const SessionTokens&) = default;
};

// The monotonic clock the code and the sessions expire by; tests move it.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

class BrowserSessions {
 public:
  static constexpr std::chrono::seconds pairing_lifetime{300};
  static constexpr std::chrono::seconds session_lifetime{1800};

  // Makes the one-time pairing code (a random version-4 UUID in its
  // lower-case hyphenated form) and returns it beside the handle. The caller
  // writes it to `pairing_code_file`; a successful pairing removes that file.
  // Without `now`, the steady clock.
  static std::pair<BrowserSessions, std::string> create(std::filesystem::path pairing_code_file,
                                                        MonotonicNow now = nullptr);

  const std::filesystem::path& pairing_code_file() const;

  // The live session named by the request's "calderix_session" cookie.
  // Every expired session is dropped on the way; the lookup never extends
  // one.
  platform::Task<std::optional<SessionTokens>> session(const Request& request) const;

  // Exchanges the pairing code for the run's one session: refused for a code
  // that is not the stored one, once it has expired, and once it was used.
  // A refusal changes nothing. On success the code file is removed; failing
  // to remove it does not undo the pairing.
  platform::Task<std::optional<SessionTokens>> pair(std::string code) const;

  // Ends the session of that token; an unknown token is no error.
  platform::Task<void> revoke(std::string session_token) const;

 private:
  struct State;
  explicit BrowserSessions(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The work is done on the shared state itself, so that it never depends
  // on the handle that started it.
  static platform::Task<std::optional<SessionTokens>> lookup(std::shared_ptr<State> state,
                                                         std::optional<std::string> token);
  static platform::Task<std::optional<SessionTokens>> pair_with(std::shared_ptr<State> state, std::string code);
  static platform::Task<void> revoke_in(std::shared_ptr<State> state, std::string session_token);
  std::shared_ptr<State> state_;
};

// Whether the text holds only visible ASCII and horizontal tabs, as a header
// that is compared or parsed must.
bool visible_ascii(std::string_view text);

// The value of the named cookie in the request's first "cookie" header: the
// first "name=value" pair whose name matches exactly. None when there is no
// such pair or the header holds a byte that is not visible ASCII.
std::optional<std::string_view> cookie_value(const Request& request, std::string_view name);

// Whether the request's first "x-csrf-token" header is visible ASCII and
// equal to the session's token.
bool csrf_matches(const Request& request, std::string_view csrf_token);

// Marks a response uncacheable and not to be sniffed, replacing whatever
// the route set for those two headers.
void no_store(Response& response);

// A bare status with an empty body and the no_store headers.
Response no_store_status(std::uint16_t status);

}  // namespace calderix::api

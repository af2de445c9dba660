/*
 * Keeps the pairing code and the sessions in one shared State. Pairing turns the code into a map
 * entry, lookups find that entry by its token and revoking erases it; all three take the same
 * mutex first. The public methods pass a copy of the shared pointer to static coroutines, so the
 * state stays alive while one is suspended, even if the handle is gone. The free functions read
 * the cookie and CSRF headers and set the headers that forbid caching.
 */
#include "api/sessions.hpp"

#include <system_error>
#include <unordered_map>

#include "platform/async_mutex.hpp"
#include "platform/event_loops.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace calderix::api {

namespace {

// The value of a map entry; the session token is the key and is not repeated here.
struct Session {
  std::string csrf_token;
  std::chrono::steady_clock::time_point expires_at;
};

// Compares two texts of the pairing code's length without leaving the loop
// early, so that the time taken does not tell how much of a guess was right.
bool same_code(std::string_view given, std::string_view stored) {
  if (given.size() != stored.size()) return false;
  unsigned accumulator = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Equal bytes give 0 and any difference sets a bit that later bytes cannot clear: 'a' against
    // 'b' is 0x61 ^ 0x62 = 3, so the result stays nonzero.
    accumulator |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(stored[i]);
  }
  return accumulator == 0;
}

// A hyphenated UUID has 32 hexadecimal digits and 4 hyphens.
constexpr std::size_t code_length = 36;

}  // namespace

struct BrowserSessions::State {
  MonotonicNow now;
  // Held only for the in-memory steps, never across file-system work.
  platform::AsyncMutex mutex;
  // Absent once a browser has paired with it; never set again.
  std::optional<std::string> pairing_code;
  std::chrono::steady_clock::time_point pairing_expires_at;
  std::filesystem::path pairing_code_file;
  std::unordered_map<std::string, Session> sessions;

  // Call with the mutex held. The bound is inclusive: a session made at second 100 expires at 1900
  // and is already dropped at exactly 1900.
  void prune(std::chrono::steady_clock::time_point at) {
    std::erase_if(sessions, [at](const auto& entry) { return entry.second.expires_at <= at; });
  }
};

std::pair<BrowserSessions, std::string> BrowserSessions::create(std::filesystem::path pairing_code_file,
                                                                MonotonicNow now) {
  auto state = std::make_shared<State>();
  state->now = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
  std::string code = platform::Uuid::random_v4().to_string();
  state->pairing_code = code;
  state->pairing_expires_at = state->now() + pairing_lifetime;
  state->pairing_code_file = std::move(pairing_code_file);
  return {BrowserSessions(std::move(state)), std::move(code)};
}

const std::filesystem::path& BrowserSessions::pairing_code_file() const { return state_->pairing_code_file; }

platform::Task<std::optional<SessionTokens>> BrowserSessions::session(const Request& request) const {
  const auto cookie = cookie_value(request, session_cookie);
  std::optional<std::string> token;
  // Copies the token out of the request's header, so the coroutine does not depend on the request
  // staying alive.
  if (cookie) token.emplace(*cookie);
  return lookup(state_, std::move(token));
}

platform::Task<std::optional<SessionTokens>> BrowserSessions::lookup(std::shared_ptr<State> state,
                                                                 std::optional<std::string> token) {
  if (!token) co_return std::nullopt;
  auto locking = state->mutex.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  // Pruning before the search is what keeps an expired session from being found. No other step
  // prunes, so expired entries stay in the map until the next lookup that carries a cookie.
  state->prune(state->now());
  const auto found = state->sessions.find(*token);
  if (found == state->sessions.end()) co_return std::nullopt;
  co_return SessionTokens{found->first, found->second.csrf_token};
}

platform::Task<std::optional<SessionTokens>> BrowserSessions::pair(std::string code) const {
  return pair_with(state_, std::move(code));
}

platform::Task<std::optional<SessionTokens>> BrowserSessions::pair_with(std::shared_ptr<State> state, std::string code) {
  // A text of the wrong length is refused without waiting for the mutex.
  if (code.size() != code_length) co_return std::nullopt;
  std::optional<SessionTokens> paired;
  std::filesystem::path code_file;
  {
    auto locking = state->mutex.lock();
    const platform::AsyncMutex::Guard guard = co_await std::move(locking);
    if (!state->pairing_code) co_return std::nullopt;
    if (!same_code(code, *state->pairing_code)) co_return std::nullopt;
    const auto now = state->now();
    if (state->pairing_expires_at <= now) co_return std::nullopt;
    // Cleared under the same lock as the check, so of two browsers sending the right code at once,
    // the second finds none.
    state->pairing_code.reset();
    // Copied out so that the file can be removed after the guard is released and lookups do not
    // wait for the disk.
    code_file = state->pairing_code_file;
    SessionTokens tokens{platform::Uuid::random_v4().to_string(), platform::Uuid::random_v4().to_string()};
    // Uses the clock reading that the expiry check used, so the session's 1800 s run from the
    // moment the code was accepted.
    state->sessions.insert_or_assign(tokens.session_token, Session{tokens.csrf_token, now + session_lifetime});
    paired = std::move(tokens);
  }
  // The browser has proved it could read the file; it has served its turn.
  // Whether it is still there, or can be removed, does not matter.
  auto remove = [code_file] {
    std::error_code ignored;
    std::filesystem::remove(code_file, ignored);
  };
  auto removing = platform::run_blocking(std::move(remove));
  co_await std::move(removing);
  co_return paired;
}

platform::Task<void> BrowserSessions::revoke(std::string session_token) const {
  return revoke_in(state_, std::move(session_token));
}

platform::Task<void> BrowserSessions::revoke_in(std::shared_ptr<State> state, std::string session_token) {
  auto locking = state->mutex.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  state->sessions.erase(session_token);
}

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (0x20) to tilde (0x7e) pass, as does a tab. The unsigned cast keeps bytes from 0x80 up
    // from turning negative where char is signed. An empty text passes.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> cookie_value(const Request& request, std::string_view name) {
  const auto header = request.header("cookie");
  if (!header || !visible_ascii(*header)) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = platform::text::trim(rest.substr(0, semicolon));
    const std::size_t equals = piece.find('=');
    // Only the first "=" splits the pair, so a value may hold more of them. In "a=1;
    // calderix_session=x=y" the second piece is trimmed and yields "x=y".
    if (equals != std::string_view::npos && piece.substr(0, equals) == name) return piece.substr(equals + 1);
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

bool csrf_matches(const Request& request, std::string_view csrf_token) {
  const auto given = request.header(csrf_header);
  // A missing header counts as a mismatch.
  return given && visible_ascii(*given) && *given == csrf_token;
}

void no_store(Response& response) {
  response.set_header("cache-control", "no-store");
  response.set_header("x-content-type-options", "nosniff");
}

Response no_store_status(std::uint16_t status) {
  Response response{status, {}, {}};
  no_store(response);
  return response;
}

}  // namespace calderix::api

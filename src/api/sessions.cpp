#include "api/sessions.hpp"

#include "core/uuid.hpp"

namespace calderix::api {

struct BrowserSessions::State {
  // Absent once a browser has paired with it.
  std::optional<std::string> pairing_code;
  std::chrono::steady_clock::time_point pairing_expires_at;
  std::filesystem::path pairing_code_file;
};

std::pair<BrowserSessions, std::string> BrowserSessions::create(std::filesystem::path pairing_code_file) {
  auto state = std::make_shared<State>();
  std::string code = core::Uuid::random_v4().to_string();
  state->pairing_code = code;
  state->pairing_expires_at = std::chrono::steady_clock::now() + pairing_lifetime;
  state->pairing_code_file = std::move(pairing_code_file);
  return {BrowserSessions(std::move(state)), std::move(code)};
}

const std::filesystem::path& BrowserSessions::pairing_code_file() const { return state_->pairing_code_file; }

}  // namespace calderix::api

// The browser UI's pairing and session state, kept in memory for one daemon
// run: a one-time pairing code, valid for 300 s, that a browser exchanges for
// a session. Copies of the handle share one state.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace calderix::api {

class BrowserSessions {
 public:
  static constexpr std::chrono::seconds pairing_lifetime{300};

  // Makes the one-time pairing code (a random version-4 UUID in its
  // lower-case hyphenated form) and returns it beside the handle. The caller
  // writes it to `pairing_code_file`; a successful pairing removes that file.
  static std::pair<BrowserSessions, std::string> create(std::filesystem::path pairing_code_file);

  const std::filesystem::path& pairing_code_file() const;

 private:
  struct State;
  explicit BrowserSessions(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace calderix::api

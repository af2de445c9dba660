// What the stand-in daemons (a Python script each) share: the script run as
// a child process on a Unix socket in a private temporary directory, with
// its control socket beside it, and the control commands every one of them
// takes. The process is stopped when the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

// One request as a stand-in received it.
struct StandinRequest {
  std::string method;
  std::string path;               // without the query
  std::string query;              // raw, without "?"
  std::string body;               // raw
  platform::json::Value headers;  // lower-case names
  double time = 0;                // seconds on the stand-in's monotonic clock
};

class StandinDaemon {
 public:
  StandinDaemon(const StandinDaemon&) = delete;
  StandinDaemon& operator=(const StandinDaemon&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }
  const std::filesystem::path& control_path() const { return control_; }

  // Sends one control command (a JSON object text) and returns the answer;
  // throws when the stand-in refuses it.
  platform::json::Value control(const std::string& command);

  // Answers the next matching request as the rule says (see the script).
  void fault(const std::string& rule);
  // Settings: a JSON object text, merged into the stand-in's.
  void set(const std::string& settings);
  void clear_log();
  // The stored objects, as the stand-in holds them.
  platform::json::Value state();

 protected:
  // The API socket is `socket_name` in the private directory.
  explicit StandinDaemon(std::string_view socket_name);
  ~StandinDaemon();

  // Starts the script with --socket, --control and `arguments`, and waits
  // until it answers; throws when it does not. `what` names it in errors.
  void start(std::string what, const std::string& script, const std::vector<std::string>& arguments = {});

  // The entries of the stand-in's request log.
  std::vector<platform::json::Value> log();
  // What every stand-in logs of a request.
  static StandinRequest request_of(const platform::json::Value& entry);

  TempDir dir_;

 private:
  std::filesystem::path socket_;
  std::filesystem::path control_;
  std::unique_ptr<StandinProcess> process_;
};

// The text member `key` of an object; empty when there is none.
std::string standin_text(const platform::json::Value& v, std::string_view key);
// The member `key` of an object; null when there is none.
platform::json::Value standin_value(const platform::json::Value& v, std::string_view key);

}  // namespace calderix::testing

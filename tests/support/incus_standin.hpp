// The stand-in Incus daemon (incus_standin.py) run as a child process on a
// Unix socket in a private temporary directory, with its control socket
// beside it. The process is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

// One request as the stand-in received it.
struct IncusRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // raw, without "?"
  std::string target;  // path and query as sent
  std::string body;
  platform::json::Value headers;  // lower-case names
  double time = 0;            // seconds on the stand-in's monotonic clock
};

class IncusStandin {
 public:
  // Starts the stand-in and waits until it answers; throws when it does not.
  IncusStandin();
  ~IncusStandin();
  IncusStandin(const IncusStandin&) = delete;
  IncusStandin& operator=(const IncusStandin&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }
  // The control socket, for helpers of the tests (a test ssh) that ask the
  // stand-in about its guests themselves.
  const std::filesystem::path& control_path() const { return control_; }

  // Sends one control command (a JSON object text) and returns the answer;
  // throws when the stand-in refuses it.
  platform::json::Value control(const std::string& command);

  // Answers the next matching request as the rule says (see the script).
  void fault(const std::string& rule);
  // How the next background operation runs (see the script).
  void next_operation(const std::string& script);
  void set(const std::string& settings);

  std::vector<IncusRequest> requests();
  // The requests other than operation polls.
  std::vector<IncusRequest> requests_without_polls();
  void clear_log();

  // The stored objects, as the stand-in holds them.
  platform::json::Value state();

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path control_;
  std::unique_ptr<StandinProcess> process_;
};

// "METHOD target" of each request, for comparing sequences.
std::vector<std::string> request_lines(const std::vector<IncusRequest>& requests);

}  // namespace calderix::testing

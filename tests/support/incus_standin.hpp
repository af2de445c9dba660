// The stand-in Incus daemon (incus_standin.py) run as a child process on a
// Unix socket in a private temporary directory, with its control socket
// beside it. The process is stopped when the object goes.
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/standin_daemon.hpp"

namespace calderix::testing {

// One request as the stand-in received it.
struct IncusRequest : StandinRequest {
  std::string target;  // path and query as sent
};

// `control_path` is also for helpers of the tests (a test ssh) that ask the
// stand-in about its guests themselves.
class IncusStandin final : public StandinDaemon {
 public:
  // Starts the stand-in and waits until it answers; throws when it does not.
  IncusStandin();

  // How the next background operation runs (see the script).
  void next_operation(const std::string& script);

  std::vector<IncusRequest> requests();
  // The requests other than operation polls.
  std::vector<IncusRequest> requests_without_polls();
};

// "METHOD target" of each request, for comparing sequences.
std::vector<std::string> request_lines(const std::vector<IncusRequest>& requests);

}  // namespace calderix::testing

// A stand-in daemon of the tests (a Python script) run as a child process,
// with the control socket it takes commands on: one JSON object per line,
// answered with one JSON line that carries "ok". The process is stopped when
// the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace calderix::testing {

class StandinProcess {
 public:
  // Starts `script` with `arguments` and waits until its control socket
  // answers and `socket` exists; throws when it does not. `what` names the
  // stand-in in the errors ("the Docker stand-in").
  StandinProcess(std::string what, const std::string& script, const std::vector<std::string>& arguments,
                 std::filesystem::path socket, std::filesystem::path control);
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Sends one command and returns the answer; throws when it is refused.
  platform::json::Value control(const std::string& command);

 private:
  void stop();

  std::string what_;
  std::filesystem::path control_;
  pid_t pid_ = -1;
};

// The member `key` of an object, or null.
const platform::json::Value* standin_member(const platform::json::Value& v, std::string_view key);

}  // namespace calderix::testing

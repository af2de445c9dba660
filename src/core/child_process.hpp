// A child process the daemon runs to its end (ssh-keygen, ssh): started in a
// process group of its own, so that a grandchild it leaves behind goes with
// it, and never outliving its owner: dropped before it was seen to exit
// (a time limit passed, the awaiting coroutine was cancelled or destroyed),
// the whole group is killed and the child reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/task.hpp"

namespace calderix::core {

class ChildProcess {
 public:
  enum class Output : unsigned char { Null, Pipe };

  // Starts `program`, looked up through PATH, with `args` after it: standard
  // input and error on the null device, standard output there too or into
  // a pipe, SIGPIPE at its default action. The error number on failure.
  static std::expected<ChildProcess, int> start(const std::string& program, const std::vector<std::string>& args,
                                                Output output);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Reads standard output (started with Output::Pipe) to its end: nothing
  // when it holds more than `limit` bytes or cannot be read.
  Task<std::optional<std::string>> read_output(std::size_t limit);

  // Waits for the child to exit: its wait status.
  Task<std::expected<int, std::error_code>> wait();

 private:
  ChildProcess(pid_t pid, int pidfd, int output) : pid_(pid), pidfd_(pidfd), output_(output) {}
  std::optional<int> try_reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

}  // namespace calderix::core

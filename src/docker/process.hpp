// The docker CLI as a bounded child: every run starts the configured
// executable by its path with the builder's private client configuration
// ("--config") and the node's Docker daemon ("--host") in front of the
// caller's arguments, with an environment of exactly PATH and LANG, standard
// input on the null device, at most 65536 bytes of standard output kept (the
// rest drained and dropped, standard error drained and dropped), a deadline
// counted from the start of the child, and the child's process group killed
// whenever the run does not complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.hpp"
#include "docker/config.hpp"
#include "docker/error.hpp"

namespace calderix::docker::process {

inline constexpr std::size_t output_limit = 65536;

struct ProcessOutput {
  std::string stdout_bytes;         // the first 65536 bytes at most
  std::optional<std::int32_t> code;  // none when a signal ended the child
  bool success = false;             // the raw wait status was 0
};

// The argument list after the program: "--config", state_dir + "/docker",
// "--host", "unix://" + socket, then `arguments`.
std::vector<std::string> command_line(const BuilderConfig& config, const std::vector<std::string>& arguments);

// Runs the docker CLI. `operation` is a fixed label (static storage) carried
// into the errors: Io when the child cannot be started or a pipe or the wait
// fails, InvalidOutput "child process identity", Timeout with the label.
platform::Task<std::expected<ProcessOutput, DockerError>> run(const BuilderConfig& config, std::string_view operation,
                                                          std::vector<std::string> arguments,
                                                          std::chrono::nanoseconds limit);

// A run that must succeed: Process with the label and the exit code (none
// for a signal) otherwise; the output is dropped.
platform::Task<std::expected<void, DockerError>> checked(const BuilderConfig& config, std::string_view operation,
                                                     std::vector<std::string> arguments,
                                                     std::chrono::nanoseconds limit);

}  // namespace calderix::docker::process

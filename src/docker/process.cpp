/*
 * Runs the docker CLI as a child process and turns the outcome into a ProcessOutput or a
 * DockerError. run() treats a child that ended as a result, whatever its exit code; checked()
 * builds on it and makes a failed exit an error. Both keep references to the configuration and the
 * label, which must outlive the awaited task.
 */
#include "docker/process.hpp"

#include <filesystem>
#include <utility>

#include "platform/try.hpp"
#include "platform/bounded_child.hpp"

namespace calderix::docker::process {

std::vector<std::string> command_line(const BuilderConfig& config, const std::vector<std::string>& arguments) {
  // These are global options of the docker client, so they must stand before the subcommand that
  // the caller's arguments begin with.
  std::vector<std::string> line{"--config", (std::filesystem::path(config.state_dir) / "docker").string(), "--host",
                                "unix://" + config.socket};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return line;
}

platform::Task<std::expected<ProcessOutput, DockerError>> run(const BuilderConfig& config, std::string_view operation,
                                                          std::vector<std::string> arguments,
                                                          std::chrono::nanoseconds limit) {
  platform::ChildSpec spec;
  spec.program = config.docker_executable;
  spec.arguments = command_line(config, arguments);
  // Nothing of the daemon's own environment: no HOME, proxies or DOCKER_
  // settings can redirect the client.
  spec.environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  spec.drain_stderr = true;
  // Output past this size does not fail the run: a command printing 70000 bytes succeeds and its
  // first 65536 are returned, so a caller that parses the text has to allow for a cut end.
  spec.stdout_keep = output_limit;
  spec.limit = limit;

  auto running = platform::run_child(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran) {
    const platform::ChildError& e = ran.error();
    switch (e.kind) {
      case platform::ChildError::Kind::Identity:
        co_return std::unexpected(DockerError::invalid_output("child process identity"));
      case platform::ChildError::Kind::Timeout:
        co_return std::unexpected(DockerError::timeout(operation));
      case platform::ChildError::Kind::OutputLimit:
        // Not asked for here (the excess is drained), so never expected.
        co_return std::unexpected(DockerError::invalid_output(operation));
      case platform::ChildError::Kind::Start:
      case platform::ChildError::Kind::Read:
      case platform::ChildError::Kind::Wait:
        break;
    }
    // A failed start, read and wait all arrive here and keep the system's error instead of the
    // operation label.
    co_return std::unexpected(DockerError::io(e.error));
  }
  ProcessOutput output;
  output.code = ran->code();
  output.success = ran->success();
  output.stdout_bytes = std::move(ran->stdout_bytes);
  co_return output;
}

platform::Task<std::expected<void, DockerError>> checked(const BuilderConfig& config, std::string_view operation,
                                                     std::vector<std::string> arguments,
                                                     std::chrono::nanoseconds limit) {
  auto running = run(config, operation, std::move(arguments), limit);
  CALDERIX_CO_TRY(ran, co_await std::move(running));
  // A child that exits with 1 yields a Process error with code 1; one killed by a signal yields
  // the same error without a code.
  if (!ran.success) co_return std::unexpected(DockerError::process(operation, ran.code));
  co_return std::expected<void, DockerError>{};
}

}  // namespace calderix::docker::process

// DockerError: the one error of the Docker side (runtimes, builder,
// configuration documents). Its message names the rule or operation only;
// run-time detail is reachable through the cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/boxed_error.hpp"

namespace calderix::docker {

// Built through the named factories, since the constructor is private, so each kind arrives with
// the fields that belong to it: a cause for Docker, Io and Git, an exit code for Process.
class DockerError final : public platform::ErrorObject {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfig,
    Conflict,
    Docker,
    Io,
    Git,
    Process,
    Timeout,
    InvalidOutput,
    ContextBudget,
    Busy,
    ArtifactMissing,
  };

  static DockerError invalid_config(std::string_view detail) { return DockerError(Kind::InvalidConfig, detail); }
  static DockerError conflict(std::string_view detail) { return DockerError(Kind::Conflict, detail); }
  // The label names the operation that message() prints; the cause is moved in and can be reached
  // only through cause(), as message() does not include it.
  static DockerError docker(std::string_view operation, platform::BoxedError cause) {
    DockerError e(Kind::Docker, operation);
    e.cause_ = std::move(cause);
    return e;
  }
  static DockerError io(platform::BoxedError cause) {
    // The label stays empty because the sentence for this kind is fixed and does not use one.
    DockerError e(Kind::Io, {});
    e.cause_ = std::move(cause);
    return e;
  }
  // Boxes the system error code first, so an Io error carries its cause in the same way whichever
  // overload made it.
  static DockerError io(std::error_code code) { return io(platform::box_os_error(code)); }
  static DockerError git(platform::BoxedError cause) {
    DockerError e(Kind::Git, {});
    e.cause_ = std::move(cause);
    return e;
  }
  // Pass nullopt when the process left no exit code; message() then prints None.
  static DockerError process(std::string_view operation, std::optional<std::int32_t> code) {
    DockerError e(Kind::Process, operation);
    e.exit_code_ = code;
    return e;
  }
  static DockerError timeout(std::string_view operation) { return DockerError(Kind::Timeout, operation); }
  static DockerError invalid_output(std::string_view operation) { return DockerError(Kind::InvalidOutput, operation); }
  static DockerError context_budget() { return DockerError(Kind::ContextBudget, {}); }
  static DockerError busy() { return DockerError(Kind::Busy, {}); }
  static DockerError artifact_missing() { return DockerError(Kind::ArtifactMissing, {}); }

  Kind kind() const { return kind_; }
  // The fixed detail or operation label.
  std::string_view label() const { return label_; }
  // Set by process() alone, so it is empty for every other kind.
  const std::optional<std::int32_t>& exit_code() const { return exit_code_; }
  // The lower-level error of Docker, Io and Git; null otherwise.
  platform::BoxedError cause() const override { return cause_; }

  std::string message() const override;
  // "DockerError { message: "…", .. }"
  std::string debug() const;

 private:
  DockerError(Kind kind, std::string_view label) : kind_(kind), label_(label) {}

  Kind kind_;
  // A view, not a copy: the text passed to a factory must outlive the error and its copies, as a
  // string literal does. A label built in a local std::string would dangle.
  std::string_view label_;
  std::optional<std::int32_t> exit_code_;
  platform::BoxedError cause_;
};

}  // namespace calderix::docker

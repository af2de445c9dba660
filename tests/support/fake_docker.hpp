// Scripted stand-ins for the Deployment side of Docker: the container
// runtime, the image builder, and a backend set that hands them out. The
// runtime keeps one pretend container that its operations change the way
// Docker would (starts give it a new start identity; a restart happens only
// while the expected start is current). A test scripts single calls to fail,
// to block until they are cancelled, to run an action first or to leave the
// container in another state, or to throw, and afterwards reads every call
// that was made. The fakes take their own lock in every operation and
// accessor, so loops on several threads may drive them; `container` is the
// one exception, to be set or read only while no loop runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/task.hpp"
#include "docker/backends.hpp"
#include "runtime/deployment.hpp"

namespace calderix::testing {

class FakeDeploymentRuntime final : public runtime::DeploymentRuntime {
 public:
  using Observation = runtime::DeploymentObservation;
  using Error = runtime::DeploymentRuntimeError;
  template <class T>
  using Result = runtime::DeploymentResult<T>;

  enum class Op : std::uint8_t { Provision, Inspect, Start, Stop, Restart, Remove, DeleteVolume, Logs };

  struct Call {
    Op op;
    std::optional<runtime::DeploymentRequest> request;    // every operation but DeleteVolume
    std::optional<runtime::RuntimeIncarnation> expected;  // Restart
    core::ProjectId project_id;                           // DeleteVolume
    core::VolumeId volume_id;                             // DeleteVolume
  };

  // What one scripted call does instead of its ordinary effect.
  struct Fail {
    Error error;
  };
  struct Block {};  // waits until the call is cancelled
  struct Become {
    std::optional<Observation> container;  // the call succeeds and leaves the container so
  };
  struct Before {
    std::function<platform::Task<void>()> action;  // awaited, then the ordinary effect
  };
  struct Throw {
    std::string message;  // the call throws, as a faulty backend would
  };
  using Step = std::variant<Fail, Block, Become, Before, Throw>;

  // The container as the next call finds it; none while absent.
  std::optional<Observation> container;

  // The next unscripted call of `op` does `step`; steps of one operation run
  // in the order they were given.
  void script(Op op, Step step);
  void fail_next(Op op, Error error) { script(op, Fail{std::move(error)}); }

  std::vector<Call> calls() const;
  std::vector<Op> ops() const;
  // What an unscripted `logs` answers, and the bounds of every `logs` call
  // (bytes, lines) in order.
  void set_logs(runtime::DeploymentLogs logs);
  std::vector<std::pair<std::uint64_t, std::uint16_t>> log_bounds() const;
  // How many blocked calls ended because they were cancelled.
  int cancelled() const;
  // How many restarts were carried out (not merely asked for).
  int restarts() const;

  platform::Task<Result<void>> provision(const runtime::DeploymentRequest& request) override;
  platform::Task<Result<Observation>> inspect(const runtime::DeploymentRequest& request) override;
  platform::Task<Result<void>> start(const runtime::DeploymentRequest& request) override;
  platform::Task<Result<void>> stop(const runtime::DeploymentRequest& request) override;
  platform::Task<Result<void>> restart(const runtime::DeploymentRequest& request,
                                   std::optional<runtime::RuntimeIncarnation> expected) override;
  platform::Task<Result<void>> remove(const runtime::DeploymentRequest& request) override;
  platform::Task<Result<void>> delete_volume(core::ProjectId project, core::VolumeId volume) override;
  platform::Task<Result<runtime::DeploymentLogs>> logs(const runtime::DeploymentRequest& request,
                                                   std::uint64_t max_bytes, std::uint16_t tail_lines) override;

 private:
  // Records the call, runs its scripted step or its ordinary effect.
  platform::Task<Result<void>> perform(Call call);
  Result<void> apply(const Call& call);
  runtime::RuntimeIncarnation next_incarnation();

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<Op, std::deque<Step>> steps_;
  int cancelled_ = 0;
  int restarts_ = 0;
  int starts_ = 0;
  runtime::DeploymentLogs logs_;
  std::vector<std::pair<std::uint64_t, std::uint16_t>> log_bounds_;
};

const char* name_of(FakeDeploymentRuntime::Op op);

class FakeApplicationBuilder final : public runtime::ApplicationBuilder {
 public:
  using Error = runtime::DeploymentRuntimeError;

  struct Fail {
    Error error;
  };
  struct Block {};  // waits until the call is cancelled
  struct Produce {
    core::BuildArtifact artifact;  // answered instead of the artifact of the request
  };
  struct Throw {
    std::string message;
  };
  using Step = std::variant<Fail, Block, Produce, Throw>;

  // The next unscripted build does `step`; otherwise a build answers the
  // artifact of its request, with the digest "sha256:" and 64 times `digit`.
  void script(Step step);
  void fail_next(Error error) { script(Fail{std::move(error)}); }
  char digit = 'c';

  std::vector<runtime::BuildRequest> requests() const;
  int cancelled() const;

  // The artifact an unscripted build of `request` answers.
  core::BuildArtifact artifact_of(const runtime::BuildRequest& request) const;

  platform::Task<runtime::DeploymentResult<core::BuildArtifact>> build(const runtime::BuildRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::vector<runtime::BuildRequest> requests_;
  std::deque<Step> steps_;
  int cancelled_ = 0;
};

// Hands out one shared fake runtime and one shared fake builder. Like the
// real backends it validates each document before it connects. It has no
// runtime for managed Services.
class FakeDeploymentBackends final : public docker::DockerBackends {
 public:
  FakeDeploymentBackends(std::shared_ptr<FakeDeploymentRuntime> runtime,
                         std::shared_ptr<FakeApplicationBuilder> builder)
      : runtime_(std::move(runtime)), builder_(std::move(builder)) {}

  // Every later connection of that kind fails with `error`.
  void fail_runtime(docker::DockerError error);
  void fail_builder(docker::DockerError error);

  // The documents of every connection asked for, valid or not.
  std::vector<docker::RuntimeConfig> runtime_connections() const;
  std::vector<docker::BuilderConfig> builder_connections() const;

  platform::Task<docker::Connected<runtime::DeploymentRuntime>> deployment_runtime(
      const docker::RuntimeConfig& config) override;
  platform::Task<docker::Connected<runtime::ApplicationBuilder>> builder(const docker::BuilderConfig& config) override;
  platform::Task<docker::Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(
      const docker::RuntimeConfig& config) override;

 private:
  std::shared_ptr<FakeDeploymentRuntime> runtime_;
  std::shared_ptr<FakeApplicationBuilder> builder_;
  mutable std::mutex mutex_;
  std::optional<docker::DockerError> runtime_error_;
  std::optional<docker::DockerError> builder_error_;
  std::vector<docker::RuntimeConfig> runtime_connections_;
  std::vector<docker::BuilderConfig> builder_connections_;
};

}  // namespace calderix::testing

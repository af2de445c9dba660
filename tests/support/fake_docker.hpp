// Scripted stand-ins for the Deployment side of Docker: the container
// runtime, the image builder, and a backend set that hands them out. The
// runtime keeps one pretend container that its operations change the way
// Docker would (starts give it a new start identity; a restart happens only
// while the expected start is current). Both log their calls and play the
// steps a test scripts (see ScriptedCalls); the runtime may also run an
// action first or leave the container in another state, the builder answer
// another artifact. `container` is to be set or read only while no loop
// runs; the rest may be driven from several threads.
#pragma once

#include <cstdint>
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
#include "support/fake_connector.hpp"
#include "support/scripted_calls.hpp"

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
  using Fail = step::Fail<Error>;
  using Block = step::Block;
  struct Become {
    std::optional<Observation> container;  // the call succeeds and leaves the container so
  };
  using Before = step::Before;
  using Throw = step::Throw;
  using Step = std::variant<Fail, Block, Become, Before, Throw>;

  // The container as the next call finds it; none while absent.
  std::optional<Observation> container;

  // The next unscripted call of `op` does `step`; steps of one operation run
  // in the order they were given.
  void script(Op op, Step step) { script_.script(op, std::move(step)); }
  void fail_next(Op op, Error error) { script(op, Fail{std::move(error)}); }

  std::vector<Call> calls() const { return script_.calls(); }
  std::vector<Op> ops() const { return script_.ops(); }
  // What an unscripted `logs` answers, and the bounds of every `logs` call
  // (bytes, lines) in order.
  void set_logs(runtime::DeploymentLogs logs);
  std::vector<std::pair<std::uint64_t, std::uint16_t>> log_bounds() const;
  // How many blocked calls ended because they were cancelled.
  int cancelled() const { return script_.cancelled(); }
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

  ScriptedCalls<Op, Call, Step> script_;
  mutable std::mutex mutex_;
  int restarts_ = 0;
  int starts_ = 0;
  runtime::DeploymentLogs logs_;
  std::vector<std::pair<std::uint64_t, std::uint16_t>> log_bounds_;
};

const char* name_of(FakeDeploymentRuntime::Op op);

class FakeApplicationBuilder final : public runtime::ApplicationBuilder {
 public:
  using Error = runtime::DeploymentRuntimeError;

  using Fail = step::Fail<Error>;
  using Block = step::Block;
  struct Produce {
    core::BuildArtifact artifact;  // answered instead of the artifact of the request
  };
  using Throw = step::Throw;
  using Step = std::variant<Fail, Block, Produce, Throw>;

  // The next unscripted build does `step`; otherwise a build answers the
  // artifact of its request, with the digest "sha256:" and 64 times `digit`.
  void script(Step step) { script_.script(Op::Build, std::move(step)); }
  void fail_next(Error error) { script(Fail{std::move(error)}); }
  char digit = 'c';

  std::vector<runtime::BuildRequest> requests() const { return script_.calls(); }
  int cancelled() const { return script_.cancelled(); }

  // The artifact an unscripted build of `request` answers.
  core::BuildArtifact artifact_of(const runtime::BuildRequest& request) const;

  platform::Task<runtime::DeploymentResult<core::BuildArtifact>> build(const runtime::BuildRequest& request) override;

 private:
  enum class Op : std::uint8_t { Build };

  ScriptedCalls<Op, runtime::BuildRequest, Step> script_;
};

// Hands out one shared fake runtime and one shared fake builder. Like the
// real backends it validates each document before it connects. It has no
// runtime for managed Services.
class FakeDeploymentBackends final : public docker::DockerBackends {
 public:
  FakeDeploymentBackends(std::shared_ptr<FakeDeploymentRuntime> runtime,
                         std::shared_ptr<FakeApplicationBuilder> builder)
      : runtimes_(std::move(runtime)), builders_(std::move(builder)) {}

  // Every later connection of that kind fails with `error`.
  void fail_runtime(docker::DockerError error) { runtimes_.fail(std::move(error)); }
  void fail_builder(docker::DockerError error) { builders_.fail(std::move(error)); }

  // The documents of every connection asked for, valid or not.
  std::vector<docker::RuntimeConfig> runtime_connections() const { return runtimes_.connections(); }
  std::vector<docker::BuilderConfig> builder_connections() const { return builders_.connections(); }

  platform::Task<docker::Connected<runtime::DeploymentRuntime>> deployment_runtime(
      const docker::RuntimeConfig& config) override;
  platform::Task<docker::Connected<runtime::ApplicationBuilder>> builder(const docker::BuilderConfig& config) override;
  platform::Task<docker::Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(
      const docker::RuntimeConfig& config) override;

 private:
  FakeConnector<runtime::DeploymentRuntime, docker::RuntimeConfig> runtimes_;
  FakeConnector<runtime::ApplicationBuilder, docker::BuilderConfig> builders_;
};

}  // namespace calderix::testing

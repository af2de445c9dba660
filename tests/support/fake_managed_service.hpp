// The container backend of managed Services as a fake, and a Docker
// backend set that hands it out. One pretend container changes under the
// operations as it would in Docker; the calls are logged and play the steps
// a test scripts (see ScriptedCalls), one of which leaves the container in
// another state. `container` and `healthy_on_start` are to be set or read
// only while no loop runs; the rest may be driven from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "docker/backends.hpp"
#include "runtime/managed_service.hpp"
#include "support/fake_connector.hpp"
#include "support/scripted_calls.hpp"

namespace calderix::testing {

class FakeManagedServiceRuntime final : public runtime::ManagedServiceRuntime {
 public:
  using Observation = runtime::ManagedServiceObservation;
  using Error = runtime::ManagedServiceRuntimeError;
  template <class T>
  using Result = runtime::ManagedServiceResult<T>;

  enum class Op : std::uint8_t { Provision, Inspect, Start, Stop, Remove, HealthCheck };

  struct Call {
    Op op;
    runtime::ManagedServiceRequest request;
  };

  // What one scripted call does instead of its ordinary effect.
  using Fail = step::Fail<Error>;
  using Block = step::Block;
  struct Become {
    Observation container;  // the call succeeds and leaves the container so
  };
  using Throw = step::Throw;
  using Step = std::variant<Fail, Block, Become, Throw>;

  // The container as the next call finds it. Absent at first.
  Observation container;
  // Whether a container that `start` runs reports healthy.
  bool healthy_on_start = true;

  // The next unscripted call of `op` does `step`; steps of one operation run
  // in the order they were given.
  void script(Op op, Step step) { script_.script(op, std::move(step)); }
  void fail_next(Op op, Error error) { script(op, Fail{std::move(error)}); }

  std::vector<Call> calls() const { return script_.calls(); }
  std::vector<Op> ops() const { return script_.ops(); }
  // How many blocked calls ended because they were cancelled.
  int cancelled() const { return script_.cancelled(); }

  platform::Task<Result<void>> provision(const runtime::ManagedServiceRequest& request) override;
  platform::Task<Result<Observation>> inspect(const runtime::ManagedServiceRequest& request) override;
  platform::Task<Result<void>> start(const runtime::ManagedServiceRequest& request) override;
  platform::Task<Result<void>> stop(const runtime::ManagedServiceRequest& request) override;
  platform::Task<Result<void>> remove(const runtime::ManagedServiceRequest& request) override;
  platform::Task<Result<void>> health_check(const runtime::ManagedServiceRequest& request) override;

 private:
  // Records the call, runs its scripted step or its ordinary effect, and
  // answers the container as the call leaves it.
  platform::Task<Result<Observation>> perform(Op op, const runtime::ManagedServiceRequest& request);
  void apply(Op op);

  ScriptedCalls<Op, Call, Step> script_;
  mutable std::mutex mutex_;
};

const char* name_of(FakeManagedServiceRuntime::Op op);

// Hands out one shared fake runtime for managed Services. Like the real
// backends it validates the runtime document before it connects; the other
// runtimes are not available.
class FakeManagedServiceBackends final : public docker::DockerBackends {
 public:
  explicit FakeManagedServiceBackends(std::shared_ptr<FakeManagedServiceRuntime> runtime)
      : runtimes_(std::move(runtime)) {}

  // Every later connection fails with `error`.
  void fail_connect(docker::DockerError error) { runtimes_.fail(std::move(error)); }
  // The documents of every connection asked for, valid or not.
  std::vector<docker::RuntimeConfig> connections() const { return runtimes_.connections(); }

  platform::Task<docker::Connected<runtime::DeploymentRuntime>> deployment_runtime(
      const docker::RuntimeConfig& config) override;
  platform::Task<docker::Connected<runtime::ApplicationBuilder>> builder(const docker::BuilderConfig& config) override;
  platform::Task<docker::Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(
      const docker::RuntimeConfig& config) override;

 private:
  FakeConnector<runtime::ManagedServiceRuntime, docker::RuntimeConfig> runtimes_;
};

}  // namespace calderix::testing

/*
 * Plays the Deployment side of Docker in memory for tests. The runtime's operations pack their
 * arguments into a Call and go through perform, which asks the script for a step and otherwise
 * lets apply change the one container. inspect and logs then read their answer in a second step.
 * The builder follows the same script-first path, but answers an artifact computed from the
 * request. The container, the counters and the logs share one mutex, which is not held while a
 * coroutine waits.
 */
#include "support/fake_docker.hpp"

namespace calderix::testing {

using Op = FakeDeploymentRuntime::Op;
using Seen = runtime::DeploymentObservation::State;
using FailureKind = core::DeploymentFailureKind;

const char* name_of(Op op) {
  switch (op) {
    case Op::Provision: return "provision";
    case Op::Inspect: return "inspect";
    case Op::Start: return "start";
    case Op::Stop: return "stop";
    case Op::Restart: return "restart";
    case Op::Remove: return "remove";
    case Op::DeleteVolume: return "delete_volume";
    case Op::Logs: return "logs";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

namespace {

// The error of a blocked call whose wait has ended. A call without a request can only be a volume
// deletion, so it is described by project and volume; the others are described by the revision,
// deployment and build of their request.
runtime::DeploymentRuntimeError abandoned(const FakeDeploymentRuntime::Call& call) {
  if (!call.request) {
    return runtime::DeploymentRuntimeError::volume_operation_failed(call.project_id, call.volume_id,
                                                          runtime::stage::volume_deletion, FailureKind::Timeout,
                                                          platform::box_message("fake call abandoned"));
  }
  return runtime::DeploymentRuntimeError::operation_failed(call.request->artifact.revision.text(), call.request->deployment_id,
                                                 call.request->artifact.build_id, 0, FailureKind::Timeout,
                                                 platform::box_message("fake call abandoned"));
}

}  // namespace

int FakeDeploymentRuntime::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// The caller must hold mutex_. The counter is raised before use, so the first start is "start-1".
// Removing the container does not reset it, so a container created again never repeats an earlier
// identity.
runtime::RuntimeIncarnation FakeDeploymentRuntime::next_incarnation() {
  return *runtime::RuntimeIncarnation::create("start-" + std::to_string(++starts_));
}

// The ordinary effect of a call on the container. The caller must hold mutex_, since neither this
// nor next_incarnation takes it.
FakeDeploymentRuntime::Result<void> FakeDeploymentRuntime::apply(const Call& call) {
  // These two leave the container alone. They must return before the request is dereferenced,
  // because a volume deletion carries none.
  if (call.op == Op::DeleteVolume || call.op == Op::Logs) return {};
  const auto& request = *call.request;
  if (call.op == Op::Provision) {
    // An existing container is kept as it is, even a running one; a new one is stopped and has no
    // start identity yet.
    if (!container) container = Observation{Seen::Stopped, std::nullopt};
    return {};
  }
  if (call.op == Op::Remove) {
    container.reset();
    return {};
  }
  // Provision and Remove also succeed without a container; the operations from here on do not.
  if (!container) return std::unexpected(Error::not_found(request.deployment_id));
  switch (call.op) {
    case Op::Start:
      // Starting a running container keeps its identity. Provision, start, start leaves "start-1";
      // a stop and another start then give "start-2".
      if (container->state != Seen::Running) container = Observation{Seen::Running, next_incarnation()};
      break;
    case Op::Stop:
      // Only the state changes. The identity of the last start stays, so a restart that expects it
      // still matches after a stop.
      if (container->state == Seen::Running) container->state = Seen::Stopped;
      break;
    case Op::Restart:
      // Checked before the identity, so a busy container refuses even a restart whose expected
      // start is out of date.
      if (container->state == Seen::Busy) {
        return std::unexpected(Error::operation_failed(request.artifact.revision.text(), request.deployment_id,
                                             request.artifact.build_id, runtime::stage::restart,
                                             FailureKind::RuntimeRejected, platform::box_message("deployment is busy")));
      }
      // Another start than the expected one: the restart already happened.
      if (container->incarnation != call.expected) break;
      // With "start-1" current, a restart expecting "start-1" counts one and moves to "start-2".
      // Repeating the same request finds "start-2", changes nothing and still succeeds. Two empty
      // identities also compare equal, so a container that never started can be restarted with no
      // expected start.
      ++restarts_;
      container = Observation{Seen::Running, next_incarnation()};
      break;
    default:
      break;
  }
  return {};
}

// Takes the call by value so that it lives in the coroutine frame for as long as the task does,
// whatever happens to the caller's arguments.
platform::Task<FakeDeploymentRuntime::Result<void>> FakeDeploymentRuntime::perform(Call call) {
  // The call is not moved from here, because apply or abandoned needs it afterwards.
  auto step = script_.enter(call.op, call);
  if (!step) {
    std::lock_guard lock(mutex_);
    co_return apply(call);
  }
  if (auto* fail = std::get_if<Fail>(&*step)) co_return std::unexpected(fail->error);
  if (auto* become = std::get_if<Become>(&*step)) {
    std::lock_guard lock(mutex_);
    // Replaces the container whatever it was, and the operation's own effect is skipped. An empty
    // value makes it absent, so an inspect scripted this way ends in not_found.
    container = become->container;
    co_return Result<void>{};
  }
  if (auto* before = std::get_if<Before>(&*step)) {
    auto action = before->action();
    co_await std::move(action);
    // Locked only after the action has finished, so the action may itself use this runtime. The
    // ordinary effect then meets the container as the action left it.
    std::lock_guard lock(mutex_);
    co_return apply(call);
  }
  // However the wait ends, the call fails and the container stays untouched.
  auto blocked = script_.block();
  co_await std::move(blocked);
  co_return std::unexpected(abandoned(call));
}

platform::Task<FakeDeploymentRuntime::Result<void>> FakeDeploymentRuntime::provision(
    const runtime::DeploymentRequest& request) {
  return perform(Call{Op::Provision, request, std::nullopt, {}, {}});
}

platform::Task<FakeDeploymentRuntime::Result<FakeDeploymentRuntime::Observation>> FakeDeploymentRuntime::inspect(
    const runtime::DeploymentRequest& request) {
  Call call{Op::Inspect, request, std::nullopt, {}, {}};
  auto performed = perform(std::move(call));
  auto done = co_await std::move(performed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  std::lock_guard lock(mutex_);
  // perform has given up the lock by now, and a Become step may have left no container, so its
  // presence is checked again. The request is read after the wait, so the caller must keep it
  // alive until the task ends.
  if (!container) co_return std::unexpected(Error::not_found(request.deployment_id));
  co_return *container;
}

platform::Task<FakeDeploymentRuntime::Result<void>> FakeDeploymentRuntime::start(
    const runtime::DeploymentRequest& request) {
  return perform(Call{Op::Start, request, std::nullopt, {}, {}});
}

platform::Task<FakeDeploymentRuntime::Result<void>> FakeDeploymentRuntime::stop(const runtime::DeploymentRequest& request) {
  return perform(Call{Op::Stop, request, std::nullopt, {}, {}});
}

platform::Task<FakeDeploymentRuntime::Result<void>> FakeDeploymentRuntime::restart(
    const runtime::DeploymentRequest& request, std::optional<runtime::RuntimeIncarnation> expected) {
  return perform(Call{Op::Restart, request, std::move(expected), {}, {}});
}

platform::Task<FakeDeploymentRuntime::Result<void>> FakeDeploymentRuntime::remove(
    const runtime::DeploymentRequest& request) {
  return perform(Call{Op::Remove, request, std::nullopt, {}, {}});
}

platform::Task<FakeDeploymentRuntime::Result<void>> FakeDeploymentRuntime::delete_volume(core::ProjectId project,
                                                                                      core::VolumeId volume) {
  return perform(Call{Op::DeleteVolume, std::nullopt, std::nullopt, project, volume});
}

platform::Task<FakeDeploymentRuntime::Result<runtime::DeploymentLogs>> FakeDeploymentRuntime::logs(
    const runtime::DeploymentRequest& request, std::uint64_t max_bytes, std::uint16_t tail_lines) {
  {
    // Noted before the script is consulted, so failed and blocked calls show their bounds too. The
    // block ends the lock before perform, which takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    log_bounds_.emplace_back(max_bytes, tail_lines);
  }
  Call call{Op::Logs, request, std::nullopt, {}, {}};
  auto performed = perform(std::move(call));
  auto done = co_await std::move(performed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  std::lock_guard lock(mutex_);
  // Answers the stored logs whole, whether or not a container exists; the bounds are only
  // recorded.
  co_return logs_;
}

void FakeDeploymentRuntime::set_logs(runtime::DeploymentLogs logs) {
  std::lock_guard lock(mutex_);
  logs_ = std::move(logs);
}

std::vector<std::pair<std::uint64_t, std::uint16_t>> FakeDeploymentRuntime::log_bounds() const {
  std::lock_guard lock(mutex_);
  return log_bounds_;
}

core::BuildArtifact FakeApplicationBuilder::artifact_of(const runtime::BuildRequest& request) const {
  // The identifiers and the revision come from the request, but the digest depends on `digit`
  // alone. Builds of different requests therefore share a digest until a test changes it.
  return core::BuildArtifact{request.build_id, request.deployment_id, request.project_id, request.spec.revision,
                             *core::ArtifactDigest::create("sha256:" + std::string(64, digit))};
}

platform::Task<runtime::DeploymentResult<core::BuildArtifact>> FakeApplicationBuilder::build(
    const runtime::BuildRequest& request) {
  auto step = script_.enter(Op::Build, request);
  if (!step) co_return artifact_of(request);
  if (auto* fail = std::get_if<Fail>(&*step)) co_return std::unexpected(fail->error);
  // The artifact is answered as given, even if it does not belong to the request.
  if (auto* produce = std::get_if<Produce>(&*step)) co_return produce->artifact;
  auto blocked = script_.block();
  co_await std::move(blocked);
  co_return std::unexpected(runtime::DeploymentRuntimeError::operation_failed(
      request.spec.revision.text(), request.deployment_id, request.build_id, runtime::stage::build,
      FailureKind::Timeout, platform::box_message("fake build abandoned")));
}

platform::Task<docker::Connected<runtime::DeploymentRuntime>> FakeDeploymentBackends::deployment_runtime(
    const docker::RuntimeConfig& config) {
  co_return runtimes_.connect(config);
}

platform::Task<docker::Connected<runtime::ApplicationBuilder>> FakeDeploymentBackends::builder(
    const docker::BuilderConfig& config) {
  co_return builders_.connect(config);
}

platform::Task<docker::Connected<runtime::ManagedServiceRuntime>> FakeDeploymentBackends::managed_service_runtime(
    const docker::RuntimeConfig&) {
  // Refused without validating or logging the configuration.
  co_return std::unexpected(docker::DockerError::invalid_config("no managed service runtime in this fake"));
}

}  // namespace calderix::testing

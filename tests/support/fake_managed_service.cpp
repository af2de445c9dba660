/*
 * Plays the container backend of managed Services in memory. Every operation goes through perform,
 * which takes a scripted step if there is one and otherwise lets apply change the container, then
 * answers a copy of it. Operations that promise no value pass that task through drop_observation.
 * The backend set at the end connects only to this runtime and refuses the other two kinds.
 */
#include "support/fake_managed_service.hpp"

namespace calderix::testing {

using Op = FakeManagedServiceRuntime::Op;
using Seen = runtime::ManagedServiceObservation::State;

const char* name_of(Op op) {
  switch (op) {
    case Op::Provision: return "provision";
    case Op::Inspect: return "inspect";
    case Op::Start: return "start";
    case Op::Stop: return "stop";
    case Op::Remove: return "remove";
    case Op::HealthCheck: return "health_check";
  }
  return "?";
}

// The caller must hold mutex_, as perform does.
void FakeManagedServiceRuntime::apply(Op op) {
  switch (op) {
    case Op::Provision:
      if (container.state == Seen::Absent) container = {Seen::Stopped, false};
      break;
    case Op::Start:
      // Does not look at the previous state: an absent container runs too, and a running one takes
      // its health from healthy_on_start anew.
      container = {Seen::Running, healthy_on_start};
      break;
    case Op::Stop:
      // Stopping an absent container leaves it absent instead of creating a stopped one.
      if (container.state == Seen::Running) container = {Seen::Stopped, false};
      break;
    case Op::Remove:
      container = {Seen::Absent, false};
      break;
    case Op::Inspect:
    case Op::HealthCheck:
      break;
  }
}

// The request is held by reference and read again after a wait, so it must outlive the returned
// task.
platform::Task<FakeManagedServiceRuntime::Result<FakeManagedServiceRuntime::Observation>>
FakeManagedServiceRuntime::perform(Op op, const runtime::ManagedServiceRequest& request) {
  auto step = script_.enter(op, Call{op, request});
  if (!step) {
    std::lock_guard lock(mutex_);
    // Absent, stopped and unhealthy containers all fail the check. With healthy_on_start false,
    // provision and start leave a running, unhealthy container, and the next unscripted check
    // fails.
    if (op == Op::HealthCheck && (container.state != Seen::Running || !container.healthy)) {
      co_return std::unexpected(Error::operation_failed(request.service_id, 4,
                                                        core::ManagedServiceFailureKind::HealthCheckFailed,
                                                        platform::box_message("service health check failed")));
    }
    apply(op);
    co_return container;
  }
  if (auto* fail = std::get_if<Fail>(&*step)) co_return std::unexpected(fail->error);
  if (auto* become = std::get_if<Become>(&*step)) {
    std::lock_guard lock(mutex_);
    // The health rule above is not applied here, so a scripted health check succeeds even if it
    // leaves an unhealthy container.
    container = become->container;
    co_return container;
  }
  // A blocked call ends in a timeout error and does not change the container.
  auto blocked = script_.block();
  co_await std::move(blocked);
  co_return std::unexpected(Error::operation_failed(request.service_id, 0, core::ManagedServiceFailureKind::Timeout,
                                                    platform::box_message("fake call abandoned")));
}

namespace {

// Turns the answer of perform into the plain success or failure that the interface asks for. The
// task is taken by value, so this coroutine owns it until it has finished; an error is passed on
// unchanged.
platform::Task<FakeManagedServiceRuntime::Result<void>> drop_observation(
    platform::Task<FakeManagedServiceRuntime::Result<FakeManagedServiceRuntime::Observation>> call) {
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return FakeManagedServiceRuntime::Result<void>{};
}

}  // namespace

platform::Task<FakeManagedServiceRuntime::Result<void>> FakeManagedServiceRuntime::provision(
    const runtime::ManagedServiceRequest& request) {
  return drop_observation(perform(Op::Provision, request));
}

platform::Task<FakeManagedServiceRuntime::Result<FakeManagedServiceRuntime::Observation>> FakeManagedServiceRuntime::inspect(
    const runtime::ManagedServiceRequest& request) {
  // An absent container is a successful answer with the state Absent, not an error.
  return perform(Op::Inspect, request);
}

platform::Task<FakeManagedServiceRuntime::Result<void>> FakeManagedServiceRuntime::start(
    const runtime::ManagedServiceRequest& request) {
  return drop_observation(perform(Op::Start, request));
}

platform::Task<FakeManagedServiceRuntime::Result<void>> FakeManagedServiceRuntime::stop(
    const runtime::ManagedServiceRequest& request) {
  return drop_observation(perform(Op::Stop, request));
}

platform::Task<FakeManagedServiceRuntime::Result<void>> FakeManagedServiceRuntime::remove(
    const runtime::ManagedServiceRequest& request) {
  return drop_observation(perform(Op::Remove, request));
}

platform::Task<FakeManagedServiceRuntime::Result<void>> FakeManagedServiceRuntime::health_check(
    const runtime::ManagedServiceRequest& request) {
  return drop_observation(perform(Op::HealthCheck, request));
}

platform::Task<docker::Connected<runtime::DeploymentRuntime>> FakeManagedServiceBackends::deployment_runtime(
    const docker::RuntimeConfig&) {
  // The configuration is neither validated nor logged, so it does not appear among the
  // connections.
  co_return std::unexpected(docker::DockerError::invalid_config("no deployment runtime in this fake"));
}

platform::Task<docker::Connected<runtime::ApplicationBuilder>> FakeManagedServiceBackends::builder(const docker::BuilderConfig&) {
  co_return std::unexpected(docker::DockerError::invalid_config("no image builder in this fake"));
}

platform::Task<docker::Connected<runtime::ManagedServiceRuntime>> FakeManagedServiceBackends::managed_service_runtime(
    const docker::RuntimeConfig& config) {
  co_return runtimes_.connect(config);
}

}  // namespace calderix::testing

// The Deployment worker: drives every Deployment, and every queued deletion
// of a managed volume, toward what the store records for it. It owns no queue
// of its own: each pass claims the next due work item from the store, runs one
// attempt through the container backend and writes the outcome back, so that all
// progress survives a restart of the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact.hpp"
#include "core/deployment.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"
#include "runtime/backends.hpp"
#include "runtime/deployment.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/reconcile/loop.hpp"
#include "service/repository.hpp"

namespace calderix::service {

struct DeploymentLimits {
  // One Deployment attempt is abandoned after this long.
  std::chrono::milliseconds attempt = std::chrono::seconds(2700);
  // The pause of an idle loop before it looks for work again.
  std::chrono::milliseconds idle = std::chrono::milliseconds(250);
  // A retryable failure, or an expired attempt, is tried again this long
  // after it was recorded.
  std::chrono::milliseconds retry = std::chrono::milliseconds(1000);
};

// What a successful Deployment attempt reached: Running, Stopped or Deleted,
// and the artifact the Deployment runs or last ran (none when never built).
struct DeploymentOutcome {
  core::DeploymentState state;
  std::optional<core::BuildArtifact> artifact;
};

// The failure code and retry flag a failed Deployment attempt or volume
// deletion is recorded with.
Classification classify(const runtime::DeploymentRuntimeError& error);

using DeploymentEnvironment = std::vector<runtime::RuntimeEnvironmentVariable>;

// What a failed volume deletion is recorded with, and its cause in words.
struct VolumeFailure {
  Classification verdict;
  std::string cause;
};

class DeploymentWorker {
 public:
  DeploymentWorker(std::shared_ptr<StateRepository> repository,
                   std::shared_ptr<runtime::DeploymentBackends> backends, Clock clock,
                   DeploymentLimits limits = {});

  // Runs passes until the stop flag is seen raised or changes while idle
  // (success), or a pass fails: a store error or an unexpected store reply.
  // A failed attempt never ends the loop; it is recorded.
  platform::Task<std::expected<void, ExecutionError>> run(platform::StopReceiver stop);

  // One pass: Deployment work first, a volume deletion only when no
  // Deployment work is due. True when an item was handled. An attempt that
  // met a damaged database ends the pass with that Store error and writes
  // nothing back: the Deployment stays claimed, its attempt given back, and
  // the next pass attempts it again instead of claiming. An item whose own
  // rows cannot be read (see judge) is given up, and counts as handled.
  platform::Task<std::expected<bool, ExecutionError>> run_once();

  // One attempt on a claimed Deployment, without a time limit of its own.
  // `record` must outlive the attempt. A step that met what the loop, not
  // the attempt, answers for (damage of the database, in a bound Service's
  // record, the artifact's record or the restart capture, or a row of the
  // Deployment's own that cannot be read) fails as it does over any store
  // error, carrying the loop's judgement of it as the failure's source, from
  // which the loop reads it; a bound Service's own row that cannot be read
  // is its loop's to give up, and only a dependency failure here.
  platform::Task<runtime::DeploymentResult<DeploymentOutcome>> reconcile(const DeploymentRecord& record);

  // The container's variables for its bound managed Services, in binding
  // order; a Service that cannot serve the Deployment (of another Project,
  // gone, or, with `ready_required`, not asked to run or not Ready) is the
  // dependency error of `stage`, and so is a lookup the store refused.
  platform::Task<runtime::DeploymentResult<DeploymentEnvironment>> service_environment(const DeploymentRecord& record,
                                                                                       bool ready_required,
                                                                                       std::uint8_t stage);

  // The recent output of the Deployment's container: at most `max_bytes`
  // (1 to 65536) of its last `tail_lines` (1 to 10000) lines, read through a
  // runtime built from the configuration frozen into the Deployment. Fails
  // for a Deployment never built. `record` must outlive the call.
  platform::Task<runtime::DeploymentResult<runtime::DeploymentLogs>> logs(const DeploymentRecord& record,
                                                                      std::uint64_t max_bytes,
                                                                      std::uint16_t tail_lines);
  static constexpr std::uint64_t max_log_bytes = 65536;
  static constexpr std::uint16_t max_log_lines = 10000;

  // Claims and handles one due volume deletion with the pass's time. True
  // when one was handled.
  platform::Task<std::expected<bool, ExecutionError>> run_volume_once(std::int64_t now_ms);

 private:
  // The held claim taken up again (HeldWork::take_up), read again for what
  // its earlier attempt recorded (an artifact); none when a change made
  // meanwhile moved it to another generation, whose own work item is then
  // claimed instead, or when its rows cannot be read any longer and it was
  // given up.
  platform::Task<std::expected<std::optional<DeploymentRecord>, ExecutionError>> reread();
  // The next Deployment due at `now_ms`, claimed, telling the items the
  // claim gave up on its way; none when nothing is due.
  platform::Task<std::expected<std::optional<DeploymentRecord>, ExecutionError>> claim(std::int64_t now_ms);
  // Gives the claimed item up as one whose own rows cannot be read.
  platform::Task<std::expected<void, ExecutionError>> give_up(WorkQueue queue, std::string key,
                                                              const ExecutionError& unreadable);
  // The attempt under its time limit.
  platform::Task<Attempted<runtime::DeploymentResult<DeploymentOutcome>>> attempt_within_limit(
      const DeploymentRecord& record);
  // Writes what the attempt came to back to the store.
  platform::Task<std::expected<void, ExecutionError>> write_outcome(
      const DeploymentRecord& record, Attempted<runtime::DeploymentResult<DeploymentOutcome>> outcome);
  // Whether the store ended the Deployment's work with the failure it was
  // just given although a retry was asked for: the attempts ran out.
  platform::Task<std::expected<bool, ExecutionError>> retries_exhausted(const DeploymentRecord& record);
  // Writes what a volume deletion came to back to the store.
  platform::Task<std::expected<void, ExecutionError>> write_volume_outcome(const VolumeOperationRecord& operation,
                                                                       std::optional<VolumeFailure> failure);
  // Removes the deletion's volume through a runtime restored from its
  // settings; the code and cause of its failure.
  platform::Task<std::expected<void, VolumeFailure>> delete_volume(const VolumeOperationRecord& operation);
  // The runtime frozen into the Deployment, for a step of `stage`.
  platform::Task<runtime::DeploymentResult<std::shared_ptr<runtime::DeploymentRuntime>>> restore_runtime(
      const DeploymentRecord& record, std::uint8_t stage);
  platform::Task<runtime::DeploymentResult<DeploymentOutcome>> converge(const DeploymentRecord& record,
                                                                        runtime::DeploymentRuntime& runtime,
                                                                        const core::BuildArtifact& artifact,
                                                                        const DeploymentEnvironment& environment);
  platform::Task<runtime::DeploymentResult<core::BuildArtifact>> build(const DeploymentRecord& record);
  platform::Task<runtime::DeploymentResult<void>> restart(const DeploymentRecord& record,
                                                          runtime::DeploymentRuntime& runtime,
                                                          const runtime::DeploymentRequest& request);

  std::shared_ptr<StateRepository> repository_;
  std::shared_ptr<runtime::DeploymentBackends> backends_;
  Clock clock_;
  DeploymentLimits limits_;
  StoreOutage outage_;
  // A claim whose attempt met a damaged database: still running in the
  // store, and attempted again by the next pass.
  HeldWork<DeploymentRecord> held_;
};

}  // namespace calderix::service

#include "service/reconcile/deployment.hpp"

#include <string>
#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/try.hpp"
#include "service/reconcile/failure_text.hpp"
#include "service/reconcile/loop.hpp"

namespace calderix::service {

namespace {

namespace log = platform::log;
using runtime::DeploymentResult;
using runtime::DeploymentRuntimeError;
using Desired = core::DeploymentDesiredState;
using FailureKind = core::DeploymentFailureKind;
using StateKind = core::DeploymentState::Kind;
using Written = std::expected<void, ExecutionError>;
using Handled = std::expected<bool, ExecutionError>;

constexpr std::string_view target = deployment_target;

DeploymentRuntimeError operation_failure(const DeploymentRecord& record, std::uint8_t stage,
                                         FailureKind kind, platform::BoxedError source = nullptr) {
  return DeploymentRuntimeError::operation_failed(record.build_spec.revision.text(), record.id, record.build_id, stage, kind,
                                        std::move(source));
}

// A runtime or builder that could not be restored for a step of `stage`: a
// document that does not read was never frozen by this node for this
// Deployment; a backend out of reach is the step's failure.
DeploymentRuntimeError restore_failure(const DeploymentRecord& record, std::uint8_t stage,
                                       const runtime::RestoreError& error) {
  if (error.kind() == runtime::RestoreError::Kind::UnreadableDocument) {
    return DeploymentRuntimeError::ownership_conflict(record.id);
  }
  return operation_failure(record, stage, FailureKind::BackendUnavailable, error.source());
}

// The address under which the Deployment's container reaches a managed
// Service on the project network. The credentials go in as they stand: they
// are hexadecimal passwords and validated names.
std::string service_address(const ManagedServiceRecord& service) {
  const std::string host = "calderix-s" + service.id.to_simple();
  const auto& credentials = service.credentials;
  if (service.config.kind == core::ManagedServiceKind::Postgres) {
    return "postgresql://" + credentials.username + ":" + credentials.password + "@" + host + ":5432/" +
           credentials.database;
  }
  return "redis://:" + credentials.password + "@" + host + ":6379/0";
}

Classification classify_volume_failure(FailureKind kind) {
  switch (kind) {
    case FailureKind::Timeout:
    case FailureKind::BackendUnavailable:
      return {"volume_backend_unavailable", true};
    case FailureKind::VolumeInUse:
      return {"volume_in_use", false};
    default:
      return {"volume_operation_failed", false};
  }
}

Classification classify_operation_failure(FailureKind kind) {
  switch (kind) {
    case FailureKind::SourceUnavailable:
      return {"source_unavailable", true};
    case FailureKind::Timeout:
    case FailureKind::BackendUnavailable:
      return {"runtime_unavailable", true};
    case FailureKind::DependencyUnavailable:
      return {"dependency_unavailable", true};
    case FailureKind::OwnershipConflict:
      return {"ownership_conflict", false};
    case FailureKind::Deleted:
      return {"deployment_deleted", false};
    case FailureKind::RevisionMismatch:
    case FailureKind::BuildRejected:
    case FailureKind::RuntimeRejected:
    case FailureKind::VolumeInUse:
    case FailureKind::OutputLimit:
      return {"deployment_failed", false};
  }
  return {"deployment_failed", false};
}

void log_volume_failure(const VolumeOperationRecord& operation, Classification verdict, std::string_view cause) {
  log::warn(target, "managed volume deletion failed",
            {log::field("operation_id", operation.id), log::field("project_id", operation.project_id),
             log::field("volume_id", operation.volume_id), log::field("code", verdict.code),
             log::field("retryable", verdict.retryable), log::field("error", failure_text(cause))});
}

void log_given_up(const DeploymentRecord& record, Classification verdict, std::string_view cause) {
  log::warn(target, given_up_message,
            {log::field("deployment_id", record.id), log::field("build_id", record.build_id),
             log::field("code", verdict.code), log::field("reason", given_up_reason(verdict)),
             log::field("error", failure_text(cause))});
}

void log_volume_given_up(const VolumeOperationRecord& operation, Classification verdict, std::string_view cause) {
  log::warn(target, given_up_message,
            {log::field("operation_id", operation.id), log::field("volume_id", operation.volume_id),
             log::field("code", verdict.code), log::field("reason", given_up_reason(verdict)),
             log::field("error", failure_text(cause))});
}

// What made an attempt fail, in words: the runtime's error with the chain
// of its source, or the exception that ended it.
template <class T>
std::string failure_cause(const Attempted<DeploymentResult<T>>& outcome) {
  if (const auto* result = std::get_if<0>(&outcome); result && !*result) return result->error().describe();
  if (const auto* raised = std::get_if<Raised>(&outcome)) return raised->message;
  return {};
}

// A store error that a step of an attempt met and that the loop, not the
// attempt, answers for (see loop_fault), carried as the source of the
// step's failure: the loop reads it from there (store_fault).
class StoreFault final : public platform::ErrorObject {
 public:
  explicit StoreFault(ExecutionError judged) : judged_(std::move(judged)) {}
  const ExecutionError& judged() const { return judged_; }
  // The store's own words, as the step's failure shows any store error.
  std::string message() const override { return judged_.cause(); }

 private:
  ExecutionError judged_;
};

// What the loop answers for of a store error that a step of the attempt
// met, judged as the loop judges it (see judge): damage of the database,
// or, where the command read the Deployment's own rows (`own_rows`), a row
// of them that cannot be read or is gone. None when the failure is the
// step's own to record: a bound Service's row that cannot be read is that
// Service's, given up by its own loop.
std::optional<ExecutionError> loop_fault(const RepositoryError& error, bool own_rows) {
  if (!own_rows) {
    if (error.is_damaged_file() || error.is_shared_row()) return ExecutionError::store(error);
    return std::nullopt;
  }
  ExecutionError judged = judge(error, Rows::Item);
  if (judged.is_damage() || judged.kind() == ExecutionError::Kind::RecordUnreadable) return judged;
  return std::nullopt;
}

// The source of a step's failure over the store error it met: the loop's
// judgement where the loop answers for it (see loop_fault), `otherwise`
// else.
platform::BoxedError store_source(const RepositoryError& error, bool own_rows,
                                  platform::BoxedError otherwise = nullptr) {
  if (auto fault = loop_fault(error, own_rows)) return std::make_shared<StoreFault>(std::move(*fault));
  return otherwise;
}

// What the loop answers for behind a failed attempt: the judgement a step
// carried as its failure's source (see StoreFault); null for any other
// outcome.
const ExecutionError* store_fault(const Attempted<DeploymentResult<DeploymentOutcome>>& outcome) {
  const auto* result = std::get_if<0>(&outcome);
  if (!result || *result) return nullptr;
  for (platform::BoxedError at = result->error().source(); at; at = at->cause()) {
    if (const auto* fault = dynamic_cast<const StoreFault*>(at.get())) return &fault->judged();
  }
  return nullptr;
}

DeploymentRuntimeError dependency_error(const DeploymentRecord& record, std::uint8_t stage,
                                        platform::BoxedError source = nullptr) {
  return operation_failure(record, stage, FailureKind::DependencyUnavailable, std::move(source));
}

}  // namespace

Classification classify(const DeploymentRuntimeError& error) {
  using Kind = DeploymentRuntimeError::Kind;
  switch (error.kind()) {
    case Kind::InvalidRequest:
      return {"invalid_deployment", false};
    case Kind::VolumeOwnershipConflict:
    case Kind::OwnershipConflict:
      return {"ownership_conflict", false};
    case Kind::NotFound:
      return {"deployment_not_found", false};
    case Kind::VolumeOperationFailed:
      return classify_volume_failure(error.failure_kind());
    case Kind::OperationFailed:
      return classify_operation_failure(error.failure_kind());
  }
  return {"deployment_failed", false};
}

DeploymentWorker::DeploymentWorker(std::shared_ptr<StateRepository> repository,
                                   std::shared_ptr<runtime::DeploymentBackends> backends, Clock clock,
                                   DeploymentLimits limits)
    : repository_(std::move(repository)),
      backends_(std::move(backends)),
      clock_(clock),
      limits_(limits),
      outage_(target, "deployments", limits.idle) {}

platform::Task<std::expected<void, ExecutionError>> DeploymentWorker::run(platform::StopReceiver stop) {
  Pass pass = [this]() { return run_once(); };
  auto loop = run_loop(std::move(stop), limits_.idle, outage_, std::move(pass));
  co_return co_await std::move(loop);
}

platform::Task<Handled> DeploymentWorker::run_once() {
  const std::int64_t now = clock_.now_ms();
  std::optional<DeploymentRecord> taken;
  // Whether the claim's attempt was already given back (see HeldWork).
  bool returned = false;
  if (held_.holds()) {
    auto rereading = reread();
    CALDERIX_CO_ASSIGN(taken, co_await std::move(rereading));
    returned = taken.has_value();
  }
  if (!taken) {
    auto claiming = claim(now);
    CALDERIX_CO_ASSIGN(taken, co_await std::move(claiming));
    if (!taken) {
      auto volume = run_volume_once(now);
      co_return co_await std::move(volume);
    }
  }
  const DeploymentRecord record = std::move(*taken);
  auto attempt = attempt_within_limit(record);
  auto outcome = co_await std::move(attempt);
  const ExecutionError* fault = store_fault(outcome);
  if (fault && fault->is_damage()) {
    // The store found its database damaged where the attempt read or wrote:
    // no fault of the Deployment, and no reason to fail it. The claim is
    // kept, and the next pass takes it up again once the loop has paused.
    const ExecutionError damage = *fault;
    auto keeping = held_.keep(*repository_, record,
                              HeldClaim{WorkQueue::Deployments, record.id.to_string(), std::nullopt}, returned);
    CALDERIX_CO_CHECK(co_await std::move(keeping));
    co_return std::unexpected(damage);
  }
  std::optional<ExecutionError> unreadable;
  if (fault) unreadable = *fault;
  if (!unreadable) {
    auto write = write_outcome(record, std::move(outcome));
    auto written = co_await std::move(write);
    if (written) co_return true;
    if (written.error().kind() != ExecutionError::Kind::RecordUnreadable) co_return std::unexpected(written.error());
    unreadable = std::move(written.error());
  }
  auto giving_up = give_up(WorkQueue::Deployments, record.id.to_string(), *unreadable);
  CALDERIX_CO_CHECK(co_await std::move(giving_up));
  co_return true;
}

platform::Task<std::expected<std::optional<DeploymentRecord>, ExecutionError>> DeploymentWorker::claim(
    std::int64_t now_ms) {
  using Claimed = std::optional<DeploymentRecord>;
  Command command = Command::ClaimDeploymentWork{now_ms};
  auto reply = co_await repository_->execute(std::move(command));
  if (!reply) co_return std::unexpected(judge(std::move(reply.error()), Rows::Shared));
  auto* claimed = reply->get<Reply::DeploymentClaim>();
  if (!claimed) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  log_given_up(claimed->given_up);
  if (!claimed->deployment) co_return Claimed{};
  co_return Claimed(std::move(**claimed->deployment));
}

platform::Task<std::expected<std::optional<DeploymentRecord>, ExecutionError>> DeploymentWorker::reread() {
  using Resumed = std::optional<DeploymentRecord>;
  Command lookup = Command::GetDeployment{held_.claimed().id};
  auto taking_up = held_.take_up(*repository_, std::move(lookup));
  CALDERIX_CO_TRY(taken, co_await std::move(taking_up));
  if (!taken.reread) {
    auto giving_up = give_up(WorkQueue::Deployments, taken.claimed.id.to_string(), taken.reread.error());
    CALDERIX_CO_CHECK(co_await std::move(giving_up));
    co_return Resumed{};
  }
  auto* found = taken.reread->get<Reply::Deployment>();
  if (!found) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  // A new desired state took the work item over for its own generation, and
  // the store keeps nothing more of this claim's: the attempt is not run for
  // an intent nobody holds any longer.
  if (found->deployment->generation != taken.claimed.generation) co_return Resumed{};
  co_return Resumed(std::move(*found->deployment));
}

platform::Task<std::expected<void, ExecutionError>> DeploymentWorker::give_up(WorkQueue queue, std::string key,
                                                                          const ExecutionError& unreadable) {
  auto giving_up =
      give_up_held(*repository_, HeldClaim{queue, std::move(key), std::nullopt}, unreadable, clock_.now_ms(), outage_);
  co_return co_await std::move(giving_up);
}

platform::Task<Attempted<DeploymentResult<DeploymentOutcome>>> DeploymentWorker::attempt_within_limit(
    const DeploymentRecord& record) {
  // The attempt is abandoned at its current suspension point when the limit
  // passes; every step of it is safe to repeat.
  const log::Span about("deployment",
                        {log::field("deployment_id", record.id), log::field("build_id", record.build_id)});
  auto attempt = reconcile(record);
  auto bounded = attempt_within(std::move(attempt), limits_.attempt, target, about);
  co_return co_await std::move(bounded);
}

platform::Task<Written> DeploymentWorker::write_outcome(const DeploymentRecord& record,
                                                    Attempted<DeploymentResult<DeploymentOutcome>> outcome) {
  if (std::holds_alternative<Expired>(outcome)) {
    // Retried whatever the generation: the store ignores the outcome of a
    // superseded one. No failure event: an expiry is not the attempt's
    // failure; but an expired last attempt ends the work like any other.
    const std::int64_t retry_at = add_saturating(clock_.now_ms(), limits_.retry.count());
    const Classification expired{"operation_timeout", true};
    Command command = Command::FailDeploymentWork{retry_at, Failure{std::string(expired.code)}, record.id,
                                                  record.generation, clock_.now_ms()};
    auto sent = write_back(*repository_, command, outage_);
    CALDERIX_CO_CHECK(co_await std::move(sent));
    auto asking = retries_exhausted(record);
    CALDERIX_CO_TRY(exhausted, co_await std::move(asking));
    if (exhausted) log_given_up(record, expired, ExecutionError(ExecutionError::Kind::AttemptTimeout).cause());
    co_return Written{};
  }

  Classification verdict = ExecutionError(ExecutionError::Kind::AttemptFailed).classification();
  if (auto* result = std::get_if<0>(&outcome)) {
    if (*result) {
      Command command = Command::CompleteDeploymentWork{std::move((*result)->artifact), record.id, record.generation,
                                                        clock_.now_ms(), (*result)->state};
      auto sent = write_back(*repository_, command, outage_);
      CALDERIX_CO_CHECK(co_await std::move(sent));
      co_return Written{};
    }
    verdict = classify(result->error());
  }

  // Part of the write-back: the item stays running until its outcome is
  // written, so a store that refuses it for a while is waited out here too.
  const Command lookup = Command::GetDeployment{record.id};
  auto looking = write_back(*repository_, lookup, outage_);
  CALDERIX_CO_TRY(current, co_await std::move(looking));
  auto* found = current.get<Reply::Deployment>();
  if (!found) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  // A Deployment that received a new generation while the attempt ran is
  // not retried for the old one: its new work item is already queued.
  const bool current_generation = found->deployment->generation == record.generation;
  std::optional<std::int64_t> retry_at;
  if (verdict.retryable && current_generation) {
    retry_at = add_saturating(clock_.now_ms(), limits_.retry.count());
  }
  Command command = Command::FailDeploymentWork{retry_at, Failure{std::string(verdict.code)}, record.id,
                                                record.generation, clock_.now_ms()};
  auto sent = write_back(*repository_, command, outage_);
  CALDERIX_CO_CHECK(co_await std::move(sent));
  const std::string cause = failure_text(failure_cause(outcome));
  log::warn(target, "deployment reconciliation failed",
            {log::field("deployment_id", record.id), log::field("build_id", record.build_id),
             log::field("revision", record.build_spec.revision.text()), log::field("code", verdict.code),
             log::field("retryable", verdict.retryable), log::field("error", cause)});
  // Without a retry time, the store fails the work of the current
  // generation; with one, only once the attempts ran out.
  bool given_up = current_generation && !retry_at;
  if (retry_at) {
    auto asking = retries_exhausted(record);
    CALDERIX_CO_ASSIGN(given_up, co_await std::move(asking));
  }
  if (given_up) log_given_up(record, verdict, cause);
  co_return Written{};
}

platform::Task<std::expected<bool, ExecutionError>> DeploymentWorker::retries_exhausted(
    const DeploymentRecord& record) {
  using Answer = std::expected<bool, ExecutionError>;
  if (!record.operation_id) co_return Answer(false);
  // The store alone counts the attempts: its operation says whether the
  // failure just written was the last one.
  const Command operation = Command::GetDeploymentOperation{*record.operation_id};
  auto reading = write_back(*repository_, operation, outage_);
  CALDERIX_CO_TRY(read, co_await std::move(reading));
  const auto* found = read.get<Reply::DeploymentOperation>();
  if (!found) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  if (found->operation.state != OperationState::Failed) co_return Answer(false);
  // A newer generation fails the operation it supersedes, and the store
  // ignores a failure of an older one: only a Deployment still at the
  // claimed generation had its work ended by this failure.
  const Command lookup = Command::GetDeployment{record.id};
  auto looking = write_back(*repository_, lookup, outage_);
  CALDERIX_CO_TRY(current, co_await std::move(looking));
  const auto* deployment = current.get<Reply::Deployment>();
  if (!deployment) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  co_return Answer(deployment->deployment->generation == record.generation);
}

platform::Task<DeploymentResult<DeploymentEnvironment>> DeploymentWorker::service_environment(
    const DeploymentRecord& record, bool ready_required, std::uint8_t stage) {
  DeploymentEnvironment environment;
  environment.reserve(record.config.services.size());
  for (const auto& binding : record.config.services) {
    Command lookup = Command::GetManagedService{binding.service_id};
    auto reply = co_await repository_->execute(std::move(lookup));
    if (!reply) co_return std::unexpected(dependency_error(record, stage, store_source(reply.error(), false)));
    auto* found = reply->get<Reply::ManagedService>();
    if (!found) co_return std::unexpected(dependency_error(record, stage));
    const ManagedServiceRecord& service = found->service;
    bool usable = service.project_id == record.project_id;
    if (ready_required) {
      usable = usable && service.desired_state == core::ManagedServiceDesiredState::Running &&
               service.observed_state == core::ManagedServiceState::Ready;
    }
    if (!usable) co_return std::unexpected(dependency_error(record, stage));
    auto variable = runtime::RuntimeEnvironmentVariable::create(binding.environment_variable, service_address(service));
    if (!variable) co_return std::unexpected(dependency_error(record, stage));
    environment.push_back(std::move(*variable));
  }
  co_return environment;
}

platform::Task<DeploymentResult<runtime::DeploymentLogs>> DeploymentWorker::logs(const DeploymentRecord& record,
                                                                          std::uint64_t max_bytes,
                                                                          std::uint16_t tail_lines) {
  if (max_bytes < 1 || max_bytes > max_log_bytes || tail_lines < 1 || tail_lines > max_log_lines) {
    co_return std::unexpected(DeploymentRuntimeError::invalid_request("bounded log options"));
  }
  // Never built: there has never been a container to read.
  if (!record.artifact) co_return std::unexpected(DeploymentRuntimeError::not_found(record.id));
  const core::BuildArtifact artifact = *record.artifact;
  // Read where the Deployment runs: the node's configuration may have
  // changed since it was accepted.
  auto restoring = restore_runtime(record, runtime::stage::logs);
  CALDERIX_CO_TRY(containers, co_await std::move(restoring));
  // The same request the worker runs the container with; the Services need
  // not be up for their addresses to be formed.
  auto environment_call = service_environment(record, false, runtime::stage::logs);
  CALDERIX_CO_TRY(environment, co_await std::move(environment_call));
  const runtime::DeploymentRequest request{record.id, record.project_id, record.config, artifact,
                                           std::move(environment)};
  auto reading = containers->logs(request, max_bytes, tail_lines);
  co_return co_await std::move(reading);
}

platform::Task<DeploymentResult<DeploymentOutcome>> DeploymentWorker::reconcile(const DeploymentRecord& record) {
  // A Deployment that was never built has nothing on the Docker side.
  if (!record.artifact && record.desired_state == Desired::Stopped) {
    co_return DeploymentOutcome{StateKind::Stopped, std::nullopt};
  }
  if (!record.artifact && record.desired_state == Desired::Deleted) {
    co_return DeploymentOutcome{StateKind::Deleted, std::nullopt};
  }
  const bool deleting = record.desired_state == Desired::Deleted;
  const std::uint8_t stage = deleting ? runtime::stage::remove : runtime::stage::provision;

  auto environment_call = service_environment(record, record.desired_state == Desired::Running, stage);
  CALDERIX_CO_TRY(environment, co_await std::move(environment_call));

  // A runtime that cannot be restored fails at provision, a deletion too.
  auto restoring = restore_runtime(record, runtime::stage::provision);
  CALDERIX_CO_TRY(containers, co_await std::move(restoring));

  if (deleting) {
    const runtime::DeploymentRequest request{record.id, record.project_id, record.config, *record.artifact,
                                             std::move(environment)};
    auto call = containers->remove(request);
    CALDERIX_CO_CHECK(co_await std::move(call));
    co_return DeploymentOutcome{StateKind::Deleted, record.artifact};
  }

  std::optional<core::BuildArtifact> artifact = record.artifact;
  if (!artifact) {
    auto build_call = build(record);
    CALDERIX_CO_ASSIGN(artifact, co_await std::move(build_call));
  }
  auto converge_call = converge(record, *containers, *artifact, environment);
  co_return co_await std::move(converge_call);
}

platform::Task<DeploymentResult<std::shared_ptr<runtime::DeploymentRuntime>>> DeploymentWorker::restore_runtime(
    const DeploymentRecord& record, std::uint8_t stage) {
  auto restoring = backends_->restore_deployment_runtime(record.binding.runtime);
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::unexpected(restore_failure(record, stage, restored.error()));
  co_return std::move(*restored);
}

platform::Task<DeploymentResult<core::BuildArtifact>> DeploymentWorker::build(const DeploymentRecord& record) {
  auto restoring = backends_->restore_builder(record.binding.builder);
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::unexpected(restore_failure(record, runtime::stage::build, restored.error()));
  const std::shared_ptr<runtime::ApplicationBuilder> builder = std::move(*restored);
  const runtime::BuildRequest request{record.build_id, record.id, record.project_id, record.build_spec};
  auto build_call = builder->build(request);
  CALDERIX_CO_TRY(built, co_await std::move(build_call));

  // The artifact is kept before any container is created from it, so that a
  // Deployment whose attempt fails or times out later still reads as built
  // and a later stop or delete reaches its container.
  Command recording = Command::RecordDeploymentArtifact{built, record.id, record.generation, clock_.now_ms()};
  auto reply = co_await repository_->execute(std::move(recording));
  if (!reply) {
    co_return std::unexpected(
        operation_failure(record, runtime::stage::build, FailureKind::BackendUnavailable,
                          store_source(reply.error(), true, platform::box_message(reply.error().message()))));
  }
  auto* applied = reply->get<Reply::Applied>();
  if (!applied) {
    co_return std::unexpected(operation_failure(record, runtime::stage::build, FailureKind::BackendUnavailable));
  }
  // The Deployment moved on to another generation: this claim is stale.
  if (!applied->applied) co_return std::unexpected(DeploymentRuntimeError::ownership_conflict(record.id));
  co_return std::move(built);
}

platform::Task<DeploymentResult<DeploymentOutcome>> DeploymentWorker::converge(
    const DeploymentRecord& record, runtime::DeploymentRuntime& containers, const core::BuildArtifact& artifact,
    const DeploymentEnvironment& environment) {
  const runtime::DeploymentRequest request{record.id, record.project_id, record.config, artifact, environment};
  auto provision_call = containers.provision(request);
  CALDERIX_CO_CHECK(co_await std::move(provision_call));

  if (record.desired_state == Desired::Stopped) {
    auto inspect_call = containers.inspect(request);
    CALDERIX_CO_TRY(observed, co_await std::move(inspect_call));
    // A container in a transitional state is left alone.
    if (observed.state == runtime::DeploymentObservation::State::Running) {
      auto stop_call = containers.stop(request);
      CALDERIX_CO_CHECK(co_await std::move(stop_call));
    }
    co_return DeploymentOutcome{StateKind::Stopped, artifact};
  }

  if (record.action == "Restart") {
    auto restart_call = restart(record, containers, request);
    CALDERIX_CO_CHECK(co_await std::move(restart_call));
    co_return DeploymentOutcome{StateKind::Running, artifact};
  }

  auto start_call = containers.start(request);
  CALDERIX_CO_CHECK(co_await std::move(start_call));
  co_return DeploymentOutcome{StateKind::Running, artifact};
}

platform::Task<DeploymentResult<void>> DeploymentWorker::restart(const DeploymentRecord& record,
                                                                 runtime::DeploymentRuntime& containers,
                                                                 const runtime::DeploymentRequest& request) {
  auto inspect_call = containers.inspect(request);
  CALDERIX_CO_TRY(observed, co_await std::move(inspect_call));

  // The restart is tied to the container start it was asked against: the
  // runtime restarts only while that start is still current, so a repeated
  // attempt never restarts twice.
  std::optional<runtime::RuntimeIncarnation> expected;
  if (!record.restart_captured) {
    std::optional<std::string> incarnation;
    if (observed.incarnation) incarnation = observed.incarnation->text();
    Command capturing = Command::CaptureRestartIncarnation{std::move(incarnation), record.id, record.generation};
    auto reply = co_await repository_->execute(std::move(capturing));
    if (!reply) {
      co_return std::unexpected(operation_failure(record, runtime::stage::restart, FailureKind::BackendUnavailable,
                                                  store_source(reply.error(), true)));
    }
    auto* applied = reply->get<Reply::Applied>();
    if (!applied) {
      co_return std::unexpected(operation_failure(record, runtime::stage::restart, FailureKind::BackendUnavailable));
    }
    if (!applied->applied) co_return std::unexpected(DeploymentRuntimeError::ownership_conflict(record.id));
    expected = observed.incarnation;
  } else if (record.restart_incarnation) {
    auto stored = runtime::RuntimeIncarnation::create(*record.restart_incarnation);
    if (!stored) co_return std::unexpected(DeploymentRuntimeError::invalid_request(stored.error()));
    expected = std::move(*stored);
  }
  auto restart_call = containers.restart(request, expected);
  co_return co_await std::move(restart_call);
}

platform::Task<Handled> DeploymentWorker::run_volume_once(std::int64_t now_ms) {
  Command command = Command::ClaimVolumeDeletion{now_ms};
  auto reply = co_await repository_->execute(std::move(command));
  if (!reply) co_return std::unexpected(judge(std::move(reply.error()), Rows::Shared));
  auto* claim = reply->get<Reply::VolumeClaim>();
  if (!claim) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
  log_given_up(claim->given_up);
  if (!claim->operation) co_return false;
  const VolumeOperationRecord operation = std::move(**claim->operation);

  // None when the volume was removed.
  std::optional<VolumeFailure> failure;
  {
    // No limit of the worker's own: the runtime bounds each Docker request.
    const log::Span about("volume_deletion", {log::field("operation_id", operation.id),
                                              log::field("volume_id", operation.volume_id)});
    auto deletion = delete_volume(operation);
    auto guarded = attempt_within(std::move(deletion), std::nullopt, target, about);
    auto removed = co_await std::move(guarded);
    if (auto* result = std::get_if<0>(&removed)) {
      if (!*result) failure = std::move(result->error());
    } else {
      // An attempt that ended with an exception is a failure that may pass.
      failure = VolumeFailure{ExecutionError(ExecutionError::Kind::AttemptFailed).classification(), {}};
      if (const auto* raised = std::get_if<Raised>(&removed)) failure->cause = raised->message;
    }
  }
  auto write = write_volume_outcome(operation, std::move(failure));
  auto written = co_await std::move(write);
  if (written) co_return true;
  if (written.error().kind() != ExecutionError::Kind::RecordUnreadable) co_return std::unexpected(written.error());
  auto giving_up = give_up(WorkQueue::VolumeDeletions, operation.id.to_string(), written.error());
  CALDERIX_CO_CHECK(co_await std::move(giving_up));
  co_return true;
}

platform::Task<Written> DeploymentWorker::write_volume_outcome(const VolumeOperationRecord& operation,
                                                           std::optional<VolumeFailure> failure) {
  if (!failure) {
    Command complete = Command::CompleteVolumeDeletion{operation.id, clock_.now_ms()};
    auto sent = write_back(*repository_, complete, outage_);
    CALDERIX_CO_CHECK(co_await std::move(sent));
    co_return Written{};
  }
  const Classification verdict = failure->verdict;
  std::optional<std::int64_t> retry_at;
  if (verdict.retryable) retry_at = add_saturating(clock_.now_ms(), limits_.retry.count());
  Command fail = Command::FailVolumeDeletion{retry_at, Failure{std::string(verdict.code)}, operation.id,
                                             clock_.now_ms()};
  auto sent = write_back(*repository_, fail, outage_);
  CALDERIX_CO_CHECK(co_await std::move(sent));
  log_volume_failure(operation, verdict, failure->cause);
  // Without a retry time the store fails the deletion; with one, only once
  // its attempts ran out, which only the store counts.
  bool given_up = !retry_at;
  if (retry_at) {
    const Command lookup = Command::GetVolumeOperation{operation.id};
    auto looking = write_back(*repository_, lookup, outage_);
    CALDERIX_CO_TRY(current, co_await std::move(looking));
    const auto* found = current.get<Reply::VolumeOperation>();
    if (!found) co_return std::unexpected(ExecutionError(ExecutionError::Kind::BindingConflict));
    given_up = found->operation->state == OperationState::Failed;
  }
  if (given_up) log_volume_given_up(operation, verdict, failure->cause);
  co_return Written{};
}

platform::Task<std::expected<void, VolumeFailure>> DeploymentWorker::delete_volume(
    const VolumeOperationRecord& operation) {
  using Deleted = std::expected<void, VolumeFailure>;
  auto failed = [](const DeploymentRuntimeError& error) {
    return std::unexpected(VolumeFailure{classify(error), error.describe()});
  };
  auto restoring = backends_->restore_deployment_runtime(operation.runtime);
  auto restored = co_await std::move(restoring);
  if (!restored) {
    if (restored.error().kind() == runtime::RestoreError::Kind::UnreadableDocument) {
      // Settings that do not read never will: the deletion fails for good
      // instead of stopping the worker at every start.
      co_return std::unexpected(
          VolumeFailure{ExecutionError(ExecutionError::Kind::BindingConflict).classification(),
                        "the deletion's Docker runtime settings are not a runtime configuration document"});
    }
    co_return failed(DeploymentRuntimeError::volume_operation_failed(
        operation.project_id, operation.volume_id, runtime::stage::volume_deletion, FailureKind::BackendUnavailable,
        restored.error().source()));
  }
  const std::shared_ptr<runtime::DeploymentRuntime> containers = std::move(*restored);
  auto remove_call = containers->delete_volume(operation.project_id, operation.volume_id);
  auto removed = co_await std::move(remove_call);
  if (!removed) co_return failed(removed.error());
  co_return Deleted{};
}

}  // namespace calderix::service

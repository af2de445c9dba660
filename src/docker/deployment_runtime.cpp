/*
 * Runs deployments as containers on a Docker Engine, finding its objects by names derived from the
 * request's IDs. A lifecycle operation validates its request, builds a coroutine body and awaits
 * it under one deadline; volume deletion instead limits each step. Bodies look an object up,
 * verify that it belongs to the request and only then act on it, while provisioning creates what
 * is missing and verifies the result. Steps fail with DockerError, which the bodies turn into a
 * DeploymentRuntimeError, mostly with a stage. Creation and verification use the same labels,
 * limits and names, so the two must change together.
 */
#include "docker/deployment_runtime.hpp"

#include <memory>
#include <utility>

#include "platform/try.hpp"
#include "platform/text.hpp"
#include "platform/within.hpp"
#include "docker/objects.hpp"

namespace calderix::docker {

namespace json = platform::json;
using runtime::DeploymentLogs;
using runtime::DeploymentObservation;
using runtime::DeploymentRequest;
using runtime::DeploymentResult;
using runtime::DeploymentRuntimeError;
using Failure = core::DeploymentFailureKind;
using State = DeploymentObservation::State;
using answer::absent_or_empty;
using answer::contains_text;
using answer::is_bool;
using answer::is_integer;
using answer::is_text;
using answer::present;

namespace {

// Result of a single Engine step; a body converts its error with mapped or fail before it leaves
// the runtime.
template <class T>
using Checked = std::expected<T, DockerError>;

// In microseconds, as Docker counts it. With a quota of cpu_millis * 100, 1500 millis give 150000
// per 100000, or one and a half CPUs.
constexpr std::int64_t cpu_period = 100000;
// Written at creation and compared on every verification, so changing this or cpu_period makes
// containers that already exist fail with a conflict.
constexpr std::int64_t pids_limit = 256;

// Container label keys.
constexpr std::string_view node_label = label::node;
constexpr std::string_view project_label = label::project;
constexpr std::string_view deployment_label = "io.calderix.deployment-id";
// Set on the container only: check_artifact compares the image's ID directly, since an image ID is
// a hash over the configuration that holds its labels and cannot appear among them.
constexpr std::string_view digest_label = "io.calderix.artifact-digest";
// Holds request_digest, which ties a container to the exact request it was created from.
constexpr std::string_view request_label = label::request;
// This and the revision label are expected on the image as well as on the container.
constexpr std::string_view build_label = "io.calderix.build-id";
constexpr std::string_view revision_label = "org.opencontainers.image.revision";
constexpr std::string_view volume_label = label::volume;

// Stands in for a missing member where a reference is required; it has static storage, so the
// reference stays valid after the helper that returns it has ended.
const json::Value null_value;

platform::BoxedError boxed(DockerError error) { return std::make_shared<DockerError>(std::move(error)); }

// Keeps the Engine's own error as the cause beneath the name of the step that failed.
DockerError engine_failure(std::string_view operation, EngineError error) {
  return DockerError::docker(operation, std::make_shared<EngineError>(std::move(error)));
}

// An object the step needs was not there: the Engine answered 404.
DockerError absent_failure(std::string_view operation) {
  // An inspect reports a missing object as an empty optional, not as an error, so the 404 is
  // rebuilt here for steps that cannot go on without the object.
  return engine_failure(operation, EngineError::make(EngineError::Kind::Status, "not found", 404));
}

// Adds the request's revision, deployment ID and build ID, so that a failure can be traced without
// the request at hand.
DeploymentRuntimeError fail(const DeploymentRequest& request, std::uint8_t stage, Failure kind, DockerError error) {
  return DeploymentRuntimeError::operation_failed(request.artifact.revision.text(), request.deployment_id,
                                        request.artifact.build_id, stage, kind, boxed(std::move(error)));
}

// The one mapping of a step's DockerError into the runtime's error.
DeploymentRuntimeError mapped(const DeploymentRequest& request, std::uint8_t stage, DockerError error) {
  // A conflict becomes an ownership conflict that carries only the deployment ID, without stage or
  // cause. Kinds other than Conflict and Timeout, invalid configuration and malformed answers
  // included, end as BackendUnavailable with the DockerError kept as cause.
  switch (error.kind()) {
    case DockerError::Kind::Conflict: return DeploymentRuntimeError::ownership_conflict(request.deployment_id);
    case DockerError::Kind::Timeout: return fail(request, stage, Failure::Timeout, std::move(error));
    default: return fail(request, stage, Failure::BackendUnavailable, std::move(error));
  }
}

// One configured number of seconds bounds a whole lifecycle operation, and each single step of a
// volume deletion.
std::chrono::nanoseconds limit_of(const DockerDeploymentRuntime& runtime) {
  return std::chrono::seconds(static_cast<std::int64_t>(runtime.request_timeout_seconds()));
}

// Runs an operation's body under its deadline; expiry abandons the body.
template <class T>
platform::Task<DeploymentResult<T>> deadline(const DockerDeploymentRuntime& runtime, std::uint8_t stage,
                                         const DeploymentRequest& request, platform::Task<DeploymentResult<T>> body) {
  // The outer result is empty only when time ran out; otherwise it holds the body's own result,
  // success or failure, which is passed on unchanged. A timeout therefore never replaces an error
  // the body has already returned.
  auto bounded = platform::within(std::move(body), limit_of(runtime));
  auto first = co_await std::move(bounded);
  if (first) co_return std::move(*first);
  co_return std::unexpected(
      fail(request, stage, Failure::Timeout, DockerError::timeout("deployment runtime request")));
}

// --- The artifact image ---

Checked<void> check_artifact(const DockerDeploymentRuntime& runtime, const DeploymentRequest& request,
                             const json::Value& image) {
  const auto& artifact = request.artifact;
  // The ID is compared first, so the labels below are read from exactly the image the request
  // names.
  if (!is_text(member(image, "Id"), artifact.digest.text())) {
    return std::unexpected(DockerError::conflict("immutable artifact ID"));
  }
  const json::Value* config = member(image, "Config");
  const json::Value* labels = config != nullptr ? member(*config, "Labels") : nullptr;
  // An image without labels cannot show where it was built, so this counts as a conflict rather
  // than as a malformed answer.
  if (!present(config) || labels == nullptr || !labels->is_object()) {
    return std::unexpected(DockerError::conflict("artifact labels"));
  }
  // All five must match: an image built for another node, project, deployment, build or revision
  // is refused even though its ID is the requested one.
  if (!has_label(labels, node_label, runtime.node_id().to_string()) ||
      !has_label(labels, project_label, request.project_id.to_string()) ||
      !has_label(labels, deployment_label, request.deployment_id.to_string()) ||
      !has_label(labels, build_label, artifact.build_id.to_string()) ||
      !has_label(labels, revision_label, artifact.revision.text())) {
    return std::unexpected(DockerError::conflict("artifact provenance"));
  }
  // A path the image declares as a volume would get an anonymous volume
  // unless a managed one is mounted there exactly.
  const json::Value* declared = member(*config, "Volumes");
  // covered is reset for each declared path and the loop stops at the first one left uncovered. An
  // image declaring /data and /cache with a volume at /data only is refused, and so is one whose
  // mount path is written /data/, because the texts must be equal. An empty object passes; a value
  // that is no object does not.
  if (present(declared)) {
    const json::Object* paths = declared->if_object();
    bool covered = paths != nullptr;
    for (std::size_t i = 0; covered && i < paths->size(); ++i) {
      covered = false;
      for (const auto& volume : request.config.volumes) {
        covered = covered || volume.mount_path == (*paths)[i].key;
      }
    }
    if (!covered) {
      return std::unexpected(DockerError::invalid_config("every image-declared VOLUME needs an exact managed mount"));
    }
  }
  return {};
}

// --- Creating ---

json::Object labels_object(const DockerDeploymentRuntime::Labels& labels) {
  json::Object out;
  for (const auto& [key, value] : labels) out.push_back({key, value});
  return out;
}

// Each limit and security setting written here has its counterpart in verify_container, which runs
// right after creation: a value changed on one side only makes provisioning fail with a conflict.
json::Value container_create_body(const DockerDeploymentRuntime& runtime, const DeploymentRequest& request,
                                  std::string_view digest) {
  const auto& resources = request.config.resources;
  // Megabytes to bytes: 512 << 20 is 536870912. MemorySwap takes the same value below, and since
  // Docker counts memory plus swap there, the container gets no swap.
  const auto memory = static_cast<std::int64_t>(resources.memory_mb << 20);
  json::Array mounts;
  for (const auto& volume : request.config.volumes) {
    // Source is the volume's name, so the volume must exist beforehand with its labels; otherwise
    // Docker would create an unlabelled one. NoCopy keeps Docker from filling an empty volume with
    // the image's files at that path.
    mounts.emplace_back(json::Object{
        {"Type", "volume"},
        {"Source", volume_name(request.project_id, volume.id)},
        {"Target", volume.mount_path},
        {"ReadOnly", volume.read_only},
        {"VolumeOptions", json::Object{{"NoCopy", true}}},
    });
  }
  json::Array environment;
  // Docker takes variables as NAME=value texts; verify_container rebuilds the same text to find
  // them again.
  for (const auto& variable : request.environment) environment.emplace_back(variable.name() + "=" + variable.value());
  json::Object host{
      {"Memory", memory},
      {"MemorySwap", memory},
      {"CpuPeriod", cpu_period},
      {"CpuQuota", static_cast<std::int64_t>(resources.cpu_millis) * 100},
      {"PidsLimit", pids_limit},
      {"NetworkMode", network_name(request.project_id)},
      {"Mounts", std::move(mounts)},
      {"CapDrop", json::Array{"ALL"}},
      {"SecurityOpt", json::Array{"no-new-privileges:true"}},
      {"Privileged", false},
  };
  // The image is named by its digest, not by a tag, so what starts is the image that
  // check_artifact examined.
  return json::Object{
      {"Image", request.artifact.digest.text()},
      {"Env", std::move(environment)},
      {"Labels", labels_object(runtime.labels(request, digest))},
      {"HostConfig", std::move(host)},
  };
}

// --- Engine steps ---

// The Deployment's container as inspected; none when it does not exist.
platform::Task<Checked<std::optional<json::Value>>> container(const DockerDeploymentRuntime& runtime,
                                                          const DeploymentRequest& request) {
  // The lookup goes by name alone, so a container found here may still belong to something else.
  // Callers pass it to verify_container before they trust or change it.
  std::string name = deployment_container_name(request.deployment_id);
  auto call = runtime.engine().inspect_container(name);
  auto got = co_await std::move(call);
  if (!got) co_return std::unexpected(engine_failure("deployment inspect", std::move(got.error())));
  co_return std::move(*got);
}

// The container, verified against the request; every failure at stage 3.
platform::Task<DeploymentResult<json::Value>> checked_container(const DockerDeploymentRuntime& runtime,
                                                           const DeploymentRequest& request) {
  auto call = container(runtime, request);
  auto found = co_await std::move(call);
  if (!found) co_return std::unexpected(mapped(request, runtime::stage::inspect, std::move(found.error())));
  // Absence is an error here, which suits start, stop, restart and logs. Inspect and remove call
  // container directly, because for them absence is a valid answer.
  if (!*found) co_return std::unexpected(DeploymentRuntimeError::not_found(request.deployment_id));
  if (auto verified = runtime.verify_container(request, **found); !verified) {
    co_return std::unexpected(mapped(request, runtime::stage::inspect, std::move(verified.error())));
  }
  co_return std::move(**found);
}

// Finds or creates the project's network and verifies it either way. A network of the right name
// but the wrong owner or configuration is reported as a conflict, never altered.
platform::Task<Checked<void>> ensure_network(const DockerDeploymentRuntime& runtime, const core::ProjectId& project) {
  const auto& engine = runtime.engine();
  std::string name = network_name(project);
  auto first_call = engine.inspect_network(name);
  auto first = co_await std::move(first_call);
  if (!first) co_return std::unexpected(engine_failure("project network inspect", std::move(first.error())));
  if (*first) co_return runtime.verify_network(**first, project);

  json::Value body = network_create_body(runtime.node_id(), project);
  auto create_call = engine.create_network(std::move(body));
  auto created = co_await std::move(create_call);
  if (!created) co_return std::unexpected(engine_failure("project network create", std::move(created.error())));
  // The create answer is not used as proof; the network is read back and verified like one that
  // was already there.
  auto again_call = engine.inspect_network(name);
  auto again = co_await std::move(again_call);
  if (!again) co_return std::unexpected(engine_failure("project network verify", std::move(again.error())));
  // The network can vanish between creation and this second look; that is reported as a 404 of the
  // verify step.
  if (!*again) co_return std::unexpected(absent_failure("project network verify"));
  co_return runtime.verify_network(**again, project);
}

Checked<void> verify_volume_answer(const DockerDeploymentRuntime& runtime, const json::Value& volume,
                                   const core::ProjectId& project, const core::VolumeId& id) {
  // A missing member becomes JSON null, so volume_matches judges absence itself and no null
  // pointer is dereferenced.
  auto field = [&volume](std::string_view key) -> const json::Value& {
    const json::Value* value = member(volume, key);
    return value != nullptr ? *value : null_value;
  };
  return runtime.verify_volume(field("Name"), field("Driver"), field("Options"), field("Labels"), project, id);
}

// Like ensure_network, but without a second inspect after creation.
platform::Task<Checked<void>> ensure_volume(const DockerDeploymentRuntime& runtime, const core::ProjectId& project,
                                        const core::VolumeId& volume) {
  const auto& engine = runtime.engine();
  std::string name = volume_name(project, volume);
  auto inspect_call = engine.inspect_volume(name);
  auto inspected = co_await std::move(inspect_call);
  if (!inspected) co_return std::unexpected(engine_failure("managed volume inspect", std::move(inspected.error())));
  if (*inspected) co_return verify_volume_answer(runtime, **inspected, project, volume);

  // The create answer is the volume itself: verified as it stands.
  json::Value body = volume_create_body(runtime.node_id(), project, volume);
  // Docker answers a create for an existing name with the existing volume, so one that appeared
  // since the inspect is returned here and still has to pass the check below.
  auto create_call = engine.create_volume(std::move(body));
  auto created = co_await std::move(create_call);
  if (!created) co_return std::unexpected(engine_failure("managed volume create", std::move(created.error())));
  co_return verify_volume_answer(runtime, *created, project, volume);
}

// The order matters: the image is checked first, so a wrong artifact leaves nothing behind, and
// the network and volumes come before the container that refers to them by name. Nothing is rolled
// back on failure; a repeated call finds what was already made, verifies it and goes on from
// there.
platform::Task<Checked<void>> provision_inner(const DockerDeploymentRuntime& runtime, const DeploymentRequest& request) {
  const auto& engine = runtime.engine();
  std::string reference = request.artifact.digest.text();
  auto image_call = engine.inspect_image(reference);
  auto image = co_await std::move(image_call);
  if (!image) co_return std::unexpected(engine_failure("artifact inspect", std::move(image.error())));
  if (!*image) co_return std::unexpected(absent_failure("artifact inspect"));
  CALDERIX_CO_CHECK(check_artifact(runtime, request, **image));

  auto network_call = ensure_network(runtime, request.project_id);
  CALDERIX_CO_CHECK(co_await std::move(network_call));
  // Volumes are handled one after another, and the first failure ends provisioning before a
  // container is created.
  for (const auto& volume : request.config.volumes) {
    auto volume_call = ensure_volume(runtime, request.project_id, volume.id);
    CALDERIX_CO_CHECK(co_await std::move(volume_call));
  }

  auto look_call = container(runtime, request);
  auto found = co_await std::move(look_call);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) {
    // Computed before the create call, because the digest becomes the container's request label.
    CALDERIX_CO_TRY(digest, request_digest(request));
    std::string name = deployment_container_name(request.deployment_id);
    json::Value body = container_create_body(runtime, request, digest);
    auto create_call = engine.create_container(name, std::move(body));
    auto created = co_await std::move(create_call);
    if (!created) co_return std::unexpected(engine_failure("deployment create", std::move(created.error())));
    // Read back so that verification judges the settings the Engine actually stored, not the body
    // that was sent.
    auto again_call = container(runtime, request);
    found = co_await std::move(again_call);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(DockerError::invalid_output("created deployment absent"));
  }
  // Covers both a new container and one found earlier. A container left by a different request,
  // say with one changed variable, has another digest label and ends as a conflict instead of
  // being replaced.
  co_return runtime.verify_container(request, **found);
}

// Gives the errors of all provisioning steps the same stage, whichever step failed.
platform::Task<DeploymentResult<void>> provision_body(const DockerDeploymentRuntime& runtime,
                                                  const DeploymentRequest& request) {
  auto inner_call = provision_inner(runtime, request);
  auto inner = co_await std::move(inner_call);
  if (!inner) co_return std::unexpected(mapped(request, runtime::stage::provision, std::move(inner.error())));
  co_return DeploymentResult<void>{};
}

platform::Task<DeploymentResult<DeploymentObservation>> inspect_body(const DockerDeploymentRuntime& runtime,
                                                                 const DeploymentRequest& request) {
  auto call = container(runtime, request);
  auto found = co_await std::move(call);
  if (!found) co_return std::unexpected(mapped(request, runtime::stage::inspect, std::move(found.error())));
  // A container that does not exist is a successful observation without a start identity.
  if (!*found) co_return DeploymentObservation{State::Absent, std::nullopt};
  // Verification comes before the state is read, so the state of a container that is not this
  // deployment's is never reported.
  if (auto verified = runtime.verify_container(request, **found); !verified) {
    co_return std::unexpected(mapped(request, runtime::stage::inspect, std::move(verified.error())));
  }
  auto seen = observation(**found);
  if (!seen) co_return std::unexpected(mapped(request, runtime::stage::inspect, std::move(seen.error())));
  co_return std::move(*seen);
}

// Reads the Running flag, whereas observation reads Status. Docker sets Running for a paused
// container too, so this returns true where observation reports Busy. A missing flag counts as not
// running.
bool is_running(const json::Value& container) { return is_bool(member(container, {"State", "Running"}), true); }

enum class Action : std::uint8_t { Start, Stop };

// Start and stop share one path: verify, act only if needed, then look again. Failures of the
// first check carry the inspect stage, later ones the stage of the action itself.
platform::Task<DeploymentResult<void>> action(const DockerDeploymentRuntime& runtime, const DeploymentRequest& request,
                                          Action what) {
  const std::uint8_t stage = what == Action::Start ? runtime::stage::start : runtime::stage::stop;
  auto check_call = checked_container(runtime, request);
  CALDERIX_CO_TRY(checked, co_await std::move(check_call));
  const bool running = is_running(checked);
  // True when the container is already as wanted: start while running (true == true) or stop while
  // not running (false == false). Repeating either call is therefore harmless.
  if ((what == Action::Start) == running) co_return DeploymentResult<void>{};

  std::string name = deployment_container_name(request.deployment_id);
  auto call = what == Action::Start ? runtime.engine().start_container(name) : runtime.engine().stop_container(name);
  auto done = co_await std::move(call);
  if (!done) {
    co_return std::unexpected(fail(request, stage, Failure::BackendUnavailable,
                                   engine_failure("container lifecycle", std::move(done.error()))));
  }
  // The second look verifies that the container still exists and still matches the request. It
  // does not test whether it runs, so a container that exits right after its start still gives
  // success.
  auto again_call = container(runtime, request);
  auto again = co_await std::move(again_call);
  if (!again) co_return std::unexpected(mapped(request, stage, std::move(again.error())));
  if (!*again) {
    co_return std::unexpected(fail(request, stage, Failure::BackendUnavailable,
                                   DockerError::invalid_output("container absent after lifecycle action")));
  }
  if (auto verified = runtime.verify_container(request, **again); !verified) {
    co_return std::unexpected(mapped(request, stage, std::move(verified.error())));
  }
  co_return DeploymentResult<void>{};
}

// expected is the start identity the caller last saw, and it keeps a repeated request from
// restarting twice. If it is T1 and the container still shows T1, the restart goes ahead and the
// identity becomes T2; the same call again finds T2, differs from T1 and returns success. For a
// container never started both sides may be empty, which are equal, so it is started.
platform::Task<DeploymentResult<void>> restart_body(const DockerDeploymentRuntime& runtime,
                                                const DeploymentRequest& request,
                                                const std::optional<runtime::RuntimeIncarnation>& expected) {
  auto check_call = checked_container(runtime, request);
  CALDERIX_CO_TRY(checked, co_await std::move(check_call));
  auto seen = observation(checked);
  if (!seen) co_return std::unexpected(mapped(request, runtime::stage::restart, std::move(seen.error())));
  // A busy container carries no start identity, so this must come before the comparison; otherwise
  // a caller expecting T1 would be told that the restart had already happened.
  if (seen->state == State::Busy) {
    co_return std::unexpected(fail(request, runtime::stage::restart, Failure::RuntimeRejected,
                                   DockerError::invalid_output("deployment is busy")));
  }
  // Another start since the restart was asked for: it already happened.
  if (seen->incarnation != expected) co_return DeploymentResult<void>{};

  std::string name = deployment_container_name(request.deployment_id);
  // A stopped container whose identity still matches is started instead; either way a new start
  // follows.
  auto call = seen->state == State::Running ? runtime.engine().restart_container(name)
                                            : runtime.engine().start_container(name);
  auto done = co_await std::move(call);
  if (!done) {
    co_return std::unexpected(fail(request, runtime::stage::restart, Failure::BackendUnavailable,
                                   engine_failure("container restart", std::move(done.error()))));
  }
  co_return DeploymentResult<void>{};
}

platform::Task<DeploymentResult<void>> remove_body(const DockerDeploymentRuntime& runtime,
                                               const DeploymentRequest& request) {
  constexpr std::uint8_t stage = runtime::stage::remove;
  auto call = container(runtime, request);
  auto found = co_await std::move(call);
  if (!found) co_return std::unexpected(mapped(request, stage, std::move(found.error())));
  // Already gone counts as removed, so a deletion can be repeated after a timeout or a lost
  // answer.
  if (!*found) co_return DeploymentResult<void>{};
  // Must pass before the stop below: a container that merely has the right name is neither stopped
  // nor deleted.
  if (auto verified = runtime.verify_container(request, **found); !verified) {
    co_return std::unexpected(mapped(request, stage, std::move(verified.error())));
  }
  std::string name = deployment_container_name(request.deployment_id);
  // Docker refuses to delete a running container unless forced, so it is stopped first. If the
  // stop fails, the container is left in place.
  if (is_running(**found)) {
    auto stop_call = runtime.engine().stop_container(name);
    auto stopped = co_await std::move(stop_call);
    if (!stopped) {
      co_return std::unexpected(fail(request, stage, Failure::BackendUnavailable,
                                     engine_failure("container stop for delete", std::move(stopped.error()))));
    }
  }
  auto remove_call = runtime.engine().remove_container(name);
  auto removed = co_await std::move(remove_call);
  if (!removed) {
    co_return std::unexpected(fail(request, stage, Failure::BackendUnavailable,
                                   engine_failure("container delete", std::move(removed.error()))));
  }
  co_return DeploymentResult<void>{};
}

platform::Task<DeploymentResult<DeploymentLogs>> logs_body(const DockerDeploymentRuntime& runtime,
                                                       const DeploymentRequest& request, std::size_t max_bytes,
                                                       std::uint16_t tail_lines) {
  auto check_call = checked_container(runtime, request);
  // Only the success of the check matters here; the container's JSON is dropped.
  CALDERIX_CO_CHECK(co_await std::move(check_call));
  std::string name = deployment_container_name(request.deployment_id);
  auto call = runtime.engine().container_logs(name, tail_lines, max_bytes);
  auto got = co_await std::move(call);
  if (!got) {
    co_return std::unexpected(fail(request, runtime::stage::logs, Failure::BackendUnavailable,
                                   engine_failure("container logs", std::move(got.error()))));
  }
  DeploymentLogs out{std::move(got->bytes), got->truncated};
  // Never more than asked for, whatever the client collected.
  if (out.bytes.size() > max_bytes) {
    // With max_bytes at 4096 and 5000 bytes collected, the first 4096 are kept and the result is
    // marked truncated, even if the client did not mark it.
    out.bytes.resize(max_bytes);
    out.truncated = true;
  }
  co_return out;
}

// Whether a volume labelled with this volume ID belongs to another Project
// or to none.
platform::Task<Checked<bool>> foreign_volume_owner(const DockerDeploymentRuntime& runtime, const core::ProjectId& project,
                                               const core::VolumeId& volume) {
  constexpr std::string_view operation = "foreign volume ownership check";
  const std::string volume_text = volume.to_string();
  const std::string project_text = project.to_string();
  // The Engine filters by key=value, which limits the listing to volumes labelled with this ID,
  // whatever their names.
  std::string filter = std::string(volume_label) + "=" + volume_text;
  auto call = runtime.engine().list_volumes(filter);
  auto listed = co_await std::move(call);
  if (!listed) co_return std::unexpected(engine_failure(operation, std::move(listed.error())));
  const json::Value* volumes = member(*listed, "Volumes");
  // Only a missing or null list may stand for no volumes. Any other shape is an error, since
  // reading it as empty would let the caller conclude that no foreign owner exists.
  if (!listed->is_object() || (present(volumes) && !volumes->is_array())) {
    co_return std::unexpected(
        engine_failure(operation, EngineError::make(EngineError::Kind::Protocol, "volume list of another shape")));
  }
  if (!present(volumes)) co_return false;
  for (const auto& found : *volumes->if_array()) {
    const json::Value* labels = member(found, "Labels");
    // The label is checked again on each entry, so an unrelated volume in the answer cannot count
    // as a foreign owner.
    if (!has_label(labels, volume_label, volume_text)) continue;
    // One volume with a different or missing project label settles the answer; those of this
    // project are passed over.
    if (!has_label(labels, project_label, project_text)) co_return true;
  }
  co_return false;
}

}  // namespace

// --- The runtime ---

std::expected<DockerDeploymentRuntime, DockerError> DockerDeploymentRuntime::create(RuntimeConfig config,
                                                                                    DeploymentRuntimeOptions options) {
  // Configuration faults are returned before a client is made for the socket.
  CALDERIX_CHECK(config.validate());
  if (!platform::text::is_valid_utf8(config.socket)) {
    return std::unexpected(DockerError::invalid_config("UTF-8 runtime socket"));
  }
  const std::chrono::nanoseconds timeout = std::chrono::seconds(static_cast<std::int64_t>(config.request_timeout_seconds));
  // A single Engine request gets its own limit if the options give one; otherwise it may use as
  // much time as a whole operation.
  auto client = EngineClient::make(config.socket, options.engine_request_timeout.value_or(timeout),
                                   options.engine_limits);
  if (!client) return std::unexpected(engine_failure("runtime connect", std::move(client.error())));
  return DockerDeploymentRuntime(config.node_id, config.request_timeout_seconds, std::move(*client));
}

// The single source of container labels: creation writes this set and verify_container demands
// every entry of it, so a label added here is missing on existing containers and makes them
// conflict.
DockerDeploymentRuntime::Labels DockerDeploymentRuntime::labels(const DeploymentRequest& request,
                                                                std::string_view digest) const {
  return Labels{
      {std::string(node_label), node_id_.to_string()},
      {std::string(project_label), request.project_id.to_string()},
      {std::string(deployment_label), request.deployment_id.to_string()},
      {std::string(digest_label), request.artifact.digest.text()},
      {std::string(request_label), std::string(digest)},
      {std::string(build_label), request.artifact.build_id.to_string()},
      {std::string(revision_label), request.artifact.revision.text()},
  };
}

// network_matches gives only yes or no, so the error does not tell a foreign network from a
// misconfigured one.
std::expected<void, DockerError> DockerDeploymentRuntime::verify_network(const json::Value& network,
                                                                         const core::ProjectId& project) const {
  if (!network_matches(network, node_id_, project)) {
    return std::unexpected(DockerError::conflict("project network ownership/configuration"));
  }
  return {};
}

// Takes the members one by one rather than a whole answer; verify_volume_answer passes JSON null
// for those that are missing.
std::expected<void, DockerError> DockerDeploymentRuntime::verify_volume(
    const json::Value& name, const json::Value& driver, const json::Value& options, const json::Value& labels,
    const core::ProjectId& project, const core::VolumeId& volume) const {
  if (!volume_matches(name, driver, options, labels, node_id_, project, volume)) {
    return std::unexpected(DockerError::conflict("managed volume ownership/configuration"));
  }
  return {};
}

// Decides whether a container is exactly what the request would create. A missing Config or
// HostConfig is InvalidOutput, as the answer cannot be judged; a difference is a Conflict. mapped
// later turns these into BackendUnavailable and an ownership conflict.
std::expected<void, DockerError> DockerDeploymentRuntime::verify_container(const DeploymentRequest& request,
                                                                           const json::Value& container) const {
  // Recomputed from the request on each call and compared with the label, so a change in what the
  // digest covers also shows when the settings below still agree.
  CALDERIX_TRY(digest, request_digest(request));
  const Labels expected = labels(request, digest);

  const json::Value* config = member(container, "Config");
  if (!present(config)) return std::unexpected(DockerError::invalid_output("container config"));

  const json::Value* found_labels = member(*config, "Labels");
  // Docker reports container names with a leading slash, hence the prefix; Image is the image's
  // ID, not the name it was created with.
  bool owned = is_text(member(container, "Name"), "/" + deployment_container_name(request.deployment_id)) &&
               is_text(member(container, "Image"), request.artifact.digest.text());
  // Labels beyond the expected ones are ignored, such as those the container inherits from its
  // image.
  for (const auto& [key, value] : expected) owned = owned && has_label(found_labels, key, value);
  if (!owned) return std::unexpected(DockerError::conflict("deployment container ownership/provenance"));

  const json::Value* env = member(*config, "Env");
  if (!request.environment.empty()) {
    // Each requested variable must appear with its exact value. Further entries are allowed,
    // because Docker merges the image's own variables into this list.
    for (const auto& variable : request.environment) {
      if (!contains_text(env, variable.name() + "=" + variable.value())) {
        return std::unexpected(DockerError::conflict("deployment service environment"));
      }
    }
  }

  const json::Value* host = member(container, "HostConfig");
  if (!present(host)) return std::unexpected(DockerError::invalid_output("container host limits"));
  const auto& resources = request.config.resources;
  // Must be computed as in container_create_body, or containers made there would fail here.
  const auto memory = static_cast<std::int64_t>(resources.memory_mb << 20);
  const std::string network = network_name(request.project_id);
  // Read from the live attachments rather than from HostConfig, so a container later connected to
  // a second network no longer fits, even though its NetworkMode is unchanged.
  const json::Value* networks = member(container, {"NetworkSettings", "Networks"});
  const json::Object* attached = networks != nullptr ? networks->if_object() : nullptr;
  // Absent is accepted like false for this flag, whereas Privileged must be present and false.
  const json::Value* publish_all = member(*host, "PublishAllPorts");
  // Limits must be equal. Dropped capabilities and security options need only contain the required
  // entry, so additional ones pass. Whatever would open the container further, such as ports,
  // binds, devices or added capabilities, must be missing or empty, and the mounts must be the
  // requested volumes and no others.
  const bool fits =
      is_integer(member(*host, "Memory"), memory) && is_integer(member(*host, "MemorySwap"), memory) &&
      is_integer(member(*host, "CpuPeriod"), cpu_period) &&
      is_integer(member(*host, "CpuQuota"), static_cast<std::int64_t>(resources.cpu_millis) * 100) &&
      is_integer(member(*host, "PidsLimit"), pids_limit) && is_bool(member(*host, "Privileged"), false) &&
      contains_text(member(*host, "CapDrop"), "ALL") &&
      contains_text(member(*host, "SecurityOpt"), "no-new-privileges:true") &&
      is_text(member(*host, "NetworkMode"), network) && attached != nullptr && attached->size() == 1 &&
      attached->front().key == network && absent_or_empty(member(*host, "PortBindings")) &&
      !is_bool(publish_all, true) && absent_or_empty(member(*host, "Binds")) &&
      absent_or_empty(member(*host, "VolumesFrom")) && absent_or_empty(member(*host, "Devices")) &&
      absent_or_empty(member(*host, "DeviceRequests")) && absent_or_empty(member(*host, "CapAdd")) &&
      mounts_match(member(*host, "Mounts"), request.config.volumes, request);
  if (!fits) return std::unexpected(DockerError::conflict("deployment isolation/resource/mount configuration"));
  return {};
}

// The request is taken by reference and not copied into the coroutine, so the caller must keep it
// alive until the task has finished; the same holds for the other operations that take one.
platform::Task<DeploymentResult<void>> DockerDeploymentRuntime::provision(const DeploymentRequest& request) {
  // Validation comes first and outside the deadline: an invalid request reaches no Engine call and
  // returns its own error.
  CALDERIX_CO_CHECK(request.validate());
  auto work = provision_body(*this, request);
  auto bounded = deadline(*this, runtime::stage::provision, request, std::move(work));
  co_return co_await std::move(bounded);
}

platform::Task<DeploymentResult<DeploymentObservation>> DockerDeploymentRuntime::inspect(
    const DeploymentRequest& request) {
  // An invalid request is an error here, not an Absent observation.
  CALDERIX_CO_CHECK(request.validate());
  auto work = inspect_body(*this, request);
  auto bounded = deadline(*this, runtime::stage::inspect, request, std::move(work));
  co_return co_await std::move(bounded);
}

platform::Task<DeploymentResult<void>> DockerDeploymentRuntime::start(const DeploymentRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  // Succeeds at once if the container runs already; if it does not exist, the result is not_found,
  // because starting never provisions.
  auto work = action(*this, request, Action::Start);
  auto bounded = deadline(*this, runtime::stage::start, request, std::move(work));
  co_return co_await std::move(bounded);
}

platform::Task<DeploymentResult<void>> DockerDeploymentRuntime::stop(const DeploymentRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  // Stopping a container that does not exist is an error, unlike removing one.
  auto work = action(*this, request, Action::Stop);
  auto bounded = deadline(*this, runtime::stage::stop, request, std::move(work));
  co_return co_await std::move(bounded);
}

platform::Task<DeploymentResult<void>> DockerDeploymentRuntime::restart(
    const DeploymentRequest& request, std::optional<runtime::RuntimeIncarnation> expected) {
  CALDERIX_CO_CHECK(request.validate());
  // expected was taken by value and lives in this coroutine's frame, so the reference the body
  // holds stays valid while the body is awaited.
  auto work = restart_body(*this, request, expected);
  auto bounded = deadline(*this, runtime::stage::restart, request, std::move(work));
  co_return co_await std::move(bounded);
}

platform::Task<DeploymentResult<void>> DockerDeploymentRuntime::remove(const DeploymentRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  // One deadline covers the lookup, the stop and the deletion together, so a slow stop leaves less
  // time for the rest.
  auto work = remove_body(*this, request);
  auto bounded = deadline(*this, runtime::stage::remove, request, std::move(work));
  co_return co_await std::move(bounded);
}

platform::Task<DeploymentResult<DeploymentLogs>> DockerDeploymentRuntime::logs(const DeploymentRequest& request,
                                                                           std::uint64_t max_bytes,
                                                                           std::uint16_t tail_lines) {
  CALDERIX_CO_CHECK(request.validate());
  // Both ends are inclusive and zero is refused. The check also runs before max_bytes is narrowed
  // to size_t below.
  if (max_bytes < 1 || max_bytes > max_log_bytes || tail_lines < 1 || tail_lines > max_tail_lines) {
    co_return std::unexpected(DeploymentRuntimeError::invalid_request("bounded log options"));
  }
  auto work = logs_body(*this, request, static_cast<std::size_t>(max_bytes), tail_lines);
  auto bounded = deadline(*this, runtime::stage::logs, request, std::move(work));
  co_return co_await std::move(bounded);
}

// The IDs are taken by value, so they live in the coroutine's frame and the error helper below can
// refer to them across every await.
platform::Task<DeploymentResult<void>> DockerDeploymentRuntime::delete_volume(core::ProjectId project,
                                                                          core::VolumeId volume) {
  // A nil ID would still yield a volume name, so it is refused before one is built.
  if (project.is_nil()) co_return std::unexpected(DeploymentRuntimeError::invalid_request("Project ID"));
  if (volume.is_nil()) co_return std::unexpected(DeploymentRuntimeError::invalid_request("Volume ID"));
  constexpr std::uint8_t stage = runtime::stage::volume_deletion;
  // Volume errors carry project and volume instead of a deployment request, so fail and mapped do
  // not apply here.
  auto failed = [&project, &volume](Failure kind, DockerError error) {
    return DeploymentRuntimeError::volume_operation_failed(project, volume, stage, kind, boxed(std::move(error)));
  };
  // Two steps run on either path, inspect then owner check or inspect then delete, so with a limit
  // of 30 seconds the whole call can take about 60.
  const auto limit = limit_of(*this);
  std::string name = volume_name(project, volume);

  // Each step has a limit of its own.
  auto inspect_call = engine_.inspect_volume(name);
  auto inspect_bounded = platform::within(std::move(inspect_call), limit);
  auto inspected = co_await std::move(inspect_bounded);
  // The result has three layers, peeled off in order: empty outside means time ran out, an error
  // within means the Engine failed, and an empty optional inside that means there is no such
  // volume.
  if (!inspected) co_return std::unexpected(failed(Failure::Timeout, DockerError::timeout("managed volume inspect")));
  if (!*inspected) {
    co_return std::unexpected(
        failed(Failure::BackendUnavailable, engine_failure("volume inspect", std::move(inspected->error()))));
  }

  // The name is built from both IDs, so a volume with this ID under another project is not found
  // by it. The label search tells that case, a conflict, from a volume that is really gone, which
  // counts as deleted.
  if (!**inspected) {
    auto owner_call = foreign_volume_owner(*this, project, volume);
    auto owner_bounded = platform::within(std::move(owner_call), limit);
    auto owner = co_await std::move(owner_bounded);
    if (!owner) {
      co_return std::unexpected(failed(Failure::Timeout, DockerError::timeout("foreign volume ownership check")));
    }
    if (!*owner) co_return std::unexpected(failed(Failure::BackendUnavailable, std::move(owner->error())));
    if (**owner) co_return std::unexpected(DeploymentRuntimeError::volume_ownership_conflict(project, volume));
    co_return DeploymentResult<void>{};
  }

  // Any mismatch, in configuration as well as in ownership, stops the deletion here, so a volume
  // that merely has the expected name is kept.
  if (!verify_volume_answer(*this, ***inspected, project, volume)) {
    co_return std::unexpected(DeploymentRuntimeError::volume_ownership_conflict(project, volume));
  }
  auto remove_call = engine_.remove_volume(name);
  auto remove_bounded = platform::within(std::move(remove_call), limit);
  auto removed = co_await std::move(remove_bounded);
  if (!removed) co_return std::unexpected(failed(Failure::Timeout, DockerError::timeout("managed volume delete")));
  // Docker refuses to delete a volume that a container still uses. An Engine error at this step is
  // reported as VolumeInUse, with the Engine's own error kept as the cause.
  if (!*removed) {
    co_return std::unexpected(
        failed(Failure::VolumeInUse, engine_failure("volume delete", std::move(removed->error()))));
  }
  co_return DeploymentResult<void>{};
}

}  // namespace calderix::docker

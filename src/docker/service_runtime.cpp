/*
 * Carries a managed service's container through provision, inspect, start, stop, remove and health
 * check by way of the Docker Engine. No container state is kept between calls: an operation
 * derives the name from the service id, looks the container up and verifies it before acting on
 * it. The public methods validate the request and, except for inspect, run a private body under
 * deadline(). Provisioning steps report DockerError, which classify() turns into a failure for one
 * stage. The request travels by reference through these tasks, so it must outlive the awaited one.
 */
#include "docker/service_runtime.hpp"

#include <utility>

#include "platform/try.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "platform/within.hpp"
#include "docker/objects.hpp"

namespace calderix::docker {

namespace json = platform::json;
using runtime::ManagedServiceObservation;
using runtime::ManagedServiceRequest;
using runtime::ManagedServiceResult;
using runtime::ManagedServiceRuntimeError;
using FailureKind = core::ManagedServiceFailureKind;

namespace {

// The label tells which engine call failed, so the texts differ even where two calls use the same
// client method, as with an image's first look-up and its check after the pull.
DockerError engine_failure(std::string_view operation, EngineError error) {
  return DockerError::docker(operation, std::make_shared<EngineError>(std::move(error)));
}

// Yields null for a missing State and for one that is not an object. The readers below accept that
// null, so their callers need no test of their own.
const json::Value* state_of(const json::Value& container) {
  const json::Value* state = member(container, "State");
  return state && state->is_object() ? state : nullptr;
}

// State.Status, or empty when there is none.
std::string_view status_of(const json::Value* state) {
  // The returned view points into the inspected JSON and must not outlive the container value it
  // was read from.
  const json::Value* status = state ? member(*state, "Status") : nullptr;
  const std::string* text = status ? status->if_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

// A missing or non-boolean flag reads as not running. This is not the same test as a status of
// "running": Docker also sets the flag for a paused container, whose status is "paused", so stop
// and remove act on such a container while start does not take it as already running.
bool running_flag(const json::Value* state) {
  const json::Value* running = state ? member(*state, "Running") : nullptr;
  const bool* flag = running ? std::get_if<bool>(&running->data) : nullptr;
  return flag && *flag;
}

// Empty when the container has no health check. That is neither "healthy" nor "unhealthy", so the
// polling loop keeps waiting on it until its time is up.
std::string_view health_status(const json::Value* state) {
  const json::Value* status = state ? member(*state, {"Health", "Status"}) : nullptr;
  const std::string* text = status ? status->if_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

// A nanosecond count in 64 bits holds about 9.2 billion seconds, so the argument must stay below
// that. A value of 30 becomes 30000000000 nanoseconds.
std::chrono::nanoseconds seconds(std::uint64_t s) { return std::chrono::seconds(static_cast<std::int64_t>(s)); }

}  // namespace

// The spec is built from the config_ member because the parameter has already been moved from.
// This relies on config_ being declared before spec_ in the class, since members are initialised
// in declaration order.
DockerManagedServiceRuntime::DockerManagedServiceRuntime(RuntimeConfig config, EngineClient client,
                                                         ServiceRuntimeTiming timing)
    : config_(std::move(config)), client_(std::move(client)), timing_(std::move(timing)), spec_(config_.node_id) {}

platform::Task<std::expected<std::shared_ptr<DockerManagedServiceRuntime>, DockerError>>
DockerManagedServiceRuntime::connect(RuntimeConfig config, ServiceRuntimeTiming timing) {
  // Validation comes first, so the timeout and the socket path are read only from a configuration
  // that passed it.
  CALDERIX_CO_CHECK(config.validate());
  if (!platform::text::is_valid_utf8(config.socket)) {
    co_return std::unexpected(DockerError::invalid_config("UTF-8 runtime socket"));
  }
  // A timeout given in the timing wins over the configured seconds. It limits single engine
  // requests, whereas deadline() limits a whole operation made of several.
  const std::chrono::nanoseconds request_timeout =
      timing.engine_request_timeout.value_or(seconds(config.request_timeout_seconds));
  auto client = EngineClient::make(config.socket, request_timeout, timing.engine_limits);
  if (!client) co_return std::unexpected(engine_failure("managed service runtime connect", std::move(client.error())));
  // The configuration is moved only here, after the socket and the timeout have been read from it;
  // moving it earlier would hand the client an emptied path.
  co_return std::make_shared<DockerManagedServiceRuntime>(std::move(config), std::move(*client), std::move(timing));
}

// --- errors ------------------------------------------------------------------

ManagedServiceRuntimeError DockerManagedServiceRuntime::failure(const ManagedServiceRequest& request,
                                                                std::uint8_t stage, FailureKind kind,
                                                                DockerError error) {
  return ManagedServiceRuntimeError::operation_failed(request.service_id, stage, kind,
                                            std::make_shared<DockerError>(std::move(error)));
}

// Maps an error by its kind alone. A conflict becomes an ownership conflict that carries only the
// service id: the stage and the inner error are dropped. The other kinds keep both.
ManagedServiceRuntimeError DockerManagedServiceRuntime::classify(const ManagedServiceRequest& request,
                                                                 std::uint8_t stage, DockerError error) {
  switch (error.kind()) {
    case DockerError::Kind::Conflict:
      return ManagedServiceRuntimeError::ownership_conflict(request.service_id);
    case DockerError::Kind::Timeout:
      return failure(request, stage, FailureKind::Timeout, std::move(error));
    case DockerError::Kind::InvalidConfig:
      return failure(request, stage, FailureKind::InvalidConfiguration, std::move(error));
    // Whatever has no case of its own lands here, unexpected engine output included, so a new
    // DockerError kind is reported as an unavailable backend until it gets a case.
    default:
      return failure(request, stage, FailureKind::BackendUnavailable, std::move(error));
  }
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::deadline(
    const ManagedServiceRequest& request, std::uint8_t stage, platform::Task<ManagedServiceResult<void>> body) {
  // One limit covers the whole body. With 30 configured seconds and no override, an image pull
  // that takes 25 leaves 5 for the network, volume and container steps together.
  const std::chrono::nanoseconds limit =
      timing_.operation_deadline.value_or(seconds(config_.request_timeout_seconds));
  auto bounded = platform::within(std::move(body), limit);
  auto finished = co_await std::move(bounded);
  // There are two layers of result: the outer one is empty when time ran out, the inner one is the
  // body's own success or failure and is passed on unchanged. Running out does not undo steps the
  // Engine has already carried out; a repeated provision finds those objects and verifies them.
  if (!finished) {
    co_return std::unexpected(
        failure(request, stage, FailureKind::Timeout, DockerError::timeout("managed service request")));
  }
  co_return std::move(*finished);
}

// --- look-ups ----------------------------------------------------------------

platform::Task<DockerManagedServiceRuntime::Docker<DockerManagedServiceRuntime::Inspected>>
DockerManagedServiceRuntime::container(const ManagedServiceRequest& request) {
  std::string name = service_container_name(request.service_id);
  auto call = client_.inspect_container(name);
  auto found = co_await std::move(call);
  if (!found) co_return std::unexpected(engine_failure("managed service container inspect", std::move(found.error())));
  // Success with an empty value means that no container has this name; callers must tell that
  // apart from a failed look-up.
  co_return std::move(*found);
}

platform::Task<ManagedServiceResult<DockerManagedServiceRuntime::Inspected>> DockerManagedServiceRuntime::checked_container(
    const ManagedServiceRequest& request, std::uint8_t stage) {
  auto look = container(request);
  auto found = co_await std::move(look);
  if (!found) co_return std::unexpected(classify(request, stage, std::move(found.error())));
  // Absence is passed on as a success because its meaning depends on the operation: start and the
  // health check fail on it, stop and remove have nothing left to do, and inspect reports it as a
  // state.
  if (!*found) co_return Inspected{};
  // A container that merely has the right name is not enough. Callers get it only once it matches
  // the request, so a foreign one is never started, stopped or removed through this path.
  if (auto ok = spec_.verify_container(request, **found); !ok) {
    co_return std::unexpected(classify(request, stage, std::move(ok.error())));
  }
  co_return std::move(*found);
}

// --- provision ---------------------------------------------------------------

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::provision(const ManagedServiceRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  auto body = provision_body(request);
  auto bounded = deadline(request, stage_provision, std::move(body));
  co_return co_await std::move(bounded);
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::provision_body(
    const ManagedServiceRequest& request) {
  auto making = create(request);
  auto made = co_await std::move(making);
  // The steps below report plain Docker errors; they are classified once, here, so that all of
  // them carry the provision stage.
  if (!made) co_return std::unexpected(classify(request, stage_provision, std::move(made.error())));
  co_return ManagedServiceResult<void>{};
}

platform::Task<DockerManagedServiceRuntime::Docker<void>> DockerManagedServiceRuntime::create(
    const ManagedServiceRequest& request) {
  CALDERIX_CO_TRY(image, managed_service_image(request.config));
  // The view points into the local image string, which stays in this coroutine's frame while
  // ensure_image() runs.
  const std::string_view reference = image;

  auto pulling = ensure_image(reference);
  CALDERIX_CO_CHECK(co_await std::move(pulling));
  // Network and volume are settled before the container is looked up, so a mismatch in either
  // stops the provision before a container is created. This also holds when the container already
  // exists: its network and volume are verified again on each provision.
  const core::ProjectId project = request.project_id;
  auto networking = ensure_network(project);
  CALDERIX_CO_CHECK(co_await std::move(networking));
  auto storing = ensure_volume(request);
  CALDERIX_CO_CHECK(co_await std::move(storing));

  auto look = container(request);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  if (found) {
    // An existing container is only verified, never recreated, changed or
    // started here, whatever its state.
    CALDERIX_CO_CHECK(spec_.verify_container(request, *found));
    // An earlier provision may have ended between creating the container and writing the file, so
    // the existing container goes through this step as well.
    auto installing = install_redis_config_if_needed(request, *found);
    co_return co_await std::move(installing);
  }

  // The body is built before anything is sent, so a request that cannot be expressed as a
  // container leaves none behind.
  CALDERIX_CO_TRY(body, spec_.create_body(request));
  std::string name = service_container_name(request.service_id);
  json::Value create_request = std::move(body);
  auto creating = client_.create_container(name, std::move(create_request));
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(engine_failure("managed service container create", std::move(created.error())));
  }

  // The new container is inspected and verified like an existing one, against what the Engine
  // reports and not against what was sent. If the check fails, the container stays in place and
  // the next provision finds it by name.
  auto look_again = container(request);
  CALDERIX_CO_TRY(again, co_await std::move(look_again));
  if (!again) co_return std::unexpected(DockerError::invalid_output("created managed service absent"));
  CALDERIX_CO_CHECK(spec_.verify_container(request, *again));
  auto installing = install_redis_config_if_needed(request, *again);
  co_return co_await std::move(installing);
}

platform::Task<DockerManagedServiceRuntime::Docker<void>> DockerManagedServiceRuntime::ensure_image(
    std::string_view reference) {
  std::string name(reference);
  auto look = client_.inspect_image(name);
  auto found = co_await std::move(look);
  if (!found) co_return std::unexpected(engine_failure("managed service image inspect", std::move(found.error())));
  // An image that is present is used as it is. A tag that has since moved in the registry is
  // therefore not pulled again.
  if (*found) co_return Docker<void>{};

  // The whole reference, tag included, goes into fromImage.
  std::string from_image(reference);
  std::string tag;
  auto pull = client_.pull_image(from_image, tag);
  auto pulled = co_await std::move(pull);
  if (!pulled) co_return std::unexpected(engine_failure("managed service image pull", std::move(pulled.error())));

  // A pull that reports success is not taken as proof; the image must be found under the same name
  // the container will use.
  auto check = client_.inspect_image(name);
  auto present = co_await std::move(check);
  if (!present) co_return std::unexpected(engine_failure("managed service image verify", std::move(present.error())));
  // The look-up itself succeeded, so there is no engine error to wrap. One with status 404 is made
  // up to report the absence like other engine failures.
  if (!*present) {
    co_return std::unexpected(engine_failure(
        "managed service image verify",
        EngineError::make(EngineError::Kind::Status, "image absent after its pull", 404)));
  }
  co_return Docker<void>{};
}

platform::Task<DockerManagedServiceRuntime::Docker<void>> DockerManagedServiceRuntime::ensure_network(
    const core::ProjectId& project) {
  std::string name = network_name(project);
  auto look = client_.inspect_network(name);
  auto found = co_await std::move(look);
  if (!found) {
    co_return std::unexpected(engine_failure("managed service Project network inspect", std::move(found.error())));
  }
  // An existing network is verified and otherwise left alone: a mismatch fails the provision, and
  // nothing is deleted or recreated.
  if (*found) co_return spec_.verify_network(**found, project);

  json::Value body = network_create_body(config_.node_id, project);
  auto creating = client_.create_network(std::move(body));
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(engine_failure("managed service Project network create", std::move(created.error())));
  }
  // The create answer is not used for verification; the settings are read back through a second
  // inspection, which has the form verify_network() expects.
  auto check = client_.inspect_network(name);
  auto present = co_await std::move(check);
  if (!present) {
    co_return std::unexpected(engine_failure("managed service Project network verify", std::move(present.error())));
  }
  if (!*present) {
    co_return std::unexpected(engine_failure(
        "managed service Project network verify",
        EngineError::make(EngineError::Kind::Status, "network absent after its creation", 404)));
  }
  co_return spec_.verify_network(**present, project);
}

platform::Task<DockerManagedServiceRuntime::Docker<void>> DockerManagedServiceRuntime::ensure_volume(
    const ManagedServiceRequest& request) {
  // The helper below returns references, so the null it falls back on must outlive the call; a
  // temporary would leave the reference dangling.
  static const json::Value null_value;
  const auto check = [&](const json::Value& volume) {
    const auto field = [&](std::string_view key) -> const json::Value& {
      // A missing key and an explicit null look alike to the verification, so a volume reported
      // without Options is treated like one whose Options are null.
      const json::Value* v = member(volume, key);
      return v ? *v : null_value;
    };
    return spec_.verify_volume(request, field("Name"), field("Driver"), field("Options"), field("Labels"));
  };

  std::string name = volume_name(request.project_id, request.config.data_volume);
  auto look = client_.inspect_volume(name);
  auto found = co_await std::move(look);
  if (!found) {
    co_return std::unexpected(engine_failure("managed service data volume inspect", std::move(found.error())));
  }
  if (*found) co_return check(**found);

  json::Value body = volume_create_body(config_.node_id, request.project_id, request.config.data_volume);
  // Docker answers a create for a name already taken by a volume of the same driver with that
  // existing volume, so the check on the answer also covers one that appeared after the look-up.
  auto creating = client_.create_volume(std::move(body));
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(engine_failure("managed service data volume create", std::move(created.error())));
  }
  // The create answer is the volume itself: it is verified without a second
  // look-up.
  co_return check(*created);
}

platform::Task<DockerManagedServiceRuntime::Docker<void>> DockerManagedServiceRuntime::install_redis_config_if_needed(
    const ManagedServiceRequest& request, const json::Value& container) {
  // Other kinds need no file, which lets callers use this step without asking for the kind first.
  if (request.config.kind != core::ManagedServiceKind::Redis) co_return Docker<void>{};
  // A running server has read its file already; it is never written to.
  if (running_flag(state_of(container))) co_return Docker<void>{};
  // The archive is built from the password, so it is as secret as the password itself and should
  // stay out of logs and error texts.
  CALDERIX_CO_TRY(archive, redis_config(request.password));
  std::string name = service_container_name(request.service_id);
  std::string path = "/run";
  std::string tar = std::move(archive);
  // The Engine unpacks the archive below the given directory inside the container. This works on a
  // stopped container, which is why the file can be in place before the server first runs.
  auto upload = client_.upload_archive(name, path, std::move(tar));
  auto uploaded = co_await std::move(upload);
  if (!uploaded) {
    co_return std::unexpected(engine_failure("managed Redis configuration install", std::move(uploaded.error())));
  }
  co_return Docker<void>{};
}

// --- inspect -----------------------------------------------------------------

platform::Task<ManagedServiceResult<ManagedServiceObservation>> DockerManagedServiceRuntime::inspect(
    const ManagedServiceRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  // This look-up runs without deadline(): it is a single engine request, bounded by the client's
  // own request timeout.
  auto look = checked_container(request, stage_inspect);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  if (!found) co_return ManagedServiceObservation{ManagedServiceObservation::State::Absent, false};

  // The state and the status view both point into the found container, which stays alive until the
  // observation is complete.
  const json::Value* state = state_of(*found);
  const std::string_view status = status_of(state);
  ManagedServiceObservation seen;
  // A container that never ran and one that has ended are both Stopped; the exit code is not
  // looked at, so a crash is not told apart from an orderly stop.
  if (state && (status == "created" || status == "exited")) {
    seen.state = ManagedServiceObservation::State::Stopped;
  } else if (state && status == "running") {
    seen.state = ManagedServiceObservation::State::Running;
  } else {
    // Docker's remaining states, such as "paused", "restarting" or "dead", are reported as a
    // failure instead of being forced into Stopped or Running.
    co_return std::unexpected(failure(request, stage_inspect, FailureKind::BackendUnavailable,
                                      DockerError::invalid_output("managed service container state")));
  }
  // A health check that is still "starting", or none at all, gives false, so false does not by
  // itself mean that the service is broken.
  seen.healthy = health_status(state) == "healthy";
  co_return seen;
}

// --- start, stop, remove -----------------------------------------------------

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::start(const ManagedServiceRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  auto body = start_body(request);
  auto bounded = deadline(request, stage_start, std::move(body));
  co_return co_await std::move(bounded);
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::start_body(const ManagedServiceRequest& request) {
  auto look = checked_container(request, stage_start);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  // Starting never creates: without an earlier provision there is no container, and the caller is
  // told so.
  if (!found) co_return std::unexpected(ManagedServiceRuntimeError::not_found(request.service_id));
  const json::Value& container = *found;
  // A repeated start succeeds without touching the container or its file.
  if (status_of(state_of(container)) == "running") co_return ManagedServiceResult<void>{};

  // A Redis server reads its password from the file, so the file goes in
  // before every start of a stopped container.
  auto installing = install_redis_config_if_needed(request, container);
  auto installed = co_await std::move(installing);
  // A failed upload ends the operation here, so the server is not started without the file it
  // needs.
  if (!installed) co_return std::unexpected(classify(request, stage_start, std::move(installed.error())));

  std::string name = service_container_name(request.service_id);
  // Success means that the Engine started the container, not that the service answers;
  // health_check() waits for that.
  auto starting = client_.start_container(name);
  auto started = co_await std::move(starting);
  if (!started) {
    co_return std::unexpected(failure(request, stage_start, FailureKind::BackendUnavailable,
                                      engine_failure("managed service start", std::move(started.error()))));
  }
  co_return ManagedServiceResult<void>{};
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::stop(const ManagedServiceRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  auto body = stop_body(request);
  auto bounded = deadline(request, stage_stop, std::move(body));
  co_return co_await std::move(bounded);
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::stop_body(const ManagedServiceRequest& request) {
  auto look = checked_container(request, stage_stop);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  // Nothing to stop counts as success, whether the container is gone or merely not running, so a
  // stop can be repeated.
  if (!found || !running_flag(state_of(*found))) co_return ManagedServiceResult<void>{};
  std::string name = service_container_name(request.service_id);
  auto stopping = client_.stop_container(name);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    co_return std::unexpected(failure(request, stage_stop, FailureKind::BackendUnavailable,
                                      engine_failure("managed service stop", std::move(stopped.error()))));
  }
  co_return ManagedServiceResult<void>{};
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::remove(const ManagedServiceRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  auto body = remove_body(request);
  auto bounded = deadline(request, stage_delete, std::move(body));
  co_return co_await std::move(bounded);
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::remove_body(const ManagedServiceRequest& request) {
  auto look = checked_container(request, stage_delete);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  // A container that is already gone counts as removed, so a remove that was cut off by its
  // deadline can be repeated.
  if (!found) co_return ManagedServiceResult<void>{};
  std::string name = service_container_name(request.service_id);
  // A running container is stopped first to give the server its chance to shut down. If the stop
  // fails, the container is kept, and the error has its own label to tell it from a failed delete.
  if (running_flag(state_of(*found))) {
    auto stopping = client_.stop_container(name);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      co_return std::unexpected(
          failure(request, stage_delete, FailureKind::BackendUnavailable,
                  engine_failure("managed service stop before delete", std::move(stopped.error()))));
    }
  }
  // Only the container goes: the data volume and the network outlive it.
  auto removing = client_.remove_container(name);
  auto removed = co_await std::move(removing);
  if (!removed) {
    co_return std::unexpected(failure(request, stage_delete, FailureKind::BackendUnavailable,
                                      engine_failure("managed service container delete", std::move(removed.error()))));
  }
  co_return ManagedServiceResult<void>{};
}

// --- health ------------------------------------------------------------------

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::health_check(
    const ManagedServiceRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  auto body = health_body(request);
  auto bounded = deadline(request, stage_health_check, std::move(body));
  co_return co_await std::move(bounded);
}

platform::Task<ManagedServiceResult<void>> DockerManagedServiceRuntime::health_body(const ManagedServiceRequest& request) {
  // Fixes the stage and wraps the failure, so the branches below name only a kind and an error.
  const auto failed = [&](FailureKind kind, DockerError error) {
    return std::unexpected(failure(request, stage_health_check, kind, std::move(error)));
  };

  // This first look separates a service that was not running to begin with from one that stops
  // during the wait; the loop reports the second with a different text.
  auto look = checked_container(request, stage_health_check);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  if (!found) co_return std::unexpected(ManagedServiceRuntimeError::not_found(request.service_id));
  {
    const json::Value* state = state_of(*found);
    // A container that was never started has nothing to wait for.
    if (!state || status_of(state) != "running") {
      co_return failed(FailureKind::HealthCheckFailed, DockerError::invalid_output("service is not running"));
    }
  }

  // The wait starts after the first look. The operation deadline around this body runs as well,
  // and the shorter of the two ends the check; both report a timeout, but with different texts.
  const auto until = std::chrono::steady_clock::now() + timing_.health_wait;
  for (;;) {
    // Each round looks the container up and verifies it again, so one that is removed or replaced
    // during the wait is noticed instead of being judged by old data.
    auto again = checked_container(request, stage_health_check);
    CALDERIX_CO_TRY(current, co_await std::move(again));
    if (!current) co_return std::unexpected(ManagedServiceRuntimeError::not_found(request.service_id));
    const json::Value* state = state_of(*current);
    if (!state) co_return failed(FailureKind::BackendUnavailable, DockerError::invalid_output("managed service health state"));
    if (status_of(state) != "running") {
      co_return failed(FailureKind::HealthCheckFailed,
                       DockerError::invalid_output("service stopped during health check"));
    }
    const std::string_view health = health_status(state);
    if (health == "healthy") co_return ManagedServiceResult<void>{};
    // "unhealthy" is final: Docker reports it only after the configured number of failed probes,
    // so waiting on would merely delay the answer.
    if (health == "unhealthy") {
      co_return failed(FailureKind::HealthCheckFailed, DockerError::invalid_output("service health check failed"));
    }
    // The time is tested after the verdict, so even a wait of zero gets one full look. With a wait
    // of 10 seconds, a poll of 3 and instant look-ups, the looks fall at 0, 3, 6, 9 and 12, and
    // the last one ends the loop.
    if (std::chrono::steady_clock::now() >= until) {
      co_return failed(FailureKind::Timeout, DockerError::timeout("managed service health check"));
    }
    // The pause is not shortened to the time left, so the loop can overrun its wait by up to one
    // pause plus the following look-up.
    const std::chrono::steady_clock::duration pause =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing_.health_poll);
    auto sleeping = platform::sleep_for(pause);
    co_await std::move(sleeping);
  }
}

}  // namespace calderix::docker

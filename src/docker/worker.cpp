// The node's private BuildKit worker: the BuildKit image pinned once per
// state directory, the cache volume, the buildx builder instance and its
// worker container. Everything is named after the node and verified before
// every build; whatever exists and does not match is refused and left as it
// is, never adopted, repaired or replaced.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/artifact.hpp"
#include "platform/try.hpp"
#include "platform/event_loops.hpp"
#include "platform/boxed_error.hpp"
#include "platform/json.hpp"
#include "platform/within.hpp"
#include "docker/builder.hpp"
#include "docker/config.hpp"
#include "docker/engine.hpp"
#include "docker/error.hpp"
#include "docker/files.hpp"
#include "docker/objects.hpp"
#include "docker/process.hpp"

namespace calderix::docker::build {
namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

// Gets one builder ready through the Engine API and the docker CLI. profile() returns the record
// that holds the image reference and ID, and prepare_worker() takes that record through the cache
// volume, the buildx instance and the worker container, in that order. File access runs on the
// blocking pool, and engine errors pass through engine_failure(). What create_arguments() and
// cache_create_body() write is what verify_instance(), verify_worker() and verify_cache() compare
// later, so both sides have to change together.
constexpr std::string_view buildkit_repository = "moby/buildkit";
constexpr std::string_view buildkit_tag = "v0.34.0";
constexpr std::string_view state_target = "/var/lib/buildkit";
// Used on both sides of the ownership check: create_arguments() sets this variable in the worker,
// and owned_worker() looks for the same text in the container's environment.
constexpr std::string_view node_env_prefix = "CALDERIX_NODE_ID=";
constexpr std::string_view cache_role = "build-cache";
// In microseconds, as Docker counts it. cpu_quota() relies on this value: its factor of 100 is the
// period divided by 1000 millicpus.
constexpr std::uint64_t cpu_period = 100000;
constexpr std::uint64_t instance_limit = 65536;

// Takes the error by value and moves it into shared ownership, so the DockerError keeps the
// engine's own error as its cause.
DockerError engine_failure(std::string_view operation, EngineError error) {
  return DockerError::docker(operation, std::make_shared<EngineError>(std::move(error)));
}

// An image digest: "sha256:" and 64 lowercase hexadecimal digits.
bool is_digest(std::string_view text) { return core::ArtifactDigest::create(text).has_value(); }

// "moby/buildkit@" and an image digest.
bool is_pinned_reference(std::string_view text) {
  // The size must be strictly greater, so that the index of the '@' is in range. "moby/buildkit"
  // alone stops here, and "moby/buildkit:v0.34.0" fails on the ':'.
  return text.size() > buildkit_repository.size() && text.starts_with(buildkit_repository) &&
         text[buildkit_repository.size()] == '@' && is_digest(text.substr(buildkit_repository.size() + 1));
}

// Returns null both for a missing member and for one that is not a string, so callers treat the
// two alike. The pointer refers into `value` and must not outlive it.
const std::string* string_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* found = member(value, path);
  return found ? found->if_string() : nullptr;
}

// Whether the member is an integer equal to `expected`.
bool integer_is(const json::Value* found, std::uint64_t expected) {
  // A missing member or one of another type counts as a mismatch: the string "100000" does not
  // equal the number 100000.
  if (!found || !found->is_integer()) return false;
  std::uint64_t value = 0;
  if (!json::read(*found, value)) return false;  // negative
  return value == expected;
}

std::uint64_t memory_bytes(const BuilderConfig& config) { return config.memory_mb * 1048576; }
// One CPU is 1000 millis and gives 100000, a full period; 1500 millis give 150000, one and a half
// CPUs. The widening comes before the multiplication, so the product is computed in 64 bits.
std::uint64_t cpu_quota(const BuilderConfig& config) { return std::uint64_t{config.cpu_millis} * 100; }
std::string endpoint(const BuilderConfig& config) { return "unix://" + config.socket; }

// buildx writes this file itself; the code here only probes and reads it. The path must agree with
// the configuration directory the docker CLI runs with, or an existing builder looks absent.
fs::path instance_path(const BuilderConfig& config) {
  return fs::path(config.state_dir) / "docker" / "buildx" / "instances" / builder_name(config);
}

// Reads (or, when there is none yet, writes) the profile of the state
// directory; it must carry this configuration's digest.
std::expected<Profile, DockerError> load_profile(const fs::path& path, const std::string& digest) {
  // An empty result means that there is no profile yet; a failed read returns here and does not
  // lead to a fresh profile.
  CALDERIX_TRY(stored, files::read<Profile>(path));
  if (!stored) {
    Profile fresh;
    fresh.version = 1;
    fresh.config_sha256 = digest;
    // Written before an image is chosen, so the record holds only the version and the digest.
    // profile() then finds no image reference and goes on to pin one.
    CALDERIX_CHECK(files::write(path, fresh, true));
    return fresh;
  }
  // A changed configuration on an old state directory ends here as a conflict. The stored profile
  // is not rewritten, because its pinned image belongs to the earlier configuration.
  if (stored->version != 1 || stored->config_sha256 != digest) {
    return std::unexpected(DockerError::conflict("builder profile"));
  }
  return std::move(*stored);
}

// Whether the instance file exists (symbolic links followed).
std::expected<bool, DockerError> instance_exists(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  // Only a missing file or a path component that is not a directory counts as absent. Any other
  // failure, such as a denied permission, is returned, since reading it as absence would make
  // prepare_worker() create a builder.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(DockerError::io(std::error_code(errno, std::generic_category())));
}

// The buildx instance file must describe this node's builder exactly as it
// would have been created: an instance left by someone else (another
// endpoint, another image) is never used.
std::expected<void, DockerError> verify_instance(const fs::path& path, const BuilderConfig& config,
                                                 const std::optional<std::string>& image_ref) {
  CALDERIX_TRY(bytes, files::read_bounded(path, instance_limit));
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(DockerError::invalid_output("builder metadata"));
  // Separates the two failures: text that is not JSON is invalid output, while readable metadata
  // with other or missing values is a conflict.
  const auto mismatch = [] { return std::unexpected(DockerError::conflict("private builder metadata")); };
  const auto* name = string_at(*parsed, {"Name"});
  const auto* driver = string_at(*parsed, {"Driver"});
  const auto* nodes = member(*parsed, {"Nodes"});
  // Each pointer is tested before it is followed, so the order inside the condition matters. The
  // size test also guarantees the element that front() takes below; a builder with a second node
  // is refused.
  if (!name || *name != builder_name(config) || !driver || *driver != "docker-container" || !nodes ||
      !nodes->if_array() || nodes->if_array()->size() != 1) {
    return mismatch();
  }
  const auto& node = nodes->if_array()->front();
  const auto* node_name = string_at(node, {"Name"});
  const auto* node_endpoint = string_at(node, {"Endpoint"});
  const auto* image = string_at(node, {"DriverOpts", "image"});
  if (!node_name || *node_name != config.node() || !node_endpoint || *node_endpoint != endpoint(config)) {
    return mismatch();
  }
  // With a pinned reference the image option must equal it exactly. Without one the option must be
  // absent, so an instance naming some image does not pass unnoticed.
  if (image_ref ? (!image || *image != *image_ref) : image != nullptr) return mismatch();
  return {};
}

// Memory and memory-swap get the same number because Docker counts swap as the total of both,
// which leaves the worker no extra swap. With memory_mb at 2048 both are 2147483648. The endpoint
// is the positional argument and stays last.
std::vector<std::string> create_arguments(const BuilderConfig& config, const std::string& image_ref) {
  const auto bytes = std::to_string(memory_bytes(config));
  return {
      "buildx",
      "create",
      "--name",
      builder_name(config),
      "--node",
      config.node(),
      "--driver",
      "docker-container",
      "--driver-opt",
      "image=" + image_ref,
      "--driver-opt",
      "memory=" + bytes,
      "--driver-opt",
      "memory-swap=" + bytes,
      "--driver-opt",
      "cpu-period=" + std::to_string(cpu_period),
      "--driver-opt",
      "cpu-quota=" + std::to_string(cpu_quota(config)),
      "--driver-opt",
      "env." + std::string(node_env_prefix) + config.node_id.to_string(),
      endpoint(config),
  };
}

// The local driver, the empty options and the two labels are what verify_cache() demands; a change
// to one of them here makes the new volume fail its own check.
json::Value cache_create_body(const BuilderConfig& config) {
  json::Object labels;
  labels.push_back({std::string(label::node), json::Value(config.node_id.to_string())});
  labels.push_back({std::string(label::role), json::Value(std::string(cache_role))});
  json::Object body;
  body.push_back({"Name", json::Value(config.cache())});
  body.push_back({"Driver", json::Value("local")});
  body.push_back({"DriverOpts", json::Value(json::Object{})});
  body.push_back({"Labels", json::Value(std::move(labels))});
  return json::Value(std::move(body));
}

}  // namespace

// Loads the profile and, if it has no image yet, pins one: inspect, pull when absent, inspect
// again, then record reference and ID. Later calls return the recorded pair without asking the
// engine.
platform::Task<std::expected<Profile, DockerError>> BuildKitBuilder::profile() const {
  CALDERIX_CO_TRY(digest, hash(config_));

  const fs::path path = fs::path(config_.state_dir) / "profile.json";
  auto reading = [path, wanted = digest] { return load_profile(path, wanted); };
  auto loaded = co_await platform::run_blocking(std::move(reading));
  // Two layers of result: the outer one fails when the blocking task gave no result, the inner one
  // carries the error of load_profile() itself.
  if (!loaded) co_return std::unexpected(DockerError::invalid_output("profile worker"));
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  Profile stored = std::move(**loaded);

  if (stored.image_ref) {
    // Pinned once, used as recorded for the life of the state directory,
    // even when the tag has since moved.
    if (!is_pinned_reference(*stored.image_ref) || !stored.image_id || !is_digest(*stored.image_id)) {
      // A reference without a valid image ID is refused as well. Choosing a new image at this
      // point would silently replace the pin.
      co_return std::unexpected(DockerError::invalid_output("frozen builder image"));
    }
    co_return stored;
  }

  std::string reference_text(buildkit_image);
  auto first_call = image(reference_text);
  CALDERIX_CO_TRY(first, co_await std::move(first_call));
  // The pull happens only when the image is not present locally; an image already there under the
  // tag is taken as it is.
  if (!first) {
    std::string repository(buildkit_repository);
    std::string tag(buildkit_tag);
    auto pull_call = client_.pull_image(repository, tag);
    auto bounded = platform::within(std::move(pull_call), timing_.image_pull);
    auto pulled = co_await std::move(bounded);
    // An empty outer result means that the time limit ran out; an error inside it came from the
    // engine while there was still time.
    if (!pulled) co_return std::unexpected(DockerError::timeout("BuildKit image pull"));
    if (!*pulled) co_return std::unexpected(engine_failure("BuildKit image pull", std::move(pulled->error())));
  }
  // Runs whether or not a pull took place, and the ID and digests recorded below come from this
  // answer alone. An image still missing now ends the call.
  auto second_call = image(reference_text);
  CALDERIX_CO_TRY(second, co_await std::move(second_call));
  if (!second) co_return std::unexpected(DockerError::invalid_output("BuildKit image"));
  const json::Value& inspected = *second;

  const auto* id = string_at(inspected, {"Id"});
  if (!id || !is_digest(*id)) co_return std::unexpected(DockerError::invalid_output("BuildKit image ID"));
  std::optional<std::string> reference;
  if (const auto* digests = member(inspected, {"RepoDigests"}); digests && digests->if_array()) {
    // RepoDigests may list several repositories. The first entry for moby/buildkit wins, and one
    // such as "other/buildkit@sha256:..." is passed over.
    for (const auto& entry : *digests->if_array()) {
      if (const auto* text = entry.if_string(); text && is_pinned_reference(*text)) {
        reference = *text;
        break;
      }
    }
  }
  // Without a matching digest there is only the movable tag, which is not enough to pin the image.
  if (!reference) co_return std::unexpected(DockerError::invalid_output("pinned BuildKit image reference"));

  // Both fields are set before the single write, because the check on the next load requires them
  // together. The job gets its own copy, which leaves `stored` here to be returned.
  stored.image_ref = std::move(reference);
  stored.image_id = *id;
  auto publishing = [path, stored] { return files::write(path, stored, false); };
  auto published = co_await platform::run_blocking(std::move(publishing));
  if (!published) co_return std::unexpected(DockerError::invalid_output("profile publication"));
  // The pin is handed out only once it is on disk; otherwise a build could use an image that the
  // next call would not know about.
  if (!*published) co_return std::unexpected(std::move(published->error()));
  co_return stored;
}

// Can be run before every build: what exists is verified, what is missing is created and then
// verified too. The first failure returns at once, and nothing that an earlier step created is
// undone.
platform::Task<std::expected<void, DockerError>> BuildKitBuilder::prepare_worker(const Profile& profile) const {
  // A docker CLI without the buildx plugin, or with someone else's, must not
  // get to touch any Docker object.
  std::vector<std::string> version_arguments{"buildx", "version"};
  auto version_call = process::run(config_, "Buildx version", std::move(version_arguments), timing_.buildx_version);
  CALDERIX_CO_TRY(version, co_await std::move(version_call));
  // The added space makes the module name match as a whole word, so a longer name that merely
  // begins with it is rejected.
  if (!version.success || !version.stdout_bytes.starts_with(std::string(buildx_module) + " ")) {
    co_return std::unexpected(DockerError::invalid_output("Buildx version"));
  }

  std::string cache_name = config_.cache();
  auto cache_call = client_.inspect_volume(cache_name);
  auto cache = co_await std::move(cache_call);
  if (!cache) co_return std::unexpected(engine_failure("cache inspect", std::move(cache.error())));
  // An engine error has already returned above; an empty value here means that the volume does not
  // exist yet.
  if (*cache) {
    CALDERIX_CO_CHECK(verify_cache(**cache));
  } else {
    json::Value body = cache_create_body(config_);
    auto create_call = client_.create_volume(std::move(body));
    auto created = co_await std::move(create_call);
    if (!created) co_return std::unexpected(engine_failure("cache create", std::move(created.error())));
    // Docker answers a create request for an existing name with the volume already there. Checking
    // the answer catches one that appeared since the inspection with another owner's labels.
    CALDERIX_CO_CHECK(verify_cache(*created));
  }

  // A worker that exists but is not ours stops the build before anything
  // is created.
  auto existing_call = worker();
  CALDERIX_CO_TRY(existing, co_await std::move(existing_call));
  // No worker is a normal state, for instance on the first build; the bootstrap below creates it.
  if (existing) {
    CALDERIX_CO_CHECK(verify_worker(*existing, profile));
  }

  const fs::path instance = instance_path(config_);
  auto probing = [instance] { return instance_exists(instance); };
  auto probed = co_await platform::run_blocking(std::move(probing));
  if (!probed) co_return std::unexpected(DockerError::io(platform::box_message("background task failed")));
  if (!*probed) co_return std::unexpected(std::move(probed->error()));
  if (!**probed) {
    // Only creation needs the reference, and it is dereferenced on the next line, so an empty one
    // must stop here.
    if (!profile.image_ref) co_return std::unexpected(DockerError::invalid_output("builder image"));
    auto arguments = create_arguments(config_, *profile.image_ref);
    auto create_call = checked("builder create", std::move(arguments), timing_.builder_create);
    CALDERIX_CO_CHECK(co_await std::move(create_call));
  }

  // Runs for a found instance and for one just created. The captures are copies, so the job on the
  // blocking pool does not depend on this coroutine's frame.
  auto verifying = [instance, settings = config_, image_ref = profile.image_ref] {
    return verify_instance(instance, settings, image_ref);
  };
  auto verified = co_await platform::run_blocking(std::move(verifying));
  if (!verified) co_return std::unexpected(DockerError::invalid_output("metadata worker"));
  if (!*verified) co_return std::unexpected(std::move(verified->error()));

  // buildx creates and starts the worker container when it does not run.
  std::vector<std::string> bootstrap_arguments{"buildx", "inspect", "--bootstrap", builder_name(config_)};
  auto bootstrap_call = checked("builder bootstrap", std::move(bootstrap_arguments), timing_.builder_bootstrap);
  CALDERIX_CO_CHECK(co_await std::move(bootstrap_call));

  // The earlier inspection predates the bootstrap, which may have created the container, so the
  // worker is read again. Success is reported only from this second state.
  auto after_call = worker();
  CALDERIX_CO_TRY(after, co_await std::move(after_call));
  if (!after) co_return std::unexpected(DockerError::invalid_output("worker absent"));
  co_return verify_worker(*after, profile);
}

// An empty value means that no container has the worker's name. Any engine failure is an error
// instead, so that an unreachable engine is not mistaken for an absent worker.
platform::Task<std::expected<std::optional<json::Value>, DockerError>> BuildKitBuilder::worker() const {
  std::string name = config_.worker();
  auto inspect_call = client_.inspect_container(name);
  auto inspected = co_await std::move(inspect_call);
  if (!inspected) co_return std::unexpected(engine_failure("worker inspect", std::move(inspected.error())));
  co_return std::move(*inspected);
}

// Compares the mount, name, image and environment with the configuration and the profile. Only a
// missing or malformed "Config" is invalid output; every other deviation is a conflict, including
// a field that is absent.
std::expected<void, DockerError> BuildKitBuilder::owned_worker(const json::Value& container,
                                                               const Profile& profile) const {
  const auto* container_config = member(container, {"Config"});
  if (!container_config || !container_config->is_object()) return std::unexpected(DockerError::invalid_output("worker config"));
  const auto foreign = [] { return std::unexpected(DockerError::conflict("BuildKit worker ownership/image/cache")); };

  const auto* mounts = member(container, {"Mounts"});
  // Exactly one mount is accepted, and it must be the cache volume at the BuildKit state
  // directory. A container with an additional mount is refused even if the cache is right.
  if (!mounts || !mounts->if_array() || mounts->if_array()->size() != 1) return foreign();
  const auto& mount = mounts->if_array()->front();
  const auto* mount_name = string_at(mount, {"Name"});
  const auto* destination = string_at(mount, {"Destination"});
  if (!mount_name || *mount_name != config_.cache() || !destination || *destination != state_target) return foreign();

  const auto* name = string_at(container, {"Name"});
  // The Engine API reports container names with a leading slash.
  if (!name || *name != "/" + config_.worker()) return foreign();

  const auto* image = member(container, {"Image"});
  const bool image_absent = !image || image->is_null();
  // Compares the image ID, not the reference or the tag. A profile without an ID matches only a
  // container that reports no image.
  if (profile.image_id ? (image_absent || !image->if_string() || *image->if_string() != *profile.image_id)
                       : !image_absent) {
    return foreign();
  }

  const auto* env = member(*container_config, {"Env"});
  if (!env || !env->if_array()) return foreign();
  const std::string wanted = std::string(node_env_prefix) + config_.node_id.to_string();
  bool found = false;
  // Other variables, such as those from the image, may be present; one entry must equal the whole
  // "NAME=value" text.
  for (const auto& entry : *env->if_array()) found = found || (entry.if_string() && *entry.if_string() == wanted);
  if (!found) return foreign();
  return {};
}

std::expected<void, DockerError> BuildKitBuilder::verify_worker(const json::Value& container,
                                                                const Profile& profile) const {
  // Ownership comes first, so a foreign container is reported as such and not as one with wrong
  // limits.
  CALDERIX_CHECK(owned_worker(container, profile));
  const auto* host = member(container, {"HostConfig"});
  if (!host || !host->is_object()) return std::unexpected(DockerError::invalid_output("worker limits"));
  // With memory_mb at 2048 and cpu_millis at 1500 the container must report 2147483648 twice, then
  // 100000 and 150000. A limit that is missing fails like one that differs.
  if (!integer_is(member(*host, {"Memory"}), memory_bytes(config_)) ||
      !integer_is(member(*host, {"MemorySwap"}), memory_bytes(config_)) ||
      !integer_is(member(*host, {"CpuPeriod"}), cpu_period) ||
      !integer_is(member(*host, {"CpuQuota"}), cpu_quota(config_))) {
    return std::unexpected(DockerError::conflict("BuildKit worker CPU/memory bounds"));
  }
  return {};
}

std::expected<void, DockerError> BuildKitBuilder::verify_cache(const json::Value& volume) const {
  const auto* name = string_at(volume, {"Name"});
  const auto* driver = string_at(volume, {"Driver"});
  const auto* options = member(volume, {"Options"});
  // Missing, null and an empty object all mean a volume without options. Any option is refused,
  // because the local driver can be told through options to mount something else.
  const bool no_options =
      !options || options->is_null() || (options->if_object() && options->if_object()->empty());
  const auto* labels = member(volume, {"Labels"});
  if (!name || *name != config_.cache() || !driver || *driver != "local" || !no_options ||
      !has_label(labels, label::node, config_.node_id.to_string()) || !has_label(labels, label::role, cache_role)) {
    return std::unexpected(DockerError::conflict("BuildKit cache volume"));
  }
  return {};
}

// Supplies the builder's configuration to process::checked() and passes its outcome on unchanged,
// failures included.
platform::Task<std::expected<void, DockerError>> BuildKitBuilder::checked(std::string_view operation,
                                                                      std::vector<std::string> arguments,
                                                                      std::chrono::nanoseconds limit) const {
  auto run_call = process::checked(config_, operation, std::move(arguments), limit);
  auto outcome = co_await std::move(run_call);
  co_return outcome;
}

}  // namespace calderix::docker::build

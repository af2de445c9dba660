/*
 * Builds a container image for a deployment with docker buildx and ties the result to one build
 * id. build puts a time limit on execute, which takes the state directory's lock, hashes the
 * request and reserves a receipt. It then replays the published artifact, adopts an image already
 * tagged for this build, or builds from a fresh checkout. The artifact enters the receipt only
 * after the image's labels have been checked. create comes first, because it prepares the
 * directory that holds the lock and the receipts. Failures inside execute travel as DockerError
 * until build maps them.
 */
#include "docker/builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "platform/within.hpp"
#include "docker/checkout.hpp"
#include "docker/context.hpp"
#include "docker/objects.hpp"
#include "git/git.hpp"

namespace calderix::docker::build {

namespace fs = std::filesystem;
namespace json = platform::json;
using runtime::BuildRequest;
using runtime::DeploymentRuntimeError;
using Failure = core::DeploymentFailureKind;

namespace {

template <class T>
using Checked = std::expected<T, DockerError>;

// artifact looks these keys up on each image it accepts, so renaming one makes images from earlier
// builds fail as conflicts.
constexpr std::string_view revision_label = "org.opencontainers.image.revision";
constexpr std::string_view deployment_label = "io.calderix.deployment-id";
constexpr std::string_view build_label = "io.calderix.build-id";

// buildx writes the built image's ID here; anything longer than this is not
// an image ID.
constexpr std::size_t image_id_limit = 256;

DockerError os_failure(int error) { return DockerError::io(std::error_code(error, std::generic_category())); }

// --- State directory preparation (blocking) ---

// The directory that holds the state directory; none for "/" itself.
std::optional<fs::path> containing_directory(const fs::path& state) {
  // Works on the text alone, without touching the disk. For "/a/b/" the normal form keeps the
  // trailing slash, the next line cuts it to "/a/b", and the result is "/a"; without that cut the
  // answer would be the state directory itself.
  fs::path normal = state.lexically_normal();
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();  // a trailing "/"
  if (!normal.has_relative_path()) return std::nullopt;
  return normal.parent_path();
}

// Creates `path` and its missing ancestors with mode 0700; directories that
// exist are left as they are.
Checked<void> make_private_parents(const fs::path& path) {
  // Grows by one component per round: "/a/b" is visited as "/", "/a" and "/a/b", so a parent
  // exists before its child is made.
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (!prefix.has_relative_path()) continue;  // the root
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as existing. A plain file
    // passes as well, and a component below it then fails with ENOTDIR.
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::unexpected(os_failure(errno));
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_failure(errno));
  }
  return {};
}

// JSON values compared as values: object members in any order, each key once.
bool same_value(const json::Value& a, const json::Value& b);

// Equal sizes, no repeated key in `a` and exactly one match in `b` for each key together make the
// members pair up one to one. So {"x":1,"y":2} equals {"y":2,"x":1}, while an object that holds
// "x" twice equals nothing, not even itself.
bool same_object(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t found = 0;
    const json::Value* other = nullptr;
    for (const auto& m : b) {
      if (m.key == a[i].key) {
        ++found;
        other = &m.value;
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (a[j].key == a[i].key) return false;  // a repeated key is no single value
    }
    // The count is tested first because `other` is still null when no key matched.
    if (found != 1 || !same_value(a[i].value, *other)) return false;
  }
  return true;
}

// Only objects ignore order. Arrays must agree element by element, and whatever is neither an
// object nor an array on the left goes to the plain comparison.
bool same_value(const json::Value& a, const json::Value& b) {
  if (const auto* left = a.if_object()) {
    const auto* right = b.if_object();
    return right != nullptr && same_object(*left, *right);
  }
  if (const auto* left = a.if_array()) {
    const auto* right = b.if_array();
    if (right == nullptr || left->size() != right->size()) return false;
    for (std::size_t i = 0; i < left->size(); ++i) {
      if (!same_value((*left)[i], (*right)[i])) return false;
    }
    return true;
  }
  return a == b;
}

// prepare_state compares this value with the file already in the state directory, so a change to
// its shape makes directories prepared earlier end in a conflict.
json::Value docker_cli_config(const BuilderConfig& config) {
  return json::Object{{"cliPluginsExtraDirs", json::Array{json::Value(config.buildx_plugin_dir)}}};
}

// Creates or verifies the state directory, checks the docker CLI and its
// buildx plugin, and freezes the directory to this configuration, all under
// the builder lock.
Checked<void> prepare_state(const BuilderConfig& config, const std::string& digest) {
  const fs::path state(config.state_dir);
  const auto parent = containing_directory(state);
  if (!parent) return std::unexpected(DockerError::invalid_config("state parent"));
  CALDERIX_CHECK(make_private_parents(*parent));
  // The state directory comes first in the list because the other two lie inside it.
  for (const fs::path& dir : {state, state / "docker", state / "builds"}) {
    CALDERIX_CHECK(files::directory(dir));
  }

  struct stat st {};
  if (::stat(config.docker_executable.c_str(), &st) != 0) return std::unexpected(os_failure(errno));
  // One execute bit of any class is enough: mode 0644 has none of the three and is refused, while
  // 0755 has them all and passes.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return std::unexpected(DockerError::invalid_config("Docker/Buildx executables"));
  }
  const fs::path plugin = fs::path(config.buildx_plugin_dir) / "docker-buildx";
  // A missing plugin is a configuration error, whereas a missing docker executable above is an I/O
  // error that carries its errno.
  if (::stat(plugin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(DockerError::invalid_config("Docker/Buildx executables"));
  }

  // Held to the end of the preparation.
  CALDERIX_TRY(lock, files::Lock::acquire(state));

  // The read and the first write both happen under the lock; otherwise two builders starting
  // together could each find no profile and each write one.
  const fs::path profile_path = state / "profile.json";
  CALDERIX_TRY(profile, files::read<Profile>(profile_path));
  if (!profile) {
    const Profile fresh{1, digest, std::nullopt, std::nullopt};
    // First writes of a file pass true, here and for the CLI config and the reservation; publish,
    // which rewrites an existing receipt, passes false.
    CALDERIX_CHECK(files::write(profile_path, fresh, true));
  } else if (profile->version != 1 || profile->config_sha256 != digest) {
    // A state directory serves one configuration: if the configuration's hash changes, create
    // fails here instead of reusing the directory.
    return std::unexpected(DockerError::conflict("frozen builder config"));
  }

  const fs::path cli_path = state / "docker" / "config.json";
  const json::Value expected = docker_cli_config(config);
  CALDERIX_TRY(cli, files::read<json::Value>(cli_path));
  if (!cli) {
    CALDERIX_CHECK(files::write(cli_path, expected, true));
  } else if (!same_value(*cli, expected)) {
    // An extra member in the file is a conflict too, because same_object requires equal sizes.
    // Differences in spacing are not, since the parsed values are compared.
    return std::unexpected(DockerError::conflict("private Docker config"));
  }
  return {};
}

// At most limit + 1 bytes of a file another program wrote.
std::expected<std::string, std::error_code> read_prefix(const fs::path& path, std::size_t limit) {
  // O_NOFOLLOW refuses a symbolic link as the last component, O_NONBLOCK keeps the open from
  // waiting on a FIFO without a writer, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The extra byte lets the caller tell a full file from an overlong one: with a limit of 256, a
  // file of 256 bytes gives 256 and one of 300 gives 257.
  std::string bytes(limit + 1, '\0');
  std::size_t held = 0;
  // A single read may return fewer bytes than asked, so the loop runs until the buffer is full or
  // the file ends. A read interrupted by a signal is simply repeated.
  while (held < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + held, bytes.size() - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // Cuts off the zero bytes that were never filled, so an empty file gives an empty string.
  bytes.resize(held);
  return bytes;
}

// For " id\n" the first kept position is 1 and the last is 2, so substr(1, 2) gives "id". Blank
// text needs its own return, because substr would throw when started at npos.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

// The captured revision checked out into `source_dir`, without the
// repository's metadata.
platform::Task<Checked<void>> capture_source(const BuildKitBuilder& builder, const BuildRequest& request,
                                             const fs::path& source_dir) {
  // Exactly the captured revision, whatever branch or tag the source names.
  core::GitSource source = request.spec.source;
  // Only the local copy of the source is changed; the request keeps its own reference, which goes
  // into the request hash.
  source.reference = core::GitReference::commit(request.spec.revision.text());
  const git::SystemGit git = git::SystemGit::with_timeout(builder.timing().git_command);
  auto cloning = git.clone_repository(std::move(source), source_dir);
  auto cloned = co_await std::move(cloning);
  if (!cloned) co_return std::unexpected(DockerError::git(std::make_shared<git::GitError>(std::move(cloned.error()))));
  // The revision the clone reports is compared as well, so a checkout that ended on another commit
  // never becomes an image labelled with the requested one.
  if (cloned->text() != request.spec.revision.text()) {
    co_return std::unexpected(DockerError::conflict("checked-out revision"));
  }

  // The repository's metadata never reaches the build context.
  auto strip_job = [metadata = source_dir / ".git"] {
    // With an error_code argument, remove_all reports file system errors instead of throwing, and
    // a directory that is not there is no error.
    std::error_code error;
    fs::remove_all(metadata, error);
    return error;
  };
  // Two results are nested from here on: an empty `stripped` means the job itself gave no result,
  // while a set error code inside it means the removal failed. The other run_blocking calls are
  // unpacked in the same two steps.
  auto stripping = platform::run_blocking(std::move(strip_job));
  auto stripped = co_await std::move(stripping);
  if (!stripped) co_return std::unexpected(DockerError::invalid_output("repository metadata removal"));
  if (*stripped) co_return std::unexpected(DockerError::io(*stripped));
  co_return Checked<void>{};
}

// The context and Dockerfile the recipe names inside the checkout, within
// the context budget.
platform::Task<Checked<context::ContextPaths>> resolve_context(const BuildKitBuilder& builder,
                                                               const BuildRequest& request,
                                                               const fs::path& source_dir) {
  // The job holds its own copies of the path, the recipe and the budget, so it does not reach back
  // into this coroutine's references.
  auto context_job = [source_dir, recipe = request.spec.recipe, budget = builder.config().context_limit_bytes] {
    return context::context_paths(source_dir, recipe, budget);
  };
  auto resolving = platform::run_blocking(std::move(context_job));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(DockerError::invalid_output("context worker"));
  co_return std::move(*resolved);
}

// The private BuildKit worker, made or verified.
platform::Task<Checked<void>> ready_worker(const BuildKitBuilder& builder) {
  auto profiling = builder.profile();
  CALDERIX_CO_TRY(profile, co_await std::move(profiling));
  auto preparing = builder.prepare_worker(profile);
  co_return co_await std::move(preparing);
}

// The image built from the context and loaded into Docker under `tag`;
// buildx writes its ID to `image_id_path`.
platform::Task<Checked<void>> build_image(const BuildKitBuilder& builder, const BuildRequest& request,
                                          const std::string& digest, const std::string& tag,
                                          const fs::path& image_id_path, const context::ContextPaths& paths) {
  // --load puts the result into Docker's image store, where verify_loaded looks for the tag.
  // --iidfile gives a second statement of the image ID to compare with, and --builder names this
  // node's builder instead of whichever one buildx has selected.
  std::vector<std::string> arguments{"buildx",
                                     "build",
                                     "--builder",
                                     builder_name(builder.config()),
                                     "--load",
                                     "--progress=quiet",
                                     "--provenance=false",
                                     "--tag",
                                     tag,
                                     "--iidfile",
                                     image_id_path.native(),
                                     "--file",
                                     paths.dockerfile.native()};
  // These are the labels artifact later demands, with the same digest. An image built without them
  // could be neither verified, adopted nor replayed.
  for (const auto& [key, value] : builder.labels(request, digest)) {
    arguments.emplace_back("--label");
    arguments.push_back(key + "=" + value);
  }
  // The context directory is the positional argument of buildx build and follows all the options.
  arguments.push_back(paths.context.native());
  // This limits the one buildx command. An explicit image_build time wins; otherwise the
  // configured timeout applies, and build sets a separate, longer limit for the whole job when the
  // margin is positive.
  const std::chrono::nanoseconds build_limit = builder.timing().image_build.value_or(
      std::chrono::seconds(static_cast<std::int64_t>(builder.config().timeout_seconds)));
  auto building = builder.checked("image build", std::move(arguments), build_limit);
  co_return co_await std::move(building);
}

// The artifact of the image Docker holds under `tag`, which must be the one
// buildx reported in `image_id_path`.
platform::Task<Checked<core::BuildArtifact>> verify_loaded(const BuildKitBuilder& builder, const BuildRequest& request,
                                                           const std::string& digest, const std::string& tag,
                                                           const fs::path& image_id_path) {
  auto looking = builder.image(tag);
  CALDERIX_CO_TRY(loaded, co_await std::move(looking));
  if (!loaded) co_return std::unexpected(DockerError::invalid_output("loaded image"));
  // The labels are checked before the ID file is read, so an image that belongs to another request
  // ends as a conflict and not as bad output.
  CALDERIX_CO_TRY(artifact, builder.artifact(request, digest, *loaded));

  auto read_job = [image_id_path] { return read_prefix(image_id_path, image_id_limit); };
  auto reading = platform::run_blocking(std::move(read_job));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(DockerError::invalid_output("image ID file"));
  if (!*read) co_return std::unexpected(DockerError::io(read->error()));
  const std::string& reported = **read;
  // Blanks around the reported ID, such as a final newline, are tolerated; any other difference is
  // refused. This catches a tag that points to a different image than the one buildx has just
  // built.
  if (reported.size() > image_id_limit || !platform::text::is_valid_utf8(reported) ||
      trim_ascii(reported) != artifact.digest.text()) {
    co_return std::unexpected(DockerError::invalid_output("build image ID"));
  }
  co_return std::move(artifact);
}

// Steps of one attempt that builds from a fresh checkout: source capture,
// context, builder, image build and verification of the loaded image. The
// checkout is removed by the caller.
platform::Task<Checked<core::BuildArtifact>> build_from_source(const BuildKitBuilder& builder, const BuildRequest& request,
                                                           const std::string& digest, const fs::path& build_dir,
                                                           Checkout& checkout) {
  // The checkout object belongs to build_in_checkout, which can therefore remove the directory
  // even when a step here fails or throws.
  auto creating = checkout.create(build_dir);
  CALDERIX_CO_TRY(dir, co_await std::move(creating));
  const fs::path source_dir = dir / "source";
  auto capturing = capture_source(builder, request, source_dir);
  CALDERIX_CO_CHECK(co_await std::move(capturing));
  auto resolving = resolve_context(builder, request, source_dir);
  // A recipe or context that is refused ends the attempt here, before the BuildKit worker is
  // prepared.
  CALDERIX_CO_TRY(paths, co_await std::move(resolving));
  auto readying = ready_worker(builder);
  CALDERIX_CO_CHECK(co_await std::move(readying));

  const std::string tag = build_tag(request.build_id);
  // Lies beside the source directory, not inside it, so the file stays out of the checkout that
  // supplies the build context.
  const fs::path image_id_path = dir / "image-id";
  auto building = build_image(builder, request, digest, tag, image_id_path, paths);
  CALDERIX_CO_CHECK(co_await std::move(building));
  auto verifying = verify_loaded(builder, request, digest, tag, image_id_path);
  co_return co_await std::move(verifying);
}

// Binds the build id to this request before any work starts: the receipt
// found, or a fresh reservation.
platform::Task<Checked<Receipt>> reserve(const fs::path& build_dir, const fs::path& receipt_path,
                                         const std::string& digest) {
  auto receipt_job = [build_dir, receipt_path, digest]() -> Checked<Receipt> {
    CALDERIX_CHECK(files::directory(build_dir));
    CALDERIX_TRY(found, files::read<Receipt>(receipt_path));
    if (!found) {
      // A receipt without an artifact means reserved but not published. If the process stops after
      // this write, the next attempt with the same request finds it and goes on to adopt or build.
      Receipt reservation{1, digest, std::nullopt};
      CALDERIX_CHECK(files::write(receipt_path, reservation, true));
      return reservation;
    }
    // A build id belongs to one request for good: if it was reserved with digest A, a later call
    // with the same id and digest B ends here as a conflict.
    if (found->version != 1 || found->request_sha256 != digest) {
      return std::unexpected(DockerError::conflict("build replay"));
    }
    return std::move(*found);
  };
  auto reserving = platform::run_blocking(std::move(receipt_job));
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return std::unexpected(DockerError::invalid_output("receipt worker"));
  co_return std::move(*reserved);
}

// Replay: the published artifact, as long as its image is still the same.
platform::Task<Checked<core::BuildArtifact>> replay(const BuildKitBuilder& builder, const BuildRequest& request,
                                                    const std::string& digest, const core::BuildArtifact& published) {
  // Looks the image up by its digest rather than by its tag, so a tag that has moved since
  // publication does not matter.
  auto looking = builder.image(published.digest.text());
  CALDERIX_CO_TRY(found, co_await std::move(looking));
  // A published image that has since been removed is not rebuilt; the caller gets an error that
  // mapped turns into BuildRejected.
  if (!found) co_return std::unexpected(DockerError::artifact_missing());
  CALDERIX_CO_TRY(replayed, builder.artifact(request, digest, *found));
  if (replayed != published) co_return std::unexpected(DockerError::conflict("published artifact"));
  co_return std::move(replayed);
}

// A build from a fresh checkout, which is removed before the build ends
// however it ends.
platform::Task<Checked<core::BuildArtifact>> build_in_checkout(const BuildKitBuilder& builder,
                                                               const BuildRequest& request, const std::string& digest,
                                                               const fs::path& build_dir) {
  Checkout checkout;
  // Stays empty only when the attempt threw. That case is rethrown below before the value is read.
  std::optional<Checked<core::BuildArtifact>> attempted;
  std::exception_ptr abandoned;
  try {
    auto attempt = build_from_source(builder, request, digest, build_dir, checkout);
    attempted = co_await std::move(attempt);
  } catch (...) {
    abandoned = std::current_exception();
  }
  // A build abandoned where it waited (its deadline passed or its caller
  // went) ends with a thrown cancellation or with the failure its step made
  // of it; either way the checkout is removed before the build ends, so
  // the cancellation is set aside for the removal.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  // Has to be read before the reset on the next line, which puts a fresh state in its place.
  const bool cancelled = cancellation.cancelled() != boost::asio::cancellation_type::none;
  // With the old cancellation still pending, the await of the removal could itself be cut short
  // and leave the checkout on disk.
  if (abandoned || cancelled) co_await boost::asio::this_coro::reset_cancellation_state();
  auto removing = checkout.remove();
  auto removed = co_await std::move(removing);
  // The order of these checks ranks the outcomes: a thrown exception, then cancellation, then the
  // build's own error, then a failed removal. Even a successful build ends as a timeout if it was
  // cancelled; its loaded image keeps the tag, so a later attempt can adopt it.
  if (abandoned) std::rethrow_exception(abandoned);
  if (cancelled) co_return std::unexpected(DockerError::timeout("overall build"));
  if (!*attempted) co_return std::unexpected(std::move(attempted->error()));
  // A checkout that cannot be removed fails the build, so execute does not publish it. The next
  // attempt finds the tagged image and adopts it.
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return std::move(**attempted);
}

// Adoption, when an earlier attempt loaded the image and stopped before
// publishing it; a build from source otherwise.
platform::Task<Checked<core::BuildArtifact>> adopt_or_build(const BuildKitBuilder& builder,
                                                            const BuildRequest& request, const std::string& digest,
                                                            const fs::path& build_dir) {
  auto looking = builder.image(build_tag(request.build_id));
  CALDERIX_CO_TRY(tagged, co_await std::move(looking));
  // A tagged image that fails the label check ends the attempt with that error; it is not replaced
  // by a new build.
  if (tagged) co_return builder.artifact(request, digest, *tagged);
  auto building = build_in_checkout(builder, request, digest, build_dir);
  co_return co_await std::move(building);
}

// The receipt rewritten with the artifact, which a repeated build replays.
platform::Task<Checked<void>> publish(const fs::path& receipt_path, const std::string& digest,
                                      const core::BuildArtifact& built) {
  // Keeps the version and digest that reserve wrote and compares, so a repeated request still
  // matches the receipt once the artifact has been added.
  const Receipt published{1, digest, built};
  auto publish_job = [receipt_path, published] { return files::write(receipt_path, published, false); };
  auto publishing = platform::run_blocking(std::move(publish_job));
  auto written = co_await std::move(publishing);
  if (!written) co_return std::unexpected(DockerError::invalid_output("artifact publication"));
  co_return std::move(*written);
}

// Sorts failures by what the caller can conclude: ContextBudget becomes BuildRejected, Busy
// becomes BackendUnavailable and Git becomes SourceUnavailable. A Conflict returns at once and
// passes on only the deployment id, while the others keep the DockerError as their cause.
DeploymentRuntimeError mapped(const BuildRequest& request, DockerError error) {
  Failure kind = Failure::BackendUnavailable;
  switch (error.kind()) {
    case DockerError::Kind::Conflict: return DeploymentRuntimeError::ownership_conflict(request.deployment_id);
    case DockerError::Kind::Git: kind = Failure::SourceUnavailable; break;
    case DockerError::Kind::InvalidConfig:
    case DockerError::Kind::Process:
    case DockerError::Kind::InvalidOutput:
    case DockerError::Kind::ContextBudget:
    case DockerError::Kind::ArtifactMissing: kind = Failure::BuildRejected; break;
    case DockerError::Kind::Timeout: kind = Failure::Timeout; break;
    case DockerError::Kind::Docker:
    case DockerError::Kind::Io:
    case DockerError::Kind::Busy: kind = Failure::BackendUnavailable; break;
  }
  return DeploymentRuntimeError::operation_failed(request.spec.revision.text(), request.deployment_id, request.build_id,
                                        runtime::stage::build, kind,
                                        std::make_shared<DockerError>(std::move(error)));
}

}  // namespace

// The ids and the spec are written as one JSON array, so neighbouring values cannot run together.
// Their order and the spec's JSON form are part of the digest: changing either turns existing
// receipts and image labels into conflicts.
std::expected<std::string, DockerError> request_hash(const BuildRequest& request) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.string(request.build_id.to_string());
  w.string(request.project_id.to_string());
  w.string(request.deployment_id.to_string());
  write_json(w, request.spec);
  w.end_array();
  // Checked before hashing, so a digest is never taken from text the writer could not complete.
  if (!w.ok()) return std::unexpected(DockerError::invalid_output("request digest"));
  return platform::crypto::sha256_hex(text);
}

// Depends on the build id alone, which is how adopt_or_build finds an image that an earlier
// attempt loaded.
std::string build_tag(const core::BuildId& build) { return "calderix/build-" + build.to_simple() + ":artifact"; }

// Derived from the node id, so builds on the same node share one buildx builder.
std::string builder_name(const BuilderConfig& config) { return "calderix-" + config.node_id.to_simple(); }

// The steps run from cheap to lasting: validation and hashing touch no state, then the directory
// is prepared, and only then is the client made. A configuration that conflicts with the frozen
// profile therefore yields no builder.
platform::Task<std::expected<std::shared_ptr<BuildKitBuilder>, DockerError>> BuildKitBuilder::create(
    BuilderConfig config, BuilderTiming timing) {
  CALDERIX_CO_CHECK(config.validate());
  CALDERIX_CO_TRY(digest, hash(config));

  // The job gets a copy of the configuration because the original is still needed for the client
  // and the builder below.
  auto job = [config, digest = std::move(digest)] { return prepare_state(config, digest); };
  auto preparing = platform::run_blocking(std::move(job));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(DockerError::invalid_output("private state worker"));
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));

  if (!platform::text::is_valid_utf8(config.socket)) co_return std::unexpected(DockerError::invalid_config("UTF-8 socket"));
  auto client = EngineClient::make(config.socket, timing.engine_request);
  if (!client) {
    co_return std::unexpected(DockerError::docker("connect", std::make_shared<EngineError>(std::move(client.error()))));
  }
  co_return std::shared_ptr<BuildKitBuilder>(new BuildKitBuilder(std::move(config), timing, std::move(*client)));
}

// Taking the lock is blocking work, so it runs through run_blocking instead of on the coroutine's
// own thread. The caller has to keep the returned Lock for as long as it needs exclusive use of
// the state directory.
platform::Task<std::expected<files::Lock, DockerError>> BuildKitBuilder::lock() const {
  auto job = [dir = fs::path(config_.state_dir)] { return files::Lock::acquire(dir); };
  auto taking = platform::run_blocking(std::move(job));
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::unexpected(DockerError::invalid_output("lock worker"));
  co_return std::move(*taken);
}

// Used on both sides: build_image writes these labels and artifact requires them. The digest
// covers the whole request; the ids and the revision also appear on their own. Adding an entry
// makes images built earlier fail the check.
Labels BuildKitBuilder::labels(const BuildRequest& request, std::string_view digest) const {
  return Labels{
      {std::string(label::node), config_.node_id.to_string()},
      {std::string(label::request), std::string(digest)},
      {std::string(label::project), request.project_id.to_string()},
      {std::string(deployment_label), request.deployment_id.to_string()},
      {std::string(build_label), request.build_id.to_string()},
      {std::string(revision_label), request.spec.revision.text()},
  };
}

// Callers take an empty optional to mean that Docker has no such image and decide for themselves
// what follows; only a failed inspection is an error here.
platform::Task<std::expected<std::optional<json::Value>, DockerError>> BuildKitBuilder::image(std::string reference) const {
  auto inspecting = client_.inspect_image(std::move(reference));
  auto inspected = co_await std::move(inspecting);
  if (!inspected) {
    co_return std::unexpected(
        DockerError::docker("image inspect", std::make_shared<EngineError>(std::move(inspected.error()))));
  }
  co_return std::move(*inspected);
}

// Judges an inspected image without any I/O, for a new build, an adoption and a replay alike. The
// labels must match before the ID is read.
std::expected<core::BuildArtifact, DockerError> BuildKitBuilder::artifact(const BuildRequest& request,
                                                                          std::string_view digest,
                                                                          const json::Value& image) const {
  const json::Value* image_config = member(image, "Config");
  const json::Value* image_labels = image_config != nullptr ? member(*image_config, "Labels") : nullptr;
  if (image_config == nullptr || !image_config->is_object() || image_labels == nullptr || !image_labels->is_object()) {
    return std::unexpected(DockerError::conflict("artifact labels"));
  }
  // Only the expected labels are looked up, so further ones, such as those inherited from a base
  // image, do no harm.
  for (const auto& [key, value] : labels(request, digest)) {
    if (!has_label(image_labels, key, value)) return std::unexpected(DockerError::conflict("artifact provenance"));
  }
  const json::Value* id = member(image, "Id");
  const std::string* id_text = id != nullptr ? id->if_string() : nullptr;
  // A missing Id, one that is not a string and one that ArtifactDigest refuses all end in the same
  // error below.
  auto image_digest = id_text != nullptr ? core::ArtifactDigest::create(*id_text) : std::nullopt;
  if (!image_digest) return std::unexpected(DockerError::invalid_output("image ID"));
  // The identity fields can be copied from the request because the labels have just shown that the
  // image carries the same ones.
  return core::BuildArtifact{request.build_id, request.deployment_id, request.project_id, request.spec.revision,
                             *image_digest};
}

platform::Task<std::expected<core::BuildArtifact, DockerError>> BuildKitBuilder::execute(const BuildRequest& request) {
  // Held to the end of the build, on every path, and released last.
  auto locking = lock();
  CALDERIX_CO_TRY(held, co_await std::move(locking));
  CALDERIX_CO_TRY(digest, request_hash(request));

  const fs::path build_dir = fs::path(config_.state_dir) / "builds" / request.build_id.to_string();
  const fs::path receipt_path = build_dir / "receipt.json";
  auto reserving = reserve(build_dir, receipt_path, digest);
  CALDERIX_CO_TRY(receipt, co_await std::move(reserving));
  // From here on, an artifact in the receipt means the build was published, and no source is
  // fetched again.
  if (receipt.artifact) {
    auto replaying = replay(*this, request, digest, *receipt.artifact);
    co_return co_await std::move(replaying);
  }

  auto making = adopt_or_build(*this, request, digest, build_dir);
  CALDERIX_CO_TRY(built, co_await std::move(making));
  // Publication comes last. If the process stops before it, the image is already tagged while the
  // receipt is still a bare reservation, which is the state adopt_or_build recovers from.
  auto publishing = publish(receipt_path, digest, built);
  CALDERIX_CO_CHECK(co_await std::move(publishing));
  co_return std::move(built);
}

platform::Task<runtime::DeploymentResult<core::BuildArtifact>> BuildKitBuilder::build(const BuildRequest& request) {
  CALDERIX_CO_CHECK(request.validate());
  // With a timeout of 600 seconds and a margin of 30, the whole job gets 630. If image_build is
  // not set, the buildx command alone may use 600 of them, which leaves the margin for the lock,
  // checkout and verification.
  const std::chrono::nanoseconds overall =
      std::chrono::seconds(static_cast<std::int64_t>(config_.timeout_seconds)) + timing_.overall_margin;
  auto work = execute(request);
  auto bounded = platform::within(std::move(work), overall);
  auto finished = co_await std::move(bounded);
  // An empty outer result means that `within` ended the work, which is reported as a timeout; an
  // inner error comes from execute and is mapped by its own kind.
  if (!finished) co_return std::unexpected(mapped(request, DockerError::timeout("overall build")));
  if (!*finished) co_return std::unexpected(mapped(request, std::move(finished->error())));
  co_return std::move(**finished);
}

}  // namespace calderix::docker::build

// The node's image builder: a Deployment's captured Git revision built into a
// verified image by the node's private BuildKit worker, through the docker CLI
// and its buildx plugin, under the builder lock and an overall deadline, and
// recorded in a receipt so that a repeated build replays instead of building
// again.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "docker/config.hpp"
#include "docker/engine.hpp"
#include "docker/error.hpp"
#include "docker/files.hpp"
#include "runtime/deployment.hpp"

namespace calderix::docker::build {

// The limits of the builder's steps. Only tests shorten them.
struct BuilderTiming {
  std::chrono::nanoseconds engine_request = std::chrono::seconds(30);
  std::chrono::nanoseconds git_command = std::chrono::seconds(120);
  std::chrono::nanoseconds buildx_version = std::chrono::seconds(10);
  std::chrono::nanoseconds builder_create = std::chrono::seconds(30);
  std::chrono::nanoseconds builder_bootstrap = std::chrono::seconds(180);
  std::chrono::nanoseconds image_pull = std::chrono::seconds(600);
  // Added to the configuration's timeout_seconds for the whole build.
  std::chrono::nanoseconds overall_margin = std::chrono::seconds(900);
  // Replaces timeout_seconds for the image build when set.
  std::optional<std::chrono::nanoseconds> image_build;
};

inline constexpr std::string_view buildkit_image = "moby/buildkit:v0.34.0";
// What "docker buildx version" prints first, followed by a space.
inline constexpr std::string_view buildx_module = "github.com/docker/buildx";

// The request digest: SHA-256 (64 lowercase hex digits) of the compact JSON
// array [build id, project id, deployment id, build spec].
std::expected<std::string, DockerError> request_hash(const runtime::BuildRequest& request);

// "calderix/build-" + the build id's 32 hex digits + ":artifact".
std::string build_tag(const core::BuildId& build);
// "calderix-" + the node id's 32 hex digits.
std::string builder_name(const BuilderConfig& config);

using Labels = std::map<std::string, std::string>;

class BuildKitBuilder final : public runtime::ApplicationBuilder {
 public:
  // Validates the configuration, prepares and freezes the state directory
  // (under the lock, released before it returns) and sets up the Engine
  // client. Nothing is sent to Docker.
  static platform::Task<std::expected<std::shared_ptr<BuildKitBuilder>, DockerError>> create(BuilderConfig config,
                                                                                         BuilderTiming timing = {});

  // Validates the request, runs `execute` under the overall deadline and maps
  // a DockerError to the runtime error (stage 2).
  platform::Task<runtime::DeploymentResult<core::BuildArtifact>> build(const runtime::BuildRequest& request) override;
  platform::Task<std::expected<core::BuildArtifact, DockerError>> execute(const runtime::BuildRequest& request);

  // The builder lock of the state directory, taken on the blocking pool.
  platform::Task<std::expected<files::Lock, DockerError>> lock() const;

  // Image labels and verification.
  Labels labels(const runtime::BuildRequest& request, std::string_view digest) const;
  platform::Task<std::expected<std::optional<platform::json::Value>, DockerError>> image(std::string reference) const;
  std::expected<core::BuildArtifact, DockerError> artifact(const runtime::BuildRequest& request,
                                                           std::string_view digest,
                                                           const platform::json::Value& image) const;

  // The private BuildKit worker (worker.cpp).
  platform::Task<std::expected<Profile, DockerError>> profile() const;
  platform::Task<std::expected<void, DockerError>> prepare_worker(const Profile& profile) const;
  platform::Task<std::expected<std::optional<platform::json::Value>, DockerError>> worker() const;
  std::expected<void, DockerError> owned_worker(const platform::json::Value& container, const Profile& profile) const;
  std::expected<void, DockerError> verify_worker(const platform::json::Value& container, const Profile& profile) const;
  std::expected<void, DockerError> verify_cache(const platform::json::Value& volume) const;

  // The docker CLI with this builder's configuration.
  platform::Task<std::expected<void, DockerError>> checked(std::string_view operation, std::vector<std::string> arguments,
                                                       std::chrono::nanoseconds limit) const;

  const BuilderConfig& config() const { return config_; }
  const BuilderTiming& timing() const { return timing_; }

 private:
  BuildKitBuilder(BuilderConfig config, BuilderTiming timing, EngineClient client)
      : config_(std::move(config)), timing_(timing), client_(std::move(client)) {}

  BuilderConfig config_;
  BuilderTiming timing_;
  EngineClient client_;
};

}  // namespace calderix::docker::build

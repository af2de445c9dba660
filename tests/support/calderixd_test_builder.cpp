// calderixd as it serves, with the Docker Engine runtimes of a real node, but
// an image builder of the tests' own: there is no BuildKit here, so the test
// puts the image into the stand-in engine itself and tells this builder its
// digest.
//
// The hand-over goes through the directory named by CALDERIX_TEST_BUILDS.
// For each build the builder writes "<build id>.request", a JSON object with
// the identities the image has to be labelled with ("node_id", "project_id",
// "deployment_id", "build_id", "revision"), and then waits up to 20 s for the
// file "<build id>" holding the image's digest ("sha256:" and 64 hex
// digits). It answers the artifact of the request with that digest; without
// an answer in time the build fails as a backend outage, which the worker
// retries.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "calderixd/startup.hpp"
#include "platform/json.hpp"
#include "docker/backends.hpp"

namespace {

using namespace calderix;
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HandedOverBuilder final : public runtime::ApplicationBuilder {
 public:
  HandedOverBuilder(fs::path dir, platform::Uuid node_id) : dir_(std::move(dir)), node_id_(node_id) {}

  platform::Task<runtime::DeploymentResult<core::BuildArtifact>> build(const runtime::BuildRequest& request) override {
    if (auto valid = request.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
    const std::string build = request.build_id.to_string();
    std::string order;
    platform::json::Writer w(order);
    w.begin_object();
    platform::json::write_member(w, "node_id", node_id_);
    platform::json::write_member(w, "project_id", request.project_id);
    platform::json::write_member(w, "deployment_id", request.deployment_id);
    platform::json::write_member(w, "build_id", request.build_id);
    platform::json::write_member(w, "revision", request.spec.revision);
    w.end_object();
    {
      const fs::path part = dir_ / (build + ".part");
      std::ofstream(part, std::ios::binary | std::ios::trunc) << order;
      std::error_code ignored;
      fs::rename(part, dir_ / (build + ".request"), ignored);
    }

    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (auto text = read_file(dir_ / build)) {
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
        auto digest = core::ArtifactDigest::create(*text);
        if (!digest) break;
        co_return core::BuildArtifact{request.build_id, request.deployment_id, request.project_id,
                                      request.spec.revision, *digest};
      }
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::unexpected(runtime::DeploymentRuntimeError::operation_failed(
        request.spec.revision.text(), request.deployment_id, request.build_id, runtime::stage::build,
        core::DeploymentFailureKind::BackendUnavailable, platform::box_message("no image handed over for this build")));
  }

 private:
  fs::path dir_;
  platform::Uuid node_id_;
};

class TestBuilderBackends final : public docker::DockerBackends {
 public:
  explicit TestBuilderBackends(fs::path dir) : dir_(std::move(dir)) {}

  platform::Task<docker::Connected<runtime::DeploymentRuntime>> deployment_runtime(
      const docker::RuntimeConfig& config) override {
    auto connecting = engine_.deployment_runtime(config);
    co_return co_await std::move(connecting);
  }
  platform::Task<docker::Connected<runtime::ApplicationBuilder>> builder(const docker::BuilderConfig& config) override {
    if (auto valid = config.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
    co_return std::make_shared<HandedOverBuilder>(dir_, config.node_id);
  }
  platform::Task<docker::Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(
      const docker::RuntimeConfig& config) override {
    auto connecting = engine_.managed_service_runtime(config);
    co_return co_await std::move(connecting);
  }

 private:
  fs::path dir_;
  docker::EngineBackends engine_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto environment = daemon::Environment::from_process();
  const fs::path dir = environment.get("CALDERIX_TEST_BUILDS").value_or("/nonexistent");
  return daemon::entry(arguments, environment, [dir] { return std::make_shared<TestBuilderBackends>(dir); });
}

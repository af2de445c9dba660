// A node on the road of its Workspaces, against the stand-in Incus: a state
// directory with the real store, the node probe credential made by the real
// ssh-keygen, the real Incus runtime factory bound to the stand-in's socket,
// and the real reconciler with short waits. Used by the end-to-end test and
// by the road benchmark, both with the test ssh first on the search path;
// it throws where a step it only prepares fails.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "calderixd/factory.hpp"
#include "platform/crypto.hpp"
#include "platform/uuid.hpp"
#include "service/reconcile/reconciler.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/incus_standin.hpp"

namespace calderix::testing {

// The stand-in's answer to an image look-up is not consulted on this road:
// a pinned fingerprint is all the factory needs.
inline const std::string road_image = "5f0c3c8a1b2d4e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7";
inline constexpr const char* road_user_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM5pUFLcr1GnlekEA0w5SGGrXU9/Sr+1E+hDsQZV830z";

class IncusNode {
 public:
  IncusNode(const std::filesystem::path& state_dir, const std::filesystem::path& incus_socket) {
    // The daemon keeps its state in a private directory.
    std::filesystem::create_directories(state_dir);
    std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all);
    auto clock = service::Clock::create();
    if (!clock) throw std::runtime_error("clock");
    clock_.emplace(*clock);

    auto config = incus::IncusConfig::make(incus_socket, "default", "calderix-0123456789ab", "cx0123456789ab");
    config.image_alias = road_image;
    // No road checks a limit: they are long enough that only a hang meets
    // them, however loaded the machine; the pauses are short, so that a
    // fast machine goes fast.
    config.request_timeout = std::chrono::seconds(60);
    config.operation_timeout = std::chrono::seconds(120);
    daemon::FactoryOptions options;
    options.runtime.client.poll_interval = std::chrono::milliseconds(1);
    options.runtime.running_poll = std::chrono::milliseconds(5);
    options.runtime.guest_pause = std::chrono::milliseconds(5);
    options.runtime.readiness_limit = std::chrono::seconds(600);
    options.runtime.ssh.limit = std::chrono::seconds(300);
    auto made = daemon::IncusFactory::make(std::move(config), state_dir, std::move(options));
    if (!made) throw std::runtime_error("factory: " + made.error().describe());
    factory = std::make_shared<daemon::IncusFactory>(std::move(*made));

    auto opened = run_task(store::SqliteStore::open(state_dir));
    if (!opened) throw std::runtime_error("store: " + opened.error().message());
    store = std::move(*opened);
    repository = store;
    ok<service::Reply::Recovered>(service::Command::StartEpoch{boot, now()});
    auto ensured = run_task(factory->credentials().ensure(*store, *clock_));
    if (!ensured) throw std::runtime_error("credential: " + ensured.error().describe());
    credential = std::move(*ensured);

    limits.attempt = std::chrono::seconds(1200);
    limits.idle = std::chrono::milliseconds(5);
    limits.refresh = std::chrono::hours(1);
    limits.observe_sleep = std::chrono::milliseconds(1);
  }

  ~IncusNode() {
    if (store) run_task(store->shutdown());
  }
  IncusNode(const IncusNode&) = delete;
  IncusNode& operator=(const IncusNode&) = delete;

  std::int64_t now() const { return clock_->now_ms(); }

  // A command sent straight to the store that must be answered with R.
  template <class R>
  R ok(service::Command command) {
    const std::string name(command.name());
    auto reply = run_task(store->execute(std::move(command)));
    if (!reply) throw std::runtime_error(name + ": " + reply.error().message());
    auto* answer = std::get_if<R>(&reply->payload);
    if (!answer) throw std::runtime_error(name + " answered " + std::string(reply->name()));
    return std::move(*answer);
  }

  static service::ReplayKey replay_key(std::string scope) {
    return service::ReplayKey{std::move(scope), platform::crypto::sha256_hex(platform::Uuid::random_v4().to_string()),
                              platform::Uuid::random_v4()};
  }

  core::ProjectId create_project(std::optional<core::ProjectSource> source) {
    const auto id = core::ProjectId::generate();
    ok<service::Reply::Accepted>(
        service::CreateProject{replay_key("POST /v1/projects"), id, "project", std::move(source), now()});
    return id;
  }

  // The Workspace as the API creates it: its binding frozen by the factory
  // from its WorkspaceSpec and the node credential, then one store command.
  service::WorkspaceSpec create_workspace(const core::ProjectId& project, std::optional<core::ProjectSource> source,
                                          std::string name = "dev") {
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = project;
    spec.name = std::move(name);
    spec.source = std::move(source);
    spec.resources = core::WorkspaceResources{2, 4096, 20};
    spec.user_keys = {road_user_key};
    auto binding = factory->prepare(spec, credential);
    if (!binding) throw std::runtime_error("prepare: " + binding.error().describe());
    ok<service::Reply::Accepted>(service::Command::CreateWorkspace{
        spec, replay_key("POST /v1/projects/x/workspaces"), std::move(*binding), service::OperationId::generate(),
        now()});
    return spec;
  }

  // Asks for a desired state as the API does; answers the operation asked for.
  service::OperationId set_desired(const core::WorkspaceId& id, core::WorkspaceDesiredState desired,
                                   bool retry = false) {
    const auto operation = service::OperationId::generate();
    ok<service::Reply::Accepted>(service::Command::SetWorkspaceDesired{
        replay_key("PUT /v1/workspaces/x/state"), id, workspace(id).generation, operation, now(), retry, desired});
    return operation;
  }

  // Re-arms an idle item as the reconciler's refresh does: a re-observation
  // that no one asked for.
  bool rearm(const core::WorkspaceId& id) {
    return ok<service::Reply::Applied>(service::Command::RetryWork{id, now()}).applied;
  }

  service::WorkspaceRecord workspace(const core::WorkspaceId& id) {
    return *ok<service::Reply::Workspace>(service::Command::GetWorkspace{id}).workspace;
  }
  service::WorkRecord work(const core::WorkspaceId& id) {
    return ok<service::Reply::Work>(service::Command::GetWork{id}).work;
  }
  service::OperationRecord operation(const service::OperationId& id) {
    return ok<service::Reply::Operation>(service::Command::GetOperation{id}).operation;
  }

  service::Reconciler reconciler() const {
    return service::Reconciler(boot, repository, factory, freshness, *clock_, limits);
  }

  // One reconciler pass: true when it handled an item. A pass that ends the
  // loop (a store failure) throws.
  bool run_once() {
    auto r = reconciler();
    auto handled = run_task(r.run_once());
    if (!handled) throw std::runtime_error("reconciler: " + handled.error().describe());
    return *handled;
  }

  service::BootId boot = service::BootId::generate();
  std::shared_ptr<store::SqliteStore> store;
  // What the reconciler talks to: the store, or a decorator around it.
  std::shared_ptr<service::StateRepository> repository;
  std::shared_ptr<daemon::IncusFactory> factory;
  std::shared_ptr<service::Freshness> freshness = std::make_shared<service::Freshness>();
  service::CredentialRecord credential;
  service::ReconcilerLimits limits;

 private:
  std::optional<service::Clock> clock_;
};

}  // namespace calderix::testing

// IncusRuntime: the Workspace runtime on Incus. Each Workspace is exactly
// one Incus virtual machine made from the Workspace's instance plan; every
// instance the runtime meets is first proved to be the Workspace's own and
// made from its request, and one that is not is never adopted, changed or
// deleted.
//
// A runtime is rebuilt from a Workspace's frozen binding for each attempt.
// Copies share the deletion set and the lock that guards it: the mutating
// operations (provision, start, stop, delete, resize, the start step before
// guest configuration and every guest command) hold it while they talk to
// Incus, so at most one proceeds at a time through one runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/async_mutex.hpp"
#include "incus/access.hpp"
#include "incus/client.hpp"
#include "incus/config.hpp"
#include "incus/plan.hpp"
#include "incus/profile.hpp"
#include "runtime/workspace_runtime.hpp"

namespace calderix::incus {

// Time limits of the runtime's own waits. Only tests change them.
struct RuntimeOptions {
  ClientOptions client;
  // Guest configuration as a whole.
  std::chrono::nanoseconds configure_limit = std::chrono::seconds(900);
  // Waiting for an instance to run before guest configuration, and the
  // pause between two looks.
  std::chrono::nanoseconds running_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds running_poll = std::chrono::seconds(1);
  // One round of waiting for the guest agent, and the pause after a failed
  // look at the agent or at cloud-init.
  std::chrono::nanoseconds agent_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds guest_pause = std::chrono::seconds(1);
  // One whole readiness observation, and the SSH login inside it.
  std::chrono::nanoseconds readiness_limit = std::chrono::seconds(120);
  SshProbeOptions ssh;
};

// An instance's power state; unknown members are ignored.
struct PowerState {
  struct Address {
    std::string family;
    std::string address;
    std::string scope;
  };
  struct Interface {
    std::string hwaddr;
    std::optional<std::vector<Address>> addresses;
  };
  std::uint16_t status_code = 0;
  std::optional<std::map<std::string, Interface>> network;
};

platform::json::Status read(const platform::json::Value& v, PowerState& out);

class IncusRuntime final : public runtime::WorkspaceRuntime {
 public:
  // Incus status codes the runtime acts on.
  static constexpr std::uint16_t status_stopped = 102;
  static constexpr std::uint16_t status_running = 103;

  static IncusResult<IncusRuntime> make(IncusConfig config, RuntimeOptions options = {});
  // A runtime with the managed developer environment; the configuration's
  // cloud-init must be the default one.
  static IncusResult<IncusRuntime> with_development(IncusConfig config, DevelopmentProfile profile,
                                                    RuntimeOptions options = {});

  static std::string path(const core::WorkspaceId& id) { return instance_path(id); }

  const IncusClient& client() const { return client_; }
  const std::optional<DevelopmentProfile>& development() const { return development_; }
  const RuntimeOptions& options() const { return options_; }

  // --- The plan (pure, no Incus traffic) ---
  IncusResult<std::string> development_cloud_init(const core::Workspace& workspace) const;
  IncusResult<platform::json::Value> plan(const core::Workspace& workspace) const;
  IncusResult<std::string> request_fingerprint(const core::Workspace& workspace) const;
  // The plan without "security.secureboot", and without the "cloud-init"
  // device unless `keep`, with its own fingerprint.
  IncusResult<platform::json::Value> compatibility_plan(const core::Workspace& workspace, bool keep) const;
  // The stored fingerprint is that of the current plan or of one of the two
  // older shapes.
  IncusResult<bool> matches_binding_fingerprint(const core::Workspace& workspace, std::string_view stored) const;
  // The instance was made from the plan or from one of its older shapes.
  IncusResult<void> verify_existing_plan(const Instance& instance, const core::Workspace& workspace,
                                         const platform::json::Value& plan) const;

  // --- Instance steps ---
  platform::Task<IncusResult<std::optional<Instance>>> lookup(core::WorkspaceId id) const;
  platform::Task<IncusResult<Instance>> owned(core::WorkspaceId id) const;
  platform::Task<IncusResult<PowerState>> power_state(core::WorkspaceId id) const;
  // Caller holds the lock.
  platform::Task<IncusResult<void>> set_power(core::WorkspaceId id, std::string_view action,
                                          std::uint16_t expected) const;
  platform::Task<IncusResult<void>> stop_owned(Instance instance, core::WorkspaceId id) const;
  // Waits out a starting instance and starts a stopped one, within the
  // running limit; GuestTimeout past it.
  platform::Task<IncusResult<void>> ensure_running_for_configuration(core::WorkspaceId id) const;
  // The runtime lock for one guest command or network read of the Workspace;
  // Deleted once this runtime has begun to delete it.
  platform::Task<IncusResult<platform::AsyncMutex::Guard>> lock_for_guest(core::WorkspaceId id) const;
  // The runtime lock alone, for reads that must not overlap the mutating
  // operations but do not care whether deletion has begun.
  platform::Task<platform::AsyncMutex::Guard> lock() const;

  // --- WorkspaceRuntime ---
  platform::Task<runtime::WorkspaceResult<runtime::MachineState>> inspect(const core::Workspace& workspace) override;
  runtime::WorkspaceResult<void> validate_request(const core::Workspace& workspace,
                                                  const std::optional<core::ProjectSource>& source) override;
  platform::Task<runtime::WorkspaceResult<void>> provision(const core::Workspace& workspace) override;
  platform::Task<runtime::WorkspaceResult<void>> start(core::WorkspaceId id) override;
  platform::Task<runtime::WorkspaceResult<void>> configure(const core::Workspace& workspace,
                                                       const std::optional<core::ProjectSource>& source) override;
  platform::Task<runtime::WorkspaceResult<core::WorkspaceCapabilities>> readiness(core::WorkspaceId id) override;
  platform::Task<runtime::WorkspaceResult<core::WorkspaceAccess>> access(core::WorkspaceId id) override;
  platform::Task<runtime::WorkspaceResult<void>> stop(core::WorkspaceId id) override;
  platform::Task<runtime::WorkspaceResult<void>> remove(core::WorkspaceId id) override;
  platform::Task<runtime::WorkspaceResult<void>> resize(core::WorkspaceId id, core::WorkspaceResources resources) override;

  struct Deletion;

 private:
  IncusRuntime(IncusClient client, RuntimeOptions options);

  platform::Task<IncusResult<runtime::MachineState>> inspect_instance(core::Workspace workspace) const;
  platform::Task<IncusResult<void>> provision_instance(core::Workspace workspace) const;
  platform::Task<IncusResult<void>> start_instance(core::WorkspaceId id) const;
  platform::Task<IncusResult<void>> configure_instance(core::Workspace workspace,
                                                   std::optional<core::ProjectSource> source) const;
  platform::Task<IncusResult<void>> start_for_configuration(core::WorkspaceId id) const;
  platform::Task<IncusResult<void>> stop_instance(core::WorkspaceId id) const;
  platform::Task<IncusResult<void>> delete_instance(core::WorkspaceId id) const;
  platform::Task<IncusResult<void>> resize_instance(core::WorkspaceId id, core::WorkspaceResources resources) const;

  IncusClient client_;
  RuntimeOptions options_;
  std::optional<DevelopmentProfile> development_;
  std::shared_ptr<Deletion> deletion_;
};

// The runtime error for an IncusError of one operation: a backend failure
// that keeps the IncusError whole.
runtime::WorkspaceRuntimeError runtime_error(IncusError error, runtime::RuntimeOperation operation);

}  // namespace calderix::incus

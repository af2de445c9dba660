// The Workspace runtime factory on Incus. A new Workspace's Incus settings
// and the node probe key are frozen into its runtime binding together with
// the fingerprint of its machine plan; every attempt rebuilds the Incus
// runtime from that frozen document, never from the node's current
// settings, so that a later change of the node's settings cannot reach a
// Workspace made before it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "calderixd/credentials.hpp"
#include "platform/json.hpp"
#include "incus/config.hpp"
#include "incus/runtime.hpp"
#include "service/reconcile/runtime_factory.hpp"

namespace calderix::daemon {

// The backend settings frozen into a Workspace's binding.
struct Frozen {
  std::uint32_t renderer = 1;
  incus::IncusConfig incus;
  std::string probe_public_key;

  friend bool operator==(const Frozen&, const Frozen&) = default;
};

// The only renderer a runtime is built from.
inline constexpr std::uint32_t frozen_renderer = 1;
inline constexpr std::string_view incus_backend = "incus";

// The compact text, top-level keys in ascending order; what is stored is
// frozen_value's, sorted throughout.
void write_json(platform::json::Writer& w, const Frozen& frozen);
// The document as a JSON value whose objects, nested ones too, keep their
// keys in ascending byte order; none when a text in it is not UTF-8.
std::optional<platform::json::Value> frozen_value(const Frozen& frozen);
// Exactly the object of "incus", "probe_public_key" and "renderer", each
// once and of its type; none otherwise.
std::optional<Frozen> decode_frozen(const platform::json::Value& value);

// The waits of the runtimes and of `ssh-keygen`; only tests change them.
struct FactoryOptions {
  incus::RuntimeOptions runtime;
  KeygenOptions keygen;
};

class IncusFactory final : public service::RuntimeFactory {
 public:
  // The node's current Incus settings, whose image must be a pinned
  // 64-digit image fingerprint, and the state directory that holds the
  // credentials directory. BindingConflict when the settings are refused.
  static std::expected<IncusFactory, service::ExecutionError> make(incus::IncusConfig incus,
                                                                   const std::filesystem::path& state_dir,
                                                                   FactoryOptions options = {});

  const incus::IncusConfig& incus() const { return incus_; }
  const Credentials& credentials() const { return credentials_; }

  // The runtime of one Workspace from frozen settings; BindingConflict when
  // the document, the profile or the runtime is refused.
  std::expected<incus::IncusRuntime, service::ExecutionError> runtime(const service::WorkspaceSpec& spec,
                                                                      const Frozen& frozen,
                                                                      const service::CredentialId& credential) const;

  std::expected<service::RuntimeBinding, service::ExecutionError> prepare(
      const service::WorkspaceSpec& spec, const service::CredentialRecord& credential) override;
  platform::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, service::ExecutionError>> restore(
      const service::WorkspaceRecord& record, const service::CredentialRecord& credential) override;
  service::Classification classify(const runtime::WorkspaceRuntimeError& error) override;

 private:
  IncusFactory(incus::IncusConfig incus, Credentials credentials, incus::RuntimeOptions options)
      : incus_(std::move(incus)), credentials_(std::move(credentials)), options_(std::move(options)) {}

  incus::IncusConfig incus_;
  Credentials credentials_;
  incus::RuntimeOptions options_;
};

// The failure code and retry flag of an Incus error.
service::Classification classify_incus(const incus::IncusError& error);

}  // namespace calderix::daemon

/*
 * Turns a Workspace's spec and credential into an Incus runtime, in two stages. prepare freezes
 * the node's current settings and the credential's public key into a binding with a request
 * fingerprint. restore later decodes that binding, builds the runtime through the same helper, and
 * hands it out once the fingerprint still matches and, for a Workspace meant to run, the key on
 * disk is the recorded one. Refused settings or bindings end as BindingConflict, and a separate
 * classification maps runtime errors to a failure code and a retry flag.
 */
#include "calderixd/factory.hpp"

#include <utility>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "incus/profile.hpp"
#include "service/reconcile/failure_text.hpp"
#include "service/reconcile/reconciler.hpp"
#include "platform/try.hpp"

namespace calderix::daemon {
namespace {

namespace json = platform::json;
using service::ExecutionError;
using Kind = ExecutionError::Kind;

template <class T>
std::expected<T, ExecutionError> conflict() {
  return std::unexpected(ExecutionError(Kind::BindingConflict));
}

// 64 hexadecimal digits of either case.
bool is_fingerprint(std::string_view image) {
  // An empty alias or a shortened fingerprint of, say, 12 digits is refused here, before its
  // characters are looked at.
  if (image.size() != 64) return false;
  for (const char c : image) {
    if (!platform::text::is_hex_digit(c)) return false;
  }
  return true;
}

// The in-memory Workspace of a WorkspaceSpec, as every attempt builds it.
std::expected<core::Workspace, ExecutionError> workspace_of(const service::WorkspaceSpec& spec) {
  // Just the spec is filled in; the rest of the record keeps its defaults, so the result depends
  // on the spec alone, and prepare and restore get the same Workspace from the same spec.
  service::WorkspaceRecord record;
  record.spec = spec;
  auto built = service::execution_workspace(record);
  if (!built) return std::unexpected(ExecutionError::store(std::move(built.error())));
  return std::move(*built);
}

}  // namespace

// The member names must stay in step with decode_frozen, which refuses unknown members: one added
// here alone would make new bindings impossible to restore.
void write_json(json::Writer& w, const Frozen& frozen) {
  w.begin_object();
  json::write_member(w, "incus", frozen.incus);
  json::write_member(w, "probe_public_key", frozen.probe_public_key);
  json::write_member(w, "renderer", frozen.renderer);
  w.end_object();
}

std::optional<json::Value> frozen_value(const Frozen& frozen) {
  // Goes through text twice: once to turn the struct into a generic value, once to read the sorted
  // form back. A failure at either pass gives none.
  auto text = json::try_to_json(frozen);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  // Read back from its sorted text, the value keeps every object's keys in
  // ascending order.
  auto sorted = incus::sorted_json(*parsed);
  if (!sorted) return std::nullopt;
  auto value = json::parse(*sorted);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<Frozen> decode_frozen(const json::Value& value) {
  Frozen frozen;
  // The renderer is checked here for its type, not its number; runtime() compares the number.
  auto read = json::read_object(value, "struct Frozen", json::Unknown::Refuse,
                                {json::required("renderer", frozen.renderer), json::required("incus", frozen.incus),
                                 json::required("probe_public_key", frozen.probe_public_key)});
  if (!read) return std::nullopt;
  return frozen;
}

std::expected<IncusFactory, ExecutionError> IncusFactory::make(incus::IncusConfig incus,
                                                               const std::filesystem::path& state_dir,
                                                               FactoryOptions options) {
  // Only a pinned image: an alias could name another image tomorrow, and the
  // Workspaces frozen today would silently change.
  if (!is_fingerprint(incus.image_alias)) return conflict<IncusFactory>();
  // The settings must make a runtime; the one made here is only a check.
  if (!incus::IncusRuntime::make(incus, options.runtime)) return conflict<IncusFactory>();
  Credentials credentials(state_dir, std::move(options.keygen));
  return IncusFactory(std::move(incus), std::move(credentials), std::move(options.runtime));
}

std::expected<incus::IncusRuntime, ExecutionError> IncusFactory::runtime(
    const service::WorkspaceSpec& spec, const Frozen& frozen, const service::CredentialId& credential) const {
  // A document written for another renderer is refused before anything is built from it.
  if (frozen.renderer != frozen_renderer) return conflict<incus::IncusRuntime>();
  auto profile =
      incus::DevelopmentProfile::make(spec.user_keys, frozen.probe_public_key, credentials_.path(credential));
  if (!profile) return conflict<incus::IncusRuntime>();
  // Takes the Incus settings from the frozen document, not from incus_. The waits in options_ are
  // not part of that document, so they are this process's own.
  auto made = incus::IncusRuntime::with_development(frozen.incus, std::move(*profile), options_);
  if (!made) return conflict<incus::IncusRuntime>();
  return std::move(*made);
}

std::expected<service::RuntimeBinding, ExecutionError> IncusFactory::prepare(
    const service::WorkspaceSpec& spec, const service::CredentialRecord& credential) {
  const Frozen frozen{frozen_renderer, incus_, credential.public_key};
  // Uses the same path as restore, so settings that cannot make a runtime fail now, before a
  // binding exists.
  CALDERIX_TRY(made, runtime(spec, frozen, credential.id));
  CALDERIX_TRY(workspace, workspace_of(spec));
  // A request the runtime refuses keeps its own runtime error here, rather than becoming a
  // BindingConflict.
  if (auto valid = made.validate_request(workspace, spec.source); !valid) {
    return std::unexpected(ExecutionError::runtime(std::move(valid.error())));
  }
  auto config = frozen_value(frozen);
  if (!config) return conflict<service::RuntimeBinding>();
  auto fingerprint = made.request_fingerprint(workspace);
  if (!fingerprint) return conflict<service::RuntimeBinding>();
  return service::RuntimeBinding{std::string(incus_backend), 1, std::move(*config), std::move(*fingerprint),
                                 credential.id};
}

platform::Task<std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, ExecutionError>> IncusFactory::restore(
    const service::WorkspaceRecord& record, const service::CredentialRecord& credential) {
  using Restored = std::shared_ptr<runtime::WorkspaceRuntime>;
  const service::RuntimeBinding& binding = record.binding;
  if (auto valid = binding.validate(); !valid) co_return std::unexpected(ExecutionError::store(valid.error()));
  // The binding names its credential, so a record paired with a different one is refused even if
  // the rest would fit.
  if (binding.backend != incus_backend || binding.credential_id != credential.id) co_return conflict<Restored>();
  const auto frozen = decode_frozen(binding.config);
  if (!frozen || frozen->probe_public_key != credential.public_key) co_return conflict<Restored>();
  CALDERIX_CO_TRY(made, runtime(record.spec, *frozen, credential.id));
  CALDERIX_CO_TRY(workspace, workspace_of(record.spec));
  // Two cases end alike: the fingerprint could not be worked out, or it differs from the one
  // prepare stored.
  auto matches = made.matches_binding_fingerprint(workspace, binding.request_sha256);
  if (!matches || !*matches) co_return conflict<Restored>();

  // A Workspace on its way down is stopped or deleted without the probe
  // key: a lost key must not keep a machine running.
  auto restored = std::make_shared<incus::IncusRuntime>(std::move(made));
  // The binding, key record and fingerprint checks above have still been applied to such a
  // Workspace.
  if (record.desired_state != core::WorkspaceDesiredState::Running) co_return Restored(std::move(restored));

  // Copied before the first co_await, so nothing after a suspension reads the caller's record or
  // credential, which are held by reference.
  const service::CredentialId id = credential.id;
  const std::string expected_key = credential.public_key;
  if (id.is_nil()) co_return std::unexpected(ExecutionError::store(service::RepositoryError::invalid_request("id")));
  auto verifying = credentials_.verify(id);
  CALDERIX_CO_CHECK(co_await std::move(verifying));
  auto listing = credentials_.public_key(id);
  CALDERIX_CO_TRY(listed, co_await std::move(listing));
  // Verifying the credential does not tie it to this Workspace; the key read from it must also
  // equal the recorded one.
  if (listed != expected_key) {
    co_return std::unexpected(
        ExecutionError::credential_unavailable({credentials_.path(id), "not the key the store records"}));
  }
  co_return Restored(std::move(restored));
}

service::Classification classify_incus(const incus::IncusError& error) {
  using IncusKind = incus::IncusError::Kind;
  constexpr service::Classification rejected{"runtime_rejected", false};
  constexpr service::Classification unavailable{"runtime_unavailable", true};
  constexpr service::Classification ownership{"ownership_conflict", false};
  constexpr service::Classification capability{"capability_failed", false};
  switch (error.kind()) {
    case IncusKind::Api:
      // A status of 500 or more, such as 503, may pass and is retried; a 404 is a final refusal.
      return error.status() >= 500 ? unavailable : rejected;
    case IncusKind::Transport:
    case IncusKind::OperationTimeout:
    case IncusKind::NetworkNotReady:
    case IncusKind::GuestTimeout:
    case IncusKind::ProbeTimeout:
    case IncusKind::ProbeIo:
      return unavailable;
    case IncusKind::OwnershipConflict:
    case IncusKind::RequestConflict:
      return ownership;
    case IncusKind::ProbeFailed:
    case IncusKind::Bootstrap:
      return capability;
    case IncusKind::Configuration:
    case IncusKind::InvalidResponse:
    case IncusKind::SizeLimit:
    case IncusKind::OperationFailed:
    case IncusKind::NotFound:
    case IncusKind::Deleted:
    case IncusKind::MachineState:
    case IncusKind::Unsupported:
    case IncusKind::InvalidWorkspace:
      return rejected;
  }
  // Reached only by a value outside the cases above. With no default label, compilers can warn
  // when a new kind is left unhandled.
  return rejected;
}

service::Classification IncusFactory::classify(const runtime::WorkspaceRuntimeError& error) {
  // A null backend error also casts to null, so it joins the errors of other kinds and other
  // backends in the final, unlogged rejection below.
  const auto* incus_error = error.kind() == runtime::WorkspaceRuntimeError::Kind::Backend
                                ? dynamic_cast<const incus::IncusError*>(error.backend_error().get())
                                : nullptr;
  if (incus_error == nullptr) return {"runtime_rejected", false};
  // The whole chain: "Incus transport failed" alone names neither the socket
  // nor the system error.
  platform::log::warn("calderixd", "workspace runtime attempt failed",
                      {platform::log::field("error", service::failure_text(platform::chain_message(*incus_error)))});
  return classify_incus(*incus_error);
}

}  // namespace calderix::daemon

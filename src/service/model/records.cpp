/*
 * Checks a Workspace specification, its backend binding and an observation of it, changing none of
 * them. Each validator stops at the first broken rule and returns an invalid-request error
 * labelled for it; errors from the source and key helpers pass through unchanged. An observation
 * is judged against a specification and desired state that it does not validate itself.
 */
#include "service/model/records.hpp"

#include "platform/text.hpp"
#include "service/validation.hpp"

namespace calderix::service {

namespace json = platform::json;

namespace {

std::unexpected<RepositoryError> invalid(std::string_view label) {
  return std::unexpected(RepositoryError::invalid_request(label));
}

// 2^63 is the first value a signed 64-bit integer cannot hold, so callers must refuse it with >=.
constexpr std::uint64_t signed_column_limit = std::uint64_t{1} << 63;

}  // namespace

Status WorkspaceSpec::validate() const {
  if (id.is_nil() || project_id.is_nil()) {
    return invalid("id");
  }
  if (name.size() > 256 || platform::text::is_blank(name) || name.find('\0') != std::string::npos) {
    return invalid("name");
  }
  if (auto st = valid_source(source); !st) {
    return st;
  }
  if (!resources.validate()) {
    return invalid("resources");
  }
  if (resources.memory_mb >= signed_column_limit || resources.disk_gb >= signed_column_limit ||
      bootstrap_version != 1) {
    return invalid("workspace specification");
  }
  // Keys are compared with their canonical form, not rewritten: a list that canonical_keys would
  // change is refused.
  auto canonical = canonical_keys(user_keys);
  if (!canonical) {
    return std::unexpected(canonical.error());
  }
  if (*canonical != user_keys) {
    return invalid("canonical SSH keys");
  }
  return {};
}

Status RuntimeBinding::validate() const {
  if (credential_id.is_nil()) {
    return invalid("id");
  }
  if (!platform::text::is_lower_hex(request_sha256, 64)) {
    return invalid("digest");
  }
  // An empty or over-long name starts out false, and the loop can only keep or clear the flag.
  bool backend_ok = !backend.empty() && backend.size() <= 64;
  for (char c : backend) {
    backend_ok = backend_ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!backend_ok || binding_version != 1 || !config.is_object() || !json::reads_back(config)) {
    return invalid("runtime binding");
  }
  // The limit applies to the serialized text: 65536 bytes pass, 65537 do not.
  auto text = json::try_to_json(config);
  if (!text || text->size() > 65536) {
    return invalid("runtime binding");
  }
  return {};
}

Status Observation::validate(const WorkspaceSpec& spec, core::WorkspaceDesiredState desired) const {
  if (generation.value() < 1 || generation.value() > Generation::max) {
    return invalid("generation");
  }
  if (epoch.is_nil()) {
    return invalid("id");
  }
  if (observed_ms < 0) {
    return invalid("timestamp");
  }
  if (failure && !failure->validate()) {
    return invalid("failure code");
  }
  // Acts as an exclusive or: Failed without a failure is refused, and so is a failure in any other
  // phase.
  if (failure.has_value() != (phase == Phase::Failed)) {
    return invalid("observation failure");
  }
  if (phase == Phase::Ready) {
    // Replay the road to Ready on a throw-away Workspace so that the entity
    // rules decide whether this observation may say Ready.
    auto workspace = core::Workspace::create(spec.project_id, spec.name, spec.resources);
    if (!workspace) {
      return invalid("workspace");
    }
    // The specification's settings go in before the steps, so that rules depending on them see the
    // real values.
    workspace->set_containers_enabled(spec.containers_enabled);
    workspace->set_source_required(spec.source.has_value());
    if (!workspace->request_state(desired)) {
      return invalid("readiness");
    }
    using Kind = core::WorkspaceState::Kind;
    for (Kind step : {Kind::Provisioning, Kind::Booting, Kind::Configuring}) {
      if (!workspace->transition_to(step)) {
        return invalid("readiness");
      }
    }
    // Both optionals must hold a value before mark_ready dereferences them.
    if (!access) {
      return invalid("access");
    }
    if (!capabilities) {
      return invalid("capabilities");
    }
    if (!workspace->mark_ready(*access, *capabilities)) {
      return invalid("readiness");
    }
    return {};
  }
  if (access || capabilities) {
    return invalid("non-ready access");
  }
  // One direction only: a Workspace whose desired state is Deleted may still be seen as Stopping.
  if (phase == Phase::Deleted && desired != core::WorkspaceDesiredState::Deleted) {
    return invalid("deleted observation");
  }
  return {};
}

}  // namespace calderix::service

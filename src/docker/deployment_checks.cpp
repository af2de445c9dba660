/*
 * Fingerprints a deployment request and reads an inspected container's JSON against what the
 * request expects. The small readers under answer take a possibly null pointer and return false,
 * or true for absence, instead of failing, so larger checks can chain them over missing members.
 * mounts_match builds on them to compare volumes, while observation reduces the container's state
 * to Running, Stopped or Busy with an optional start identity. The functions keep no state between
 * calls.
 */
#include "docker/deployment_checks.hpp"

#include <optional>
#include <utility>

#include "platform/crypto.hpp"
#include "docker/objects.hpp"

namespace calderix::docker {

namespace json = platform::json;
using runtime::DeploymentObservation;
using runtime::DeploymentRequest;
using State = DeploymentObservation::State;
using answer::is_bool;
using answer::is_text;
using answer::present;

namespace {

// Docker's zero time: a container that was never started.
bool is_zero_time(std::string_view started) { return started.size() >= 10 && started.starts_with("0001-01-01"); }

}  // namespace

namespace answer {

// A missing member or a value of another type is simply a mismatch, never an error.
bool is_text(const json::Value* value, std::string_view expected) {
  const std::string* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr && *text == expected;
}

// The parsed number may be held as signed or unsigned, so both alternatives are tried; a
// floating-point value does not match.
bool is_integer(const json::Value* value, std::int64_t expected) {
  if (value == nullptr) return false;
  if (const auto* i = std::get_if<std::int64_t>(&value->data)) return *i == expected;
  if (const auto* u = std::get_if<std::uint64_t>(&value->data)) {
    // The sign test must come first: cast to unsigned, -1 would become 18446744073709551615 and
    // could equal a huge value.
    return expected >= 0 && *u == static_cast<std::uint64_t>(expected);
  }
  return false;
}

bool is_bool(const json::Value* value, bool expected) {
  // std::get throws on another alternative, so the type test has to precede it.
  return value != nullptr && value->is_bool() && std::get<bool>(value->data) == expected;
}

bool absent_or_empty(const json::Value* value) {
  if (value == nullptr || value->is_null()) return true;
  if (const auto* array = value->if_array()) return array->empty();
  if (const auto* object = value->if_object()) return object->empty();
  // A number, text or boolean counts as content, so a member of an unexpected shape fails the
  // caller's check.
  return false;
}

bool present(const json::Value* value) { return value != nullptr && !value->is_null(); }

bool contains_text(const json::Value* list, std::string_view entry) {
  const json::Array* items = list != nullptr ? list->if_array() : nullptr;
  if (items == nullptr) return false;
  for (const auto& item : *items) {
    if (is_text(&item, entry)) return true;
  }
  return false;
}

}  // namespace answer

// Each variable is its own [name, value] pair, which keeps the boundary: AB with C and A with BC
// give different texts. Variables are written in request order, so reordering them changes the
// digest.
std::expected<std::string, DockerError> request_digest(const DeploymentRequest& request) {
  std::string text;
  text.reserve(512);
  json::Writer w(text);
  w.begin_array();
  write_json(w, request.deployment_id);
  write_json(w, request.project_id);
  write_json(w, request.config);
  write_json(w, request.artifact);
  w.begin_array();
  for (const auto& variable : request.environment) {
    w.begin_array();
    w.string(variable.name());
    w.string(variable.value());
    w.end_array();
  }
  w.end_array();
  w.end_array();
  if (!w.ok()) return std::unexpected(DockerError::invalid_output("runtime digest"));
  return platform::crypto::sha256_hex(text);
}

bool mounts_match(const json::Value* mounts, const std::vector<core::DeploymentVolume>& volumes,
                  const DeploymentRequest& request) {
  static const json::Array none;
  const json::Array* list = &none;
  if (present(mounts)) {
    list = mounts->if_array();
    if (list == nullptr) return false;
  }
  // Equal sizes rule out extra mounts; the loop below then only has to find each requested volume.
  if (list->size() != volumes.size()) return false;
  for (const auto& volume : volumes) {
    const std::string source = volume_name(request.project_id, volume.id);
    bool found = false;
    for (const auto& mount : *list) {
      const json::Value* read_only = member(mount, "ReadOnly");
      // A missing or null ReadOnly counts as false: it matches a writable volume and fails a
      // read-only one.
      const bool read_only_matches =
          present(read_only) ? is_bool(read_only, volume.read_only) : !volume.read_only;
      if (is_text(member(mount, "Type"), "volume") && is_text(member(mount, "Source"), source) &&
          is_text(member(mount, "Target"), volume.mount_path) && read_only_matches) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::expected<DeploymentObservation, DockerError> observation(const json::Value& container) {
  const json::Value* state = member(container, "State");
  if (state == nullptr || !state->is_object()) return std::unexpected(DockerError::invalid_output("container state"));
  const json::Value* status = member(*state, "Status");
  const std::string* status_text = status != nullptr ? status->if_string() : nullptr;
  const bool stopped = status_text != nullptr && (*status_text == "created" || *status_text == "exited");
  const bool running = status_text != nullptr && *status_text == "running";
  // Any other status, such as paused, or a missing one is Busy rather than an error.
  if (!stopped && !running) return DeploymentObservation{State::Busy, std::nullopt};

  const json::Value* started = member(*state, "StartedAt");
  std::optional<std::string> text;
  if (present(started)) {
    const std::string* started_text = started->if_string();
    if (started_text == nullptr) return std::unexpected(DockerError::invalid_output("runtime start identity"));
    if (!started_text->empty() && !is_zero_time(*started_text)) text = *started_text;
  }
  // No usable start time is normal for a created container but contradictory for a running one.
  if (!text) {
    if (running) return std::unexpected(DockerError::invalid_output("running container start identity"));
    return DeploymentObservation{State::Stopped, std::nullopt};
  }
  auto incarnation = runtime::RuntimeIncarnation::create(std::move(*text));
  if (!incarnation) return std::unexpected(DockerError::invalid_output("runtime start identity"));
  // An exited container keeps the identity of its last start, so Stopped can carry one too.
  return DeploymentObservation{running ? State::Running : State::Stopped, std::move(*incarnation)};
}

}  // namespace calderix::docker

// The instance plan, its fingerprint and the checks of found instances.
#include "incus/plan.hpp"

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "platform/uuid.hpp"
#include "incus/runtime.hpp"
#include "incus/members.hpp"

namespace calderix::incus {

namespace json = platform::json;

namespace {

// Config key under which a plan carries its own digest. seal() leaves it out of the digested text,
// since a digest cannot cover itself.
constexpr std::string_view fingerprint_key = "user.calderix.request-sha256";

// Removes all members with this key, duplicates included, and does nothing when the value is no
// object.
void erase(json::Value& v, std::string_view key) {
  auto* object = std::get_if<json::Object>(&v.data);
  if (!object) return;
  std::erase_if(*object, [&](const json::Member& m) { return m.key == key; });
}

// Erasing first keeps the key single even if it was there before. The member lands at the end, so
// a caller that needs key order has to sort afterwards, as seal() does.
void put(json::Value& v, std::string key, json::Value value) {
  auto* object = std::get_if<json::Object>(&v.data);
  if (!object) return;
  erase(v, key);
  object->push_back({std::move(key), std::move(value)});
}

// A repeated key is refused, because emplace reports false for it, rather than letting one of the
// two values win. The map is built aside, so out is unchanged on failure.
json::Status read_string_map(const json::Value& v, std::map<std::string, std::string>& out) {
  const auto* object = v.if_object();
  if (!object) return std::unexpected(json::data_error("expected an object of strings"));
  std::map<std::string, std::string> result;
  for (const auto& m : *object) {
    const auto* text = m.value.if_string();
    if (!text || !result.emplace(m.key, *text).second) {
      return std::unexpected(json::data_error("expected an object of strings"));
    }
  }
  out = std::move(result);
  return {};
}

// Works like read_string_map one level up: a device name given twice, or a device with a
// non-string value, fails the whole read and leaves out as it was.
json::Status read_devices(const json::Value& v, std::map<std::string, std::map<std::string, std::string>>& out) {
  const auto* object = v.if_object();
  if (!object) return std::unexpected(json::data_error("expected an object of devices"));
  std::map<std::string, std::map<std::string, std::string>> result;
  for (const auto& m : *object) {
    std::map<std::string, std::string> device;
    CALDERIX_CHECK(read_string_map(m.value, device));
    if (!result.emplace(m.key, std::move(device)).second) {
      return std::unexpected(json::data_error("device given twice"));
    }
  }
  out = std::move(result);
  return {};
}

// 64 hex digits is the length of a SHA-256 in hex. Such a text is sent as an image fingerprint by
// plan(), and anything else as an alias name.
bool is_image_fingerprint(std::string_view alias) {
  return alias.size() == 64 && std::all_of(alias.begin(), alias.end(), platform::text::is_hex_digit);
}

// Puts the members of every object in ascending byte order of their keys,
// the order in which a plan is always written.
void sort_members(json::Value& v) {
  if (auto* object = std::get_if<json::Object>(&v.data)) {
    // A stable sort, so members with equal keys would keep their relative order and the result
    // stays deterministic.
    std::stable_sort(object->begin(), object->end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    for (auto& m : *object) sort_members(m.value);
  } else if (auto* array = std::get_if<json::Array>(&v.data)) {
    // Array items keep their positions, since order has meaning there; just the objects inside
    // them are sorted.
    for (auto& item : *array) sort_members(item);
  }
}

// Sets the plan's fingerprint, the digest of the plan without it, and puts
// the plan in its written order.
IncusResult<void> seal(json::Value& plan) {
  // The order of steps matters: drop an old fingerprint, digest the rest, store the digest, then
  // sort. Because the old value goes first, a plan that was already sealed can be edited and
  // sealed again, which compatibility_plan() relies on.
  json::Value* config = member(plan, "config");
  if (!config || !config->is_object()) return std::unexpected(IncusError::invalid_response());
  erase(*config, fingerprint_key);
  CALDERIX_TRY(digest, plan_digest(plan));
  put(*config, std::string(fingerprint_key), std::move(digest));
  // Needed after put(), which appends the fingerprint at the end. The digest itself is unaffected,
  // as plan_digest() works on key-sorted text.
  sort_members(plan);
  return {};
}

}  // namespace

std::string instance_name(const core::WorkspaceId& id) { return "calderix-" + id.to_string(); }

std::string instance_path(const core::WorkspaceId& id) { return "/1.0/instances/" + instance_name(id); }

// config and devices go through the local readers so that duplicate keys are refused. The fields
// are collected in a local Instance, and out is assigned once all of them have been read.
json::Status read(const json::Value& v, Instance& out) {
  Instance in;
  CALDERIX_CHECK(json::read_object(
      v, "instance", json::Unknown::Skip,
      {json::required("name", in.name), json::required("type", in.type),
       json::Field{"config", true, [&](const json::Value& c) { return read_string_map(c, in.config); }},
       json::Field{"devices", true, [&](const json::Value& d) { return read_devices(d, in.devices); }},
       json::optional("profiles", in.profiles), json::required("ephemeral", in.ephemeral),
       json::required("status_code", in.status_code)}));
  out = std::move(in);
  return {};
}

// Two plans with the same members in a different order give the same digest. A plan that cannot be
// written as JSON yields InvalidResponse.
IncusResult<std::string> plan_digest(const json::Value& plan) {
  auto text = sorted_json(plan);
  if (!text) return std::unexpected(IncusError::invalid_response());
  return platform::crypto::sha256_hex(*text);
}

IncusResult<void> verify_owner(const Instance& instance, const core::WorkspaceId& id) {
  const auto workspace = instance.config.find("user.calderix.workspace-id");
  const auto project = instance.config.find("user.calderix.project-id");
  // Absent profiles and an empty list both pass, but one attached profile fails, as plan() asks
  // for none. The project id has to parse as a UUID but is not compared, since the caller supplies
  // just the workspace id.
  const bool owned = instance.name == instance_name(id) && instance.type == "virtual-machine" &&
                     !instance.ephemeral && (!instance.profiles || instance.profiles->empty()) &&
                     workspace != instance.config.end() && workspace->second == id.to_string() &&
                     project != instance.config.end() && platform::Uuid::parse(project->second).has_value();
  if (!owned) return std::unexpected(IncusError::ownership_conflict(id));
  return {};
}

IncusResult<void> verify_plan(const Instance& instance, const core::WorkspaceId& id, const json::Value& plan) {
  // Ownership comes first so that another workspace's instance is reported as OwnershipConflict,
  // which verify_existing_plan() passes on without trying another plan.
  CALDERIX_CHECK(verify_owner(instance, id));
  const json::Value* config = member(plan, "config");
  const json::Object* planned = config ? config->if_object() : nullptr;
  if (!planned) return std::unexpected(IncusError::invalid_response());
  // The planned config includes the fingerprint, so this loop also catches differences in parts
  // that Instance does not hold, such as the image source: they change the digest and end as
  // RequestConflict.
  for (const auto& m : *planned) {
    const auto* text = m.value.if_string();
    const auto found = instance.config.find(m.key);
    if (!text || found == instance.config.end() || found->second != *text) {
      return std::unexpected(IncusError::request_conflict(id));
    }
  }
  const json::Value* devices = member(plan, "devices");
  std::map<std::string, std::map<std::string, std::string>> planned_devices;
  // Reading the planned devices into the same map type as the instance's makes the comparison
  // below independent of member order.
  if (!devices || !read_devices(*devices, planned_devices)) return std::unexpected(IncusError::invalid_response());
  if (planned_devices != instance.devices) return std::unexpected(IncusError::request_conflict(id));
  return {};
}

// With a development environment the document is made for this workspace; otherwise the configured
// text is used as it is. Either way it becomes part of the plan and so of the fingerprint.
IncusResult<std::string> IncusRuntime::development_cloud_init(const core::Workspace& workspace) const {
  if (development_) return development_->cloud_init(workspace);
  return client_.config().cloud_init;
}

// Refuses unusable requests first, then builds the document and seals it. Anything written into
// the document changes the digest, so altering a value here makes existing instances fail
// verify_plan() unless a form from compatibility_plan() still matches them.
IncusResult<json::Value> IncusRuntime::plan(const core::Workspace& workspace) const {
  if (auto valid = workspace.resources().validate(); !valid) {
    return std::unexpected(IncusError::invalid_workspace(std::move(valid.error())));
  }
  if (platform::text::is_blank(workspace.name())) {
    return std::unexpected(IncusError::invalid_workspace(core::CalderixError::invalid_workspace_name(workspace.name())));
  }
  using StateKind = core::WorkspaceState::Kind;
  const auto state = workspace.state().kind();
  // Either a wish for deletion or a deletion under way or done is enough to refuse, so no plan can
  // bring such a workspace back.
  if (workspace.desired_state() == core::WorkspaceDesiredState::Deleted || state == StateKind::Deleting ||
      state == StateKind::Deleted) {
    return std::unexpected(IncusError::deleted(workspace.id()));
  }
  if (workspace.image()) return std::unexpected(IncusError::unsupported("custom image selection"));

  const IncusConfig& config = client_.config();
  const auto& resources = workspace.resources();
  std::string cpus;
  if (config.host_cpu_pool) {
    const auto& pool = *config.host_cpu_pool;
    // Also guards the indexing below, which reads pool[0] to pool[cpu_cores - 1].
    if (pool.size() < resources.cpu_cores) {
      return std::unexpected(IncusError::configuration("host CPU pool has fewer CPUs than the Workspace request"));
    }
    // Takes the first CPUs of the pool in their configured order: 3 cores from a pool of 4, 5, 6,
    // 7 give "4,5,6". Without a pool the same request gives the plain count "3". cpu_count()
    // reverses both forms.
    for (std::size_t i = 0; i < resources.cpu_cores; ++i) {
      if (i > 0) cpus += ',';
      cpus += std::to_string(pool[i]);
    }
  } else {
    cpus = std::to_string(resources.cpu_cores);
  }

  CALDERIX_TRY(cloud_init, development_cloud_init(workspace));

  json::Object source{
      {"type", "image"},
      {"mode", "pull"},
      {"server", config.image_server},
      {"protocol", "simplestreams"},
  };
  // The fingerprint is put in lower case so that two spellings of the same image give one digest.
  // An alias is kept as written.
  if (is_image_fingerprint(config.image_alias)) {
    source.push_back({"fingerprint", platform::text::to_lower_ascii(config.image_alias)});
  } else {
    source.push_back({"alias", config.image_alias});
  }

  // Name, type, ephemeral, profiles and the two id keys are what verify_owner() tests on a found
  // instance, so both places must agree.
  json::Value plan = json::Object{
      {"name", instance_name(workspace.id())},
      {"type", "virtual-machine"},
      {"ephemeral", false},
      {"profiles", json::Array{}},
      {"source", std::move(source)},
      {"config",
       json::Object{
           {"limits.cpu", std::move(cpus)},
           {"limits.memory", std::to_string(resources.memory_mb) + "MiB"},
           {"security.secureboot", "false"},
           {"cloud-init.user-data", std::move(cloud_init)},
           {"user.calderix.workspace-id", workspace.id().to_string()},
           {"user.calderix.project-id", workspace.project_id().to_string()},
       }},
      {"devices",
       json::Object{
           {"root",
            json::Object{{"type", "disk"},
                         {"pool", config.storage_pool},
                         {"path", "/"},
                         {"size", std::to_string(resources.disk_gb) + "GiB"}}},
           {"cloud-init", json::Object{{"type", "disk"}, {"source", "cloud-init:config"}}},
           {"eth0", json::Object{{"type", "nic"}, {"network", config.network}, {"name", "eth0"}}},
       }},
  };
  // Must be the last change to the plan: a later edit would not be covered by the stored digest.
  CALDERIX_CHECK(seal(plan));
  return plan;
}

// Builds the whole plan and reads back the digest seal() stored, so it fails for the same requests
// that plan() refuses.
IncusResult<std::string> IncusRuntime::request_fingerprint(const core::Workspace& workspace) const {
  CALDERIX_TRY(built, plan(workspace));
  const json::Value* config = member(built, "config");
  const json::Value* fingerprint = config ? member(*config, fingerprint_key) : nullptr;
  const std::string* text = fingerprint ? fingerprint->if_string() : nullptr;
  if (!text) return std::unexpected(IncusError::invalid_response());
  return *text;
}

// The current plan without the secure boot key and, when keep is false, without the cloud-init
// device as well. Sealing again gives this form its own fingerprint, which differs from that of
// plan().
IncusResult<json::Value> IncusRuntime::compatibility_plan(const core::Workspace& workspace, bool keep) const {
  CALDERIX_TRY(built, plan(workspace));
  json::Value& document = built;
  if (!keep) {
    json::Value* devices = member(document, "devices");
    if (!devices || !devices->is_object()) return std::unexpected(IncusError::invalid_response());
    erase(*devices, "cloud-init");
  }
  json::Value* config = member(document, "config");
  if (!config || !config->is_object()) return std::unexpected(IncusError::invalid_response());
  erase(*config, "security.secureboot");
  CALDERIX_CHECK(seal(document));
  // document is a reference to built, so without the move the return would copy the whole tree.
  return std::move(document);
}

// Accepts up to three digests: the current plan's, then the compatibility form with the cloud-init
// device, then the one without it. A failure to build any form tried is returned as an error, not
// as false.
IncusResult<bool> IncusRuntime::matches_binding_fingerprint(const core::Workspace& workspace,
                                                            std::string_view stored) const {
  CALDERIX_TRY(current, request_fingerprint(workspace));
  if (current == stored) return true;
  for (const bool keep : {true, false}) {
    CALDERIX_TRY(older, compatibility_plan(workspace, keep));
    const json::Value* config = member(older, "config");
    const json::Value* fingerprint = config ? member(*config, fingerprint_key) : nullptr;
    const std::string* text = fingerprint ? fingerprint->if_string() : nullptr;
    if (text && *text == stored) return true;
  }
  return false;
}

IncusResult<void> IncusRuntime::verify_existing_plan(const Instance& instance, const core::Workspace& workspace,
                                                     const json::Value& plan) const {
  auto current = verify_plan(instance, workspace.id(), plan);
  // Just a RequestConflict earns a second comparison. Success, a foreign instance or a malformed
  // plan is returned at once.
  if (current || current.error().kind() != IncusError::Kind::RequestConflict) return current;
  // verify_plan() wants the devices exactly equal, so the instance itself decides the form: if it
  // has a cloud-init device the compatibility plan keeps it, otherwise that plan drops it too.
  const bool keep = instance.devices.contains("cloud-init");
  CALDERIX_TRY(older, compatibility_plan(workspace, keep));
  return verify_plan(instance, workspace.id(), older);
}

}  // namespace calderix::incus

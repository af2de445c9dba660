// The Workspace runtime operations on Incus.
#include "incus/runtime.hpp"

#include <algorithm>
#include <vector>

#include "platform/stop.hpp"
#include "incus/development.hpp"
#include "incus/within.hpp"
#include "incus/members.hpp"
#include "platform/try.hpp"

namespace calderix::incus {

namespace json = platform::json;
using runtime::MachineState;
using runtime::RuntimeOperation;
using runtime::WorkspaceResult;
using runtime::WorkspaceRuntimeError;

// The Workspaces whose deletion this runtime has begun, read and changed
// only while `lock` is held.
struct IncusRuntime::Deletion {
  // One lock serves all Workspaces, not one each. Provision, start, stop, delete and resize hold
  // it from their first lookup to their end, so within this runtime none of them sees another's
  // half-done work.
  platform::AsyncMutex lock;
  // Entries are added and not taken out again, and they live in memory only: a newly constructed
  // runtime starts with an empty list.
  std::vector<core::WorkspaceId> ids;

  bool contains(const core::WorkspaceId& id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
  void add(const core::WorkspaceId& id) {
    if (!contains(id)) ids.push_back(id);
  }
};

namespace {

WorkspaceResult<void> lift(IncusResult<void> result, RuntimeOperation operation) {
  if (!result) return std::unexpected(runtime_error(std::move(result.error()), operation));
  return {};
}

// The path of a resource URL read against a local plain-HTTP base, without
// query or fragment; none when it cannot be read so.
std::optional<std::string> resource_path(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Cleans the text the way URL parsers do: tabs and line breaks vanish and a backslash counts as
  // a slash, so "\1.0\instances\a" is read as "/1.0/instances/a".
  std::string url;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    url += c == '\\' ? '/' : c;
  }
  std::string_view rest = url;
  // A colon starts a scheme only when it comes before the first slash, question mark or hash. In
  // "/1.0/instances/a:b" the slash comes first, so the colon stays part of the path.
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    const std::string_view scheme = rest.substr(0, colon);
    // Text before the colon that cannot be a scheme is kept as path: "1.0:x" begins with a digit
    // and ends up as "/1.0:x".
    const bool valid_scheme =
        !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (valid_scheme) {
      // Another scheme names something that is not an instance of ours.
      if (scheme != "http" && scheme != "https") return std::string();
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    const auto at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // An empty or malformed host makes the whole text unreadable. That is not the same as the
    // empty string returned for a foreign scheme: the caller treats the first as a bad response
    // and the second as a path that matches nothing.
    if (host_port.empty() || host_port.find_first_of(" <>^|%") != std::string_view::npos) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const auto query = rest.find_first_of("?#");
  std::string path(rest.substr(0, query));
  // A relative or empty path is read from the root, so "1.0/instances/a" gains its slash and a
  // bare host becomes "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// Whether an unfinished Incus operation makes the instance busy.
IncusResult<bool> concerns(const json::Value& operation, const std::string& name) {
  // Token operations stay open without working on an instance, so they never count as busy. They
  // are sorted out before the status code is read.
  const json::Value* kind = member(operation, "class");
  if (kind && kind->if_string() && *kind->if_string() == "token") return false;
  const json::Value* status = member(operation, "status_code");
  std::uint64_t code = 0;
  if (!status || !json::read(*status, code)) return std::unexpected(IncusError::invalid_response());
  // Incus uses codes below 200 for states still in progress and 200 and above for results, good or
  // bad, so a finished operation is ignored.
  if (code >= 200) return false;
  const json::Value* resources = member(operation, "resources");
  const json::Object* groups = resources ? resources->if_object() : nullptr;
  // An operation that names nothing may concern anything.
  if (!groups || groups->empty()) return true;
  // The same instance can be named by either URL form. The whole path must be equal, so an
  // instance "ws1" is not confused with "ws10".
  const std::string instances = "/1.0/instances/" + name;
  const std::string machines = "/1.0/virtual-machines/" + name;
  bool busy = false;
  for (const auto& group : *groups) {
    const json::Array* list = group.value.if_array();
    if (!list) return std::unexpected(IncusError::invalid_response());
    for (const auto& entry : *list) {
      const std::string* text = entry.if_string();
      if (!text) return std::unexpected(IncusError::invalid_response());
      auto path = resource_path(*text);
      if (!path) return std::unexpected(IncusError::invalid_response());
      // Does not return at the first match, so the remaining entries are still checked and a
      // malformed one fails the call instead of being passed over.
      busy = busy || *path == instances || *path == machines;
    }
  }
  return busy;
}

// Serves both start and stop. Without force, a stop asks the guest to shut down and gives it up to
// 120 seconds.
json::Value power_body(std::string_view action) {
  return json::Object{{"action", std::string(action)}, {"force", false}, {"stateful", false}, {"timeout", 120}};
}

std::optional<core::GitSource> git_of(const std::optional<core::ProjectSource>& source) {
  if (!source) return std::nullopt;
  return source->git;
}

// Presence must agree in both directions: a missing source is refused when one is required, and so
// is a source given to a Workspace that needs none. The plan is then built only to see whether it
// is accepted, and its value is dropped.
IncusResult<void> source_matches(const core::Workspace& workspace, const std::optional<core::ProjectSource>& source) {
  if (source.has_value() != workspace.source_required()) {
    return std::unexpected(IncusError::configuration("captured source does not match workspace requirements"));
  }
  CALDERIX_CHECK(source_plan(git_of(source)));
  return {};
}

}  // namespace

runtime::WorkspaceRuntimeError runtime_error(IncusError error, RuntimeOperation operation) {
  return WorkspaceRuntimeError::backend(std::make_shared<IncusError>(std::move(error)), operation);
}

json::Status read(const json::Value& v, PowerState::Address& out) {
  return json::read_object(v, "address", json::Unknown::Skip,
                           {json::required("family", out.family), json::required("address", out.address),
                            json::required("scope", out.scope)});
}

// An interface may lack addresses, but its hardware address is required. Members not named here
// are skipped, so additions by the server do no harm.
json::Status read(const json::Value& v, PowerState::Interface& out) {
  return json::read_object(v, "interface", json::Unknown::Skip,
                           {json::required("hwaddr", out.hwaddr), json::optional("addresses", out.addresses)});
}

// Fills a local value and moves it out only at the end, so a failed read leaves the caller's
// object untouched.
json::Status read(const json::Value& v, PowerState& out) {
  PowerState in;
  auto read_network = [&](const json::Value& n) -> json::Status {
    // A null network is read like an absent one, while any other value that is not an object is an
    // error.
    if (n.is_null()) return {};
    const auto* object = n.if_object();
    if (!object) return std::unexpected(json::data_error("expected an object of interfaces"));
    std::map<std::string, PowerState::Interface> interfaces;
    for (const auto& m : *object) {
      PowerState::Interface interface;
      CALDERIX_CHECK(read(m.value, interface));
      // If a name came twice, the later entry would replace the earlier one.
      interfaces[m.key] = std::move(interface);
    }
    in.network = std::move(interfaces);
    return {};
  };
  CALDERIX_CHECK(json::read_object(
      v, "instance state", json::Unknown::Skip,
      {json::required("status_code", in.status_code), json::Field{"network", false, read_network}}));
  out = std::move(in);
  return {};
}

// Each runtime built here gets its own deletion record and lock. Two runtimes made separately for
// the same server do not exclude each other.
IncusRuntime::IncusRuntime(IncusClient client, RuntimeOptions options)
    : client_(std::move(client)), options_(options), deletion_(std::make_shared<Deletion>()) {}

IncusResult<IncusRuntime> IncusRuntime::make(IncusConfig config, RuntimeOptions options) {
  CALDERIX_TRY(client, IncusClient::make(std::move(config), options.client));
  return IncusRuntime(std::move(client), options);
}

IncusResult<IncusRuntime> IncusRuntime::with_development(IncusConfig config, DevelopmentProfile profile,
                                                         RuntimeOptions options) {
  // The profile renders its own cloud-init document, so a custom one would compete with it. The
  // test compares with the default text and must come before the configuration is moved into make.
  if (config.cloud_init != default_cloud_init) {
    return std::unexpected(
        IncusError::configuration("managed development profile cannot be combined with custom cloud-init"));
  }
  CALDERIX_TRY(made, make(std::move(config), options));
  // Setting the profile is what unlocks configure, readiness and access; a runtime from plain make
  // refuses all three.
  made.development_ = std::move(profile);
  return made;
}

// --- Instance steps ---

platform::Task<IncusResult<std::optional<Instance>>> IncusRuntime::lookup(core::WorkspaceId id) const {
  auto call = client_.request(Method::Get, path(id), std::nullopt);
  auto answer = co_await std::move(call);
  if (!answer) {
    // Only a 404 means there is no instance. Every other failure stays an error, so an unreachable
    // server is not mistaken for an absent Workspace, which provisioning would try to create.
    if (answer.error().is_api(404)) co_return std::optional<Instance>();
    co_return std::unexpected(std::move(answer.error()));
  }
  Instance instance;
  // The answer must be a direct one of type "sync". Nothing here checks whose instance it is;
  // callers do that through owned, verify_owner or verify_existing_plan.
  if (answer->type != "sync" || !read(answer->metadata, instance)) {
    co_return std::unexpected(IncusError::invalid_response());
  }
  co_return std::optional<Instance>(std::move(instance));
}

// The strict form of lookup: absence is an error, and an instance that fails the ownership check
// is not handed out.
platform::Task<IncusResult<Instance>> IncusRuntime::owned(core::WorkspaceId id) const {
  auto call = lookup(id);
  CALDERIX_CO_TRY(found, co_await std::move(call));
  if (!found) co_return std::unexpected(IncusError::not_found(id));
  CALDERIX_CO_CHECK(verify_owner(*found, id));
  co_return std::move(*found);
}

platform::Task<IncusResult<PowerState>> IncusRuntime::power_state(core::WorkspaceId id) const {
  auto call = client_.request(Method::Get, path(id) + "/state", std::nullopt);
  CALDERIX_CO_TRY(answer, co_await std::move(call));
  PowerState state;
  if (answer.type != "sync" || !read(answer.metadata, state)) {
    co_return std::unexpected(IncusError::invalid_response());
  }
  co_return state;
}

platform::Task<IncusResult<void>> IncusRuntime::set_power(core::WorkspaceId id, std::string_view action,
                                                      std::uint16_t expected) const {
  auto change = client_.mutate(Method::Put, path(id) + "/state", power_body(action));
  CALDERIX_CO_CHECK(co_await std::move(change));
  // The finished change is not taken as proof. The state is read again and must equal the expected
  // code, so a machine that starts and stops again at once is reported with the code it really
  // has.
  auto read_state = power_state(id);
  CALDERIX_CO_TRY(state, co_await std::move(read_state));
  if (state.status_code != expected) co_return std::unexpected(IncusError::machine_state(id, state.status_code));
  co_return IncusResult<void>{};
}

// Expects the caller to hold the lock and to have checked ownership of the instance it passes. A
// stopped machine counts as done, a running one is stopped, and any other state is refused rather
// than forced.
platform::Task<IncusResult<void>> IncusRuntime::stop_owned(Instance instance, core::WorkspaceId id) const {
  if (instance.status_code == status_stopped) co_return IncusResult<void>{};
  if (instance.status_code != status_running) {
    co_return std::unexpected(IncusError::machine_state(id, instance.status_code));
  }
  auto call = set_power(id, "stop", status_stopped);
  auto result = co_await std::move(call);
  co_return result;
}

platform::Task<IncusResult<void>> IncusRuntime::start_for_configuration(core::WorkspaceId id) const {
  // Waits for a running machine without a limit of its own; ensure_running_for_configuration
  // supplies it. The lock is not held while polling, so other operations can go on in between.
  for (;;) {
    auto look = owned(id);
    CALDERIX_CO_TRY(instance, co_await std::move(look));
    const std::uint16_t code = instance.status_code;
    if (code == status_running) co_return IncusResult<void>{};
    if (code == status_stopped) break;
    // These two codes are worth waiting for, so the loop sleeps and looks again. Any other code
    // ends the wait with an error.
    if (code != 100 && code != 101) co_return std::unexpected(IncusError::machine_state(id, code));
    auto pause = platform::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.running_poll));
    co_await std::move(pause);
  }
  // The machine was seen stopped without the lock, so this may be out of date. start_instance
  // takes the lock, checks for deletion and looks again before it acts.
  auto starting = start_instance(id);
  auto result = co_await std::move(starting);
  co_return result;
}

platform::Task<IncusResult<void>> IncusRuntime::ensure_running_for_configuration(core::WorkspaceId id) const {
  auto work = start_for_configuration(id);
  // One time limit covers everything together: the polling, the wait for the lock and the start
  // itself.
  auto bounded = within(std::move(work), options_.running_limit, IncusError::guest_timeout(id));
  auto result = co_await std::move(bounded);
  co_return result;
}

// Hands the lock to the caller, who keeps it for as long as the guard lives. Unlike
// lock_for_guest, it does not ask whether a Workspace is being deleted.
platform::Task<platform::AsyncMutex::Guard> IncusRuntime::lock() const {
  auto locking = deletion_->lock.lock();
  platform::AsyncMutex::Guard guard = co_await std::move(locking);
  co_return guard;
}

platform::Task<IncusResult<platform::AsyncMutex::Guard>> IncusRuntime::lock_for_guest(core::WorkspaceId id) const {
  auto locking = deletion_->lock.lock();
  platform::AsyncMutex::Guard guard = co_await std::move(locking);
  // Must be tested after the lock is obtained, because a deletion may have been recorded while
  // this call was waiting. On refusal the guard goes out of scope and frees the lock.
  if (deletion_->contains(id)) co_return std::unexpected(IncusError::deleted(id));
  co_return std::move(guard);
}

// --- Operations ---

platform::Task<IncusResult<MachineState>> IncusRuntime::inspect_instance(core::Workspace workspace) const {
  // Operations are read before the instance, so one still being created is reported as
  // Transitioning and not as Absent. With recursion=1 the list holds full objects in place of
  // URLs. Nothing is changed here and no lock is taken.
  auto listing = client_.request(Method::Get, "/1.0/operations?recursion=1", std::nullopt);
  CALDERIX_CO_TRY(operations, co_await std::move(listing));
  const json::Object* groups = operations.metadata.if_object();
  if (operations.type != "sync" || !groups) co_return std::unexpected(IncusError::invalid_response());
  const std::string name = instance_name(workspace.id());
  // The metadata maps a group name to a list of operations. The names are not used; each
  // operation's own status code decides.
  for (const auto& group : *groups) {
    const json::Array* list = group.value.if_array();
    if (!list) co_return std::unexpected(IncusError::invalid_response());
    for (const auto& operation : *list) {
      CALDERIX_CO_TRY(busy, concerns(operation, name));
      if (busy) co_return MachineState::Transitioning;
    }
  }

  auto look = lookup(workspace.id());
  CALDERIX_CO_TRY(found, co_await std::move(look));
  if (!found) co_return MachineState::Absent;
  CALDERIX_CO_TRY(planned, plan(workspace));
  // The state is reported only for an instance that matches this Workspace's plan, so a different
  // one under the same name gives an error and not a state.
  CALDERIX_CO_CHECK(verify_existing_plan(*found, workspace, planned));
  switch (const std::uint16_t code = found->status_code) {
    case status_stopped:
      co_return MachineState::Stopped;
    case status_running:
      co_return MachineState::Running;
    // Codes that pass by themselves are reported as Transitioning. A code not listed in this
    // switch is an error that carries the code.
    case 101:
    case 106:
    case 107:
    case 109:
    case 111:
      co_return MachineState::Transitioning;
    default:
      co_return std::unexpected(IncusError::machine_state(workspace.id(), code));
  }
}

platform::Task<IncusResult<void>> IncusRuntime::provision_instance(core::Workspace workspace) const {
  const core::WorkspaceId id = workspace.id();
  // The lock is held to the end, so a deletion through this runtime cannot slip in between the
  // check of the list and the creation.
  auto locking = deletion_->lock.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  if (deletion_->contains(id)) co_return std::unexpected(IncusError::deleted(id));
  CALDERIX_CO_TRY(planned, plan(workspace));

  auto look = lookup(id);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  // Repeating the call is harmless: an existing instance with the same plan is a success, and one
  // with another plan is an error. Nothing is altered in either case.
  if (found) co_return verify_existing_plan(*found, workspace, planned);

  auto create = client_.mutate(Method::Post, "/1.0/instances", planned);
  auto created = co_await std::move(create);
  // 409: the name exists already, typically made meanwhile by an earlier
  // attempt; what it is decides below.
  if (!created && !created.error().is_api(409)) co_return std::unexpected(std::move(created.error()));
  // Reads the instance back after a success and after a 409 alike, so both end with the same
  // ownership and plan checks.
  auto again = owned(id);
  CALDERIX_CO_TRY(instance, co_await std::move(again));
  co_return verify_existing_plan(instance, workspace, planned);
}

platform::Task<IncusResult<void>> IncusRuntime::start_instance(core::WorkspaceId id) const {
  auto locking = deletion_->lock.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  if (deletion_->contains(id)) co_return std::unexpected(IncusError::deleted(id));
  auto look = owned(id);
  CALDERIX_CO_TRY(instance, co_await std::move(look));
  // Starting a running machine succeeds without a request. Only a stopped one is started; a state
  // in between is an error here, and start_for_configuration is the one that waits.
  if (instance.status_code == status_running) co_return IncusResult<void>{};
  if (instance.status_code != status_stopped) {
    co_return std::unexpected(IncusError::machine_state(id, instance.status_code));
  }
  auto call = set_power(id, "start", status_running);
  auto result = co_await std::move(call);
  co_return result;
}

platform::Task<IncusResult<void>> IncusRuntime::configure_instance(core::Workspace workspace,
                                                               std::optional<core::ProjectSource> source) const {
  // Source errors are found before the first request to the server.
  CALDERIX_CO_CHECK(source_matches(workspace, source));
  CALDERIX_CO_TRY(guest_source, source_plan(git_of(source)));

  const core::WorkspaceId id = workspace.id();
  auto look = owned(id);
  CALDERIX_CO_TRY(instance, co_await std::move(look));
  CALDERIX_CO_TRY(planned, plan(workspace));
  CALDERIX_CO_CHECK(verify_existing_plan(instance, workspace, planned));

  // The guest plan carries the digest recorded on the instance, which ties the guest's records to
  // the request the instance was made from. Without that entry the plan cannot be built.
  const auto recorded = instance.config.find("user.calderix.request-sha256");
  if (recorded == instance.config.end()) co_return std::unexpected(IncusError::invalid_response());
  // These four members are the ones GuestPlan reads back when the guest is probed. The path ends
  // in the project id, not the Workspace id.
  json::Value guest_plan = json::Object{
      {"base", base(workspace)},
      {"path", "/home/calderix/workspace/" + workspace.project_id().to_string()},
      {"request", recorded->second},
      {"source", std::move(guest_source)},
  };
  auto work = configure_development(*this, workspace, std::move(guest_plan));
  // The limit applies to the work in the guest only; the lookups and checks above run outside it.
  auto bounded = within(std::move(work), options_.configure_limit, IncusError::guest_timeout(id));
  auto result = co_await std::move(bounded);
  co_return result;
}

platform::Task<IncusResult<void>> IncusRuntime::stop_instance(core::WorkspaceId id) const {
  auto locking = deletion_->lock.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  auto look = lookup(id);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  // An absent instance counts as stopped. The list of deletions is not consulted, so a Workspace
  // whose deletion failed halfway can still be stopped.
  if (!found) co_return IncusResult<void>{};
  CALDERIX_CO_CHECK(verify_owner(*found, id));
  auto call = stop_owned(std::move(*found), id);
  auto result = co_await std::move(call);
  co_return result;
}

platform::Task<IncusResult<void>> IncusRuntime::delete_instance(core::WorkspaceId id) const {
  auto locking = deletion_->lock.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  auto look = lookup(id);
  CALDERIX_CO_TRY(found, co_await std::move(look));
  if (!found) {
    // Even with nothing to remove the id is recorded, so a provision request that was waiting for
    // the lock is refused instead of creating the Workspace afterwards.
    deletion_->add(id);
    co_return IncusResult<void>{};
  }
  // Ownership comes before recording, so a foreign instance under this name neither gets stopped
  // nor puts the id on the list.
  CALDERIX_CO_CHECK(verify_owner(*found, id));
  // From here on this runtime refuses to make or start the Workspace again,
  // whether or not the rest succeeds.
  deletion_->add(id);
  // Incus does not delete a running instance, so it is stopped first. If that fails the id stays
  // recorded, and calling remove again picks up from the current state.
  auto stopping = stop_owned(std::move(*found), id);
  CALDERIX_CO_CHECK(co_await std::move(stopping));
  // Stopping can take minutes, so ownership is checked again right before the step that cannot be
  // undone.
  auto again = owned(id);
  CALDERIX_CO_CHECK(co_await std::move(again));
  auto removal = client_.mutate(Method::Delete, path(id), std::nullopt);
  CALDERIX_CO_CHECK(co_await std::move(removal));
  auto last = lookup(id);
  CALDERIX_CO_TRY(gone, co_await std::move(last));
  // Success means the instance was looked for and not found. If one is there after the removal,
  // the call reports a conflict.
  if (gone) co_return std::unexpected(IncusError::request_conflict(id));
  co_return IncusResult<void>{};
}

platform::Task<IncusResult<void>> IncusRuntime::resize_instance(core::WorkspaceId id,
                                                            core::WorkspaceResources resources) const {
  // Changes nothing on the server: it succeeds when the instance already has the requested sizes
  // and refuses any other request as unsupported.
  auto locking = deletion_->lock.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  auto look = owned(id);
  CALDERIX_CO_TRY(instance, co_await std::move(look));
  // A missing key gives an empty optional, which equals no string, so an absent limit counts as a
  // difference.
  const auto value = [&](const std::map<std::string, std::string>& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::optional<std::string>() : std::optional<std::string>(found->second);
  };
  const auto root = instance.devices.find("root");
  // Compares the exact texts: 4 cores, 8192 MB and 40 GB must be stored as "4", "8192MiB" and
  // "40GiB". An equal size written otherwise, such as "8GiB", counts as a change. The test for the
  // root device must stand before its size is read.
  const bool same = value(instance.config, "limits.cpu") == std::to_string(resources.cpu_cores) &&
                    value(instance.config, "limits.memory") == std::to_string(resources.memory_mb) + "MiB" &&
                    root != instance.devices.end() &&
                    value(root->second, "size") == std::to_string(resources.disk_gb) + "GiB";
  if (!same) {
    co_return std::unexpected(IncusError::unsupported("resource changes; provision a correctly sized VM instead"));
  }
  co_return IncusResult<void>{};
}

platform::Task<WorkspaceResult<MachineState>> IncusRuntime::inspect(const core::Workspace& workspace) {
  auto call = inspect_instance(workspace);
  auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(runtime_error(std::move(result.error()), RuntimeOperation::Inspect));
  const MachineState status = *result;
  co_return status;
}

WorkspaceResult<void> IncusRuntime::validate_request(const core::Workspace& workspace,
                                                     const std::optional<core::ProjectSource>& source) {
  // Without a profile a source is not judged here, as configure will refuse the Workspace anyway.
  if (!development_) return {};
  return lift(source_matches(workspace, source), RuntimeOperation::Configure);
}

// The inner step takes the Workspace by value and so works on its own copy. The public operations
// here share this shape: run the step, then label its error with the operation.
platform::Task<WorkspaceResult<void>> IncusRuntime::provision(const core::Workspace& workspace) {
  auto call = provision_instance(workspace);
  auto result = co_await std::move(call);
  co_return lift(std::move(result), RuntimeOperation::Provision);
}

platform::Task<WorkspaceResult<void>> IncusRuntime::start(core::WorkspaceId id) {
  auto call = start_instance(id);
  auto result = co_await std::move(call);
  co_return lift(std::move(result), RuntimeOperation::Start);
}

platform::Task<WorkspaceResult<void>> IncusRuntime::configure(const core::Workspace& workspace,
                                                          const std::optional<core::ProjectSource>& source) {
  if (!development_) {
    co_return std::unexpected(WorkspaceRuntimeError::no_development_profile(workspace.id(), RuntimeOperation::Configure));
  }
  auto call = configure_instance(workspace, source);
  auto result = co_await std::move(call);
  co_return lift(std::move(result), RuntimeOperation::Configure);
}

platform::Task<WorkspaceResult<core::WorkspaceCapabilities>> IncusRuntime::readiness(core::WorkspaceId id) {
  if (!development_) {
    co_return std::unexpected(WorkspaceRuntimeError::no_development_profile(id, RuntimeOperation::Readiness));
  }
  // Nothing is remembered between calls: each one probes the guest anew, and access runs the same
  // full probe. They differ only in the part of the observation they return.
  auto call = probe_development(*this, id);
  auto observed = co_await std::move(call);
  if (!observed) co_return std::unexpected(runtime_error(std::move(observed.error()), RuntimeOperation::Readiness));
  co_return observed->capabilities;
}

platform::Task<WorkspaceResult<core::WorkspaceAccess>> IncusRuntime::access(core::WorkspaceId id) {
  if (!development_) {
    co_return std::unexpected(WorkspaceRuntimeError::no_development_profile(id, RuntimeOperation::Access));
  }
  auto call = probe_development(*this, id);
  auto observed = co_await std::move(call);
  if (!observed) co_return std::unexpected(runtime_error(std::move(observed.error()), RuntimeOperation::Access));
  co_return std::move(observed->access);
}

platform::Task<WorkspaceResult<void>> IncusRuntime::stop(core::WorkspaceId id) {
  auto call = stop_instance(id);
  auto result = co_await std::move(call);
  co_return lift(std::move(result), RuntimeOperation::Stop);
}

platform::Task<WorkspaceResult<void>> IncusRuntime::remove(core::WorkspaceId id) {
  auto call = delete_instance(id);
  auto result = co_await std::move(call);
  co_return lift(std::move(result), RuntimeOperation::Delete);
}

platform::Task<WorkspaceResult<void>> IncusRuntime::resize(core::WorkspaceId id, core::WorkspaceResources resources) {
  // Invalid sizes are refused before the server is asked, and as a core error, not as a failure of
  // the backend.
  if (auto valid = resources.validate(); !valid) {
    co_return std::unexpected(WorkspaceRuntimeError::core_error(std::move(valid.error())));
  }
  auto call = resize_instance(id, resources);
  auto result = co_await std::move(call);
  co_return lift(std::move(result), RuntimeOperation::Resize);
}

}  // namespace calderix::incus

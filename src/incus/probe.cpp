// The readiness observation: the guest's records checked against the
// instance, the capability probes, the login, and what they add up to.
#include "incus/probe.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "core/source.hpp"
#include "platform/text.hpp"
#include "incus/access.hpp"
#include "incus/development.hpp"
#include "incus/guest_scripts.hpp"
#include "incus/members.hpp"
#include "incus/profile.hpp"
#include "incus/runtime.hpp"
#include "incus/within.hpp"
#include "platform/try.hpp"

namespace calderix::incus {

namespace json = platform::json;

namespace {

constexpr std::string_view checkout_parent = "/home/calderix/workspace/";
constexpr std::string_view completion_metadata = "bootstrap completion metadata";
constexpr std::string_view identity_metadata = "bootstrap identity/request metadata";

// The error keeps a view, not a copy, so text must be static, as the literals and constants passed
// here are.
std::unexpected<IncusError> refused(std::string_view text) { return std::unexpected(IncusError::probe_failed(text)); }

// An unsigned decimal number of ASCII digits only, within T.
template <class T>
std::optional<T> decimal(std::string_view text) {
  // Signs, spaces and empty text are refused here, before any conversion.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches numbers too large for T: "70000" has digits only but does not fit 16 bits, so the
  // result is empty rather than a wrapped value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number followed by the unit, e.g. "4096MiB".
std::optional<std::uint64_t> with_unit(const std::map<std::string, std::string>& map, const std::string& key,
                                       std::string_view unit) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  std::string_view text = found->second;
  // With the unit "MiB", "4096MiB" gives 4096. "4GiB" fails here, and a bare "MiB" leaves an empty
  // text that decimal() refuses.
  if (!text.ends_with(unit)) return std::nullopt;
  text.remove_suffix(unit.size());
  return decimal<std::uint64_t>(text);
}

// An empty optional compares unequal to any string, so callers can compare the result directly and
// a missing key counts as a mismatch.
std::optional<std::string> config_value(const Instance& instance, const std::string& key) {
  const auto found = instance.config.find(key);
  if (found == instance.config.end()) return std::nullopt;
  return found->second;
}

// Git object ids in full hex are 40 digits with SHA-1 and 64 with SHA-256; abbreviated ids are
// refused.
bool object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), platform::text::is_hex_digit);
}

// The Git source the recorded source plan names, refused unless the
// daemon's own source plan of it is exactly what was recorded.
IncusResult<void> recorded_source(const json::Value& recorded) {
  // The reference is recorded as a pair of kind and value, such as ["branch", "main"]. The shape
  // is checked in full before the dereferences below.
  const json::Value* url = member(recorded, "url");
  const json::Value* reference = member(recorded, "reference");
  const json::Array* pair = reference ? reference->if_array() : nullptr;
  if (!url || !url->if_string() || !pair || pair->size() != 2 || !(*pair)[0].if_string() ||
      !(*pair)[1].if_string()) {
    return refused(identity_metadata);
  }
  const std::string& kind = *(*pair)[0].if_string();
  const std::string& value = *(*pair)[1].if_string();
  core::GitReference git_reference;
  // The default branch takes an empty value. "default" with any other value matches none of the
  // branches and is refused at the end.
  if (kind == "default" && value.empty()) {
    git_reference = core::GitReference::default_branch();
  } else if (kind == "branch") {
    git_reference = core::GitReference::branch(value);
  } else if (kind == "tag") {
    git_reference = core::GitReference::tag(value);
  } else if (kind == "commit") {
    git_reference = core::GitReference::commit(value);
  } else {
    return refused(identity_metadata);
  }
  auto source = core::GitSource::generic(*url->if_string());
  if (!source) return refused(identity_metadata);
  source->reference = std::move(git_reference);
  // The recorded source is rebuilt through source_plan() and compared whole, so a record with an
  // extra member or a value written differently is refused even if its url and reference could be
  // read.
  CALDERIX_TRY(planned, source_plan(std::optional<core::GitSource>(std::move(*source))));
  // Compared as values: member order is the writer's business.
  const auto ours = sorted_json(planned);
  // ours is tested first so that two texts that both failed to serialize cannot count as equal.
  if (!ours || ours != sorted_json(recorded)) return refused(identity_metadata);
  return {};
}

}  // namespace

// This reader and the two below fill a local value and move it out at the end, so a failed read
// leaves out untouched.
json::Status read(const json::Value& v, GuestIdentity& out) {
  GuestIdentity in;
  CALDERIX_CHECK(json::read_object_or_array(
      v, "guest identity", json::Unknown::Skip,
      {json::required("version", in.version), json::required("workspace_id", in.workspace_id),
       json::required("project_id", in.project_id), json::required("containers", in.containers),
       json::required("source_required", in.source_required)}));
  out = std::move(in);
  return {};
}

json::Status read(const json::Value& v, GuestPlan& out) {
  GuestPlan in;
  CALDERIX_CHECK(json::read_object_or_array(v, "guest plan", json::Unknown::Skip,
                                            {json::required("base", in.base), json::required("request", in.request),
                                             json::required("path", in.path), json::optional("source", in.source)}));
  out = std::move(in);
  return {};
}

json::Status read(const json::Value& v, GuestConfiguration& out) {
  GuestConfiguration in;
  CALDERIX_CHECK(
      json::read_object_or_array(v, "guest configuration", json::Unknown::Skip,
                                 {json::required("plan", in.plan), json::optional("revision", in.revision)}));
  out = std::move(in);
  return {};
}

// Whatever is wrong with the text, the caller gets the same ProbeFailed; the JSON error is
// dropped.
IncusResult<GuestConfiguration> read_configuration(std::string_view text) {
  auto parsed = json::from_json<GuestConfiguration>(text);
  if (!parsed) return refused(completion_metadata);
  return std::move(*parsed);
}

// Reverses the two ways plan() writes limits.cpu. The flag decides the meaning: "8" is eight CPUs
// without a pool, but one CPU, number 8, with a pool.
std::optional<std::uint16_t> cpu_count(std::string_view text, bool host_cpu_pool) {
  if (!host_cpu_pool) {
    // One leading plus sign is tolerated; a second one would fail in decimal().
    if (text.starts_with('+')) text.remove_prefix(1);
    return decimal<std::uint16_t>(text);
  }
  std::set<std::uint32_t> cpus;
  std::size_t entries = 0;
  for (;;) {
    const auto comma = text.find(',');
    const auto cpu = decimal<std::uint32_t>(text.substr(0, comma));
    // Empty entries fail in decimal(), so "4,,5" and "4,5," are refused, and "4,4" is refused
    // because a CPU listed twice would be counted twice.
    if (!cpu || !cpus.insert(*cpu).second) return std::nullopt;
    ++entries;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Keeps the narrowing cast below from wrapping the count.
  if (entries > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(entries);
}

// Rebuilds a Workspace from the guest's records and the instance's settings, so that observe() can
// run plan() on it and compare. The records are checked against the requested id and the instance
// first, and a mismatch ends in ProbeFailed with a text naming the part that disagreed.
IncusResult<core::Workspace> configured_workspace(const core::WorkspaceId& requested, const Instance& instance,
                                                  const GuestConfiguration& configuration, bool host_cpu_pool) {
  const GuestPlan& plan = configuration.plan;
  const GuestIdentity& identity = plan.base;
  if (identity.version != 1 || identity.workspace_id != requested) {
    return refused("bootstrap identity/request metadata (workspace identity)");
  }
  const std::string project = identity.project_id.to_string();
  if (config_value(instance, "user.calderix.project-id") != project) {
    return refused("bootstrap identity/request metadata (project association)");
  }
  if (plan.path != std::string(checkout_parent) + project) {
    return refused("bootstrap identity/request metadata (workspace path)");
  }
  // Whether a source is recorded must agree with the identity's flag, in both directions.
  const bool has_source = !plan.source.is_null();
  if (has_source != identity.source_required) {
    return refused("bootstrap identity/request metadata (source requirement)");
  }
  // Ties the guest's record to the instance: the digest the guest holds must equal the fingerprint
  // in the instance's config.
  if (config_value(instance, "user.calderix.request-sha256") != plan.request) {
    return refused("bootstrap identity/request metadata (request digest)");
  }
  if (has_source) {
    // A revision goes with a source: with one it must be a full object id, and without one it must
    // be absent.
    if (!configuration.revision || !object_id(*configuration.revision)) return refused(identity_metadata);
    CALDERIX_CHECK(recorded_source(plan.source));
  } else if (configuration.revision) {
    return refused(identity_metadata);
  }

  // The sizes are read in the units plan() writes, MiB for memory and GiB for the root disk. A
  // missing key, a missing root device or an unparsable value each leaves an empty optional,
  // refused together below.
  const auto cpu = config_value(instance, "limits.cpu");
  const auto cpus = cpu ? cpu_count(*cpu, host_cpu_pool) : std::nullopt;
  const auto memory = with_unit(instance.config, "limits.memory", "MiB");
  const auto root = instance.devices.find("root");
  const auto disk = root == instance.devices.end() ? std::nullopt : with_unit(root->second, "size", "GiB");
  if (!cpus || !memory || !disk) return refused(identity_metadata);

  // plan() refuses a blank name, so a fixed one stands in; the instance name in the plan comes
  // from the id.
  auto workspace =
      core::Workspace::create(identity.project_id, "probe", core::WorkspaceResources{*cpus, *memory, *disk});
  if (!workspace) return refused(identity_metadata);
  // The id determines the instance name and the workspace-id key, so the rebuilt plan could not
  // match the instance without it.
  workspace->set_id(requested);
  workspace->set_containers_enabled(identity.containers);
  workspace->set_source_required(identity.source_required);
  return std::move(*workspace);
}

// The order here is the order in which observe() runs them. The container probe is added for
// workspaces with containers, in step with docker_ready in observed_capabilities().
std::vector<CapabilityProbe> capability_probes(bool containers) {
  std::vector<CapabilityProbe> probes{
      {"filesystem", "persistent filesystem"},
      {"git", "Git/source revision"},
      {"development", "development tooling"},
      {"agent", "agent baseline tooling"},
      {"vscode", "VS Code host compatibility"},
  };
  if (containers) probes.push_back({"docker", "container tooling"});
  return probes;
}

// A missing revision is written as an explicit null, so the probe script gets the same three
// members in each case.
std::string probe_plan(const GuestConfiguration& configuration) {
  const json::Value revision = configuration.revision ? json::Value(*configuration.revision) : json::Value(nullptr);
  const json::Value plan = json::Object{{"path", configuration.plan.path},
                                        {"revision", revision},
                                        {"source_required", configuration.plan.base.source_required}};
  // Texts read from JSON are UTF-8, so the plan always has a compact form.
  return json::try_to_json(plan).value_or("{}");
}

// Runs as the calderix user, so the checks see what that account can do. With python3 -c the
// script finds the phase in sys.argv[1] and the plan's JSON in sys.argv[2].
std::vector<std::string> capability_command(std::string_view phase, const std::string& plan) {
  return {"/usr/sbin/runuser", "-u", "calderix", "--", "/usr/bin/python3", "-c", std::string(guest::probe_script),
          std::string(phase), plan};
}

// Unlike the capability commands, this one does not switch to the calderix user.
std::vector<std::string> account_command() {
  return {"/usr/bin/python3", "-c", std::string(guest::account_script)};
}

// Measures nothing itself: the fixed true values hold just after the probes and the login have
// passed, so observe() calls it last. source_ready and docker_ready follow the identity and are
// false for a workspace without a source or containers.
core::WorkspaceCapabilities observed_capabilities(const GuestIdentity& identity) {
  core::WorkspaceCapabilities capabilities;
  capabilities.persistent_filesystem_ready = true;
  capabilities.source_ready = identity.source_required;
  capabilities.ssh_ready = true;
  capabilities.vscode_remote_ready = true;
  capabilities.git_ready = true;
  capabilities.docker_ready = identity.containers;
  capabilities.development_tools_ready = true;
  capabilities.agent_tools_ready = true;
  return capabilities;
}

namespace {

// Goes from cheap checks to costly ones, and the first failure ends the observation. Records are
// matched with the instance before commands run in the guest, and the result is built once all
// steps have passed. runtime is held by reference across suspensions and must outlive the task.
platform::Task<IncusResult<DevelopmentObservation>> observe(const IncusRuntime& runtime, core::WorkspaceId id) {
  // Also what allows development() to be dereferenced at the login below.
  if (!runtime.development()) co_return std::unexpected(IncusError::unsupported("readiness probe"));
  auto look = runtime.owned(id);
  CALDERIX_CO_TRY(instance, co_await std::move(look));
  // Checked before the guest is used; the error carries the code that was found.
  if (instance.status_code != IncusRuntime::status_running) {
    co_return std::unexpected(IncusError::machine_state(id, instance.status_code));
  }
  const std::string files = IncusRuntime::path(id) + "/files";

  auto reading = runtime.client().file(files, "/var/lib/calderix/configuration.json");
  CALDERIX_CO_TRY(text, co_await std::move(reading));
  CALDERIX_CO_TRY(configuration, read_configuration(text));
  const bool pool = runtime.client().config().host_cpu_pool.has_value();
  CALDERIX_CO_TRY(workspace, configured_workspace(id, instance, configuration, pool));
  // The plan carries the cloud-init document and the request digest: the
  // records must reproduce the very request the instance was made from.
  CALDERIX_CO_TRY(planned, runtime.plan(workspace));
  CALDERIX_CO_CHECK(runtime.verify_existing_plan(instance, workspace, planned));

  auto reading_base = runtime.client().file(files, "/var/lib/calderix/base.json");
  CALDERIX_CO_TRY(base_text, co_await std::move(reading_base));
  const auto recorded_base = json::parse(base_text);
  // Compared as key-sorted text, so member order in the guest's file does not matter, while any
  // differing value does.
  const auto expected_base = sorted_json(base(workspace));
  if (!recorded_base || !expected_base || sorted_json(*recorded_base) != expected_base) {
    co_return std::unexpected(IncusError::probe_failed("bootstrap version/identity"));
  }

  const std::string plan = probe_plan(configuration);
  // One after the other: if the git probe exits non-zero, the error names its label and the later
  // probes do not run.
  for (const auto& probe : capability_probes(configuration.plan.base.containers)) {
    auto probing = exec_guest(runtime, capability_command(probe.phase, plan), id);
    CALDERIX_CO_TRY(exit_code, co_await std::move(probing));
    if (exit_code != 0) co_return std::unexpected(IncusError::probe_failed(probe.label));
  }

  auto finding = network_identity(runtime, id);
  CALDERIX_CO_TRY(network, co_await std::move(finding));
  // Finding the network can succeed without yielding an IPv4 address; that is reported as
  // NetworkNotReady, not as a failed probe.
  const auto address = network.ipv4();
  if (!address) co_return std::unexpected(IncusError::network_not_ready(id));

  // Fetched before the login because ssh_probe() takes the host key as an argument. The
  // fingerprint returned at the end is made from this same key.
  auto keying = ssh_host_public_key(runtime, id);
  CALDERIX_CO_TRY(host_key, co_await std::move(keying));

  auto logging_in = ssh_probe(*address, host_key, runtime.development()->probe_identity(), runtime.options().ssh);
  CALDERIX_CO_CHECK(co_await std::move(logging_in));

  auto checking = exec_guest(runtime, account_command(), id);
  CALDERIX_CO_TRY(account, co_await std::move(checking));
  if (account != 0) {
    co_return std::unexpected(IncusError::probe_failed("developer account/SSH policy or incomplete configuration"));
  }

  CALDERIX_CO_TRY(print, fingerprint(host_key));
  co_return DevelopmentObservation{observed_capabilities(configuration.plan.base),
                                   access_description(*address, std::move(print), configuration.plan.path)};
}

}  // namespace

// Puts one limit on the whole observation, so slow steps share a single budget rather than each
// having its own. The ProbeTimeout is built up front and handed to within().
platform::Task<IncusResult<DevelopmentObservation>> probe_development(const IncusRuntime& runtime, core::WorkspaceId id) {
  auto observation = observe(runtime, id);
  auto bounded = within(std::move(observation), runtime.options().readiness_limit,
                        IncusError::probe_timeout("complete readiness observation"));
  auto result = co_await std::move(bounded);
  co_return result;
}

}  // namespace calderix::incus

/*
 * Keeps a workspace's desired state and its observed state consistent and converts its parts to
 * and from JSON. request_state() changes only what is wanted; transition_to() and mark_ready()
 * change what is observed. Both ask check_transition() first and, for Ready, check_readiness(),
 * and write fields only after the checks pass. Access data and capabilities are the evidence for
 * Ready and are dropped on a move to another state.
 */
#include "core/workspace.hpp"

#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::core {

using Kind = WorkspaceState::Kind;

// Reports the first zero field only, in the order CPU, memory, disk. There is no upper limit here.
std::expected<void, CalderixError> WorkspaceResources::validate() const {
  if (cpu_cores == 0) {
    return std::unexpected(CalderixError::invalid_workspace_resources("cpu_cores"));
  }
  if (memory_mb == 0) {
    return std::unexpected(CalderixError::invalid_workspace_resources("memory_mb"));
  }
  if (disk_gb == 0) {
    return std::unexpected(CalderixError::invalid_workspace_resources("disk_gb"));
  }
  return {};
}

std::expected<Workspace, CalderixError> Workspace::create(ProjectId project_id, std::string name,
                                                          WorkspaceResources resources) {
  if (platform::text::is_blank(name)) {
    // Moving the name is fine here because this path returns at once; the error carries the
    // refused text.
    return std::unexpected(CalderixError::invalid_workspace_name(std::move(name)));
  }
  CALDERIX_CHECK(resources.validate());
  Workspace w;
  w.created_at_ = std::chrono::system_clock::now();
  // Copied rather than read from the clock again, so a new workspace has equal times.
  w.updated_at_ = w.created_at_;
  w.id_ = WorkspaceId::generate();
  w.project_id_ = project_id;
  w.name_ = std::move(name);
  w.resources_ = resources;
  return w;
}

std::expected<void, CalderixError> Workspace::request_state(WorkspaceDesiredState desired) {
  // Deletion is final once it is either desired or observed. Asking for Deleted again still
  // succeeds.
  bool only_deleted = desired_state_ == WorkspaceDesiredState::Deleted || state_.kind() == Kind::Deleted;
  if (only_deleted && desired != WorkspaceDesiredState::Deleted) {
    return std::unexpected(CalderixError::workspace_deleted(id_));
  }
  // Repeating the current wish succeeds without touching updated_at_.
  if (desired != desired_state_) {
    desired_state_ = desired;
    updated_at_ = std::chrono::system_clock::now();
  }
  return {};
}

// Holds the ordinary steps only. Failed is not listed as a target, since check_transition() admits
// it separately, and neither is staying in the same state. Deleting can be reached from every
// state except itself and Deleted.
bool workspace_step_allowed(Kind from, Kind to) {
  switch (from) {
    case Kind::Created:
      return to == Kind::Provisioning || to == Kind::Stopping || to == Kind::Deleting;
    case Kind::Provisioning:
      return to == Kind::Booting || to == Kind::Stopping || to == Kind::Deleting;
    case Kind::Booting:
      return to == Kind::Configuring || to == Kind::Stopping || to == Kind::Deleting;
    case Kind::Configuring:
      return to == Kind::Ready || to == Kind::Stopping || to == Kind::Deleting;
    case Kind::Ready:
      return to == Kind::Stopping || to == Kind::Deleting;
    case Kind::Stopping:
      return to == Kind::Stopped || to == Kind::Deleting;
    case Kind::Stopped:
      // A stopped workspace may boot directly or be provisioned again.
      return to == Kind::Provisioning || to == Kind::Booting || to == Kind::Deleting;
    case Kind::Failed:
      // A failed workspace cannot jump back to Ready; it goes through Provisioning again.
      return to == Kind::Provisioning || to == Kind::Stopping || to == Kind::Deleting;
    case Kind::Deleting:
      return to == Kind::Deleted;
    case Kind::Deleted:
      return false;
  }
  return false;
}

std::expected<void, CalderixError> Workspace::check_transition(const WorkspaceState& target) const {
  Kind to = target.kind();
  // Comes before the same-state test, so once deletion is desired even Ready to Ready is refused.
  // Stopping is refused as well: a Ready workspace then goes to Deleting directly.
  if (desired_state_ == WorkspaceDesiredState::Deleted && to != Kind::Failed &&
      to != Kind::Deleting && to != Kind::Deleted) {
    return std::unexpected(CalderixError::workspace_deleted(id_));
  }
  // Compares the variant only, so Failed to Failed passes even with a different reason, which
  // transition_to() can then store.
  if (state_.same_variant(target)) {
    return {};
  }
  // Deleted is excluded by itself because the Failed alternative would otherwise let a deleted
  // workspace become Failed.
  bool allowed = state_.kind() != Kind::Deleted &&
                 (to == Kind::Failed || workspace_step_allowed(state_.kind(), to));
  if (!allowed) {
    return std::unexpected(CalderixError::invalid_workspace_transition(state_, target));
  }
  return {};
}

std::expected<void, CalderixError> Workspace::transition_to(WorkspaceState target) {
  CALDERIX_CHECK(check_transition(target));
  if (target.kind() == Kind::Ready) {
    // Judges the evidence already stored, whereas mark_ready() judges the evidence it is given.
    CALDERIX_CHECK(check_readiness(access_, capabilities_));
  }
  // A repeat of the same state returns before the fields below are cleared or the time is changed.
  if (target == state_) {
    return {};
  }
  // Evidence from an earlier Ready must not count for the next one, so it is cleared on a move to
  // any other state, Stopping and Failed included.
  if (target.kind() != Kind::Ready) {
    access_.reset();
    capabilities_ = WorkspaceCapabilities{};
  }
  state_ = std::move(target);
  updated_at_ = std::chrono::system_clock::now();
  return {};
}

std::expected<void, CalderixError> Workspace::check_readiness(
    const std::optional<WorkspaceAccess>& access, const WorkspaceCapabilities& c) const {
  // Checked first and reported alone: a workspace that is not meant to run is not ready whatever
  // its capabilities are.
  if (desired_state_ != WorkspaceDesiredState::Running) {
    return std::unexpected(CalderixError::workspace_not_ready("workspace is not desired Running"));
  }
  std::string missing;
  // Gathers every gap instead of stopping at the first. Without SSH and Git the reason becomes
  // "missing: SSH, Git".
  auto add = [&missing](std::string_view item) {
    if (!missing.empty()) {
      missing += ", ";
    }
    missing += item;
  };
  if (!c.persistent_filesystem_ready) add("persistent filesystem");
  if (!c.ssh_ready) add("SSH");
  if (!c.vscode_remote_ready) add("VS Code Remote");
  if (!c.git_ready) add("Git");
  if (!c.development_tools_ready) add("development tooling");
  if (!c.agent_tools_ready) add("agent tooling");
  // Containers and source count only for workspaces that ask for them; otherwise a false flag is
  // ignored.
  if (containers_enabled_ && !c.docker_ready) add("container tooling");
  if (source_required_ && !c.source_ready) add("project source");
  // The access test comes first in the chain, so the fields are not read when access is absent.
  if (!access || platform::text::is_blank(access->hostname) || platform::text::is_blank(access->ssh.user) ||
      access->ssh.port == 0) {
    add("valid SSH access");
  }
  if (missing.empty()) {
    return {};
  }
  return std::unexpected(CalderixError::workspace_not_ready("missing: " + missing));
}

std::expected<void, CalderixError> Workspace::mark_ready(WorkspaceAccess access,
                                                         WorkspaceCapabilities capabilities) {
  // Both checks run before the first assignment, so a refusal leaves the workspace as it was. A
  // workspace that is already Ready passes the first one and can have its access and capabilities
  // replaced.
  CALDERIX_CHECK(check_transition(WorkspaceState(Kind::Ready)));
  CALDERIX_CHECK(check_readiness(access, capabilities));
  access_ = std::move(access);
  capabilities_ = capabilities;
  state_ = WorkspaceState(Kind::Ready);
  updated_at_ = std::chrono::system_clock::now();
  return {};
}

// ---------------------------------------------------------------------------

void write_json(platform::json::Writer& w, const WorkspaceResources& r) {
  w.begin_object();
  platform::json::write_member(w, "cpu_cores", r.cpu_cores);
  platform::json::write_member(w, "memory_mb", r.memory_mb);
  platform::json::write_member(w, "disk_gb", r.disk_gb);
  w.end_object();
}

// Unknown members are refused here, while the other readers of this group skip them. Zero values
// are left to validate().
platform::json::Status read(const platform::json::Value& v, WorkspaceResources& out) {
  WorkspaceResources r;
  auto st = platform::json::read_object(v, "WorkspaceResources", platform::json::Unknown::Refuse,
                              {platform::json::required("cpu_cores", r.cpu_cores),
                               platform::json::required("memory_mb", r.memory_mb),
                               platform::json::required("disk_gb", r.disk_gb)});
  if (st) {
    out = r;
  }
  return st;
}

void write_json(platform::json::Writer& w, const SshAccess& a) {
  w.begin_object();
  platform::json::write_member(w, "user", a.user);
  platform::json::write_member(w, "port", a.port);
  platform::json::write_member(w, "host_key_fingerprint", a.host_key_fingerprint);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, SshAccess& out) {
  SshAccess a;
  auto st = platform::json::read_object(v, "SshAccess", platform::json::Unknown::Skip,
                              {platform::json::required("user", a.user), platform::json::required("port", a.port),
                               platform::json::optional("host_key_fingerprint", a.host_key_fingerprint)});
  if (st) {
    out = std::move(a);
  }
  return st;
}

void write_json(platform::json::Writer& w, const WorkspaceAccess& a) {
  w.begin_object();
  platform::json::write_member(w, "hostname", a.hostname);
  platform::json::write_member(w, "ssh", a.ssh);
  platform::json::write_member(w, "vscode_remote_uri", a.vscode_remote_uri);
  w.end_object();
}

// Fills a local value first, so a failed read leaves out unchanged. A blank hostname is not
// refused here but by check_readiness().
platform::json::Status read(const platform::json::Value& v, WorkspaceAccess& out) {
  WorkspaceAccess a;
  auto st = platform::json::read_object(v, "WorkspaceAccess", platform::json::Unknown::Skip,
                              {platform::json::required("hostname", a.hostname), platform::json::required("ssh", a.ssh),
                               platform::json::optional("vscode_remote_uri", a.vscode_remote_uri)});
  if (st) {
    out = std::move(a);
  }
  return st;
}

void write_json(platform::json::Writer& w, const WorkspaceCapabilities& c) {
  w.begin_object();
  platform::json::write_member(w, "persistent_filesystem_ready", c.persistent_filesystem_ready);
  platform::json::write_member(w, "source_ready", c.source_ready);
  platform::json::write_member(w, "ssh_ready", c.ssh_ready);
  platform::json::write_member(w, "vscode_remote_ready", c.vscode_remote_ready);
  platform::json::write_member(w, "git_ready", c.git_ready);
  platform::json::write_member(w, "docker_ready", c.docker_ready);
  platform::json::write_member(w, "development_tools_ready", c.development_tools_ready);
  platform::json::write_member(w, "agent_tools_ready", c.agent_tools_ready);
  w.end_object();
}

// The filesystem and source flags may be absent; the other six must be present, docker_ready among
// them, even for a workspace without containers.
platform::json::Status read(const platform::json::Value& v, WorkspaceCapabilities& out) {
  WorkspaceCapabilities c;
  auto st = platform::json::read_object(
      v, "WorkspaceCapabilities", platform::json::Unknown::Skip,
      {platform::json::optional("persistent_filesystem_ready", c.persistent_filesystem_ready),
       platform::json::optional("source_ready", c.source_ready), platform::json::required("ssh_ready", c.ssh_ready),
       platform::json::required("vscode_remote_ready", c.vscode_remote_ready),
       platform::json::required("git_ready", c.git_ready), platform::json::required("docker_ready", c.docker_ready),
       platform::json::required("development_tools_ready", c.development_tools_ready),
       platform::json::required("agent_tools_ready", c.agent_tools_ready)});
  if (st) {
    out = c;
  }
  return st;
}

}  // namespace calderix::core

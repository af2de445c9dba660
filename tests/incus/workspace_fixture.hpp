// A Workspace, an Incus configuration and a development profile with fixed
// identities, for byte-exact expectations on plans and cloud-init documents.
#pragma once

#include <filesystem>
#include <string>

#include "core/workspace.hpp"
#include "incus/config.hpp"
#include "incus/profile.hpp"
#include "service/test_keys.hpp"

namespace calderix::incus::test {

// Appears in the golden document twice, as `workspace_id` and, after the prefix "calderix-", as
// the hostname. That document is written out by hand, so a change here has to be made there too.
inline const std::string workspace_text = "3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
// Appears in the golden document as `project_id`, inside the escaped content of `base.json`.
inline const std::string project_text = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
// Passed to `config()` along with `network`, so expectations can refer to these constants instead
// of repeating the text.
inline const std::string pool = "calderix-0123456789ab";
inline const std::string network = "cx0123456789ab";

// The defaults for `containers` and `source_required` are the ones the golden document describes.
// A test that passes other values can't compare against it unchanged.
inline core::Workspace workspace(core::WorkspaceResources resources = {2, 4096, 20}, bool containers = false,
                                 bool source_required = true, std::string name = "dev") {
  // `create` can refuse its input; the exception then stops the test at the fixture, before a plan
  // is built from a missing Workspace.
  auto made = core::Workspace::create(*core::ProjectId::parse(project_text), std::move(name), resources);
  if (!made) throw std::runtime_error("test workspace");
  // `create` takes no id, so the fixed one is set afterwards. Without this step the hostname and
  // `workspace_id` would not match the golden text.
  made->set_id(*core::WorkspaceId::parse(workspace_text));
  made->set_containers_enabled(containers);
  made->set_source_required(source_required);
  return std::move(*made);
}

// The socket is the one part a caller may choose, for instance to point at a different server;
// project, pool and network stay fixed.
inline IncusConfig config(const std::filesystem::path& socket = "/run/incus/unix.socket") {
  return IncusConfig::make(socket, "default", pool, network);
}

// key_1 (with its comment) for the user, key_2 for the probe.
inline DevelopmentProfile profile() {
  // The user's keys are a list, while the probe has a single key. In the golden document both end
  // up in the same `ssh_authorized_keys` array, without any key comment, and the credentials path
  // doesn't appear there.
  auto made = DevelopmentProfile::make({std::string(calderix::test::key_1)}, std::string(calderix::test::key_2),
                                       "/var/lib/calderix/credentials/probe");
  if (!made) throw std::runtime_error("test profile");
  return std::move(*made);
}

// The document for the fixture's Workspace (no containers, source required)
// with key_1 for the user and key_2 for the probe, written out by hand.
inline const std::string golden_cloud_init =
    "#cloud-config\n"
    R"json({"disable_root":true,"hostname":"calderix-3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b","manage_etc_hosts":true,)json"
    R"json("package_update":true,"package_upgrade":false,"packages":["openssh-server","openssh-client","git","bash",)json"
    R"json("ca-certificates","curl","build-essential","pkg-config","libssl-dev","python3","nodejs","npm","tmux",)json"
    R"json("libc6","libstdc++6","tar","gzip","xz-utils","unzip"],"ssh_deletekeys":true,"ssh_genkeytypes":["ed25519"],)json"
    R"json("ssh_pwauth":false,"users":[{"lock_passwd":true,"name":"calderix","shell":"/bin/bash",)json"
    R"json("ssh_authorized_keys":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILTrOCqUDHIA4E5xyPyNf2NfsFnIAFxKXl3VvyEvi8hz",)json"
    R"json("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIgauhrlwR7VkjrvQX1ARKHftEHE4RZPRyko+tG1j2lg"],"sudo":null}],)json"
    R"json("write_files":[{"content":"PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin no\n)json"
    R"json(PubkeyAuthentication yes\nAllowUsers calderix\nAllowTcpForwarding yes\n","owner":"root:root",)json"
    R"json("path":"/etc/ssh/sshd_config.d/00-calderix.conf","permissions":"0644"},{"content":"{\"containers\":false,)json"
    R"json(\"project_id\":\"9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d\",\"source_required\":true,\"version\":1,)json"
    R"json(\"workspace_id\":\"3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b\"}","owner":"root:root",)json"
    R"json("path":"/var/lib/calderix/base.json","permissions":"0644"}]})json"
    "\n";

}  // namespace calderix::incus::test

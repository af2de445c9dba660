// How a developer reaches a Workspace, and the proof that this way works:
// the guest's IPv4 address as Incus reports it, the guest's Ed25519 host key
// read through the Incus file interface (learnt over a trusted channel,
// never from the network), an SSH login as the developer with the node's
// probe key that accepts no host key but that one, and the access
// description handed to clients.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.hpp"
#include "core/workspace.hpp"
#include "incus/client.hpp"

namespace calderix::incus {

class IncusRuntime;
struct PowerState;

// One guest address: IPv4 (4 bytes used) or IPv6 (16 bytes), ordered IPv4
// first and then by its bytes.
struct GuestAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  // Dotted decimal for IPv4, the shortest text form for IPv6.
  std::string text() const;

  friend auto operator<=>(const GuestAddress&, const GuestAddress&) = default;
};

// The guest's qualifying addresses, sorted, without duplicates.
struct NetworkIdentity {
  std::vector<GuestAddress> addresses;

  // The first IPv4 address; none when the guest has none.
  std::optional<GuestAddress> ipv4() const;
};

// The global unicast addresses of the interfaces whose hardware address is
// `hwaddr` (letter case aside; "lo" never counts), IPv4 from "inet" and
// IPv6 from "inet6" entries, loopback, link-local, multicast, unspecified
// and broadcast addresses left out; sorted, without duplicates.
NetworkIdentity qualifying_addresses(const PowerState& state, std::string_view hwaddr);

// Reads the running instance's network identity under the runtime lock.
// NetworkNotReady without an assigned hardware address.
platform::Task<IncusResult<NetworkIdentity>> network_identity(const IncusRuntime& runtime, core::WorkspaceId id);

// The canonical text of the guest's Ed25519 host key, read from the guest's
// "/etc/ssh/ssh_host_ed25519_key.pub" through Incus.
platform::Task<IncusResult<std::string>> ssh_host_public_key(const IncusRuntime& runtime, core::WorkspaceId id);

// The 53-byte remote command of the login probe: the login is the developer
// and can write its home.
inline constexpr std::string_view ssh_remote_command =
    R"command(test "$(id -un)" = calderix && test -w /home/calderix)command";

// A child-process command line, not started.
struct SshCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// The login probe's locked-down ssh command line.
SshCommand ssh_command(std::string program, const std::filesystem::path& identity,
                       const std::filesystem::path& known_hosts, const GuestAddress& address);

// The known-hosts file of one probe: the address pinned to the key.
std::string known_hosts_line(const GuestAddress& address, std::string_view canonical_host_key);

// How the login probe runs ssh. Only tests change them.
struct SshProbeOptions {
  // Looked up on the search path when it has no "/".
  std::string program = "ssh";
  std::chrono::nanoseconds limit = std::chrono::seconds(20);
};

// Logs in to the guest as the developer with the probe identity, accepting
// only the pinned host key. The known-hosts file lives in a fresh private
// directory in the host's temporary directory, removed when the probe ends.
// Nothing ssh prints is read.
platform::Task<IncusResult<void>> ssh_probe(GuestAddress address, std::string canonical_host_key,
                                        std::filesystem::path identity, SshProbeOptions options = {});

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's blob, the
// OpenSSH fingerprint form.
IncusResult<std::string> fingerprint(std::string_view public_key);

// The access description of a Workspace reached at `address`, whose
// checkout is `path` (absolute).
core::WorkspaceAccess access_description(const GuestAddress& address, std::string fingerprint,
                                         std::string_view path);

}  // namespace calderix::incus

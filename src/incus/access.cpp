// The guest's address and host key through Incus, the SSH login probe and
// the access description.
#include "incus/access.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/event_loops.hpp"
#include "platform/bounded_child.hpp"
#include "platform/crypto.hpp"
#include "core/ssh.hpp"
#include "platform/text.hpp"
#include "incus/plan.hpp"
#include "incus/runtime.hpp"
#include "platform/try.hpp"

namespace calderix::incus {

namespace fs = std::filesystem;

namespace {

// Also spelled out inside ssh_remote_command and its home path in the header, so a new name has to
// be changed there too or the probe's remote test fails.
constexpr std::string_view developer = "calderix";
// Goes only into the access description. ssh_command passes no port and relies on ssh's default,
// 22, so another value here needs a port option there as well.
constexpr std::uint16_t ssh_port = 22;
constexpr std::string_view key_file_text = "expected a single plain Ed25519 SSH public key";
constexpr std::string_view probe_files = "private SSH probe files";
constexpr std::string_view pinned_key = "pinned SSH host key";
constexpr std::string_view login = "authenticated SSH";

// Takes the number as an argument because some callers have it from a child error rather than
// errno, and others must save errno before a further call overwrites it.
platform::BoxedError errno_error(std::string_view what, int error) {
  return platform::box_message(std::string(what) + ": " + std::generic_category().message(error));
}

// Only letter case is levelled, so "00:16:3E:01:02:03" equals "00:16:3e:01:02:03", but other
// separators make a mismatch.
bool same_hwaddr(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::text::to_lower_ascii(a) == platform::text::to_lower_ascii(b);
}

// None for an unknown family, for text that does not parse and for an address nobody outside the
// guest could use. For IPv4 the last twelve bytes stay zero, which the defaulted comparison relies
// on when duplicates are dropped.
std::optional<GuestAddress> parse_address(const PowerState::Address& entry) {
  GuestAddress address;
  if (entry.family == "inet") {
    if (::inet_pton(AF_INET, entry.address.c_str(), address.bytes.data()) != 1) return std::nullopt;
    const auto& b = address.bytes;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool loopback = b[0] == 127;
    const bool multicast = b[0] >= 224 && b[0] <= 239;
    const bool link_local = b[0] == 169 && b[1] == 254;
    if (unspecified || broadcast || loopback || multicast || link_local) return std::nullopt;
    return address;
  }
  if (entry.family == "inet6") {
    address.v6 = true;
    if (::inet_pton(AF_INET6, entry.address.c_str(), address.bytes.data()) != 1) return std::nullopt;
    const auto& b = address.bytes;
    // "::" and "::1" share fifteen zero bytes; the last byte tells them apart.
    const bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    const bool unspecified = zero_prefix && b[15] == 0;
    const bool loopback = zero_prefix && b[15] == 1;
    const bool multicast = b[0] == 0xff;
    // Link-local is fe80::/10, the top ten bits: the mask keeps the upper two bits of the second
    // byte. For febf:: that is 0xbf & 0xc0 = 0x80, a match; for fec0:: it is 0xc0, no match.
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    if (unspecified || loopback || multicast || link_local) return std::nullopt;
    return address;
  }
  return std::nullopt;
}

// A private temporary directory, removed with its content when dropped
// unless it was removed already; dropping happens when the probe is
// abandoned too, and then the removal is handed to the blocking pool.
class ProbeDirectory {
 public:
  explicit ProbeDirectory(fs::path path) : path_(std::move(path)) {}
  // Two owners would both remove the same directory, so there are no copies; with these
  // declarations there is no implicit move either.
  ProbeDirectory(const ProbeDirectory&) = delete;
  ProbeDirectory& operator=(const ProbeDirectory&) = delete;
  ~ProbeDirectory() {
    // An empty path means that removed() was called and nothing is left to do.
    if (path_.empty()) return;
    // A destructor cannot await, so the job is posted and takes the path with it, as this object
    // is gone when it runs. Nobody is left to hear of an error.
    platform::BlockingPool::current().post([path = std::move(path_)] {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    });
  }

  const fs::path& path() const { return path_; }
  // Disarms the destructor. It empties what path() refers to, so a caller that still needs the
  // path must have copied it before.
  void removed() { path_.clear(); }

 private:
  fs::path path_;
};

// The outcome of one blocking file-system step: nothing, or the error.
using FileStep = std::optional<platform::BoxedError>;

// Does blocking file-system calls, so ssh_probe runs it on the blocking pool.
std::expected<fs::path, platform::BoxedError> make_probe_directory() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) return std::unexpected(platform::box_message("temporary directory: " + error.message()));
  // mkdtemp replaces the six X characters in place, so this must be a writable string, and
  // afterwards it holds the real path.
  std::string pattern = (base / "calderix-ssh-XXXXXX").string();
  // mkdtemp makes the directory with mode 0700: only this user enters it.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_error("mkdtemp", errno));
  return fs::path(pattern);
}

FileStep write_known_hosts(const fs::path& file, const std::string& line) {
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse a file or link already there, and
  // O_CLOEXEC keeps the descriptor out of children started meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error("open known_hosts", errno);
  std::size_t written = 0;
  // One write may take only part of the line: after 40 of 90 bytes the next call starts at offset
  // 40 with 50 left.
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    // Interrupted before anything was written: the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close can change errno. A result of zero sets no errno, so EIO stands in for
      // it.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return errno_error("write known_hosts", error);
    }
    written += static_cast<std::size_t>(n);
  }
  // close can be the first call to report a failed write, so its result counts too.
  if (::close(fd) != 0) return errno_error("close known_hosts", errno);
  return std::nullopt;
}

// Runs the command to its end within the limit.
platform::Task<IncusResult<void>> run_ssh(SshCommand command, std::chrono::nanoseconds limit) {
  platform::ChildSpec spec;
  spec.program = std::move(command.program);
  // The default program is a bare "ssh", which has to be found through the search path.
  spec.search_path = true;
  spec.arguments = std::move(command.arguments);
  spec.environment = platform::environment_with({}, {});
  // Only the exit status decides the probe, so output need not be kept.
  spec.discard_stdout = true;
  spec.limit = limit;
  auto running = platform::run_child(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran) {
    // A failed start and a timeout get errors of their own; the remaining kinds share the report
    // below. They are listed without a default so that a compiler can warn about a new kind.
    switch (ran.error().kind) {
      case platform::ChildError::Kind::Start:
        co_return std::unexpected(IncusError::probe_io(login, errno_error("spawn ssh", ran.error().error.value())));
      case platform::ChildError::Kind::Timeout:
        co_return std::unexpected(IncusError::probe_timeout(login));
      case platform::ChildError::Kind::Identity:
      case platform::ChildError::Kind::Read:
      case platform::ChildError::Kind::Wait:
      case platform::ChildError::Kind::OutputLimit:
        break;
    }
    co_return std::unexpected(IncusError::probe_io(login, errno_error("wait for ssh", ran.error().error.value())));
  }
  // A refused connection, another host key, a rejected identity and a failed remote test all end
  // here, as ssh reports each of them only through its exit status.
  if (!ran->success()) {
    co_return std::unexpected(IncusError::probe_failed("authenticated SSH (explicit identity and pinned host key)"));
  }
  co_return IncusResult<void>{};
}

// Pins the host key in the known-hosts file and runs the login.
platform::Task<IncusResult<void>> pinned_login(fs::path known_hosts, std::string line, SshCommand command,
                                           std::chrono::nanoseconds limit) {
  // By value: an abandoned probe may leave the job running.
  auto write = [known_hosts, line] { return write_known_hosts(known_hosts, line); };
  auto writing = platform::run_blocking(std::move(write));
  auto written = co_await std::move(writing);
  // Two layers: the outer one says whether the job finished, the inner one holds the error of the
  // file step. A filled FileStep therefore means failure and an empty one success.
  if (!written) {
    co_return std::unexpected(IncusError::probe_io(pinned_key, platform::box_message("blocking task did not finish")));
  }
  if (*written) co_return std::unexpected(IncusError::probe_io(pinned_key, std::move(**written)));
  // Starts only once the file is complete, since strict host key checking refuses a host that has
  // no entry in it.
  auto running = run_ssh(std::move(command), limit);
  auto ran = co_await std::move(running);
  co_return ran;
}

}  // namespace

// The buffer size covers the longest IPv6 text and so IPv4 as well. A failed conversion gives an
// empty string.
std::string GuestAddress::text() const {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer.data(), buffer.size()) == nullptr) return {};
  return buffer.data();
}

std::optional<GuestAddress> NetworkIdentity::ipv4() const {
  for (const auto& address : addresses) {
    if (!address.v6) return address;
  }
  return std::nullopt;
}

NetworkIdentity qualifying_addresses(const PowerState& state, std::string_view hwaddr) {
  NetworkIdentity identity;
  // A state without network data gives an empty identity, not an error.
  if (!state.network) return identity;
  for (const auto& [name, interface] : *state.network) {
    // Interfaces are matched by hardware address because the guest is free to choose their names.
    if (name == "lo" || !same_hwaddr(interface.hwaddr, hwaddr) || !interface.addresses) continue;
    for (const auto& entry : *interface.addresses) {
      if (entry.scope != "global") continue;
      if (auto address = parse_address(entry)) identity.addresses.push_back(*address);
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. It also puts IPv4
  // ahead of IPv6, as false orders before true.
  std::sort(identity.addresses.begin(), identity.addresses.end());
  identity.addresses.erase(std::unique(identity.addresses.begin(), identity.addresses.end()),
                           identity.addresses.end());
  return identity;
}

// The guard lives to the end of the coroutine, so the instance's hardware address and its power
// state are read under one hold of the lock. Success may still carry an empty list, for example
// before the guest has an address, and callers must allow for that.
platform::Task<IncusResult<NetworkIdentity>> network_identity(const IncusRuntime& runtime, core::WorkspaceId id) {
  auto locking = runtime.lock();
  const platform::AsyncMutex::Guard guard = co_await std::move(locking);
  auto look = runtime.owned(id);
  CALDERIX_CO_TRY(instance, co_await std::move(look));
  // Without this key there is nothing to match interfaces against, which is reported apart from a
  // machine in the wrong state.
  const auto hwaddr = instance.config.find("volatile.eth0.hwaddr");
  if (hwaddr == instance.config.end()) co_return std::unexpected(IncusError::network_not_ready(id));
  auto reading = runtime.power_state(id);
  CALDERIX_CO_TRY(state, co_await std::move(reading));
  if (state.status_code != IncusRuntime::status_running) {
    co_return std::unexpected(IncusError::machine_state(id, state.status_code));
  }
  co_return qualifying_addresses(state, hwaddr->second);
}

platform::Task<IncusResult<std::string>> ssh_host_public_key(const IncusRuntime& runtime, core::WorkspaceId id) {
  auto look = runtime.owned(id);
  // The ownership check comes before the read, so that no key is taken from an instance that fails
  // it.
  CALDERIX_CO_CHECK(co_await std::move(look));
  auto reading = runtime.client().file(IncusRuntime::path(id) + "/files", "/etc/ssh/ssh_host_ed25519_key.pub");
  CALDERIX_CO_TRY(text, co_await std::move(reading));
  // The guest's file is free text; only its canonical form goes on to callers, who put it into a
  // known-hosts line.
  auto canonical = core::canonical_ssh_public_key(text);
  if (!canonical) co_return std::unexpected(IncusError::configuration(key_file_text));
  co_return std::move(*canonical);
}

// Each option closes a way for the host's own ssh setup to change the result. No configuration
// file, agent or proxy is used, so only the given identity is offered over a direct connection. No
// control socket is shared, because an existing connection would skip the login being tested.
SshCommand ssh_command(std::string program, const fs::path& identity, const fs::path& known_hosts,
                       const GuestAddress& address) {
  // The order matters: ssh treats what follows the destination as the remote command, so options
  // come first. One connection attempt of 10 seconds fits within the default probe limit of 20.
  return SshCommand{std::move(program),
                    {"-F",
                     "/dev/null",
                     "-T",
                     "-n",
                     "-oBatchMode=yes",
                     "-oIdentitiesOnly=yes",
                     "-oIdentityAgent=none",
                     "-oStrictHostKeyChecking=yes",
                     "-oGlobalKnownHostsFile=/dev/null",
                     "-oConnectTimeout=10",
                     "-oConnectionAttempts=1",
                     "-oServerAliveInterval=5",
                     "-oServerAliveCountMax=1",
                     "-oClearAllForwardings=yes",
                     "-oForwardAgent=no",
                     "-oControlMaster=no",
                     "-oControlPath=none",
                     "-oProxyCommand=none",
                     "-oProxyJump=none",
                     "-oUserKnownHostsFile=" + known_hosts.string(),
                     "-i",
                     identity.string(),
                     std::string(developer) + "@" + address.text(),
                     std::string(ssh_remote_command)}};
}

// ssh looks the entry up by the host it was given, so this must be the same address text that
// ssh_command puts after the "@".
std::string known_hosts_line(const GuestAddress& address, std::string_view canonical_host_key) {
  return address.text() + " " + std::string(canonical_host_key) + "\n";
}

platform::Task<IncusResult<void>> ssh_probe(GuestAddress address, std::string canonical_host_key, fs::path identity,
                                        SshProbeOptions options) {
  auto making = platform::run_blocking(&make_probe_directory);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(IncusError::probe_failed(probe_files));
  if (!*made) co_return std::unexpected(IncusError::probe_io(probe_files, std::move(made->error())));
  // From here on the directory is removed even if this coroutine is destroyed at one of the awaits
  // below.
  ProbeDirectory directory(std::move(**made));
  const fs::path known_hosts = directory.path() / "known_hosts";

  auto probing = pinned_login(known_hosts, known_hosts_line(address, canonical_host_key),
                              ssh_command(options.program, identity, known_hosts, address), options.limit);
  // Kept rather than returned at once, so that the directory is removed first after a success and
  // a failure alike.
  auto result = co_await std::move(probing);

  // The job has its own copy of the path, because it may go on running after the probe was
  // abandoned.
  auto remove = [path = directory.path()] {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  };
  auto removing = platform::run_blocking(std::move(remove));
  // Disarmed only if the job finished; otherwise the destructor posts a second attempt.
  if (auto removed = co_await std::move(removing); removed) directory.removed();
  co_return result;
}

IncusResult<std::string> fingerprint(std::string_view public_key) {
  auto canonical = core::canonical_ssh_public_key(public_key);
  if (!canonical) return std::unexpected(IncusError::configuration(key_file_text));
  // The canonical text is the key type followed by the Base64 blob. Only the decoded blob is
  // hashed.
  const auto fields = platform::text::split_whitespace(*canonical);
  if (fields.size() < 2) return std::unexpected(IncusError::invalid_response());
  auto blob = platform::crypto::base64_decode(fields[1]);
  if (!blob) return std::unexpected(IncusError::invalid_response());
  const std::string hex =
      platform::crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  // The digest's bytes back from its hexadecimal text.
  std::vector<std::uint8_t> digest;
  digest.reserve(hex.size() / 2);
  // Expects lower-case hexadecimal digits: '7' gives 7 and 'c' gives 12, so the pair "7c" becomes
  // 7 << 4 | 12 = 124.
  const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    digest.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  // 32 digest bytes encode to 44 characters ending in one "="; without it 43 remain, the form
  // ssh-keygen prints.
  std::string encoded = platform::crypto::base64_encode(digest);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

core::WorkspaceAccess access_description(const GuestAddress& address, std::string fingerprint,
                                         std::string_view path) {
  const std::string host = address.text();
  return core::WorkspaceAccess{
      host,
      core::SshAccess{std::string(developer), ssh_port, std::move(fingerprint)},
      "vscode-remote://ssh-remote+" + std::string(developer) + "@" + host + std::string(path),
  };
}

}  // namespace calderix::incus

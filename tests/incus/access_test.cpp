// The guest's address, its host key through Incus, the SSH login probe with
// the test ssh, the fingerprint and the access description.
#include "incus/access.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ssh.hpp"
#include "incus/probe_fixture.hpp"
#include "support/expected.hpp"

namespace calderix::incus {
namespace {

using testing::error_of;

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;
using test::outcome;

PowerState::Address inet(std::string address, std::string scope = "global") {
  return {"inet", std::move(address), std::move(scope)};
}
// The same for IPv6. The row on mismatched families builds its entries by hand, because these two
// helpers fix the family.
PowerState::Address inet6(std::string address, std::string scope = "global") {
  return {"inet6", std::move(address), std::move(scope)};
}

// Keeps the order of the addresses, so comparing the texts also checks how they were sorted.
std::vector<std::string> texts(const NetworkIdentity& identity) {
  std::vector<std::string> out;
  for (const auto& a : identity.addresses) out.push_back(a.text());
  return out;
}

TEST(QualifyingAddresses, OnlyGlobalUnicastAddressesOfTheWorkspacesInterface) {
  const std::string hw = "00:16:3e:aa:bb:cc";
  // `network` maps an interface name to its hardware address and its optional list of addresses;
  // `expected` is in the order the function must return.
  struct Case {
    std::string label;
    std::map<std::string, PowerState::Interface> network;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"link-local IPv4 and a global IPv6: no IPv4",
       {{"eth0", {hw, std::vector{inet("169.254.3.4"), inet6("2001:db8::5")}}}},
       {"2001:db8::5"}},
      {"two IPv4 sorted numerically, a repeat counted once, IPv6 last",
       {{"eth0", {hw, std::vector{inet6("2001:db8::1"), inet("10.0.0.20"), inet("10.0.0.3"), inet("10.0.0.20")}}}},
       {"10.0.0.3", "10.0.0.20", "2001:db8::1"}},
      {"hardware address in another letter case",
       {{"enp5s0", {"00:16:3E:AA:BB:CC", std::vector{inet("10.1.2.3")}}}},
       {"10.1.2.3"}},
      {"loopback interface, other interfaces and other scopes ignored",
       {{"lo", {hw, std::vector{inet("10.9.9.9")}}},
        {"eth1", {"00:16:3e:00:00:01", std::vector{inet("10.8.8.8")}}},
        {"eth0", {hw, std::vector{inet("10.7.7.7", "link"), inet("10.6.6.6")}}}},
       {"10.6.6.6"}},
      {"family must match the address",
       {{"eth0", {hw, std::vector{PowerState::Address{"inet6", "10.5.5.5", "global"},
                                  PowerState::Address{"inet", "2001:db8::9", "global"}, inet("not-an-ip"),
                                  inet("010.1.1.1")}}}},
       {}},
      {"special ranges refused",
       {{"eth0", {hw, std::vector{inet("0.0.0.0"), inet("127.0.0.5"), inet("224.0.0.1"), inet("239.255.255.250"),
                                  inet("169.254.0.1"), inet("255.255.255.255"), inet6("::"), inet6("::1"),
                                  inet6("ff02::1"), inet6("fe80::1"), inet6("febf::1"), inet("223.255.255.254"),
                                  inet6("fec0::1")}}}},
       {"223.255.255.254", "fec0::1"}},
      {"an interface without addresses", {{"eth0", {hw, std::nullopt}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PowerState state;
    state.status_code = 103;
    state.network = c.network;
    EXPECT_EQ(texts(qualifying_addresses(state, hw)), c.expected);
  }
  // These two checks pick rows by index, so a row inserted at the front of the table would change
  // what they test. Row 0 has IPv6 alone and gives no IPv4; row 1 has two IPv4 addresses and gives
  // the numerically lowest.
  PowerState state;
  state.network = cases[0].network;
  EXPECT_FALSE(qualifying_addresses(state, hw).ipv4().has_value());
  state.network = cases[1].network;
  EXPECT_EQ(qualifying_addresses(state, hw).ipv4()->text(), "10.0.0.3");
}

TEST(SshCommandLine, IsTheLockedDownOptionSet) {
  GuestAddress address;
  address.bytes[0] = 10;
  address.bytes[1] = 77;
  address.bytes[3] = 9;
  const SshCommand command = ssh_command("ssh", "/state/credentials/key", "/tmp/x/known_hosts", address);
  EXPECT_EQ(command.program, "ssh");
  // The list is compared whole, order included. `-F /dev/null` shuts out the user's and the
  // system's configuration. The identity options leave just the key given with `-i`, without an
  // agent. Strict checking with the global known hosts set to /dev/null leaves the one file passed
  // in to vouch for the host. BatchMode turns a question into a failure instead of a wait. The
  // last element is one string because the guest's shell has to expand `$(id -un)`, not the host.
  const std::vector<std::string> expected{"-F",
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
                                          "-oUserKnownHostsFile=/tmp/x/known_hosts",
                                          "-i",
                                          "/state/credentials/key",
                                          "calderix@10.77.0.9",
                                          R"command(test "$(id -un)" = calderix && test -w /home/calderix)command"};
  EXPECT_EQ(command.arguments, expected);
  EXPECT_EQ(command.arguments.back().size(), 53u);
  // The line ends with a newline and holds the bare address, the form ssh looks up for the default
  // port.
  EXPECT_EQ(known_hosts_line(address, "ssh-ed25519 AAAA"), "10.77.0.9 ssh-ed25519 AAAA\n");
}

// The OpenSSH form, compared with what the real ssh-keygen prints.
TEST(Fingerprint, IsWhatSshKeygenPrints) {
  testing::TempDir dir;
  const std::string key = (dir / "k").string();
  // The key gets a comment with a space in it, which must not enter the fingerprint. Both commands
  // are joined with `&&`, so a status of 0 means that the key and the printed fingerprint exist.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C 'a comment' -f " + key +
                         " && ssh-keygen -lf " + key + ".pub > " + key + ".fp")
                            .c_str()),
            0);
  std::ifstream pub(key + ".pub");
  std::string public_key((std::istreambuf_iterator<char>(pub)), std::istreambuf_iterator<char>());
  std::ifstream fp(key + ".fp");
  std::string bits, printed;
  // `ssh-keygen -l` prints the key's size, the fingerprint, the comment and the type; the first
  // two words are enough.
  fp >> bits >> printed;

  const auto computed = fingerprint(public_key);
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(*computed, printed);
  // "SHA256:" has 7 characters, and a digest of 32 bytes takes 43 in base64 once the single "=" of
  // padding is left off: 50 together.
  EXPECT_EQ(computed->size(), 50u);
  EXPECT_EQ(computed->find('='), std::string::npos);
  EXPECT_EQ(outcome(fingerprint("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC")),
            "invalid Incus configuration: expected a single plain Ed25519 SSH public key");
}

TEST(AccessDescription, NamesTheAddressAndTheCheckout) {
  // The checkout path is absolute, so its own leading slash separates it from the address in the
  // URI; another slash must not be added between them.
  GuestAddress address;
  address.bytes = {192, 168, 4, 20};
  const auto access = access_description(address, "SHA256:abc",
                                         "/home/calderix/workspace/9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d");
  EXPECT_EQ(access.hostname, "192.168.4.20");
  EXPECT_EQ(access.ssh, (core::SshAccess{"calderix", 22, "SHA256:abc"}));
  EXPECT_EQ(access.vscode_remote_uri,
            "vscode-remote://ssh-remote+calderix@192.168.4.20/home/calderix/workspace/"
            "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d");
}

class GuestAccessTest : public test::ProbeFixture {
 protected:
  // Provisioning has to come before the start. A failing ASSERT leaves just this helper, not the
  // test that called it, so later failures in the same test may merely follow from this one.
  void started() {
    ASSERT_TRUE(run(runtime.provision(workspace)).has_value());
    ASSERT_TRUE(run(runtime.start(id)).has_value());
  }

  // The raw text of the file with comment and line end. Tests that need the bare key pass it
  // through core::canonical_ssh_public_key.
  std::string host_key_file() {
    return run(runtime.client().file(path + "/files", "/etc/ssh/ssh_host_ed25519_key.pub")).value();
  }

  std::string address() { return run(network_identity(runtime, id)).value().ipv4()->text(); }

  // With the runtime's own probe settings, whose limit a loaded machine
  // cannot reach, unless the test gives others.
  IncusResult<void> probe() { return probe(runtime.options().ssh); }
  // Address and host key are read afresh for each probe, so a test that has just replaced the
  // guest's key file gets the new content pinned.
  IncusResult<void> probe(SshProbeOptions options) {
    auto ip = run(network_identity(runtime, id)).value().ipv4().value();
    auto key = run(ssh_host_public_key(runtime, id)).value();
    return run(ssh_probe(ip, key, ssh.identity(), options));
  }
};

TEST_F(GuestAccessTest, NetworkIdentityOfARunningOwnedInstance) {
  started();
  const auto identity = run(network_identity(runtime, id));
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  // The stand-in's guest: loopback, one global IPv4 and a link-local IPv6.
  ASSERT_EQ(identity->addresses.size(), 1u);
  EXPECT_TRUE(identity->addresses[0].text().starts_with("10.77.0."));

  // Another network as Incus reports it, on the instance's own hardware
  // address in upper case.
  std::string hwaddr = run(runtime.owned(id)).value().config.at("volatile.eth0.hwaddr");
  // The cast to unsigned char is needed because std::toupper is undefined for negative values. In
  // upper case the hardware address must still match the one in the instance's configuration.
  for (auto& c : hwaddr) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  standin.fault(R"({"method":"GET","path":")" + path + R"(/state","json":{"type":"sync","status_code":200,)"
                R"("metadata":{"status_code":103,"network":{"eth0":{"hwaddr":")" + hwaddr + R"(","addresses":[)"
                R"({"family":"inet","address":"169.254.1.1","scope":"global"},)"
                R"({"family":"inet","address":"10.20.30.40","scope":"global"},)"
                R"({"family":"inet","address":"10.20.30.4","scope":"global"}]}}}}})");
  EXPECT_EQ(texts(run(network_identity(runtime, id)).value()), (std::vector<std::string>{"10.20.30.4", "10.20.30.40"}));

  // A stopped instance is reported by its machine state and not as one without addresses.
  ASSERT_TRUE(run(runtime.stop(id)).has_value());
  EXPECT_EQ(outcome(run(network_identity(runtime, id))),
            "workspace WorkspaceId(" + test::workspace_text + ") has unsupported machine state 102");
}

TEST_F(GuestAccessTest, NoAssignedHardwareAddressIsNoNetworkYet) {
  started();
  auto state = standin.state();
  // The instance without the address Incus assigns.
  const std::string key = "default/" + instance_name(id);
  json::Value instance;
  for (const auto& m : *state.if_object()) {
    if (m.key != "instances") continue;
    for (const auto& i : *m.value.if_object()) {
      if (i.key == key) instance = i.value;
    }
  }
  // `std::get` throws if the value is not an object, so a change in the layout of the state ends
  // the test with an error instead of letting it go on with an unedited instance.
  for (auto& m : std::get<json::Object>(instance.data)) {
    if (m.key != "config") continue;
    auto& config = std::get<json::Object>(m.value.data);
    std::erase_if(config, [](const json::Member& c) { return c.key == "volatile.eth0.hwaddr"; });
  }
  // The instance was started and is put back otherwise unchanged, so the missing hardware address
  // is what leads to "no usable network identity yet".
  standin.control(json::to_json(json::Value(
      json::Object{{"cmd", "put"}, {"kind", "instance"}, {"name", key}, {"value", instance}})));
  EXPECT_EQ(outcome(run(network_identity(runtime, id))),
            "workspace WorkspaceId(" + test::workspace_text + ") has no usable network identity yet");
}

TEST_F(GuestAccessTest, HostKeyFileMustBeOnePlainEd25519Key) {
  started();
  const std::string original = host_key_file();
  // The key without its comment, which is what ssh_host_public_key must return.
  const std::string canonical = *core::canonical_ssh_public_key(original);
  EXPECT_EQ(run(ssh_host_public_key(runtime, id)).value(), canonical);

  const std::string refused = "invalid Incus configuration: expected a single plain Ed25519 SSH public key";
  struct Case {
    std::string label;
    std::string content;
    std::string expected;
  };
  // A trailing comment is accepted and dropped. A second line is refused even though it repeats
  // the same good key, so the file must hold one key and nothing more.
  const Case cases[] = {
      {"with a comment", canonical + " root@guest\n", canonical},
      {"a second line", canonical + "\n" + canonical + "\n", refused},
      {"a comment line", "# host key\n", refused},
      {"an RSA key", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC root@guest\n", refused},
      {"empty", "", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row overwrites the file, so nothing is restored between rows.
    guest_file("/etc/ssh/ssh_host_ed25519_key.pub", c.content);
    const auto key = run(ssh_host_public_key(runtime, id));
    // Key or error message, put into one string so that good and refused rows share a single
    // comparison.
    EXPECT_EQ(key ? *key : key.error().message(), c.expected);
  }
}

TEST_F(GuestAccessTest, LoginWithTheProbeKeyAndThePinnedHostKey) {
  started();
  ASSERT_EQ(outcome(probe()), "ok");
  // The test ssh logs one entry per start; exactly one means that the probe did not try again.
  auto runs = ssh.runs();
  ASSERT_EQ(runs.size(), 1u);
  // A field that is missing or not a string reads as empty, so it shows up as a failed comparison
  // below.
  const auto field = [&](const json::Value& run, std::string_view key) -> std::string {
    for (const auto& m : *run.if_object()) {
      if (m.key == key && m.value.if_string()) return *m.value.if_string();
    }
    return {};
  };
  EXPECT_EQ(field(runs[0], "verdict"), "login");
  const std::string canonical = *core::canonical_ssh_public_key(host_key_file());
  // The text was recorded while ssh ran, because the file itself is gone by now. It must hold the
  // guest's address and canonical key and no other host.
  EXPECT_EQ(field(runs[0], "known_hosts_text"), address() + " " + canonical + "\n");
  // The private directory went with the probe.
  const fs::path known_hosts = field(runs[0], "known_hosts");
  EXPECT_EQ(known_hosts.filename(), "known_hosts");
  // The file lies in a directory of its own directly under the temporary directory, and that whole
  // directory must be removed, not just the file.
  EXPECT_EQ(known_hosts.parent_path().parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(known_hosts.parent_path()));
}

TEST_F(GuestAccessTest, RefusedLoginsAndTheirErrors) {
  started();
  const std::string failed =
      "workspace capability probe failed: authenticated SSH (explicit identity and pinned host key)";
  // A host key file that is not the key the guest's server presents.
  const std::string presented = host_key_file();
  // A second, well-formed key pair: the pinned key is refused because it differs from the one
  // presented, not because it cannot be parsed. Its private half serves below as the identity the
  // guest does not know.
  testing::TempDir other;
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (other / "k").string()).c_str()), 0);
  std::ifstream in((other / "k.pub").string());
  guest_file("/etc/ssh/ssh_host_ed25519_key.pub",
             std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(outcome(probe()), failed);
  // The true host key goes back first, so that the next login can fail for the identity alone.
  guest_file("/etc/ssh/ssh_host_ed25519_key.pub", presented);
  // A key the guest never authorised.
  const auto ip = run(network_identity(runtime, id)).value().ipv4().value();
  const auto pinned = run(ssh_host_public_key(runtime, id)).value();
  EXPECT_EQ(outcome(run(ssh_probe(ip, pinned, other / "k", runtime.options().ssh))), failed);

  // A non-zero exit of ssh gives the same error as the two refused logins above.
  ssh.exit_with(1);
  EXPECT_EQ(outcome(probe()), failed);

  ssh.hang();
  SshProbeOptions short_limit = runtime.options().ssh;
  // Short, because the hung ssh makes the probe use up its whole limit. The result is the deadline
  // error and not that of a failed login.
  short_limit.limit = 1s;
  EXPECT_EQ(outcome(probe(short_limit)), "workspace probe exceeded its deadline: authenticated SSH");

  SshProbeOptions missing = runtime.options().ssh;
  // ssh cannot even be started here, which is an I/O failure with the system's error kept as its
  // cause.
  missing.program = "calderix-no-such-ssh";
  const auto unstarted = probe(missing);
  EXPECT_EQ(outcome(unstarted), "workspace probe I/O failed during authenticated SSH");
  EXPECT_NE(error_of(unstarted).cause(), nullptr);

  // Every run's directory is gone, the hung one's included, and so is the
  // hung ssh itself.
  // (A hung ssh killed before it got to its log is not listed.)
  const auto runs = ssh.runs();
  // The two refused logins and the exit with 1 are sure to be logged. The hung run may be a
  // fourth, and the missing program adds none.
  ASSERT_GE(runs.size(), 3u);
  for (const auto& r : runs) {
    const json::Value* pid = nullptr;
    std::string arguments;  // the run's command line after its program, each ended by a NUL
    for (const auto& m : *r.if_object()) {
      if (m.key == "known_hosts") {
        EXPECT_FALSE(fs::exists(fs::path(*m.value.if_string()).parent_path()));
      }
      if (m.key == "pid") pid = &m.value;
      if (m.key == "argv") {
        // /proc gives a command line as its arguments with a NUL after each, so the logged ones
        // are joined in the same form to be compared with it.
        for (const auto& argument : *m.value.if_array()) arguments += std::string(*argument.if_string()) + '\0';
      }
    }
    if (pid != nullptr) {
      // A process ID is soon given to another process on a busy machine:
      // only one that still runs this run's command line is the run's.
      const std::string proc = "/proc/" + std::to_string(std::get<std::int64_t>(pid->data));
      std::ifstream stat(proc + "/stat");
      std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::ifstream cmdline(proc + "/cmdline");
      const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      // Compared at the end because the command line in /proc starts with the program, which the
      // logged arguments leave out. An empty list has to be excluded, since any text ends with an
      // empty string.
      const bool this_run = !arguments.empty() && command.ends_with(arguments);
      // Three ways to pass: no such process, so its stat file could not be read; a zombie, whose
      // state letter Z follows the name in parentheses; or a process with another command line
      // that was given the same id.
      EXPECT_TRUE(content.empty() || content.find(") Z ") != std::string::npos || !this_run) << content;
    }
  }
}

TEST_F(GuestAccessTest, NoTemporaryDirectoryMeansNoProbe) {
  started();
  const char* saved = std::getenv("TMPDIR");
  // Copied because the text getenv points to may change or go away once setenv runs. Afterwards
  // `saved` merely tells whether the variable was set at all.
  const std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", "/nonexistent/calderix", 1);
  // The result is kept and TMPDIR put back before anything is checked, so a failed expectation
  // cannot leave the broken path behind for later tests.
  const auto result = probe();
  if (saved) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(outcome(result), "workspace probe I/O failed during private SSH probe files");
  // The private directory comes before ssh: when it cannot be made, ssh is not started.
  EXPECT_TRUE(ssh.runs().empty());
}

}  // namespace
}  // namespace calderix::incus

// A real Docker daemon for one test: the host's dockerd (the first on PATH,
// else in a system directory; Debian's 20.10 serves Engine API 1.41) with a
// containerd of its own (beside dockerd, else the first on PATH or in a
// system directory), both started on private temporary directories (data
// root, exec root, pid file, configuration files, sockets; containerd's
// root, state, sockets and opt directory, with no debug or metrics listener
// and no CRI plugin; the TMPDIR of both, where containerd's shims write the
// process spec of every exec and the console socket of every terminal),
// with the vfs storage driver, the cgroups of its containers under one of
// the test's own (support/leftovers.hpp) and no default bridge, iptables or
// ip6tables rules, so that it shares nothing with a daemon or a containerd
// the machine may run, and leaves nothing outside the test's directory and
// cgroups should the test be killed. The docker CLI of the
// same installation (beside dockerd, or in the bin directory next to its
// sbin) talks to it on its socket.
//
// containerd and dockerd run in a PID, a mount and a network namespace of
// their own (with their own /proc and an empty /run, where containerd's
// shims put their sockets whatever its configuration says): the bridges of
// the daemon's networks, its forwarding settings and its firewall rules are
// those of its namespace, never the host's. Tests speak to it on its Unix
// socket. Should the test process die, even by SIGKILL, the kernel ends
// every process of the namespace (dockerd, containerd, the shims and the
// containers), and the mounts and the network namespace go with it; what is
// left (the test's directory, empty cgroups) a later run removes.
//
// The destructor removes every container, volume and network the daemon
// holds, stops dockerd and then containerd (the rest of the namespace ends
// with them) and removes its cgroups and directories.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/leftovers.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

class LoopbackRegistry;

// One run of a command: its exit status (-1 when it did not exit normally or
// ran past its time) and what it wrote.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;

  bool ok() const { return status == 0; }
  // "status N: <stderr>" for failure messages.
  std::string describe() const;
};

struct DockerdOptions {
  // The daemon's only registry mirror, spoken to over plain HTTP, so that a
  // pull of "postgres:18-alpine" asks it for "library/postgres:18-alpine";
  // it is also the daemon's HTTP proxy, so that a pull the mirror cannot
  // answer fails instead of leaving the machine. The daemon runs in the
  // mirror's network namespace, and the mirror must outlive it.
  const LoopbackRegistry* registry_mirror = nullptr;
};

// A file of an imported image: its absolute path in the image, its bytes and
// its mode.
struct ImageFile {
  std::string path;
  std::string content;
  std::filesystem::perms mode = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                std::filesystem::perms::others_exec;
};

class RealDockerd {
 public:
  // Starts the daemon and waits until it answers on its socket. When it
  // cannot run here (not root, no dockerd or no CLI beside it, no static
  // busybox, no containerd, no namespaces or cgroup of its own, containerd
  // or the daemon exits or never answers), the reason, for the caller to
  // skip with.
  static std::expected<std::unique_ptr<RealDockerd>, std::string> start(DockerdOptions options = {});
  ~RealDockerd();
  RealDockerd(const RealDockerd&) = delete;
  RealDockerd& operator=(const RealDockerd&) = delete;

  // The daemon's Engine API socket.
  const std::filesystem::path& socket_path() const { return socket_; }
  // A private directory for the test's own files (sockets, archives).
  std::filesystem::path scratch(const std::string& name) const { return dir_ / "scratch" / name; }

  // Runs the docker CLI against this daemon: docker -H unix://… args.
  CommandResult docker(const std::vector<std::string>& args) const;

  // Imports an image whose file system holds only a static busybox at
  // /bin/busybox, with the given "docker import --change" instructions
  // ("LABEL k=v", "CMD [...]", "VOLUME /data"); answers the image ID as
  // "docker image inspect" reports it, or why it failed. With `files` the
  // image also holds them, a link in /bin for every busybox applet (/bin/sh
  // among them, for scripts and shell health checks) and the directories
  // /run and /tmp.
  std::expected<std::string, std::string> import_busybox(const std::vector<std::string>& changes,
                                                         const std::vector<ImageFile>& files = {}) const;

  // The end of the daemon's own log, for failure messages.
  std::string log_tail(std::size_t bytes = 4096) const;

 private:
  RealDockerd() = default;
  std::expected<void, std::string> launch(const DockerdOptions& options);
  void remove_objects();
  void stop_daemon();
  // Why the daemon's namespace ended at start, from its exit status.
  std::string why_it_ended(int status) const;
  std::string file_tail(const std::string& name, std::size_t bytes) const;

  TempDir dir_;
  std::optional<HeldCgroup> cgroup_;  // removed once the daemon is stopped
  std::filesystem::path containerd_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;         // the process that holds the daemon's namespaces
  mutable int trees_ = 0;  // image trees built with files
};

// Debian's registry (distribution 2.8) as a child in a network namespace of
// its own, on its loopback, storing on a private temporary directory; its
// log holds one access line per request. A daemon given it as mirror joins
// its namespace. The destructor stops it (SIGTERM, then SIGKILL) and removes
// the directory; should the test process die, the registry is sent SIGTERM
// by the kernel (parent-death signal).
class LoopbackRegistry {
 public:
  // Starts the registry and waits until it answers "GET /v2/". The reason
  // when it cannot run here (not installed, never answers), for the caller
  // to skip with.
  static std::expected<std::unique_ptr<LoopbackRegistry>, std::string> start();
  ~LoopbackRegistry();
  LoopbackRegistry(const LoopbackRegistry&) = delete;
  LoopbackRegistry& operator=(const LoopbackRegistry&) = delete;

  // "127.0.0.1:PORT", in its network namespace.
  const std::string& address() const { return address_; }
  // The registry's log so far, access lines included.
  std::string log() const;
  // The file that stands for its network namespace while it runs.
  std::filesystem::path network_namespace() const;

 private:
  LoopbackRegistry() = default;
  // The reason when the registry exited or never answered.
  std::expected<void, std::string> launch();
  void stop();

  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// Runs `argv` (argv[0] an absolute path) with the environment `env`, standard
// input on /dev/null, collecting its output; killed after `limit_seconds`.
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int limit_seconds = 120);

// One HTTP/1.1 exchange on a Unix socket with "Connection: close": the whole
// answer as received (head and body), or empty when the socket cannot be
// reached. Gives up after `limit_seconds`.
std::string unix_http(const std::filesystem::path& socket, const std::string& request, int limit_seconds = 60);

}  // namespace calderix::testing

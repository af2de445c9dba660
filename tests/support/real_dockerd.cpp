#include "support/real_dockerd.hpp"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* busybox_path = CALDERIX_TEST_BUSYBOX;
constexpr const char* tar_path = "/bin/tar";
constexpr const char* registry_path = "/usr/bin/docker-registry";
constexpr const char* search_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Where a dockerd is looked for after the directories of PATH: a user's
// PATH may lack the sbin ones, where Debian's docker.io puts it.
constexpr std::array<const char*, 6> system_directories = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                           "/usr/bin",        "/sbin",          "/bin"};

// The host's Docker installation: its dockerd and the docker CLI that came
// with it. Docker's own packages and its static binaries put both in one
// directory; Debian's docker.io puts dockerd in /usr/sbin and the CLI in
// /usr/bin. A CLI found elsewhere on PATH may be of another version, so
// only these two places count.
struct Installation {
  fs::path dockerd;
  fs::path docker;
};

// The absolute directories of PATH, then the system ones.
std::vector<fs::path> search_directories() {
  std::vector<fs::path> directories;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream entries(path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
      if (entry.starts_with('/')) directories.emplace_back(entry);
    }
  }
  directories.insert(directories.end(), system_directories.begin(), system_directories.end());
  return directories;
}

std::expected<Installation, std::string> find_installation() {
  for (const auto& directory : search_directories()) {
    const auto dockerd = directory / "dockerd";
    if (::access(dockerd.c_str(), X_OK) != 0) continue;
    std::vector<fs::path> beside = {directory / "docker"};
    if (directory.filename() == "sbin") beside.push_back(directory.parent_path() / "bin" / "docker");
    for (const auto& docker : beside) {
      if (::access(docker.c_str(), X_OK) == 0) return Installation{dockerd, docker};
    }
    return std::unexpected("no docker CLI beside " + dockerd.string());
  }
  return std::unexpected(std::string("no dockerd on PATH or in a system directory"));
}

// Looked up once: the test process's PATH does not change.
const std::expected<Installation, std::string>& installation() {
  static const auto found = find_installation();
  return found;
}

// The containerd the daemon is given: the one beside dockerd (Docker's
// static binaries ship them together), else the first on PATH or in a
// system directory (Debian's and Docker's packages put it in /usr/bin).
std::expected<fs::path, std::string> find_containerd(const fs::path& dockerd) {
  auto directories = search_directories();
  directories.insert(directories.begin(), dockerd.parent_path());
  for (const auto& directory : directories) {
    if (::access((directory / "containerd").c_str(), X_OK) == 0) return directory / "containerd";
  }
  return std::unexpected(std::string("no containerd beside the Engine, on PATH or in a system directory"));
}

// Whether the file is an ELF executable without a program interpreter: only
// such a busybox runs in an image that holds nothing else.
bool statically_linked(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof(header))) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + std::uint64_t{i} * header.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&program), sizeof(program))) return false;
    if (program.p_type == PT_INTERP) return false;
  }
  return true;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A TCP socket of the network namespace of `process`, or -1 while that is
// still the caller's (a child that has not made its own yet). Only the
// thread that enters the namespace is in it, and it ends with the socket
// made: the socket stays of the namespace it was made in.
int tcp_socket_in(pid_t process) {
  const auto path = "/proc/" + std::to_string(process) + "/ns/net";
  struct stat theirs {};
  struct stat own {};
  if (::stat(path.c_str(), &theirs) != 0 || ::stat("/proc/self/ns/net", &own) != 0 || theirs.st_ino == own.st_ino) {
    return -1;
  }
  int fd = -1;
  std::thread([&path, &fd] {
    const int network = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (network < 0) return;
    if (::setns(network, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::close(network);
  }).join();
  return fd;
}

// One HTTP/1.1 exchange with 127.0.0.1:port of the network namespace of
// `process` and "Connection: close": the whole answer, or empty when nothing
// answers.
std::string loopback_http(pid_t process, unsigned port, const std::string& request, int limit_seconds) {
  const int fd = tcp_socket_in(process);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval limit{limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (;;) {
      const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

void write_text(int fd, const char* text) {
  [[maybe_unused]] const auto written = ::write(fd, text, std::strlen(text));
}

// "what: the error's description" on a line of a log.
void note_failure(int fd, const char* what, int error) {
  write_text(fd, what);
  write_text(fd, ": ");
  const char* description = ::strerrordesc_np(error);
  write_text(fd, description ? description : "unknown error");
  write_text(fd, "\n");
}

// Brings the loopback interface of the caller's network namespace up
// (which gives it 127.0.0.1 and ::1); false with errno where it cannot.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags |= IFF_UP;
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return up;
}

// Starts `argv` in a network namespace of its own with its loopback up, its
// output going to `log`, standard input on /dev/null, and SIGTERM from the
// kernel should the test process go. The namespace ends with the last
// process in it.
pid_t spawn_in_own_network(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
  auto arg_pointers = pointers(argv);
  auto env_pointers = pointers(env);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
      note_failure(log_fd, "cannot give it a network namespace with its loopback up", errno);
      ::_exit(127);
    }
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  return pid;
}

// SIGTERM to a child, then SIGKILL after `grace`; reaps it.
void stop_child(pid_t pid, std::chrono::seconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --- the daemon's own namespaces ----------------------------------------------
//
// containerd and dockerd run as the children of a small first process of a
// PID namespace of their own, in a mount and a network namespace of their
// own, all made (or, for the network, joined) by a process the test forks.
// The kernel ends every process of a PID namespace when its first process
// ends, and that one gets SIGKILL when its parent does, which gets SIGKILL
// when the test process goes: so shims and containers, which outlive
// containerd by design, end with a killed test too. The mount namespace
// holds a fresh /proc (the namespace's own process IDs) and an empty tmpfs
// over /run, where containerd's shims put their sockets (/run/containerd/s)
// whatever containerd's state directory: nothing of it reaches a containerd
// or Engine of the host, and nothing is mounted on the host. /tmp stays the
// host's (the test's directory may lie under it): the temporary files of
// containerd, dockerd and what they start go under the test's directory,
// their TMPDIR (RealDockerd::launch). In the network
// namespace go the bridges of the daemon's networks, its forwarding settings
// and whatever it does to the firewall, none of the host's; it is a new one,
// or that of the registry mirror, whose loopback the daemon reaches it on.
// The namespace ends with the last process in it.
//
// The forked processes only make system calls on what was prepared before
// the fork: the test process has other threads.

// The exit status of the namespace's processes, which says why they ended.
enum SandboxExit : int {
  sandbox_stopped = 0,            // on SIGTERM, dockerd and containerd stopped
  sandbox_setup_failed = 20,      // a namespace or mount could not be made (sandbox.log says which)
  sandbox_containerd_exited = 21,
  sandbox_containerd_silent = 22,  // its socket never appeared
  sandbox_dockerd_exited = 23,
  sandbox_orphaned = 24,          // the test process went first
};

constexpr long long containerd_start_ms = 120'000;
constexpr long long dockerd_stop_ms = 30'000;
constexpr long long containerd_stop_ms = 10'000;

// One program the namespace starts, its arguments ready for execve.
struct Program {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int log = -1;

  void prepare() {
    argv = pointers(args);
    envp = pointers(env);
  }
};

struct SandboxPlan {
  Program containerd;
  Program dockerd;
  std::string containerd_socket;
  int network = -1;  // the network namespace to join; without one, a new one
  int notes = -1;    // sandbox.log
};

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void pause_ms(long ms) {
  timespec pause{0, ms * 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// Whether the other end of a pipe, which only the parent holds, is closed.
bool parent_gone(int alive) {
  pollfd peer{alive, POLLIN, 0};
  return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLHUP | POLLIN | POLLERR)) != 0;
}

pid_t start_program(const Program& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(program.log, 1);
    ::dup2(program.log, 2);
    ::execve(program.argv[0], program.argv.data(), program.envp.data());
    ::_exit(127);
  }
  return pid;
}

// Reaps whatever has ended until `pid` has; false when it is still there
// after `limit_ms`.
bool reap_until_gone(pid_t pid, long long limit_ms) {
  const auto until = monotonic_ms() + limit_ms;
  for (;;) {
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended == pid) return true;
    }
    if (monotonic_ms() >= until) return false;
    pause_ms(20);
  }
}

void stop_program(pid_t pid, long long grace_ms) {
  ::kill(pid, SIGTERM);
  if (!reap_until_gone(pid, grace_ms)) {
    ::kill(pid, SIGKILL);
    reap_until_gone(pid, 5'000);
  }
}

bool is_socket(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISSOCK(status.st_mode);
}

void ignore_signal(int) {}

// SIGTERM and SIGCHLD blocked, to be taken with sigtimedwait. The first
// process of a PID namespace gets no signal it has no handler for, even a
// blocked one, so both have one.
sigset_t take_signals() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGCHLD, &action, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Process 1 of the namespace: mounts its /proc and /run, starts containerd,
// then dockerd once containerd listens, reaps every orphan (the shims are
// re-parented here), and on SIGTERM stops dockerd, then containerd. Whatever
// else still runs when it exits, the kernel ends.
[[noreturn]] void first_process(const SandboxPlan& plan, int alive) {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    note_failure(plan.notes, "mount /proc", errno);
    ::_exit(sandbox_setup_failed);
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
    note_failure(plan.notes, "mount a tmpfs on /run", errno);
    ::_exit(sandbox_setup_failed);
  }
  if (::mkdir("/run/containerd", 0711) != 0) {
    note_failure(plan.notes, "mkdir /run/containerd", errno);
    ::_exit(sandbox_setup_failed);
  }
  const sigset_t signals = take_signals();
  const timespec tick{0, 20'000'000};

  const pid_t containerd = start_program(plan.containerd);
  const auto until = monotonic_ms() + containerd_start_ms;
  while (!is_socket(plan.containerd_socket.c_str())) {
    int status = 0;
    if (containerd < 0 || ::waitpid(containerd, &status, WNOHANG) == containerd) ::_exit(sandbox_containerd_exited);
    if (parent_gone(alive)) ::_exit(sandbox_orphaned);
    if (monotonic_ms() >= until) {
      stop_program(containerd, containerd_stop_ms);
      ::_exit(sandbox_containerd_silent);
    }
    if (::sigtimedwait(&signals, nullptr, &tick) == SIGTERM) {
      stop_program(containerd, containerd_stop_ms);
      ::_exit(sandbox_stopped);
    }
  }

  const pid_t dockerd = start_program(plan.dockerd);
  if (dockerd < 0) {
    stop_program(containerd, containerd_stop_ms);
    ::_exit(sandbox_dockerd_exited);
  }
  const timespec wait{0, 200'000'000};
  for (;;) {
    if (::sigtimedwait(&signals, nullptr, &wait) == SIGTERM) {
      stop_program(dockerd, dockerd_stop_ms);
      stop_program(containerd, containerd_stop_ms);
      ::_exit(sandbox_stopped);
    }
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (ended == dockerd) {
        stop_program(containerd, containerd_stop_ms);
        ::_exit(sandbox_dockerd_exited);
      }
      if (ended == containerd) {
        stop_program(dockerd, dockerd_stop_ms);
        ::_exit(sandbox_containerd_exited);
      }
    }
    if (parent_gone(alive)) ::_exit(sandbox_orphaned);
  }
}

// The process the test forks: makes the namespaces, forks their first
// process and passes SIGTERM on to it; exits as it did.
[[noreturn]] void namespace_parent(const SandboxPlan& plan, pid_t test) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test) ::_exit(sandbox_orphaned);
  const sigset_t signals = take_signals();
  if (plan.network >= 0 && ::setns(plan.network, CLONE_NEWNET) != 0) {
    note_failure(plan.notes, "join the registry's network namespace", errno);
    ::_exit(sandbox_setup_failed);
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID | (plan.network >= 0 ? 0 : CLONE_NEWNET)) != 0) {
    note_failure(plan.notes, "unshare a mount, a PID and a network namespace", errno);
    ::_exit(sandbox_setup_failed);
  }
  // Nothing mounted in the namespace reaches the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    note_failure(plan.notes, "make the mounts private", errno);
    ::_exit(sandbox_setup_failed);
  }
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) ::_exit(sandbox_setup_failed);
  const pid_t first = ::fork();
  if (first == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(alive[1]);
    if (parent_gone(alive[0])) ::_exit(sandbox_orphaned);
    first_process(plan, alive[0]);
  }
  ::close(alive[0]);
  if (first < 0) {
    note_failure(plan.notes, "fork the namespace's first process", errno);
    ::_exit(sandbox_setup_failed);
  }
  for (;;) {
    if (::sigwaitinfo(&signals, nullptr) == SIGTERM) ::kill(first, SIGTERM);
    int status = 0;
    if (::waitpid(first, &status, WNOHANG) == first) {
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : sandbox_orphaned);
    }
  }
}

}  // namespace

std::string CommandResult::describe() const { return "status " + std::to_string(status) + ": " + err + out; }

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int limit_seconds) {
  CommandResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto args = argv;
  auto environment = env;
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(environment);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  const auto until = Clock::now() + std::chrono::seconds(limit_seconds);
  bool out_open = true;
  bool err_open = true;
  bool killed = false;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string unix_http(const fs::path& socket, const std::string& request, int limit_seconds) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  timeval limit{limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (;;) {
      const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::expected<std::unique_ptr<RealDockerd>, std::string> RealDockerd::start(DockerdOptions options) {
  if (::geteuid() != 0) return std::unexpected("dockerd needs root and this test does not run as root");
  const auto& found = installation();
  if (!found) return std::unexpected(found.error());
  for (const char* path : {busybox_path, tar_path}) {
    if (::access(path, X_OK) != 0) return std::unexpected(std::string(path) + " is not installed");
  }
  if (!statically_linked(busybox_path)) {
    return std::unexpected(std::string(busybox_path) +
                           " is not statically linked (scripts/setup.sh tests fetches one from busybox-static)");
  }
  const auto engine_directory = found->dockerd.parent_path();
  if (::access((engine_directory / "runc").c_str(), X_OK) != 0 && ::access("/usr/sbin/runc", X_OK) != 0 &&
      ::access("/usr/bin/runc", X_OK) != 0) {
    return std::unexpected("runc is not installed");
  }
  if (!fs::exists("/sys/fs/cgroup/memory") && !fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    return std::unexpected("no memory cgroup controller is mounted");
  }
  auto containerd = find_containerd(found->dockerd);
  if (!containerd) return std::unexpected(containerd.error());
  std::unique_ptr<RealDockerd> daemon(new RealDockerd());
  if (const auto root = daemon->dir_.path().string(); root.starts_with("/run/") || root.starts_with("/var/run/")) {
    return std::unexpected("the test's directory " + root + " is under /run, which dockerd's namespace covers");
  }
  daemon->containerd_ = std::move(*containerd);
  // The cgroups of its containers go under one of the test's own, named as
  // its directory, which a later run removes should the test be killed.
  auto cgroup = HeldCgroup::take(daemon->dir_.path().filename().string(), cgroup_hierarchies());
  if (!cgroup) return std::unexpected("no cgroup of the test's own: " + cgroup.error());
  daemon->cgroup_.emplace(std::move(*cgroup));
  auto launched = daemon->launch(options);
  if (!launched) return std::unexpected(launched.error());
  return daemon;
}

std::expected<void, std::string> RealDockerd::launch(const DockerdOptions& options) {
  const auto root = dir_.path();
  for (const char* sub : {"data", "exec", "cli", "scratch", "tmp"}) fs::create_directory(root / sub);
  fs::permissions(root, fs::perms::owner_all);
  {
    // The daemon's identity key would go to /etc/docker otherwise.
    std::ofstream config(root / "daemon.json");
    config << R"({"deprecated-key-path": ")" << (root / "key.json").string() << '"';
    if (options.registry_mirror) {
      // A mirror on loopback answers over plain HTTP only.
      const auto& mirror = options.registry_mirror->address();
      config << R"(, "registry-mirrors": ["http://)" << mirror << R"("])"
             << R"(, "insecure-registries": [")" << mirror << R"("])";
    }
    config << "}\n";
  }
  socket_ = root / "docker.sock";
  const auto state = root / "containerd";
  const auto containerd_socket = state / "containerd.sock";
  for (const char* sub : {"root", "state", "opt"}) fs::create_directories(state / sub);
  {
    // Everything of containerd's own under the private directories: no
    // debug or metrics listener, and no CRI plugin (it would set up a
    // network configuration of its own).
    std::ofstream config(state / "config.toml");
    config << "version = 2\n"
           << "root = \"" << (state / "root").string() << "\"\n"
           << "state = \"" << (state / "state").string() << "\"\n"
           << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
           << "[grpc]\n  address = \"" << containerd_socket.string() << "\"\n"
           << "[ttrpc]\n  address = \"" << containerd_socket.string() << ".ttrpc\"\n"
           << "[debug]\n  address = \"\"\n"
           << "[metrics]\n  address = \"\"\n"
           << "[plugins.\"io.containerd.internal.v1.opt\"]\n  path = \"" << (state / "opt").string() << "\"\n";
  }

  const auto& engine = *installation();
  const std::string search = std::string(search_path).substr(std::strlen("PATH="));
  // containerd's shims, which take containerd's environment, write a file
  // holding the process spec of every exec (its environment, a service's
  // password among it) and a directory for the console socket of every
  // container or exec with a terminal into XDG_RUNTIME_DIR, which this
  // environment does not hold, else TMPDIR, else /tmp. In the host's /tmp,
  // which the daemon's mount namespace shares, a test killed while they
  // exist would leave them; under the test's directory, a later run's
  // removal takes them with it.
  const std::string temp = "TMPDIR=" + (root / "tmp").string();
  SandboxPlan plan;
  plan.containerd_socket = containerd_socket.string();
  // containerd starts its shims from its own installation first.
  plan.containerd.args = {containerd_.string(), "--config", (state / "config.toml").string()};
  plan.containerd.env = {"PATH=" + containerd_.parent_path().string() + ":" + search, temp};
  plan.dockerd.args = {engine.dockerd.string(),
                       "--config-file=" + (root / "daemon.json").string(),
                       "--data-root=" + (root / "data").string(),
                       "--exec-root=" + (root / "exec").string(),
                       "--pidfile=" + (root / "dockerd.pid").string(),
                       "--host=unix://" + socket_.string(),
                       "--containerd=" + containerd_socket.string(),
                       "--storage-driver=vfs",
                       "--exec-opt=native.cgroupdriver=cgroupfs",
                       "--cgroup-parent=" + cgroup_->parent(),
                       "--iptables=false",
                       "--ip6tables=false",
                       "--ip-masq=false",
                       "--bridge=none"};
  // The daemon starts runc and its proxy from its own installation first.
  plan.dockerd.env = {"PATH=" + engine.dockerd.parent_path().string() + ":" + search, temp};
  if (options.registry_mirror) {
    // Should the mirror not have an image, the daemon would go on to Docker
    // Hub itself: its proxy is then the mirror, which refuses to relay, so
    // that nothing leaves the machine. Loopback addresses are never proxied.
    const std::string proxy = "http://" + options.registry_mirror->address();
    plan.dockerd.env.push_back("HTTPS_PROXY=" + proxy);
    plan.dockerd.env.push_back("HTTP_PROXY=" + proxy);
  }
  plan.containerd.prepare();
  plan.dockerd.prepare();
  const auto open_log = [](const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  };
  plan.containerd.log = open_log(root / "containerd.log");
  plan.dockerd.log = open_log(root / "dockerd.log");
  plan.notes = open_log(root / "sandbox.log");
  if (options.registry_mirror) {
    plan.network = ::open(options.registry_mirror->network_namespace().c_str(), O_RDONLY | O_CLOEXEC);
  }
  const auto close_prepared = [&plan] {
    for (const int fd : {plan.containerd.log, plan.dockerd.log, plan.notes, plan.network}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (plan.containerd.log < 0 || plan.dockerd.log < 0 || plan.notes < 0) {
    close_prepared();
    return std::unexpected(std::string("cannot open the daemon's logs"));
  }
  if (options.registry_mirror && plan.network < 0) {
    close_prepared();
    return std::unexpected("the registry's network namespace is gone: " + options.registry_mirror->log());
  }
  const pid_t test = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) namespace_parent(plan, test);
  close_prepared();
  if (pid_ < 0) return std::unexpected("cannot fork: " + std::string(std::strerror(errno)));

  // A loaded machine may take long over the start; a daemon that cannot
  // start at all exits (or is missing) well before this.
  const auto until = Clock::now() + std::chrono::seconds(180);
  const std::string ping = "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected(why_it_ended(status));
    }
    if (fs::exists(socket_)) {
      const auto answer = unix_http(socket_, ping, 2);
      if (answer.starts_with("HTTP/1.1 200") && answer.ends_with("OK")) return {};
    }
    if (Clock::now() >= until) {
      stop_daemon();
      return std::unexpected("dockerd did not answer within 180 s: " + log_tail(2048));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string RealDockerd::why_it_ended(int status) const {
  const auto code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (code) {
    case sandbox_setup_failed:
      return "cannot give dockerd a PID, mount and network namespace of its own: " +
             trimmed(file_tail("sandbox.log", 1024));
    case sandbox_containerd_exited:
      return "containerd exited at start: " + file_tail("containerd.log", 2048);
    case sandbox_containerd_silent:
      return "containerd made no socket within 120 s: " + file_tail("containerd.log", 2048);
    case sandbox_dockerd_exited:
      return "dockerd exited at start: " + log_tail(2048);
    default:
      return "dockerd's namespace ended (status " + std::to_string(code) + "): " + log_tail(2048);
  }
}

RealDockerd::~RealDockerd() {
  if (pid_ > 0) {
    remove_objects();
    stop_daemon();
  }
}

CommandResult RealDockerd::docker(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {installation()->docker.string(), "--host=unix://" + socket_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto root = dir_.path();
  return run_command(argv, {search_path, "HOME=" + root.string(), "DOCKER_CONFIG=" + (root / "cli").string()});
}

std::expected<std::string, std::string> RealDockerd::import_busybox(const std::vector<std::string>& changes,
                                                                   const std::vector<ImageFile>& files) const {
  auto archive = dir_ / "image.tar";
  if (!files.empty()) {
    const auto tree = dir_ / ("image-" + std::to_string(++trees_));
    archive = dir_ / ("image-" + std::to_string(trees_) + ".tar");
    for (const char* sub : {"bin", "run", "tmp"}) fs::create_directories(tree / sub);
    fs::copy_file(busybox_path, tree / "bin" / "busybox");
    const auto applets = run_command({busybox_path, "--list"}, {search_path});
    if (!applets.ok()) return std::unexpected("busybox --list: " + applets.describe());
    for (const auto& applet : lines(applets.out)) {
      if (applet != "busybox" && applet.find('/') == std::string::npos) {
        fs::create_symlink("busybox", tree / "bin" / applet);
      }
    }
    fs::permissions(tree / "tmp", fs::perms::all | fs::perms::sticky_bit);
    for (const auto& file : files) {
      const auto path = tree / fs::path(file.path).relative_path();
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << file.content;
      fs::permissions(path, file.mode);
    }
    const auto packed = run_command({tar_path, "-C", tree.string(), "-cf", archive.string(), "."}, {search_path});
    if (!packed.ok()) return std::unexpected("tar: " + packed.describe());
  } else if (!fs::exists(archive)) {
    const auto image = dir_ / "image";
    fs::create_directories(image / "bin");
    fs::copy_file(busybox_path, image / "bin" / "busybox", fs::copy_options::overwrite_existing);
    const auto packed =
        run_command({tar_path, "-C", image.string(), "-cf", archive.string(), "bin"}, {search_path});
    if (!packed.ok()) return std::unexpected("tar: " + packed.describe());
  }
  std::vector<std::string> args = {"import"};
  for (const auto& change : changes) {
    args.push_back("--change");
    args.push_back(change);
  }
  args.push_back(archive.string());
  const auto imported = docker(args);
  if (!imported.ok()) return std::unexpected("docker import: " + imported.describe());
  const auto inspected = docker({"image", "inspect", "--format", "{{.Id}}", trimmed(imported.out)});
  if (!inspected.ok()) return std::unexpected("docker image inspect: " + inspected.describe());
  return trimmed(inspected.out);
}

std::string RealDockerd::log_tail(std::size_t bytes) const { return file_tail("dockerd.log", bytes); }

std::string RealDockerd::file_tail(const std::string& name, std::size_t bytes) const {
  const auto text = read_file(dir_ / name);
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

void RealDockerd::remove_objects() {
  const auto containers = docker({"ps", "--all", "--quiet", "--no-trunc"});
  for (const auto& id : lines(containers.out)) docker({"rm", "--force", id});
  const auto volumes = docker({"volume", "ls", "--quiet"});
  for (const auto& name : lines(volumes.out)) docker({"volume", "rm", "--force", name});
  const auto networks = docker({"network", "ls", "--quiet", "--no-trunc", "--filter", "type=custom"});
  for (const auto& id : lines(networks.out)) docker({"network", "rm", id});
}

void RealDockerd::stop_daemon() {
  // The namespace stops dockerd, then containerd, within their bounds; a
  // SIGKILL past those ends the whole namespace at once.
  stop_child(pid_, std::chrono::seconds(90));
  pid_ = -1;
}

std::expected<std::unique_ptr<LoopbackRegistry>, std::string> LoopbackRegistry::start() {
  if (::access(registry_path, X_OK) != 0) return std::unexpected(std::string(registry_path) + " is not installed");
  std::unique_ptr<LoopbackRegistry> registry(new LoopbackRegistry());
  fs::permissions(registry->dir_.path(), fs::perms::owner_all);
  auto launched = registry->launch();
  if (!launched) return std::unexpected(launched.error());
  return registry;
}

std::expected<void, std::string> LoopbackRegistry::launch() {
  const auto root = dir_.path();
  // The namespace is the registry's own: its port is free.
  constexpr unsigned port = 5000;
  address_ = "127.0.0.1:" + std::to_string(port);
  fs::create_directories(root / "storage");
  {
    std::ofstream config(root / "config.yml");
    config << "version: 0.1\n"
              "log:\n"
              "  level: info\n"
              "  accesslog:\n"
              "    disabled: false\n"
              "storage:\n"
              "  filesystem:\n"
              "    rootdirectory: "
           << (root / "storage").string()
           << "\n"
              "  cache:\n"
              "    blobdescriptor: inmemory\n"
              "  delete:\n"
              "    enabled: true\n"
              "  maintenance:\n"
              "    uploadpurging:\n"
              "      enabled: false\n"
              "http:\n"
              "  addr: "
           << address_
           << "\n"
              "  secret: calderix-test-registry\n";
  }
  pid_ = spawn_in_own_network({registry_path, "serve", (root / "config.yml").string()}, {search_path},
                              root / "registry.log");
  if (pid_ < 0) return std::unexpected("cannot start the registry");

  const auto until = Clock::now() + std::chrono::seconds(120);
  const std::string probe = "GET /v2/ HTTP/1.1\r\nHost: " + address_ + "\r\nConnection: close\r\n\r\n";
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("the registry exited at start: " + log());
    }
    if (loopback_http(pid_, port, probe, 2).starts_with("HTTP/1.1 200")) return {};
    if (Clock::now() >= until) {
      stop();
      return std::unexpected("the registry did not answer within 120 s: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LoopbackRegistry::~LoopbackRegistry() { stop(); }

void LoopbackRegistry::stop() {
  stop_child(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

std::string LoopbackRegistry::log() const { return read_file(dir_ / "registry.log"); }

fs::path LoopbackRegistry::network_namespace() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

}  // namespace calderix::testing

#include "support/real_dockerd.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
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
constexpr const char* ip_path = "/usr/sbin/ip";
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

std::expected<Installation, std::string> find_installation() {
  std::vector<fs::path> directories;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream entries(path);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
      if (entry.starts_with('/')) directories.emplace_back(entry);
    }
  }
  directories.insert(directories.end(), system_directories.begin(), system_directories.end());
  for (const auto& directory : directories) {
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

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Waits until a process that is not our child is gone.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (process_exists(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The command line of a process with its NULs as spaces, or empty.
std::string command_line(pid_t pid) {
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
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

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string unescape_mount_path(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}


// A port on 127.0.0.1 that nobody listens on at the moment, or 0.
unsigned free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// One HTTP/1.1 exchange with 127.0.0.1:port and "Connection: close": the
// whole answer, or empty when nothing answers.
std::string loopback_http(unsigned port, const std::string& request, int limit_seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Starts `argv` with its output going to `log`, standard input on
// /dev/null, and SIGTERM from the kernel should the test process go.
pid_t spawn_child(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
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
  std::unique_ptr<RealDockerd> daemon(new RealDockerd());
  auto launched = daemon->launch(options);
  if (!launched) return std::unexpected(launched.error());
  return daemon;
}

std::expected<void, std::string> RealDockerd::launch(const DockerdOptions& options) {
  const auto root = dir_.path();
  for (const char* sub : {"data", "exec", "cli", "scratch"}) fs::create_directory(root / sub);
  fs::permissions(root, fs::perms::owner_all);
  {
    // The daemon's identity key would go to /etc/docker otherwise.
    std::ofstream config(root / "daemon.json");
    config << R"({"deprecated-key-path": ")" << (root / "key.json").string() << '"';
    if (options.registry_mirror) {
      // A mirror on loopback answers over plain HTTP only.
      config << R"(, "registry-mirrors": ["http://)" << *options.registry_mirror << R"("])"
             << R"(, "insecure-registries": [")" << *options.registry_mirror << R"("])";
    }
    config << "}\n";
  }
  socket_ = root / "docker.sock";

  const auto& engine = *installation();
  std::vector<std::string> args = {engine.dockerd.string(),
                                   "--config-file=" + (root / "daemon.json").string(),
                                   "--data-root=" + (root / "data").string(),
                                   "--exec-root=" + (root / "exec").string(),
                                   "--pidfile=" + (root / "dockerd.pid").string(),
                                   "--host=unix://" + socket_.string(),
                                   "--storage-driver=vfs",
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--ip-masq=false",
                                   "--bridge=none"};
  // The daemon starts containerd, runc and its proxy from its own
  // installation first.
  std::vector<std::string> env = {"PATH=" + engine.dockerd.parent_path().string() + ":" +
                                  std::string(search_path).substr(std::strlen("PATH="))};
  if (options.registry_mirror) {
    // Should the mirror not have an image, the daemon would go on to Docker
    // Hub itself: its proxy is then the mirror, which refuses to relay, so
    // that nothing leaves the machine. Loopback addresses are never proxied.
    const std::string proxy = "http://" + *options.registry_mirror;
    env.push_back("HTTPS_PROXY=" + proxy);
    env.push_back("HTTP_PROXY=" + proxy);
  }
  // fork rather than posix_spawn: the child asks for SIGTERM when the test
  // process goes, so that a crashed test does not leave a daemon behind.
  pid_ = spawn_child(std::move(args), std::move(env), root / "dockerd.log");
  if (pid_ < 0) return std::unexpected("cannot start dockerd");

  // A loaded machine may take long over the start; a daemon that cannot
  // start at all exits (or is missing) well before this.
  const auto until = Clock::now() + std::chrono::seconds(120);
  const std::string ping = "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("dockerd exited at start: " + log_tail(2048));
    }
    if (fs::exists(socket_)) {
      const auto answer = unix_http(socket_, ping, 2);
      if (answer.starts_with("HTTP/1.1 200") && answer.ends_with("OK")) return {};
    }
    if (Clock::now() >= until) {
      stop_daemon();
      return std::unexpected("dockerd did not answer within 120 s: " + log_tail(2048));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RealDockerd::~RealDockerd() {
  if (pid_ > 0) {
    remove_objects();
    stop_daemon();
  }
  end_leftover_processes();
  delete_leftover_bridges();
  detach_leftover_mounts();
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

std::string RealDockerd::log_tail(std::size_t bytes) const {
  const auto text = read_file(dir_ / "dockerd.log");
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

void RealDockerd::remove_objects() {
  const auto containers = docker({"ps", "--all", "--quiet", "--no-trunc"});
  for (const auto& id : lines(containers.out)) docker({"rm", "--force", id});
  const auto volumes = docker({"volume", "ls", "--quiet"});
  for (const auto& name : lines(volumes.out)) docker({"volume", "rm", "--force", name});
  const auto networks = docker({"network", "ls", "--quiet", "--no-trunc", "--filter", "type=custom"});
  for (const auto& id : lines(networks.out)) {
    network_ids_.push_back(id);
    docker({"network", "rm", id});
  }
}

void RealDockerd::stop_daemon() {
  stop_child(pid_, std::chrono::seconds(30));
  pid_ = -1;
}

void RealDockerd::end_leftover_processes() {
  // The daemon stops its containerd as it shuts down, and containerd its
  // shims; whatever still runs with our private directories on its command
  // line (a daemon killed at its time limit leaves them) was started by this
  // test and is ended here, one process ID at a time.
  const std::string marker = dir_.path().string() + "/";
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const pid_t pid = std::stoi(name);
      if (pid != ::getpid() && command_line(pid).find(marker) != std::string::npos) found.push_back(pid);
    }
    ::closedir(proc);
  }
  for (const pid_t pid : found) ::kill(pid, SIGTERM);
  for (const pid_t pid : found) {
    if (!wait_gone(pid, std::chrono::seconds(10))) {
      ::kill(pid, SIGKILL);
      wait_gone(pid, std::chrono::seconds(5));
    }
  }
}

void RealDockerd::delete_leftover_bridges() {
  for (const auto& id : network_ids_) {
    const std::string bridge = "br-" + id.substr(0, 12);
    if (fs::exists(fs::path("/sys/class/net") / bridge) && ::access(ip_path, X_OK) == 0) {
      run_command({ip_path, "link", "delete", bridge}, {search_path}, 30);
    }
  }
}

void RealDockerd::detach_leftover_mounts() {
  const std::string root = dir_.path().string();
  std::vector<std::string> targets;
  std::istringstream table(read_file("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, source, target;
    fields >> id >> parent >> device >> source >> target;
    target = unescape_mount_path(target);
    if (target == root || target.starts_with(root + "/")) targets.push_back(target);
  }
  // Deepest first.
  std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& target : targets) ::umount2(target.c_str(), MNT_DETACH);
}


std::expected<std::unique_ptr<LoopbackRegistry>, std::string> LoopbackRegistry::start() {
  if (::access(registry_path, X_OK) != 0) return std::unexpected(std::string(registry_path) + " is not installed");
  std::unique_ptr<LoopbackRegistry> registry(new LoopbackRegistry());
  fs::permissions(registry->dir_.path(), fs::perms::owner_all);
  // The port is free when chosen but may be taken before the registry
  // binds it: then the registry exits and another port is tried.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const unsigned port = free_loopback_port();
    if (port == 0) return std::unexpected("no free port on 127.0.0.1");
    auto launched = registry->launch(port);
    if (launched) return registry;
    why = launched.error();
  }
  return std::unexpected(why);
}

std::expected<void, std::string> LoopbackRegistry::launch(unsigned port) {
  const auto root = dir_.path();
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
  pid_ = spawn_child({registry_path, "serve", (root / "config.yml").string()}, {search_path}, root / "registry.log");
  if (pid_ < 0) return std::unexpected("cannot start the registry");

  const auto until = Clock::now() + std::chrono::seconds(120);
  const std::string probe = "GET /v2/ HTTP/1.1\r\nHost: " + address_ + "\r\nConnection: close\r\n\r\n";
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("the registry exited at start: " + log());
    }
    if (loopback_http(port, probe, 2).starts_with("HTTP/1.1 200")) return {};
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

}  // namespace calderix::testing

/*
 * Starts a program with posix_spawnp and owns what comes of it: the pid, a pidfd that tells of its
 * exit and, with a pipe, the read end of its standard output. read_output() and wait() are
 * coroutines that suspend instead of blocking a thread. With a pipe, reading must come before or
 * alongside waiting, because a child blocked on a full pipe does not exit. reaped_ records whether
 * the status was collected, and from it the destructor decides whether to kill the group.
 */
#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>
#include <utility>

#include "core/child_signals.hpp"

extern char** environ;  // NOLINT: the process environment

namespace calderix::core {

namespace {

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A descriptor for Asio that owns its own duplicate, so that a cancelled
// wait never closes the child's descriptor twice.
using Descriptor = boost::asio::posix::stream_descriptor;
std::expected<Descriptor, std::error_code> watch(const boost::asio::any_io_executor& executor, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return Descriptor(executor, copy);
}

}  // namespace

std::expected<ChildProcess, int> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                     Output output) {
  std::array<int, 2> pipe_fds{-1, -1};
  // Without a pipe both entries stay -1, which close_quietly() skips. O_CLOEXEC keeps these two
  // descriptors out of the started program; the dup2 below gives it a standard output without that
  // flag.
  if (output == Output::Pipe && ::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which lets the
  // destructor signal -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  restore_child_signals(attributes);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copy of the write end has to go, or read_output() would never see the end of the
  // output.
  close_quietly(pipe_fds[1]);
  if (started != 0) {
    close_quietly(pipe_fds[0]);
    return std::unexpected(started);
  }
  // From here the child is owned: any failure below kills and reaps it.
  ChildProcess child(pid, -1, pipe_fds[0]);
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ < 0) return std::unexpected(errno);
  return child;
}

// The source keeps no descriptors and counts as reaped, so its destructor does nothing and wait()
// on it is refused.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      output_(std::exchange(other.output_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  // The descriptors close first, so a child blocked writing its output sees
  // the pipe gone before it is killed.
  close_quietly(output_);
  close_quietly(pidfd_);
  if (reaped_ || pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Collects the child without blocking if it has exited. The value is the raw wait status: an exit
// code of 1 arrives as 256. Setting reaped_ keeps the destructor from signalling a pid that may
// since belong to another process.
std::optional<int> ChildProcess::try_reap() {
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  return status;
}

Task<std::optional<std::string>> ChildProcess::read_output(std::size_t limit) {
  if (output_ < 0) co_return std::nullopt;
  auto executor = co_await boost::asio::this_coro::executor;
  auto watched = watch(executor, output_);
  if (!watched) co_return std::nullopt;
  // One byte beyond the limit tells a full output from one too long. With a limit of 4 the buffer
  // holds 5: four bytes leave room for the read that meets the end, while a fifth makes total 5
  // and the answer nothing.
  std::string collected(limit + 1, '\0');
  std::size_t total = 0;
  for (;;) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto space = boost::asio::buffer(collected.data() + total, collected.size() - total);
    auto read = watched->async_read_some(space, token);
    std::tuple<boost::system::error_code, std::size_t> got = co_await std::move(read);
    total += std::get<1>(got);
    if (std::get<0>(got) == boost::asio::error::eof) break;
    if (std::get<0>(got) || total > limit) co_return std::nullopt;
  }
  collected.resize(total);
  co_return collected;
}

Task<std::expected<int, std::error_code>> ChildProcess::wait() {
  if (reaped_) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
  auto executor = co_await boost::asio::this_coro::executor;
  auto watched = watch(executor, pidfd_);
  if (!watched) co_return std::unexpected(watched.error());
  for (;;) {
    // Reaping comes before waiting, so a child that has already exited is answered at once.
    // Otherwise the pidfd turns readable at the exit and the next pass collects the status.
    if (auto status = try_reap()) co_return *status;
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto waiting = watched->async_wait(boost::asio::posix::descriptor_base::wait_read, token);
    std::tuple<boost::system::error_code> waited = co_await std::move(waiting);
    if (const auto& ec = std::get<0>(waited)) {
      co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
  }
}

}  // namespace calderix::core

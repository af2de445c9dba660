#include "platform/bounded_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/event_loops.hpp"
#include "platform/child_signals.hpp"

extern char** environ;  // NOLINT: the process environment

namespace calderix::platform {

namespace {

using Descriptor = boost::asio::posix::stream_descriptor;

std::error_code os_error(int number) { return {number, std::system_category()}; }

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps a child that has exited or is about to (it was just sent SIGKILL).
// A blocking wait, so it never runs on an Asio worker thread.
void reap_in_background(pid_t pid) {
  BlockingPool::current().post([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

// The child from its start until it was reaped. Let go of unreaped, it kills
// the child's process group and the child itself and leaves the reaping to
// the blocking pool. The group kill is safe only because the leader is not
// reaped yet: while it exists, even as a zombie, its process ID (and so the
// group ID) cannot be given to another process.
class OwnedChild {
 public:
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    // The child may have left its group; the group kill would miss it then.
    ::kill(pid_, SIGKILL);
    reap_in_background(pid_);
  }

  pid_t pid() const { return pid_; }

  // Kills what is left in the child's group; only before the reaping.
  void sweep_group() const {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // Reaps the child whose exit has already been observed; false when it
  // could not be reaped at once (the destructor then leaves it to the pool).
  bool reap_exited() {
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_ || (got < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// What one of the run's concurrent activities ended with.
struct Step {
  enum class Kind : std::uint8_t {
    Done,       // a pipe read to its end, or the exit observed
    Failed,     // `error` says why
    Deadline,   // the run's deadline passed
    Cancelled,  // the deadline timer was stopped because the run completed
  };
  Kind kind = Kind::Failed;
  ChildError error{ChildError::Kind::Wait, std::make_error_code(std::errc::operation_canceled)};
  int wait_status = 0;
  std::string bytes;
};

Step failed(ChildError::Kind kind, std::error_code error) {
  Step step;
  step.error = ChildError{kind, error};
  return step;
}

Step done() {
  Step step;
  step.kind = Step::Kind::Done;
  return step;
}

// Reads one pipe to its end through an 8192-byte buffer, keeping at most
// `keep` bytes. Past that, with `overflow_fails`, reading stops one byte
// later and the step fails; otherwise the rest is read and dropped, so the
// child never blocks on a full pipe.
Task<Step> capture(std::shared_ptr<Descriptor> pipe, std::size_t keep, bool overflow_fails) {
  Step step = done();
  std::array<char, 8192> buffer{};
  std::size_t seen = 0;
  for (;;) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    // A failing window reads no further than the one byte that proves the
    // overflow.
    const std::size_t ask = overflow_fails ? std::min(buffer.size(), keep + 1 - seen) : buffer.size();
    auto read = pipe->async_read_some(boost::asio::buffer(buffer.data(), ask), token);
    std::tuple<boost::system::error_code, std::size_t> got = co_await std::move(read);
    const auto& [ec, n] = got;
    if (n > 0) {
      seen += n;
      const std::size_t room = keep - step.bytes.size();
      step.bytes.append(buffer.data(), std::min(n, room));
      if (overflow_fails && seen > keep) {
        co_return failed(ChildError::Kind::OutputLimit, {});
      }
    }
    if (ec == boost::asio::error::eof) break;
    if (ec) co_return failed(ChildError::Kind::Read, os_error(ec.value()));
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  co_return step;
}

// Reads one pipe to its end through an 8192-byte buffer, keeping its last
// `keep` bytes. When more came, what is kept starts after the first line
// feed in it, so that it holds whole lines only (and nothing when the last
// `keep` bytes are all one line).
Task<Step> capture_tail(std::shared_ptr<Descriptor> pipe, std::size_t keep) {
  Step step = done();
  std::array<char, 8192> buffer{};
  bool cut = false;
  for (;;) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto read = pipe->async_read_some(boost::asio::buffer(buffer), token);
    std::tuple<boost::system::error_code, std::size_t> got = co_await std::move(read);
    const auto& [ec, n] = got;
    if (n > 0 && keep > 0) {
      step.bytes.append(buffer.data(), n);
      // Trimmed once twice the tail has gathered, so that each byte is
      // moved a bounded number of times.
      if (step.bytes.size() > 2 * keep) {
        step.bytes.erase(0, step.bytes.size() - keep);
        cut = true;
      }
    }
    if (ec == boost::asio::error::eof) break;
    if (ec) co_return failed(ChildError::Kind::Read, os_error(ec.value()));
  }
  if (step.bytes.size() > keep) {
    step.bytes.erase(0, step.bytes.size() - keep);
    cut = true;
  }
  if (cut) {
    const auto line_end = step.bytes.find('\n');
    step.bytes.erase(0, line_end == std::string::npos ? step.bytes.size() : line_end + 1);
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  co_return step;
}

// The raw wait status of an exited child, rebuilt from what waitid saw.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

// Waits until the child has exited without reaping it: the zombie keeps the
// process-group ID reserved for the sweep that may follow.
Task<Step> observe_exit(std::shared_ptr<Descriptor> pidfd, pid_t pid) {
  for (;;) {
    siginfo_t info{};
    int r = -1;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) co_return failed(ChildError::Kind::Wait, os_error(errno));
    if (info.si_pid == pid) {
      Step step = done();
      step.wait_status = wait_status_of(info);
      co_return step;
    }
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto readable = pidfd->async_wait(Descriptor::wait_read, token);
    std::tuple<boost::system::error_code> waited = co_await std::move(readable);
    if (const auto& ec = std::get<0>(waited)) co_return failed(ChildError::Kind::Wait, os_error(ec.value()));
  }
}

Task<Step> no_stream() { co_return done(); }

Task<Step> deadline(std::shared_ptr<boost::asio::steady_timer> timer) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto expiry = timer->async_wait(token);
  std::tuple<boost::system::error_code> waited = co_await std::move(expiry);
  Step step;
  step.kind = std::get<0>(waited) ? Step::Kind::Cancelled : Step::Kind::Deadline;
  co_return step;
}

// Ends the group at the first failure, at the deadline, or once the three
// activities are done (which stops the timer).
class FirstFailure {
 public:
  explicit FirstFailure(std::shared_ptr<std::atomic<int>> completed) : completed_(std::move(completed)) {}
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& error, const Step& step) const {
    if (error) return boost::asio::cancellation_type::terminal;
    switch (step.kind) {
      case Step::Kind::Done:
        return ++*completed_ == 3 ? boost::asio::cancellation_type::terminal : boost::asio::cancellation_type::none;
      case Step::Kind::Cancelled:
        return boost::asio::cancellation_type::none;
      case Step::Kind::Failed:
      case Step::Kind::Deadline:
        break;
    }
    return boost::asio::cancellation_type::terminal;
  }

 private:
  std::shared_ptr<std::atomic<int>> completed_;
};

struct Spawned {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

std::expected<Spawned, std::error_code> spawn(const ChildSpec& spec) {
  // The lookup is done here, not by posix_spawnp: that one searches after the
  // child has changed into `directory`, where an empty or relative PATH
  // entry names the directory the child runs in.
  std::string executable = spec.program;
  if (spec.search_path && spec.program.find('/') == std::string::npos) {
    auto found = find_program(spec.program);
    if (!found) return std::unexpected(os_error(ENOENT));
    executable = std::move(*found);
  }

  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (!spec.discard_stdout && ::pipe2(out.data(), O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  if (spec.drain_stderr && ::pipe2(err.data(), O_CLOEXEC) != 0) {
    const int e = errno;
    close_quietly(out[0]);
    close_quietly(out[1]);
    return std::unexpected(os_error(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) {
    e = spec.discard_stdout ? posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)
                            : posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  if (e == 0) {
    e = spec.drain_stderr ? posix_spawn_file_actions_adddup2(&actions, err[1], 2)
                          : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of the daemon's own reaches the child: descriptors opened
  // without close-on-exec (the API listener among them) would otherwise
  // outlive a daemon that is killed while the child runs.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (e == 0 && !spec.directory.empty()) e = posix_spawn_file_actions_addchdir_np(&actions, spec.directory.c_str());
  if (e == 0) e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  if (e == 0) e = posix_spawnattr_setpgroup(&attributes, 0);
  if (e == 0) e = restore_child_signals(attributes);

  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.environment.size() + 1);
  for (const auto& v : spec.environment) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (e == 0) {
    e = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_quietly(out[1]);
  close_quietly(err[1]);
  if (e != 0) {
    close_quietly(out[0]);
    close_quietly(err[0]);
    return std::unexpected(os_error(e));
  }
  return Spawned{pid, out[0], err[0]};
}

}  // namespace

std::optional<std::int32_t> ChildOutcome::code() const {
  if (!WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

Task<std::expected<ChildOutcome, ChildError>> run_child(ChildSpec spec) {
  auto spawned = spawn(spec);
  if (!spawned) co_return std::unexpected(ChildError{ChildError::Kind::Start, spawned.error()});
  // The limit counts from here, once the child is running.
  const auto started = std::chrono::steady_clock::now();
  if (spawned->pid <= 0) {
    close_quietly(spawned->stdout_fd);
    close_quietly(spawned->stderr_fd);
    co_return std::unexpected(ChildError{ChildError::Kind::Identity, {}});
  }

  auto executor = co_await boost::asio::this_coro::executor;
  // The child is declared before its pipes so that they close first: a child
  // blocked writing sees them gone before it is killed.
  OwnedChild child(spawned->pid);
  std::shared_ptr<Descriptor> out;
  if (spawned->stdout_fd >= 0) out = std::make_shared<Descriptor>(executor, spawned->stdout_fd);
  std::shared_ptr<Descriptor> err;
  if (spawned->stderr_fd >= 0) err = std::make_shared<Descriptor>(executor, spawned->stderr_fd);
  const int raw_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (raw_pidfd < 0) co_return std::unexpected(ChildError{ChildError::Kind::Wait, os_error(errno)});
  auto pidfd = std::make_shared<Descriptor>(executor, raw_pidfd);
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  timer->expires_at(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(spec.limit));

  auto completed = std::make_shared<std::atomic<int>>(0);
  auto reading = out ? capture(out, spec.stdout_keep, spec.stdout_overflow_fails) : no_stream();
  auto draining = err ? capture_tail(err, spec.stderr_tail) : no_stream();
  auto exiting = observe_exit(pidfd, child.pid());
  auto expiring = deadline(timer);
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(executor, std::move(reading), boost::asio::deferred),
      boost::asio::co_spawn(executor, std::move(draining), boost::asio::deferred),
      boost::asio::co_spawn(executor, std::move(exiting), boost::asio::deferred),
      boost::asio::co_spawn(executor, std::move(expiring), boost::asio::deferred));
  auto all = group.async_wait(FirstFailure(completed), boost::asio::use_awaitable);
  auto results = co_await std::move(all);

  // The completion order comes first, then an (exception, step) pair per
  // activity in the order they were given.
  const auto& order = std::get<0>(results);
  const std::array<const std::exception_ptr*, 4> errors{&std::get<1>(results), &std::get<3>(results),
                                                        &std::get<5>(results), &std::get<7>(results)};
  std::array<Step*, 4> steps{&std::get<2>(results), &std::get<4>(results), &std::get<6>(results),
                             &std::get<8>(results)};
  const bool complete = !*errors[0] && !*errors[1] && !*errors[2] && steps[0]->kind == Step::Kind::Done &&
                        steps[1]->kind == Step::Kind::Done && steps[2]->kind == Step::Kind::Done;
  if (!complete) {
    // The first activity to fail decides; the others were abandoned because
    // of it. Leaving the scope kills the group and the child.
    for (const std::size_t i : order) {
      if (*errors[i]) co_return std::unexpected(ChildError{ChildError::Kind::Wait, {}});
      if (steps[i]->kind == Step::Kind::Deadline) co_return std::unexpected(ChildError{ChildError::Kind::Timeout, {}});
      if (steps[i]->kind == Step::Kind::Failed) co_return std::unexpected(steps[i]->error);
    }
    co_return std::unexpected(ChildError{ChildError::Kind::Wait, std::make_error_code(std::errc::operation_canceled)});
  }

  if (spec.always_sweep_group) child.sweep_group();
  child.reap_exited();
  co_return ChildOutcome{std::move(steps[0]->bytes), std::move(steps[1]->bytes), steps[2]->wait_status};
}

std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& removed) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto is_removed = [&](std::string_view name) {
    return std::find(removed.begin(), removed.end(), name) != removed.end();
  };
  auto is_set = [&](std::string_view name) {
    return std::any_of(set.begin(), set.end(), [&](const std::string& s) { return name_of(s) == name; });
  };
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = name_of(text);
    if (is_removed(name) || is_set(name)) continue;
    if (name == "PATH" && text.size() > name.size()) {
      result.push_back("PATH=" + absolute_search_path(text.substr(name.size() + 1)));
    } else {
      result.emplace_back(text);
    }
  }
  for (const auto& s : set) {
    if (!is_removed(name_of(s))) result.push_back(s);
  }
  return result;
}

namespace {

// Calls `each` with every absolute entry of a PATH value, in order, until it
// answers true.
template <class F>
void for_each_absolute_entry(std::string_view search_path, F each) {
  for (;;) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/' && each(entry)) return;
    if (colon == std::string_view::npos) return;
    search_path.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string absolute_search_path(std::string_view search_path) {
  std::string joined;
  for_each_absolute_entry(search_path, [&](std::string_view entry) {
    if (!joined.empty()) joined += ':';
    joined += entry;
    return false;
  });
  return joined;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  for_each_absolute_entry(search_path, [&](std::string_view entry) {
    std::string candidate(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) return false;
    found = std::move(candidate);
    return true;
  });
  return found;
}

std::optional<std::string> find_program(std::string_view name) {
  const char* search_path = ::getenv("PATH");
  return find_program(name, search_path != nullptr ? std::string_view(search_path) : default_search_path);
}

}  // namespace calderix::platform

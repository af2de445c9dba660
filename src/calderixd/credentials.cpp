#include "calderixd/credentials.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

#include "core/blocking.hpp"
#include "core/child_signals.hpp"
#include "core/files.hpp"
#include "core/oneshot.hpp"
#include "core/ssh.hpp"
#include "core/text.hpp"

extern char** environ;

namespace calderix::daemon {
namespace {

using service::CredentialId;
using service::CredentialRecord;
using service::ExecutionError;
namespace fs = std::filesystem;

std::unexpected<ExecutionError> unavailable() {
  return std::unexpected(ExecutionError(ExecutionError::Kind::CredentialUnavailable));
}

// A started child process, killed with its whole process group and reaped
// when it is dropped before it was seen to exit: on a time-out, on an early
// failure, and when the awaiting coroutine is cancelled or destroyed.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  // The exit status once the child has exited, without waiting.
  std::optional<int> try_reap() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return std::nullopt;
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct Spawned {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output
};

// Starts the program in a process group of its own, standard input and
// error on the null device, standard output into a pipe.
std::optional<Spawned> spawn(const std::string& program, const std::vector<std::string>& args) {
  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  core::restore_child_signals(attributes);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (started != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  return Spawned{pid, pipe_fds[0]};
}

struct Collected {
  std::string output;
  std::optional<int> status;  // none: reading or waiting failed, or too much output
};

// Reads the child's output to its end, at most one byte past the limit, then
// waits for the child to exit.
core::Task<Collected> collect(boost::asio::posix::stream_descriptor& output,
                              boost::asio::posix::stream_descriptor& exited, Child& child) {
  Collected collected;
  std::array<char, keygen_output_limit + 1> buffer{};
  std::size_t total = 0;
  for (;;) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto read = output.async_read_some(boost::asio::buffer(buffer.data() + total, buffer.size() - total), token);
    std::tuple<boost::system::error_code, std::size_t> got = co_await std::move(read);
    total += std::get<1>(got);
    if (std::get<0>(got) == boost::asio::error::eof) break;
    if (std::get<0>(got)) co_return collected;
    if (total > keygen_output_limit) co_return collected;
  }
  collected.output.assign(buffer.data(), total);
  for (;;) {
    if (auto status = child.try_reap()) {
      collected.status = status;
      co_return collected;
    }
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto wait = exited.async_wait(boost::asio::posix::descriptor_base::wait_read, token);
    std::tuple<boost::system::error_code> waited = co_await std::move(wait);
    if (std::get<0>(waited)) co_return collected;
  }
}

}  // namespace

// The one-permit lock of a Credentials handle. Waiters queue for the permit;
// a waiter that stopped waiting is skipped when the permit is passed on.
struct Credentials::Lock {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<core::OneShot<bool>>> waiters;

  // True once the permit is this caller's.
  core::Task<bool> acquire() {
    std::shared_ptr<core::OneShot<bool>> ticket;
    {
      std::lock_guard guard(mutex);
      if (!held) {
        held = true;
        co_return true;
      }
      ticket = std::make_shared<core::OneShot<bool>>();
      waiters.push_back(ticket);
    }
    auto handed = co_await ticket->receive();
    co_return handed.has_value();
  }

  void release() {
    for (;;) {
      std::shared_ptr<core::OneShot<bool>> next;
      {
        std::lock_guard guard(mutex);
        if (waiters.empty()) {
          held = false;
          return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
      }
      if (next->send(true)) return;
    }
  }

  // Releases the permit when dropped.
  class Held {
   public:
    explicit Held(std::shared_ptr<Lock> lock) : lock_(std::move(lock)) {}
    ~Held() { lock_->release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::shared_ptr<Lock> lock_;
  };
};

namespace {

// Removes the staging directory if the creation is abandoned before it
// removed it itself (the awaiting coroutine was cancelled or destroyed).
class StageGuard {
 public:
  explicit StageGuard(fs::path stage) : stage_(std::move(stage)) {}
  ~StageGuard() {
    if (stage_.empty()) return;
    std::error_code ignored;
    fs::remove_all(stage_, ignored);
  }
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;
  void disarm() { stage_.clear(); }

 private:
  fs::path stage_;
};

// The credentials directory checked or created, and a fresh staging
// directory ".stage-XXXXXX" in it.
CredentialResult<fs::path> make_stage(const fs::path& dir) {
  if (auto checked = private_directory(dir); !checked) return std::unexpected(checked.error());
  std::string pattern = (dir / ".stage-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return unavailable();
  return fs::path(pattern);
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

// Puts the staged private key in place under its final name, durably, and
// never over an existing file; then removes the staging directory.
CredentialResult<void> install(const fs::path& stage, const fs::path& dir, const fs::path& target) {
  const fs::path staged = stage / "probe";
  if (auto checked = check_file(staged); !checked) return checked;
  if (core::files::sync_file(staged)) return unavailable();
  if (core::files::sync_directory(stage)) return unavailable();
  if (::link(staged.c_str(), target.c_str()) != 0) return unavailable();
  if (core::files::sync_directory(dir)) return unavailable();
  std::error_code removed;
  fs::remove_all(stage, removed);
  if (removed) return unavailable();
  return {};
}

}  // namespace

core::Task<CredentialResult<std::string>> keygen(std::vector<std::string> args, KeygenOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto spawned = spawn(options.program, args);
  if (!spawned) co_return unavailable();
  auto executor = co_await boost::asio::this_coro::executor;
  // Declared first so that it is dropped last: the descriptors close before
  // a child that is still running is killed and reaped.
  Child child(spawned->pid);
  boost::asio::posix::stream_descriptor output(executor, spawned->output);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0));
  if (pidfd < 0) co_return unavailable();
  boost::asio::posix::stream_descriptor exited(executor, pidfd);

  boost::asio::steady_timer timer(executor, options.limit);
  auto run = collect(output, exited, child);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(run) || std::move(expiry));
  if (first.index() != 0) co_return unavailable();
  const Collected collected = std::get<0>(std::move(first));
  if (!collected.status || !WIFEXITED(*collected.status) || WEXITSTATUS(*collected.status) != 0) {
    co_return unavailable();
  }
  if (!core::text::is_valid_utf8(collected.output)) co_return unavailable();
  co_return collected.output;
}

CredentialResult<void> private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A new entry in the parent is durable only once the parent is flushed.
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return unavailable();
    if (core::files::sync_directory(parent)) return unavailable();
  } else if (errno != EEXIST) {
    return unavailable();
  }
  if (core::files::check_private_directory(dir)) return unavailable();
  return {};
}

CredentialResult<void> check_file(const fs::path& file) {
  if (core::files::check_private_file(file, key_file_limit)) return unavailable();
  return {};
}

Credentials::Credentials(const fs::path& state_dir, KeygenOptions keygen)
    : directory_(state_dir / "credentials"), keygen_(std::move(keygen)), lock_(std::make_shared<Lock>()) {}

fs::path Credentials::path(const CredentialId& id) const { return directory_ / id.to_string(); }

core::Task<CredentialResult<void>> Credentials::verify(CredentialId id) const {
  auto job = [dir = directory_, file = path(id)]() -> CredentialResult<void> {
    if (auto checked = private_directory(dir); !checked) return checked;
    return check_file(file);
  };
  auto outcome = co_await core::run_blocking(std::move(job));
  if (!outcome) co_return unavailable();
  co_return *outcome;
}

core::Task<CredentialResult<std::string>> Credentials::public_key(CredentialId id) const {
  std::vector<std::string> args{"-y", "-f", path(id).string()};
  auto printed = co_await keygen(std::move(args), keygen_);
  if (!printed) co_return std::unexpected(printed.error());
  auto canonical = core::canonical_ssh_public_key(*printed);
  if (!canonical) co_return unavailable();
  co_return std::move(*canonical);
}

core::Task<CredentialResult<CredentialRecord>> Credentials::ensure(service::StateRepository& store,
                                                                  const service::Clock& clock) const {
  const std::shared_ptr<Lock> lock = lock_;
  const bool acquired = co_await lock->acquire();
  if (!acquired) co_return unavailable();
  const Lock::Held permit(lock);

  service::Command find = service::Command::FindProbeCredential{};
  auto reply = co_await store.execute(std::move(find));
  if (!reply) co_return unavailable();
  const auto* found = reply->get<service::Reply::ProbeCredential>();
  if (!found) co_return unavailable();
  if (!found->credential) {
    auto created = co_await create(store, clock);
    co_return created;
  }

  // The recorded credential is used only while its key file is intact and
  // still holds the recorded key; it is never replaced here.
  const CredentialRecord recorded = *found->credential;
  auto verified = co_await verify(recorded.id);
  if (!verified) co_return std::unexpected(verified.error());
  auto key = co_await public_key(recorded.id);
  if (!key) co_return std::unexpected(key.error());
  if (*key != recorded.public_key) co_return unavailable();
  co_return recorded;
}

core::Task<CredentialResult<CredentialRecord>> Credentials::create(service::StateRepository& store,
                                                                  const service::Clock& clock) const {
  auto staging = [dir = directory_] { return make_stage(dir); };
  auto staged = co_await core::run_blocking(std::move(staging));
  if (!staged || !*staged) co_return unavailable();
  const fs::path stage = **staged;
  StageGuard guard(stage);

  std::vector<std::string> args{"-q", "-t", "ed25519", "-N", "", "-C", "calderix-node", "-f",
                                (stage / "probe").string()};
  auto generated = co_await keygen(std::move(args), keygen_);

  std::optional<std::string> key;
  std::optional<CredentialResult<void>> installed;
  const CredentialId id = CredentialId::generate();
  if (generated) {
    auto reading = [file = stage / "probe.pub"] { return read_text(file); };
    auto text = co_await core::run_blocking(std::move(reading));
    if (text && *text) key = core::canonical_ssh_public_key(**text);
  }
  if (key) {
    auto installing = [stage, dir = directory_, target = path(id)] { return install(stage, dir, target); };
    installed = co_await core::run_blocking(std::move(installing));
  }
  // The staging directory goes whatever happened above.
  auto removing = [stage] {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
  };
  co_await core::run_blocking(std::move(removing));
  guard.disarm();
  if (!installed || !*installed) co_return unavailable();

  service::Command record = service::Command::EnsureCredential{CredentialRecord{id, *key, clock.now_ms()}};
  auto reply = co_await store.execute(std::move(record));
  if (!reply) co_return unavailable();
  const auto* credential = reply->get<service::Reply::Credential>();
  if (!credential) co_return unavailable();
  co_return credential->credential;
}

}  // namespace calderix::daemon

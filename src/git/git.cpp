#include "git/git.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/event_loops.hpp"
#include "platform/bounded_child.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::git {

namespace {

// Standard output kept per command; one byte more fails the command.
constexpr std::size_t output_limit = 4096;
// The end of standard error kept per command, for the error of one that
// fails: git's last lines say why ("fatal: repository ... not found").
constexpr std::size_t said_limit = 2048;

constexpr std::string_view label_resolve = "resolve revision";
constexpr std::string_view label_read = "read revision";
constexpr std::string_view label_reserve = "reserve clone destination";
constexpr std::string_view label_clone = "clone";
constexpr std::string_view label_branch = "validate branch";
constexpr std::string_view label_tag = "validate tag";
constexpr std::string_view label_checkout = "checkout";

// What every git child gets on top of the daemon's environment: no prompt
// for credentials, ssh that fails instead of asking, the usual transports
// only, no system-wide configuration and no trace output.
const std::vector<std::string>& hardened_variables() {
  static const std::vector<std::string> set{
      "GIT_TERMINAL_PROMPT=0",
      "GIT_SSH_COMMAND=ssh -oBatchMode=yes",
      "GIT_ALLOW_PROTOCOL=https:http:ssh:git:file",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_TRACE2=0",
      "GIT_TRACE2_EVENT=0",
      "GIT_TRACE2_PERF=0",
  };
  return set;
}

// Variables of the daemon's own environment that would point git at another
// repository, another index or object store, trace output, or a program
// asking for credentials.
const std::vector<std::string>& removed_variables() {
  static const std::vector<std::string> removed{
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_INDEX_FILE",
      "GIT_COMMON_DIR",
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_TRACE",
      "GIT_TRACE_PACKET",
      "GIT_TRACE_CURL",
      "GIT_CURL_VERBOSE",
      "GIT_ASKPASS",
      "SSH_ASKPASS",
  };
  return removed;
}

platform::BoxedError lost_task() { return platform::box_message("blocking task ended without a result"); }

GitError child_failure(std::string_view operation, const platform::ChildError& error) {
  using Kind = platform::ChildError::Kind;
  switch (error.kind) {
    case Kind::OutputLimit: return GitError::output_limit(operation);
    case Kind::Timeout: return GitError::timeout(operation);
    case Kind::Identity:
      if (!error.error) return GitError::io(operation, platform::box_message("child process identity unavailable"));
      return GitError::io(operation, platform::box_os_error(error.error));
    case Kind::Start:
    case Kind::Read:
    case Kind::Wait: break;
  }
  return GitError::io(operation, platform::box_os_error(error.error));
}

bool is_full_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!platform::text::is_hex_digit(c)) return false;
  }
  return true;
}

std::error_code remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return error;
}

// The state a reservation shares with the blocking job that creates the
// destination. The job may still be running when the clone is abandoned;
// whichever of the two comes second removes the directory, so a destination
// created for an abandoned clone never stays behind.
struct ReservationState {
  explicit ReservationState(std::filesystem::path p) : path(std::move(p)) {}

  // On the blocking pool: creates the destination itself (no parents,
  // 0777 before the umask); it must not exist yet.
  std::error_code create() {
    std::error_code error;
    if (::mkdir(path.c_str(), 0777) != 0) error = std::error_code(errno, std::generic_category());
    bool remove_now = false;
    {
      std::lock_guard lock(mutex);
      created = !error;
      remove_now = created && released;
    }
    if (remove_now) remove_tree(path);
    return error;
  }

  const std::filesystem::path path;
  std::mutex mutex;
  bool created = false;
  bool released = false;
};

// Guard of a clone destination: armed once the destination was created by
// this clone, until the clone succeeds or its removal after a failure
// succeeds. Released while armed, it leaves the removal to the blocking pool;
// nobody waits for it.
class CloneReservation {
 public:
  explicit CloneReservation(std::filesystem::path destination)
      : state_(std::make_shared<ReservationState>(std::move(destination))) {}
  CloneReservation(const CloneReservation&) = delete;
  CloneReservation& operator=(const CloneReservation&) = delete;

  ~CloneReservation() {
    bool remove_later = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
      remove_later = state_->created && !disarmed_;
    }
    if (!remove_later) return;
    platform::BlockingPool::current().post([state = state_] { remove_tree(state->path); });
  }

  const std::shared_ptr<ReservationState>& state() const { return state_; }
  void disarm() { disarmed_ = true; }

 private:
  std::shared_ptr<ReservationState> state_;
  bool disarmed_ = false;
};

}  // namespace

SystemGit SystemGit::with_timeout(std::chrono::nanoseconds limit) { return SystemGit("git", limit); }

SystemGit SystemGit::with_executable(std::string executable, std::chrono::nanoseconds limit) {
  return SystemGit(std::move(executable), limit);
}

platform::Task<GitResult<std::string>> SystemGit::run(std::string_view operation, std::vector<std::string> arguments,
                                                  std::optional<std::filesystem::path> directory) const {
  platform::ChildSpec spec;
  spec.program = executable_;
  spec.search_path = true;
  spec.arguments = std::move(arguments);
  spec.environment = platform::environment_with(hardened_variables(), removed_variables());
  if (directory) spec.directory = directory->string();
  spec.drain_stderr = true;
  spec.stderr_tail = said_limit;
  spec.stdout_keep = output_limit;
  spec.stdout_overflow_fails = true;
  // Whatever the command left running in its group is killed even when it
  // succeeded: a capture leaves no process behind.
  spec.always_sweep_group = true;
  spec.limit = limit_;

  auto running = platform::run_child(std::move(spec));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(child_failure(operation, outcome.error()));
  if (!outcome->success()) {
    std::string said(platform::text::trim(outcome->stderr_tail));
    co_return std::unexpected(GitError::failed(operation, outcome->code(), std::move(said)));
  }
  co_return std::move(outcome->stdout_bytes);
}

platform::Task<GitResult<core::GitRevision>> SystemGit::resolve(std::filesystem::path repository,
                                                            std::string revision) const {
  std::vector<std::string> arguments{"rev-parse", "--verify", "--end-of-options", revision + "^{commit}"};
  std::optional<std::filesystem::path> directory(std::move(repository));
  auto running = run(label_resolve, std::move(arguments), std::move(directory));
  CALDERIX_CO_TRY(output, co_await std::move(running));
  if (!platform::text::is_valid_utf8(output)) co_return std::unexpected(GitError::invalid_output(label_read));
  auto parsed = core::GitRevision::create(platform::text::trim(output));
  if (!parsed) co_return std::unexpected(GitError::invalid_output(label_read));
  co_return *parsed;
}

platform::Task<GitResult<core::GitRevision>> SystemGit::head(std::filesystem::path repository) const {
  std::string revision = "HEAD";
  auto resolving = resolve(std::move(repository), std::move(revision));
  auto resolved = co_await std::move(resolving);
  co_return resolved;
}

platform::Task<GitResult<core::GitRevision>> SystemGit::checkout(std::filesystem::path repository,
                                                             core::GitReference reference) const {
  using Kind = core::GitReference::Kind;
  std::string name;
  if (reference.kind == Kind::DefaultBranch) {
    name = "refs/remotes/origin/HEAD";
  } else if (reference.kind == Kind::Commit) {
    if (!is_full_object_id(reference.value)) {
      co_return std::unexpected(GitError::invalid_input("commit must be a full hexadecimal object ID"));
    }
    name = reference.value;
  } else {
    // Branch and tag names are checked by git's own rules before they are
    // put into a revision expression.
    const bool branch = reference.kind == Kind::Branch;
    std::string full = (branch ? "refs/heads/" : "refs/tags/") + reference.value;
    std::vector<std::string> arguments{"check-ref-format", std::move(full)};
    std::optional<std::filesystem::path> nowhere;
    auto checking = run(branch ? label_branch : label_tag, std::move(arguments), std::move(nowhere));
    CALDERIX_CO_CHECK(co_await std::move(checking));
    name = (branch ? "refs/remotes/origin/" : "refs/tags/") + reference.value;
  }

  auto resolving = resolve(repository, std::move(name));
  CALDERIX_CO_TRY(commit, co_await std::move(resolving));

  std::vector<std::string> arguments{"checkout", "--detach", commit.text(), "--"};
  std::optional<std::filesystem::path> directory(repository);
  auto checking_out = run(label_checkout, std::move(arguments), std::move(directory));
  CALDERIX_CO_CHECK(co_await std::move(checking_out));

  auto reading = head(std::move(repository));
  auto now = co_await std::move(reading);
  co_return now;
}

platform::Task<GitResult<core::GitRevision>> SystemGit::clone_repository(core::GitSource source,
                                                                     std::filesystem::path destination) const {
  if (!source.validate()) co_return std::unexpected(GitError::invalid_input("repository location is blank"));

  CloneReservation reservation(destination);
  auto create = [state = reservation.state()] { return state->create(); };
  auto creating = platform::run_blocking(std::move(create));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(GitError::io(label_reserve, lost_task()));
  if (*created) co_return std::unexpected(GitError::io(label_reserve, platform::box_os_error(*created)));

  // The location as the checks read it, never the raw text (see
  // core::git_location).
  std::string from = core::git_location(source.repository_url);
  std::vector<std::string> arguments{"clone", "--no-checkout", "--no-hardlinks", "--", std::move(from), destination};
  std::optional<std::filesystem::path> nowhere;
  auto cloning = run(label_clone, std::move(arguments), std::move(nowhere));
  auto cloned = co_await std::move(cloning);

  std::optional<GitError> failure;
  if (cloned) {
    auto checking_out = checkout(destination, source.reference);
    auto checked_out = co_await std::move(checking_out);
    if (checked_out) {
      reservation.disarm();
      co_return checked_out;
    }
    failure.emplace(std::move(checked_out.error()));
  } else {
    failure.emplace(std::move(cloned.error()));
  }

  auto remove = [path = destination] { return remove_tree(path); };
  auto removing = platform::run_blocking(std::move(remove));
  auto removed = co_await std::move(removing);
  // Unless the removal succeeded the reservation stays armed, and its release
  // tries once more in the background.
  if (!removed) co_return std::unexpected(GitError::cleanup(std::move(*failure), lost_task()));
  if (*removed) co_return std::unexpected(GitError::cleanup(std::move(*failure), platform::box_os_error(*removed)));
  reservation.disarm();
  co_return std::unexpected(std::move(*failure));
}

}  // namespace calderix::git

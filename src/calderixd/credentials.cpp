#include "calderixd/credentials.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async_mutex.hpp"
#include "platform/event_loops.hpp"
#include "platform/bounded_child.hpp"
#include "platform/files.hpp"
#include "core/ssh.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::daemon {
namespace {

using service::CredentialId;
using service::CredentialRecord;
using service::ExecutionError;
namespace fs = std::filesystem;

using platform::files::PathFault;

// Every refusal answers the same "credential_unavailable"; the fault says
// which file broke which rule, or which step failed, for the log.
std::unexpected<ExecutionError> refused(PathFault fault) {
  return std::unexpected(ExecutionError::credential_unavailable(std::move(fault)));
}
std::unexpected<ExecutionError> refused(const fs::path& path, std::string error) {
  return refused(PathFault{path, std::move(error)});
}
std::unexpected<ExecutionError> refused_at(const fs::path& path, std::error_code error) {
  return refused(platform::files::fault_at(path, error));
}
using platform::files::last_error;

// A failure of ssh-keygen's run, as the refusal of the file it was run on
// reads it.
std::unexpected<ExecutionError> keygen_refusal(const fs::path& file, const ExecutionError& error) {
  const auto& fault = error.credential_fault();
  return refused(file, fault ? fault->error : std::string(error.cause()));
}

// The staging directory of one creation, shared with the blocking jobs
// that make it, install from it and remove it. They run one at a time under
// `mutex`: the removal after an abandoned creation never runs beside a job
// of that creation still working in the directory, and a job that comes
// after the removal does nothing.
struct Stage {
  std::mutex mutex;
  fs::path path;      // made and not yet removed
  bool over = false;  // removed: nothing more is made or installed
};

// The credentials directory checked or created, and a fresh staging
// directory ".stage-XXXXXX" in it. Blocking.
CredentialResult<fs::path> make_stage(const fs::path& dir) {
  CALDERIX_CHECK(private_directory(dir));
  std::string pattern = (dir / ".stage-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return refused_at(pattern, last_error());
  return fs::path(pattern);
}

// Ends the creation's use of the staging directory and removes it with
// everything in it. Blocking.
void remove_stage(Stage& stage) {
  std::lock_guard guard(stage.mutex);
  stage.over = true;
  if (stage.path.empty()) return;
  std::error_code ignored;
  fs::remove_all(stage.path, ignored);
  stage.path.clear();
}

// Leaves the removal of the staging directory to the blocking pool when the
// creation ends before it removed the directory itself (the awaiting
// coroutine was cancelled or destroyed). Nobody waits for it.
class StageGuard {
 public:
  StageGuard() : stage_(std::make_shared<Stage>()) {}
  ~StageGuard() {
    if (disarmed_) return;
    platform::BlockingPool::current().post([stage = stage_] { remove_stage(*stage); });
  }
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;

  const std::shared_ptr<Stage>& stage() const { return stage_; }
  void disarm() { disarmed_ = true; }

 private:
  std::shared_ptr<Stage> stage_;
  bool disarmed_ = false;
};

// Puts the staged private key in place under its final name, durably, and
// never over an existing file; then removes the staging directory. Nothing
// is put in place once the creation is over. Blocking.
CredentialResult<void> install(Stage& stage, const fs::path& dir, const fs::path& target) {
  std::lock_guard guard(stage.mutex);
  if (stage.over || stage.path.empty()) return refused(dir, "the creation was abandoned");
  const fs::path staged = stage.path / "probe";
  if (auto checked = check_file(staged); !checked) return checked;
  if (auto failed = platform::files::sync_file(staged)) return refused_at(staged, failed);
  if (auto failed = platform::files::sync_directory(stage.path)) return refused_at(stage.path, failed);
  if (::link(staged.c_str(), target.c_str()) != 0) return refused_at(target, last_error());
  if (auto failed = platform::files::sync_directory(dir)) return refused_at(dir, failed);
  std::error_code removed;
  fs::remove_all(stage.path, removed);
  if (removed) return refused_at(stage.path, removed);
  stage.path.clear();
  stage.over = true;
  return {};
}

}  // namespace

platform::Task<CredentialResult<std::string>> keygen(std::vector<std::string> args, KeygenOptions options) {
  platform::ChildSpec spec;
  spec.program = options.program;
  spec.search_path = true;
  spec.arguments = std::move(args);
  spec.environment = platform::environment_with({}, {});
  spec.stdout_keep = keygen_output_limit;
  spec.stdout_overflow_fails = true;
  spec.limit = options.limit;
  auto running = platform::run_child(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran) {
    using Kind = platform::ChildError::Kind;
    switch (ran.error().kind) {
      case Kind::Timeout:
        co_return refused({}, "ssh-keygen did not end within its time limit");
      case Kind::OutputLimit:
        co_return refused({}, "ssh-keygen printed more than " + std::to_string(keygen_output_limit) + " bytes");
      case Kind::Start:
        co_return refused({}, "ssh-keygen did not start: " + ran.error().error.message());
      default:
        co_return refused({}, "ssh-keygen's run failed: " + ran.error().error.message());
    }
  }
  if (!ran->success()) {
    const auto code = ran->code();
    co_return refused({}, code ? "ssh-keygen exited with status " + std::to_string(*code)
                               : std::string("ssh-keygen was ended by a signal"));
  }
  if (!platform::text::is_valid_utf8(ran->stdout_bytes)) {
    co_return refused({}, "ssh-keygen printed text that is not UTF-8");
  }
  co_return std::move(ran->stdout_bytes);
}

std::optional<platform::files::PathFault> make_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A new entry in the parent is durable only once the parent is flushed.
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return platform::files::PathFault{dir, "no parent directory to flush"};
    if (auto failed = platform::files::sync_directory(parent)) return platform::files::fault_at(parent, failed);
  } else if (errno != EEXIST) {
    return platform::files::fault_at(dir, {errno, std::generic_category()});
  }
  return platform::files::private_directory_problem(dir);
}

CredentialResult<void> private_directory(const fs::path& dir) {
  if (auto fault = make_private_directory(dir)) return refused(std::move(*fault));
  return {};
}

CredentialResult<void> check_file(const fs::path& file) {
  if (auto error = platform::files::check_private_file(file, key_file_limit)) {
    return refused(platform::files::private_file_refusal(file, error, key_file_limit));
  }
  return {};
}

Credentials::Credentials(const fs::path& state_dir, KeygenOptions keygen)
    : directory_(state_dir / "credentials"), keygen_(std::move(keygen)) {}

fs::path Credentials::path(const CredentialId& id) const { return directory_ / id.to_string(); }

platform::Task<CredentialResult<void>> Credentials::verify(CredentialId id) const {
  auto job = [dir = directory_, file = path(id)]() -> CredentialResult<void> {
    if (auto checked = private_directory(dir); !checked) return checked;
    return check_file(file);
  };
  auto outcome = co_await platform::run_blocking(std::move(job));
  if (!outcome) co_return refused(directory_, "the file check failed on the blocking pool");
  co_return *outcome;
}

platform::Task<CredentialResult<std::string>> Credentials::public_key(CredentialId id) const {
  const fs::path file = path(id);
  std::vector<std::string> args{"-y", "-f", file.string()};
  auto listing = keygen(std::move(args), keygen_);
  auto printed = co_await std::move(listing);
  if (!printed) co_return keygen_refusal(file, printed.error());
  auto canonical = core::canonical_ssh_public_key(*printed);
  if (!canonical) co_return refused(file, "ssh-keygen lists no Ed25519 public key for it");
  co_return std::move(*canonical);
}

platform::Task<CredentialResult<CredentialRecord>> Credentials::ensure(service::StateRepository& store,
                                                                  const service::Clock& clock) const {
  auto locking = lock_.lock();
  const platform::AsyncMutex::Guard permit = co_await std::move(locking);

  service::Command find = service::Command::FindProbeCredential{};
  auto reply = co_await store.execute(std::move(find));
  if (!reply) co_return std::unexpected(ExecutionError::credential_unavailable(std::move(reply.error())));
  const auto* found = reply->get<service::Reply::ProbeCredential>();
  if (!found) co_return refused({}, "the store answered with another reply than the probe credential");
  if (!found->credential) {
    auto created = co_await create(store, clock);
    co_return created;
  }

  // The recorded credential is used only while its key file is intact and
  // still holds the recorded key; it is never replaced here.
  const CredentialRecord recorded = *found->credential;
  CALDERIX_CO_CHECK(co_await verify(recorded.id));
  CALDERIX_CO_TRY(key, co_await public_key(recorded.id));
  if (key != recorded.public_key) co_return refused(path(recorded.id), "not the key the store records");
  co_return recorded;
}

platform::Task<CredentialResult<CredentialRecord>> Credentials::create(service::StateRepository& store,
                                                                  const service::Clock& clock) const {
  // From here on the staging directory goes whatever happens: removed below,
  // or by the guard when this creation is abandoned.
  StageGuard guard;
  const std::shared_ptr<Stage> shared = guard.stage();
  auto staging = [shared, dir = directory_]() -> CredentialResult<fs::path> {
    std::lock_guard held(shared->mutex);
    if (shared->over) return refused(dir, "the creation was abandoned");
    auto made = make_stage(dir);
    if (made) shared->path = *made;
    return made;
  };
  auto staged = co_await platform::run_blocking(std::move(staging));
  if (!staged) co_return refused(directory_, "the file work failed on the blocking pool");
  if (!*staged) co_return std::unexpected(std::move(staged->error()));
  const fs::path stage = **staged;

  std::vector<std::string> args{"-q", "-t", "ed25519", "-N", "", "-C", "calderix-node", "-f",
                                (stage / "probe").string()};
  auto generated = co_await keygen(std::move(args), keygen_);

  // The first step that failed; the staging directory goes either way.
  CredentialResult<void> made;
  std::optional<std::string> key;
  const CredentialId id = CredentialId::generate();
  const fs::path public_file = stage / "probe.pub";
  if (!generated) made = keygen_refusal(stage / "probe", generated.error());
  if (made) {
    auto reading = [public_file] { return platform::files::read_text(public_file); };
    auto text = co_await platform::run_blocking(std::move(reading));
    if (!text || !*text) {
      made = refused(public_file, "cannot be read");
    } else {
      key = core::canonical_ssh_public_key(**text);
      if (!key) made = refused(public_file, "not an Ed25519 public key");
    }
  }
  if (made) {
    auto installing = [shared, dir = directory_, target = path(id)] { return install(*shared, dir, target); };
    auto installed = co_await platform::run_blocking(std::move(installing));
    if (installed) {
      made = std::move(*installed);
    } else {
      made = refused(directory_, "the file work failed on the blocking pool");
    }
  }
  auto removing = [shared] { remove_stage(*shared); };
  auto removed = co_await platform::run_blocking(std::move(removing));
  if (removed) guard.disarm();
  if (!made) co_return std::unexpected(std::move(made.error()));

  service::Command record = service::Command::EnsureCredential{CredentialRecord{id, *key, clock.now_ms()}};
  auto reply = co_await store.execute(std::move(record));
  if (!reply) co_return std::unexpected(ExecutionError::credential_unavailable(std::move(reply.error())));
  const auto* credential = reply->get<service::Reply::Credential>();
  if (!credential) co_return refused({}, "the store answered with another reply than the probe credential");
  co_return credential->credential;
}

}  // namespace calderix::daemon

// The node's SSH probe credential: one Ed25519 key pair that the daemon uses
// to log in to every Workspace. The private key is a private file in the
// state directory's "credentials" directory, named by the credential's
// identifier; the public key is recorded in the store. Every failure here is
// the one "credential_unavailable" error, which keeps its cause for the log:
// the file and the rule it breaks ("mode 0644, want 0600"), the failed step,
// or the store's error. Never key material.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_mutex.hpp"
#include "platform/files.hpp"
#include "platform/task.hpp"
#include "service/model/ids.hpp"
#include "service/model/records.hpp"
#include "service/reconcile/clock.hpp"
#include "service/reconcile/execution_error.hpp"
#include "service/repository.hpp"

namespace calderix::daemon {

template <class T>
using CredentialResult = std::expected<T, service::ExecutionError>;

// How `ssh-keygen` is run: the program (looked up on the search path when it
// has no "/") and how long one run may take before it is killed.
struct KeygenOptions {
  std::string program = "ssh-keygen";
  std::chrono::steady_clock::duration limit = std::chrono::seconds(5);
};

// The largest standard output of one `ssh-keygen` run that is accepted.
inline constexpr std::size_t keygen_output_limit = 2048;
// The largest private key file that is accepted.
inline constexpr std::uintmax_t key_file_limit = 16384;

// Runs `ssh-keygen` with the arguments (standard input and error on the null
// device) and returns its standard output: the run must end with status 0
// within the limit and print at most 2048 bytes of UTF-8. A run still going
// when the limit passes, or when the caller stops waiting, is killed.
platform::Task<CredentialResult<std::string>> keygen(std::vector<std::string> args, KeygenOptions options = {});

// Creates the directory with mode 0700 (not its parents; the parent is
// flushed to disk when the directory is new) and checks that it is a
// directory, not a symbolic link, with mode exactly 0700 and owned by this
// process's effective user. Blocking.
CredentialResult<void> private_directory(const std::filesystem::path& dir);
// The same, saying what failed: the system error of a step, or what was
// found against the rules ("mode 0755, want 0700"). Blocking.
std::optional<platform::files::PathFault> make_private_directory(const std::filesystem::path& dir);

// Checks, without following a symbolic link, that the file is a regular file
// of at most 16384 bytes with mode exactly 0600 owned by the effective user.
// Reads only its status. Blocking.
CredentialResult<void> check_file(const std::filesystem::path& file);

// A handle on the credentials directory with its own lock; copies share the
// lock.
class Credentials {
 public:
  explicit Credentials(const std::filesystem::path& state_dir, KeygenOptions keygen = {});

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path path(const service::CredentialId& id) const;

  // The node's probe credential: found in the store and verified against its
  // key file, or created when the store has none. Serialised by the lock.
  platform::Task<CredentialResult<service::CredentialRecord>> ensure(service::StateRepository& store,
                                                                const service::Clock& clock) const;

  // Checks the credentials directory and the credential's key file on the
  // blocking pool.
  platform::Task<CredentialResult<void>> verify(service::CredentialId id) const;

  // The canonical public key of the credential's private key file, as
  // `ssh-keygen -y` prints it.
  platform::Task<CredentialResult<std::string>> public_key(service::CredentialId id) const;

 private:
  platform::Task<CredentialResult<service::CredentialRecord>> create(service::StateRepository& store,
                                                                const service::Clock& clock) const;

  std::filesystem::path directory_;
  KeygenOptions keygen_;
  // Serialises key creation; copies of a Credentials share it.
  mutable platform::AsyncMutex lock_;
};

}  // namespace calderix::daemon

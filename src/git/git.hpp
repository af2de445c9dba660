// Source capture: a Git repository cloned into a fresh directory and checked
// out at exactly one commit with a detached HEAD, all by the host's `git`
// run as a hardened child: no prompts, batch-mode ssh, only the usual
// transports, no system configuration or tracing, the repository variables of
// the daemon's own environment removed, a deadline and a small output limit
// per command, and the command's process group swept when it ends. The end
// of what a failing command wrote to its standard error is kept with its
// error, so that the failure can say why. A clone that fails removes its
// partial directory, also when the caller gives up half-way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact.hpp"
#include "platform/boxed_error.hpp"
#include "core/source.hpp"
#include "platform/task.hpp"

namespace calderix::git {

class GitError final : public platform::ErrorObject {
 public:
  enum class Kind : std::uint8_t { InvalidInput, Io, Failed, Timeout, OutputLimit, InvalidOutput, Cleanup };

  static GitError invalid_input(std::string_view detail);
  static GitError io(std::string_view operation, platform::BoxedError source);
  // `said` is the end of what git wrote to its standard error, if anything:
  // why it failed, in its own words.
  static GitError failed(std::string_view operation, std::optional<std::int32_t> code, std::string said = {});
  static GitError timeout(std::string_view operation);
  static GitError output_limit(std::string_view operation);
  static GitError invalid_output(std::string_view operation);
  // The clone failed (`original`) and removing its partial destination
  // failed too (`source`).
  static GitError cleanup(GitError original, platform::BoxedError source);

  Kind kind() const { return kind_; }
  // The fixed detail of InvalidInput, the operation label of the others.
  std::string_view label() const { return label_; }
  const std::optional<std::int32_t>& code() const { return code_; }
  // The operating-system error of Io and Cleanup; null otherwise.
  const platform::BoxedError& source() const { return source_; }
  // The error that made the clone fail, for Cleanup; null otherwise.
  const std::shared_ptr<const GitError>& original() const { return original_; }
  // The end of git's standard error for Failed; empty otherwise.
  const std::string& said() const { return said_; }

  std::string message() const override;
  // The source of Io and Cleanup; for Failed, what git said.
  platform::BoxedError cause() const override;
  // The variant and its fields by name.
  std::string debug() const;

 private:
  GitError(Kind kind, std::string_view label) : kind_(kind), label_(label) {}

  Kind kind_;
  std::string_view label_;
  std::optional<std::int32_t> code_;
  platform::BoxedError source_;
  std::shared_ptr<const GitError> original_;
  std::string said_;
};

template <class T>
using GitResult = std::expected<T, GitError>;

// The git driver: immutable, usable from several tasks at once.
class SystemGit {
 public:
  // "git" found in the absolute entries of the daemon's PATH (never in the
  // checkout it runs in), with `limit` per command.
  static SystemGit with_timeout(std::chrono::nanoseconds limit);
  // Another executable (a path, or a name looked up through PATH); for tests.
  static SystemGit with_executable(std::string executable, std::chrono::nanoseconds limit);

  const std::string& executable() const { return executable_; }
  std::chrono::nanoseconds limit() const { return limit_; }

  // One git command with exactly `arguments`, in `directory` or the daemon's
  // own: its standard output (at most 4096 bytes). `operation` is a fixed
  // label carried into errors.
  platform::Task<GitResult<std::string>> run(std::string_view operation, std::vector<std::string> arguments,
                                         std::optional<std::filesystem::path> directory) const;
  // The commit `revision` names in `repository`.
  platform::Task<GitResult<core::GitRevision>> resolve(std::filesystem::path repository, std::string revision) const;
  // The commit of HEAD.
  platform::Task<GitResult<core::GitRevision>> head(std::filesystem::path repository) const;
  // Checks `reference` out with a detached HEAD: HEAD's commit afterwards.
  platform::Task<GitResult<core::GitRevision>> checkout(std::filesystem::path repository,
                                                    core::GitReference reference) const;
  // Clones `source` into `destination` (which must not exist; its parent
  // must) and checks its reference out: the commit checked out. git is
  // given the location as core::git_location writes it, the URL the checks
  // read rather than the stored text.
  platform::Task<GitResult<core::GitRevision>> clone_repository(core::GitSource source,
                                                            std::filesystem::path destination) const;

 private:
  SystemGit(std::string executable, std::chrono::nanoseconds limit)
      : executable_(std::move(executable)), limit_(limit) {}

  std::string executable_;
  std::chrono::nanoseconds limit_;
};

}  // namespace calderix::git

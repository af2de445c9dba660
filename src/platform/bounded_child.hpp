// One child process run to its end under bounds: the tool runner behind git
// and the docker CLI.
//
// The child starts with standard input on the null device, SIGPIPE at its
// default action, the environment exactly as given and in a process group of
// its own. Standard output is read through a bounded window; standard error
// goes to the null device or is drained, keeping only its end. The whole run
// has a deadline counted from the start of the child.
//
// The child's exit is observed without reaping it (waitid with WNOWAIT): as
// long as the leader is an unreaped zombie its process-group id cannot be
// handed to anyone else, so killing the group afterwards reaches only what
// the child left behind. Only then is the leader reaped. A run that is
// abandoned (its deadline passed, the awaiting coroutine cancelled or
// destroyed) kills the group and the child and leaves the reaping to the
// blocking pool; it never leaves a child of its own behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/task.hpp"

namespace calderix::platform {

struct ChildSpec {
  // A path run as it is, or, with `search_path`, a name looked up through the
  // daemon's PATH by `find_program` (a name that is not found fails to start
  // with ENOENT). Never looked up by the child itself: it starts in
  // `directory`, where an empty or relative PATH entry would find whatever
  // that directory holds.
  std::string program;
  bool search_path = false;
  // The arguments after the program name.
  std::vector<std::string> arguments;
  // "NAME=value" entries: the child's whole environment.
  std::vector<std::string> environment;
  // The child's working directory; empty for the daemon's own.
  std::string directory;

  // Standard error: to the null device, or a pipe that is read to its end
  // (so a verbose child never blocks on it) and dropped but for its last
  // `stderr_tail` bytes.
  bool drain_stderr = false;
  std::size_t stderr_tail = 0;
  // Standard output to the null device instead of a pipe: nothing is read
  // or kept, and only the exit is awaited.
  bool discard_stdout = false;
  // At most this many bytes of standard output are kept.
  std::size_t stdout_keep = 0;
  // What happens past `stdout_keep`: with `stdout_overflow_fails` reading
  // stops after one byte more and the run fails with OutputLimit; without
  // it the rest is read to end of file and dropped.
  bool stdout_overflow_fails = false;
  // Kill the child's process group after every run, success included.
  // Otherwise the group is killed only when the run did not complete
  // (a failure, the deadline, cancellation).
  bool always_sweep_group = false;

  // Counted from the moment the child has been started.
  std::chrono::nanoseconds limit{0};
};

struct ChildOutcome {
  std::string stdout_bytes;  // the kept prefix
  // The end of standard error, at most `stderr_tail` bytes; when the child
  // wrote more, it begins after a line feed, so that no line is cut.
  std::string stderr_tail;
  int wait_status = 0;  // as waitpid reports it

  bool success() const { return wait_status == 0; }
  // The exit code when the child exited normally; none when a signal ended it.
  std::optional<std::int32_t> code() const;
};

struct ChildError {
  enum class Kind : std::uint8_t {
    Start,        // the child could not be started (`error` says why)
    Identity,     // no usable process id
    Read,         // reading a pipe failed (`error`)
    Wait,         // waiting for the child failed (`error`)
    OutputLimit,  // more standard output than `stdout_keep` with `stdout_overflow_fails`
    Timeout,      // the deadline passed first
  };
  Kind kind = Kind::Start;
  std::error_code error;
};

// Runs the child to its end: its kept output and wait status, or why not.
// Standard output and standard error are read and the exit awaited at the
// same time, so the run completes only when both pipes reached end of file
// and the child exited. A child whose descendant keeps a pipe open therefore
// runs into the deadline.
Task<std::expected<ChildOutcome, ChildError>> run_child(ChildSpec spec);

// The daemon's environment with `set` entries ("NAME=value") put in place of
// any of the same name and the `removed` names taken out. The daemon's PATH
// is passed on with its absolute entries only (`absolute_search_path`), so
// that what the child looks up itself is never found relative to where it
// runs.
std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& removed);

// The search path used when the daemon has no PATH at all, as the C
// library's exec functions have it.
inline constexpr std::string_view default_search_path = "/bin:/usr/bin";

// The absolute entries of a PATH value, in their order, joined by ":";
// empty and relative entries are dropped.
std::string absolute_search_path(std::string_view search_path);

// The absolute path of the program `name` in `search_path` (a PATH value):
// the first absolute entry holding a regular file of that name that this
// process may execute. Empty and relative entries are skipped, and so are
// directories and files without execute permission. None when no entry has
// it, or when `name` is empty or holds a "/" (a path is not looked up).
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// The same in the daemon's PATH, or `default_search_path` without one.
std::optional<std::string> find_program(std::string_view name);

}  // namespace calderix::platform

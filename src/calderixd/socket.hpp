// Binding and serving the daemon's listeners: the error that binding, serving
// and the ordered stop end with, and the small blocking steps on the runtime
// directory, its operator files and the API socket's peers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/files.hpp"
#include "service/reconcile/execution_error.hpp"

namespace calderix::daemon {

// The error of binding, serving and the stop: a fixed code, with what it is
// about where that is one file, directory or socket; the error the
// background task ended with while the daemon served; or a stop without
// either (the background task ended without an error while serving, or the
// store did not shut down).
class DaemonError {
 public:
  struct Code {
    std::string_view code;
    // The path and the system error met there, or what was found there.
    std::optional<platform::files::PathFault> about = std::nullopt;
  };
  struct Background {
    service::ExecutionError error;
  };
  struct Stopped {};

  static DaemonError code(std::string_view code) { return DaemonError(Code{code}); }
  static DaemonError background(service::ExecutionError error) { return DaemonError(Background{std::move(error)}); }
  static DaemonError stopped() { return DaemonError(Stopped{}); }

  // The same coded error, about `path`: `error` is the system error met
  // there or what was found. Other variants are returned as they are.
  DaemonError at(std::filesystem::path path, std::string error) && {
    if (auto* c = std::get_if<Code>(&value_)) c->about = platform::files::PathFault{std::move(path), std::move(error)};
    return std::move(*this);
  }
  DaemonError at(std::filesystem::path path, std::error_code error) && {
    return std::move(*this).at(std::move(path), error.message());
  }
  DaemonError at(platform::files::PathFault fault) && {
    return std::move(*this).at(std::move(fault.path), std::move(fault.error));
  }

  // The code of the Code variant; none for the two others.
  std::optional<std::string_view> fixed_code() const {
    if (const auto* c = std::get_if<Code>(&value_)) return c->code;
    return std::nullopt;
  }
  // What the Code variant is about, when it says; none otherwise.
  const platform::files::PathFault* about() const {
    const auto* c = std::get_if<Code>(&value_);
    return c && c->about ? &*c->about : nullptr;
  }
  const std::variant<Code, Background, Stopped>& value() const { return value_; }

 private:
  explicit DaemonError(std::variant<Code, Background, Stopped> value) : value_(std::move(value)) {}
  std::variant<Code, Background, Stopped> value_;
};

namespace socket {

// Prepares the runtime directory for an operator group: creates it (not its
// parents) with mode 0700 when missing, requires a directory owned by the
// effective user, gives it group `gid` and mode 0710, and checks the result.
// A failure says what was found ("a symbolic link", "owner uid 1000, want
// 0", "group 5, want 4321") or the system error of the step. Blocking.
std::optional<platform::files::PathFault> operator_directory(const std::filesystem::path& dir, std::uint32_t gid);

// Writes one operator file, which must not exist yet: the contents, synced,
// with mode 0600, or with group `gid` and mode 0640. Nothing is removed on a
// failure. Blocking.
std::error_code write_operator_file(const std::filesystem::path& path, std::string_view contents,
                                    std::optional<std::uint32_t> gid);

// How the operator users can read a secret operator file.
enum class ReaderAccess : std::uint8_t {
  // No operator user besides the daemon's own: the owner's mode suffices.
  NotNeeded,
  // Each operator user has a read entry in the file's access ACL.
  Granted,
  // The file system refuses ACLs: only the daemon's user can read the file.
  Unsupported,
};

// The value of the "system.posix_acl_access" attribute (the kernel's binary
// layout) that lets the owner read and write, each of `readers` read, and
// nobody else anything, not even the file's group; none when no reader
// besides `owner` remains. The kernel's "no user" 4294967295 ((uid_t)-1),
// which no process can run as and the kernel refuses in an entry, gets none.
std::optional<std::string> reader_acl(uid_t owner, std::span<const std::uint32_t> readers);

// Writes an operator file that holds a secret for exactly the users the API
// socket admits besides root: it must not exist yet; it gets mode 0600 and,
// before the contents are written, a read entry in its access ACL for each
// of `readers`. Where the file system refuses ACLs it stays 0600 and the
// result says so. Nothing is removed on a failure. Blocking.
std::expected<ReaderAccess, std::error_code> write_secret_operator_file(const std::filesystem::path& path,
                                                                        std::string_view contents,
                                                                        std::span<const std::uint32_t> readers);

// The text of "ui-endpoint": the UI origin, the daemon's effective user ID
// and, when set, the operator group ID, one per line.
std::string endpoint_contents(std::string_view origin, uid_t effective_uid, std::optional<std::uint32_t> gid);

// The user ID of the process at the other end of a connected Unix stream
// socket, as the kernel recorded it at connect time; none when it cannot be
// read.
std::optional<uid_t> peer_uid(int fd);

// Whether the peer of a connected Unix stream socket may use the API: root,
// the daemon's own effective user, or one of the operator users. A peer whose
// credentials cannot be read is refused.
bool authorized_for_uids(int fd, uid_t effective_uid, std::span<const std::uint32_t> operator_uids);

// Whether a failed accept only says that nothing could be accepted right
// now: no free descriptor or memory, a signal, or a connection that failed
// before it was taken (the network errors that accept(2) says to treat like
// EAGAIN). The listener is fine and is tried again after a pause.
bool is_transient_accept_error(int error);

}  // namespace socket

}  // namespace calderix::daemon

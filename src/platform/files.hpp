// Small blocking file-system steps shared by the private files of the state
// directory: checking that a directory or file is private to the daemon's
// user, reading such a file within a size limit, writing one through a
// flushed temporary file and a rename, flushing a directory entry to disk,
// and random temporary names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

struct stat;

namespace calderix::platform::files {

// The error of the system call that just failed (errno), for the steps of
// every layer that call the system directly.
std::error_code last_error();

// Whether nothing is at the path (lstat meets ENOENT): false when something
// is, even a dangling link; the system error when that cannot be told.
std::expected<bool, std::error_code> missing(const std::filesystem::path& path);

// Opens the directory read-only, flushes it to disk (fsync) and closes it, so
// that entries created or renamed in it are durable.
std::error_code sync_directory(const std::filesystem::path& dir);

// Opens the file read-only and flushes its data and metadata to disk.
std::error_code sync_file(const std::filesystem::path& file);

// An open descriptor, closed when it goes out of scope (a negative one is
// held as nothing).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it; holds nothing
  // from then on.
  int release() { return std::exchange(fd_, -1); }

 private:
  void close();
  int fd_;
};

// Writes all the bytes to the descriptor, unbuffered, retrying on EINTR; the
// first other failure ends it. Also used for the lines on standard output
// and error, which must never interleave with the logger's buffered lines.
std::error_code write_all(int fd, std::string_view bytes);

// `length` characters drawn at random from A-Z, a-z and 0-9.
std::string random_alphanumeric(std::size_t length);

// What a failed step on the file system was about, as an operator reads it:
// the path (empty when the failure concerns no one path) and what went wrong
// there, either the system error's text or what was found against what a
// rule wants ("mode 0755, want 0700").
struct PathFault {
  std::filesystem::path path;
  std::string error;

  friend bool operator==(const PathFault&, const PathFault&) = default;
};

// The system error met at the path.
PathFault fault_at(const std::filesystem::path& path, std::error_code error);

// Permission bits as four octal digits ("0755"), and the owner rule broken
// by a file of the user `found` ("owner uid 1000, want 0"): the words of the
// faults below.
std::string octal_mode(unsigned mode);
std::string owner_fault(unsigned found);

// The kind of file the mode says, with its article: "a regular file", "a
// directory", "a symbolic link", "a socket", "a FIFO", "a character device",
// "a block device".
std::string_view file_type(unsigned mode);

// Which rules of a private directory the status breaks, as found: "a
// symbolic link", "owner uid 1000, want 0", "mode 0755, want 0700", several
// joined by "; "; none when it keeps them all. The status must be read
// without following a symbolic link.
std::optional<std::string> private_directory_fault(const struct stat& status);

// Checks, without following a symbolic link, that the path is a directory
// with permission bits exactly 0700 owned by this process's effective user.
// A path that exists but breaks a rule gives permission_denied.
std::error_code check_private_directory(const std::filesystem::path& dir);

// The same check, saying what was wrong: the rules broken as
// private_directory_fault words them, or the system error of looking.
std::optional<PathFault> private_directory_problem(const std::filesystem::path& dir);

// How strict a private file's permission bits must be.
enum class PrivateMode : std::uint8_t {
  // Exactly 0600: read and write for the owner, nothing more.
  Exact,
  // Nothing for group and others; the owner's own bits are free.
  OwnerOnly,
};

// Whether the status is that of a file private to this process's effective
// user: a regular file owned by that user, of at most `limit` bytes, with
// permission bits as `mode` demands. The status must be read without
// following a symbolic link (lstat, or fstat of a descriptor opened with
// O_NOFOLLOW), so that a link is never taken for the file it names.
bool is_private_file(const struct stat& status, std::uintmax_t limit = UINTMAX_MAX,
                     PrivateMode mode = PrivateMode::Exact);

// Which of those rules the status breaks, as found: "a directory", "owner
// uid 1000, want 0", "mode 0644, want 0600", "4097 bytes, want at most
// 4096", several joined by "; "; none when is_private_file accepts it.
std::optional<std::string> private_file_fault(const struct stat& status, std::uintmax_t limit = UINTMAX_MAX,
                                              PrivateMode mode = PrivateMode::Exact);

// Opens the file read-only, without following a symbolic link and without
// blocking (a FIFO does not stall the open), and checks through the open
// descriptor that it is a regular file of at most `limit` bytes with
// permission bits exactly 0600 owned by the effective user; a file that
// breaks a rule gives permission_denied, a missing one
// no_such_file_or_directory.
std::error_code check_private_file(const std::filesystem::path& file, std::uintmax_t limit);

// The content of a file that check_private_file accepts, read from the same
// descriptor that was checked; a file that grew past `limit` since then
// gives file_too_large.
std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& file, std::size_t limit);

// Why check_private_file or read_private_file refused the file with
// `error`: for a refusal of the rules (permission_denied, file_too_large, or
// the too_many_symbolic_link_levels of a link met without following it),
// what is at the path now as private_file_fault words it; otherwise, or when
// that can no longer be seen, the error's text.
PathFault private_file_refusal(const std::filesystem::path& file, std::error_code error, std::uintmax_t limit);

// The whole content of a file, as it is; nullopt when it cannot be opened or
// read. For small files whose owner and mode are not in question.
std::optional<std::string> read_text(const std::filesystem::path& file);

// Flushes a directory; sync_directory, or a stand-in in tests.
using DirectorySync = std::error_code (*)(const std::filesystem::path&);

enum class Placement : std::uint8_t { Replace, CreateNew };

// Renames `from` onto `to`: atomically replacing a file of that name, or with
// CreateNew never over an existing one (file_exists then). Blocking.
std::error_code move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                Placement placement);

// The name of the temporary file through which a private file is written
// is this prefix and six random letters and digits: the daemon's own name,
// so that the partial content that a write killed before its rename leaves
// behind is known for what it is (remove_partial_files).
inline constexpr std::string_view partial_file_prefix = ".calderix-partial-";
inline constexpr std::size_t partial_file_random_length = 6;

// Removes from `dir` what writes of private files into it left behind when
// killed before their rename: regular files of this process's effective
// user named partial_file_prefix and six letters or digits, nothing else
// (not a link or a directory of that name, not another user's file, not a
// name that only resembles it). For the holder of the lock under which
// every such write into `dir` runs, so that none of them is under way. A
// file that cannot be removed stays. Blocking.
void remove_partial_files(const std::filesystem::path& dir);

// Writes a private file (mode 0600) so that readers see either the old
// content or the new, never a part: the bytes go to a new temporary file
// in `dir` (named as partial_file_prefix says), which is flushed to disk and
// renamed onto `dir / name` (with CreateNew never over an existing file:
// that fails with file_exists). A failure up to the rename is returned and
// the temporary file removed; the previous file is untouched.
//
// Once the rename is done the new content is what every reader sees, and a
// failed flush of the directory cannot undo that. Reporting it as a failed
// write would tell the caller that a change it can already read did not
// happen, so it is logged as a warning and the write counts as done.
// Blocking.
std::error_code write_private_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                                   Placement placement = Placement::Replace, DirectorySync sync = sync_directory);

// Writes a private file as write_private_file does, its content written by
// `fill` into the open temporary file (its descriptor): for content that is
// not held in memory, such as a copy of another file. Blocking.
std::error_code fill_private_file(const std::filesystem::path& dir, std::string_view name,
                                  const std::function<std::error_code(int fd)>& fill,
                                  Placement placement = Placement::Replace, DirectorySync sync = sync_directory);

}  // namespace calderix::platform::files

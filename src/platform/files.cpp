/*
 * Checks that directories and files are private to the process's effective user, reads and writes
 * such files, and cleans up what interrupted writes leave. The fault functions turn a stat result
 * into wording, and the yes/no and error-code checks are built on them, so a verdict and its
 * explanation cannot disagree. Reading checks and reads through one descriptor. Writing goes in a
 * fixed order: exclusive temporary file, mode, content, flush, close, rename, directory flush.
 * System call failures travel as error codes taken from errno, which must be captured before
 * another call can change it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "platform/log.hpp"

namespace calderix::platform::files {

namespace fs = std::filesystem;

// The generic category lets callers compare the result with std::errc values, as
// private_file_refusal does.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Only ENOENT counts as missing. A path that runs through a regular file fails with ENOTDIR, for
// example, and comes back as an error rather than as true.
std::expected<bool, std::error_code> missing(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return false;
  if (errno == ENOENT) return true;
  return std::unexpected(last_error());
}

namespace {

// Shared by the generator of temporary names and by remove_partial_files, which recognises them; a
// character used by one but unknown to the other would leave partial files behind.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `flags` narrows what may be opened: O_DIRECTORY fails on anything but a directory, O_NOFOLLOW on
// a symbolic link as the last component. The error is read from errno before the descriptor's
// destructor closes it, so the close cannot overwrite it.
std::error_code sync_path(const fs::path& path, int flags) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

// Looks at the open descriptor rather than the path, so renaming or replacing the path afterwards
// does not change which file was judged.
std::error_code check_open_file(int fd, std::uintmax_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!is_private_file(st, limit)) return std::make_error_code(std::errc::permission_denied);
  return {};
}

int open_for_check(const fs::path& file) {
  return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

void add_fault(std::string& faults, const std::string& fault) {
  if (!faults.empty()) faults += "; ";
  faults += fault;
}

// An empty list means that every rule was kept, which callers see as no value.
std::optional<std::string> joined(std::string faults) {
  if (faults.empty()) return std::nullopt;
  return faults;
}

// The owner rule, shared by files and directories.
void check_owner(std::string& faults, const struct stat& status) {
  if (status.st_uid != ::geteuid()) add_fault(faults, owner_fault(status.st_uid));
}

}  // namespace

std::string octal_mode(unsigned mode) {
  // Masking leaves at most three octal digits, padded to four, so with the terminator five of the
  // eight bytes are used. Set-id and sticky bits are not shown: 01700 prints as 0700.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 0777U);
  return text;
}

std::string owner_fault(unsigned found) {
  return "owner uid " + std::to_string(found) + ", want " + std::to_string(::geteuid());
}

PathFault fault_at(const fs::path& path, std::error_code error) { return {path, error.message()}; }

std::string_view file_type(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFSOCK: return "a socket";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "a file of unknown type";
  }
}

std::optional<std::string> private_directory_fault(const struct stat& status) {
  // Owner and mode of anything but a directory say nothing about the rules.
  if (!S_ISDIR(status.st_mode)) return std::string(file_type(status.st_mode));
  std::string faults;
  check_owner(faults, status);
  if ((status.st_mode & 0777U) != 0700U) add_fault(faults, "mode " + octal_mode(status.st_mode) + ", want 0700");
  return joined(std::move(faults));
}

std::optional<PathFault> private_directory_problem(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fault_at(dir, last_error());
  if (auto fault = private_directory_fault(st)) return PathFault{dir, std::move(*fault)};
  return std::nullopt;
}

std::optional<std::string> private_file_fault(const struct stat& status, std::uintmax_t limit, PrivateMode mode) {
  if (!S_ISREG(status.st_mode)) return std::string(file_type(status.st_mode));
  std::string faults;
  check_owner(faults, status);
  // Exact accepts 0600 alone. OwnerOnly looks at the low six bits: 0400 & 0077 is 0 and passes,
  // while 0640 & 0077 is 0040 and is a fault.
  const auto permissions = static_cast<unsigned>(status.st_mode) & 0777U;
  if (mode == PrivateMode::Exact && permissions != 0600U) {
    add_fault(faults, "mode " + octal_mode(permissions) + ", want 0600");
  } else if (mode == PrivateMode::OwnerOnly && (permissions & 0077U) != 0) {
    add_fault(faults, "mode " + octal_mode(permissions) + ", want none for group and others");
  }
  // A file of exactly `limit` bytes passes.
  if (static_cast<std::uintmax_t>(status.st_size) > limit) {
    add_fault(faults, std::to_string(status.st_size) + " bytes, want at most " + std::to_string(limit));
  }
  return joined(std::move(faults));
}

PathFault private_file_refusal(const fs::path& file, std::error_code error, std::uintmax_t limit) {
  // permission_denied can also be the system's own EACCES from the open. The file may then break
  // no rule, so no fault is found below and the error's text is used.
  const bool rule = error == std::errc::permission_denied || error == std::errc::file_too_large ||
                    error == std::errc::too_many_symbolic_link_levels;
  struct stat st {};
  if (rule && ::lstat(file.c_str(), &st) == 0) {
    if (auto fault = private_file_fault(st, limit)) return {file, std::move(*fault)};
  }
  return fault_at(file, error);
}

std::error_code sync_directory(const fs::path& dir) { return sync_path(dir, O_DIRECTORY); }

std::error_code move_into_place(const fs::path& from, const fs::path& to, Placement placement) {
  if (placement == Placement::Replace) return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean that the no-replace rename is unavailable here; any other error, EEXIST
  // among them, is the real answer and is returned.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without the no-replace rename: a hard link fails on an
  // existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

std::error_code sync_file(const fs::path& file) { return sync_path(file, O_NOFOLLOW); }

std::string random_alphanumeric(std::size_t length) {
  // One engine per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive: with 62 characters the indexes run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(length, '\0');
  for (auto& c : out) c = alphabet[pick(engine)];
  return out;
}

std::error_code check_private_directory(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  if (private_directory_fault(st)) return std::make_error_code(std::errc::permission_denied);
  return {};
}

bool is_private_file(const struct stat& status, std::uintmax_t limit, PrivateMode mode) {
  return !private_file_fault(status, limit, mode);
}

std::error_code check_private_file(const fs::path& file, std::uintmax_t limit) {
  const Descriptor fd(open_for_check(file));
  if (fd.get() < 0) return last_error();
  return check_open_file(fd.get(), limit);
}

std::expected<std::string, std::error_code> read_private_file(const fs::path& file, std::size_t limit) {
  const Descriptor fd(open_for_check(file));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (auto error = check_open_file(fd.get(), limit)) return std::unexpected(error);
  // One byte past the limit tells a file that grew since it was checked.
  std::string content(limit + 1, '\0');
  std::size_t total = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer.
  // With a limit of 4096 the buffer holds 4097 bytes: a file grown to 5000 stops at 4097, which
  // exceeds the limit and is refused.
  while (total < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + total, content.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // Cuts off the unused zero bytes, leaving just what was read.
  content.resize(total);
  return content;
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file sets the fail bit on `content`, not on `in`, so it still gives an empty string
  // instead of nullopt.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

void remove_partial_files(const fs::path& dir) {
  const auto partial = [](std::string_view name) {
    if (!name.starts_with(partial_file_prefix)) return false;
    name.remove_prefix(partial_file_prefix.size());
    // Both the length and the characters must match: the prefix followed by aB3x9Z qualifies, by
    // aB3x9 or aB3x9Z.bak does not.
    return name.size() == partial_file_random_length && name.find_first_not_of(alphabet) == std::string_view::npos;
  };
  std::error_code error;
  // Errors go to `error` instead of being thrown; a directory that cannot be opened or read
  // further ends the loop quietly.
  for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error)) {
    if (!partial(entry->path().filename().native())) continue;
    struct stat there {};
    if (::lstat(entry->path().c_str(), &there) != 0 || !S_ISREG(there.st_mode) || there.st_uid != ::geteuid()) continue;
    ::unlink(entry->path().c_str());
  }
}

std::error_code write_private_file(const fs::path& dir, std::string_view name, std::string_view bytes,
                                   Placement placement, DirectorySync sync) {
  // The lambda holds only a view of the bytes, which suffices because `fill` is called before this
  // returns.
  return fill_private_file(dir, name, [bytes](int fd) { return write_all(fd, bytes); }, placement, sync);
}

std::error_code fill_private_file(const fs::path& dir, std::string_view name,
                                  const std::function<std::error_code(int fd)>& fill, Placement placement,
                                  DirectorySync sync) {
  // `fill` must leave the descriptor open, since it is still flushed and closed here afterwards.
  const fs::path target = dir / name;
  fs::path temporary;
  int opened = -1;
  // A name taken by someone else is not ours to use: try another.
  for (int tries = 0; tries < 16 && opened < 0; ++tries) {
    // The temporary file sits in the target's own directory, so that the rename normally stays
    // within one file system.
    temporary = dir / (std::string(partial_file_prefix) + random_alphanumeric(partial_file_random_length));
    // O_EXCL makes the open fail with EEXIST on a name already present, a symbolic link included.
    // Only that error leads to another try, up to 16 in all.
    opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0 && errno != EEXIST) return last_error();
  }
  if (opened < 0) return std::make_error_code(std::errc::file_exists);

  std::error_code error;
  {
    const Descriptor out(opened);
    // The umask can take bits away from the mode given to open; this sets exactly 0600, which the
    // Exact check demands.
    if (::fchmod(out.get(), 0600) != 0) error = last_error();
    if (!error) error = fill(out.get());
    // Flushed before the rename, so that after a crash the final name does not point at content
    // that never reached the disk.
    if (!error && ::fsync(out.get()) != 0) error = last_error();
  }
  if (!error) error = move_into_place(temporary, target, placement);
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  if (auto flush = sync(dir)) {
    log::warn("calderixd", "file written but its directory could not be flushed",
              {log::field("file", target.string()), log::field("error", flush.message())});
  }
  return {};
}

void Descriptor::close() {
  if (fd_ >= 0) ::close(fd_);
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the view moves on and the next
// call offers the remaining 6. Empty input succeeds without any call.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace calderix::platform::files

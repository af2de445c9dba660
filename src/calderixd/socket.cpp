/*
 * Prepares the files through which operators reach the daemon, and decides which socket peers may
 * use it. The file steps work on descriptors or re-check the path afterwards, and stop at the
 * first failure, leaving what was made so far in place. Both file writers demand a new file, but
 * order their work differently: the plain one writes first and opens the file to the group last,
 * while the secret one settles mode and ACL before a byte is written. The peer check rests on the
 * credentials the kernel reports, and the accept check sorts errno values without touching the
 * socket.
 */
#include "calderixd/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/files.hpp"

namespace calderix::daemon::socket {

namespace {

using platform::files::last_error;

// The kernel's extended-attribute form of a POSIX ACL: a version word, then
// entries of tag, permissions and id, all little-endian, in the order of
// their tags and, among named users, of their ids.
constexpr std::uint32_t acl_version = 2;
// The tags rise in value as declared here, and reader_acl appends its entries in this same order,
// which is the order the format asks for.
constexpr std::uint16_t acl_user_obj = 0x01;
constexpr std::uint16_t acl_user = 0x02;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_mask = 0x10;
constexpr std::uint16_t acl_other = 0x20;
constexpr std::uint16_t acl_read = 4;
constexpr std::uint16_t acl_write = 2;
constexpr std::uint32_t acl_no_id = 0xFFFFFFFFU;

// Emits the lowest byte first whatever the host's byte order: the value 2 in 4 bytes becomes 02 00
// 00 00.
void put_little_endian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
}

// Each entry takes 2 + 2 + 4 = 8 bytes, with no padding between the fields.
void put_acl_entry(std::string& out, std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
  put_little_endian(out, tag, 2);
  put_little_endian(out, permissions, 2);
  put_little_endian(out, id, 4);
}

}  // namespace

std::optional<platform::files::PathFault> operator_directory(const std::filesystem::path& dir, std::uint32_t gid) {
  const auto failed = [&dir] { return platform::files::fault_at(dir, last_error()); };
  const auto found = [&dir](std::string what) { return platform::files::PathFault{dir, std::move(what)}; };
  // An existing entry of whatever type passes here; the lstat below, which does not follow a
  // symbolic link, decides whether it is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failed();
  // Not a directory, or someone else's: "unsafe operator runtime directory".
  if (!S_ISDIR(st.st_mode)) return found(std::string(platform::files::file_type(st.st_mode)));
  if (st.st_uid != ::geteuid()) return found(platform::files::owner_fault(st.st_uid));
  // The group is set before the mode, so that a newly made directory stays at 0700 until its group
  // is the right one. The uid of -1 leaves the owner as it is.
  if (::chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0) return failed();
  if (::chmod(dir.c_str(), 0710) != 0) return failed();
  // chown and chmod go by path and follow links, so the entry is looked at afresh rather than
  // assumed to be the one checked above.
  if (::lstat(dir.c_str(), &st) != 0) return failed();
  // "invalid operator runtime directory permissions"
  if (!S_ISDIR(st.st_mode)) return found(std::string(platform::files::file_type(st.st_mode)));
  if (st.st_uid != ::geteuid()) return found(platform::files::owner_fault(st.st_uid));
  // Only the nine permission bits are compared; a set-group-ID or sticky bit does not fail the
  // check.
  if ((st.st_mode & 0777) != 0710) return found("mode " + platform::files::octal_mode(st.st_mode) + ", want 0710");
  if (st.st_gid != gid) return found("group " + std::to_string(st.st_gid) + ", want " + std::to_string(gid));
  return std::nullopt;
}

std::error_code write_operator_file(const std::filesystem::path& path, std::string_view contents,
                                    std::optional<std::uint32_t> gid) {
  // With O_EXCL an existing name, even a dangling link, fails with EEXIST. A file left by a failed
  // call therefore has to be removed before a retry.
  const platform::files::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return last_error();
  if (auto failed = platform::files::write_all(file.get(), contents)) return failed;
  if (::fsync(file.get()) != 0) return last_error();
  if (gid) {
    // Group before mode: the other way round, the file's initial group could read it for a moment.
    if (::fchown(file.get(), static_cast<uid_t>(-1), *gid) != 0) return last_error();
    if (::fchmod(file.get(), 0640) != 0) return last_error();
  } else if (::fchmod(file.get(), 0600) != 0) {
    return last_error();
  }
  // The first sync covered the contents; this one covers the group and mode changed since.
  if (::fsync(file.get()) != 0) return last_error();
  return {};
}

// Example: owner 1000 with readers 1002, 1000, 1001, 1002 leaves 1001 and 1002 as named users, so
// the value holds six entries and 4 + 6 * 8 = 52 bytes.
std::optional<std::string> reader_acl(uid_t owner, std::span<const std::uint32_t> readers) {
  std::vector<std::uint32_t> named(readers.begin(), readers.end());
  std::erase(named, owner);
  // The same number is the entries' "no id" marker: the kernel refuses it as
  // a user, and no process can hold it to read the file anyway.
  std::erase(named, acl_no_id);
  // Sorting serves twice: the format wants ascending ids, and std::unique drops only neighbouring
  // duplicates.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  if (named.empty()) return std::nullopt;
  std::string value;
  put_little_endian(value, acl_version, 4);
  put_acl_entry(value, acl_user_obj, acl_read | acl_write, acl_no_id);
  for (const std::uint32_t uid : named) put_acl_entry(value, acl_user, acl_read, uid);
  put_acl_entry(value, acl_group_obj, 0, acl_no_id);
  // The mask caps the named entries; the mode's group bits show it.
  put_acl_entry(value, acl_mask, acl_read, acl_no_id);
  put_acl_entry(value, acl_other, 0, acl_no_id);
  return value;
}

std::expected<ReaderAccess, std::error_code> write_secret_operator_file(const std::filesystem::path& path,
                                                                        std::string_view contents,
                                                                        std::span<const std::uint32_t> readers) {
  const platform::files::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(last_error());
  // The mode first: a later change of mode would rewrite the ACL's mask.
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(last_error());
  ReaderAccess access = ReaderAccess::NotNeeded;
  if (const auto acl = reader_acl(::geteuid(), readers)) {
    // Setting the ACL also changes the mode's group bits to the mask, so the file then shows as
    // 0640 although its group entry grants nothing.
    if (::fsetxattr(file.get(), "system.posix_acl_access", acl->data(), acl->size(), 0) == 0) {
      access = ReaderAccess::Granted;
    } else if (errno == EOPNOTSUPP) {
      // Not a failure: the contents are still written, and the caller learns from the result that
      // the readers have no access.
      access = ReaderAccess::Unsupported;
    } else {
      return std::unexpected(last_error());
    }
  }
  // Only now the secret, into a file that nobody else can read by then.
  if (auto failed = platform::files::write_all(file.get(), contents)) return std::unexpected(failed);
  if (::fsync(file.get()) != 0) return std::unexpected(last_error());
  return access;
}

std::string endpoint_contents(std::string_view origin, uid_t effective_uid, std::optional<std::uint32_t> gid) {
  std::string text(origin);
  text += '\n';
  text += std::to_string(effective_uid);
  text += '\n';
  // Without a group the text has two lines instead of three, so a reader can tell the cases apart
  // by the line count.
  if (gid) {
    text += std::to_string(*gid);
    text += '\n';
  }
  return text;
}

std::optional<uid_t> peer_uid(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool authorized_for_uids(int fd, uid_t effective_uid, std::span<const std::uint32_t> operator_uids) {
  // An unreadable peer must be ruled out before the uid is compared, since there is no value to
  // compare.
  const auto uid = peer_uid(fd);
  if (!uid) return false;
  if (*uid == 0 || *uid == effective_uid) return true;
  return std::find(operator_uids.begin(), operator_uids.end(), *uid) != operator_uids.end();
}

// Errors not listed, such as EBADF or EINVAL, return false, as they concern the listening
// descriptor or the call itself and a pause would not cure them.
bool is_transient_accept_error(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace calderix::daemon::socket

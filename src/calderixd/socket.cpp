#include "calderixd/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"

namespace calderix::daemon::socket {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code permission_denied() { return std::make_error_code(std::errc::permission_denied); }

}  // namespace

std::error_code operator_directory(const std::filesystem::path& dir, std::uint32_t gid) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  // Not a directory, or someone else's: "unsafe operator runtime directory".
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return permission_denied();
  if (::chown(dir.c_str(), static_cast<uid_t>(-1), gid) != 0) return last_error();
  if (::chmod(dir.c_str(), 0710) != 0) return last_error();
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  // "invalid operator runtime directory permissions"
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0710 || st.st_gid != gid || st.st_uid != ::geteuid()) {
    return permission_denied();
  }
  return {};
}

std::error_code write_operator_file(const std::filesystem::path& path, std::string_view contents,
                                    std::optional<std::uint32_t> gid) {
  const core::files::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return last_error();
  if (auto failed = core::files::write_all(file.get(), contents)) return failed;
  if (::fsync(file.get()) != 0) return last_error();
  if (gid) {
    if (::fchown(file.get(), static_cast<uid_t>(-1), *gid) != 0) return last_error();
    if (::fchmod(file.get(), 0640) != 0) return last_error();
  } else if (::fchmod(file.get(), 0600) != 0) {
    return last_error();
  }
  if (::fsync(file.get()) != 0) return last_error();
  return {};
}

std::string endpoint_contents(std::string_view origin, uid_t effective_uid, std::optional<std::uint32_t> gid) {
  std::string text(origin);
  text += '\n';
  text += std::to_string(effective_uid);
  text += '\n';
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
  const auto uid = peer_uid(fd);
  if (!uid) return false;
  if (*uid == 0 || *uid == effective_uid) return true;
  return std::find(operator_uids.begin(), operator_uids.end(), *uid) != operator_uids.end();
}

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

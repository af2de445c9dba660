#include "calderixd/listeners.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "calderixd/credentials.hpp"
#include "calderixd/socket.hpp"
#include "platform/event_loops.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"
#include "platform/unix_http.hpp"

namespace calderix::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, DaemonError>;

DaemonError fail(std::string_view code) { return DaemonError::code(code); }

// The result of reading a path's status without following links.
struct FileStatus {
  int error = 0;
  struct stat st {};
};

FileStatus look(const fs::path& path) {
  FileStatus status;
  if (::lstat(path.c_str(), &status.st) != 0) status.error = errno;
  return status;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Probe : std::uint8_t { Active, Refused, TimedOut, Other };

struct ProbeResult {
  Probe probe = Probe::Other;
  // The error of the connect, or of making the client socket.
  std::error_code error;
};

// Connects to the socket as a client, waiting at most one second: whether a
// server owns it, or the file is a socket left behind by one that is gone.
ProbeResult probe_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Probe::Other, {errno, std::generic_category()}};
  struct timeval limit {};
  limit.tv_sec = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    ::close(fd);
    return {Probe::Other, std::make_error_code(std::errc::filename_too_long)};
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  if (result == 0) return {Probe::Active, {}};
  const std::error_code code(error, std::generic_category());
  if (error == ECONNREFUSED) return {Probe::Refused, code};
  // A full backlog makes a Unix connect wait; the send time-out ends it.
  if (error == EAGAIN || error == EINPROGRESS || error == ETIMEDOUT) return {Probe::TimedOut, code};
  return {Probe::Other, code};
}

// What the runtime directory's preparation met, when its blocking job did
// not even run.
platform::files::PathFault unfinished(const fs::path& path) { return {path, "the blocking job did not finish"}; }

// ---------------------------------------------------------------------------
// The steps of binding, in their order.

Step check_operator_access(const fs::path& runtime_dir, const std::vector<std::uint32_t>& operator_uids,
                           std::optional<std::uint32_t> operator_gid) {
  if (!runtime_dir.is_absolute()) return std::unexpected(fail("absolute_runtime_directory_required"));
  if (!operator_uids.empty() && !operator_gid) return std::unexpected(fail("operator_group_required"));
  return {};
}

// Private to the daemon's user, or open to the operator group for passing
// through. The failure says what was wrong with the directory.
platform::Task<Step> prepare_runtime_directory(fs::path dir, std::optional<std::uint32_t> gid) {
  auto prepare = [dir, gid] {
    if (gid) return socket::operator_directory(dir, *gid);
    return make_private_directory(dir);
  };
  auto prepared = co_await platform::run_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected(fail("socket_io").at(unfinished(dir)));
  if (*prepared) co_return std::unexpected(fail("socket_io").at(std::move(**prepared)));
  co_return Step{};
}

// What is at the socket path now; none when nothing is.
platform::Task<std::expected<std::optional<struct stat>, DaemonError>> existing_file(fs::path path) {
  auto looking = [path] { return look(path); };
  auto existing = co_await platform::run_blocking(std::move(looking));
  if (!existing) co_return std::unexpected(fail("socket_io").at(unfinished(path)));
  if (existing->error != 0 && existing->error != ENOENT) {
    co_return std::unexpected(fail("socket_io").at(path, std::error_code(existing->error, std::generic_category())));
  }
  if (existing->error == ENOENT) co_return std::optional<struct stat>{};
  co_return existing->st;
}

// Why the file cannot be a socket that this daemon left behind, with or
// without the operator group; none when it can. A socket left by a run
// without an operator group is taken over too. Set-id and sticky bits do
// not count.
std::optional<std::string> not_left_by_a_daemon(const struct stat& st, std::optional<std::uint32_t> operator_gid) {
  if (!S_ISSOCK(st.st_mode)) return std::string(platform::files::file_type(st.st_mode));
  if (st.st_uid != ::geteuid()) return platform::files::owner_fault(st.st_uid);
  const mode_t bits = st.st_mode & 0777;
  const std::string mode = "mode " + platform::files::octal_mode(bits);
  if (!operator_gid) {
    if (bits == 0600) return std::nullopt;
    return mode + ", want 0600";
  }
  if ((bits == 0660 && st.st_gid == *operator_gid) || (bits == 0600 && st.st_gid == ::getegid())) return std::nullopt;
  return mode + " group " + std::to_string(st.st_gid) + ", want 0660 group " + std::to_string(*operator_gid) +
         " or 0600 group " + std::to_string(::getegid());
}

// Succeeds only when nobody listens on the socket any more.
platform::Task<Step> expect_no_server(fs::path path) {
  auto probing = [path] { return probe_socket(path); };
  auto probe = co_await platform::run_blocking(std::move(probing));
  if (!probe) co_return std::unexpected(fail("socket_io").at(unfinished(path)));
  switch (probe->probe) {
    case Probe::Active:
      co_return std::unexpected(fail("active_socket").at(path, "another server accepts connections on it"));
    case Probe::TimedOut:
      co_return std::unexpected(fail("socket_probe_timeout").at(path, "a connect did not end within 1 s"));
    case Probe::Other:
      co_return std::unexpected(fail("ambiguous_socket_connect").at(path, probe->error));
    case Probe::Refused:
      break;
  }
  co_return Step{};
}

// Removes the stale socket only while it is still the file examined before
// the probe.
platform::Task<Step> remove_unchanged(fs::path path, struct stat seen) {
  auto removing = [path, seen]() -> std::optional<std::string> {
    const FileStatus again = look(path);
    if (again.error != 0) return std::error_code(again.error, std::generic_category()).message();
    if (!same_file(again.st, seen)) return "replaced while it was probed";
    if (::unlink(path.c_str()) != 0) return std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  };
  auto removed = co_await platform::run_blocking(std::move(removing));
  if (!removed) co_return std::unexpected(fail("socket_io").at(unfinished(path)));
  if (*removed) co_return std::unexpected(fail("socket_io").at(path, std::move(**removed)));
  co_return Step{};
}

// Makes the socket path free: nothing there, or a stale socket of an
// earlier run, removed. A live server keeps it.
platform::Task<Step> clear_stale_socket(fs::path socket_path, std::optional<std::uint32_t> operator_gid) {
  auto looking = existing_file(socket_path);
  CALDERIX_CO_TRY(existing, co_await std::move(looking));
  if (!existing) co_return Step{};
  if (auto found = not_left_by_a_daemon(*existing, operator_gid)) {
    co_return std::unexpected(fail("owner_type_or_permissions").at(socket_path, std::move(*found)));
  }
  auto probing = expect_no_server(socket_path);
  CALDERIX_CO_CHECK(co_await std::move(probing));
  auto removing = remove_unchanged(socket_path, *existing);
  CALDERIX_CO_CHECK(co_await std::move(removing));
  co_return Step{};
}

struct BrowserListener {
  asio::ip::tcp::acceptor acceptor;
  // "http://127.0.0.1:<port>"
  std::string origin;
};

// On the loopback address, with a port the system chooses.
std::expected<BrowserListener, DaemonError> bind_browser(const asio::any_io_executor& executor) {
  boost::system::error_code error;
  asio::ip::tcp::acceptor browser(executor);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  browser.open(loopback.protocol(), error);
  if (!error) browser.bind(loopback, error);
  if (!error) browser.listen(asio::socket_base::max_listen_connections, error);
  // No path: the listener is a loopback address and port, not a file.
  if (error) return std::unexpected(fail("browser_listener_bind").at(fs::path(), error.message()));
  const auto local = browser.local_endpoint(error);
  if (error) return std::unexpected(fail("browser_listener_bind").at(fs::path(), error.message()));
  std::string origin = "http://" + local.address().to_string() + ":" + std::to_string(local.port());
  return BrowserListener{std::move(browser), std::move(origin)};
}

struct ApiListener {
  asio::local::stream_protocol::acceptor acceptor;
  // The socket file as bound.
  struct stat identity;
};

std::expected<ApiListener, DaemonError> bind_api(const asio::any_io_executor& executor, const fs::path& socket_path) {
  boost::system::error_code error;
  asio::local::stream_protocol::acceptor api_socket(executor);
  const asio::local::stream_protocol::endpoint endpoint(socket_path.string());
  api_socket.open(endpoint.protocol(), error);
  if (!error) api_socket.bind(endpoint, error);
  if (!error) api_socket.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(fail("socket_io").at(socket_path, error.message()));
  const FileStatus bound = look(socket_path);
  if (bound.error != 0) {
    return std::unexpected(fail("socket_io").at(socket_path, std::error_code(bound.error, std::generic_category())));
  }
  return ApiListener{std::move(api_socket), bound.st};
}

struct Assembled {
  std::unique_ptr<Daemon::Impl> record;
  std::string pairing_code;
};

// The record around both listeners, with the browser sessions and their
// first pairing code.
Assembled assemble(const fs::path& runtime_dir, const fs::path& socket_path, ApiListener api_socket,
                   BrowserListener browser, std::shared_ptr<Application> application,
                   std::vector<std::uint32_t> operator_uids, std::optional<std::uint32_t> operator_gid) {
  auto impl = std::make_unique<Daemon::Impl>(std::move(api_socket.acceptor), std::move(browser.acceptor));
  impl->socket_path = socket_path;
  impl->socket_identity = api_socket.identity;
  impl->origin = std::move(browser.origin);
  impl->ui_url = impl->origin + "/ui/";
  impl->pairing_file = runtime_dir / "ui-pairing-code";
  impl->endpoint_file = runtime_dir / "ui-endpoint";
  impl->operator_uids = std::move(operator_uids);
  impl->operator_gid = operator_gid;
  impl->application = std::move(application);
  auto created = api::BrowserSessions::create(impl->pairing_file);
  impl->sessions.emplace(std::move(created.first));
  return Assembled{std::move(impl), std::move(created.second)};
}

using platform::files::last_error;

Step set_socket_access(const Daemon::Impl& d) {
  const mode_t socket_mode = d.operator_gid ? 0660 : 0600;
  if (::chmod(d.socket_path.c_str(), socket_mode) != 0) {
    return std::unexpected(fail("socket_io").at(d.socket_path, last_error()));
  }
  if (d.operator_gid && ::chown(d.socket_path.c_str(), static_cast<uid_t>(-1), *d.operator_gid) != 0) {
    return std::unexpected(fail("socket_io").at(d.socket_path, last_error()));
  }
  return {};
}

// Whatever is at the path is replaced, even a symbolic link: the code is
// new at every start.
Step write_pairing_file(const Daemon::Impl& d, const std::string& pairing_code) {
  const fs::path& path = d.pairing_file;
  const FileStatus pairing = look(path);
  if (pairing.error != 0 && pairing.error != ENOENT) {
    return std::unexpected(fail("pairing_code_file").at(path, std::error_code(pairing.error, std::generic_category())));
  }
  if (pairing.error == 0) {
    std::error_code removed;
    fs::remove(path, removed);
    if (removed) return std::unexpected(fail("pairing_code_file").at(path, removed));
  }
  // The code opens the whole API through the browser: it is for exactly the
  // users the socket admits, not for every member of the operator group.
  const auto readers = socket::write_secret_operator_file(path, pairing_code + "\n", d.operator_uids);
  if (!readers) return std::unexpected(fail("pairing_code_file").at(path, readers.error()));
  if (*readers == socket::ReaderAccess::Unsupported) {
    platform::log::warn(
        "calderixd",
        "the runtime directory's file system refuses ACLs; only the daemon's user can read the pairing code",
        {platform::log::field("file", d.pairing_file.string()),
         platform::log::field("error", std::make_error_code(std::errc::operation_not_supported).message())});
  }
  return {};
}

Step write_endpoint_file(const Daemon::Impl& d) {
  const fs::path& path = d.endpoint_file;
  const FileStatus endpoint = look(path);
  if (endpoint.error != 0 && endpoint.error != ENOENT) {
    return std::unexpected(
        fail("browser_endpoint_file").at(path, std::error_code(endpoint.error, std::generic_category())));
  }
  if (endpoint.error == 0) {
    // Only a regular file is replaced: anything else was put there by hand.
    if (!S_ISREG(endpoint.st.st_mode)) {
      return std::unexpected(
          fail("browser_endpoint_file").at(path, std::string(platform::files::file_type(endpoint.st.st_mode))));
    }
    if (::unlink(path.c_str()) != 0) return std::unexpected(fail("browser_endpoint_file").at(path, last_error()));
  }
  if (auto failed = socket::write_operator_file(path, socket::endpoint_contents(d.origin, ::geteuid(), d.operator_gid),
                                                d.operator_gid)) {
    return std::unexpected(fail("browser_endpoint_file").at(path, failed));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

Daemon::Impl::Impl(asio::local::stream_protocol::acceptor unix, asio::ip::tcp::acceptor browser)
    : unix_listener(std::move(unix)), browser_listener(std::move(browser)) {}

Daemon::Impl::~Impl() {
  ::unlink(pairing_file.c_str());

  const std::string expected = socket::endpoint_contents(origin, ::geteuid(), operator_gid);
  const FileStatus endpoint = look(endpoint_file);
  if (endpoint.error == 0 && S_ISREG(endpoint.st.st_mode) &&
      (endpoint.st.st_mode & 0777) == (operator_gid ? 0640U : 0600U) && endpoint.st.st_uid == ::geteuid() &&
      (!operator_gid || endpoint.st.st_gid == *operator_gid) &&
      platform::files::read_text(endpoint_file) == expected) {
    ::unlink(endpoint_file.c_str());
  }

  const FileStatus socket_file = look(socket_path);
  if (socket_file.error == 0 && S_ISSOCK(socket_file.st.st_mode) && same_file(socket_file.st, socket_identity)) {
    ::unlink(socket_path.c_str());
  }
}

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Daemon::~Daemon() = default;
Daemon::Daemon(Daemon&&) noexcept = default;
Daemon& Daemon::operator=(Daemon&&) noexcept = default;

const fs::path& Daemon::socket_path() const { return impl_->socket_path; }
const fs::path& Daemon::pairing_file() const { return impl_->pairing_file; }
const fs::path& Daemon::endpoint_file() const { return impl_->endpoint_file; }
const std::string& Daemon::origin() const { return impl_->origin; }
const std::string& Daemon::ui_url() const { return impl_->ui_url; }
const api::BrowserSessions& Daemon::sessions() const { return *impl_->sessions; }

std::string Daemon::announcement() const {
  return "Calderix web UI: " + impl_->ui_url + "\nOne-time browser pairing code: cat " + impl_->pairing_file.string() +
         "\n";
}

void Daemon::announce() const {
  platform::files::write_all(1, announcement());
  platform::log::info("calderixd", "local node API started", {platform::log::field("code", "daemon_listening")});
}

platform::Task<std::expected<Daemon, DaemonError>> Daemon::bind_with_operators(fs::path runtime_dir,
                                                                               std::shared_ptr<Application> application,
                                                                               std::vector<std::uint32_t> operator_uids,
                                                                               std::optional<std::uint32_t> operator_gid) {
  CALDERIX_CO_CHECK(check_operator_access(runtime_dir, operator_uids, operator_gid));
  // Refused before the directory is made: a path that no socket address
  // holds could never be bound.
  const fs::path socket_path = runtime_dir / "calderixd.sock";
  if (auto fault = platform::unix_socket_address_fault(socket_path.native())) {
    co_return std::unexpected(fail("socket_io").at(socket_path, std::move(*fault)));
  }
  auto preparing = prepare_runtime_directory(runtime_dir, operator_gid);
  CALDERIX_CO_CHECK(co_await std::move(preparing));
  auto clearing = clear_stale_socket(socket_path, operator_gid);
  CALDERIX_CO_CHECK(co_await std::move(clearing));

  auto executor = co_await asio::this_coro::executor;
  CALDERIX_CO_TRY(browser, bind_browser(executor));
  CALDERIX_CO_TRY(api_socket, bind_api(executor, socket_path));
  auto assembled = assemble(runtime_dir, socket_path, std::move(api_socket), std::move(browser), std::move(application),
                            std::move(operator_uids), operator_gid);
  const std::string pairing_code = std::move(assembled.pairing_code);

  // From here on a failure drops the record, which removes what it made.
  Daemon daemon(std::move(assembled.record));
  CALDERIX_CO_CHECK(set_socket_access(*daemon.impl_));
  CALDERIX_CO_CHECK(write_pairing_file(*daemon.impl_, pairing_code));
  CALDERIX_CO_CHECK(write_endpoint_file(*daemon.impl_));
  co_return std::move(daemon);
}

}  // namespace calderix::daemon

#include "calderixd/daemon.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "api/browser.hpp"
#include "api/envelope.hpp"
#include "api/router.hpp"
#include "calderixd/credentials.hpp"
#include "calderixd/request_head.hpp"
#include "platform/files.hpp"
#include "platform/event_loops.hpp"
#include "platform/log.hpp"
#include "store/worker.hpp"

namespace calderix::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using UnixSocket = asio::local::stream_protocol::socket;
using TcpSocket = asio::ip::tcp::socket;
using Stream = asio::generic::stream_protocol::socket;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

DaemonError fail(std::string_view code) { return DaemonError::code(code); }

// A new strand on the io_context behind the executor. Strands over the
// io_context's own executor type fit inside a type-erased executor; strands
// over a type-erased executor do not, and are then shared between threads
// through a reference count that ThreadSanitizer cannot follow.
Strand new_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (const auto* strand = executor.target<Strand>()) return asio::make_strand(strand->get_inner_executor());
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return new_strand(strand->get_inner_executor());
  }
  throw std::logic_error("the daemon runs on an io_context");
}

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

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

enum class Probe : std::uint8_t { Active, Refused, TimedOut, Other };

// Connects to the socket as a client, waiting at most one second: whether a
// server owns it, or the file is a socket left behind by one that is gone.
Probe probe_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::Other;
  struct timeval limit {};
  limit.tv_sec = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    ::close(fd);
    return Probe::Other;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  if (result == 0) return Probe::Active;
  if (error == ECONNREFUSED) return Probe::Refused;
  // A full backlog makes a Unix connect wait; the send time-out ends it.
  if (error == EAGAIN || error == EINPROGRESS || error == ETIMEDOUT) return Probe::TimedOut;
  return Probe::Other;
}

using platform::files::write_all;

}  // namespace

struct Daemon::Impl {
  Impl(asio::local::stream_protocol::acceptor unix, asio::ip::tcp::acceptor browser)
      : unix_listener(std::move(unix)), browser_listener(std::move(browser)) {}
  ~Impl() { clean_up(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Removes the files the daemon made, leaving any that another process
  // replaced or rewrote meanwhile; every error is ignored.
  void clean_up() {
    ::unlink(pairing_file.c_str());

    const std::string expected = socket::endpoint_contents(origin, ::geteuid(), operator_gid);
    const FileStatus endpoint = look(endpoint_file);
    if (endpoint.error == 0 && S_ISREG(endpoint.st.st_mode) &&
        (endpoint.st.st_mode & 0777) == (operator_gid ? 0640U : 0600U) && endpoint.st.st_uid == ::geteuid() &&
        (!operator_gid || endpoint.st.st_gid == *operator_gid) && read_small_file(endpoint_file) == expected) {
      ::unlink(endpoint_file.c_str());
    }

    const FileStatus socket_file = look(socket_path);
    if (socket_file.error == 0 && S_ISSOCK(socket_file.st.st_mode) && same_file(socket_file.st, socket_identity)) {
      ::unlink(socket_path.c_str());
    }
  }

  asio::local::stream_protocol::acceptor unix_listener;
  asio::ip::tcp::acceptor browser_listener;
  fs::path socket_path;
  std::string origin;
  std::string ui_url;
  fs::path pairing_file;
  fs::path endpoint_file;
  std::vector<std::uint32_t> operator_uids;
  std::optional<std::uint32_t> operator_gid;
  std::shared_ptr<Application> application;
  std::optional<api::BrowserSessions> sessions;
  struct stat socket_identity {};
};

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
  write_all(1, announcement());
  platform::log::info("calderixd", "local node API started", {platform::log::field("code", "daemon_listening")});
}

platform::Task<std::expected<Daemon, DaemonError>> Daemon::bind_with_operators(fs::path runtime_dir,
                                                                           std::shared_ptr<Application> application,
                                                                           std::vector<std::uint32_t> operator_uids,
                                                                           std::optional<std::uint32_t> operator_gid) {
  if (!runtime_dir.is_absolute()) co_return std::unexpected(fail("absolute_runtime_directory_required"));
  if (!operator_uids.empty() && !operator_gid) co_return std::unexpected(fail("operator_group_required"));
  const mode_t socket_mode = operator_gid ? 0660 : 0600;

  auto prepare = [dir = runtime_dir, gid = operator_gid] {
    if (gid) return !socket::operator_directory(dir, *gid);
    return private_directory(dir).has_value();
  };
  auto prepared = co_await platform::run_blocking(std::move(prepare));
  if (!prepared || !*prepared) co_return std::unexpected(fail("socket_io"));

  const fs::path socket_path = runtime_dir / "calderixd.sock";
  auto looking = [socket_path] { return look(socket_path); };
  auto existing = co_await platform::run_blocking(std::move(looking));
  if (!existing || (existing->error != 0 && existing->error != ENOENT)) co_return std::unexpected(fail("socket_io"));
  if (existing->error == 0) {
    const struct stat& st = existing->st;
    const mode_t bits = st.st_mode & 0777;
    bool acceptable = S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
    if (acceptable && !operator_gid) acceptable = bits == 0600;
    // A socket left by a run without an operator group is taken over too.
    if (acceptable && operator_gid) {
      acceptable = (bits == 0660 && st.st_gid == *operator_gid) || (bits == 0600 && st.st_gid == ::getegid());
    }
    if (!acceptable) co_return std::unexpected(fail("owner_type_or_permissions"));

    auto probing = [socket_path] { return probe_socket(socket_path); };
    auto probe = co_await platform::run_blocking(std::move(probing));
    if (!probe) co_return std::unexpected(fail("socket_io"));
    switch (*probe) {
      case Probe::Active:
        co_return std::unexpected(fail("active_socket"));
      case Probe::TimedOut:
        co_return std::unexpected(fail("socket_probe_timeout"));
      case Probe::Other:
        co_return std::unexpected(fail("ambiguous_socket_connect"));
      case Probe::Refused:
        break;
    }
    // Stale: removed only while it is the file examined above.
    auto removing = [socket_path, seen = st] {
      const FileStatus again = look(socket_path);
      if (again.error != 0 || !same_file(again.st, seen)) return false;
      return ::unlink(socket_path.c_str()) == 0;
    };
    auto removed = co_await platform::run_blocking(std::move(removing));
    if (!removed || !*removed) co_return std::unexpected(fail("socket_io"));
  }

  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  asio::ip::tcp::acceptor browser(executor);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  browser.open(loopback.protocol(), error);
  if (!error) browser.bind(loopback, error);
  if (!error) browser.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return std::unexpected(fail("browser_listener_bind"));
  const auto local = browser.local_endpoint(error);
  if (error) co_return std::unexpected(fail("browser_listener_bind"));
  const std::string origin = "http://" + local.address().to_string() + ":" + std::to_string(local.port());

  asio::local::stream_protocol::acceptor unix(executor);
  const asio::local::stream_protocol::endpoint unix_endpoint(socket_path.string());
  unix.open(unix_endpoint.protocol(), error);
  if (!error) unix.bind(unix_endpoint, error);
  if (!error) unix.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return std::unexpected(fail("socket_io"));
  const FileStatus bound = look(socket_path);
  if (bound.error != 0) co_return std::unexpected(fail("socket_io"));

  auto impl = std::make_unique<Impl>(std::move(unix), std::move(browser));
  impl->socket_path = socket_path;
  impl->socket_identity = bound.st;
  impl->origin = origin;
  impl->ui_url = origin + "/ui/";
  impl->pairing_file = runtime_dir / "ui-pairing-code";
  impl->endpoint_file = runtime_dir / "ui-endpoint";
  impl->operator_uids = std::move(operator_uids);
  impl->operator_gid = operator_gid;
  impl->application = std::move(application);
  auto created = api::BrowserSessions::create(impl->pairing_file);
  impl->sessions.emplace(std::move(created.first));
  const std::string pairing_code = std::move(created.second);
  // From here on a failure drops the record, which removes what it made.
  Daemon daemon(std::move(impl));
  const Impl& d = *daemon.impl_;

  if (::chmod(d.socket_path.c_str(), socket_mode) != 0) co_return std::unexpected(fail("socket_io"));
  if (operator_gid && ::chown(d.socket_path.c_str(), static_cast<uid_t>(-1), *operator_gid) != 0) {
    co_return std::unexpected(fail("socket_io"));
  }

  const FileStatus pairing = look(d.pairing_file);
  if (pairing.error != 0 && pairing.error != ENOENT) co_return std::unexpected(fail("pairing_code_file"));
  if (pairing.error == 0) {
    std::error_code removed;
    fs::remove(d.pairing_file, removed);
    if (removed) co_return std::unexpected(fail("pairing_code_file"));
  }
  // The code opens the whole API through the browser: it is for exactly the
  // users the socket admits, not for every member of the operator group.
  const auto readers = socket::write_secret_operator_file(d.pairing_file, pairing_code + "\n", d.operator_uids);
  if (!readers) co_return std::unexpected(fail("pairing_code_file"));
  if (*readers == socket::ReaderAccess::Unsupported) {
    platform::log::warn("calderixd",
                    "the runtime directory's file system refuses ACLs; only the daemon's user can read the "
                    "pairing code",
                    {platform::log::field("file", d.pairing_file.string()),
                     platform::log::field("error", std::make_error_code(std::errc::operation_not_supported).message())});
  }

  const FileStatus endpoint = look(d.endpoint_file);
  if (endpoint.error != 0 && endpoint.error != ENOENT) co_return std::unexpected(fail("browser_endpoint_file"));
  if (endpoint.error == 0) {
    // Only a regular file is replaced: anything else was put there by hand.
    if (!S_ISREG(endpoint.st.st_mode) || ::unlink(d.endpoint_file.c_str()) != 0) {
      co_return std::unexpected(fail("browser_endpoint_file"));
    }
  }
  if (socket::write_operator_file(d.endpoint_file, socket::endpoint_contents(d.origin, ::geteuid(), operator_gid),
                                  operator_gid)) {
    co_return std::unexpected(fail("browser_endpoint_file"));
  }
  co_return std::move(daemon);
}

// ---------------------------------------------------------------------------
// Tasks: each runs on a strand of its own and can be aborted from anywhere;
// an abort reaches the task as a cancellation at its current wait.

namespace {

class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  explicit TaskHandle(Strand strand) : strand_(std::move(strand)), limit_(strand_) {}

  const Strand& strand() const { return strand_; }

  void abort() {
    asio::post(strand_, [self = shared_from_this()] { self->abort_here(); });
  }

  // Starts the task, aborted once `limit` passes. `on_abort` runs on the
  // task's strand just before an abort's cancellation: it closes what the
  // task may wait on without seeing cancellations.
  template <class T, class Done>
  static std::shared_ptr<TaskHandle> spawn(Strand strand, platform::Task<T> task, std::optional<Clock::duration> limit,
                                           Done done, std::function<void()> on_abort = {}) {
    auto handle = std::make_shared<TaskHandle>(std::move(strand));
    handle->on_abort_ = std::move(on_abort);
    // Started on the task's own strand: its timer and first steps are set
    // up by the thread that runs it, not by the caller (the accept loop),
    // which goes on at once. An abort asked meanwhile comes after the start
    // on the same strand.
    asio::post(handle->strand_, [handle, task = std::move(task), limit, done = std::move(done)]() mutable {
      // The limit is set before the task starts: the task's end finds it
      // already waiting.
      if (limit) {
        handle->limit_.expires_after(*limit);
        handle->limit_.async_wait([weak = std::weak_ptr<TaskHandle>(handle)](boost::system::error_code error) {
          if (error) return;
          if (auto self = weak.lock()) self->abort_here();
        });
      }
      auto finish = [handle, done = std::move(done)](std::exception_ptr error, auto&&... result) mutable {
        handle->ended_ = true;
        handle->limit_.cancel();
        done(error, std::forward<decltype(result)>(result)...);
      };
      asio::co_spawn(handle->strand_, std::move(task),
                     asio::bind_cancellation_slot(handle->signal_.slot(), std::move(finish)));
    });
    return handle;
  }

 private:
  // One cancellation per task: a second emit while the first is still on
  // its way through co_spawn's machinery can reach a frame already freed.
  void abort_here() {
    if (ended_ || aborted_) return;
    aborted_ = true;
    if (on_abort_) on_abort_();
    signal_.emit(asio::cancellation_type::terminal);
  }

  Strand strand_;
  asio::cancellation_signal signal_;
  asio::steady_timer limit_;
  std::function<void()> on_abort_;
  bool ended_ = false;
  bool aborted_ = false;
};

// A counting semaphore taken without waiting; a permit is released when
// its holder is dropped.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  explicit Permits(std::size_t count) : available_(count) {}

  class Permit {
   public:
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (owner_) owner_->available_.fetch_add(1);
    }

   private:
    std::shared_ptr<Permits> owner_;
  };

  std::optional<Permit> try_take() {
    std::size_t now = available_.load();
    while (now > 0) {
      if (available_.compare_exchange_weak(now, now - 1)) return Permit(shared_from_this());
    }
    return std::nullopt;
  }

 private:
  std::atomic<std::size_t> available_;
};

// Drops what the peer has already sent, without waiting: closing a socket
// with unread bytes resets the connection, which can destroy the refusal
// before the peer has read it.
void drop_received(int fd) {
  std::array<char, 4096> sink{};
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) return;
  }
}

// One attempt to hand over the bytes without waiting; whatever does not fit
// is dropped. The caller closes the socket.
void write_once(int fd, const std::string& bytes) {
  [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  drop_received(fd);
}

// ---------------------------------------------------------------------------
// One connection: one request, under the head, field, buffer and body limits.

class ConnectionBody final : public api::BodySource {
 public:
  ConnectionBody(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer,
                 http::request_parser<http::empty_body>& head)
      : stream_(std::move(stream)), buffer_(buffer), head_(head) {}

  platform::Task<std::expected<std::string, api::BodyError>> read(std::size_t limit, Clock::duration deadline) override {
    if (used_) co_return std::unexpected(api::BodyError::Io);
    used_ = true;
    http::request_parser<http::string_body> parser(std::move(head_));
    if (auto declared = parser.content_length(); declared && *declared > limit) {
      co_return std::unexpected(api::BodyError::TooLarge);
    }
    parser.body_limit(limit);
    if (parser.is_done()) co_return std::move(parser.get().body());

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    auto expired = std::make_shared<bool>(false);
    timer.async_wait([stream = stream_, expired](boost::system::error_code error) {
      if (error) return;
      *expired = true;
      boost::system::error_code ignored;
      stream->cancel(ignored);
    });
    auto reading = http::async_read(*stream_, buffer_, parser, tuple_awaitable);
    std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(reading);
    const auto error = std::get<0>(read);
    timer.cancel();
    if (*expired) co_return std::unexpected(api::BodyError::TimedOut);
    if (error == http::error::body_limit) co_return std::unexpected(api::BodyError::TooLarge);
    if (error) co_return std::unexpected(api::BodyError::Io);
    co_return std::move(parser.get().body());
  }

 private:
  std::shared_ptr<Stream> stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& head_;
  bool used_ = false;
};

bool header_safe(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

http::response<http::string_body> to_beast(api::Response response) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(response.status >= 100 && response.status <= 999 ? response.status : 500U);
  for (auto& h : response.headers) {
    if (h.name.empty() || !header_safe(h.name) || !header_safe(h.value)) continue;
    out.insert(h.name, h.value);
  }
  out.body() = std::move(response.body);
  out.keep_alive(false);
  out.prepare_payload();
  return out;
}

// Whether the peer has sent nothing beyond what was read, or has already
// closed its side. Whatever is waiting is read and dropped.
bool nothing_unread(int fd) {
  std::array<char, 1024> sink{};
  const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) {
    drop_received(fd);
    return false;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Ends the exchange: no more bytes from us, and what the peer still sends is
// read and dropped until it closes or the linger passes.
//
// On a Unix socket, closing with nothing unread is already a clean end: the
// peer reads the whole answer, then the end of the stream. Only bytes left
// unread turn that end into a reset, so the wait for the peer's own close is
// kept for a peer that sent more than its request.
platform::Task<void> finish(Stream& stream, Clock::duration linger, bool local) {
  boost::system::error_code ignored;
  if (local && nothing_unread(stream.native_handle())) {
    stream.close(ignored);
    co_return;
  }
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, linger);
  timer.async_wait([&stream](boost::system::error_code error) {
    if (error) return;
    boost::system::error_code cancelled;
    stream.cancel(cancelled);
  });
  std::array<char, 1024> sink{};
  for (;;) {
    auto draining = stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(draining);
    if (std::get<0>(read)) break;
  }
  timer.cancel();
  stream.close(ignored);
}

platform::Task<void> answer_refusal(Stream& stream, http::status status, Clock::duration linger, bool local) {
  http::response<http::empty_body> refusal(status, 11);
  refusal.keep_alive(false);
  refusal.prepare_payload();
  auto writing = http::async_write(stream, refusal, tuple_awaitable);
  co_await std::move(writing);
  auto finishing = finish(stream, linger, local);
  co_await std::move(finishing);
}

platform::Task<void> serve_connection(std::shared_ptr<Stream> stream, std::shared_ptr<api::Router> router,
                                  ServeLimits limits, bool local) {
  auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer(limits.read_buffer);
  HeadParser head;
  configure_head(head, limits.read_buffer);

  asio::steady_timer head_timer(executor, limits.head_timeout);
  head_timer.async_wait([stream](boost::system::error_code error) {
    if (error) return;
    boost::system::error_code ignored;
    stream->close(ignored);
  });
  auto reading = http::async_read_header(*stream, buffer, head, tuple_awaitable);
  std::tuple<boost::system::error_code, std::size_t> read = co_await std::move(reading);
  const auto error = std::get<0>(read);
  head_timer.cancel();
  if (error) {
    // A head that does not parse is answered; a peer that went away, or
    // a head cut off by its time limit, is not.
    if (const auto refusal = head_refusal(error, stream->is_open())) {
      auto refusing = answer_refusal(*stream, *refusal, limits.linger, local);
      co_await std::move(refusing);
    }
    co_return;
  }

  auto received = request_from_head(head, limits.max_header_fields);
  if (!received) {
    auto refusing = answer_refusal(*stream, received.error(), limits.linger, local);
    co_await std::move(refusing);
    co_return;
  }
  api::Request request = std::move(*received);
  ConnectionBody body(stream, buffer, head);
  request.body = &body;

  auto handling = router->handle(std::move(request));
  api::Response response = co_await std::move(handling);
  auto answer = to_beast(std::move(response));
  auto writing = http::async_write(*stream, answer, tuple_awaitable);
  std::tuple<boost::system::error_code, std::size_t> written = co_await std::move(writing);
  if (std::get<0>(written)) co_return;
  auto finishing = finish(*stream, limits.linger, local);
  co_await std::move(finishing);
}

// The whole refusal, written within the task's limit.
platform::Task<void> refuse(std::shared_ptr<Stream> stream, std::string bytes) {
  auto writing = asio::async_write(*stream, asio::buffer(bytes), tuple_awaitable);
  co_await std::move(writing);
  drop_received(stream->native_handle());
  boost::system::error_code ignored;
  stream->close(ignored);
}

// The connection tasks hold their permit for their whole life.
platform::Task<void> serve_with_permit(std::shared_ptr<Stream> stream, std::shared_ptr<api::Router> router,
                                   ServeLimits limits, [[maybe_unused]] Permits::Permit permit, bool local) {
  auto serving = serve_connection(std::move(stream), std::move(router), limits, local);
  co_await std::move(serving);
}

platform::Task<void> refuse_with_permit(std::shared_ptr<Stream> stream, std::string bytes,
                                    [[maybe_unused]] Permits::Permit permit) {
  auto refusing = refuse(std::move(stream), std::move(bytes));
  co_await std::move(refusing);
}

platform::Task<std::expected<void, service::ExecutionError>> run_worker_of(std::shared_ptr<Application> application,
                                                                       platform::StopReceiver stop) {
  auto running = application->run_worker(std::move(stop));
  co_return co_await std::move(running);
}

api::ApiContext api_context(const Application& application) {
  api::ApiContext context;
  context.store = application.store;
  context.schema_version = application.store ? application.store->info().user_version : 0;
  context.clock = application.clock;
  context.boot_id = application.boot_id;
  context.freshness = application.freshness;
  context.runtime_factory = application.runtime_factory;
  context.devices = application.devices;
  context.deployment_binding = application.deployment_binding;
  context.managed_service_binding = application.runtime_document;
  context.deployment_worker = application.deployment_worker;
  if (application.store) {
    std::shared_ptr<service::StateRepository> store = application.store;
    context.ensure_credential = [credentials = application.credentials, store, clock = application.clock] {
      return credentials.ensure(*store, clock);
    };
  }
  return context;
}

platform::Task<service::Status> shut_store_down(std::shared_ptr<Application> application) {
  auto shutting = application->store->shutdown();
  co_return co_await std::move(shutting);
}

platform::Task<void> watch_flag(platform::StopReceiver flag) {
  auto changing = flag.changed();
  co_await std::move(changing);
}

// Where a connection's task runs: its strand, and the worker's count of
// connections it adds to while it lives.
struct Placement {
  Strand strand;
  std::optional<platform::EventLoops::ServingLease> lease;
};

// A Unix connection, accepted onto the strand of its task.
struct Accepted {
  boost::system::error_code error;
  Placement placement;
  std::shared_ptr<Stream> stream;
};

struct AcceptedTcp {
  boost::system::error_code error;
  TcpSocket socket;
};

// Everything `Daemon::run` owns while it serves and stops. Lives on one
// strand: the loop and every handler that reports an event to it.
class Serving : public std::enable_shared_from_this<Serving> {
 public:
  Serving(Strand strand, std::unique_ptr<Daemon::Impl> daemon, platform::StopReceiver shutdown, ServeOptions options)
      : strand_(std::move(strand)),
        wake_(strand_),
        daemon_(std::move(daemon)),
        shutdown_(std::move(shutdown)),
        options_(std::move(options)),
        unix_permits_(std::make_shared<Permits>(options_.limits.unix_connections)),
        browser_permits_(std::make_shared<Permits>(options_.limits.browser_connections)) {
    auto application = daemon_->application;
    // Each listener has its own API router and with it its own request
    // permits. Both serve the UI's documents; only the browser listener has
    // the session routes, and its guard stands before its "/ui/api".
    if (!options_.unix_router) options_.unix_router = api::static_router(api::router(api_context(*application)));
    if (!options_.browser_router) {
      options_.browser_router =
          api::browser_router(api::api_router(api_context(*application)), *daemon_->sessions, daemon_->origin);
    }
    if (!options_.background) {
      options_.background = [application](platform::StopReceiver stop) {
        return run_worker_of(application, std::move(stop));
      };
    }
    if (!options_.store_shutdown) {
      options_.store_shutdown = [application] { return shut_store_down(application); };
    }
    // The daemon never changes its user: read once, not for every connection.
    if (!options_.effective_uid) options_.effective_uid = [uid = ::geteuid()] { return uid; };
  }

  platform::Task<std::expected<void, DaemonError>> run() {
    // Cancelled from outside (or failing unexpectedly), serving ends as it
    // does after an accept failure: everything aborted, files removed.
    try {
      auto running = serve_and_stop();
      co_return co_await std::move(running);
    } catch (...) {
      abort_everything();
      release();
      throw;
    }
  }

 private:
  platform::Task<std::expected<void, DaemonError>> serve_and_stop() {
    start();
    std::optional<DaemonError> outcome;
    auto serving = serve();
    auto ended = co_await std::move(serving);
    if (ended.early) {
      // An accept failure: no ordered stop. Everything still running is
      // aborted without waiting, the store is left to end with the process.
      abort_everything();
      release();
      co_return std::unexpected(std::move(*ended.early));
    }
    outcome = std::move(ended.recorded);
    auto stopping = stop();
    if (auto failed = co_await std::move(stopping); failed) outcome = std::move(*failed);
    release();
    if (outcome) co_return std::unexpected(std::move(*outcome));
    co_return std::expected<void, DaemonError>{};
  }

  struct Ended {
    std::optional<DaemonError> early;
    std::optional<DaemonError> recorded;
  };

  void notify() { wake_.cancel(); }

  // Waits for the next event, or the deadline.
  platform::Task<void> wait(Clock::time_point deadline = Clock::time_point::max()) {
    wake_.expires_at(deadline);
    auto waiting = wake_.async_wait(tuple_awaitable);
    co_await std::move(waiting);
  }

  void start() {
    auto self = shared_from_this();
    auto executor = strand_.get_inner_executor();
    auto body = options_.background(background_stop_.subscribe());
    background_ =
        TaskHandle::spawn(new_strand(executor), std::move(body), std::nullopt,
                          [self](std::exception_ptr error, std::expected<void, service::ExecutionError> result) {
                            asio::post(self->strand_, [self, error, result = std::move(result)]() mutable {
                              if (error) {
                                self->background_end_.emplace(std::nullopt);
                              } else {
                                self->background_end_.emplace(std::move(result));
                              }
                              self->notify();
                            });
                          });
    shutdown_watch_ =
        TaskHandle::spawn(new_strand(executor), watch_flag(shutdown_), std::nullopt, [self](std::exception_ptr error) {
          if (error) return;
          asio::post(self->strand_, [self] {
            self->shutdown_changed_ = true;
            self->notify();
          });
        });
  }

  // The connection's socket is made on the strand its task will run on and
  // accepted straight into it, so the new descriptor is registered with the
  // reactor once and never handed over. A connection accepted while nothing
  // of higher priority waits for the loop is admitted at once, without a
  // round through the loop.
  void accept_unix() {
    if (unix_accepting_ || unix_paused_ || unix_accepted_) return;
    unix_accepting_ = true;
    auto placement = place_connection();
    auto stream = std::make_shared<Stream>(placement.strand);
    Stream& peer = *stream;
    daemon_->unix_listener.async_accept(
        peer, asio::bind_executor(strand_, [self = shared_from_this(), placement = std::move(placement),
                                            stream = std::move(stream)](boost::system::error_code error) mutable {
          self->unix_accepting_ = false;
          if (!error && self->admitting()) {
            self->admit_unix(std::move(placement), std::move(stream));
            self->accept_unix();
            return;
          }
          self->unix_accepted_.emplace(Accepted{error, std::move(placement), std::move(stream)});
          self->notify();
        }));
  }

  // A strand for a new connection's task: on the least busy worker of the
  // runtime other than the loop's own when there is one, so that connections
  // are served side by side while the loop goes on accepting.
  Placement place_connection() {
    auto lease = platform::EventLoops::serving_context();
    if (!lease) return Placement{asio::make_strand(strand_.get_inner_executor()), std::nullopt};
    auto strand = asio::make_strand(*lease->context);
    return Placement{std::move(strand), std::move(lease)};
  }

  // Whether the loop is serving and none of the events that come before an
  // accepted connection is pending.
  bool admitting() {
    return serving_ && !shutdown_changed_ && !background_end_ && !shutdown_.value();
  }

  void accept_browser() {
    if (browser_accepting_ || browser_paused_ || browser_accepted_) return;
    browser_accepting_ = true;
    daemon_->browser_listener.async_accept(
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error, TcpSocket socket) {
          self->browser_accepting_ = false;
          self->browser_accepted_.emplace(AcceptedTcp{error, std::move(socket)});
          self->notify();
        }));
  }

  // After a transient accept failure the listener rests a moment, so that a
  // shortage of descriptors does not spin the loop.
  void pause(bool& paused) {
    paused = true;
    auto timer = std::make_shared<asio::steady_timer>(strand_, options_.limits.accept_backoff);
    timer->async_wait([self = shared_from_this(), timer, &paused](boost::system::error_code) {
      paused = false;
      self->notify();
    });
  }

  void spawn_connection(Placement placement, std::shared_ptr<Stream> stream, platform::Task<void> body,
                        Clock::duration limit) {
    const std::uint64_t id = next_id_++;
    auto self = shared_from_this();
    // An ended task is forgotten at once; only a stop waiting for the set to
    // empty needs to hear of it. Its worker counts it no more.
    auto ended = [self, id, lease = std::move(placement.lease)](std::exception_ptr) mutable {
      lease.reset();
      asio::post(self->strand_, [self, id] {
        self->connections_.erase(id);
        if (self->connections_.empty()) self->notify();
      });
    };
    auto close = [stream] {
      boost::system::error_code ignored;
      stream->close(ignored);
    };
    connections_.emplace(id, TaskHandle::spawn(std::move(placement.strand), std::move(body), limit, std::move(ended),
                                               std::move(close)));
  }

  // The connection's socket, moved onto the strand its task runs on.
  template <class Socket>
  static std::shared_ptr<Stream> adopt(Socket socket, const Strand& strand, int family, int protocol) {
    boost::system::error_code error;
    const auto fd = socket.release(error);
    if (error) return nullptr;
    return std::make_shared<Stream>(strand, asio::generic::stream_protocol(family, protocol), fd);
  }

  void admit_unix(Placement placement, std::shared_ptr<Stream> stream) {
    boost::system::error_code ignored;
    auto permit = unix_permits_->try_take();
    if (!permit) {
      write_once(stream->native_handle(), api::rejection_wire(503, "queue_full"));
      stream->close(ignored);
      return;
    }
    const bool authorized =
        socket::authorized_for_uids(stream->native_handle(), options_.effective_uid(), daemon_->operator_uids);
    if (!authorized) {
      spawn_connection(std::move(placement), stream,
                       refuse_with_permit(stream, api::rejection_wire(403, "forbidden"), std::move(*permit)),
                       options_.limits.rejection_timeout);
      return;
    }
    spawn_connection(std::move(placement), stream,
                     serve_with_permit(stream, options_.unix_router, options_.limits, std::move(*permit), true),
                     options_.limits.connection_timeout);
  }

  void admit_browser(TcpSocket socket) {
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error || !peer.address().is_loopback()) {
      write_once(socket.native_handle(), api::rejection_wire(403, "forbidden"));
      return;
    }
    auto permit = browser_permits_->try_take();
    if (!permit) {
      write_once(socket.native_handle(), api::rejection_wire(503, "queue_full"));
      return;
    }
    const int family = peer.address().is_v4() ? AF_INET : AF_INET6;
    auto placement = place_connection();
    auto stream = adopt(std::move(socket), placement.strand, family, IPPROTO_TCP);
    if (!stream) return;
    spawn_connection(std::move(placement), stream,
                     serve_with_permit(stream, options_.browser_router, options_.limits, std::move(*permit), false),
                     options_.limits.connection_timeout);
  }

  // The accept loop: the first ready event in a fixed order of priority.
  platform::Task<Ended> serve() {
    Ended ended;
    serving_ = true;
    struct Leave {
      bool& serving;
      ~Leave() { serving = false; }
    } leave{serving_};
    for (;;) {
      if (shutdown_.value()) break;
      if (shutdown_changed_) break;
      if (background_end_) {
        if (*background_end_ && !**background_end_) {
          ended.recorded = DaemonError::background(std::move((*background_end_)->error()));
        } else {
          ended.recorded = DaemonError::stopped();
        }
        break;
      }
      if (unix_accepted_) {
        auto accepted = std::move(*unix_accepted_);
        unix_accepted_.reset();
        if (accepted.error) {
          if (!socket::is_transient_accept_error(accepted.error.value())) {
            ended.early = fail("socket_io");
            co_return ended;
          }
          pause(unix_paused_);
        } else {
          admit_unix(std::move(accepted.placement), std::move(accepted.stream));
        }
        continue;
      }
      if (browser_accepted_) {
        auto accepted = std::move(*browser_accepted_);
        browser_accepted_.reset();
        if (accepted.error) {
          if (!socket::is_transient_accept_error(accepted.error.value())) {
            ended.early = fail("browser_listener_io");
            co_return ended;
          }
          pause(browser_paused_);
        } else {
          admit_browser(std::move(accepted.socket));
        }
        continue;
      }
      accept_unix();
      accept_browser();
      auto waiting = wait();
      co_await std::move(waiting);
    }
    co_return ended;
  }

  // Waits until no connection task is left or the deadline passes.
  platform::Task<void> reap_until(Clock::time_point deadline) {
    for (;;) {
      if (connections_.empty() || Clock::now() >= deadline) co_return;
      auto waiting = wait(deadline);
      co_await std::move(waiting);
    }
  }

  platform::Task<void> background_until(Clock::time_point deadline) {
    while (!background_end_ && Clock::now() < deadline) {
      auto waiting = wait(deadline);
      co_await std::move(waiting);
    }
  }

  // The ordered stop; the error that replaces the outcome when the store
  // does not shut down.
  platform::Task<std::optional<DaemonError>> stop() {
    boost::system::error_code ignored;
    daemon_->unix_listener.cancel(ignored);
    daemon_->browser_listener.cancel(ignored);
    background_stop_.send(true);
    const auto& limits = options_.limits;

    auto draining = reap_until(Clock::now() + limits.drain_timeout);
    co_await std::move(draining);
    if (!connections_.empty()) {
      for (auto& entry : connections_) entry.second->abort();
      auto reaping = reap_until(Clock::now() + limits.abort_grace);
      co_await std::move(reaping);
    }

    if (!background_end_) {
      auto waiting = background_until(Clock::now() + limits.background_timeout);
      co_await std::move(waiting);
      if (!background_end_) {
        background_->abort();
        auto reaping = background_until(Clock::now() + limits.abort_grace);
        co_await std::move(reaping);
      }
    }

    auto closing = stop_store();
    co_return co_await std::move(closing);
  }

  platform::Task<std::optional<DaemonError>> stop_store() {
    const auto deadline = Clock::now() + options_.limits.store_timeout;
    auto self = shared_from_this();
    for (;;) {
      auto reply = std::make_shared<std::optional<std::optional<service::Status>>>();
      auto asking = options_.store_shutdown();
      auto call = TaskHandle::spawn(asio::make_strand(strand_.get_inner_executor()), std::move(asking), std::nullopt,
                                    [self, reply](std::exception_ptr error, service::Status status) {
                                      asio::post(self->strand_, [self, reply, error, status = std::move(status)] {
                                        if (error) {
                                          reply->emplace(std::nullopt);
                                        } else {
                                          reply->emplace(std::move(status));
                                        }
                                        self->notify();
                                      });
                                    });
      while (!*reply && Clock::now() < deadline) {
        auto waiting = wait(deadline);
        co_await std::move(waiting);
      }
      if (!*reply) {
        call->abort();
        co_return DaemonError::stopped();
      }
      const auto& status = **reply;
      if (status && *status) co_return std::nullopt;
      if (!status || status->error().kind() != service::RepositoryError::Kind::QueueFull) {
        co_return DaemonError::stopped();
      }
      const auto retry_at = std::min(deadline, Clock::now() + options_.limits.store_retry);
      while (Clock::now() < retry_at) {
        auto waiting = wait(retry_at);
        co_await std::move(waiting);
      }
      if (Clock::now() >= deadline) co_return DaemonError::stopped();
    }
  }

  void abort_everything() {
    for (auto& entry : connections_) entry.second->abort();
    if (background_) background_->abort();
  }

  // Lets go of everything, the daemon record last (which removes its files
  // and closes the listeners).
  void release() {
    if (!daemon_) return;
    if (shutdown_watch_) shutdown_watch_->abort();
    connections_.clear();
    unix_accepted_.reset();
    browser_accepted_.reset();
    // The options stay: a task that did not end when aborted may still run
    // code they hold.
    if (background_) background_->abort();
    background_.reset();
    background_stop_ = platform::StopSender();
    boost::system::error_code ignored;
    daemon_->unix_listener.cancel(ignored);
    daemon_->browser_listener.cancel(ignored);
    daemon_.reset();
  }

  Strand strand_;
  asio::steady_timer wake_;
  std::unique_ptr<Daemon::Impl> daemon_;
  platform::StopReceiver shutdown_;
  ServeOptions options_;
  std::shared_ptr<Permits> unix_permits_;
  std::shared_ptr<Permits> browser_permits_;
  platform::StopSender background_stop_;
  std::shared_ptr<TaskHandle> background_;
  std::shared_ptr<TaskHandle> shutdown_watch_;

  bool shutdown_changed_ = false;
  // Set when the background task ended: its result, or none when it ended
  // with an exception or was cancelled.
  std::optional<std::optional<std::expected<void, service::ExecutionError>>> background_end_;
  std::map<std::uint64_t, std::shared_ptr<TaskHandle>> connections_;
  std::uint64_t next_id_ = 0;
  bool serving_ = false;
  bool unix_accepting_ = false;
  bool unix_paused_ = false;
  std::optional<Accepted> unix_accepted_;
  bool browser_accepting_ = false;
  bool browser_paused_ = false;
  std::optional<AcceptedTcp> browser_accepted_;
};

platform::Task<std::expected<void, DaemonError>> run_serving(std::shared_ptr<Serving> serving) {
  auto running = serving->run();
  co_return co_await std::move(running);
}

}  // namespace

platform::Task<std::expected<void, DaemonError>> Daemon::run(Daemon daemon, platform::StopReceiver shutdown,
                                                         ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = new_strand(executor);
  auto serving = std::make_shared<Serving>(strand, std::move(daemon.impl_), std::move(shutdown), std::move(options));
  auto running = asio::co_spawn(strand, run_serving(std::move(serving)), asio::use_awaitable);
  co_return co_await std::move(running);
}

}  // namespace calderix::daemon

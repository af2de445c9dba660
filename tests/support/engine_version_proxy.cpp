/*
 * Picks the API version to speak from an Engine's version answer, then relays Unix socket
 * connections while rewriting the version in request targets. start() fetches the answer,
 * choose_engine_versions() judges it, and the constructor opens the listening socket and starts
 * accept_loop(). A connection is handled by serve(), which runs relay_requests() for the client's
 * bytes and pump() on a second thread for the answers. The threads share open_ and workers_ under
 * mutex_, and stopping_ with the wake_ pipe ends them.
 */
#include "support/engine_version_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "docker/objects.hpp"
#include "platform/json.hpp"
#include "support/real_dockerd.hpp"

namespace calderix::testing {
namespace {

// Both limits are tested only while the end of the head or line has not been found, before reading
// more, so a buffer can exceed them by one read.
constexpr std::size_t max_head = 64 * 1024;
constexpr std::size_t max_line = 8 * 1024;

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= so that a zero byte is left after the path in the zeroed structure.
  if (path.native().size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("socket path too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto address = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an ordinary error here; otherwise SIGPIPE would by default
    // end the whole process. A short send is continued with the rest.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies everything `from` sends to `to` until `from` ends or `to` fails.
void pump(int from, int to) {
  char buffer[65536];
  for (;;) {
    const auto n = ::recv(from, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!send_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
}

// Buffered reading of the client's side of a connection.
struct Reader {
  int fd;
  std::string buffer;

  bool fill() {
    char chunk[65536];
    for (;;) {
      const auto n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // One line with its CRLF, or nullopt at the end of the stream or when the
  // line runs past max_line.
  std::optional<std::string> line() {
    std::size_t end;
    // Bytes after the line stay in the buffer for the next line() or forward().
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (buffer.size() > max_line || !fill()) return std::nullopt;
    }
    std::string out = buffer.substr(0, end + 2);
    buffer.erase(0, end + 2);
    return out;
  }

  // Passes `count` bytes on to `to`.
  bool forward(std::uint64_t count, int to) {
    while (count > 0) {
      if (buffer.empty() && !fill()) return false;
      // Takes buffered bytes first and never more than the count. With 10 to pass and 4 buffered,
      // it sends 4, reads again and sends 6; what follows belongs to the next chunk or request.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
      if (!send_all(to, std::string_view(buffer).substr(0, take))) return false;
      buffer.erase(0, take);
      count -= take;
    }
    return true;
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::uint64_t> number(std::string_view text, int base) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text has to be digits of the base: "12x", an empty text and a value beyond 64 bits
  // all give nullopt. Surrounding blanks fail too, hence the trim() in callers.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// MAJOR.MINOR as two numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> api_version(std::string_view text) {
  // "1.41" gives {1, 41}, so versions compare as numbers and 1.9 is older than 1.41. "1.2.3" is
  // refused, because "2.3" is no number.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, dot), 10);
  const auto minor = number(text.substr(dot + 1), 10);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// The body of an HTTP answer, its chunks joined when it came in chunks;
// nullopt when the chunks do not parse.
std::optional<std::string> answer_body(std::string_view head, std::string_view body) {
  if (lower(head).find("\r\ntransfer-encoding: chunked") == std::string::npos) return std::string(body);
  std::string out;
  for (;;) {
    const auto end = body.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    // Cuts off a chunk extension: "1a;x=y" reads as 26. Without a semicolon find() gives npos, the
    // largest value, and min() picks the line's end.
    const auto size = number(trim(body.substr(0, std::min(end, body.find(';')))), 16);
    if (!size || body.size() < end + 2 + *size) return std::nullopt;
    if (*size == 0) return out;
    out.append(body.substr(end + 2, *size));
    // Skips the size line, the data and the CRLF after it. From "4\r\nabcd\r\n0\r\n\r\n" this
    // removes 1 + 2 + 4 + 2 = 9 bytes, leaving the zero chunk that ends the loop.
    body.remove_prefix(std::min(body.size(), end + 2 + *size + 2));
  }
}

}  // namespace

bool api_version_older(std::string_view a, std::string_view b) {
  const auto left = api_version(a);
  const auto right = api_version(b);
  return left && right && *left < *right;
}

std::expected<EngineVersions, std::string> choose_engine_versions(std::string_view client, std::string_view answer) {
  const auto unreadable = [&](std::string_view why) {
    return std::unexpected("the Engine's answer to GET /version cannot be read (" + std::string(why) +
                           "): " + std::string(answer.substr(0, 512)));
  };
  const auto split = answer.find("\r\n\r\n");
  if (answer.empty()) return std::unexpected(std::string("the Engine did not answer GET /version"));
  if (split == std::string_view::npos) return unreadable("no complete head");
  // Keeps the CRLF of the last header line but not the empty line, which answer_body() does not
  // need.
  const auto head = answer.substr(0, split + 2);
  if (!head.starts_with("HTTP/1.1 200 ") && !head.starts_with("HTTP/1.0 200 ")) return unreadable("not 200");
  const auto body = answer_body(head, answer.substr(split + 4));
  if (!body) return unreadable("malformed chunks");
  const auto parsed = platform::json::parse(*body);
  if (!parsed) return unreadable("not JSON");
  EngineVersions versions;
  versions.client = std::string(client);
  for (auto [field, out] : {std::pair{"ApiVersion", &versions.api}, std::pair{"MinAPIVersion", &versions.min_api}}) {
    const auto* value = docker::member(*parsed, field);
    const auto* text = value ? value->if_string() : nullptr;
    // Versions are checked before they are compared, since api_version_older() also says false for
    // text it cannot read.
    if (!text || !api_version(*text)) return unreadable(std::string("no ") + field);
    *out = *text;
  }
  if (!api_version(client)) return std::unexpected("the client's version " + versions.client + " is no version");
  if (api_version_older(versions.api, versions.min_api)) return unreadable("ApiVersion older than MinAPIVersion");
  if (api_version_older(client, versions.min_api)) {
    return std::unexpected("the Engine serves API versions " + versions.min_api + " to " + versions.api +
                           ", all newer than the client's " + versions.client);
  }
  // Not older means the same or newer: with a client at 1.53, an Engine at 1.54 is spoken to in
  // 1.53. One at 1.45 falls through and gets 1.45, while one at 1.40 is refused below.
  if (!api_version_older(versions.api, client)) {
    versions.spoken = versions.client;
    return versions;
  }
  if (api_version_older(versions.api, oldest_served_api_version)) {
    return std::unexpected("the Engine serves API versions up to " + versions.api + ", older than " +
                           std::string(oldest_served_api_version) +
                           ", the oldest the client's requests are known to work with");
  }
  versions.spoken = versions.api;
  return versions;
}

std::expected<std::unique_ptr<EngineVersionProxy>, std::string> EngineVersionProxy::start(
    std::filesystem::path listen, std::filesystem::path upstream, std::string_view client) {
  // Asked before the paths are moved into the relay. "Connection: close" has the Engine end the
  // stream after its answer, as answer_body() takes an unchunked body to be everything after the
  // head.
  const auto answer = unix_http(upstream, "GET /version HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n", 60);
  auto versions = choose_engine_versions(client, answer);
  if (!versions) return std::unexpected(versions.error());
  return std::make_unique<EngineVersionProxy>(std::move(listen), std::move(upstream), std::move(*versions));
}

EngineVersionProxy::EngineVersionProxy(std::filesystem::path listen, std::filesystem::path upstream,
                                       EngineVersions versions)
    : listen_(std::move(listen)),
      upstream_(std::move(upstream)),
      versions_(std::move(versions)),
      from_("/v" + versions_.client),
      to_("/v" + versions_.spoken) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "proxy socket");
  const auto address = address_of(listen_);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // Saved first because close() may change errno. The socket is closed by hand since no
    // destructor runs for an object whose constructor throws.
    const int error = errno;
    ::close(listen_fd_);
    throw std::system_error(error, std::generic_category(), "proxy listen");
  }
  // Started last, when the socket and the pipe that accept_loop() polls exist.
  acceptor_ = std::thread([this] { accept_loop(); });
}

EngineVersionProxy::~EngineVersionProxy() {
  // The flag is set before the pipe wakes poll(). The acceptor is joined first so that no worker
  // can be added after the list is taken.
  stopping_.store(true);
  const char byte = 0;
  [[maybe_unused]] const auto woke = ::write(wake_[1], &byte, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutting down wakes threads blocked in recv() or send() but leaves the descriptors open for
    // their workers to close.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins happen without mutex_, which workers need in
    // untrack_and_close(); joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ignored;
  std::filesystem::remove(listen_, ignored);
}

void EngineVersionProxy::track(int fd) {
  std::lock_guard lock(mutex_);
  open_.push_back(fd);
  // Covers a socket registered after the destructor went through open_. Both sides hold mutex_ and
  // stopping_ is set beforehand, so one of the two shuts it down.
  if (stopping_.load()) ::shutdown(fd, SHUT_RDWR);
}

void EngineVersionProxy::untrack_and_close(int fd) {
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock; otherwise the destructor could shut down a number the
  // system had already given to another file.
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

void EngineVersionProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Comes before the lock below because track() takes mutex_ itself and std::mutex is not
    // recursive. Finished threads stay in workers_ until the destructor joins them.
    track(client);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void EngineVersionProxy::serve(int client) {
  const int upstream = connect_to(upstream_);
  if (upstream < 0) {
    untrack_and_close(client);
    return;
  }
  track(upstream);
  // Answers flow back on their own thread so that a streamed answer is
  // relayed while the client may still be sending.
  std::thread answers([client, upstream] {
    pump(upstream, client);
    ::shutdown(client, SHUT_WR);
    ::shutdown(upstream, SHUT_RD);
  });
  // Once the client's side ends, only the sending half towards the Engine is shut down, so an
  // answer still under way can finish. Both descriptors are closed after the join, when neither
  // thread uses them any more.
  relay_requests(client, upstream);
  ::shutdown(upstream, SHUT_WR);
  answers.join();
  untrack_and_close(upstream);
  untrack_and_close(client);
}

void EngineVersionProxy::relay_requests(int from, int to) {
  Reader in{from, {}};
  for (;;) {
    std::size_t end;
    while ((end = in.buffer.find("\r\n\r\n")) == std::string::npos) {
      if (in.buffer.size() > max_head) {
        // Not a request head we understand: pass everything on unchanged.
        if (send_all(to, in.buffer)) pump(from, to);
        return;
      }
      if (!in.fill()) {
        // The client ended in the middle of a head, or between requests with nothing buffered;
        // what there is goes on as it came.
        send_all(to, in.buffer);
        return;
      }
    }
    std::string head = in.buffer.substr(0, end + 4);
    in.buffer.erase(0, end + 4);
    ++requests_;

    // The request line: METHOD SP target SP version.
    const auto space = head.find(' ');
    const auto line_end = head.find("\r\n");
    if (space != std::string::npos && space < line_end && head.compare(space + 1, from_.size(), from_) == 0) {
      // The character after the prefix must end the version, so "/v1.530/info" is not taken for
      // "/v1.53". In "GET /v1.53/info" the space is at 3 and this looks at index 3 + 1 + 6 = 10,
      // the slash.
      const char next = head[space + 1 + from_.size()];
      if (next == '/' || next == '?' || next == ' ') {
        head.replace(space + 1, from_.size(), to_);
        ++versioned_;
      }
    }

    std::optional<std::uint64_t> length;
    bool chunked = false;
    bool upgrade = false;
    bool malformed = false;
    // Searched again because the replacement can change the length of the request line.
    std::size_t position = head.find("\r\n") + 2;
    while (position < head.size()) {
      const auto next = head.find("\r\n", position);
      const std::string_view field(head.data() + position, next - position);
      position = next + 2;
      const auto colon = field.find(':');
      // This also skips the empty line that closes the head, after which position equals
      // head.size() and the loop ends.
      if (colon == std::string_view::npos) continue;
      const auto name = lower(trim(field.substr(0, colon)));
      const auto value = lower(trim(field.substr(colon + 1)));
      if (name == "content-length") {
        length = number(value, 10);
        if (!length) malformed = true;
      } else if (name == "transfer-encoding") {
        chunked = value.find("chunked") != std::string::npos;
      } else if (name == "upgrade" || (name == "connection" && value.find("upgrade") != std::string::npos)) {
        upgrade = true;
      }
    }
    if (!send_all(to, head)) return;

    if (upgrade || malformed) {
      // A hijacked connection carries raw bytes from here on; so does one
      // whose framing we cannot follow.
      if (send_all(to, in.buffer)) pump(from, to);
      return;
    }
    // Chunked framing takes precedence over a length. A request with neither has no body, and the
    // next head is expected right after this one.
    if (chunked) {
      for (;;) {
        auto size_line = in.line();
        if (!size_line || !send_all(to, *size_line)) return;
        const auto size = number(trim(std::string_view(*size_line).substr(0, size_line->find(';'))), 16);
        if (!size) {
          pump(from, to);
          return;
        }
        if (*size == 0) {
          for (;;) {  // trailers up to the empty line
            auto trailer = in.line();
            if (!trailer || !send_all(to, *trailer)) return;
            if (*trailer == "\r\n") break;
          }
          break;
        }
        // The 2 is the CRLF after the data: for a chunk of size 5, 7 bytes are passed on and the
        // next size line follows.
        if (!in.forward(*size + 2, to)) return;
      }
    } else if (length && !in.forward(*length, to)) {
      return;
    }
  }
}

}  // namespace calderix::testing

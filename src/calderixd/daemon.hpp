// The serving daemon: its two listeners (the private Unix socket of the API
// and the loopback TCP listener of the browser UI) with the operator files
// that tell a local user how to reach the UI, the serving of connections
// under their limits, and the ordered stop. Binding lives in listeners.cpp,
// a connection's session in connection.cpp, the accept loop in serving.cpp
// and the stop in stopping.cpp.
//
// Start-up binds, announces, starts the signal task and then hands the
// daemon and the shutdown flag's receiver to `Daemon::run`:
//
//   auto binding = Daemon::bind_with_operators(runtime_dir, application, uids, gid);
//   auto bound = co_await std::move(binding);
//   if (!bound) ...
//   bound->announce();
//   auto serving = serve(std::move(*bound), std::move(signals));   // signals.hpp
//   auto outcome = co_await std::move(serving);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/sessions.hpp"
#include "calderixd/application.hpp"
#include "calderixd/socket.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"
#include "service/model/vocabulary.hpp"
#include "service/reconcile/execution_error.hpp"

namespace calderix::daemon {

using namespace std::chrono_literals;

// The limits of serving and of the stop. Tests shorten them.
struct ServeLimits {
  using Duration = std::chrono::steady_clock::duration;

  // Connections served at once: taken before the peer check on the Unix
  // socket, after the loopback check on the browser listener.
  std::size_t unix_connections = 64;
  std::size_t browser_connections = 16;
  // One request per connection: its head must arrive within `head_timeout`,
  // with at most `max_header_fields` fields and within `read_buffer` bytes,
  // and the whole connection ends after `connection_timeout`.
  Duration head_timeout = 10s;
  std::size_t max_header_fields = 32;
  std::size_t read_buffer = 16384;
  Duration connection_timeout = 30s;
  // After the answer to a request read whole, what the peer still sends is
  // read and dropped for at most this long before the connection is closed,
  // so that closing does not reset it under an answer the peer has not read
  // yet.
  Duration linger = 500ms;
  // A peer answered before its whole request was read may still be sending
  // it: a refused peer (403, or 503 beyond a connection limit), a refused
  // head, and an answer given before the body was read, or read whole. The
  // answer is written, our side ended, and what the peer sends read and
  // dropped until it closes or `rejection_timeout` passes, so that it reads
  // the answer instead of failing to send: at most `refusal_drain` bytes
  // after a refusal before serving, at most `answer_drain` after a served
  // answer (as much as the largest request the API reads: a head of the
  // whole read buffer and a body of 64 KiB).
  Duration rejection_timeout = 1s;
  std::size_t refusal_drain = 8192;
  std::size_t answer_drain = 16384 + 65536;
  // Connections that wait for their peer to finish at once, over both
  // listeners: refusals, and served connections once their answer goes out,
  // which then no longer hold their connection permit. Beyond it a refusal
  // is written once and closed at once, and a served connection waits on
  // the connection permit it keeps to its end, so that the connection
  // limits bound those too.
  std::size_t lingering = 64;
  // Pause before accepting again after a transient accept failure (no free
  // descriptor or memory, a connection that failed before it was accepted).
  Duration accept_backoff = 50ms;

  // The stop: open connections, the background task, the store (asked
  // again every `store_retry` while its queue is full).
  Duration drain_timeout = 5s;
  Duration background_timeout = 30s;
  Duration store_timeout = 6s;
  Duration store_retry = 10ms;
  // How long an aborted connection or background task may take to end
  // before the stop goes on without it. Aborted tasks end at their next
  // wait, which all honour cancellation; this only bounds a task that
  // does not.
  Duration abort_grace = 5s;
};

using BackgroundTask = std::function<platform::Task<std::expected<void, service::ExecutionError>>(platform::StopReceiver)>;
using StoreShutdown = std::function<platform::Task<service::Status>()>;

// What `Daemon::run` serves with; every member left empty takes the
// daemon's own.
struct ServeOptions {
  ServeLimits limits;
  // The routers of the Unix socket and of the browser listener.
  std::shared_ptr<api::Router> unix_router;
  std::shared_ptr<api::Router> browser_router;
  // The background task's body: by default `Application::run_worker`.
  BackgroundTask background;
  // The store's shutdown: by default that of the Application's store.
  StoreShutdown store_shutdown;
  // The daemon's effective user ID as the peer check reads it.
  std::function<uid_t()> effective_uid;
};

class Daemon {
 public:
  // Makes the runtime directory safe for the operator access, replaces a
  // stale API socket (a live one is "active_socket"), binds both listeners,
  // sets the socket's mode and group and writes the operator files.
  static platform::Task<std::expected<Daemon, DaemonError>> bind_with_operators(std::filesystem::path runtime_dir,
                                                                            std::shared_ptr<Application> application,
                                                                            std::vector<std::uint32_t> operator_uids,
                                                                            std::optional<std::uint32_t> operator_gid);

  // Serves until the shutdown flag rises, the background task ends or an
  // accept fails, then stops in order (connections, background task,
  // store) and removes the files the daemon made. Consumes the daemon.
  static platform::Task<std::expected<void, DaemonError>> run(Daemon daemon, platform::StopReceiver shutdown,
                                                          ServeOptions options = {});

  // Dropping the daemon removes the pairing code file, and the endpoint
  // file and socket file while they are still the ones it made.
  ~Daemon();
  Daemon(Daemon&&) noexcept;
  Daemon& operator=(Daemon&&) noexcept;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::filesystem::path& socket_path() const;
  const std::filesystem::path& pairing_file() const;
  const std::filesystem::path& endpoint_file() const;
  // "http://127.0.0.1:<port>" and that followed by "/ui/".
  const std::string& origin() const;
  const std::string& ui_url() const;
  const api::BrowserSessions& sessions() const;

  // The two lines that tell the operator where the UI is and where to read
  // the pairing code.
  std::string announcement() const;
  // Prints the announcement on standard output and logs that the API has
  // started.
  void announce() const;

  struct Impl;

 private:
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace calderix::daemon

#include "calderixd/serving.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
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

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

#include "api/envelope.hpp"
#include "calderixd/serve_options.hpp"
#include "calderixd/socket.hpp"

namespace calderix::daemon {

namespace asio = boost::asio;
using platform::Strand;
using platform::TaskHandle;
using Clock = Serving::Clock;
using TcpSocket = asio::ip::tcp::socket;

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

platform::Task<void> watch_flag(platform::StopReceiver flag) {
  auto changing = flag.changed();
  co_await std::move(changing);
}

// The connection's socket, moved onto the strand its task runs on.
std::shared_ptr<Stream> adopt(TcpSocket socket, const Strand& strand, int family, int protocol) {
  boost::system::error_code error;
  const auto fd = socket.release(error);
  if (error) return nullptr;
  return std::make_shared<Stream>(strand, asio::generic::stream_protocol(family, protocol), fd);
}

}  // namespace

Serving::Serving(Strand strand, std::unique_ptr<Daemon::Impl> daemon, platform::StopReceiver shutdown, ServeOptions options)
    : strand_(std::move(strand)),
      wake_(strand_),
      daemon_(std::move(daemon)),
      shutdown_(std::move(shutdown)),
      options_(std::move(options)),
      unix_permits_(platform::Permits::create(options_.limits.unix_connections)),
      browser_permits_(platform::Permits::create(options_.limits.browser_connections)),
      lingering_(platform::Permits::create(options_.limits.lingering)) {
  complete_options(options_, *daemon_);
}

platform::Task<std::expected<void, DaemonError>> Serving::run() {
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

platform::Task<std::expected<void, DaemonError>> Serving::serve_and_stop() {
  start();
  std::optional<DaemonError> outcome;
  auto serving = serve();
  auto ended = co_await std::move(serving);
  if (ended.early) {
    // An accept failure: no ordered stop. Everything still running is
    // aborted without waiting; the start that holds the store closes it once
    // serving has ended.
    abort_everything();
    auto unwatching = end_shutdown_watch();
    co_await std::move(unwatching);
    release();
    co_return std::unexpected(std::move(*ended.early));
  }
  outcome = std::move(ended.recorded);
  auto stopping = stop();
  if (auto failed = co_await std::move(stopping); failed) outcome = std::move(*failed);
  auto unwatching = end_shutdown_watch();
  co_await std::move(unwatching);
  release();
  if (outcome) co_return std::unexpected(std::move(*outcome));
  co_return std::expected<void, DaemonError>{};
}

void Serving::start() {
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
  // Ended by the flag's change, or aborted when serving ends without one.
  shutdown_watch_ =
      TaskHandle::spawn(new_strand(executor), watch_flag(shutdown_), std::nullopt, [self](std::exception_ptr error) {
        asio::post(self->strand_, [self, changed = !error] {
          self->shutdown_watch_ended_ = true;
          if (changed) self->shutdown_changed_ = true;
          self->notify();
        });
      });
}

// The connection's socket is made on the strand its task will run on and
// accepted straight into it, so the new descriptor is registered with the
// reactor once and never handed over. A connection accepted while nothing
// of higher priority waits for the loop is admitted at once, without a
// round through the loop.
void Serving::accept_unix() {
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
Placement Serving::place_connection() {
  auto lease = platform::EventLoops::serving_context();
  if (!lease) return Placement{asio::make_strand(strand_.get_inner_executor()), std::nullopt};
  auto strand = asio::make_strand(*lease->context);
  return Placement{std::move(strand), std::move(lease)};
}

// Whether the loop is serving and none of the events that come before an
// accepted connection is pending.
bool Serving::admitting() {
  return serving_ && !shutdown_changed_ && !background_end_ && !shutdown_.value();
}

void Serving::accept_browser() {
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
void Serving::pause(bool& paused) {
  paused = true;
  auto timer = std::make_shared<asio::steady_timer>(strand_, options_.limits.accept_backoff);
  timer->async_wait([self = shared_from_this(), timer, &paused](boost::system::error_code) {
    paused = false;
    self->notify();
  });
}

void Serving::spawn_connection(Placement placement, std::shared_ptr<Stream> stream, platform::Task<void> body,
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

// A refusal that the peer can read while it is still sending its request.
// Only so many wait for their peers at once (`lingering`); beyond that the
// caller writes the refusal once and closes the connection at once, so that
// a flood of refused connections costs no more than that.
void Serving::spawn_refusal(Placement placement, std::shared_ptr<Stream> stream, std::string bytes,
                            platform::Permits::Permit lingering) {
  const auto& limits = options_.limits;
  spawn_connection(std::move(placement), stream,
                   linger_refusal(stream, std::move(bytes), limits.refusal_drain, std::move(lingering)),
                   limits.rejection_timeout);
}

void Serving::admit_unix(Placement placement, std::shared_ptr<Stream> stream) {
  const auto refuse = [&](std::string bytes) {
    if (auto lingering = lingering_->try_take()) {
      spawn_refusal(std::move(placement), std::move(stream), std::move(bytes), std::move(*lingering));
      return;
    }
    write_once(stream->native_handle(), bytes);
    boost::system::error_code ignored;
    stream->close(ignored);
  };
  auto permit = unix_permits_->try_take();
  if (!permit) {
    refuse(api::rejection_wire(503, "queue_full"));
    return;
  }
  const bool authorized =
      socket::authorized_for_uids(stream->native_handle(), options_.effective_uid(), daemon_->operator_uids);
  if (!authorized) {
    // The refusal waits for its peer under a permit of the waiting ones: a
    // peer that may not use the API holds none of those who may.
    permit.reset();
    refuse(api::rejection_wire(403, "forbidden"));
    return;
  }
  spawn_connection(
      std::move(placement), stream,
      serve_connection(stream, options_.unix_router, options_.limits, true, std::move(*permit), lingering_),
      options_.limits.connection_timeout);
}

void Serving::admit_browser(TcpSocket socket) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  const bool loopback = !error && peer.address().is_loopback();
  auto permit = loopback ? browser_permits_->try_take() : std::nullopt;
  auto lingering = permit ? std::nullopt : lingering_->try_take();
  std::string refusal;
  if (!permit) {
    refusal = loopback ? api::rejection_wire(503, "queue_full") : api::rejection_wire(403, "forbidden");
    if (!lingering) {
      write_once(socket.native_handle(), refusal);
      return;
    }
  }
  const int family = !error && peer.address().is_v6() ? AF_INET6 : AF_INET;
  auto placement = place_connection();
  auto stream = adopt(std::move(socket), placement.strand, family, IPPROTO_TCP);
  if (!stream) return;
  if (!permit) {
    spawn_refusal(std::move(placement), std::move(stream), std::move(refusal), std::move(*lingering));
    return;
  }
  spawn_connection(
      std::move(placement), stream,
      serve_connection(stream, options_.browser_router, options_.limits, false, std::move(*permit), lingering_),
      options_.limits.connection_timeout);
}

// The accept loop: the first ready event in a fixed order of priority.
platform::Task<Serving::Ended> Serving::serve() {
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

// Waits for the next event, or the deadline.
platform::Task<void> Serving::wait(Clock::time_point deadline) {
  wake_.expires_at(deadline);
  auto waiting = wake_.async_wait(tuple_awaitable);
  co_await std::move(waiting);
}

namespace {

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

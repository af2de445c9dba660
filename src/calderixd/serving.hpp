// Everything `Daemon::run` owns while it serves and stops: the accept loop
// with its admission and the placement of each connection's task
// (serving.cpp), and the ordered stop with the release of it all
// (stopping.cpp). It lives on one strand: the loop and every handler that
// reports an event to it. Holds Asio types: included only by the daemon's
// own sources.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "calderixd/connection.hpp"
#include "calderixd/daemon.hpp"
#include "calderixd/listeners.hpp"
#include "platform/event_loops.hpp"
#include "platform/permits.hpp"
#include "platform/stop.hpp"
#include "platform/task_handle.hpp"

namespace calderix::daemon {

// Where a connection's task runs: its strand, and the worker's count of
// connections it adds to while it lives.
struct Placement {
  platform::Strand strand;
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
  boost::asio::ip::tcp::socket socket;
};

class Serving : public std::enable_shared_from_this<Serving> {
 public:
  using Clock = std::chrono::steady_clock;

  Serving(platform::Strand strand, std::unique_ptr<Daemon::Impl> daemon, platform::StopReceiver shutdown,
          ServeOptions options);

  // Serves, then stops in order; cancelled from outside (or failing
  // unexpectedly), serving ends as it does after an accept failure.
  platform::Task<std::expected<void, DaemonError>> run();

 private:
  struct Ended {
    // An accept failure: no ordered stop.
    std::optional<DaemonError> early;
    // Why serving ended, when it was not the shutdown flag.
    std::optional<DaemonError> recorded;
  };

  platform::Task<std::expected<void, DaemonError>> serve_and_stop();

  // Wakes the loop, or the step of the stop, that waits for an event.
  void notify() { wake_.cancel(); }
  // Waits for the next event, or the deadline.
  platform::Task<void> wait(Clock::time_point deadline = Clock::time_point::max());

  // serving.cpp: the background task, the flag's watch, and the loop.
  void start();
  void accept_unix();
  void accept_browser();
  Placement place_connection();
  bool admitting();
  void pause(bool& paused);
  void spawn_connection(Placement placement, std::shared_ptr<Stream> stream, platform::Task<void> body,
                        Clock::duration limit);
  void spawn_refusal(Placement placement, std::shared_ptr<Stream> stream, std::string bytes,
                     platform::Permits::Permit lingering);
  void admit_unix(Placement placement, std::shared_ptr<Stream> stream);
  void admit_browser(boost::asio::ip::tcp::socket socket);
  platform::Task<Ended> serve();

  // stopping.cpp: the ordered stop, and letting go.
  platform::Task<std::optional<DaemonError>> stop();
  platform::Task<void> reap_until(Clock::time_point deadline);
  platform::Task<void> background_until(Clock::time_point deadline);
  platform::Task<std::optional<DaemonError>> stop_store();
  platform::Task<void> end_shutdown_watch();
  void abort_everything();
  void release();

  platform::Strand strand_;
  boost::asio::steady_timer wake_;
  std::unique_ptr<Daemon::Impl> daemon_;
  platform::StopReceiver shutdown_;
  ServeOptions options_;
  std::shared_ptr<platform::Permits> unix_permits_;
  std::shared_ptr<platform::Permits> browser_permits_;
  // Connections of either listener that wait for their peer to finish:
  // refusals, and served connections whose answer is out.
  std::shared_ptr<platform::Permits> lingering_;
  platform::StopSender background_stop_;
  std::shared_ptr<platform::TaskHandle> background_;
  std::shared_ptr<platform::TaskHandle> shutdown_watch_;

  bool shutdown_changed_ = false;
  bool shutdown_watch_ended_ = false;
  // Set when the background task ended: its result, or none when it ended
  // with an exception or was cancelled.
  std::optional<std::optional<std::expected<void, service::ExecutionError>>> background_end_;
  std::map<std::uint64_t, std::shared_ptr<platform::TaskHandle>> connections_;
  std::uint64_t next_id_ = 0;
  bool serving_ = false;
  bool unix_accepting_ = false;
  bool unix_paused_ = false;
  std::optional<Accepted> unix_accepted_;
  bool browser_accepting_ = false;
  bool browser_paused_ = false;
  std::optional<AcceptedTcp> browser_accepted_;
};

}  // namespace calderix::daemon

// The ordered stop (connections, background task, store, files), what ends
// serving besides the shutdown flag, accept failures, and the stop signals.
#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "calderixd/serve_fixture.hpp"
#include "platform/oneshot.hpp"
#include "calderixd/signals.hpp"
#include "support/loopback_listeners.hpp"

namespace calderix::daemon {
namespace {

using service::ExecutionError;
using service::RepositoryError;

// The order in which the stop reached its steps, as the steps saw it.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Notes in the journal when the coroutine holding it ends, however it ends.
struct Noted {
  std::shared_ptr<Journal> journal;
  std::string entry;
  ~Noted() { journal->add(entry); }
};

// Waits an hour; a cancellation does not reach the wait.
platform::Task<void> deaf_wait() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::hours(1));
  boost::asio::cancellation_slot none;
  auto waiting = timer.async_wait(boost::asio::bind_cancellation_slot(none, boost::asio::use_awaitable));
  co_await std::move(waiting);
}

// Waits until the flag rises; honours cancellation.
platform::Task<void> until_raised(platform::StopReceiver flag) {
  if (flag.value()) co_return;
  auto changing = flag.changed();
  co_await std::move(changing);
}

using StopTest = ServeTest;

TEST_F(StopTest, CutsConnectionsThenTheBackgroundTaskThenStopsTheStore) {
  auto journal = std::make_shared<Journal>();
  auto never = std::make_shared<platform::StopSender>();
  auto router = std::make_shared<TestRouter>([journal, never](api::Request) -> platform::Task<api::Response> {
    Noted noted{journal, "connection ended"};
    auto holding = until_raised(never->subscribe());
    co_await std::move(holding);
    co_return api::Response{200, {}, ""};
  });
  ServeOptions options = quiet_options(router);
  // A background task that does not listen to its stop flag.
  options.background = [journal, never](platform::StopReceiver) -> platform::Task<std::expected<void, ExecutionError>> {
    Noted noted{journal, "background ended"};
    auto holding = until_raised(never->subscribe());
    co_await std::move(holding);
    co_return std::expected<void, ExecutionError>{};
  };
  options.store_shutdown = [journal]() -> platform::Task<service::Status> {
    journal->add("store shut down");
    co_return service::Status{};
  };
  options.limits.drain_timeout = 100ms;
  options.limits.background_timeout = 100ms;
  auto outcome = serve(std::move(options));
  Client held = Client::unix(socket_path);
  held.send(get("/hold"));
  ASSERT_TRUE(eventually([&] { return router->calls == 1; }));

  EXPECT_TRUE(stop(outcome));
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"connection ended", "background ended", "store shut down"}));
  EXPECT_TRUE(held.closed_within(30000ms));
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_FALSE(fs::exists(pairing_file));
  EXPECT_FALSE(fs::exists(endpoint_file));
}

TEST_F(StopTest, GoesOnWhenAnAbortedTaskDoesNotEnd) {
  auto router = std::make_shared<TestRouter>([](api::Request) -> platform::Task<api::Response> {
    auto waiting = deaf_wait();
    co_await std::move(waiting);
    co_return api::Response{200, {}, ""};
  });
  ServeOptions options = quiet_options(router);
  options.background = [](platform::StopReceiver) -> platform::Task<std::expected<void, ExecutionError>> {
    auto waiting = deaf_wait();
    co_await std::move(waiting);
    co_return std::expected<void, ExecutionError>{};
  };
  options.limits.drain_timeout = 50ms;
  options.limits.background_timeout = 50ms;
  options.limits.abort_grace = 100ms;
  options.limits.connection_timeout = 1h;
  auto outcome = serve(std::move(options));
  Client held = Client::unix(socket_path);
  held.send(get("/deaf"));
  ASSERT_TRUE(eventually([&] { return router->calls == 1; }));
  EXPECT_TRUE(stop(outcome));
  EXPECT_FALSE(fs::exists(socket_path));
}

TEST_F(StopTest, AsksAFullStoreAgainUntilItsDeadline) {
  struct Case {
    std::string name;
    // The store's answers in turn; the last one repeats.
    std::vector<std::optional<RepositoryError::Kind>> answers;
    bool hangs = false;
    bool stops_cleanly;
  };
  const std::vector<Case> cases = {
      {"queue full three times",
       {RepositoryError::Kind::QueueFull, RepositoryError::Kind::QueueFull, RepositoryError::Kind::QueueFull,
        std::nullopt},
       false,
       true},
      {"queue always full", {RepositoryError::Kind::QueueFull}, false, false},
      {"store gone", {RepositoryError::Kind::StoreUnavailable}, false, false},
      {"no acknowledgement", {}, true, false},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    auto never = std::make_shared<platform::StopSender>();
    ServeOptions options = quiet_options();
    // Far above the few retries 10 ms apart that the store that answers at
    // last needs, even on a loaded machine; the store that never answers,
    // or is always full, waits it out.
    options.limits.store_timeout = 2s;
    options.store_shutdown = [calls, never, c]() -> platform::Task<service::Status> {
      const std::size_t call = (*calls)++;
      if (c.hangs) {
        auto holding = until_raised(never->subscribe());
        co_await std::move(holding);
        co_return service::Status{};
      }
      const auto& answer = c.answers[std::min(call, c.answers.size() - 1)];
      if (!answer) co_return service::Status{};
      co_return std::unexpected(RepositoryError(*answer));
    };
    platform::StopSender flag;
    auto bound = bind();
    ASSERT_TRUE(bound) << c.name;
    auto running = Daemon::run(std::move(*bound), flag.subscribe(), std::move(options));
    auto outcome = start(std::move(running));
    const Outcome stopped = finish(flag, outcome);
    EXPECT_EQ(stopped.has_value(), c.stops_cleanly) << c.name;
    if (!stopped) {
      EXPECT_TRUE(std::holds_alternative<DaemonError::Stopped>(stopped.error().value())) << c.name;
    }
    if (c.name == "queue full three times") {
      EXPECT_EQ(*calls, 4U);
    }
    if (c.name == "queue always full") {
      EXPECT_GT(*calls, 3U);
    }
    EXPECT_FALSE(fs::exists(runtime_dir / "calderixd.sock")) << c.name;
    // The call that never answered ends with the case: left waiting on the
    // flag that its own closure holds, it would keep the serving state alive
    // until the process exits.
    never->send(true);
  }
}

TEST_F(StopTest, EndsServingWhenTheBackgroundTaskEnds) {
  struct Case {
    std::string name;
    std::function<platform::Task<std::expected<void, ExecutionError>>(platform::StopReceiver)> background;
    bool background_error;
  };
  const std::vector<Case> cases = {
      {"with an error",
       [](platform::StopReceiver) -> platform::Task<std::expected<void, ExecutionError>> {
         co_return std::unexpected(ExecutionError::store(RepositoryError(RepositoryError::Kind::StoreUnavailable)));
       },
       true},
      {"with success",
       [](platform::StopReceiver) -> platform::Task<std::expected<void, ExecutionError>> {
         co_return std::expected<void, ExecutionError>{};
       },
       false},
      {"with an exception",
       [](platform::StopReceiver) -> platform::Task<std::expected<void, ExecutionError>> {
         throw std::runtime_error("loop broke");
         co_return std::expected<void, ExecutionError>{};
       },
       false},
  };
  for (const auto& c : cases) {
    ServeOptions options = quiet_options();
    options.background = c.background;
    auto stored = std::make_shared<std::atomic<bool>>(false);
    options.store_shutdown = [stored]() -> platform::Task<service::Status> {
      *stored = true;
      co_return service::Status{};
    };
    // The stop does not wait for a background task that has already ended.
    options.limits.background_timeout = 1h;
    platform::StopSender flag;
    auto bound = bind();
    ASSERT_TRUE(bound) << c.name;
    auto running = Daemon::run(std::move(*bound), flag.subscribe(), std::move(options));
    const Outcome ended = run(std::move(running));
    ASSERT_FALSE(ended) << c.name;
    if (c.background_error) {
      const auto* background = std::get_if<DaemonError::Background>(&ended.error().value());
      ASSERT_NE(background, nullptr) << c.name;
      EXPECT_EQ(background->error.kind(), ExecutionError::Kind::Store);
    } else {
      EXPECT_TRUE(std::holds_alternative<DaemonError::Stopped>(ended.error().value())) << c.name;
    }
    EXPECT_FALSE(ended.error().fixed_code()) << c.name;
    EXPECT_TRUE(*stored) << c.name;
  }
}

TEST_F(StopTest, AcceptsNothingWhenTheFlagIsAlreadyRaised) {
  auto router = ok_router();
  shutdown.send(true);
  auto outcome = serve(quiet_options(router));
  if (outcome.wait_for(60s) != std::future_status::ready) FAIL() << "daemon did not stop";
  EXPECT_TRUE(outcome.get());
  EXPECT_EQ(router->calls, 0);
  EXPECT_FALSE(Client::unix(socket_path).connected());
}

// Serving leaves no wait of its own on the caller's flag, which may outlive
// the runtime, however the flag ended it.
TEST_F(StopTest, LeavesNoWaitOnTheShutdownFlag) {
  for (const bool raised_before : {true, false}) {
    const char* name = raised_before ? "raised before serving" : "raised while serving";
    platform::StopSender flag;
    if (raised_before) flag.send(true);
    auto bound = bind();
    ASSERT_TRUE(bound) << name;
    auto running = Daemon::run(std::move(*bound), flag.subscribe(), quiet_options());
    auto outcome = start(std::move(running));
    if (!raised_before) flag.send(true);
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << name;
    EXPECT_TRUE(outcome.get()) << name;
    EXPECT_EQ(flag.waiting(), 0U) << name;
  }
}

TEST_F(StopTest, LeavesAnEditedEndpointFile) {
  auto outcome = serve(quiet_options());
  std::ofstream(endpoint_file, std::ios::app) << "3\n";
  EXPECT_TRUE(stop(outcome));
  EXPECT_TRUE(fs::exists(endpoint_file));
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_FALSE(fs::exists(pairing_file));
}

TEST_F(StopTest, ClosesTheApplicationsStore) {
  // The Application's own routers and store.
  ServeOptions options;
  options.background = quiet_options().background;
  auto outcome = serve(std::move(options));
  Client client = Client::unix(socket_path);
  client.send(get("/v1/health"));
  EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(stop(outcome));
  // The store closed its database and gave the state directory up.
  application.reset();
  auto reopening = store::SqliteStore::open(dir / "state");
  auto reopened = run(std::move(reopening));
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto closing = (*reopened)->shutdown();
  EXPECT_TRUE(run(std::move(closing)));
}

TEST_F(StopTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer opens a pipe to check the memory it reports
  // on; without descriptors it reports on every object it looks at.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  ServeOptions options = quiet_options();
  options.limits.accept_backoff = 20ms;
  auto outcome = serve(std::move(options));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // One descriptor left: the client's. The daemon's accept finds none.
  rlimit scarce = old;
  scarce.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
  Client client = Client::unix(socket_path);
  const bool connected = client.connected();
  if (connected) {
    client.send(get("/scarce"));
    std::this_thread::sleep_for(300ms);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout) << "serving ended on a transient accept failure";
  EXPECT_TRUE(client.read_all().ends_with("served /scarce"));
  EXPECT_TRUE(stop(outcome));
}

TEST_F(StopTest, EndsAtOnceWhenAListenerFails) {
  auto never = std::make_shared<platform::StopSender>();
  auto stored = std::make_shared<std::atomic<bool>>(false);
  auto router = std::make_shared<TestRouter>([never](api::Request) -> platform::Task<api::Response> {
    auto holding = until_raised(never->subscribe());
    co_await std::move(holding);
    co_return api::Response{200, {}, ""};
  });
  ServeOptions options = quiet_options(router);
  options.store_shutdown = [stored]() -> platform::Task<service::Status> {
    *stored = true;
    co_return service::Status{};
  };
  options.limits.drain_timeout = 1h;
  auto outcome = serve(std::move(options));
  Client held = Client::unix(socket_path);
  held.send(get("/hold"));
  ASSERT_TRUE(eventually([&] { return router->calls == 1; }));

  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  const int shut = testing::fail_loopback_accepts(port);
  ASSERT_EQ(shut, 1);
  if (outcome.wait_for(60s) != std::future_status::ready) FAIL() << "daemon did not stop";
  const Outcome ended = outcome.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().fixed_code(), "browser_listener_io");
  // No ordered stop: the store was not asked, the connection was cut.
  EXPECT_FALSE(*stored);
  EXPECT_TRUE(held.closed_within(30000ms));
  EXPECT_FALSE(fs::exists(socket_path));
}

// Serves, then stops waiting for the daemon once its background task has
// started (`started` rises); true when the daemon then ended (with the
// cancellation).
platform::Task<bool> serve_then_cancel(Daemon daemon, platform::StopReceiver flag, ServeOptions options,
                                       platform::StopReceiver started) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto ended = std::make_shared<platform::OneShot<bool>>();
  auto running = Daemon::run(std::move(daemon), std::move(flag), std::move(options));
  boost::asio::co_spawn(
      strand, std::move(running),
      boost::asio::bind_cancellation_slot(
          signal->slot(), [ended](std::exception_ptr error, const Outcome&) { ended->send(error != nullptr); }));
  // However loaded the machine, the cancellation comes once serving is
  // under way, not before the background task has run at all; the wait is
  // bounded for a daemon that never starts it.
  if (!started.value()) {
    auto starting = started.changed_within(60s);
    co_await std::move(starting);
  }
  boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  auto receiving = ended->receive();
  auto result = co_await std::move(receiving);
  co_return result.value_or(false);
}

TEST_F(StopTest, EndsWhenItsCallerStopsWaiting) {
  auto journal = std::make_shared<Journal>();
  auto never = std::make_shared<platform::StopSender>();
  auto started = std::make_shared<platform::StopSender>();
  ServeOptions options = quiet_options();
  options.background = [journal, never,
                        started](platform::StopReceiver) -> platform::Task<std::expected<void, ExecutionError>> {
    Noted noted{journal, "background ended"};
    started->send(true);
    auto holding = until_raised(never->subscribe());
    co_await std::move(holding);
    co_return std::expected<void, ExecutionError>{};
  };
  auto bound = bind();
  ASSERT_TRUE(bound);
  const fs::path socket = bound->socket_path();
  auto serving = serve_then_cancel(std::move(*bound), shutdown.subscribe(), std::move(options), started->subscribe());
  EXPECT_TRUE(run(std::move(serving)));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(eventually([&] { return journal->entries().size() == 1; }));
}

// ---------------------------------------------------------------------------
// Signals

platform::Task<SignalListener> install_listener() {
  auto installing = SignalListener::install();
  auto installed = co_await std::move(installing);
  if (!installed) throw std::runtime_error("signal listener");
  co_return std::move(*installed);
}

// Whether the signal has a handler of the process's own: neither its
// default action nor ignored.
bool caught(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

TEST_F(StopTest, TheFirstStopSignalRaisesTheFlagAndLaterOnesChangeNothing) {
  for (int signal : {SIGTERM, SIGINT}) {
    SignalListener listener = run(install_listener());
    // Both are caught from the installation on, before the task runs.
    ASSERT_TRUE(caught(SIGTERM));
    ASSERT_TRUE(caught(SIGINT));
    platform::StopSender flag;
    platform::StopReceiver raised = flag.subscribe();
    auto spawning = SignalTask::spawn(std::move(listener), std::move(flag));
    SignalTask task = run(std::move(spawning));
    ASSERT_FALSE(raised.value());
    std::raise(signal);
    ASSERT_TRUE(eventually([&] { return raised.value(); })) << signal;
    // Neither signal ends the process any more.
    std::raise(SIGTERM);
    std::raise(SIGINT);
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(StopTest, SignalsThatCameAfterTheInstallationAreHeardWhenTheTaskStarts) {
  for (int signal : {SIGTERM, SIGINT}) {
    SignalListener listener = run(install_listener());
    // Before the task waits: between the start-up's installation and the
    // signal task, which starts only after the announcement.
    std::raise(signal);
    platform::StopSender flag;
    platform::StopReceiver raised = flag.subscribe();
    auto spawning = SignalTask::spawn(std::move(listener), std::move(flag));
    SignalTask task = run(std::move(spawning));
    ASSERT_TRUE(eventually([&] { return raised.value(); })) << signal;
  }
  // The listeners are gone; the signals stay caught for good.
  EXPECT_TRUE(caught(SIGTERM));
  EXPECT_TRUE(caught(SIGINT));
}

TEST_F(StopTest, AnAbortedSignalTaskRaisesNothing) {
  SignalListener listener = run(install_listener());
  platform::StopSender flag;
  platform::StopReceiver raised = flag.subscribe();
  auto spawning = SignalTask::spawn(std::move(listener), std::move(flag));
  SignalTask task = run(std::move(spawning));
  task.abort();
  // The sender is dropped with the task; the value stays false.
  ASSERT_TRUE(eventually([&] {
    auto changing = raised.changed_within(1ms);
    return run(std::move(changing));
  }));
  EXPECT_FALSE(raised.value());
}

TEST_F(StopTest, ServesUntilSigterm) {
  SignalListener listener = run(install_listener());
  auto bound = bind();
  ASSERT_TRUE(bound);
  socket_path = bound->socket_path();
  auto serving = daemon::serve(std::move(*bound), std::move(listener), quiet_options());
  auto outcome = start(std::move(serving));
  Client client = Client::unix(socket_path);
  client.send(get("/before"));
  EXPECT_TRUE(client.read_all().ends_with("served /before"));
  std::raise(SIGTERM);
  if (outcome.wait_for(60s) != std::future_status::ready) FAIL() << "daemon did not stop";
  EXPECT_TRUE(outcome.get());
  EXPECT_FALSE(fs::exists(socket_path));
}

}  // namespace
}  // namespace calderix::daemon

// The Application: its assembly on the state directory's store, and the
// background work it runs, the three loops side by side on a runtime of
// several threads.
#include "calderixd/application.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>

#include "platform/event_loops.hpp"
#include "reconcile/fixture.hpp"
#include "service/reconcile/deployment.hpp"
#include "service/reconcile/managed_service.hpp"
#include "store/deployment_fixture.hpp"
#include "store/managed_service_fixture.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/fake_workspace_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

using namespace std::chrono_literals;
using service::ExecutionError;
using service::RepositoryError;
using WorkResult = std::expected<void, ExecutionError>;
using Opened = std::expected<std::shared_ptr<Application>, ExecutionError>;

std::shared_ptr<service::RuntimeFactory> fake_factory() {
  return std::make_shared<testing::FakeRuntimeFactory>(std::make_shared<testing::FakeWorkspaceRuntime>());
}

service::DeploymentBinding binding() {
  namespace json = platform::json;
  return service::DeploymentBinding{
      json::Object{{"socket", "/run/docker.sock"}, {"state_dir", "/s/deployment-builder"}},
      json::Object{{"socket", "/run/docker.sock"},
                   {"node_id", "3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a"},
                   {"request_timeout_seconds", 30}},
  };
}

// Opens the store and assembles the Application on it, as a start does;
// a failed assembly closes the store in order.
Opened open_application(const std::filesystem::path& dir, std::optional<service::DeploymentBinding> docker) {
  auto opened = testing::run_task(Application::open_store(dir, {}));
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto assembled = testing::run_task(Application::assemble(dir, *opened, fake_factory(), std::move(docker)));
  if (!assembled) {
    EXPECT_TRUE(testing::run_task(close_store(*opened)));
  }
  return assembled;
}

void shut(const std::shared_ptr<Application>& application) {
  auto closed = testing::run_task(application->store->shutdown());
  EXPECT_TRUE(closed.has_value());
}

TEST(ApplicationAssembly, OpensTheStoreOnceAndHoldsTheDockerMembersTogether) {
  testing::TempDir tmp;

  auto relative = open_application("state", std::nullopt);
  ASSERT_FALSE(relative.has_value());
  ASSERT_TRUE(relative.error().store_error().has_value());
  EXPECT_EQ(relative.error().store_error()->kind(), RepositoryError::Kind::InvalidRequest);
  EXPECT_FALSE(std::filesystem::exists("state"));

  auto workspaces_only = open_application(tmp / "state", std::nullopt);
  ASSERT_TRUE(workspaces_only.has_value()) << workspaces_only.error().describe();
  const Application& plain = **workspaces_only;
  EXPECT_EQ(plain.deployment_worker, nullptr);
  EXPECT_EQ(plain.managed_service_worker, nullptr);
  EXPECT_FALSE(plain.deployment_binding.has_value());
  EXPECT_FALSE(plain.runtime_document.has_value());
  EXPECT_NE(plain.freshness, nullptr);
  EXPECT_EQ(plain.credentials.directory(), tmp / "state/credentials");

  // The store holds the state directory: a second daemon is refused.
  auto second = open_application(tmp / "state", binding());
  ASSERT_FALSE(second.has_value());
  ASSERT_TRUE(second.error().store_error().has_value());
  EXPECT_EQ(second.error().store_error()->kind(), RepositoryError::Kind::StateAlreadyOwned);
  shut(*workspaces_only);

  auto with_docker = open_application(tmp / "state", binding());
  ASSERT_TRUE(with_docker.has_value()) << with_docker.error().describe();
  const Application& docker = **with_docker;
  EXPECT_NE(docker.deployment_worker, nullptr);
  EXPECT_NE(docker.managed_service_worker, nullptr);
  EXPECT_EQ(docker.deployment_binding, binding());
  EXPECT_EQ(docker.runtime_document, binding().runtime);
  // Each start is a new epoch.
  EXPECT_NE(docker.boot_id, plain.boot_id);
  shut(*with_docker);
}

// A node whose daemon stopped during the last attempt of work in every
// queue: the next start gives each item up, and tells it as its loop tells
// any work given up, under the loop's target and by the item's own field.
class StartUpRecovery : public testing::DeploymentTest {};

TEST_F(StartUpRecovery, EachItemItGivesUpIsToldAsWorkGivenUp) {
  start_epoch();
  core::WorkspaceId workspace;
  create_workspace(&workspace);
  ASSERT_TRUE(claim());
  const auto deployment = add_deployment();
  ASSERT_TRUE(claim_deployment());
  const auto deletion = add_volume_deletion();
  ASSERT_TRUE(claim_volume());
  const auto managed = testing::service_intent(create_project());
  ok<service::Reply::Accepted>(service::Command::CreateManagedService{
      testing::replay_key("POST /v1/projects/x/services"), managed, service::OperationId::generate()});
  ASSERT_TRUE(ok<service::Reply::ManagedServiceClaim>(service::Command::ClaimManagedServiceWork{2000}).claim);
  sql("UPDATE work_items SET attempt_count=8");
  sql("UPDATE deployment_work SET attempt=8");
  sql("UPDATE volume_delete_work SET attempts=8");
  sql("UPDATE managed_service_work SET attempts=8");
  db.reset();

  const testing::LogCapture log{"work given up"};
  auto opened = open_application(dir.path() / "state", daemon::binding());
  ASSERT_TRUE(opened.has_value()) << opened.error().describe();
  const std::string told = " code=attempts_exhausted reason=attempts_exhausted attempts=8 "
                           "error=\"the daemon stopped during its last attempt\"";
  const std::string retried = " code=retry_exhausted reason=attempts_exhausted attempts=8 "
                              "error=\"the daemon stopped during its last attempt\"";
  const std::vector<std::string> expected = {
      "WARN calderix_service::reconcile: work given up workspace_id=" + workspace.to_string() + told,
      "WARN calderixd::deployment: work given up deployment_id=" + deployment.id.to_string() + retried,
      "WARN calderixd::deployment: work given up operation_id=" + deletion.to_string() + retried,
      "WARN calderixd::managed_service: work given up service_id=" + managed.id.to_string() + retried,
  };
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t n = 0; n < expected.size(); ++n) {
    EXPECT_NE(lines[n].find(expected[n]), std::string::npos) << lines[n];
  }
  shut(*opened);
}

// The background work on a runtime of several threads, with its stop flag.
class BackgroundWork : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = platform::EventLoops::create({.worker_threads = 4, .blocking_threads = 2});
    ASSERT_TRUE(created.has_value());
    runtime = std::move(*created);
    auto opened = open_application(tmp / "state", binding());
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    application = std::move(*opened);
    recording = std::make_shared<testing::RecordingStore>(application->store);
    service::DeploymentLimits limits;
    limits.idle = 5ms;
    // The Deployment loop reaches the store through the recorder, so that
    // a test can make its store fail.
    application->deployment_worker =
        std::make_shared<service::DeploymentWorker>(recording, nullptr, application->clock, limits);
  }

  void TearDown() override {
    if (application) shut(application);
  }

  // Runs the background work to its end on the runtime; the stop flag is
  // raised after `raise_after` (none: never).
  WorkResult run_worker(std::optional<std::chrono::milliseconds> raise_after) {
    // The raiser is joined before the runtime can go: it posts to it.
    std::jthread raiser;
    auto work = [this, raise_after, &raiser]() -> platform::Task<int> {
      if (raise_after) {
        raiser = std::jthread([this, delay = *raise_after] {
          std::this_thread::sleep_for(delay);
          stop.send(true);
        });
      }
      auto running = application->run_worker(stop.subscribe());
      result.emplace(co_await std::move(running));
      co_return 0;
    };
    runtime->block_on(work());
    raiser = std::jthread();
    return std::move(*result);
  }

  testing::TempDir tmp;
  std::unique_ptr<platform::EventLoops> runtime;
  std::shared_ptr<Application> application;
  std::shared_ptr<testing::RecordingStore> recording;
  platform::StopSender stop;
  std::optional<WorkResult> result;
};

TEST_F(BackgroundWork, EveryLoopEndsWithSuccessOnceTheFlagRises) {
  stop.send(true);
  EXPECT_TRUE(run_worker(std::nullopt).has_value());

  // The flag rises once the Deployment loop looks for work.
  platform::StopSender later;
  stop = std::move(later);
  recording->before<service::Command::ClaimDeploymentWork>([this]() -> platform::Task<void> {
    stop.send(true);
    co_return;
  });
  EXPECT_TRUE(run_worker(std::nullopt).has_value());
  EXPECT_GT(recording->count<service::Command::ClaimDeploymentWork>(), 0U);
  EXPECT_EQ(stop.waiting(), 0U) << "a loop still waits on the flag";

  // Without the Docker backend the reconciler runs alone.
  application->deployment_worker = nullptr;
  application->managed_service_worker = nullptr;
  platform::StopSender alone;
  stop = std::move(alone);
  EXPECT_TRUE(run_worker(30ms).has_value());
}

TEST_F(BackgroundWork, TheFirstLoopToFailEndsTheWorkAtOnceAndTakesTheOthersWithIt) {
  // The flag never rises: only the failure can end the work.
  recording->fail<service::Command::ClaimDeploymentWork>(RepositoryError::Kind::StoreUnavailable, 3);
  auto ended = run_worker(std::nullopt);
  ASSERT_FALSE(ended.has_value());
  ASSERT_EQ(ended.error().kind(), ExecutionError::Kind::Store);
  EXPECT_EQ(ended.error().store_error()->kind(), RepositoryError::Kind::StoreUnavailable);
  EXPECT_EQ(stop.waiting(), 0U) << "a loop outlived the work";
}

TEST_F(BackgroundWork, ACancelledWorkEndsOnlyOnceItsLoopsHaveEnded) {
  // Cancelled as the daemon's stop aborts it: from the strand it was
  // spawned on, while its loops wait on threads of their own. Once with all
  // three loops, once with the reconciler alone.
  for (const bool docker : {true, false}) {
    SCOPED_TRACE(docker ? "three loops" : "reconciler alone");
    if (!docker) {
      application->deployment_worker = nullptr;
      application->managed_service_worker = nullptr;
    }
    platform::StopSender fresh;
    stop = std::move(fresh);
    platform::StopSender finished;
    std::exception_ptr raised;
    auto work = [&]() -> platform::Task<int> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto strand = boost::asio::make_strand(executor);
      // The signal is let go on the strand, with the spawn that used it.
      auto abort = std::make_shared<boost::asio::cancellation_signal>();
      boost::asio::co_spawn(
          strand, application->run_worker(stop.subscribe()),
          boost::asio::bind_cancellation_slot(abort->slot(), [&, abort](std::exception_ptr e, WorkResult) {
            raised = e;
            finished.send(true);
          }));
      auto ended = finished.subscribe();
      auto settling = platform::sleep_for(50ms);
      co_await std::move(settling);
      EXPECT_FALSE(ended.value());
      boost::asio::post(strand, [abort = std::move(abort)] { abort->emit(boost::asio::cancellation_type::terminal); });
      // Only work that never ends meets this, however loaded the machine.
      auto waiting = ended.changed_within(60s);
      co_await std::move(waiting);
      co_return ended.value() ? 0 : 1;
    };
    ASSERT_EQ(runtime->block_on(work()), 0) << "the cancelled work did not end";
    EXPECT_NE(raised, nullptr);
    EXPECT_EQ(stop.waiting(), 0U) << "a loop outlived the work";
  }
}

}  // namespace
}  // namespace calderix::daemon

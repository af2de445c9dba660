// The Workspace reconciler against the real store (in a temporary state
// directory) and a scripted Workspace runtime. Every command the reconciler
// sends passes through a recording store that can also answer chosen
// commands with an error or rewrite their replies; it and the fakes may be
// driven from several threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/stop.hpp"
#include "service/reconcile/reconciler.hpp"
#include "store/database.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/fake_workspace_runtime.hpp"
#include "support/recording_store.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

using namespace std::chrono_literals;

inline constexpr const char* probe_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4";
inline constexpr const char* user_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM5pUFLcr1GnlekEA0w5SGGrXU9/Sr+1E+hDsQZV830z";

// One letter per allocation, for compact expectations: "Provision:R".
inline std::string progress_text(const std::vector<service::Command::RecordAllocation>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += ' ';
    out += platform::json::name_of(r.phase);
    out += ':';
    out += "URC"[static_cast<int>(r.allocation)];
  }
  return out;
}

// Waits, polling, until the condition holds; false after `limit`, which only
// a condition that never comes meets, however loaded the machine.
inline platform::Task<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    auto pause = platform::sleep_for(1ms);
    co_await std::move(pause);
  }
  co_return true;
}

inline platform::Task<int> sleep_task(std::chrono::milliseconds duration) {
  auto pause = platform::sleep_for(duration);
  co_await std::move(pause);
  co_return 0;
}

class ReconcileTest : public ::testing::Test {
 public:
  // Lets time pass outside any coroutine.
  static void pause(std::chrono::milliseconds duration) { run_task(sleep_task(duration)); }

  void SetUp() override {
    sink_.emplace([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
    base_ms_ = service::Clock::create()->now_ms();
    started_ = service::Clock::Monotonic::now();
    limits.attempt = 60s;
    limits.idle = 5ms;
    limits.refresh = 1h;
    limits.observe_sleep = 1ms;
    fake = std::make_shared<FakeWorkspaceRuntime>();
    factory = std::make_shared<FakeRuntimeFactory>(fake);
    freshness = std::make_shared<service::Freshness>();
    open_store();
    repo = std::make_shared<RecordingStore>(store);
    seed_store();
  }

  void TearDown() override {
    if (store) {
      auto closed = run_task(store->shutdown());
      EXPECT_TRUE(closed) << closed.error().message();
    }
    sink_.reset();
  }

  // --- time ------------------------------------------------------------------

  // The store times of the test itself: the reconcilers' clock without offset.
  std::int64_t now() const { return service::Clock(base_ms_, started_).now_ms(); }

  // A reconciler whose clock runs `offset` ahead of the test's.
  service::Reconciler reconciler(std::chrono::milliseconds offset = 0ms) const {
    return service::Reconciler(boot, repo, factory, freshness,
                               service::Clock(base_ms_ + offset.count(), started_), limits);
  }

  // --- the store, used directly (not recorded) -----------------------------------

  // The directory of the store in use (another after `start_over`).
  const std::filesystem::path& state_dir() const { return state_dir_; }

  void open_store() {
    auto opened = run_task(store::SqliteStore::open(state_dir_));
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
  }

  // What every attempt needs in the store: the probe credential and the boot.
  void seed_store() {
    ok<service::Reply::Credential>(
        service::Command::EnsureCredential{service::CredentialRecord{credential, probe_key, now()}});
    ok<service::Reply::Recovered>(service::Command::StartEpoch{boot, now()});
  }

  // Goes on with an empty store in a directory of its own (the recording
  // store passes to it) and a new simulated machine, for a case of a table.
  // An item an earlier case left pending is due again a second later, and on
  // a slow machine the next case's run would claim it in place of its own.
  void start_over() {
    auto closed = run_task(store->shutdown());
    ASSERT_TRUE(closed) << closed.error().message();
    store.reset();
    state_dir_ = dir.path() / ("state-" + std::to_string(++stores_));
    open_store();
    repo->set_inner(store);
    seed_store();
    fake = std::make_shared<FakeWorkspaceRuntime>();
    factory = std::make_shared<FakeRuntimeFactory>(fake);
  }

  // Stops the store, lets `seed` work on the database directly, and opens
  // the store again behind the same recording store.
  void reseed(const std::function<void(store::Database&)>& seed) {
    auto closed = run_task(store->shutdown());
    ASSERT_TRUE(closed) << closed.error().message();
    store.reset();
    {
      auto db = store::Database::open(state_dir_);
      ASSERT_TRUE(db) << db.error().message();
      seed(*db);
    }
    open_store();
    repo->set_inner(store);
  }

  service::Expected<service::Reply> exec(service::Command command) {
    return run_task(store->execute(std::move(command)));
  }

  template <class R>
  R ok(service::Command command) {
    auto name = command.name();
    return expect_reply<R>(name, exec(std::move(command)));
  }

  static service::ReplayKey replay_key(std::string scope) {
    return service::ReplayKey{std::move(scope), platform::crypto::sha256_hex(platform::Uuid::random_v4().to_string()),
                              platform::Uuid::random_v4()};
  }

  service::Command::CreateProject project_command() const {
    return service::CreateProject{replay_key("POST /v1/projects"), core::ProjectId::generate(), "project",
                                  std::nullopt, now()};
  }

  service::Command::CreateWorkspace workspace_command(core::ProjectId project) const {
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = project;
    spec.name = "workspace";
    spec.resources = core::WorkspaceResources{2, 4096, 20};
    spec.user_keys = {user_key};
    service::RuntimeBinding binding;
    binding.backend = "incus";
    binding.config = platform::json::Object{};
    binding.request_sha256 = std::string(64, 'a');
    binding.credential_id = credential;
    return service::Command::CreateWorkspace{std::move(spec), replay_key("POST /v1/projects/x/workspaces"),
                                             std::move(binding), service::OperationId::generate(), now()};
  }

  core::ProjectId create_project() {
    auto command = project_command();
    auto id = command.id;
    ok<service::Reply::Accepted>(std::move(command));
    return id;
  }

  core::WorkspaceId create_workspace(std::optional<core::ProjectId> project = std::nullopt) {
    if (!project) project = create_project();
    auto command = workspace_command(*project);
    auto id = command.spec.id;
    ok<service::Reply::Accepted>(std::move(command));
    return id;
  }

  // Asks for a new desired state; answers the new generation.
  service::Generation set_desired(core::WorkspaceId id, core::WorkspaceDesiredState desired, bool retry = false) {
    auto current = workspace(id).generation;
    auto accepted = ok<service::Reply::Accepted>(service::Command::SetWorkspaceDesired{
        replay_key("PUT /v1/workspaces/x/state"), id, current, service::OperationId::generate(), now(), retry,
        desired});
    return accepted.acceptance.generation.value_or(current);
  }

  // Re-arms an idle item as a refresh would.
  void rearm(core::WorkspaceId id) {
    EXPECT_TRUE(ok<service::Reply::Applied>(service::Command::RetryWork{id, now()}).applied);
  }

  service::WorkspaceRecord workspace(core::WorkspaceId id) {
    return *ok<service::Reply::Workspace>(service::Command::GetWorkspace{id}).workspace;
  }
  service::WorkRecord work(core::WorkspaceId id) {
    return ok<service::Reply::Work>(service::Command::GetWork{id}).work;
  }
  service::OperationRecord operation(service::OperationId id) {
    return ok<service::Reply::Operation>(service::Command::GetOperation{id}).operation;
  }

  // --- running the reconciler --------------------------------------------------

  bool run_once(const service::Reconciler& prototype) {
    service::Reconciler r = prototype;
    auto handled = run_task(r.run_once());
    EXPECT_TRUE(handled) << handled.error().describe();
    return handled.value_or(false);
  }
  bool run_once() { return run_once(reconciler()); }

  // Drives a new Workspace to Ready, then forgets what that took.
  core::WorkspaceId ready_workspace(std::optional<core::ProjectId> project = std::nullopt) {
    auto id = create_workspace(project);
    EXPECT_TRUE(run_once());
    EXPECT_EQ(workspace(id).observed_state(), service::Phase::Ready);
    forget();
    return id;
  }

  void forget() {
    repo->clear();
    fake->clear_records();
    factory->clear_records();
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
  }

  // --- logs --------------------------------------------------------------------

  // The captured lines of the reconciler's target without their time stamps.
  std::vector<std::string> events() {
    std::lock_guard lock(lines_mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find("calderix_service::reconcile:") == std::string::npos) continue;
      auto text = line.substr(line.find_first_not_of(' ', line.find(' ')));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(std::move(text));
    }
    return out;
  }

  bool logged(std::string_view fragment) {
    for (const auto& e : events()) {
      if (e.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir;
  std::shared_ptr<store::SqliteStore> store;
  std::shared_ptr<RecordingStore> repo;
  std::shared_ptr<FakeWorkspaceRuntime> fake;
  std::shared_ptr<FakeRuntimeFactory> factory;
  std::shared_ptr<service::Freshness> freshness;
  service::ReconcilerLimits limits;
  service::BootId boot = service::BootId::generate();
  service::CredentialId credential = service::CredentialId::generate();

 private:
  std::filesystem::path state_dir_ = dir.path() / "state";
  int stores_ = 0;
  std::int64_t base_ms_ = 0;
  service::Clock::Monotonic::time_point started_;
  std::optional<platform::log::SinkGuard> sink_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace calderix::testing

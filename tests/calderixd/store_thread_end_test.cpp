// The store thread ends before the runtime that its answers reach: its
// last answer (a refused open, a shutdown's acknowledgement) resumes a task
// that may end at once and have the runtime let go, while the thread still
// holds what the answer was posted through. Held on at its very end, the
// thread must still be done before the process entry returns, for a start
// refused after the store's thread began, for `init`, and for the ordered
// stop of a serving node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/startup.hpp"
#include "platform/log.hpp"
#include "store/worker.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> sequence{0};
std::atomic<int> thread_ended_at{-1};

// Holds the store thread at its end, long after its last answer.
void hold_on() {
  std::this_thread::sleep_for(200ms);
  thread_ended_at = sequence++;
}

class StoreThreadEnd : public ::testing::Test {
 protected:
  void SetUp() override { store::set_store_thread_end_hook(&hold_on); }
  void TearDown() override { store::set_store_thread_end_hook(nullptr); }

  fs::path state() const { return tmp / "state"; }

  // A node never initialised, served with the explicit options.
  std::vector<std::string> explicit_args() const {
    return {"calderixd",
            "--state-dir",
            state().native(),
            "--runtime-dir",
            (tmp / "run").native(),
            "--incus-socket",
            (tmp / "no-incus.sock").native(),
            "--incus-project",
            "calderix",
            "--storage-pool",
            "trial",
            "--network",
            "trial",
            "--image",
            std::string(64, '0')};
  }

  testing::TempDir tmp;
};

TEST_F(StoreThreadEnd, TheThreadEndsBeforeTheProcessEntryReturns) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> args;
    int status;
  };
  const std::vector<Case> cases = {
      // The open is refused once the thread runs: another holds the
      // state directory.
      {"a refused open", [this] { return explicit_args(); }, 1},
      // Its store opens, and Incus is not there.
      {"init",
       [this] {
         return std::vector<std::string>{
             "calderixd", "--state-dir", state().native(), "--incus-socket", (tmp / "no-incus.sock").native(), "init"};
       },
       1},
      {"an ordered stop", [this] { return explicit_args(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::remove_all(tmp / "run");
    fs::create_directory(state());
    fs::permissions(state(), fs::perms::owner_all);
    int held = -1;
    if (c.name == "a refused open") {
      held = ::open((state() / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    // A node that serves is stopped as soon as it says so.
    const platform::log::SinkGuard stop_if_served([](std::string_view line) {
      if (line.find("code=daemon_listening") != std::string_view::npos) ::raise(SIGTERM);
    });
    thread_ended_at = -1;
    const int status = entry(c.args(), Environment(std::map<std::string, std::string>{}));
    const int entry_returned_at = sequence++;
    if (held >= 0) ::close(held);
    EXPECT_EQ(status, c.status);
    EXPECT_GE(thread_ended_at.load(), 0) << "the store thread never reached its end";
    EXPECT_LT(thread_ended_at.load(), entry_returned_at);
  }
}

}  // namespace
}  // namespace calderix::daemon

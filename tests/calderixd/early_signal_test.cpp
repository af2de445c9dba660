// Stop signals that come while calderixd starts: at any moment of a serving
// start the process ends in order, with status 0 and nothing left behind; an
// `init` ends as unfinished, with its store closed, and can be run again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/daemon_child.hpp"
#include "support/incus_standin.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a stopped daemon must not leave: its socket and operator files, and
// an open database's side files.
void expect_nothing_left(const fs::path& state, const fs::path& run) {
  for (const char* file : {"calderixd.sock", "ui-pairing-code", "ui-endpoint"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(run / file))) << file;
  }
  expect_database_closed(state);
}

// Each delay after the exec lands the signal in another step of the start:
// before the handler, while the state directory or the store is opened, the
// listeners bound, or once serving. The child starts with the signals
// blocked, as a launcher may leave them, so that a signal sent before its
// first instruction reaches the daemon and not a process still loading.
TEST(EarlyStopSignal, EndsAServingStartInOrderAtAnyMoment) {
  const std::vector<std::chrono::milliseconds> delays = {0ms,  1ms,  2ms,   5ms,   10ms,  20ms, 35ms,
                                                         50ms, 75ms, 100ms, 125ms, 150ms, 200ms};
  TempDir capture;
  int run = 0;
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const auto delay : delays) {
      SCOPED_TRACE((signal == SIGTERM ? "SIGTERM after " : "SIGINT after ") + std::to_string(delay.count()) + " ms");
      TempDir tmp;
      const fs::path state = tmp / "state";
      const fs::path runtime = tmp / "run";
      DaemonChild daemon({"--state-dir", state.native(), "--runtime-dir", runtime.native(), "--incus-socket",
                          (tmp / "no-incus.sock").native(), "--incus-project", "calderix", "--storage-pool", "trial",
                          "--network", "trial", "--image", std::string(64, '0')},
                         {}, capture.path(), "run" + std::to_string(run++), CALDERIXD_EXECUTABLE, true);
      ASSERT_TRUE(daemon.started());
      std::this_thread::sleep_for(delay);
      daemon.signal(signal);
      EXPECT_EQ(daemon.wait(), 0) << daemon.describe();
      EXPECT_EQ(daemon.out().find(" ERROR "), std::string::npos) << daemon.describe();
      expect_nothing_left(state, runtime);
    }
  }
}

// A signal while `init` waits on Incus abandons the bootstrap there: the
// run ends unfinished (status 1), says why, closes its store, and a later
// run resumes with the same node.
TEST(EarlyStopSignal, EndsAnInitAsUnfinishedAndItResumes) {
  TempDir tmp;
  TempDir capture;
  IncusStandin incus;
  const fs::path state = tmp / "state";
  const std::vector<std::string> init = {"--state-dir", state.native(), "--incus-socket", incus.socket_path().native(),
                                         "init"};
  int run = 0;
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const bool at_once : {true, false}) {
      const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
      SCOPED_TRACE(name + (at_once ? " at once" : " during the bootstrap"));
      incus.clear_log();
      incus.fault(R"({"path":"/1.0*","hold":300})");
      DaemonChild child(init, {}, capture.path(), "init" + std::to_string(run++), CALDERIXD_EXECUTABLE, true);
      if (!at_once) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (incus.requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(incus.requests().empty()) << child.describe();
      }
      child.signal(signal);
      EXPECT_EQ(child.wait(), 1) << child.describe();
      EXPECT_NE(child.out().find("ERROR calderixd: daemon stopped; see dependency and daemon setup guide "
                                 "code=node_initialization_failed error=\"stopped by " +
                                 name + "\"\n"),
                std::string::npos)
          << child.describe();
      EXPECT_EQ(child.out().find("Calderix node initialized"), std::string::npos) << child.describe();
      expect_nothing_left(state, tmp / "run");
      incus.control(R"({"cmd":"release"})");
      incus.control(R"({"cmd":"clear_faults"})");
    }
  }
  // Resumed: the same state directory initialises to the end.
  DaemonChild resumed(init, {}, capture.path(), "resumed");
  EXPECT_EQ(resumed.wait(), 0) << resumed.describe();
}

}  // namespace
}  // namespace calderix::testing

// The serving daemon on a state directory whose file system fills up while a
// Workspace is on its way: the daemon stays up and keeps answering reads, a
// change it cannot record is refused with the store's reason in its log
// line, the reconciler waits for room instead of ending, and once space is
// freed the Workspace reaches Ready by itself with nothing lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ssh.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(disk());
    // Only a file system of its own can be filled without filling the
    // machine's; mounting one needs the right to.
    if (::mount("tmpfs", disk().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0) {
      GTEST_SKIP() << "no small file system can be mounted here (" << std::strerror(errno)
                   << "); the full-disk road needs one";
    }
    mounted_ = true;
  }

  void TearDown() override {
    // Nothing may keep the file system busy when it goes.
    daemon.reset();
    if (mounted_ && ::umount(disk().c_str()) != 0) {
      ADD_FAILURE() << "unmount: " << std::strerror(errno);
      ::umount2(disk().c_str(), MNT_DETACH);
    }
  }

  fs::path disk() const { return tmp.path() / "disk"; }
  fs::path state() const { return disk() / "state"; }
  fs::path socket() const { return tmp.path() / "run" / "calderixd.sock"; }

  void start() {
    std::map<std::string, std::string> environment;
    // The test ssh first on the search path: the readiness probes log in to
    // the stand-in's guests.
    if (const char* path = std::getenv("PATH")) environment.emplace("PATH", path);
    daemon = std::make_unique<DaemonChild>(
        std::vector<std::string>{"--state-dir", state().native(), "--runtime-dir", (tmp.path() / "run").native(),
                                 "--incus-socket", incus.socket_path().native(), "--incus-project", "calderix",
                                 "--storage-pool", "pool", "--network", "net", "--image", std::string(64, 'a')},
        environment, capture.path(), "daemon");
  }

  HttpAnswer get(const std::string& target) const { return round_trip(socket(), request_text("GET", target)); }
  HttpAnswer post(const std::string& target, std::string_view body, const std::string& key = new_key()) const {
    return round_trip(socket(), request_text("POST", target, json_headers(key), body));
  }

  // The Workspace's last observed phase, or "" while it has none.
  std::string phase(const std::string& workspace) const {
    const auto document = get("/v1/workspaces/" + workspace).json();
    const auto* observation = document ? member(*document, "last_observation") : nullptr;
    return observation && observation->is_object() ? HttpAnswer::text_of(*observation, "phase") : "";
  }

  TempDir tmp;
  TempDir capture;
  IncusStandin incus;
  TestSsh ssh{incus};
  std::unique_ptr<DaemonChild> daemon;

 private:
  bool mounted_ = false;
};

TEST_F(FullDisk, TheNodeServesOnAndItsWorkGoesOnOnceSpaceReturns) {
  start();
  ASSERT_TRUE(daemon->wait_for_output("code=daemon_listening")) << daemon->describe();

  // The Workspace's attempt is held at its first look at Incus while the
  // disk fills, so that what it records next meets a full disk.
  incus.clear_log();
  incus.fault(R"({"path":"/1.0*","hold":300})");
  const auto project = post("/v1/projects", project_body("kept"));
  ASSERT_EQ(project.status, 201) << project.describe();
  const std::string project_id = id_of(project, "project_id");
  const auto created = post("/v1/projects/" + project_id + "/workspaces", workspace_body("dev"));
  ASSERT_EQ(created.status, 202) << created.describe();
  const std::string workspace = id_of(created, "workspace_id");
  const std::string operation = id_of(created, "operation_id");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (incus.requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(incus.requests().empty()) << daemon->describe();

  ASSERT_TRUE(fill_file_system(disk() / "filler"));
  incus.control(R"({"cmd":"release"})");
  ASSERT_TRUE(daemon->wait_for_output("work paused: the state store refuses it loop=workspaces",
                                      std::chrono::seconds(60)))
      << daemon->describe();

  // Up, and answering reads.
  EXPECT_EQ(get("/v1/health").status, 200);
  EXPECT_EQ(get("/v1/projects").status, 200);
  EXPECT_EQ(get("/v1/workspaces/" + workspace).status, 200);
  EXPECT_EQ(get("/v1/operations/" + operation).status, 200);

  // A change cannot be recorded: the answer keeps to its code, the log line
  // names the cause.
  const std::string key = new_key();
  const auto refused = post("/v1/projects", project_body("later"), key);
  EXPECT_EQ(refused.status, 500) << refused.describe();
  EXPECT_EQ(refused.code(), "internal");
  EXPECT_EQ(refused.body.find("storage_full"), std::string::npos);
  EXPECT_TRUE(daemon->wait_for_output("method=POST status=500 store_error=storage_full\n")) << daemon->describe();

  // Room again: the work goes on by itself.
  fs::remove(disk() / "filler");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (phase(workspace) != "Ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(phase(workspace), "Ready") << get("/v1/workspaces/" + workspace).describe() << "\n"
                                       << daemon->describe();
  const auto done = get("/v1/operations/" + operation);
  EXPECT_EQ(HttpAnswer::text_of(*done.json(), "state"), "Succeeded") << done.describe();
  // Nothing was lost, and the refused change goes through when sent again.
  EXPECT_EQ(id_of(get("/v1/projects/" + project_id), "id"), project_id);
  const auto again = post("/v1/projects", project_body("later"), key);
  EXPECT_EQ(again.status, 201) << again.describe();

  // One outage, told once when it began and once when it ended.
  const std::string out = daemon->out();
  EXPECT_EQ(lines_with(out, "ERROR calderix_service::reconcile: work paused"), 1) << out;
  EXPECT_EQ(lines_with(out, "INFO calderix_service::reconcile: work resumed"), 1) << out;
  EXPECT_EQ(out.find("daemon_execution_failed"), std::string::npos) << out;

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0) << daemon->describe();
}

}  // namespace
}  // namespace calderix::testing

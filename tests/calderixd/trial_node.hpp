// A calderixd process of the test's own, served from the four explicit
// options against the stand-in Incus, whose faults the test sets so that
// the node's work meets them; its state directory outlives it, so that the
// test can stop it, damage its files and start it again.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "support/file_damage.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

class TrialNode : public ::testing::Test {
 protected:
  // The directory that holds the node's state and runtime directories.
  virtual std::filesystem::path root() const { return tmp.path(); }
  std::filesystem::path state() const { return root() / "state"; }
  std::filesystem::path socket() const { return root() / "run" / "calderixd.sock"; }
  std::filesystem::path database() const { return state() / "state.sqlite3"; }

  // Starts the daemon, its outputs kept under `name`, and waits until it
  // serves.
  void start(const std::string& name) {
    std::map<std::string, std::string> environment;
    if (const char* path = std::getenv("PATH")) environment.emplace("PATH", path);
    daemon = std::make_unique<DaemonChild>(
        std::vector<std::string>{"--state-dir", state().native(), "--runtime-dir", (root() / "run").native(),
                                 "--incus-socket", incus.socket_path().native(), "--incus-project", "calderix",
                                 "--storage-pool", "pool", "--network", "net", "--image", std::string(64, 'a')},
        environment, capture.path(), name);
    ASSERT_TRUE(daemon->wait_for_output("code=daemon_listening")) << daemon->describe();
  }

  // Stops the daemon in order.
  void stop() {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->describe();
  }

  api_client::HttpAnswer get(const std::string& target) const {
    return api_client::round_trip(socket(), api_client::request_text("GET", target));
  }
  api_client::HttpAnswer post(const std::string& target, std::string_view body) const {
    return api_client::round_trip(
        socket(), api_client::request_text("POST", target, api_client::json_headers(api_client::new_key()), body));
  }

  TempDir tmp;
  TempDir capture;
  IncusStandin incus;
  std::unique_ptr<DaemonChild> daemon;
  std::string project_id;
};

}  // namespace calderix::testing

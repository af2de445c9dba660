// A node whose database has a damaged page where its Workspaces are kept,
// the way a failing disk or a stray write leaves it: the daemon stays up and
// serves what can still be read, tells the operator once what SQLite found
// and in which loop, and stops in order. Both when the damage comes while it
// serves and when it meets the damage at its start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "store/sqlite.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;

// As many Workspaces as a small team keeps: their rows fill several pages.
constexpr int workspace_count = 60;

// What the daemon says when a loop meets the damage.
constexpr std::string_view damage_event =
    "ERROR calderix_service::reconcile: work paused: the state database is damaged loop=workspaces "
    "store_error=corrupt error=\"corrupt: database: sqlite error 11: database disk image is malformed\"";

class DamagedPage : public ::testing::Test {
 protected:
  fs::path state() const { return tmp.path() / "state"; }
  fs::path socket() const { return tmp.path() / "run" / "calderixd.sock"; }

  void start(const std::string& name) {
    std::map<std::string, std::string> environment;
    if (const char* path = std::getenv("PATH")) environment.emplace("PATH", path);
    daemon = std::make_unique<DaemonChild>(
        std::vector<std::string>{"--state-dir", state().native(), "--runtime-dir", (tmp.path() / "run").native(),
                                 "--incus-socket", incus.socket_path().native(), "--incus-project", "calderix",
                                 "--storage-pool", "pool", "--network", "net", "--image", std::string(64, 'a')},
        environment, capture.path(), name);
    ASSERT_TRUE(daemon->wait_for_output("code=daemon_listening")) << daemon->describe();
  }

  void stop() {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->describe();
  }

  HttpAnswer get(const std::string& target) const { return round_trip(socket(), request_text("GET", target)); }
  HttpAnswer post(const std::string& target, std::string_view body) const {
    return round_trip(socket(), request_text("POST", target, json_headers(new_key()), body));
  }

  // A Project with its Workspaces, each of whose work Incus refused for good,
  // so that nothing writes to their rows any more.
  void populate() {
    incus.fault(R"({"path":"/1.0*","status":400,"times":-1})");
    const auto project = post("/v1/projects", project_body("team"));
    ASSERT_EQ(project.status, 201) << project.describe();
    project_id = id_of(project, "project_id");
    for (int n = 0; n < workspace_count; ++n) {
      const auto created =
          post("/v1/projects/" + project_id + "/workspaces", workspace_body("dev-" + std::to_string(n)));
      ASSERT_EQ(created.status, 202) << created.describe();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (lines_with(daemon->out(), "reconciliation failed") < workspace_count &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(lines_with(daemon->out(), "reconciliation failed"), workspace_count) << daemon->describe();
  }

  // Overwrites the root page of the Workspace table with bytes that are no
  // page at all, after everything written so far has reached the database
  // file. Then makes a change of its own elsewhere, so that a daemon that
  // has the database open reads its pages from the file again.
  void damage() {
    auto opened = store::sqlite::Connection::open((state() / "state.sqlite3").native());
    ASSERT_TRUE(opened) << opened.error().message;
    store::sqlite::Connection db = std::move(*opened);
    ASSERT_TRUE(db.set_busy_timeout(10000));
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    const std::int64_t page_size = scalar(db, "PRAGMA page_size");
    const std::int64_t root = scalar(db, "SELECT rootpage FROM sqlite_schema WHERE type='table' AND name='workspaces'");
    ASSERT_GT(page_size, 0);
    ASSERT_GT(root, 1);
    {
      const int fd = ::open((state() / "state.sqlite3").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
      const auto written = ::pwrite(fd, garbage.data(), garbage.size(), (root - 1) * page_size);
      ::close(fd);
      ASSERT_EQ(written, static_cast<ssize_t>(garbage.size()));
    }
    ASSERT_TRUE(db.exec("UPDATE daemon_epoch SET epoch=epoch"));
  }

  static std::int64_t scalar(store::sqlite::Connection& db, std::string_view sql) {
    auto statement = db.prepare(sql);
    if (!statement) return -1;
    auto row = statement->step();
    if (!row || !*row) return -1;
    return statement->column_int64(0);
  }

  // The daemon is up, answers what it can still read, and has said once
  // what it met; a read of the damaged rows is refused, not fatal.
  void expect_serving_on() {
    ASSERT_TRUE(daemon->wait_for_output(std::string(damage_event), std::chrono::seconds(60))) << daemon->describe();
    EXPECT_EQ(get("/v1/health").status, 200);
    EXPECT_EQ(id_of(get("/v1/projects/" + project_id), "id"), project_id);
    const auto listed = get("/v1/projects/" + project_id + "/workspaces");
    EXPECT_EQ(listed.status, 500) << listed.describe();
    EXPECT_TRUE(daemon->wait_for_output("status=500 store_error=corrupt\n")) << daemon->describe();
    EXPECT_EQ(get("/v1/health").status, 200);

    const std::string out = daemon->out();
    EXPECT_EQ(lines_with(out, "store_error=corrupt error="), 1) << out;
    // One event of the daemon's own. SQLite's reports of the damage come
    // with it, each said once however often the loop meets the page.
    EXPECT_EQ(lines_with(out, "ERROR ") - lines_with(out, "ERROR calderixd::sqlite: "), 1) << out;
    EXPECT_GE(lines_with(out, "ERROR calderixd::sqlite: SQLite reports sqlite_code=11 "), 1) << out;
    std::set<std::string> reports;
    for (std::size_t at = out.find(" calderixd::sqlite: "); at != std::string::npos;
         at = out.find(" calderixd::sqlite: ", at + 1)) {
      EXPECT_TRUE(reports.insert(out.substr(at, out.find('\n', at) - at)).second) << "said twice\n" << out;
    }
    EXPECT_EQ(out.find("daemon_execution_failed"), std::string::npos) << out;
  }

  TempDir tmp;
  TempDir capture;
  IncusStandin incus;
  std::unique_ptr<DaemonChild> daemon;
  std::string project_id;
};

TEST_F(DamagedPage, ComingWhileTheNodeServesPausesItsWorkAndNothingElse) {
  start("serving");
  populate();
  damage();
  expect_serving_on();
  stop();
}

TEST_F(DamagedPage, MetAtTheStartPausesTheNodesWorkAndNothingElse) {
  start("before");
  populate();
  stop();
  damage();
  start("after");
  expect_serving_on();
  stop();
}

}  // namespace
}  // namespace calderix::testing

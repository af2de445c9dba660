// A node whose database has a damaged page where its Workspaces are kept,
// the way a failing disk or a stray write leaves it: the daemon stays up and
// serves what can still be read, tells the operator once what SQLite found
// and in which loop, and stops in order. Both when the damage comes while it
// serves and when it meets the damage at its start.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "calderixd/trial_node.hpp"
#include "store/sqlite.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;

// As many Workspaces as a small team keeps: their rows fill several pages.
constexpr int workspace_count = 60;

// What the daemon says when a loop meets the damage.
constexpr std::string_view damage_event =
    "ERROR calderix_service::reconcile: work paused: the state database is damaged loop=workspaces "
    "store_error=corrupt error=\"corrupt: database: sqlite error 11: database disk image is malformed\"";

class DamagedPage : public TrialNode {
 protected:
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
    auto opened = store::sqlite::Connection::open(database().native());
    ASSERT_TRUE(opened) << opened.error().message;
    store::sqlite::Connection db = std::move(*opened);
    ASSERT_TRUE(db.set_busy_timeout(10000));
    ASSERT_NO_FATAL_FAILURE(overwrite_root_page(db, database(), "workspaces"));
    ASSERT_TRUE(db.exec("UPDATE daemon_epoch SET epoch=epoch"));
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

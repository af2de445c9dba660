// A node whose probe credential cannot be used, or whose stored rows are
// gone or damaged under its Workspace work: the daemon pauses or refuses
// what cannot go on, and its log tells the operator what it met and where.
// The Workspaces' work never fails over a fault of the node's own state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "calderixd/trial_node.hpp"
#include "platform/uuid.hpp"
#include "store/sqlite.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;

class CredentialFaults : public TrialNode {
 protected:
  void SetUp() override {
    // Every Incus call is refused as a passing failure: each Workspace's
    // work stays pending, tried again a second later.
    incus.fault(R"({"path":"/1.0*","status":503,"times":-1})");
  }

  // Each node of a test keeps its files in a directory of its own.
  fs::path root() const override { return tmp.path() / node; }

  // A new Workspace in the node's Project, once its first attempt failed.
  std::string pending_workspace(const std::string& name) {
    if (project_id.empty()) {
      const auto project = post("/v1/projects", project_body("team"));
      EXPECT_EQ(project.status, 201) << project.describe();
      project_id = id_of(project, "project_id");
    }
    const auto created = post("/v1/projects/" + project_id + "/workspaces", workspace_body(name));
    EXPECT_EQ(created.status, 202) << created.describe();
    const std::string id = id_of(created, "workspace_id");
    EXPECT_TRUE(daemon->wait_for_output("reconciliation failed workspace_id=" + id)) << daemon->describe();
    return id;
  }

  // The node's probe key file, named by the only credential the store has.
  fs::path key_file() {
    const auto text = scalar_text("SELECT id FROM credentials");
    EXPECT_TRUE(text);
    return state() / "credentials" / text.value_or("none");
  }

  std::optional<std::string> scalar_text(std::string_view sql) { return query_text(database(), sql); }

  // Overwrites the root page of the table or index with bytes that are no
  // page at all, on a stopped node, once everything is in the database file.
  void damage(const std::string& name) {
    auto db = open_database(database());
    overwrite_root_page(db, database(), name);
  }

  std::string out() const { return daemon->out(); }

  // The one line of the daemon's output that holds the text; empty when
  // none or several do.
  std::string line_with(std::string_view text) const {
    const std::string all = out();
    std::string found;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      if (!found.empty()) return {};
      const std::size_t begin = all.rfind('\n', at) == std::string::npos ? 0 : all.rfind('\n', at) + 1;
      found = all.substr(begin, all.find('\n', at) - begin);
    }
    return found;
  }

  std::string status_of(const std::string& workspace_id) const {
    const auto view = get("/v1/workspaces/" + workspace_id);
    const auto document = view.json();
    return document ? HttpAnswer::text_of(*document, "status") : "no answer: " + view.describe();
  }

  // Waits until the daemon's output holds `text` after the position `from`;
  // the position where it begins, none when it did not come (or the daemon
  // ended) within the limit.
  std::optional<std::size_t> wait_after(std::size_t from, const std::string& text,
                                        std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!daemon->wait_for_output(text, limit)) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::size_t at = out().find(text, from);
      if (at != std::string::npos) return at;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::string work_of(const std::string& workspace_id, std::string_view column) {
    return scalar_text("SELECT " + std::string(column) + " FROM work_items WHERE workspace_id='" + workspace_id + "'")
        .value_or("none");
  }

  std::string node = "node";
};

TEST_F(CredentialFaults, DamageWhereTheCredentialIsKeptPausesTheWorkAndIsNamedByTheRefusedRequest) {
  struct Case {
    std::string damaged;  // the table or index whose root page is overwritten
    // Whether the Workspace loop reads through it: the credential by its id.
    bool loop_meets_it;
    // The end of the log line of a Workspace creation: the credential is
    // looked up by its purpose, then the new Workspace's binding names it.
    std::string creation_logged;
  };
  const Case cases[] = {
      {"credentials", true, "method=POST status=503 store_error=corrupt\n"},
      {"sqlite_autoindex_credentials_1", true, "method=POST status=503 store_error=corrupt\n"},
      {"sqlite_autoindex_credentials_2", false, "method=POST status=503 store_error=corrupt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    node = "node-" + std::to_string(&c - cases);
    project_id.clear();
    start(node + "-before");
    const std::string id = pending_workspace("dev");
    stop();
    const std::string work_query = "SELECT attempt_count FROM work_items WHERE workspace_id='" + id + "'";
    const auto attempts_before = scalar_text(work_query);
    damage(c.damaged);
    start(node + "-after");

    const auto created = post("/v1/projects/" + project_id + "/workspaces", workspace_body("more"));
    EXPECT_NE(created.status / 100, 2) << created.describe();
    ASSERT_TRUE(daemon->wait_for_output(c.creation_logged)) << daemon->describe();
    if (c.loop_meets_it) {
      ASSERT_TRUE(daemon->wait_for_output(
          "ERROR calderix_service::reconcile: work paused: the state database is damaged loop=workspaces "
          "store_error=corrupt error=\"corrupt: database: sqlite error 11: database disk image is malformed\""))
          << daemon->describe();
      EXPECT_EQ(lines_with(out(), "reconciliation failed"), 0) << out();
      EXPECT_EQ(status_of(id), "Reconciling");
    } else {
      // The loop goes on with the Workspace's own failures.
      ASSERT_TRUE(daemon->wait_for_output("reconciliation failed workspace_id=" + id)) << daemon->describe();
      EXPECT_EQ(lines_with(out(), "store_unavailable"), 0) << out();
    }
    // SQLite's own reports of the damage come beside the loop's one line.
    EXPECT_EQ(lines_with(out(), "ERROR ") - lines_with(out(), "ERROR calderixd::sqlite: "), c.loop_meets_it ? 1 : 0)
        << out();
    EXPECT_EQ(lines_with(out(), "daemon_execution_failed"), 0) << out();
    stop();
    if (c.loop_meets_it) {
      // Claimed once, and held over the damage since: its attempt is
      // neither failed nor counted, however long the damage lasts.
      EXPECT_EQ(scalar_text(work_query), attempts_before);
      EXPECT_EQ(scalar_text("SELECT state FROM work_items WHERE workspace_id='" + id + "'"), "running");
    }
  }
}

TEST_F(CredentialFaults, AWorkspaceHeldOverDamageSpendsNoAttemptHoweverOftenTheNodeStarts) {
  // Each start claims the held item again; the attempt that ends on the
  // damage gives back what its claim counted, so that no number of starts
  // uses up the Workspace's attempts. Mended, the Workspace goes on.
  start("before");
  const std::string id = pending_workspace("dev");
  stop();
  const std::string attempts_before = work_of(id, "attempt_count");
  const auto page_size = std::stoll(scalar_text("PRAGMA page_size").value_or("0"));
  const auto root = std::stoll(scalar_text("SELECT rootpage FROM sqlite_schema WHERE name='credentials'").value_or("0"));
  ASSERT_GT(page_size, 0);
  ASSERT_GT(root, 1);
  std::string saved;
  {
    auto db = open_database(database());
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::ifstream in(database(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>((root - 1) * page_size));
    saved.resize(static_cast<std::size_t>(page_size));
    in.read(saved.data(), static_cast<std::streamsize>(saved.size()));
    ASSERT_TRUE(in.good());
  }
  damage("credentials");

  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    start("damaged-" + std::to_string(n));
    ASSERT_TRUE(daemon->wait_for_output(
        "ERROR calderix_service::reconcile: work paused: the state database is damaged loop=workspaces"))
        << daemon->describe();
    stop();
    EXPECT_EQ(lines_with(out(), "work given up"), 0) << out();
    EXPECT_EQ(work_of(id, "attempt_count"), attempts_before);
    EXPECT_EQ(work_of(id, "state"), "running");
  }

  overwrite(database(), static_cast<std::uintmax_t>((root - 1) * page_size), saved);
  start("mended");
  ASSERT_TRUE(daemon->wait_for_output("reconciliation failed workspace_id=" + id)) << daemon->describe();
  EXPECT_NE(status_of(id), "Failed");
  EXPECT_EQ(lines_with(out(), "work given up"), 0) << out();
  stop();
}

TEST_F(CredentialFaults, WorkTheStartGivesUpIsToldAsAnyWorkGivenUp) {
  // The daemon stopped during the eighth attempt: the start gives it up, and
  // says so as the loop says it of any work it gives up.
  start("before");
  const std::string id = pending_workspace("dev");
  stop();
  {
    auto db = open_database(database());
    ASSERT_TRUE(db.exec("UPDATE work_items SET state='running',attempt_count=8,attempt_epoch='" +
                        platform::Uuid::random_v4().to_string() + "',attempt_id='" +
                        platform::Uuid::random_v4().to_string() + "' WHERE workspace_id='" + id + "'"));
  }
  start("after");
  EXPECT_TRUE(daemon->wait_for_output("WARN calderix_service::reconcile: work given up workspace_id=" + id +
                                      " code=attempts_exhausted reason=attempts_exhausted attempts=8 "
                                      "error=\"the daemon stopped during its last attempt\"\n"))
      << daemon->describe();
  EXPECT_EQ(status_of(id), "Failed");
  stop();
}

TEST_F(CredentialFaults, ARowThatDoesNotDecodeGivesItsWorkspaceUpAndTheOthersGoOn) {
  // A's stored keys no longer pass their check: A is given up where it is
  // claimed, the refresh passes over its row, and B's attempts go on.
  start("before");
  const std::string a = pending_workspace("a");
  const std::string b = pending_workspace("b");
  stop();
  {
    auto db = open_database(database());
    ASSERT_TRUE(db.exec("DROP TRIGGER immutable_workspace_spec"));
    ASSERT_TRUE(db.exec("UPDATE workspaces SET user_keys_json='[\"not a key\"]' WHERE id='" + a + "'"));
  }
  start("after");
  EXPECT_TRUE(daemon->wait_for_output("WARN calderix_service::reconcile: work given up workspace_id=" + a +
                                      " code=record_unreadable reason=not_retryable error=\"corrupt: validation\"\n"))
      << daemon->describe();
  // The first refresh comes 10 s after the start.
  const auto skipped = wait_after(0, "WARN calderix_service::reconcile: refresh skips a row it cannot read "
                                     "workspace_id=" + a + " error=\"corrupt: validation\"\n");
  ASSERT_TRUE(skipped) << daemon->describe();
  EXPECT_TRUE(wait_after(*skipped, "reconciliation failed workspace_id=" + b)) << daemon->describe();
  EXPECT_EQ(lines_with(out(), "work paused"), 0) << out();
  EXPECT_EQ(lines_with(out(), "refresh skips"), 1) << out();
  EXPECT_EQ(lines_with(out(), "ERROR "), 0) << out();
  EXPECT_EQ(work_of(a, "state"), "failed");
  stop();
}

TEST_F(CredentialFaults, AnUnsafeCredentialFileIsNamedWithTheRuleItBreaks) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& key)> tamper;
    std::function<void(const fs::path& key)> mend;
    bool directory;  // the fault is the credentials directory's, else the key file's
    std::string rule;
  };
  const Case cases[] = {
      {"credentials directory mode 0755",
       [](const fs::path& key) { fs::permissions(key.parent_path(), fs::perms(0755)); },
       [](const fs::path& key) { fs::permissions(key.parent_path(), fs::perms(0700)); }, true, "mode 0755, want 0700"},
      {"key file mode 0644", [](const fs::path& key) { fs::permissions(key, fs::perms(0644)); },
       [](const fs::path& key) { fs::permissions(key, fs::perms(0600)); }, false, "mode 0644, want 0600"},
      {"key file a symbolic link",
       [](const fs::path& key) {
         fs::rename(key, key.parent_path().parent_path() / "moved-key");
         fs::create_symlink(key.parent_path().parent_path() / "moved-key", key);
       },
       [](const fs::path& key) {
         fs::remove(key);
         fs::rename(key.parent_path().parent_path() / "moved-key", key);
       },
       false, "a symbolic link"},
  };
  start("unsafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = pending_workspace("dev-" + std::to_string(&c - cases));
    const fs::path key = key_file();
    const fs::path where = c.directory ? key.parent_path() : key;
    c.tamper(key);

    const auto refused = post("/v1/projects/" + project_id + "/workspaces", workspace_body("refused"));
    EXPECT_EQ(refused.status, 503) << refused.describe();
    EXPECT_EQ(refused.body.find(where.filename().native()), std::string::npos) << refused.describe();
    EXPECT_TRUE(
        daemon->wait_for_output("method=POST status=503 path=" + where.native() + " error=\"" + c.rule + "\"\n"))
        << daemon->describe();
    // The pending Workspace's next attempt meets it too, and says so.
    const std::string given_up =
        "work given up workspace_id=" + id + " generation=1 code=credential_unavailable reason=not_retryable";
    ASSERT_TRUE(daemon->wait_for_output(given_up)) << daemon->describe();
    EXPECT_TRUE(line_with(given_up).ends_with(" error=\"" + c.rule + " (" + where.native() + ")\""))
        << line_with(given_up);
    c.mend(key);
  }
  EXPECT_EQ(lines_with(out(), "the node credential cannot be used"), 0) << out();
  stop();
}

TEST_F(CredentialFaults, WorkWhoseWorkspaceRowIsGoneIsToldAsGivenUp) {
  start("before");
  const std::string id = pending_workspace("dev");
  stop();
  {
    // As a salvage that lost the row would leave it.
    auto db = open_database(database());
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE(db.exec("DROP TRIGGER retain_workspace_identity"));
    ASSERT_TRUE(db.exec("DELETE FROM workspaces WHERE id='" + id + "'"));
  }
  start("after");
  EXPECT_TRUE(daemon->wait_for_output("WARN calderix_service::reconcile: work given up workspace_id=" + id +
                                      " code=record_unreadable reason=not_retryable "
                                      "error=\"corrupt: work record missing\"\n"))
      << daemon->describe();
  const auto operation = scalar_text("SELECT state||' '||error_json FROM operations WHERE workspace_id='" + id + "'");
  EXPECT_EQ(operation, "failed {\"code\":\"record_unreadable\"}");
  stop();
}

}  // namespace
}  // namespace calderix::testing

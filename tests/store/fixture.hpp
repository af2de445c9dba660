// A database opened on the test's own thread, and builders of valid command
// payloads, for driving the store command by command.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "service/model/protocol.hpp"
#include "store/database.hpp"
#include "support/expected.hpp"
#include "support/replies.hpp"
#include "support/temp_dir.hpp"

namespace calderix::service {
// Lets gtest print a failed comparison of errors readably.
inline void PrintTo(const RepositoryError& error, std::ostream* os) { *os << error.message(); }
}  // namespace calderix::service

namespace calderix::testing {

inline constexpr const char* key_one =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4";
inline constexpr const char* key_two =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM5pUFLcr1GnlekEA0w5SGGrXU9/Sr+1E+hDsQZV830z";

// A replay key whose digest stands for `body`.
inline service::ReplayKey replay_key(std::string scope = "POST /v1/projects", const std::string& body = "{}") {
  return service::ReplayKey{std::move(scope), platform::crypto::sha256_hex(body), platform::Uuid::random_v4()};
}

// An identifier whose text sorts by n: "00000000-0000-4000-8000-0000000000nn".
template <class Id>
Id numbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *Id::parse(text);
}

inline std::optional<core::ProjectSource> git_source(std::string url = "https://example.test/repo.git") {
  return core::ProjectSource{core::GitSource{std::move(url), core::GitReference::branch("main"), core::GitProvider{}}};
}

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = store::Database::open(dir.path() / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    db.emplace(std::move(*opened));
    // As a serving daemon's store is once its start is accepted.
    ASSERT_TRUE(db->accept());
  }

  service::Expected<service::Reply> exec(service::Command command) {
    return db->execute(std::move(command), [] { return false; });
  }

  // Runs a command that must succeed and answers its reply of type R.
  template <class R>
  R ok(service::Command command) {
    auto name = command.name();
    return expect_reply<R>(name, exec(std::move(command)));
  }

  // The error of a command that must fail.
  service::RepositoryError error(service::Command command) {
    auto name = command.name();
    auto reply = exec(std::move(command));
    if (reply) {
      ADD_FAILURE() << name << " succeeded with " << reply->name();
      return service::RepositoryError::Kind::Internal;
    }
    return reply.error();
  }

  core::ProjectId create_project(std::optional<core::ProjectSource> source = std::nullopt,
                                 std::int64_t now = 1000) {
    auto id = core::ProjectId::generate();
    ok<service::Reply::Accepted>(service::CreateProject{replay_key(), id, "project", std::move(source), now});
    return id;
  }

  service::CredentialId ensure_credential(std::int64_t now = 1000) {
    if (!credential) {
      credential = service::CredentialId::generate();
      ok<service::Reply::Credential>(
          service::Command::EnsureCredential{service::CredentialRecord{*credential, key_one, now}});
    }
    return *credential;
  }

  service::WorkspaceSpec spec_for(core::ProjectId project, std::optional<core::ProjectSource> source = std::nullopt) {
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = project;
    spec.name = "workspace";
    spec.source = std::move(source);
    spec.resources = core::WorkspaceResources{2, 4096, 20};
    spec.user_keys = {key_one};
    return spec;
  }

  service::RuntimeBinding binding() {
    service::RuntimeBinding b;
    b.backend = "incus";
    b.config = platform::json::Object{};
    b.request_sha256 = std::string(64, 'a');
    b.credential_id = ensure_credential();
    return b;
  }

  // Creates a Workspace in a new project; answers its acceptance.
  service::Acceptance create_workspace(core::WorkspaceId* id = nullptr, std::int64_t now = 1000) {
    auto project = create_project();
    auto spec = spec_for(project);
    if (id) *id = spec.id;
    return ok<service::Reply::Accepted>(service::Command::CreateWorkspace{
                                            spec, replay_key("POST /v1/projects/x/workspaces"), binding(),
                                            service::OperationId::generate(), now})
        .acceptance;
  }

  // Creates a Workspace in `project`, with the given identifier when one is
  // given; answers its identifier.
  core::WorkspaceId add_workspace(core::ProjectId project, std::optional<core::WorkspaceId> id = std::nullopt,
                                  std::int64_t now = 1000) {
    auto spec = spec_for(project);
    if (id) spec.id = *id;
    ok<service::Reply::Accepted>(service::Command::CreateWorkspace{
        spec, replay_key("POST /v1/projects/x/workspaces"), binding(), service::OperationId::generate(), now});
    return spec.id;
  }

  // --- raw SQL on the test's own database ----------------------------------

  void sql(const std::string& text) {
    auto st = db->connection().exec(text);
    if (!st) ADD_FAILURE() << text << ": " << st.error().message;
  }

  // The error of a statement that must fail.
  store::sqlite::Error sql_error(const std::string& text) {
    auto st = db->connection().exec(text);
    if (st) {
      ADD_FAILURE() << text << " succeeded";
      return {};
    }
    return st.error();
  }

  // The first column of the first row, as an integer (NULL reads as -1).
  std::int64_t integer(const std::string& query) {
    auto stmt = db->connection().prepare(query);
    if (!stmt) {
      ADD_FAILURE() << query << ": " << stmt.error().message;
      return -1;
    }
    auto row = stmt->step();
    if (!row || !*row) {
      ADD_FAILURE() << query << " gave no row";
      return -1;
    }
    if (stmt->column_type(0) == store::sqlite::Type::Null) return -1;
    return stmt->column_int64(0);
  }

  // The first column of the first row as text; none for NULL or no row.
  std::optional<std::string> text(const std::string& query) {
    auto stmt = db->connection().prepare(query);
    if (!stmt) {
      ADD_FAILURE() << query << ": " << stmt.error().message;
      return std::nullopt;
    }
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) == store::sqlite::Type::Null) return std::nullopt;
    return std::string(stmt->column_text(0));
  }

  std::int64_t count(const std::string& table, const std::string& where = "1") {
    return integer("SELECT count(*) FROM " + table + " WHERE " + where);
  }

  // Runs statements with foreign keys and CHECK constraints switched off, so
  // a test can plant rows the schema would refuse. Only ever on the test's
  // own database.
  void unguarded(const std::string& statements) {
    sql("PRAGMA foreign_keys=OFF");
    sql("PRAGMA ignore_check_constraints=1");
    sql(statements);
    sql("PRAGMA ignore_check_constraints=0");
    sql("PRAGMA foreign_keys=ON");
  }

  // Drops every trigger of the test's own database, so that rows the
  // triggers guard can be rewritten.
  void drop_triggers() {
    std::vector<std::string> names;
    {
      auto stmt = db->connection().prepare("SELECT name FROM sqlite_schema WHERE type='trigger'");
      ASSERT_TRUE(stmt);
      while (true) {
        auto row = stmt->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        names.emplace_back(stmt->column_text(0));
      }
    }
    for (const auto& name : names) sql("DROP TRIGGER " + name);
  }

  // --- the Workspace work queue ----------------------------------------------

  service::BootId start_epoch(std::int64_t now = 2000) {
    epoch = service::BootId::generate();
    ok<service::Reply::Recovered>(service::Command::StartEpoch{epoch, now});
    return epoch;
  }

  // Claims under the current epoch; none when nothing was claimed.
  std::optional<service::Claim> claim(std::int64_t now = 2000) {
    auto claimed = ok<service::Reply::Claimed>(service::Command::ClaimWork{epoch, service::AttemptId::generate(), now});
    if (!claimed.claim) return std::nullopt;
    return **claimed.claim;
  }

  static service::AttemptFence fence_of(const service::Claim& c) {
    return service::AttemptFence{c.workspace.spec.id, c.work.generation, *c.work.attempt_epoch, *c.work.attempt_id,
                                 c.workspace.desired_state};
  }

  static service::Observation observation(const service::AttemptFence& fence, service::Phase phase,
                                          std::int64_t now = 2000) {
    service::Observation o;
    o.generation = fence.generation;
    o.epoch = fence.epoch;
    o.observed_ms = now;
    o.phase = phase;
    if (phase == service::Phase::Ready) {
      o.access = core::WorkspaceAccess{"ws.test", core::SshAccess{"calderix", 22, std::nullopt}, std::nullopt};
      o.capabilities = core::WorkspaceCapabilities{true, true, true, true, true, true, true, true};
    }
    if (phase == service::Phase::Failed) o.failure = service::Failure{"probe_failed"};
    return o;
  }

  service::Reply::Applied allocate(const service::AttemptFence& fence, service::Allocation allocation,
                                   std::int64_t now = 2000) {
    return ok<service::Reply::Applied>(
        service::Command::RecordAllocation{fence, allocation, service::OperationPhase::Provision, now});
  }

  // Drives the next due Workspace to Ready through the queue: claim, allocate,
  // complete. Needs an epoch and no other running item.
  service::AttemptFence make_ready(std::int64_t now = 2000) {
    auto claimed = claim(now);
    if (!claimed) {
      ADD_FAILURE() << "nothing to claim";
      return {};
    }
    auto fence = fence_of(*claimed);
    EXPECT_TRUE(allocate(fence, service::Allocation::Requested, now).applied);
    EXPECT_TRUE(allocate(fence, service::Allocation::Confirmed, now).applied);
    EXPECT_TRUE(ok<service::Reply::Applied>(
                    service::Command::CompleteWork{observation(fence, service::Phase::Ready, now), fence, now})
                    .applied);
    return fence;
  }

  service::WorkRecord work(core::WorkspaceId id) { return ok<service::Reply::Work>(service::Command::GetWork{id}).work; }
  service::WorkspaceRecord workspace(core::WorkspaceId id) {
    return *ok<service::Reply::Workspace>(service::Command::GetWorkspace{id}).workspace;
  }
  service::OperationRecord operation(service::OperationId id) {
    return ok<service::Reply::Operation>(service::Command::GetOperation{id}).operation;
  }

  TempDir dir;
  std::optional<store::Database> db;
  std::optional<service::CredentialId> credential;
  service::BootId epoch;
};

}  // namespace calderix::testing

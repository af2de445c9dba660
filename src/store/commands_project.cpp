// Projects: creation, reads, the page of live Projects and deletion, which
// only marks a Project deleted once nothing in it is left.
#include "platform/try.hpp"
#include "service/validation.hpp"
#include "store/commands.hpp"
#include "store/records.hpp"

namespace calderix::store::commands {

using namespace service;
namespace rec = records;

// The idempotency key is looked at before the request is validated. The insert comes after every
// check has passed, and the acceptance is then handed to remember_accepted under the same key.
Expected<Reply> handle(sqlite::Connection& c, Command::CreateProject& p) {
  CALDERIX_REPLAY(c, p.key);
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_CHECK(valid_name(p.name));
  CALDERIX_CHECK(valid_source(p.source));
  CALDERIX_CHECK(check_time(p.created_ms));
  CALDERIX_TRY(source_json, rec::to_opt_json(p.source));
  // The creation time is bound once as ?4 and used twice, so both time columns of a new row start
  // out equal.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO projects VALUES(?1,?2,?3,?4,?4)", p.id.to_string(), p.name, source_json,
                          p.created_ms));
  Acceptance a;
  a.http_status = 201;
  a.project_id = p.id;
  return remember_accepted(c, p.key, a, p.created_ms);
}

Expected<Reply> handle(sqlite::Connection& c, Command::GetProject& p) {
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_TRY(project, rec::one(c, live_project_query, rec::project, p.id.to_string()));
  return Reply(Reply::Project{std::move(project)});
}

// Unlike GetProject, this reads the projects table without live_project_query, so a Project
// already marked in deleted_projects is still found.
Expected<Reply> handle(sqlite::Connection& c, Command::GetProjectAny& p) {
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_TRY(project, rec::one(c, "SELECT * FROM projects WHERE id=?1", rec::project, p.id.to_string()));
  return Reply(Reply::Project{std::move(project)});
}

Expected<Reply> handle(sqlite::Connection& c, Command::DeleteProject& p) {
  CALDERIX_REPLAY(c, p.key);
  if (p.id.is_nil()) return invalid("id");
  CALDERIX_CHECK(check_time(p.now_ms));
  const std::string id = p.id.to_string();
  // Proves that the id exists. A Project already marked deleted passes too, so a second deletion
  // under another key is accepted.
  CALDERIX_TRY(project, rec::one(c, "SELECT * FROM projects WHERE id=?1", rec::project, id));
  (void)project;
  // A row blocks deletion until both its states are Deleted. A Workspace desired Deleted but still
  // observed Deleting makes EXISTS return 1, and the answer is ProjectNotEmpty.
  for (std::string_view query :
       {"SELECT EXISTS(SELECT 1 FROM workspaces WHERE project_id=?1 AND (desired_state!='Deleted' OR "
        "observed_state!='Deleted'))",
        "SELECT EXISTS(SELECT 1 FROM deployments WHERE project_id=?1 AND (desired_state!='Deleted' OR "
        "observed_state!='Deleted'))",
        "SELECT EXISTS(SELECT 1 FROM managed_services WHERE project_id=?1 AND (desired_state!='Deleted' OR "
        "observed_state!='Deleted'))"}) {
    CALDERIX_TRY(exists, rec::scalar(c, query, id));
    if (exists != 0) return fail(RepositoryError::Kind::ProjectNotEmpty);
  }
  // The projects row itself stays. The first deletion time wins: a Project deleted at 100 and
  // again at 200 keeps 100.
  CALDERIX_CHECK(rec::run(
      c, "INSERT INTO deleted_projects(project_id,deleted_ms) VALUES(?1,?2) ON CONFLICT(project_id) DO NOTHING", id,
      p.now_ms));
  // Deletions keep their key in a table of their own, so this handler does not end in
  // remember_accepted as creation does.
  CALDERIX_CHECK(rec::run(c, "INSERT INTO project_delete_idempotency VALUES(?1,?2,?3,?4,?5)", p.key.id.to_string(),
                          p.key.scope, p.key.digest, id, p.now_ms));
  Acceptance a;
  a.http_status = 200;
  a.project_id = p.id;
  return Reply(Reply::Accepted{a});
}

Expected<Reply> handle(sqlite::Connection& c, Command::ListProjects& p) {
  CALDERIX_CHECK(check_page(p.limit));
  CALDERIX_CHECK(check_after(p.after));
  // Pages continue from the last id seen, not from an offset, so rows added or deleted between two
  // calls do not shift the next page.
  constexpr std::string_view query =
      "SELECT * FROM projects WHERE id>?1 AND NOT EXISTS(SELECT 1 FROM deleted_projects WHERE "
      "project_id=projects.id) ORDER BY id LIMIT ?2";
  std::vector<UnreadableRow> unreadable;
  // With skip_unreadable, rows that cannot be read are reported beside the page.
  if (p.skip_unreadable) {
    CALDERIX_TRY(projects, readable_rows(c, query, "id", rec::project, unreadable, after_text(p.after),
                                         std::int64_t{p.limit}));
    return Reply(Reply::Projects{std::move(projects), std::move(unreadable)});
  }
  CALDERIX_TRY(projects, rec::many(c, query, rec::project, after_text(p.after), std::int64_t{p.limit}));
  return Reply(Reply::Projects{std::move(projects)});
}

}  // namespace calderix::store::commands

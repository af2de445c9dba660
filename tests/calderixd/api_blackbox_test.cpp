// The local API as a client sees it from outside: the daemon runs as its
// own process and every request is written as raw bytes on its Unix socket.
// Each table runs against one daemon: the routes' answers and main errors,
// the strictness of bodies, queries and headers, replay of mutations, the
// if-match precondition and paging to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "calderixd/api_client.hpp"
#include "platform/uuid.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;

// Well formed as a UUID but refused as an identifier, so it exercises a different check from a
// text like "abc". In a path the rows expect 422 for it and 400 for "abc"; as an idempotency key
// both get 400, and as `after` both get 422.
const std::string nil = "00000000-0000-0000-0000-000000000000";
// The revision that `deployment_body` uses by default and that the "app" Project is pinned to, so
// the two have to stay equal. It is written in lower case and contains letters, which lets the
// Docker test send the same revision in upper case as a different text.
const std::string commit = "0123456789abcdef0123456789abcdef01234567";

// What a row expects: a success status, or an error with its code and
// retryable flag.
struct Expect {
  int status = 200;
  // Empty stands for a success: `check` branches on this member and not on `status`, so an
  // expected error must name its code.
  std::string code;
  bool retryable = false;
};

Expect ok(int status = 200) { return {status, "", false}; }
Expect fails(int status, std::string code, bool retryable = false) { return {status, std::move(code), retryable}; }

// One request of a table, complete with head and body. Its bytes, including any idempotency key,
// are fixed when the table is built, before the first row is sent.
struct Row {
  std::string what;
  std::string raw;
  Expect expect;
};

// The sentence that has to accompany each code. Four codes have a sentence of their own, and any
// other, such as "not_found", must come with the general one, so a new specific message needs a
// branch here or `check` fails on it.
std::string message_of(const std::string& code) {
  if (code == "version_conflict") return "Workspace changed; refresh its generation";
  if (code == "project_not_empty") {
    return "Delete all Workspaces, Deployments and Services, and wait for deletion to finish before deleting this "
           "Project. Retained data is preserved.";
  }
  if (code == "workspace_not_ready") return "Workspace is not currently Ready";
  if (code == "credential_unavailable") return "Node credential unavailable; operator action required";
  return "Request could not be completed";
}

// The answer against the expectation, with everything the frame adds to
// every answer: one fresh request id, and for an error the whole envelope
// and `retry-after` exactly when it is retryable.
void check(const HttpAnswer& answer, const Expect& expect) {
  // A fatal assertion leaves this function only. The rest of a missing answer is not examined,
  // while the table goes on with its next row.
  ASSERT_TRUE(answer.answered()) << "no answer";
  EXPECT_EQ(answer.status, expect.status) << answer.describe();
  EXPECT_EQ(answer.count("x-request-id"), 1U) << answer.describe();
  const std::string request_id = answer.header("x-request-id").value_or("");
  // The id must be in canonical text form, a stricter demand than the one made on clients, whose
  // identifiers may also come as 32 bare digits.
  EXPECT_TRUE(platform::Uuid::parse_canonical(request_id).has_value()) << request_id;
  // A success is complete at this point: it must carry neither an error envelope nor
  // `retry-after`. Its body differs by route and is left to the tests.
  if (expect.code.empty()) {
    EXPECT_FALSE(answer.error().has_value()) << answer.describe();
    EXPECT_FALSE(answer.header("retry-after").has_value()) << answer.describe();
    return;
  }
  EXPECT_EQ(answer.header("content-type"), "application/json");
  const auto error = answer.error();
  ASSERT_TRUE(error.has_value()) << answer.describe();
  EXPECT_EQ(answer.code(), expect.code) << answer.describe();
  EXPECT_EQ(HttpAnswer::text_of(*error, "message"), message_of(expect.code));
  // The envelope repeats the id of the header, so a client that kept only the body can still name
  // the request.
  EXPECT_EQ(HttpAnswer::text_of(*error, "request_id"), request_id);
  const auto* retryable = member(*error, "retryable");
  // A missing member and one that is not a boolean both end as a null `flag`, so the assertion
  // below stops in either case before the pointer is read.
  const bool* flag = retryable ? std::get_if<bool>(&retryable->data) : nullptr;
  ASSERT_NE(flag, nullptr) << answer.describe();
  EXPECT_EQ(*flag, expect.retryable) << answer.describe();
  // The member must be present and null. Leaving it out is a failure too, which is why presence is
  // asserted before the value is looked at.
  const auto* field = member(*error, "field");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->is_null());
  if (expect.retryable) {
    EXPECT_EQ(answer.header("retry-after"), "1") << answer.describe();
  } else {
    EXPECT_FALSE(answer.header("retry-after").has_value()) << answer.describe();
  }
}

// Draws a new idempotency key on each call, so no two rows built with it are replays of each
// other. Tests of replay pass their key to `mutate` instead. `extra` carries what a single row
// adds, such as if-match.
std::string json_post(std::string_view target, std::string_view body, Headers extra = {}) {
  return request_text("POST", target, json_headers(new_key(), std::move(extra)), body);
}

std::string json_put(std::string_view target, std::string_view body, Headers extra = {}) {
  return request_text("PUT", target, json_headers(new_key(), std::move(extra)), body);
}

// The other accepted spelling of a UUID: hyphens dropped and letters raised, so "ab12-cd" becomes
// "AB12CD". The cast to unsigned char is needed because `toupper` is undefined for negative
// values, which a plain char can hold.
std::string upper_simple(const std::string& id) {
  std::string out;
  for (char c : id) {
    if (c != '-') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// The name inside `config` is deliberately another one than the Deployment's: the Docker test
// reads back "web", which shows that the outer name counts. Both arguments are pasted into the
// JSON without escaping, so they must not contain quotes or backslashes.
std::string deployment_body(std::string_view name, std::string_view revision = commit) {
  return R"({"name":")" + std::string(name) + R"(","revision":")" + std::string(revision) +
         R"(","recipe":{"context":".","dockerfile":"Dockerfile"},)"
         R"("config":{"name":"ignored","resources":{"cpu_millis":500,"memory_mb":256},"volumes":[],"services":[]}})";
}

// The defaults describe a Service that is accepted, and a row changes just the argument it is
// about: major version 17 for postgres, or 32 MB for redis. The kind is not tied to the version
// here, so a redis row has to pass its own.
std::string service_body(std::string_view name, std::string_view kind = "postgres", int major = 18,
                         int memory_mb = 256) {
  return R"({"name":")" + std::string(name) + R"(","kind":")" + std::string(kind) +
         R"(","major_version":)" + std::to_string(major) + R"(,"resources":{"cpu_millis":1000,"memory_mb":)" +
         std::to_string(memory_mb) + "}}";
}

// Starts a new daemon for each test, with its own directory, so tests share no records. Within a
// test the daemon keeps its state from one request to the next, and the tables and the checks
// after them build on that.
class ApiBlackBox : public ::testing::Test {
 protected:
  // Starts the node without any Docker settings, which is what makes the Deployment, volume and
  // Service mutations answer 503 in the route test.
  void SetUp() override { serve({}, false); }

  // Called from `SetUp`, where a fatal failure makes the test framework skip the test body, so no
  // test runs against a daemon that did not start.
  void serve(std::map<std::string, std::string> environment, bool initialised) {
    node_ = std::make_unique<ServedNode>(tmp.path(), incus, std::move(environment), initialised);
    std::string why;
    ASSERT_TRUE(node_->start(&why)) << why;
  }

  const ServedNode& node() const { return *node_; }

  // Sends the rows one after the other to the same daemon. The order matters: a row that deletes a
  // Project, for instance, has to stand before the row that expects 404 for it, and a change of
  // generation decides which if-match the next row needs.
  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      // Names the row in each failure that `check` reports, since the line numbers there are the
      // same for all rows.
      SCOPED_TRACE(row.what);
      check(node().send(row.raw), row.expect);
    }
  }

  // A new Project; its identifier.
  std::string project(std::string_view body) {
    const auto answer = node().mutate("POST", "/v1/projects", body);
    // A failure is recorded without stopping, because a fatal assertion cannot be used in a
    // function that returns a value. Tests with long tables therefore assert that their
    // identifiers are not empty before they build on them.
    EXPECT_EQ(answer.status, 201) << answer.describe();
    return id_of(answer, "project_id");
  }

  // A new Workspace in the Project; the acceptance.
  HttpAnswer workspace(const std::string& project_id, std::string_view name) {
    auto answer = node().mutate("POST", "/v1/projects/" + project_id + "/workspaces", workspace_body(name));
    // Creation is only accepted here, hence 202 and not the 201 of a Project: the answer names an
    // operation under which the work is followed.
    EXPECT_EQ(answer.status, 202) << answer.describe();
    return answer;
  }

  // Every identifier of the list at `target`, page by page with `limit`:
  // the pages' sizes and cursors are checked on the way.
  std::vector<std::string> walk(const std::string& target, int limit) {
    // With seven records and a limit of 3 this reads pages of 3, 3 and 1 and stops at the null
    // cursor of the third. With a limit of 7 it reads a full page and then an empty one.
    std::vector<std::string> ids;
    std::string after;
    // The bound turns a cursor that never becomes null into a failure instead of a hang. It also
    // limits what can be walked: a list needs fewer records than 100 times the limit, because a
    // final short page has to fit in as well.
    for (int page = 0; page < 100; ++page) {
      std::string query = target + "?limit=" + std::to_string(limit);
      // The first request leaves `after` out altogether; later ones continue behind the last
      // identifier seen.
      if (!after.empty()) query += "&after=" + after;
      const auto answer = node().get(query);
      EXPECT_EQ(answer.status, 200) << answer.describe();
      const auto document = answer.json();
      if (!document) return ids;
      const auto* items = member(*document, "items");
      const auto* cursor = member(*document, "next_cursor");
      if (items == nullptr || !items->is_array() || cursor == nullptr) {
        // Reported by hand, followed by a return of what was gathered, since fatal assertions work
        // only in functions that return nothing.
        ADD_FAILURE() << answer.describe();
        return ids;
      }
      const auto& list = *items->if_array();
      EXPECT_LE(list.size(), static_cast<std::size_t>(limit));
      for (const auto& item : list) ids.push_back(HttpAnswer::text_of(item, "id"));
      if (cursor->is_null()) {
        // A null cursor may come only with a page that is not full. A list that ends exactly on a
        // page boundary therefore still gives a cursor, and the end shows on the empty page after
        // it.
        EXPECT_LT(list.size(), static_cast<std::size_t>(limit)) << "a full page names its last record";
        return ids;
      }
      // The counterpart of the rule above: a page that gives a cursor must be full, and the cursor
      // is simply the identifier of its last record.
      EXPECT_EQ(list.size(), static_cast<std::size_t>(limit)) << answer.describe();
      EXPECT_EQ(*cursor->if_string(), ids.back());
      after = *cursor->if_string();
    }
    // Reached when 100 pages went by without a null cursor.
    ADD_FAILURE() << "the pages of " << target << " never end";
    return ids;
  }

  // The directory and the Incus side are declared before the node that is built on them. Members
  // are destroyed in reverse order, so the node goes first while both still exist.
  TempDir tmp;
  IncusStandin incus;
  std::unique_ptr<ServedNode> node_;
};

// The table is sent first and the checks below it rely on what it leaves behind, so a row added
// here must not change the Workspace "dev" or give the Project "main" a Deployment.
TEST_F(ApiBlackBox, EveryRouteAnswersItsSuccessAndMainErrors) {
  const std::string p = project(project_body("main"));
  // Holds no Workspace, so it can be deleted, while "main" is refused as not empty. The table
  // first tries a wrong body on it, then deletes it, and from there on uses it as the deleted
  // Project.
  const std::string empty = project(project_body("empty"));
  const auto created = workspace(p, "dev");
  const std::string w = id_of(created, "workspace_id");
  const std::string o = id_of(created, "operation_id");
  // A valid identifier that belongs to no record. It separates 404, for something unknown, from
  // the 400 and 422 given for identifiers that are not acceptable at all.
  const std::string u = platform::Uuid::random_v4().to_string();
  // Without these identifiers the targets below would be different paths and most rows would fail
  // for a misleading reason.
  ASSERT_FALSE(p.empty() || w.empty() || o.empty());

  // The two halves enclose a repository address: the first ends inside the open string and the
  // second closes it. A row thus varies the address alone, and its answer can be put down to the
  // address.
  const std::string https = R"({"name":"src","source":{"kind":"git","repository_url":")";
  const std::string branch = R"(","reference":{"kind":"branch","value":"main"}}})";
  // Sent here only in requests that are refused, either for the missing if-match or for the
  // unknown record. That keeps "dev" at generation 1, which the etag check after the table
  // expects.
  const std::string desired = R"({"desired_state":"Stopped"})";

  // The size rows sit on the edge of 65536 bytes. The 11 characters around the name, nine before
  // and two after, plus 65525 letters make exactly 65536, so that body is read and refused for its
  // data with 422. The chunk size 10001 is hexadecimal for 65537, one byte too many, hence 413.
  // The row with the declared length sends no body at all: the header alone must be enough for the
  // refusal.
  run({
      // The frame.
      {"health", request_text("GET", "/v1/health"), ok()},
      {"health under /ui/api", request_text("GET", "/ui/api/v1/health"), ok()},
      {"unknown path", request_text("GET", "/v1/nothing-here"), fails(404, "not_found")},
      {"unknown path under /ui/api", request_text("GET", "/ui/api/v1/nothing-here"), fails(404, "not_found")},
      {"identifier not a UUID", request_text("GET", "/v1/workspaces/abc"), fails(400, "invalid_request")},
      {"nil identifier", request_text("GET", "/v1/workspaces/" + nil), fails(422, "invalid_request")},
      {"nil volume", json_post("/v1/projects/" + p + "/volumes/" + nil + "/delete", "{}"),
       fails(422, "invalid_request")},
      {"DELETE of a Project", request_text("DELETE", "/v1/projects/" + p), fails(405, "method_not_allowed")},
      {"PATCH of the Projects", request_text("PATCH", "/v1/projects"), fails(405, "method_not_allowed")},
      {"DELETE of health", request_text("DELETE", "/v1/health"), fails(405, "method_not_allowed")},
      {"GET of a desired state", request_text("GET", "/v1/deployments/" + u + "/desired-state"),
       fails(405, "method_not_allowed")},
      {"declared length above the limit",
       request_text("POST", "/v1/projects", json_headers(new_key(), {{"content-length", "65537"}})),
       fails(413, "payload_too_large")},
      {"a body of the largest length is read",
       json_post("/v1/projects", R"({"name":")" + std::string(65536 - 11, 'n') + R"("})"),
       fails(422, "invalid_request")},
      {"a chunked body above the limit",
       request_text("POST", "/v1/projects", json_headers(new_key(), {{"transfer-encoding", "chunked"}}),
                    "10001\r\n" + std::string(65537, ' ') + "\r\n0\r\n\r\n"),
       fails(413, "payload_too_large")},

      // Projects.
      {"create a Project", json_post("/v1/projects", project_body("alpha")), ok(201)},
      {"create a Project with an https source", json_post("/v1/projects", https + "https://example.com/r.git" + branch),
       ok(201)},
      {"blank Project name", json_post("/v1/projects", project_body("   ")), fails(422, "invalid_request")},
      {"http source", json_post("/v1/projects", https + "http://example.com/r.git" + branch),
       fails(422, "unsupported_source")},
      {"source with a user", json_post("/v1/projects", https + "https://me@example.com/r.git" + branch),
       fails(422, "unsupported_source")},
      {"source with a query", json_post("/v1/projects", https + "https://example.com/r.git?x=1" + branch),
       fails(422, "unsupported_source")},
      {"source not a URL", json_post("/v1/projects", https + "not a url" + branch), fails(422, "unsupported_source")},
      {"source of another kind",
       json_post("/v1/projects",
                 R"({"name":"n","source":{"kind":"svn","repository_url":"https://e.com/r","reference":{"kind":"default_branch"}}})"),
       fails(422, "invalid_request")},
      {"read a Project", request_text("GET", "/v1/projects/" + p), ok()},
      {"read a Project named in 32 upper-case digits", request_text("GET", "/v1/projects/" + upper_simple(p)), ok()},
      {"read an unknown Project", request_text("GET", "/v1/projects/" + u), fails(404, "not_found")},
      {"list the Projects", request_text("GET", "/v1/projects"), ok()},
      {"delete a Project with a Workspace", json_post("/v1/projects/" + p + "/delete", "{}"),
       fails(409, "project_not_empty")},
      {"delete with a body other than {}", json_post("/v1/projects/" + empty + "/delete", R"({"force":true})"),
       fails(422, "invalid_request")},
      {"delete an unknown Project", json_post("/v1/projects/" + u + "/delete", "{}"), fails(404, "not_found")},
      {"delete an empty Project", json_post("/v1/projects/" + empty + "/delete", "{}"), ok(200)},
      {"read a deleted Project", request_text("GET", "/v1/projects/" + empty), fails(404, "not_found")},

      // Workspaces and their operations.
      {"create a Workspace", json_post("/v1/projects/" + p + "/workspaces", workspace_body("second")), ok(202)},
      {"create a Workspace in an unknown Project", json_post("/v1/projects/" + u + "/workspaces", workspace_body("x")),
       fails(404, "not_found")},
      {"create a Workspace in a deleted Project",
       json_post("/v1/projects/" + empty + "/workspaces", workspace_body("x")), fails(404, "not_found")},
      {"a Workspace without any SSH key",
       json_post("/v1/projects/" + p + "/workspaces",
                 R"({"name":"k","resources":{"cpu_cores":2,"memory_mb":4096,"disk_gb":20},"user_ssh_keys":[]})"),
       fails(422, "invalid_request")},
      {"a Workspace with no CPU",
       json_post("/v1/projects/" + p + "/workspaces",
                 R"({"name":"k","resources":{"cpu_cores":0,"memory_mb":4096,"disk_gb":20},"user_ssh_keys":[")" +
                     std::string(user_key) + R"("]})"),
       fails(422, "invalid_request")},
      {"a Workspace with an unacceptable key",
       json_post("/v1/projects/" + p + "/workspaces",
                 R"({"name":"k","resources":{"cpu_cores":2,"memory_mb":4096,"disk_gb":20},"user_ssh_keys":["ssh-rsa AAAA"]})"),
       fails(422, "invalid_request")},
      {"read a Workspace", request_text("GET", "/v1/workspaces/" + w), ok()},
      {"read an unknown Workspace", request_text("GET", "/v1/workspaces/" + u), fails(404, "not_found")},
      {"list a Project's Workspaces", request_text("GET", "/v1/projects/" + p + "/workspaces"), ok()},
      {"list with deleted Workspaces", request_text("GET", "/v1/projects/" + p + "/workspaces?include_deleted=true"),
       ok()},
      {"access of a Workspace never observed", request_text("GET", "/v1/workspaces/" + w + "/access"),
       fails(409, "workspace_not_ready", true)},
      {"read an operation", request_text("GET", "/v1/operations/" + o), ok()},
      {"read an unknown operation", request_text("GET", "/v1/operations/" + u), fails(404, "not_found")},
      {"desired state without if-match", json_put("/v1/workspaces/" + w + "/desired-state", desired),
       fails(428, "precondition_required")},
      {"desired state of an unknown Workspace",
       json_put("/v1/workspaces/" + u + "/desired-state", desired, {{"if-match", "\"1\""}}), fails(404, "not_found")},
      {"retry without if-match", json_post("/v1/workspaces/" + w + "/retry", "{}"),
       fails(428, "precondition_required")},
      {"retry of an unknown Workspace", json_post("/v1/workspaces/" + u + "/retry", "{}", {{"if-match", "\"1\""}}),
       fails(404, "not_found")},

      // Deployments, volumes and Services on a node without Docker.
      {"create a Deployment without Docker", json_post("/v1/projects/" + p + "/deployments", deployment_body("web")),
       fails(503, "deployment_backend_unavailable", true)},
      {"delete a volume without Docker", json_post("/v1/projects/" + p + "/volumes/" + u + "/delete", "{}"),
       fails(503, "deployment_backend_unavailable", true)},
      {"create a Service without Docker", json_post("/v1/projects/" + p + "/services", service_body("db")),
       fails(503, "managed_service_backend_unavailable", true)},
      {"list the Deployments", request_text("GET", "/v1/projects/" + p + "/deployments"), ok()},
      {"list the Services", request_text("GET", "/v1/projects/" + p + "/services"), ok()},
      {"read an unknown Deployment", request_text("GET", "/v1/deployments/" + u), fails(404, "not_found")},
      {"read an unknown Deployment operation", request_text("GET", "/v1/deployment-operations/" + u),
       fails(404, "not_found")},
      {"read an unknown volume operation", request_text("GET", "/v1/volume-operations/" + u),
       fails(404, "not_found")},
      {"read an unknown Service", request_text("GET", "/v1/services/" + u), fails(404, "not_found")},
      {"read an unknown Service operation", request_text("GET", "/v1/service-operations/" + u),
       fails(404, "not_found")},
      {"desired state of an unknown Deployment",
       json_put("/v1/deployments/" + u + "/desired-state", desired, {{"if-match", "\"1\""}}), fails(404, "not_found")},
      {"restart without if-match", json_post("/v1/deployments/" + u + "/restart", "{}"),
       fails(428, "precondition_required")},
      {"data deletion of an unknown Service", json_post("/v1/services/" + u + "/data/delete", "{}"),
       fails(404, "not_found")},
  });

  // What the successes carry.
  const auto health = node().get("/v1/health");
  // The schema version lies between the two compared pieces and is left open, so a new schema does
  // not break this test. Everything around it is fixed to the byte.
  EXPECT_TRUE(health.body.starts_with(R"({"api_version":1,"recovery":"boot_fenced","schema_version":)"))
      << health.body;
  EXPECT_TRUE(health.body.ends_with(R"(,"status":"running","storage":"available"})")) << health.body;
  // The prefix must lead to the same answer, not merely to one with the same status.
  EXPECT_EQ(node().get("/ui/api/v1/health").body, health.body);
  // A client's own request id is not taken up.
  const std::string own = platform::Uuid::random_v4().to_string();
  const auto fresh = node().send("GET", "/v1/health", {{"x-request-id", own}});
  // The count is what proves that the header is there: the comparison after it would also hold for
  // an absent one.
  EXPECT_EQ(fresh.count("x-request-id"), 1U);
  EXPECT_NE(fresh.header("x-request-id"), own);

  // An accepted Workspace points to its operation, since that is what the client has to follow,
  // and not to the Workspace itself.
  EXPECT_EQ(created.header("location"), "/v1/operations/" + o);
  // The etag is the generation in quotes, the very text a client sends back as if-match for its
  // next change.
  EXPECT_EQ(created.header("etag"), "\"1\"");
  EXPECT_EQ(created.header("content-type"), "application/json");
  // Comparing the whole body fixes the order of the members too, and shows that no further member
  // appears.
  EXPECT_EQ(created.body, R"({"project_id":")" + p + R"(","workspace_id":")" + w + R"(","operation_id":")" + o +
                              R"(","generation":1})");

  const auto read = node().get("/v1/workspaces/" + w);
  EXPECT_EQ(read.header("etag"), "\"1\"");
  // Nothing has been observed for this Workspace yet, and both members are written as null rather
  // than left out. The access row in the table meets the same state and gets
  // `workspace_not_ready`.
  EXPECT_NE(read.body.find(R"("last_observation":null,"capabilities":null)"), std::string::npos) << read.body;
  // A list has no generation of its own that a change could be conditioned on, so it carries no
  // etag.
  EXPECT_FALSE(node().get("/v1/projects/" + p + "/workspaces").header("etag").has_value());

  const auto made = node().mutate("POST", "/v1/projects", project_body("plain"));
  const std::string made_id = id_of(made, "project_id");
  // A Project exists as soon as it is answered, so the location is the Project and there is no
  // operation to follow.
  EXPECT_EQ(made.header("location"), "/v1/projects/" + made_id);
  EXPECT_FALSE(made.header("etag").has_value());
  // The members that do not apply to a Project are spelled out as null, and the null generation
  // agrees with the missing etag above.
  EXPECT_EQ(made.body, R"({"project_id":")" + made_id + R"(","workspace_id":null,"operation_id":null,"generation":null})");
  const auto plain = node().get("/v1/projects/" + made_id);
  EXPECT_NE(plain.body.find(R"("name":"plain","source":null,)"), std::string::npos) << plain.body;
  // Also shows that the Deployment refused in the table for want of Docker left no record behind.
  EXPECT_EQ(node().get("/v1/projects/" + p + "/deployments").body, R"({"items":[],"next_cursor":null})");
}

// These routes work without idempotency keys: the client chooses the identifier in the path, so
// repeating a request leads to the same state by itself.
TEST_F(ApiBlackBox, DeviceKeysAreListedRegisteredAndRemoved) {
  const std::string id = platform::Uuid::random_v4().to_string();
  const std::string body = R"({"name":"laptop","public_key":")" + std::string(user_key) + R"("})";
  // The default headers hold the content type and nothing else. A row that passes its own list
  // replaces them entirely, as the one with text/plain does.
  const auto put = [&](std::string_view text, Headers headers = {{"content-type", "application/json"}}) {
    return request_text("PUT", "/v1/device-keys/" + id, headers, text);
  };
  // Registering is repeated and then undone, so the registry is empty again when the table ends.
  // Removing a key that was never there succeeds as well, which makes a repeated removal harmless
  // for the client.
  run({
      {"an empty registry", request_text("GET", "/v1/device-keys"), ok()},
      {"a page query changes nothing", request_text("GET", "/v1/device-keys?limit=5"), ok()},
      {"a refused page is refused here too", request_text("GET", "/v1/device-keys?limit=0"),
       fails(422, "invalid_request")},
      {"register without a JSON type", put(body, {{"content-type", "text/plain"}}), fails(415, "invalid_request")},
      {"register a key that is not one", put(R"({"name":"laptop","public_key":"ssh-ed25519 nope"})"),
       fails(422, "invalid_request")},
      {"register", put(body), ok()},
      {"register again", put(body), ok()},
      {"remove", request_text("DELETE", "/v1/device-keys/" + id), ok()},
      {"remove one never registered", request_text("DELETE", "/v1/device-keys/" + platform::Uuid::random_v4().to_string()),
       ok()},
  });
  // The registry is a bare array without `items` or a cursor. This fits the table, where a limit
  // is checked for its range but does not shape the answer.
  EXPECT_EQ(node().get("/v1/device-keys").body, "[]");

  // Registers anew after the removal in the table. The second request has the same bytes, so any
  // difference between the answers would come from the daemon.
  const auto first = node().send(put(body));
  const auto again = node().send(put(body));
  EXPECT_EQ(first.body, again.body) << "the entry as first registered, its time included";
  EXPECT_FALSE(first.header("location").has_value());
  EXPECT_FALSE(first.header("etag").has_value());
  const auto listed = node().get("/v1/device-keys");
  // One entry after two registrations: the repeat added nothing, and the list shows the entry
  // exactly as the registration answered it.
  EXPECT_EQ(listed.body, "[" + first.body + "]");
  EXPECT_EQ(node().send("DELETE", "/v1/device-keys/" + id).body, R"({"removed":true})");
}

// The body is judged while it is being read, so the first fault in the text decides between 400
// and 422. Any change that parses everything first and checks the data afterwards breaks the rows
// in the third group.
TEST_F(ApiBlackBox, BodiesAreReadStrictlyInReadingOrder) {
  const std::string p = project(project_body("bodies"));
  const auto as_json = [](std::string_view target, std::string_view body) { return json_post(target, body); };
  // Sends a valid key and lets the row choose the type. With a good body beside it, the content
  // type is the only thing that can decide the answer.
  const auto typed = [](std::string_view type, std::string_view body) {
    return request_text("POST", "/v1/projects", {{"content-type", std::string(type)}, {"idempotency-key", new_key()}},
                        body);
  };
  const std::string good = project_body("a");
  const std::string workspaces = "/v1/projects/" + p + "/workspaces";
  // Two rows show the order: `{"bogus":1,,` gives 422 because the unknown member stands before the
  // doubled comma, and `{"name":"a",,"bogus":1}` gives 400 because the comma comes first. Likewise
  // 70000 for `cpu_cores` is refused as data although the text then breaks off. The Project `p`
  // survives its two delete rows, since both are refused for their bodies, and so the Workspace
  // rows after them still address an existing Project.
  run({
      // The media type.
      {"no content-type", request_text("POST", "/v1/projects", {{"idempotency-key", new_key()}}, good),
       fails(415, "invalid_request")},
      {"text/json", typed("text/json", good), fails(415, "invalid_request")},
      {"Application/JSON", typed("Application/JSON", good), fails(415, "invalid_request")},
      {"application/json with a charset", typed("application/json; charset=utf-8", good), ok(201)},
      {"application/jsonx", typed("application/jsonx", good), fails(415, "invalid_request")},

      // Syntax against data.
      {"empty body", as_json("/v1/projects", ""), fails(400, "malformed_json")},
      {"cut short", as_json("/v1/projects", R"({"name":"a")"), fails(400, "malformed_json")},
      {"trailing comma", as_json("/v1/projects", R"({"name":"a",})"), fails(400, "malformed_json")},
      {"characters after the value", as_json("/v1/projects", R"({"name":"a"}x)"), fails(400, "malformed_json")},
      {"two values", as_json("/v1/projects", R"({"name":"a"} {"name":"b"})"), fails(400, "malformed_json")},
      {"missing member", as_json("/v1/projects", "{}"), fails(422, "invalid_request")},
      {"unknown member", as_json("/v1/projects", R"({"name":"a","extra":true})"), fails(422, "invalid_request")},
      {"repeated member", as_json("/v1/projects", R"({"name":"a","name":"b"})"), fails(422, "invalid_request")},
      {"wrong type", as_json("/v1/projects", R"({"name":7})"), fails(422, "invalid_request")},
      {"not an object", as_json("/v1/projects", "null"), fails(422, "invalid_request")},
      {"null source is no source", as_json("/v1/projects", R"({"source":null,"name":"b"})"), ok(201)},

      // Whichever fault comes first in the text decides.
      {"unknown member before a syntax error", as_json("/v1/projects", R"({"bogus":1,,)"),
       fails(422, "invalid_request")},
      {"wrong type before a syntax error", as_json("/v1/projects", R"({"name":5,,)"), fails(422, "invalid_request")},
      {"repeat before a syntax error", as_json("/v1/projects", R"({"name":"a","name":"b",,)"),
       fails(422, "invalid_request")},
      {"out of range before a syntax error",
       as_json(workspaces, R"({"name":"w","resources":{"cpu_cores":70000,)"), fails(422, "invalid_request")},
      {"syntax error before an unknown member", as_json("/v1/projects", R"({"name":"a",,"bogus":1})"),
       fails(400, "malformed_json")},
      {"syntax error before a wrong type", as_json("/v1/projects", R"({"name" "a","source":7})"),
       fails(400, "malformed_json")},
      {"a broken literal where a text belongs", as_json("/v1/projects", R"({"name":tru})"),
       fails(400, "malformed_json")},
      {"a broken number where a text belongs", as_json("/v1/projects", R"({"name":-})"),
       fails(400, "malformed_json")},

      // The empty body of the routes that take no data.
      {"{} trailed by x", as_json("/v1/projects/" + p + "/delete", "{}x"), fails(400, "malformed_json")},
      {"a member where none is taken", as_json("/v1/projects/" + p + "/delete", R"({"a":1})"),
       fails(422, "invalid_request")},
      {"Workspace body {}", as_json(workspaces, "{}"), fails(422, "invalid_request")},
      {"Workspace without its key list",
       as_json(workspaces, R"({"name":"w","resources":{"cpu_cores":2,"memory_mb":4096,"disk_gb":20}})"),
       fails(422, "invalid_request")},
  });

  // Two content-types leave it open what the body is, whichever comes
  // first: the head is refused as a bad request before the API reads it.
  for (const char* first : {"application/json", "text/plain"}) {
    SCOPED_TRACE(std::string("two content-types, first ") + first);
    // Always the other of the two types, so that each order is tried once: json before text and
    // text before json.
    const std::string second = std::string(first) == "text/plain" ? "application/json" : "text/plain";
    const auto answer = node().send(
        request_text("POST", "/v1/projects",
                     {{"content-type", first}, {"content-type", second}, {"idempotency-key", new_key()}}, good));
    // `check` cannot be used for this answer, because it demands a request id and an error
    // envelope, and a head refused this early has neither.
    EXPECT_EQ(answer.status, 400) << answer.describe();
    EXPECT_EQ(answer.body, "") << answer.describe();
    EXPECT_FALSE(answer.header("x-request-id").has_value()) << answer.describe();
  }
}

// A body that ends before its declared length is a malformed request, not
// a large one.
TEST_F(ApiBlackBox, ABodyCutShortIsRefused) {
  const std::string body = project_body("cut");
  const std::string text = request_text("POST", "/v1/projects", json_headers(new_key()), body);
  // Takes the last four bytes off the body and leaves the head as it was, so the declared length
  // is now four more than what arrives.
  check(round_trip(node().socket(), text.substr(0, text.size() - 4), true), fails(400, "invalid_request"));
  // The cut request must not have created a Project: the list is still empty.
  EXPECT_TRUE(walk("/v1/projects", 100).empty());
}

// A value of the wrong type is a data fault only when it is itself well
// formed: text that is not JSON at all stays a syntax fault wherever the
// reader meets it.
TEST_F(ApiBlackBox, TextThatIsNotJsonIsMalformedWhereverItStands) {
  const auto as_json = [](std::string_view body) { return json_post("/v1/projects", body); };
  // Compare "nul" here with "null" in the table of the previous tests: the complete literal is
  // valid JSON of the wrong type and gets 422, the broken one gets 400. The last row does the same
  // inside an object, where a string is already the wrong type for `source` but never ends.
  run({
      {"not JSON", as_json("name=a"), fails(400, "malformed_json")},
      {"a broken literal at the top", as_json("nul"), fails(400, "malformed_json")},
      {"an unterminated string at the top", as_json(R"("name)"), fails(400, "malformed_json")},
      {"a lone minus at the top", as_json("-"), fails(400, "malformed_json")},
      {"an unterminated string for an object", as_json(R"({"name":"a","source":"git)"), fails(400, "malformed_json")},
  });
}

// Each parameter the API knows is checked on every route tried here, whether or not that route
// uses it: a nil `after` is refused even on health, while a valid `tail_lines` on the Project list
// is accepted and has no effect.
TEST_F(ApiBlackBox, QueriesAreReadStrictly) {
  const std::string p = project(project_body("queries"));
  const std::string u = platform::Uuid::random_v4().to_string();
  const auto get = [](std::string_view target) { return request_text("GET", target); };
  // Decoding comes before the number is read: `%2B5` becomes "+5", which is accepted, while `+5`
  // becomes a space and a 5, which is not. The value for `max_bytes` is 2 to the 64th, the first
  // that no longer fits in 64 bits. A repeated name is refused even when both values agree.
  run({
      {"no query", get("/v1/projects"), ok()},
      {"an empty query", get("/v1/projects?"), ok()},
      {"only separators", get("/v1/projects?&"), ok()},
      {"limit 1", get("/v1/projects?limit=1"), ok()},
      {"limit 100", get("/v1/projects?limit=100"), ok()},
      {"limit with leading zeros", get("/v1/projects?limit=007"), ok()},
      {"limit with an encoded plus", get("/v1/projects?limit=%2B5"), ok()},
      {"limit with a plus that decodes to a space", get("/v1/projects?limit=+5"), fails(422, "invalid_request")},
      {"limit 0", get("/v1/projects?limit=0"), fails(422, "invalid_request")},
      {"limit 101", get("/v1/projects?limit=101"), fails(422, "invalid_request")},
      {"limit beyond its type", get("/v1/projects?limit=70000"), fails(422, "invalid_request")},
      {"limit empty", get("/v1/projects?limit="), fails(422, "invalid_request")},
      {"limit not a number", get("/v1/projects?limit=ten"), fails(422, "invalid_request")},
      {"limit twice", get("/v1/projects?limit=1&limit=1"), fails(422, "invalid_request")},
      {"unknown name", get("/v1/projects?bogus=1"), fails(422, "invalid_request")},
      {"name in another case", get("/v1/projects?LIMIT=5"), fails(422, "invalid_request")},
      {"a known name the route does not use", get("/v1/projects?tail_lines=5"), ok()},
      {"max_bytes beyond 64 bits", get("/v1/projects?max_bytes=18446744073709551616"), fails(422, "invalid_request")},
      {"include_deleted true", get("/v1/projects?include_deleted=true"), ok()},
      {"include_deleted in capitals", get("/v1/projects?include_deleted=True"), fails(422, "invalid_request")},
      {"after as 32 digits", get("/v1/projects?after=" + upper_simple(u)), ok()},
      {"after not a UUID", get("/v1/projects?after=abc"), fails(422, "invalid_request")},
      {"after nil", get("/v1/projects?after=" + nil), fails(422, "invalid_request")},
      {"after nil on health", get("/v1/health?after=" + nil), fails(422, "invalid_request")},
      {"limit 0 on a Workspace list", get("/v1/projects/" + p + "/workspaces?limit=0"), fails(422, "invalid_request")},
      {"a page limit on a creation", json_post("/v1/projects?limit=500", project_body("q")),
       fails(422, "invalid_request")},
      {"an unknown name on a creation", json_post("/v1/projects?bogus=1", project_body("q")),
       fails(422, "invalid_request")},
  });
  // Nothing of the refused creations was recorded.
  EXPECT_EQ(walk("/v1/projects", 100).size(), 1U);
}

// A key stands for one particular request. Sending that request again gives the recorded answer,
// and any other use of the key is a conflict, whatever route it is used on.
TEST_F(ApiBlackBox, IdempotencyKeysAreCheckedAndReplayGivesTheFirstAnswer) {
  const std::string body = project_body("replayed");
  // Leaves the key headers entirely to the row, so that none, one or two can be sent with a body
  // that is otherwise acceptable.
  const auto with_keys = [&](Headers keys) {
    Headers headers{{"content-type", "application/json"}};
    headers.insert(headers.end(), keys.begin(), keys.end());
    return request_text("POST", "/v1/projects", headers, body);
  };
  run({
      {"no key", with_keys({}), fails(400, "invalid_header")},
      {"two keys", with_keys({{"idempotency-key", new_key()}, {"idempotency-key", new_key()}}),
       fails(400, "invalid_header")},
      {"a key that is not a UUID", with_keys({{"idempotency-key", "abc"}}), fails(400, "invalid_header")},
      {"the nil key", with_keys({{"idempotency-key", nil}}), fails(400, "invalid_header")},
  });

  // A creation replayed: the first answer byte for byte, under the key in
  // any of its text forms; a fresh request id each time.
  const std::string key = new_key();
  // Sent with the key as 32 upper-case digits, while the repeat uses the form `new_key` gave. Both
  // must be recognised as one key.
  const auto first = node().mutate("POST", "/v1/projects", body, {}, upper_simple(key));
  check(first, ok(201));
  // Other spacing and an explicit null source, but the same data: requests are compared by their
  // meaning and not by their bytes.
  const auto again = node().mutate("POST", "/v1/projects", R"({ "name" : "replayed" , "source" : null })", {}, key);
  // What is compared leaves the request id aside, which the next line expects to be different.
  EXPECT_EQ(again.replayable(), first.replayable());
  EXPECT_NE(again.header("x-request-id"), first.header("x-request-id"));
  check(node().mutate("POST", "/v1/projects", project_body("other"), {}, key), fails(409, "idempotency_conflict"));
  const std::string p = id_of(first, "project_id");
  // The target differs as well as the body. A key is not confined to the route on which it was
  // first used.
  check(node().mutate("POST", "/v1/projects/" + p + "/workspaces", workspace_body("w"), {}, key),
        fails(409, "idempotency_conflict"));
  // One Project in spite of four requests with that key, and none from the refused rows before
  // them.
  EXPECT_EQ(walk("/v1/projects", 100), std::vector<std::string>{p});

  // A Workspace creation replayed, also after a device key joined the
  // node: the digest covers the request's own keys only.
  const std::string q = project(project_body("second"));
  const std::string ws_key = new_key();
  const auto created = node().mutate("POST", "/v1/projects/" + p + "/workspaces", workspace_body("w"), {}, ws_key);
  check(created, ok(202));
  const auto device = node().send(
      "PUT", "/v1/device-keys/" + platform::Uuid::random_v4().to_string(), {{"content-type", "application/json"}},
      R"({"name":"laptop","public_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4"})");
  check(device, ok());
  const auto replayed = node().mutate("POST", "/v1/projects/" + p + "/workspaces", workspace_body("w"), {}, ws_key);
  EXPECT_EQ(replayed.replayable(), created.replayable());
  // Body and key are unchanged and just the Project in the path is another, so the path has to be
  // part of what identifies a request.
  check(node().mutate("POST", "/v1/projects/" + q + "/workspaces", workspace_body("w"), {}, ws_key),
        fails(409, "idempotency_conflict"));
  // The replay created no second Workspace, and the conflict created none in the other Project.
  EXPECT_EQ(walk("/v1/projects/" + p + "/workspaces", 100).size(), 1U);
  EXPECT_TRUE(walk("/v1/projects/" + q + "/workspaces", 100).empty());

  // A deletion replayed after it took effect.
  const std::string delete_key = new_key();
  const auto deleted = node().mutate("POST", "/v1/projects/" + q + "/delete", "{}", {}, delete_key);
  check(deleted, ok(200));
  // The Project is gone by now, so this answer can only come from the record, which must be
  // consulted before the Project is looked up.
  EXPECT_EQ(node().mutate("POST", "/v1/projects/" + q + "/delete", "{}", {}, delete_key).replayable(),
            deleted.replayable());
  // This Project has a Workspace and could not be deleted anyway. The conflict instead of
  // `project_not_empty` shows that the key is examined first.
  check(node().mutate("POST", "/v1/projects/" + p + "/delete", "{}", {}, delete_key),
        fails(409, "idempotency_conflict"));
}

TEST_F(ApiBlackBox, DesiredStateChangesNeedTheCurrentGenerationInIfMatch) {
  const std::string p = project(project_body("steered"));
  const std::string w = id_of(workspace(p, "dev"), "workspace_id");
  const std::string target = "/v1/workspaces/" + w + "/desired-state";
  const std::string stop = R"({"desired_state":"Stopped"})";
  // Each call has a new idempotency key, so the rows are judged by their if-match and never
  // answered as replays.
  const auto with_if_match = [&](Headers values) { return json_put(target, stop, std::move(values)); };
  // Three kinds of refusal: a missing header gives 428, one that cannot be read as a single
  // generation gives 400, and a readable one that is not current gives 412. The edge is 2 to the
  // 53rd minus 1: 9007199254740991 is readable and merely not current, the next number is an
  // invalid header. No row succeeds, so the Workspace is still at generation 1 afterwards.
  run({
      {"no if-match", with_if_match({}), fails(428, "precondition_required")},
      {"two if-match", with_if_match({{"if-match", "\"1\""}, {"if-match", "\"1\""}}),
       fails(400, "precondition_required")},
      {"unquoted", with_if_match({{"if-match", "1"}}), fails(400, "invalid_header")},
      {"leading zero", with_if_match({{"if-match", "\"01\""}}), fails(400, "invalid_header")},
      {"plus sign", with_if_match({{"if-match", "\"+1\""}}), fails(400, "invalid_header")},
      {"zero", with_if_match({{"if-match", "\"0\""}}), fails(400, "invalid_header")},
      {"negative", with_if_match({{"if-match", "\"-1\""}}), fails(400, "invalid_header")},
      {"weak", with_if_match({{"if-match", "W/\"1\""}}), fails(400, "invalid_header")},
      {"any", with_if_match({{"if-match", "*"}}), fails(400, "invalid_header")},
      {"a list", with_if_match({{"if-match", "\"1\", \"2\""}}), fails(400, "invalid_header")},
      {"beyond the largest generation", with_if_match({{"if-match", "\"9007199254740992\""}}),
       fails(400, "invalid_header")},
      {"a generation to come", with_if_match({{"if-match", "\"2\""}}), fails(412, "version_conflict")},
      {"the largest generation", with_if_match({{"if-match", "\"9007199254740991\""}}), fails(412, "version_conflict")},
  });

  const std::string key = new_key();
  const auto changed = node().mutate("PUT", target, stop, {{"if-match", "\"1\""}}, key);
  check(changed, ok(202));
  // The accepted change moves the generation from 1 to 2, and the client gets the new value for
  // its next if-match without reading the Workspace again.
  EXPECT_EQ(changed.header("etag"), "\"2\"");
  const std::string operation = id_of(changed, "operation_id");
  EXPECT_EQ(changed.header("location"), "/v1/operations/" + operation);
  // The repeat needs no if-match: the recorded answer comes first.
  EXPECT_EQ(node().mutate("PUT", target, stop, {}, key).replayable(), changed.replayable());
  // The same request under a new key is a new request, and generation 1 is no longer current. Only
  // the key made the repeat above succeed.
  check(node().mutate("PUT", target, stop, {{"if-match", "\"1\""}}), fails(412, "version_conflict"));
  // The same key on another Workspace is another request.
  const std::string other = id_of(workspace(p, "other"), "workspace_id");
  // Generation 1 is current for this Workspace, so the precondition holds and the key is the sole
  // reason for the refusal.
  check(node().mutate("PUT", "/v1/workspaces/" + other + "/desired-state", stop, {{"if-match", "\"1\""}}, key),
        fails(409, "idempotency_conflict"));

  const auto read = node().get("/v1/workspaces/" + w);
  // Still 2: neither the replay nor the refused requests advanced the generation.
  EXPECT_EQ(read.header("etag"), "\"2\"");
  EXPECT_NE(read.body.find(R"("desired_state":"Stopped","generation":2,)"), std::string::npos) << read.body;
  // The Workspace names the operation of the accepted change, the same one that the location
  // pointed to.
  EXPECT_NE(read.body.find(R"("operation_id":")" + operation + "\""), std::string::npos) << read.body;
}

TEST_F(ApiBlackBox, PagesWalkToTheEnd) {
  std::vector<std::string> projects;
  for (int i = 0; i < 7; ++i) projects.push_back(project(project_body("p" + std::to_string(i))));
  std::vector<std::string> sorted = projects;
  // Pages come in the order of the identifiers and not of creation. The identifiers are random, so
  // the expected list has to be sorted before it can be compared.
  std::sort(sorted.begin(), sorted.end());
  // Pages end short, exactly at a boundary, in one, and by default.
  for (const int limit : {1, 3, 7, 8, 50, 100}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk("/v1/projects", limit), sorted);
  }
  const auto single = node().get("/v1/projects?limit=7").json();
  ASSERT_TRUE(single.has_value());
  // The page holds all seven Projects and is full, so it gives a cursor although nothing follows.
  // The request below uses it and gets the empty page.
  EXPECT_EQ(HttpAnswer::text_of(*single, "next_cursor"), sorted.back());
  const auto past = node().get("/v1/projects?limit=7&after=" + sorted.back());
  EXPECT_EQ(past.body, R"({"items":[],"next_cursor":null})");
  const auto whole = node().get("/v1/projects").json();
  ASSERT_TRUE(whole.has_value());
  // Without a limit all seven arrive on one page that is not full, so the default limit must be
  // above seven.
  EXPECT_TRUE(member(*whole, "next_cursor")->is_null());

  // A deleted Project leaves the pages.
  check(node().mutate("POST", "/v1/projects/" + sorted[2] + "/delete", "{}"), ok(200));
  // Erasing keeps the rest in order. Six Projects remain, read with limit 2 as three full pages
  // and an empty one, and the first two stay available for the Workspace lists below.
  sorted.erase(sorted.begin() + 2);
  EXPECT_EQ(walk("/v1/projects", 2), sorted);

  std::vector<std::string> workspaces;
  for (int i = 0; i < 5; ++i) workspaces.push_back(id_of(workspace(sorted[0], "w" + std::to_string(i)), "workspace_id"));
  std::sort(workspaces.begin(), workspaces.end());
  // Five Workspaces: a limit of 2 ends on a page of one, a limit of 5 on an empty page after a
  // full one.
  for (const int limit : {2, 5}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(walk("/v1/projects/" + sorted[0] + "/workspaces", limit), workspaces);
  }
  // The list of another Project stays empty, so the Workspaces are listed by Project and not for
  // the whole node.
  EXPECT_TRUE(walk("/v1/projects/" + sorted[1] + "/workspaces", 2).empty());
}

// A node with its Docker configuration: the Deployment, volume and Service
// routes accept and record. The socket and executables only have to exist;
// nothing here reaches them.
class ApiBlackBoxWithDocker : public ApiBlackBox {
 protected:
  // Replaces the base version without calling it, so just one node is started, and with these
  // settings from the beginning.
  void SetUp() override {
    // Has to come before the loop: a file stream does not create directories, and the plugin file
    // would silently not be written.
    std::filesystem::create_directories(tmp / "plugins");
    for (const char* file : {"docker.sock", "docker", "plugins/docker-buildx"}) std::ofstream(tmp / file) << "x";
    serve({{"CALDERIX_DOCKER_SOCKET", (tmp / "docker.sock").native()},
           {"CALDERIX_DOCKER_EXECUTABLE", (tmp / "docker").native()},
           {"CALDERIX_BUILDX_PLUGIN_DIR", (tmp / "plugins").native()}},
          true);
  }
};

// The deployment "web" and the service "db" are carried through the whole test, and later checks
// count on their exact generations and on the number of Deployments. A row that adds or changes
// one of them needs those numbers adjusted.
TEST_F(ApiBlackBoxWithDocker, DeploymentsVolumesAndServicesAreAcceptedAndRecorded) {
  // The source names a fixed commit, so a Deployment has to ask for that same revision; the table
  // shows another one being refused.
  const std::string p = project(R"({"name":"app","source":{"kind":"git","repository_url":"https://example.com/app.git",)"
                                R"("reference":{"kind":"commit","value":")" +
                                commit + R"("}}})");
  // Has no source, which leaves a Deployment nothing to build from and gives
  // `git_source_required`.
  const std::string bare = project(project_body("bare"));
  const std::string u = platform::Uuid::random_v4().to_string();
  ASSERT_FALSE(p.empty() || bare.empty());

  const std::string deployments = "/v1/projects/" + p + "/deployments";
  const auto created = node().mutate("POST", deployments, deployment_body("web"));
  check(created, ok(202));
  const std::string d = id_of(created, "deployment_id");
  const std::string d_op = id_of(created, "operation_id");
  EXPECT_EQ(created.header("location"), "/v1/deployment-operations/" + d_op);
  EXPECT_EQ(created.header("etag"), "\"1\"");
  // Here the members that do not apply are null and `deployment_id` is present, whereas the
  // acceptance of a Workspace has no such member. Clients see two different shapes.
  EXPECT_EQ(created.body, R"({"project_id":null,"workspace_id":null,"deployment_id":")" + d + R"(","operation_id":")" +
                              d_op + R"(","generation":1})");

  const auto service = node().mutate("POST", "/v1/projects/" + p + "/services", service_body("db"));
  check(service, ok(202));
  const std::string s = id_of(service, "managed_service_id");
  const std::string s_op = id_of(service, "operation_id");
  EXPECT_EQ(service.header("location"), "/v1/service-operations/" + s_op);

  // No volume with this identifier was ever made, yet the deletion is accepted and gets an
  // operation. The Project does have to exist: the table gets 404 for an unknown one.
  const auto volume = node().mutate("POST", "/v1/projects/" + p + "/volumes/" + u + "/delete", "{}");
  check(volume, ok(202));
  const std::string v_op = id_of(volume, "operation_id");
  EXPECT_EQ(volume.header("location"), "/v1/volume-operations/" + v_op);

  // Works on a copy, because `commit` is shared by the other tests. The digits stay as they are
  // and the letters a to f are raised.
  const std::string upper = [] {
    std::string text = commit;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // The rows move the Deployment on: the stop at generation 1 makes it 2, so a restart that still
  // says 1 gets 412, the one with a body is refused without effect, and the restart at 2 makes it
  // 3. The Service goes from 1 to 2 by its stop. Two limits are shown from one side or both: a
  // name of 64 characters is too long, and redis is refused with 32 MB and accepted with 64.
  run({
      {"a revision in upper case", json_post(deployments, deployment_body("api", upper)), ok(202)},
      {"another revision than the Project's commit",
       json_post(deployments, deployment_body("other", "89abcdef0123456789abcdef0123456789abcdef")),
       fails(422, "invalid_request")},
      {"a revision that is not one", json_post(deployments, deployment_body("short", "abc")),
       fails(422, "invalid_request")},
      {"a Deployment name too long", json_post(deployments, deployment_body(std::string(64, 'n'))),
       fails(422, "invalid_request")},
      {"a Project without source", json_post("/v1/projects/" + bare + "/deployments", deployment_body("web")),
       fails(422, "git_source_required")},
      {"a Deployment in an unknown Project", json_post("/v1/projects/" + u + "/deployments", deployment_body("web")),
       fails(404, "not_found")},
      {"read the Deployment", request_text("GET", "/v1/deployments/" + d), ok()},
      {"read its operation", request_text("GET", "/v1/deployment-operations/" + d_op), ok()},
      {"list the Deployments", request_text("GET", deployments), ok()},
      {"stop without if-match", json_put("/v1/deployments/" + d + "/desired-state", R"({"desired_state":"Stopped"})"),
       fails(428, "precondition_required")},
      {"stop", json_put("/v1/deployments/" + d + "/desired-state", R"({"desired_state":"Stopped"})",
                        {{"if-match", "\"1\""}}),
       ok(202)},
      {"restart at a stale generation", json_post("/v1/deployments/" + d + "/restart", "{}", {{"if-match", "\"1\""}}),
       fails(412, "version_conflict")},
      {"restart with a body", json_post("/v1/deployments/" + d + "/restart", R"({"now":true})", {{"if-match", "\"2\""}}),
       fails(422, "invalid_request")},
      {"restart", json_post("/v1/deployments/" + d + "/restart", "{}", {{"if-match", "\"2\""}}), ok(202)},
      {"a postgres of another major version", json_post("/v1/projects/" + p + "/services", service_body("pg", "postgres", 17)),
       fails(422, "invalid_request")},
      {"a redis below its memory floor",
       json_post("/v1/projects/" + p + "/services", service_body("cache", "redis", 8, 32)),
       fails(422, "invalid_request")},
      {"a redis", json_post("/v1/projects/" + p + "/services", service_body("cache", "redis", 8, 64)), ok(202)},
      {"read the Service", request_text("GET", "/v1/services/" + s), ok()},
      {"read its operation", request_text("GET", "/v1/service-operations/" + s_op), ok()},
      {"list the Services", request_text("GET", "/v1/projects/" + p + "/services"), ok()},
      {"stop the Service without if-match",
       json_put("/v1/services/" + s + "/desired-state", R"({"desired_state":"Stopped"})"),
       fails(428, "precondition_required")},
      {"stop the Service", json_put("/v1/services/" + s + "/desired-state", R"({"desired_state":"Stopped"})",
                                    {{"if-match", "\"1\""}}),
       ok(202)},
      {"delete the data of a Service not deleted", json_post("/v1/services/" + s + "/data/delete", "{}"),
       fails(409, "service_not_deleted")},
      {"read the volume operation", request_text("GET", "/v1/volume-operations/" + v_op), ok()},
      {"delete a volume of an unknown Project", json_post("/v1/projects/" + u + "/volumes/" + u + "/delete", "{}"),
       fails(404, "not_found")},
  });

  const auto read = node().get("/v1/deployments/" + d);
  // Creation, stop and restart make three generations; the refused rows between them left no
  // trace.
  EXPECT_EQ(read.header("etag"), "\"3\"");
  // The stop had set the desired state to Stopped, so it is the restart that brought it back to
  // Running.
  EXPECT_NE(read.body.find(R"("name":"web","desired_state":"Running",)"), std::string::npos) << read.body;
  // The quote that opens the value shows that a build has been assigned, as null would be written
  // without one.
  EXPECT_NE(read.body.find(R"("generation":3,"build_id":")"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("revision":")" + commit + "\""), std::string::npos) << read.body;
  const auto db = node().get("/v1/services/" + s);
  EXPECT_EQ(db.header("etag"), "\"2\"");
  // Searches for the bare word, so neither a member of that name nor a value containing it may
  // appear when a Service is read.
  EXPECT_EQ(db.body.find("password"), std::string::npos) << db.body;
  EXPECT_NE(db.body.find(R"("kind":"postgres","major_version":18,"resources":{"cpu_millis":1000,"memory_mb":256},)"
                         R"("desired_state":"Stopped",)"),
            std::string::npos)
      << db.body;

  // Replays: the first answers, byte for byte.
  const std::string key = new_key();
  const auto first = node().mutate("POST", deployments, deployment_body("replayed"), {}, key);
  check(first, ok(202));
  // The upper-case revision counts as the same request, so it must be brought to one spelling
  // before requests are compared.
  EXPECT_EQ(node().mutate("POST", deployments, deployment_body("replayed", upper), {}, key).replayable(),
            first.replayable());
  check(node().mutate("POST", deployments, deployment_body("changed"), {}, key), fails(409, "idempotency_conflict"));
  // The three are "web", "api" and "replayed". The refused rows, the replay and the conflict added
  // none, and with limit 2 the walk ends on a page of one.
  EXPECT_EQ(walk(deployments, 2).size(), 3U);

  // The same node started again without its Docker socket: what was
  // recorded is still answered from the record, new work is refused.
  std::string why;
  // This path was never created, so the daemon comes back with its records but without a usable
  // Docker socket.
  ASSERT_TRUE(node_->restart_with({{"CALDERIX_DOCKER_SOCKET", (tmp / "gone.sock").native()}}, &why)) << why;
  // The recorded answer must be found before the daemon asks whether Docker is available;
  // otherwise a client repeating an accepted request would be told 503.
  EXPECT_EQ(node().mutate("POST", deployments, deployment_body("replayed"), {}, key).replayable(), first.replayable());
  // Marked as retryable, because the same request can succeed once the backend is back.
  check(node().mutate("POST", deployments, deployment_body("new")), fails(503, "deployment_backend_unavailable", true));
  check(node().mutate("POST", "/v1/projects/" + p + "/services", service_body("late")),
        fails(503, "managed_service_backend_unavailable", true));
  const auto stored = node().get("/v1/deployments/" + d);
  check(stored, ok());
  // The generation outlived the restart, so an if-match that a client obtained earlier remains
  // usable.
  EXPECT_EQ(stored.header("etag"), "\"3\"");
  // Starting again neither lost a Deployment nor let the refused "new" one in.
  EXPECT_EQ(walk(deployments, 2).size(), 3U);
}

}  // namespace
}  // namespace calderix::testing

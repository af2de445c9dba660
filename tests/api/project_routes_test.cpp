#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/mutations.hpp"
#include "api/route_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/expected.hpp"
#include "support/replies.hpp"

namespace calderix::testing {
namespace {

namespace json = platform::json;

class ProjectRoutes : public RouteTest {
 public:
  // Creates a Project and answers its identifier.
  std::string create(const std::string& name = "web") {
    const auto answer = send_json("POST", "/v1/projects", R"({"name":")" + name + R"("})");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return project_id_of(answer);
  }

  static std::string project_id_of(const api::Response& answer) {
    auto document = json::parse(answer.body);
    if (!document || !document->is_object()) return "";
    for (const auto& member : *document->if_object()) {
      if (member.key == "project_id" && member.value.is_string()) return *member.value.if_string();
    }
    return "";
  }

  service::ProjectRecord stored(const std::string& id) {
    service::Command command{service::Command::GetProjectAny{*core::ProjectId::parse(id)}};
    return expect_reply<service::Reply::Project>("GetProjectAny", run_task(store->execute(std::move(command)))).project;
  }

  // A live Workspace in the Project, straight through the store.
  void add_workspace(const std::string& project) {
    service::Command ensure{service::Command::EnsureCredential{credential}};
    ASSERT_TRUE(run_task(store->execute(std::move(ensure))));
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = *core::ProjectId::parse(project);
    spec.name = "dev";
    spec.resources = {2, 4096, 20};
    spec.user_keys = {credential.public_key};
    service::RuntimeBinding binding{"incus", 1, json::Object{}, std::string(64, 'a'), credential.id};
    service::ReplayKey key{"POST /v1/projects/" + project + "/workspaces", std::string(64, 'b'),
                           platform::Uuid::random_v4()};
    service::Command command{service::Command::CreateWorkspace{std::move(spec), std::move(key), std::move(binding),
                                                               service::OperationId::generate(), 1000}};
    ASSERT_TRUE(run_task(store->execute(std::move(command))));
  }
};

TEST_F(ProjectRoutes, CreatesAProjectAndReadsItBack) {
  const auto answer =
      send_json("POST", "/v1/projects",
                R"({"source":{"reference":{"value":"main","kind":"branch"},"kind":"git",)"
                R"("repository_url":"https://git.example/team/web.git"},"name":"web"})");
  ASSERT_EQ(answer.status, 201) << answer.body;
  const std::string id = project_id_of(answer);
  ASSERT_EQ(id.size(), 36U);
  EXPECT_EQ(answer.body, R"({"project_id":")" + id + R"(","workspace_id":null,"operation_id":null,"generation":null})");
  EXPECT_EQ(header(answer, "location"), "/v1/projects/" + id);
  EXPECT_EQ(header(answer, "etag"), std::nullopt);

  const auto read = send("GET", "/v1/projects/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(header(read, "etag"), std::nullopt);
  EXPECT_TRUE(read.body.starts_with(R"({"id":")" + id +
                                    R"(","name":"web","source":{"kind":"git","repository_url":)"
                                    R"("https://git.example/team/web.git","reference":{"kind":"branch","value":"main"}},)"
                                    R"("created_ms":)"))
      << read.body;
  const auto record = stored(id);
  ASSERT_TRUE(record.source);
  EXPECT_EQ(record.source->git.provider.kind, core::GitProvider::Kind::Generic);

  const auto plain = send("GET", "/v1/projects/" + create("bare"));
  EXPECT_NE(plain.body.find(R"("name":"bare","source":null,)"), std::string::npos) << plain.body;
}

TEST_F(ProjectRoutes, AcceptsOnlyAPublicHttpsSourceAndKeepsItAsSent) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://git.example/team/web.git", true},
      {"HTTPS://Git.Example:8443/web", true},
      {"http://git.example/web.git", false},
      {"ssh://git@git.example/web.git", false},
      {"https://user@git.example/web.git", false},
      {"https://user:secret@git.example/web.git", false},
      {"https://git.example/web.git?ref=main", false},
      {"https://git.example/web.git#main", false},
      {"https://", false},
      {"not a url", false},
      // The host and the credentials as the URL Standard reads them.
      {"https://ex%41mple.com/r.git", true},
      {"https://:@example.com/r.git", true},
      {"https://999.1.1.1/r.git", false},
      {"https://[::1::]/r.git", false},
      // Read leniently by the URL Standard, and kept as sent: git is handed
      // the URL the check read, not this text.
      {"https:git.example/r.git", true},
      {"https:/\\git.example/r.git", true},
      {"https://git.example\\@evil.example/r.git", true},
      {"https://git.example:443/r.git", true},
      {"https://b\u00fccher.example/a b.git", true},
      {"https://git.example/team/../r.git", true},
      // What the parser would drop before reading, and git would not: the
      // text stored would not be the text checked.
      {" https://git.example/r.git", false},
      {"https://git.example/r.git ", false},
      {"https://git.example/r.git\t", false},
      {"https://git.ex\tample/r.git", false},
      {"https://git.example/\nr.git", false},
      {"\rhttps://git.example/r.git", false},
      {std::string("https://git.example/r.git\0", 26), false},
      {"https://git.example/r\x7f.git", false},
      {"https://git.example/r\x01.git", false},
  };
  for (const Case& c : cases) {
    const auto answer = send_json("POST", "/v1/projects",
                                  R"({"name":"web","source":{"kind":"git","repository_url":)" + json::to_json(c.url) +
                                      R"(,"reference":{"kind":"default_branch"}}})");
    if (c.accepted) {
      ASSERT_EQ(answer.status, 201) << c.url << " " << answer.body;
      EXPECT_EQ(stored(project_id_of(answer)).source->git.repository_url, c.url);
    } else {
      EXPECT_EQ(answer.status, 422) << c.url;
      EXPECT_EQ(code(answer), "unsupported_source") << c.url;
    }
  }
}

TEST_F(ProjectRoutes, RefusesBadBodiesAndKeysBeforeTheStore) {
  struct Case {
    std::vector<api::Header> headers;
    std::string body;
    int status;
    std::string code;
  };
  const std::string key = platform::Uuid::random_v4().to_string();
  const Case cases[] = {
      {{{"idempotency-key", key}}, R"({"name":"web"})", 415, "invalid_request"},
      {{{"content-type", "application/json"}, {"idempotency-key", key}}, R"({"name":)", 400, "malformed_json"},
      {{{"content-type", "application/json"}, {"idempotency-key", key}}, R"({"name":"web","extra":1})", 422,
       "invalid_request"},
      {{{"content-type", "application/json"}, {"idempotency-key", key}}, R"({"name":"   "})", 422, "invalid_request"},
      {{{"content-type", "application/json"}}, R"({"name":"web"})", 400, "invalid_header"},
      {{{"content-type", "application/json"}, {"idempotency-key", "abc"}}, R"({"name":"web"})", 400,
       "invalid_header"},
      {{{"content-type", "application/json"}, {"idempotency-key", "00000000000000000000000000000000"}},
       R"({"name":"web"})", 400, "invalid_header"},
  };
  for (const Case& c : cases) {
    const auto answer = send("POST", "/v1/projects", c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(code(answer), c.code) << c.body;
    EXPECT_EQ(header(answer, "retry-after"), std::nullopt);
  }
  EXPECT_EQ(send("GET", "/v1/projects").body, R"({"items":[],"next_cursor":null})");
}

TEST_F(ProjectRoutes, ReplaysARepeatedCreationAndRefusesTheKeyForAnotherRequest) {
  const std::string key = platform::Uuid::random_v4().to_string();
  const auto first = send_json("POST", "/v1/projects", R"({"name":"web","source":null})", {{"idempotency-key", key}});
  ASSERT_EQ(first.status, 201) << first.body;
  // The same request written differently, with the key in its simple form.
  const auto simple = platform::Uuid::parse(key)->to_simple();
  const auto again = send_json("POST", "/v1/projects", R"({ "name" : "web" })", {{"idempotency-key", simple}});
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(header(again, "location"), header(first, "location"));
  EXPECT_EQ(header(again, "etag"), header(first, "etag"));
  EXPECT_EQ(send("GET", "/v1/projects").body.find(R"("name":"web")"),
            send("GET", "/v1/projects").body.rfind(R"("name":"web")"));

  const auto other_body = send_json("POST", "/v1/projects", R"({"name":"api"})", {{"idempotency-key", key}});
  EXPECT_EQ(other_body.status, 409);
  EXPECT_EQ(code(other_body), "idempotency_conflict");
  const auto other_path = send_json("POST", "/v1/projects/" + project_id_of(first) + "/delete", "{}",
                                    {{"idempotency-key", key}});
  EXPECT_EQ(other_path.status, 409);
  EXPECT_EQ(code(other_path), "idempotency_conflict");
}

TEST_F(ProjectRoutes, ReplayFindsTheRecordedAnswerOrNothing) {
  const platform::Uuid id = platform::Uuid::random_v4();
  const std::string digest = platform::crypto::sha256_hex(R"({"name":"web","source":null})");
  const auto lookup = [&](std::string scope, std::string with_digest) {
    return run_task(api::replay(*store, service::ReplayKey{std::move(scope), std::move(with_digest), id}));
  };
  const auto unknown = lookup("POST /v1/projects", digest);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);

  const auto first = send_json("POST", "/v1/projects", R"({"name":"web"})", {{"idempotency-key", id.to_string()}});
  ASSERT_EQ(first.status, 201);
  const auto recorded = lookup("POST /v1/projects", digest);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->status, first.status);
  EXPECT_EQ((*recorded)->body, first.body);
  EXPECT_EQ(header(**recorded, "location"), header(first, "location"));

  EXPECT_EQ(error_of(lookup("POST /v1/projects", std::string(64, 'f'))), api::errors::idempotency_conflict);
  EXPECT_EQ(error_of(lookup("POST /v1/other", digest)), api::errors::idempotency_conflict);
}

TEST_F(ProjectRoutes, DeletesAnEmptyProjectOnceAndReplaysTheDeletion) {
  const std::string id = create();
  const std::string key = platform::Uuid::random_v4().to_string();
  const auto refused = send_json("POST", "/v1/projects/" + id + "/delete", R"({"force":true})",
                                 {{"idempotency-key", key}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(code(refused), "invalid_request");

  const auto deleted = send_json("POST", "/v1/projects/" + id + "/delete", "{}", {{"idempotency-key", key}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(header(deleted, "location"), "/v1/projects/" + id);
  const auto again = send_json("POST", "/v1/projects/" + id + "/delete", " { } ", {{"idempotency-key", key}});
  EXPECT_EQ(again.status, deleted.status);
  EXPECT_EQ(again.body, deleted.body);
  EXPECT_EQ(header(again, "location"), header(deleted, "location"));

  const auto gone = send("GET", "/v1/projects/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(code(gone), "not_found");
  EXPECT_EQ(send("GET", "/v1/projects").body, R"({"items":[],"next_cursor":null})");
  EXPECT_EQ(code(send("GET", "/v1/projects/" + platform::Uuid::random_v4().to_string())), "not_found");
}

TEST_F(ProjectRoutes, RefusesToDeleteAProjectThatStillHoldsAWorkspace) {
  const std::string id = create();
  add_workspace(id);
  const auto answer = send_json("POST", "/v1/projects/" + id + "/delete", "{}");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(code(answer), "project_not_empty");
  EXPECT_NE(answer.body.find("wait for deletion to finish before deleting this Project"), std::string::npos);
  EXPECT_EQ(send("GET", "/v1/projects/" + id).status, 200);
}

TEST_F(ProjectRoutes, PagesWalkToTheEndInIdentifierOrder) {
  std::vector<std::string> ids{create("a"), create("b"), create("c")};
  std::sort(ids.begin(), ids.end());

  const auto full = send("GET", "/v1/projects?limit=3");
  ASSERT_EQ(full.status, 200);
  EXPECT_TRUE(full.body.ends_with(R"(],"next_cursor":")" + ids[2] + R"("})")) << full.body;
  EXPECT_LT(full.body.find(ids[0]), full.body.find(ids[1]));
  EXPECT_LT(full.body.find(ids[1]), full.body.find(ids[2]));
  EXPECT_EQ(send("GET", "/v1/projects?limit=3&after=" + ids[2]).body, R"({"items":[],"next_cursor":null})");

  EXPECT_TRUE(send("GET", "/v1/projects?limit=4").body.ends_with(R"(,"next_cursor":null})"));

  // Two at a time: the cursor leads from page to page.
  const auto first = send("GET", "/v1/projects?limit=2");
  EXPECT_TRUE(first.body.ends_with(R"("next_cursor":")" + ids[1] + R"("})")) << first.body;
  const auto second = send("GET", "/v1/projects?limit=2&after=" + ids[1]);
  EXPECT_NE(second.body.find(ids[2]), std::string::npos);
  EXPECT_EQ(second.body.find(ids[0]), std::string::npos);
  EXPECT_TRUE(second.body.ends_with(R"("next_cursor":null})")) << second.body;

  for (const std::string query : {"limit=0", "limit=101", "after=00000000-0000-0000-0000-000000000000"}) {
    const auto refused = send("GET", "/v1/projects?" + query);
    EXPECT_EQ(refused.status, 422) << query;
    EXPECT_EQ(code(refused), "invalid_request") << query;
  }
}

TEST_F(ProjectRoutes, AnswersAStoppedStoreAsRetryable) {
  const std::string id = create();
  ASSERT_TRUE(run_task(store->shutdown()));
  for (const auto& answer : {send("GET", "/v1/projects"), send("GET", "/v1/projects/" + id),
                             send_json("POST", "/v1/projects", R"({"name":"web"})")}) {
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(code(answer), "store_unavailable");
    EXPECT_EQ(header(answer, "retry-after"), "1");
  }
  store.reset();
}

}  // namespace
}  // namespace calderix::testing

// Route tests of the resources that run on the node's Docker backend
// (Deployments, volumes, managed Services): the API over a real store, with
// the store also driven directly to set the scene and to read back what a
// route recorded.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_fixture.hpp"
#include "platform/crypto.hpp"
#include "service/model/protocol.hpp"
#include "support/replies.hpp"

namespace calderix::testing {

// One expected refusal: status, code, and whether it may be retried.
struct Refusal {
  std::uint16_t status;
  std::string_view code;
  bool retryable;
};

class DockerRouteTest : public RouteTest {
 public:
  service::Expected<service::Reply> exec(service::Command command) {
    auto executing = store->execute(std::move(command));
    return run_task(std::move(executing));
  }

  // Runs a command that must succeed and answers its reply of type R.
  template <class R>
  R ok(service::Command command) {
    auto name = command.name();
    return expect_reply<R>(name, exec(std::move(command)));
  }

  // A Project made through the store; with a Git source following "main"
  // unless another or none is given.
  core::ProjectId project(std::optional<core::ProjectSource> source = core::ProjectSource{
                              core::GitSource{"https://example.test/repo.git", core::GitReference::branch("main"), {}}}) {
    const auto id = core::ProjectId::generate();
    ok<service::Reply::Accepted>(service::CreateProject{
        service::ReplayKey{"POST /v1/projects", platform::crypto::sha256_hex(id.to_string()), platform::Uuid::random_v4()}, id,
        "project", std::move(source), 1000});
    return id;
  }

  void delete_project(core::ProjectId id) {
    ok<service::Reply::Accepted>(service::Command::DeleteProject{
        service::ReplayKey{"POST /v1/projects/x/delete", platform::crypto::sha256_hex("{}"), platform::Uuid::random_v4()}, id,
        2000});
  }

  // The node's Docker documents as the daemon would hold them; their
  // contents are never looked at by the routes.
  static service::DeploymentBinding deployment_binding() {
    return service::DeploymentBinding{platform::json::Object{{"image", platform::json::Value("node-builder")}},
                                      platform::json::Object{{"socket", platform::json::Value("/run/docker.sock")}}};
  }
  static platform::json::Value runtime_document(std::string socket = "/run/docker.sock") {
    return platform::json::Object{{"socket", platform::json::Value(std::move(socket))}};
  }

  // Configures the node's Docker backend (or removes it) for the requests
  // that follow.
  void docker_configured(bool configured) {
    context.deployment_binding.reset();
    context.managed_service_binding.reset();
    if (configured) {
      context.deployment_binding = deployment_binding();
      context.managed_service_binding = runtime_document();
    }
    router.reset();
  }

  static std::vector<api::Header> if_match(std::int64_t generation) {
    return {{"if-match", "\"" + std::to_string(generation) + "\""}};
  }
  static std::vector<api::Header> keyed(const std::string& key, std::vector<api::Header> more = {}) {
    more.push_back({"idempotency-key", key});
    return more;
  }

  // The identifier at the end of a `location` under `prefix`.
  static std::optional<platform::Uuid> located(const api::Response& answer, std::string_view prefix) {
    const auto location = header(answer, "location");
    if (!location || !location->starts_with(prefix)) return std::nullopt;
    return platform::Uuid::parse_canonical(location->substr(prefix.size()));
  }

  // The value of a top-level string member of a JSON body.
  static std::optional<std::string> member(const api::Response& answer, std::string_view name) {
    auto parsed = platform::json::parse(answer.body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const auto& m : *parsed->if_object()) {
      if (m.key == name && m.value.is_string()) return *m.value.if_string();
    }
    return std::nullopt;
  }

  static void expect_refusal(const api::Response& answer, const Refusal& refusal) {
    EXPECT_EQ(answer.status, refusal.status) << answer.body;
    EXPECT_EQ(code(answer), refusal.code) << answer.body;
    EXPECT_NE(answer.body.find(refusal.retryable ? "\"retryable\":true" : "\"retryable\":false"), std::string::npos)
        << answer.body;
    EXPECT_EQ(header(answer, "retry-after"), refusal.retryable ? std::optional<std::string>("1") : std::nullopt);
  }

  static void expect_same(const api::Response& a, const api::Response& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(header(a, "location"), header(b, "location"));
    EXPECT_EQ(header(a, "etag"), header(b, "etag"));
  }
};

}  // namespace calderix::testing

// How the Docker backends restore a runtime or builder from a stored
// document: a document that is not a configuration document reaches no
// connection, and a connection that fails keeps its DockerError.
#include "docker/backends.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/async.hpp"

namespace calderix::docker {
namespace {

namespace json = platform::json;
using runtime::RestoreError;
using testing::run_task;

// The first test compares this text byte for byte with what json::to_json writes for the parsed
// config, so the member order and the lack of spaces matter as much as the values.
const std::string runtime_text =
    R"({"socket":"/var/run/docker.sock","node_id":"0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa",)"
    R"("request_timeout_seconds":30})";
// Shares socket and node_id with runtime_text but has no request_timeout_seconds, so each text
// also serves as an unreadable document for the other kind.
const std::string builder_text =
    R"({"socket":"/var/run/docker.sock","state_dir":"/var/lib/calderix/deployment-builder",)"
    R"("node_id":"0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa","docker_executable":"/usr/local/bin/docker",)"
    R"("buildx_plugin_dir":"/usr/libexec/docker/cli-plugins","memory_mb":4096,"cpu_millis":2000,)"
    R"("timeout_seconds":300,"context_limit_bytes":67108864})";

// Connects nothing: records each typed document it is asked to connect
// with, and refuses every connection with `refusal` when one is set.
class RecordingBackends final : public DockerBackends {
 public:
  std::optional<DockerError> refusal;
  // One entry per call, the kind word followed by the config as JSON. The word is needed because
  // deployment and service connections take the same RuntimeConfig and would otherwise look alike.
  std::vector<std::string> connections;

  platform::Task<Connected<runtime::DeploymentRuntime>> deployment_runtime(const RuntimeConfig& config) override {
    // Recorded before the refusal is looked at, so a connection that fails still leaves its entry.
    connections.push_back("deployment " + json::to_json(config));
    if (refusal) co_return std::unexpected(*refusal);
    // Success carries a null pointer. That is enough as long as callers test only whether a result
    // is there and never use the runtime.
    co_return std::shared_ptr<runtime::DeploymentRuntime>();
  }
  platform::Task<Connected<runtime::ApplicationBuilder>> builder(const BuilderConfig& config) override {
    connections.push_back("builder " + json::to_json(config));
    if (refusal) co_return std::unexpected(*refusal);
    co_return std::shared_ptr<runtime::ApplicationBuilder>();
  }
  platform::Task<Connected<runtime::ManagedServiceRuntime>> managed_service_runtime(
      const RuntimeConfig& config) override {
    connections.push_back("service " + json::to_json(config));
    if (refusal) co_return std::unexpected(*refusal);
    co_return std::shared_ptr<runtime::ManagedServiceRuntime>();
  }
};

enum class Restore { Deployment, Builder, Service };

// The outcome of one restore, without the runtime it hands out.
std::expected<void, RestoreError> restore(RecordingBackends& backends, Restore which, const std::string& text) {
  // The text has to parse as JSON; the failing cases vary the shape of the document, not its
  // syntax.
  const json::Value document = json::parse(text).value();
  // Generic because the three restores hand out different pointer types; only success or the
  // RestoreError is passed on.
  auto outcome_of = [](const auto& restored) -> std::expected<void, RestoreError> {
    if (!restored) return std::unexpected(restored.error());
    return {};
  };
  switch (which) {
    case Restore::Deployment:
      return outcome_of(run_task(backends.restore_deployment_runtime(document)));
    case Restore::Builder:
      return outcome_of(run_task(backends.restore_builder(document)));
    case Restore::Service:
      return outcome_of(run_task(backends.restore_service_runtime(document)));
  }
  // Reached only by a value that is none of the enumerators, and it reports success, so a kind
  // added to Restore needs its own case above.
  return {};
}

TEST(DockerBackendsRestore, EachDocumentConnectsItsOwnKindAsTheDocumentSays) {
  const struct {
    Restore which;
    std::string text;
    std::string connection;
  } cases[] = {
      {Restore::Deployment, runtime_text, "deployment " + runtime_text},
      {Restore::Builder, builder_text, "builder " + builder_text},
      {Restore::Service, runtime_text, "service " + runtime_text},
  };
  for (const auto& c : cases) {
    RecordingBackends backends;
    EXPECT_TRUE(restore(backends, c.which, c.text)) << c.connection;
    // Comparing the whole vector catches a second connection as well as one of the wrong kind or
    // with altered values.
    EXPECT_EQ(backends.connections, std::vector<std::string>{c.connection});
  }
}

TEST(DockerBackendsRestore, ADocumentThatDoesNotReadConnectsNothing) {
  // Each text is valid JSON that fails for one kind of config. The last row drops the closing
  // brace of runtime_text and appends a member, so its end turns from 30} into 30,"extra":1},
  // which shows that unknown members are refused too.
  const struct {
    const char* name;
    Restore which;
    std::string text;
  } cases[] = {
      {"not an object", Restore::Deployment, R"("/var/run/docker.sock")"},
      {"a member missing", Restore::Deployment, R"({"socket":"/var/run/docker.sock"})"},
      {"a member of another type", Restore::Service,
       R"({"socket":"/var/run/docker.sock","node_id":"0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa",)"
       R"("request_timeout_seconds":"30"})"},
      {"the builder's document for a runtime", Restore::Deployment, builder_text},
      {"a runtime document for the builder", Restore::Builder, runtime_text},
      {"a member too many", Restore::Service, runtime_text.substr(0, runtime_text.size() - 1) + R"(,"extra":1})"},
  };
  for (const auto& c : cases) {
    RecordingBackends backends;
    auto restored = restore(backends, c.which, c.text);
    // Has to be an ASSERT: the lines below read error(), which a successful result does not have.
    ASSERT_FALSE(restored) << c.name;
    EXPECT_EQ(restored.error().kind(), RestoreError::Kind::UnreadableDocument) << c.name;
    // No connection was tried, so there is no DockerError to carry as the cause.
    EXPECT_EQ(restored.error().source(), nullptr) << c.name;
    EXPECT_TRUE(backends.connections.empty()) << c.name;
  }
}

TEST(DockerBackendsRestore, AConnectionThatFailsIsUnavailableAndKeepsItsDockerError) {
  const struct {
    Restore which;
    std::string text;
  } cases[] = {
      {Restore::Deployment, runtime_text},
      {Restore::Builder, builder_text},
      {Restore::Service, runtime_text},
  };
  for (const auto& c : cases) {
    RecordingBackends backends;
    // The same conflict is used for all three kinds. The restore has to report Unavailable on the
    // outside while the Conflict kind and its label survive in the source.
    backends.refusal = DockerError::conflict("frozen builder config");
    auto restored = restore(backends, c.which, c.text);
    ASSERT_FALSE(restored) << c.text;
    EXPECT_EQ(restored.error().kind(), RestoreError::Kind::Unavailable);
    // The cast gives null both when the source is missing and when it is another error type, so
    // the check below covers either loss.
    const auto* cause = dynamic_cast<const DockerError*>(restored.error().source().get());
    ASSERT_NE(cause, nullptr) << c.text;
    EXPECT_EQ(cause->kind(), DockerError::Kind::Conflict);
    EXPECT_EQ(cause->label(), "frozen builder config");
    // Exactly one entry: the connection was tried, and its failure led to no second attempt.
    EXPECT_EQ(backends.connections.size(), 1u);
  }
}

}  // namespace
}  // namespace calderix::docker

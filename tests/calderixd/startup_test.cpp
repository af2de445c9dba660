// What the error event of a failed start carries, for every kind of failure.
#include "calderixd/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/database.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

using service::ExecutionError;
using service::RepositoryError;
using Kind = BootstrapFailure::Kind;

StartupError node(NodeError error) { return StartupError{StartupError::Node{error}}; }
StartupError init_store(RepositoryError error) { return StartupError{StartupError::Node{std::move(error)}}; }
StartupError assembly(ExecutionError error) { return StartupError{StartupError::Assembly{std::move(error)}}; }

TEST(StartupReport, DerivesCodePhaseAndStatus) {
  struct Case {
    std::string_view name;
    StartupError error;
    StartupReport expected;
  };
  const std::vector<Case> cases = {
      {"fixed code", StartupError{StartupError::Code{"run_calderixd_init_first"}},
       {"run_calderixd_init_first", std::nullopt, std::nullopt}},
      {"state parent", StartupError{StartupError::StateParent{std::make_error_code(std::errc::read_only_file_system)}},
       {"state_parent_unavailable", std::nullopt, std::nullopt}},

      {"node configuration", node(NodeError::configuration()),
       {"node_configuration_invalid", "node configuration", std::nullopt}},
      {"init store owned", init_store(RepositoryError::Kind::StateAlreadyOwned),
       {"state_already_owned", "node configuration", std::nullopt}},
      {"init store other", init_store(RepositoryError::Kind::StoreUnavailable),
       {"private_state_invalid", "node configuration", std::nullopt}},
      {"init store invalid", init_store(RepositoryError::invalid_request("private state directory")),
       {"private_state_invalid", "node configuration", std::nullopt}},
      {"init store without its database", init_store(RepositoryError::corrupt(store::missing_database_label)),
       {"state_database_missing", "node configuration", std::nullopt}},
      {"prerequisites", node(NodeError::bootstrap({Kind::PrerequisitesMissing})),
       {"node_prerequisites_missing", "backend reconciliation", std::nullopt}},
      {"conflict", node(NodeError::bootstrap({Kind::ResourceConflict})),
       {"node_resource_conflict", "backend reconciliation", std::nullopt}},
      {"invalid record", node(NodeError::bootstrap({Kind::InvalidRecord})),
       {"node_initialization_failed", "backend reconciliation", std::nullopt}},
      {"incus without phase", node(NodeError::bootstrap({Kind::Incus})),
       {"node_initialization_failed", "backend reconciliation", std::nullopt}},
      {"incus without phase, answered", node(NodeError::bootstrap({Kind::Incus, std::nullopt, 500})),
       {"node_initialization_failed", "backend reconciliation", 500}},
      {"incus in a phase, answered", node(NodeError::bootstrap({Kind::Incus, "image pull", 403})),
       {"node_initialization_failed", "image pull", 403}},
      {"incus in a phase, no answer", node(NodeError::bootstrap({Kind::Incus, "host inspection", std::nullopt})),
       {"node_initialization_failed", "host inspection", std::nullopt}},

      {"store invalid", assembly(ExecutionError::store(RepositoryError::invalid_request("clock"))),
       {"private_state_invalid", std::nullopt, std::nullopt}},
      {"store owned", assembly(ExecutionError::store(RepositoryError::Kind::StateAlreadyOwned)),
       {"state_already_owned", std::nullopt, std::nullopt}},
      {"store unsupported", assembly(ExecutionError::store(RepositoryError::Kind::SchemaUnsupported)),
       {"schema_unsupported_or_altered", std::nullopt, std::nullopt}},
      {"store other", assembly(ExecutionError::store(RepositoryError::Kind::QueueFull)),
       {"node_initialization_failed", std::nullopt, std::nullopt}},
      {"store corrupt", assembly(ExecutionError::store(RepositoryError::corrupt("row"))),
       {"node_initialization_failed", std::nullopt, std::nullopt}},
      {"store without its database", assembly(ExecutionError::store(RepositoryError::corrupt(store::missing_database_label))),
       {"state_database_missing", std::nullopt, std::nullopt}},
      {"binding conflict", assembly(ExecutionError::Kind::BindingConflict),
       {"runtime_configuration_invalid", std::nullopt, std::nullopt}},
      {"other execution", assembly(ExecutionError::Kind::AttemptTimeout),
       {"node_initialization_failed", std::nullopt, std::nullopt}},

      {"daemon code", StartupError{StartupError::Daemon{DaemonError::code("active_socket")}},
       {"active_socket", std::nullopt, std::nullopt}},
      {"daemon stopped", StartupError{StartupError::Daemon{DaemonError::stopped()}},
       {"daemon_execution_failed", std::nullopt, std::nullopt}},
      {"daemon background",
       StartupError{StartupError::Daemon{DaemonError::background(ExecutionError::Kind::AttemptTimeout)}},
       {"daemon_execution_failed", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const StartupReport got = report(c.error);
    EXPECT_EQ(got.code, c.expected.code) << c.name;
    EXPECT_EQ(got.node_phase, c.expected.node_phase) << c.name;
    EXPECT_EQ(got.backend_status, c.expected.backend_status) << c.name;
  }
}

TEST(StartupReport, OnlyIncusFailuresCarryABackendStatus) {
  // A status recorded on a failure that is not an Incus failure is not one
  // that Incus answered.
  EXPECT_EQ(NodeError::bootstrap({Kind::ResourceConflict, std::nullopt, 409}).status(), std::nullopt);
  EXPECT_EQ(NodeError::bootstrap({Kind::Incus, std::nullopt, 409}).status(), 409);
  EXPECT_EQ(NodeError::configuration().status(), std::nullopt);
}


// The Docker backend exists only where Docker is installed; its documents
// are made from the environment and refused with a warning when invalid.
TEST(DockerBinding, IsMadeOnlyWithAWholeValidInstallation) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  fs::create_directory(tmp / "plugins");
  fs::create_directory(tmp / "dir");
  for (const char* file : {"docker.sock", "docker", "plugins/docker-buildx", "\xff"}) std::ofstream(tmp / file) << "x";
  const std::string t = tmp.path().native();
  const auto node_id = *platform::Uuid::parse("3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a");
  const std::map<std::string, std::string> installed = {{"CALDERIX_DOCKER_SOCKET", t + "/docker.sock"},
                                                        {"CALDERIX_DOCKER_EXECUTABLE", t + "/docker"},
                                                        {"CALDERIX_BUILDX_PLUGIN_DIR", t + "/plugins"}};
  const auto with = [&](std::string name, std::string value) {
    auto environment = installed;
    environment[name] = std::move(value);
    return Environment(environment);
  };
  const std::string warning =
      "WARN calderixd: Docker deployment backend configuration is invalid; Workspace service remains available";

  struct Case {
    std::string name;
    Environment environment;
    bool warned;
  };
  // Each missing piece means no backend; only invalid documents say so.
  const std::vector<Case> without = {
      {"defaults (no Docker here)", Environment(), false},
      {"missing socket", with("CALDERIX_DOCKER_SOCKET", t + "/none.sock"), false},
      {"empty socket", with("CALDERIX_DOCKER_SOCKET", ""), false},
      {"missing executable", with("CALDERIX_DOCKER_EXECUTABLE", t + "/none"), false},
      {"executable a directory", with("CALDERIX_DOCKER_EXECUTABLE", t + "/dir"), false},
      {"plugin missing", with("CALDERIX_BUILDX_PLUGIN_DIR", t + "/dir"), false},
      {"socket a directory is enough, relative socket refused", with("CALDERIX_DOCKER_SOCKET", "."), true},
  };
  for (const auto& c : without) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("calderixd");
    auto made = docker_binding(tmp / "state", node_id, c.environment);
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(made->has_value());
    EXPECT_EQ(log.count(warning), c.warned ? 1 : 0);
    EXPECT_EQ(log.lines().size(), c.warned ? 1U : 0U);
  }

  {
    // A relative executable found from the working directory: the
    // documents are refused, once, with the warning.
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.path());
    testing::LogCapture log("calderixd");
    auto made = docker_binding(tmp / "state", node_id, with("CALDERIX_DOCKER_EXECUTABLE", "docker"));
    fs::current_path(previous);
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(made->has_value());
    EXPECT_EQ(log.count(warning), 1);
  }

  // A path that is not UTF-8 cannot be written into the documents.
  auto unwritable = docker_binding(tmp / "state", node_id, with("CALDERIX_DOCKER_SOCKET", t + "/\xff"));
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(report(unwritable.error()).code, "docker_configuration_invalid");

  testing::LogCapture log("calderixd");
  auto made = docker_binding(tmp / "state", node_id, Environment(installed));
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(platform::json::to_json((*made)->builder),
            R"({"socket":")" + t + R"(/docker.sock","state_dir":")" + t + R"(/state/deployment-builder",)" +
                R"("node_id":"3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a","docker_executable":")" + t +
                R"(/docker","buildx_plugin_dir":")" + t + R"(/plugins","memory_mb":4096,"cpu_millis":2000,)" +
                R"("timeout_seconds":300,"context_limit_bytes":67108864})");
  EXPECT_EQ(platform::json::to_json((*made)->runtime),
            R"({"socket":")" + t +
                R"(/docker.sock","node_id":"3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a","request_timeout_seconds":30})");
}

}  // namespace
}  // namespace calderix::daemon

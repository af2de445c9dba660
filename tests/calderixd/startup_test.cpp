// What the error event of a failed start carries, for every kind of failure.
#include "calderixd/startup.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace calderix::daemon

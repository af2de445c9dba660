// What the error event of a failed start carries, for every kind of failure.
#include "calderixd/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "calderixd/node.hpp"
#include "incus/bootstrap_record.hpp"
#include "store/database.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

using service::ExecutionError;
using service::RepositoryError;
using Kind = BootstrapFailure::Kind;

// Turns start-up outcomes into values a test can compare. The helpers here wrap errors in the
// alternatives of StartupError, and two tables pass them through report() and check the resulting
// StartupReport. The Docker test then runs docker_binding and docker_offer against files in a
// temporary directory, changing one environment variable at a time, and captures the log around
// the calls to count warnings. The last two tests cover the two lines log_backends writes and the
// files by which earlier_use recognises a used state directory. The working directory and the log
// belong to the process, so the order of the steps around them matters.
StartupError node(NodeError error) { return StartupError{StartupError::Node{error}}; }
// Fills the same Node alternative as node(), but with a store error. Where an error is wrapped
// decides the report: StoreUnavailable through here gives "private_state_invalid" in phase "node
// configuration", while a store error sent through assembly() carries no phase.
StartupError init_store(RepositoryError error) { return StartupError{StartupError::Node{std::move(error)}}; }
// Takes an ExecutionError, or a bare ExecutionError::Kind that converts to one, as the binding
// conflict row does. No row built with it expects a phase or a backend status.
StartupError assembly(ExecutionError error) { return StartupError{StartupError::Assembly{std::move(error)}}; }

TEST(StartupReport, DerivesCodePhaseAndStatus) {
  struct Case {
    std::string_view name;
    StartupError error;
    // Filled by position: code, node_phase, backend_status. The remaining members keep their
    // defaults and are not compared in this test.
    StartupReport expected;
  };
  // Rows that differ in one detail pin the rules. corrupt("row") ends as
  // "node_initialization_failed", but corrupt with missing_database_label ends as
  // "state_database_missing", so the label alone decides. A bootstrap failure without a phase of
  // its own falls back to "backend reconciliation", whereas {Incus, "image pull", 403} keeps both
  // its phase and its status.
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
    // Three members are compared one by one instead of the whole report, because store errors also
    // fill in a kind and a message that these rows leave out. The next test compares those.
    EXPECT_EQ(got.code, c.expected.code) << c.name;
    EXPECT_EQ(got.node_phase, c.expected.node_phase) << c.name;
    EXPECT_EQ(got.backend_status, c.expected.backend_status) << c.name;
  }
}

// What a failure is about reaches the event: the store's kind of error, the
// path, and the system error, what was found, or the store's own message.
TEST(StartupReport, NamesWhatTheFailureIsAbout) {
  using platform::files::PathFault;
  // Its message() joins kind, label and boxed text into "corrupt: database: sqlite error 26: file
  // is not a database". Three rows use this error: by itself it supplies the reported text, and
  // with a path its message is passed along as the fault's text.
  const RepositoryError not_a_database =
      RepositoryError::corrupt("database", platform::box_message("sqlite error 26: file is not a database"));
  // The fault takes the place of the kind in the report: this internal error is expected as
  // "storage_full", both as the store's kind and at the head of the message.
  const RepositoryError disk_full =
      RepositoryError::internal("open /s/state.sqlite3: No space left on device", RepositoryError::Fault::StorageFull);
  // A path and what was found there. The same fault goes with an init error and an assembly error,
  // which should differ in the phase only.
  const PathFault lock_dir{"/s/daemon.lock", "a directory"};
  struct Case {
    std::string_view name;
    StartupError error;
    // Also filled by position. After code, phase and status comes a member that is empty in these
    // rows, then the store's kind of error, the path and the error text. A value put one place off
    // would be checked against the wrong member.
    StartupReport expected;
  };
  // A path fault's own words win over the store's message: the lock_dir rows expect "a directory",
  // not the text of the invalid request. Without a fault the store's message is used, and for a
  // bare kind that is just its name, "store_unavailable". An empty path in a fault is reported as
  // no path, as the signal handler row shows. The expected text for not_a_directory is taken from
  // the error code at run time, since its wording belongs to the standard library.
  const std::vector<Case> cases = {
      {"a code about a path",
       StartupError{StartupError::Code{"absolute_directories_required", PathFault{"state", "not absolute"}}},
       {"absolute_directories_required", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "state",
        "not absolute"}},
      {"a code with only what was met",
       StartupError{StartupError::Code{"signal_handler_unavailable", PathFault{"", "Too many open files"}}},
       {"signal_handler_unavailable", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        "Too many open files"}},
      {"state parent",
       StartupError{StartupError::StateParent{std::make_error_code(std::errc::not_a_directory), "/x/file/below"}},
       {"state_parent_unavailable", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/x/file/below",
        std::make_error_code(std::errc::not_a_directory).message()}},
      {"node.json refused",
       node(NodeError::configuration(PathFault{"/s/node.json", "mode 0644, want 0600"})),
       {"node_configuration_invalid", "node configuration", std::nullopt, std::nullopt, std::nullopt, "/s/node.json",
        "mode 0644, want 0600"}},
      {"init: what the way to Incus said",
       node(node_error(incus::BootstrapError::request(
           "host inspection",
           incus::IncusError::transport(platform::box_message("connect /i.sock: No such file or directory"))))),
       {"node_initialization_failed", "host inspection", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        "Incus transport failed: connect /i.sock: No such file or directory"}},
      {"init store refused a file",
       StartupError{StartupError::Node{RepositoryError::invalid_request("private state file"), lock_dir}},
       {"private_state_invalid", "node configuration", std::nullopt, std::nullopt, "invalid_request", "/s/daemon.lock",
        "a directory"}},
      {"init store without a word of its own",
       init_store(RepositoryError::Kind::StoreUnavailable),
       {"private_state_invalid", "node configuration", std::nullopt, std::nullopt, "store_unavailable", std::nullopt,
        "store_unavailable"}},
      {"store refused a file",
       StartupError{StartupError::Assembly{
           ExecutionError::store(RepositoryError::invalid_request("private state file")), lock_dir}},
       {"private_state_invalid", std::nullopt, std::nullopt, std::nullopt, "invalid_request", "/s/daemon.lock",
        "a directory"}},
      {"database not one, in SQLite's words",
       StartupError{StartupError::Assembly{ExecutionError::store(not_a_database),
                                           PathFault{"/s/state.sqlite3", not_a_database.message()}}},
       {"node_initialization_failed", std::nullopt, std::nullopt, std::nullopt, "corrupt", "/s/state.sqlite3",
        "corrupt: database: sqlite error 26: file is not a database"}},
      {"disk full, named by its fault",
       assembly(ExecutionError::store(disk_full)),
       {"node_initialization_failed", std::nullopt, std::nullopt, std::nullopt, "storage_full", std::nullopt,
        "storage_full: open /s/state.sqlite3: No space left on device"}},
      {"daemon code about a socket",
       StartupError{StartupError::Daemon{
           DaemonError::code("owner_type_or_permissions").at("/r/calderixd.sock", "a regular file")}},
       {"owner_type_or_permissions", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/r/calderixd.sock",
        "a regular file"}},
      {"the work that ended the serving daemon",
       StartupError{StartupError::Daemon{DaemonError::background(ExecutionError::store(not_a_database))}},
       {"daemon_execution_failed", std::nullopt, std::nullopt, std::nullopt, "corrupt", std::nullopt,
        "corrupt: database: sqlite error 26: file is not a database"}},
      {"work that ended it without the store",
       StartupError{StartupError::Daemon{DaemonError::background(ExecutionError::Kind::AttemptTimeout)}},
       {"daemon_execution_failed", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        "the attempt did not end within its time limit"}},
      {"daemon stopped says nothing more",
       StartupError{StartupError::Daemon{DaemonError::stopped()}},
       {"daemon_execution_failed", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole report is compared, so a member filled without cause fails the row too. "daemon
    // stopped" lists three values and thereby demands that the others stay at their defaults.
    EXPECT_EQ(report(c.error), c.expected);
  }
}

TEST(StartupReport, OnlyIncusFailuresCarryABackendStatus) {
  // A status recorded on a failure that is not an Incus failure is not one
  // that Incus answered.
  EXPECT_EQ(NodeError::bootstrap({Kind::ResourceConflict, std::nullopt, 409}).status(), std::nullopt);
  // The same 409 as above, with only the kind changed, so the kind alone decides whether the
  // status is passed on.
  EXPECT_EQ(NodeError::bootstrap({Kind::Incus, std::nullopt, 409}).status(), 409);
  // A configuration error holds no bootstrap failure a status could come from.
  EXPECT_EQ(NodeError::configuration().status(), std::nullopt);
}

// The Docker backend exists only where Docker is installed; its documents
// are made from the environment and refused with a warning when invalid.
// Each refusal says why, about which path.
TEST(DockerBinding, IsMadeOnlyWithAWholeValidInstallation) {
  namespace fs = std::filesystem;
  // Holds a whole installation plus pieces that are wrong on purpose. The state directory passed
  // below, tmp / "state", is not created by the test; its path only has to be written into the
  // builder document.
  testing::TempDir tmp;
  fs::create_directory(tmp / "plugins");
  // Serves as a wrong piece twice: as an executable that is not a regular file, and as a plugin
  // directory without docker-buildx in it.
  fs::create_directory(tmp / "dir");
  // The socket is an ordinary file, because its presence is enough here. The byte 0xff cannot
  // occur in UTF-8; a file of that name must exist, or the rows using it would count as a missing
  // socket or executable and never reach the encoding refusal.
  for (const char* file : {"docker.sock", "docker", "plugins/docker-buildx", "\xff"}) std::ofstream(tmp / file) << "x";
  // Pasted unescaped into the expected JSON below, so the temporary path must hold no quote,
  // backslash or control character.
  const std::string t = tmp.path().native();
  // Dereferenced without a check because the literal is a well-formed UUID. The same text is
  // expected in both documents at the end.
  const auto node_id = *platform::Uuid::parse("3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a");
  const std::map<std::string, std::string> installed = {{"CALDERIX_DOCKER_SOCKET", t + "/docker.sock"},
                                                        {"CALDERIX_DOCKER_EXECUTABLE", t + "/docker"},
                                                        {"CALDERIX_BUILDX_PLUGIN_DIR", t + "/plugins"}};
  // Copies the full installation and overwrites one variable, so a row departs from a working
  // set-up in exactly one place.
  const auto with = [&](std::string name, std::string value) {
    auto environment = installed;
    environment[name] = std::move(value);
    return Environment(environment);
  };
  // Starts with the level and the logger's name as the capture renders them, and is matched by
  // count() for both docker_binding and docker_offer.
  const std::string warning =
      "WARN calderixd: Docker deployment backend configuration is invalid; Workspace service remains available";

  struct Case {
    std::string name;
    Environment environment;
    // Separates two ways of having no backend: a piece that is not there is silent, while
    // documents that were built and refused log the warning.
    bool warned;
    // The code docker_offer gives for the missing backend. The path member beside it names the
    // file looked for, such as t + "/dir/docker-buildx" and not just the plugin directory, and
    // stays empty for refused documents.
    std::string_view reason;
    std::string path;
    // What the start-up line says of refused documents: the variable and
    // the value at fault.
    std::string error = {};
  };
  // Each missing piece means no backend; only invalid documents warn.
  const std::vector<Case> without = {
      {"defaults (no Docker here)", Environment(), false, "docker_socket_missing", "/var/run/docker.sock"},
      {"missing socket", with("CALDERIX_DOCKER_SOCKET", t + "/none.sock"), false, "docker_socket_missing",
       t + "/none.sock"},
      {"empty socket", with("CALDERIX_DOCKER_SOCKET", ""), false, "docker_socket_missing", ""},
      {"missing executable", with("CALDERIX_DOCKER_EXECUTABLE", t + "/none"), false, "docker_cli_not_a_regular_file",
       t + "/none"},
      {"executable a directory", with("CALDERIX_DOCKER_EXECUTABLE", t + "/dir"), false, "docker_cli_not_a_regular_file",
       t + "/dir"},
      {"plugin missing", with("CALDERIX_BUILDX_PLUGIN_DIR", t + "/dir"), false, "buildx_plugin_missing",
       t + "/dir/docker-buildx"},
      {"socket a directory is enough, relative socket refused", with("CALDERIX_DOCKER_SOCKET", "."), true,
       "configuration_invalid", "", "CALDERIX_DOCKER_SOCKET=.: not an absolute path"},
  };
  for (const auto& c : without) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the counts below start from zero.
    testing::LogCapture log("calderixd");
    auto made = docker_binding(tmp / "state", node_id, c.environment);
    // Two levels of result: the outer one says start-up may go on, the inner one whether a binding
    // was made. A host without Docker must pass the first and fail the second.
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(made->has_value());
    EXPECT_EQ(log.count(warning), c.warned ? 1 : 0);
    // The total is checked beside the count of the warning, so any other line logged by
    // docker_binding fails the row as well.
    EXPECT_EQ(log.lines().size(), c.warned ? 1U : 0U);
    // Called only after the log was counted, because docker_offer logs the same warning for
    // refused documents and would turn the expected 1 into 2.
    auto offer = docker_offer(tmp / "state", node_id, c.environment);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->reason, c.reason);
    EXPECT_EQ(offer->path, c.path);
    EXPECT_EQ(offer->error, c.error);
  }

  {
    // A relative executable found from the working directory: the
    // documents are refused, once, with the warning.
    const fs::path previous = fs::current_path();
    // Makes the relative name "docker" lead to the file created above. From another directory it
    // would normally be missing, and the reason would be docker_cli_not_a_regular_file instead of
    // configuration_invalid.
    fs::current_path(tmp.path());
    testing::LogCapture log("calderixd");
    auto made = docker_binding(tmp / "state", node_id, with("CALDERIX_DOCKER_EXECUTABLE", "docker"));
    auto offer = docker_offer(tmp / "state", node_id, with("CALDERIX_DOCKER_EXECUTABLE", "docker"));
    // Put back before the first ASSERT, which returns from the test on failure and would leave the
    // process inside a temporary directory that is about to go away.
    fs::current_path(previous);
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(made->has_value());
    // One warning from docker_binding and one from docker_offer, since both calls ran under this
    // capture.
    EXPECT_EQ(log.count(warning), 2);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->reason, "configuration_invalid");
    EXPECT_EQ(offer->error, "CALDERIX_DOCKER_EXECUTABLE=docker: not an absolute path");
  }

  // A path that is not UTF-8 cannot be written into the documents: the
  // refusal names it and where it came from.
  for (const char* variable : {"CALDERIX_DOCKER_SOCKET", "CALDERIX_DOCKER_EXECUTABLE"}) {
    SCOPED_TRACE(variable);
    auto unwritable = docker_binding(tmp / "state", node_id, with(variable, t + "/\xff"));
    // Stronger than the refusals above: there the result held an empty binding, here it is an
    // error that start-up has to report.
    ASSERT_FALSE(unwritable.has_value());
    const StartupReport reported = report(unwritable.error());
    EXPECT_EQ(reported.code, "docker_configuration_invalid");
    // The path comes back byte for byte, including the byte that is not UTF-8.
    EXPECT_EQ(reported.path, t + "/\xff");
    EXPECT_EQ(reported.error, std::string(variable) + ": not UTF-8");
  }
  // The environment is whole here and only the state directory is at fault. No variable supplied
  // it, so the message says "state_dir" where the loop above expected a variable's name.
  auto unwritable = docker_binding(tmp / "\xff", node_id, Environment(installed));
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(report(unwritable.error()).error, "state_dir: not UTF-8");

  // Starts after the refusals, so the check for an empty log covers the successful call alone.
  testing::LogCapture log("calderixd");
  auto made = docker_binding(tmp / "state", node_id, Environment(installed));
  // Both levels are asserted together because the lines below dereference the result twice.
  ASSERT_TRUE(made.has_value() && made->has_value());
  EXPECT_TRUE(log.lines().empty());
  // Compared as exact text, so the order of the members counts as well. The memory, CPU, time and
  // context limits are not set in the environment and are therefore defaults; 67108864 bytes is 64
  // * 1024 * 1024. The builder gets its own directory, deployment-builder, below the state
  // directory.
  EXPECT_EQ(platform::json::to_json((*made)->builder),
            R"({"socket":")" + t + R"(/docker.sock","state_dir":")" + t + R"(/state/deployment-builder",)" +
                R"("node_id":"3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a","docker_executable":")" + t +
                R"(/docker","buildx_plugin_dir":")" + t + R"(/plugins","memory_mb":4096,"cpu_millis":2000,)" +
                R"("timeout_seconds":300,"context_limit_bytes":67108864})");
  // The runtime document shares the socket and node id with the builder's, but has no paths for
  // the executable, plugins or state, and its timeout is 30 seconds where the builder has 300.
  EXPECT_EQ(platform::json::to_json((*made)->runtime),
            R"({"socket":")" + t +
                R"(/docker.sock","node_id":"3f2b8c9e-1d4a-4b6e-9a7c-5e8f0d1c2b3a","request_timeout_seconds":30})");
}

// What the node says at start about its backends: stable messages, one
// event each, with the reason a backend is not offered.
TEST(BackendsEvent, SaysWhatTheNodeCanDo) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  // An empty regular file is enough for socket_exists=true: the event tells whether the path
  // exists, not whether anything answers there.
  std::ofstream(tmp / "incus.sock") << "";
  // Only the socket varies between rows. The project name appears in the expected line, the pool
  // and network names do not.
  const auto workspaces = [&](const fs::path& socket) {
    return incus::IncusConfig::make(socket, "calderix", "pool", "net");
  };
  DockerOffer offered{"/run/docker.sock", "/usr/bin/docker", "/usr/libexec/docker/cli-plugins"};
  // Having a binding is what makes the offer count as offered. Its two documents can be empty
  // values, because the line prints the offer's three paths and not the documents.
  offered.binding = service::DeploymentBinding{platform::json::Value(), platform::json::Value()};
  DockerOffer missing{"/run/docker.sock", "/usr/bin/docker", "/plugins"};
  // Reason and path are set by hand, so this test depends on log_backends alone and not on what
  // docker_offer finds on the machine.
  missing.reason = "docker_socket_missing";
  missing.path = "/run/docker.sock";
  DockerOffer invalid{"docker.sock", "/usr/bin/docker", "/plugins"};
  invalid.reason = "configuration_invalid";
  // No path is set, so the line must have no path= part. The text contains spaces and is therefore
  // expected in quotes, unlike the plain paths.
  invalid.error = "invalid Docker configuration: socket";
  const std::string t = tmp.path().native();
  struct Case {
    std::string name;
    fs::path socket;
    // Empty means there was no offer to describe, which is logged as node_not_initialized. An
    // offer without a binding gives its own reason instead.
    std::optional<DockerOffer> offer;
    std::string workspaces;
    std::string deployments;
  };
  const std::vector<Case> cases = {
      {"never initialised", tmp / "none.sock", std::nullopt,
       "INFO calderixd: workspaces backend incus_socket=" + t + "/none.sock incus_project=calderix socket_exists=false",
       "INFO calderixd: deployments and services not offered reason=node_not_initialized"},
      {"no Docker socket", tmp / "incus.sock", missing,
       "INFO calderixd: workspaces backend incus_socket=" + t + "/incus.sock incus_project=calderix socket_exists=true",
       "INFO calderixd: deployments and services not offered reason=docker_socket_missing path=/run/docker.sock"},
      {"invalid documents", tmp / "incus.sock", invalid,
       "INFO calderixd: workspaces backend incus_socket=" + t + "/incus.sock incus_project=calderix socket_exists=true",
       R"(INFO calderixd: deployments and services not offered reason=configuration_invalid )"
       R"(error="invalid Docker configuration: socket")"},
      {"offered", tmp / "incus.sock", offered,
       "INFO calderixd: workspaces backend incus_socket=" + t + "/incus.sock incus_project=calderix socket_exists=true",
       "INFO calderixd: deployments and services offered docker_socket=/run/docker.sock "
       "docker_executable=/usr/bin/docker buildx_plugin_dir=/usr/libexec/docker/cli-plugins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("calderixd");
    log_backends(workspaces(c.socket), c.offer);
    const auto lines = log.lines();
    // Must hold before lines[0] and lines[1] are read. It also fixes the order: workspaces first,
    // deployments second.
    ASSERT_EQ(lines.size(), 2U);
    // A search, so whatever precedes the level does not matter. The added newline pins the end, so
    // an extra field after the expected ones would fail.
    EXPECT_NE(lines[0].find(c.workspaces + "\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(c.deployments + "\n"), std::string::npos) << lines[1];
  }
}

// The files a node makes only once its database exists show earlier use;
// nothing else in the state directory does.
TEST(EarlierUse, IsShownOnlyByFilesMadeWithADatabase) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    // Fills an empty state directory with what the row is about.
    std::function<void(const fs::path&)> make;
    // A name relative to that directory; empty when nothing in it should count as earlier use.
    std::optional<std::string> shown_by;
  };
  // The link row points at "nowhere", which is never created. A check that followed links would
  // find nothing there, so the entry itself has to count. The lock row has two files at once, and
  // together they still show nothing.
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, std::nullopt},
      {"only the lock and a leftover temporary file",
       [](const fs::path& dir) {
         std::ofstream(dir / "daemon.lock") << "";
         std::ofstream(dir / ".tmpAbC123") << "";
       },
       std::nullopt},
      {"node.json", [](const fs::path& dir) { std::ofstream(dir / "node.json") << "{}"; }, "node.json"},
      {"credentials", [](const fs::path& dir) { fs::create_directory(dir / "credentials"); }, "credentials"},
      {"device keys", [](const fs::path& dir) { std::ofstream(dir / "device-keys.json") << "{}"; }, "device-keys.json"},
      {"image builder", [](const fs::path& dir) { fs::create_directory(dir / "deployment-builder"); },
       "deployment-builder"},
      {"a link counts as the file",
       [](const fs::path& dir) { fs::create_symlink(dir / "nowhere", dir / "credentials"); }, "credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, or the node.json of one row would still be found in the next.
    testing::TempDir tmp;
    c.make(tmp.path());
    const auto found = earlier_use(tmp.path());
    if (!c.shown_by) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      // The answer is the full path, not the bare name the row holds.
      EXPECT_EQ(found, tmp.path() / *c.shown_by);
    }
  }
}

}  // namespace
}  // namespace calderix::daemon

// Start-up of calderixd: `run` takes the parsed command line through the
// state directory and then either initialises the node or serves. Every way
// it can fail is one StartupError, which the process entry reports as one
// error event with a fixed snake_case code and what it is about, and exit
// status 1. A stop signal before serving begins ends a serving start in
// order (success) and an `init` as unfinished.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "calderixd/cli.hpp"
#include "calderixd/node.hpp"
#include "calderixd/signals.hpp"
#include "calderixd/socket.hpp"
#include "incus/config.hpp"
#include "platform/files.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"
#include "service/model/records.hpp"
#include "service/model/error.hpp"
#include "service/reconcile/execution_error.hpp"

namespace calderix::docker {
class DockerBackends;
}
namespace calderix::store {
class SqliteStore;
}

namespace calderix::daemon {

// Makes the Docker backends that the workers and the Deployment log route of
// a node with a Docker binding run on; an empty one means the Docker
// Engine's own. Tests put stand-ins of their own in their place.
using DockerBackendsFactory = std::function<std::shared_ptr<docker::DockerBackends>()>;

namespace node {
struct InitLimits;
}

// A snapshot of the process environment; values are raw bytes.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::map<std::string, std::string>& values) : values_(values.begin(), values.end()) {}
  static Environment from_process();

  // An empty value counts as set.
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// `about` in the variants below: the file, directory or socket a failure
// concerns and what was wrong there (the system error, or what was found
// against what a rule wants), where start-up can name one.
struct StartupError {
  // A check of start-up itself; the code is a static text.
  struct Code {
    std::string_view code;
    std::optional<platform::files::PathFault> about = std::nullopt;
  };
  // The node settings, or the store while `init` holds it open. A NodeError
  // carries its own `about`; this one is the store's.
  struct Node {
    std::variant<NodeError, service::RepositoryError> error;
    std::optional<platform::files::PathFault> about = std::nullopt;
  };
  struct Assembly {
    service::ExecutionError error;
    std::optional<platform::files::PathFault> about = std::nullopt;
  };
  // A coded DaemonError carries its own `about`.
  struct Daemon {
    DaemonError error;
  };
  // Creating the state directory's parent failed.
  struct StateParent {
    std::error_code error;
    std::filesystem::path path = {};
  };

  std::variant<Code, Node, Assembly, Daemon, StateParent> value;
};

// What the error event of a failed start carries, its fields in this order.
struct StartupReport {
  std::string_view code;
  std::optional<std::string_view> node_phase;
  std::optional<std::uint16_t> backend_status;
  // The bootstrap's finer phase or conflicting resource ("pool", "network",
  // "project", "image alias", "image") when node_phase does not name it.
  std::optional<std::string_view> bootstrap_phase = std::nullopt;
  // The kind of a store failure, as RepositoryError::reason names it.
  std::optional<std::string_view> store_error = std::nullopt;
  // What the failure is about (the path), and what went wrong: the system
  // error, what was found there, or the store's own message.
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> error = std::nullopt;

  friend bool operator==(const StartupReport&, const StartupReport&) = default;
};

StartupReport report(const StartupError& error);

// Whether the node offers Deployments and Services, and why not.
struct DockerOffer {
  // The Docker installation looked at.
  std::string socket;
  std::string executable;
  std::string buildx_plugin_dir;
  // The binding when offered.
  std::optional<service::DeploymentBinding> binding = std::nullopt;
  // When not: a stable snake_case reason ("docker_socket_missing",
  // "docker_cli_not_a_regular_file", "buildx_plugin_missing",
  // "configuration_invalid"), the path it is about and, for refused
  // documents, the refusal.
  std::string_view reason = {};
  std::string path = {};
  std::string error = {};
};

// The Docker backend of a node with this identity: offered with its binding
// when the Docker socket exists, the docker CLI and its buildx plugin are
// regular files and the two configuration documents pass validation (which
// warns when they do not); "docker_configuration_invalid" when a path from
// the environment is not UTF-8.
std::expected<DockerOffer, StartupError> docker_offer(const std::filesystem::path& state_dir,
                                                      const platform::Uuid& node_id, const Environment& environment);
// Just the binding of docker_offer.
std::expected<std::optional<service::DeploymentBinding>, StartupError> docker_binding(
    const std::filesystem::path& state_dir, const platform::Uuid& node_id, const Environment& environment);

// The files that a node writes only once its database exists: any of them
// in the state directory shows that the node had one. The first found.
std::optional<std::filesystem::path> earlier_use(const std::filesystem::path& state_dir);

// Whether node.json is absent from the state directory (a node never
// initialised, or one that lost it). Blocking.
bool settings_absent(const std::filesystem::path& state_dir);

// The node error of a store that refused the database of a node without
// node.json because it holds what only an initialised node accepts: the
// missing file, and what the database holds (`about`, the store's words).
// None for any other store error.
std::optional<NodeError> settings_missing(const std::filesystem::path& state_dir, const service::RepositoryError& error,
                                          const std::optional<platform::files::PathFault>& about);

// The error of an `init` that a stop signal ended before it finished.
StartupError interrupted_init();

// The rest of a start or of `init`, run with the store it opened; the store
// is closed however the rest ends (an answer, or an exception, which goes
// on once the store is closed), so that the process never ends with its
// database open. Closing a store that the serving daemon's ordered stop
// closed already changes nothing. The store closes as a stopped node's,
// folding the write-ahead log back into the database file, unless the rest
// failed for what it read from the database (a store error) or threw: then
// it leaves the database and its log as they are, so that a start refused
// for what they hold changes neither. The rest's answer is the outcome;
// `not_closed` when only the close failed.
using StartTask = platform::Task<std::expected<void, StartupError>>;
StartTask holding_store(std::shared_ptr<store::SqliteStore> store, std::function<StartTask()> rest,
                        StartupError not_closed);

// Logs at start what the node can do: one INFO event for its Workspaces
// backend and one for Deployments and Services, offered or not (`offer`
// none: the node was never initialised).
void log_backends(const incus::IncusConfig& workspaces, const std::optional<DockerOffer>& offer);

// Start-up and serving, to the end: success once `init` has finished or
// serving has stopped in order.
platform::Task<std::expected<void, StartupError>> run(Args args, Environment environment);
// The same with the time limits of `init` given (tests shorten them).
platform::Task<std::expected<void, StartupError>> run(Args args, Environment environment, node::InitLimits init_limits);
// The same with the Docker backends made by `docker_backends`, hearing the
// stop signals that `since` says (the process entry's hear every one since
// it caught them).
platform::Task<std::expected<void, StartupError>> run(Args args, Environment environment, node::InitLimits init_limits,
                                                      DockerBackendsFactory docker_backends,
                                                      SignalListener::Since since = SignalListener::Since::Now);

// The process entry: creates the runtime, parses the command line, runs
// `run` and turns the outcome into the exit status (0, 1, 2, or 101 when
// the runtime cannot be created).
int entry(const std::vector<std::string>& argv, const Environment& environment);
// The same with the Docker backends made by `docker_backends`.
int entry(const std::vector<std::string>& argv, const Environment& environment,
          const DockerBackendsFactory& docker_backends);

}  // namespace calderix::daemon

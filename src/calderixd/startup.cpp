#include "calderixd/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <utility>

#include "calderixd/application.hpp"
#include "calderixd/daemon.hpp"
#include "calderixd/factory.hpp"
#include "calderixd/initialize.hpp"
#include "calderixd/operator_access.hpp"
#include "calderixd/signals.hpp"
#include "calderixd/state_dir.hpp"
#include "platform/files.hpp"
#include "platform/event_loops.hpp"
#include "platform/child_signals.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/within.hpp"
#include "docker/config.hpp"
#include "store/worker.hpp"
#include "store/database.hpp"
#include "store/node_records.hpp"
#include "store/peek.hpp"
#include "service/reconcile/failure_text.hpp"
#include "platform/try.hpp"

extern char** environ;  // NOLINT: the process environment

namespace calderix::daemon {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

StartupError code(std::string_view text) { return StartupError{StartupError::Code{text}}; }

// The same, about a path or with what was met.
StartupError about(StartupError error, std::filesystem::path path, std::string what) {
  if (auto* c = std::get_if<StartupError::Code>(&error.value)) {
    c->about = platform::files::PathFault{std::move(path), std::move(what)};
  }
  return error;
}

using platform::files::write_all;

constexpr std::string_view node_configuration_phase = "node configuration";
constexpr std::string_view backend_phase = "backend reconciliation";

// Why a node does not offer Deployments and Services.
constexpr std::string_view node_not_initialized = "node_not_initialized";
constexpr std::string_view docker_socket_missing = "docker_socket_missing";
constexpr std::string_view docker_cli_not_a_regular_file = "docker_cli_not_a_regular_file";
constexpr std::string_view buildx_plugin_missing = "buildx_plugin_missing";
constexpr std::string_view configuration_invalid = "configuration_invalid";

StartupReport node_report(const NodeError& error) {
  if (error.is_configuration()) return {"node_configuration_invalid", node_configuration_phase, std::nullopt};
  const BootstrapFailure& failure = *error.bootstrap_failure();
  switch (failure.kind) {
    case BootstrapFailure::Kind::PrerequisitesMissing:
      return {"node_prerequisites_missing", backend_phase, std::nullopt};
    case BootstrapFailure::Kind::ResourceConflict:
      return {"node_resource_conflict", backend_phase, std::nullopt, failure.detail};
    case BootstrapFailure::Kind::InvalidRecord:
      return {"node_initialization_failed", backend_phase, std::nullopt};
    case BootstrapFailure::Kind::Incus:
      break;
  }
  return {"node_initialization_failed", failure.phase.value_or(backend_phase), error.status(), failure.detail};
}

bool database_missing(const service::RepositoryError& error) {
  return error.kind() == service::RepositoryError::Kind::Corrupt && error.label() == store::missing_database_label;
}

// A store failure while `init` holds the store.
StartupReport init_store_report(const service::RepositoryError& error) {
  if (error.kind() == service::RepositoryError::Kind::StateAlreadyOwned) {
    return {"state_already_owned", node_configuration_phase, std::nullopt};
  }
  if (database_missing(error)) return {"state_database_missing", node_configuration_phase, std::nullopt};
  return {"private_state_invalid", node_configuration_phase, std::nullopt};
}

// The report's last fields: what the failure is about.
StartupReport with_about(StartupReport report, const std::optional<platform::files::PathFault>& about) {
  if (!about) return report;
  if (!about->path.empty()) report.path = about->path.string();
  if (!about->error.empty()) report.error = about->error;
  return report;
}

// A store failure's kind, and what it is about: what the store said it
// failed on, else its own message.
StartupReport with_store_error(StartupReport report, const service::RepositoryError& error,
                               const std::optional<platform::files::PathFault>& about) {
  report.store_error = error.reason();
  if (about) return with_about(std::move(report), about);
  report.error = error.message();
  return report;
}

std::string_view assembly_code(const service::ExecutionError& error) {
  using Kind = service::ExecutionError::Kind;
  using StoreKind = service::RepositoryError::Kind;
  switch (error.kind()) {
    case Kind::Store:
      if (!error.store_error()) return "node_initialization_failed";
      switch (error.store_error()->kind()) {
        case StoreKind::InvalidRequest: return "private_state_invalid";
        case StoreKind::StateAlreadyOwned: return "state_already_owned";
        case StoreKind::SchemaUnsupported: return "schema_unsupported_or_altered";
        case StoreKind::Corrupt:
          if (database_missing(*error.store_error())) return "state_database_missing";
          return "node_initialization_failed";
        default: return "node_initialization_failed";
      }
    case Kind::BindingConflict:
      return "runtime_configuration_invalid";
    default:
      return "node_initialization_failed";
  }
}

// The `init` run: its own checks, then the node's preparation, which holds
// the state directory's store for its whole run.
platform::Task<std::expected<void, StartupError>> initialize(const Args& args, const std::filesystem::path& state_dir,
                                                             const node::InitLimits& limits,
                                                             platform::StopReceiver stop) {
  // The project, pool and network of an initialised node are named from its
  // recorded identity, and the CPU set is a serving choice.
  if (args.incus_project || args.storage_pool || args.network || args.incus_cpu_pool) {
    co_return std::unexpected(code("init_uses_recorded_owned_resources"));
  }
  write_all(2,
            "Preparing owned Calderix node resources; retry init with the same state directory if "
            "interrupted.\n");
  node::InitRequest request{
      args.incus_socket ? *args.incus_socket : std::filesystem::path(node::default_incus_socket),
      args.image,
      args.storage_path,
  };
  auto preparing = node::initialize(state_dir, std::move(request), limits, std::move(stop));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return prepared;
  write_all(1,
            "Calderix node initialized. Start calderixd with this same --state-dir and your private "
            "--runtime-dir.\n");
  co_return prepared;
}

// An environment text that is not valid UTF-8 counts as unset.
std::optional<std::string> unicode(std::optional<std::string> text) {
  if (text && !platform::text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The private runtime directory: --runtime-dir, else $XDG_RUNTIME_DIR/calderix.
std::expected<std::filesystem::path, StartupError> runtime_dir_of(const Args& args, const Environment& environment) {
  std::filesystem::path dir;
  if (args.runtime_dir) {
    dir = *args.runtime_dir;
  } else if (auto base = environment.get("XDG_RUNTIME_DIR")) {
    dir = std::filesystem::path(*base) / "calderix";
  } else {
    return std::unexpected(code("private_runtime_directory_required"));
  }
  if (!dir.is_absolute()) return std::unexpected(about(code("absolute_directories_required"), dir, "not absolute"));
  return dir;
}

std::optional<incus::IncusConfig> with_cpu_pool(incus::IncusConfig config, const std::optional<std::string>& spec) {
  if (!spec) return config;
  auto pooled = incus::IncusConfig::with_host_cpu_pool_spec(std::move(config), *spec);
  if (!pooled) return std::nullopt;
  return std::move(*pooled);
}

// node.json as this start read it: not yet read, or read and absent (a node
// never initialised) or present.
using RecordedSettings = std::optional<std::optional<node::Settings>>;

// Reads node.json unless this start has read it already: the Incus
// configuration and the node's identity come from one reading.
platform::Task<std::expected<void, StartupError>> read_once(const std::filesystem::path& state_dir,
                                                            RecordedSettings& recorded) {
  if (recorded) co_return std::expected<void, StartupError>{};
  auto reading = node::read_settings(state_dir);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(StartupError{StartupError::Node{std::move(read.error())}});
  recorded.emplace(std::move(*read));
  co_return std::expected<void, StartupError>{};
}

// The Incus configuration of new Workspaces: the four explicit options, all
// or none, else what `init` recorded.
platform::Task<std::expected<incus::IncusConfig, StartupError>> incus_config_of(const Args& args,
                                                                                const std::filesystem::path& state_dir,
                                                                                RecordedSettings& recorded) {
  const int explicit_options = static_cast<int>(args.incus_project.has_value()) +
                               static_cast<int>(args.storage_pool.has_value()) +
                               static_cast<int>(args.network.has_value()) + static_cast<int>(args.image.has_value());
  if (explicit_options != 0 && explicit_options != 4) {
    co_return std::unexpected(code("incomplete_explicit_backend_configuration"));
  }
  if (explicit_options == 4) {
    auto config = incus::IncusConfig::make(
        args.incus_socket ? *args.incus_socket : std::filesystem::path(node::default_incus_socket),
        *args.incus_project, *args.storage_pool, *args.network);
    config.image_alias = *args.image;
    co_return config;
  }
  auto reading = read_once(state_dir, recorded);
  CALDERIX_CO_CHECK(co_await std::move(reading));
  if (!*recorded) co_return std::unexpected(code("run_calderixd_init_first"));
  auto config = node::runtime_config(state_dir, **recorded);
  if (!config) co_return std::unexpected(StartupError{StartupError::Node{std::move(config.error())}});
  if (args.incus_socket && !node::same_path(*args.incus_socket, config->socket_path)) {
    co_return std::unexpected(about(code("socket_conflicts_with_initialized_node"), *args.incus_socket,
                                    "init recorded " + config->socket_path.string()));
  }
  co_return std::move(*config);
}

// What a serving start settles before its store opens, from files and the
// environment only, and what the node offers.
struct Prepared {
  std::filesystem::path runtime_dir;
  incus::IncusConfig workspaces;
  std::shared_ptr<service::RuntimeFactory> runtime_factory;
  // Absent on a node never initialised.
  std::optional<DockerOffer> offer;
  std::shared_ptr<docker::DockerBackends> backends;
  // A file that shows the node had a database.
  std::optional<std::filesystem::path> evidence;
};

void log_stopped_early() {
  const std::optional<int> signal = last_stop_signal();
  platform::log::info("calderixd", "stop signal during start-up; stopped before serving",
                      {platform::log::field("signal", signal == SIGINT ? "SIGINT" : "SIGTERM")});
}

// The store's report of a missing or empty database, with what shows that
// the node had one.
std::optional<platform::files::PathFault> with_evidence(std::optional<platform::files::PathFault> about,
                                                        const service::RepositoryError& error,
                                                        const std::optional<std::filesystem::path>& evidence) {
  if (about && evidence && database_missing(error)) {
    about->error += "; " + evidence->filename().string() + " shows that the node had one";
  }
  return about;
}

// Whether a start failed for what it read from its database: a store error,
// among them an unusable value that the assembly read. A refusal for
// anything else (the operator settings, the listeners, Incus in `init`)
// read nothing that a fold of the log could make worse than a stop would.
// A serving daemon that ended has closed its store in its own stop already.
bool about_the_database(const StartupError& error) {
  return std::visit(
      Overloaded{
          [](const StartupError::Code&) { return false; },
          [](const StartupError::Node& e) { return std::holds_alternative<service::RepositoryError>(e.error); },
          [](const StartupError::Assembly&) { return true; },
          [](const StartupError::Daemon&) { return false; },
          [](const StartupError::StateParent&) { return false; },
      },
      error.value);
}

// The start-up error of a store that would not open, or of the assembly on
// it: what the open failed on (`about`), else the database file.
StartupError assembly_failure(const std::filesystem::path& state_dir, service::ExecutionError error,
                              std::optional<platform::files::PathFault> about,
                              const std::optional<std::filesystem::path>& evidence) {
  if (const auto& store_error = error.store_error()) {
    if (auto missing = settings_missing(state_dir, *store_error, about)) {
      return StartupError{StartupError::Node{std::move(*missing)}};
    }
    about = with_evidence(std::move(about), *store_error, evidence);
    // The commands after the open work on the database file.
    if (!about && store_error->kind() != service::RepositoryError::Kind::InvalidRequest) {
      about = platform::files::PathFault{state_dir / "state.sqlite3", store_error->message()};
    }
  }
  return StartupError{StartupError::Assembly{std::move(error), std::move(about)}};
}

// Opens the store of the state directory for serving. A node that shows it
// had a database must find it, and a node without node.json must not find
// one that shows it had that file.
platform::Task<std::expected<std::shared_ptr<store::SqliteStore>, StartupError>> open_node_store(
    const std::filesystem::path& state_dir, const std::optional<std::filesystem::path>& evidence, bool initialised,
    const platform::StopReceiver& stop) {
  auto failed_on = std::make_shared<std::optional<platform::files::PathFault>>();
  store::OpenOptions options;
  options.require_existing = evidence.has_value();
  options.require_uninitialized = !initialised;
  options.failed_on = [failed_on](const platform::files::PathFault& fault) { *failed_on = fault; };
  // The store thread's own receiver: reading one marks what it has seen.
  options.stop_requested = [stop]() { return stop.value(); };
  auto opening = Application::open_store(state_dir, std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(assembly_failure(state_dir, std::move(opened.error()), *failed_on, evidence));
  co_return std::move(*opened);
}

// A node without node.json that is served without the explicit options is
// told to run `init`, unless its database shows that it had the file: then
// that file is what is missing. The database is looked into without
// opening the store, so that nothing in the state directory changes, and
// only where there is one. What kept the look from reading the database is
// named, as a start that opens the store would name it.
platform::Task<StartupError> uninitialised_refusal(const std::filesystem::path& state_dir) {
  auto failed_on = std::make_shared<std::optional<platform::files::PathFault>>();
  auto looking = [dir = state_dir, failed_on] {
    return store::peek_node_records(dir, [failed_on](const platform::files::PathFault& fault) { *failed_on = fault; });
  };
  auto running = platform::run_blocking(std::move(looking));
  auto looked = co_await std::move(running);
  if (!looked) co_return about(code("private_state_invalid"), state_dir, "the blocking job did not finish");
  if (!*looked) {
    co_return assembly_failure(state_dir, service::ExecutionError::store(std::move(looked->error())), *failed_on,
                               std::nullopt);
  }
  const std::optional<std::string>& held = **looked;
  if (!held || held->empty()) co_return code("run_calderixd_init_first");
  auto missing =
      settings_missing(state_dir, service::RepositoryError::invalid_request(store::initialized_database_label),
                       platform::files::PathFault{state_dir / "state.sqlite3", "holds " + *held});
  co_return StartupError{StartupError::Node{std::move(*missing)}};
}

// Start-up of the serving daemon up to its store: the runtime directory,
// the Incus configuration and factory, and the backends on offer.
platform::Task<std::expected<Prepared, StartupError>> prepare(const Args& args, const std::filesystem::path& state_dir,
                                                              const Environment& environment,
                                                              const DockerBackendsFactory& docker_backends) {
  CALDERIX_CO_TRY(runtime_dir, runtime_dir_of(args, environment));

  RecordedSettings recorded;
  auto configuring = incus_config_of(args, state_dir, recorded);
  auto configured = co_await std::move(configuring);
  if (!configured) {
    const auto* refused = std::get_if<StartupError::Code>(&configured.error().value);
    if (refused && refused->code == "run_calderixd_init_first") {
      auto refusing = uninitialised_refusal(state_dir);
      co_return std::unexpected(co_await std::move(refusing));
    }
    co_return std::unexpected(std::move(configured.error()));
  }
  auto pooled = with_cpu_pool(std::move(*configured), args.incus_cpu_pool);
  if (!pooled) co_return std::unexpected(code("incus_cpu_pool_invalid"));
  const incus::IncusConfig workspaces = *pooled;

  auto factory = IncusFactory::make(std::move(*pooled), state_dir);
  if (!factory) co_return std::unexpected(StartupError{StartupError::Assembly{std::move(factory.error())}});
  std::shared_ptr<service::RuntimeFactory> runtime_factory = std::make_shared<IncusFactory>(std::move(*factory));

  // A node never initialised has no identity and serves Workspaces only,
  // also with the explicit options.
  auto identifying = read_once(state_dir, recorded);
  CALDERIX_CO_CHECK(co_await std::move(identifying));
  std::optional<DockerOffer> offer;
  if (const std::optional<node::Settings>& settings = *recorded) {
    CALDERIX_CO_TRY(made, docker_offer(state_dir, settings->bootstrap.id, environment));
    offer = std::move(made);
  }
  std::shared_ptr<docker::DockerBackends> backends;
  if (offer && offer->binding && docker_backends) backends = docker_backends();
  // A node with any file it writes only once it has its database must find
  // that database: without it, it would start over and orphan what it owns.
  auto looking = [dir = state_dir] { return earlier_use(dir); };
  auto looked = co_await platform::run_blocking(std::move(looking));
  if (!looked) {
    co_return std::unexpected(about(code("private_state_invalid"), state_dir, "the blocking job did not finish"));
  }
  co_return Prepared{std::move(runtime_dir), workspaces, std::move(runtime_factory), std::move(offer),
                     std::move(backends), *looked};
}

// The serving start once its store is open: the application, the operator
// access settings, the listeners, and then serving until the stop. A stop
// signal meanwhile ends the start at the next step.
StartTask serve_open(const std::filesystem::path& state_dir, Prepared prepared,
                     std::shared_ptr<store::SqliteStore> store, const Environment& environment,
                     platform::StopReceiver stop) {
  std::optional<service::DeploymentBinding> binding = prepared.offer ? prepared.offer->binding : std::nullopt;
  auto assembling = Application::assemble(state_dir, store, std::move(prepared.runtime_factory), std::move(binding),
                                          std::move(prepared.backends));
  auto assembled = co_await std::move(assembling);
  // A stop ends the store's wait for another program's lock, and the
  // command that waited with it as busy. Any other refusal is for what the
  // start read, and closes the store as one.
  if (!assembled && stop.value() && assembled.error().store_error() &&
      assembled.error().store_error()->kind() == service::RepositoryError::Kind::Busy) {
    log_stopped_early();
    co_return std::expected<void, StartupError>{};
  }
  if (!assembled) {
    co_return std::unexpected(
        assembly_failure(state_dir, std::move(assembled.error()), std::nullopt, prepared.evidence));
  }
  std::shared_ptr<Application> application = std::move(*assembled);
  // The start has read the epoch and the work to recover: it is accepted,
  // no later refusal is for what the database holds, and each closes the
  // store folding the log back. Only now is a write-ahead log whose copy
  // the open kept started afresh, and may SQLite copy the log into the
  // database file by itself, so that a start refused for what it read
  // leaves the database and the log as it found them for whoever repairs
  // the node.
  auto accepting = store->accept();
  if (auto accepted = co_await std::move(accepting); !accepted) {
    co_return std::unexpected(assembly_failure(state_dir, service::ExecutionError::store(std::move(accepted.error())),
                                               std::nullopt, prepared.evidence));
  }
  store.reset();
  if (stop.value()) {
    log_stopped_early();
    co_return std::expected<void, StartupError>{};
  }
  CALDERIX_CO_TRY(access, parse_operator_access(unicode(environment.get("CALDERIX_OPERATOR_UIDS")),
                                                unicode(environment.get("CALDERIX_OPERATOR_GID"))));

  auto binding_listeners = Daemon::bind_with_operators(std::move(prepared.runtime_dir), application,
                                                       std::move(access.operator_uids), access.operator_gid);
  auto bound = co_await std::move(binding_listeners);
  if (!bound) co_return std::unexpected(StartupError{StartupError::Daemon{std::move(bound.error())}});
  if (stop.value()) {
    // Dropping the bound daemon removes its socket and operator files.
    { const Daemon dropped = std::move(*bound); }
    log_stopped_early();
    co_return std::expected<void, StartupError>{};
  }
  application.reset();
  // Said once the node is sure to serve, before it announces itself.
  log_backends(prepared.workspaces, prepared.offer);
  bound->announce();
  auto serving = Daemon::run(std::move(*bound), std::move(stop));
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(StartupError{StartupError::Daemon{std::move(served.error())}});
  co_return std::expected<void, StartupError>{};
}

StartTask serve_node(const Args& args, const std::filesystem::path& state_dir, const Environment& environment,
                     const DockerBackendsFactory& docker_backends, platform::StopReceiver stop) {
  auto preparing = prepare(args, state_dir, environment, docker_backends);
  CALDERIX_CO_TRY(prepared, co_await std::move(preparing));
  // Nothing is made before the store opens: a signal so far leaves nothing.
  if (stop.value()) {
    log_stopped_early();
    co_return std::expected<void, StartupError>{};
  }
  auto opening = open_node_store(state_dir, prepared.evidence, prepared.offer.has_value(), stop);
  auto opened = co_await std::move(opening);
  // A stop ends the open's waits for other processes, which leave nothing.
  if (!opened && stop.value()) {
    log_stopped_early();
    co_return std::expected<void, StartupError>{};
  }
  CALDERIX_CO_TRY(store, std::move(opened));
  auto rest = [&state_dir, &environment, prepared = std::move(prepared), store, stop = std::move(stop)]() mutable {
    return serve_open(state_dir, std::move(prepared), std::move(store), environment, std::move(stop));
  };
  auto holding = holding_store(std::move(store), std::move(rest), StartupError{StartupError::Daemon{DaemonError::stopped()}});
  co_return co_await std::move(holding);
}

// The error event with however many of its fields are present: the
// logger takes a braced list, so each count has its own call.
template <std::size_t... I>
void log_stopped(const std::vector<platform::log::Field>& fields, std::index_sequence<I...>) {
  platform::log::error("calderixd", "daemon stopped; see dependency and daemon setup guide", {fields[I]...});
}

template <std::size_t N = 1>
void log_stopped(const std::vector<platform::log::Field>& fields) {
  constexpr std::size_t most = 7;
  if constexpr (N < most) {
    if (fields.size() > N) return log_stopped<N + 1>(fields);
  }
  log_stopped(fields, std::make_index_sequence<N>{});
}

platform::Task<int> main_task(const std::vector<std::string>& argv, const Environment& environment,
                          const DockerBackendsFactory& docker_backends) {
  // The logger needs no installing: its filter is fixed and it writes to
  // standard output from the first event on.
  auto parsed = parse_args(argv);
  if (!parsed) {
    write_all(parsed.error().stream == CommandLineExit::Stream::Stdout ? 1 : 2, parsed.error().text);
    co_return parsed.error().status;
  }
  Args args = std::move(*parsed);
  Environment copy = environment;
  std::expected<void, StartupError> outcome;
  try {
    auto running =
        run(std::move(args), std::move(copy), node::InitLimits{}, docker_backends, SignalListener::Since::ProcessStart);
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    // The last guard: whatever a start did not foresee still ends in its one
    // error event, with the exception's own words.
    outcome = std::unexpected(about(code("daemon_execution_failed"), {}, e.what()));
  } catch (...) {
    outcome = std::unexpected(about(code("daemon_execution_failed"), {}, "an exception of unknown type"));
  }
  if (outcome) co_return 0;

  const StartupReport values = report(outcome.error());
  using platform::log::field;
  // Only node failures carry a phase, only Incus answers a status, and only
  // what names a file, directory or store failure the rest.
  std::vector<platform::log::Field> fields{field("code", values.code)};
  if (values.node_phase) fields.push_back(field("node_phase", *values.node_phase));
  if (values.backend_status) fields.push_back(field("backend_status", *values.backend_status));
  if (values.bootstrap_phase) fields.push_back(field("bootstrap_phase", *values.bootstrap_phase));
  if (values.store_error) fields.push_back(field("store_error", *values.store_error));
  if (values.path) fields.push_back(field("path", *values.path));
  if (values.error) fields.push_back(field("error", *values.error));
  log_stopped(fields);
  co_return 1;
}

}  // namespace

Environment Environment::from_process() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first of repeated names wins, as getenv has it.
    environment.values_.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

StartupReport report(const StartupError& error) {
  return std::visit(
      Overloaded{
          [](const StartupError::Code& e) {
            return with_about(StartupReport{e.code, std::nullopt, std::nullopt}, e.about);
          },
          [](const StartupError::Node& e) {
            return std::visit(Overloaded{[](const NodeError& n) { return with_about(node_report(n), n.about()); },
                                         [&e](const service::RepositoryError& r) {
                                           return with_store_error(init_store_report(r), r, e.about);
                                         }},
                              e.error);
          },
          [](const StartupError::Assembly& e) {
            StartupReport values{assembly_code(e.error), std::nullopt, std::nullopt};
            if (e.error.store_error()) return with_store_error(std::move(values), *e.error.store_error(), e.about);
            return with_about(std::move(values), e.about);
          },
          [](const StartupError::Daemon& e) {
            // The work that ended the serving daemon says what it failed on.
            if (const auto* background = std::get_if<DaemonError::Background>(&e.error.value())) {
              StartupReport values{"daemon_execution_failed", std::nullopt, std::nullopt};
              if (const auto& store_error = background->error.store_error()) {
                values.store_error = store_error->reason();
              }
              values.error = service::failure_text(background->error.cause());
              return values;
            }
            const platform::files::PathFault* about = e.error.about();
            return with_about(
                StartupReport{e.error.fixed_code().value_or("daemon_execution_failed"), std::nullopt, std::nullopt},
                about ? std::optional(*about) : std::nullopt);
          },
          [](const StartupError::StateParent& e) {
            return with_about(StartupReport{"state_parent_unavailable", std::nullopt, std::nullopt},
                              platform::files::fault_at(e.path, e.error));
          },
      },
      error.value);
}

std::expected<DockerOffer, StartupError> docker_offer(const std::filesystem::path& state_dir,
                                                      const platform::Uuid& node_id, const Environment& environment) {
  const std::string socket = environment.get("CALDERIX_DOCKER_SOCKET").value_or("/var/run/docker.sock");
  const std::string executable = environment.get("CALDERIX_DOCKER_EXECUTABLE").value_or("/usr/local/bin/docker");
  const std::string plugins =
      environment.get("CALDERIX_BUILDX_PLUGIN_DIR").value_or("/usr/libexec/docker/cli-plugins");

  // Without a Docker installation the node serves Workspaces only; the
  // backends event says why.
  const auto exists = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  };
  const auto regular = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  DockerOffer offer{socket, executable, plugins};
  const auto declined = [&offer](std::string_view reason, std::string path) {
    offer.reason = reason;
    offer.path = std::move(path);
    return std::move(offer);
  };
  const std::string plugin = (std::filesystem::path(plugins) / "docker-buildx").native();
  if (!exists(socket)) return declined(docker_socket_missing, socket);
  if (!regular(executable)) return declined(docker_cli_not_a_regular_file, executable);
  if (!regular(plugin)) return declined(buildx_plugin_missing, plugin);

  const docker::BuilderConfig builder{
      .socket = socket,
      .state_dir = (state_dir / "deployment-builder").native(),
      .node_id = node_id,
      .docker_executable = executable,
      .buildx_plugin_dir = plugins,
  };
  const docker::RuntimeConfig runtime{.socket = socket, .node_id = node_id};
  // A path the documents cannot carry (not UTF-8) stops the start, naming
  // where it comes from and what it is.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"CALDERIX_DOCKER_SOCKET", socket},
                                    {"state_dir", builder.state_dir},
                                    {"CALDERIX_DOCKER_EXECUTABLE", executable},
                                    {"CALDERIX_BUILDX_PLUGIN_DIR", plugins}}) {
    if (!platform::text::is_valid_utf8(value)) {
      return std::unexpected(about(code("docker_configuration_invalid"), value, std::string(name) + ": not UTF-8"));
    }
  }
  auto builder_text = platform::json::try_to_json(builder);
  auto runtime_text = builder_text ? platform::json::try_to_json(runtime) : std::nullopt;
  if (!builder_text || !runtime_text) return std::unexpected(code("docker_configuration_invalid"));
  auto builder_json = platform::json::parse(*builder_text);
  auto runtime_json = platform::json::parse(*runtime_text);
  if (!builder_json || !runtime_json) return std::unexpected(code("docker_configuration_invalid"));

  auto valid = builder.validate();
  if (valid) valid = runtime.validate();
  if (!valid) {
    platform::log::warn("calderixd",
                    "Docker deployment backend configuration is invalid; Workspace service remains available");
    // The refusal names the variable and value at fault, which the
    // documents' own message does not.
    offer.error = docker::startup_refusal(builder, runtime);
    return declined(configuration_invalid, {});
  }
  offer.binding = service::DeploymentBinding{std::move(*builder_json), std::move(*runtime_json)};
  return offer;
}

std::expected<std::optional<service::DeploymentBinding>, StartupError> docker_binding(
    const std::filesystem::path& state_dir, const platform::Uuid& node_id, const Environment& environment) {
  CALDERIX_TRY(offer, docker_offer(state_dir, node_id, environment));
  return std::move(offer.binding);
}

std::optional<std::filesystem::path> earlier_use(const std::filesystem::path& state_dir) {
  // `init` opens the store before it writes node.json; the credentials, the
  // device keys and the image builder's files are made only by a serving
  // daemon, whose store is open.
  for (const char* name : {"node.json", "credentials", "device-keys.json", "deployment-builder"}) {
    std::filesystem::path path = state_dir / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return path;
  }
  return std::nullopt;
}

bool settings_absent(const std::filesystem::path& state_dir) {
  struct stat info {};
  return ::lstat((state_dir / node::file_name).c_str(), &info) != 0 && errno == ENOENT;
}

std::optional<NodeError> settings_missing(const std::filesystem::path& state_dir, const service::RepositoryError& error,
                                          const std::optional<platform::files::PathFault>& about) {
  if (error.kind() != service::RepositoryError::Kind::InvalidRequest ||
      error.label() != store::initialized_database_label) {
    return std::nullopt;
  }
  std::string what = "missing";
  if (about && !about->error.empty()) {
    what += "; " + about->path.filename().string() + " " + about->error + ", which only an initialised node accepts";
  }
  return NodeError::configuration(platform::files::PathFault{state_dir / node::file_name, std::move(what)});
}

void log_backends(const incus::IncusConfig& workspaces, const std::optional<DockerOffer>& offer) {
  using platform::log::field;
  struct stat info {};
  const bool socket_exists = ::stat(workspaces.socket_path.c_str(), &info) == 0;
  platform::log::info("calderixd", "workspaces backend",
                      {field("incus_socket", workspaces.socket_path.string()),
                       field("incus_project", workspaces.project), field("socket_exists", socket_exists)});
  constexpr std::string_view not_offered = "deployments and services not offered";
  if (!offer) {
    platform::log::info("calderixd", not_offered, {field("reason", node_not_initialized)});
  } else if (offer->binding) {
    platform::log::info("calderixd", "deployments and services offered",
                        {field("docker_socket", offer->socket), field("docker_executable", offer->executable),
                         field("buildx_plugin_dir", offer->buildx_plugin_dir)});
  } else if (!offer->error.empty()) {
    platform::log::info("calderixd", not_offered, {field("reason", offer->reason), field("error", offer->error)});
  } else {
    platform::log::info("calderixd", not_offered, {field("reason", offer->reason), field("path", offer->path)});
  }
}

platform::Task<std::expected<void, StartupError>> run(Args args, Environment environment) {
  auto running = run(std::move(args), std::move(environment), node::InitLimits{});
  co_return co_await std::move(running);
}

platform::Task<std::expected<void, StartupError>> run(Args args, Environment environment, node::InitLimits init_limits) {
  auto running = run(std::move(args), std::move(environment), init_limits, DockerBackendsFactory{});
  co_return co_await std::move(running);
}

platform::Task<std::expected<void, StartupError>> run(Args args, Environment environment, node::InitLimits init_limits,
                                                      DockerBackendsFactory docker_backends,
                                                      SignalListener::Since since) {
  // Heard from before the first step: a stop signal at any time during the
  // start ends it in order, and while serving it raises the shutdown flag.
  auto installing = SignalListener::install(since);
  auto listener = co_await std::move(installing);
  if (!listener) {
    co_return std::unexpected(about(code("signal_handler_unavailable"), {}, listener.error().message()));
  }
  platform::StopSender raise;
  platform::StopReceiver stop = raise.subscribe();
  auto spawning = SignalTask::spawn(std::move(*listener), std::move(raise));
  const SignalTask signals = co_await std::move(spawning);

  CALDERIX_CO_TRY(state_dir, co_await resolve_state_dir(args.state_dir, environment));
  if (args.init) {
    auto initializing = initialize(args, state_dir, init_limits, std::move(stop));
    auto initialized = co_await std::move(initializing);
    co_return initialized;
  }
  auto serving = serve_node(args, state_dir, environment, docker_backends, std::move(stop));
  co_return co_await std::move(serving);
}

StartTask holding_store(std::shared_ptr<store::SqliteStore> store, std::function<StartTask()> rest,
                        StartupError not_closed) {
  std::optional<std::expected<void, StartupError>> outcome;
  std::exception_ptr thrown;
  try {
    auto running = rest();
    outcome = co_await std::move(running);
  } catch (...) {
    thrown = std::current_exception();
  }
  // The rest and what it made are gone; only this handle keeps the store,
  // unless a task the rest aborted has not ended yet.
  rest = nullptr;
  // Chosen here, from how the rest ended, so that no way a start is refused
  // for what it read can fold what SQLite took from the log into the
  // database file.
  const bool keep_log = !outcome || (!*outcome && about_the_database(outcome->error()));
  const store::CloseMode mode = keep_log ? store::CloseMode::KeepLog : store::CloseMode::Checkpoint;
  auto closing = close_store(std::move(store), mode);
  const bool closed = co_await std::move(closing);
  if (thrown) std::rethrow_exception(thrown);
  if (!*outcome) co_return std::move(*outcome);
  if (!closed) co_return std::unexpected(std::move(not_closed));
  co_return std::expected<void, StartupError>{};
}

StartupError interrupted_init() {
  const std::optional<int> signal = last_stop_signal();
  return about(code("node_initialization_failed"), {}, signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM");
}

int entry(const std::vector<std::string>& argv, const Environment& environment) {
  return entry(argv, environment, DockerBackendsFactory{});
}

int entry(const std::vector<std::string>& argv, const Environment& environment,
          const DockerBackendsFactory& docker_backends) {
  // Before any thread starts, so that every thread inherits it. The stop
  // signals are caught already where `main` did so at its first
  // instruction; a process entry of its own (a test's) catches them here.
  platform::ignore_sigpipe();
  (void)catch_stop_signals();
  auto runtime = platform::EventLoops::create();
  if (!runtime) {
    // No logger event: nothing has been started yet.
    write_all(2, "Failed building the Runtime: " + runtime.error() + "\n");
    return 101;
  }
  const int status = (*runtime)->block_on(main_task(argv, environment, docker_backends));
  runtime->reset();
  return status;
}

}  // namespace calderix::daemon

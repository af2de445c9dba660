#include "calderixd/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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
#include "docker/config.hpp"
#include "store/database.hpp"
#include "platform/try.hpp"

extern char** environ;  // NOLINT: the process environment

namespace calderix::daemon {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

StartupError code(std::string_view text) { return StartupError{StartupError::Code{text}}; }

using platform::files::write_all;

constexpr std::string_view node_configuration_phase = "node configuration";
constexpr std::string_view backend_phase = "backend reconciliation";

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
                                                         const node::InitLimits& limits) {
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
  auto preparing = node::initialize(state_dir, std::move(request), limits);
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
  if (!dir.is_absolute()) return std::unexpected(code("absolute_directories_required"));
  return dir;
}

std::optional<incus::IncusConfig> with_cpu_pool(incus::IncusConfig config, const std::optional<std::string>& spec) {
  if (!spec) return config;
  auto pooled = incus::IncusConfig::with_host_cpu_pool_spec(std::move(config), *spec);
  if (!pooled) return std::nullopt;
  return std::move(*pooled);
}

// The Incus configuration of new Workspaces: the four explicit options, all
// or none, else what `init` recorded.
platform::Task<std::expected<incus::IncusConfig, StartupError>> incus_config_of(const Args& args,
                                                                            const std::filesystem::path& state_dir) {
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
  auto reading = node::runtime_config(state_dir);
  auto recorded = co_await std::move(reading);
  if (!recorded) co_return std::unexpected(StartupError{StartupError::Node{recorded.error()}});
  if (!*recorded) co_return std::unexpected(code("run_calderixd_init_first"));
  if (args.incus_socket && !node::same_path(*args.incus_socket, (*recorded)->socket_path)) {
    co_return std::unexpected(code("socket_conflicts_with_initialized_node"));
  }
  co_return std::move(**recorded);
}

// Everything the listeners and the serving phase start from.
struct Assembled {
  std::filesystem::path runtime_dir;
  std::shared_ptr<Application> application;
  SignalListener stop_signal;
  OperatorAccess access;
};

// Start-up of the serving daemon up to its listeners: the runtime
// directory, the backends, the application, the stop signal and the
// operator access settings.
platform::Task<std::expected<Assembled, StartupError>> assemble(const Args& args, const std::filesystem::path& state_dir,
                                                            const Environment& environment,
                                                            const DockerBackendsFactory& docker_backends) {
  CALDERIX_CO_TRY(runtime_dir, runtime_dir_of(args, environment));

  auto configuring = incus_config_of(args, state_dir);
  CALDERIX_CO_TRY(configured, co_await std::move(configuring));
  auto pooled = with_cpu_pool(std::move(configured), args.incus_cpu_pool);
  if (!pooled) co_return std::unexpected(code("incus_cpu_pool_invalid"));

  auto factory = IncusFactory::make(std::move(*pooled), state_dir);
  if (!factory) co_return std::unexpected(StartupError{StartupError::Assembly{std::move(factory.error())}});
  std::shared_ptr<service::RuntimeFactory> runtime_factory = std::make_shared<IncusFactory>(std::move(*factory));

  // A node never initialised has no identity and serves Workspaces only,
  // also with the explicit options.
  auto identifying = node::node_id(state_dir);
  auto node_id = co_await std::move(identifying);
  if (!node_id) co_return std::unexpected(StartupError{StartupError::Node{node_id.error()}});
  std::optional<service::DeploymentBinding> binding;
  if (*node_id) {
    CALDERIX_CO_ASSIGN(binding, docker_binding(state_dir, **node_id, environment));
  }

  std::shared_ptr<docker::DockerBackends> backends;
  if (binding && docker_backends) backends = docker_backends();
  // "node.json" shows that this node has had its database since `init`:
  // without it, the node would start over and orphan what it owns.
  const bool initialised = node_id->has_value();
  auto opening = Application::open_with_deployment(state_dir, std::move(runtime_factory), std::move(binding),
                                                   std::move(backends), initialised);
  auto application = co_await std::move(opening);
  if (!application) co_return std::unexpected(StartupError{StartupError::Assembly{std::move(application.error())}});

  // Registered before the listeners exist, so that a SIGTERM sent as soon
  // as the daemon announces itself is never lost.
  auto installing = SignalListener::install();
  auto listener = co_await std::move(installing);
  if (!listener) co_return std::unexpected(code("signal_handler_unavailable"));

  CALDERIX_CO_TRY(access, parse_operator_access(unicode(environment.get("CALDERIX_OPERATOR_UIDS")),
                                                unicode(environment.get("CALDERIX_OPERATOR_GID"))));
  co_return Assembled{std::move(runtime_dir), std::move(*application), std::move(*listener), std::move(access)};
}

platform::Task<std::expected<void, StartupError>> serve_node(const Args& args, const std::filesystem::path& state_dir,
                                                         const Environment& environment,
                                                         const DockerBackendsFactory& docker_backends) {
  auto assembling = assemble(args, state_dir, environment, docker_backends);
  CALDERIX_CO_TRY(parts, co_await std::move(assembling));
  auto binding = Daemon::bind_with_operators(std::move(parts.runtime_dir), std::move(parts.application),
                                             std::move(parts.access.operator_uids), parts.access.operator_gid);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(StartupError{StartupError::Daemon{std::move(bound.error())}});
  bound->announce();
  auto serving = serve(std::move(*bound), std::move(parts.stop_signal));
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(StartupError{StartupError::Daemon{std::move(served.error())}});
  co_return std::expected<void, StartupError>{};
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
  auto running = run(std::move(args), std::move(copy), node::InitLimits{}, docker_backends);
  auto outcome = co_await std::move(running);
  if (outcome) co_return 0;

  const StartupReport values = report(outcome.error());
  constexpr std::string_view target = "calderixd";
  constexpr std::string_view message = "daemon stopped; see dependency and daemon setup guide";
  using platform::log::field;
  // Only node failures carry a phase, and only Incus answers a status.
  if (!values.node_phase) {
    platform::log::error(target, message, {field("code", values.code)});
    co_return 1;
  }
  const auto code = field("code", values.code);
  const auto phase = field("node_phase", *values.node_phase);
  if (values.backend_status && values.bootstrap_phase) {
    platform::log::error(target, message,
                     {code, phase, field("backend_status", *values.backend_status),
                      field("bootstrap_phase", *values.bootstrap_phase)});
  } else if (values.backend_status) {
    platform::log::error(target, message, {code, phase, field("backend_status", *values.backend_status)});
  } else if (values.bootstrap_phase) {
    platform::log::error(target, message, {code, phase, field("bootstrap_phase", *values.bootstrap_phase)});
  } else {
    platform::log::error(target, message, {code, phase});
  }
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
          [](const StartupError::Code& e) { return StartupReport{e.code, std::nullopt, std::nullopt}; },
          [](const StartupError::Node& e) {
            return std::visit(Overloaded{[](const NodeError& n) { return node_report(n); },
                                         [](const service::RepositoryError& r) { return init_store_report(r); }},
                              e.error);
          },
          [](const StartupError::Assembly& e) {
            return StartupReport{assembly_code(e.error), std::nullopt, std::nullopt};
          },
          [](const StartupError::Daemon& e) {
            return StartupReport{e.error.fixed_code().value_or("daemon_execution_failed"), std::nullopt, std::nullopt};
          },
          [](const StartupError::StateParent&) {
            return StartupReport{"state_parent_unavailable", std::nullopt, std::nullopt};
          },
      },
      error.value);
}

std::expected<std::optional<service::DeploymentBinding>, StartupError> docker_binding(
    const std::filesystem::path& state_dir, const platform::Uuid& node_id, const Environment& environment) {
  const std::string socket = environment.get("CALDERIX_DOCKER_SOCKET").value_or("/var/run/docker.sock");
  const std::string executable = environment.get("CALDERIX_DOCKER_EXECUTABLE").value_or("/usr/local/bin/docker");
  const std::string plugins =
      environment.get("CALDERIX_BUILDX_PLUGIN_DIR").value_or("/usr/libexec/docker/cli-plugins");

  // Without a Docker installation the node serves Workspaces only, and
  // says nothing about it: most nodes are used that way.
  const auto exists = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  };
  const auto regular = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  if (!exists(socket)) return std::nullopt;
  if (!regular(executable)) return std::nullopt;
  if (!regular(std::filesystem::path(plugins) / "docker-buildx")) return std::nullopt;

  const docker::BuilderConfig builder{
      .socket = socket,
      .state_dir = (state_dir / "deployment-builder").native(),
      .node_id = node_id,
      .docker_executable = executable,
      .buildx_plugin_dir = plugins,
  };
  const docker::RuntimeConfig runtime{.socket = socket, .node_id = node_id};
  auto builder_text = platform::json::try_to_json(builder);
  auto runtime_text = builder_text ? platform::json::try_to_json(runtime) : std::nullopt;
  if (!builder_text || !runtime_text) return std::unexpected(code("docker_configuration_invalid"));
  auto builder_json = platform::json::parse(*builder_text);
  auto runtime_json = platform::json::parse(*runtime_text);
  if (!builder_json || !runtime_json) return std::unexpected(code("docker_configuration_invalid"));

  if (!builder.validate() || !runtime.validate()) {
    platform::log::warn("calderixd",
                    "Docker deployment backend configuration is invalid; Workspace service remains available");
    return std::nullopt;
  }
  return service::DeploymentBinding{std::move(*builder_json), std::move(*runtime_json)};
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
                                                  DockerBackendsFactory docker_backends) {
  CALDERIX_CO_TRY(state_dir, co_await resolve_state_dir(args.state_dir, environment));
  if (args.init) {
    auto initializing = initialize(args, state_dir, init_limits);
    auto initialized = co_await std::move(initializing);
    co_return initialized;
  }
  auto serving = serve_node(args, state_dir, environment, docker_backends);
  co_return co_await std::move(serving);
}

int entry(const std::vector<std::string>& argv, const Environment& environment) {
  return entry(argv, environment, DockerBackendsFactory{});
}

int entry(const std::vector<std::string>& argv, const Environment& environment,
          const DockerBackendsFactory& docker_backends) {
  // Before any thread starts, so that every thread inherits it.
  platform::ignore_sigpipe();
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

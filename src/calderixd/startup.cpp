#include "calderixd/startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "calderixd/initialize.hpp"
#include "calderixd/state_dir.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"

extern char** environ;  // NOLINT: the process environment

namespace calderix::daemon {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

StartupError code(std::string_view text) { return StartupError{StartupError::Code{text}}; }

// Writes the whole text to the descriptor, unbuffered, so that it never
// mixes with the logger's lines on standard output.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

// A store failure while `init` holds the store.
StartupReport init_store_report(const service::RepositoryError& error) {
  if (error.kind() == service::RepositoryError::Kind::StateAlreadyOwned) {
    return {"state_already_owned", node_configuration_phase, std::nullopt};
  }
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
core::Task<std::expected<void, StartupError>> initialize(const Args& args, const std::filesystem::path& state_dir,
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

std::expected<void, StartupError> serve(const Args& args, const Environment& environment) {
  auto runtime_dir = runtime_dir_of(args, environment);
  if (!runtime_dir) return std::unexpected(runtime_dir.error());

  // The explicit Incus backend is all four options or none of them.
  const int explicit_options = static_cast<int>(args.incus_project.has_value()) +
                               static_cast<int>(args.storage_pool.has_value()) +
                               static_cast<int>(args.network.has_value()) + static_cast<int>(args.image.has_value());
  if (explicit_options != 0 && explicit_options != 4) {
    return std::unexpected(code("incomplete_explicit_backend_configuration"));
  }
  if (explicit_options == 0) return std::unexpected(code("run_calderixd_init_first"));
  // No Incus runtime factory in this build: every configuration is refused.
  return std::unexpected(
      StartupError{StartupError::Assembly{service::ExecutionError(service::ExecutionError::Kind::BindingConflict)}});
}

core::Task<int> main_task(const std::vector<std::string>& argv, const Environment& environment) {
  // The logger needs no installing: its filter is fixed and it writes to
  // standard output from the first event on.
  auto parsed = parse_args(argv);
  if (!parsed) {
    write_all(parsed.error().stream == CommandLineExit::Stream::Stdout ? 1 : 2, parsed.error().text);
    co_return parsed.error().status;
  }
  Args args = std::move(*parsed);
  Environment copy = environment;
  auto outcome = co_await run(std::move(args), std::move(copy));
  if (outcome) co_return 0;

  const StartupReport values = report(outcome.error());
  constexpr std::string_view target = "calderixd";
  constexpr std::string_view message = "daemon stopped; see dependency and daemon setup guide";
  using core::log::field;
  // Only node failures carry a phase, and only Incus answers a status.
  if (!values.node_phase) {
    core::log::error(target, message, {field("code", values.code)});
    co_return 1;
  }
  const auto code = field("code", values.code);
  const auto phase = field("node_phase", *values.node_phase);
  if (values.backend_status && values.bootstrap_phase) {
    core::log::error(target, message,
                     {code, phase, field("backend_status", *values.backend_status),
                      field("bootstrap_phase", *values.bootstrap_phase)});
  } else if (values.backend_status) {
    core::log::error(target, message, {code, phase, field("backend_status", *values.backend_status)});
  } else if (values.bootstrap_phase) {
    core::log::error(target, message, {code, phase, field("bootstrap_phase", *values.bootstrap_phase)});
  } else {
    core::log::error(target, message, {code, phase});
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

core::Task<std::expected<void, StartupError>> run(Args args, Environment environment) {
  auto running = run(std::move(args), std::move(environment), node::InitLimits{});
  co_return co_await std::move(running);
}

core::Task<std::expected<void, StartupError>> run(Args args, Environment environment, node::InitLimits init_limits) {
  auto state_dir = co_await resolve_state_dir(args.state_dir, environment);
  if (!state_dir) co_return std::unexpected(std::move(state_dir.error()));
  if (args.init) {
    auto initializing = initialize(args, *state_dir, init_limits);
    auto initialized = co_await std::move(initializing);
    co_return initialized;
  }
  co_return serve(args, environment);
}

int entry(const std::vector<std::string>& argv, const Environment& environment) {
  auto runtime = core::Runtime::create();
  if (!runtime) {
    // No logger event: nothing has been started yet.
    write_all(2, "Failed building the Runtime: " + runtime.error() + "\n");
    return 101;
  }
  const int status = (*runtime)->block_on(main_task(argv, environment));
  runtime->reset();
  return status;
}

}  // namespace calderix::daemon

#include "calderixd/initialize.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <memory>
#include <variant>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/files.hpp"
#include "store/worker.hpp"
#include "platform/try.hpp"

namespace calderix::daemon::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

StartupError node_failure(NodeError error) { return StartupError{StartupError::Node{error}}; }
std::unexpected<StartupError> configuration(fs::path path, std::string what) {
  return std::unexpected(
      node_failure(NodeError::configuration(platform::files::PathFault{std::move(path), std::move(what)})));
}

constexpr std::string_view unfinished_job = "the blocking job did not finish";

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + at, end - at);
    // A leading "." of a relative path is kept, as it names the start.
    if (!piece.empty() && (piece != "." || (out.empty() && at == 0))) out.emplace_back(piece);
    at = end + 1;
  }
  return out;
}

// The recorded settings when this run asks for the same node; a new record,
// saved before any Incus request, when there is none. Blocking.
std::expected<Settings, NodeError> load_or_create(const fs::path& dir, const InitRequest& request) {
  CALDERIX_TRY(loaded, load(dir));
  if (!loaded) {
    auto record = incus::NodeBootstrap::make(platform::Uuid::random_v4(), request.socket, request.image);
    if (record && request.storage_path) {
      record = incus::NodeBootstrap::with_storage_path(std::move(*record), *request.storage_path);
    }
    if (!record) return std::unexpected(node_error(record.error()));
    Settings settings{1, std::move(*record), std::nullopt};
    // Never written unless every later read takes it back.
    if (auto unusable = unusable_value(settings)) {
      return std::unexpected(NodeError::bootstrap({BootstrapFailure::Kind::InvalidRecord},
                                                  platform::files::PathFault{{}, std::move(*unusable)}));
    }
    CALDERIX_CHECK(save(dir, settings, true));
    return settings;
  }
  Settings settings = std::move(*loaded);
  const incus::NodeBootstrap& recorded = settings.bootstrap;
  const bool same_storage = request.storage_path.has_value() == recorded.storage_path.has_value() &&
                            (!request.storage_path || same_path(*request.storage_path, *recorded.storage_path));
  // Without --image the recorded choice stands, whatever it is.
  const bool same_image = !request.image || recorded.image == request.image;
  const auto differs = [&dir](std::string what) {
    return std::unexpected(NodeError::configuration(platform::files::PathFault{dir / file_name, std::move(what)}));
  };
  const auto shown = [](const std::optional<std::string>& text) { return text ? *text : std::string("none"); };
  const auto shown_path = [](const std::optional<fs::path>& path) {
    return path ? path->string() : std::string("none");
  };
  if (!same_path(request.socket, recorded.socket)) {
    return differs("recorded socket " + recorded.socket.string() + ", this run " + request.socket.string());
  }
  if (!same_storage) {
    return differs("recorded storage path " + shown_path(recorded.storage_path) + ", this run " +
                   shown_path(request.storage_path));
  }
  if (!same_image) return differs("recorded image " + shown(recorded.image) + ", this run " + shown(request.image));
  if (auto failed = platform::files::sync_directory(dir)) {
    return std::unexpected(NodeError::configuration(platform::files::fault_at(dir, failed)));
  }
  return settings;
}

// Ends when the limit has passed (false) or the stop flag has risen (true),
// whichever comes first.
platform::Task<bool> deadline_or_stop(std::chrono::nanoseconds limit, platform::StopReceiver stop) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (!stop.value()) {
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    auto waiting = stop.changed_within(deadline - now);
    co_await std::move(waiting);
  }
  co_return true;
}

// The bootstrap's outcome, or, when the limit passed or the stop flag rose
// first, whether it was the flag. Either abandons the request in flight;
// Incus keeps whatever it already made.
using Bootstrapped = std::variant<std::expected<std::string, incus::BootstrapError>, bool>;

platform::Task<Bootstrapped> prepare_within(incus::NodeBootstrap record, incus::IncusClient client,
                                            std::chrono::nanoseconds limit, platform::StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  auto preparing = incus::bootstrap::prepare_with(std::move(record), std::move(client));
  auto cut = deadline_or_stop(limit, std::move(stop));
  auto first = co_await (std::move(preparing) || std::move(cut));
  co_return first;
}

// Steps between opening and shutting down the store.
platform::Task<std::expected<void, StartupError>> prepare_node(std::shared_ptr<store::SqliteStore> store,
                                                               fs::path state_dir, InitRequest request,
                                                               InitLimits limits, platform::StopReceiver stop) {
  // `init` reads nothing more of the database that could refuse it: it is
  // accepted once its store is open, and a write-ahead log whose copy the
  // open kept is started afresh, so that a run killed from here on leaves
  // nothing of it for the next start to tell and keep again.
  auto accepting = store->accept();
  auto accepted = co_await std::move(accepting);
  store.reset();
  if (!accepted) {
    const std::string what = accepted.error().message();
    co_return std::unexpected(StartupError{StartupError::Node{
        std::move(accepted.error()), platform::files::PathFault{state_dir / "state.sqlite3", what}}});
  }
  const fs::path file = state_dir / file_name;
  auto loading = [dir = state_dir, request] { return load_or_create(dir, request); };
  auto loaded = co_await platform::run_blocking(std::move(loading));
  if (!loaded) co_return configuration(file, std::string(unfinished_job));
  if (!*loaded) co_return std::unexpected(node_failure(loaded->error()));
  Settings settings = std::move(**loaded);
  if (stop.value()) co_return std::unexpected(interrupted_init());

  auto client = incus::bootstrap::client(settings.bootstrap, limits.client);
  if (!client) co_return std::unexpected(node_failure(node_error(client.error())));
  auto preparing = prepare_within(settings.bootstrap, std::move(*client), limits.bootstrap, std::move(stop));
  auto prepared = co_await std::move(preparing);
  if (const bool* stopped = std::get_if<bool>(&prepared)) {
    if (*stopped) co_return std::unexpected(interrupted_init());
    co_return std::unexpected(node_failure(node_error(incus::BootstrapError::incus(
        incus::IncusError::transport(platform::box_message("node initialization deadline exceeded"))))));
  }
  auto& fingerprint = std::get<0>(prepared);
  if (!fingerprint) co_return std::unexpected(node_failure(node_error(fingerprint.error())));

  // Once resolved, the node's image never changes under its Workspaces.
  if (settings.resolved_image && *settings.resolved_image != *fingerprint) {
    co_return configuration(file,
                            "recorded resolved image " + *settings.resolved_image + ", Incus resolved " + *fingerprint);
  }
  settings.resolved_image = std::move(*fingerprint);

  auto saving = [dir = std::move(state_dir), settings] { return save(dir, settings, false); };
  auto saved = co_await platform::run_blocking(std::move(saving));
  if (!saved) co_return configuration(file, std::string(unfinished_job));
  if (!*saved) co_return std::unexpected(node_failure(saved->error()));
  co_return std::expected<void, StartupError>();
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

platform::Task<std::expected<void, StartupError>> initialize(fs::path state_dir, InitRequest request, InitLimits limits,
                                                             platform::StopReceiver stop) {
  if (stop.value()) co_return std::unexpected(interrupted_init());
  // A node with "node.json" has had its database since its first `init`
  // (which opens the store before it writes the file), and so has one with
  // any other file a node writes only once its store is open: a missing or
  // empty database is refused rather than made anew under the recorded
  // identity. The other way round, a database that shows the node had
  // "node.json" is refused without it, rather than given a new identity.
  auto looking = [dir = state_dir] { return std::pair(earlier_use(dir), settings_absent(dir)); };
  auto looked = co_await platform::run_blocking(std::move(looking));
  if (!looked) co_return configuration(state_dir / file_name, std::string(unfinished_job));
  const auto [evidence, absent] = *looked;
  auto failed_on = std::make_shared<std::optional<platform::files::PathFault>>();
  store::OpenOptions options;
  options.require_existing = evidence.has_value();
  options.require_uninitialized = absent;
  options.failed_on = [failed_on](const platform::files::PathFault& fault) { *failed_on = fault; };
  // The store thread's own receiver: reading one marks what it has seen.
  options.stop_requested = [stop]() { return stop.value(); };
  auto opening = store::SqliteStore::open(state_dir, std::move(options));
  auto opened = co_await std::move(opening);
  // A stop ends the open's waits for other processes, which leave nothing.
  if (!opened && stop.value()) co_return std::unexpected(interrupted_init());
  if (!opened) {
    std::optional<platform::files::PathFault> about = *failed_on;
    if (auto missing = settings_missing(state_dir, opened.error(), about)) {
      co_return std::unexpected(node_failure(std::move(*missing)));
    }
    if (about && evidence && opened.error().kind() == service::RepositoryError::Kind::Corrupt &&
        opened.error().label() == store::missing_database_label) {
      about->error += "; " + evidence->filename().string() + " shows that the node had one";
    }
    co_return std::unexpected(StartupError{StartupError::Node{std::move(opened.error()), std::move(about)}});
  }
  // The store is shut down whatever happens next, so that the lock is free
  // for the next attempt; a failed shut-down is the run's failure.
  auto rest = [&state_dir, store = *opened, request = std::move(request), limits, stop = std::move(stop)]() mutable {
    return prepare_node(std::move(store), state_dir, std::move(request), limits, std::move(stop));
  };
  StartupError not_closed{
      StartupError::Node{service::RepositoryError(service::RepositoryError::Kind::StoreUnavailable),
                         platform::files::PathFault{state_dir / "state.sqlite3", "the store did not shut down"}}};
  auto holding = holding_store(std::move(*opened), std::move(rest), std::move(not_closed));
  co_return co_await std::move(holding);
}

}  // namespace calderix::daemon::node

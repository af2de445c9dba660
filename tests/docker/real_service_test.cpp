// Managed Services against the host's real Docker daemon (through the same
// version relay as the Deployment cases), driven by the
// managed-Service worker on a real store. The daemon pulls "postgres:18-alpine"
// and "redis:8-alpine" itself, from a registry on loopback that is its only
// mirror: the test publishes a small busybox image under each name, in which
// scripts stand in for the servers and for the clients the health checks run.
// The scripts are strict where the node's settings matter: the Redis server
// refuses to start without the uploaded configuration file and its client
// answers PONG only to that file's password; the PostgreSQL client connects
// only with the user, database and password the server was started with; both
// servers keep their files in the data volume and count their starts there.
// Where no daemon or registry can run here every case reports itself skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "docker/backends.hpp"
#include "docker/engine.hpp"
#include "docker/objects.hpp"
#include "docker/service_spec.hpp"
#include "service/reconcile/deployment.hpp"
#include "service/reconcile/managed_service.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/engine_version_proxy.hpp"
#include "support/real_dockerd.hpp"
#include "support/temp_dir.hpp"

namespace calderix::docker {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using core::ManagedServiceDesiredState;
using core::ManagedServiceKind;
using core::ManagedServiceState;
using runtime::ManagedServiceObservation;
using runtime::ManagedServiceRequest;
using runtime::ManagedServiceResult;
using runtime::ManagedServiceRuntime;
using service::Command;
using service::ManagedServiceRecord;
using service::OperationState;
using service::Reply;
using testing::EngineVersionProxy;
using testing::ImageFile;
using testing::LoopbackRegistry;
using testing::RealDockerd;
using testing::run_task;

// --- the images --------------------------------------------------------------

// The database server: starts only with its credentials, keeps its files
// under PGDATA and tells its client whom it serves.
constexpr const char* postgres_server = R"sh(#!/bin/sh
if [ -z "$POSTGRES_USER" ] || [ -z "$POSTGRES_PASSWORD" ] || [ -z "$POSTGRES_DB" ] || [ -z "$PGDATA" ]; then
  echo "postgres: credentials or PGDATA missing" >&2
  exit 1
fi
mkdir -p "$PGDATA" || exit 1
echo 18 > "$PGDATA/PG_VERSION"
echo start >> "$PGDATA/starts"
printf '%s\n' "$POSTGRES_USER $POSTGRES_DB $POSTGRES_PASSWORD" > /run/postgres.serves
trap 'rm -f /run/postgres.serves; exit 0' INT TERM
sleep 3600 & wait
)sh";

// The client the health check runs: connects only to a running server, with
// the user, database and password it serves, and answers "SELECT 1".
constexpr const char* postgres_client = R"sh(#!/bin/sh
user= db= query=
while [ $# -gt 0 ]; do
  case "$1" in
    -U) user=$2; shift 2 ;;
    -d) db=$2; shift 2 ;;
    -c) query=$2; shift 2 ;;
    *) echo "psql: unexpected argument $1" >&2; exit 2 ;;
  esac
done
[ -r /run/postgres.serves ] || { echo "psql: no server running" >&2; exit 2; }
[ "$user $db $PGPASSWORD" = "$(cat /run/postgres.serves)" ] || { echo "psql: authentication failed" >&2; exit 2; }
[ "$query" = "SELECT 1" ] || { echo "psql: unexpected query" >&2; exit 1; }
printf ' ?column? \n----------\n        1\n(1 row)\n'
)sh";

// The key-value server: reads its password and append-only settings from the
// file it is given, keeps its files in the working directory (the data
// volume) and tells its client the password.
constexpr const char* redis_server = R"sh(#!/bin/sh
conf=$1
[ -r "$conf" ] || { echo "redis-server: cannot read configuration '$conf'" >&2; exit 1; }
pass=$(sed -n 's/^requirepass //p' "$conf")
dir=$(sed -n 's/^appenddirname //p' "$conf")
if [ -z "$pass" ] || [ -z "$dir" ] || ! grep -qx 'appendonly yes' "$conf"; then
  echo "redis-server: incomplete configuration" >&2
  exit 1
fi
mkdir -p "$dir" || exit 1
echo start >> "$dir/starts"
printf '%s\n' "$pass" > /run/redis.pass
trap 'rm -f /run/redis.pass; exit 0' INT TERM
sleep 3600 & wait
)sh";

// The client the health check runs: PING answers PONG from a running server
// when REDISCLI_AUTH holds its password.
constexpr const char* redis_client = R"sh(#!/bin/sh
[ "$*" = PING ] || { echo "redis-cli: unexpected command $*" >&2; exit 2; }
[ -r /run/redis.pass ] || { echo "Could not connect to Redis" >&2; exit 1; }
if [ "$REDISCLI_AUTH" = "$(cat /run/redis.pass)" ]; then echo PONG; else echo "NOAUTH Authentication required."; fi
)sh";

// What each kind's image is published as, holds and declares, like the
// images it stands for: the data directory as a volume, the command, and for
// PostgreSQL its data path. (An import cannot set a stop signal; the servers
// end on SIGINT and SIGTERM alike.)
struct Image {
  std::string reference;  // as the node names it
  std::string repository;
  std::string tag;
  std::vector<ImageFile> files;
  std::vector<std::string> changes;
  std::string data_target;  // the mount target
  std::string starts_file;  // the servers' count of starts, relative to the volume
};

Image image_of(ManagedServiceKind kind) {
  if (kind == ManagedServiceKind::Postgres) {
    return {"postgres:18-alpine",
            "postgres",
            "18-alpine",
            {{"/usr/local/bin/postgres", postgres_server}, {"/usr/local/bin/psql", postgres_client}},
            {"ENV PGDATA=/var/lib/postgresql/18/docker", "VOLUME /var/lib/postgresql", R"(CMD ["postgres"])"},
            "/var/lib/postgresql",
            "18/docker/starts"};
  }
  return {"redis:8-alpine",
          "redis",
          "8-alpine",
          {{"/usr/local/bin/redis-server", redis_server}, {"/usr/local/bin/redis-cli", redis_client}},
          {"VOLUME /data", "WORKDIR /data", R"(CMD ["redis-server"])"},
          "/data",
          "appendonlydir/starts"};
}

// --- a recording runtime -------------------------------------------------------

// The operations the worker called, each with the error it got; the worker
// itself records only a failure code.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> calls;

  void note(std::string_view operation, const runtime::ManagedServiceRuntimeError* error) {
    std::lock_guard lock(mutex);
    calls.push_back(std::string(operation) + (error ? " failed: " + error->describe() : ""));
  }
  std::string take() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& call : calls) out += (out.empty() ? "" : ", ") + call;
    calls.clear();
    return out;
  }
};

class RecordingRuntime final : public ManagedServiceRuntime {
 public:
  RecordingRuntime(std::shared_ptr<ManagedServiceRuntime> inner, std::shared_ptr<Journal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}

  platform::Task<ManagedServiceResult<void>> provision(const ManagedServiceRequest& request) override {
    auto call = inner_->provision(request);
    auto result = co_await std::move(call);
    co_return note("provision", std::move(result));
  }
  platform::Task<ManagedServiceResult<ManagedServiceObservation>> inspect(const ManagedServiceRequest& request) override {
    auto call = inner_->inspect(request);
    auto result = co_await std::move(call);
    co_return note("inspect", std::move(result));
  }
  platform::Task<ManagedServiceResult<void>> start(const ManagedServiceRequest& request) override {
    auto call = inner_->start(request);
    auto result = co_await std::move(call);
    co_return note("start", std::move(result));
  }
  platform::Task<ManagedServiceResult<void>> stop(const ManagedServiceRequest& request) override {
    auto call = inner_->stop(request);
    auto result = co_await std::move(call);
    co_return note("stop", std::move(result));
  }
  platform::Task<ManagedServiceResult<void>> remove(const ManagedServiceRequest& request) override {
    auto call = inner_->remove(request);
    auto result = co_await std::move(call);
    co_return note("remove", std::move(result));
  }
  platform::Task<ManagedServiceResult<void>> health_check(const ManagedServiceRequest& request) override {
    auto call = inner_->health_check(request);
    auto result = co_await std::move(call);
    co_return note("health_check", std::move(result));
  }

 private:
  template <class T>
  ManagedServiceResult<T> note(std::string_view operation, ManagedServiceResult<T> result) {
    journal_->note(operation, result ? nullptr : &result.error());
    return result;
  }

  std::shared_ptr<ManagedServiceRuntime> inner_;
  std::shared_ptr<Journal> journal_;
};

// The node's own backends, with every managed-Service runtime recorded.
class RecordingBackends final : public DockerBackends {
 public:
  explicit RecordingBackends(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  platform::Task<Connected<runtime::DeploymentRuntime>> deployment_runtime(const RuntimeConfig& config) override {
    auto connecting = engine_.deployment_runtime(config);
    co_return co_await std::move(connecting);
  }
  platform::Task<Connected<runtime::ApplicationBuilder>> builder(const BuilderConfig& config) override {
    auto connecting = engine_.builder(config);
    co_return co_await std::move(connecting);
  }
  platform::Task<Connected<ManagedServiceRuntime>> managed_service_runtime(const RuntimeConfig& config) override {
    auto connecting = engine_.managed_service_runtime(config);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::make_shared<RecordingRuntime>(std::move(*connected), journal_);
  }

 private:
  EngineBackends engine_;
  std::shared_ptr<Journal> journal_;
};

// --- reading answers -----------------------------------------------------------

const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> path) {
  return member(value, path);
}

std::string json_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* found = at(value, path);
  return found ? json::to_json(*found) : std::string("<absent>");
}

std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* found = at(value, path);
  const auto* text = found ? found->if_string() : nullptr;
  return text ? *text : std::string("<absent>");
}

std::vector<std::string> keys_of(const json::Value* value) {
  std::vector<std::string> out;
  if (const auto* object = value ? value->if_object() : nullptr) {
    for (const auto& m : *object) out.push_back(m.key);
  }
  return out;
}

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::size_t line_count(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

service::ReplayKey key(std::string scope) {
  return service::ReplayKey{std::move(scope), std::string(64, 'a'), platform::Uuid::random_v4()};
}

// --- the fixture -----------------------------------------------------------------

class RealServiceEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = LoopbackRegistry::start();
    if (!registry) GTEST_SKIP() << "no loopback registry here: " << registry.error();
    registry_ = std::move(*registry);
    auto started = RealDockerd::start({.registry_mirror = registry_.get()});
    if (!started) GTEST_SKIP() << "no real Docker daemon here: " << started.error();
    daemon_ = std::move(*started);
    auto relay = EngineVersionProxy::start(daemon_->scratch("engine.sock"), daemon_->socket_path());
    if (!relay) GTEST_SKIP() << "the daemon serves no version this client can use: " << relay.error();
    proxy_ = std::move(*relay);

    auto opened = run_task(store::SqliteStore::open(store_dir_.path() / "state"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = *opened;
    auto clock = service::Clock::create();
    ASSERT_TRUE(clock.has_value());
    clock_.emplace(*clock);
    backends_ = std::make_shared<RecordingBackends>(journal_);
    services_.emplace(store_, backends_, *clock_);
    deployments_.emplace(store_, backends_, *clock_);
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "dockerd log:\n" << daemon_->log_tail() << "\n";
    if (HasFailure() && registry_) std::cerr << "registry log (end):\n" << tail(registry_->log()) << "\n";
    services_.reset();
    deployments_.reset();
    if (store_) run_task(store_->shutdown());
    proxy_.reset();
    daemon_.reset();
    registry_.reset();
  }

  static std::string tail(const std::string& text) {
    return text.size() <= 4096 ? text : text.substr(text.size() - 4096);
  }

  // Publishes the kind's image under its Docker Hub name on the mirror and
  // leaves no copy in the daemon, so that the node's own pull fetches it.
  // Answers the image ID, or empty (with the failure recorded) when any step
  // failed.
  std::string publish(const Image& image) {
    auto imported = daemon_->import_busybox(image.changes, image.files);
    EXPECT_TRUE(imported.has_value()) << imported.error();
    if (!imported) return {};
    const std::string mirrored = registry_->address() + "/library/" + image.repository + ":" + image.tag;
    for (const std::vector<std::string>& step : {std::vector<std::string>{"tag", *imported, mirrored},
                                                 std::vector<std::string>{"push", mirrored},
                                                 std::vector<std::string>{"rmi", mirrored}}) {
      const auto run = daemon_->docker(step);
      if (!run.ok()) {
        ADD_FAILURE() << step.front() << ": " << run.describe();
        return {};
      }
    }
    if (daemon_->docker({"image", "inspect", *imported}).ok() ||
        daemon_->docker({"image", "inspect", image.reference}).ok()) {
      ADD_FAILURE() << "the image is still in the daemon";
      return {};
    }
    return *imported;
  }

  json::Value docker_inspect(const std::string& kind, const std::string& name) const {
    const auto run = daemon_->docker({kind, "inspect", name});
    EXPECT_TRUE(run.ok()) << kind << " " << name << ": " << run.describe();
    auto parsed = json::parse(run.out);
    if (!parsed || !parsed->if_array() || parsed->if_array()->size() != 1) {
      ADD_FAILURE() << "unreadable inspection of " << name << ": " << run.out;
      return {};
    }
    return std::move(parsed->if_array()->front());
  }

  bool exists(const std::string& kind, const std::string& name) const {
    return daemon_->docker({kind, "inspect", name}).ok();
  }

  // A container as the daemon shows it to the node's client, through the
  // relay.
  json::Value client_inspection(const std::string& name) const {
    auto client = EngineClient::make(proxy_->socket_path().string(), std::chrono::seconds(30));
    if (!client) {
      ADD_FAILURE() << "no Engine client: " << client.error().message();
      return {};
    }
    auto inspected = run_task(client->inspect_container(name));
    if (!inspected || !*inspected) {
      ADD_FAILURE() << "no inspection of " << name << ": " << (inspected ? "absent" : inspected.error().message());
      return {};
    }
    return std::move(**inspected);
  }

  json::Value runtime_document() const {
    return json::Object{{"socket", json::Value(proxy_->socket_path().string())},
                        {"node_id", json::Value(node_.to_string())},
                        {"request_timeout_seconds", json::Value(std::uint64_t{120})}};
  }

  service::Expected<Reply> exec(Command command) { return run_task(store_->execute(std::move(command))); }

  // A new Service of the kind, in a new Project, desired Running, with
  // credentials made the way the API makes them.
  ManagedServiceRecord create_service(ManagedServiceKind kind) {
    const auto project = core::ProjectId::generate();
    const auto now = clock_->now_ms();
    auto made = exec(service::CreateProject{key("POST /v1/projects"), project, "shop", std::nullopt, now});
    EXPECT_TRUE(made.has_value()) << made.error().message();
    ManagedServiceRecord r;
    r.id = core::ServiceId::generate();
    r.project_id = project;
    r.config.name = "orders";
    r.config.kind = kind;
    r.config.major_version = core::required_major_version(kind);
    r.config.resources = {500, kind == ManagedServiceKind::Postgres ? 128u : 64u};
    r.config.data_volume = core::VolumeId::generate();
    if (kind == ManagedServiceKind::Postgres) {
      r.credentials.database = "cx_" + r.id.to_simple();
      r.credentials.username = r.credentials.database;
    } else {
      r.credentials.username = "default";
    }
    r.credentials.password = platform::Uuid::random_v4().to_simple();
    r.runtime = runtime_document();
    r.created_ms = now;
    r.updated_ms = now;
    auto created = exec(Command::CreateManagedService{key("POST /v1/projects/x/services"), r,
                                                      service::OperationId::generate()});
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return service_record(r.id);
  }

  ManagedServiceRecord service_record(core::ServiceId id) {
    auto reply = exec(Command::GetManagedService{id});
    if (!reply || !reply->get<Reply::ManagedService>()) throw std::runtime_error("no such service");
    return reply->get<Reply::ManagedService>()->service;
  }

  service::ManagedServiceOperationRecord operation_of(const ManagedServiceRecord& r) {
    auto reply = exec(Command::GetManagedServiceOperation{*r.operation_id});
    if (!reply || !reply->get<Reply::ManagedServiceOperation>()) throw std::runtime_error("no such operation");
    return reply->get<Reply::ManagedServiceOperation>()->operation;
  }

  void set_desired(const ManagedServiceRecord& r, ManagedServiceDesiredState desired) {
    auto set = exec(Command::SetManagedServiceDesired{key("PUT /v1/services/x/desired-state"), r.id,
                                                      service_record(r.id).generation,
                                                      service::OperationId::generate(), clock_->now_ms(), desired});
    ASSERT_TRUE(set.has_value()) << set.error().message();
  }

  // One pass of the managed-Service worker: it claims the Service's work,
  // runs the attempt to its end and records the outcome. Answers the
  // Service as the store then has it.
  ManagedServiceRecord reconcile(const ManagedServiceRecord& r) {
    auto handled = run_task(services_->run_once());
    EXPECT_TRUE(handled.has_value()) << handled.error().describe();
    EXPECT_TRUE(handled.value_or(false)) << "nothing was due";
    return service_record(r.id);
  }

  // The request the worker makes of the record.
  static ManagedServiceRequest request_of(const ManagedServiceRecord& r) {
    return ManagedServiceRequest{r.id,
                                 r.project_id,
                                 r.config,
                                 r.credentials.database,
                                 r.credentials.username,
                                 *runtime::ServiceSecret::create(r.credentials.password)};
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  platform::Uuid node_ = platform::Uuid::random_v4();
  std::unique_ptr<LoopbackRegistry> registry_;
  std::unique_ptr<RealDockerd> daemon_;
  std::unique_ptr<EngineVersionProxy> proxy_;
  testing::TempDir store_dir_;
  std::shared_ptr<store::SqliteStore> store_;
  std::optional<service::Clock> clock_;
  std::shared_ptr<RecordingBackends> backends_;
  std::optional<service::ManagedServiceWorker> services_;
  std::optional<service::DeploymentWorker> deployments_;
};

// What the daemon reports of the container against the create request the
// runtime sends for it: every field the request sets, apart from what this
// daemon is known to report otherwise.
void expect_reported_as_sent(const json::Value& sent, const json::Value& box, const std::string& image_cmd) {
  EXPECT_EQ(text_at(box, {"Config", "Image"}), text_at(sent, {"Image"}));

  // The request's variables win over the image's; the image may add others.
  const auto* env = at(box, {"Config", "Env"});
  ASSERT_TRUE(env && env->if_array()) << json_at(box, {"Config"});
  for (const auto& entry : *at(sent, {"Env"})->if_array()) {
    const std::string wanted = *entry.if_string();
    int same_name = 0;
    for (const auto& found : *env->if_array()) {
      if (env_name(*found.if_string()) != env_name(wanted)) continue;
      ++same_name;
      EXPECT_EQ(*found.if_string(), wanted);
    }
    EXPECT_EQ(same_name, 1) << wanted;
  }

  // Redis gets the runtime's command, PostgreSQL keeps the image's.
  EXPECT_EQ(json_at(box, {"Config", "Cmd"}), at(sent, {"Cmd"}) ? json_at(sent, {"Cmd"}) : image_cmd);

  for (const auto& label : *at(sent, {"Labels"})->if_object()) {
    EXPECT_EQ(json_at(box, {"Config", "Labels", label.key}), json::to_json(label.value)) << label.key;
  }

  for (const auto* field : {"Test", "Interval", "Timeout", "Retries", "StartPeriod"}) {
    EXPECT_EQ(json_at(box, {"Config", "Healthcheck", field}), json_at(sent, {"Healthcheck", field})) << field;
  }
  // Every host setting comes back as sent, capabilities and security
  // options in their order and spelling; of a mount the daemon leaves out
  // a false ReadOnly.
  for (const auto& setting : *at(sent, {"HostConfig"})->if_object()) {
    if (setting.key == "Mounts") continue;
    EXPECT_EQ(json_at(box, {"HostConfig", setting.key}), json::to_json(setting.value)) << setting.key;
  }
  const auto* sent_mounts = at(sent, {"HostConfig", "Mounts"})->if_array();
  const auto* mounts = at(box, {"HostConfig", "Mounts"});
  ASSERT_TRUE(mounts && mounts->if_array() && mounts->if_array()->size() == sent_mounts->size())
      << json_at(box, {"HostConfig", "Mounts"});
  for (std::size_t i = 0; i < sent_mounts->size(); ++i) {
    const auto& want = (*sent_mounts)[i];
    const auto& got = (*mounts->if_array())[i];
    EXPECT_EQ(json_at(want, {"ReadOnly"}), "false");
    EXPECT_EQ(keys_of(&got), (std::vector<std::string>{"Type", "Source", "Target"})) << json::to_json(got);
    for (const auto* field : {"Type", "Source", "Target"}) {
      EXPECT_EQ(json_at(got, {field}), json_at(want, {field})) << field;
    }
  }
}

// --- the cases ---------------------------------------------------------------------

class RealServiceLifecycle : public RealServiceEngine, public ::testing::WithParamInterface<ManagedServiceKind> {};

// A Service's whole life on the real daemon, through the worker: pulled,
// provisioned and started up to Ready, checked in the daemon's own answers,
// stopped, started again (Redis with its configuration put back first),
// deleted, and its data deleted.
TEST_P(RealServiceLifecycle, ServiceGoesThroughReadyStopDeleteAndDataDeletion) {
  const ManagedServiceKind kind = GetParam();
  const Image image = image_of(kind);
  const std::string image_id = publish(image);
  ASSERT_FALSE(image_id.empty());

  const auto record = create_service(kind);
  const auto request = request_of(record);
  const ManagedServiceSpec spec(node_);
  const auto container = service_container_name(record.id);
  const auto network = network_name(record.project_id);
  const auto volume = volume_name(record.project_id, record.config.data_volume);

  // Ready: the first attempt pulls, creates, starts and waits for health.
  auto ready = reconcile(record);
  EXPECT_EQ(journal_->take(), "inspect, provision, inspect, start, health_check, inspect");
  ASSERT_EQ(ready.observed_state, ManagedServiceState::Ready);
  EXPECT_EQ(operation_of(ready).state, OperationState::Succeeded);

  // The image came from the mirror, whole: the daemon asked it for the tag.
  EXPECT_EQ(text_at(docker_inspect("image", image.reference), {"Id"}), image_id);
  EXPECT_NE(registry_->log().find("/v2/library/" + image.repository + "/manifests/" + image.tag + " HTTP/1.1\" 200"),
            std::string::npos)
      << tail(registry_->log());

  // The container as the daemon reports it, against what the runtime sent.
  const auto box = docker_inspect("container", container);
  auto sent = spec.create_body(request);
  ASSERT_TRUE(sent.has_value());
  expect_reported_as_sent(*sent, box, kind == ManagedServiceKind::Postgres ? R"(["postgres"])" : "");
  // The start interval came with Engine API 1.44: spoken to in an older
  // version, the daemon drops it and probes at the interval from the start
  // on; in a newer one it keeps it, and says so to the node's client.
  EXPECT_EQ(json_at(*sent, {"Healthcheck", "StartInterval"}), "1000000000");
  const auto seen = client_inspection(container);
  EXPECT_EQ(json_at(seen, {"Config", "Healthcheck", "StartInterval"}),
            testing::api_version_older(proxy_->versions().spoken, "1.44") ? "<absent>" : "1000000000")
      << "spoken to in " << proxy_->versions().spoken;
  EXPECT_EQ(text_at(box, {"Name"}), "/" + container);
  EXPECT_EQ(text_at(box, {"Image"}), image_id);
  EXPECT_EQ(text_at(box, {"State", "Status"}), "running");
  EXPECT_EQ(text_at(box, {"State", "Health", "Status"}), "healthy");
  EXPECT_EQ(keys_of(at(box, {"NetworkSettings", "Networks"})), std::vector<std::string>{network});
  // The one mount covers the image's volume: no anonymous volume beside it.
  const auto* mounted = at(box, {"Mounts"});
  ASSERT_TRUE(mounted && mounted->if_array() && mounted->if_array()->size() == 1u) << json_at(box, {"Mounts"});
  EXPECT_EQ(text_at(mounted->if_array()->front(), {"Name"}), volume);
  EXPECT_EQ(text_at(mounted->if_array()->front(), {"Destination"}), image.data_target);
  EXPECT_EQ(json_at(mounted->if_array()->front(), {"RW"}), "true");

  // The node's ownership checks accept the daemon's own answers.
  EXPECT_TRUE(spec.verify_container(request, box).has_value());
  const auto vol = docker_inspect("volume", volume);
  static const json::Value none;
  const auto field = [&](const json::Value& v, std::string_view k) -> const json::Value& {
    const auto* found = member(v, k);
    return found ? *found : none;
  };
  EXPECT_TRUE(spec.verify_volume(request, field(vol, "Name"), field(vol, "Driver"), field(vol, "Options"),
                                 field(vol, "Labels"))
                  .has_value())
      << json::to_json(vol);
  EXPECT_TRUE(spec.verify_network(docker_inspect("network", network), record.project_id).has_value());

  if (kind == ManagedServiceKind::Redis) {
    // The uploaded configuration, as the container holds it.
    const auto conf = daemon_->docker({"exec", container, "cat", "/run/calderix.conf"});
    ASSERT_TRUE(conf.ok()) << conf.describe();
    EXPECT_EQ(conf.out,
              "requirepass " + record.credentials.password + "\nappendonly yes\nappenddirname appendonlydir\n");
    const auto mode = daemon_->docker({"exec", container, "stat", "-c", "%a %u %g", "/run/calderix.conf"});
    EXPECT_EQ(mode.out, "444 0 0\n") << mode.describe();
  }
  // The server keeps its files in the data volume.
  const fs::path data = text_at(vol, {"Mountpoint"});
  EXPECT_EQ(read_text(data / image.starts_file), "start\n");

  // Stopped, and the data stays.
  set_desired(ready, ManagedServiceDesiredState::Stopped);
  auto stopped = reconcile(record);
  EXPECT_EQ(journal_->take(), "stop, inspect");
  ASSERT_EQ(stopped.observed_state, ManagedServiceState::Stopped);
  // The daemon reports the health of a stopped container as unhealthy,
  // whatever its last probe said.
  const auto halted = docker_inspect("container", container);
  EXPECT_EQ(text_at(halted, {"State", "Status"}), "exited");
  EXPECT_EQ(text_at(halted, {"State", "Health", "Status"}), "unhealthy");

  if (kind == ManagedServiceKind::Redis) {
    // A configuration file of another password in the stopped container: the
    // start must put the node's back first, or the health check never passes.
    const fs::path stale = daemon_->scratch("calderix.conf");
    std::ofstream(stale) << "requirepass " << std::string(32, 'f') << "\nappendonly yes\nappenddirname appendonlydir\n";
    const auto copied = daemon_->docker({"cp", stale.string(), container + ":/run/calderix.conf"});
    ASSERT_TRUE(copied.ok()) << copied.describe();
  }

  // Running again: the same container is started, and finds its data.
  set_desired(stopped, ManagedServiceDesiredState::Running);
  auto again = reconcile(record);
  EXPECT_EQ(journal_->take(), "inspect, inspect, start, health_check, inspect");
  ASSERT_EQ(again.observed_state, ManagedServiceState::Ready);
  EXPECT_EQ(text_at(docker_inspect("container", container), {"Id"}), text_at(box, {"Id"}));
  EXPECT_EQ(line_count(read_text(data / image.starts_file)), 2u);
  if (kind == ManagedServiceKind::Redis) {
    const auto conf = daemon_->docker({"exec", container, "cat", "/run/calderix.conf"});
    EXPECT_NE(conf.out.find(record.credentials.password), std::string::npos) << conf.describe();
  }

  // Deleted: the running container goes; the data volume and the network
  // stay with the Project.
  set_desired(again, ManagedServiceDesiredState::Deleted);
  auto deleted = reconcile(record);
  EXPECT_EQ(journal_->take(), "remove");
  ASSERT_EQ(deleted.observed_state, ManagedServiceState::Deleted);
  EXPECT_FALSE(exists("container", container));
  EXPECT_TRUE(exists("volume", volume));
  EXPECT_TRUE(exists("network", network));
  EXPECT_EQ(line_count(read_text(data / image.starts_file)), 2u);

  // The data deletion, as the API records it and the volume work carries it
  // out with the runtime document frozen into the Service.
  service::VolumeOperationRecord removal;
  removal.id = service::OperationId::generate();
  removal.project_id = record.project_id;
  removal.volume_id = record.config.data_volume;
  removal.runtime = deleted.runtime;
  removal.created_ms = clock_->now_ms();
  removal.updated_ms = removal.created_ms;
  auto accepted = exec(Command::CreateVolumeDeletion{key("POST /v1/services/x/data/delete"), removal});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  auto handled = run_task(deployments_->run_volume_once(clock_->now_ms()));
  ASSERT_TRUE(handled.has_value()) << handled.error().describe();
  EXPECT_TRUE(*handled);
  auto done = exec(Command::GetVolumeOperation{removal.id});
  ASSERT_TRUE(done.has_value() && done->get<Reply::VolumeOperation>());
  const auto& finished = *done->get<Reply::VolumeOperation>()->operation;
  EXPECT_EQ(finished.state, OperationState::Succeeded)
      << (finished.failure ? finished.failure->code : std::string("no failure"));
  EXPECT_FALSE(exists("volume", volume));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(exists("network", network));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealServiceLifecycle,
                         ::testing::Values(ManagedServiceKind::Postgres, ManagedServiceKind::Redis),
                         [](const ::testing::TestParamInfo<ManagedServiceKind>& kind) {
                           return std::string(kind.param == ManagedServiceKind::Postgres ? "Postgres" : "Redis");
                         });

// An image the mirror does not have: the daemon's pull fails (its way on to
// Docker Hub ends at the mirror, which refuses to relay it), the attempt
// fails as the pull's, retryably, and nothing else is made.
TEST_F(RealServiceEngine, ImageTheMirrorLacksFailsThePullAndMakesNothing) {
  const auto record = create_service(ManagedServiceKind::Postgres);
  auto failed = reconcile(record);
  const std::string calls = journal_->take();
  EXPECT_EQ(failed.observed_state, ManagedServiceState::Failed);
  EXPECT_EQ(failed.failure_kind, core::ManagedServiceFailureKind::BackendUnavailable);
  const auto operation = operation_of(failed);
  EXPECT_EQ(operation.failure ? operation.failure->code : "", "service_backend_unavailable");
  EXPECT_TRUE(calls.starts_with("inspect, provision failed: ")) << calls;
  EXPECT_NE(calls.find("(stage 1, BackendUnavailable): Docker operation managed service image pull failed"),
            std::string::npos)
      << calls;
  EXPECT_NE(registry_->log().find("/v2/library/postgres/manifests/18-alpine HTTP/1.1\" 404"), std::string::npos)
      << tail(registry_->log());
  EXPECT_NE(registry_->log().find("\"CONNECT registry-1.docker.io:443 "), std::string::npos)
      << tail(registry_->log());
  EXPECT_FALSE(exists("network", network_name(record.project_id)));
  EXPECT_FALSE(exists("volume", volume_name(record.project_id, record.config.data_volume)));
  EXPECT_FALSE(exists("container", service_container_name(record.id)));
}

// A limit changed on the running container by hand shows in the daemon's
// answer, and the node then refuses the container: the stop fails as an
// ownership conflict and the container is left running as it is.
TEST_F(RealServiceEngine, ContainerChangedByHandIsAConflictAndLeftAlone) {
  const Image image = image_of(ManagedServiceKind::Redis);
  ASSERT_FALSE(publish(image).empty());
  const auto record = create_service(ManagedServiceKind::Redis);
  auto ready = reconcile(record);
  journal_->take();
  ASSERT_EQ(ready.observed_state, ManagedServiceState::Ready);
  const auto container = service_container_name(record.id);

  const auto updated = daemon_->docker({"update", "--memory", "96m", "--memory-swap", "96m", container});
  ASSERT_TRUE(updated.ok()) << updated.describe();
  EXPECT_EQ(json_at(docker_inspect("container", container), {"HostConfig", "Memory"}), "100663296");

  set_desired(ready, ManagedServiceDesiredState::Stopped);
  auto refused = reconcile(record);
  EXPECT_EQ(refused.observed_state, ManagedServiceState::Failed);
  EXPECT_EQ(refused.failure_kind, core::ManagedServiceFailureKind::OwnershipConflict);
  const auto operation = operation_of(refused);
  EXPECT_EQ(operation.state, OperationState::Failed);
  EXPECT_EQ(operation.failure ? operation.failure->code : "", "service_ownership_conflict");
  EXPECT_NE(journal_->take().find("stop failed"), std::string::npos);
  const auto box = docker_inspect("container", container);
  EXPECT_EQ(text_at(box, {"State", "Status"}), "running");
  EXPECT_EQ(json_at(box, {"HostConfig", "Memory"}), "100663296");
}

}  // namespace
}  // namespace calderix::docker

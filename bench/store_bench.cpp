// Store benchmark: durable Workspace creations through the store thread
// against the same disk's raw rate of one durable single-row insert per
// transaction, and against raw transactions that write the very rows a
// creation writes (the price of the fsync and the pages it must pay), read
// latencies with 10,000 Workspaces stored, and the peak resident memory of
// the process holding them.
#include <sqlite3.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "store/worker.hpp"

using namespace calderix;
using service::Command;
using service::Reply;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// One durable single-row insert per transaction, with the store's settings,
// on a database of its own in the same directory.
class RawInserts {
 public:
  explicit RawInserts(const std::filesystem::path& file) {
    check(sqlite3_open(file.c_str(), &db_), db_, "open");
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                            "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL) STRICT;",
                       nullptr, nullptr, nullptr),
          db_, "setup");
    check(sqlite3_prepare_v2(db_, "INSERT INTO t(v) VALUES(?1)", -1, &insert_, nullptr), db_, "prepare");
  }
  ~RawInserts() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  // Seconds taken by `count` transactions.
  double run(int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db_, "begin");
      sqlite3_bind_text(insert_, 1, "0123456789abcdef0123456789abcdef0123", -1, SQLITE_STATIC);
      check(sqlite3_step(insert_), db_, "insert");
      sqlite3_reset(insert_);
      check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    }
    return seconds_since(start);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// The rows of one Workspace creation (the Workspace, its runtime binding,
// operation, work item and idempotency record) written in one durable
// transaction, straight through SQLite, on a state database of its own that
// the store prepared: what a creation costs the disk, with none of the
// store's checks, reads, decoding or thread hand-offs.
class RawCreations {
 public:
  RawCreations(const std::filesystem::path& file, std::string project, std::string credential)
      : project_(std::move(project)), credential_(std::move(credential)) {
    check(sqlite3_open(file.c_str(), &db_), db_, "open");
    check(sqlite3_exec(db_, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                            "PRAGMA foreign_keys=ON;",
                       nullptr, nullptr, nullptr),
          db_, "setup");
    const char* texts[] = {
        "INSERT INTO workspaces(id,project_id,name,spec_version,cpu_cores,memory_mb,disk_gb,image_kind,source_json,"
        "containers_enabled,source_required,user_keys_json,bootstrap_version,desired_state,generation,"
        "allocation_state,observed_state,created_ms,updated_ms) VALUES(?1,?2,?1,1,2,4096,20,'calderix_default',NULL,"
        "0,0,?3,1,'Running',1,'unrequested','Created',1000,1000)",
        "INSERT INTO runtime_bindings VALUES(?1,'incus',1,'{\"project\":\"default\"}',?2,?3)",
        "INSERT INTO operations(id,workspace_id,generation,state,created_ms,updated_ms) "
        "VALUES(?2,?1,1,'pending',1000,1000)",
        "INSERT INTO work_items VALUES(?1,1,'pending',NULL,NULL,0,1000,?2)",
        "INSERT INTO idempotency(key,scope,request_sha256,project_id,workspace_id,operation_id,"
        "accepted_generation,http_status,created_ms) VALUES(?3,?4,?2,NULL,?1,?5,1,202,1000)",
    };
    for (const char* text : texts) {
      sqlite3_stmt* statement = nullptr;
      check(sqlite3_prepare_v2(db_, text, -1, &statement, nullptr), db_, "prepare");
      statements_.push_back(statement);
    }
  }
  ~RawCreations() {
    for (auto* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  double run(int count) {
    const std::string keys = std::string("[\"") + public_key + "\"]";
    const std::string digest(64, 'c');
    const std::string scope = "POST /v1/projects/" + project_ + "/workspaces";
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const std::string id = core::Uuid::random_v4().to_string();
      const std::string operation = core::Uuid::random_v4().to_string();
      const std::string key = core::Uuid::random_v4().to_string();
      check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db_, "begin");
      step(0, {id, project_, keys});
      step(1, {id, digest, credential_});
      step(2, {id, operation});
      step(3, {id, operation});
      step(4, {id, digest, key, scope, operation});
      check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    }
    return seconds_since(start);
  }

  void idle_all() {
    check(sqlite3_exec(db_, "UPDATE work_items SET state='idle' WHERE state='pending'", nullptr, nullptr, nullptr),
          db_, "idle");
  }

 private:
  void step(std::size_t index, std::initializer_list<std::string> values) {
    sqlite3_stmt* statement = statements_[index];
    int position = 1;
    for (const auto& value : values) {
      sqlite3_bind_text(statement, position++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    check(sqlite3_step(statement), db_, "insert");
    sqlite3_reset(statement);
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::string project_;
  std::string credential_;
};

struct Percentiles {
  double median_us;
  double p99_us;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.5) * 1e6, at(0.99) * 1e6};
}

class Bench {
 public:
  explicit Bench(std::filesystem::path dir) : dir_(std::move(dir)) {}

  core::Task<int> run() {
    auto opened = co_await store::SqliteStore::open(dir_ / "state");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      co_return 1;
    }
    store_ = *opened;
    if (!co_await setup(*store_, project_)) co_return 1;

    // A second state database, prepared by the store and then left to the
    // raw transactions.
    const core::ProjectId raw_project = core::ProjectId::generate();
    {
      auto raw_store = co_await store::SqliteStore::open(dir_ / "raw-state");
      if (!raw_store || !co_await setup(**raw_store, raw_project) || !co_await (*raw_store)->shutdown()) {
        std::fprintf(stderr, "prepare the raw state database\n");
        co_return 1;
      }
    }
    RawCreations raw_creations(dir_ / "raw-state" / "state.sqlite3", raw_project.to_string(),
                               credential_.to_string());

    // (a) creations through the store thread, against (b) the raw rate. The
    // two alternate in rounds so that both meet the disk in the same mood;
    // the first round of each warms the files up and is not counted.
    RawInserts raw(dir_ / "raw.sqlite3");
    const int rounds = 11;
    const int per_round = 60;  // the work queues admit 64 pending items
    double store_seconds = 0;
    double raw_seconds = 0;
    double raw_creation_seconds = 0;
    int created = 0;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < per_round; ++i) {
        if (!co_await create_workspace()) co_return 1;
      }
      double store_round = seconds_since(start);
      created += per_round;
      idle_all();
      double raw_round = raw.run(per_round);
      double raw_creation_round = raw_creations.run(per_round);
      raw_creations.idle_all();
      if (round > 0) {
        store_seconds += store_round;
        raw_seconds += raw_round;
        raw_creation_seconds += raw_creation_round;
      }
    }
    const int timed = (rounds - 1) * per_round;
    double store_rate = timed / store_seconds;
    double raw_rate = timed / raw_seconds;
    double raw_creation_rate = timed / raw_creation_seconds;

    // Fill up to 10,000 Workspaces for the reads.
    while (created < 10000) {
      int batch = std::min(60, 10000 - created);
      for (int i = 0; i < batch; ++i) {
        if (!co_await create_workspace()) co_return 1;
      }
      created += batch;
      idle_all();
    }

    // (c) read latencies.
    std::vector<double> reads;
    std::vector<double> pages;
    for (int i = 0; i < 2000; ++i) {
      Command get = Command::GetWorkspace{ids_[static_cast<std::size_t>(i * 7919) % ids_.size()]};
      auto start = Clock::now();
      auto reply = co_await store_->execute(std::move(get));
      reads.push_back(seconds_since(start));
      if (!reply) co_return 1;
    }
    std::optional<core::WorkspaceId> after;
    for (int i = 0; i < 300; ++i) {
      Command list = Command::ListWorkspaces{project_, 100, after, false};
      auto start = Clock::now();
      auto reply = co_await store_->execute(std::move(list));
      pages.push_back(seconds_since(start));
      if (!reply) co_return 1;
      const auto& page = reply->get<Reply::Workspaces>()->workspaces;
      after = page.size() == 100 ? std::optional(page.back().spec.id) : std::nullopt;
    }

    // (d) peak resident memory.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    auto read = percentiles(reads);
    auto page = percentiles(pages);
    std::printf("store: %s\n", store_->info().sqlite_version.c_str());
    std::printf("(a) durable Workspace creations through the store: %.0f/s\n", store_rate);
    std::printf("(b) raw durable single-row inserts:                %.0f/s\n", raw_rate);
    std::printf("    ratio a/b:                                     %.2f\n", store_rate / raw_rate);
    std::printf("(b') raw durable transactions of a creation's rows: %.0f/s\n", raw_creation_rate);
    std::printf("    ratio a/b':                                    %.2f\n", store_rate / raw_creation_rate);
    std::printf("(c) Workspace read (10,000 stored):   median %.0f us, p99 %.0f us\n", read.median_us, read.p99_us);
    std::printf("    list page of 100:                 median %.0f us, p99 %.0f us\n", page.median_us, page.p99_us);
    std::printf("(d) peak resident memory:             %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    auto stopped = co_await store_->shutdown();
    co_return stopped ? 0 : 1;
  }

 private:
  core::Task<bool> setup(store::SqliteStore& store, core::ProjectId project_id) {
    Command ensure = Command::EnsureCredential{service::CredentialRecord{credential_, public_key, 1}};
    auto ensured = co_await store.execute(std::move(ensure));
    Command project = service::CreateProject{key("POST /v1/projects", "p"), project_id, "bench", std::nullopt, 1};
    auto created = co_await store.execute(std::move(project));
    co_return ensured && created;
  }

  service::ReplayKey key(std::string scope, const std::string& body) {
    return service::ReplayKey{std::move(scope), core::crypto::sha256_hex(body), core::Uuid::random_v4()};
  }

  core::Task<bool> create_workspace() {
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = project_;
    spec.name = "workspace " + std::to_string(ids_.size());
    spec.resources = core::WorkspaceResources{2, 4096, 20};
    spec.user_keys = {public_key};
    service::RuntimeBinding binding;
    binding.backend = "incus";
    binding.config = core::json::Object{core::json::Member{"project", "default"}};
    binding.request_sha256 = std::string(64, 'c');
    binding.credential_id = credential_;
    Command create = Command::CreateWorkspace{spec, key(scope_, spec.name), binding,
                                              service::OperationId::generate(), 1000};
    auto reply = co_await store_->execute(std::move(create));
    if (!reply) {
      std::fprintf(stderr, "create: %s\n", reply.error().message().c_str());
      co_return false;
    }
    ids_.push_back(spec.id);
    co_return true;
  }

  // Marks every Workspace work item idle from a second connection, outside
  // the timed part.
  void idle_all() {
    sqlite3* db = nullptr;
    auto path = dir_ / "state" / "state.sqlite3";
    check(sqlite3_open(path.c_str(), &db), db, "open");
    sqlite3_busy_timeout(db, 5000);
    check(sqlite3_exec(db, "UPDATE work_items SET state='idle' WHERE state='pending'", nullptr, nullptr, nullptr), db,
          "idle");
    sqlite3_close(db);
  }

  std::filesystem::path dir_;
  std::shared_ptr<store::SqliteStore> store_;
  core::ProjectId project_ = core::ProjectId::generate();
  service::CredentialId credential_ = service::CredentialId::generate();
  std::string scope_ = "POST /v1/projects/" + project_.to_string() + "/workspaces";
  std::vector<core::WorkspaceId> ids_;
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1])
                                       : std::filesystem::temp_directory_path() / "calderix-store-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  boost::asio::io_context io;
  int status = 1;
  Bench bench(dir);
  boost::asio::co_spawn(
      io, [&]() -> core::Task<void> { status = co_await bench.run(); }, boost::asio::detached);
  io.run();
  std::filesystem::remove_all(dir);
  return status;
}

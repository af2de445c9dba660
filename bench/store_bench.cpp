// Store benchmark: durable Workspace creations through the store thread
// against the same disk's raw rate of one durable single-row insert per
// transaction, and against raw transactions that write the very rows a
// creation writes (the price of the fsync and the pages it must pay), read
// latencies with 10,000 Workspaces stored, and the peak resident memory of
// the process holding them. Then where a read's time goes: the same reads
// without the store thread, and as SQLite's own reads of the same rows.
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

#include "platform/crypto.hpp"
#include "raw_sqlite.hpp"
#include "store/records.hpp"
#include "store/worker.hpp"

using namespace calderix;
using service::Command;
using service::Reply;
using bench::check;
using bench::percentiles;
using bench::RawInserts;
using bench::seconds_since;
using Clock = bench::Clock;

namespace {

// The credential and the user keys of every Workspace use this one key, in the store's creations
// and in the raw ones, so both write key lists built from the same text.
constexpr const char* public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFaOW2/RDEC41O09FRTqZdBOR2OeF8yzbwBzL7BSFks4";

// The rows of one Workspace creation (the Workspace, its runtime binding,
// operation, work item and idempotency record) written in one durable
// transaction, straight through SQLite, on a state database of its own that
// the store prepared: what a creation costs the disk, with none of the
// store's checks, reads, decoding or thread hand-offs.
class RawCreations {
 public:
  // Creates no tables: the file must already hold the store's schema, or preparing the statements
  // ends the process. Bench::run has the store build it and add the project and credential named
  // here.
  RawCreations(const std::filesystem::path& file, std::string project, std::string credential)
      : project_(std::move(project)), credential_(std::move(credential)) {
    check(sqlite3_open(file.c_str(), &db_), db_, "open");
    // The busy timeout makes a statement wait up to five seconds for another connection's lock
    // instead of failing at once.
    check(sqlite3_exec(db_, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                            "PRAGMA foreign_keys=ON;",
                       nullptr, nullptr, nullptr),
          db_, "setup");
    // run() addresses these by index, so their order and parameter numbers must match its step()
    // calls. In the first, ?1 is both id and name; in the third, ?1 is the Workspace and ?2 the
    // operation's own id. The literal 2 cores, 4096 MB and 20 GB repeat what
    // Bench::create_workspace asks for.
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
    // Prepared once here, so that the timed loop pays for running the statements but not for
    // parsing them.
    for (const char* text : texts) {
      sqlite3_stmt* statement = nullptr;
      check(sqlite3_prepare_v2(db_, text, -1, &statement, nullptr), db_, "prepare");
      statements_.push_back(statement);
    }
  }
  ~RawCreations() {
    // Statements go before the connection, because sqlite3_close refuses to close one that still
    // has unfinalized statements.
    for (auto* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  // Returns the seconds taken by `count` transactions. The texts shared by all rows are built
  // before the clock starts; the three random ids of each creation are made inside the timed part.
  double run(int count) {
    const std::string keys = std::string("[\"") + public_key + "\"]";
    const std::string digest(64, 'c');
    const std::string scope = "POST /v1/projects/" + project_ + "/workspaces";
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const std::string id = platform::Uuid::random_v4().to_string();
      const std::string operation = platform::Uuid::random_v4().to_string();
      const std::string key = platform::Uuid::random_v4().to_string();
      // IMMEDIATE takes the write lock at the start and not at the first insert. The five inserts
      // then share one commit, so a creation pays for durability once and not once per row.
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

  // Does to this database what Bench::idle_all does to the store's, so that both begin the next
  // round with no pending work items. It is called after run() has returned its time, so it is not
  // measured.
  void idle_all() {
    check(sqlite3_exec(db_, "UPDATE work_items SET state='idle' WHERE state='pending'", nullptr, nullptr, nullptr),
          db_, "idle");
  }

 private:
  // Binds the values in list order from parameter 1, so the list must have as many entries as the
  // statement has parameters. SQLITE_TRANSIENT makes SQLite take its own copies. The reset readies
  // the statement for the next creation, which binds every parameter anew.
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

// SQLite's own reads of the Workspace rows, each in a transaction of its
// own, every column fetched as text.
class RawReads {
 public:
  // Both statements extend the store's own workspace_query, so a change to its columns or to the
  // alias `w` reaches these reads too. Opening read-only never creates the file; it must exist
  // already.
  explicit RawReads(const std::filesystem::path& file) {
    check(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), db_, "open");
    const std::string point = std::string(store::records::workspace_query) + " WHERE w.id=?1";
    // Pages by key and not by offset: a page begins after the id in ?2 and follows id order, so
    // SQLite need not step over the rows of earlier pages.
    const std::string page = std::string(store::records::workspace_query) +
                             " WHERE w.project_id=?1 AND w.id>?2 AND w.desired_state!='Deleted' ORDER BY w.id "
                             "LIMIT 100";
    check(sqlite3_prepare_v2(db_, point.c_str(), -1, &point_, nullptr), db_, "prepare");
    check(sqlite3_prepare_v2(db_, page.c_str(), -1, &page_, nullptr), db_, "prepare");
  }
  ~RawReads() {
    sqlite3_finalize(point_);
    sqlite3_finalize(page_);
    sqlite3_close(db_);
  }
  RawReads(const RawReads&) = delete;
  RawReads& operator=(const RawReads&) = delete;

  int point(const std::string& id) { return rows(point_, {id}); }
  int page(const std::string& project, const std::string& after) { return rows(page_, {project, after}); }

 private:
  // Runs one read transaction and returns its number of rows. SQLITE_STATIC spares a copy: the
  // strings in `values` live until the call returns, after the last step, and the next call binds
  // its own before stepping.
  int rows(sqlite3_stmt* statement, std::initializer_list<std::string> values) {
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    int position = 1;
    for (const auto& value : values) {
      sqlite3_bind_text(statement, position++, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    }
    int count = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      ++count;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // The text is asked for first, because sqlite3_column_bytes then reports the length of
        // that text form. A NULL column yields a null pointer and adds nothing.
        if (sqlite3_column_text(statement, column)) bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      }
    }
    sqlite3_reset(statement);
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    sink_ += bytes;
    return count;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* point_ = nullptr;
  sqlite3_stmt* page_ = nullptr;
  std::size_t sink_ = 0;
};

// Runs the phases in a fixed order on databases below dir_. Each creation through the store
// appends to ids_, and the read phases pick their Workspaces from that list, so they depend on the
// fill having finished. The same ids and page size are used with and without the store thread,
// which makes the figures comparable.
class Bench {
 public:
  explicit Bench(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Gives 0 once all figures are printed and 1 at the first failed store operation. A failed raw
  // SQLite call does not come back here: check() ends the process.
  platform::Task<int> run() {
    auto opened = co_await store::SqliteStore::open(dir_ / "state");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      co_return 1;
    }
    store_ = *opened;
    // As the daemon's store once its start is accepted: SQLite's own
    // checkpoints among the commits.
    if (!co_await store_->accept() || !co_await setup(*store_, project_)) co_return 1;

    // A second state database, prepared by the store and then left to the
    // raw transactions.
    const core::ProjectId raw_project = core::ProjectId::generate();
    {
      // The block shuts this store down and releases it before RawCreations opens the same file,
      // so the raw transactions have that database to themselves.
      auto raw_store = co_await store::SqliteStore::open(dir_ / "raw-state");
      if (!raw_store || !co_await (*raw_store)->accept() || !co_await setup(**raw_store, raw_project) ||
          !co_await (*raw_store)->shutdown()) {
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
    // At 60, a round stays below that limit, but two rounds without idle_all() in between would
    // reach 120.
    const int per_round = 60;  // the work queues admit 64 pending items
    double store_seconds = 0;
    double raw_seconds = 0;
    double raw_creation_seconds = 0;
    int created = 0;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < per_round; ++i) {
        // Each creation is awaited before the next is sent, so the store never has two of them
        // waiting that it could commit together.
        if (!co_await create_workspace()) co_return 1;
      }
      double store_round = seconds_since(start);
      created += per_round;
      // Runs after the round's time has been taken, so the cost of freeing the queue is not
      // charged to the store.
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
    // Ten of the eleven rounds count, which makes 600 creations; if they took 3 seconds in total,
    // the rate is 200 per second.
    const int timed = (rounds - 1) * per_round;
    double store_rate = timed / store_seconds;
    double raw_rate = timed / raw_seconds;
    double raw_creation_rate = timed / raw_creation_seconds;

    // Fill up to 10,000 Workspaces for the reads.
    while (created < 10000) {
      // The rounds leave 660 Workspaces, so 9,340 are missing: 155 batches of 60 and a last one of
      // 40.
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
      // 7919 shares no factor with 10,000, so the 2,000 reads hit 2,000 different Workspaces
      // scattered over the creation order: indexes 0, 7919, 5838 and so on. The largest product,
      // 1999 * 7919, still fits an int.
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
      // A full page passes its last id on as the start of the next. A short or empty page ends the
      // walk, and the next call begins at the top again.
      after = page.size() == 100 ? std::optional(page.back().spec.id) : std::nullopt;
    }

    // (d) peak resident memory.
    rusage usage{};
    // ru_maxrss is the highest value since the process began, so it has to be read before the
    // phases below open further connections and could raise it. It also includes this benchmark's
    // own vectors and raw connections.
    getrusage(RUSAGE_SELF, &usage);

    // (e) Where a read's time goes: the same reads with the store closed,
    // run on this thread straight through the store's database (no thread
    // hand-off), and as SQLite's own reads of the same rows (every column
    // read as text, no decoding, no checks).
    if (!co_await store_->shutdown()) co_return 1;
    std::vector<double> direct_reads;
    std::vector<double> direct_pages;
    {
      auto db = store::Database::open(dir_ / "state");
      if (!db || !db->accept()) co_return 1;
      for (int i = 0; i < 2000; ++i) {
        // The same stride as in (c) gives the same Workspaces in the same order, so the two sets
        // of latencies differ by the path taken and not by the rows read.
        Command get = Command::GetWorkspace{ids_[static_cast<std::size_t>(i * 7919) % ids_.size()]};
        auto start = Clock::now();
        // A plain call that returns its reply on this thread; there is nothing to await, and the
        // difference from (c) is the price of going through the store thread.
        auto reply = db->execute(std::move(get), {});
        direct_reads.push_back(seconds_since(start));
        if (!reply) co_return 1;
      }
      // The cursor still holds where the walk in (c) stopped; clearing it makes this walk start at
      // the top too.
      after.reset();
      for (int i = 0; i < 300; ++i) {
        Command list = Command::ListWorkspaces{project_, 100, after, false};
        auto start = Clock::now();
        auto reply = db->execute(std::move(list), {});
        direct_pages.push_back(seconds_since(start));
        if (!reply) co_return 1;
        const auto& page = reply->get<Reply::Workspaces>()->workspaces;
        after = page.size() == 100 ? std::optional(page.back().spec.id) : std::nullopt;
      }
    }
    std::vector<double> raw_reads;
    std::vector<double> raw_pages;
    {
      RawReads raw_db(dir_ / "state" / "state.sqlite3");
      for (int i = 0; i < 2000; ++i) {
        // The id is turned into text before the clock starts, so the sample covers only SQLite's
        // work.
        const std::string id = ids_[static_cast<std::size_t>(i * 7919) % ids_.size()].to_string();
        auto start = Clock::now();
        // The id comes from ids_, so exactly one row must match; any other count means the two
        // databases or the query do not agree, and the run fails.
        if (raw_db.point(id) != 1) co_return 1;
        raw_reads.push_back(seconds_since(start));
      }
      std::string raw_after;
      for (int i = 0; i < 300; ++i) {
        auto start = Clock::now();
        const int rows = raw_db.page(project_.to_string(), raw_after);
        raw_pages.push_back(seconds_since(start));
        if (rows != 100) raw_after.clear();
      }
    }

    // percentiles() takes its samples by value, so sorting leaves these vectors as they were. It
    // picks index q * (n - 1), rounded down: for 2,000 reads 999 for the median and 1979 for p99,
    // for 300 pages 149 and 296.
    auto read = percentiles(reads);
    auto page = percentiles(pages);
    std::printf("store: %s\n", store_->info().sqlite_version.c_str());
    std::printf("(a) durable Workspace creations through the store: %.0f/s\n", store_rate);
    std::printf("(b) raw durable single-row inserts:                %.0f/s\n", raw_rate);
    // Below 1 the store is slower than the raw inserts: 150 creations against 200 inserts per
    // second give 0.75.
    std::printf("    ratio a/b:                                     %.2f\n", store_rate / raw_rate);
    std::printf("(b') raw durable transactions of a creation's rows: %.0f/s\n", raw_creation_rate);
    std::printf("    ratio a/b':                                    %.2f\n", store_rate / raw_creation_rate);
    std::printf("(c) Workspace read (10,000 stored):   median %.0f us, p99 %.0f us\n", read.median_us, read.p99_us);
    std::printf("    list page of 100:                 median %.0f us, p99 %.0f us\n", page.median_us, page.p99_us);
    // Linux reports ru_maxrss in KiB, so one division by 1024 gives MiB.
    std::printf("(d) peak resident memory:             %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    auto direct_read = percentiles(direct_reads);
    auto direct_page = percentiles(direct_pages);
    auto raw_read = percentiles(raw_reads);
    auto raw_page = percentiles(raw_pages);
    std::printf("(e) the same, on this thread through the store's database (no hand-off):\n");
    std::printf("    Workspace read:                   median %.0f us, p99 %.0f us\n", direct_read.median_us,
                direct_read.p99_us);
    std::printf("    list page of 100:                 median %.0f us, p99 %.0f us\n", direct_page.median_us,
                direct_page.p99_us);
    std::printf("    and as SQLite's own reads of the rows (no decoding, no checks):\n");
    std::printf("    Workspace row:                    median %.1f us, p99 %.1f us\n", raw_read.median_us,
                raw_read.p99_us);
    std::printf("    page of 100 rows:                 median %.0f us, p99 %.0f us\n", raw_page.median_us,
                raw_page.p99_us);
    co_return 0;
  }

 private:
  // Must succeed before any creation on that database, since a creation names both the project and
  // the credential. Both state databases get the same credential_ but a project of their own,
  // which is why the store and the project id are parameters.
  platform::Task<bool> setup(store::SqliteStore& store, core::ProjectId project_id) {
    Command ensure = Command::EnsureCredential{service::CredentialRecord{credential_, public_key, 1}};
    auto ensured = co_await store.execute(std::move(ensure));
    Command project = service::CreateProject{key("POST /v1/projects", "p"), project_id, "bench", std::nullopt, 1};
    auto created = co_await store.execute(std::move(project));
    co_return ensured && created;
  }

  // Every call draws a new random UUID, so two requests with the same scope and body still carry
  // different keys and neither is a repeat of the other.
  service::ReplayKey key(std::string scope, const std::string& body) {
    return service::ReplayKey{std::move(scope), platform::crypto::sha256_hex(body), platform::Uuid::random_v4()};
  }

  // Sends one creation and waits for its reply. The resources, backend, project setting and
  // 64-character digest match what RawCreations writes, so a change here must be made there as
  // well, or (a) and (b') stop comparing like with like.
  platform::Task<bool> create_workspace() {
    service::WorkspaceSpec spec;
    spec.id = core::WorkspaceId::generate();
    spec.project_id = project_;
    spec.name = "workspace " + std::to_string(ids_.size());
    spec.resources = core::WorkspaceResources{2, 4096, 20};
    spec.user_keys = {public_key};
    service::RuntimeBinding binding;
    binding.backend = "incus";
    binding.config = platform::json::Object{platform::json::Member{"project", "default"}};
    binding.request_sha256 = std::string(64, 'c');
    binding.credential_id = credential_;
    // `spec` is copied into the command and not moved, because its id is still needed after the
    // reply.
    Command create = Command::CreateWorkspace{spec, key(scope_, spec.name), binding,
                                              service::OperationId::generate(), 1000};
    auto reply = co_await store_->execute(std::move(create));
    if (!reply) {
      std::fprintf(stderr, "create: %s\n", reply.error().message().c_str());
      co_return false;
    }
    // Only a creation the store has accepted is recorded, so each id in the list can be read back
    // later. The list's size also numbers the next Workspace's name.
    ids_.push_back(spec.id);
    co_return true;
  }

  // Marks every Workspace work item idle from a second connection, outside
  // the timed part.
  void idle_all() {
    sqlite3* db = nullptr;
    auto path = dir_ / "state" / "state.sqlite3";
    check(sqlite3_open(path.c_str(), &db), db, "open");
    // The store has the same file open, so the update may meet its lock; it then waits up to five
    // seconds instead of failing.
    sqlite3_busy_timeout(db, 5000);
    check(sqlite3_exec(db, "UPDATE work_items SET state='idle' WHERE state='pending'", nullptr, nullptr, nullptr), db,
          "idle");
    sqlite3_close(db);
  }

  std::filesystem::path dir_;
  std::shared_ptr<store::SqliteStore> store_;
  core::ProjectId project_ = core::ProjectId::generate();
  service::CredentialId credential_ = service::CredentialId::generate();
  // Built from project_, so it has to stay declared after it: members are initialised in the order
  // of their declaration.
  std::string scope_ = "POST /v1/projects/" + project_.to_string() + "/workspaces";
  std::vector<core::WorkspaceId> ids_;
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1])
                                       : std::filesystem::temp_directory_path() / "calderix-store-bench";
  // The directory is deleted with all its contents before the run and again at the end, so an
  // argument must name one that holds nothing else of use.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  boost::asio::io_context io;
  // Stays 1 unless run() returns a value: `detached` drops an exception that leaves the coroutine,
  // and the process then still reports failure.
  int status = 1;
  Bench bench(dir);
  boost::asio::co_spawn(
      io, [&]() -> platform::Task<void> { status = co_await bench.run(); }, boost::asio::detached);
  // Drives the coroutine on this thread and returns when no work is left, so the locals it
  // captured by reference are still alive while it runs.
  io.run();
  std::filesystem::remove_all(dir);
  return status;
}

// A start that cannot go on, as the calderixd process reports it: the code
// of its one error event, and the fields that say what it is about (the
// store's kind of error, the path, and the system error, what was found, or
// SQLite's own words). Also what a start tells about its backends, and the
// state files that show a node had a database before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calderixd/daemon_child.hpp"
#include "calderixd/socket.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "service/model/protocol.hpp"
#include "store/migrations.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_locks.hpp"
#include "store/sqlite_process.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/file_damage.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;

const std::string image(64, '0');
constexpr std::string_view stopped = "ERROR calderixd: daemon stopped; see dependency and daemon setup guide ";

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string describe;
};

// The fields of the one error event, or "" when there is none or more.
std::string error_fields(const std::string& out) {
  const auto at = out.find(stopped);
  if (at == std::string::npos || out.find(" ERROR ", at + 1) != std::string::npos) return "";
  const auto start = at + stopped.size();
  return out.substr(start, out.find('\n', start) - start);
}

// The database's page size and the first page of `table`.
std::pair<std::int64_t, std::int64_t> root_page(const fs::path& database, const std::string& table) {
  auto c = store::sqlite::Connection::open(database.string());
  EXPECT_TRUE(c);
  auto size = c->prepare("PRAGMA page_size");
  EXPECT_TRUE(size && size->step().value_or(false));
  const std::int64_t page_size = size->column_int64(0);
  auto root = c->prepare("SELECT rootpage FROM sqlite_schema WHERE type='table' AND name='" + table + "'");
  EXPECT_TRUE(root && root->step().value_or(false)) << table;
  return {page_size, root->column_int64(0)};
}

service::ReplayKey replay_key(std::string scope) {
  return service::ReplayKey{std::move(scope), platform::crypto::sha256_hex(platform::Uuid::random_v4().to_string()),
                            platform::Uuid::random_v4()};
}

// One Workspace with its Project, credential, work item and Operation, as
// the API accepts them: rows in every table a start reads.
void seed_workspace(store::SqliteStore& store) {
  const auto run = [&store](service::Command command) {
    auto reply = run_task(store.execute(std::move(command)));
    ASSERT_TRUE(reply) << reply.error().message();
  };
  const auto project = core::ProjectId::generate();
  run(service::CreateProject{replay_key("POST /v1/projects"), project, "project", std::nullopt, 1000});
  const auto credential = service::CredentialId::generate();
  run(service::Command::EnsureCredential{service::CredentialRecord{
      credential, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM5pUFLcr1GnlekEA0w5SGGrXU9/Sr+1E+hDsQZV830z", 1000}});
  service::WorkspaceSpec spec;
  spec.id = core::WorkspaceId::generate();
  spec.project_id = project;
  spec.name = "workspace";
  spec.resources = core::WorkspaceResources{2, 4096, 20};
  spec.user_keys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM5pUFLcr1GnlekEA0w5SGGrXU9/Sr+1E+hDsQZV830z"};
  service::RuntimeBinding binding;
  binding.backend = "incus";
  binding.config = platform::json::Object{};
  binding.request_sha256 = std::string(64, 'a');
  binding.credential_id = credential;
  run(service::Command::CreateWorkspace{spec, replay_key("POST /v1/projects/x/workspaces"), binding,
                                        service::OperationId::generate(), 1000});
}

// Runs `statement` on the database directly, as no command of the store
// would: rows are planted only to be found.
void plant(const fs::path& database, const std::string& statement) {
  auto c = store::sqlite::Connection::open(database.string());
  ASSERT_TRUE(c);
  auto done = c->exec(statement);
  ASSERT_TRUE(done) << done.error().message;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first text of the first row of `query`, "" when there is none.
std::string first_text(const fs::path& database, const std::string& query) {
  auto c = store::sqlite::Connection::open(database.string());
  EXPECT_TRUE(c);
  auto stmt = c->prepare(query);
  EXPECT_TRUE(stmt);
  if (!stmt || !stmt->step().value_or(false)) return "";
  return std::string(stmt->column_text(0));
}

// A Deployment of the first Project, as only a node with node.json takes
// one.
std::string deployment_row() {
  return "INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
         "observed_state,generation,created_ms,updated_ms) VALUES('" +
         platform::Uuid::random_v4().to_string() + "',(SELECT id FROM projects LIMIT 1),'web','" +
         platform::Uuid::random_v4().to_string() + "','{}','{}','Running','Pending',1,1000,1000);";
}

// Every file in the directory, by name, as far as a test can tell whether
// anything wrote to it, made it or removed it.
std::map<std::string, FileState> files_in(const fs::path& dir) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = file_state(entry.path());
  }
  return files;
}

class StartupCause : public ::testing::Test {
 protected:
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override {
    ::umask(previous_umask_);
    if (mounted_ && ::umount(disk().c_str()) != 0) ::umount2(disk().c_str(), MNT_DETACH);
  }

  fs::path state() const { return state_; }
  fs::path database() const { return state() / "state.sqlite3"; }
  fs::path run_dir() const { return tmp / "run"; }
  fs::path disk() const { return tmp / "disk"; }

  // A node served from the four explicit options, never initialised.
  std::vector<std::string> explicit_args() const {
    return {"--state-dir",     state().native(),
            "--runtime-dir",   run_dir().native(),
            "--incus-socket",  (tmp / "no-incus.sock").native(),
            "--incus-project", "calderix",
            "--storage-pool",  "trial",
            "--network",       "trial",
            "--image",         image};
  }

  Outcome start(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {}) {
    DaemonChild child(args, environment, capture.path(), "run" + std::to_string(runs_++));
    Outcome outcome;
    outcome.status = child.wait();
    outcome.out = child.out();
    outcome.describe = child.describe();
    return outcome;
  }

  // A refused start: status 1, nothing served, one error event with exactly
  // these fields.
  void expect_refused(const Outcome& o, const std::string& fields) {
    EXPECT_EQ(o.status, 1) << o.describe;
    EXPECT_EQ(error_fields(o.out), fields) << o.describe;
    EXPECT_EQ(o.out.find("daemon_listening"), std::string::npos) << o.describe;
  }

  // The node's database as a start leaves it: made, migrated, holding one
  // Workspace, and closed in order.
  void make_database() {
    auto opened = run_task(store::SqliteStore::open(state()));
    ASSERT_TRUE(opened) << opened.error().message();
    seed_workspace(**opened);
    ASSERT_TRUE(run_task((*opened)->shutdown()));
  }

  // The state directory on a small file system of its own, where one can be
  // mounted; false when not.
  bool state_on_small_disk() {
    fs::create_directory(disk());
    if (::mount("tmpfs", disk().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) return false;
    mounted_ = true;
    state_ = disk() / "state";
    return true;
  }

  TempDir tmp;
  TempDir capture;

 private:
  fs::path state_ = tmp / "state";
  mode_t previous_umask_ = 0;
  bool mounted_ = false;
  int runs_ = 0;
};

// Each way the state files can stop a start names the store's kind of
// error and what the store met, in SQLite's words where SQLite found it.
TEST_F(StartupCause, StateFilesThatStopTheStartSayWhatIsWrong) {
  const std::string db = database().native();
  const auto damage_page_of = [this](const std::string& table) {
    const auto [page_size, root] = root_page(database(), table);
    overwrite(database(), (root - 1) * page_size, garbage(static_cast<std::size_t>(page_size)));
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string fields;
  };
  const std::string malformed = "store_error=corrupt path=" + db +
                                R"( error="corrupt: database: sqlite error 11: database disk image is malformed")";
  const std::vector<Case> cases = {
      {"replaced by zeros", [&] { overwrite(database(), 0, std::string(fs::file_size(database()), '\0')); },
       "code=node_initialization_failed store_error=corrupt path=" + db +
           R"( error="corrupt: database: sqlite error 26: file is not a database")"},
      {"replaced by text",
       [&] {
         fs::resize_file(database(), 0);
         overwrite(database(), 0, "these are notes, not a database\n");
       },
       "code=node_initialization_failed store_error=corrupt path=" + db +
           R"( error="corrupt: database: sqlite error 26: file is not a database")"},
      {"damaged schema_migrations page", [&] { damage_page_of("schema_migrations"); },
       "code=node_initialization_failed " + malformed},
      {"damaged daemon_epoch page", [&] { damage_page_of("daemon_epoch"); },
       "code=node_initialization_failed " + malformed},
      {"damaged work_items page", [&] { damage_page_of("work_items"); },
       "code=node_initialization_failed " + malformed},
      {"damaged operations page", [&] { damage_page_of("operations"); },
       "code=node_initialization_failed " + malformed},
      // A schema this build does not read names what it found against what
      // this build reads.
      {"a newer schema", [&] { plant(database(), "PRAGMA user_version=9"); },
       "code=schema_unsupported_or_altered store_error=schema_unsupported path=" + db +
           R"( error="schema version 9; this build reads up to )" + std::to_string(store::latest_schema_version) +
           "\""},
      {"an altered migration",
       [&] { plant(database(), "UPDATE schema_migrations SET checksum=upper(checksum) WHERE version=3"); },
       "code=schema_unsupported_or_altered store_error=schema_unsupported path=" + db +
           R"( error="schema version 4, altered: migration 3 has checksum )" + upper(store::migration_checksum(3)) +
           "; this build's is " + store::migration_checksum(3) + "\""},
      {"a missing bookkeeping table", [&] { plant(database(), "DROP TABLE schema_migrations"); },
       "code=schema_unsupported_or_altered store_error=schema_unsupported path=" + db +
           R"( error="schema version 4 without its table schema_migrations")"},
      {"the database a symbolic link",
       [&] {
         fs::rename(database(), tmp / "elsewhere.sqlite3");
         fs::create_symlink(tmp / "elsewhere.sqlite3", database());
       },
       "code=private_state_invalid store_error=invalid_request path=" + db + R"( error="a symbolic link")"},
      {"the lock a directory",
       [&] {
         fs::remove(state() / "daemon.lock");
         fs::create_directory(state() / "daemon.lock");
       },
       "code=private_state_invalid store_error=invalid_request path=" + (state() / "daemon.lock").native() +
           R"( error="a directory")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::remove(tmp / "elsewhere.sqlite3");
    make_database();
    c.damage();
    expect_refused(start(explicit_args()), c.fields);
    // The plain start's look into the database refuses a schema as the
    // store's open does, in the same words.
    if (c.fields.starts_with("code=schema_unsupported_or_altered")) {
      expect_refused(start({"--state-dir", state().native(), "--runtime-dir", run_dir().native()}), c.fields);
    }
  }
}

// A full disk, whether the node is new or has served before: the event
// names the store's reason and what SQLite and the system said.
TEST_F(StartupCause, AFullDiskAtStartSaysSo) {
  if (!state_on_small_disk()) GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  const std::string db = database().native();
  const std::string no_space = std::make_error_code(std::errc::no_space_on_device).message();
  struct Case {
    std::string name;
    bool served_before;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"a new node", false,
       "code=node_initialization_failed store_error=storage_full path=" + db +
           R"( error="storage_full: sqlite error 13: database or disk is full")"},
      // Its shared-memory index cannot grow: SQLite calls it an I/O error.
      {"a node that served before", true,
       "code=node_initialization_failed store_error=io_error path=" + db +
           R"( error="io_error: sqlite error 4874: disk I/O error ()" + no_space + ")\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(disk() / "filler");
    fs::remove_all(state());
    if (c.served_before) make_database();
    ASSERT_TRUE(fill_file_system(disk() / "filler"));
    expect_refused(start(explicit_args()), c.fields);
  }
}

// Start-up failures about a file, directory or socket name its path and
// the system error or what was found there.
TEST_F(StartupCause, FailuresAboutAPathNameItAndWhatWasFound) {
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> prepare;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"a relative state directory",
       [] {
         return std::vector<std::string>{"--state-dir", "relative"};
       },
       R"(code=absolute_directories_required path=relative error="not absolute")"},
      {"a state directory below a file",
       [this] {
         std::ofstream(tmp / "file") << "x";
         return std::vector<std::string>{"--state-dir", (tmp / "file/below/state").native()};
       },
       "code=state_parent_unavailable path=" + (tmp / "file/below").native() + " error=\"" +
           std::make_error_code(std::errc::not_a_directory).message() + "\""},
      {"a state directory open to others",
       [this] {
         fs::create_directory(state());
         fs::permissions(state(), fs::perms(0755));
         return explicit_args();
       },
       "code=private_state_invalid store_error=invalid_request path=" + state().native() +
           R"( error="mode 0755, want 0700")"},
      {"a runtime directory open to others",
       [this] {
         fs::create_directory(run_dir());
         fs::permissions(run_dir(), fs::perms(0755));
         return explicit_args();
       },
       "code=socket_io path=" + run_dir().native() + R"( error="mode 0755, want 0700")"},
      {"a runtime directory of another user",
       [this] {
         fs::create_directory(run_dir());
         fs::permissions(run_dir(), fs::perms(0700));
         EXPECT_EQ(::chown(run_dir().c_str(), 65534, 65534), 0);
         return explicit_args();
       },
       "code=socket_io path=" + run_dir().native() + " error=\"owner uid 65534, want " + me + "\""},
      {"a runtime directory whose socket path fits no socket address",
       [this] {
         std::vector<std::string> args = explicit_args();
         args[3] = (tmp / std::string(110, 'r')).native();
         return args;
       },
       "code=socket_io path=" + (tmp / std::string(110, 'r') / "calderixd.sock").native() + " error=\"of " +
           std::to_string((tmp / std::string(110, 'r') / "calderixd.sock").native().size()) +
           " bytes, want at most 107 to fit a socket address\""},
      {"a file where the socket goes",
       [this] {
         fs::create_directory(run_dir());
         fs::permissions(run_dir(), fs::perms(0700));
         std::ofstream(run_dir() / "calderixd.sock") << "x";
         return explicit_args();
       },
       "code=owner_type_or_permissions path=" + (run_dir() / "calderixd.sock").native() + R"( error="a regular file")"},
      {"a directory where the endpoint file goes",
       [this] {
         fs::create_directory(run_dir());
         fs::permissions(run_dir(), fs::perms(0700));
         fs::create_directory(run_dir() / "ui-endpoint");
         return explicit_args();
       },
       "code=browser_endpoint_file path=" + (run_dir() / "ui-endpoint").native() + R"( error="a directory")"},
      {"node.json open to others",
       [this] {
         fs::create_directory(state());
         fs::permissions(state(), fs::perms(0700));
         std::ofstream(state() / "node.json") << "{}";
         fs::permissions(state() / "node.json", fs::perms(0644));
         return std::vector<std::string>{"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
       },
       R"(code=node_configuration_invalid node_phase="node configuration" path=)" + (state() / "node.json").native() +
           R"( error="mode 0644, want 0600")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::remove_all(run_dir());
    expect_refused(start(c.prepare()), c.fields);
  }
}

// Files that a node makes only once it has its database show that it had
// one: without it the node does not start over, whatever the options.
TEST_F(StartupCause, FilesOfEarlierUseKeepANodeFromStartingOverWithoutItsDatabase) {
  const std::string db = database().native();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string shown_by;
  };
  const std::vector<Case> cases = {
      {"credentials", [this] { fs::create_directory(state() / "credentials"); }, "credentials"},
      {"device keys", [this] { std::ofstream(state() / "device-keys.json") << "{}"; }, "device-keys.json"},
      {"image builder", [this] { fs::create_directory(state() / "deployment-builder"); }, "deployment-builder"},
  };
  const std::vector<std::string> init = {"--state-dir", state().native(), "--incus-socket",
                                         (tmp / "no-incus.sock").native(), "init"};
  for (const auto& c : cases) {
    for (const bool emptied : {false, true}) {
      SCOPED_TRACE(c.name + (emptied ? ", database emptied" : ", database removed"));
      fs::remove_all(state());
      make_database();
      c.make();
      if (emptied) {
        fs::resize_file(database(), 0);
      } else {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
      }
      const std::string about = "store_error=corrupt path=" + db + " error=\"" + (emptied ? "empty" : "missing") +
                                "; " + c.shown_by + " shows that the node had one\"";
      expect_refused(start(explicit_args()), "code=state_database_missing " + about);
      expect_refused(start(init), R"(code=state_database_missing node_phase="node configuration" )" + about);
      EXPECT_EQ(fs::exists(database()), emptied);
      if (emptied) {
        EXPECT_EQ(fs::file_size(database()), 0U);
      }
    }
  }
}

// Deployments, managed Services and volume deletions are accepted only by
// a node with node.json, so a database that holds any of them shows that
// the node had one. Without it, neither serving (which would serve as a
// node never initialised) nor `init` (which would write a new identity)
// takes the database. A database of Projects and Workspaces alone shows
// nothing: a node served with the explicit options keeps such.
TEST_F(StartupCause, ADatabaseThatShowsTheNodeHadNodeJsonIsNotTakenWithoutIt) {
  const std::string project = "(SELECT id FROM projects LIMIT 1)";
  const auto id = [] { return "'" + platform::Uuid::random_v4().to_string() + "'"; };
  const auto deployment = [&] {
    return "INSERT INTO deployments(id,project_id,name,build_id,build_spec_json,config_json,desired_state,"
           "observed_state,generation,created_ms,updated_ms) VALUES(" +
           id() + "," + project + ",'web'," + id() + ",'{}','{}','Deleted','Deleted',2,1000,2000);";
  };
  const auto service = [&] {
    return "INSERT INTO managed_services(id,project_id,name,kind,config_json,credentials_json,runtime_json,"
           "desired_state,observed_state,generation,created_ms,updated_ms) VALUES(" +
           id() + "," + project + ",'db','postgres','{}','{}','{}','Running','Ready',1,1000,1000);";
  };
  const auto volume_deletion = [&] {
    return "INSERT INTO volume_delete_operations(id,project_id,volume_id,runtime_json,state,created_ms,updated_ms) "
           "VALUES(" +
           id() + "," + project + "," + id() + ",'{}','succeeded',1000,2000);";
  };
  struct Case {
    std::string name;
    std::string rows;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"a deleted Deployment", deployment(), "1 Deployment"},
      {"two Deployments", deployment() + deployment(), "2 Deployments"},
      {"a managed Service", service(), "1 managed Service"},
      {"a volume deletion", volume_deletion(), "1 volume deletion"},
      {"one of each", deployment() + service() + volume_deletion(),
       "1 Deployment, 1 managed Service and 1 volume deletion"},
  };
  const fs::path node_json = state() / "node.json";
  const std::vector<std::string> init = {"--state-dir", state().native(), "--incus-socket",
                                         (tmp / "no-incus.sock").native(), "init"};
  const std::vector<std::string> plain = {"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    make_database();
    plant(database(), c.rows);
    const std::string fields = R"(code=node_configuration_invalid node_phase="node configuration" path=)" +
                               node_json.native() + " error=\"missing; state.sqlite3 holds " + c.held +
                               ", which only an initialised node accepts\"";
    expect_refused(start(explicit_args()), fields);
    // The plain form, as a service unit starts it, says the same.
    expect_refused(start(plain), fields);
    // No new epoch began on the database.
    EXPECT_EQ(first_text(database(), "SELECT count(*) FROM daemon_epoch"), "0");
    expect_refused(start(init), fields);
    EXPECT_FALSE(fs::exists(fs::symlink_status(node_json)));
  }

  // A state directory without a database is told to run `init`, and is
  // left without one.
  fs::remove_all(state());
  expect_refused(start(plain), "code=run_calderixd_init_first");
  EXPECT_FALSE(fs::exists(state()));

  // A node that only served with the explicit options starts and is
  // initialised as before.
  fs::remove_all(state());
  make_database();
  DaemonChild served(explicit_args(), {}, capture.path(), "fresh");
  ASSERT_TRUE(served.wait_for_output("code=daemon_listening")) << served.describe();
  served.signal(SIGTERM);
  EXPECT_EQ(served.wait(), 0) << served.describe();
  expect_refused(start(plain), "code=run_calderixd_init_first");
  const Outcome initialised = start(init);
  EXPECT_NE(error_fields(initialised.out).find(R"(code=node_initialization_failed node_phase="host inspection")"),
            std::string::npos)
      << initialised.describe;
  EXPECT_TRUE(fs::exists(node_json));
}

// A node without node.json served without the explicit options is refused
// after a look into its database for what shows that it had the file. The
// look changes nothing in the state directory: it writes, makes and
// removes no file, not even where SQLite would recover a log left by a
// crash, keep a copy of a damaged one or migrate an older schema.
TEST_F(StartupCause, TheRefusalOfANodeWithoutNodeJsonLeavesItsStateFilesAsTheyWere) {
  const fs::path looked_at = tmp / "looked-at";
  const auto missing = [&](const std::string& held) {
    return R"(code=node_configuration_invalid node_phase="node configuration" path=)" +
           (looked_at / "node.json").native() + " error=\"missing; state.sqlite3 holds " + held +
           ", which only an initialised node accepts\"";
  };
  const auto private_directory = [&] {
    fs::remove_all(looked_at);
    fs::create_directory(looked_at);
    fs::permissions(looked_at, fs::perms::owner_all);
  };
  const auto private_file = [](const fs::path& file) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  // Commits the statements one by one on the node's database and copies
  // its state files while it is still open, as a run killed then leaves
  // them; with or without the log's index.
  const auto crash_after = [&](const std::vector<std::string>& statements, bool with_index) {
    fs::remove_all(state());
    make_database();
    auto db = open_database(database());
    for (const auto& statement : statements) ASSERT_TRUE(db.exec(statement));
    private_directory();
    for (const char* name : {"daemon.lock", "state.sqlite3", "state.sqlite3-wal", "state.sqlite3-shm"}) {
      if (!with_index && std::string_view(name).ends_with("-shm")) continue;
      fs::copy_file(state() / name, looked_at / name);
      private_file(looked_at / name);
    }
  };
  // A database an earlier release left at migration 2.
  const auto older_schema = [&](const std::string& rows) {
    private_directory();
    for (const char* name : {"daemon.lock", "state.sqlite3"}) {
      std::ofstream(looked_at / name).flush();
      private_file(looked_at / name);
    }
    auto db = open_database(looked_at / "state.sqlite3");
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
    for (int n = 1; n <= 2; ++n) {
      ASSERT_TRUE(db.exec(std::string(store::migration_text(n))));
      ASSERT_TRUE(db.exec("INSERT INTO schema_migrations VALUES(" + std::to_string(n) + ",'" +
                          store::migration_checksum(n) + "'," + std::to_string(n) + ")"));
    }
    ASSERT_TRUE(db.exec("PRAGMA user_version=2"));
    ASSERT_TRUE(db.exec("INSERT INTO projects VALUES('" + platform::Uuid::random_v4().to_string() +
                        "','p',NULL,1000,1000);" + rows));
  };
  const auto project_row = [] {
    return "INSERT INTO projects VALUES('" + platform::Uuid::random_v4().to_string() + "','p',NULL,1000,1000);";
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"a log left by a crash, with its index", [&] { crash_after({deployment_row()}, true); },
       missing("1 Deployment")},
      {"a log left by a crash, without its index", [&] { crash_after({deployment_row()}, false); },
       missing("1 Deployment")},
      {"a log damaged after the Deployment's commit",
       [&] {
         std::vector<std::string> statements{deployment_row()};
         for (int n = 0; n < 20; ++n) statements.push_back(project_row());
         crash_after(statements, true);
         const fs::path wal = looked_at / "state.sqlite3-wal";
         overwrite(wal, fs::file_size(wal) - 3 * wal_frame_size, garbage(4096));
       },
       missing("1 Deployment")},
      {"an older schema without such rows", [&] { older_schema(""); }, "code=run_calderixd_init_first"},
      {"an older schema with a Deployment", [&] { older_schema(deployment_row()); }, missing("1 Deployment")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto before = files_in(looked_at);
    expect_refused(start({"--state-dir", looked_at.native(), "--runtime-dir", run_dir().native()}), c.fields);
    EXPECT_EQ(files_in(looked_at), before);
  }
}

// What kept the look into the database from reading it is what the
// refusal names, as a start that opens the store would name it.
TEST_F(StartupCause, WhatKeepsTheRefusalFromReadingTheDatabaseIsNamed) {
  const std::string db = database().native();
  const fs::path lock = state() / "daemon.lock";
  const fs::path wal = state() / "state.sqlite3-wal";
  int holder = -1;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"another process holds the state directory",
       [&] {
         holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
       },
       "code=state_already_owned store_error=state_already_owned path=" + lock.native() +
           R"( error="locked by another process")"},
      {"a log of another database",
       [&] {
         std::ofstream(wal, std::ios::binary) << unrelated_log(tmp.path());
         fs::permissions(wal, fs::perms::owner_read | fs::perms::owner_write);
       },
       "code=node_initialization_failed store_error=corrupt path=" + wal.native() +
           R"( error="the log of another database: pages of 1024 bytes, the database's are 4096")"},
      {"a log beside an index that does not fit it",
       [&] {
         // The log of one database that is no node's, beside the index of
         // another: both of the node's page size.
         for (const char* name : {"log", "index"}) {
           const fs::path file = tmp / (std::string(name) + ".sqlite3");
           { std::ofstream create(file); }
           auto other = open_database(file);
           ASSERT_TRUE(other.exec("PRAGMA journal_mode=WAL"));
           ASSERT_TRUE(other.exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('not a node')"));
           const fs::path into = name == std::string_view("log") ? wal : state() / "state.sqlite3-shm";
           std::ofstream(into, std::ios::binary) << file_bytes(file.native() + (into == wal ? "-wal" : "-shm")).value();
           fs::permissions(into, fs::perms::owner_read | fs::perms::owner_write);
         }
       },
       "code=node_initialization_failed store_error=corrupt path=" + wal.native() +
           R"( error="the index beside the log does not fit it: it counts 3 committed frames of a log with other salts; the index is stale or the log is another database's")"},
      {"a database file that is not one",
       [&] {
         fs::resize_file(database(), 0);
         overwrite(database(), 0, "these are notes, not a database\n");
       },
       "code=node_initialization_failed store_error=corrupt path=" + db +
           R"( error="corrupt: database: sqlite error 26: file is not a database")"},
      {"a database open to others", [&] { fs::permissions(database(), fs::perms(0644)); },
       "code=private_state_invalid store_error=invalid_request path=" + db + R"( error="mode 0644, want 0600")"},
  };
  const std::vector<std::string> plain = {"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    make_database();
    c.make();
    expect_refused(start(plain), c.fields);
    // A start that opens the store says the same.
    expect_refused(start(explicit_args()), c.fields);
    if (holder >= 0) ::close(holder);
    holder = -1;
  }
}

// A write-ahead log that holds committed changes beside a database file
// that is missing or empty shows a database that is gone. The plain start's
// look into the database refuses it by the store's rule, as the start that
// opens the store does, instead of taking the node for one never
// initialised; neither writes to the log.
TEST_F(StartupCause, ALogBesideADatabaseThatIsGoneStopsTheLookAsItStopsTheStore) {
  const fs::path wal = state() / "state.sqlite3-wal";
  const std::vector<std::string> plain = {"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "emptied");
    fs::remove_all(state());
    make_database();
    {
      auto db = open_database(database());
      ASSERT_TRUE(db.set_checkpoint_on_close(false));
      ASSERT_TRUE(
          db.exec("INSERT INTO projects VALUES('" + platform::Uuid::random_v4().to_string() + "','p',NULL,1000,1000)"));
    }
    const std::uintmax_t frames = (fs::file_size(wal) - wal_header_size) / wal_frame_size;
    ASSERT_GT(frames, 0U);
    if (removed) {
      fs::remove(database());
    } else {
      fs::resize_file(database(), 0);
    }
    const FileState log_before = file_state(wal);
    const std::string fields = "code=state_database_missing store_error=corrupt path=" + wal.native() +
                               " error=\"holds " + std::to_string(frames) +
                               " frames of committed changes, but state.sqlite3 is " + (removed ? "missing" : "empty") +
                               "\"";
    expect_refused(start(plain), fields);
    expect_refused(start(explicit_args()), fields);
    EXPECT_EQ(file_state(wal), log_before);
  }
}

// A rollback journal beside the database that the store's open discards,
// having nothing in it to roll back, is as good as absent to the plain
// start's look: both refuse the database for what it holds.
TEST_F(StartupCause, AJournalWithNothingToRollBackStopsTheLookAsItStopsTheStore) {
  const fs::path journal = state() / "state.sqlite3-journal";
  const std::vector<std::string> plain = {"--state-dir", state().native(), "--runtime-dir", run_dir().native()};
  const std::string fields = R"(code=node_configuration_invalid node_phase="node configuration" path=)" +
                             (state() / "node.json").native() +
                             " error=\"missing; state.sqlite3 holds 1 Deployment, which only an initialised node "
                             "accepts\"";
  for (const std::string& bytes : {std::string("\x01"), garbage(8192)}) {
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    fs::remove_all(state());
    make_database();
    plant(database(), deployment_row());
    std::ofstream(journal, std::ios::binary) << bytes;
    fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
    expect_refused(start(plain), fields);
    expect_refused(start(explicit_args()), fields);
  }
}

// Another SQLite process with the database open keeps the plain start's
// look from reading it: the start names the database and says so.
TEST_F(StartupCause, ADatabaseOpenInAnotherProcessStopsTheLookByName) {
  make_database();
  SqliteProcess other(database());
  ASSERT_EQ(other.run("SELECT count(*) FROM projects"), "1");
  expect_refused(start({"--state-dir", state().native(), "--runtime-dir", run_dir().native()}),
                 "code=state_already_owned store_error=state_already_owned path=" + database().native() +
                     R"( error="open in another process")");
}

// Another program that holds one of SQLite's locks on the database keeps
// the start from its own: the start waits SQLite's 5 s for it, then stops,
// naming the database and which locks the bytes show held there, in both
// journal modes, whatever the program is doing: SQLite's write lock, held
// by a write transaction and kept by a shell in exclusive locking mode
// after it committed; SQLite's read lock on a database in rollback mode,
// which keeps out the exclusive lock of the switch to write-ahead logging,
// held by a read transaction and kept by such a shell after it read; the
// database held exclusively, as such a shell holds a database in
// write-ahead-log mode; and SQLite's locks where the bytes are some of the
// range only, as a program that is not SQLite holds them. The same for the
// locks of the log's index, which SQLite retries for inside a read without
// its busy handler: the log's write lock, and the in-use byte or every read
// mark held exclusively. Busy, never an internal failure.
TEST_F(StartupCause, AnotherProgramsLockStopsTheStartByWhatItHolds) {
  struct Case {
    std::string name;
    std::function<void(SqliteProcess&)> hold;
    std::string words;
  };
  const std::string write_lock = "another process holds SQLite's write lock on the database";
  const std::string read_lock =
      "another process holds SQLite's read lock on the database, which keeps the switch to write-ahead logging out";
  const std::string exclusive = "another process holds the database locked exclusively";
  const std::string some = "another process holds SQLite's locks on the database";
  std::optional<platform::files::Descriptor> bare;
  // A program that is not SQLite, holding bytes of the database file.
  const auto bare_lock = [&](short type, off_t start, const std::function<void(SqliteProcess&)>& before = {}) {
    return [&, type, start, before](SqliteProcess& other) {
      if (before) {
        ASSERT_NO_FATAL_FAILURE(before(other));
      }
      bare.emplace(::open(database().c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(store::sqlite_locks::take(bare->get(), type, start, 1), true);
    };
  };
  const auto rollback_mode = [](SqliteProcess& other) {
    ASSERT_EQ(other.run("PRAGMA journal_mode=DELETE"), "delete");
  };
  // A program that is not SQLite, holding bytes of the log's index exclusively:
  // one that an SQLite connection made and keeps open (`opened`), or an empty
  // one of its own.
  const auto index_lock = [&](off_t start, off_t length, bool opened) {
    return [&, start, length, opened](SqliteProcess& other) {
      const fs::path index = state() / "state.sqlite3-shm";
      if (opened) {
        ASSERT_EQ(other.run("SELECT count(*) FROM projects"), "1");
      } else {
        platform::files::Descriptor made(::open(index.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_GE(made.get(), 0);
      }
      bare.emplace(::open(index.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(store::sqlite_locks::take(bare->get(), F_WRLCK, start, length), true);
    };
  };
  using store::sqlite_locks::pending_byte;
  using store::sqlite_locks::reserved_byte;
  using store::sqlite_locks::shared_first;
  const std::vector<Case> cases = {
      {"a write transaction", [](SqliteProcess& other) { ASSERT_EQ(other.run("BEGIN IMMEDIATE"), "ok"); },
       write_lock},
      {"a write transaction on a database in rollback mode",
       [&](SqliteProcess& other) {
         ASSERT_NO_FATAL_FAILURE(rollback_mode(other));
         ASSERT_EQ(other.run("BEGIN IMMEDIATE"), "ok");
       },
       write_lock},
      {"a read transaction on a database in rollback mode",
       [&](SqliteProcess& other) {
         ASSERT_NO_FATAL_FAILURE(rollback_mode(other));
         ASSERT_EQ(other.run("BEGIN; SELECT count(*) FROM projects"), "1");
       },
       read_lock},
      {"a shell in exclusive locking mode, after a read",
       [](SqliteProcess& other) {
         ASSERT_EQ(other.run("PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM projects"), "1");
       },
       exclusive},
      {"a shell in exclusive locking mode on a database in rollback mode, after a read",
       [&](SqliteProcess& other) {
         ASSERT_NO_FATAL_FAILURE(rollback_mode(other));
         ASSERT_EQ(other.run("PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM projects"), "1");
       },
       read_lock},
      {"a shell in exclusive locking mode on a database in rollback mode, after a committed write",
       [&](SqliteProcess& other) {
         ASSERT_NO_FATAL_FAILURE(rollback_mode(other));
         ASSERT_EQ(other.run("PRAGMA locking_mode=EXCLUSIVE; UPDATE projects SET name = name; SELECT 'ok'"), "ok");
       },
       write_lock},
      {"a program that is not SQLite on the pending byte", bare_lock(F_WRLCK, pending_byte), some},
      {"... on the reserved byte of a database in rollback mode", bare_lock(F_WRLCK, reserved_byte, rollback_mode),
       write_lock},
      {"... on one byte of the shared range, exclusively", bare_lock(F_WRLCK, shared_first + 7), some},
      {"... on one byte of the shared range of a database in rollback mode, shared",
       bare_lock(F_RDLCK, shared_first + 7, rollback_mode), some},
      {"... on the log's write lock in the index", index_lock(store::sqlite_locks::index_write_lock, 1, true),
       write_lock},
      {"... on the index's in-use byte", index_lock(store::sqlite_locks::index_in_use, 1, false), some},
      {"... on every read mark of the index",
       index_lock(store::sqlite_locks::read_mark_locks, store::sqlite_locks::read_mark_count, true), some},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    make_database();
    SqliteProcess other(database());
    ASSERT_NO_FATAL_FAILURE(c.hold(other));
    expect_refused(start(explicit_args()), "code=node_initialization_failed store_error=busy path=" +
                                               database().native() + " error=\"" + c.words + "\"");
    bare.reset();
  }
}

// A write-ahead log that changes each time the start has read it, while no
// process holds any of SQLite's locks (here the start's own reads make it
// grow, as a program that writes the log without SQLite's locks would): the
// start reads it again for as long as it waits for any other program, then
// stops as busy, saying that the log kept changing, not that a lock was held.
TEST_F(StartupCause, ALogThatKeepsChangingWithNoLockHeldIsBusyInItsOwnWords) {
  make_database();
  {
    auto db = open_database(database());
    ASSERT_TRUE(db.set_checkpoint_on_close(false));
    ASSERT_TRUE(
        db.exec("INSERT INTO projects VALUES('" + platform::Uuid::random_v4().to_string() + "','p',NULL,1000,1000)"));
  }
  ASSERT_GT(fs::file_size(state() / "state.sqlite3-wal"), 0U);
  std::map<std::string, std::string> changing = {
      {"LD_PRELOAD", CALDERIX_APPEND_AT_LOG_READ},
      // A sanitizer's runtime would otherwise refuse to come after it.
      {"ASAN_OPTIONS", "verify_asan_link_order=0"},
  };
  expect_refused(start(explicit_args(), changing),
                 "code=node_initialization_failed store_error=busy path=" + database().native() +
                     " error=\"the write-ahead log beside the database kept changing while it was read, and no process "
                     "holds SQLite's locks on it\"");
}

// A write transaction that another program began on the database in
// rollback mode, and that has written nothing yet, so that no journal shows
// it, holds SQLite's write lock: the start and `init` wait for it as for
// any write transaction (SQLite itself would refuse the switch to
// write-ahead logging at once), and go on once it commits.
TEST_F(StartupCause, AWriteTransactionThatHasNoJournalYetIsWaitedFor) {
  const std::string waiting = "waiting for another process's write transaction on the database";
  for (const bool init : {false, true}) {
    SCOPED_TRACE(init ? "init" : "a start");
    fs::remove_all(state());
    make_database();
    SqliteProcess other(database());
    ASSERT_EQ(other.run("PRAGMA journal_mode=DELETE"), "delete");
    ASSERT_EQ(other.run("BEGIN IMMEDIATE"), "ok");
    ASSERT_FALSE(fs::exists(state() / "state.sqlite3-journal"));
    std::vector<std::string> args = explicit_args();
    if (init) args = {"--state-dir", state().native(), "--incus-socket", (tmp / "no-incus.sock").native(), "init"};
    DaemonChild child(args, {}, capture.path(), init ? "init" : "start");
    ASSERT_TRUE(child.wait_for_output(waiting)) << child.describe();
    ASSERT_EQ(other.run("INSERT INTO projects VALUES('0123abcd-ef45-6789-abcd-ef0123456789','theirs',NULL,1,1)"),
              "ok");
    ASSERT_EQ(other.run("COMMIT"), "ok");
    other.end();
    if (init) {
      // On to Incus, which is not there: the store was opened.
      EXPECT_EQ(child.wait(), 1) << child.describe();
      EXPECT_NE(child.out().find(R"(node_phase="host inspection")"), std::string::npos) << child.describe();
    } else {
      ASSERT_TRUE(child.wait_for_output("code=daemon_listening")) << child.describe();
      child.signal(SIGTERM);
      EXPECT_EQ(child.wait(), 0) << child.describe();
    }
    EXPECT_EQ(lines_with(child.out(), waiting), 1) << child.describe();
    EXPECT_EQ(first_text(database(), "SELECT name FROM projects WHERE id='0123abcd-ef45-6789-abcd-ef0123456789'"),
              "theirs");
    EXPECT_EQ(first_text(database(), "PRAGMA journal_mode"), "wal");
  }
}

// A start that finds another start looking into the state directory (which
// holds daemon.lock shared while it reads) waits for the look to end and
// serves; one that finds the directory owned by a daemon or `init` is
// refused at once, without waiting.
TEST_F(StartupCause, AStartWaitsForALookButNotForAnOwner) {
  make_database();
  const fs::path lock = state() / "daemon.lock";
  const std::string waiting = "waiting for another process that reads the state directory";
  std::optional<platform::files::Descriptor> look(std::in_place, ::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(look->get(), LOCK_SH | LOCK_NB), 0);
  DaemonChild served(explicit_args(), {}, capture.path(), "waits");
  ASSERT_TRUE(served.wait_for_output(waiting)) << served.describe();
  look.reset();
  ASSERT_TRUE(served.wait_for_output("code=daemon_listening")) << served.describe();
  served.signal(SIGTERM);
  EXPECT_EQ(served.wait(), 0) << served.describe();

  const platform::files::Descriptor owner(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(owner.get(), LOCK_EX | LOCK_NB), 0);
  const Outcome refused = start(explicit_args());
  expect_refused(refused, "code=state_already_owned store_error=state_already_owned path=" + lock.native() +
                              R"( error="locked by another process")");
  EXPECT_EQ(refused.out.find(waiting), std::string::npos) << refused.describe;
}

// A start reads node.json once: the Incus configuration, the node's
// identity and what the file says of both come from one reading of it.
TEST_F(StartupCause, AStartReadsNodeJsonOnce) {
  make_database();
  const fs::path node_json = state() / "node.json";
  std::ofstream(node_json) << R"({"version":1,"bootstrap":{"id":"0123abcd-ef45-6789-abcd-ef0123456789","socket":")"
                           << (tmp / "no-incus.sock").native() << R"("},"resolved_image":")" << image << R"("})";
  fs::permissions(node_json, fs::perms::owner_read | fs::perms::owner_write);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Its closes are watched too: two opens one after the other would
  // otherwise be told as one.
  ASSERT_GE(::inotify_add_watch(watch, state().c_str(), IN_OPEN | IN_CLOSE), 0);

  DaemonChild daemon({"--state-dir", state().native(), "--runtime-dir", run_dir().native()},
                     {{"CALDERIX_DOCKER_SOCKET", (tmp / "no-docker.sock").native()}}, capture.path(), "initialised");
  ASSERT_TRUE(daemon.wait_for_output("code=daemon_listening")) << daemon.describe();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.describe();

  int opened = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0 && event->len > 0 && std::string_view(event->name) == "node.json") ++opened;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opened, 1);
}

// A node.json whose form is right but whose values a later use would refuse
// stops serving and `init` alike, naming the file, the member and the rule;
// and `init` writes no such file in the first place.
TEST_F(StartupCause, NodeJsonValuesALaterUseWouldRefuseStopTheStartByName) {
  const fs::path node_json = state() / "node.json";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string long_socket = "/" + std::string(107, 's');
  struct Case {
    std::string name;
    std::string id;
    std::string socket;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nil identifier", nil, "/var/lib/incus/unix.socket", "bootstrap.id " + nil + ", want a UUID that is not nil"},
      {"socket beyond a socket address", "0123abcd-ef45-6789-abcd-ef0123456789", long_socket,
       "bootstrap.socket of 108 bytes, want at most 107 to fit a socket address"},
  };
  const std::vector<std::string> init = {"--state-dir", state().native(), "init"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    make_database();
    std::ofstream(node_json) << R"({"version":1,"bootstrap":{"id":")" << c.id << R"(","socket":")" << c.socket
                             << R"("},"resolved_image":")" << image << R"("})";
    fs::permissions(node_json, fs::perms(0600));
    const std::string fields = R"(code=node_configuration_invalid node_phase="node configuration" path=)" +
                               node_json.native() + " error=\"" + c.error + "\"";
    expect_refused(start(explicit_args()), fields);
    expect_refused(start({"--state-dir", state().native(), "--runtime-dir", run_dir().native()}), fields);
    std::vector<std::string> again = init;
    again.insert(again.begin() + 2, {"--incus-socket", c.socket});
    expect_refused(start(again), fields);
  }

  fs::remove_all(state());
  expect_refused(start({"--state-dir", state().native(), "--incus-socket", long_socket, "init"}),
                 R"(code=node_initialization_failed node_phase="backend reconciliation" )"
                 R"(error="bootstrap.socket of 108 bytes, want at most 107 to fit a socket address")");
  EXPECT_FALSE(fs::exists(fs::symlink_status(node_json)));
}

// A uid that no process can hold (the kernel's "no user") gets no ACL entry
// on the pairing code file instead of stopping the start.
TEST_F(StartupCause, AnOperatorUidNoProcessCanHoldDoesNotStopTheStart) {
  DaemonChild daemon(
      explicit_args(),
      {{"CALDERIX_OPERATOR_UIDS", "+4000,4294967295"}, {"CALDERIX_OPERATOR_GID", std::to_string(::getegid())}},
      capture.path(), "operators");
  ASSERT_TRUE(daemon.wait_for_output("code=daemon_listening")) << daemon.describe();
  std::string acl(1024, '\0');
  const ssize_t n =
      ::getxattr((run_dir() / "ui-pairing-code").c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  const std::vector<std::uint32_t> reader = {4000};
  EXPECT_EQ(acl, daemon::socket::reader_acl(::geteuid(), reader));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.describe();
}

// At start the node says once what each backend offers.
TEST_F(StartupCause, TheStartSaysWhatEachBackendOffers) {
  DaemonChild daemon(explicit_args(), {}, capture.path(), "backends");
  ASSERT_TRUE(daemon.wait_for_output("code=daemon_listening")) << daemon.describe();
  const std::string out = daemon.out();
  const std::string workspaces =
      " INFO calderixd: workspaces backend incus_socket=" + (tmp / "no-incus.sock").native() +
      " incus_project=calderix socket_exists=false\n";
  const std::string deployments = " INFO calderixd: deployments and services not offered reason=node_not_initialized\n";
  EXPECT_NE(out.find(workspaces), std::string::npos) << out;
  EXPECT_EQ(out.find(workspaces), out.rfind(workspaces)) << out;
  EXPECT_NE(out.find(deployments), std::string::npos) << out;
  EXPECT_EQ(out.find(deployments), out.rfind(deployments)) << out;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.describe();
  // A node that only served has none of the files that show earlier use:
  // they come with its first Workspace, device key or build.
  for (const char* never : {"credentials", "device-keys.json", "deployment-builder", "node.json"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(state() / never))) << never;
  }
}

}  // namespace
}  // namespace calderix::testing

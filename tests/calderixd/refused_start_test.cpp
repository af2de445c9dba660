// A serving start refused after it opened its store answers only once the
// store is closed in order, whichever step refused it, and so does one
// whose serving an accept failure ended: a process that ended right after
// the answer would otherwise leave the database open, its write-ahead log to
// be recovered (and reported) by the next start. A start refused for what
// the database or its log holds closes the store without folding the log
// back, and leaves both as it found them. And whatever a start did not
// foresee (an exception) still ends in its one error event instead of
// ending the process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "calderixd/cli.hpp"
#include "calderixd/node.hpp"
#include "calderixd/startup.hpp"
#include "incus/bootstrap_record.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/file_damage.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_listeners.hpp"
#include "support/state_files.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

namespace fs = std::filesystem;

class RefusedStart : public ::testing::Test {
 protected:
  fs::path state() const { return tmp / "state"; }
  fs::path run_dir() const { return tmp / "run"; }

  // A node never initialised, served with the explicit options.
  std::vector<std::string> explicit_args(const fs::path& runtime) const {
    return {"calderixd",     "--state-dir",    state().native(), "--runtime-dir", runtime.native(),
            "--incus-socket", (tmp / "no-incus.sock").native(), "--incus-project", "calderix",
            "--storage-pool", "trial",          "--network",      "trial",          "--image",
            std::string(64, '0')};
  }

  // The report of a start that had to fail. One that serves instead is
  // stopped as soon as it says so (its signal listener takes the signal).
  StartupReport refused(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    auto args = parse_args(argv);
    EXPECT_TRUE(args);
    const platform::log::SinkGuard stop_if_served([](std::string_view line) {
      if (line.find("code=daemon_listening") != std::string_view::npos) ::raise(SIGTERM);
    });
    auto outcome = testing::run_task(run(std::move(*args), Environment(environment)));
    EXPECT_FALSE(outcome);
    if (outcome) return {};
    return report(outcome.error());
  }

  testing::TempDir tmp;
};

TEST_F(RefusedStart, AfterTheStoreOpenedClosesItBeforeItAnswers) {
  const std::string uid = std::to_string(::geteuid());
  const fs::path long_run = tmp / std::string(120, 'r');
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::map<std::string, std::string> environment;
    fs::path runtime;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"operator users without their group", [] {}, {{"CALDERIX_OPERATOR_UIDS", uid}}, run_dir(),
       "operator_gid_required"},
      {"a runtime directory open to a group",
       [this] {
         fs::create_directory(run_dir());
         fs::permissions(run_dir(), fs::perms(0710));
       },
       {},
       run_dir(),
       "socket_io"},
      {"a runtime directory whose socket path is too long", [] {}, {}, long_run, "socket_io"},
      {"a file where the socket goes",
       [this] {
         fs::create_directory(run_dir());
         fs::permissions(run_dir(), fs::perms(0700));
         std::ofstream(run_dir() / "calderixd.sock") << "x";
       },
       {},
       run_dir(),
       "owner_type_or_permissions"},
      {"a directory where the endpoint file goes",
       [this] {
         fs::create_directory(run_dir());
         fs::permissions(run_dir(), fs::perms(0700));
         fs::create_directory(run_dir() / "ui-endpoint");
       },
       {},
       run_dir(),
       "browser_endpoint_file"},
      {"an epoch the start cannot record",
       [this] {
         auto db = testing::open_database(state() / "state.sqlite3");
         testing::overwrite_root_page(db, state() / "state.sqlite3", "daemon_epoch");
       },
       {},
       run_dir(),
       "node_initialization_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::remove_all(run_dir());
    fs::remove_all(long_run);
    // A database as a stopped node leaves it, for the refused start to
    // open and write its epoch into.
    auto opened = testing::run_task(store::SqliteStore::open(state()));
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(testing::run_task((*opened)->shutdown()));
    c.arrange();
    EXPECT_EQ(refused(explicit_args(c.runtime), c.environment).code, c.code);
    testing::expect_database_closed(state());
  }
}

// An accept failure ends serving without the ordered stop, and the start
// still answers only once its store is closed.
TEST_F(RefusedStart, AnAcceptFailureWhileServingClosesTheStoreBeforeTheStartAnswers) {
  auto args = parse_args(explicit_args(run_dir()));
  ASSERT_TRUE(args);
  const platform::log::SinkGuard fail_once_served([](std::string_view line) {
    if (line.find("code=daemon_listening") != std::string_view::npos) testing::fail_loopback_accepts();
  });
  auto outcome = testing::run_task(run(std::move(*args), Environment()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(report(outcome.error()).code, "browser_listener_io");
  testing::expect_database_closed(state());
}

// A start refused for what the database or its log holds, once SQLite has
// read the log (an epoch the assembly cannot record, a stranger's log of
// the database's page size that SQLite takes for the database's own),
// leaves both as it found them: a close that folded the log back would
// write what the damage left, or the stranger's pages, into the database
// file and delete the log with the node's last changes. With the node's own
// files back, every Project is there.
TEST_F(RefusedStart, ARefusalForWhatTheDatabaseHoldsLeavesItAndItsLogAsTheyWere) {
  constexpr int project_count = 10;
  const fs::path source = tmp / "source";
  std::int64_t epoch_root = 0;
  {
    auto made = testing::run_task(store::SqliteStore::open(source));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(testing::run_task((*made)->shutdown()));
    auto root =
        testing::query_text(source / "state.sqlite3", "SELECT rootpage FROM sqlite_schema WHERE name='daemon_epoch'");
    ASSERT_TRUE(root);
    epoch_root = std::stoll(*root);
  }
  // The node's database with its Projects in the log, as a run killed while
  // serving leaves it: copied while the store that wrote them is open.
  std::vector<std::optional<std::string>> image;
  {
    auto opened = testing::run_task(store::SqliteStore::open(source));
    ASSERT_TRUE(opened) << opened.error().message();
    for (int n = 0; n < project_count; ++n) {
      service::Command command = service::CreateProject{
          service::ReplayKey{"POST /v1/projects", platform::crypto::sha256_hex(std::to_string(n)),
                             platform::Uuid::random_v4()},
          core::ProjectId::generate(), "p" + std::to_string(n), std::nullopt, 1000};
      ASSERT_TRUE(testing::run_task((*opened)->execute(std::move(command))));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      image.push_back(testing::file_bytes(source / ("state.sqlite3" + std::string(suffix))));
    }
    ASSERT_TRUE(testing::run_task((*opened)->shutdown()));
  }
  const auto put_image = [&] {
    fs::remove_all(state());
    fs::create_directory(state());
    fs::permissions(state(), fs::perms::owner_all);
    int file = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path path = state() / ("state.sqlite3" + std::string(suffix));
      ASSERT_TRUE(image[file]) << path;
      std::ofstream(path, std::ios::binary) << *image[file++];
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
  };
  const std::string stranger = testing::unrelated_log(tmp.path(), 4096);

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"an epoch the start cannot record",
       [&] {
         testing::overwrite(state() / "state.sqlite3", static_cast<std::uintmax_t>(epoch_root - 1) * 4096,
                            testing::garbage(4096));
       },
       "node_initialization_failed"},
      {"a stranger's log of the database's page size, without its index",
       [&] {
         std::ofstream(state() / "state.sqlite3-wal", std::ios::binary | std::ios::trunc) << stranger;
         fs::remove(state() / "state.sqlite3-shm");
       },
       "schema_unsupported_or_altered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_image();
    c.damage();
    const testing::FileState database = testing::file_state(state() / "state.sqlite3");
    const testing::FileState log = testing::file_state(state() / "state.sqlite3-wal");
    const bool index = fs::exists(state() / "state.sqlite3-shm");
    EXPECT_EQ(refused(explicit_args(run_dir()), {}).code, c.code);
    EXPECT_EQ(testing::file_state(state() / "state.sqlite3"), database);
    EXPECT_EQ(testing::file_state(state() / "state.sqlite3-wal"), log);
    EXPECT_EQ(fs::exists(state() / "state.sqlite3-shm"), index);
    EXPECT_TRUE(testing::lock_is_free(state() / "daemon.lock"));

    put_image();
    EXPECT_EQ(testing::query_text(state() / "state.sqlite3", "SELECT count(*) FROM projects"),
              std::to_string(project_count));
  }
}

// A start refused for what it reads of the work to recover, after it has
// recorded its new epoch, beside a log of more than 1000 frames (the log
// SQLite copies into the database file by itself at the next commit):
// nothing it did reaches the database file or the log.
TEST_F(RefusedStart, ARefusalAfterTheNewEpochLeavesALongLogAndTheDatabaseAsTheyWere) {
  const fs::path database = state() / "state.sqlite3";
  {
    auto opened = testing::run_task(store::SqliteStore::open(state()));
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(testing::run_task((*opened)->shutdown()));
  }
  {
    auto db = testing::open_database(database);
    testing::overwrite_root_page(db, database, "deployment_pending_work");
    ASSERT_TRUE(db.exec("PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(db.set_checkpoint_on_close(false));
    for (int n = 0; n < 600; ++n) {
      ASSERT_TRUE(db.exec("INSERT INTO projects VALUES('" + platform::Uuid::random_v4().to_string() + "','k" +
                          std::to_string(n) + "',NULL,1000,1000)"));
    }
  }
  const fs::path wal = state() / "state.sqlite3-wal";
  ASSERT_GT((fs::file_size(wal) - testing::wal_header_size) / testing::wal_frame_size, 1000U);
  const testing::FileState database_before = testing::file_state(database);
  const testing::FileState log_before = testing::file_state(wal);

  EXPECT_EQ(refused(explicit_args(run_dir()), {}).code, "node_initialization_failed");
  EXPECT_EQ(testing::file_state(database), database_before);
  EXPECT_EQ(testing::file_state(wal), log_before);
  EXPECT_EQ(testing::query_text(database, "SELECT count(*) FROM projects"), "600");
}

// The runtime directory's socket path must fit a socket address: a longer
// one is refused as every other unusable path is, by name and with the
// limit, before the directory is made.
TEST_F(RefusedStart, ASocketPathThatFitsNoSocketAddressIsNamed) {
  for (const std::size_t length : {std::size_t{93}, std::size_t{200}}) {
    const fs::path runtime = tmp / std::string(length, 'r');
    const fs::path socket = runtime / "calderixd.sock";
    SCOPED_TRACE(socket.native().size());
    const StartupReport got = refused(explicit_args(runtime), {});
    EXPECT_EQ(got.code, "socket_io");
    EXPECT_EQ(got.path, socket.native());
    EXPECT_EQ(got.error,
              "of " + std::to_string(socket.native().size()) + " bytes, want at most 107 to fit a socket address");
    EXPECT_FALSE(fs::exists(runtime));
  }
}

// What escapes a start as an exception (here from the factory of the Docker
// backends, which a node with a Docker installation calls) ends the process
// with status 1 and the one error event, in the exception's own words.
TEST_F(RefusedStart, AnExceptionEndsTheStartInItsErrorEvent) {
  fs::create_directory(state());
  fs::permissions(state(), fs::perms(0700));
  auto record = incus::NodeBootstrap::make(platform::Uuid::random_v4(), tmp / "no-incus.sock", std::nullopt);
  ASSERT_TRUE(record);
  ASSERT_TRUE(node::save(state(), node::Settings{1, *record, std::nullopt}, true));
  for (const char* file : {"docker.sock", "docker", "plugins/docker-buildx"}) {
    fs::create_directories((tmp / file).parent_path());
    std::ofstream(tmp / file) << "x";
  }
  const std::map<std::string, std::string> environment = {
      {"CALDERIX_DOCKER_SOCKET", (tmp / "docker.sock").native()},
      {"CALDERIX_DOCKER_EXECUTABLE", (tmp / "docker").native()},
      {"CALDERIX_BUILDX_PLUGIN_DIR", (tmp / "plugins").native()}};
  const DockerBackendsFactory throwing = []() -> std::shared_ptr<docker::DockerBackends> {
    throw std::runtime_error("the backends could not be made");
  };
  testing::LogCapture log("daemon stopped");
  EXPECT_EQ(entry(explicit_args(run_dir()), Environment(environment), throwing), 1);
  EXPECT_EQ(log.count("code=daemon_execution_failed"), 1);
  EXPECT_EQ(log.last_field("daemon stopped", "error"), "the backends could not be made");
  testing::expect_database_closed(state());
}

}  // namespace
}  // namespace calderix::daemon

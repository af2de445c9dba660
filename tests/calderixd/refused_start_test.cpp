// A serving start refused after it opened its store answers only once the
// store is closed in order, whichever step refused it: a process that ended
// right after the answer would otherwise leave the database open, its
// write-ahead log to be recovered (and reported) by the next start. And
// whatever a start did not foresee (an exception) still ends in its one
// error event instead of ending the process.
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
#include "platform/log.hpp"
#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/file_damage.hpp"
#include "support/log_capture.hpp"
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

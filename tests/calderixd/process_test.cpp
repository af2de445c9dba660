// The calderixd executable as a process: exit statuses, where its output
// goes, the state directory it prepares, and the one error event of a failed
// start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "calderixd/daemon_child.hpp"
#include "platform/json.hpp"
#include "store/worker.hpp"
#include "support/incus_standin.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;

// The status stays -1 if the child never started or its wait gave no value. The tests expect 0, 1
// or 2, so such a run cannot pass as a real exit.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the permission bits along with set-user-ID, set-group-ID and sticky, without the file
// type: a directory's 040700 becomes 0700. If stat fails, the check records it and the zeroed
// struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string describe(const Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstdout:\n" + o.out + "stderr:\n" + o.err;
}

// GoogleTest builds a new fixture for each test, so directories and the run counter are not shared
// between tests. Several runs within one test do share tmp, and what one run leaves there is seen
// by the next.
class DaemonProcess : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and is inherited by children, so it is fixed here and
  // put back in TearDown. Under 022 a directory created with mode 0777 comes out as 0755, so a
  // 0700 found later cannot come from the umask.
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override { ::umask(previous_umask_); }

  // Runs the executable with exactly this environment, standard input
  // empty and both outputs captured. "{tmp}" in an argument or value
  // stands for the test's temporary directory.
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> expanded;
    for (auto& a : args) expanded.push_back(expand(a));
    std::map<std::string, std::string> values;
    for (auto& [name, value] : environment) values[name] = expand(value);
    // The counter gives each run of a test its own name, run0, run1 and so on, within the one
    // capture directory.
    DaemonChild child(expanded, values, capture.path(), "run" + std::to_string(runs_++));
    Outcome outcome;
    // A non-fatal check with an explicit return, because a fatal GoogleTest assertion can only be
    // used in a function returning void.
    EXPECT_TRUE(child.started());
    if (!child.started()) return outcome;
    // The outputs are read after the wait, once the process can write no more.
    outcome.status = child.wait().value_or(-1);
    outcome.out = child.out();
    outcome.err = child.err();
    return outcome;
  }

  // Replaces each "{tmp}", whose length is the 5 passed to replace. The search restarts at the
  // beginning after each replacement, so the temporary path must not itself contain the marker or
  // the loop would not end.
  std::string expand(std::string text) const {
    for (auto at = text.find("{tmp}"); at != std::string::npos; at = text.find("{tmp}")) {
      text.replace(at, 5, tmp.path().native());
    }
    return text;
  }

  // Asserts the failed start: status 1, nothing on standard output but the
  // one error event, with exactly these fields ("{tmp}" expanded).
  void expect_error_event(const Outcome& o, const std::string& fields) {
    EXPECT_EQ(o.status, 1) << describe(o);
    // Group 1 is the optional fraction of a second and group 2 the fields. The dot does not match
    // a line feed and regex_match must consume the whole text, so a second line of output makes
    // the match fail.
    static const std::regex line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z ERROR calderixd: daemon stopped; see dependency and daemon setup guide (.*)\n$)");
    std::smatch match;
    // A failure here leaves only this helper. The calling test carries on with its next statement.
    ASSERT_TRUE(std::regex_match(o.out, match, line)) << describe(o);
    EXPECT_EQ(match[2].str(), expand(fields)) << describe(o);
  }

  TempDir tmp;
  // Outputs are kept apart from the directories the daemon is pointed at.
  TempDir capture;

 private:
  // Written by SetUp and read by TearDown.
  mode_t previous_umask_ = 0;
  int runs_ = 0;
};

TEST_F(DaemonProcess, HelpGoesToStandardOutputAndTouchesNothing) {
  // Covers help as an option and as a command, with init before or after it.
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"-h"}, {"help"}, {"help", "init"}, {"init", "--help"}};
  for (const auto& args : cases) {
    // Both variables name directories that do not exist, inside tmp. If a help run created either
    // one, the emptiness check after the loop would see it.
    const Outcome o = run(args, {{"HOME", "{tmp}/home"}, {"XDG_RUNTIME_DIR", "{tmp}/run"}});
    EXPECT_EQ(o.status, 0) << describe(o);
    EXPECT_NE(o.out.find("Usage: calderixd"), std::string::npos) << describe(o);
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(DaemonProcess, MalformedCommandLineExitsWithStatusTwo) {
  // Option position matters: "--network n" after init is a malformed command line with status 2,
  // while the same option before init is parsed and then refused with status 1, as the failed
  // start test shows.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--version"},
      {"--state-dir"},
      {"--state-dir="},
      {"--storage-pool"},
      {"init", "--network", "n"},
      {"init", "--storage-path", "{tmp}/pool"},
      {"start"},
  };
  for (const auto& args : cases) {
    const Outcome o = run(args, {{"HOME", "{tmp}/home"}, {"XDG_RUNTIME_DIR", "{tmp}/run"}});
    EXPECT_EQ(o.status, 2) << describe(o);
    // Usage faults go to standard error and leave standard output empty, the reverse of a failed
    // start, which reports its event on standard output.
    EXPECT_EQ(o.out, "") << describe(o);
    EXPECT_TRUE(o.err.starts_with("error: ")) << describe(o);
    EXPECT_NE(o.err.find("Usage: calderixd"), std::string::npos) << describe(o);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(DaemonProcess, FailedStartLogsOneErrorEventWithItsCode) {
  // Gives the "{tmp}/exists/state" row a parent that is already there, so that run gets past the
  // state directory step and stops at the missing runtime directory.
  fs::create_directory(tmp / "exists");
  // A regular file in the middle of a path, to make creating the parent fail. The temporary stream
  // closes at the end of the statement, so the file is complete before a run starts.
  std::ofstream(tmp / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string fields;
  };
  // Both directories are usable, so a row built on this fails because of its arguments or because
  // the node has not been initialised.
  const std::map<std::string, std::string> good = {{"XDG_STATE_HOME", "{tmp}/state"}, {"XDG_RUNTIME_DIR", "{tmp}/run"}};
  // Taken from the library, not spelled out, so that the expected text follows the wording of the
  // platform the test runs on.
  const std::string not_a_directory = std::make_error_code(std::errc::not_a_directory).message();
  // An empty variable counts as set. With XDG_STATE_HOME empty and HOME valid, the state path
  // becomes the relative "calderix" and is refused, with no fallback to HOME. The rows share one
  // tmp and run in order; the last names {tmp}/fresh, which no earlier row uses, so its outcome
  // does not depend on state they left.
  const std::vector<Case> cases = {
      // The state directory.
      {{}, {}, "code=state_directory_required"},
      {{},
       {{"XDG_STATE_HOME", ""}, {"HOME", "{tmp}"}},
       R"(code=absolute_directories_required path=calderix error="not absolute")"},
      {{"--state-dir", "relative"},
       {{"XDG_STATE_HOME", "{tmp}"}},
       R"(code=absolute_directories_required path=relative error="not absolute")"},
      {{"--state-dir", "/"}, {}, "code=state_parent_required"},
      {{"--state-dir", "{tmp}/file/below/state"},
       {},
       "code=state_parent_unavailable path=" + (tmp / "file/below").native() + " error=\"" + not_a_directory + "\""},
      // Serving: the runtime directory, then the backend options.
      {{"--state-dir", "{tmp}/exists/state"}, {}, "code=private_runtime_directory_required"},
      {{},
       {{"XDG_STATE_HOME", "{tmp}"}, {"XDG_RUNTIME_DIR", ""}},
       R"(code=absolute_directories_required path=calderix error="not absolute")"},
      {{"--runtime-dir", "run"}, good, R"(code=absolute_directories_required path=run error="not absolute")"},
      {{}, good, "code=run_calderixd_init_first"},
      {{"--runtime-dir", "{tmp}/r"}, {{"XDG_STATE_HOME", "{tmp}/state"}}, "code=run_calderixd_init_first"},
      {{"--incus-project", "p", "--storage-pool", "s"}, good, "code=incomplete_explicit_backend_configuration"},
      {{"--incus-project", "p", "--storage-pool", "s", "--network", "n", "--image", "alias"},
       good,
       "code=runtime_configuration_invalid"},
      // Node initialisation.
      {{"--network", "n", "init"}, good, "code=init_uses_recorded_owned_resources"},
      {{"init", "--incus-cpu-pool", "0-3"}, good, "code=init_uses_recorded_owned_resources"},
      {{"init", "--incus-socket", "{tmp}/no-incus.sock"},
       good,
       R"(code=node_initialization_failed node_phase="host inspection" error="Incus transport failed: connect )"
       R"({tmp}/no-incus.sock: No such file or directory")"},
      {{"init", "--incus-socket", "relative.sock"},
       {{"XDG_STATE_HOME", "{tmp}/fresh"}},
       R"(code=node_initialization_failed node_phase="backend reconciliation")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The run finishes before its fields are checked, and a failed row does not stop the ones
    // after it.
    expect_error_event(run(c.args, c.environment), c.fields);
  }
}

TEST_F(DaemonProcess, InitAnnouncesThePreparationOnlyAfterItsOwnChecks) {
  // No runtime directory is given: init has to get past its own checks without one.
  const std::map<std::string, std::string> environment = {{"XDG_STATE_HOME", "{tmp}/state"}};
  const std::string preparing =
      "Preparing owned Calderix node resources; retry init with the same state directory if interrupted.\n";

  // The storage pool option is refused before the announcement, so standard error is empty and the
  // state directory has not been created.
  const Outcome refused = run({"--storage-pool", "s", "init"}, environment);
  EXPECT_EQ(refused.err, "") << describe(refused);
  EXPECT_FALSE(fs::exists(tmp / "state/calderix"));

  const Outcome started = run({"init", "--runtime-dir", "relative-and-ignored"}, environment);
  EXPECT_EQ(started.status, 1) << describe(started);
  // Equality, not a search, so standard error must hold the announcement and nothing else, even
  // though the run fails.
  EXPECT_EQ(started.err, preparing) << describe(started);
}

TEST_F(DaemonProcess, InitHoldsThePrivateStateDirectoryOnlyWhileItRuns) {
  // Without an Incus `init` stops at the host inspection.
  const std::string stopped =
      R"(code=node_initialization_failed node_phase="host inspection" error="Incus transport failed: connect )"
      R"({tmp}/no-incus.sock: No such file or directory")";

  // The store makes the state directory private, with its lock and
  // database, and lets go of the lock when the run ends: a repeat is not
  // refused as owned.
  expect_error_event(run({"--state-dir", "{tmp}/state", "--incus-socket", "{tmp}/no-incus.sock", "init"}), stopped);
  // The store creates the directory with this mode itself. These checks run after the process has
  // exited, so the lock file remains on disk, and its mere presence does not mean that the
  // directory is owned.
  EXPECT_EQ(mode_of(tmp / "state"), 0700U);
  EXPECT_TRUE(fs::exists(tmp / "state/daemon.lock"));
  EXPECT_TRUE(fs::exists(tmp / "state/state.sqlite3"));
  // The same request with init placed first. It must stop at the same point as the first run,
  // which it could not do if the lock were still held.
  expect_error_event(run({"init", "--state-dir", "{tmp}/state", "--incus-socket", "{tmp}/no-incus.sock"}), stopped);

  // Another process owns the state directory.
  {
    // The test process itself opens the store and so holds the lock while the child runs.
    auto holder = testing::run_task(store::SqliteStore::open(tmp / "state"));
    ASSERT_TRUE(holder.has_value());
    // The refusal comes in the node configuration phase, ahead of the host inspection where the
    // other runs stop, so no Incus socket has to be named.
    expect_error_event(run({"--state-dir", "{tmp}/state", "init"}),
                       R"(code=state_already_owned node_phase="node configuration" store_error=state_already_owned )"
                       "path=" +
                           (tmp / "state/daemon.lock").native() + R"( error="locked by another process")");
    // Shutdown is run to its end and checked, so the lock is free before the next child starts.
    ASSERT_TRUE(testing::run_task((*holder)->shutdown()).has_value());
  }
  // Reaching the host inspection again shows that the earlier refusal came from the lock and left
  // nothing behind that blocks a later run.
  expect_error_event(run({"--state-dir", "{tmp}/state", "--incus-socket", "{tmp}/no-incus.sock", "init"}), stopped);

  // A state directory that is not private is refused, and left as it is.
  fs::create_directory(tmp / "open");
  // Sets the mode explicitly, because create_directory alone would depend on the umask.
  fs::permissions(tmp / "open", fs::perms(0755));
  expect_error_event(run({"--state-dir", "{tmp}/open", "init"}),
                     R"(code=private_state_invalid node_phase="node configuration" store_error=invalid_request )"
                     "path=" +
                         (tmp / "open").native() + R"( error="mode 0755, want 0700")");
  // The refusal must neither tighten the mode nor create a lock or database inside.
  EXPECT_EQ(mode_of(tmp / "open"), 0755U);
  EXPECT_TRUE(fs::is_empty(tmp / "open"));
}

TEST_F(DaemonProcess, InitPreparesTheNodeOnceAndARepeatOnlyVerifies) {
  // Answers on a Unix socket in place of Incus and logs the requests it gets, which the checks
  // below compare.
  IncusStandin incus;
  const std::string socket = incus.socket_path().string();
  const std::string preparing =
      "Preparing owned Calderix node resources; retry init with the same state directory if interrupted.\n";
  const std::string initialized =
      "Calderix node initialized. Start calderixd with this same --state-dir and your private --runtime-dir.\n";

  // Fatal, because everything after this reads the node.json that a successful run leaves.
  const Outcome first = run({"--state-dir", "{tmp}/state", "--incus-socket", socket, "init"});
  ASSERT_EQ(first.status, 0) << describe(first);
  EXPECT_EQ(first.out, initialized);
  EXPECT_EQ(first.err, preparing);

  // node.json, byte for byte: pretty, private, no line feed at the end.
  const fs::path file = tmp / "state/node.json";
  const std::string written = read_file(file);
  EXPECT_EQ(mode_of(file), 0600U);
  auto parsed = platform::json::parse(written);
  ASSERT_TRUE(parsed.has_value()) << written;
  const auto& members = *parsed->if_object();
  // Members are taken by position: 1 is bootstrap, whose member 0 is the id, and 2 is
  // resolved_image. Reordering what the daemon writes breaks these lookups before the text
  // comparison is reached.
  const auto& record = *members.at(1).value.if_object();
  const std::string id = *record.at(0).value.if_string();
  const std::string fingerprint = *members.at(2).value.if_string();
  // The id and fingerprint are read back from the file because the test does not know them in
  // advance. Everything else, including spacing, member order and the two nulls, is fixed here.
  EXPECT_EQ(written, "{\n"
                     "  \"version\": 1,\n"
                     "  \"bootstrap\": {\n"
                     "    \"id\": \"" + id + "\",\n"
                     "    \"socket\": \"" + socket + "\",\n"
                     "    \"image\": null,\n"
                     "    \"storage_path\": null\n"
                     "  },\n"
                     "  \"resolved_image\": \"" + fingerprint + "\"\n"
                     "}");

  // Exactly the bootstrap's requests, in the project "default".
  std::string hex = id;
  // Resource names use the first 12 characters of the id without its dashes: an id starting
  // 01234567-89ab-cdef gives 0123456789ab. The image alias keeps the full id with dashes.
  std::erase(hex, '-');
  const std::string name = "calderix-" + hex.substr(0, 12);
  const std::string network = "cx" + hex.substr(0, 12);
  const std::string alias = "/1.0/images/aliases/calderix-node-" + id;
  const std::string q = "?project=default";
  // Order and number both count. The pool, network, project and image alias each go through the
  // same three steps: look up, create, look up again. The last request fetches the image by the
  // fingerprint recorded in node.json.
  EXPECT_EQ(request_lines(incus.requests_without_polls()),
            (std::vector<std::string>{
                "GET /1.0" + q,
                "GET /1.0/storage-pools/" + name + q,
                "POST /1.0/storage-pools" + q,
                "GET /1.0/storage-pools/" + name + q,
                "GET /1.0/networks/" + network + q,
                "POST /1.0/networks" + q,
                "GET /1.0/networks/" + network + q,
                "GET /1.0/projects/" + name + q,
                "POST /1.0/projects" + q,
                "GET /1.0/projects/" + name + q,
                "GET " + alias + q,
                "POST /1.0/images" + q,
                "GET " + alias + q,
                "GET /1.0/images/" + fingerprint + q,
            }));

  // A repeat, with the socket written another way, creates nothing and
  // rewrites the same file.
  incus.clear_log();
  // The added "/" must be normalised before it is compared with the recorded socket. Otherwise
  // this run would be refused like the one with other.sock below, or would change the file.
  const Outcome again = run({"--state-dir", "{tmp}/state", "init", "--incus-socket", socket + "/"});
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_EQ(again.out, initialized);
  for (const auto& line : request_lines(incus.requests_without_polls())) {
    // The log was cleared before this run, so a POST seen here would belong to the repeat and mean
    // that it created something again.
    EXPECT_TRUE(line.starts_with("GET ")) << line;
  }
  EXPECT_EQ(read_file(file), written);

  // Another socket or another image is not this node: refused, untouched.
  incus.clear_log();
  // Each refusal says what differs.
  const std::string refused =
      R"(code=node_configuration_invalid node_phase="node configuration" path=)" + file.native() + " error=";
  // Nothing listens on other.sock, yet the expected error is the mismatch and not a failed
  // connection: the recorded configuration is compared before Incus is contacted.
  expect_error_event(run({"--state-dir", "{tmp}/state", "--incus-socket", "{tmp}/other.sock", "init"}),
                     refused + "\"recorded socket " + socket + ", this run " + (tmp / "other.sock").native() + "\"");
  // Here the socket matches, so the image is what differs. The record holds null, which the
  // message shows as none.
  expect_error_event(
      run({"--state-dir", "{tmp}/state", "--incus-socket", socket, "init", "--image", std::string(64, 'c')}),
      refused + "\"recorded image none, this run " + std::string(64, 'c') + "\"");
  // Uses the full log, polls included, so neither refusal may send even one request.
  EXPECT_TRUE(incus.requests().empty());
  EXPECT_EQ(read_file(file), written);
}

TEST_F(DaemonProcess, PreparesThePrivateParentOfTheStateDirectory) {
  // This directory exists beforehand with mode 0755, so the checks can tell parents the daemon
  // creates from one it merely finds.
  fs::create_directory(tmp / "shared");
  fs::permissions(tmp / "shared", fs::perms(0755));
  const std::string init_first = "code=run_calderixd_init_first";

  // From HOME: every missing directory down to .local/state, HOME itself
  // included, is made private; the state directory is left to the store.
  expect_error_event(run({}, {{"HOME", "{tmp}/shared/home"}, {"XDG_RUNTIME_DIR", "{tmp}/run"}}), init_first);
  EXPECT_EQ(mode_of(tmp / "shared"), 0755U);
  for (const char* made : {"shared/home", "shared/home/.local", "shared/home/.local/state"}) {
    EXPECT_EQ(mode_of(tmp / made), 0700U) << made;
  }
  // The parents are made but the final component is not, because the run stops before a store is
  // opened.
  EXPECT_FALSE(fs::exists(tmp / "shared/home/.local/state/calderix"));

  // XDG_STATE_HOME wins over HOME.
  expect_error_event(
      run({}, {{"XDG_STATE_HOME", "{tmp}/xdg/deep"}, {"HOME", "{tmp}/other"}, {"XDG_RUNTIME_DIR", "{tmp}/run"}}),
      init_first);
  // The variable names the parent, and calderix is added below it. So xdg/deep is created and
  // xdg/deep/calderix is not.
  EXPECT_EQ(mode_of(tmp / "xdg/deep"), 0700U);
  EXPECT_FALSE(fs::exists(tmp / "xdg/deep/calderix"));
  // The losing HOME must not be created either, which shows that it was not prepared as a
  // fallback.
  EXPECT_FALSE(fs::exists(tmp / "other"));

  // --state-dir wins over both; a trailing "/" does not change the parent.
  expect_error_event(run({"--state-dir", "{tmp}/explicit/state/", "--runtime-dir", "{tmp}/run"},
                         {{"XDG_STATE_HOME", "{tmp}/unused"}}),
                     init_first);
  EXPECT_EQ(mode_of(tmp / "explicit"), 0700U);
  // Taking the standard library's parent_path of "explicit/state/" would give "explicit/state" and
  // create the state directory itself. The slash has to be dropped first, so that the parent is
  // "explicit".
  EXPECT_FALSE(fs::exists(tmp / "explicit/state"));
  EXPECT_FALSE(fs::exists(tmp / "unused"));

  // An existing parent is used as it is.
  expect_error_event(run({"--state-dir", "{tmp}/shared/state", "--runtime-dir", "{tmp}/run"}), init_first);
  // Still 0755: unlike the state directory, an existing parent is neither refused nor tightened
  // for being open to others.
  EXPECT_EQ(mode_of(tmp / "shared"), 0755U);

  // The runtime directory is not this step's to create.
  EXPECT_FALSE(fs::exists(tmp / "run"));
}

}  // namespace
}  // namespace calderix::testing

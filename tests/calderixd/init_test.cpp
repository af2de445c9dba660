// `init` through start-up against the stand-in Incus, with its time limits
// shortened: what a fault in each phase of the bootstrap reports, and what
// node.json holds afterwards.
#include "calderixd/initialize.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store/worker.hpp"
#include "support/async.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"
#include "incus/node_fixture.hpp"

namespace calderix::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IncusStandin;

using namespace testing::node_fixture;

// Quick polls, and limits that only a stand-in that never answers meets,
// however loaded the machine: the test of a limit gives its own.
node::InitLimits fast_limits() {
  // A request that is never answered ends at its own 30 s, long before the 120 s of the whole run.
  // A test that wants the limit of the run to strike must therefore raise request_timeout as well.
  return node::InitLimits{
      .bootstrap = 120s,
      .client = {.request_timeout = 30s, .operation_timeout = 60s, .poll_interval = 2ms},
  };
}

// A file that cannot be opened reads as "", without an error, so two reads of a missing file
// compare equal.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields that the report lacks are left out of the text, so comparing it with an expected string
// also proves that no further field was set. A 403 at the first look at the host, for one, gives
// "node_initialization_failed node_phase=host inspection backend_status=403".
std::string describe(const StartupReport& r) {
  std::string out(r.code);
  if (r.node_phase) out += " node_phase=" + std::string(*r.node_phase);
  if (r.backend_status) out += " backend_status=" + std::to_string(*r.backend_status);
  if (r.bootstrap_phase) out += " bootstrap_phase=" + std::string(*r.bootstrap_phase);
  return out;
}

class NodeInit : public ::testing::Test {
 protected:
  fs::path state() const { return tmp / "state"; }

  // The node record of an earlier, interrupted run, so that the resource
  // names are known beforehand. The store makes the directory private.
  void record_node(std::optional<std::string> resolved = std::nullopt) {
    // The store is opened here only for the directory it makes, and is shut down again before any
    // run of init, so that this one does not hold the lock.
    auto store = testing::run_task(store::SqliteStore::open(state()));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(testing::run_task((*store)->shutdown()).has_value());
    auto record = incus::NodeBootstrap::make(node_id, standin->socket_path(), std::nullopt);
    ASSERT_TRUE(record.has_value());
    // Without `resolved` the record is that of a run that stopped before an image was settled. The
    // ASSERT macros leave only this helper: after a failure here the calling test still goes on.
    ASSERT_TRUE(node::save(state(), node::Settings{1, *record, std::move(resolved)}, true).has_value());
  }

  // "ok", or the report of the failure.
  std::string init(std::vector<std::string> extra = {}, node::InitLimits limits = fast_limits()) {
    // The extra arguments land behind the word init, so a top-level option such as --storage-path
    // cannot be passed through this helper.
    std::vector<std::string> argv = {"calderixd", "--state-dir", state().string(), "--incus-socket",
                                     standin->socket_path().string(), "init"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto args = parse_args(argv);
    EXPECT_TRUE(args.has_value());
    auto outcome = testing::run_task(run(std::move(args).value(), Environment{}, limits));
    return outcome ? "ok" : describe(report(outcome.error()));
  }

  // Whether the run sent a request whose path starts with `prefix`.
  bool asked(std::string_view prefix) const {
    // The match is by prefix, so the trailing slash counts: "/1.0/networks/" is met by a request
    // for a network by name, but not by the POST to "/1.0/networks" that creates one.
    for (const auto& r : standin->requests_without_polls()) {
      if (r.path.starts_with(prefix)) return true;
    }
    return false;
  }

  // `value` is pasted in as JSON and `name` is quoted without escaping, so the caller must give
  // valid JSON and a name that needs no escapes.
  void put(std::string_view kind, const std::string& name, const std::string& value) {
    standin->control(R"({"cmd":"put","kind":")" + std::string(kind) + R"(","name":")" + name + R"(","value":)" +
                    value + "}");
  }

  testing::TempDir tmp;
  // Held by pointer so that a test can swap in a fresh Incus between runs. Code that runs later
  // must go through this member, since a path or reference taken from the old one is then out of
  // date.
  std::unique_ptr<IncusStandin> standin = std::make_unique<IncusStandin>();
};

TEST_F(NodeInit, FaultsInEachPhaseReportTheirCodePhaseAndStatus) {
  // A piece of a JSON object without its outer braces, to be spliced into a rule. Its error_code
  // stays 500 even where a rule answers with status 403, and those cases expect
  // backend_status=403: the reported number is the status of the HTTP answer, not the one in the
  // body.
  const std::string error_body = R"("json":{"type":"error","error_code":500,"error":"broken"})";
  auto fault = [&](std::string rule) { return [this, rule] { standin->fault(rule); }; };
  const std::string owner = R"("user.calderix.node-id":")" + id_text + R"(")";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
    node::InitLimits limits = fast_limits();
    // Where a short limit of the whole run is to strike: the path the run
    // must have asked for by then.
    std::string_view reached = {};
  };
  node::InitLimits short_request = fast_limits();
  short_request.client.request_timeout = 100ms;
  node::InitLimits short_operation = fast_limits();
  short_operation.client.operation_timeout = 100ms;
  // The request limit is raised far above that of the run, so that a request left hanging is ended
  // by the limit of the whole run and not by its own.
  node::InitLimits short_run = fast_limits();
  short_run.bootstrap = 100ms;
  short_run.client.request_timeout = 600s;
  // The cases follow the preparation from the host through pool, network, project and alias to the
  // image. A backend_status is expected only where Incus answered with an error status; a dropped
  // connection, an unreadable body or a limit that struck leaves none.
  const std::vector<Case> cases = {
      {"host answers 403", fault(R"({"path":"/1.0","status":403,)" + error_body + "}"),
       "node_initialization_failed node_phase=host inspection backend_status=403"},
      {"host answers late", fault(R"({"path":"/1.0","head_delay":1.5})"),
       "node_initialization_failed node_phase=host inspection", short_request},
      {"host drops the connection", fault(R"({"path":"/1.0","close":true})"),
       "node_initialization_failed node_phase=host inspection"},
      {"host answers garbage", fault(R"({"path":"/1.0","body":"not json"})"),
       "node_initialization_failed node_phase=host inspection"},
      {"host untrusted",
       [this] {
         // This answer arrives whole and can be read, so the host inspection passes. The refusal
         // comes one phase later, as a missing prerequisite and without a status.
         standin->control(R"({"cmd":"server","value":{"auth":"untrusted","api_extensions":["virtual-machines",)"
                         R"("cloud_init"],"environment":{"kernel_architecture":"x86_64"}}})");
       },
       "node_prerequisites_missing node_phase=backend reconciliation"},
      {"pool lookup fails", fault(R"({"method":"GET","path":"/1.0/storage-pools/*","status":500,)" + error_body + "}"),
       "node_initialization_failed node_phase=backend reconciliation backend_status=500 bootstrap_phase=pool"},
      {"pool creation refused", fault(R"({"method":"POST","path":"/1.0/storage-pools","status":403,)" + error_body + "}"),
       "node_initialization_failed node_phase=backend reconciliation backend_status=403 bootstrap_phase=pool"},
      {"pool of another node",
       [&, this] {
         // The pool has the very name this node would use, but carries another node's id: it must
         // be reported as a conflict and not taken over.
         put("pool", pool_name,
             R"({"name":")" + pool_name +
                 R"(","driver":"dir","config":{"user.calderix.node-id":"ffffffff-ef45-6789-abcd-ef0123456789"}})");
       },
       "node_resource_conflict node_phase=backend reconciliation bootstrap_phase=pool"},
      {"network creation fails", fault(R"({"method":"POST","path":"/1.0/networks","status":500,)" + error_body + "}"),
       "node_initialization_failed node_phase=backend reconciliation backend_status=500 bootstrap_phase=network"},
      {"network kept at auto",
       [&, this] {
         // Here the owner is right and the address setting is not: a network still at "auto" is a
         // conflict although it bears this node's id.
         put("network", network_name,
             R"({"name":")" + network_name + R"(","type":"bridge","managed":true,"config":{)" + owner +
                 R"(,"ipv4.address":"auto","ipv4.nat":"true","ipv4.dhcp":"true","ipv6.address":"none"}})");
       },
       "node_resource_conflict node_phase=backend reconciliation bootstrap_phase=network"},
      {"project lookup fails", fault(R"({"method":"GET","path":"/1.0/projects/*","status":503,)" + error_body + "}"),
       "node_initialization_failed node_phase=backend reconciliation backend_status=503 bootstrap_phase=project"},
      {"project vanishes after creation",
       fault(R"({"method":"GET","path":"/1.0/projects/)" + pool_name + R"(","status":404,"times":2,)" + error_body +
             "}"),
       "node_resource_conflict node_phase=backend reconciliation bootstrap_phase=project"},
      {"alias lookup fails", fault(R"({"method":"GET","path":"/1.0/images/aliases/*","status":500,)" + error_body + "}"),
       "node_initialization_failed node_phase=backend reconciliation backend_status=500 bootstrap_phase=image alias"},
      {"pull refused", fault(R"({"method":"POST","path":"/1.0/images","status":409,)" + error_body + "}"),
       "node_initialization_failed node_phase=image pull backend_status=409"},
      {"pull fails in Incus", [this] { standin->next_operation(R"({"fail":400})"); },
       "node_initialization_failed node_phase=image pull"},
      {"pull never ends", [this] { standin->next_operation(R"({"stuck":true})"); },
       "node_initialization_failed node_phase=image pull", short_operation},
      {"pull answers with a bad operation", [this] { standin->next_operation(R"({"path":"/1.0/elsewhere/x"})"); },
       "node_initialization_failed node_phase=image pull"},
      {"alias gone after the pull",
       fault(R"({"method":"GET","path":"/1.0/images/aliases/*","status":404,"times":2,)" + error_body + "}"),
       "node_initialization_failed node_phase=image alias inspection backend_status=404"},
      {"alias of another node",
       [&, this] {
         // An alias shows its owner in the description. The target is well formed here, so that
         // the foreign description is what makes the conflict.
         put("alias", "default/" + alias,
             R"({"name":")" + alias + R"(","description":"someone else","target":")" + std::string(64, 'a') +
                 R"(","type":"virtual-machine"})");
       },
       "node_resource_conflict node_phase=backend reconciliation bootstrap_phase=image alias"},
      {"alias to no fingerprint",
       [&, this] {
         // The description names this node, so ownership holds, but "ubuntu" is no fingerprint of
         // 64 digits. That counts as a failure and not as a conflict, and no bootstrap phase is
         // named.
         put("alias", "default/" + alias,
             R"({"name":")" + alias + R"(","description":")" + id_text +
                 R"(","target":"ubuntu","type":"virtual-machine"})");
       },
       "node_initialization_failed node_phase=backend reconciliation"},
      {"image read fails",
       [&, this] {
         const std::string target(64, 'a');
         put("alias", "default/" + alias,
             R"({"name":")" + alias + R"(","description":")" + id_text + R"(","target":")" + target +
                 R"(","type":"virtual-machine"})");
         // The alias is this node's own and its target well formed, so the run gets as far as
         // reading the image, and only the path of that one image is made to fail.
         standin->fault(R"({"method":"GET","path":"/1.0/images/)" + target + R"(","status":500,)" + error_body + "}");
       },
       "node_initialization_failed node_phase=image inspection backend_status=500"},
      {"the whole run too slow", fault(R"({"path":"/1.0/networks/*","hang":true})"),
       "node_initialization_failed node_phase=backend reconciliation", short_run, "/1.0/networks/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A busy machine may let a short limit of the whole run strike before
    // the run got where it is to strike: the case is then run again with
    // twice the time.
    node::InitLimits limits = c.limits;
    std::string outcome;
    for (;; limits.bootstrap *= 2) {
      // A fresh Incus and state directory for each run.
      standin = std::make_unique<IncusStandin>();
      fs::remove_all(state());
      record_node();
      c.arrange();
      outcome = init({}, limits);
      // A case without `reached` runs once. The slow run starts at 100 ms and doubles up to 51.2
      // s, then 102.4 s, where it stops even if the path was not asked for: at most eleven runs.
      if (c.reached.empty() || asked(c.reached) || limits.bootstrap >= 60s) break;
    }
    EXPECT_EQ(outcome, c.expected);
    // Whatever failed, the record stays, unresolved, and the store's lock
    // is free again.
    auto settings = node::load(state());
    // Two questions in one: the outer value says that node.json could be read, the inner one that
    // there is a record at all.
    ASSERT_TRUE(settings.has_value() && settings->has_value());
    EXPECT_EQ((*settings)->bootstrap.id, node_id);
    // This holds for the failures after the pull too: an image is not recorded as resolved until
    // the run has got through.
    EXPECT_EQ((*settings)->resolved_image, std::nullopt);
    auto store = testing::run_task(store::SqliteStore::open(state()));
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(testing::run_task((*store)->shutdown()).has_value());
  }
}

TEST_F(NodeInit, AnInterruptedRunResumesWithTheSameNode) {
  // The first run stops at its limit in the middle of the preparation: at
  // the project, whose request is held unanswered. A busy machine may let a
  // short limit strike before the run got there; such a run is only an
  // earlier interruption, so the run is tried again with twice the time
  // until it was stopped at the project.
  record_node();
  standin->fault(R"({"path":"/1.0/projects/*","hang":true})");
  node::InitLimits short_run = fast_limits();
  short_run.client.request_timeout = 600s;
  // The limit goes from 300 ms by doubling to 38.4 s, at most eight runs. Each must fail in the
  // same phase, also one stopped before the project.
  for (short_run.bootstrap = 300ms; !asked("/1.0/projects/") && short_run.bootstrap < 60s; short_run.bootstrap *= 2) {
    EXPECT_EQ(init({}, short_run), "node_initialization_failed node_phase=backend reconciliation");
  }
  // Tells the two ways out of the loop apart: without a request for the project, the resumed run
  // below would prove nothing about an interruption there.
  ASSERT_TRUE(asked("/1.0/projects/"));

  // The interrupted runs created a pool and a network; their requests must be out of the log
  // before the POSTs of the resumed run are listed.
  standin->clear_log();
  EXPECT_EQ(init(), "ok");
  // The pool and network made before are verified, not made again.
  std::vector<std::string> posts;
  for (const auto& r : standin->requests_without_polls()) {
    if (r.method == "POST") posts.push_back(r.path);
  }
  // The whole list is compared, order included: a second POST for the pool or network would show,
  // and so would a pull before the project exists.
  EXPECT_EQ(posts, (std::vector<std::string>{"/1.0/projects", "/1.0/images"}));
  auto settings = node::load(state());
  ASSERT_TRUE(settings.has_value() && settings->has_value());
  EXPECT_EQ((*settings)->bootstrap.id, node_id);
  EXPECT_TRUE((*settings)->resolved_image.has_value());
}

TEST_F(NodeInit, AResolvedImageNeverChanges) {
  const std::string recorded(64, 'e');
  record_node(recorded);
  const std::string before = read_file(state() / "node.json");
  // The refusal belongs to the configuration phase, and the file is compared byte for byte, so
  // even a rewrite with other formatting would fail the test.
  EXPECT_EQ(init(), "node_configuration_invalid node_phase=node configuration");
  EXPECT_EQ(read_file(state() / "node.json"), before);
}

TEST_F(NodeInit, TheRequestMustMatchTheRecord) {
  testing::TempDir storage;
  struct Case {
    std::string name;
    std::vector<std::string> first;
    std::vector<std::string> repeat;
    std::string expected;
  };
  const std::string pinned(64, 'c');
  const std::vector<Case> cases = {
      {"image added", {}, {"--image", pinned}, "node_configuration_invalid node_phase=node configuration"},
      {"image changed", {"--image", pinned}, {"--image", std::string(64, 'd')},
       "node_configuration_invalid node_phase=node configuration"},
      {"storage added", {}, {"--storage-path", storage.path().string()},
       "node_configuration_invalid node_phase=node configuration"},
      {"storage dropped", {"--storage-path", storage.path().string()}, {},
       "node_configuration_invalid node_phase=node configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    // The first run may well fail in the bootstrap (the pinned image is not
    // there); its record is what counts. --storage-path is a top-level
    // option: it stands before the word init.
    std::vector<std::string> argv = {"calderixd", "--state-dir", state().string(), "--incus-socket",
                                     standin->socket_path().string()};
    // Takes the options as pairs of name and value and sorts each pair to its side of the word
    // init. {"--image", pinned} goes behind it, {"--storage-path", dir} before it; a last name
    // without a value would be dropped.
    auto split = [](const std::vector<std::string>& extra, std::vector<std::string>& before,
                    std::vector<std::string>& after) {
      for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
        auto& side = extra[i] == "--storage-path" ? before : after;
        side.push_back(extra[i]);
        side.push_back(extra[i + 1]);
      }
    };
    // The loop goes over pointers so that the second pass can be told by its address. The outcome
    // of the first pass is not checked.
    for (const auto* extra : {&c.first, &c.repeat}) {
      std::vector<std::string> before;
      std::vector<std::string> after;
      split(*extra, before, after);
      std::vector<std::string> full = argv;
      full.insert(full.end(), before.begin(), before.end());
      full.push_back("init");
      full.insert(full.end(), after.begin(), after.end());
      auto args = parse_args(full);
      ASSERT_TRUE(args.has_value());
      // Read before each run, so in the second pass it is the record that the first run left,
      // which the refused repeat must not touch.
      const std::string before_text = fs::exists(state() / "node.json") ? read_file(state() / "node.json") : "";
      auto outcome = testing::run_task(run(std::move(*args), Environment{}, fast_limits()));
      if (extra == &c.repeat) {
        EXPECT_EQ(outcome ? "ok" : describe(report(outcome.error())), c.expected);
        EXPECT_EQ(read_file(state() / "node.json"), before_text);
      }
    }
  }
}

// Doubled slashes, a slash at the end and "." components make no difference to the comparison,
// which works on the text of the paths: none of these sockets has to exist.
TEST(InitPaths, SocketsCompareComponentByComponent) {
  EXPECT_TRUE(node::same_path("/var/lib/incus/unix.socket", "/var/lib/incus/unix.socket"));
  EXPECT_TRUE(node::same_path("/var/lib//incus/unix.socket", "/var/lib/incus/unix.socket"));
  EXPECT_TRUE(node::same_path("/var/lib/incus/unix.socket/", "/var/lib/incus/unix.socket"));
  EXPECT_TRUE(node::same_path("/var/./lib/incus/unix.socket", "/var/lib/incus/unix.socket"));
  // A ".." is not folded away: through a symbolic link "incus/.." may lead to another directory
  // than the text suggests, so the two paths count as different.
  EXPECT_FALSE(node::same_path("/var/lib/incus/../incus/unix.socket", "/var/lib/incus/unix.socket"));
  // A relative path depends on the working directory and never equals an absolute one, even with
  // the same components.
  EXPECT_FALSE(node::same_path("var/lib/incus/unix.socket", "/var/lib/incus/unix.socket"));
  EXPECT_FALSE(node::same_path("/var/lib/incus/unix.sock", "/var/lib/incus/unix.socket"));
}

}  // namespace
}  // namespace calderix::daemon

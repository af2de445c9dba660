// The node bootstrap against the stand-in Incus: the exact requests of a
// first and a repeated run, the host's prerequisites, the checks of existing
// resources, the image alias and pinned image, and the storage directory.
#include "incus/bootstrap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"
#include "incus/node_fixture.hpp"

namespace calderix::incus::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;
using testing::IncusStandin;

using namespace testing::node_fixture;
const std::string pinned(64, 'c');

// The outcome of a run as one comparable line.
std::string outcome(const std::expected<std::string, BootstrapError>& result) {
  if (result) return "ok";
  const BootstrapError& e = result.error();
  switch (e.kind()) {
    case BootstrapError::Kind::Invalid: return "invalid";
    case BootstrapError::Kind::Prerequisites: return "prerequisites";
    // The label says which resource was in conflict, so a test can tell "conflict image alias"
    // from "conflict image".
    case BootstrapError::Kind::Conflict: return "conflict " + std::string(e.label());
    case BootstrapError::Kind::Request: {
      // The cause is dereferenced without a check, which relies on a Request error always carrying
      // one. The Incus case below does the same.
      const auto& cause = *e.incus_error();
      // An API answer is reduced to its status, as in "request image inspection: api 404". Any
      // other cause is given by its message.
      return "request " + std::string(e.label()) + ": " +
             (cause.kind() == IncusError::Kind::Api ? "api " + std::to_string(cause.status()) : cause.message());
    }
    case BootstrapError::Kind::Incus: return "incus " + e.incus_error()->message();
  }
  return "?";
}

class NodeBootstrapRun : public ::testing::Test {
 protected:
  NodeBootstrap record(std::optional<std::string> image = std::nullopt) {
    return *NodeBootstrap::make(node_id, standin.socket_path(), std::move(image));
  }

  // Limits that only a stand-in that never answers meets, however loaded the
  // machine: no run here is to meet them.
  std::expected<std::string, BootstrapError> prepare(const NodeBootstrap& r) {
    // The short poll interval keeps runs quick where a creation is finished by a background
    // operation.
    auto c = client(r, ClientLimits{.request_timeout = 30s, .operation_timeout = 60s, .poll_interval = 2ms});
    // An EXPECT is used because the ASSERT macros return without a value, which this function's
    // return type does not permit.
    EXPECT_TRUE(c.has_value());
    return testing::run_task(prepare_with(r, std::move(c).value()));
  }

  // The value is inserted as raw JSON, so a caller passes a complete object or null. The kind and
  // name are placed between quotes without escaping and must not contain characters that JSON
  // would need escaped.
  void put(std::string_view kind, const std::string& name, const std::string& value) {
    standin.control(R"({"cmd":"put","kind":")" + std::string(kind) + R"(","name":")" + name + R"(","value":)" +
                    value + "}");
  }

  // Polls are left out because their number depends on timing, which would make an exact
  // comparison of the lines unstable.
  std::vector<std::string> lines() { return testing::request_lines(standin.requests_without_polls()); }

  IncusStandin standin;
};

// Only the construction is looked at. No request is sent, so no daemon has to listen on the
// socket.
TEST(NodeBootstrapClient, TalksToTheDefaultProjectWithTheBootstrapsLimits) {
  const NodeBootstrap r = *NodeBootstrap::make(node_id, "/var/lib/incus/unix.socket", std::nullopt);
  const auto made = client(r);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->config().project, "default");
  EXPECT_EQ(made->config().storage_pool, pool_name);
  EXPECT_EQ(made->config().network, network_name);
  EXPECT_EQ(made->config().request_timeout, 30s);
  EXPECT_EQ(made->config().operation_timeout, 900s);

  // Changes a copy after make has accepted it. The client must therefore check the record itself
  // instead of counting on make.
  NodeBootstrap broken = r;
  broken.socket = "incus.socket";
  const auto refused = client(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BootstrapError::Kind::Invalid);
}

// Compares the complete request log of two runs. The second run must succeed with the same
// fingerprint and differ from the first only by the absent POST lines.
TEST_F(NodeBootstrapRun, FirstRunCreatesEverythingInOrderAndARepeatOnlyReads) {
  const std::string q = "?project=default";
  const auto first = prepare(record());
  // The assertion has to stop the test on failure, because the fingerprint in first is
  // dereferenced further down.
  ASSERT_EQ(outcome(first), "ok");
  // A copy of the log, kept because the log is cleared before the second run while these lines are
  // still needed for comparison.
  const auto requests = standin.requests_without_polls();
  // Pool, network, project and image each go through a lookup, a creation and a second read that
  // verifies the result. The image is looked up by its alias, and the fingerprint found there is
  // used for the last request.
  EXPECT_EQ(testing::request_lines(requests),
            (std::vector<std::string>{
                "GET /1.0" + q,
                "GET /1.0/storage-pools/" + pool_name + q,
                "POST /1.0/storage-pools" + q,
                "GET /1.0/storage-pools/" + pool_name + q,
                "GET /1.0/networks/" + network_name + q,
                "POST /1.0/networks" + q,
                "GET /1.0/networks/" + network_name + q,
                "GET /1.0/projects/" + pool_name + q,
                "POST /1.0/projects" + q,
                "GET /1.0/projects/" + pool_name + q,
                "GET /1.0/images/aliases/" + alias + q,
                "POST /1.0/images" + q,
                "GET /1.0/images/aliases/" + alias + q,
                "GET /1.0/images/" + *first + q,
            }));
  // The creation bodies, byte for byte.
  std::vector<std::string> bodies;
  // Collects the four creation bodies in the order they were sent: pool, network, project, image.
  for (const auto& r : requests) {
    if (r.method == "POST") bodies.push_back(r.body);
  }
  // The ownership mark that pool, network and project carry in their config. An image pull has no
  // such config here, so its alias description holds the node identifier instead.
  const std::string owner = R"("user.calderix.node-id":")" + id_text + R"(")";
  // The order of the keys is part of the comparison, since whole body texts are compared. The pool
  // body names no source because the record has no storage directory.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"name":")" + pool_name + R"(","driver":"dir","config":{)" + owner + "}}",
                        R"({"name":")" + network_name + R"(","type":"bridge","config":{)" + owner +
                            R"(,"ipv4.address":"auto","ipv4.nat":"true","ipv4.dhcp":"true","ipv6.address":"none"}})",
                        R"({"name":")" + pool_name + R"(","config":{)" + owner +
                            R"(,"features.images":"false","features.profiles":"false","features.networks":"false",)"
                            R"("features.storage.volumes":"false"}})",
                        R"({"public":false,"auto_update":false,"aliases":[{"name":")" + alias +
                            R"(","description":")" + id_text +
                            R"("}],"source":{"type":"image","mode":"pull","server":"https://images.linuxcontainers.org",)"
                            R"("protocol":"simplestreams","alias":"ubuntu/24.04/cloud","image_type":"virtual-machine"}})",
                    }));
  // The fingerprint is the alias target.
  const std::string state = json::to_json(standin.state());
  EXPECT_NE(state.find(R"("target":")" + *first + R"(")"), std::string::npos);

  // Without clearing, lines() would return the requests of both runs.
  standin.clear_log();
  const auto again = prepare(record());
  ASSERT_EQ(outcome(again), "ok");
  EXPECT_EQ(*again, *first);
  // The same reads, without a creation or a pull.
  auto reads = testing::request_lines(requests);
  // Of the 14 lines, the four POST lines go and ten reads remain. Pool, network, project and alias
  // still appear twice each, so a repeat makes the verifying read even when the lookup has found
  // the resource.
  std::erase_if(reads, [](const std::string& line) { return line.starts_with("POST "); });
  EXPECT_EQ(lines(), reads);
}

// Simulates a race: the first lookup says the pool is absent, yet the creation meets an existing
// one. The run must go on to verify that pool and accept it, because it carries this node's mark.
TEST_F(NodeBootstrapRun, ACreationAnsweredConflictIsVerifiedLikeAnExistingResource) {
  // Someone else made the pool between the lookup and the creation.
  put("pool", pool_name,
      R"({"name":")" + pool_name + R"(","driver":"dir","config":{"user.calderix.node-id":")" + id_text +
          R"(","source":"/var/lib/incus/storage-pools/)" + pool_name + R"("}})");
  // The fault hides the pool from the first lookup only. The read after the creation has to find
  // the real entry, or the run could not end in "ok".
  standin.fault(R"({"method":"GET","path":"/1.0/storage-pools/)" + pool_name +
                R"(","status":404,"json":{"type":"error","error_code":404,"error":"not found"}})");
  EXPECT_EQ(outcome(prepare(record())), "ok");
  const auto sent = lines();
  // Entry 0 is the host inspection and entry 1 the lookup answered 404, so the creation is entry 2
  // and the verifying read entry 3.
  EXPECT_EQ(sent[2], "POST /1.0/storage-pools?project=default");
  EXPECT_EQ(sent[3], "GET /1.0/storage-pools/" + pool_name + "?project=default");
}

TEST_F(NodeBootstrapRun, AnUnfitHostStopsAfterItsInspection) {
  // Each description departs from a fit host in one respect. In the last row the extensions are a
  // single text containing both required names, so a plain search for the names would wrongly
  // accept it.
  const std::vector<std::pair<std::string, std::string>> servers = {
      {"untrusted", R"({"auth":"untrusted","api_extensions":["virtual-machines","cloud_init"],)"
                    R"("environment":{"kernel_architecture":"x86_64"}})"},
      {"no extensions", R"({"auth":"trusted","api_extensions":[],"environment":{"kernel_architecture":"x86_64"}})"},
      {"no cloud_init", R"({"auth":"trusted","api_extensions":["virtual-machines"],)"
                        R"("environment":{"kernel_architecture":"x86_64"}})"},
      {"no architecture", R"({"auth":"trusted","api_extensions":["virtual-machines","cloud_init"],)"
                          R"("environment":{}})"},
      {"aarch64", R"({"auth":"trusted","api_extensions":["virtual-machines","cloud_init"],)"
                  R"("environment":{"kernel_architecture":"aarch64"}})"},
      {"extensions not an array", R"({"auth":"trusted","api_extensions":"virtual-machines cloud_init",)"
                                  R"("environment":{"kernel_architecture":"x86_64"}})"},
  };
  for (const auto& [name, server] : servers) {
    SCOPED_TRACE(name);
    standin.control(R"({"cmd":"server","value":)" + server + "}");
    standin.clear_log();
    EXPECT_EQ(outcome(prepare(record())), "prerequisites");
    // The single inspection request shows that an unfit host is left before any lookup or
    // creation.
    EXPECT_EQ(lines(), std::vector<std::string>{"GET /1.0?project=default"});
  }
}

TEST(NodeBootstrapVerify, ExistingResourcesMustBeTheNodesAndAsRequired) {
  const NodeBootstrap r = *NodeBootstrap::make(node_id, "/var/lib/incus/unix.socket", std::nullopt);
  const std::string owner = R"("user.calderix.node-id":")" + id_text + R"(")";
  // The source a pool must have when the record names no storage directory: the pool's own name
  // under Incus's storage-pools directory.
  const std::string pool_ok = R"("source":"/var/lib/incus/storage-pools/)" + pool_name + R"(")";
  auto pool = [&](const std::string& driver, const std::string& config) {
    return R"({"name":")" + pool_name + R"(","driver":")" + driver + R"(","config":{)" + config + "}}";
  };
  // Address and managed flag are inserted as raw JSON. A caller can thus pass a quoted text or a
  // bare number, and true as a boolean or as text, to test the type as well as the value.
  auto network = [&](const std::string& address, const std::string& managed = "true") {
    return R"({"name":")" + network_name + R"(","type":"bridge","managed":)" + managed + R"(,"config":{)" + owner +
           R"(,"ipv4.address":)" + address + R"(,"ipv4.nat":"true","ipv4.dhcp":"true","ipv6.address":"none"}})";
  };
  // The features text is appended straight after the mark, so it has to begin with a comma.
  auto project = [&](const std::string& features) {
    return R"({"name":")" + pool_name + R"(","config":{)" + owner + features + "}}";
  };
  // These settings are the texts "false", not JSON booleans.
  const std::string all_off =
      R"(,"features.images":"false","features.profiles":"false","features.networks":"false",)"
      R"("features.storage.volumes":"false")";
  struct Case {
    std::string name;
    std::string_view kind;
    std::string description;
    bool ok;
  };
  // The value "auto" is what the creation sends, but a read must show a concrete address with a
  // prefix from 0 to 32. One plus sign before the prefix is accepted, two are not. The /256 row
  // matters because 256 cut to eight bits is 0, and /0 is valid. A missing project feature is
  // refused just like one switched on.
  const std::vector<Case> cases = {
      {"pool at the default source", bootstrap::pool, pool("dir", owner + "," + pool_ok), true},
      {"pool with another source", bootstrap::pool, pool("dir", owner + R"(,"source":"/srv/elsewhere")"), false},
      {"pool of another driver", bootstrap::pool, pool("zfs", owner + "," + pool_ok), false},
      {"pool of another node", bootstrap::pool,
       pool("dir", R"("user.calderix.node-id":"ffffffff-ef45-6789-abcd-ef0123456789",)" + pool_ok), false},
      {"pool without a mark", bootstrap::pool, pool("dir", pool_ok), false},
      {"pool of another name", bootstrap::pool,
       R"({"name":"calderix-ffffffffffff","driver":"dir","config":{)" + owner + "," + pool_ok + "}}", false},
      {"pool with a numeric mark", bootstrap::pool, pool("dir", R"("user.calderix.node-id":1,)" + pool_ok), false},
      {"network with a subnet", bootstrap::network, network(R"("10.1.2.1/24")"), true},
      {"network with a plus prefix", bootstrap::network, network(R"("10.1.2.1/+24")"), true},
      {"network with /0", bootstrap::network, network(R"("0.0.0.0/0")"), true},
      {"network left at auto", bootstrap::network, network(R"("auto")"), false},
      {"network without prefix", bootstrap::network, network(R"("10.1.2.1")"), false},
      {"network with /33", bootstrap::network, network(R"("10.1.2.1/33")"), false},
      {"network with /256", bootstrap::network, network(R"("10.1.2.1/256")"), false},
      {"network with three octets", bootstrap::network, network(R"("10.1.2/24")"), false},
      {"network with an octet over 255", bootstrap::network, network(R"("10.1.256.1/24")"), false},
      {"network with a double plus", bootstrap::network, network(R"("10.1.2.1/++24")"), false},
      {"network with an empty prefix", bootstrap::network, network(R"("10.1.2.1/")"), false},
      {"network with a numeric address", bootstrap::network, network("10"), false},
      {"network not managed", bootstrap::network, network(R"("10.1.2.1/24")", "false"), false},
      {"network managed as text", bootstrap::network, network(R"("10.1.2.1/24")", R"("true")"), false},
      {"project with features off", bootstrap::project, project(all_off), true},
      {"project with images on", bootstrap::project,
       project(R"(,"features.images":"true","features.profiles":"false","features.networks":"false",)"
               R"("features.storage.volumes":"false")"),
       false},
      {"project without the images key", bootstrap::project,
       project(R"(,"features.profiles":"false","features.networks":"false","features.storage.volumes":"false")"),
       false},
      {"unknown kind", "volume", project(all_off), false},
  };
  for (const auto& c : cases) {
    const auto description = json::parse(c.description);
    ASSERT_TRUE(description.has_value()) << c.name;
    // The network has its own name, while pool and project share one. The unknown kind gets the
    // shared name too, so it is refused for its kind and not for a wrong name.
    const std::string name = c.kind == bootstrap::network ? network_name : pool_name;
    const auto verified = verify_resource(r, c.kind, name, *description);
    EXPECT_EQ(verified.has_value(), c.ok) << c.name;
    if (!verified) {
      // Every refusal is a conflict labelled with the kind that was passed in, even when that kind
      // is unknown.
      EXPECT_EQ(verified.error().kind(), BootstrapError::Kind::Conflict) << c.name;
      EXPECT_EQ(verified.error().label(), c.kind) << c.name;
    }
  }
}

// Covers the two ways to an image: through the node's alias when the record names none, or
// directly through a pinned fingerprint. In neither way may these rows cause a pull.
TEST_F(NodeBootstrapRun, TheAliasAndTheImageMustBeTheNodes) {
  const std::string q = "?project=default";
  auto put_alias = [&](const std::string& description, const std::string& target, const std::string& type) {
    put("alias", "default/" + alias,
        R"({"name":")" + alias + R"(","description":")" + description + R"(","target":")" + target +
            R"(","type":")" + type + R"("})");
  };
  auto put_image = [&](const std::string& fingerprint, const std::string& type, const std::string& architecture) {
    put("image", "default/" + fingerprint,
        R"({"fingerprint":")" + fingerprint + R"(","type":")" + type + R"(","architecture":")" + architecture +
            R"("})");
  };
  struct Case {
    std::string name;
    // Run just before the bootstrap, after the reset, so each row sets up its own alias or image.
    std::function<void()> arrange;
    std::optional<std::string> image;
    std::string expected;
  };
  // An alias is judged by its description, its type and the form of its target before the image is
  // read. A foreign or container alias is a conflict, 64 upper-case letters are invalid, and a
  // well-formed target without an image ends in the 404 of the inspection. Pinned images must be
  // virtual machines for x86_64.
  const std::vector<Case> cases = {
      {"alias of another node", [&] { put_alias("ffffffff-ef45-6789-abcd-ef0123456789", pinned, "virtual-machine"); },
       std::nullopt, "conflict image alias"},
      {"alias of a container image", [&] { put_alias(id_text, pinned, "container"); }, std::nullopt,
       "conflict image alias"},
      {"alias target not a fingerprint", [&] { put_alias(id_text, std::string(64, 'C'), "virtual-machine"); },
       std::nullopt, "invalid"},
      {"alias to an image that is gone", [&] { put_alias(id_text, pinned, "virtual-machine"); }, std::nullopt,
       "request image inspection: api 404"},
      {"pinned image missing", [] {}, pinned, "request image inspection: api 404"},
      {"pinned container image", [&] { put_image(pinned, "container", "x86_64"); }, pinned, "conflict image"},
      {"pinned image of another architecture", [&] { put_image(pinned, "virtual-machine", "aarch64"); }, pinned,
       "conflict image"},
      {"pinned image present", [&] { put_image(pinned, "virtual-machine", "x86_64"); }, pinned, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what an earlier row may have left under these two names. Without this, the result
    // of a row would depend on the rows before it.
    put("alias", "default/" + alias, "null");
    put("image", "default/" + pinned, "null");
    c.arrange();
    standin.clear_log();
    EXPECT_EQ(outcome(prepare(record(c.image))), c.expected);
    // An alias that exists is never pulled again; a pinned image never.
    for (const auto& line : lines()) EXPECT_NE(line, "POST /1.0/images" + q);
  }
}

// Follows one directory through its life: holding a stray file, empty, filled after the pool was
// created, and unreadable. Its contents decide the outcome only as long as the pool does not
// exist.
TEST_F(NodeBootstrapRun, AStorageDirectoryIsHandedOverOnlyWhileEmpty) {
  testing::TempDir dir;
  const fs::path storage = dir / "pool";
  // The directory must exist before the record is made, because with_storage_path refuses a
  // missing one.
  fs::create_directory(storage);
  const NodeBootstrap r = *NodeBootstrap::with_storage_path(record(), storage);

  // Not empty and no pool: refused before anything is created.
  std::ofstream(storage / "stray") << "x";
  EXPECT_EQ(outcome(prepare(r)), "invalid");
  // The refusal comes after the pool lookup, since only a missing pool makes the contents matter.
  // No POST has been sent by then.
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET /1.0?project=default",
                                               "GET /1.0/storage-pools/" + pool_name + "?project=default"}));

  // Empty: the pool is created on it.
  fs::remove(storage / "stray");
  standin.clear_log();
  ASSERT_EQ(outcome(prepare(r)), "ok");
  const auto requests = standin.requests_without_polls();
  // Entry 1 is the lookup and entry 2 the creation. The body now carries the directory as its
  // source, unlike the body for a record without a storage directory.
  EXPECT_EQ(requests[1].target, "/1.0/storage-pools/" + pool_name + "?project=default");
  EXPECT_EQ(requests[2].body, R"({"name":")" + pool_name + R"(","driver":"dir","config":{"user.calderix.node-id":")" +
                                  id_text + R"(","source":")" + storage.string() + R"("}})");

  // Incus has filled it since: accepted, because the pool exists.
  std::ofstream(storage / "images") << "x";
  EXPECT_EQ(outcome(prepare(r)), "ok");

  // A directory that cannot be listed.
  fs::permissions(storage, fs::perms::none);
  // The superuser can list a directory whatever its permissions, so the refusal can be expected
  // only for other users. The pool exists at this point, hence the failure comes from the missing
  // access and not from the contents.
  if (::geteuid() != 0) {
    EXPECT_EQ(outcome(prepare(r)), "invalid");
  }
  // Restores access so that the file inside can be deleted along with the temporary directory. The
  // check above is an EXPECT, so this line is reached even when it fails.
  fs::permissions(storage, fs::perms::owner_all);
}

}  // namespace
}  // namespace calderix::incus::bootstrap

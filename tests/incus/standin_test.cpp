// The stand-in Incus as the Workspace backend will meet it, driven through
// the client: synchronous creations, background operations, the guest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "incus/client.hpp"
#include "incus/config.hpp"
#include "support/async.hpp"
#include "support/incus_standin.hpp"

namespace calderix::incus {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// Gives a pointer into `v`, so the result is usable only as long as `v` lives. Null stands for two
// cases, a value that is not an object and a key that is absent; if a key occurred twice, the
// first one would be taken.
const json::Value* at(const json::Value& v, std::string_view key) {
  const auto* object = v.if_object();
  if (!object) return nullptr;
  auto found = std::find_if(object->begin(), object->end(), [&](const auto& m) { return m.key == key; });
  return found == object->end() ? nullptr : &found->value;
}

// gtest builds a new fixture for each test, so instances, settings, faults and recorded requests
// of one test don't reach the next.
class StandinTest : public ::testing::Test {
 protected:
  StandinTest() : client_(client(60s)) {}

  // A client whose background operations give up after `limit`. Operations
  // that end are given all the time a loaded machine may need; only one
  // that never ends is waited for with a short limit.
  IncusClient client(std::chrono::nanoseconds limit) {
    // The project name "default" comes back in the recorded request lines and operation resources
    // as `?project=default`, so changing it here breaks those expectations.
    auto config = IncusConfig::make(standin.socket_path(), "default", "calderix-0123456789ab", "cx0123456789ab");
    config.operation_timeout = limit;
    // The short poll interval lets the end of a background operation be noticed within a few
    // milliseconds.
    return *IncusClient::make(std::move(config), ClientOptions{.poll_interval = 2ms});
  }

  // Blocks until the client's task has ended and, where Incus starts a background operation, until
  // that operation ends or the client's limit runs out. Without a body argument, `nullopt` is
  // passed on.
  IncusResult<json::Value> mutate(Method method, std::string path, std::optional<json::Value> body = std::nullopt) {
    return testing::run_task(client_->mutate(method, std::move(path), std::move(body)));
  }
  IncusResult<json::Value> get(std::string path) { return testing::run_task(client_->get<json::Value>(path)); }

  testing::IncusStandin standin;
  std::optional<IncusClient> client_;  // after the stand-in, whose socket it names
};

// The first creation goes through `request` and not `mutate`, so its success doesn't rest on
// waiting for an operation. Sending the same pool again must fail with 409 and leave the stored
// pool readable.
TEST_F(StandinTest, NodeResourcesAreCreatedSynchronouslyOnce) {
  const auto pool = json::parse(R"({"name":"p","driver":"dir","config":{"user.calderix.node-id":"n"}})").value();
  auto created = testing::run_task(client_->request(Method::Post, "/1.0/storage-pools", pool));
  ASSERT_TRUE(created) << created.error().message();
  auto again = mutate(Method::Post, "/1.0/storage-pools", pool);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_api(409));
  auto stored = get("/1.0/storage-pools/p");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*at(*at(*stored, "config"), "source"), json::Value("/var/lib/incus/storage-pools/p"));

  auto network = mutate(Method::Post, "/1.0/networks",
                        json::parse(R"({"name":"n","type":"bridge","config":{"ipv4.address":"auto"}})").value());
  ASSERT_TRUE(network);
  auto bridge = get("/1.0/networks/n");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(*at(*bridge, "managed"), json::Value(true));
  // "auto" must have been replaced by a chosen address. Only the replacement is checked, not the
  // address itself.
  EXPECT_NE(*at(*at(*bridge, "config"), "ipv4.address"), json::Value("auto"));
  auto absent = get("/1.0/projects/nope");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is_api(404));
}

// Follows the path from alias to image: the alias given in the pull resolves to a target, and that
// target is the last part of the image's own path.
TEST_F(StandinTest, APulledImageIsFoundByItsAlias) {
  auto pull = json::parse(R"({"public":false,"auto_update":false,"aliases":[{"name":"calderix-node-x","description":"x"}],
    "source":{"type":"image","mode":"pull","server":"https://images.example","protocol":"simplestreams",
    "alias":"ubuntu/24.04/cloud","image_type":"virtual-machine"}})");
  ASSERT_TRUE(pull);
  ASSERT_TRUE(mutate(Method::Post, "/1.0/images", *pull));
  auto alias = get("/1.0/images/aliases/calderix-node-x");
  ASSERT_TRUE(alias);
  const auto target = std::get<std::string>(at(*alias, "target")->data);
  // Incus identifies an image by its SHA-256 fingerprint, which is 64 characters in hexadecimal.
  EXPECT_EQ(target.size(), 64u);
  auto image = get("/1.0/images/" + target);
  ASSERT_TRUE(image);
  EXPECT_EQ(*at(*image, "architecture"), json::Value("x86_64"));
  EXPECT_EQ(*at(*image, "type"), json::Value("virtual-machine"));
}

// Walks one instance through its life: created, refused a command while stopped, started without
// an agent, then restarted with one. The order matters, since each `set` is made before the start
// that is to pick up its agent delay.
TEST_F(StandinTest, AStartedGuestHasItsFilesHostKeyNetworkAndAgent) {
  // JSON inside JSON: the raw string keeps the backslashes, and parsing turns the content into
  // `{"version":1}`. `to_json` escapes it again for the document, and the file read from the guest
  // later must equal the unescaped text.
  const std::string user_data =
      "#cloud-config\n" +
      json::to_json(json::parse(R"({"write_files":[{"path":"/var/lib/calderix/base.json","content":"{\"version\":1}"}]})")
                        .value()) +
      "\n";
  json::Object plan{{"name", "vm1"},
                    {"type", "virtual-machine"},
                    {"config", json::Object{{"cloud-init.user-data", user_data}}},
                    {"devices", json::Object{}}};
  ASSERT_TRUE(mutate(Method::Post, "/1.0/instances", json::Value(plan)));
  // The agent comes up only with the next start.
  standin.set(R"({"agent_delay":3600})");
  const json::Value exec = json::parse(R"({"command":["true"],"interactive":false,"record-output":true,
    "wait-for-websocket":false})").value();
  // Creating an instance doesn't start it, so the command is refused with 400 before any question
  // of the agent arises.
  auto stopped = mutate(Method::Post, "/1.0/instances/vm1/exec", exec);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_api(400));

  ASSERT_TRUE(mutate(Method::Put, "/1.0/instances/vm1/state", json::parse(R"({"action":"start"})").value()));
  auto state = get("/1.0/instances/vm1/state");
  ASSERT_TRUE(state);
  // 103 is the Incus status code for a running instance.
  EXPECT_EQ(*at(*state, "status_code"), json::Value(103));
  const auto* network = at(*state, "network");
  ASSERT_TRUE(network && network->if_object());
  // The network state is an object with one member per interface. Two are expected although the
  // plan's `devices` is empty.
  EXPECT_EQ(network->if_object()->size(), 2u);

  auto base = testing::run_task(client_->file("/1.0/instances/vm1/files", "/var/lib/calderix/base.json"));
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(*base, R"({"version":1})");
  auto host_key = testing::run_task(client_->file("/1.0/instances/vm1/files", "/etc/ssh/ssh_host_ed25519_key.pub"));
  ASSERT_TRUE(host_key) << host_key.error().message();
  EXPECT_TRUE(host_key->starts_with("ssh-ed25519 "));

  // The agent is not up yet; once it is, commands end as the rules say.
  auto early = mutate(Method::Post, "/1.0/instances/vm1/exec", exec);
  // The refusal has the same code, 400, as for the stopped instance, so the code alone doesn't
  // tell the two states apart.
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is_api(400));
  // A rule matches on the leading arguments: `["false"]` also applies to the command
  // `["false","x"]` below, which then exits with 3. `["true"]` matches neither rule and ends with
  // 0.
  standin.set(R"({"agent_delay":0,"exec_rules":[{"argv":["false"],"exit":3},{"argv":["sleep"],"hang":true}]})");
  // The stop and start are needed for the new delay of 0 to take effect; the running guest keeps
  // the one it was started with.
  ASSERT_TRUE(mutate(Method::Put, "/1.0/instances/vm1/state", json::parse(R"({"action":"stop"})").value()));
  ASSERT_TRUE(mutate(Method::Put, "/1.0/instances/vm1/state", json::parse(R"({"action":"start"})").value()));
  auto ran = mutate(Method::Post, "/1.0/instances/vm1/exec", exec);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*at(*ran, "return"), json::Value(0));
  auto failed = mutate(Method::Post, "/1.0/instances/vm1/exec",
                       json::parse(R"({"command":["false","x"]})").value());
  // A command that exits with 3 is still a successful operation. The call yields a value, and the
  // exit status has to be read from "return".
  ASSERT_TRUE(failed);
  EXPECT_EQ(*at(*failed, "return"), json::Value(3));
  // A second client with a short limit; `client_` would wait its full 60 seconds for the command
  // that hangs.
  auto impatient = client(200ms);
  std::optional<json::Value> sleeping = json::parse(R"({"command":["sleep","9"]})").value();
  auto hung = testing::run_task(impatient.mutate(Method::Post, "/1.0/instances/vm1/exec", std::move(sleeping)));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind(), IncusError::Kind::OperationTimeout);

  // The hung command is still running and names the instance.
  auto listing = testing::run_task(client_->request(Method::Get, "/1.0/operations?recursion=1", std::nullopt));
  ASSERT_TRUE(listing);
  const auto* running = at(listing->metadata, "running");
  // The listing groups operations by status, with an array under each one. Only the hung command
  // may be left under "running", since the earlier calls had waited for theirs to end.
  ASSERT_TRUE(running && running->if_array());
  ASSERT_EQ(running->if_array()->size(), 1u);
  EXPECT_EQ(*at(*at(running->if_array()->front(), "resources"), "instances"),
            json::parse(R"(["/1.0/instances/vm1?project=default"])").value());
  EXPECT_TRUE(at(listing->metadata, "success"));
}

TEST_F(StandinTest, AHeldRequestIsAnsweredOnlyOnceReleasedAndThenAsUsual) {
  standin.fault(R"({"path":"/1.0","hold":300})");
  std::atomic<bool> answered{false};
  std::optional<IncusResult<json::Value>> server;
  std::thread caller([&] {
    // `server` is a plain optional written by the other thread. It is read here only after `join`,
    // which orders the two accesses; `answered` is read earlier and so is atomic.
    server = get("/1.0");
    answered = true;
  });
  // The deadline turns a request that never arrives into a failed count below instead of an
  // endless loop.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (standin.requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(standin.requests().size(), 1u);
  EXPECT_FALSE(answered);
  // Must come before `join`, as the caller can't finish while its request is held.
  standin.control(R"({"cmd":"release"})");
  caller.join();
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->has_value()) << server->error().message();
  // The first `*` opens the optional, the second the result inside it.
  EXPECT_EQ(*at(**server, "auth"), json::Value("trusted"));
}

// The same deletion is tried twice, once while running and once after a stop, so the state is what
// decides between 400 and success.
TEST_F(StandinTest, ARunningInstanceIsNotDeleted) {
  ASSERT_TRUE(mutate(Method::Post, "/1.0/instances", json::parse(R"({"name":"vm1","type":"virtual-machine"})").value()));
  ASSERT_TRUE(mutate(Method::Put, "/1.0/instances/vm1/state", json::parse(R"({"action":"start"})").value()));
  auto refused = mutate(Method::Delete, "/1.0/instances/vm1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_api(400));
  ASSERT_TRUE(mutate(Method::Put, "/1.0/instances/vm1/state", json::parse(R"({"action":"stop"})").value()));
  ASSERT_TRUE(mutate(Method::Delete, "/1.0/instances/vm1"));
  auto gone = get("/1.0/instances/vm1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_api(404));
  // Polls are left out because their number depends on timing. The refused deletion is still
  // listed, since requests are recorded whatever their outcome.
  EXPECT_EQ(testing::request_lines(standin.requests_without_polls()),
            (std::vector<std::string>{"POST /1.0/instances?project=default",
                                      "PUT /1.0/instances/vm1/state?project=default",
                                      "DELETE /1.0/instances/vm1?project=default",
                                      "PUT /1.0/instances/vm1/state?project=default",
                                      "DELETE /1.0/instances/vm1?project=default",
                                      "GET /1.0/instances/vm1?project=default"}));
}

}  // namespace
}  // namespace calderix::incus

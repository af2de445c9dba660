#include "incus/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/boxed_error.hpp"
#include "platform/event_loops.hpp"
#include "incus/config.hpp"
#include "support/async.hpp"
#include "support/incus_standin.hpp"

namespace calderix::incus {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testing::IncusStandin;
using Kind = IncusError::Kind;

const std::string operation_id = "0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa";

// The limits of a client whose limits are not what a test checks: long
// enough that only a stand-in that never answers meets them, however loaded
// the machine.
constexpr std::chrono::nanoseconds patient_request = 30s;
constexpr std::chrono::nanoseconds patient_operation = 60s;

// Builds a valid configuration for the default project and replaces only the two deadlines. Tests
// that need a short or an invalid deadline change the returned copy.
IncusConfig config_for(const std::filesystem::path& socket) {
  auto config = IncusConfig::make(socket, "default", "calderix-0123456789ab", "cx0123456789ab");
  config.request_timeout = patient_request;
  config.operation_timeout = patient_operation;
  return config;
}

class IncusClientTest : public ::testing::Test {
 protected:
  // Polls every 5 ms so that operations finish quickly. The result of make is dereferenced
  // unchecked, so these deadlines must be valid; a zero one belongs in a test that calls make
  // itself.
  IncusClient client(std::chrono::nanoseconds request_timeout = patient_request,
                     std::chrono::nanoseconds operation_timeout = patient_operation) {
    auto config = config_for(standin.socket_path());
    config.request_timeout = request_timeout;
    config.operation_timeout = operation_timeout;
    return *IncusClient::make(std::move(config), ClientOptions{.poll_interval = 5ms});
  }

  // The client is a named local because the call must not outlive it. run_task drives the call to
  // its end before c is destroyed.
  IncusResult<Envelope> request(Method method, std::string path, std::optional<json::Value> body = std::nullopt) {
    auto c = client();
    return testing::run_task(c.request(method, std::move(path), std::move(body)));
  }

  // Only the limit for the whole operation can be varied. Each single exchange keeps the patient
  // limit.
  IncusResult<json::Value> mutate(Method method, std::string path, std::optional<json::Value> body = std::nullopt,
                                  std::chrono::nanoseconds operation_timeout = patient_operation) {
    auto c = client(patient_request, operation_timeout);
    return testing::run_task(c.mutate(method, std::move(path), std::move(body)));
  }

  // Counts the logged requests below the operations path. The stuck-operation test compares
  // successive counts to see whether polling has stopped.
  std::size_t polls() {
    std::size_t n = 0;
    for (const auto& r : standin.requests()) n += r.path.starts_with("/1.0/operations/") ? 1 : 0;
    return n;
  }

  IncusStandin standin;
};

// An answer's outcome: its kind and, for Api, its status.
std::string outcome(const IncusResult<Envelope>& result) {
  // Errors other than Api are given by their message, which is why the expected texts below are
  // complete messages.
  if (result) return "ok";
  const auto& e = result.error();
  return e.kind() == Kind::Api ? "api " + std::to_string(e.status()) : std::string(e.message());
}

const std::string invalid = "Incus returned an invalid protocol response";
const std::string transport = "Incus transport failed";
const std::string size_limit = "Incus response/request exceeds configured size limit";

// A success needs a matching pair of HTTP status and envelope: 200 with sync and code 200, 201
// with the same but only for POST, or 202 with async and code 100. For an error status the HTTP
// status alone decides, so a body that is no envelope, or one announced as huge, still gives "api"
// and the number.
TEST_F(IncusClientTest, AcceptsOnlyTheKnownEnvelopeCombinations) {
  struct Case {
    std::string label;
    Method method;
    std::string rule;
    std::string expected;
  };
  // The envelope rows are strict about form: a repeated key, a null operation, 200.0 as a code and
  // text after the object are all refused, while unknown keys pass. The last three rows go one
  // byte over 1048576 with an announced length, in chunks, and with the end marked only by closing
  // the connection.
  const Case cases[] = {
      {"200 sync", Method::Get, R"({"status":200,"body":"{\"type\":\"sync\",\"status_code\":200}"})", "ok"},
      {"201 sync to POST", Method::Post, R"({"status":201,"body":"{\"type\":\"sync\",\"status_code\":200}"})", "ok"},
      {"201 sync to PUT", Method::Put, R"({"status":201,"body":"{\"type\":\"sync\",\"status_code\":200}"})",
       invalid},
      {"202 async", Method::Delete,
       R"({"status":202,"body":"{\"type\":\"async\",\"status_code\":100,\"operation\":\"/1.0/operations/x\"}"})",
       "ok"},
      {"200 async", Method::Get, R"({"status":200,"body":"{\"type\":\"async\",\"status_code\":100}"})", invalid},
      {"202 with 103", Method::Post, R"({"status":202,"body":"{\"type\":\"async\",\"status_code\":103}"})", invalid},
      {"204 empty", Method::Delete, R"({"status":204,"body":""})", invalid},
      {"type Sync", Method::Get, R"({"status":200,"body":"{\"type\":\"Sync\",\"status_code\":200}"})", invalid},
      {"404 error envelope", Method::Get,
       R"({"status":404,"body":"{\"type\":\"error\",\"error\":\"not found\",\"error_code\":404}"})", "api 404"},
      {"301 not followed", Method::Get, R"({"status":301,"headers":{"Location":"/1.0/elsewhere"}})", "api 301"},
      {"500", Method::Post, R"({"status":500,"fill":10})", "api 500"},
      {"error status announcing a huge body", Method::Get, R"({"status":503,"length":99999999,"body":""})",
       "api 503"},
      {"further keys", Method::Get,
       R"({"body":"{\"type\":\"sync\",\"status_code\":200,\"status\":\"Success\",\"error\":\"\"}"})", "ok"},
      {"no status_code", Method::Get, R"({"body":"{\"type\":\"sync\"}"})", invalid},
      {"status_code 70000", Method::Get, R"({"body":"{\"type\":\"sync\",\"status_code\":70000}"})", invalid},
      {"status_code 200.0", Method::Get, R"({"body":"{\"type\":\"sync\",\"status_code\":200.0}"})", invalid},
      {"repeated key", Method::Get,
       R"({"body":"{\"type\":\"sync\",\"status_code\":200,\"type\":\"sync\"}"})", invalid},
      {"operation null", Method::Get,
       R"({"body":"{\"type\":\"sync\",\"status_code\":200,\"operation\":null}"})", invalid},
      {"trailing text", Method::Get, R"({"body":"{\"type\":\"sync\",\"status_code\":200} x"})", invalid},
      {"not an object", Method::Get, R"({"body":"[]"})", invalid},
      {"connection dropped", Method::Get, R"({"close":true})", transport},
      {"body cut short", Method::Get, R"({"body":"{\"type\"","length":500})", transport},
      {"announces 1048577 bytes", Method::Get, R"({"length":1048577,"body":""})", size_limit},
      {"streams 1048577 bytes", Method::Get, R"({"fill":1048577,"chunked":true})", size_limit},
      {"closes after 1048577 bytes", Method::Get,
       R"({"fill":1048577,"unframed":true})", size_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set anew in each row and used up by the one request that follows, so the path asked for does
    // not matter.
    standin.fault(c.rule);
    EXPECT_EQ(outcome(request(c.method, "/1.0/anything")), c.expected);
  }
}

TEST_F(IncusClientTest, ReadsTheEnvelopeWithItsDefaults) {
  standin.fault(R"({"body":"{\"type\":\"sync\",\"status_code\":200,\"extra\":[1]}"})");
  auto bare = request(Method::Get, "/1.0/x");
  ASSERT_TRUE(bare) << bare.error().message();
  // A missing operation reads as an empty text and missing metadata as null. The key "extra"
  // leaves no trace.
  EXPECT_EQ(*bare, (Envelope{"sync", 200, "", json::Value()}));

  auto full = request(Method::Get, "/1.0");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->type, "sync");
  EXPECT_TRUE(full->metadata.is_object());
}

TEST_F(IncusClientTest, ReadsExactlyOneMebibyteWhateverTheFraming) {
  const std::string head = R"({"type":"sync","status_code":200,"metadata":")";
  const std::string tail = R"("})";
  // The filler is the limit less the lengths of head and tail, so the whole body, not just the
  // metadata, is exactly at the limit. One byte more is refused in the envelope table above.
  const std::string body = head + std::string(max_response_body - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), max_response_body);
  // The first round announces a length and the second sends chunks. Both have to count the same
  // body bytes, without the chunk framing.
  for (const std::string framing : {"", R"(,"chunked":true)"}) {
    SCOPED_TRACE(framing);
    // The body is itself JSON text inside the JSON of the rule, so it is encoded once more to
    // escape its quotes.
    standin.fault(R"({"body":)" + json::to_json(json::Value(body)) + framing + "}");
    auto answer = request(Method::Get, "/1.0/big");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(std::get<std::string>(answer->metadata.data).size(), max_response_body - head.size() - tail.size());
  }
}

TEST_F(IncusClientTest, SendsTheProjectAfterThePathsOwnQueryAndABodyOnlyWhenGiven) {
  ASSERT_TRUE(request(Method::Get, "/1.0/operations?recursion=1"));
  // The object keeps its members in the order given, which makes the exact body text below
  // predictable.
  json::Object body{{"name", "calderix-0123456789ab"}, {"driver", "dir"}, {"config", json::Object{}}};
  ASSERT_TRUE(request(Method::Post, "/1.0/storage-pools", json::Value(body)));
  // A text that would break the request line apart travels encoded.
  EXPECT_EQ(outcome(request(Method::Get, "/1.0/instances/a b\r\nX-Injected: 1")), "api 404");

  const auto log = standin.requests();
  // Three calls leave three entries, so the line break in the last path did not turn into a
  // further request.
  ASSERT_EQ(log.size(), 3u);
  // The path already has a query, so the project is joined with "&". The other two paths have none
  // and get "?".
  EXPECT_EQ(log[0].target, "/1.0/operations?recursion=1&project=default");
  EXPECT_EQ(log[0].body, "");
  // A request without a body carries just these two headers, in particular no content type.
  EXPECT_EQ(log[0].headers, json::parse(R"({"host":"localhost","connection":"close"})").value());
  EXPECT_EQ(log[1].target, "/1.0/storage-pools?project=default");
  EXPECT_EQ(log[1].body, R"({"name":"calderix-0123456789ab","driver":"dir","config":{}})");
  // With a body, a header is added in third place, after the two above.
  EXPECT_EQ(std::get<std::string>(std::get<json::Object>(log[1].headers.data)[2].value.data), "application/json");
  // The space becomes %20 and the line break %0D%0A, while the colon stays as it is.
  EXPECT_EQ(log[2].target, "/1.0/instances/a%20b%0D%0AX-Injected:%201?project=default");
}

TEST_F(IncusClientTest, RequestBodyLimitIsCheckedBeforeAnythingIsSent) {
  // {"pad":"…"} of exactly the limit is sent; one byte more is not.
  const std::size_t overhead = std::string(R"({"pad":""})").size();
  // The frame {"pad":""} takes 10 characters, so the filler is the limit less 10. The letter x
  // needs no escaping, so every filler character adds exactly one byte.
  const std::string fits(max_request_body - overhead, 'x');
  standin.fault(R"({"method":"PUT","status":200,"body":"{\"type\":\"sync\",\"status_code\":200}"})");
  EXPECT_EQ(outcome(request(Method::Put, "/1.0/pad", json::Value(json::Object{{"pad", fits}}))), "ok");
  EXPECT_EQ(outcome(request(Method::Put, "/1.0/pad", json::Value(json::Object{{"pad", fits + "x"}}))), size_limit);
  const auto log = standin.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body.size(), max_request_body);
}

TEST_F(IncusClientTest, EveryExchangeEndsAtItsDeadline) {
  // The answers are far later than the deadline: only the deadline can end
  // the exchanges, however loaded the machine.
  auto slow = client(100ms);
  // Nothing is answered at all, so the wait for the response head must meet the 100 ms limit.
  standin.fault(R"({"hang":true})");
  auto head = testing::run_task(slow.request(Method::Get, "/1.0", std::nullopt));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind(), Kind::Transport);
  // A deadline is reported as a transport error, with the underlying reason attached.
  ASSERT_TRUE(head.error().cause());

  // Here the body is what is held back, for 60 s against a limit of 100 ms. The deadline must
  // therefore cover reading the body and not only the wait for the head.
  standin.fault(R"({"body_delay":60.0,"body":"{\"type\":\"sync\",\"status_code\":200}"})");
  auto body = testing::run_task(slow.request(Method::Get, "/1.0", std::nullopt));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), Kind::Transport);
}

TEST_F(IncusClientTest, AnAbandonedCallStopsAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The stand-in never answers: only the abandonment ends the call.
  auto patient = client(600s);
  standin.fault(R"({"hang":true})");
  // The coroutine reaches the client through the lambda's captures, so the lambda is a named local
  // that lives until the run is over.
  auto race = [&]() -> platform::Task<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, 20ms);
    auto call = patient.request(Method::Get, "/1.0", std::nullopt);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    // The operator cancels the losing side and then waits until it has really ended. A call that
    // ignored cancellation would hold up this line although the timer had fired.
    auto first = co_await (std::move(call) || std::move(wait));
    // Index 1 stands for the timer, the second operand.
    co_return first.index() == 1;
  };
  // The 60 s bound turns a call that does not stop into a failed assertion instead of a test that
  // hangs.
  auto abandoned = testing::run_task_for(race(), 60s);
  ASSERT_TRUE(abandoned) << "the abandoned exchange kept its caller waiting";
  EXPECT_TRUE(*abandoned);
}

// Shares one client between five concurrent calls that mix reads, mutations and an expected
// failure. A client that kept the state of a call in itself could mix up their answers.
TEST_F(IncusClientTest, OneClientServesCallsOnSeveralThreadsAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto runtime = platform::EventLoops::create(platform::EventLoopsOptions{.worker_threads = 4, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  // The client is const, so get and mutate are usable without changing it.
  const auto shared = client();
  standin.next_operation(R"({"codes":[103,103]})");
  auto calls = [&]() -> platform::Task<int> {
    auto a = shared.get<json::Value>("/1.0");
    auto b = shared.get<json::Value>("/1.0/projects/default");
    auto c = shared.mutate(Method::Post, "/1.0/instances", json::Value(json::Object{{"name", "vm1"}}));
    auto d = shared.mutate(Method::Post, "/1.0/projects", json::Value(json::Object{{"name", "p"}}));
    auto e = shared.get<json::Value>("/1.0/networks/absent");
    // The five tasks above start only when awaited here, and then run together. Failures come back
    // as values and not as exceptions, so the 404 of the last call does not cancel the others.
    auto [ra, rb, rc, rd, re] = co_await (std::move(a) && std::move(b) && std::move(c) && std::move(d) && std::move(e));
    int ok = 0;
    ok += ra ? 1 : 0;
    ok += rb ? 1 : 0;
    ok += rc ? 1 : 0;
    ok += rd ? 1 : 0;
    // For the absent network the 404 is the right answer and counts as a success, which brings the
    // total to 5.
    ok += !re && re.error().is_api(404) ? 1 : 0;
    co_return ok;
  };
  EXPECT_EQ((*runtime)->block_on(calls()), 5);
}

TEST(IncusClient, ASocketWithoutDaemonFailsAtTheFirstRequestNotAtConstruction) {
  testing::TempDir dir;
  // Succeeds although nothing listens on the socket, because the connection is first attempted by
  // a request.
  auto client = IncusClient::make(config_for(dir / "nobody.sock"));
  ASSERT_TRUE(client);
  auto answer = testing::run_task(client->request(Method::Get, "/1.0", std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::Transport);
  // What an operator needs to mend it: which socket, and what the system said.
  EXPECT_EQ(platform::chain_message(answer.error()),
            "Incus transport failed: connect " + (dir / "nobody.sock").string() + ": No such file or directory");

  auto bad = config_for(dir / "nobody.sock");
  // The zero deadline is the only change to a configuration that was accepted above. It is refused
  // at construction, before any connection.
  bad.operation_timeout = 0s;
  auto refused = IncusClient::make(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid Incus configuration: deadlines must be nonzero");
}

TEST_F(IncusClientTest, GetDecodesTheSynchronousMetadataOnly) {
  auto c = client();
  auto value = testing::run_task(c.get<json::Value>("/1.0"));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_object());
  // The metadata is an object and cannot be read as a number. Such a mismatch is reported in the
  // same way as a malformed answer.
  auto count = testing::run_task(c.get<std::uint16_t>("/1.0"));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), Kind::InvalidResponse);

  // A valid envelope, but an asynchronous one. A get does not follow the operation, so it treats
  // this as an invalid response.
  standin.fault(R"({"status":202,"body":"{\"type\":\"async\",\"status_code\":100,\"operation\":\"/1.0/operations/)" +
                operation_id + R"(\"}"})");
  auto async = testing::run_task(c.get<json::Value>("/1.0"));
  ASSERT_FALSE(async);
  EXPECT_EQ(async.error().kind(), Kind::InvalidResponse);
}

TEST_F(IncusClientTest, MutateWaitsForTheBackgroundOperation) {
  // Created, then polled until the stand-in finishes it; the result is the
  // object as posted plus the hardware address a real server adds.
  json::Object config{{"limits.cpu", "2"}, {"user.calderix.workspace-id", "w"}};
  json::Object devices{{"root", json::Object{{"type", "disk"}, {"pool", "p"}, {"path", "/"}}}};
  json::Object plan{{"name", "vm1"}, {"type", "virtual-machine"}, {"config", config}, {"devices", devices}};
  // The operation reports 103, still running, twice before it finishes. With the POST and the
  // final poll that makes the four logged requests.
  standin.next_operation(R"({"codes":[103,103]})");
  auto created = mutate(Method::Post, "/1.0/instances", json::Value(plan));
  ASSERT_TRUE(created) << created.error().message();
  // The finished operation carries no metadata, so the caller gets null and has to read the
  // instance separately.
  EXPECT_TRUE(created->is_null());

  const auto log = standin.requests();
  ASSERT_EQ(log.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_TRUE(log[i].path.starts_with("/1.0/operations/"));
    EXPECT_TRUE(log[i].target.ends_with("?project=default"));
  }
  // A pause follows every unfinished answer.
  EXPECT_GE(log[2].time - log[1].time, 0.005);
  EXPECT_GE(log[3].time - log[2].time, 0.005);

  auto c = client();
  auto instance = testing::run_task(c.get<json::Value>("/1.0/instances/vm1"));
  ASSERT_TRUE(instance);
  const auto& fields = std::get<json::Object>(instance->data);
  auto stored = std::find_if(fields.begin(), fields.end(), [](const auto& m) { return m.key == "config"; });
  ASSERT_NE(stored, fields.end());
  auto expected = config;
  // The hardware address is not known in advance, so it is copied from the answer into the
  // expected value. The comparison then proves that nothing else changed, and the address is
  // checked separately by its prefix.
  expected.push_back({"volatile.eth0.hwaddr", std::get<json::Object>(stored->value.data).back().value});
  EXPECT_EQ(stored->value, json::Value(expected));
  EXPECT_TRUE(std::get<std::string>(expected.back().value.data).starts_with("00:16:3e:"));

  // A second creation of the name is refused with its status.
  auto again = mutate(Method::Post, "/1.0/instances", json::Value(plan));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_api(409));
}

TEST_F(IncusClientTest, MutateReturnsSynchronousMetadataWithoutPolling) {
  // The answer is synchronous, so its metadata is the result itself, and the single log entry
  // proves that no poll followed.
  standin.fault(R"({"method":"PUT","body":"{\"type\":\"sync\",\"status_code\":200,\"metadata\":{\"a\":1}}"})");
  auto answer = mutate(Method::Put, "/1.0/x", json::Value(json::Object{}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::parse(R"({"a":1})").value());
  EXPECT_EQ(standin.requests().size(), 1u);
}

// A final code from 400 to 599 is a failed operation. Codes outside the known ones, such as 99,
// 201, 300 and 600, and codes that are not whole numbers are protocol errors instead.
TEST_F(IncusClientTest, OperationOutcomesMapToTheirErrors) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"no_metadata":true})", "ok"},
      {R"({"codes":[103,400]})", "Incus operation {} failed with code 400; inspect its daemon-side logs"},
      {R"({"codes":[401]})", "Incus operation {} failed with code 401; inspect its daemon-side logs"},
      {R"({"codes":[599]})", "Incus operation {} failed with code 599; inspect its daemon-side logs"},
      {R"({"fail":400})", "Incus operation {} failed with code 400; inspect its daemon-side logs"},
      {R"({"codes":[300]})", invalid},
      {R"({"codes":[600]})", invalid},
      {R"({"codes":[99]})", invalid},
      {R"({"codes":[201]})", invalid},
      {R"({"codes":["200"]})", invalid},
      {R"({"codes":[-1]})", invalid},
      {R"({"codes":[200.5]})", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    standin.next_operation(c.script);
    // The distance from the start of the array is the row number, giving vm0, vm1 and so on. The
    // names must differ because creating an existing instance is refused with 409.
    const std::string name = "vm" + std::to_string(&c - cases);
    auto answer = mutate(Method::Post, "/1.0/instances",
                         json::Value(json::Object{{"name", name}, {"type", "virtual-machine"}}));
    if (c.expected == "ok") {
      EXPECT_TRUE(answer) << answer.error().message();
      continue;
    }
    ASSERT_FALSE(answer);
    auto expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) {
      // The identifier is taken from the error itself, so the message and the accessor must agree
      // on it.
      const auto& id = answer.error().operation_id();
      expected.replace(at, 2, id.to_string());
      EXPECT_EQ(answer.error().kind(), Kind::OperationFailed);
    }
    EXPECT_EQ(answer.error().message(), expected);
  }
}

TEST_F(IncusClientTest, OperationPathMustNameAUuid) {
  struct Case {
    std::string operation;
    bool polled;
  };
  // The whole rest of the path must be a UUID, so a trailing "/wait" or a misspelt prefix is
  // refused. Upper case, missing hyphens, braces and the urn:uuid: prefix are accepted as other
  // spellings of the same identifier.
  const Case cases[] = {
      {"", false},
      {"/1.0/operations/", false},
      {"/1.0/operations/not-a-uuid", false},
      {"/1.0/operation/" + operation_id, false},
      {"/1.0/operations/" + operation_id + "/wait", false},
      {"/1.0/operations/0B6C7CE2-6A3E-4C19-9A35-1B3E50F1D0AA", true},
      {"/1.0/operations/0b6c7ce26a3e4c199a351b3e50f1d0aa", true},
      {"/1.0/operations/{0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa}", true},
      {"/1.0/operations/urn:uuid:0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    standin.clear_log();
    standin.fault(R"({"method":"POST","status":202,"json":{"type":"async","status_code":100,"operation":)" +
                  json::to_json(json::Value(c.operation)) + "}}");
    // The stand-in has no such operation: a poll is answered 404.
    auto answer = mutate(Method::Post, "/1.0/instances");
    // Every row ends in an error, so the kind of error and the number of requests tell a refused
    // path from a polled one.
    ASSERT_FALSE(answer);
    const auto log = standin.requests();
    if (c.polled) {
      EXPECT_TRUE(answer.error().is_api(404));
      ASSERT_EQ(log.size(), 2u);
      // The poll uses the lower-case hyphenated form whatever spelling arrived, so the path is
      // rebuilt from the parsed identifier and not copied.
      EXPECT_EQ(log[1].target, "/1.0/operations/" + operation_id + "?project=default");
    } else {
      EXPECT_EQ(answer.error().kind(), Kind::InvalidResponse);
      // Only the POST was sent: an unusable path is refused before any poll.
      EXPECT_EQ(log.size(), 1u);
    }
  }
}

TEST_F(IncusClientTest, AStuckOperationEndsAtTheWaitDeadlineAndIsPolledNoMore) {
  standin.next_operation(R"({"stuck":true})");
  // Long enough for polls to be under way, however loaded the machine; the
  // operation never ends, so only the deadline ends the wait.
  auto answer = mutate(Method::Post, "/1.0/instances", json::Value(json::Object{{"name", "vm1"}}), 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::OperationTimeout);
  const auto& state = standin.state();
  const auto& operations = std::get<json::Object>(state.data);
  auto found = std::find_if(operations.begin(), operations.end(), [](const auto& m) { return m.key == "operations"; });
  ASSERT_NE(found, operations.end());
  ASSERT_EQ(std::get<json::Object>(found->value.data).size(), 1u);
  EXPECT_EQ(std::get<json::Object>(found->value.data)[0].key, answer.error().operation_id().to_string());

  // A poll already sent when the deadline passed may reach the stand-in's log
  // later, as late as a loaded machine makes it; then the log holds still.
  // Polls that went on, every 5 ms, would never leave it still for 200 ms.
  auto seen = polls();
  bool still = false;
  // Compares the poll count every 200 ms until two readings agree, and gives up after 30 s. A late
  // poll costs one more round instead of failing the test.
  for (const auto until = std::chrono::steady_clock::now() + 30s; !still && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    const auto now_seen = polls();
    still = now_seen == seen;
    seen = now_seen;
  }
  EXPECT_TRUE(still) << "the operation is still polled";
  // At least one poll must have been logged. Otherwise a count that stands still would prove
  // nothing.
  EXPECT_GE(seen, 1u);
}

TEST_F(IncusClientTest, APollThatFailsEndsTheWaitWithItsError) {
  standin.next_operation(R"({"stuck":true})");
  // The rule matches only GET requests below the operations path, so the POST still starts the
  // operation and its first poll gets the 500. Had the client gone on polling, the stuck operation
  // would have ended in a timeout instead.
  standin.fault(R"({"method":"GET","path":"/1.0/operations/*","status":500})");
  auto answer = mutate(Method::Post, "/1.0/instances", json::Value(json::Object{{"name", "vm1"}}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_api(500));
}

TEST_F(IncusClientTest, FileReadsSmallUtf8TextsOnly) {
  // The instance has to exist before a file can be placed in it, so the order of these two
  // commands matters.
  standin.control(R"({"cmd":"put","kind":"instance","name":"default/vm1","value":{"name":"vm1","status_code":103}})");
  standin.control(R"({"cmd":"guest_file","instance":"vm1","path":"/etc/ssh/ssh_host_ed25519_key.pub","content":")" +
                  std::string(max_file_size, 'k') + R"("})");
  auto c = client();
  auto full = testing::run_task(c.file("/1.0/instances/vm1/files", "/etc/ssh/ssh_host_ed25519_key.pub"));
  ASSERT_TRUE(full) << full.error().message();
  // A file of exactly the limit is returned whole; the rows below start one byte above it.
  EXPECT_EQ(full->size(), max_file_size);
  const auto log = standin.requests();
  ASSERT_EQ(log.size(), 1u);
  // The guest path is a query value, so its slashes are encoded as %2F, and it follows the
  // project.
  EXPECT_EQ(log[0].target,
            "/1.0/instances/vm1/files?project=default&path=%2Fetc%2Fssh%2Fssh_host_ed25519_key.pub");

  struct Case {
    std::string rule;
    std::string expected;
  };
  // The first three rows exceed the file limit at 8193 bytes, filled, chunked and merely
  // announced. The fourth holds a lone surrogate, which has no valid UTF-8 form, so the text is
  // refused rather than passed on. An error status comes through as an API error.
  const Case cases[] = {
      {R"({"fill":8193})", size_limit},
      {R"({"fill":8193,"chunked":true})", size_limit},
      {R"({"length":8193,"body":""})", size_limit},
      {R"({"body":"ok\udcff"})", invalid},
      {R"({"status":404,"body":"{}"})", "Incus API returned HTTP 404"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule);
    standin.fault(k.rule);
    auto answer = testing::run_task(c.file("/1.0/instances/vm1/files", "/etc/hostname"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), k.expected);
  }
}

}  // namespace
}  // namespace calderix::incus

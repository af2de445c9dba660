#include "docker/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/crypto.hpp"
#include "platform/within.hpp"
#include "docker/objects.hpp"
#include "support/async.hpp"
#include "support/docker_standin.hpp"
#include "support/expected.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace calderix::docker {
namespace {

using testing::error_of;

namespace json = platform::json;
using namespace std::chrono_literals;
using Kind = EngineError::Kind;
using Clock = std::chrono::steady_clock;

// An Engine of the test's own for what must be exact to the byte and to the
// moment.
using ScriptedEngine = testing::ScriptedServer;

// The request time-out of a test that does not check it: long enough that
// only a hang meets it on a loaded machine.
constexpr std::chrono::nanoseconds unchecked_timeout = 60s;

// Turns a failed construction into an exception, so a test that merely needs a client stops with
// the client's own message. Tests about construction itself call EngineClient::make directly.
EngineClient client_on(const std::string& socket, std::chrono::nanoseconds timeout = unchecked_timeout,
                       EngineLimits limits = {}) {
  auto made = EngineClient::make(socket, timeout, limits);
  if (!made) throw std::runtime_error(made.error().message());
  return *made;
}

// Builds one frame of the multiplexed log stream: the stream number, three zero bytes, the payload
// length as four bytes with the highest first, then the payload. For stream 1 and "hello " the
// header is 1 0 0 0 0 0 0 6.
std::string frame(unsigned char stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>((n >> 16) & 0xff);
  out[6] = static_cast<char>((n >> 8) & 0xff);
  out[7] = static_cast<char>(n & 0xff);
  out += payload;
  return out;
}

// Neither a Content-Length nor chunked encoding is announced, so the body runs until the server
// closes the connection. Tests that expect a complete log therefore need a server that closes
// after its last piece.
const std::string stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nConnection: close\r\n\r\n";

TEST(EnginePathSegment, KeepsSlashesAndEscapesWhatAPathCannotCarry) {
  struct Case {
    std::string name;
    std::string segment;
  };
  // Slashes, colons and the at sign survive because image references contain them and the Engine's
  // routes accept them in place. Other reserved characters are escaped byte by byte with
  // upper-case hex digits, so the two-byte UTF-8 letter in the last row becomes two escapes.
  const std::vector<Case> cases = {
      {"moby/buildkit:v0.34.0", "moby/buildkit:v0.34.0"},
      {"registry.example:5000/team/app@sha256:0abc", "registry.example:5000/team/app@sha256:0abc"},
      {"calderix-d0123456789abcdef0123456789abcdef", "calderix-d0123456789abcdef0123456789abcdef"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"x&y=z+\"\n", "x%26y%3Dz%2B%22%0A"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_path_segment(c.name), c.segment) << c.name;
}

TEST(EngineErrorText, CarriesStatusAndTheEnginesMessage) {
  EXPECT_EQ(EngineError::make(Kind::Status, "No such container: x", 404).message(),
            "the Docker Engine answered 404: No such container: x");
  // With no detail text the colon is left out too, so the message does not end in dangling
  // punctuation.
  EXPECT_EQ(EngineError::make(Kind::Status, "", 304).message(), "the Docker Engine answered 304");
  EXPECT_EQ(EngineError::make(Kind::Timeout, "answer body stalled").message(),
            "the Docker Engine did not answer in time: answer body stalled");
}

TEST(EngineClientMake, RefusesSocketsThatCannotBeAddressedAndFailsLateOnAMissingOne) {
  // Three arguments are refused before any connection is tried: a relative path, a path of 121
  // bytes, which is more than a Unix socket address can hold, and a time-out of zero.
  EXPECT_EQ(error_of(EngineClient::make("docker.sock", 1s)).kind(), Kind::Connect);
  EXPECT_EQ(error_of(EngineClient::make("/" + std::string(120, 's'), 1s)).kind(), Kind::Connect);
  EXPECT_EQ(error_of(EngineClient::make("/run/docker.sock", 0s)).kind(), Kind::Connect);

  testing::TempDir dir;
  // Nothing listens at this path, yet construction succeeds, because make checks the form of its
  // arguments and does not connect. The first call is what reports the Connect error, so a client
  // can be made before the Engine is up.
  auto client = EngineClient::make((dir / "nobody.sock").string(), 1s);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->socket(), (dir / "nobody.sock").string());
  EXPECT_EQ(client->request_timeout(), 1s);
  auto answer = testing::run_task(client->inspect_container("x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::Connect);
}

// Frame headers and payloads cut anywhere by the network are put together
// again; a stream that ends inside a frame is an error, not a short log.
TEST(EngineLogStream, FramesSplitAcrossReadsAreJoined) {
  // The three frames take 14, 13 and 13 bytes, 40 together. Cut into threes they make 14 pieces,
  // the last of one byte, and the third piece holds the final two header bytes together with the
  // "h" of the first payload.
  const std::string body = frame(1, "hello ") + frame(0, "typed") + frame(2, "world");
  std::vector<ScriptedEngine::Piece> script{{stream_head, 0ms}};
  for (std::size_t i = 0; i < body.size(); i += 3) script.push_back({body.substr(i, 3), 5ms});
  ScriptedEngine engine(script, true);
  auto client = client_on(engine.socket());
  auto logs = testing::run_task(client.container_logs("c", 10, 1024));
  ASSERT_TRUE(logs) << logs.error().message();
  // The payload of stream 0 is missing here on purpose: it is what was typed into the container,
  // not output.
  EXPECT_EQ(logs->bytes, "hello world");
  EXPECT_FALSE(logs->truncated);

  // The second frame would be 17 bytes long; keeping 11 leaves its full header and the three bytes
  // "cut". The header promises nine, so the close falls inside a payload, and the intact first
  // frame does not rescue the result.
  ScriptedEngine broken({{stream_head + frame(1, "whole") + frame(1, "cut short").substr(0, 11), 0ms}}, true);
  auto cut = testing::run_task(client_on(broken.socket()).container_logs("c", 10, 1024));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), Kind::Protocol);
}

// Once more than max_bytes would be held the client stops reading: it does
// not wait for the rest of a stream that never ends.
TEST(EngineLogStream, StopsAtTheLimitWithoutWaitingForTheEnd) {
  // The stream never ends: the server holds it open for a minute after its
  // last byte, and a client that read on would still be waiting then.
  ScriptedEngine engine({{stream_head + frame(1, "0123456789") + frame(2, "abc"), 0ms}}, false);
  // This time-out is twice as long as the server's hold, so neither a time-out nor the server can
  // be what ends the call early.
  auto client = client_on(engine.socket(), 120s);
  auto logs = testing::run_task(client.container_logs("c", 10, 12));
  ASSERT_TRUE(logs) << logs.error().message();
  // The first frame gives 10 bytes and the second adds two of its three to reach the limit of 12.
  // The "c" that no longer fits is what sets the truncated flag.
  EXPECT_EQ(logs->bytes, "0123456789ab");
  EXPECT_TRUE(logs->truncated);
  // Returning the log does not prove that the connection is gone, so the server is asked whether
  // it saw the client close.
  const auto closed = engine.closed_after();
  ASSERT_TRUE(closed) << "the client kept the log stream open";
}

// The Content-Type says how the stream is framed; without one the first
// bytes do (a frame header: 0, 1 or 2 and three zero bytes). A frame of the
// Engine's own error stream fails the call.
TEST(EngineLogStream, FramingFollowsTheContentTypeElseTheFirstBytes) {
  // An empty type leaves the header line out altogether instead of sending it with an empty value,
  // which is the case where the client has to look at the first bytes.
  auto head = [](std::string_view type) {
    return "HTTP/1.1 200 OK\r\n" + (type.empty() ? std::string() : "Content-Type: " + std::string(type) + "\r\n") +
           "Connection: close\r\n\r\n";
  };
  const std::string raw_type = "application/vnd.docker.raw-stream";
  const std::string framed_type = "application/vnd.docker.multiplexed-stream";
  const std::string looks_framed = frame(1, "abc");
  struct Case {
    std::string answer;
    std::string result;  // the bytes, or "error"
  };
  // The same bytes mean different things under different heads. Framed-looking data under the raw
  // type comes back whole, its 8 header bytes included. The three bytes 1 0 0 are plain text when
  // no type is given, being too short for a header, but a cut-off frame under the framed type.
  // Stream 3 carries the Engine's error and stream 5 is unknown; both fail although a good frame
  // came first. Strings with zero bytes need an explicit length, or they would end at the first
  // zero.
  const std::vector<Case> cases = {
      {head(framed_type) + looks_framed + frame(2, "de"), "abcde"},
      {head(raw_type) + looks_framed, looks_framed},
      {head("") + looks_framed + frame(0, "in") + frame(2, "de"), "abcde"},
      {head("") + "plain text", "plain text"},
      {head("") + "hi", "hi"},
      {head("") + std::string("\x01\x00\x00", 3), std::string("\x01\x00\x00", 3)},
      {head("text/plain") + "plain text", "plain text"},
      {head(framed_type) + looks_framed + frame(3, "Error grabbing logs: corrupted"), "error"},
      {head(framed_type) + looks_framed + std::string("\x05\x00\x00\x00\x00\x00\x00\x01x", 9), "error"},
      {head(framed_type) + std::string("\x01\x00\x00", 3), "error"},
  };
  for (const auto& test : cases) {
    ScriptedEngine engine({{test.answer, 0ms}}, true);
    auto logs = testing::run_task(client_on(engine.socket()).container_logs("c", 10, 1024));
    // A failed call becomes the word "error", so the table needs a single result column; the kind
    // of the failure is checked separately below.
    const std::string got = logs ? logs->bytes : "error";
    // On a mismatch the label shows what follows the blank line after the head, since the body is
    // what tells the cases apart.
    EXPECT_EQ(got, test.result) << test.answer.substr(test.answer.find("\r\n\r\n") + 4);
    if (!logs) {
      EXPECT_EQ(logs.error().kind(), Kind::Protocol);
    }
  }
}

// An abandoned call closes its connection at once: the Engine sees the
// close although its answer never came.
TEST(EngineCancellation, AnAbandonedCallClosesItsConnectionAtOnce) {
  // The Engine never answers and holds the connection for a minute; the
  // client's own time-out is longer than that and than the test's patience,
  // so only the abandonment can close it.
  ScriptedEngine engine({}, false);
  auto client = client_on(engine.socket(), 120s);
  // This builds the task without running it. The request goes out once the bounded task is driven,
  // so the 50 ms cover connecting, sending and waiting.
  auto call = client.inspect_container("x");
  auto bounded = platform::within(std::move(call), 50ms);
  // The outer limit of 60 seconds turns a hang into a failed assertion instead of a stuck test
  // run.
  auto outcome = testing::run_task_for(std::move(bounded), 60s);
  ASSERT_TRUE(outcome) << "the abandoned call kept its caller waiting";
  // The result has two layers: the outer one says the bounded task returned within 60 seconds, the
  // inner one is empty because the call did not finish within its 50 ms.
  EXPECT_FALSE(*outcome);
  const auto closed = engine.closed_after();
  ASSERT_TRUE(closed) << "the abandoned call left its connection open";
}


// Answers that are not HTTP or break their framing, told from answers that
// end before their head does.
TEST(EngineAnswerFraming, BrokenAnswersAreToldFromClosedConnections) {
  struct Case {
    std::string answer;
    std::string kind;
  };
  // An answer that stops before its head is complete counts as closed, even when it is empty. The
  // last two rows never finish a line: a 20,000-byte header and a 200,000-byte chunk extension.
  // Getting Protocol there, not Closed, shows that the client gives up on over-long input before
  // it reaches the server's close.
  const std::vector<Case> cases = {
      {"", "Closed"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "Closed"},
      {"SSH-2.0-OpenSSH_9.6\r\n\r\n", "Protocol"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "Protocol"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Protocol"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "Protocol"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=" + std::string(200000, 'a'), "Protocol"},
  };
  for (const auto& test : cases) {
    ScriptedEngine engine({{test.answer, 0ms}}, true);
    auto answer = testing::run_task(client_on(engine.socket()).inspect_volume("v"));
    ASSERT_FALSE(answer) << test.answer.substr(0, 40);
    const auto kind = answer.error().kind();
    // A kind outside the two expected ones is replaced by its full message, so a mismatch prints
    // the actual error.
    EXPECT_EQ(kind == Kind::Closed ? "Closed" : kind == Kind::Protocol ? "Protocol" : answer.error().message(),
              test.kind)
        << test.answer.substr(0, 40);
  }
}

// ---------------------------------------------------------------------------
// Against the stand-in Engine.

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  return docker::member(v, path);
}

// A missing member and one that is not a string both give "<absent>", so checks can compare text
// without testing a pointer first, and a failure shows that nothing usable was there.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const auto* found = at(v, path);
  return found && found->if_string() ? *found->if_string() : std::string("<absent>");
}

// "ok" or the failure's kind, status and message, for tables.
template <class T>
std::string outcome(const EngineResult<T>& result) {
  if (result) return "ok";
  const auto& e = result.error();
  // The table is indexed by the numeric value of the kind, so its order has to follow the enum's
  // declaration. A kind added to the enum needs its name at the same position here.
  static constexpr const char* kinds[] = {"Connect", "Timeout", "Closed", "Status", "TooLarge", "Protocol"};
  std::string text = kinds[static_cast<int>(e.kind())];
  if (e.kind() == Kind::Status) text += " " + std::to_string(e.status());
  return text;
}

// A ustar archive of one regular file, as the Engine's archive upload takes it.
std::string tar_of(const std::string& name, const std::string& content) {
  std::string header(512, '\0');
  // Overwrites in place with text of the same length, so the header keeps its 512 bytes and later
  // fields keep their offsets.
  auto put = [&](std::size_t at_offset, std::string_view text) { header.replace(at_offset, text.size(), text); };
  // Writes one digit fewer than the field is wide; the zero byte already in the header then ends
  // the field. A size of 9 in a field of 12 becomes "00000000011". Digits are filled from the
  // right, and a value too large for the field would lose its highest ones.
  auto octal = [](std::size_t value, std::size_t width) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0; value /= 8) digits[i] = static_cast<char>('0' + value % 8);
    return digits;
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(content.size(), 12));
  put(136, octal(0, 12));
  // The checksum is defined over a header whose own checksum field holds eight spaces, so they
  // must be in place before the sum is taken.
  put(148, "        ");
  put(156, "0");
  // The literal is split because "\000" would be read as a single octal escape. In two parts it
  // gives "ustar", a zero byte and the version "00", eight bytes in all.
  put(257, std::string_view("ustar\0" "00", 8));
  unsigned sum = 0;
  // Bytes are added as unsigned values; where char is signed, a byte above 127 would otherwise
  // lower the sum.
  for (char c : header) sum += static_cast<unsigned char>(c);
  // The checksum field has its own layout: six digits, a zero byte at offset 154, and the space
  // left at 155 from the filling above.
  put(148, octal(sum, 7));
  header[154] = '\0';
  std::string body = content;
  // Content is padded to whole blocks of 512 bytes: 9 bytes take one block, 513 take two and empty
  // content takes none. The two zero blocks appended below mark the end of the archive.
  body.resize((content.size() + 511) / 512 * 512, '\0');
  return header + body + std::string(1024, '\0');
}

// Shared by the label of the created volume and the filter that looks for it, which have to agree
// for the listing to find exactly one volume.
const std::string volume_id = "0b6c7ce2-6a3e-4c19-9a35-1b3e50f1d0aa";

// GoogleTest builds a new fixture object for each test, so recorded requests, images and faults do
// not carry over from one test to the next.
class EngineTest : public ::testing::Test {
 protected:
  EngineClient client(std::chrono::nanoseconds timeout = unchecked_timeout, EngineLimits limits = {}) {
    return client_on(standin.socket_path().string(), timeout, limits);
  }

  testing::DockerStandin standin;
};

// Every operation against an Engine that does what is asked: each request
// line, query and body as the Engine received it, in order.
TEST_F(EngineTest, EveryOperationSendsItsRequestAsTheEngineExpectsIt) {
  standin.add_image(R"({"RepoTags":["moby/buildkit:v0.34.0"]})");
  // The content ends in the bytes 0xff and 0x01, which are not valid text, so any conversion of
  // the upload on its way would show up in the comparison at the end.
  const std::string tar = tar_of("calderix.conf", std::string("port 0\n\xff\x01", 9));
  const auto c = client();
  const json::Value network_body(json::Object{{"Name", "calderix-p1"}, {"Driver", "bridge"}});
  const json::Value volume_body(json::Object{
      {"Name", "calderix-v1"},
      {"Driver", "local"},
      {"Labels", json::Object{{"io.calderix.volume-id", volume_id}}}});
  const json::Value container_body(json::Object{
      {"Image", "redis:8-alpine"},
      {"HostConfig",
       json::Object{{"NetworkMode", "calderix-p1"},
                    {"Mounts", json::Array{json::Object{
                                   {"Type", "volume"}, {"Source", "calderix-v1"}, {"Target", "/data"}}}}}}});

  struct Case {
    std::string line;
    std::function<std::string()> call;  // "ok" or what went wrong
  };
  // Keeps three failures apart: the call failed, the object was absent, or the named member had
  // another value than expected.
  auto found = [](const EngineResult<std::optional<json::Value>>& r, std::string_view key, std::string_view want) {
    if (!r) return outcome(r);
    if (!*r) return std::string("absent");
    return text_at(**r, {key}) == want ? std::string("ok") : "wrong " + std::string(key);
  };
  // The rows run in order against shared state, so they cannot be shuffled. The redis image must
  // be pulled before a container is created from it, the volume must exist before it is listed,
  // and the container must be stopped before its removal without force. A slash stays as it is in
  // a path but is escaped in a query value, and an empty tag leaves the tag parameter out.
  const std::vector<Case> cases = {
      {"GET /images/moby/buildkit:v0.34.0/json",
       [&] {
         auto r = testing::run_task(c.inspect_image("moby/buildkit:v0.34.0"));
         if (!r || !*r) return outcome(r);
         return text_at(**r, {"Id"}).starts_with("sha256:") ? std::string("ok") : std::string("wrong answer");
       }},
      {"POST /images/create?fromImage=moby%2Fbuildkit&tag=v0.34.0",
       [&] { return outcome(testing::run_task(c.pull_image("moby/buildkit", "v0.34.0"))); }},
      {"POST /images/create?fromImage=redis%3A8-alpine",
       [&] { return outcome(testing::run_task(c.pull_image("redis:8-alpine", ""))); }},
      {"POST /networks/create", [&] { return outcome(testing::run_task(c.create_network(network_body))); }},
      {"GET /networks/calderix-p1",
       [&] { return found(testing::run_task(c.inspect_network("calderix-p1")), "Driver", "bridge"); }},
      {"POST /volumes/create",
       [&] {
         auto r = testing::run_task(c.create_volume(volume_body));
         if (!r) return outcome(r);
         return text_at(*r, {"Name"}) == "calderix-v1" ? std::string("ok") : std::string("wrong answer");
       }},
      {"GET /volumes/calderix-v1",
       [&] { return found(testing::run_task(c.inspect_volume("calderix-v1")), "Name", "calderix-v1"); }},
      {"GET /volumes?filters=%7B%22label%22%3A%5B%22io.calderix.volume-id%3D" + volume_id + "%22%5D%7D",
       [&] {
         auto r = testing::run_task(c.list_volumes("io.calderix.volume-id=" + volume_id));
         if (!r) return outcome(r);
         const auto* volumes = at(*r, {"Volumes"});
         // Finding one volume, not at least one, would also expose a filter that the Engine
         // ignored once other volumes exist.
         const bool one = volumes && volumes->if_array() && volumes->if_array()->size() == 1;
         return one ? std::string("ok") : std::string("wrong answer");
       }},
      {"POST /containers/create?name=calderix-d1",
       [&] { return outcome(testing::run_task(c.create_container("calderix-d1", container_body))); }},
      {"GET /containers/calderix-d1/json",
       [&] { return found(testing::run_task(c.inspect_container("calderix-d1")), "Name", "/calderix-d1"); }},
      {"PUT /containers/calderix-d1/archive?path=%2Frun",
       [&] { return outcome(testing::run_task(c.upload_archive("calderix-d1", "/run", tar))); }},
      {"POST /containers/calderix-d1/start",
       [&] { return outcome(testing::run_task(c.start_container("calderix-d1"))); }},
      {"POST /containers/calderix-d1/restart?t=10",
       [&] { return outcome(testing::run_task(c.restart_container("calderix-d1"))); }},
      {"GET /containers/calderix-d1/logs?follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=25",
       [&] { return outcome(testing::run_task(c.container_logs("calderix-d1", 25, 1024))); }},
      {"POST /containers/calderix-d1/stop?t=10",
       [&] { return outcome(testing::run_task(c.stop_container("calderix-d1"))); }},
      {"DELETE /containers/calderix-d1?v=false&force=false&link=false",
       [&] { return outcome(testing::run_task(c.remove_container("calderix-d1"))); }},
      {"DELETE /volumes/calderix-v1?force=false",
       [&] { return outcome(testing::run_task(c.remove_volume("calderix-v1"))); }},
  };
  std::vector<std::string> lines;
  // A failed row does not stop the loop, and its line is still expected, so one wrong answer does
  // not hide whether the later requests were right.
  for (const auto& step : cases) {
    EXPECT_EQ(step.call(), "ok") << step.line;
    lines.push_back(step.line);
  }

  const auto requests = standin.requests();
  EXPECT_EQ(testing::docker_request_lines(requests), lines);
  for (const auto& r : requests) {
    // The expected lines above carry no version prefix, so the prefix is checked here on the raw
    // path.
    EXPECT_TRUE(r.path.starts_with("/v1.53/")) << r.path;
    EXPECT_EQ(text_at(r.headers, {"host"}), "docker") << r.path;
    if (!r.json.is_null()) {
      EXPECT_EQ(text_at(r.headers, {"content-length"}), std::to_string(r.body.size())) << r.path;
    }
  }
  // The checks below pick requests by position, so the count has to be right first. A row inserted
  // into the table shifts those positions: 3, 5 and 8 are the JSON creations, 7 the volume
  // listing, 10 the upload and 11 the start.
  ASSERT_EQ(requests.size(), cases.size());
  // Checks the decoded parameter, while the table row holds its escaped form; together they show
  // that the filter is valid JSON and was escaped exactly once.
  EXPECT_EQ(text_at(requests[7].params, {"filters"}),
            R"({"label":["io.calderix.volume-id=)" + volume_id + R"("]})");
  EXPECT_EQ(requests[3].json, network_body);
  EXPECT_EQ(requests[5].json, volume_body);
  EXPECT_EQ(requests[8].json, container_body);
  for (std::size_t i : {3, 5, 8}) EXPECT_EQ(text_at(requests[i].headers, {"content-type"}), "application/json");
  EXPECT_EQ(text_at(requests[10].headers, {"content-type"}), "application/x-tar");
  EXPECT_EQ(text_at(requests[10].headers, {"content-length"}), std::to_string(tar.size()));
  // A POST without a body still states a length of zero, so the receiver need not guess whether a
  // body follows.
  EXPECT_EQ(text_at(requests[11].headers, {"content-length"}), "0");
  const auto archives = standin.state();
  const auto* list = at(archives, {"archives"});
  ASSERT_TRUE(list && list->if_array() && list->if_array()->size() == 1);
  EXPECT_EQ(text_at(list->if_array()->front(), {"path"}), "/run");
  // The archive is compared in base64 because its zero and non-text bytes could not stand in a
  // JSON string unchanged.
  EXPECT_EQ(text_at(list->if_array()->front(), {"data"}),
            platform::crypto::base64_encode(std::vector<std::uint8_t>(tar.begin(), tar.end())));
}

// Only an inspection's 404 means absent; every other refusal (and a 404 of
// any other call) is a Status error carrying the Engine's message.
TEST_F(EngineTest, OnlyAnInspectionsNotFoundMeansAbsent) {
  const auto c = client();
  struct Inspection {
    std::string pattern;
    std::string missing;
    // Giving the four inspections one signature lets the loop below hold them to the same rules.
    std::function<EngineResult<std::optional<json::Value>>(std::string)> inspect;
  };
  const std::vector<Inspection> inspections = {
      {"/images/*", "team/missing:1", [&](std::string n) { return testing::run_task(c.inspect_image(std::move(n))); }},
      {"/networks/*", "missing", [&](std::string n) { return testing::run_task(c.inspect_network(std::move(n))); }},
      {"/volumes/*", "missing", [&](std::string n) { return testing::run_task(c.inspect_volume(std::move(n))); }},
      {"/containers/*", "missing",
       [&](std::string n) { return testing::run_task(c.inspect_container(std::move(n))); }},
  };
  for (const auto& [pattern, missing, inspect] : inspections) {
    // Absence is a success holding an empty optional, so the call itself must succeed and just its
    // value must be missing.
    auto absent = inspect(missing);
    ASSERT_TRUE(absent) << pattern << ": " << absent.error().message();
    EXPECT_FALSE(*absent) << pattern;

    // 404 is left out of this list because for an inspection it is not an error.
    for (int status : {400, 409, 500, 503}) {
      standin.fault(R"({"path":")" + pattern + R"(","status":)" + std::to_string(status) +
                    R"(,"json":{"message":"refused on purpose"}})");
      auto refused = inspect("x");
      ASSERT_FALSE(refused) << pattern << " " << status;
      EXPECT_EQ(outcome(refused), "Status " + std::to_string(status)) << pattern;
      EXPECT_EQ(refused.error().message(),
                "the Docker Engine answered " + std::to_string(status) + ": refused on purpose");
    }
  }

  // None of these calls has a value in which absence could be expressed, so a missing target has
  // to surface as an error, removals included.
  const std::vector<std::pair<std::string, std::function<EngineResult<void>()>>> others = {
      {"start", [&] { return testing::run_task(c.start_container("missing")); }},
      {"stop", [&] { return testing::run_task(c.stop_container("missing")); }},
      {"restart", [&] { return testing::run_task(c.restart_container("missing")); }},
      {"remove container", [&] { return testing::run_task(c.remove_container("missing")); }},
      {"remove volume", [&] { return testing::run_task(c.remove_volume("missing")); }},
      {"archive", [&] { return testing::run_task(c.upload_archive("missing", "/run", tar_of("a", "b"))); }},
  };
  for (const auto& [label, call] : others) {
    auto refused = call();
    EXPECT_EQ(outcome(refused), "Status 404") << label;
    if (!refused) {
      EXPECT_NE(refused.error().detail(), "") << label;
    }
  }
  // Logs and creation return values and so do not fit the table above. For the creation, the 404
  // means that the image is unknown, not the container.
  auto logs = testing::run_task(c.container_logs("missing", 10, 100));
  EXPECT_EQ(outcome(logs), "Status 404");
  auto created = testing::run_task(c.create_container("calderix-d2", json::Value(json::Object{{"Image", "absent:1"}})));
  EXPECT_EQ(outcome(created), "Status 404");
}

// A lifecycle call succeeds only with 204: the Engine's 304 (already
// running, already stopped) is a failure like any other.
TEST_F(EngineTest, LifecycleCallsAcceptOnlyNoContent) {
  standin.add_image(R"({"RepoTags":["app:1"]})");
  const auto c = client();
  const json::Value body(json::Object{{"Image", "app:1"}});
  // The steps below walk this one container through its states, so nothing after a failed creation
  // would mean anything.
  ASSERT_EQ(outcome(testing::run_task(c.create_container("calderix-d3", body))), "ok");
  // A new container is not running, so stopping it gives 304. The first start then succeeds and
  // the second gives 304 in turn.
  EXPECT_EQ(outcome(testing::run_task(c.stop_container("calderix-d3"))), "Status 304");
  EXPECT_EQ(outcome(testing::run_task(c.start_container("calderix-d3"))), "ok");
  EXPECT_EQ(outcome(testing::run_task(c.start_container("calderix-d3"))), "Status 304");
  // Status 200 would pass a check for any success status; the call must still refuse it because it
  // is not 204.
  standin.fault(R"({"path":"/containers/calderix-d3/restart","status":200})");
  EXPECT_EQ(outcome(testing::run_task(c.restart_container("calderix-d3"))), "Status 200");
  // The container is still running from the first start, and the client asks for removal without
  // force, so the Engine refuses with a conflict.
  EXPECT_EQ(outcome(testing::run_task(c.remove_container("calderix-d3"))), "Status 409");
}

// How an answer can go wrong, each on an inspection (a JSON answer) and a
// volume removal (an answer whose body is not read).
TEST_F(EngineTest, FaultsOfTheAnswerAreToldApart) {
  struct Case {
    std::string rule;  // the fault rule's answer part
    std::string inspection;
    std::string removal;
  };
  const std::string ok_json = R"("json":{"Name":"v","Driver":"local"})";
  // A removal is decided by the head alone, so a late, short, oversized or unreadable body leaves
  // it "ok" while the inspection fails. An error status outranks the size of its body: 100,000
  // bytes under a 500 remain "Status 500", not TooLarge. The filled answers are 1025 bytes, one
  // more than the limit set below, and come with a length, in chunks and ended by the close, so
  // the limit has to hold for all three framings.
  const std::vector<Case> cases = {
      {R"("status":500,"json":{"message":"boom"})", "Status 500", "Status 500"},
      {R"("status":500,"fill":100000)", "Status 500", "Status 500"},
      {R"("hang":true)", "Timeout", "Timeout"},
      {R"("delay":6.0)", "Timeout", "Timeout"},
      {R"("delay":0.05)", "ok", "ok"},
      {R"("body_delay":6.0,)" + ok_json, "Timeout", "ok"},
      {R"("close":true)", "Closed", "Closed"},
      {R"("length":100,)" + ok_json, "Closed", "ok"},
      {R"("fill":1025)", "TooLarge", "ok"},
      {R"("fill":1025,"chunked":true)", "TooLarge", "ok"},
      {R"("fill":1025,"unframed":true)", "TooLarge", "ok"},
      {R"("chunked":true,)" + ok_json, "ok", "ok"},
      {R"("unframed":true,)" + ok_json, "ok", "ok"},
      {R"("body":"not json")", "Protocol", "ok"},
  };
  // The time-out is what the delayed cases check: well above what a loaded
  // machine adds to an answer, well below the delays that must meet it.
  EngineLimits limits;
  limits.json_body = 1024;
  const auto c = client(2s, limits);
  const json::Value volume(json::Object{{"Name", "v"}});
  for (const auto& test : cases) {
    // An earlier round may have removed the volume, so it is created again before the fault rule
    // for its path is replaced.
    ASSERT_EQ(outcome(testing::run_task(c.create_volume(volume))), "ok");
    standin.clear_faults();
    standin.fault(R"({"path":"/volumes/v",)" + test.rule + "}");
    auto inspected = testing::run_task(c.inspect_volume("v"));
    EXPECT_EQ(outcome(inspected), test.inspection) << test.rule;
    // The text "ok" also covers an absent volume, so a successful inspection is checked to have
    // really returned one.
    if (inspected && test.inspection == "ok") {
      EXPECT_TRUE(*inspected) << test.rule;
    }

    // The rule is set afresh, so the removal meets the same fault whatever the inspection did to
    // the first one.
    standin.clear_faults();
    standin.fault(R"({"path":"/volumes/v",)" + test.rule + "}");
    auto removed = testing::run_task(c.remove_volume("v"));
    EXPECT_EQ(outcome(removed), test.removal) << test.rule;
  }
}

TEST_F(EngineTest, RequestBodiesBeyondTheLimitAreNotSent) {
  EngineLimits limits;
  limits.request_body = 2048;
  const auto c = client(unchecked_timeout, limits);
  // The archive is one byte over the limit of 2048. The empty request list shows that the size is
  // checked before anything goes out, not after a partial upload.
  auto refused = testing::run_task(c.upload_archive("x", "/run", std::string(2049, 'a')));
  EXPECT_EQ(outcome(refused), "TooLarge");
  EXPECT_TRUE(standin.requests().empty());
}

// A pull reads the progress stream to its end: a slow pull that keeps
// reporting outlives the request time-out, an error item fails it, and an
// endless one ends only where its caller stops it.
TEST_F(EngineTest, PullFollowsTheProgressStream) {
  const auto c = client();
  struct Case {
    std::string settings;
    std::string outcome;
    std::string message_part;
  };
  // An error item arrives inside a stream that began as a success, so it is reported as Protocol
  // with the item's text. A refusal before the stream keeps its HTTP status.
  const std::vector<Case> cases = {
      {R"({"pull_mode":"ok"})", "ok", ""},
      {R"({"pull_mode":"error_item"})", "Protocol", "no space left on device"},
      {R"({"pull_mode":"status_500"})", "Status 500", "context deadline exceeded"},
  };
  for (const auto& test : cases) {
    standin.set(test.settings);
    auto pulled = testing::run_task(c.pull_image("redis:8-alpine", ""));
    EXPECT_EQ(outcome(pulled), test.outcome) << test.settings;
    if (!pulled) {
      EXPECT_NE(pulled.error().message().find(test.message_part), std::string::npos) << test.settings;
    }
  }
  // The image comes from the first row; the two failing pulls after it must not have taken it
  // away.
  auto image = testing::run_task(c.inspect_image("redis:8-alpine"));
  ASSERT_TRUE(image && *image);

  // Each gap stays well under the time-out; the whole pull does not.
  const auto patient = client(1500ms);
  // Eight items at 300 ms make a pull of over two seconds against a time-out of 1.5 seconds, while
  // a single gap uses a fifth of it.
  standin.set(R"({"pull_mode":"slow","pull_items":8,"pull_interval_ms":300})");
  const auto start = Clock::now();
  auto slow = testing::run_task(patient.pull_image("moby/buildkit", "v0.34.0"));
  EXPECT_EQ(outcome(slow), "ok");
  // Guards the test itself: had the pull been shorter than the time-out, its success would prove
  // nothing.
  EXPECT_GT(Clock::now() - start, 1500ms);
  auto pinned = testing::run_task(c.inspect_image("moby/buildkit:v0.34.0"));
  ASSERT_TRUE(pinned && *pinned) << "the pull returned before the stream's end";

  standin.set(R"({"pull_mode":"endless","pull_interval_ms":20})");
  // Items arrive every 20 ms, so the time-out between them is not reached, and the 700 ms bound
  // around the call is what ends it.
  auto endless = c.pull_image("postgres:18-alpine", "");
  auto bounded = platform::within(std::move(endless), 700ms);
  auto stopped = testing::run_task_for(std::move(bounded), 60s);
  ASSERT_TRUE(stopped) << "the endless pull kept its caller waiting";
  EXPECT_FALSE(*stopped);

  standin.set(R"({"pull_mode":"ok"})");
  EngineLimits limits;
  // Progress is read line by line, and a line longer than this limit fails the pull even though
  // the mode is back to "ok".
  limits.progress_line = 40;
  auto small = client(unchecked_timeout, limits);
  EXPECT_EQ(outcome(testing::run_task(small.pull_image("alpine", "3"))), "TooLarge");
}

// The collected log: stdout and stderr in arrival order, stdin dropped,
// exactly max_bytes kept once more would be held.
TEST_F(EngineTest, LogsCollectOutputUpToTheLimit) {
  standin.add_image(R"({"RepoTags":["app:1"]})");
  const auto c = client();
  // The assertion inside leaves just this lambda, not the test, and for that it has to return
  // void.
  const auto make = [&](const std::string& name, bool tty) {
    auto body = json::Value(json::Object{{"Image", "app:1"}, {"Tty", tty}});
    ASSERT_EQ(outcome(testing::run_task(c.create_container(name, body))), "ok");
  };
  make("framed", false);
  // A container with a terminal gets an unframed stream, so both ways of reading logs are covered
  // with the same calls.
  make("console", true);
  // Output in these frames is 5 + 5 + 5 = 15 bytes; the six typed bytes lie between them but do
  // not count towards the limit.
  const std::string frames = R"([{"stream":1,"data":"out1\n"},{"stream":0,"data":"typed\n"},)"
                             R"({"stream":2,"data":"err1\n"},{"stream":1,"data":"out2\n"}])";
  struct Case {
    std::string container;
    std::string logs;
    std::size_t max_bytes;
    std::string outcome;
    std::string bytes;
    bool truncated;
  };
  // A limit of 15 fits exactly and is not truncated, 14 loses the last line break, and 7 cuts
  // inside the second output frame. Input alone does not fill a limit of 1. The console keeps
  // "typed" because its stream has no numbers by which to drop it. A broken stream fails the call,
  // unless the limit is met first: with 3 bytes allowed, "who" is returned and the break is not
  // reached.
  const std::vector<Case> cases = {
      {"framed", frames, 1024, "ok", "out1\nerr1\nout2\n", false},
      {"framed", frames, 15, "ok", "out1\nerr1\nout2\n", false},
      {"framed", frames, 14, "ok", "out1\nerr1\nout2", true},
      {"framed", frames, 5, "ok", "out1\n", true},
      {"framed", frames, 4, "ok", "out1", true},
      {"framed", frames, 7, "ok", "out1\ner", true},
      {"framed", R"([{"stream":1,"data":""},{"stream":0,"data":"only input"}])", 1, "ok", "", false},
      {"console", R"({"raw":"plain console text\n"})", 1024, "ok", "plain console text\n", false},
      {"console", R"({"raw":"plain console text\n"})", 19, "ok", "plain console text\n", false},
      {"console", R"({"raw":"plain console text\n"})", 18, "ok", "plain console text", true},
      {"console", frames, 1024, "ok", "out1\ntyped\nerr1\nout2\n", false},
      {"framed", R"({"frames":[{"stream":1,"data":"whole\n"},{"stream":1,"data":"cut in half"}],"broken":true})",
       1024, "Protocol", "", false},
      {"framed", R"({"frames":[{"stream":1,"data":"whole\n"},{"stream":1,"data":"cut in half"}],"broken":"close"})",
       1024, "Closed", "", false},
      {"framed", R"({"frames":[{"stream":1,"data":"whole\n"},{"stream":1,"data":"cut in half"}],"broken":true})",
       3, "ok", "who", true},
  };
  for (const auto& test : cases) {
    standin.set_logs(test.container, test.logs);
    auto logs = testing::run_task(c.container_logs(test.container, 100, test.max_bytes));
    const std::string label = test.container + " " + test.logs + " max " + std::to_string(test.max_bytes);
    ASSERT_EQ(outcome(logs), test.outcome) << label;
    // For an expected failure there is no log to compare; the bytes and truncated columns of those
    // rows are fillers.
    if (!logs) continue;
    EXPECT_EQ(logs->bytes, test.bytes) << label;
    EXPECT_EQ(logs->truncated, test.truncated) << label;
  }
}

// A log stream whose gaps stay under the time-out is read to its end,
// however long it takes; one gap beyond it ends the call.
TEST_F(EngineTest, LogStreamIdleGapsAreBoundedOneByOne) {
  standin.add_image(R"({"RepoTags":["app:1"]})");
  // Each gap stays well under the time-out, the six of them together do not;
  // the one long gap is well beyond it.
  const auto c = client(1500ms);
  auto body = json::Value(json::Object{{"Image", "app:1"}});
  ASSERT_EQ(outcome(testing::run_task(c.create_container("slow", body))), "ok");
  std::string frames = "[";
  // The comma goes before every item except the first, which keeps the list valid JSON.
  for (int i = 0; i < 6; ++i) frames += std::string(i ? "," : "") + R"({"stream":1,"data":"line\n"})";
  frames += "]";
  // Six gaps of 0.3 seconds add up to 1.8 seconds, above the 1.5 allowed for one gap. A time-out
  // over the whole call would fail here.
  standin.set_logs("slow", R"({"frames":)" + frames + R"(,"delay":0.3})");
  auto steady = testing::run_task(c.container_logs("slow", 100, 1024));
  ASSERT_EQ(outcome(steady), "ok");
  // Six lines of five bytes each show that the stream was read to its end and not cut short
  // quietly.
  EXPECT_EQ(steady->bytes.size(), 30u);

  // Now a single gap of 6 seconds exceeds the time-out, and the call fails instead of returning
  // the lines it has so far.
  standin.set_logs("slow", R"({"frames":)" + frames + R"(,"delay":6.0})");
  EXPECT_EQ(outcome(testing::run_task(c.container_logs("slow", 100, 1024))), "Timeout");
}

// One client shared by calls on several threads at once.
TEST_F(EngineTest, OneClientServesCallsOnSeveralThreadsAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto runtime = platform::EventLoops::create(platform::EventLoopsOptions{.worker_threads = 4, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  standin.add_image(R"({"RepoTags":["app:1"]})");
  const auto shared = client();
  // The coroutine uses its captures by reference through this closure, so the closure is kept in a
  // named variable that outlives the blocking call below.
  auto calls = [&]() -> platform::Task<int> {
    auto a = shared.inspect_image("app:1");
    auto b = shared.inspect_container("absent");
    auto d = shared.create_volume(json::Value(json::Object{{"Name", "v1"}}));
    auto e = shared.pull_image("alpine", "3");
    auto f = shared.list_volumes("k=v");
    // The five tasks start together here, and the results come back in the order written. An
    // Engine error is an ordinary value and not an exception, so one failing call does not cancel
    // the others.
    auto [ra, rb, rd, re, rf] = co_await (std::move(a) && std::move(b) && std::move(d) && std::move(e) && std::move(f));
    int ok = 0;
    ok += ra && *ra ? 1 : 0;
    // This container does not exist, so the right answer is a success without a value, which
    // counts like the other four.
    ok += rb && !*rb ? 1 : 0;
    ok += rd ? 1 : 0;
    ok += re ? 1 : 0;
    ok += rf ? 1 : 0;
    co_return ok;
  };
  EXPECT_EQ((*runtime)->block_on(calls()), 5);
}
}  // namespace
}  // namespace calderix::docker

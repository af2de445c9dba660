// The stand-in Docker Engine's own behaviours that the Engine client and the
// runtimes do not show on their way: version paths, request framing, image
// references, the defaults modes, scripted health, logs and fault rules.
// Spoken to with raw HTTP so that the stand-in is tested on its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "docker/objects.hpp"
#include "support/docker_standin.hpp"

namespace calderix::testing {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// Gives a null pointer when a step of the path is missing, which the health test uses to tell an
// absent member from one that is null.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  return docker::member(v, path);
}

// Returns a copy, so it may be given a temporary such as r.json(). A member that is missing and
// one that is not a string both read "<absent>", and the tables below use that word as an expected
// value.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const auto* found = at(v, path);
  return found && found->if_string() ? *found->if_string() : std::string("<absent>");
}

// A status of 0 means that no complete head came back, so a test that expects a real status fails
// instead of reading on.
struct Response {
  int status = 0;
  std::string headers;  // the head after the status line, lower-case
  std::string body;     // de-chunked
  // Parses anew on every call, and a body that is not JSON gives null. Pointers from at(r.json(),
  // ...) are valid only within the same full expression.
  json::Value json() const { return json::parse(body).value_or(json::Value()); }
};

// One request on a fresh connection that the stand-in closes after the
// answer; `raw_body` is sent as is after the head (the head says how).
Response http_exchange(const std::filesystem::path& socket, const std::string& head, const std::string& raw_body = "") {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated. The
  // socket path has to fit into sun_path, 108 bytes on Linux.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the stand-in");
  }
  // The head passed in must end with a line break but without the blank line, which is added here.
  // Asking for the connection to be closed is what lets the read loop end at the end of the
  // stream.
  const std::string out = head + "Host: docker\r\nConnection: close\r\n\r\n" + raw_body;
  // MSG_NOSIGNAL turns a peer that has already closed into an error return. Without it SIGPIPE
  // would end the whole test program.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    throw std::runtime_error("short write");
  }
  std::string in;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) in.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  Response r;
  const auto end = in.find("\r\n\r\n");
  // Twelve bytes are the least that holds a status: "HTTP/1.1 " takes nine, and the three digits
  // follow at offset 9.
  if (in.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(in.substr(9, 3));
  // Values are lowered along with the names, so tests must search for lower-case text. The copy
  // starts at the line break after the status line.
  for (std::size_t i = in.find("\r\n"); i < end; ++i) r.headers += static_cast<char>(std::tolower(in[i]));
  std::string body = in.substr(end + 4);
  if (r.headers.find("transfer-encoding: chunked") == std::string::npos) {
    r.body = body;
    return r;
  }
  // Each round reads a size in hex, that many bytes and a line break. For a first chunk "7\r\n"
  // with seven bytes, line_end is 1, the data starts at 3 and the next size line at 1 + 2 + 7 + 2
  // = 12. A zero size or a cut-off size line ends the loop with what has been gathered.
  for (std::size_t at_ = 0; at_ < body.size();) {
    const auto line_end = body.find("\r\n", at_);
    if (line_end == std::string::npos) break;
    const auto size = std::stoul(body.substr(at_, line_end - at_), nullptr, 16);
    if (size == 0) break;
    r.body += body.substr(line_end + 2, size);
    at_ = line_end + 2 + size + 2;
  }
  return r;
}

// GoogleTest makes a new fixture object for each test, so images, containers, fault rules and the
// request log start afresh, and tests may reuse names such as app:1.
class DockerStandinTest : public ::testing::Test {
 protected:
  Response call(const std::string& method, const std::string& target) {
    return http_exchange(engine.socket_path(), method + " " + target + " HTTP/1.1\r\n");
  }
  // Content-Length counts bytes, which is what std::string::size gives, also for text outside
  // ASCII.
  Response send_json(const std::string& method, const std::string& target, const std::string& body) {
    return http_exchange(engine.socket_path(),
                    method + " " + target + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n",
                    body);
  }

  DockerStandin engine;
};

TEST_F(DockerStandinTest, OnlyTheServedVersionIsAnswered) {
  engine.add_image(R"({"RepoTags":["app:1"]})");
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // A version outside the supported range is answered with 400 before the route matters. A path
  // without a version and an unknown route under the right version both give the same plain 404.
  // "<absent>" in the first row shows that a good answer has no message.
  for (const auto& c : std::vector<Case>{
           {"/v1.53/images/app:1/json", 200, "<absent>"},
           {"/v1.99/images/app:1/json", 400, "client version 1.99 is too new. Maximum supported API version is 1.53"},
           {"/v1.12/images/app:1/json", 400,
            "client version 1.12 is too old. Minimum supported API version is 1.24, please upgrade your client to a "
            "newer version"},
           {"/images/app:1/json", 404, "page not found"},
           {"/v1.53/images/app:1/history", 404, "page not found"},
       }) {
    const auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(text_at(r.json(), {"message"}), c.message) << c.target;
  }
}

TEST_F(DockerStandinTest, ChunkedBodiesAreReadAndJsonRoutesWantJson) {
  const std::string body = R"({"Name":"vol-a","Labels":{"k":"v"}})";
  std::string framed;
  // The 35 bytes make five chunks of seven, cut without regard to the JSON: the second one ends
  // inside the string "vol-a". The reader must therefore join the chunks before parsing.
  for (std::size_t i = 0; i < body.size(); i += 7) {
    const auto piece = body.substr(i, 7);
    char size[8];
    // Chunk sizes are written in hex, so a piece of ten bytes would have to be announced as "a".
    std::snprintf(size, sizeof(size), "%zx", piece.size());
    framed += std::string(size) + "\r\n" + piece + "\r\n";
  }
  framed += "0\r\n\r\n";
  const auto r = http_exchange(engine.socket_path(),
                          "POST /v1.53/volumes/create HTTP/1.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n",
                          framed);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text_at(r.json(), {"Mountpoint"}), "/var/lib/docker/volumes/vol-a/_data");
  // Options that were not sent come back as a member that is null, not as a missing one. The
  // volume check of the managed Services accepts that form.
  EXPECT_TRUE(at(r.json(), {"Options"})->is_null());

  // The log is read before the second request is sent, so it must hold exactly one entry, and the
  // body in it is without the chunk framing.
  const auto logged = engine.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].body, body);
  EXPECT_EQ(text_at(logged[0].json, {"Labels", "k"}), "v");

  // Not declared as JSON: refused as the Engine does.
  const auto plain = http_exchange(engine.socket_path(),
                              "POST /v1.53/volumes/create HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n",
                              body);
  // The body is the same as the one accepted above, so only the declared type can be the cause.
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(text_at(plain.json(), {"message"}),
            "unsupported Content-Type header (text/plain): must be 'application/json'");
}

TEST_F(DockerStandinTest, ImagesAreFoundByEveryReferenceForm) {
  const std::string id = engine.add_image(
      R"({"RepoTags":["moby/buildkit:v0.34.0","app:latest"],"RepoDigests":["moby/buildkit@sha256:)" +
      std::string(64, 'd') + R"("]})");
  // "sha256:" is 7 characters and the hex digest 64, which makes 71. The bare hex below is cut off
  // at that 7.
  ASSERT_EQ(id.size(), 71u);
  const std::string hex = id.substr(7);
  // The forms are the full id, its hex alone, a 12-digit short id, a tag, a digest, a name without
  // a tag, which means latest, and the fully written Docker Hub name. The slashes are sent
  // unescaped, so the route has to accept references of several path segments.
  for (const auto& ref : {id, hex, hex.substr(0, 12), std::string("moby/buildkit:v0.34.0"),
                          "moby/buildkit@sha256:" + std::string(64, 'd'), std::string("app"),
                          std::string("docker.io/library/app:latest")}) {
    const auto r = call("GET", "/v1.53/images/" + ref + "/json");
    EXPECT_EQ(r.status, 200) << ref;
    EXPECT_EQ(text_at(r.json(), {"Id"}), id) << ref;
  }
  // The bare moby/buildkit is not found although the repository is here: it stands for the tag
  // latest, and the image has only v0.34.0.
  for (const auto& ref : {std::string("moby/buildkit"), std::string("moby/buildkit:v0.33.0"), std::string("app:2")}) {
    const auto r = call("GET", "/v1.53/images/" + ref + "/json");
    EXPECT_EQ(r.status, 404) << ref;
    EXPECT_EQ(text_at(r.json(), {"message"}), "No such image: " + ref);
  }
}

TEST_F(DockerStandinTest, HostSettingsNotSentFollowTheDefaultsMode) {
  engine.add_image(R"({"RepoTags":["app:1"]})");
  struct Case {
    std::string mode;
    std::string cap_add;        // the JSON type of HostConfig.CapAdd
    std::string port_bindings;  // and of HostConfig.PortBindings
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"null", "null", "null"},
                                         {"empty_list", "an array", "null"},
                                         {"empty_object", "an array", "an object"}}) {
    // The mode is switched before the container is created, so creation and inspection both happen
    // under it.
    engine.set(R"({"defaults_mode":")" + c.mode + R"("})");
    const std::string name = "c" + std::to_string(++n);
    const auto created = send_json("POST", "/v1.53/containers/create?name=" + name,
                                   R"({"Image":"app:1","HostConfig":{"CapDrop":["ALL"],"Memory":8388608}})");
    ASSERT_EQ(created.status, 201) << created.body;
    const auto inspected = call("GET", "/v1.53/containers/" + name + "/json").json();
    // The pointer is dereferenced without a check, so the member must be there in each mode, at
    // least as null. This is what the modes differ in: null, an empty list or an empty object.
    EXPECT_EQ(json::type_name(*at(inspected, {"HostConfig", "CapAdd"})), c.cap_add) << c.mode;
    EXPECT_EQ(json::type_name(*at(inspected, {"HostConfig", "PortBindings"})), c.port_bindings) << c.mode;
    // What the request did send must come back unchanged, whichever mode fills in the rest.
    EXPECT_EQ(json::type_name(*at(inspected, {"HostConfig", "CapDrop"})), "an array") << c.mode;
    EXPECT_EQ(std::get<std::int64_t>(at(inspected, {"HostConfig", "Memory"})->data), 8388608);
  }
}

TEST_F(DockerStandinTest, HealthOfAnImageIsScriptedFromTheStart) {
  // Healthy two seconds after the start: long enough that a loaded machine
  // still looks while it is starting.
  engine.add_image(R"({"RepoTags":["postgres:18-alpine"]})");
  engine.set(R"({"health":[{"image":"postgres:18-alpine","status":"healthy","after":2}]})");
  ASSERT_EQ(send_json("POST", "/v1.53/containers/create?name=db", R"({"Image":"postgres:18-alpine"})").status, 201);
  // Before its first start the container has no Health member at all, not even one that is null.
  EXPECT_EQ(at(call("GET", "/v1.53/containers/db/json").json(), {"State", "Health"}), nullptr);
  const auto starting = std::chrono::steady_clock::now();
  ASSERT_EQ(call("POST", "/v1.53/containers/db/start").status, 204);
  const auto health = [&] {
    return text_at(call("GET", "/v1.53/containers/db/json").json(), {"State", "Health", "Status"});
  };
  EXPECT_EQ(health(), "starting");
  std::string now = health();
  const auto until = starting + 60s;
  // The deadline only guards against hanging. If it passes, now is still "starting" and the
  // comparison below fails.
  while (now == "starting" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = health();
  }
  EXPECT_EQ(now, "healthy");
  EXPECT_GE(std::chrono::steady_clock::now() - starting, 2s);
  // A health set by hand stays.
  engine.set_state("db", R"({"Health":{"Status":"unhealthy","FailingStreak":3,"Log":[]}})");
  EXPECT_EQ(text_at(call("GET", "/v1.53/containers/db/json").json(), {"State", "Health", "Status"}), "unhealthy");
}

// As the Engine does: once a container with a health check stops, its health
// reads "unhealthy" whatever the last probe said, and the next start makes it
// "starting" again. A container without a health check has no health to
// report, and a health set by hand stays as it was set.
TEST_F(DockerStandinTest, StoppedContainerReportsItsHealthUnhealthyUntilItsNextStart) {
  engine.add_image(R"({"RepoTags":["checked:1"],"Healthcheck":{"Test":["CMD-SHELL","true"]}})");
  engine.add_image(R"({"RepoTags":["unchecked:1"]})");
  // The rule names no image, so it applies to both of them, and with no delay a container is
  // healthy as soon as it runs.
  engine.set(R"({"health":[{"status":"healthy","after":0}]})");
  struct Case {
    const char* image;
    const char* manual;  // a health set by hand while running, or null
    const char* running;
    const char* stopped;
  };
  // The unchecked image reads healthy while running because the script says so, but has nothing to
  // report once stopped. The third row stops the same image as the first and differs only in the
  // health set by hand.
  const Case cases[] = {
      {"checked:1", nullptr, "healthy", "unhealthy"},
      {"unchecked:1", nullptr, "healthy", "<absent>"},
      {"checked:1", R"({"Health":{"Status":"healthy","FailingStreak":0,"Log":[]}})", "healthy", "healthy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "box" + std::to_string(++n);
    SCOPED_TRACE(name);
    const std::string path = "/v1.53/containers/" + name;
    ASSERT_EQ(send_json("POST", "/v1.53/containers/create?name=" + name, R"({"Image":")" + std::string(c.image) + "\"}")
                  .status,
              201);
    ASSERT_EQ(call("POST", path + "/start").status, 204);
    // Set after the start, since the health set by hand is meant to outlast the stop and the
    // second start below.
    if (c.manual) engine.set_state(name, c.manual);
    EXPECT_EQ(text_at(call("GET", path + "/json").json(), {"State", "Health", "Status"}), c.running);
    ASSERT_EQ(call("POST", path + "/stop").status, 204);
    // Both values are taken from one answer, so they describe the same moment.
    const auto stopped = call("GET", path + "/json").json();
    EXPECT_EQ(text_at(stopped, {"State", "Status"}), "exited");
    EXPECT_EQ(text_at(stopped, {"State", "Health", "Status"}), c.stopped);
    ASSERT_EQ(call("POST", path + "/start").status, 204);
    // The scripted health has no delay, so after the restart the value is that of the first run
    // again and "starting" is not seen.
    EXPECT_EQ(text_at(call("GET", path + "/json").json(), {"State", "Health", "Status"}), c.running);
  }
}

// The pull stream as the Engine writes it: an official image is pulled from
// "library/"; an image already here is only confirmed, without layers.
TEST_F(DockerStandinTest, PullNamesTheRegistryRepositoryAndOnlyConfirmsAnImageHere) {
  // The answer is a stream of JSON objects, one to a line. Each is reduced to its status text, and
  // a line without one would show as "<absent>" in its place.
  const auto statuses = [&](const std::string& target) {
    const auto answer = call("POST", target);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    std::istringstream lines(answer.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      out.push_back(text_at(json::parse(line).value_or(json::Value()), {"status"}));
    }
    return out;
  };
  // %3A is the colon, so here the tag travels inside fromImage. The last request of this test
  // gives it as a parameter of its own.
  auto first = statuses("/v1.53/images/create?fromImage=redis%3A8-alpine");
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first.front(), "Pulling from library/redis");
  EXPECT_EQ(first.back(), "Status: Downloaded newer image for redis:8-alpine");
  EXPECT_NE(std::find(first.begin(), first.end(), "Pull complete"), first.end());

  auto again = statuses("/v1.53/images/create?fromImage=redis%3A8-alpine");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], "Pulling from library/redis");
  EXPECT_TRUE(again[1].starts_with("Digest: sha256:")) << again[1];
  EXPECT_EQ(again[2], "Status: Image is up to date for redis:8-alpine");

  // A name that already has an owner before the slash (%2F) gets no "library/" in front.
  EXPECT_EQ(statuses("/v1.53/images/create?fromImage=moby%2Fbuildkit&tag=v0.34.0").front(),
            "Pulling from moby/buildkit");
}

TEST_F(DockerStandinTest, LogsAreFramedTailedOrBroken) {
  engine.add_image(R"({"RepoTags":["app:1"]})");
  ASSERT_EQ(send_json("POST", "/v1.53/containers/create?name=app", R"({"Image":"app:1"})").status, 201);
  engine.set_logs("app", R"([{"stream":1,"data":"one\ntwo\n"},{"stream":0,"data":"in\n"},{"stream":2,"data":"err\n"}])");
  // A frame has a header of eight bytes: the stream number, three zeros and the length as four
  // bytes with the highest first. Only the lowest length byte is filled in, so the data must stay
  // below 256 bytes. The braces build the string from single characters and so keep the zeros.
  const auto frame = [](char stream, const std::string& data) {
    std::string out{stream, 0, 0, 0, 0, 0, 0, static_cast<char>(data.size())};
    return out + data;
  };
  const auto all = call("GET", "/v1.53/containers/app/logs?stdout=true&stderr=true&tail=100");
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.headers.find("application/vnd.docker.multiplexed-stream"), std::string::npos);
  EXPECT_EQ(all.body, frame(1, "one\ntwo\n") + frame(0, "in\n") + frame(2, "err\n"));
  EXPECT_EQ(call("GET", "/v1.53/containers/app/logs?stdout=true&stderr=true&tail=2").body,
            frame(0, "in\n") + frame(2, "err\n"));
  // Leaving out stdout removes stream 1 alone; the frame of stream 0 is still sent along with
  // stderr.
  EXPECT_EQ(call("GET", "/v1.53/containers/app/logs?stdout=false&stderr=true").body,
            frame(0, "in\n") + frame(2, "err\n"));
  // A request for neither stream is an error, not an empty log.
  EXPECT_EQ(call("GET", "/v1.53/containers/app/logs?stdout=false&stderr=false").status, 400);

  engine.set_logs("app", R"({"frames":[{"stream":1,"data":"whole\n"},{"stream":1,"data":"cut short"}],"broken":true})");
  const auto broken = call("GET", "/v1.53/containers/app/logs?stdout=true&stderr=true");
  // The broken answer stops in the last frame after its header and four bytes, "cut ", although
  // the header announces nine. A reader must notice the end inside a frame.
  EXPECT_EQ(broken.body, frame(1, "whole\n") + frame(1, "cut short").substr(0, 8 + 4));
}

TEST_F(DockerStandinTest, FaultRulesCountTheirRequestsAndADelayAloneStillServes) {
  engine.add_image(R"({"RepoTags":["app:1"]})");
  // Rule paths are written without the version prefix, and the star stands for the image
  // reference. Two matching requests use the rule up, so the third is served normally.
  engine.fault(R"({"method":"GET","path":"/images/*/json","times":2,"status":500,"json":{"message":"boom"}})");
  EXPECT_EQ(call("GET", "/v1.53/images/app:1/json").status, 500);
  EXPECT_EQ(call("GET", "/v1.53/images/app:1/json").status, 500);
  EXPECT_EQ(call("GET", "/v1.53/images/app:1/json").status, 200);

  // Without a status the rule only holds the request back. Without a method it applies to this
  // path whatever the verb.
  engine.fault(R"({"path":"/images/app:1/json","delay":0.3})");
  const auto before = std::chrono::steady_clock::now();
  const auto delayed = call("GET", "/v1.53/images/app:1/json");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(delayed.status, 200);
  EXPECT_EQ(text_at(delayed.json(), {"Id"}).size(), 71u);
  // The helper's lines leave out the version prefix, just as the rule paths do, and the delayed
  // request is logged like the others.
  EXPECT_EQ(docker_request_lines(engine.requests()).back(), "GET /images/app:1/json");
}

}  // namespace
}  // namespace calderix::testing

// How a request is framed, as a client sees it over either listener: every
// field the API reads given once, a body framed by its length or by chunks
// and in one way only, chunks whose sizes and extensions parse; and every
// valid form of that still reaching the API.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/sessions.hpp"
#include "calderixd/serve_fixture.hpp"
#include "platform/uuid.hpp"

namespace calderix::daemon {
namespace {

// One answer as it came over the wire.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;

  bool has(std::string_view field) const { return head.find("\r\n" + std::string(field) + ": ") != std::string::npos; }
  std::string code() const {
    static const std::regex envelope(R"re(^\{"error":\{"code":"([a-z_]+)")re");
    std::smatch match;
    return std::regex_search(body, match, envelope) ? match[1].str() : "";
  }
};

Answer parse(const std::string& raw) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, end + 2);
  answer.body = raw.substr(end + 4);
  return answer;
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string chunked(std::string_view body) { return hex(body.size()) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n"; }

// What a case expects: the API's answer (a creation, or an error envelope
// with its code), or the refusal of the head itself, which comes before the
// API: a bare status, without a request identifier.
struct Expect {
  int status;
  std::string code;  // "" for a creation or a refused head
  bool head = false;
};
const Expect created{201, ""};
Expect head_refused(int status) { return {status, "", true}; }
Expect api_error(int status, std::string code) { return {status, std::move(code)}; }

// The daemon with its own routers on both listeners, and a browser session
// paired on the loopback listener, so that the same POST of a new Project
// is served over either.
class Framing : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    ServeOptions options = quiet_options();
    options.unix_router = nullptr;
    options.browser_router = nullptr;
    outcome_ = serve(std::move(options));
    pair_browser();
  }

  void TearDown() override {
    if (outcome_.valid()) {
      EXPECT_TRUE(stop(outcome_));
    }
    ServeTest::TearDown();
  }

  // The head of a POST of a new Project up to the fields that frame its
  // body: on the loopback listener with what its guard asks for, on the
  // socket with the same fields, which it does not read.
  std::string head(bool browser, std::string_view version = "HTTP/1.1") const {
    const std::string path = browser ? "/ui/api/v1/projects" : "/v1/projects";
    return "POST " + path + " " + std::string(version) + "\r\nHost: " + (browser ? origin.substr(7) : "localhost") +
           "\r\nOrigin: " + origin + "\r\nCookie: calderix_session=" + browser_session + "\r\n" +
           std::string(api::csrf_header) + ": " + browser_csrf +
           "\r\ncontent-type: application/json\r\nidempotency-key: " + platform::Uuid::random_v4().to_string() + "\r\n";
  }

  Answer exchange(bool browser, const std::string& request) const {
    Client client = browser ? Client::tcp(origin) : Client::unix(socket_path);
    client.send(request);
    return parse(client.read_all());
  }

  // The names of the Projects the node has.
  std::set<std::string> names() const {
    const Answer listed = exchange(false, get("/v1/projects?limit=100"));
    std::set<std::string> found;
    static const std::regex name("\"name\":\"([^\"]+)\"");
    for (std::sregex_iterator it(listed.body.begin(), listed.body.end(), name), end; it != end; ++it) {
      found.insert((*it)[1].str());
    }
    return found;
  }

  struct Case {
    std::string name;
    // The fields after the common ones, each ended by its line break, and
    // what follows the head; `{}` stands for the document in the body.
    std::string fields;
    std::string body;
    Expect expect;
    std::string_view version = "HTTP/1.1";
  };

  // Sends every case over both listeners, each creating a Project of its
  // own name; the Projects of the accepted cases are the only ones made.
  void run(const std::vector<Case>& cases) {
    std::set<std::string> made;
    for (const Case& c : cases) {
      for (const bool browser : {false, true}) {
        const std::string label = c.name + (browser ? " (browser listener)" : " (socket)");
        SCOPED_TRACE(label);
        const std::string project = "p" + std::to_string(next_++);
        const std::string document = "{\"name\":\"" + project + "\"}";
        auto fill = [&](std::string text) {
          for (std::size_t at; (at = text.find("{}")) != std::string::npos;) {
            text.replace(at, 2, document);
          }
          for (std::size_t at; (at = text.find("<n>")) != std::string::npos;) {
            text.replace(at, 3, std::to_string(document.size()));
          }
          for (std::size_t at; (at = text.find("<x>")) != std::string::npos;) {
            text.replace(at, 3, hex(document.size()));
          }
          // The document in two chunks: its first byte, then the rest.
          for (std::size_t at; (at = text.find("<head>")) != std::string::npos;) {
            text.replace(at, 6, document.substr(0, 1));
          }
          for (std::size_t at; (at = text.find("<xrest>")) != std::string::npos;) {
            text.replace(at, 7, hex(document.size() - 1));
          }
          for (std::size_t at; (at = text.find("<rest>")) != std::string::npos;) {
            text.replace(at, 6, document.substr(1));
          }
          return text;
        };
        const Answer answer = exchange(browser, head(browser, c.version) + fill(c.fields) + "\r\n" + fill(c.body));
        EXPECT_EQ(answer.status, c.expect.status) << answer.head << answer.body;
        if (c.expect.head) {
          EXPECT_EQ(answer.body, "") << "a refused head is answered before the API";
          EXPECT_FALSE(answer.has("x-request-id")) << answer.head;
        } else {
          EXPECT_TRUE(answer.has("x-request-id")) << answer.head;
          EXPECT_EQ(answer.code(), c.expect.code) << answer.body;
        }
        if (c.expect.status == 201) made.insert(project);
      }
    }
    EXPECT_EQ(names(), made);
  }

 private:
  std::future<Outcome> outcome_;
  int next_ = 0;
};

TEST_F(Framing, AFieldTheApiReadsMayComeOnceOnly) {
  const std::string length = "Content-Length: <n>\r\n";
  run({
      {"one of each", length, "{}", created},
      {"names in any case", "CONTENT-LENGTH: <n>\r\nX-CSRF-Token-Echo: 1\r\n", "{}", created},
      // A field that is a list may repeat.
      {"accept twice", length + "Accept: application/json\r\naccept: */*\r\n", "{}", created},
      {"host twice", length + "host: elsewhere.example\r\n", "{}", head_refused(400)},
      {"origin twice", length + "origin: http://elsewhere.example\r\n", "{}", head_refused(400)},
      {"cookie twice", length + "cookie: theme=dark\r\n", "{}", head_refused(400)},
      {"csrf token twice", length + "X-Csrf-Token: other\r\n", "{}", head_refused(400)},
      {"content type twice", length + "Content-Type: text/plain\r\n", "{}", head_refused(400)},
      {"same length twice", length + length, "{}", head_refused(400)},
      {"two lengths", length + "Content-Length: 1\r\n", "{}", head_refused(400)},
      {"a length given as a list", "Content-Length: <n>, <n>\r\n", "{}", head_refused(400)},
      {"transfer encoding twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked("{}"),
       head_refused(400)},
      // Judged by the routes that read it, with a code of their own.
      {"idempotency key twice", length + "idempotency-key: " + platform::Uuid::random_v4().to_string() + "\r\n", "{}",
       api_error(400, "invalid_header")},
  });
}

TEST_F(Framing, ABodyIsFramedByItsLengthOrByAFinalChunkedCodingAlone) {
  run({
      {"chunked", "Transfer-Encoding: chunked\r\n", "<x>\r\n{}\r\n0\r\n\r\n", created},
      {"chunked in any case", "transfer-encoding: Chunked\r\n", "<x>\r\n{}\r\n0\r\n\r\n", created},
      {"chunks with extensions, leading zeros and a trailer", "Transfer-Encoding: chunked\r\n",
       "0001;a=b\r\n<head>\r\n00<xrest> ; note=\"x y\"\r\n<rest>\r\n0;last\r\nx-trailer: 1\r\n\r\n", created},
      {"identity and a length", "Transfer-Encoding: identity\r\nContent-Length: <n>\r\n", "{}", head_refused(400)},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: <n>\r\n", "<x>\r\n{}\r\n0\r\n\r\n",
       head_refused(400)},
      {"a length and chunked", "Content-Length: <n>\r\nTransfer-Encoding: chunked\r\n", "<x>\r\n{}\r\n0\r\n\r\n",
       head_refused(400)},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", "{}", head_refused(400)},
      {"identity alone", "Transfer-Encoding: identity\r\n", "{}", head_refused(400)},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", "<x>\r\n{}\r\n0\r\n\r\n",
       head_refused(400)},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", "<x>\r\n{}\r\n0\r\n\r\n",
       head_refused(400)},
      {"no coding at all", "Transfer-Encoding: ,\r\n", "{}", head_refused(400)},
      {"a coding under chunked", "Transfer-Encoding: gzip, chunked\r\n", "<x>\r\n{}\r\n0\r\n\r\n", head_refused(501)},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", "<x>\r\n{}\r\n0\r\n\r\n", head_refused(400),
       "HTTP/1.0"},
  });
}

TEST_F(Framing, AChunkThatDoesNotParseIsABadRequestNotALargeOne) {
  const std::string coding = "Transfer-Encoding: chunked\r\n";
  run({
      {"chunk size zz", coding, "zz\r\n{}\r\n0\r\n\r\n", api_error(400, "invalid_request")},
      {"chunk size -1", coding, "-1\r\n{}\r\n0\r\n\r\n", api_error(400, "invalid_request")},
      {"chunk size beyond 64 bits", coding, "10000000000000000\r\n{}\r\n0\r\n\r\n", api_error(400, "invalid_request")},
      {"an extension without a name", coding, "<x>;=v\r\n{}\r\n0\r\n\r\n", api_error(400, "invalid_request")},
      {"an extension after a blank without its semicolon", coding, "<x> v\r\n{}\r\n0\r\n\r\n",
       api_error(400, "invalid_request")},
      {"a chunk longer than its size", coding, "1\r\n{}\r\n0\r\n\r\n", api_error(400, "invalid_request")},
      // Sizes that parse are judged by the body's limit.
      {"a chunk size that parses but is too large", coding, "ffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       api_error(413, "payload_too_large")},
      {"chunks beyond the body's limit", coding, "10001\r\n" + std::string(65537, ' ') + "\r\n0\r\n\r\n",
       api_error(413, "payload_too_large")},
  });
}

}  // namespace
}  // namespace calderix::daemon

// The browser UI as the serving daemon mounts it: the documents on both
// listeners, and on the loopback listener the guard, pairing with the code
// from the daemon's file, and the API under "/ui/api" with the session.
#include <fstream>
#include <regex>
#include <string>

#include "api/browser.hpp"
#include "serve_fixture.hpp"

namespace calderix::daemon {
namespace {

class BrowserListener : public ServeTest {
 protected:
  std::string exchange(const Client& client, const std::string& request) {
    client.send(request);
    return client.read_all();
  }

  std::string over_tcp(const std::string& request) { return exchange(Client::tcp(origin), request); }

  std::string host() const { return origin.substr(7); }
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(BrowserListener, PairsWithTheCodeFromItsFileAndServesTheApiToThatSessionOnly) {
  ServeOptions options = quiet_options();
  options.unix_router = nullptr;
  options.browser_router = nullptr;
  auto outcome = serve(std::move(options));
  std::string code;
  std::ifstream(pairing_file) >> code;
  ASSERT_EQ(code.size(), 36u);

  const std::string health = "GET /ui/api/v1/health HTTP/1.1\r\nHost: " + host() + "\r\n";
  const std::string unpaired = over_tcp(health + "\r\n");
  EXPECT_EQ(status_line(unpaired), "HTTP/1.1 401 Unauthorized") << unpaired;
  EXPECT_NE(unpaired.find("\r\ncache-control: no-store\r\n"), std::string::npos) << unpaired;
  EXPECT_EQ(status_line(over_tcp(get("/ui/api/session"))), "HTTP/1.1 403 Forbidden") << "Host named localhost";

  const std::string body = "{\"code\":\"" + code + "\"}";
  const std::string paired =
      over_tcp("POST /ui/api/session HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
  ASSERT_EQ(status_line(paired), "HTTP/1.1 200 OK") << paired;
  std::smatch token;
  ASSERT_TRUE(std::regex_search(paired, token, std::regex("\r\nset-cookie: calderix_session=([0-9a-f-]{36});")))
      << paired;
  EXPECT_FALSE(fs::exists(pairing_file));

  const std::string answer = over_tcp(health + "Cookie: calderix_session=" + token[1].str() + "\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("\"status\":\"running\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\ncache-control: no-store\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nx-content-type-options: nosniff\r\n"), std::string::npos) << answer;

  // The documents: on the loopback listener with any Host, and over the
  // socket, which has no guard.
  for (bool browser : {true, false}) {
    Client client = browser ? Client::tcp(origin) : Client::unix(socket_path);
    const std::string page = exchange(client, get("/ui/app.js"));
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK") << page;
    EXPECT_NE(page.find("\r\ncontent-security-policy: " + std::string(api::content_security_policy) + "\r\n"),
              std::string::npos)
        << page;
    EXPECT_TRUE(page.ends_with(api::ui::app_js)) << page;
  }
  // Over the socket the API is still served at its root.
  const std::string socket_health = exchange(Client::unix(socket_path), get("/v1/health"));
  EXPECT_EQ(status_line(socket_health), "HTTP/1.1 200 OK") << socket_health;
  // Outside "/ui/api" the browser listener knows only the documents.
  EXPECT_EQ(status_line(over_tcp(get("/v1/health"))), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(stop(outcome));
}

}  // namespace
}  // namespace calderix::daemon

// The Docker side against a real Docker daemon (dockerd 20.10, Engine API
// 1.41) rather than the stand-in: the daemon runs on private directories for
// each test, and the node's client reaches it through a relay that turns the
// "/v1.53" prefix the client sends into "/v1.41" and changes nothing else.
// Where no daemon can run here (not root, not installed, no cgroups) every
// test reports itself skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "support/engine_version_proxy.hpp"
#include "support/real_dockerd.hpp"

namespace calderix::docker {
namespace {

using testing::EngineVersionProxy;
using testing::RealDockerd;

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RealDockerd::start();
    if (!started) GTEST_SKIP() << "no real Docker daemon here: " << started.error();
    daemon_ = std::move(*started);
    proxy_ = std::make_unique<EngineVersionProxy>(daemon_->scratch("engine.sock"), daemon_->socket_path());
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "dockerd log:\n" << daemon_->log_tail() << "\n";
    proxy_.reset();
    daemon_.reset();
  }

  std::unique_ptr<RealDockerd> daemon_;
  std::unique_ptr<EngineVersionProxy> proxy_;
};

// The relay is what makes the daemon answer the client's version at all, and
// it keeps the framing of several requests on one connection.
TEST_F(RealEngine, RelayRewritesTheVersionPrefixOfEveryRequestOnAConnection) {
  const std::string version = "GET /v1.53/version HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  const auto direct = testing::unix_http(daemon_->socket_path(), version);
  EXPECT_TRUE(direct.starts_with("HTTP/1.1 400")) << direct;
  EXPECT_NE(direct.find("1.53 is too new"), std::string::npos) << direct;

  const auto relayed = testing::unix_http(proxy_->socket_path(), version);
  EXPECT_TRUE(relayed.starts_with("HTTP/1.1 200")) << relayed;
  EXPECT_NE(relayed.find(R"("ApiVersion":"1.41")"), std::string::npos) << relayed;

  // Three requests on one connection: a sized body, a chunked body, then a
  // request without body; each must reach the daemon rewritten and whole.
  const std::string sized = R"({"Name":"relay-sized","Labels":{"t":"1"}})";
  const std::string chunked = R"({"Name":"relay-chunked"})";
  char size_line[16];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", chunked.size() - 5);
  const std::string pipeline =
      "POST /v1.53/volumes/create HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(sized.size()) + "\r\n\r\n" + sized +
      "POST /v1.53/volumes/create HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      size_line + chunked.substr(0, chunked.size() - 5) + "\r\n5\r\n" + chunked.substr(chunked.size() - 5) +
      "\r\n0\r\n\r\n"
      "GET /v1.53/volumes HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  const auto answers = testing::unix_http(proxy_->socket_path(), pipeline);
  std::size_t created = 0;
  for (auto at = answers.find("HTTP/1.1 201"); at != std::string::npos; at = answers.find("HTTP/1.1 201", at + 1)) {
    ++created;
  }
  EXPECT_EQ(created, 2u) << answers;
  EXPECT_NE(answers.find(R"("Name":"relay-sized")"), std::string::npos) << answers;
  EXPECT_NE(answers.find(R"("Name":"relay-chunked")"), std::string::npos) << answers;
  EXPECT_EQ(proxy_->rewritten(), 4u);
  EXPECT_EQ(proxy_->requests(), 4u);
}

}  // namespace
}  // namespace calderix::docker

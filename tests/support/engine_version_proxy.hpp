// A relay between the node's Engine client, which speaks one Engine API
// version ("1.53"), and whatever Engine the host has. It asks the Engine's
// unversioned "GET /version" once: where the Engine serves the client's
// version, requests pass unchanged; where its newest version (ApiVersion) is
// older, the request target of every request that begins with "/v1.53" gets
// the Engine's own ApiVersion instead. An Engine that serves neither (its
// oldest version, MinAPIVersion, is newer than the client's; its newest is
// older than the oldest the client's requests are known to work with) or
// whose answer cannot be read is a reason for the caller to skip with.
//
// It listens on a Unix socket of its own, opens one connection to the
// Engine's socket per client connection and passes bytes both ways
// unchanged apart from that prefix. Request bodies (sized or chunked) are
// passed through as they come so that several requests on one connection
// are each rewritten; answers, streamed ones included, are relayed as they
// arrive.
//
// Threads: one accepting, two per connection. The destructor closes every
// connection and joins them.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace calderix::testing {

// The Engine API version the node's client speaks.
inline constexpr std::string_view client_api_version = "1.53";
// The oldest version the client's requests are known to work with (Debian
// 12's dockerd serves it).
inline constexpr std::string_view oldest_served_api_version = "1.41";

// The versions one relay deals in.
struct EngineVersions {
  std::string client;  // what the requests come with
  std::string spoken;  // what they reach the Engine with
  std::string api;     // the Engine's newest version (its ApiVersion)
  std::string min_api; // the Engine's oldest (its MinAPIVersion)
};

// Whether dotted version `a` ("1.9", "1.41") is older than `b`; false when
// either does not read as MAJOR.MINOR.
bool api_version_older(std::string_view a, std::string_view b);

// What to speak to an Engine whose unversioned "GET /version" answered
// `answer` (the whole HTTP answer, head and body), for a client speaking
// `client`; or why the Engine cannot serve it.
std::expected<EngineVersions, std::string> choose_engine_versions(std::string_view client, std::string_view answer);

class EngineVersionProxy {
 public:
  // Asks the Engine on `upstream` for its versions, then relays on `listen`
  // (which must not exist yet). The reason when the Engine cannot serve the
  // client or does not answer; throws when it cannot listen.
  static std::expected<std::unique_ptr<EngineVersionProxy>, std::string> start(
      std::filesystem::path listen, std::filesystem::path upstream,
      std::string_view client = client_api_version);

  // Relays on `listen` as `versions` say; throws when it cannot listen.
  EngineVersionProxy(std::filesystem::path listen, std::filesystem::path upstream, EngineVersions versions);
  ~EngineVersionProxy();
  EngineVersionProxy(const EngineVersionProxy&) = delete;
  EngineVersionProxy& operator=(const EngineVersionProxy&) = delete;

  const std::filesystem::path& socket_path() const { return listen_; }
  const EngineVersions& versions() const { return versions_; }
  // Whether the Engine is spoken to in an older version than the client's.
  bool rewrites() const { return from_ != to_; }
  // Request heads relayed so far, and how many of them carried the client's
  // version prefix (sent on with the spoken one).
  std::size_t requests() const { return requests_.load(); }
  std::size_t versioned() const { return versioned_.load(); }

 private:
  void accept_loop();
  void serve(int client);
  void relay_requests(int from, int to);
  void track(int fd);
  void untrack_and_close(int fd);

  std::filesystem::path listen_;
  std::filesystem::path upstream_;
  EngineVersions versions_;
  std::string from_;
  std::string to_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> versioned_{0};
  std::mutex mutex_;
  std::vector<int> open_;               // connection sockets, shut down on stop
  std::vector<std::thread> workers_;    // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace calderix::testing

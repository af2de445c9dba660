// A relay between a client that speaks one Engine API version and an Engine
// that serves an older one: it listens on a Unix socket of its own, opens one
// connection to the Engine's socket per client connection and passes bytes
// both ways unchanged, except that the request target of every request that
// begins with the `from` prefix ("/v1.53") gets the `to` prefix ("/v1.41")
// instead. Request bodies (sized or chunked) are passed through as they come
// so that several requests on one connection are each rewritten; answers,
// streamed ones included, are relayed as they arrive.
//
// Threads: one accepting, two per connection. The destructor closes every
// connection and joins them.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calderix::testing {

class EngineVersionProxy {
 public:
  // Listens on `listen` (which must not exist yet); throws when it cannot.
  EngineVersionProxy(std::filesystem::path listen, std::filesystem::path upstream, std::string from = "/v1.53",
                     std::string to = "/v1.41");
  ~EngineVersionProxy();
  EngineVersionProxy(const EngineVersionProxy&) = delete;
  EngineVersionProxy& operator=(const EngineVersionProxy&) = delete;

  const std::filesystem::path& socket_path() const { return listen_; }
  // Request heads relayed so far, and how many of them had their prefix
  // rewritten.
  std::size_t requests() const { return requests_.load(); }
  std::size_t rewritten() const { return rewritten_.load(); }

 private:
  void accept_loop();
  void serve(int client);
  void relay_requests(int from, int to);
  void track(int fd);
  void untrack_and_close(int fd);

  std::filesystem::path listen_;
  std::filesystem::path upstream_;
  std::string from_;
  std::string to_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> rewritten_{0};
  std::mutex mutex_;
  std::vector<int> open_;               // connection sockets, shut down on stop
  std::vector<std::thread> workers_;    // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace calderix::testing

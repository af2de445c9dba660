// One kind of connection of a fake Docker backend set: every connection is
// logged with its configuration, checked as the real backends check it, and
// given the same runtime, unless a test made connecting fail. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "docker/backends.hpp"

namespace calderix::testing {

template <class Interface, class Config>
class FakeConnector {
 public:
  explicit FakeConnector(std::shared_ptr<Interface> runtime) : runtime_(std::move(runtime)) {}

  // Every later connection fails with `error`.
  void fail(docker::DockerError error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

  // The configurations of every connection asked for, valid or not.
  std::vector<Config> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  docker::Connected<Interface> connect(const Config& config) {
    std::lock_guard lock(mutex_);
    connections_.push_back(config);
    if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
    if (error_) return std::unexpected(*error_);
    return runtime_;
  }

 private:
  std::shared_ptr<Interface> runtime_;
  mutable std::mutex mutex_;
  std::optional<docker::DockerError> error_;
  std::vector<Config> connections_;
};

}  // namespace calderix::testing

// Captures the log lines that mention one target while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace calderix::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string target)
      : target_(std::move(target)), guard_([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          if (line.find(target_) != std::string_view::npos) lines_.emplace_back(line);
        }) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many captured lines contain the text.
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  core::log::SinkGuard guard_;
};

}  // namespace calderix::testing

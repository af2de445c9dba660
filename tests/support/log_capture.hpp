// Captures the log lines that mention one target while it lives.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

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

  // The value of the field `name` when it is the last of the one captured
  // line that contains `text`, unquoted and unescaped; none when no line or
  // several contain the text, or the field is not the line's last.
  std::optional<std::string> last_field(std::string_view text, std::string_view name) const {
    std::optional<std::string> found;
    const std::string marker = " " + std::string(name) + "=";
    for (const auto& line : lines()) {
      if (line.find(text) == std::string::npos) continue;
      if (found) return std::nullopt;
      const auto at = line.rfind(marker);
      if (at == std::string::npos) return std::nullopt;
      std::string_view value = std::string_view(line).substr(at + marker.size());
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      found = unquoted(value);
      if (!found) return std::nullopt;
    }
    return found;
  }

 private:
  // A value as the log writes it: plain, or quoted with \", \\, \n, \r, \t,
  // \u00XX and \xXX escapes. None when a quoted value does not end where the
  // line does.
  static std::optional<std::string> unquoted(std::string_view value) {
    if (value.empty() || value.front() != '"') return std::string(value);
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '"') return i + 1 == value.size() ? std::optional<std::string>(out) : std::nullopt;
      if (c != '\\' || i + 1 == value.size()) {
        out += c;
        continue;
      }
      const char e = value[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (i + 4 >= value.size()) return std::nullopt;
          out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 4)), nullptr, 16));
          i += 4;
          break;
        case 'x':
          if (i + 2 >= value.size()) return std::nullopt;
          out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
          i += 2;
          break;
        default: out += e;
      }
    }
    return std::nullopt;
  }

  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::log::SinkGuard guard_;
};

}  // namespace calderix::testing

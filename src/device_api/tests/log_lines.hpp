#pragma once
// Captures the log lines emitted while it lives, at the given level and above.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/log.hpp"

namespace halcyte::testing {

class LogLines {
 public:
  explicit LogLines(tracing::Level level = tracing::Level::Info) {
    tracing::set_default_level(level);
    previous_ = tracing::set_sink([this](tracing::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  ~LogLines() { tracing::set_sink(previous_); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines that contain `part`.
  std::vector<std::string> containing(std::string_view part) {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  tracing::Sink previous_;
};

}  // namespace halcyte::testing

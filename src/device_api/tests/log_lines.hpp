#pragma once
// Captures the log lines emitted while it lives, at the given level and above.

#include <chrono>
#include <condition_variable>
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
      logged_.notify_all();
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
  // Waits until `count` lines contain `part` (at most `limit`); true when they do.
  bool wait_for(std::string_view part, std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, limit, [&] {
      std::size_t found = 0;
      for (const auto& line : lines_) found += line.find(part) != std::string::npos;
      return found >= count;
    });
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
  std::condition_variable logged_;
  std::vector<std::string> lines_;
  tracing::Sink previous_;
};

}  // namespace halcyte::testing

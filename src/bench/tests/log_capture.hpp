#pragma once
// Collects the console log's lines for one test.

#include <mutex>
#include <string>
#include <vector>

#include "tracing/log.hpp"

namespace halcyte::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = tracing::set_sink([this](tracing::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { tracing::set_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines holding `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  tracing::Sink previous_;
};

}  // namespace halcyte::testing

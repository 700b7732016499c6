#include "tracing/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace halcyte::tracing {
namespace {

constexpr std::string_view NAMES[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::atomic<Level> default_level{Level::Error};
std::mutex sink_mutex;
Sink current_sink;

// HALCYTE_LOG is read once; an invalid value is ignored.
const int env_level = [] {
  const char* value = std::getenv("HALCYTE_LOG");
  Level level;
  if (value != nullptr && parse_level(value, level)) return static_cast<int>(level);
  return -1;
}();

}  // namespace

std::string_view level_name(Level level) { return NAMES[static_cast<int>(level)]; }

bool parse_level(std::string_view text, Level& out) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "WARNING") upper = "WARN";
  for (int i = 0; i < static_cast<int>(std::size(NAMES)); ++i) {
    if (upper == NAMES[i]) {
      out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

Level max_level() { return env_level >= 0 ? static_cast<Level>(env_level) : default_level.load(); }

void set_default_level(Level level) { default_level.store(level); }

bool enabled(Level level) { return level != Level::Off && level <= max_level(); }

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  std::swap(sink, current_sink);
  return sink;
}

void emit(Level level, std::string_view owner, std::string_view message) {
  std::string line = fmt::format("{:>5} [{}] {}", level_name(level), owner, message);
  std::lock_guard lock(sink_mutex);
  if (current_sink) {
    current_sink(level, line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace halcyte::tracing

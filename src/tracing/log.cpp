/*
 * Keeps the process default level and turns log calls into events for the subscriber. Each line
 * gets metadata whose target is its owner, so target directives apply to log lines too.
 * enabled_for asks the same question without emitting anything.
 */
#include "tracing/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "tracing/env_filter.hpp"
#include "tracing/span.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::tracing {
namespace {

// Indexed by the value of Level, and searched by parse_level to get that value back, so the order
// must match the enum.
constexpr std::string_view NAMES[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::atomic<Level> default_level{Level::Error};

}  // namespace

std::string_view level_name(Level level) { return NAMES[static_cast<int>(level)]; }

// On failure out keeps its old value, so a caller's default survives.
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

Level process_default_level() { return default_level.load(); }

Level max_level() { return EnvFilter::from_env().default_level(); }

void set_default_level(Level level) {
  // Stored before the rebuild, so that new answers are drawn from the new level.
  default_level.store(level);
  rebuild_interest();
}

bool enabled(Level level) { return level != Level::Off && level_may_be_enabled(level); }

namespace {

// A log line is an event whose target is its owner.
Metadata line_metadata(Level level, std::string_view owner) {
  return Metadata{"log", owner, level, Kind::Event, {"message"}, {}, 0};
}

}  // namespace

bool enabled_for(Level level, std::string_view owner) {
  // The test by level alone comes first and spares building metadata when it already says no.
  if (!enabled(level)) return false;
  const Metadata metadata = line_metadata(level, owner);
  Subscriber& subscriber = current();
  const Subscriber::LayerMask mask = subscriber.enabled(metadata);
  return mask != 0 && !subscriber.skips_event(metadata, mask);
}

void emit(Level level, std::string_view owner, std::string_view message) {
  const Metadata metadata = line_metadata(level, owner);
  if (const auto begin = begin_dynamic(metadata)) begin.event_message(message);
}

}  // namespace halcyte::tracing

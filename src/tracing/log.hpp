#pragma once
// The logging facade: leveled events whose line names its owner first,
// written to standard error as one line each:
//   "<LEVEL> [<owner>] <message>[ <field>=<value>...]"
// the level name right-aligned in five columns ("ERROR", " WARN", " INFO",
// "DEBUG", "TRACE"), e.g. " WARN [npu_config] the file 'a.yaml' could not be
// used". Lines from this facade carry the message alone. The level filter comes from
// HALCYTE_LOG ("error", "warn", "info", "debug", "trace" or "off", any case);
// without it the default level applies (ERROR, or INFO once a program asks for
// verbose output). Thread-safe: lines from different threads never interleave.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halcyte::tracing {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Parses a level name in any case; false when the text names no level.
bool parse_level(std::string_view text, Level& out);

// The level in force: HALCYTE_LOG when set and valid, else the default.
Level max_level();
void set_default_level(Level level);

bool enabled(Level level);
// Whether a layer of the current subscriber takes a line of `owner` at `level`.
bool enabled_for(Level level, std::string_view owner);

// Where lines go; standard error unless a test captures them. Returns the
// previous sink.
using Sink = std::function<void(Level, std::string_view line)>;
Sink set_sink(Sink sink);

void emit(Level level, std::string_view owner, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view owner, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled_for(level, owner)) emit(level, owner, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace halcyte::tracing

// The message's arguments are evaluated only when a layer takes the line:
// some are debug texts of whole requests, on every request's path.
#define HALCYTE_LOG_AT(level, owner, ...)                                                                  \
  do {                                                                                                     \
    if (::halcyte::tracing::enabled_for(level, owner)) ::halcyte::tracing::log(level, owner, __VA_ARGS__); \
  } while (false)
#define HALCYTE_ERROR(owner, ...) HALCYTE_LOG_AT(::halcyte::tracing::Level::Error, owner, __VA_ARGS__)
#define HALCYTE_WARN(owner, ...) HALCYTE_LOG_AT(::halcyte::tracing::Level::Warn, owner, __VA_ARGS__)
#define HALCYTE_INFO(owner, ...) HALCYTE_LOG_AT(::halcyte::tracing::Level::Info, owner, __VA_ARGS__)
#define HALCYTE_DEBUG(owner, ...) HALCYTE_LOG_AT(::halcyte::tracing::Level::Debug, owner, __VA_ARGS__)
#define HALCYTE_TRACE(owner, ...) HALCYTE_LOG_AT(::halcyte::tracing::Level::Trace, owner, __VA_ARGS__)

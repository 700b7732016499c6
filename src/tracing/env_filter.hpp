#pragma once
// The level filter of the console log, from HALCYTE_LOG.
//
// Syntax: directives separated by commas; each is a level ("info"), a target
// with a level ("halcyte_rt_core::dag=trace"), or a bare target (every level
// of it). Level names are those of tracing/log.hpp in any case, "off"
// included. A target matches itself and the targets below it in the module
// path ("a::b" matches "a::b" and "a::b::c", not "a::bc"); the most specific
// matching directive decides; among equal targets the later one. A bare level
// sets the level of every other target; without one the process default
// applies (`set_default_level`: ERROR, or INFO once a program asks for verbose
// output), read at each test.
//
// A filter is immutable after it is built, so it may be used from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/log.hpp"

namespace halcyte::tracing {

inline constexpr std::string_view LOG_ENV = "HALCYTE_LOG";

class EnvFilter {
 public:
  // Directives that do not parse are skipped and listed in `invalid`.
  static EnvFilter parse(std::string_view text, std::vector<std::string>* invalid = nullptr);
  // From HALCYTE_LOG, read once per process; invalid directives are reported
  // once on the console.
  static EnvFilter from_env();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any target may log at.
  Level max_level() const;
  // The level of targets no directive names.
  Level default_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };

  std::vector<Directive> directives_;  // most specific first
  std::optional<Level> default_;
};

// The process default level (tracing/log.hpp `set_default_level`).
Level process_default_level();

}  // namespace halcyte::tracing

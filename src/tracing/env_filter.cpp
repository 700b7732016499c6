/*
 * Parses directive text into a filter and answers level tests from it. parse splits at commas,
 * sets aside what it cannot read, then drops duplicates and sorts the longest targets first.
 * enabled relies on that order, as it stops at the first directive that covers the target. A
 * target that no directive covers gets the bare level or, failing that, the process default.
 */
#include "tracing/env_filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "tracing/console.hpp"

namespace halcyte::tracing {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

EnvFilter EnvFilter::parse(std::string_view text, std::vector<std::string>* invalid) {
  EnvFilter filter;
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the item runs to the end of the text: "info,a=debug" gives 0 to 4,
    // then 5 to 12, and start = 13 ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    Level level = Level::Trace;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Tried before the target, so a bare "debug" is always a level.
      if (parse_level(item, level)) {
        filter.default_ = level;
        continue;
      }
      if (valid_target(item)) {
        directives.push_back({std::string(item), Level::Trace});
        continue;
      }
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const std::string_view level_text = trim(item.substr(eq + 1));
      if (valid_target(target) && parse_level(level_text, level)) {
        directives.push_back({std::string(target), level});
        continue;
      }
    }
    if (invalid != nullptr) invalid->emplace_back(item);
  }
  // The later of two directives for one target wins.
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    // Walking backwards, the first one kept is the last one written: "a=info,a=debug" keeps debug.
    const bool seen = std::any_of(filter.directives_.begin(), filter.directives_.end(),
                                  [&](const Directive& d) { return d.target == it->target; });
    if (!seen) filter.directives_.push_back(*it);
  }
  // Two different targets of equal length cannot both cover one target, so their order does not
  // matter.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

EnvFilter EnvFilter::from_env() {
  static const EnvFilter from_environment = [] {
    const char* value = std::getenv(std::string(LOG_ENV).c_str());
    if (value == nullptr) return EnvFilter();
    std::vector<std::string> invalid;
    EnvFilter filter = parse(value, &invalid);
    // Written directly, past any level filter, so the warning shows even with a default of ERROR.
    for (const auto& directive : invalid)
      detail::write_line(Level::Warn, fmt::format("{:>5} [tracing] ignoring the invalid {} directive '{}'",
                                                  level_name(Level::Warn), LOG_ENV, directive));
    return filter;
  }();
  return from_environment;
}

Level EnvFilter::default_level() const { return default_.value_or(process_default_level()); }

bool EnvFilter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  // The first match decides even when it refuses: with "a=trace,a::b=warn", INFO for a::b::c fails
  // at a::b and never reaches a.
  for (const Directive& d : directives_)
    if (covers(d.target, target)) return level <= d.level;
  return level <= default_level();
}

Level EnvFilter::max_level() const {
  Level max = default_level();
  // An upper bound over all targets: "off,a=debug" gives DEBUG.
  for (const Directive& d : directives_) max = std::max(max, d.level);
  return max;
}

}  // namespace halcyte::tracing

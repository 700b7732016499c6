#pragma once
// The console log layer: writes each event it accepts as one line,
// "LEVEL [target] message key=value ...", through the sink of
// tracing/log.hpp (standard error unless a test captures it). It shows no
// spans and never an event of the profiling target "telemetry". Its filter
// applies to itself only; other layers of the same subscriber still receive
// what they accept.
//
// Threads: any thread; lines never interleave.

#include <optional>

#include "tracing/env_filter.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::tracing {

class ConsoleLayer final : public Layer {
 public:
  explicit ConsoleLayer(EnvFilter filter) : filter_(std::move(filter)) {}

  Interest register_callsite(const Metadata& metadata) override;
  bool enabled(const Metadata& metadata, const Context&) override { return accepts(metadata); }
  // Its filter changes only through `set_default_level`, which ends cached answers.
  bool enabled_is_stable(const Metadata&) const override { return true; }
  bool skips_new_span(const Metadata&) const override { return true; }
  // Events reach it only when `enabled` accepted them.
  std::optional<Level> max_level_hint() const override { return filter_.max_level(); }
  void on_event(const Event& event, const Context&) override;
  const void* downcast(const std::type_info& type) const override { return downcast_self(this, type); }

 private:
  bool accepts(const Metadata& metadata) const;
  EnvFilter filter_;
};

namespace detail {
// One line to the sink of tracing/log.hpp (standard error without one).
void write_line(Level level, std::string_view line);
}  // namespace detail

}  // namespace halcyte::tracing

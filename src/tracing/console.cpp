/*
 * Formats accepted events as lines and writes them, one at a time under a mutex, to the sink or
 * standard error.
 */
#include "tracing/console.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace halcyte::tracing {
namespace {

std::mutex sink_mutex;
Sink current_sink;

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  std::swap(sink, current_sink);
  return sink;
}

namespace detail {

// The sink runs with the mutex held, so it must not log or call set_sink: one thread cannot lock a
// std::mutex twice.
void write_line(Level level, std::string_view line) {
  std::lock_guard lock(sink_mutex);
  if (current_sink) {
    current_sink(level, line);
    return;
  }
  // Joined with its newline first, so the whole line goes out in one fwrite.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace detail

bool ConsoleLayer::accepts(const Metadata& metadata) const {
  return metadata.kind == Kind::Event && metadata.target != PROFILING_TARGET &&
         filter_.enabled(metadata.level, metadata.target);
}

Interest ConsoleLayer::register_callsite(const Metadata& metadata) {
  return accepts(metadata) ? Interest::Always : Interest::Never;
}

void ConsoleLayer::on_event(const Event& event, const Context&) {
  const Metadata& metadata = event.metadata;
  std::string line = fmt::format("{:>5} [{}] {}", level_name(metadata.level), metadata.target, event.message());
  for (const Field& field : event.fields) {
    // Already in the line through event.message().
    if (field.name == "message") continue;
    line += fmt::format(" {}={}", field.name, field.value.text());
  }
  detail::write_line(metadata.level, line);
}

}  // namespace halcyte::tracing

#include "telemetry/chrome_exporter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace halcyte::telemetry {
namespace {

using tracing::SpanRecord;
using tracing::SystemTime;

std::int64_t epoch_nanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// An unsigned decimal of T's width: digits only.
template <typename T>
bool parse_unsigned(std::string_view text, T& out) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string describe(const SpanRecord& span) {
  DebugRecord attributes("attributes");
  for (const auto& [key, value] : span.attributes) attributes.field(key, debug_str(tracing::attribute_text(value)));
  return DebugRecord("SpanRecord")
      .field("name", debug_str(span.name))
      .field("trace_id", fmt::format("{:016x}{:016x}", span.trace_id.high, span.trace_id.low))
      .field("span_id", fmt::format("{:016x}", span.span_id))
      .field("parent_span_id", fmt::format("{:016x}", span.parent_span_id))
      .field("start_time", fmt::format("{}", epoch_nanos(span.start_time)))
      .field("end_time", fmt::format("{}", epoch_nanos(span.end_time)))
      .field("attributes", attributes.finish_pretty())
      .finish_pretty();
}

// Microseconds from `base` to `t`, from the exact difference in nanoseconds.
double micros_since(SystemTime base, SystemTime t, std::string_view diagnostic, const SpanRecord& span) {
  if (t < base) throw Error(fmt::format("{}{}", diagnostic, describe(span)));
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - base).count());
  return static_cast<double>(nanos) / 1000.0;
}

// ---- Compact JSON, keys written in ascending byte order ----------------------------

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(at);
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (at + n > s.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return n;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, so a stray byte in a
// field never makes the file unreadable.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of bytes that need nothing go in whole.
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run != i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20)
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// The shortest decimal that reads back as `v`, never with an exponent; an
// integral value keeps ".0".
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buffer[400];  // the longest fixed form of a double fits
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  if (digits.find('.') == std::string_view::npos) out += ".0";
}

void append_args(std::string& out, const std::map<std::string, std::string>& args) {
  out += "{";
  bool first = true;
  for (const auto& [key, value] : args) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    append_string(out, value);
  }
  out += "}";
}

}  // namespace

std::string_view phase_text(TracePhase phase) {
  switch (phase) {
    case TracePhase::Complete: return "X";
    case TracePhase::Begin: return "b";
    case TracePhase::End: return "e";
    case TracePhase::Metadata: return "M";
  }
  return "";
}

std::string_view metadata_kind_text(MetadataKind kind) {
  switch (kind) {
    case MetadataKind::ProcessName: return "process_name";
    case MetadataKind::ThreadName: return "thread_name";
    case MetadataKind::ThreadSortIndex: return "thread_sort_index";
  }
  return "";
}

std::string event_json(const TraceSpan& event) {
  std::string out = "{\"args\":";
  append_args(out, event.args);
  out += ",\"cat\":";
  append_string(out, event.cat);
  if (event.dur) {
    out += ",\"dur\":";
    append_double(out, *event.dur);
  }
  if (event.id) {
    out += ",\"id\":";
    append_string(out, *event.id);
  }
  out += ",\"name\":";
  append_string(out, event.name);
  fmt::format_to(std::back_inserter(out), ",\"ph\":\"{}\",\"pid\":{},\"tid\":{},\"ts\":", phase_text(event.ph),
                 event.pid, event.tid);
  append_double(out, event.ts);
  out += '}';
  return out;
}

std::string event_json(const TraceMetadata& event) {
  std::string out = "{\"args\":";
  append_args(out, event.args);
  fmt::format_to(std::back_inserter(out), ",\"name\":\"{}\",\"ph\":\"{}\",\"pid\":{}", metadata_kind_text(event.name),
                 phase_text(event.ph), event.pid);
  if (event.tid) fmt::format_to(std::back_inserter(out), ",\"tid\":{}", *event.tid);
  out += '}';
  return out;
}

std::vector<TraceSpan> span_to_chrome_events(const SpanRecord& span, SystemTime init_time) {
  static const auto process_id = static_cast<std::uint32_t>(::getpid());
  TraceSpan event;
  event.pid = process_id;
  std::uint64_t tid = 0;
  bool async = false;
  for (const auto& [key, value] : span.attributes) {
    std::string text = tracing::attribute_text(value);
    if (key == "name") {
      event.name = std::move(text);
    } else if (key == "cat") {
      event.cat = std::move(text);
    } else if (key == "pid") {
      if (!parse_unsigned(text, event.pid)) panic("Invalid pid value");
    } else if (key == "tid") {
      if (!parse_unsigned(text, tid))
        panic_unwrap_err(fmt::format("{} is not an unsigned 64-bit decimal number", debug_str(text)));
    } else if (key == "thread.id") {
      if (tid == 0 && !parse_unsigned(text, tid)) panic("Invalid tid value");
      event.args[key] = std::move(text);
    } else if (key == "span_type") {
      async = true;
    } else if (key == "thread.name") {
      event.thread_name = std::move(text);
    } else if (key == "device_name") {
      event.device_name = std::move(text);
    } else {
      event.args[key] = std::move(text);
    }
  }
  event.tid = tid;
  event.args["start_ts"] = fmt::format("{}", epoch_nanos(span.start_time));
  event.args["end_ts"] = fmt::format("{}", epoch_nanos(span.end_time));
  event.args["trace_id"] = fmt::format("{:016x}{:016x}", span.trace_id.high, span.trace_id.low);
  event.args["span_id"] = fmt::format("{:016x}", span.span_id);
  event.args["parent_span_id"] = fmt::format("{:016x}", span.parent_span_id);
  if (async) {
    event.tid = 0;
    event.id = fmt::format("{:016x}", span.span_id);
    TraceSpan end = event;
    event.ph = TracePhase::Begin;
    event.ts = micros_since(init_time, span.start_time, "base time is eariler than start time: ", span);
    end.ph = TracePhase::End;
    end.ts = micros_since(init_time, span.end_time, "base time is eariler than end time: ", span);
    return {std::move(event), std::move(end)};
  }
  event.ph = TracePhase::Complete;
  event.ts = micros_since(init_time, span.start_time, "base time is eariler than start time: ", span);
  event.dur = micros_since(span.start_time, span.end_time, "end time is eariler than start time: ", span);
  return {std::move(event)};
}

// ---- Exporter --------------------------------------------------------------------

Exporter::Exporter(std::filesystem::path path, SystemTime init_time) : path_(std::move(path)), init_time_(init_time) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0)
    throw TraceFileError(fmt::format("cannot create the trace file '{}': {}", path_.string(), std::strerror(errno)));
  buffer_.reserve(BUFFER_SIZE);
  buffer_ = "[";
}

std::string TraceFileOutcome::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void TraceFileOutcome::set_failure(std::string failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

Exporter::~Exporter() {
  if (fd_ < 0) return;
  // Some file systems tell a failed write only here.
  const bool closed = ::close(fd_) == 0;
  if (!write_error_.empty())
    outcome_->set_failure(incomplete_text());
  else if (!closed)
    outcome_->set_failure(fmt::format("the trace file '{}' may be incomplete: closing it failed ({})", path_.string(),
                                      std::strerror(errno)));
}

std::string Exporter::incomplete_text() const {
  return fmt::format("the trace file '{}' is incomplete ({}): {} events lost in all", path_.string(), write_error_,
                     lost_total_);
}

void Exporter::flush() {
  std::string_view rest = buffer_;
  while (write_error_.empty() && !rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error_ = n < 0 ? std::strerror(errno) : "nothing was written";
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!write_error_.empty()) {
    lost_ += buffered_events_;
    lost_total_ += buffered_events_;
  }
  buffer_.clear();
  buffered_events_ = 0;
}

void Exporter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) flush();
  buffer_.append(bytes);
  if (buffer_.size() >= BUFFER_SIZE) flush();
}

void Exporter::write_event(const std::string& json) {
  if (!write_error_.empty()) {
    ++lost_;
    ++lost_total_;
    return;
  }
  if (started_) write(",");
  started_ = true;
  ++buffered_events_;
  write(json);
  write("\n");
}

std::string Exporter::take_loss() {
  if (lost_ == 0) return {};
  const std::uint64_t lost = std::exchange(lost_, 0);
  return fmt::format("the trace file '{}' could not be written ({}): {} events lost", path_.string(), write_error_,
                     lost);
}

tracing::ExportResult Exporter::export_batch(std::vector<SpanRecord> batch) {
  std::vector<std::string> errors;
  for (const SpanRecord& span : batch) {
    std::vector<TraceSpan> events;
    try {
      events = span_to_chrome_events(span, init_time_);
    } catch (const Error& e) {
      errors.push_back(fmt::format("a span was left out: {}", e.message()));
      continue;
    }
    for (TraceSpan& event : events) {
      const auto thread = std::make_pair(event.pid, event.tid);
      if (!thread_names_.contains(thread))
        thread_names_.emplace(thread, event.thread_name.value_or(fmt::format("0x{:X}", event.tid)));
      if (event.device_name && !device_names_.contains(event.pid)) device_names_.emplace(event.pid, *event.device_name);
      write_event(event_json(event));
    }
  }
  if (std::string loss = take_loss(); !loss.empty()) errors.push_back(std::move(loss));
  std::string error;
  for (const auto& e : errors) error += (error.empty() ? "" : "\n") + e;
  return {std::move(error)};
}

tracing::ExportResult Exporter::shutdown() {
  for (const auto& [pid, name] : device_names_)
    write_event(event_json(
        TraceMetadata{MetadataKind::ProcessName, TracePhase::Metadata, pid, std::nullopt, {{"name", name}}}));
  for (const auto& [thread, name] : thread_names_) {
    const auto [pid, tid] = thread;
    write_event(event_json(TraceMetadata{MetadataKind::ThreadName, TracePhase::Metadata, pid, tid, {{"name", name}}}));
    write_event(event_json(TraceMetadata{
        MetadataKind::ThreadSortIndex, TracePhase::Metadata, pid, tid, {{"sort_index", fmt::format("{}", tid)}}}));
  }
  if (write_error_.empty()) write("]");
  flush();
  if (write_error_.empty()) return {};
  lost_ = 0;
  return {incomplete_text()};
}

}  // namespace halcyte::telemetry

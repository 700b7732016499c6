#pragma once
// The Chrome trace exporter: writes finished span records as a Chrome
// trace-event JSON file that trace viewers open directly.
//
// The file is one JSON array, one event per line: "[" and the first event on
// the first line, every later event after a ",", each followed by a line
// feed; at the end the metadata events naming the devices (processes) and
// threads seen, then "]" without a line feed. A file without events is "[]".
// Each event is one compact JSON object with its keys, `args` included, in
// ascending byte order; `args` values are always strings.
//
// A span with a `span_type` attribute becomes a begin/end pair ("b", "e") on
// thread 0 with the span id as `id`; any other a complete event ("X") with
// `dur`. Times are microseconds since the exporter's time base.
//
// Failures: creating the file throws `TraceFileError`. A span that cannot be
// placed on the time line is skipped, and a write that fails stops all further
// writing; `export_batch` and `shutdown` then return an error naming the
// spans, or the file, the cause and the number of events lost, which the span
// processor reports as a warning. Whoever made the file learns whether it is
// whole from `outcome()`, which outlives the exporter and also tells a failure
// that closing the file reports.
//
// Threads: one thread at a time (the span processor's worker); `outcome()`'s
// record may be read from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tracing/pipeline.hpp"

namespace halcyte::telemetry {

class TraceFileError : public Error {
 public:
  using Error::Error;
};

enum class TracePhase : std::uint8_t { Complete, Begin, End, Metadata };
std::string_view phase_text(TracePhase phase);  // "X", "b", "e", "M"

enum class MetadataKind : std::uint8_t { ProcessName, ThreadName, ThreadSortIndex };
std::string_view metadata_kind_text(MetadataKind kind);  // "process_name", ...

// One Chrome event.
struct TraceSpan {
  std::string name;
  std::string cat;
  TracePhase ph = TracePhase::Complete;
  std::uint32_t pid = 0;  // the process id unless the span names one
  std::uint64_t tid = 0;
  double ts = 0.0;
  std::optional<double> dur;
  std::optional<std::string> id;
  std::map<std::string, std::string> args;
  std::optional<std::string> thread_name;  // not written; names the thread
  std::optional<std::string> device_name;  // not written; names the process
};

// One metadata event.
struct TraceMetadata {
  MetadataKind name = MetadataKind::ProcessName;
  TracePhase ph = TracePhase::Metadata;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> tid;
  std::map<std::string, std::string> args;
};

std::string event_json(const TraceSpan& event);
std::string event_json(const TraceMetadata& event);

// The events of one record: a complete event, or a begin and an end event.
// Throws Error for a span that cannot be placed on the time line ("base time
// is eariler than start time: " and the record). A `pid`, `tid` or
// `thread.id` attribute that is no decimal number of its width is a broken
// invariant and stops the process.
std::vector<TraceSpan> span_to_chrome_events(const tracing::SpanRecord& span, tracing::SystemTime init_time);

// Whether a trace file was written whole. Final once the exporter has been
// destroyed (the pipeline's shut-down waits for that).
class TraceFileOutcome {
 public:
  // Empty while nothing failed; else why the file is incomplete, naming it.
  std::string failure() const;

 private:
  friend class Exporter;
  void set_failure(std::string failure);

  mutable std::mutex mutex_;
  std::string failure_;
};

class Exporter final : public tracing::SpanExporter {
 public:
  // Creates or truncates the file (permission bits 0666 before the umask).
  explicit Exporter(std::filesystem::path path, tracing::SystemTime init_time = std::chrono::system_clock::now());
  ~Exporter() override;  // closes the file, finished or not
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  tracing::ExportResult export_batch(std::vector<tracing::SpanRecord> batch) override;
  // Writes the metadata events and "]" and flushes.
  tracing::ExportResult shutdown() override;

  tracing::SystemTime init_time() const { return init_time_; }
  std::shared_ptr<const TraceFileOutcome> outcome() const { return outcome_; }

 private:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  void write_event(const std::string& json);
  void write(std::string_view bytes);
  void flush();
  // The loss since the last report, as an error text, or empty.
  std::string take_loss();
  // "the trace file '...' is incomplete (...): N events lost in all"
  std::string incomplete_text() const;

  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t buffered_events_ = 0;
  tracing::SystemTime init_time_;
  bool started_ = false;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::string> thread_names_;
  std::map<std::uint32_t, std::string> device_names_;
  std::string write_error_;  // the first failed write; nothing is written after it
  std::uint64_t lost_ = 0;   // events lost since the last report
  std::uint64_t lost_total_ = 0;
  std::shared_ptr<TraceFileOutcome> outcome_ = std::make_shared<TraceFileOutcome>();
};

}  // namespace halcyte::telemetry

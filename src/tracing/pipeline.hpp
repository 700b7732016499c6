#pragma once
// A small span pipeline: finished span records (128-bit trace ids, 64-bit
// span ids, wall-clock times, typed attributes) go from a `Tracer` to its
// `TracerProvider`, whose span processors hand them to a `SpanExporter`.
//
// Failures never stop the instrumented code: a full queue drops the record, a
// failed or slow export is reported as a WARN event with the target
// PIPELINE_TARGET, with the counts and the exporter's message.
//
// Threads:
// - `Tracer::end_span` and `SpanProcessor::on_end` may be called from any
//   thread, also during and after shut-down (records are then dropped
//   silently) and never wait for the exporter.
// - The exporter is used by one thread at a time: the batch processor's
//   worker, or the caller of a simple processor under its lock.
// - `shutdown` may be called from any thread but the batch worker; it is done
//   once, and every caller returns when it is complete: the queued records
//   exported, the exporter's `shutdown` called after the last batch, the
//   worker joined and the exporter destroyed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tracing/subscriber.hpp"

namespace halcyte::tracing {

inline constexpr std::string_view PIPELINE_TARGET = "tracing::pipeline";

struct TraceId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend constexpr bool operator==(const TraceId&, const TraceId&) = default;
};

// Random non-zero identifiers from a per-thread generator seeded by the
// operating system.
TraceId random_trace_id();
std::uint64_t random_span_id();

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;

// Strings as they are, integers in decimal, floats in their shortest plain
// decimal form without a fraction when integral, booleans "true"/"false".
std::string attribute_text(const AttributeValue& value);

struct SpanRecord {
  TraceId trace_id;
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;  // 0 for a root span
  std::string name;
  SystemTime start_time;
  SystemTime end_time;
  std::vector<std::pair<std::string, AttributeValue>> attributes;  // one entry per key

  // Adds or replaces.
  void set_attribute(std::string key, AttributeValue value);
  const AttributeValue* attribute(std::string_view key) const;
};

// What went wrong in an export; empty when it succeeded.
struct ExportResult {
  std::string error;
  bool ok() const { return error.empty(); }
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual ExportResult export_batch(std::vector<SpanRecord> batch) = 0;
  // After the last batch.
  virtual ExportResult shutdown() { return {}; }
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void on_end(SpanRecord record) = 0;
  // Exports what is queued now; false when `timeout` passed first.
  virtual bool force_flush(std::chrono::milliseconds timeout) = 0;
  virtual void shutdown() = 0;
};

// Reports a pipeline failure: a WARN event with the target PIPELINE_TARGET.
void report_pipeline_error(std::string_view message);

// Exports each record on its own, in the caller's thread.
class SimpleSpanProcessor final : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter);
  ~SimpleSpanProcessor() override;
  void on_end(SpanRecord record) override;
  bool force_flush(std::chrono::milliseconds) override { return true; }
  void shutdown() override;

 private:
  std::mutex mutex_;
  std::unique_ptr<SpanExporter> exporter_;  // null once shut down
};

struct BatchConfig {
  std::size_t max_queue_size;
  std::chrono::milliseconds scheduled_delay;
  std::size_t max_export_batch_size;  // the smaller of this and the queue size is used
  std::chrono::milliseconds max_export_timeout;
};

// Queues records and exports them on its own thread: as soon as a batch is
// full, and every `scheduled_delay` whatever is queued, in batches. A record
// that finds the queue full is dropped and counted; the worker reports the
// count at its next round. An export is not interrupted: one that takes longer
// than `max_export_timeout` is reported when it returns. The worker reports
// through the process-wide subscriber (it holds none of its own, so that the
// last holder of a subscriber is never the worker).
class BatchSpanProcessor final : public SpanProcessor {
 public:
  // Throws Error when a size is 0.
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config);
  ~BatchSpanProcessor() override;  // shuts down
  void on_end(SpanRecord record) override;
  bool force_flush(std::chrono::milliseconds timeout) override;
  void shutdown() override;

  // Records dropped for a full queue so far.
  std::uint64_t dropped() const;

 private:
  void run();
  void export_batch(std::vector<SpanRecord> batch, std::uint64_t dropped);

  const BatchConfig config_;
  const std::size_t batch_size_;
  std::unique_ptr<SpanExporter> exporter_;  // the worker's alone

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanRecord> queue_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool finished_ = false;

  std::once_flag join_once_;
  std::thread worker_;
};

// Holds the span processors; a `Tracer` refers to it without keeping it
// alive, so records that end after the provider is gone are dropped.
class TracerProvider {
 public:
  explicit TracerProvider(std::vector<std::unique_ptr<SpanProcessor>> processors);
  ~TracerProvider();  // shuts down
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  void on_end(SpanRecord record);
  bool force_flush(std::chrono::milliseconds timeout);
  // Shuts each processor down in turn; once.
  void shutdown();

 private:
  std::vector<std::unique_ptr<SpanProcessor>> processors_;
  std::once_flag shutdown_once_;
};

class Tracer {
 public:
  Tracer(std::string name, std::weak_ptr<TracerProvider> provider)
      : name_(std::move(name)), provider_(std::move(provider)) {}
  const std::string& name() const { return name_; }
  std::shared_ptr<TracerProvider> provider() const { return provider_.lock(); }
  void end_span(SpanRecord record) const;

 private:
  std::string name_;
  std::weak_ptr<TracerProvider> provider_;
};

}  // namespace halcyte::tracing

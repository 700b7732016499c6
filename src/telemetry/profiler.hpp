#pragma once
// The trace pipeline of the profile: `build_trace_provider` puts a span
// exporter behind a span processor of a tracer provider and returns the
// profiling layer, `TraceProviderLayer`, which records spans as span records
// of the tracer "halcyte-telemetry" (tracing/record_layer.hpp) and holds the
// provider. The benchmark registers it with the dynamic registry behind a
// filter for the target "telemetry" (`filtered_profiling_layer`); removing it
// shuts the provider down, which exports the last records and shuts the
// exporter down before the removal returns.
//
// Threads: the layer is called from every thread that records spans. Its
// provider slot is guarded by a mutex that only `shutdown_trace_provider`
// takes; shutting down waits for the batch worker, so it must not be called
// from that worker.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "telemetry/dynamic_registry.hpp"
#include "tracing/pipeline.hpp"
#include "tracing/record_layer.hpp"
#include "tracing/span.hpp"

namespace halcyte::telemetry {

inline constexpr std::string_view TRACER_NAME = "halcyte-telemetry";

class TraceProviderLayer final : public DynamicLayer {
 public:
  TraceProviderLayer(std::shared_ptr<tracing::TracerProvider> provider, tracing::Tracer tracer)
      : bridge_(std::move(tracer)), provider_(std::move(provider)) {}

  const tracing::Tracer& tracer() const { return bridge_.tracer(); }
  // Whether the provider is still in the slot.
  bool has_provider() const;

  void on_new_span(const tracing::Attributes& attributes, tracing::SpanRef span, const tracing::Context& ctx) override {
    bridge_.on_new_span(attributes, span, ctx);
  }
  void on_record(tracing::SpanRef span, std::span<const tracing::Field> values, const tracing::Context& ctx) override {
    bridge_.on_record(span, values, ctx);
  }
  void on_close(tracing::SpanRef span, const tracing::Context& ctx) override { bridge_.on_close(span, ctx); }
  const void* downcast(const std::type_info& type) const override;

 private:
  friend void shutdown_trace_provider(TraceProviderLayer& layer);
  tracing::SpanRecordLayer bridge_;
  mutable std::mutex slot_mutex_;
  std::shared_ptr<tracing::TracerProvider> provider_;
};

// Queue of 8192 records, a scheduled delay of 10 ms, export batches of at
// most 4096 records, an export timeout of 1 s.
tracing::BatchConfig default_batch_config();

// With batch settings, a batch processor on its own thread; without, a simple
// processor that exports each record as its span closes.
std::shared_ptr<TraceProviderLayer> build_trace_provider(std::unique_ptr<tracing::SpanExporter> exporter,
                                                         std::optional<tracing::BatchConfig> batch);

// Takes the provider out of the layer's slot and shuts it down; nothing when
// the slot is empty.
void shutdown_trace_provider(TraceProviderLayer& layer);

// The profiling layer behind a filter that passes exactly the target
// "telemetry".
std::shared_ptr<Filtered> filtered_profiling_layer(std::shared_ptr<TraceProviderLayer> layer);

// Whether the current subscriber holds a profiling layer.
bool is_profiling_layer_installed();

// Place an open span by given instants (see tracing::Span::set_start_time).
void set_span_start_time(const tracing::Span& span, tracing::SystemTime time);
void set_span_end_time(const tracing::Span& span, tracing::SystemTime time);

// Forwards each batch whole to a receiving end: `sender` returns false when
// that end is closed, which stops the process with "Failed to send events".
// Destroying the exporter destroys the sender, which tells the receiving end
// that no more batches come. Its shut-down does nothing.
class AsyncProfileChannelExporter final : public tracing::SpanExporter {
 public:
  using Sender = std::function<bool(std::vector<tracing::SpanRecord>)>;
  explicit AsyncProfileChannelExporter(Sender sender) : sender_(std::move(sender)) {}
  tracing::ExportResult export_batch(std::vector<tracing::SpanRecord> batch) override;

 private:
  Sender sender_;
};

}  // namespace halcyte::telemetry

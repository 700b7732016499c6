/*
 * Assembles the span pipeline around an exporter, puts it in the profiling layer and takes it down
 * again. The exporter moves into a single processor, the processor into the provider, and the
 * provider goes to both the tracer and the layer's slot. The slot's mutex covers only looking at
 * the pointer and moving it out, so no pipeline work runs under it.
 */
#include "telemetry/profiler.hpp"

#include "base/panic.hpp"

namespace halcyte::telemetry {

bool TraceProviderLayer::has_provider() const {
  std::lock_guard lock(slot_mutex_);
  return provider_ != nullptr;
}

// This layer's own type is tried first and the wrapped bridge second, so one lookup can find
// either.
const void* TraceProviderLayer::downcast(const std::type_info& type) const {
  if (const void* self = tracing::downcast_self(this, type)) return self;
  return bridge_.downcast(type);
}

tracing::BatchConfig default_batch_config() {
  return {8192, std::chrono::milliseconds(10), 4096, std::chrono::seconds(1)};
}

std::shared_ptr<TraceProviderLayer> build_trace_provider(std::unique_ptr<tracing::SpanExporter> exporter,
                                                         std::optional<tracing::BatchConfig> batch) {
  std::vector<std::unique_ptr<tracing::SpanProcessor>> processors;
  if (batch)
    processors.push_back(std::make_unique<tracing::BatchSpanProcessor>(std::move(exporter), *batch));
  else
    processors.push_back(std::make_unique<tracing::SimpleSpanProcessor>(std::move(exporter)));
  auto provider = std::make_shared<tracing::TracerProvider>(std::move(processors));
  // The tracer must be built before the next line moves `provider` away; afterwards it would be
  // given a null pointer.
  tracing::Tracer tracer(std::string(TRACER_NAME), provider);
  return std::make_shared<TraceProviderLayer>(std::move(provider), std::move(tracer));
}

void shutdown_trace_provider(TraceProviderLayer& layer) {
  std::shared_ptr<tracing::TracerProvider> provider;
  {
    std::lock_guard lock(layer.slot_mutex_);
    // Moving the pointer out under the lock means that of two concurrent calls only one gets the
    // provider, and the other finds null. The shutdown then runs unlocked, so `has_provider`
    // answers at once, with false, while the pipeline is still finishing.
    provider = std::move(layer.provider_);
  }
  // Explicitly, so that the pipeline is finished when this returns even if a
  // closing span still holds the provider for a moment.
  if (provider) provider->shutdown();
}

std::shared_ptr<Filtered> filtered_profiling_layer(std::shared_ptr<TraceProviderLayer> layer) {
  return std::make_shared<Filtered>(std::move(layer), LayerFilter::target(std::string(tracing::PROFILING_TARGET)));
}

bool is_profiling_layer_installed() { return tracing::current().downcast<TraceProviderLayer>() != nullptr; }

void set_span_start_time(const tracing::Span& span, tracing::SystemTime time) { span.set_start_time(time); }
void set_span_end_time(const tracing::Span& span, tracing::SystemTime time) { span.set_end_time(time); }

tracing::ExportResult AsyncProfileChannelExporter::export_batch(std::vector<tracing::SpanRecord> batch) {
  if (!sender_(std::move(batch))) panic("Failed to send events");
  return {};
}

}  // namespace halcyte::telemetry

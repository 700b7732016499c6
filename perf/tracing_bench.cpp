// The cost of one profiling span on the instrumented thread (open, enter,
// leave, close), against two clock reads: the floor of any span placed on the
// time line.
//
// - ClockReads: two reads of the wall clock.
// - SpanOff: nothing installed (the built-in console at its default level):
//   the span is disabled at its callsite.
// - SpanOnInfo / TraceSpanOnInfo: the benchmark's stack (span store, layer
//   registry, console at INFO) without a profiling layer; an INFO span and a
//   TRACE span, which the registry still takes (it asks no filter of its own).
// - SpanChromeExporter: the same stack with the profiling layer registered,
//   its batch worker writing Chrome events to /dev/null. The worker runs
//   beside the loop; spans that find the queue full are dropped (counter
//   "dropped", per span).

#include <benchmark/benchmark.h>

#include <chrono>

#include "telemetry/chrome_exporter.hpp"
#include "telemetry/dynamic_registry.hpp"
#include "telemetry/profiler.hpp"
#include "telemetry/vocabulary.hpp"
#include "tracing/log.hpp"

namespace halcyte::telemetry {
namespace {

using tracing::Span;

void ClockReads(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::system_clock::now());
    benchmark::DoNotOptimize(std::chrono::system_clock::now());
  }
}

void one_span(ProfileSpan which) {
  Span span = HALCYTE_PROFILE_SPAN(which, {"name", "bench"});
  const tracing::Entered entered = span.enter();
  benchmark::DoNotOptimize(span.id());
}

void SpanOff(benchmark::State& state) {
  for (auto _ : state) one_span(ProfileSpan::FeedInputs);
}

// The benchmark command's stack in this thread's scope, console at INFO,
// its lines dropped.
class Stack {
 public:
  Stack() : scope_(default_stack()) {
    previous_ = tracing::set_sink([](tracing::Level, std::string_view) {});
    tracing::set_default_level(tracing::Level::Info);
  }
  ~Stack() {
    tracing::set_default_level(tracing::Level::Error);
    tracing::set_sink(std::move(previous_));
  }

 private:
  tracing::ScopedDefault scope_;
  tracing::Sink previous_;
};

void SpanOnInfo(benchmark::State& state) {
  const Stack stack;
  for (auto _ : state) one_span(ProfileSpan::CalculateMultiOutputs);
}

void TraceSpanOnInfo(benchmark::State& state) {
  const Stack stack;
  for (auto _ : state) one_span(ProfileSpan::Instruction);
}

void SpanChromeExporter(benchmark::State& state) {
  const Stack stack;
  // build_trace_provider's pipeline, with a hand on the processor's drop count.
  auto processor =
      std::make_unique<tracing::BatchSpanProcessor>(std::make_unique<Exporter>("/dev/null"), default_batch_config());
  const tracing::BatchSpanProcessor& batch = *processor;
  std::vector<std::unique_ptr<tracing::SpanProcessor>> processors;
  processors.push_back(std::move(processor));
  auto provider = std::make_shared<tracing::TracerProvider>(std::move(processors));
  auto layer = std::make_shared<TraceProviderLayer>(provider, tracing::Tracer(std::string(TRACER_NAME), provider));
  DynamicLayerGuard guard = register_dynamic_layer(filtered_profiling_layer(layer));
  for (auto _ : state) one_span(ProfileSpan::CalculateMultiOutputs);
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(batch.dropped()), benchmark::Counter::kAvgIterations);
  guard.reset();
}

// The worker's side: Chrome events of a batch of 4096 records like the
// runtime's, to /dev/null (the batch is made outside the timing).
void ChromeExportPerRecord(benchmark::State& state) {
  constexpr std::size_t BATCH = 4096;
  Exporter exporter("/dev/null");
  tracing::SpanRecord record;
  record.trace_id = tracing::random_trace_id();
  record.span_id = tracing::random_span_id();
  record.name = "calculate_multi_outputs";
  record.start_time = std::chrono::system_clock::now();
  record.end_time = record.start_time + std::chrono::microseconds(3);
  record.attributes = {
      {"name", std::string("LowLevelConv2d")}, {"cat", std::string("Runtime")},
      {"operator_index", std::int64_t{12}},    {"external_operator", std::string("name: conv1 / Conv")},
      {"thread.id", std::int64_t{3}},          {"thread.name", std::string("Runtime-0::worker")}};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<tracing::SpanRecord> batch(BATCH, record);
    state.ResumeTiming();
    exporter.export_batch(std::move(batch));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
}

BENCHMARK(ClockReads);
BENCHMARK(SpanOff);
BENCHMARK(SpanOnInfo);
BENCHMARK(TraceSpanOnInfo);
BENCHMARK(SpanChromeExporter);
BENCHMARK(ChromeExportPerRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte::telemetry

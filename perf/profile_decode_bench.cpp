// The profiler's decoder per record, against splitting the records into uid
// and cycle: the floor of any decoding.
//
// - SplitRecords: uid and cycle of each record, summed.
// - DecodeNoLayer: the decoder over tasks of one begin, eight instructions
//   and one end, nothing installed (its spans are disabled at their
//   callsites); each task's submission is reported before its records.
// - DecodeToChromeExporter: the same with the benchmark's stack and the
//   profiling layer registered, its batch worker writing Chrome events to
//   /dev/null beside the loop.

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "device_api/profile_record.hpp"
#include "device_api/raw_npu.hpp"
#include "telemetry/chrome_exporter.hpp"
#include "telemetry/dynamic_registry.hpp"
#include "telemetry/profiler.hpp"
#include "tracing/log.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t INSTRUCTIONS = 8;
constexpr std::uint64_t RECORDS_PER_TASK = INSTRUCTIONS + 2;
constexpr std::size_t TASKS = 1024;

// uid 0 TaskBegin, 1..8 instructions, 9 TaskEnd, all on PE 0.
ProfileProgram program() {
  auto d = std::make_shared<ProfileDescription>();
  d->hints.push_back({ProfileTarget::TaskBegin});
  for (std::uint64_t i = 0; i < INSTRUCTIONS; ++i) d->hints.push_back({ProfileTarget::Instruction, i, 1});
  d->hints.push_back({ProfileTarget::TaskEnd});
  d->instruction_names = {{1, "Conv"}};
  return make_profile_program(DeviceId{DeviceId::Cores::Fusion, 0, 1, 0}, 0, d);
}

// The records of TASKS tasks in architecture 0's layout, 10 cycles apart.
std::vector<std::uint64_t> stream() {
  std::vector<std::uint64_t> records;
  std::uint64_t cycle = 0;
  for (std::size_t t = 0; t < TASKS; ++t)
    for (std::uint64_t uid = 0; uid < RECORDS_PER_TASK; ++uid) records.push_back(((cycle += 10) << 32) | uid);
  return records;
}

void SplitRecords(benchmark::State& state) {
  const std::vector<std::uint64_t> records = stream();
  const RecordLayout layout = record_layout(0);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint64_t record : records) sum += layout.uid(record) + layout.cycle(record);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

void decode_stream(benchmark::State& state) {
  const std::vector<std::uint64_t> records = stream();
  const WallTime origin = std::chrono::system_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    ProfileDecoder decoder(record_layout(0), 1000);
    decoder.set_program(program());
    state.ResumeTiming();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i % RECORDS_PER_TASK == 0) decoder.task_submitted(0x100000, origin);
      benchmark::DoNotOptimize(decode_profile_events(decoder, records[i]));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

void DecodeNoLayer(benchmark::State& state) { decode_stream(state); }

void DecodeToChromeExporter(benchmark::State& state) {
  const tracing::ScopedDefault scope(telemetry::default_stack());
  tracing::Sink previous = tracing::set_sink([](tracing::Level, std::string_view) {});
  {
    telemetry::DynamicLayerGuard guard =
        telemetry::register_dynamic_layer(telemetry::filtered_profiling_layer(telemetry::build_trace_provider(
            std::make_unique<telemetry::Exporter>("/dev/null"), telemetry::default_batch_config())));
    decode_stream(state);
  }
  tracing::set_sink(std::move(previous));
}

BENCHMARK(SplitRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeNoLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeToChromeExporter)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte

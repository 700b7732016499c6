// The benchmark command's own overhead, on a runtime that answers at once.
//
// - ChannelPingPong (baseline): one item through a channel with room for one
//   and one report back through an unbounded channel, between the same two
//   threads as the load generator and its consumer: the floor of one query.
// - LoadgenQueries: the load generator alone (no pacing, batch 1) feeding a
//   consumer that reports every item at once; counter "qps".
// - LatencyRunNullModel / ThroughputRunNullModel: the whole run (load
//   generator, input generation, front end, verification, statistics) on a
//   model without inputs or outputs whose requests complete at once;
//   counters "qps" and "p50_us" (the recorded per-request latency at p50).

#include <benchmark/benchmark.h>

#include "async/channel.hpp"
#include "async/executor.hpp"
#include "bench/loadgen.hpp"
#include "bench/model_bench.hpp"
#include "bench/tests/fake_runtime.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t QUERIES = 200'000;

Task<void> consume(LoadgenHandle handle) {
  while (std::optional<WorkItem> work = co_await handle.next_work()) {
    // GCC 12 rejects braced lists inside co_await expressions.
    const RequestKey key(1, work->front().query_id);
    co_await handle.complete_work(key, true);
  }
}

void LoadgenQueries(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    LoadgenHandle handle = LoadgenHandle::create({false, QUERIES, {}}, NoLimit{}, std::nullopt, 1);
    Thread thread = spawn_loadgen_thread(handle);
    Executor executor = Executor::single_thread({});
    const auto start = Clock::now();
    executor.block_on(consume(handle));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    thread.join();
  }
  state.counters["qps"] = static_cast<double>(QUERIES * state.iterations()) / seconds;
}

Task<void> ping(Receiver<WorkItem> work, Sender<CompletionReport> reports) {
  while (std::optional<WorkItem> item = co_await work.recv()) {
    CompletionReport report(1, {item->front().query_id, true});
    co_await reports.send(std::move(report));
  }
}

Task<void> pong(Sender<WorkItem> work, Receiver<CompletionReport> reports) {
  for (std::uint64_t i = 0; i < QUERIES; ++i) {
    WorkItem item(1, Work{i, 0});
    co_await work.send(std::move(item));
    (void)reports.try_recv();
  }
  work.reset();
  while (co_await reports.recv()) {
  }
}

void ChannelPingPong(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    auto work = channel<WorkItem>(1);
    auto reports = unbounded_channel<CompletionReport>();
    Thread thread = spawn_thread(ThreadOptions{.name = "pong", .cpu = std::nullopt},
                                 [sender = std::move(work.first), receiver = std::move(reports.second)]() mutable {
                                   Executor::single_thread({}).block_on(pong(std::move(sender), std::move(receiver)));
                                 });
    Executor executor = Executor::single_thread({});
    const auto start = Clock::now();
    executor.block_on(ping(std::move(work.second), std::move(reports.first)));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    thread.join();
  }
  state.counters["qps"] = static_cast<double>(QUERIES * state.iterations()) / seconds;
}

void whole_run(benchmark::State& state, BenchWorkload workload) {
  testing::FakeScript script;
  script.inputs.clear();
  script.outputs.clear();
  const std::uint64_t queries = 20'000;
  double qps = 0;
  double p50 = 0;
  for (auto _ : state) {
    BenchConfig config;
    config.model_path = "null.onnx";
    config.workload = workload;
    config.min_query_count = queries;
    Executor executor = Executor::multi_thread({.thread_name = "bench", .worker_threads = 4});
    const BenchResult result =
        executor.block_on(run_model_bench(config, std::make_shared<testing::FakeProvider>(script)));
    qps += result.qps;
    p50 += static_cast<double>(result.latency_stats.percentiles.at("50"));
  }
  state.counters["qps"] = qps / static_cast<double>(state.iterations());
  state.counters["p50_us"] = p50 / static_cast<double>(state.iterations());
}

void LatencyRunNullModel(benchmark::State& state) { whole_run(state, BenchWorkload::Latency); }
void ThroughputRunNullModel(benchmark::State& state) { whole_run(state, BenchWorkload::Throughput); }

BENCHMARK(ChannelPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadgenQueries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LatencyRunNullModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThroughputRunNullModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyte

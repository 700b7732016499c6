// Runner::run round trips on the stand-in HAL with no task latency: a
// one-input one-output copy model registered through the runtime, requests
// run with 1 or 8 in flight. The counters p50_us and p99_us are over every
// request of the run.
//
// Baseline, measured in the same run: the same requests put straight into
// the session's request queue and taken from its output channel, without the
// runner. The runner's own share is the difference of the two p50 figures.
//
//   LD_LIBRARY_PATH=build/release/sim/hal build/release/perf/runner_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "async/executor.hpp"
#include "latency_counters.hpp"
#include "rt_core/session/session.hpp"
#include "session_fixture.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;
using perf::Bench;

Task<double> timed_run(const Runner* runner, std::uint64_t size) {
  std::vector<HostBuffer> inputs;
  inputs.push_back(HostBuffer::allocate(size));
  const auto start = Clock::now();
  co_await runner->run(std::move(inputs));
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Task<void> runner_batch(const Runner* runner, std::uint64_t size, std::uint64_t in_flight,
                        std::vector<double>* latencies) {
  std::vector<JoinHandle<double>> calls;
  for (std::uint64_t i = 0; i < in_flight; ++i) calls.push_back(spawn(timed_run(runner, size)));
  for (JoinHandle<double>& call : calls) latencies->push_back(co_await call);
}

void RunnerRoundTrip(benchmark::State& state) {
  const auto in_flight = static_cast<std::uint64_t>(state.range(0));
  Bench bench(state, in_flight);
  if (!bench.session) return;
  std::unique_ptr<Runner> runner = bench.executor.block_on(
      [](Session* session) -> Task<std::unique_ptr<Runner>> { co_return session->runner(); }(&*bench.session));
  std::vector<double> latencies;
  for (auto _ : state) bench.executor.block_on(runner_batch(runner.get(), bench.size, in_flight, &latencies));
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  perf::report_latencies(state, latencies);
}

// The same requests without the runner: straight into the request queue,
// answers taken from the output channel in arrival order.
Task<void> queue_batch(Session* session, std::uint64_t size, std::uint64_t in_flight, std::vector<double>* latencies) {
  std::vector<Clock::time_point> starts;
  for (std::uint64_t i = 0; i < in_flight; ++i) {
    InferenceRequest request;
    request.tag = HostBuffer::allocate(8);
    request.tag.data()[0] = static_cast<std::byte>(i);
    request.inputs.emplace_back(session->registered.model_inputs.at(0), HostBuffer::allocate(size));
    request.output_tx = session->output_tx;
    starts.push_back(Clock::now());
    co_await session->request_tx.send(std::move(request));
  }
  for (std::uint64_t i = 0; i < in_flight; ++i) {
    std::optional<OutputEvent> event = co_await session->output_rx.recv();
    const auto& output = std::get<OutputEvent::Output>(event->event);
    const auto index = static_cast<std::size_t>(output.tag.data()[0]);
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - starts.at(index)).count());
  }
}

void QueueRoundTripBaseline(benchmark::State& state) {
  const auto in_flight = static_cast<std::uint64_t>(state.range(0));
  Bench bench(state, in_flight);
  if (!bench.session) return;
  std::vector<double> latencies;
  for (auto _ : state) bench.executor.block_on(queue_batch(&*bench.session, bench.size, in_flight, &latencies));
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
  perf::report_latencies(state, latencies);
}

BENCHMARK(QueueRoundTripBaseline)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(RunnerRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace halcyte

#pragma once
// Operators against baselines measured in the same run:
// - run_operator: an operator through the dispatch against memcpy of its
//   output's bytes; the counter `ratio` is the memcpy time divided by the
//   operator's time per call (1 means as fast as a copy of the result).
// - time_against_baseline / run_against_baseline: a routine and a baseline
//   doing the same work, timed in turn in every iteration on the same pool;
//   the counter `ours_vs_base` is the baseline's time over ours.

#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte::perf {

// Median of 15 copies of `bytes` between buffers written before.
inline double memcpy_seconds(std::uint64_t bytes) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::byte> src(bytes, std::byte{1}), dst(bytes, std::byte{2});
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
    runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::nth_element(runs.begin(), runs.begin() + 7, runs.end());
  return runs[7];
}

inline void run_operator(benchmark::State& state, const TensorMap& map, const OperatorOption& op) {
  using Clock = std::chrono::steady_clock;
  const TensorMapLookup lookup(map);
  const std::uint64_t bytes = calculate_operator_option(op, lookup).size();
  const double copy = memcpy_seconds(bytes);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Buffer out = calculate_operator_option(op, lookup);
    benchmark::DoNotOptimize(out.as_bytes().data());
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  set_bytes(state, bytes);
  state.counters["ratio"] = copy / (total / static_cast<double>(state.iterations()));
}

// Seconds per iteration of each side.
struct SideSeconds {
  double ours = 0.0;
  double base = 0.0;
};

// Runs `ours`, then `base`, in every iteration, each timed on its own, under
// a task_arena of state.range(0) threads (0: every core of the process's CPU
// set); sets the counter `threads`.
inline SideSeconds time_against_baseline(benchmark::State& state, const std::function<void()>& ours,
                                         const std::function<void()>& base) {
  using Clock = std::chrono::steady_clock;
  const int threads = state.range(0) == 0 ? tbb::task_arena::automatic : static_cast<int>(state.range(0));
  tbb::task_arena arena(threads);
  SideSeconds total;
  for (auto _ : state) {
    arena.execute([&] {
      const auto t0 = Clock::now();
      ours();
      benchmark::ClobberMemory();
      const auto t1 = Clock::now();
      base();
      benchmark::ClobberMemory();
      const auto t2 = Clock::now();
      total.ours += std::chrono::duration<double>(t1 - t0).count();
      total.base += std::chrono::duration<double>(t2 - t1).count();
    });
  }
  state.counters["threads"] = arena.max_concurrency();
  const double n = static_cast<double>(state.iterations());
  return {total.ours / n, total.base / n};
}

// time_against_baseline reported as `ours_ms`, `base_ms` and `ours_vs_base`,
// the baseline's time over ours (1 = as fast).
inline void run_against_baseline(benchmark::State& state, const std::function<void()>& ours,
                                 const std::function<void()>& base) {
  const SideSeconds t = time_against_baseline(state, ours, base);
  state.counters["ours_ms"] = 1e3 * t.ours;
  state.counters["base_ms"] = 1e3 * t.base;
  state.counters["ours_vs_base"] = t.base / t.ours;
}

// body(first, count) over [0, rows) in one block per thread of the calling
// arena: how a baseline without a pool of its own (Eigen without OpenMP, a
// plain loop) shares the operator's threads.
inline void for_each_thread_block(std::int64_t rows, const std::function<void(std::int64_t, std::int64_t)>& body) {
  const auto threads = static_cast<std::int64_t>(tbb::this_task_arena::max_concurrency());
  const std::int64_t block = (rows + threads - 1) / threads;
  tbb::parallel_for(
      tbb::blocked_range<std::int64_t>(0, rows, block),
      [&](const tbb::blocked_range<std::int64_t>& r) { body(r.begin(), r.end() - r.begin()); },
      tbb::simple_partitioner());
}

// `run` registered as `name` on every core and on one thread (arguments 0
// and 1), in milliseconds of real time.
inline void register_thread_counts(const std::string& name, std::function<void(benchmark::State&)> run) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(run))
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace halcyte::perf

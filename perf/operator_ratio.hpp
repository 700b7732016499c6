#pragma once
// An operator through the dispatch against memcpy of its output's bytes,
// measured in the same run: the counter `ratio` is the memcpy time divided by
// the operator's time per call (1 means as fast as a copy of the result).
// Two computations against each other: run_paired.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include <tbb/task_arena.h>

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

// `ours` against `base`, one after the other in every iteration on the same
// arena of range(0) threads (0: the whole pool), so that both meet the same
// load: counters `ours_ms`, `base_ms` (means) and `ours_vs_base` (base time
// over ours; 1 means as fast).
inline void run_paired(benchmark::State& state, const std::function<void()>& ours,
                       const std::function<void()>& base) {
  using Clock = std::chrono::steady_clock;
  const int threads = state.range(0) == 0 ? tbb::task_arena::automatic : static_cast<int>(state.range(0));
  tbb::task_arena arena(threads);
  double ours_s = 0, base_s = 0;
  for (auto _ : state) {
    arena.execute([&] {
      const auto t0 = Clock::now();
      ours();
      const auto t1 = Clock::now();
      base();
      benchmark::ClobberMemory();
      ours_s += std::chrono::duration<double>(t1 - t0).count();
      base_s += std::chrono::duration<double>(Clock::now() - t1).count();
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["threads"] = arena.max_concurrency();
  state.counters["ours_ms"] = 1e3 * ours_s / n;
  state.counters["base_ms"] = 1e3 * base_s / n;
  state.counters["ours_vs_base"] = base_s / ours_s;
}

}  // namespace halcyte::perf

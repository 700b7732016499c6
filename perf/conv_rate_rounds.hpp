#pragma once
// The rounds in which a benchmark holds an operator's rate (multiply-adds a
// second) against a dense convolution's measured beside it: ROUNDS rounds
// in one arena, each the convolution then the operator for about
// SIDE_SECONDS a side after WARM_UP of untimed calls, a side's time in a
// round the median of its calls. The counters: `of_conv` (the operator's
// rate over the convolution's in the same round, median of the rounds, with
// `_min` and `_max`), `gmacs` and `conv_gmacs` (the medians' rates), `ms`
// and `conv_ms`. The benchmark's own time is the operator's.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "round_stats.hpp"

namespace halcyte::perf {

constexpr int ROUNDS = 5;
constexpr double SIDE_SECONDS = 0.025;
constexpr auto WARM_UP = std::chrono::milliseconds{5};

// One side of a round: its calls' median time, in seconds.
inline double side_time(const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  const auto timed = [&] {
    const auto t0 = Clock::now();
    call();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const auto until = Clock::now() + WARM_UP;
  do call();
  while (Clock::now() < until);
  const double one = timed();
  const int calls = static_cast<int>(std::clamp(std::ceil(SIDE_SECONDS / std::max(one, 1e-9)), 3.0, 2000.0));
  std::vector<double> t;
  for (int i = 0; i < calls; ++i) t.push_back(timed());
  return median(std::move(t));
}

// The rounds of `ours` (`macs` multiply-adds a call) against `conv`
// (`conv_macs`), on `arena`'s threads.
inline void rate_against_conv(benchmark::State& state, tbb::task_arena& arena, const std::function<void()>& conv,
                              std::uint64_t conv_macs, const std::function<void()>& ours, std::uint64_t macs) {
  std::vector<double> ratios, times, conv_times;
  for (auto _ : state) {
    for (int r = 0; r < ROUNDS; ++r) {
      double conv_time = 0.0, time = 0.0;
      arena.execute([&] {
        conv_time = side_time(conv);
        time = side_time(ours);
      });
      conv_times.push_back(conv_time);
      times.push_back(time);
      ratios.push_back((static_cast<double>(macs) / time) / (static_cast<double>(conv_macs) / conv_time));
    }
    state.SetIterationTime(median(times));
  }
  report_spread(state, "of_conv", ratios);
  state.counters["gmacs"] = 1e-9 * static_cast<double>(macs) / median(times);
  state.counters["conv_gmacs"] = 1e-9 * static_cast<double>(conv_macs) / median(conv_times);
  state.counters["ms"] = 1e3 * median(times);
  state.counters["conv_ms"] = 1e3 * median(conv_times);
}

}  // namespace halcyte::perf

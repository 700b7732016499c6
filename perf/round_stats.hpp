#pragma once
// What the benchmarks that time in rounds share: their seeded inputs, the
// median of a round's times, a figure reported with its spread, and how a
// case is registered and ended.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"

namespace halcyte::perf {

// `count` floats drawn uniformly from [low, high) by a generator seeded with `seed`.
inline std::vector<float> random_floats(std::size_t count, std::uint32_t seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(low, high);
  std::vector<float> v(count);
  for (float& x : v) x = d(rng);
  return v;
}

// `count` integer codes, each the low bits of a generator seeded with `seed`.
template <typename T>
std::vector<T> random_codes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(rng());
  return v;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The counter `name` (the median of `values`), and `name`_min and `name`_max.
inline void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  state.counters[name] = median(values);
  state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
  state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
}

// Runs a case's body; an error or a stop skips that case with its text, so
// the other cases still run.
template <typename Body>
void run_or_skip(benchmark::State& state, Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const Error& e) {
    state.SkipWithError(e.what());
  } catch (const Panic& p) {
    state.SkipWithError(("stopped: " + p.message()).c_str());
  }
}

// Registers a case that times its own rounds: one iteration, whose time the
// case sets.
template <typename Case>
void register_rounds(const std::string& name, Case&& run, benchmark::TimeUnit unit = benchmark::kMillisecond) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Case>(run))->Iterations(1)->UseManualTime()->Unit(unit);
}

}  // namespace halcyte::perf

#pragma once
// What the benchmarks that time in rounds share: their seeded inputs, the
// median of a round's times, and a figure reported with its spread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

}  // namespace halcyte::perf

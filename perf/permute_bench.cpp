// Permuting copies of 64 MiB arrays with 1-, 2- and 4-byte elements, against
// memcpy of the same bytes in the same run.
//
// - Memcpy/W: the floor, into a destination written before timing.
// - Permute/W/P: the array's view with its axes permuted by permutation
//   number P (of the 24 orders of four axes, in lexicographic order; 0 is the
//   identity) assigned into a row-major destination written before timing.
//   The four axes hold 16, 32, 128 and 256 x (4 / W) elements, so every axis
//   order puts a different pair of axes at the dense ends. Each iteration
//   also times a memcpy of the same bytes outside the measured time; the
//   counter x_memcpy is memcpy's time over the permutation's, both in thread
//   CPU time, so a load that changes during the run (a shared machine)
//   affects both sides alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "baselines.hpp"
#include "nd/array.hpp"

namespace halcyte::nd {
namespace {

template <typename T>
Shape shape_of() {
  return {16, 32, 128, 256 * (4 / sizeof(T))};
}

template <typename T>
Array<T> source() {
  Array<T> a = Array<T>::zeros(shape_of<T>());
  T* p = a.data_mut();
  for (std::uint64_t i = 0, n = a.len(); i < n; ++i) p[i] = static_cast<T>(i * 2654435761u);
  return a;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::array<std::size_t, 4> permutation(std::int64_t number) {
  std::array<std::size_t, 4> p{0, 1, 2, 3};
  for (std::int64_t k = 0; k < number; ++k) std::next_permutation(p.begin(), p.end());
  return p;
}

template <typename T>
void Memcpy(benchmark::State& state) {
  const Array<T> src = source<T>();
  Array<T> dst = Array<T>::from_elem(src.shape(), T{1});
  T* d = dst.data_mut();
  const std::uint64_t bytes = src.len() * sizeof(T);
  for (auto _ : state) {
    std::memcpy(d, src.data(), bytes);
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, bytes);
}

template <typename T>
void Permute(benchmark::State& state) {
  const Array<T> src = source<T>();
  const std::array<std::size_t, 4> p = permutation(state.range(0));
  const ArrayView<T> permuted = src.view().permuted_axes(std::span<const std::size_t>(p));
  Array<T> dst = Array<T>::from_elem(permuted.shape(), T{1});
  const ArrayViewMut<T> out = dst.view_mut();
  Array<T> copy = Array<T>::from_elem(src.shape(), T{1});
  T* c = copy.data_mut();
  const std::uint64_t bytes = src.len() * sizeof(T);
  double memcpy_seconds = 0;
  double permute_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double m0 = thread_seconds();
    std::memcpy(c, src.data(), bytes);
    benchmark::ClobberMemory();
    memcpy_seconds += thread_seconds() - m0;
    state.ResumeTiming();
    const double p0 = thread_seconds();
    out.assign(permuted);
    benchmark::ClobberMemory();
    permute_seconds += thread_seconds() - p0;
  }
  perf::set_bytes(state, bytes);
  state.counters["x_memcpy"] = memcpy_seconds / permute_seconds;
}

#define HALCYTE_WIDTH(T, NAME)                                               \
  BENCHMARK(Memcpy<T>)->Name("Memcpy/" NAME)->Unit(benchmark::kMicrosecond); \
  BENCHMARK(Permute<T>)->Name("Permute/" NAME)->DenseRange(0, 23)->Unit(benchmark::kMicrosecond);
HALCYTE_WIDTH(std::uint8_t, "1")
HALCYTE_WIDTH(std::uint16_t, "2")
HALCYTE_WIDTH(std::uint32_t, "4")

}  // namespace
}  // namespace halcyte::nd

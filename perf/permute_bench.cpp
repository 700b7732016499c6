// Permuting copies of 64 MiB arrays with 1-, 2- and 4-byte elements, against
// memcpy of the same bytes in the same run.
//
// - Memcpy/W: the floor, into a destination written before timing.
// - Permute/W/P: the array's view with its axes permuted by permutation
//   number P (of the 24 orders of four axes, in lexicographic order; 0 is the
//   identity) assigned into a row-major destination written before timing.
//   The four axes hold 16, 32, 128 and 256 x (4 / W) elements, so every axis
//   order puts a different pair of axes at the dense ends.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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
  for (std::uint64_t i = 0; i < a.len(); ++i) p[i] = static_cast<T>(i * 2654435761u);
  return a;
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
  for (auto _ : state) {
    out.assign(permuted);
    benchmark::ClobberMemory();
  }
  perf::set_bytes(state, src.len() * sizeof(T));
}

#define HALCYTE_WIDTH(T, NAME)                                               \
  BENCHMARK(Memcpy<T>)->Name("Memcpy/" NAME)->Unit(benchmark::kMicrosecond); \
  BENCHMARK(Permute<T>)->Name("Permute/" NAME)->DenseRange(0, 23)->Unit(benchmark::kMicrosecond);
HALCYTE_WIDTH(std::uint8_t, "1")
HALCYTE_WIDTH(std::uint16_t, "2")
HALCYTE_WIDTH(std::uint32_t, "4")

}  // namespace
}  // namespace halcyte::nd

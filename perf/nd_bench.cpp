// Copies of f32 arrays from 1 to 64 MiB, against memcpy of the same bytes.
//
// - Memcpy: into a destination written before (its pages mapped): the floor
//   for AssignStandard.
// - MemcpyFresh: malloc + memcpy + free: the floor for ToOwned, which also
//   gets new storage on every call.
// - Assign/ToOwned on a row-major source, and on its transpose: ToOwned keeps
//   the transpose's strides (one block copy), while AssignTransposed and
//   StandardTransposed reorder every element into row-major order.

#include <benchmark/benchmark.h>

#include "baselines.hpp"
#include "nd/array.hpp"

namespace halcyte::nd {
namespace {

// A square-ish shape of `mib` MiB of floats.
Shape shape_of(std::int64_t mib) {
  const std::uint64_t elements = static_cast<std::uint64_t>(mib) << 18;
  std::uint64_t rows = 1;
  while (rows * rows < elements) rows <<= 1;
  return {rows, elements / rows};
}

Array<float> source(std::int64_t mib) {
  Array<float> a = Array<float>::zeros(shape_of(mib));
  float* p = a.data_mut();
  for (std::uint64_t i = 0; i < a.len(); ++i) p[i] = static_cast<float>(i % 1000);
  return a;
}

using perf::set_bytes;

void Memcpy(benchmark::State& state) { perf::run_memcpy(state, source); }
void MemcpyFresh(benchmark::State& state) { perf::run_memcpy_fresh(state, source); }

void AssignStandard(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  Array<float> dst = Array<float>::from_elem(src.shape(), 1.0f);
  const ArrayViewMut<float> out = dst.view_mut();
  for (auto _ : state) {
    out.assign(src.view());
    benchmark::ClobberMemory();
  }
  set_bytes(state, src.len() * sizeof(float));
}

void AssignTransposed(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  const ArrayView<float> t = src.view().reversed_axes();
  Array<float> dst = Array<float>::from_elem(t.shape(), 1.0f);
  const ArrayViewMut<float> out = dst.view_mut();
  for (auto _ : state) {
    out.assign(t);
    benchmark::ClobberMemory();
  }
  set_bytes(state, src.len() * sizeof(float));
}

void ToOwnedStandard(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  for (auto _ : state) {
    Array<float> copy = src.view().to_owned();
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state, src.len() * sizeof(float));
}

void ToOwnedTransposed(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  const ArrayView<float> t = src.view().reversed_axes();
  for (auto _ : state) {
    Array<float> copy = t.to_owned();
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state, src.len() * sizeof(float));
}

void StandardTransposed(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  const ArrayView<float> t = src.view().reversed_axes();
  for (auto _ : state) {
    Array<float> copy = t.as_standard_layout();
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state, src.len() * sizeof(float));
}

#define HALCYTE_SIZES ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)
BENCHMARK(Memcpy) HALCYTE_SIZES;
BENCHMARK(AssignStandard) HALCYTE_SIZES;
BENCHMARK(AssignTransposed) HALCYTE_SIZES;
BENCHMARK(MemcpyFresh) HALCYTE_SIZES;
BENCHMARK(ToOwnedStandard) HALCYTE_SIZES;
BENCHMARK(ToOwnedTransposed) HALCYTE_SIZES;
BENCHMARK(StandardTransposed) HALCYTE_SIZES;

}  // namespace
}  // namespace halcyte::nd

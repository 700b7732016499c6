// Stepped slicing and last-axis sums of f32 arrays from 1 to 64 MiB, against
// memcpy of the same bytes measured in the same run.
//
// - Memcpy: source bytes into a destination written before (pages mapped).
// - MemcpyFresh: malloc + memcpy + free.
// - MemcpyNewStorage: the array library's new storage + memcpy: the floor for
//   a slice, which gets new storage on every call (at 256 KiB and more a
//   cached block when one fits, else a fresh mapping).
// - SliceRows4d: a four-axis slice with step 1 whose innermost runs are
//   1 KiB rows (the last axis cropped), one block copy per row.
// - SliceRows2d: the same kind of crop on a two-axis array (the general
//   path: a sliced view copied row by row).
// - SumLastAxis: reduce_array summing the last axis (rows of 256 to 4096
//   floats), each row folded sequentially; bytes are the input's.

#include <benchmark/benchmark.h>

#include <vector>

#include "baselines.hpp"
#include "npu_utils/reduce.hpp"
#include "npu_utils/slice.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::Shape;
using nd::Slice;

constexpr std::uint64_t ROW = 256;

std::uint64_t floats_of(std::int64_t mib) { return static_cast<std::uint64_t>(mib) << 18; }

Array<float> source(const Shape& shape) {
  Array<float> a = Array<float>::zeros(shape);
  float* p = a.data_mut();
  for (std::uint64_t i = 0; i < a.len(); ++i) p[i] = static_cast<float>(i % 1000) * 0.25f;
  return a;
}

// [4, 4, n, 272]: the crop to 256 columns leaves `mib` MiB.
Shape shape_4d(std::int64_t mib) { return {4, 4, floats_of(mib) / (16 * ROW), ROW + 16}; }
std::vector<Slice> crop_4d(const Shape& s) {
  return {{0, 4, 1}, {0, 4, 1}, {0, static_cast<std::int64_t>(s[2]), 1}, {8, 8 + static_cast<std::int64_t>(ROW), 1}};
}

using perf::set_bytes;

// The baselines' source: `mib` MiB of floats in one axis.
Array<float> flat_source(std::int64_t mib) { return source({floats_of(mib)}); }

void Memcpy(benchmark::State& state) { perf::run_memcpy(state, flat_source); }
void MemcpyFresh(benchmark::State& state) { perf::run_memcpy_fresh(state, flat_source); }
void MemcpyNewStorage(benchmark::State& state) { perf::run_memcpy_new_storage(state, flat_source); }

// Times slice_with_step(src, slices); the rate counts the result's bytes.
void time_slice(benchmark::State& state, const Array<float>& src, const std::vector<Slice>& slices) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    Array<float> out = slice_with_step(src, slices);
    bytes = out.len() * sizeof(float);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, bytes);
}

void SliceRows4d(benchmark::State& state) {
  const Array<float> src = source(shape_4d(state.range(0)));
  time_slice(state, src, crop_4d(src.shape()));
}

void SliceRows2d(benchmark::State& state) {
  const Array<float> src = source({floats_of(state.range(0)) / ROW, ROW + 16});
  time_slice(state, src, {{0, std::nullopt, 1}, {8, 8 + static_cast<std::int64_t>(ROW), 1}});
}

void SumLastAxis(benchmark::State& state) {
  const auto row = static_cast<std::uint64_t>(state.range(1));
  const Array<float> src = source({floats_of(state.range(0)) / row, row});
  const auto plus = [](float a, float b) { return a + b; };
  for (auto _ : state) {
    Array<float> out = reduce_array(src.view(), {1}, 0.0f, plus, std::nullopt, false);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, src.len() * sizeof(float));
}

#define HALCYTE_SIZES ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)
BENCHMARK(Memcpy) HALCYTE_SIZES;
BENCHMARK(MemcpyFresh) HALCYTE_SIZES;
BENCHMARK(MemcpyNewStorage) HALCYTE_SIZES;
BENCHMARK(SliceRows4d) HALCYTE_SIZES;
BENCHMARK(SliceRows2d) HALCYTE_SIZES;
BENCHMARK(SumLastAxis)->ArgsProduct({{1, 4, 16, 64}, {256, 1024, 4096}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte

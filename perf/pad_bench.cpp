// Padding and cropping of four-axis f32 arrays from 1 to 64 MiB, against
// memcpy of the source's bytes. Every rate counts the source's bytes.
//
// - Memcpy: into a destination written before (its pages mapped).
// - MemcpyFresh: malloc + memcpy + free: the floor for pad_array, which gets
//   new storage on every call.
// - MemcpyNewStorage: the same with the array library's allocation (large
//   blocks are reused from its cache when one fits, else mapped fresh): the
//   floor of any routine that returns a new array.
// - Pad: one cell on both ends of the last two axes, fill 0 (the convolution
//   case); PadFill: the same with a fill whose bytes differ (-0.0f).
// - Crop: one cell off both ends of the last two axes.
// - PadTransposed: the same pad of the view with the last two axes swapped,
//   through the tiled copy.

#include <benchmark/benchmark.h>

#include <array>

#include "baselines.hpp"
#include "nd/array.hpp"
#include "npu_utils/pad.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::Shape;

// [2, 8, rows, cols] floats, `mib` MiB in all.
Shape shape_of(std::int64_t mib) {
  const std::uint64_t plane = static_cast<std::uint64_t>(mib) << 14;
  std::uint64_t rows = 1;
  while (rows * rows < plane) rows <<= 1;
  return {2, 8, rows, plane / rows};
}

Array<float> source(std::int64_t mib) {
  Array<float> a = Array<float>::zeros(shape_of(mib));
  float* p = a.data_mut();
  for (std::uint64_t i = 0; i < a.len(); ++i) p[i] = static_cast<float>(i % 1000);
  return a;
}

using perf::set_bytes;

constexpr std::array<AxisPair, 4> PAD = {{{0, 0}, {0, 0}, {1, 1}, {1, 1}}};
constexpr std::array<AxisPair, 4> CROP = {{{0, 0}, {0, 0}, {-1, -1}, {-1, -1}}};

void Memcpy(benchmark::State& state) { perf::run_memcpy(state, source); }
void MemcpyFresh(benchmark::State& state) { perf::run_memcpy_fresh(state, source); }
void MemcpyNewStorage(benchmark::State& state) { perf::run_memcpy_new_storage(state, source); }

void run_pad(benchmark::State& state, const nd::ArrayView<float>& src, const std::array<AxisPair, 4>& padding,
             float fill) {
  for (auto _ : state) {
    Array<float> out = pad_array(src, padding, fill);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, src.len() * sizeof(float));
}

void Pad(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  run_pad(state, src.view(), PAD, 0.0f);
}

void PadFill(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  run_pad(state, src.view(), PAD, -0.0f);
}

void Crop(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  run_pad(state, src.view(), CROP, 0.0f);
}

void PadTransposed(benchmark::State& state) {
  const Array<float> src = source(state.range(0));
  run_pad(state, src.view().permuted_axes({0, 1, 3, 2}), PAD, 0.0f);
}

#define HALCYTE_SIZES ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)
BENCHMARK(Memcpy) HALCYTE_SIZES;
BENCHMARK(MemcpyFresh) HALCYTE_SIZES;
BENCHMARK(MemcpyNewStorage) HALCYTE_SIZES;
BENCHMARK(Pad) HALCYTE_SIZES;
BENCHMARK(PadFill) HALCYTE_SIZES;
BENCHMARK(Crop) HALCYTE_SIZES;
BENCHMARK(PadTransposed) HALCYTE_SIZES;

}  // namespace
}  // namespace halcyte

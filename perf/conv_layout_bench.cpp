// The convolutions' layout moves (executor/ops/conv/conv_layout.hpp) alone,
// on each instruction set, against memcpy of the same bytes measured in the
// same run: the counter `ratio` is the copy's time over the move's. An image
// of 64 planes at 56 x 56 (in L2) in f32 and u8, into pixels and back, and
// three planes of bytes (an image's first layer) into pixels; `run` moves
// the pixels of one of every two into planes, as a kernel's work unit does.
// Arguments: the set (0 SSE2, 1 AVX2, 2 AVX-512), then the element bytes.
//
//   taskset -c 2 conv_layout_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "executor/ops/common/kernel_choice.hpp"
#include "executor/ops/conv/conv_layout.hpp"

namespace halcyte {
namespace {

constexpr std::uint64_t PIXELS = 56 * 56;

// The move's time per call against memcpy of `bytes`, both timed here.
template <typename Move>
void timed(benchmark::State& state, std::size_t bytes, Move move) {
  const auto isa = static_cast<KernelIsa>(state.range(0));
  if (isa > kernel_best_isa()) {
    state.SkipWithError("the processor lacks the set");
    return;
  }
  const KernelIsaScope scope(isa);
  std::vector<std::uint8_t> a(bytes, 7), b(bytes);
  double moved = 0, copied = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    move();
    const auto t1 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    const auto t2 = std::chrono::steady_clock::now();
    moved += std::chrono::duration<double>(t1 - t0).count();
    copied += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = moved > 0 ? copied / moved : 0;
}

template <typename T>
void with_width(benchmark::State& state, std::uint64_t channels, bool to_pixels, bool run) {
  std::vector<T> planes(channels * PIXELS, T{}), pixels(channels * PIXELS, T{});
  for (std::size_t i = 0; i < planes.size(); ++i) std::memcpy(&planes[i], &i, sizeof(T));
  timed(state, planes.size() * sizeof(T), [&] {
    if (to_pixels) {
      planes_into_pixels(planes.data(), PIXELS, channels, PixelRows<T>{pixels.data(), 56, 56 * channels, channels}, 0,
                         PIXELS);
    } else if (run) {
      pixel_run_into_planes(pixels.data(), 2 * channels, channels, PIXELS / 2, planes.data(), PIXELS);
    } else {
      pixels_into_planes(pixels.data(), planes.data(), PIXELS, channels, 0, PIXELS);
    }
    benchmark::DoNotOptimize(planes.data());
    benchmark::DoNotOptimize(pixels.data());
  });
}

void move(benchmark::State& state, std::uint64_t channels, bool to_pixels, bool run) {
  if (state.range(1) == 4)
    with_width<float>(state, channels, to_pixels, run);
  else
    with_width<std::uint8_t>(state, channels, to_pixels, run);
}

void PlanesIntoPixels(benchmark::State& state) { move(state, 64, true, false); }
void PixelsIntoPlanes(benchmark::State& state) { move(state, 64, false, false); }
void PixelRunIntoPlanes(benchmark::State& state) { move(state, 64, false, true); }
void FewPlanesIntoPixels(benchmark::State& state) { move(state, 3, true, false); }

void sets_and_widths(benchmark::internal::Benchmark* b) {
  for (const int isa : {0, 1, 2})
    for (const int width : {1, 4}) b->Args({isa, width});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(PlanesIntoPixels)->Apply(sets_and_widths);
BENCHMARK(PixelsIntoPlanes)->Apply(sets_and_widths);
BENCHMARK(PixelRunIntoPlanes)->Apply(sets_and_widths);
BENCHMARK(FewPlanesIntoPixels)->Args({0, 1})->Args({1, 1})->Args({2, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halcyte

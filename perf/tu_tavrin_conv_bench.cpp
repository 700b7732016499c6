// A 1x1 int8 convolution of 256 to 256 channels over 4096 positions through
// the first generation's tensor-unit stages (built-in "tavrin"), against the
// contraction alone on the plain operands, both in the same run.
//
// Layout (tu_model/tests/tavrin/conv_fixture.hpp): the input channels over 8
// slices of one MAC row each, the positions over 8 groups of slices and 8 x 64
// rows in each slice, the output channels as the 256 rows of every slice's
// register file; the engine sums each MAC row, the adder tree the 8 slices.
//
// Counters: "vs_einsum", einsum_contract with ZeroPointProductSum on
// X [4096, 256] and W [256, 256] over the stages' time, and "vs_loop", the
// plain triple loop's time over the stages' (1 = as fast). The committed sums
// are first checked against the contraction.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "npu_utils/einsum.hpp"
#include "tu_model/tests/tavrin/conv_fixture.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;
using namespace tavrin_conv;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void TuTavrinConvInt8(benchmark::State& state) {
  // Before the first configuration read of the process; an explicit choice
  // in the environment wins.
  setenv("NPU_GLOBAL_CONFIG_PATH", "tavrin", 0);
  const std::int32_t zx = 3, zw = -5;
  const ConvStages c = conv_stages(8, 64, 256, zx, zw);
  const std::uint64_t positions = c.positions(), channels = c.channels();
  std::mt19937 rng(1);
  std::vector<std::int8_t> x(positions * channels), w(c.rows * channels);
  for (auto& v : x) v = static_cast<std::int8_t>(rng() & 0xFF);
  for (auto& v : w) v = static_cast<std::int8_t>(rng() & 0xFF);
  const Buffer x_image = conv_x_image(c, x), w_image = conv_w_image(c, w);
  const auto xv =
      nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(x), nd::Shape{positions, channels});
  const auto wv = nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(w), nd::Shape{c.rows, channels});
  const auto contract = [&] {
    Einsum<std::int8_t> e(EinsumOperand<std::int8_t>(xv, {0, 2}), EinsumOperand<std::int8_t>(wv, {1, 2}), {0, 1});
    return einsum_contract(std::move(e), ZeroPointProductSum{{zx, zw}, {}}, 0);
  };

  const Buffer committed = conv_run(c, x_image, w_image);
  const nd::Array<std::int32_t> sums = contract();
  const std::span<const std::int32_t> got = committed.as_slice<std::int32_t>();
  if (got.size() != sums.len()) {
    state.SkipWithError(fmt::format("{} committed sums for {} expected", got.size(), sums.len()).c_str());
    return;
  }
  for (std::uint64_t k = 0; k < sums.len(); ++k)
    if (got[k] != sums.data()[k]) {
      state.SkipWithError(fmt::format("committed sum {} differs from the contraction", k).c_str());
      return;
    }

  Clock::duration ours{}, einsum{}, loop{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(conv_run(c, x_image, w_image));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(contract());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(conv_reference(c, x, w, zx, zw));
    const auto t3 = Clock::now();
    ours += t1 - t0;
    einsum += t2 - t1;
    loop += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stages_ms"] = seconds(ours) * 1e3 / n;
  state.counters["einsum_ms"] = seconds(einsum) * 1e3 / n;
  state.counters["loop_ms"] = seconds(loop) * 1e3 / n;
  state.counters["vs_einsum"] = seconds(einsum) / seconds(ours);
  state.counters["vs_loop"] = seconds(loop) / seconds(ours);
}

BENCHMARK(TuTavrinConvInt8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace halcyte

// The fetch side of the tensor-unit model over a second-generation SRAM image
// of 64 slices of 64 KiB (Int8 [P=64], [A=64], [B=1024]), each timed against
// memcpy of the same bytes in the same run; the counter "vs_memcpy" is
// memcpy's time over the routine's (1 = as fast as memcpy).
//
// - FetchSequencerDense: TensorLoop over the dense projection (runs move as
//   runs).
// - FetchSequencerTransposing: one-byte fetches over the transposed
//   projection (byte by byte; reported, no goal).
// - FetchNetworkDirect: the fetch network's Direct gather of the image.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npu_config/global.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

void use_second_generation() {
  // Before the first configuration read of the process; an explicit choice
  // in the environment wins.
  setenv("NPU_GLOBAL_CONFIG_PATH", "ostraval", 0);
}

AxisTag label(const char* text) { return AxisTag::make_label(AxisTagLabel::from_static(text)); }

BufferShape image_shape() {
  return BufferShape{TaggedShape{{label("P"), global_config().num_slices}}, TaggedShape{{label("A"), 64}},
                     TaggedShape{{label("B"), 1024}}, 8};
}

Buffer image() {
  const std::uint64_t bytes = image_shape().storage_volume();
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return Buffer::from_vec(std::move(v));
}

// Times `routine` and a memcpy of `bytes` alternately.
template <typename F>
void against_memcpy(benchmark::State& state, std::uint64_t bytes, F&& routine) {
  std::vector<std::uint8_t> from(bytes, 1);
  std::vector<std::uint8_t> to(bytes, 2);
  Clock::duration ours{};
  Clock::duration copy{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    routine();
    const auto t1 = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    ours += t1 - t0;
    copy += t2 - t1;
  }
  state.counters["vs_memcpy"] =
      std::chrono::duration<double>(copy).count() / std::chrono::duration<double>(ours).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void FetchSequencerDense(benchmark::State& state) {
  use_second_generation();
  const FetchSequencer f = new_fetch_sequencer(image_shape(), ElementType::new_i8(0, 1.0), std::nullopt, std::nullopt);
  const Buffer inputs[] = {image()};
  against_memcpy(state, inputs[0].size(), [&] { benchmark::DoNotOptimize(calculate(f, inputs)); });
}

void FetchSequencerTransposing(benchmark::State& state) {
  use_second_generation();
  StridedAxes axes;
  axes.push_back({label("B"), 1024, 1});
  axes.push_back({label("A"), 64, 1024});
  const FetchSequencer f = new_fetch_sequencer(image_shape(), ElementType::new_i8(0, 1.0), std::uint64_t{1},
                                               Projection::from_axes(std::move(axes)));
  const Buffer inputs[] = {image()};
  against_memcpy(state, inputs[0].size(), [&] { benchmark::DoNotOptimize(calculate(f, inputs)); });
}

void FetchNetworkDirect(benchmark::State& state) {
  use_second_generation();
  FetchNetwork n;
  n.input_shape = image_shape();
  n.element_type = ElementType::new_i8(0, 1.0);
  n.broadcast_kind = BroadcastKind::Direct{};
  n.flit_size = 32;
  const Buffer input = image();
  against_memcpy(state, input.size(), [&] { benchmark::DoNotOptimize(calculate(n, input)); });
}

BENCHMARK(FetchSequencerDense)->Unit(benchmark::kMillisecond);
BENCHMARK(FetchSequencerTransposing)->Unit(benchmark::kMillisecond);
BENCHMARK(FetchNetworkDirect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte

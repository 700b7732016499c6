// The band frame against the plain operators, in one run on the same threads:
// - a 3 x 3 convolution 56 x 56 x 64 -> 64 in 8 bands of 9 rows (7 output rows
//   each) through the band driver, against Conv2d computing the same 56 x 56 x
//   64 outputs on the padded plain input;
// - Broadcast f32 [1, 256] -> [4096, 256] against memcpy of its 4 MiB output;
// - LowLevelMaxPool2d 2 x 2, stride 2, on a 4 MiB f32 activation against
//   memcpy of its 1 MiB output.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/band/band_assembly.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using OO = OperatorOption;

std::vector<float> values(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 2654435761u % 17) - 8) * 0.125f;
  return v;
}

LoweredActivationShape band_layout(std::uint64_t bands, std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  return LoweredActivationShape{
      AxisSizeMap{{L::N, 1}, {L::Ho, bands}, {L::Co, 1}, {L::H, h}, {L::W, w}, {L::C, c}}, 3, 32};
}

Tensor lowered(const LoweredActivationShape& layout) {
  Tensor t = Tensor::with_buffer(
      TensorShape(LabeledShape::nhwc(1, layout.heights(), layout.width(), layout.channels())), ElementKind::Float32,
      Buffer::from_vec(values(layout.heights() * layout.width() * layout.channels())));
  t.lower_activation(layout);
  return t;
}

constexpr std::uint64_t SIDE = 56, CH = 64, BANDS = 8, ROWS = SIDE / BANDS;

void BandConv3x3(benchmark::State& state) {
  const Tensor input = lowered(band_layout(BANDS, ROWS + 2, SIDE, CH));
  const LoweredActivationShape out = band_layout(BANDS, ROWS, SIDE, CH);
  const std::vector<float> filter = values(CH * 3 * 3 * CH);
  const std::vector<float> bias(CH, 0.25f);
  const FloatConvWindow<float> operation{
      nd::ArrayView<float>::from_data(filter, nd::Shape{CH, 3, 3, CH}),
      nd::ArrayView<float>::from_data(bias, nd::Shape{CH}), ConvWindow{1, 1, 1, 1}};
  for (auto _ : state) {
    Tensor t = apply_band_operation(0.0f, input, 1, 1, ElementKind::Float32, out, operation);
    benchmark::DoNotOptimize(t.buffer);
  }
  state.counters["outputs"] = static_cast<double>(SIDE * SIDE * CH);
}

void PlainConv3x3(benchmark::State& state) {
  const Tensor input = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, SIDE, SIDE, CH)), ElementKind::Float32,
                                           Buffer::from_vec(values(SIDE * SIDE * CH)));
  const Tensor filter = Tensor::with_buffer(TensorShape(LabeledShape::nhwc(CH, 3, 3, CH)), ElementKind::Float32,
                                            Buffer::from_vec(values(CH * 3 * 3 * CH)));
  const Tensor bias = Tensor::with_buffer(TensorShape(LabeledShape{AxisSizeMap{{L::W, CH}}}), ElementKind::Float32,
                                          Buffer::from_vec(std::vector<float>(CH, 0.25f)));
  const Tensor output(TensorShape(LabeledShape::nhwc(1, SIDE, SIDE, CH)), ElementKind::Float32);
  for (auto _ : state) {
    Buffer b = calculate_conv2d<float>(input, filter, bias, output, Padding::uniform(1), 1, 1, 1, 1, 1);
    benchmark::DoNotOptimize(b);
  }
  state.counters["outputs"] = static_cast<double>(SIDE * SIDE * CH);
}

void Broadcast(benchmark::State& state) {
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{1, 256}}),
                                                        ElementKind::Float32, Buffer::from_vec(values(256))));
  map.inner.emplace(TensorIndex{2}, Tensor(TensorShape(UnlabeledShape{nd::Shape{4096, 256}}), ElementKind::Float32));
  const OO op = OO::Broadcast{TensorIndex{1}, TensorIndex{2}};
  const TensorMapLookup lookup(map);
  for (auto _ : state) {
    Buffer b = calculate_operator_option(op, lookup);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096 * 256 * 4);
}

void LowLevelMaxPool(benchmark::State& state) {
  // 8 bands of 32 x 64 x 64 floats: 4 MiB in, 1 MiB out.
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, lowered(band_layout(8, 32, 64, 64)));
  map.inner.emplace(TensorIndex{2}, Tensor(TensorShape(band_layout(8, 16, 32, 64)), ElementKind::Float32));
  OO::LowLevelMaxPool2d op;
  op.input = TensorIndex{1};
  op.output = TensorIndex{2};
  op.original_filter_shape = LabeledShape::nhwc(1, 2, 2, 1);
  op.stride = HeightWidth{2, 2};
  op.dilation = HeightWidth::ones();
  const OO option = op;
  const TensorMapLookup lookup(map);
  for (auto _ : state) {
    Buffer b = calculate_operator_option(option, lookup);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}

// memcpy of `bytes` into a destination mapped before timing.
void Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::vector<char> src(bytes, 1);
  std::vector<char> dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BandConv3x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainConv3x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Broadcast)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Memcpy)->Arg(4 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LowLevelMaxPool)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Memcpy)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace halcyte

// The band frame against the plain operators, in one run on the same threads:
// - LowLevelConv2d, a 3 x 3 convolution 56 x 56 x 64 -> 64 in 8 bands of 9
//   rows (7 output rows each) from a lowered filter and bias, against Conv2d
//   computing the same 56 x 56 x 64 outputs from the padded plain input, both
//   through the dispatch, in turn on one arena of 1 or all threads;
// - Broadcast f32 [1, 256] -> [4096, 256] against memcpy of its 4 MiB output;
// - LowLevelMaxPool2d 2 x 2, stride 2, on a 4 MiB f32 activation against
//   memcpy of its 1 MiB output.

#include <benchmark/benchmark.h>

#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "npu_ir/operator.hpp"
#include "npu_ir_common/tensor_map.hpp"
#include "operator_ratio.hpp"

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
  return LoweredActivationShape{AxisSizeMap{{L::N, 1}, {L::Ho, bands}, {L::Co, 1}, {L::H, h}, {L::W, w}, {L::C, c}}, 3,
                                32};
}

Tensor lowered(const LoweredActivationShape& layout) {
  Tensor t = Tensor::with_buffer(
      TensorShape(LabeledShape::nhwc(1, layout.heights(), layout.width(), layout.channels())), ElementKind::Float32,
      Buffer::from_vec(values(layout.heights() * layout.width() * layout.channels())));
  t.lower_activation(layout);
  return t;
}

constexpr std::uint64_t SIDE = 56, CH = 64, BANDS = 8, ROWS = SIDE / BANDS;

// All CH filters in one slice, CH x 3 x 3 taps each.
LoweredFilterShape filter_layout() {
  LoweredFilterShape t;
  t.axis_size_map = {{L::Ho, 1}, {L::Go, 1}, {L::Co, 1}, {L::No, 1}, {L::Wo, CH * CH * 9 / 16}, {L::W, 16}};
  t.filter_layout = FilterLayout::BatchPartitioned;
  t.reg_slices = t.reg_slice_out_slices = 1;
  t.reg_slice_out_slice_batch = t.dpe_slice_original_batch = CH;
  t.dpe_slice_channel_outer = 1;
  t.dpe_slice_channel_inner = CH;
  t.dpe_slice_height = t.dpe_slice_width = 3;
  t.width_dilation = 1;
  t.original_groups = t.original_groups_join = t.original_groups_fork = 1;
  return t;
}

LoweredBiasShape bias_layout() {
  LoweredBiasShape t;
  t.axis_size_map = {{L::Ho, 1}, {L::Go, 1}, {L::Wo, 1}, {L::W, 1}, {L::H, 1}, {L::C, CH}};
  t.original_width = CH;
  t.original_group = 1;
  return t;
}

// Filter [CH, 3, 3, CH] as NHWC values, bias 0.25.
std::vector<float> filter_nhwc() { return values(CH * 3 * 3 * CH); }

void BandConv3x3(benchmark::State& state) {
  // The band operator's tensors: the filter and bias lowered as a model holds
  // them, so that their unlowering is timed with it.
  const std::vector<float> nhwc = filter_nhwc();
  std::vector<float> nchw(nhwc.size());
  for (std::uint64_t o = 0; o < CH; ++o)
    for (std::uint64_t y = 0; y < 3; ++y)
      for (std::uint64_t x = 0; x < 3; ++x)
        for (std::uint64_t c = 0; c < CH; ++c)
          nchw[((o * CH + c) * 3 + y) * 3 + x] = nhwc[((o * 3 + y) * 3 + x) * CH + c];
  Tensor filter =
      Tensor::with_buffer(TensorShape(LabeledShape::nchw(CH, CH, 3, 3)), ElementKind::Float32, Buffer::from_vec(nchw));
  filter.lower_filter(filter_layout());
  Tensor bias = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{CH}}), ElementKind::Float32,
                                    Buffer::from_vec(std::vector<float>(CH, 0.25f)));
  bias.lower_bias(bias_layout());
  TensorMap band;
  band.inner.emplace(TensorIndex{1}, lowered(band_layout(BANDS, ROWS + 2, SIDE, CH)));
  band.inner.emplace(TensorIndex{2}, std::move(filter));
  band.inner.emplace(TensorIndex{3}, std::move(bias));
  band.inner.emplace(TensorIndex{4}, Tensor(TensorShape(band_layout(BANDS, ROWS, SIDE, CH)), ElementKind::Float32));
  OO::LowLevelConv2d band_op;
  band_op.input = TensorIndex{1};
  band_op.filter = TensorIndex{2};
  band_op.bias = TensorIndex{3};
  band_op.output = TensorIndex{4};
  band_op.horizontal_padding = {1, 1};
  band_op.stride = HeightWidth::ones();
  band_op.dilation = HeightWidth::ones();
  band_op.original_filter_shape = LabeledShape::nhwc(CH, 3, 3, CH);

  TensorMap plain;
  plain.inner.emplace(TensorIndex{1},
                      Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, SIDE, SIDE, CH)), ElementKind::Float32,
                                          Buffer::from_vec(values(SIDE * SIDE * CH))));
  plain.inner.emplace(TensorIndex{2}, Tensor::with_buffer(TensorShape(LabeledShape::nhwc(CH, 3, 3, CH)),
                                                          ElementKind::Float32, Buffer::from_vec(nhwc)));
  plain.inner.emplace(TensorIndex{3},
                      Tensor::with_buffer(TensorShape(LabeledShape{AxisSizeMap{{L::W, CH}}}), ElementKind::Float32,
                                          Buffer::from_vec(std::vector<float>(CH, 0.25f))));
  plain.inner.emplace(TensorIndex{4}, Tensor(TensorShape(LabeledShape::nhwc(1, SIDE, SIDE, CH)), ElementKind::Float32));
  OO::Conv2d plain_op;
  plain_op.input = TensorIndex{1};
  plain_op.filter = TensorIndex{2};
  plain_op.bias = TensorIndex{3};
  plain_op.output = TensorIndex{4};
  plain_op.padding = Padding::uniform(1);
  plain_op.stride = HeightWidth::ones();
  plain_op.dilation = HeightWidth::ones();
  plain_op.groups = 1;

  const OO band_option = band_op, plain_option = plain_op;
  const TensorMapLookup band_lookup(band), plain_lookup(plain);
  // Both compute SIDE x SIDE x CH outputs.
  if (calculate_operator_option(band_option, band_lookup).size() !=
      calculate_operator_option(plain_option, plain_lookup).size()) {
    state.SkipWithError("the two convolutions compute different output counts");
    return;
  }
  perf::run_against_baseline(
      state, [&] { benchmark::DoNotOptimize(calculate_operator_option(band_option, band_lookup)); },
      [&] { benchmark::DoNotOptimize(calculate_operator_option(plain_option, plain_lookup)); });
  state.counters["outputs"] = static_cast<double>(SIDE * SIDE * CH);
}

void Broadcast(benchmark::State& state) {
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{1, 256}}),
                                                        ElementKind::Float32, Buffer::from_vec(values(256))));
  map.inner.emplace(TensorIndex{2}, Tensor(TensorShape(UnlabeledShape{nd::Shape{4096, 256}}), ElementKind::Float32));
  perf::run_operator(state, map, OO::Broadcast{TensorIndex{1}, TensorIndex{2}});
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
  perf::run_operator(state, map, op);
}

BENCHMARK(BandConv3x3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Broadcast)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LowLevelMaxPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace halcyte

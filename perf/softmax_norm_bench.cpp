// Softmax and normalization through the dispatch against baselines measured
// in the same run (ratio = baseline time / ours):
//
// - SoftmaxF32Axis1 and SoftmaxF32Axis0 / SoftmaxF32Loop: Float32 softmax of
//   [1000, 1000] along either axis against a plain scalar loop of the same
//   steps (maximum, expf, sequential sum, division) over contiguous rows.
// - SoftmaxI8 / SoftmaxI8Loop: Int8 softmax of [1000, 1000] along axis 1
//   against a plain loop of the same fixed-point steps (the arithmetic
//   model's row kernel over each row, then the fixed-point rescale).
// - BatchNormF32 / EigenBatchNorm: Float32 batch normalization of NHWC
//   [1, 56, 56, 64] against an array expression of the same four operations.
// - LayerNormF32 / LayerNormF32Loop: layer normalization over the last axis
//   of [512, 768] against a plain two-pass loop.
// - GetSumOfExps / GetSumOfExpsLoop: 1 M bfloat16 elements against a plain
//   loop over the same vector-engine models.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <bit>
#include <cmath>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/ostraval_float.hpp"
#include "npu_alu/softmax.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_projection.hpp"

namespace halcyte {
namespace {

// Both the number of rows and the length of a softmax row. The fixed-point baseline also derives
// its fraction bits from it.
constexpr std::uint64_t SIDE = 1000;

TensorShape plain_shape(nd::Shape sizes) { return TensorShape(UnlabeledShape{std::move(sizes)}); }

// The lookup is built once, before timing starts, so an iteration measures the dispatch, the
// operator and the release of its result. A map passed as a temporary, as softmax_map() is, lives
// until this call returns, which covers the whole loop.
void run(benchmark::State& state, const OperatorOption& op, const TensorMap& map) {
  const TensorMapLookup lookup(map);
  for (auto _ : state) benchmark::DoNotOptimize(calculate_operator_option(op, lookup));
}

// Repeatable values from -5.00 to 4.99 in steps of 0.01. 7919 shares no factor with 1000, so 1000
// consecutive indices visit each step once: i = 0 gives -5.0, i = 1 gives 919 * 0.01 - 5 = 4.19, i
// = 2 gives 3.38. The pattern repeats after 1000 elements, so in a [1000, 1000] matrix the rows
// are identical and each column holds a single value.
std::vector<float> f32_values(std::uint64_t n) {
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 1000) * 0.01F - 5.0F;
  return v;
}

TensorMap softmax_map() {
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(plain_shape(nd::Shape{SIDE, SIDE}), ElementKind::Float32,
                                                        Buffer::from_vec(f32_values(SIDE * SIDE))));
  // The output entry carries just a shape and an element kind, with no buffer. Its index must
  // match the second one in the Softmax options below.
  map.inner.emplace(TensorIndex{2}, Tensor(plain_shape(nd::Shape{SIDE, SIDE}), ElementKind::Float32));
  return map;
}

void SoftmaxF32Axis1(benchmark::State& state) {
  run(state, OperatorOption::Softmax{TensorIndex{1}, TensorIndex{2}, 1.0F, 1}, softmax_map());
}
// Differs from SoftmaxF32Axis1 in the last option value alone, the axis. Since a column of this
// input is constant, the results here are all about 1/1000.
void SoftmaxF32Axis0(benchmark::State& state) {
  run(state, OperatorOption::Softmax{TensorIndex{1}, TensorIndex{2}, 1.0F, 0}, softmax_map());
}
void SoftmaxF32Loop(benchmark::State& state) {
  const std::vector<float> input = f32_values(SIDE * SIDE);
  for (auto _ : state) {
    // Allocated inside the timed loop because the operator, too, returns a new buffer on each
    // call.
    std::vector<float> v(input.size());
    for (std::uint64_t r = 0; r < SIDE; ++r) {
      const float* x = input.data() + r * SIDE;
      float* y = v.data() + r * SIDE;
      // The factor 1.0F here and in the exponent repeats the 1.0F given to the Softmax option;
      // change them together.
      float m = x[0] * 1.0F;
      // A NaN sticks: once m is NaN it is kept, and a NaN in x[i] fails the comparison and so
      // becomes m.
      for (std::uint64_t i = 1; i < SIDE; ++i) m = std::isnan(m) || x[i] < m ? m : x[i];
      float s = 0.0F;
      // With the maximum subtracted, finite inputs give exponents of at most 0, so no exponential
      // overflows. The largest element contributes exp(0) = 1, which keeps the sum at 1 or more
      // and the division below well defined. For this input the terms run from exp(-9.99), about
      // 4.6e-5, to 1.
      for (std::uint64_t i = 0; i < SIDE; ++i) {
        y[i] = std::exp(x[i] * 1.0F - m);
        s += y[i];
      }
      for (std::uint64_t i = 0; i < SIDE; ++i) y[i] /= s;
    }
    benchmark::DoNotOptimize(v.data());
  }
}

// 31 is odd, so 256 consecutive indices produce each int8 value once. The cast wraps values above
// 127: i = 1 gives 31, i = 5 gives 155, stored as -101.
std::vector<std::int8_t> i8_values(std::uint64_t n) {
  std::vector<std::int8_t> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::int8_t>((i * 31) % 256);
  return v;
}

void SoftmaxI8(benchmark::State& state) {
  const ElementType in = ElementType::new_i8(0, 0.05);
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(plain_shape(nd::Shape{SIDE, SIDE}), in,
                                                        Buffer::from_vec(i8_values(SIDE * SIDE))));
  // Zero point -128 and scale 1/256 map the codes -128 to 127 onto 0 to 255/256, so code 0 means
  // 0.5. SoftmaxI8Loop writes both numbers out by hand and must agree with them.
  map.inner.emplace(TensorIndex{2}, Tensor(plain_shape(nd::Shape{SIDE, SIDE}), ElementType::new_i8(-128, 1.0 / 256)));
  run(state, OperatorOption::Softmax{TensorIndex{1}, TensorIndex{2}, 1.0F, 1}, map);
}
void SoftmaxI8Loop(benchmark::State& state) {
  const ElementType in = ElementType::new_i8(0, 0.05);
  const std::uint64_t bits = in.exp_sum_fraction_bits(SIDE);
  // The row kernel's 8-bit results span 255 steps of 2^-bits from zero; with 8 fraction bits, for
  // instance, the top would be 255/256. This type supplies the scale and zero point needed to
  // convert them to the output's scale of 1/256.
  const ElementType internal = ElementType::i8_from_min_max(0.0, 255.0 * std::ldexp(1.0, -static_cast<int>(bits)));
  const auto [multiplier, shift] = quantize_multiplier(internal.scale() / (1.0 / 256));
  const std::int32_t zp_in = internal.zero_point();
  const std::vector<std::int8_t> input = i8_values(SIDE * SIDE);
  for (auto _ : state) {
    // The table is rebuilt in each iteration and so counts towards the time, while the multiplier
    // and shift above are computed once outside it.
    const nd::Array<std::int32_t> table = softmax_exp_table(in.scale(), 1.0F);
    // Copies the const input, since the array is then moved into the kernel; the next iteration
    // needs the original values again.
    nd::Array<std::int8_t> rows = nd::Array<std::int8_t>::from_vec(nd::Shape{SIDE, SIDE}, input);
    const nd::Array<std::int8_t> q = quantized_softmax<std::int8_t>(std::move(rows), table.view(), bits, 0);
    std::vector<std::int8_t> out(q.len());
    const std::int8_t* c = q.data();
    for (std::uint64_t i = 0; i < q.len(); ++i) {
      // Removes the internal zero point, rescales, then adds the output's zero point. A rescaled
      // 256, a probability of 1, gives 128, which does not fit in int8; without the clamp below
      // the cast would wrap it to -128.
      const std::int32_t d = multiply_by_quantized_multiplier(c[i] - zp_in, multiplier, shift) - 128;
      out[i] = static_cast<std::int8_t>(d < -128 ? -128 : d > 127 ? 127 : d);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

constexpr std::uint64_t BN_PIXELS = 56 * 56;
constexpr std::uint64_t BN_CHANNELS = 64;

void BatchNormF32(benchmark::State& state) {
  TensorMap map;
  map.inner.emplace(TensorIndex{1},
                    Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 56, 56, BN_CHANNELS)), ElementKind::Float32,
                                        Buffer::from_vec(f32_values(BN_PIXELS * BN_CHANNELS))));
  // Four per-channel parameters with identical contents, which is why the Eigen baseline gets by
  // with one array. Taking the absolute value and adding 0.5 keeps them at 0.5 or more, so the
  // square root of a variance is defined: -5.0 becomes 5.5.
  for (std::uint64_t k = 2; k <= 5; ++k) {
    std::vector<float> p = f32_values(BN_CHANNELS);
    for (float& v : p) v = std::fabs(v) + 0.5F;
    map.inner.emplace(TensorIndex{k}, Tensor::with_buffer(plain_shape(nd::Shape{BN_CHANNELS}), ElementKind::Float32,
                                                          Buffer::from_vec(p)));
  }
  map.inner.emplace(TensorIndex{6},
                    Tensor(TensorShape(LabeledShape::nhwc(1, 56, 56, BN_CHANNELS)), ElementKind::Float32));
  run(state,
      OperatorOption::BatchNormalization{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, TensorIndex{4}, TensorIndex{5},
                                         TensorIndex{6}, 1e-5F},
      map);
}
void EigenBatchNorm(benchmark::State& state) {
  using Rows = Eigen::Array<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const std::vector<float> x = f32_values(BN_PIXELS * BN_CHANNELS);
  std::vector<float> p = f32_values(BN_CHANNELS);
  for (float& v : p) v = std::fabs(v) + 0.5F;
  const Eigen::Map<const Eigen::Array<float, 1, Eigen::Dynamic>> param(p.data(), BN_CHANNELS);
  // Computed once outside the timed loop, with the same epsilon as the operator's option.
  const Eigen::Array<float, 1, Eigen::Dynamic> sd = (param + 1e-5F).sqrt();
  for (auto _ : state) {
    const Eigen::Map<const Rows> in(x.data(), BN_PIXELS, BN_CHANNELS);
    // A row is one pixel and a column one channel, so the parameters broadcast across rows. For
    // the first element, x = -5.0 and param = 5.5: (-10.5 / 2.345) * 5.5 + 5.5 is about -19.12
    // after the next line. Adding in place there is fine, as each coefficient depends on itself
    // alone.
    Rows y = ((in.rowwise() - param).rowwise() / sd).rowwise() * param;
    y = y.rowwise() + param;
    benchmark::DoNotOptimize(y.data());
  }
}

constexpr std::uint64_t LN_ROWS = 512;
constexpr std::uint64_t LN_COLS = 768;

void LayerNormF32(benchmark::State& state) {
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(plain_shape(nd::Shape{LN_ROWS, LN_COLS}), ElementKind::Float32,
                                                        Buffer::from_vec(f32_values(LN_ROWS * LN_COLS))));
  // Tensors 2 and 3 hold the same values, one per column, so the baseline can use its single gamma
  // array as both factor and offset.
  map.inner.emplace(TensorIndex{2}, Tensor::with_buffer(plain_shape(nd::Shape{LN_COLS}), ElementKind::Float32,
                                                        Buffer::from_vec(f32_values(LN_COLS))));
  map.inner.emplace(TensorIndex{3}, Tensor::with_buffer(plain_shape(nd::Shape{LN_COLS}), ElementKind::Float32,
                                                        Buffer::from_vec(f32_values(LN_COLS))));
  map.inner.emplace(TensorIndex{4}, Tensor(plain_shape(nd::Shape{LN_ROWS, LN_COLS}), ElementKind::Float32));
  run(state,
      OperatorOption::LayerNormalization{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, TensorIndex{4}, 1, 1e-5F},
      map);
}
void LayerNormF32Loop(benchmark::State& state) {
  const std::vector<float> x = f32_values(LN_ROWS * LN_COLS);
  const std::vector<float> gamma = f32_values(LN_COLS);
  const float nf = static_cast<float>(LN_COLS);
  for (auto _ : state) {
    // The loop normalizes in place, so each iteration starts from a fresh copy of x, and that copy
    // is timed.
    std::vector<float> y(x);
    for (std::uint64_t r = 0; r < LN_ROWS; ++r) {
      float* g = y.data() + r * LN_COLS;
      float s = 0.0F;
      for (std::uint64_t i = 0; i < LN_COLS; ++i) s += g[i];
      const float mean = s / nf;
      // The second pass needs the finished mean. The squares are divided by the full count, and
      // the epsilon inside the root keeps sd above zero even for a constant row.
      float q = 0.0F;
      for (std::uint64_t i = 0; i < LN_COLS; ++i) q += (g[i] - mean) * (g[i] - mean);
      const float sd = std::sqrt(q / nf + 1e-5F);
      for (std::uint64_t i = 0; i < LN_COLS; ++i) g[i] = ((g[i] - mean) / sd) * gamma[i] + gamma[i];
    }
    benchmark::DoNotOptimize(y.data());
  }
}

constexpr std::uint64_t EXP_ROWS = 256;
constexpr std::uint64_t EXP_COLS = 4096;

// Values from 0 to about 4.8, repeating after 97 elements. Keeping the upper 16 bits of the float
// truncates rather than rounds: 0.05F is 0x3D4CCCCD, stored as 0x3D4C, or 0.0498046875.
std::vector<bf16> bf16_values(std::uint64_t n) {
  std::vector<bf16> v(n);
  for (std::uint64_t i = 0; i < n; ++i)
    v[i] = bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(i % 97) * 0.05F) >> 16)};
  return v;
}

Projection bench_part(const char* label, std::uint64_t size) {
  return Projection::from_tagged(TaggedShape{{AxisTag::make_label(AxisTagLabel(label)), size}});
}

void GetSumOfExps(benchmark::State& state) {
  const TensorShape input(ProjectionShape{Projection{}, bench_part("H", EXP_ROWS), bench_part("W", EXP_COLS), 4});
  const TensorShape reduced(ProjectionShape{Projection{}, bench_part("H", EXP_ROWS), bench_part("W", 1), 1});
  TensorMap map;
  map.inner.emplace(TensorIndex{1}, Tensor::with_buffer(input, ElementKind::Bfloat16,
                                                        Buffer::from_vec(bf16_values(EXP_ROWS * EXP_COLS))));
  // One value of 5.0 per row, matching the 5.0F the baseline subtracts before its exponential. It
  // exceeds the largest input, so all exponents are negative.
  map.inner.emplace(TensorIndex{2}, Tensor::with_buffer(reduced, ElementKind::Float32,
                                                        Buffer::from_vec(std::vector<float>(EXP_ROWS, 5.0F))));
  map.inner.emplace(TensorIndex{3}, Tensor(reduced, ElementKind::Float32));
  run(state, OperatorOption::GetSumOfExps{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, 1.0F, {1}}, map);
}
void GetSumOfExpsLoop(benchmark::State& state) {
  const std::vector<bf16> x = bf16_values(EXP_ROWS * EXP_COLS);
  for (auto _ : state) {
    std::vector<float> sums(EXP_ROWS);
    for (std::uint64_t r = 0; r < EXP_ROWS; ++r) {
      float partial = 0.0F;
      // Elements are added in fours first and the group sums then in order; float addition is not
      // associative, so another grouping could change the bits. EXP_COLS must stay a multiple of
      // 4, or the division would drop the tail of a row.
      for (std::uint64_t g = 0; g < EXP_COLS / 4; ++g) {
        std::array<float, 4> e{};
        // Shifting the 16 bits back up widens bfloat16 to float exactly, undoing the shift in
        // bf16_values.
        for (std::uint64_t k = 0; k < 4; ++k)
          e[k] = exp_f32_model(std::bit_cast<float>(std::uint32_t{x[r * EXP_COLS + g * 4 + k].bits} << 16) - 5.0F);
        partial += grouped_fp32_add(e, 4)[0];
      }
      sums[r] = 0.0F + partial;
    }
    benchmark::DoNotOptimize(sums.data());
  }
}

// One shared unit lets a baseline's time be divided by its operator's directly. Cases run in
// registration order by default, which places each baseline right after its operators.
BENCHMARK(SoftmaxF32Axis1)->Unit(benchmark::kMillisecond);
BENCHMARK(SoftmaxF32Axis0)->Unit(benchmark::kMillisecond);
BENCHMARK(SoftmaxF32Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(SoftmaxI8)->Unit(benchmark::kMillisecond);
BENCHMARK(SoftmaxI8Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BatchNormF32)->Unit(benchmark::kMillisecond);
BENCHMARK(EigenBatchNorm)->Unit(benchmark::kMillisecond);
BENCHMARK(LayerNormF32)->Unit(benchmark::kMillisecond);
BENCHMARK(LayerNormF32Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(GetSumOfExps)->Unit(benchmark::kMillisecond);
BENCHMARK(GetSumOfExpsLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halcyte

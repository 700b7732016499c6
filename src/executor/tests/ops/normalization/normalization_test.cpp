/*
 * Checks batch and layer normalization against reference loops written out here, and checks the
 * texts of their refusals. A test fills a TensorMap under small ids, declares the output, runs the
 * operator through calculate_operator_option and compares the result with the reference, mostly
 * bit for bit. Because of that, the order of operations and the points of rounding in the loops
 * are part of what is tested: batch normalization in bfloat16 rounds after each step, layer
 * normalization computes in floats and rounds once at the end. The last test covers the tail
 * contraction's demand on the group width.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/softmax/tail_contract.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Yields multiples of 1/8 from -6 to 6, which float and bfloat16 both hold exactly. Seed 1 starts
// with (17 % 97 - 48) / 8 = -3.875. The cast to int must come before the subtraction, or small
// remainders would wrap. The pattern repeats after 97 elements.
std::vector<float> norm_values(std::size_t n, int seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(static_cast<int>((i * 31 + seed * 17) % 97) - 48) / 8.0F;
  return v;
}

// The values have to be in the order of the shape's own axes, since they become the tensor's
// buffer as they stand; the caller transposes first where needed.
Tensor labeled_f32(const LabeledShape& shape, const std::vector<float>& values) {
  return Tensor::with_buffer(TensorShape(shape), ElementKind::Float32, Buffer::from_vec(values));
}

// One reference serves three inputs: unlabeled, labeled N, C, H, W, and labeled N, H, W, C. The
// channel is axis 1 without labels and the axis labeled C with them, so the three runs must agree
// up to the transposition.
TEST(BatchNormalizationArm, ChannelAxisFollowsTheShapeKind) {
  // N 2, C 3, H 2, W 2: the unlabeled form normalizes axis 1.
  const std::vector<float> x = norm_values(24, 1);
  const std::vector<float> scale = {1.5F, -2.0F, 0.25F};
  const std::vector<float> bias = {0.5F, 0.0F, -1.0F};
  const std::vector<float> mean = {0.125F, -1.0F, 3.0F};
  const std::vector<float> var = {4.0F, 0.3F, 2.5F};
  const float eps = 1e-3F;
  std::vector<float> want(24);
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 4; ++k) {
        // H and W are folded into k, four positions to a plane: batch 0, channel 1, k 2 lies at (0
        // * 3 + 1) * 4 + 2 = 6. The steps stay in the order subtract, divide, scale, shift;
        // multiplying by a reciprocal or merging scale with the deviation would round differently
        // and break the comparison of bits.
        const std::size_t at = (n * 3 + c) * 4 + k;
        const float sd = std::sqrt(var[c] + eps);
        const float t = (x[at] - mean[c]) / sd;
        const float u = t * scale[c];
        want[at] = u + bias[c];
      }
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 3, 2, 2}, ElementKind::Float32, x));
  // A parameter of shape [1, C, 1, 1] holds C elements.
  map.inner.emplace(ti(2), plain<float>({1, 3, 1, 1}, ElementKind::Float32, scale));
  map.inner.emplace(ti(3), plain<float>({3}, ElementKind::Float32, bias));
  map.inner.emplace(ti(4), plain<float>({3}, ElementKind::Float32, mean));
  map.inner.emplace(ti(5), plain<float>({3}, ElementKind::Float32, var));
  map.inner.emplace(ti(6), declared({2, 3, 2, 2}, ElementKind::Float32));
  // The same tensor labeled N, C, H, W, and transposed to N, H, W, C.
  map.inner.emplace(ti(7), labeled_f32(LabeledShape::nchw(2, 3, 2, 2), x));
  // The channel becomes the innermost axis: the element at offset 6 above, with n 0, c 1 and k 2,
  // moves to (0 * 4 + 2) * 3 + 1 = 7.
  std::vector<float> nhwc(24);
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 4; ++k) nhwc[(n * 4 + k) * 3 + c] = x[(n * 3 + c) * 4 + k];
  map.inner.emplace(ti(8), labeled_f32(LabeledShape::nhwc(2, 2, 2, 3), nhwc));
  const TensorMapLookup lookup(map);
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(
                OO::BatchNormalization{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), eps}, lookup))),
            float_bits(want));
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(
                OO::BatchNormalization{ti(7), ti(2), ti(3), ti(4), ti(5), ti(6), eps}, lookup))),
            float_bits(want));
  // The output declared under id 6 is {2, 3, 2, 2} for this run too, yet the values are expected
  // in the input's order N, H, W, C, so the reference is transposed in the same way as the input.
  std::vector<float> want_nhwc(24);
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 4; ++k) want_nhwc[(n * 4 + k) * 3 + c] = want[(n * 3 + c) * 4 + k];
  EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(
                OO::BatchNormalization{ti(8), ti(2), ti(3), ti(4), ti(5), ti(6), eps}, lookup))),
            float_bits(want_nhwc));
  // The operator must leave its input as it was, whatever memory it worked in.
  EXPECT_EQ(float_bits(elements<float>(map.inner.at(ti(1)).buffer)), float_bits(x));
}

TEST(BatchNormalizationArm, Bfloat16RoundsEveryStepAndEpsilonFirst) {
  const float eps = 1e-5F;
  // The last value is subnormal, 5 * 2^-133, and disappears beside the mean of 0.2 in the first
  // subtraction.
  const std::vector<bf16> x = {narrow_bf16(1.0F), narrow_bf16(-3.0F), narrow_bf16(0.3F), bf16{0x0005}};
  const std::vector<bf16> scale = {narrow_bf16(1.1F)};
  const std::vector<bf16> bias = {narrow_bf16(0.7F)};
  const std::vector<bf16> mean = {narrow_bf16(0.2F)};
  // The variance is chosen close to epsilon. Beside a variance near 1, an epsilon of 1e-5 would be
  // lost in bfloat16's 8 significant bits, and the test could not tell whether it was added or how
  // it was rounded.
  const std::vector<bf16> var = {narrow_bf16(3e-5F)};
  // Epsilon is rounded to bfloat16 before it meets the variance; then the sum is rounded, and then
  // the root. Adding the float epsilon directly could land on another code.
  const float e = widen_bf16(narrow_bf16(eps));
  const float sd = widen_bf16(narrow_bf16(std::sqrt(widen_bf16(narrow_bf16(widen_bf16(var[0]) + e)))));
  std::vector<std::uint16_t> want;
  // Each operation is computed in float on widened operands and narrowed at once. Keeping float
  // precision from one step to the next would spare some roundings and could change the last bit.
  for (const bf16 v : x) {
    const float t = widen_bf16(narrow_bf16(widen_bf16(v) - widen_bf16(mean[0])));
    const float u = widen_bf16(narrow_bf16(t / sd));
    const float w = widen_bf16(narrow_bf16(u * widen_bf16(scale[0])));
    want.push_back(narrow_bf16(w + widen_bf16(bias[0])).bits);
  }
  TensorMap map;
  // Rank 1: a single channel.
  map.inner.emplace(ti(1), plain<bf16>({4}, ElementKind::Bfloat16, x));
  map.inner.emplace(ti(2), plain<bf16>({1}, ElementKind::Bfloat16, scale));
  map.inner.emplace(ti(3), plain<bf16>({1}, ElementKind::Bfloat16, bias));
  map.inner.emplace(ti(4), plain<bf16>({1}, ElementKind::Bfloat16, mean));
  map.inner.emplace(ti(5), plain<bf16>({1}, ElementKind::Bfloat16, var));
  map.inner.emplace(ti(6), declared({4}, ElementKind::Bfloat16));
  std::vector<std::uint16_t> got;
  for (const bf16 v : elements<bf16>(calculate_operator_option(
           OO::BatchNormalization{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), eps}, TensorMapLookup(map))))
    got.push_back(v.bits);
  EXPECT_EQ(got, want);
}

TEST(BatchNormalizationArm, QuantizedComputesOnRealsAndQuantizesIntoTheOutput) {
  // Input codes stand for (code - 100) * 0.05, output codes for (code - 30) * 0.02, which reaches
  // from -0.6 to 4.5. The first code, 7, is -4.65 and normalizes to about -3.11, below that range,
  // so the limits of the output type are exercised too.
  const ElementType in = ElementType::new_u8(100, 0.05);
  const ElementType out = ElementType::new_u8(30, 0.02);
  std::vector<std::uint8_t> x(12);
  for (std::size_t i = 0; i < 12; ++i) x[i] = static_cast<std::uint8_t>((i * 41 + 7) % 256);
  const std::vector<float> scale = {1.0F, 0.5F};
  const std::vector<float> bias = {0.25F, -0.5F};
  const std::vector<float> mean = {0.1F, -0.3F};
  const std::vector<float> var = {2.0F, 0.5F};
  const float eps = 1e-4F;
  // N 1, C 2, H 2, W 3 unlabeled: channel axis 1.
  std::vector<double> want_real(12);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t k = 0; k < 6; ++k) {
      const double v = (static_cast<double>(x[c * 6 + k]) - 100) * 0.05;
      const double sd = std::sqrt(static_cast<double>(var[c]) + static_cast<double>(eps));
      want_real[c * 6 + k] = ((v - mean[c]) / sd) * scale[c] + bias[c];
    }
  // The expected codes come from the tensor's own quantization of the real results. Rounding and
  // range limits are therefore shared with the operator's output type, and the test compares the
  // arithmetic before them.
  Tensor expected = Tensor(TensorShape(UnlabeledShape{nd::Shape{1, 2, 2, 3}}), out);
  expected.quantize_from_array(nd::Array<double>::from_vec(nd::Shape{1, 2, 2, 3}, want_real));
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({1, 2, 2, 3}, in, x));
  // Float32 statistics are accepted: every parameter is dequantized.
  map.inner.emplace(ti(2), plain<float>({2}, ElementKind::Float32, scale));
  map.inner.emplace(ti(3), plain<float>({2}, ElementKind::Float32, bias));
  map.inner.emplace(ti(4), plain<float>({2}, ElementKind::Float32, mean));
  map.inner.emplace(ti(5), plain<float>({2}, ElementKind::Float32, var));
  map.inner.emplace(ti(6), declared({1, 2, 2, 3}, out));
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(
                OO::BatchNormalization{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), eps}, TensorMapLookup(map))),
            elements<std::uint8_t>(expected.buffer));
}

TEST(BatchNormalizationArm, RefusalsAndStopsWithTheirTexts) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({1, 2, 1, 1}, ElementKind::Float32, {1, 2}));
  map.inner.emplace(ti(2), plain<float>({2}, ElementKind::Float32, {1, 1}));
  map.inner.emplace(ti(3), plain<float>({3}, ElementKind::Float32, {1, 1, 1}));
  map.inner.emplace(ti(4), plain<bf16>({2}, ElementKind::Bfloat16, std::vector<bf16>(2)));
  map.inner.emplace(ti(5), declared({1, 2, 1, 1}, ElementKind::Bfloat16));
  map.inner.emplace(ti(6), declared({1, 2, 1, 1}, ElementKind::Float32));
  map.inner.emplace(ti(7), plain<std::int32_t>({1, 2, 1, 1}, ElementType::unit_scale_i32(), {1, 2}));
  map.inner.emplace(ti(8), plain<std::uint8_t>({1, 2, 1, 1}, ElementType::new_u8(0, 1.0), {1, 2}));
  map.inner.emplace(ti(9), declared({1, 2, 1, 1}, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(10), plain<float>({1, 0, 2, 2}, ElementKind::Float32, {}));
  map.inner.emplace(ti(11), plain<float>({0}, ElementKind::Float32, {}));
  struct Case {
    OperatorOption op;
    std::string outcome;
  };
  // The outcome is compared as a whole string, so this text has to repeat the operator's message
  // letter for letter.
  const char* stop = "panic: not implemented: calcualte BatchNormalization";
  // The first three cases are type pairs without an implementation: Float32 into Bfloat16, Int32
  // into itself, and unsigned into signed 8-bit. The next two have valid types and fail on counts:
  // three bias values for two channels, and a channel axis of size 0. The last names an output id,
  // 12, that was never put into the map.
  const std::vector<Case> cases = {
      {OO::BatchNormalization{ti(1), ti(2), ti(2), ti(2), ti(2), ti(5), 0.0F}, stop},
      {OO::BatchNormalization{ti(7), ti(2), ti(2), ti(2), ti(2), ti(7), 0.0F}, stop},
      {OO::BatchNormalization{ti(8), ti(2), ti(2), ti(2), ti(2), ti(9), 0.0F}, stop},
      {OO::BatchNormalization{ti(1), ti(2), ti(3), ti(2), ti(2), ti(6), 0.0F},
       "error: BatchNormalization: bias holds 3 elements for 2 channels"},
      {OO::BatchNormalization{ti(10), ti(11), ti(11), ti(11), ti(11), ti(6), 0.0F},
       "error: BatchNormalization: the input has 0 channels"},
      {OO::BatchNormalization{ti(1), ti(2), ti(2), ti(2), ti(2), ti(12), 0.0F}, "error: no tensor exists for 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcome(c.op, map), c.outcome);
  }
  // A Bfloat16 mean beside a Float32 input is refused: the float path takes its parameters in the
  // input's type, unlike the 8-bit path, which accepts Float32 statistics.
  EXPECT_THAT(outcome(OO::BatchNormalization{ti(1), ti(2), ti(2), ti(4), ti(2), ti(6), 0.0F}, map),
              testing::HasSubstr("Invalid type reference of"));
}

TEST(BatchNormalizationArm, ZeroVarianceAndEpsilonDivideByZero) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({3}, ElementKind::Float32, {2, 1, 0}));
  map.inner.emplace(ti(2), plain<float>({1}, ElementKind::Float32, {1}));
  map.inner.emplace(ti(3), plain<float>({1}, ElementKind::Float32, {0}));
  map.inner.emplace(ti(4), plain<float>({1}, ElementKind::Float32, {1}));
  map.inner.emplace(ti(5), plain<float>({1}, ElementKind::Float32, {0}));
  map.inner.emplace(ti(6), declared({3}, ElementKind::Float32));
  // With a deviation of 0 the three inputs give (2 - 1) / 0 = infinity, (1 - 1) / 0 = NaN and (0 -
  // 1) / 0 = -infinity. Scale 1 and bias 0 pass these on unchanged. NaN equals nothing, itself
  // included, hence the separate check.
  const std::vector<float> got = elements<float>(calculate_operator_option(
      OO::BatchNormalization{ti(1), ti(2), ti(3), ti(4), ti(5), ti(6), 0.0F}, TensorMapLookup(map)));
  EXPECT_EQ(got[0], std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], -std::numeric_limits<float>::infinity());
}

// Two sequential passes per group of the axes from `axis` on.
std::vector<float> layer_reference(const std::vector<float>& x, std::size_t n, const std::vector<float>& scale,
                                   const std::vector<float>& bias, float eps) {
  std::vector<float> y(x.size());
  const float nf = static_cast<float>(n);
  // n must be at least 1, or g would never advance. A remainder shorter than n would be left at
  // zero; the callers pass whole groups.
  for (std::size_t g = 0; g + n <= x.size(); g += n) {
    // The sum runs strictly from left to right in float. Its order decides the low bits, so an
    // operator that matches must add each group's elements in the same sequence.
    float s = 0.0F;
    for (std::size_t i = 0; i < n; ++i) s = s + x[g + i];
    const float mean = s / nf;
    float q = 0.0F;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = x[g + i] - mean;
      q = q + d * d;
    }
    // The variance divides by n, and epsilon is added after that division, inside the root. For
    // {1, 3} with epsilon 0 the mean is 2, q is 2 and the deviation 1, so the group normalizes to
    // {-1, 1}.
    const float sd = std::sqrt(q / nf + eps);
    for (std::size_t i = 0; i < n; ++i) {
      const float t = (x[g + i] - mean) / sd;
      // Scale and bias are indexed by the position within the group, not by g + i: the same n
      // parameters serve all groups.
      const float u = t * scale[i];
      y[g + i] = u + bias[i];
    }
  }
  return y;
}

TEST(LayerNormalizationArm, GroupsFromTheAxisOnMatchTwoPassLoops) {
  const std::vector<float> x = norm_values(24, 3);
  const float eps = 1e-5F;
  // Axis 0 makes one group of 24, axis 1 two of 12, axis 2 six of 4. Axis 3 equals the rank and is
  // still accepted: the group shape is then empty, and n stays 1.
  for (const std::uint64_t axis : {0, 1, 2, 3}) {
    SCOPED_TRACE(axis);
    const std::uint64_t dims[] = {2, 3, 4};
    std::size_t n = 1;
    std::vector<std::uint64_t> group;
    for (std::uint64_t i = axis; i < 3; ++i) {
      n *= dims[i];
      group.push_back(dims[i]);
    }
    const std::vector<float> scale = norm_values(n, 5);
    const std::vector<float> bias = norm_values(n, 9);
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({2, 3, 4}, ElementKind::Float32, x));
    map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(group)}), ElementKind::Float32,
                                                 Buffer::from_vec(scale)));
    map.inner.emplace(ti(3), Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(group)}), ElementKind::Float32,
                                                 Buffer::from_vec(bias)));
    map.inner.emplace(ti(4), declared({2, 3, 4}, ElementKind::Float32));
    const std::vector<float> want = layer_reference(x, n, scale, bias, eps);
    for_each_kernel_run([&] {
      EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(
                    OO::LayerNormalization{ti(1), ti(2), ti(3), ti(4), axis, eps}, TensorMapLookup(map)))),
                float_bits(want));
    });
    if (axis == 3) {
      // Groups of one: bias itself.
      EXPECT_EQ(float_bits(want), float_bits(std::vector<float>(24, bias[0])));
    }
  }
}

TEST(LayerNormalizationArm, Bfloat16AndQuantizedComputeInSinglePrecision) {
  const std::vector<float> real = norm_values(8, 2);
  std::vector<bf16> xb;
  std::vector<float> widened;
  for (const float v : real) {
    xb.push_back(narrow_bf16(v));
    // The reference must start from the values the bfloat16 tensor really holds, so they are
    // widened back from the codes.
    widened.push_back(widen_bf16(xb.back()));
  }
  const std::vector<float> scale = {1.0F, 0.5F, 2.0F, -1.0F};
  const std::vector<float> bias = {0.0F, 0.25F, -0.5F, 1.0F};
  const float eps = 1e-3F;
  TensorMap map;
  map.inner.emplace(ti(1), plain<bf16>({2, 4}, ElementKind::Bfloat16, xb));
  map.inner.emplace(ti(2), plain<float>({4}, ElementKind::Float32, scale));
  map.inner.emplace(ti(3), plain<float>({4}, ElementKind::Float32, bias));
  map.inner.emplace(ti(4), declared({2, 4}, ElementKind::Bfloat16));
  std::vector<std::uint16_t> want;
  // The whole computation runs in float, and only its result is narrowed. Batch normalization
  // differs here, as it narrows after each step.
  for (const float v : layer_reference(widened, 4, scale, bias, eps)) want.push_back(narrow_bf16(v).bits);
  std::vector<std::uint16_t> got;
  for (const bf16 v : elements<bf16>(
           calculate_operator_option(OO::LayerNormalization{ti(1), ti(2), ti(3), ti(4), 1, eps}, TensorMapLookup(map))))
    got.push_back(v.bits);
  EXPECT_EQ(got, want);

  // Int8 in, Int8 out with other parameters: dequantized, rounded to floats,
  // quantized with the output's own parameters.
  const ElementType in = ElementType::new_i8(-3, 0.1);
  const ElementType out = ElementType::new_i8(7, 0.03);
  std::vector<std::int8_t> codes;
  std::vector<float> dequantized;
  for (int i = 0; i < 8; ++i) {
    // The codes run from -90 to 71, inside int8. The first stands for (-90 + 3) * 0.1 = -8.7,
    // computed in double and then rounded to float, as the reference works on floats.
    codes.push_back(static_cast<std::int8_t>(i * 23 - 90));
    dequantized.push_back(static_cast<float>((codes.back() + 3) * 0.1));
  }
  map.inner.emplace(ti(5), plain<std::int8_t>({2, 4}, in, codes));
  map.inner.emplace(ti(6), declared({2, 4}, out));
  const std::vector<float> y = layer_reference(dequantized, 4, scale, bias, eps);
  Tensor expected = Tensor(TensorShape(UnlabeledShape{nd::Shape{2, 4}}), out);
  expected.quantize_from_array(nd::Array<double>::from_vec(nd::Shape{2, 4}, std::vector<double>(y.begin(), y.end())));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::LayerNormalization{ti(5), ti(2), ti(3), ti(6), 1, eps},
                                                            TensorMapLookup(map))),
            elements<std::int8_t>(expected.buffer));
}

// The affine step goes eight elements at a time; the bfloat16 path works in
// place, so groups of whole blocks and tails are computed over their own
// input.
TEST(LayerNormalizationArm, Bfloat16GroupsOfBlocksAndTailsWorkInPlace) {
  const float eps = 1e-3F;
  // The lengths are one whole block of eight, a block with a tail of 5, and two blocks with a tail
  // of 1. Two groups are stored back to back, so a step that wrote past the first group's tail
  // would spoil the second group's input.
  for (const std::uint64_t n : {8, 13, 17}) {
    SCOPED_TRACE(n);
    const std::vector<float> scale = norm_values(n, 6);
    const std::vector<float> bias = norm_values(n, 7);
    std::vector<float> widened;
    std::vector<bf16> xb;
    for (const float v : norm_values(2 * n, 4)) xb.push_back(narrow_bf16(v));
    for (const bf16 v : xb) widened.push_back(widen_bf16(v));
    const std::vector<float> y = layer_reference(widened, n, scale, bias, eps);
    TensorMap map;
    map.inner.emplace(ti(1), plain<bf16>({2, n}, ElementKind::Bfloat16, xb));
    map.inner.emplace(ti(2), plain<float>({n}, ElementKind::Float32, scale));
    map.inner.emplace(ti(3), plain<float>({n}, ElementKind::Float32, bias));
    map.inner.emplace(ti(4), declared({2, n}, ElementKind::Bfloat16));
    const std::vector<bf16> got = elements<bf16>(
        calculate_operator_option(OO::LayerNormalization{ti(1), ti(2), ti(3), ti(4), 1, eps}, TensorMapLookup(map)));
    ASSERT_EQ(got.size(), y.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(got[i].bits, narrow_bf16(y[i]).bits) << i;
  }
}

// The rows go in blocks summed side by side: row counts and lengths around
// the blocks and the vector width, values of wide magnitudes (the order of
// each sum shows in its bits), and a row with an infinity. Float32 writes a
// new block, bfloat16 works in place.
TEST(LayerNormalizationArm, RowBlocksMatchTwoPassLoops) {
  struct Shape {
    std::uint64_t rows;
    std::uint64_t n;
  };
  // Lengths of 5 and 1 are shorter than a vector of eight, 8 fills it exactly, and 300 and 771
  // leave tails of 4 and 3. The row counts differ so that the rows do not divide evenly into
  // blocks in all cases.
  const Shape shapes[] = {{37, 300}, {16, 8}, {21, 5}, {9, 1}, {3, 771}};
  const float eps = 1e-5F;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.n);
    std::vector<float> x = norm_values(shape.rows * shape.n, 3);
    // Near 6e6 adjacent floats are 0.5 apart, so adding 0.125 to such a sum changes nothing, while
    // adding it earlier does. Summing in another order therefore gives other bits.
    for (std::size_t i = 0; i < x.size(); i += 7) x[i] *= 1.0e6F;
    // The infinity opens the third row. Its mean is infinite, infinity minus infinity is NaN, and
    // the NaN spreads over the whole row through the deviation. Rows summed beside it must stay
    // unaffected. The condition keeps the index inside x for shapes with fewer rows.
    if (shape.rows > 2) x[2 * shape.n] = std::numeric_limits<float>::infinity();
    const std::vector<float> scale = norm_values(shape.n, 5);
    const std::vector<float> bias = norm_values(shape.n, 9);
    std::vector<bf16> xb;
    std::vector<float> widened;
    for (const float v : x) {
      xb.push_back(narrow_bf16(v));
      widened.push_back(widen_bf16(xb.back()));
    }
    const std::vector<float> want = layer_reference(x, shape.n, scale, bias, eps);
    // Values multiplied by a million no longer fit bfloat16 exactly, so the float reference cannot
    // simply be narrowed: the 16-bit one is computed anew from the widened codes.
    std::vector<std::uint16_t> want16;
    for (const float v : layer_reference(widened, shape.n, scale, bias, eps)) want16.push_back(narrow_bf16(v).bits);
    TensorMap map;
    map.inner.emplace(ti(1), plain<float>({shape.rows, shape.n}, ElementKind::Float32, x));
    map.inner.emplace(ti(2), plain<float>({shape.n}, ElementKind::Float32, scale));
    map.inner.emplace(ti(3), plain<float>({shape.n}, ElementKind::Float32, bias));
    map.inner.emplace(ti(4), declared({shape.rows, shape.n}, ElementKind::Float32));
    map.inner.emplace(ti(5), plain<bf16>({shape.rows, shape.n}, ElementKind::Bfloat16, xb));
    map.inner.emplace(ti(6), declared({shape.rows, shape.n}, ElementKind::Bfloat16));
    // One map serves all the runs. If working in place altered tensor 5 itself, the next run would
    // start from changed input and miss the reference.
    for_each_kernel_run([&] {
      EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(
                    OO::LayerNormalization{ti(1), ti(2), ti(3), ti(4), 1, eps}, TensorMapLookup(map)))),
                float_bits(want));
      std::vector<std::uint16_t> got16;
      for (const bf16 v : elements<bf16>(calculate_operator_option(
               OO::LayerNormalization{ti(5), ti(2), ti(3), ti(6), 1, eps}, TensorMapLookup(map))))
        got16.push_back(v.bits);
      EXPECT_EQ(got16, want16);
    });
  }
}

TEST(LayerNormalizationArm, RefusalsAndStopsWithTheirTexts) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2, 2}, ElementKind::Float32, {1, 2, 3, 4}));
  map.inner.emplace(ti(2), plain<float>({2}, ElementKind::Float32, {1, 1}));
  map.inner.emplace(ti(3), declared({2, 2}, ElementType::new_i8(0, 1.0)));
  map.inner.emplace(ti(4), plain<std::int32_t>({2, 2}, ElementType::unit_scale_i32(), {1, 2, 3, 4}));
  map.inner.emplace(ti(5), declared({2, 2}, ElementKind::Float32));
  map.inner.emplace(ti(6), plain<float>({3}, ElementKind::Float32, {1, 1, 1}));
  map.inner.emplace(ti(7), plain<float>({0, 2}, ElementKind::Float32, {}));
  // The type is printed by debug and not spelled out, so the expected text follows the type's own
  // form.
  EXPECT_EQ(outcome(OO::LayerNormalization{ti(1), ti(2), ti(2), ti(3), 1, 0.0F}, map),
            "panic: not implemented: (Float32, " + debug(ElementType::new_i8(0, 1.0)) + ")");
  EXPECT_THAT(outcome(OO::LayerNormalization{ti(4), ti(2), ti(2), ti(4), 1, 0.0F}, map),
              testing::StartsWith("panic: not implemented: (Int32"));
  // An axis equal to the rank is accepted and gives groups of one; 3 on a tensor of rank 2 lies
  // past that limit.
  EXPECT_EQ(outcome(OO::LayerNormalization{ti(1), ti(2), ti(2), ti(5), 3, 0.0F}, map),
            "error: LayerNormalization: axis 3 is beyond the input's rank 2");
  EXPECT_EQ(outcome(OO::LayerNormalization{ti(1), ti(6), ti(2), ti(5), 1, 0.0F}, map),
            "error: LayerNormalization: scale holds 3 elements for groups of 2");
  // A raw scale or bias holds no real values (it used to reach the
  // dequantization's stop).
  map.inner.emplace(ti(8), plain<std::uint8_t>({2}, ElementKind::RawUint8, {1, 1}));
  EXPECT_EQ(outcome(OO::LayerNormalization{ti(1), ti(8), ti(2), ti(5), 1, 0.0F}, map),
            "error: LayerNormalization: its scale of raw_u8 elements holds no real values");
  EXPECT_EQ(outcome(OO::LayerNormalization{ti(1), ti(2), ti(8), ti(5), 1, 0.0F}, map),
            "error: LayerNormalization: its bias of raw_u8 elements holds no real values");
  // A leading axis of size 0: no groups, an empty result.
  EXPECT_TRUE(elements<float>(calculate_operator_option(OO::LayerNormalization{ti(7), ti(2), ti(2), ti(5), 1, 0.0F},
                                                        TensorMapLookup(map)))
                  .empty());
}

TEST(TailContract, NeedsAGroupWidthOfFour) {
  // The default configuration's vector engine reduces one lane at a time.
  TaggedShape tail;
  tail.axes_mut().push_back({AxisTag::make_label(AxisTagLabel("W")), 8});
  // The tail holds a single axis W of 8 elements, matching the eight values below, so the group
  // width is what the contraction has to object to.
  const BufferShape shape{TaggedShape{}, TaggedShape{}, tail, 8};
  const std::vector<float> values(8, 1.0F);
  const std::uint64_t targets[] = {0};
  try {
    (void)tail_contract(shape, nd::ArrayView<float>::from_data(values, nd::Shape{8}), targets, ContractForm::Sum);
    // Without this line a call that returned normally would let the test pass. An exception of
    // another type is not caught here and fails the test as well.
    FAIL() << "no error";
  } catch (const Error& e) {
    // The text is compared only up to the width itself, so the number that follows may vary with
    // the configuration.
    EXPECT_THAT(e.what(), testing::StartsWith("the tail contraction needs a group width of 4, not "));
  }
}

}  // namespace
}  // namespace halcyte

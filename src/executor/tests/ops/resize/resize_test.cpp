/*
 * Checks resizing of N, C, H, W tensors by nearest and linear sampling, on float, bfloat16 and
 * 8-bit data. A test typically puts an input and a declared output into a TensorMap, builds the
 * operator with resize_op and runs it through calculate_operator_option, or through outcome where
 * an error's text is wanted. Results are held to values worked out by hand, to the rule itself, or
 * to the bytes of the plain kernel path. Further tests call the sampling helpers directly, and the
 * last ones hold memory and operation counts to the plan and the budget. No state is shared
 * between tests.
 */
#include "executor/ops/resize/resize.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "executor/arm/arms.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/common/resident_growth.hpp"
#include "npu_ir/resize.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;
using CT = CoordinateTransformationMode;

// Wraps values as a tensor in N, C, H, W order with W running fastest, so element (n, c, h, w) is
// at ((n * C + c) * H + h) * W + w. T is not checked against type here, so the caller has to pass
// a T of the width that type stores.
template <typename T>
Tensor nchw_tensor(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w, ElementType type,
                   std::vector<T> values) {
  return Tensor::with_buffer(labeled_shape_nchw(n, c, h, w), std::move(type), Buffer::from_vec(std::move(values)));
}

// Reads tensor 1 and writes tensor 2 unless the caller changes the ids afterwards. The scales
// follow the axis order N, C, H, W. The nearest argument matters to the nearest mode, so the
// linear tests leave it at its default.
OO::Resize resize_op(std::vector<float> scales, CT ct, ResizeMode mode, NearestMode nearest = NearestMode::Floor) {
  OO::Resize op;
  op.input = ti(1);
  op.output = ti(2);
  op.scales = std::move(scales);
  op.coordinate_transformation_mode = ct;
  op.mode = mode;
  op.nearest_mode = nearest;
  return op;
}

// Half pixel at scale 2 puts output p at (p + 0.5) / 2 - 0.5, so the four outputs of an axis
// sample -0.25, 0.25, 0.75 and 1.25. The outer two lie past the input and take the edge value. Row
// 0 is therefore 1, 1.25, 1.75, 2, and row 1, a quarter of the way to the second input row, adds
// 0.25 * 2 = 0.5 to each.
TEST(ResizeArm, BilinearTwoByTwoToFourByFour) {
  TensorMap map;
  map.inner.emplace(ti(1), nchw_tensor<float>(1, 1, 2, 2, ElementKind::Float32, {1, 2, 3, 4}));
  map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(1, 1, 4, 4), ElementKind::Float32));
  const std::vector<float> expected{1, 1.25, 1.75, 2, 1.5, 1.75, 2.25, 2.5, 2.5, 2.75, 3.25, 3.5, 3, 3.25, 3.75, 4};
  EXPECT_EQ(elements<float>(calculate_operator_option(resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear),
                                                      TensorMapLookup(map))),
            expected);
  // The same in bfloat16: every value is exact there.
  std::vector<bf16> halves;
  // A bfloat16 is the upper half of a float, so the shift drops the low 16 bits. Those are zero
  // for these inputs: 3.0f is 0x40400000 and becomes 0x4040.
  for (const float v : {1.0f, 2.0f, 3.0f, 4.0f})
    halves.push_back(bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16)});
  // Both ids are already in the map, so the new tensors are assigned over the old ones instead of
  // being emplaced.
  map.inner.at(ti(1)) = nchw_tensor<bf16>(1, 1, 2, 2, ElementKind::Bfloat16, halves);
  map.inner.at(ti(2)) = Tensor(labeled_shape_nchw(1, 1, 4, 4), ElementKind::Bfloat16);
  std::vector<float> widened;
  // Shifting each code back up by 16 restores the float it stands for, which lets the same
  // expected list serve both types.
  for (const std::uint16_t b : elements<std::uint16_t>(
           calculate_operator_option(resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear), TensorMapLookup(map))))
    widened.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16));
  EXPECT_EQ(widened, expected);
}

TEST(ResizeArm, QuantizedBilinearRunsAOneByOneConvolution) {
  // Codes 10, 20, 30, 40 with scale 1: the corners keep their codes and the
  // inner outputs interpolate, through weights quantized over 0 .. 1.
  TensorMap map;
  map.inner.emplace(ti(1), nchw_tensor<std::uint8_t>(1, 1, 2, 2, ElementType::new_u8(0, 1.0), {10, 20, 30, 40}));
  map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(1, 1, 4, 4), ElementType::new_u8(0, 1.0)));
  const std::vector<std::uint8_t> got = elements<std::uint8_t>(
      calculate_operator_option(resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear), TensorMapLookup(map)));
  // The size is asserted, not merely expected, because the lines below index up to element 15.
  ASSERT_EQ(got.size(), 16u);
  // Elements 0, 3, 12 and 15 are the corners of the 4 x 4 output. Their coordinates lie past the
  // input on both axes, so one input code takes the full weight and must come back exactly, with
  // no tolerance.
  EXPECT_EQ(got[0], 10);
  EXPECT_EQ(got[3], 20);
  EXPECT_EQ(got[12], 30);
  EXPECT_EQ(got[15], 40);
  // (1, 1): 10 * 9/16 + 20 * 3/16 + 30 * 3/16 + 40 * 1/16 = 17.5, within a code.
  EXPECT_NEAR(got[5], 17.5, 1.0);
}

// The input codes are 0 and 1, equal to their own positions, so the output lists which input index
// each output position picked.
TEST(ResizeArm, NearestIndicesPerMode) {
  struct Case {
    const char* name;
    CT ct;
    NearestMode nearest;
    // Applies to W alone; the other three axes keep scale 1.
    float scale;
    std::uint64_t out;
    std::vector<std::uint8_t> expected;
  };
  // Asymmetric at scale 2 samples 0, 0.5, 1 and 1.5. Ceil turns these into 0, 1, 1 and 2, and the
  // 2 is held at the last index, 1. In the one-output rows the coordinate is 0: the plain half
  // pixel formula would give 0.5 / 0.5 - 0.5 = 0.5, which Ceil would turn into 1, so the expected
  // 0 tells the PyTorch variant apart.
  const Case cases[] = {
      {"half pixel, round prefer floor", CT::HalfPixel, NearestMode::RoundPreferFloor, 2, 4, {0, 0, 1, 1}},
      {"asymmetric, floor", CT::Asymmetric, NearestMode::Floor, 2, 4, {0, 0, 1, 1}},
      {"asymmetric, ceil", CT::Asymmetric, NearestMode::Ceil, 2, 4, {0, 1, 1, 1}},
      // Coordinate 0.5 at output 1 of scale 2 on an input of 2 under Asymmetric.
      {"asymmetric, round prefer ceil", CT::Asymmetric, NearestMode::RoundPreferCeil, 2, 4, {0, 1, 1, 1}},
      {"pytorch half pixel, one output", CT::PytorchHalfPixel, NearestMode::Ceil, 0.5, 1, {0}},
      {"align corners, one output", CT::AlignCorners, NearestMode::Ceil, 0.5, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorMap map;
    // Codes are copied, whatever the output's quantization.
    map.inner.emplace(ti(1), nchw_tensor<std::uint8_t>(1, 1, 1, 2, ElementType::new_u8(3, 0.5), {0, 1}));
    // The output's scale and zero point differ from the input's so that a requantizing kernel
    // would show: code 1 means (1 - 3) * 0.5 = -1, which would become a code near -1 / 2 + 100 =
    // 99.5 instead of staying 1.
    map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(1, 1, 1, c.out), ElementType::new_u8(100, 2.0)));
    EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(
                  resize_op({1, 1, 1, c.scale}, c.ct, ResizeMode::Nearest, c.nearest), TensorMapLookup(map))),
              c.expected);
  }
  // The nearest mode resamples N and C too.
  TensorMap map;
  map.inner.emplace(ti(1), nchw_tensor<float>(1, 2, 1, 1, ElementKind::Float32, {5, 6}));
  map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(2, 4, 1, 1), ElementKind::Float32));
  // Output (n, c) reads input (n / 2, c / 2), so each batch is 5, 5, 6, 6 and the single input
  // batch appears twice. The linear mode refuses such scales on N and C.
  EXPECT_EQ(elements<float>(calculate_operator_option(resize_op({2, 2, 1, 1}, CT::Asymmetric, ResizeMode::Nearest),
                                                      TensorMapLookup(map))),
            (std::vector<float>{5, 5, 6, 6, 5, 5, 6, 6}));
}

// Several operators here break more than one rule, and the expected text shows which check comes
// first. Reordering the checks in the operator changes these messages.
TEST(ResizeArm, ChecksInTheirOrder) {
  TensorMap map;
  map.inner.emplace(ti(1), nchw_tensor<float>(1, 1, 2, 2, ElementKind::Float32, {1, 2, 3, 4}));
  map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(1, 1, 4, 4), ElementKind::Float32));
  // Tensors 3 to 8 each depart from the sound pair 1 and 2 in one respect: rank 2, an Int32
  // element type, no rows, a Bfloat16 output, a single row, and nine rows.
  map.inner.emplace(ti(3), declared({2, 2}, ElementKind::Float32));
  map.inner.emplace(ti(4), nchw_tensor<std::int32_t>(1, 1, 2, 2, ElementType::new_i32(1.0), {1, 2, 3, 4}));
  map.inner.emplace(ti(5), Tensor(labeled_shape_nchw(1, 1, 0, 4), ElementKind::Float32));
  map.inner.emplace(ti(6), Tensor(labeled_shape_nchw(1, 1, 4, 4), ElementKind::Bfloat16));
  map.inner.emplace(ti(7), Tensor(labeled_shape_nchw(1, 1, 1, 4), ElementKind::Float32));
  map.inner.emplace(ti(8), Tensor(labeled_shape_nchw(1, 1, 9, 4), ElementKind::Float32));
  // Takes the operator by value, so redirecting its ids leaves the shared linear operator below
  // untouched.
  const auto with = [](OO::Resize op, std::uint64_t in, std::uint64_t out) {
    op.input = ti(in);
    op.output = ti(out);
    return op;
  };
  const OO::Resize linear = resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear);
  // The rank of the input is reported although the Cubic mode is unsupported too, so the rank
  // checks precede the mode check.
  EXPECT_EQ(outcome(with(resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Cubic), 3, 2), map),
            "error: input should have 4 dimensions");
  EXPECT_EQ(outcome(with(linear, 1, 3), map), "error: output should have 4 dimensions");
  EXPECT_EQ(outcome(resize_op({1, 2, 2}, CT::HalfPixel, ResizeMode::Linear), map),
            "error: scales should have 4 dimensions");
  EXPECT_EQ(outcome(resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Cubic), map),
            "error: calculate_resize not implemented");
  // Both the N and the C scale are wrong here, and N is the one reported. The next case puts N
  // back to 1 to reach the message for C.
  EXPECT_EQ(outcome(resize_op({2, 2, 2, 2}, CT::HalfPixel, ResizeMode::Linear), map),
            "error: Resize can not calculate batch wise scale");
  EXPECT_EQ(outcome(resize_op({1, 2, 2, 2}, CT::HalfPixel, ResizeMode::Linear), map),
            "error: Resize can not calculate channel wise scale");
  EXPECT_EQ(outcome(with(linear, 4, 2), map),
            "error: Resize does not support this element type " + debug(ElementType::new_i32(1.0)));
  // An empty output computes no coordinate, not even an unsupported one.
  EXPECT_EQ(outcome(with(resize_op({1, 1, 2, 2}, CT::TfCropAndResize, ResizeMode::Nearest), 1, 5), map), "");
  // The same unsupported mode as in the call before, now with an output that has elements, so a
  // coordinate is needed and the mode is refused.
  EXPECT_EQ(outcome(resize_op({1, 1, 2, 2}, CT::TfCropAndResize, ResizeMode::Nearest), map),
            "error: not supported coordinate_transformation_mode");
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. An unchecked product would make this output
  // look empty, and an empty output is accepted.
  map.inner.emplace(ti(10), Tensor(labeled_shape_nchw(1ull << 32, 1ull << 32, 1, 1), ElementKind::Float32));
  EXPECT_EQ(outcome(with(resize_op({1, 1, 2, 2}, CT::Asymmetric, ResizeMode::Nearest), 1, 10), map),
            "error: Resize: an output of sizes [4294967296, 4294967296, 1, 1] has too many elements");
  // Where the interpolation has no defined result.
  EXPECT_EQ(outcome(with(linear, 1, 6), map),
            "error: Resize: the output element type Bfloat16 differs from the input's Float32");
  // The coordinate is found by dividing by the scale, so a zero scale has no usable result.
  EXPECT_EQ(outcome(resize_op({1, 1, 0, 2}, CT::HalfPixel, ResizeMode::Linear), map),
            "error: Resize: the scale 0 of axis 2 is not positive");
  // Aligned corners divide by the output size minus one, which is 0 for the single row of tensor
  // 7. The nearest mode takes position 0 in that case, as NearestIndicesPerMode shows.
  EXPECT_EQ(outcome(with(resize_op({1, 1, 0.5, 2}, CT::AlignCorners, ResizeMode::Linear), 1, 7), map),
            "error: Resize: AlignCorners has no source coordinate for one output on axis 2");
  // At scale 1 output row p samples row p. The input has two rows, so rows 0 to 2 are within (-1,
  // 2] and row 3 is the first of the nine to be refused.
  EXPECT_EQ(outcome(with(resize_op({1, 1, 1, 2}, CT::Asymmetric, ResizeMode::Linear), 1, 8), map),
            "error: Resize: the source coordinate 3 of output 3 on axis 2 lies outside (-1, 2]");
}

// Each output is a weighted sum over two candidates per axis, and zero-weight terms are not
// skipped: 0 * infinity is NaN. Leaving such terms out as an optimization would change results
// that this test fixes.
TEST(ResizeArm, ZeroWeightsStillMultiply) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto run = [](std::vector<float> values) {
    TensorMap map;
    map.inner.emplace(ti(1), nchw_tensor<float>(1, 1, 2, 2, ElementKind::Float32, std::move(values)));
    map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(1, 1, 2, 2), ElementKind::Float32));
    return elements<float>(
        calculate_operator_option(resize_op({1, 1, 1, 1}, CT::Asymmetric, ResizeMode::Linear), TensorMapLookup(map)));
  };
  // Scale 1: every output is its own input element ...
  EXPECT_EQ(run({1, 2, 3, inf}), (std::vector<float>{1, 2, 3, inf}));
  // ... but an infinite one reaches its neighbours through zero weights.
  const std::vector<float> spread = run({inf, 2, 3, 4});
  // A whole-number coordinate takes the position below it as its second candidate. Outputs 1, 2
  // and 3 therefore all include element 0 with weight 0, while in the first run the infinity at
  // element 3 lies below no other output.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(std::isnan(spread[i])) << i;
}

// The row kernel against the element loop, bit for bit, on every
// instruction set and thread count: each coordinate mode, up and down, both
// float types, several planes, and values that are NaN or infinite.
TEST(ResizeArm, LinearRowsMatchTheElementLoop) {
  struct Case {
    const char* name;
    std::array<std::uint64_t, 4> in, out;
    std::vector<float> scales;
    CT ct;
  };
  const Case cases[] = {
      {"half pixel, x2", {2, 3, 7, 9}, {2, 3, 14, 18}, {1, 1, 2, 2}, CT::HalfPixel},
      {"pytorch half pixel, down", {1, 2, 9, 11}, {1, 2, 4, 5}, {1, 1, 0.5f, 0.5f}, CT::PytorchHalfPixel},
      {"align corners, odd scales", {1, 4, 5, 6}, {1, 4, 8, 13}, {1, 1, 1.6f, 2.2f}, CT::AlignCorners},
      {"asymmetric, x3 by 1", {1, 1, 4, 30}, {1, 1, 12, 30}, {1, 1, 3, 1}, CT::Asymmetric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t count = c.in[0] * c.in[1] * c.in[2] * c.in[3];
    std::vector<float> values(count);
    // NaN falls at i = 7, 48, 89 and so on, minus infinity at 11, 64, 117 and so on. Even the
    // smallest inputs, of 120 elements, hold three of each. The other values spread between -150
    // and about 224.
    for (std::uint64_t i = 0; i < count; ++i)
      values[i] = i % 41 == 7    ? std::numeric_limits<float>::quiet_NaN()
                  : i % 53 == 11 ? -std::numeric_limits<float>::infinity()
                                 : static_cast<float>((i * 7919) % 1013) * 0.37f - 150.0f;
    for (const bool bfloat : {false, true}) {
      SCOPED_TRACE(bfloat ? "bf16" : "f32");
      {
        const ElementType type = bfloat ? ElementType(ElementKind::Bfloat16) : ElementType(ElementKind::Float32);
        Tensor input(labeled_shape_nchw(c.in[0], c.in[1], c.in[2], c.in[3]), type);
        if (bfloat) {
          // Truncation loses low bits of most values here, which does no harm since all runs read
          // the same codes. NaN and infinity survive it, as their marks are in the upper half.
          std::vector<bf16> codes;
          for (const float f : values)
            codes.push_back(bf16{static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(f) >> 16)});
          input.assign_array(nd::Array<bf16>::from_vec({c.in[0], c.in[1], c.in[2], c.in[3]}, codes));
        } else {
          input.assign_array(nd::Array<float>::from_vec({c.in[0], c.in[1], c.in[2], c.in[3]}, values));
        }
        TensorMap map;
        map.inner.emplace(ti(1), std::move(input));
        map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(c.out[0], c.out[1], c.out[2], c.out[3]), type));
        const OO::Resize op = resize_op(c.scales, c.ct, ResizeMode::Linear);
        // The call sits in a lambda so that it can be repeated under each kernel setup; the bytes
        // of the plain run come back.
        const std::vector<std::byte> plain =
            expect_every_run_as_plain(type, [&] { return calculate_operator_option(op, TensorMapLookup(map)); });
        // Guards against a comparison of results that agree but are empty or short: 2 bytes per
        // element for bfloat16, 4 for float.
        EXPECT_EQ(plain.size(), c.out[0] * c.out[1] * c.out[2] * c.out[3] * (bfloat ? 2 : 4));
      }
    }
  }
}

// The quantized rows against a convolution per element, bit for bit: both
// 8-bit types, zero points inside and at the type's edge, an output scale
// that saturates, each coordinate mode, up and down, several planes.
TEST(ResizeArm, QuantizedLinearRowsMatchTheElementLoop) {
  struct Case {
    const char* name;
    std::array<std::uint64_t, 4> in, out;
    std::vector<float> scales;
    CT ct;
    ElementType input, output;
  };
  // In the saturating row the output covers only -128 * 0.05 = -6.4 to 127 * 0.05 = 6.35, while
  // the input codes can mean -133 to 122, so clamping happens at both ends.
  const Case cases[] = {
      {"u8, half pixel, x2",
       {2, 3, 5, 7},
       {2, 3, 10, 14},
       {1, 1, 2, 2},
       CT::HalfPixel,
       ElementType::new_u8(7, 0.5),
       ElementType::new_u8(120, 0.25)},
      {"i8, align corners, odd scales",
       {1, 2, 5, 6},
       {1, 2, 8, 13},
       {1, 1, 1.6f, 2.2f},
       CT::AlignCorners,
       ElementType::new_i8(-128, 0.1),
       ElementType::new_i8(3, 0.1)},
      {"i8, pytorch half pixel, down, saturating",
       {1, 1, 9, 11},
       {1, 1, 4, 5},
       {1, 1, 0.5f, 0.5f},
       CT::PytorchHalfPixel,
       ElementType::new_i8(5, 1.0),
       ElementType::new_i8(0, 0.05)},
      {"u8, asymmetric, x3 by 1",
       {1, 1, 4, 30},
       {1, 1, 12, 30},
       {1, 1, 3, 1},
       CT::Asymmetric,
       ElementType::new_u8(255, 0.02),
       ElementType::new_u8(0, 0.03)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t count = c.in[0] * c.in[1] * c.in[2] * c.in[3];
    std::vector<std::uint8_t> codes(count);
    // 7919 is odd, so 256 consecutive indices give 256 different codes. The inputs here have at
    // most 210 elements, hence no code repeats: the first three are 13, 252 and 235.
    for (std::uint64_t i = 0; i < count; ++i) codes[i] = static_cast<std::uint8_t>((i * 7919 + 13) % 256);
    // The same bytes serve both 8-bit types; for an i8 input, code 252 is read as -4.
    Tensor input =
        Tensor::with_buffer(labeled_shape_nchw(c.in[0], c.in[1], c.in[2], c.in[3]), c.input, Buffer::from_vec(codes));
    TensorMap map;
    map.inner.emplace(ti(1), std::move(input));
    map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(c.out[0], c.out[1], c.out[2], c.out[3]), c.output));
    const OO::Resize op = resize_op(c.scales, c.ct, ResizeMode::Linear);
    const std::vector<std::byte> plain =
        expect_every_run_as_plain(c.output, [&] { return calculate_operator_option(op, TensorMapLookup(map)); });
    EXPECT_EQ(plain.size(), c.out[0] * c.out[1] * c.out[2] * c.out[3]);
  }
}

// A quantized interpolation into a type without a scale is an error of the
// file, on both paths.
TEST(ResizeArm, QuantizedLinearIntoARawTypeIsAnError) {
  // The input is properly quantized and the shapes fit the scales, so the output's raw type is the
  // only thing left to refuse.
  TensorMap map;
  map.inner.emplace(ti(1), nchw_tensor<std::uint8_t>(1, 1, 2, 2, ElementType::new_u8(3, 0.5), {1, 2, 3, 4}));
  map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(1, 1, 4, 4), ElementKind::RawUint8));
  // Running under each kernel setup keeps the error text the same whichever path is taken. The
  // text speaks of a convolution because the quantized linear mode computes through one.
  for_each_kernel_run([&] {
    EXPECT_EQ(outcome(resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear), TensorMapLookup(map)),
              "error: output of a quantized convolution is raw_u8, which is not quantized");
  });
}

// The records are indexed by axis in N, C, H, W order. H gives (1 + 0.5) / 2 - 0.5 = 0.25, between
// rows 0 and 1. W gives (3 + 0.5) / 2 - 0.5 = 1.25, whose upper neighbour 2 is past the axis and
// is held at 1, so position 1 appears twice.
TEST(ResizeArm, SamplingRecords) {
  const std::uint64_t position[] = {0, 0, 1, 3};
  const float scales[] = {1, 1, 2, 2};
  const std::uint64_t in[] = {1, 1, 2, 2};
  const std::uint64_t out[] = {1, 1, 4, 4};
  const ResizeSampling s = resize_sampling(position, CT::HalfPixel, scales, in, out);
  EXPECT_EQ(s.coordinates[2], 0.25);
  EXPECT_EQ(s.coordinates[3], 1.25);
  EXPECT_EQ(s.candidates[2], (std::array<std::uint64_t, 2>{0, 1}));
  EXPECT_EQ(s.candidates[3], (std::array<std::uint64_t, 2>{1, 1}));
  EXPECT_EQ(s.candidates[0], (std::array<std::uint64_t, 2>{0, 0}));
}

// The search gives what sorting the whole axis gives, where rounding makes
// distances tie too: coordinates far past the axis, next to -1 or 0, at
// halves and a step beside them, and those that are not numbers.
TEST(ResizeArm, CandidatesAreTheNearestTwoOfTheSortedAxis) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // From 2^53 on, doubles no longer represent every whole number, so distances to neighbouring
  // positions round and can become equal. The tiny values do the same around 0: 1 - 1e-20 rounds
  // to 1.
  std::vector<double> xs = {nan,        -nan,    INF,   -INF,   0.0,     -0.0,          5e-324, -5e-324,
                            1e-300,     -1e-300, 1e-20, -1e-20, 1e20,    -1e20,         0x1p53, 0x1p53 + 2,
                            0x1p54 + 6, -0x1p54, 1e300, -1e300, 0x1p-60, -1.0 - 0x1p-52};
  // Runs from below -1 to past the longest sorted axis, 300. Each point is joined by the next
  // double on either side, where a tie is just broken or just made.
  for (int c = -3; c <= 303; ++c)
    for (const double d : {-0.5, 0.0, 0.25, 0.5}) {
      const double x = c + d;
      xs.insert(xs.end(), {x, std::nextafter(x, -INF), std::nextafter(x, INF)});
    }
  for (const std::uint64_t size : {1, 2, 3, 7, 64, 300})
    for (const double x : xs) {
      // The reference sorts the axis and keeps the first two positions. Order counts in the
      // comparison, so a tie must be settled the same way in both.
      const std::vector<std::uint64_t> sorted = nearest_candidates(static_cast<std::int64_t>(size), 2, x);
      const std::array<std::uint64_t, 2> got = nearest_two_candidates(size, x);
      ASSERT_EQ((std::vector<std::uint64_t>{got[0], got[1]}), sorted) << "size " << size << ", x " << x;
    }
  // Axes too long to sort: the search stays on the axis.
  for (const std::uint64_t size : {std::uint64_t{1} << 62, (std::uint64_t{1} << 63) - 1})
    for (const double x : {nan, INF, -INF, 1e30, -1e30, 0x1p62, 5.5}) {
      const std::array<std::uint64_t, 2> got = nearest_two_candidates(size, x);
      // With no sorted reference at these sizes, only the rules that callers index by are checked:
      // lower candidate first, and both on the axis. The sizes reach the largest signed 64-bit
      // value, where adding 1 to a position could overflow.
      EXPECT_LE(got[0], got[1]) << size << ", " << x;
      EXPECT_LT(got[1], size) << size << ", " << x;
    }
  EXPECT_EQ(nearest_two_candidates((std::uint64_t{1} << 63) - 1, 5.5), (std::array<std::uint64_t, 2>{5, 6}));
  // An empty axis has no position to return, so the call must end in an error. The Buffer only
  // gives the lambda a result type.
  EXPECT_EQ(arm_ending([] {
              (void)nearest_two_candidates(0, 0.5);
              return Buffer();
            }),
            "error: an axis of size 0 has no nearest position");
}

// Resizes of real networks are admitted, and compute as the nearest or
// linear rule says; a scale that sends every coordinate far past a long
// input axis makes each sample search ties the rounding leaves, past what
// the output calls for.
TEST(ResizeArm, TheBudgetAdmitsRealResizes) {
  const ElementType f32 = ElementKind::Float32, u8 = ElementType::new_u8(0, 0.05);
  const auto image = [](std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w, const ElementType& type) {
    return Tensor(labeled_shape_nchw(n, c, h, w), type);
  };
  // In the aligned corners row, 513 is (65 - 1) * 8 + 1, so samples fall exactly 1/8 apart. In the
  // last row output 1 samples near 1e30, where doubles are 2^47 apart; all 2^26 input positions
  // are then at the same rounded distance, and the search has to work through the ties.
  const std::vector<BudgetRow> rows = {
      {"a U-Net's nearest x2 of 1280 channels at 32 x 32",
       resize_op({1, 1, 2, 2}, CT::Asymmetric, ResizeMode::Nearest),
       {{1, image(1, 1280, 32, 32, f32)}, {2, image(1, 1280, 64, 64, f32)}},
       ""},
      {"a YOLO neck's nearest x2 of 256 channels at 20 x 20",
       resize_op({1, 1, 2, 2}, CT::Asymmetric, ResizeMode::Nearest),
       {{1, image(1, 256, 20, 20, f32)}, {2, image(1, 256, 40, 40, f32)}},
       ""},
      {"an 8-bit pyramid's bilinear x2 of 256 channels at 64 x 64",
       resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear),
       {{1, image(1, 256, 64, 64, u8)}, {2, image(1, 256, 128, 128, u8)}},
       ""},
      {"a segmentation head's x8 with aligned corners, 21 classes at 65 x 65",
       resize_op({1, 1, 513.0f / 65, 513.0f / 65}, CT::AlignCorners, ResizeMode::Linear),
       {{1, image(1, 21, 65, 65, f32)}, {2, image(1, 21, 513, 513, f32)}},
       ""},
      {"16000 samples resampled to 48000",
       resize_op({1, 1, 1, 3}, CT::HalfPixel, ResizeMode::Linear),
       {{1, image(1, 1, 1, 16000, f32)}, {2, image(1, 1, 1, 48000, f32)}},
       ""},
      {"a scale of 1e-30 on an axis of 2^26",
       resize_op({1, 1, 1, 1e-30f}, CT::Asymmetric, ResizeMode::Nearest),
       {{1, image(1, 1, 1, std::uint64_t{1} << 26, f32)}, {2, image(1, 1, 1, std::uint64_t{1} << 25, f32)}},
       "Resize would do 3120562200 element operations where its tensors call for"},
  };
  expect_budget_rows(rows);
}

TEST(ResizeArm, RealResizesComputeTheirRule) {
  // Nearest x2: output (h, w) is input (h / 2, w / 2), in every channel.
  const std::uint64_t channels = 256, side = 20;
  std::vector<float> values(channels * side * side);
  // Equal values are 9973 elements apart and a channel has 400, so a sample taken from a wrong
  // place in the same channel cannot match by chance. All values are exact in a float.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 9973);
  TensorMap map;
  map.inner.emplace(ti(1), nchw_tensor<float>(1, channels, side, side, ElementKind::Float32, values));
  map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(1, channels, 2 * side, 2 * side), ElementKind::Float32));
  const std::vector<float> nearest = elements<float>(
      calculate_operator_option(resize_op({1, 1, 2, 2}, CT::Asymmetric, ResizeMode::Nearest), TensorMapLookup(map)));
  ASSERT_EQ(nearest.size(), 4 * values.size());
  for (std::uint64_t c = 0; c < channels; ++c)
    for (std::uint64_t h = 0; h < 2 * side; ++h)
      for (std::uint64_t w = 0; w < 2 * side; ++w)
        ASSERT_EQ(nearest[(c * 2 * side + h) * 2 * side + w], values[(c * side + h / 2) * side + w / 2])
            << c << ", " << h << ", " << w;
  // Linear x3 of a ramp gives each output its source coordinate, held at
  // the ends of the axis.
  const std::uint64_t samples = 16000;
  std::vector<float> ramp(samples);
  for (std::uint64_t i = 0; i < samples; ++i) ramp[i] = static_cast<float>(i);
  map.inner.at(ti(1)) = nchw_tensor<float>(1, 1, 1, samples, ElementKind::Float32, ramp);
  map.inner.at(ti(2)) = Tensor(labeled_shape_nchw(1, 1, 1, 3 * samples), ElementKind::Float32);
  const std::vector<float> linear = elements<float>(
      calculate_operator_option(resize_op({1, 1, 1, 3}, CT::HalfPixel, ResizeMode::Linear), TensorMapLookup(map)));
  ASSERT_EQ(linear.size(), 3 * samples);
  for (std::uint64_t p = 0; p < linear.size(); ++p) {
    // Output 0 would sample -1/3 and is held at 0, output 2 samples 1/3, and the last one, near
    // 15999.33, is held at 15999. The tolerance of 1e-3 is needed because floats close to 16000
    // are about 0.00098 apart.
    const double x = std::clamp((static_cast<double>(p) + 0.5) / 3 - 0.5, 0.0, static_cast<double>(samples - 1));
    ASSERT_NEAR(linear[p], x, 1e-3) << p;
  }
}

// The plan is the record the arm samples and writes from: on either path a
// call holds its tables, its path's buffers and its result, which the plan
// states, the larger path's in full. Nearest and linear, float and 8-bit,
// up and down.
TEST(ResizeArm, ThePlanIsWhatEachPathHolds) {
  struct Row {
    const char* name;
    OO::Resize op;
    std::array<std::uint64_t, 4> in, out;
    ElementType type;
  };
  const ElementType f32 = ElementKind::Float32, bf = ElementKind::Bfloat16;
  const Row rows[] = {
      {"nearest x2 of 64 channels at 40 x 48",
       resize_op({1, 1, 2, 2}, CT::Asymmetric, ResizeMode::Nearest),
       {1, 64, 40, 48},
       {1, 64, 80, 96},
       f32},
      {"8-bit nearest halving of 64 channels at 96 x 80",
       resize_op({1, 1, 0.5, 0.5}, CT::Asymmetric, ResizeMode::Nearest),
       {1, 64, 96, 80},
       {1, 64, 48, 40},
       ElementType::new_u8(3, 0.05)},
      {"bilinear x2 of 16 channels at 64 x 64",
       resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear),
       {1, 16, 64, 64},
       {1, 16, 128, 128},
       f32},
      {"bilinear bfloat16 x3 along W",
       resize_op({1, 1, 1, 3}, CT::HalfPixel, ResizeMode::Linear),
       {1, 8, 16, 600},
       {1, 8, 16, 1800},
       bf},
      {"8-bit bilinear x2 of 4 channels at 12 x 10",
       resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear),
       {1, 4, 12, 10},
       {1, 4, 24, 20},
       ElementType::new_u8(3, 0.05)},
      {"8-bit bilinear x2 along a wide W",
       resize_op({1, 1, 2, 2}, CT::HalfPixel, ResizeMode::Linear),
       {1, 1, 2, 1000},
       {1, 1, 4, 2000},
       ElementType::new_u8(3, 0.05)},
      {"8-bit bilinear halving, aligned corners",
       resize_op({1, 1, 0.5, 0.5}, CT::AlignCorners, ResizeMode::Linear),
       {1, 1, 96, 96},
       {1, 1, 48, 48},
       ElementType::new_i8(-2, 0.05)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This local hides the elements helper used by the other tests for the rest of the loop body.
    const std::uint64_t elements = row.in[0] * row.in[1] * row.in[2] * row.in[3];
    TensorMap map;
    Tensor input(labeled_shape_nchw(row.in[0], row.in[1], row.in[2], row.in[3]), row.type);
    // The buffer is filled by byte count, so one line serves all element types. Only memory use is
    // measured, and the values play no part.
    input.buffer = Buffer::from_vec(std::vector<std::uint8_t>(elements * input.element_type.size_in_bytes(), 7));
    map.inner.emplace(ti(1), std::move(input));
    map.inner.emplace(ti(2), Tensor(labeled_shape_nchw(row.out[0], row.out[1], row.out[2], row.out[3]), row.type));
    const TensorMapLookup lookup(map);
    const auto compute = [&] { return calculate_operator_option(row.op, lookup); };
    HeldHeap plain;
    {
      // Forces the plain path until the end of this block. The block must close before the
      // measurement below, which is to run on the path chosen by default.
      const KernelPathScope path(KernelPath::Plain);
      plain = held_heap(compute);
    }
    // The scratch figure of the plan is compared with both measurements, the default path first
    // and the plain one second.
    expect_paths_held_as_planned({held_heap(compute), plain}, arms::Arm<OO::Resize>::plan(row.op, lookup).scratch);
  }
}

// A coordinate outside the input is refused before the sampling tables of
// the output's axes are made: here each would take 24 bytes for every one
// of its 2^24 positions.
TEST(ResizeArm, CoordinatesAreRefusedBeforeTheTablesAreMade) {
  // At 24 bytes a position, the table of such an axis would take 384 MiB.
  const std::uint64_t many = std::uint64_t{1} << 24;
  struct Row {
    const char* name;
    std::array<std::uint64_t, 4> out;
    std::vector<float> scales;
    std::string error;
  };
  // Asymmetric samples p / scale: output 1 lands on 1 / 0.5 = 2 along W and on 1 / 0.25 = 4 along
  // H. The input has one element, so anything past 1 is refused, and output 1 is already the first
  // to fail.
  const Row rows[] = {
      {"along W",
       {1, 1, 1, many},
       {1, 1, 1, 0.5f},
       "error: Resize: the source coordinate 2 of output 1 on axis 3 lies outside (-1, 1]"},
      {"along H",
       {1, 1, many, 1},
       {1, 1, 0.25f, 1},
       "error: Resize: the source coordinate 4 of output 1 on axis 2 lies outside (-1, 1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TensorMap map;
    map.inner.emplace(ti(1), nchw_tensor<float>(1, 1, 1, 1, ElementKind::Float32, {1}));
    map.inner.emplace(ti(2),
                      Tensor(labeled_shape_nchw(row.out[0], row.out[1], row.out[2], row.out[3]), ElementKind::Float32));
    std::string end;
    // The error text is stored from inside the measured call, so one run yields both the message
    // and the memory growth.
    const std::optional<std::uint64_t> grew = resident_growth(
        [&] { end = outcome(resize_op(row.scales, CT::Asymmetric, ResizeMode::Linear), TensorMapLookup(map)); });
    EXPECT_EQ(end, row.error);
    // The growth may be unavailable, and then only the error is checked. The limit of 16 MiB is
    // far below the 384 MiB table and also below the 64 MiB that the float result would take.
    if (grew) {
      EXPECT_LT(*grew, std::uint64_t{16} << 20);
    }
  }
}

}  // namespace
}  // namespace halcyte

/*
 * Checks conversion between real and quantized tensors: the values it yields, the path it takes,
 * the bounds and types it refuses and the memory it is planned to hold. requantize chooses among
 * four paths, a byte flip, fixed-point rescaling, vector lanes and a general way through
 * double-precision reals, and requantize_path reports that choice from types, shapes and bounds.
 * The value tests use small worked examples; the lane test takes the plain path as its reference
 * for larger inputs. The operator tests go through calculate_operator_option, where bad bounds
 * become errors and not panics.
 */
#include "executor/ops/quantize/requantize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/testing.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;

// One range and an empty axis list make a per-tensor type; scale and zero point follow from the
// range.
ElementType with_range(ElementKind kind, double min, double max) {
  return ElementType(kind, QuantizationInfo{{QuantizationParameter{min, max}}, {}});
}

TEST(Requantize, QuantizesRealsWithTiesAwayFromZeroAndSaturation) {
  // Divided by the scale of 0.5 these become 2.5, -2.5, NaN, both infinities, 200 and 0.4. Halves
  // go away from zero to 3 and -3, NaN becomes 0, and what lies past the range stops at 127 or
  // -128.
  const Tensor in = plain<float>({7}, ElementKind::Float32, {1.25f, -1.25f, NAN, INFINITY, -INFINITY, 100.0f, 0.2f});
  const Tensor out = declared({7}, ElementType::new_i8(0, 0.5));
  EXPECT_EQ(elements<std::int8_t>(requantize(in, out, -INF, INF)),
            (std::vector<std::int8_t>{3, -3, 0, 127, -128, 127, 0}));
  // Dequantization is (q - z) * s.
  const Tensor q = plain<std::int8_t>({3}, ElementType::new_i8(2, 0.5), {2, 5, -128});
  EXPECT_EQ(elements<float>(requantize(q, declared({3}, ElementKind::Float32), -INF, INF)),
            (std::vector<float>{0.0f, 1.5f, -65.0f}));
}

// Over one range the two types have the same scale and zero points 128 apart, so a conversion is
// code - 128, which is the same as flipping the top bit: 0 to -128, 128 to 0, 255 to 127. That
// shortcut holds as long as no clipping is asked for.
TEST(Requantize, FlipsTheTopBitBetweenUint8AndInt8OverOneRange) {
  const Tensor u = plain<std::uint8_t>({3}, with_range(ElementKind::Uint8, -1, 1), {0, 128, 255});
  const Tensor s = declared({3}, with_range(ElementKind::Int8, -1, 1));
  EXPECT_EQ(elements<std::int8_t>(requantize(u, s, -INF, INF)), (std::vector<std::int8_t>{-128, 0, 127}));
  const Tensor back = plain<std::int8_t>({3}, with_range(ElementKind::Int8, -1, 1), {-128, 0, 127});
  EXPECT_EQ(elements<std::uint8_t>(requantize(back, declared({3}, with_range(ElementKind::Uint8, -1, 1)), -INF, INF)),
            (std::vector<std::uint8_t>{0, 128, 255}));
  // A bounded clipping takes the real path: values beyond [-0.5, 0.5] clamp.
  const auto clipped = elements<std::int8_t>(requantize(u, s, -0.5, 0.5));
  // The ends -1 and 1 are clamped to -0.5 and 0.5, roughly codes -64 and 64. The checks ask just
  // that the extremes are gone, so they do not depend on how the range's zero point is rounded.
  EXPECT_GT(clipped[0], -128);
  EXPECT_LT(clipped[2], 127);
  EXPECT_EQ(clipped[1], 0);
}

TEST(Requantize, FixedPointRescaleFollowsTheWorkedExamples) {
  // The ratio is 255 / 4294967295, about 2^-24. It is split into a fraction in [0.5, 1), stored in
  // units of 2^-31, and a power of two: 2139095040 / 2^31 = 0.99609375, with shift -24.
  const auto [multiplier, shift] = quantize_multiplier((2.0 / 4294967295.0) / (2.0 / 255.0));
  EXPECT_EQ(multiplier, 2139095040);
  EXPECT_EQ(shift, -24);
  // 16777216 is 2^24, so it scales to about 0.996 and rounds to 1. The extremes scale to about
  // 127.5 in size, which gives 127 and -128.
  const std::vector<std::int32_t> wide{I32_MAX, 16777216, 0, -16777216, I32_MIN};
  RequantizeParams p{0, 0, multiplier, shift};
  EXPECT_EQ((requantize_and_clamp<std::int32_t, std::int8_t>(wide, p, -128, 127)),
            (std::vector<std::int8_t>{127, 1, 0, -1, -128}));
  // The zero point is added after scaling and before clamping: 127 - 128 = -1, 1 - 128 = -127, and
  // -1 - 128 = -129 is clamped to -128.
  p.output_zero_point = -128;
  EXPECT_EQ((requantize_and_clamp<std::int32_t, std::int8_t>(wide, p, -128, 127)),
            (std::vector<std::int8_t>{-1, -127, -128, -128, -128}));
  // 2.0 is 0.5 * 2^2, so the fraction is 2^30 and the shift 2. Ratios above 1 thus need a left
  // shift, and 1000 becomes 2000.
  const auto [m2, s2] = quantize_multiplier(2.0);
  EXPECT_EQ(m2, 1073741824);
  EXPECT_EQ(s2, 2);
  const std::vector<std::int32_t> thousand{1000};
  EXPECT_EQ(
      (requantize_and_clamp<std::int32_t, std::int32_t>(thousand, RequantizeParams{0, 0, m2, s2}, I32_MIN, I32_MAX)),
      (std::vector<std::int32_t>{2000}));
  EXPECT_EQ(quantize_multiplier(0.0), (std::pair<std::int32_t, std::int8_t>{0, 0}));
  // A ratio this small is flushed to zero. Nothing is lost, as even 2^31 * 2^-40 is far below one
  // half.
  EXPECT_EQ(quantize_multiplier(std::ldexp(1.0, -40)), (std::pair<std::int32_t, std::int8_t>{0, 0}));
  // Halves round away from zero in the final shift.
  EXPECT_EQ(multiply_by_quantized_multiplier(3, 1 << 30, -1), 1);
  EXPECT_EQ(multiply_by_quantized_multiplier(-3, 1 << 30, -1), -1);
  // The one product that overflows: -2^31 times a fraction of -1 would be 2^31, one past the
  // largest value, so it saturates.
  EXPECT_EQ(multiply_by_quantized_multiplier(I32_MIN, I32_MIN, 0), I32_MAX);
}

// From scale 0.5 to scale 1 with zero point -10, a code q becomes q / 2 - 10: -128 gives -74. The
// code -3 tells the paths apart: -1.5 rounds to -1 in the fixed-point multiply and gives -11,
// whereas the reals, rounding halves away from zero, would give -12.
TEST(Requantize, Int8ToInt8StaysInFixedPointAndPerChannelGoesThroughReals) {
  const ElementType narrow = ElementType::new_i8(0, 0.5);
  const ElementType wide = ElementType::new_i8(-10, 1.0);
  const Tensor in = plain<std::int8_t>({4}, narrow, {-128, -3, 3, 127});
  EXPECT_EQ(elements<std::int8_t>(requantize(in, declared({4}, wide), -INF, INF)),
            (std::vector<std::int8_t>{-74, -11, -8, 54}));
  // The bound 0.0 is a real value. In the output's codes it is the zero point -10, so -74 and -11
  // are raised to -10 and the others stay.
  EXPECT_EQ(elements<std::int8_t>(requantize(in, declared({4}, wide), 0.0, INF)),
            (std::vector<std::int8_t>{-10, -10, -8, 54}));

  // One range for each index of axis 0, so equal codes in the two rows stand for different reals
  // and no single multiplier can rescale them.
  ElementType per_channel(
      ElementKind::Int8,
      QuantizationInfo{{QuantizationParameter{-1, 1}, QuantizationParameter{-2, 2}}, {AxisIndex{0}}});
  const Tensor channels = plain<std::int8_t>({2, 1}, per_channel, {127, 127});
  const auto out =
      elements<std::int8_t>(requantize(channels, declared({2, 1}, with_range(ElementKind::Int8, -2, 2)), -INF, INF));
  // Channel 0 holds ~1.0 and channel 1 ~2.0 in the output's [-2, 2] range.
  EXPECT_NEAR(out[0], 63, 1);
  // 2.0 is the top of the output's range, so it must hit the last code exactly; channel 0 is
  // allowed one step either way around 1.0 / (4 / 255) = 63.75.
  EXPECT_EQ(out[1], 127);
}

// Floats for the lane comparisons: values on and next to the halfway points
// of the scales below, NaNs, infinities, both zeros, subnormals, values far
// past every 8-bit range, and a ramp.
std::vector<float> lane_floats(std::uint64_t count) {
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1.25f, -1.25f, 0.05f, 0.15f, -0.25f,
                            std::nextafter(1.25f, 2.0f), std::nextafter(-1.25f, -2.0f), 1e-40f, -1e-42f, 3e38f, -3e38f,
                            70000.0f,
                            // 35.5 scales of the range below exactly, where
                            // the product with the reciprocal is just short.
                            2.0139987468719482f, -2.0139987468719482f,
                            // Its quotient by the scale of the second range
                            // below lies just past -115.5, its product with
                            // the float reciprocal just short of it.
                            -6.181524753570557f};
  // One value in five is a special, at indices 2, 7, 12 and so on, so all 21 appear from 103
  // values on. The ramp runs over 601 steps with two slopes and reaches -300 * 0.05 = -15 at index
  // 0.
  std::vector<float> v(count);
  for (std::uint64_t i = 0; i < count; ++i)
    v[i] = i % 5 == 2 ? specials[(i / 5) % std::size(specials)]
                      : (static_cast<float>(i % 601) - 300.0f) * (i % 3 == 0 ? 0.05f : 0.0123f);
  return v;
}

// The lanes against the path through arrays of reals, bit for bit, on every
// instruction set and thread count: Float32 into Int8 and Uint8 and back,
// unbounded and clipped, counts past the parallel chunk, past the size from
// which dequantizing splits, and with vector tails, scales with exact and
// inexact quotients.
TEST(Requantize, VectorLanesMatchThePathThroughReals) {
  struct Case {
    const char* name;
    ElementType quantized;
    double min, max;
  };
  const Case cases[] = {
      {"i8, scale 0.5", ElementType::new_i8(0, 0.5), -INF, INF},
      {"i8, scale 0.1, zero point -3", ElementType::new_i8(-3, 0.1), -INF, INF},
      {"i8, scale 1/64, clipped to [0, 6]", ElementType::new_i8(-3, 1.0 / 64.0), 0.0, 6.0},
      {"u8, scale 0.0123, zero point 130", ElementType::new_u8(130, 0.0123), -INF, INF},
      {"u8, clipped to [-0.3, 0.7]", ElementType::new_u8(7, 0.05), -0.3, 0.7},
      {"i8 over an odd range", with_range(ElementKind::Int8, -0.37, 1.91), -INF, INF},
      {"i8, a quotient on a halfway point", with_range(ElementKind::Int8, -7.261741960552377, 7.205009601485561), -INF,
       INF},
      // Bounds keep the reals in double precision on every instruction set.
      {"i8, a quotient on a halfway point, clipped to [-5, 5]",
       with_range(ElementKind::Int8, -7.261741960552377, 7.205009601485561), -5.0, 5.0},
      {"i8, a float product short of a halfway point",
       with_range(ElementKind::Int8, -6.22939404720213, 7.418128105618034), -INF, INF},
  };
  // The count of 13 is shorter than many vectors and reaches the first three specials alone; the
  // two large counts are odd, so a tail remains after whole vectors.
  for (const std::uint64_t count : {std::uint64_t{13}, std::uint64_t{150001}, std::uint64_t{400001}}) {
    SCOPED_TRACE(count);
    const std::vector<float> floats = lane_floats(count);
    const Tensor reals = Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{count}}), ElementKind::Float32,
                                             Buffer::from_vec(floats));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Tensor codes_type = Tensor(TensorShape(UnlabeledShape{nd::Shape{count}}), c.quantized);
      std::vector<std::byte> plain_codes, plain_reals;
      {
        // The scope object sets the path until the block ends. The braces matter: without them the
        // plain path would still be in force during the comparison below, which would then compare
        // it with itself.
        const KernelPathScope path(KernelPath::Plain);
        plain_codes = bytes_of(requantize(reals, codes_type, c.min, c.max));
      }
      // Dequantizing starts from the plain path's codes, so a lane fault in quantizing cannot
      // carry over into the second comparison.
      const Tensor codes = Tensor::with_buffer(codes_type.shape, c.quantized, Buffer::from_vec(plain_codes));
      const Tensor back(TensorShape(UnlabeledShape{nd::Shape{count}}), ElementKind::Float32);
      {
        const KernelPathScope path(KernelPath::Plain);
        plain_reals = bytes_of(requantize(codes, back, c.min, c.max));
      }
      for_each_kernel_run([&] {
        // Compared as bytes, since a float comparison would treat the two zeros as equal and a NaN
        // as different from itself.
        EXPECT_EQ(bytes_of(requantize(reals, codes_type, c.min, c.max)), plain_codes);
        EXPECT_EQ(bytes_of(requantize(codes, back, c.min, c.max)), plain_reals);
      });
    }
  }
}

// Called directly, requantize panics on bounds it cannot order. The text depends on the route: the
// float pair stops when it clamps reals, the Int8 pair at an assertion of its own.
TEST(Requantize, InvertedBoundsStop) {
  const Tensor f = plain<float>({1}, ElementKind::Float32, {1.0f});
  EXPECT_PANIC((void)requantize(f, f, 1.0, 0.0), "min > max, or either was NaN. min = 1, max = 0");
  const Tensor q = plain<std::int8_t>({1}, ElementType::new_i8(0, 0.5), {1});
  EXPECT_PANIC((void)requantize(q, q, 1.0, 0.0), "assertion failed: min <= max");
}

// The clipping and the element types of the quantization operators come
// from the model: bounds requantize cannot order and raw integers, on which
// it stops, are refused by the arms naming the operator.
TEST(QuantizationArms, BoundsAndRawTypesOfTheModelAreRefused) {
  using OO = OperatorOption;
  // Tensor 1 holds the reals 1.0 and -2.0. Clipped to [-1, 0.5] they become 0.5 and -1.0, and with
  // zero point 128 and scale 0.5 the codes are 129 and 126.
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::int8_t>({2}, ElementType::new_i8(0, 0.5), {2, -4}));
  map.inner.emplace(ti(2), declared({2}, ElementType::new_u8(128, 0.5)));
  map.inner.emplace(ti(3), plain<std::int8_t>({2}, ElementKind::RawInt8, {2, -4}));
  map.inner.emplace(ti(4), declared({2}, ElementKind::RawInt32));
  map.inner.emplace(ti(5), declared({2}, ElementKind::Float32));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    OperatorOption op;
    std::string expected;
  };
  const Case cases[] = {
      {"clipped", OO::Requantize{ti(1), ti(2), {-1.0, 0.5}}, "-1: 129 126 "},
      {"inverted bounds", OO::Requantize{ti(1), ti(2), {1.0, 0.0}},
       "error: clipping min(1) should be at most max(0), neither NaN"},
      {"a NaN bound", OO::LowLevelRequantize{ti(1), ti(2), {nan, 0.0}},
       "error: clipping min(nan) should be at most max(0), neither NaN"},
      {"inverted bounds between Int8 types", OO::LowLevelRequantize{ti(1), ti(1), {1e30, 6.0}},
       "error: clipping min(1e+30) should be at most max(6), neither NaN"},
      {"raw integers in", OO::Dequantize{ti(3), ti(5)},
       "error: Dequantize: its input of raw_i8 elements holds no real values"},
      {"raw integers out", OO::Quantize{ti(5), ti(4)},
       "error: Quantize: its output of raw_i32 elements holds no real values"},
      {"raw integers requantized", OO::Requantize{ti(1), ti(4), Clipping::unbounded()},
       "error: Requantize: its output of raw_i32 elements holds no real values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = outcome(c.op, map);
    // For a run that succeeds, the operator is run again and its bytes are listed as unsigned
    // numbers, so the table does not depend on how outcome prints a type. The prefix is added here
    // and has to match the table.
    if (!got.starts_with("error")) {
      // The bytes of the result, as unsigned values.
      const Buffer b = calculate_operator_option(c.op, TensorMapLookup(map));
      got = "-1: ";
      for (const std::uint8_t v : b.as_slice<std::uint8_t>()) got += std::to_string(v) + " ";
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The path is decided from the types, shapes and bounds alone, so a plan
// made over declared tensors reads the one the data takes: the lanes take
// exactly what the path says they do.
TEST(Requantize, ThePathComesFromTypesShapesAndBounds) {
  using P = RequantizePath;
  const ElementType i8 = ElementType::new_i8(0, 0.5), u8 = ElementType::new_u8(0, 0.5);
  const ElementType per_channel(ElementKind::Int8, QuantizationInfo{{{-1, 1}, {-2, 2}}, {AxisIndex{1}}});
  // The scale is 1e-300 / 255, about 4e-303. That is far below the smallest float and would be 0
  // in single precision, so the type has to go through the reals.
  const ElementType tiny = with_range(ElementKind::Int8, 0, 1e-300);
  const Tensor lowered(TensorShape(LoweredActivationShape::new_hcw(1, 8, 8, 1, 1, 64)), ElementKind::Float32);
  struct Row {
    const char* name;
    Tensor input, output;
    double min, max;
    RequantizePath path;
  };
  // The byte flip needs equal ranges and no clipping; the fixed-point path needs per-tensor Int8
  // on both sides; the lanes need Float32 on one side, a usable per-tensor 8-bit type on the
  // other, equal sizes and at least one element. These rows send the rest through the reals, each
  // missing one of those conditions.
  const Row rows[] = {
      {"Uint8 to Int8 over one range", declared({4}, with_range(ElementKind::Uint8, -1, 1)),
       declared({4}, with_range(ElementKind::Int8, -1, 1)), -INF, INF, P::ByteFlip},
      {"the same, clipped", declared({4}, with_range(ElementKind::Uint8, -1, 1)),
       declared({4}, with_range(ElementKind::Int8, -1, 1)), -0.5, 0.5, P::Reals},
      {"Int8 to Int8", declared({4}, i8), declared({4}, ElementType::new_i8(3, 0.25)), -INF, INF, P::FixedPoint},
      {"Int8 per channel", declared({2, 2}, per_channel), declared({2, 2}, i8), -INF, INF, P::Reals},
      {"Float32 to Int8", declared({2, 3}, ElementKind::Float32), declared({2, 3}, i8), -INF, INF, P::Lanes},
      {"labeled Float32 to Int8", Tensor(TensorShape(LabeledShape::nhwc(1, 4, 4, 8)), ElementKind::Float32),
       Tensor(TensorShape(LabeledShape::nhwc(1, 4, 4, 8)), i8), -INF, INF, P::Lanes},
      {"Uint8 to Float32, clipped", declared({2, 3}, u8), declared({2, 3}, ElementKind::Float32), 0.0, 6.0, P::Lanes},
      {"Float32 to Int8 of other sizes", declared({2, 3}, ElementKind::Float32), declared({3, 2}, i8), -INF, INF,
       P::Reals},
      {"Float32 to Int8 per channel", declared({2, 2}, ElementKind::Float32), declared({2, 2}, per_channel), -INF, INF,
       P::Reals},
      {"Float32 to a scale the lanes cannot take", declared({4}, ElementKind::Float32), declared({4}, tiny), -INF, INF,
       P::Reals},
      {"a lowered Float32 input", lowered, declared({1, 2, 8, 8}, i8), -INF, INF, P::Reals},
      {"no elements", declared({0}, ElementKind::Float32), declared({0}, i8), -INF, INF, P::Reals},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(requantize_path(row.input, row.output, row.min, row.max), row.path);
    {
      // With the plain path forced, no row may report the lanes, or the reference used in the lane
      // comparison would not be independent of them.
      const KernelPathScope plain_path(KernelPath::Plain);
      EXPECT_NE(requantize_path(row.input, row.output, row.min, row.max), P::Lanes);
    }
    // Zero-filled data of the input's shape: the lanes take it where the path says.
    const Tensor filled =
        Tensor::with_buffer(row.input.shape, row.input.element_type,
                            Buffer::from_vec(std::vector<std::uint8_t>(row.input.size_in_bytes(), 0)));
    // Checked for these two paths because the lanes answer with an empty optional when they
    // decline, which is when the reals take over. The other two paths are settled without them.
    if (row.path == P::Lanes || row.path == P::Reals) {
      EXPECT_EQ(requantize_in_lanes(filled, row.output, row.min, row.max).has_value(), row.path == P::Lanes);
    }
  }
}

// Conversions of real layers are admitted; what a run cannot hold is not:
// codes through the reals, in doubles, and a result that takes the input's
// sizes whatever the output declares.
TEST(QuantizationArms, TheBudgetHoldsConversionsToTheirTensors) {
  using OO = OperatorOption;
  const ElementType f32 = ElementKind::Float32, i8 = ElementType::new_i8(-3, 0.02), u8 = ElementType::new_u8(7, 0.05);
  // Each row gives the operator, its declared tensors by id, the expected refusal, empty if the
  // run is admitted, and in the last two rows a limit. The rescale counts 1 GiB of input, twice 1
  // GiB of result and 8 bytes per code of scratch: 1 + 2 + 8 = 11 GiB, or 11811160064 B. The
  // Dequantize row's scratch is 2^28 * (8 + 4) - 4 = 3221225468 B: a double and a float per code,
  // less the 4 B already stated as result.
  const std::vector<BudgetRow> rows = {
      {"a 224 x 224 image quantized",
       OO::Quantize{ti(1), ti(2)},
       {{1, declared({1, 3, 224, 224}, f32)}, {2, declared({1, 3, 224, 224}, u8)}},
       ""},
      {"a 512-token encoder's output dequantized",
       OO::Dequantize{ti(1), ti(2)},
       {{1, declared({1, 512, 1024}, i8)}, {2, declared({1, 512, 1024}, f32)}},
       ""},
      {"256 channels at 56 x 56 rescaled and clipped",
       OO::Requantize{ti(1), ti(2), {0.0, 6.0}},
       {{1, declared({1, 256, 56, 56}, i8)}, {2, declared({1, 256, 56, 56}, ElementType::new_i8(5, 0.03))}},
       ""},
      {"an 8-bit rescale of 1 GiB through the reals where a run holds 8 GiB",
       OO::LowLevelRequantize{ti(1), ti(2), Clipping::unbounded()},
       {{1, declared({GIB}, u8)}, {2, declared({GIB}, ElementType::new_u8(0, 0.1))}},
       "LowLevelRequantize holds 11811160064 B in host memory (1073741824 B of inputs, twice 1073741824 B of results, "
       "8589934592 B of scratch), past the 8589934592 B a run may hold",
       8 * GIB},
      {"2^28 codes dequantized into an output of one",
       OO::Dequantize{ti(1), ti(2)},
       {{1, declared({GIB / 4}, u8)}, {2, declared({1}, f32)}},
       "Dequantize holds 3489660932 B in host memory (268435456 B of inputs, twice 4 B of results, 3221225468 B of "
       "scratch)",
       3 * GIB},
  };
  expect_budget_rows(rows);
}

}  // namespace
}  // namespace halcyte

/*
 * Checks elementwise quantized addition, subtraction, requantization, multiplication and division.
 * Parameter records come from the `create` functions or are written out by hand, and each expected
 * value can be worked out from the scales. Addition and requantization have scalar and AVX2 paths,
 * so their examples run under every instruction set the processor offers, and a random test
 * demands identical results from both. Later tests cover broadcasting, zero divisors, and the
 * 32-bit lane functions with their optional clipping.
 */
#include "npu_alu/vector_op.hpp"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::ArrayView;

// Runs `body` once per instruction set this processor has.
void on_every_isa(const std::function<void()>& body) {
  for (const AluIsa isa : {AluIsa::Scalar, AluIsa::Avx2}) {
    // Relies on the enum being ordered from least to most capable. Selecting a higher set than the
    // processor has would run instructions it cannot execute.
    if (isa > alu_best_isa()) continue;
    SCOPED_TRACE(isa == AluIsa::Scalar ? "scalar" : "avx2");
    // The selection holds for as long as this object lives, so it must be a named local declared
    // before the body runs.
    const AluIsaScope scope(isa);
    body();
  }
}

// One pair repeated over 40 elements: a whole vector block and a tail.
template <typename In, typename Out>
std::vector<Out> zip_repeated(In a, In b, const AddRequantParams& p) {
  const Array<In> lhs = Array<In>::from_elem({40}, a);
  const Array<In> rhs = Array<In>::from_elem({40}, b);
  Array<Out> out = Array<Out>::zeros({40});
  quantized_i8_binary_zip<In, Out>(out.view_mut(), lhs.view(), rhs.view(), p);
  return out.to_vec();
}

template <typename In, typename Out>
void expect_zip(In a, In b, const AddRequantParams& p, std::int32_t expected) {
  SCOPED_TRACE(testing::Message() << int(a) << ", " << int(b));
  // ASSERT_EQ returns from the enclosing function and so needs one returning void. On a mismatch
  // it leaves this helper after the first bad element, and the caller goes on with its next
  // example.
  for (const Out v : zip_repeated<In, Out>(a, b, p)) ASSERT_EQ(static_cast<std::int32_t>(v), expected);
}

TEST(AluVectorOp, AdditionExamples) {
  on_every_isa([] {
    AddRequantParams p = AddRequantParams::create(128, 128, 128, 0.02, 0.01, 0.04);
    expect_zip<std::uint8_t, std::uint8_t>(128, 128, p, 128);
    // Worked in real numbers: (178 - 128) x 0.02 + (228 - 128) x 0.01 = 2.0, and 2.0 / 0.04 = 50,
    // plus the zero point 128 gives 178.
    expect_zip<std::uint8_t, std::uint8_t>(178, 228, p, 178);
    expect_zip<std::uint8_t, std::uint8_t>(255, 255, p, 223);
    expect_zip<std::uint8_t, std::uint8_t>(0, 0, p, 32);
    // One step on the left is 0.02 / 0.04 = 0.5 output steps, which rounds up to 1. The next line
    // reaches the same half through the right operand, and the signed case below shows -0.5 going
    // to -1: halves move away from zero here.
    expect_zip<std::uint8_t, std::uint8_t>(129, 128, p, 129);
    expect_zip<std::uint8_t, std::uint8_t>(128, 130, p, 129);
    p = AddRequantParams::create(0, 0, 0, 0.02, 0.01, 0.04);
    expect_zip<std::int8_t, std::int8_t>(-1, 0, p, -1);
    expect_zip<std::int8_t, std::int8_t>(127, 127, p, 95);
    p = AddRequantParams::create(0, 0, 0, 0.02, 0.01, 0.01);
    // The output factor is 2 x 0.02 / 0.01 = 4, divided by 2^20: 0.5 x 2^-17. Results reach 3 x
    // 127 = 381, which clamps to 127 for int8 but passes through whole when the output type is
    // int32.
    EXPECT_EQ(p.output_shift, -17);
    expect_zip<std::int8_t, std::int8_t>(127, 127, p, 127);
    expect_zip<std::int8_t, std::int32_t>(127, 127, p, 381);
    expect_zip<std::int8_t, std::int8_t>(-128, -128, p, -128);
    expect_zip<std::int8_t, std::int32_t>(-128, -128, p, -384);
    p = AddRequantParams::create(128, 128, 128, 0.02, 0.01, 0.01);
    expect_zip<std::uint8_t, std::uint8_t>(255, 255, p, 255);
    expect_zip<std::uint8_t, std::uint8_t>(200, 200, p, 255);
    expect_zip<std::uint8_t, std::uint8_t>(0, 0, p, 0);
    p = AddRequantParams::create_sub(0, 0, 0, false, 0.02, 0.01, 0.04);
    // (100 x 0.02 - 50 x 0.01) / 0.04 = 37.5 rounds to 38. The swapped record computes rhs - lhs
    // and gives -38 for the same operands.
    expect_zip<std::int8_t, std::int8_t>(100, 50, p, 38);
    p = AddRequantParams::create_sub(0, 0, 0, true, 0.02, 0.01, 0.04);
    expect_zip<std::int8_t, std::int8_t>(100, 50, p, -38);
    p = AddRequantParams::create(0, 0, 0, 0.02, 0.02, 0.04);
    expect_zip<std::int8_t, std::int8_t>(3, 0, p, 2);
    expect_zip<std::int8_t, std::int8_t>(1, 2, p, 2);
    // Records written out.
    AddRequantParams r{1073741824, 1073741824, 0, 0, 0, -1, -19, 20};
    // This record means (lhs + rhs / 2) / 2: (10 + 4) / 2 = 7. A negated right multiplier gives
    // (10 - 4) / 2 = 3. With zero points, 13 - 3 and 3 + 5 are again 10 and 8, and the output zero
    // point 4 makes 11.
    expect_zip<std::int8_t, std::int8_t>(10, 8, r, 7);
    r.rhs_multiplier = -1073741824;
    expect_zip<std::int8_t, std::int8_t>(10, 8, r, 3);
    r = {1073741824, 1073741824, 3, -5, 4, -1, -19, 20};
    expect_zip<std::int8_t, std::int8_t>(3, -5, r, 4);
    expect_zip<std::int8_t, std::int8_t>(13, 3, r, 11);
  });
}

// The vector loops against the scalar ones on random records and data,
// contiguous and strided.
TEST(AluVectorOp, VectorPathsEqualTheScalarOnes) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::int32_t> any(I32_MIN, I32_MAX);
  std::uniform_real_distribution<double> scale(0.001, 4.0);
  std::uniform_int_distribution<int> zero_point(-300, 300);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    double s1 = scale(rng), s2 = scale(rng);
    // `create` panics when the left scale is smaller than the right one, so the larger goes first.
    if (s1 < s2) std::swap(s1, s2);
    AddRequantParams add =
        AddRequantParams::create(zero_point(rng), zero_point(rng), zero_point(rng), s1, s2, scale(rng) / 64);
    // Overwrites the computed shift with any byte, including counts of 32 and more, to check that
    // both paths treat such records alike.
    if (round % 10 == 0) add.left_shift = static_cast<std::uint8_t>(byte(rng));
    // The extreme multiplier: I32_MIN times itself, doubled, is 2^63, one past int64, so a
    // doubling multiplication needs a special case that both paths must share.
    if (round % 7 == 0) add.output_multiplier = I32_MIN;
    const UnaryRequantParams requant{any(rng) / (round % 2 == 0 ? 1 : 65536), zero_point(rng),
                                     round % 5 == 0 ? I32_MIN : any(rng),
                                     static_cast<std::int8_t>(std::uniform_int_distribution<int>(-31, 40)(rng))};
    // Lengths run from 67 to 266, so every possible tail length after blocks of 32 occurs at some
    // point.
    const std::size_t n = 67 + static_cast<std::size_t>(round);
    // Twice the length, because the strided view takes every second element and reaches index 2 x
    // (n - 1).
    std::vector<std::uint8_t> a(2 * n), b(2 * n);
    std::vector<std::int32_t> values(n);
    for (auto& v : a) v = static_cast<std::uint8_t>(byte(rng));
    for (auto& v : b) v = static_cast<std::uint8_t>(byte(rng));
    // The right shift by 12 keeps values within about 2^19 in magnitude; full-range values in
    // every third round mostly test the clamping instead.
    for (auto& v : values) v = round % 3 == 0 ? any(rng) : any(rng) >> 12;
    // Everything random is drawn before this lambda, so two calls see the same records and data
    // and differ only in instruction set. It covers unsigned, signed and strided addition, then
    // requantization to both byte types.
    const auto run = [&](AluIsa isa) {
      const AluIsaScope scope(isa);
      std::vector<std::uint8_t> u(n), strided(n);
      std::vector<std::int8_t> s(n);
      const auto va = ArrayView<std::uint8_t>::from_data(a, {n});
      const auto vb = ArrayView<std::uint8_t>::from_data(b, {n});
      quantized_i8_binary_zip<std::uint8_t, std::uint8_t>(nd::ArrayViewMut<std::uint8_t>::from_data(u, {n}), va, vb,
                                                          add);
      const auto sa = ArrayView<std::int8_t>::from_data({reinterpret_cast<const std::int8_t*>(a.data()), n}, {n});
      const auto sb = ArrayView<std::int8_t>::from_data({reinterpret_cast<const std::int8_t*>(b.data()), n}, {n});
      quantized_i8_binary_zip<std::int8_t, std::int8_t>(nd::ArrayViewMut<std::int8_t>::from_data(s, {n}), sa, sb, add);
      // Stride 2 on the left operand alone keeps its elements apart in memory, so a loop that
      // loads neighbouring bytes would give a different answer.
      const auto wa = ArrayView<std::uint8_t>::from_data(a, {n}, {2});
      quantized_i8_binary_zip<std::uint8_t, std::uint8_t>(nd::ArrayViewMut<std::uint8_t>::from_data(strided, {n}), wa,
                                                          vb, add);
      const auto vv = ArrayView<std::int32_t>::from_data(values, {n});
      return std::make_tuple(u, s, strided, requantize_collect<std::int8_t>(vv, requant),
                             requantize_collect<std::uint8_t>(vv, requant));
    };
    // Comparison needs both paths, so it happens only on processors with AVX2.
    if (alu_best_isa() == AluIsa::Avx2) {
      ASSERT_EQ(run(AluIsa::Scalar), run(AluIsa::Avx2));
    }
  }
}

TEST(AluVectorOp, RequantizeCollectExamples) {
  on_every_isa([] {
    const std::vector<std::int32_t> values = {0, 1, 3, -3, 510, -300};
    const auto view = ArrayView<std::int32_t>::from_data(values, {6});
    // Multiplier 2^30 with shift 0 is a factor of one half. Halves go up here: 1.5 becomes 2 and
    // -1.5 becomes -1, unlike addition, where -0.5 became -1. After adding 128, the results for
    // 510 and -300 leave the byte range and clamp to 255 and 0.
    EXPECT_EQ(requantize_collect<std::uint8_t>(view, {0, 128, 1073741824, 0}),
              (std::vector<std::uint8_t>{128, 129, 130, 127, 255, 0}));
    EXPECT_EQ(requantize_collect<std::int8_t>(view, {0, 0, 1073741824, 0}),
              (std::vector<std::int8_t>{0, 1, 2, -1, 127, -128}));
    const std::vector<std::int32_t> ten(40, 10);
    // The input zero point comes off before scaling and the output one is added after: (10 - 2) /
    // 2 + 3 = 7.
    for (const std::int8_t v :
         requantize_collect<std::int8_t>(ArrayView<std::int32_t>::from_data(ten, {40}), {2, 3, 1073741824, 0}))
      ASSERT_EQ(v, 7);
    const std::vector<std::int32_t> big = {1000, -20};
    EXPECT_EQ(requantize_collect<std::int8_t>(ArrayView<std::int32_t>::from_data(big, {2}), {0, 0, 1073741824, 1}),
              (std::vector<std::int8_t>{127, -20}));
    EXPECT_EQ(requantize_collect<std::uint8_t>(ArrayView<std::int32_t>::from_data(big, {2}), {0, 0, 1073741824, 1}),
              (std::vector<std::uint8_t>{255, 0}));
    // A zero dimension means no elements, so nothing is read and the result is empty.
    EXPECT_TRUE(requantize_collect<std::int8_t>(ArrayView<std::int32_t>::from_data({}, {0, 3}), {}).empty());
    // Row-major order of a transposed view, not memory order.
    const std::vector<std::int32_t> grid = {0, 2, 4,  //
                                            6, 8, 10};
    const auto transposed = ArrayView<std::int32_t>::from_data(grid, {2, 3}).reversed_axes();
    EXPECT_EQ(requantize_collect<std::int8_t>(transposed, {0, 0, 1073741824, 1}),
              (std::vector<std::int8_t>{0, 6, 2, 8, 4, 10}));
  });
}

TEST(AluVectorOp, ZipReadsBroadcastViewsAndRankZero) {
  on_every_isa([] {
    const AddRequantParams p{1073741824, 1073741824, 0, 0, 0, -1, -19, 20};
    const std::vector<std::int8_t> row = {10, 20, 30};
    const std::vector<std::int8_t> col = {8, 0};
    const auto lhs = ArrayView<std::int8_t>::from_data(row, {3}).broadcast({2, 3});
    const auto rhs = ArrayView<std::int8_t>::from_data(col, {2, 1}).broadcast({2, 3});
    Array<std::int32_t> out = Array<std::int32_t>::zeros({2, 3});
    quantized_i8_binary_zip<std::int8_t, std::int32_t>(out.view_mut(), *lhs, *rhs, p);
    // Row and column are stretched to 2 x 3 without copying. With this record the first output row
    // is (10 + 4) / 2 = 7, then 12 and 17; the second adds 0 and gives 5, 10, 15.
    EXPECT_EQ(out.to_vec(), (std::vector<std::int32_t>{7, 12, 17, 5, 10, 15}));
    const std::vector<std::int8_t> one = {10}, two = {8};
    Array<std::int8_t> scalar = Array<std::int8_t>::zeros({});
    quantized_i8_binary_zip<std::int8_t, std::int8_t>(scalar.view_mut(), ArrayView<std::int8_t>::from_data(one, {}),
                                                      ArrayView<std::int8_t>::from_data(two, {}), p);
    EXPECT_EQ(scalar.to_vec(), (std::vector<std::int8_t>{7}));
  });
}

TEST(AluVectorOp, DivisionElements) {
  const DivRequantParams unit = DivRequantParams::create(0, 0, 0, 1.0, 1.0, 1.0);
  EXPECT_EQ(unit.multiplier, 1073741824);
  EXPECT_EQ(unit.shift, 1);
  // Halves go up again: 7 / 2 gives 4 and -7 / 2 gives -3. A zero divisor does not stop: a
  // positive dividend gives the largest value, while zero and negative dividends give the
  // smallest.
  const struct {
    std::int8_t a, b, expected;
  } cases[] = {{100, 3, 33}, {-100, 3, -33}, {127, -1, -127}, {7, 2, 4},   {-7, 2, -3},
               {0, 3, 0},    {5, 0, 127},    {-5, 0, -128},   {0, 0, -128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << " / " << int(c.b));
    EXPECT_EQ(quantized_div_element<std::int8_t>(unit, c.a, c.b), c.expected);
  }
  const DivRequantParams u8 = DivRequantParams::create(100, 50, 7, 1.0, 1.0, 1.0);
  // The divisor counts as zero when it equals its zero point, 50. Here (101 - 100) / 0 is positive
  // over zero, so 255; equal or smaller dividends give 0. A real quotient is 100 / 1 + 7 = 107.
  EXPECT_EQ(quantized_div_element<std::uint8_t>(u8, 101, 50), 255);
  EXPECT_EQ(quantized_div_element<std::uint8_t>(u8, 100, 50), 0);
  EXPECT_EQ(quantized_div_element<std::uint8_t>(u8, 0, 50), 0);
  EXPECT_EQ(quantized_div_element<std::uint8_t>(u8, 200, 51), 107);
  // 32 bits: unclamped, and the zero-divisor values without the zero point.
  const DivRequantParams wide = DivRequantParams::create(0, 0, 10, 1.0, 1.0, 1.0);
  EXPECT_EQ(wide.divide_i32(1000000, 3), 333343);
  EXPECT_EQ(wide.divide_i32(5, 0), I32_MAX);
  EXPECT_EQ(wide.divide_i32(0, 0), I32_MIN);
  EXPECT_EQ(wide.divide_i32(-5, 0), I32_MIN);
}

// A rescale exponent of -32 or below comes from the data; it rounds in 64
// bits instead of stopping.
TEST(AluVectorOp, DivisionWithAVeryNegativeRescaleExponent) {
  const DivRequantParams tenth = DivRequantParams::create(5, 0, 9, 0.1, 0.1, 0.1);
  EXPECT_EQ(tenth.shift, 4);
  // The dividend equals its zero point, so the quotient is 0 and only the output zero point 9
  // remains.
  EXPECT_EQ(quantized_div_element<std::int8_t>(tenth, 5, 100), 9);  // k = 4 - 31 - 6 = -33
  const DivRequantParams unit = DivRequantParams::create(0, 0, 0, 1.0, 1.0, 1.0);
  EXPECT_EQ(quantized_div_element<std::int8_t>(unit, 1, 100), 0);  // k = -35
  EXPECT_EQ(unit.divide_i32(1, 100), 0);
  const std::vector<std::int32_t> left = {1}, right = {100};
  EXPECT_EQ(quantized_div_lanes(left, right, unit, std::nullopt), (std::vector<std::int32_t>{0}));
}

TEST(AluVectorOp, DivisionBroadcasts) {
  const DivRequantParams unit = DivRequantParams::create(0, 0, 0, 1.0, 1.0, 1.0);
  const std::vector<std::int8_t> col = {100, -100};
  const std::vector<std::int8_t> row = {3, 2, 0};
  const Array<std::int8_t> r = quantized_div<std::int8_t>(unit, ArrayView<std::int8_t>::from_data(col, {2, 1}),
                                                          ArrayView<std::int8_t>::from_data(row, {1, 3}));
  EXPECT_EQ(r.shape(), (nd::Shape{2, 3}));
  // Each column value meets each row value: 100 / 3, 100 / 2, 100 / 0, then the same with -100.
  // The zero divisor yields a different extreme in each row because the sign of the dividend
  // decides.
  EXPECT_EQ(r.to_vec(), (std::vector<std::int8_t>{33, 50, 127, -33, -50, -128}));
  const std::vector<std::int8_t> six = {6, 6, 6, 12, 12, 12};
  const Array<std::int8_t> by_row = quantized_div<std::int8_t>(unit, ArrayView<std::int8_t>::from_data(six, {2, 3}),
                                                               ArrayView<std::int8_t>::from_data(row, {3}));
  EXPECT_EQ(by_row.to_vec(), (std::vector<std::int8_t>{2, 3, 127, 4, 6, 127}));
  const std::vector<std::int8_t> two = {2};
  const Array<std::int8_t> by_scalar = quantized_div<std::int8_t>(unit, ArrayView<std::int8_t>::from_data(six, {2, 3}),
                                                                  ArrayView<std::int8_t>::from_data(two, {}));
  EXPECT_EQ(by_scalar.to_vec(), (std::vector<std::int8_t>{3, 3, 3, 6, 6, 6}));
  // 2 and 4 differ and neither is 1, so the shapes cannot be stretched to match. This comes back
  // as an error the caller can handle, not as a panic.
  const std::vector<std::int8_t> twelve(12, 1);
  EXPECT_ERROR_CHAIN(quantized_div<std::int8_t>(unit, ArrayView<std::int8_t>::from_data(six, {2, 3}),
                                                ArrayView<std::int8_t>::from_data(twelve, {4, 3})),
                     "incompatible shapes: [2, 3], [4, 3]");
  const nd::Shape shapes[] = {{2, 1}, {1, 3}};
  EXPECT_EQ(broadcast_shapes(shapes), (nd::Shape{2, 3}));
  // With no shapes at all there is no answer, which differs from a rank-0 shape.
  EXPECT_FALSE(broadcast_shapes({}));
}

TEST(AluVectorOp, LaneMultiplicationAndDivision) {
  const MulRequantParams half{0, 0, 0, 1073741824, 0};
  const std::vector<std::int32_t> left = {41, -41, 40}, ones = {1, 1, 1};
  // 20.5 goes up to 21 and -20.5 goes up to -20.
  EXPECT_EQ(quantized_mul_lanes(left, ones, half, std::nullopt), (std::vector<std::int32_t>{21, -20, 20}));
  const std::vector<std::int32_t> five = {1, 2, 3, 4, 5};
  // Lanes are paired up to the shorter input: five against three gives three results.
  EXPECT_EQ(quantized_mul_lanes(five, ones, half, std::nullopt).size(), 3u);
  // With no lanes the reversed clip range goes unnoticed; the last check of this test shows the
  // same range stopping a call that has lanes.
  EXPECT_TRUE(quantized_mul_lanes({}, ones, half, LaneClip{6, 5}).empty());
  const MulFloatParams f_half{0.5, 0, 0, 0};
  const std::vector<std::int32_t> f_left = {5, -5, 30};
  // The float version rounds halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3, where
  // the integer version would give -2.
  EXPECT_EQ(quantized_mul_lanes_float(f_left, ones, f_half, std::nullopt), (std::vector<std::int32_t>{3, -3, 15}));
  const std::vector<std::int32_t> big = {16777217}, one = {1};
  // 16777217 is 2^24 + 1, which a 32-bit float cannot hold. The result 16777216 shows that lanes
  // pass through single precision.
  EXPECT_EQ(quantized_mul_lanes_float(big, one, MulFloatParams{1.0, 0, 0, 0}, std::nullopt),
            (std::vector<std::int32_t>{16777216}));
  // A result of 1e10 saturates to I32_MAX first; the zero point is added afterwards, as the next
  // case shows.
  EXPECT_EQ(quantized_mul_lanes_float(one, one, MulFloatParams{1e10, 0, 0, 0}, std::nullopt),
            (std::vector<std::int32_t>{I32_MAX}));
  EXPECT_EQ(quantized_mul_lanes_float(one, one, MulFloatParams{1e10, 0, 0, 5}, std::nullopt),
            (std::vector<std::int32_t>{I32_MIN + 4}));  // the zero point wraps
  const DivRequantParams div{0, 0, 0, 1073741824, 1};
  const std::vector<std::int32_t> dividends = {5, 0, -5}, zeros = {0, 0, 0};
  EXPECT_EQ(quantized_div_lanes(dividends, zeros, div, std::nullopt),
            (std::vector<std::int32_t>{I32_MAX, I32_MIN, I32_MIN}));
  // The output zero point 10 is not added to the zero-divisor values, so I32_MAX cannot wrap.
  EXPECT_EQ(quantized_div_lanes(dividends, zeros, DivRequantParams{0, 0, 10, 1073741824, 1}, std::nullopt),
            (std::vector<std::int32_t>{I32_MAX, I32_MIN, I32_MIN}));
  // Clipping comes after the zero-divisor values are chosen, so they end up at the clip limits.
  EXPECT_EQ(quantized_div_lanes(dividends, zeros, div, LaneClip{-128, 127}),
            (std::vector<std::int32_t>{127, -128, -128}));
  const std::vector<std::int32_t> wide = {1000, -1000, 3};
  EXPECT_EQ(quantized_mul_lanes(wide, ones, MulRequantParams{0, 0, 0, 1073741824, 1}, LaneClip{-128, 127}),
            (std::vector<std::int32_t>{127, -128, 3}));
  EXPECT_EQ(quantized_mul_lanes(wide, ones, MulRequantParams{0, 0, 0, 1073741824, 1}, std::nullopt),
            (std::vector<std::int32_t>{1000, -1000, 3}));
  // Equal limits are allowed and force every lane to that value; only a minimum above the maximum
  // is refused.
  EXPECT_EQ(quantized_mul_lanes_float(wide, ones, f_half, LaneClip{5, 5}), (std::vector<std::int32_t>{5, 5, 5}));
  EXPECT_PANIC(quantized_div_lanes(dividends, ones, div, LaneClip{6, 5}), "assertion failed: min <= max");
}

}  // namespace
}  // namespace halcyte

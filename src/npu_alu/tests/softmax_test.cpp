/*
 * Checks softmax and L1/L2 normalization of quantized rows against worked values, over four
 * architecture kinds. Softmax needs a table from `softmax_exp_table` first; it looks up each
 * value's distance from the row maximum, sums the terms in fixed point and scales by the
 * reciprocal of the sum. Normalization needs no table and scales by the inverse of the row's norm.
 * Both work along the last axis, treat rows independently, and saturate long sums at 2^31 - 1. The
 * small helpers wrap one row as a rank-1 array so that examples stay short.
 */
#include "npu_alu/softmax.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_alu/reciprocal.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::Shape;

const ArchitectureKind KINDS[] = {ArchitectureKind::Tavrin, ArchitectureKind::Ostraval, ArchitectureKind::TavrinB0,
                                  ArchitectureKind::TavrinLike};

template <typename T>
std::vector<T> softmax_of(std::vector<T> row, const Array<std::int32_t>& table, std::uint64_t fraction_bits,
                          std::int32_t num_dummy, ArchitectureKind kind) {
  const std::uint64_t len = row.size();
  return quantized_softmax(Array<T>::from_vec({len}, row), table.view(), fraction_bits, num_dummy, kind).to_vec();
}

TEST(SoftmaxExpTable, EntriesOfScaleAndBeta) {
  const auto table = softmax_exp_table(0.1, 1.0f);
  ASSERT_EQ(table.shape(), Shape({256}));
  // The index is the value minus the row maximum, wrapped to 8 bits: 0 is the maximum itself, 255
  // means one below, 254 two below. Entry 128 is exp(-12.8) x 2^31 = 5929 and entry 1 is
  // exp(-25.5) x 2^31, which rounds to 0. Exactly 1.0 would be 2^31, so entry 0 saturates to 2^31
  // - 1.
  EXPECT_EQ(table.at({0}), 2147483647);
  EXPECT_EQ(table.at({255}), static_cast<std::int32_t>(std::round(std::exp(-0.1) * 2147483648.0)));
  EXPECT_EQ(table.at({254}), static_cast<std::int32_t>(std::round(std::exp(-0.2) * 2147483648.0)));
  EXPECT_EQ(table.at({128}), 5929);
  EXPECT_EQ(table.at({1}), 0);
  // A beta of 0 makes every exponent 0, so every entry is a saturated 1.0. Softmax with this table
  // ignores the values and spreads the output evenly.
  EXPECT_EQ(softmax_exp_table(0.5, 0.0f).to_vec(), std::vector<std::int32_t>(256, 2147483647));
  EXPECT_EQ(softmax_exp_table(std::nan(""), 1.0f).to_vec(), std::vector<std::int32_t>(256, 0));
  // With an infinite scale, the entry for distance 0 is 0 x infinity = NaN, which is stored as 0
  // like the vanishing exponentials around it.
  EXPECT_EQ(softmax_exp_table(std::numeric_limits<double>::infinity(), 1.0f).to_vec(),
            std::vector<std::int32_t>(256, 0));
  // A negative scale turns the exponents positive; results of 1.0 or more all saturate.
  EXPECT_EQ(softmax_exp_table(-0.1, 1.0f).to_vec(), std::vector<std::int32_t>(256, 2147483647));
}

TEST(QuantizedSoftmax, ExamplesPerTypeAndKind) {
  const auto table = softmax_exp_table(0.1, 1.0f);
  const auto flat = softmax_exp_table(1.0, 0.0f);
  for (const ArchitectureKind kind : KINDS) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Outputs are in units of 2^-8, and signed ones are moved down by 128. A lone value has
    // probability 1.0 = 256, one past the range, so it clamps to 255 unsigned and 127 signed.
    EXPECT_EQ(softmax_of<std::int8_t>({42}, table, 8, 0, kind), (std::vector<std::int8_t>{127}));
    EXPECT_EQ(softmax_of<std::uint8_t>({42}, table, 8, 0, kind), (std::vector<std::uint8_t>{255}));
    EXPECT_EQ(softmax_of<std::int8_t>({3, 3}, table, 8, 0, kind), (std::vector<std::int8_t>{0, 0}));
    EXPECT_EQ(softmax_of<std::uint8_t>({3, 3}, table, 8, 0, kind), (std::vector<std::uint8_t>{128, 128}));
    // A distance of 10 at scale 0.1 is e^-1 = 0.368. The shares are 1 / 1.368 x 256 = 187 and 69,
    // less 128: 59 and -59.
    EXPECT_EQ(softmax_of<std::int8_t>({10, 0}, table, 8, 0, kind), (std::vector<std::int8_t>{59, -59}));
    EXPECT_EQ(softmax_of<std::uint8_t>({200, 190, 180}, table, 8, 0, kind), (std::vector<std::uint8_t>{170, 63, 23}));
    EXPECT_EQ(softmax_of<std::int8_t>({-128, 127}, table, 8, 0, kind), (std::vector<std::int8_t>{-128, 127}));
    EXPECT_EQ(softmax_of<std::int8_t>({1, 2, 3, 4}, flat, 8, 0, kind), (std::vector<std::int8_t>(4, -64)));
    EXPECT_EQ(softmax_of<std::uint8_t>({1, 2, 3, 4}, flat, 8, 0, kind), (std::vector<std::uint8_t>(4, 64)));
    // Dummies: copies of the last element taken off the sum.
    EXPECT_EQ(softmax_of<std::int8_t>({10, 0, 0}, table, 8, 1, kind), (std::vector<std::int8_t>{59, -59, -59}));
    // Two dummies cancel both terms, leaving a sum of 0. That is accepted and gives the lowest
    // output instead of dividing by zero.
    EXPECT_EQ(softmax_of<std::int8_t>({5, 5}, table, 8, 2, kind), (std::vector<std::int8_t>{-128, -128}));
    // In the sum a term of 1.0 counts as 2^19, so 2 - 3 terms leave -2^19 = -524288. A negative
    // sum stops the computation.
    EXPECT_PANIC(softmax_of<std::int8_t>({5, 5}, table, 8, 3, kind), "sum_of_exps(-524288) should be non-negative");
    // The count times the last term wraps in 32 bits: 8192 x 2^19 is 0, and
    // 2^19 + 4096 x 2^19 passes 2^31 - 1.
    EXPECT_EQ(softmax_of<std::int8_t>({5}, table, 8, 8192, kind), (std::vector<std::int8_t>{127}));
    EXPECT_PANIC(softmax_of<std::int8_t>({5}, table, 8, -4096, kind),
                 "sum_of_exps(-2146959360) should be non-negative");
    // An all-zero table: sum 0, the lowest output throughout.
    const auto zeros = softmax_exp_table(std::nan(""), 1.0f);
    EXPECT_EQ(softmax_of<std::uint8_t>({1, 9}, zeros, 8, 0, kind), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(softmax_of<std::int8_t>({1, 9}, zeros, 8, 0, kind), (std::vector<std::int8_t>{-128, -128}));
  }
}

TEST(QuantizedSoftmax, StopsAndShapes) {
  const auto table = softmax_exp_table(0.1, 1.0f);
  const auto k = ArchitectureKind::Tavrin;
  // The final right shift is 31 - fraction_bits plus the reciprocal's shift, which is 0 for a sum
  // of 1.0. With 32 fraction bits it is -1, seen as a huge unsigned exponent, and the shift
  // refuses it.
  EXPECT_PANIC(softmax_of<std::int8_t>({1}, table, 32, 0, k),
               "exponent(18446744073709551615) should be less than bit_len(32)");
  const auto short_table = Array<std::int32_t>::from_elem({4}, 1 << 30);
  // The value 0 lies 9 below the maximum, so it reads index 256 - 9 = 247. A table shorter than
  // 256 entries stops only when a row reaches past its end.
  EXPECT_PANIC(softmax_of<std::int8_t>({9, 0}, short_table, 8, 0, k),
               "index out of bounds: the len is 4 but the index is 247");
  EXPECT_PANIC(quantized_softmax(Array<std::int8_t>::zeros(Shape()), table.view(), 8, 0, k), "array has no last axis");
  const auto wide = Array<std::int8_t>::zeros({2, 3});
  // Rows must be contiguous in memory. The transposed copy keeps its column-first strides, so it
  // is refused rather than reordered.
  EXPECT_PANIC(quantized_softmax(Array<std::int8_t>(wide.view().reversed_axes().to_owned()), table.view(), 8, 0, k),
               "array of shape [3, 2] and strides [1, 3] is not in standard layout");
  // No rows, or an empty last axis: unchanged.
  EXPECT_EQ(quantized_softmax(Array<std::int8_t>::zeros({0, 3}), table.view(), 8, 0, k).shape(), Shape({0, 3}));
  EXPECT_EQ(quantized_softmax(Array<std::int8_t>::zeros({3, 0}), table.view(), 8, 0, k).shape(), Shape({3, 0}));
  // Rows of a rank-3 array are independent (e / (e + 2) and 1 / 3 of 256, less
  // 128); the table is read through its stride.
  const auto spread = Array<std::int32_t>::from_shape_fn(
      {512}, [&](std::span<const std::uint64_t> i) { return i[0] % 2 == 0 ? table.at({i[0] / 2}) : -1; });
  // Taking every second entry gives back the original table. Odd positions hold -1, so a reader
  // that ignored the stride would pick up wrong terms.
  const auto strided = spread.view().slice_axis(0, nd::Slice(0, std::nullopt, 2));
  const auto rows = Array<std::int8_t>::from_vec({2, 1, 3}, {10, 0, 0, 5, 5, 5});
  EXPECT_EQ(quantized_softmax(rows, strided, 8, 0, k).to_vec(),
            (std::vector<std::int8_t>{19, -74, -74, -43, -43, -43}));
}

TEST(QuantizedSoftmax, LongRowOfEqualValuesSaturatesItsSum) {
  // 5000 terms of 1.0 leave 32 bits; the sum stops at 2^31 - 1 instead of wrapping.
  const auto table = softmax_exp_table(0.1, 1.0f);
  for (const ArchitectureKind kind : KINDS) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Each term is 2^19, so 4096 of them already reach 2^31. The saturated sum stands for about
    // 4096.0, which makes each output near 65536 / 4096 = 16. That is why 16 fraction bits are
    // used: with 8 the result would round to 0.
    const auto out = quantized_softmax(Array<std::uint8_t>::from_elem({5000}, 7), table.view(), 16, 0, kind);
    // The expected value is rebuilt from the same reciprocal helpers, and TavrinB0 has its own
    // variant, so the test follows the kind instead of a fixed number.
    const auto [multiplier, shift] = kind == ArchitectureKind::TavrinB0 ? reciprocal_quantized_hw(2147483647, 12, kind)
                                                                        : reciprocal_quantized(2147483647, 12);
    const std::int32_t expected = rounding_right_shift(saturating_rounding_doubling_high_mul(multiplier, 2147483647),
                                                       static_cast<std::uint64_t>(shift + 31 - 16));
    EXPECT_EQ(out.to_vec(), std::vector<std::uint8_t>(5000, static_cast<std::uint8_t>(expected)));
  }
}

template <typename T>
std::vector<T> lp_of(std::vector<T> row, std::int32_t z_in, std::int32_t z_out, std::uint64_t p,
                     ArchitectureKind kind) {
  const std::uint64_t len = row.size();
  return quantized_lp_normalization(Array<T>::from_vec({len}, row), z_in, z_out, p, kind).to_vec();
}

TEST(QuantizedLpNormalization, ExamplesPerTypeAndKind) {
  for (const ArchitectureKind kind : KINDS) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Outputs are in units of 1/128. The L2 norm of {3, 4} is 5, so 0.6 x 128 = 76.8 gives 77 and
    // 0.8 x 128 = 102.4 gives 102. In the unsigned case both zero points are 128, which only moves
    // the same results up.
    EXPECT_EQ(lp_of<std::int8_t>({3, 4}, 0, 0, 2, kind), (std::vector<std::int8_t>{77, 102}));
    EXPECT_EQ(lp_of<std::int8_t>({-3, -4}, 0, 0, 2, kind), (std::vector<std::int8_t>{-77, -102}));
    EXPECT_EQ(lp_of<std::uint8_t>({131, 132}, 128, 128, 2, kind), (std::vector<std::uint8_t>{205, 230}));
    // L1 divides by the sum of magnitudes, 3 + 1 = 4: 96 and -32.
    EXPECT_EQ(lp_of<std::int8_t>({3, -1}, 0, 0, 1, kind), (std::vector<std::int8_t>{96, -32}));
    for (const std::uint64_t p : {1u, 2u}) {
      SCOPED_TRACE(p);
      // Values equal to the input zero point have norm 0; the result is the output zero point,
      // with no division by zero.
      EXPECT_EQ(lp_of<std::int8_t>({5, 5, 5}, 5, -9, p, kind), (std::vector<std::int8_t>{-9, -9, -9}));
      // A single nonzero value normalizes to 1.0 or -1.0. Positive 128 clamps to 127, while -128
      // just fits.
      EXPECT_EQ(lp_of<std::int8_t>({0, 1, 0}, 0, 0, p, kind), (std::vector<std::int8_t>{0, 127, 0}));
      EXPECT_EQ(lp_of<std::int8_t>({0, -1}, 0, 0, p, kind), (std::vector<std::int8_t>{0, -128}));
      EXPECT_EQ(lp_of<std::uint8_t>({128, 129}, 128, 128, p, kind), (std::vector<std::uint8_t>{128, 255}));
      EXPECT_EQ(lp_of<std::uint8_t>({127, 128}, 128, 128, p, kind), (std::vector<std::uint8_t>{0, 128}));
    }
  }
}

TEST(QuantizedLpNormalization, StopsShapesAndIndependentRows) {
  const auto k = ArchitectureKind::Ostraval;
  // The array has no last axis either, but the check on p comes first.
  EXPECT_PANIC(quantized_lp_normalization(Array<std::int8_t>::zeros(Shape()), 0, 0, 0, k),
               "l1/l2 normalization implemented only, but given p: 0");
  EXPECT_PANIC(quantized_lp_normalization(Array<std::int8_t>::zeros({2}), 0, 0, 3, k),
               "l1/l2 normalization implemented only, but given p: 3");
  EXPECT_PANIC(quantized_lp_normalization(Array<std::int8_t>::zeros(Shape()), 0, 0, 2, k), "array has no last axis");
  EXPECT_EQ(quantized_lp_normalization(Array<std::uint8_t>::zeros({0, 8}), 0, 0, 2, k).shape(), Shape({0, 8}));
  EXPECT_EQ(quantized_lp_normalization(Array<std::uint8_t>::zeros({8, 0}), 0, 0, 2, k).shape(), Shape({8, 0}));
  // 2 x 3 x 4: six rows of four, each as it comes out alone.
  std::vector<std::int8_t> values;
  // 37 is odd, so the 24 codes are distinct modulo 256 and spread over the signed range, giving
  // the six rows different norms.
  for (int i = 0; i < 24; ++i) values.push_back(static_cast<std::int8_t>((i * 37) % 256 - 128));
  const auto out = quantized_lp_normalization(Array<std::int8_t>::from_vec({2, 3, 4}, values), 3, -2, 2, k).to_vec();
  for (std::size_t r = 0; r < 6; ++r) {
    const std::vector<std::int8_t> row(values.begin() + 4 * r, values.begin() + 4 * r + 4);
    EXPECT_EQ(std::vector<std::int8_t>(out.begin() + 4 * r, out.begin() + 4 * r + 4), lp_of(row, 3, -2, 2, k));
  }
}

TEST(QuantizedLpNormalization, LongRowsSaturateTheirSum) {
  for (const ArchitectureKind kind : KINDS) {
    SCOPED_TRACE(static_cast<int>(kind));
    // 40,000 squares of 255 leave 32 bits.
    const auto [m2, s2] = inv_sqrt_by_architecture(2147483647, kind);
    // A square is 65025, so the sum passes 2^31 - 1 at the 33,026th element. The expected value
    // uses the inverse square root of the saturated sum; adding 7 to the shift multiplies by 128,
    // the output unit.
    const auto l2 = quantized_lp_normalization(Array<std::uint8_t>::from_elem({40000}, 255), 0, 0, 2, kind);
    EXPECT_EQ(l2.to_vec(), std::vector<std::uint8_t>(40000, static_cast<std::uint8_t>(multiply_by_quantized_multiplier(
                                                                255, m2, static_cast<std::int8_t>(s2 + 7)))));
  }
}

}  // namespace
}  // namespace halcyte

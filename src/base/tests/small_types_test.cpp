/*
 * Checks the narrow types against bit patterns worked out by hand. The integer cases cover
 * clamping, sign extension and the packing of two values in one byte. The float cases sit where an
 * encoding changes meaning: zero, the ends of the subnormals, the largest finite value, infinities
 * and NaN.
 */
#include "base/small_types.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(I4, RangeAndSaturation) {
  EXPECT_EQ(static_cast<std::uint8_t>(i4::min_value().bits), 0xF8);
  EXPECT_EQ(i4::max_value().bits, 7);
  EXPECT_EQ(i4::min_value().to_f64(), -8.0);
  const struct {
    std::int32_t in;
    std::int8_t out;
  } cases[] = {{-100, -8}, {-8, -8}, {-7, -7}, {0, 0}, {7, 7}, {8, 7}, {INT32_MAX, 7}, {INT32_MIN, -8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(i4::saturating_from_i32(c.in).bits, c.out);
  }
  // 0x9 is 1001 in binary, so its top bit is the sign: 9 - 16 = -7.
  EXPECT_EQ(i4::from_nibble(0x9).bits, -7);
}

TEST(Di4, NibblesAreIndependent) {
  di4 d{0x00};
  // -1 is stored as 0xFF. It must be cut to 0xF before it is merged, or its sign bits would spill
  // into the high value.
  d = d.set_low(i4{-1});
  EXPECT_EQ(d.bits, 0x0F);
  d = d.set_high(i4{5});
  EXPECT_EQ(d.bits, 0x5F);
  EXPECT_EQ(d.low().bits, -1);
  EXPECT_EQ(d.high().bits, 5);
  d = d.set_low(i4{-8});
  EXPECT_EQ(d.bits, 0x58);
  EXPECT_EQ(d.set_high(i4{-8}).bits, 0x88);
}

TEST(F8, ValueTables) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(f8_e4::max_value().widen_to_f64(), 448.0);
  EXPECT_EQ(f8_e4::min_value().widen_to_f64(), -448.0);
  EXPECT_TRUE(std::isnan(f8_e4{0x7F}.widen_to_f64()));
  EXPECT_TRUE(std::isnan(f8_e4{0xFF}.widen_to_f64()));
  EXPECT_EQ(f8_e4{0x78}.widen_to_f64(), 256.0);  // the all-ones exponent is a normal number
  // Smallest subnormal: 1/8 * 2^-6 = 2^-9. For `f8_e5` below it is 1/4 * 2^-14 = 2^-16.
  EXPECT_EQ(f8_e4{0x01}.widen_to_f64(), std::ldexp(1.0, -9));
  EXPECT_EQ(f8_e4{0x38}.widen_to_f64(), 1.0);
  // -0.0 == 0.0 holds, so the sign has to be read with signbit.
  EXPECT_TRUE(std::signbit(f8_e4{0x80}.widen_to_f64()));

  EXPECT_EQ(f8_e5::max_value().widen_to_f64(), 57344.0);
  EXPECT_EQ(f8_e5::min_value().widen_to_f64(), -57344.0);
  EXPECT_EQ(f8_e5{0x7C}.widen_to_f64(), inf);
  EXPECT_EQ(f8_e5{0xFC}.widen_to_f64(), -inf);
  EXPECT_TRUE(std::isnan(f8_e5{0x7D}.widen_to_f64()));
  EXPECT_EQ(f8_e5{0x3C}.widen_to_f64(), 1.0);
  EXPECT_EQ(f8_e5{0x01}.widen_to_f64(), std::ldexp(1.0, -16));
}

TEST(Half, WideningIsExact) {
  const struct {
    std::uint16_t bits;
    float value;
  } f16_cases[] = {
      {0x3C00, 1.0f},
      {0xC000, -2.0f},
      {0x7BFF, 65504.0f},
      {0x0001, std::ldexp(1.0f, -24)},
      {0x03FF, std::ldexp(1023.0f, -24)},
      {0x0400, std::ldexp(1.0f, -14)},
      {0x8000, -0.0f},
      {0x7C00, std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : f16_cases) {
    SCOPED_TRACE(c.bits);
    // Bits are compared so that the 0x8000 row tells -0.0 from +0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f16{c.bits}.widen_to_f32()), std::bit_cast<std::uint32_t>(c.value));
  }
  EXPECT_TRUE(std::isnan(f16{0x7E00}.widen_to_f32()));
  EXPECT_EQ(bf16{0x3F80}.widen_to_f32(), 1.0f);
  // Exponent field 133 - 127 = 6 and mantissa 119/128, so -(1 + 119/128) * 64 = -123.5.
  EXPECT_EQ(bf16{0xC2F7}.widen_to_f32(), -123.5f);
}

}  // namespace
}  // namespace halcyte

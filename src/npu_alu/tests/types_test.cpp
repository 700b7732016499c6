/*
 * Checks the small number types: 4-bit integers, packed pairs of them, and two 8-bit float
 * formats, along with nibble and 30-bit helpers. Tests build values from raw bits and compare them
 * with decoded numbers or text. Conversion from double clamps or overflows according to the
 * format, then a loop over all 256 codes confirms the way back.
 */
#include "npu_alu/types.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/text.hpp"
#include "npu_alu/alignment.hpp"

namespace halcyte {
namespace {

TEST(AluTypes, ConstantsAndDisplay) {
  EXPECT_EQ(i4::saturating_from_i32(100).bits, 7);
  EXPECT_EQ(i4::saturating_from_i32(-100).bits, -8);
  EXPECT_EQ(i4{-3}.to_f64(), -3.0);
  EXPECT_EQ(di4::min_value().bits, 0x88);
  // Each nibble is two's complement, so -2 is 0xe. Text shows the low nibble first: 0x9f prints as
  // -1/-7.
  EXPECT_EQ(di4{}.set_low(i4{-2}).set_high(i4{-2}).bits, 0xee);
  EXPECT_EQ(f8_e4::MAC_TYPE, 2);
  EXPECT_EQ(f8_e5::MAC_TYPE, 3);
  EXPECT_EQ(fmt::format("{}", i4{-3}), "-3");
  EXPECT_EQ(fmt::format("{}", i4{7}), "7");
  EXPECT_EQ(fmt::format("{}", di4{0x9f}), "-1/-7");
  EXPECT_EQ(fmt::format("{}", f8_e4{0x7e}), "448");
  EXPECT_EQ(fmt::format("{}", f8_e5{0x01}), display_f32(std::ldexp(1.0f, -16)));
  EXPECT_EQ(fmt::format("{}", f8_e4{0x7f}), "NaN");
}

TEST(AluTypes, EightBitFloatsCompareByValue) {
  // Comparing raw bits would get two cases wrong: the zeros differ in their sign bit yet are
  // equal, and a NaN never equals itself. Infinity, 0x7c, does equal itself.
  EXPECT_TRUE(f8_e4{0x00} == f8_e4{0x80});
  EXPECT_TRUE(f8_e5{0x00} == f8_e5{0x80});
  EXPECT_FALSE(f8_e4{0x7f} == f8_e4{0x7f});
  EXPECT_FALSE(f8_e5{0x7e} == f8_e5{0x7e});
  EXPECT_TRUE(f8_e5{0x7c} == f8_e5{0x7c});
  EXPECT_FALSE(f8_e4{0x38} == f8_e4{0x39});
}

TEST(AluTypes, ToAndFromF64) {
  EXPECT_TRUE(std::signbit(to_f64(f8_e4{0x80})));
  EXPECT_EQ(to_f64(f8_e4{0x80}), 0.0);
  EXPECT_TRUE(std::signbit(to_f64(f8_e5{0x80})));
  EXPECT_TRUE(std::isnan(to_f64(f8_e4{0x7f})));
  EXPECT_FALSE(std::signbit(to_f64(f8_e4{0xff})));  // canonical NaN
  EXPECT_TRUE(std::isnan(to_f64(f8_e5{0x7d})));
  EXPECT_EQ(to_f64(f8_e5{0xfc}), -std::numeric_limits<double>::infinity());
  constexpr double INF = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    int e4, e5;
  } cases[] = {{1000.0, 0x7e, 0x64},
               {INF, 0x7e, 0x7c},
               {-1000.0, 0xfe, 0xe4},
               {std::numeric_limits<double>::quiet_NaN(), 0x7f, 0x7e},
               {62000.0, 0x7e, 0x7c},
               {60000.0, 0x7e, 0x7b},
               {57344.0, 0x7e, 0x7b},
               {std::ldexp(1.0, -17), 0x00, 0x00},
               {1.5 * std::ldexp(1.0, -17), 0x00, 0x01},
               {std::ldexp(1.0, -10), 0x00, 0x14},
               {3 * std::ldexp(1.0, -10), 0x02, 0x1a},
               // Rounded to f32 first, this is the tie 1.0625, which goes to
               // even; a direct rounding would go up to 1.125 (0x39).
               {1.0 + std::ldexp(1.0, -4) + std::ldexp(1.0, -30), 0x38, 0x3c}};
  // `f8_e4` has no infinity, so large input stops at 448 (0x7e). In `f8_e5` the largest value is
  // 57344 and the next step would be 65536; the midpoint is 61440, so 60000 rounds down and 62000
  // becomes infinity. Ties go to the even code: 2^-17 is half the smallest step and becomes 0,
  // while 3 x 2^-10 is 1.5 steps of 2^-9 in `f8_e4` and becomes 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(f8_e4_from_f64(c.x).bits, c.e4);
    EXPECT_EQ(f8_e5_from_f64(c.x).bits, c.e5);
  }
  for (int code = 0; code < 256; ++code) {
    const f8_e4 a{static_cast<std::uint8_t>(code)};
    const f8_e5 b{static_cast<std::uint8_t>(code)};
    // NaN codes are skipped because decoding loses their sign and payload. Comparing bits also
    // checks that negative zero returns as 0x80.
    if (!std::isnan(to_f64(a))) {
      EXPECT_EQ(f8_e4_from_f64(to_f64(a)).bits, code);
    }
    if (!std::isnan(to_f64(b))) {
      EXPECT_EQ(f8_e5_from_f64(to_f64(b)).bits, code);
    }
  }
}

TEST(AluTypes, NibbleBits) {
  EXPECT_TRUE(nibble_bit(0x9, 0));
  EXPECT_FALSE(nibble_bit(0x9, 1));
  EXPECT_FALSE(nibble_bit(0x9, 2));
  EXPECT_TRUE(nibble_bit(0x9, 3));
  EXPECT_PANIC(nibble_bit(0xff, 4), "invalid bit index");
}

TEST(AluAlignment, NarrowsToThirtyBitsWithoutWrapping) {
  EXPECT_EQ(try_narrow_to_u30(0), 0u);
  EXPECT_EQ(try_narrow_to_u30(0x3FFFFFFF), 0x3FFFFFFFu);
  EXPECT_FALSE(try_narrow_to_u30(0x40000000));
  EXPECT_FALSE(try_narrow_to_u30(0xFFFFFFFF));
  // Cutting to 32 bits before the range check would turn this into a valid 5.
  EXPECT_FALSE(try_narrow_to_u30((std::uint64_t{1} << 32) + 5));
}

}  // namespace
}  // namespace halcyte

/*
 * Checks the conversions between real numbers and quantized integers, the test for valid scales
 * and the plain conversions from f64. Quantizing divides by the scale, rounds, adds the zero point
 * and clamps to the target type, while dequantizing subtracts the zero point as an integer and
 * then multiplies by the scale. Both directions stop on a scale of zero, infinity or NaN. Signed
 * and unsigned inputs differ when the subtraction overflows: the signed forms wrap and the
 * unsigned one stops.
 */
#include "npu_alu/quantization.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

constexpr double INF_F64 = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The expected value is an int32 so that one struct can serve each target width from i4 to i32.
struct QuantizeCase {
  std::string label;
  double value;
  std::int32_t zero_point;
  double scale;
  std::int32_t expected;
};

TEST(AluQuantize, RoundsHalfAwayFromZeroSaturatesAndClamps) {
  // 1.25 / 0.5 is 2.5 and rounds away from zero to 3, and -1.25 gives -3. A NaN counts as 0 before
  // the zero point is added. A negative scale flips a finite value, but an infinite value goes to
  // the limit of its own sign whatever the sign of the scale.
  const std::vector<QuantizeCase> i8_cases = {
      {"exact", 1.0, 0, 0.5, 2},
      {"half rounds up", 1.25, 0, 0.5, 3},
      {"negative half rounds down", -1.25, 0, 0.5, -3},
      {"half below one", 0.25, 0, 0.5, 1},
      {"NaN gives the zero point", NaN, 5, 1.0, 5},
      {"large value clamps", 1e12, 0, 1.0, 127},
      {"large negative clamps", -1e12, 0, 1.0, -128},
      {"zero point shifts", 3.0, -10, 1.0, -7},
      {"negative scale flips", 2.0, 0, -1.0, -2},
      {"+inf with negative scale", INF_F64, 0, -1.0, 127},
      {"-inf", -INF_F64, 0, 1.0, -128},
  };
  for (const auto& c : i8_cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quantize_to_i8(c.value, c.zero_point, c.scale), c.expected);
  }

  // Clamping comes after the zero point is added: -3 + 10 is 7 and fits, while -30 + 10 is -20 and
  // becomes 0. An infinite value skips the sum, so -infinity gives 0 even with a zero point of
  // 100.
  const std::vector<QuantizeCase> u8_cases = {
      {"inside", -3.0, 10, 1.0, 7},
      {"below clamps to 0", -30.0, 10, 1.0, 0},
      {"above clamps to 255", 300.0, 0, 1.0, 255},
      {"+inf", INF_F64, 0, 1.0, 255},
      {"-inf", -INF_F64, 100, 1.0, 0},
  };
  for (const auto& c : u8_cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quantize_to_u8(c.value, c.zero_point, c.scale), c.expected);
  }

  // The range of i4 is -8 to 7. The function returns an i4, so the result is widened with to_i32
  // before it is compared.
  const std::vector<QuantizeCase> i4_cases = {
      {"+inf with negative scale", INF_F64, 0, -1.0, 7},
      {"-inf", -INF_F64, 0, 1.0, -8},
      {"clamps high", 100.0, 0, 1.0, 7},
      {"clamps low", -100.0, 0, 1.0, -8},
      {"inside", -2.5, 0, 1.0, -3},
  };
  for (const auto& c : i4_cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quantize_to_i4(c.value, c.zero_point, c.scale).to_i32(), c.expected);
  }

  const std::vector<QuantizeCase> i16_cases = {
      {"clamps high", 1e6, 0, 1.0, 32767},
      {"clamps low", -1e6, 0, 1.0, -32768},
      {"-inf", -INF_F64, 0, 1.0, -32768},
      {"inside", 100.4, 3, 1.0, 103},
  };
  for (const auto& c : i16_cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quantize_to_i16(c.value, c.zero_point, c.scale), c.expected);
  }

  // Each step saturates on its own. 1e300 first becomes 2147483647, and adding 5 stays there
  // instead of wrapping to a negative number. Dividing by the subnormal 5e-324 overflows to
  // infinity and ends at the same limit. The minimum is written as a difference because 2147483648
  // does not fit in an int.
  const std::vector<QuantizeCase> i32_cases = {
      {"saturating division", 1e300, 5, 1.0, 2147483647},
      {"saturating zero point", 1.0, 2147483647, 1.0, 2147483647},
      {"saturating low", -1.0, -2147483647 - 1, 1.0, -2147483647 - 1},
      {"subnormal scale", 1.0, 0, 5e-324, 2147483647},
      {"+inf", INF_F64, 0, 1.0, 2147483647},
  };
  for (const auto& c : i32_cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quantize_to_i32(c.value, c.zero_point, c.scale), c.expected);
  }
}

TEST(AluQuantize, AbnormalScaleStops) {
  EXPECT_PANIC(quantize_to_i16(3.0, 0, 0.0), "abnormal scale: 0");
  // A negative zero is refused too, and the message keeps its sign.
  EXPECT_PANIC(quantize_to_i8(3.0, 0, -0.0), "abnormal scale: -0");
  EXPECT_PANIC(quantize_to_u8(3.0, 0, INF_F64), "abnormal scale: inf");
  EXPECT_PANIC(quantize_to_i32(3.0, 0, NaN), "abnormal scale: NaN");
  // The scale is checked before an infinite value short-cuts.
  EXPECT_PANIC(quantize_to_i4(INF_F64, 0, 0.0), "abnormal scale: 0");
}

TEST(AluDequantize, SubtractsTheZeroPointThenScales) {
  // (255 - 128) * 0.5 is 63.5. The difference may leave the range of the stored type, as with
  // -32768 - 32767 = -65535 further down, so it has to be taken in a wider integer.
  EXPECT_EQ(dequantize_u8(255, 128, 0.5), 63.5);
  EXPECT_EQ(dequantize_u8(0, 0, 0.25), 0.0);
  EXPECT_EQ(dequantize_u8(0, -10, 0.5), 5.0);
  EXPECT_EQ(dequantize_i8(-128, -128, 0.1), 0.0);
  EXPECT_EQ(dequantize_i8(127, -128, 1.0), 255.0);
  EXPECT_EQ(dequantize_i16(-32768, 32767, 1.0), -65535.0);
  EXPECT_EQ(dequantize_i4(i4{-8}, 7, 0.5), -7.5);
  EXPECT_EQ(dequantize_i4(i4::saturating_from_i32(7), -8, 1.0), 15.0);
  // The subtraction is done in integers, then converted: 0.1 * 3 rounds once.
  EXPECT_EQ(dequantize_i8(5, 2, 0.1), 3.0 * 0.1);
}

TEST(AluDequantize, SignedFormsWrapTheDifference) {
  // 2147483647 + 1 wraps to -2147483648, so the result has the opposite sign of the true
  // difference. The narrower signed types wrap at 32 bits as well, not at their own width.
  EXPECT_EQ(dequantize_i32(2147483647, -1, 1.0), -2147483648.0);
  EXPECT_EQ(dequantize_i32(-2147483647 - 1, 1, 1.0), 2147483647.0);
  // -128 - 2147483647 wraps to 2147483521.
  EXPECT_EQ(dequantize_i8(-128, 2147483647, 1.0), 2147483521.0);
  EXPECT_EQ(dequantize_i16(-32768, 2147483647, 1.0), 2147450881.0);
  EXPECT_EQ(dequantize_i4(i4{-8}, 2147483647, 1.0), 2147483641.0);
}

TEST(AluDequantize, UnsignedOverflowWithNegativeZeroPointStops) {
  // 0 - (-2147483648) does not fit in 32 bits.
  EXPECT_PANIC(dequantize_u8(0, -2147483647 - 1, 1.0), std::string(UNWRAP_NONE));
  // 255 + 2147483393 is 2147483648, one more than an int32 can hold.
  EXPECT_PANIC(dequantize_u8(255, -2147483393, 1.0), std::string(UNWRAP_NONE));
  // The largest difference that still fits.
  EXPECT_EQ(dequantize_u8(255, -2147483392, 1.0), 2147483647.0);
  EXPECT_EQ(dequantize_u8(0, -2147483647, 1.0), 2147483647.0);
}

TEST(AluDequantize, AbnormalScaleStops) {
  EXPECT_PANIC(dequantize_u8(1, 0, 0.0), "abnormal scale: 0");
  EXPECT_PANIC(dequantize_i8(1, 0, -INF_F64), "abnormal scale: -inf");
  EXPECT_PANIC(dequantize_i16(1, 0, NaN), "abnormal scale: NaN");
  EXPECT_PANIC(dequantize_i32(1, 0, INF_F64), "abnormal scale: inf");
  EXPECT_PANIC(dequantize_i4(i4{1}, 0, -0.0), "abnormal scale: -0");
  // Subnormal scales are valid.
  EXPECT_EQ(dequantize_i8(1, 0, 5e-324), 5e-324);
}

// Only zero, infinite and NaN scales are refused. The sign is not looked at, so -1.0 is valid.
TEST(AluIsValidScale, RejectsZeroInfinityAndNaNOnly) {
  EXPECT_FALSE(is_valid_scale(0.0));
  EXPECT_FALSE(is_valid_scale(-0.0));
  EXPECT_FALSE(is_valid_scale(INF_F64));
  EXPECT_FALSE(is_valid_scale(-INF_F64));
  EXPECT_FALSE(is_valid_scale(NaN));
  EXPECT_TRUE(is_valid_scale(5e-324));
  EXPECT_TRUE(is_valid_scale(-1.0));
}

TEST(AluPlainFloatConversions, RoundAsSpecified) {
  // 1 + 2^-24 is a tie between 1 and 1 + 2^-23: nearest even gives 1.
  EXPECT_EQ(f64_to_f32(1.0 + std::ldexp(1.0, -24)), 1.0f);
  // The extra 2^-40 lifts the value just above the tie, so it rounds up to the next float.
  EXPECT_EQ(f64_to_f32(1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -40)), 1.0f + std::ldexp(1.0f, -23));
  EXPECT_TRUE(std::isinf(f64_to_f32(1e300)));
  EXPECT_TRUE(std::isnan(f64_to_f32(NaN)));

  // The value goes through f32 on its way to bfloat16, and what it is at that stage decides the
  // cases below. The largest f32 is still finite there and saturates to 0x7f7f, while 1e300 is
  // already infinite and stays so.
  EXPECT_EQ(f64_to_bf16_saturating(1.0).bits, 0x3f80);
  EXPECT_EQ(f64_to_bf16_saturating(NaN).bits, 0x7fc0);
  // Finite in f32, rounds to infinity in bf16: saturates.
  EXPECT_EQ(f64_to_bf16_saturating(3.4028234663852886e38).bits, 0x7f7f);
  EXPECT_EQ(f64_to_bf16_saturating(-3.4028234663852886e38).bits, 0xff7f);
  // Already infinite after the f32 rounding: stays infinite.
  EXPECT_EQ(f64_to_bf16_saturating(1e300).bits, 0x7f80);
  // f32 subnormal flushes to signed zero.
  EXPECT_EQ(f64_to_bf16_saturating(-1e-40).bits, 0x8000);

  // The equality holds for both zeros, so the sign needs the separate signbit test.
  EXPECT_EQ(f64_to_f64(-0.0), 0.0);
  EXPECT_TRUE(std::signbit(f64_to_f64(-0.0)));
}

}  // namespace
}  // namespace halcyte

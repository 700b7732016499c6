#include "npu_alu/float_conversion.hpp"
#include "npu_alu/tests/fixtures.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using alu_fixtures::INF;

float f32_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

const float NEGATIVE_NAN = f32_from_bits(0xffc00001);

TEST(Bf16Conversion, ToF32FlushesSubnormalsAndCanonicalisesNaN) {
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> cases = {
      {0x0001, 0x00000000}, {0x8001, 0x80000000}, {0x7f81, 0x7fc00000}, {0xffff, 0x7fc00000}, {0x3f80, 0x3f800000},
      {0x7f80, 0x7f800000}, {0xff80, 0xff800000}, {0x8000, 0x80000000}, {0x0080, 0x00800000},  // smallest normal stays
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(bits_of(bf16_to_f32(bf16{in})), out);
  }
}

TEST(Bf16Conversion, FromF32RoundsToNearestEven) {
  struct Case {
    std::uint32_t in;
    std::uint16_t plain;
    std::uint16_t saturating;
  };
  const std::vector<Case> cases = {
      {0x3f808000, 0x3f80, 0x3f80},  // 1.00390625: tie, even stays
      {0x3f818000, 0x3f82, 0x3f82},  // tie, odd rounds up
      {0x3f808001, 0x3f81, 0x3f81},  // above the tie
      {0x3f807fff, 0x3f80, 0x3f80},  // below the tie
      {0x7f7fffff, 0x7f80, 0x7f7f},  // largest f32 rounds to infinity
      {0xff7fffff, 0xff80, 0xff7f},
      // infinities stay
      {0x7f800000, 0x7f80, 0x7f80},
      {0xff800000, 0xff80, 0xff80},
      // subnormals give signed zero; the last would round up to the smallest
      // normal without the flush
      {0x00000001, 0x0000, 0x0000},
      {0x80000001, 0x8000, 0x8000},
      {0x807fffff, 0x8000, 0x8000},
      {0xffc00000, 0x7fc0, 0x7fc0},  // negative NaN becomes the canonical NaN
      {0x7f800001, 0x7fc0, 0x7fc0},
      {0x00800000, 0x0080, 0x0080},
      {0x80000000, 0x8000, 0x8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(f32_to_bf16(f32_from_bits(c.in)).bits, c.plain);
    EXPECT_EQ(f32_to_bf16_saturating(f32_from_bits(c.in)).bits, c.saturating);
  }
}

TEST(F16Conversion, ToF32IsExactAndCanonicalisesNaN) {
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> cases = {
      {0x3c00, 0x3f800000}, {0x0001, 0x33800000},  // 2^-24
      {0x8001, 0xb3800000}, {0x03ff, 0x387fc000},  // largest subnormal
      {0x7bff, 0x477fe000}, {0x7c00, 0x7f800000}, {0xfc00, 0xff800000},
      {0x7c01, 0x7fc00000}, {0xfe00, 0x7fc00000}, {0x8000, 0x80000000},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(bits_of(f16_to_f32(f16{in})), out);
  }
}

TEST(F16Conversion, FromF32RoundsToNearestEven) {
  const std::vector<std::pair<float, std::uint16_t>> cases = {
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},
      {-65520.0f, 0xfc00},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},  // tie to even zero
      {std::ldexp(1.5f, -25), 0x0001},
      {-std::ldexp(1.0f, -25), 0x8000},
      {std::ldexp(3.0f, -25), 0x0002},         // 1.5 units: tie, rounds to even 2
      {std::ldexp(5.0f, -25), 0x0002},         // 2.5 units: tie, rounds to even 2
      {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
      {std::ldexp(1023.5f, -24), 0x0400},      // largest subnormal + half: tie carries into the normals
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // tie, even
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},  // tie, odd rounds up
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {INF, 0x7c00},
      {-INF, 0xfc00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7e00},
      {NEGATIVE_NAN, 0x7e00},
      {f32_from_bits(0x00000001), 0x0000},
      {-0.0f, 0x8000},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(f32_to_f16(in).bits, out);
  }
}

TEST(F16Conversion, FromF64RoundsOnceAndAgreesWithF32WhereExact) {
  // 1 + 2^-11 + 2^-40 is above the tie; rounding through f32 first would
  // drop the 2^-40 and then round the tie to even (0x3c00).
  EXPECT_EQ(f64_to_f16(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)).bits, 0x3c01);
  EXPECT_EQ(f64_to_f16(65519.99).bits, 0x7bff);
  EXPECT_EQ(f64_to_f16(65520.0).bits, 0x7c00);
  EXPECT_EQ(f64_to_f16(1e300).bits, 0x7c00);
  EXPECT_EQ(f64_to_f16(-1e-300).bits, 0x8000);
  EXPECT_EQ(f64_to_f16(std::ldexp(1.0, -24)).bits, 0x0001);
  EXPECT_EQ(f64_to_f16(std::ldexp(1.0, -25)).bits, 0x0000);
  EXPECT_EQ(f64_to_f16(std::ldexp(1.0, -25) + std::ldexp(1.0, -60)).bits, 0x0001);
  EXPECT_EQ(f64_to_f16(std::numeric_limits<double>::quiet_NaN()).bits, 0x7e00);
  EXPECT_EQ(f64_to_f16(-std::numeric_limits<double>::infinity()).bits, 0xfc00);
  // Every f16 value reads back through f64 to its own pattern.
  for (std::uint32_t b = 0; b < 0x10000; ++b) {
    const f16 h{static_cast<std::uint16_t>(b)};
    if ((b & 0x7fff) > 0x7c00) continue;
    ASSERT_EQ(f64_to_f16(static_cast<double>(f16_to_f32(h))).bits, h.bits) << b;
    ASSERT_EQ(f32_to_f16(f16_to_f32(h)).bits, h.bits) << b;
  }
}

TEST(F8E4Conversion, FromF32) {
  const std::vector<std::pair<float, std::uint8_t>> cases = {
      {448.0f, 0x7e},
      {1000.0f, 0x7e},
      {464.0f, 0x7e},  // tie between 448 and the missing code 0x7f: even
      {479.0f, 0x7e},  // rounds to the NaN code: saturates
      {INF, 0x7e},
      {-INF, 0xfe},
      {-1000.0f, 0xfe},
      {std::ldexp(1.0f, -9), 0x01},
      {std::ldexp(1.5f, -9), 0x02},   // tie between codes 1 and 2: even
      {std::ldexp(2.5f, -9), 0x02},   // tie between codes 2 and 3: even
      {std::ldexp(1.0f, -10), 0x00},  // tie to zero
      {std::ldexp(1.0f, -10) * 1.0001f, 0x01},
      {std::ldexp(1.0f, -11), 0x00},
      {std::ldexp(1.0f, -6), 0x08},  // smallest normal
      {std::ldexp(7.5f, -9), 0x08},  // largest subnormal + half: tie, rounds up into the normals
      {0.0f, 0x00},
      {-0.0f, 0x80},
      {1.0f, 0x38},
      {1.0625f, 0x38},  // tie, even
      {1.1875f, 0x3a},  // tie, odd rounds up
      {-1.5f, 0xbc},
      {std::numeric_limits<float>::quiet_NaN(), 0x7f},
      {NEGATIVE_NAN, 0x7f},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(f8_e4_from_f32(in).bits, out);
  }
}

TEST(F8E5Conversion, FromF32) {
  const std::vector<std::pair<float, std::uint8_t>> cases = {
      {57344.0f, 0x7b},
      {61439.0f, 0x7b},
      {61440.0f, 0x7c},
      {-61440.0f, 0xfc},
      {1e30f, 0x7c},
      {INF, 0x7c},
      {-INF, 0xfc},
      {std::ldexp(1.0f, -16), 0x01},
      {std::ldexp(1.0f, -17), 0x00},
      {std::ldexp(1.0f, -17) * 1.0001f, 0x01},
      {std::ldexp(3.0f, -17), 0x02},  // 1.5 units: tie, even
      {std::ldexp(1.0f, -14), 0x04},  // smallest normal
      {1.0f, 0x3c},
      {1.125f, 0x3c},  // tie, even
      {1.375f, 0x3e},  // tie, odd rounds up
      {-0.0f, 0x80},
      {std::numeric_limits<float>::quiet_NaN(), 0x7e},
      {NEGATIVE_NAN, 0x7e},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(f8_e5_from_f32(in).bits, out);
  }
}

TEST(F8Tables, TablesDecodeAndRoundTrip) {
  EXPECT_EQ(f8_e4_to_f32(f8_e4{0x7e}), 448.0f);
  EXPECT_EQ(f8_e4_to_f32(f8_e4{0xfe}), -448.0f);
  EXPECT_EQ(f8_e4_to_f32(f8_e4{0x01}), std::ldexp(1.0f, -9));
  EXPECT_EQ(bits_of(f8_e4_to_f32(f8_e4{0xff})), 0x7fc00000u);
  EXPECT_EQ(bits_of(f8_e4_to_f32(f8_e4{0x7f})), 0x7fc00000u);
  EXPECT_EQ(bits_of(f8_e4_to_f32(f8_e4{0x80})), 0x80000000u);
  EXPECT_EQ(f8_e5_to_f32(f8_e5{0xfc}), -INF);
  EXPECT_EQ(f8_e5_to_f32(f8_e5{0x7b}), 57344.0f);
  EXPECT_EQ(bits_of(f8_e5_to_f32(f8_e5{0x7d})), 0x7fc00000u);
  EXPECT_EQ(bits_of(f8_e5_to_f32(f8_e5{0xff})), 0x7fc00000u);
  EXPECT_EQ(bits_of(f8_e5_to_f32(f8_e5{0x80})), 0x80000000u);
  for (unsigned c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    SCOPED_TRACE(c);
    if ((code & 0x7f) != 0x7f) {
      EXPECT_EQ(f8_e4_from_f32(f8_e4_to_f32(f8_e4{code})).bits, code);
    }
    if ((code & 0x7f) <= 0x7c) {
      EXPECT_EQ(f8_e5_from_f32(f8_e5_to_f32(f8_e5{code})).bits, code);
    }
  }
}

// The storage types offer exact widening only, under a name that says so;
// a member named like the NPU's conversion once gave a negative NaN where
// the NPU gives the canonical positive one.
template <typename T>
concept HasToF32 = requires(T x) {
  x.to_f32();
};
static_assert(!HasToF32<f8_e4> && !HasToF32<f8_e5> && !HasToF32<bf16> && !HasToF32<f16>);

TEST(F8Tables, ExactWideningDiffersFromTheNpuConversionOnlyInTheSignOfNaN) {
  for (unsigned c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    SCOPED_TRACE(c);
    const struct {
      double widened;
      float converted;
    } pairs[] = {{f8_e4{code}.widen_to_f64(), f8_e4_to_f32(f8_e4{code})},
                 {f8_e5{code}.widen_to_f64(), f8_e5_to_f32(f8_e5{code})}};
    for (const auto& p : pairs) {
      if (std::isnan(p.widened)) {
        EXPECT_EQ(bits_of(p.converted), 0x7fc00000u);
        EXPECT_EQ(std::signbit(p.widened), (code & 0x80) != 0);
      } else {
        EXPECT_EQ(bits_of(p.converted), bits_of(static_cast<float>(p.widened)));
      }
    }
  }
}

TEST(NarrowingCasts, KeepTheLowBits) {
  const std::vector<std::pair<std::int32_t, std::int32_t>> i4_cases = {
      {9, -7}, {15, -1}, {16, 0}, {7, 7}, {-8, -8}, {-9, 7}, {-2147483647 - 1, 0}};
  for (const auto& [in, out] : i4_cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cast_i32_to_i4(in).to_i32(), out);
  }
  EXPECT_EQ(cast_i32_to_8bit(255), -1);
  EXPECT_EQ(cast_i32_to_8bit(256), 0);
  EXPECT_EQ(cast_i32_to_8bit(-129), 127);
  EXPECT_EQ(cast_i32_to_16bit(65535), -1);
  EXPECT_EQ(cast_i32_to_16bit(32768), -32768);
  EXPECT_EQ(bf16_mac_type(), 4);
}

}  // namespace
}  // namespace halcyte

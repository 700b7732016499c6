/*
 * Checks fp_mac_tree for f8_e4, f8_e5 and bf16 lanes, both when it sums products and when it takes
 * masked maxima. Two parallel vectors are split into output_len equal groups, and the result holds
 * one f32 bit pattern per group. Expected values are either literal patterns or come from a model
 * in double: lane_value decodes a lane, the test multiplies and adds, and rounded_once converts at
 * the end. Later tests run the same kind of input under AluIsaScope with the scalar and the AVX2
 * path. Comparing integers rather than floats is what lets NaN results and the signs of zeros be
 * matched.
 */
#include "npu_alu/mac_tree.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_alu/alu_isa.hpp"
#include "npu_alu/tests/fixtures.hpp"
#include "npu_alu/types.hpp"

namespace halcyte {
namespace {

using alu_fixtures::bits;

// The exact value of a lane as the tree reads it: bfloat16 subnormals are zeros.
double lane_value(f8_e4 x) { return to_f64(x); }
double lane_value(f8_e5 x) { return to_f64(x); }
// An exponent field of 0 covers both zeros and subnormals, so testing it alone flushes the
// subnormals while the sign bit survives: 0x8001 reads as -0.0.
double lane_value(bf16 x) {
  if ((x.bits & 0x7f80) == 0) return (x.bits & 0x8000) != 0 ? -0.0 : 0.0;
  // A bfloat16 is the upper half of an f32, so shifting by 16 gives the same value with no
  // rounding: 0x3f80 becomes 0x3f800000, which is 1.
  return std::bit_cast<float>(std::uint32_t{x.bits} << 16);
}

// The exact sum rounded once to f32, with the tree's ends: no subnormal
// results, overflow to infinity.
std::uint32_t rounded_once(double exact) {
  // The cast is the single rounding step, to nearest even. It also turns a value beyond the f32
  // range into an infinity.
  const float f = static_cast<float>(exact);
  // The test looks at the exact value and not at f, so a magnitude just under 2^-126 counts as
  // zero even if the cast would round it up to 2^-126.
  if (std::fabs(exact) < std::ldexp(1.0, -126)) return std::signbit(exact) ? 0x80000000u : 0u;
  return bits(f);
}

// The integers are bit patterns, not numeric values: codes<f8_e4>({0x38}) is 1.0, while
// codes<f8_e4>({1}) is the smallest subnormal. The cast to the type of T::bits is needed because
// braces reject a narrowing int.
template <typename T>
std::vector<T> codes(std::initializer_list<int> list) {
  std::vector<T> out;
  for (const int c : list) out.push_back(T{static_cast<decltype(T::bits)>(c)});
  return out;
}

// With mode false the groups are sums of a[i] * b[i]. With mode true they are maxima of a, and b
// serves only as a mask.
template <typename T>
mac_tree_output_t run(const std::vector<T>& a, const std::vector<T>& b, std::size_t output_len, bool mode = false) {
  return fp_mac_tree<T>(a, b, output_len, mode);
}

// 64 products of 1 in one group give 64.0, which is 0x42800000, and the unused outputs must be 0.
// With 32 outputs each group has two lanes and sums to 2.0.
TEST(AluMacTree, OnesSumToTheirCount) {
  const std::vector<f8_e4> ones(64, f8_e4{0x38});
  EXPECT_EQ(run(ones, ones, 1)[0], 0x42800000u);
  for (std::size_t j = 1; j < FP_ACC_WIDTH; ++j) EXPECT_EQ(run(ones, ones, 1)[j], 0u);
  const mac_tree_output_t pairs = run(ones, ones, 32);
  for (const std::uint32_t v : pairs) EXPECT_EQ(v, bits(2.0f));
  EXPECT_EQ(run(codes<f8_e5>({0x3c}), codes<f8_e5>({0x3c}), 1)[0], 0x3f800000u);
  EXPECT_EQ(run(codes<bf16>({0x3f80}), codes<bf16>({0x3f80}), 1)[0], 0x3f800000u);
}

TEST(AluMacTree, SpecialValuesOfSums) {
  // NaN times zero is a zero: the group follows its other lanes.
  EXPECT_EQ(run(codes<f8_e4>({0x7f, 0x38}), codes<f8_e4>({0x00, 0x40}), 1)[0], bits(2.0f));
  // Here the NaN meets 1 instead of 0, so it is no longer cancelled and takes over the group,
  // although the other lane gives 2.
  EXPECT_EQ(run(codes<f8_e4>({0x7f, 0x38}), codes<f8_e4>({0x38, 0x40}), 1)[0], 0x7fc00000u);
  EXPECT_EQ(run(codes<f8_e4>({0x7e}), codes<f8_e4>({0x38}), 1)[0], bits(448.0f));  // 0x7e is finite
  // The sign of a NaN is not carried through: 0xff gives the same positive quiet pattern as 0x7f.
  EXPECT_EQ(run(codes<f8_e4>({0xff}), codes<f8_e4>({0x38}), 1)[0], 0x7fc00000u);
  // +inf and -inf products give NaN; +inf and a finite one, +inf.
  EXPECT_EQ(run(codes<f8_e5>({0x7c, 0xfc}), codes<f8_e5>({0x3c, 0x3c}), 1)[0], 0x7fc00000u);
  EXPECT_EQ(run(codes<f8_e5>({0x7c, 0x3c}), codes<f8_e5>({0x3c, 0x3c}), 1)[0], 0x7f800000u);
  // The infinity is multiplied by -1, so its sign comes from both operands, and the finite product
  // 1 cannot change it.
  EXPECT_EQ(run(codes<f8_e5>({0x7c, 0x3c}), codes<f8_e5>({0xbc, 0x3c}), 1)[0], 0xff800000u);
  EXPECT_EQ(run(codes<f8_e5>({0x7c}), codes<f8_e5>({0x00}), 1)[0], 0u);  // infinity times zero
  // Zero signs: two -0 products give -0, -0 and +0 give +0.
  EXPECT_EQ(run(codes<bf16>({0x8000, 0x3f80}), codes<bf16>({0x3f80, 0x8000}), 1)[0], 0x80000000u);
  EXPECT_EQ(run(codes<bf16>({0x8000, 0x3f80}), codes<bf16>({0x3f80, 0x0000}), 1)[0], 0u);
  // bfloat16 subnormals act as zeros.
  EXPECT_EQ(run(codes<bf16>({0x0001, 0x3f80}), codes<bf16>({0x3f80, 0x3f80}), 1)[0], 0x3f800000u);
  // The flushed subnormal keeps its sign, so a lone negative one gives -0 and not +0.
  EXPECT_EQ(run(codes<bf16>({0x8001}), codes<bf16>({0x3f80}), 1)[0], 0x80000000u);
}

TEST(AluMacTree, AlignmentWindowAndRangeEnds) {
  // Exponents 32 apart: the small product adds nothing, not even to the
  // rounding.
  const bf16 big{0x4f80};  // 2^32
  const bf16 one{0x3f80};  // 1
  // The products are 2^32 and 1, whose exponents are 32 and 0.
  EXPECT_EQ(run(std::vector<bf16>{big, one}, std::vector<bf16>{one, one}, 1)[0], bits(std::ldexp(1.0f, 32)));
  // -(2^32) + 1 with exponents 32 apart: 1 is dropped entirely.
  EXPECT_EQ(run(std::vector<bf16>{bf16{0xcf80}, one}, std::vector<bf16>{one, one}, 1)[0], bits(-std::ldexp(1.0f, 32)));
  // Sums below the smallest normal give signed zeros, above the largest
  // signed infinities.
  const bf16 tiny{0x0080};  // 2^-126
  const bf16 small_half{0x3f00};
  // 2^-126 times 0.5 is 2^-127, which f32 could hold only as a subnormal, so the result is a zero
  // with the sign of the product.
  EXPECT_EQ(run(std::vector<bf16>{tiny}, std::vector<bf16>{small_half}, 1)[0], 0u);
  EXPECT_EQ(run(std::vector<bf16>{bf16{0x8080}}, std::vector<bf16>{small_half}, 1)[0], 0x80000000u);
  const bf16 huge{0x7f7f};
  // The largest finite bfloat16 times 2 passes the f32 range, and times -2 it passes it on the
  // negative side.
  EXPECT_EQ(run(std::vector<bf16>{huge}, std::vector<bf16>{bf16{0x4000}}, 1)[0], 0x7f800000u);
  EXPECT_EQ(run(std::vector<bf16>{huge}, std::vector<bf16>{bf16{0xc000}}, 1)[0], 0xff800000u);
}

// A lane takes part when its mask code is nonzero, whatever that code is. A group with no lane
// left gives -infinity, the identity of a maximum. A selected NaN wins over all numbers, while a
// masked one has no effect.
TEST(AluMacTree, MaximumMode) {
  EXPECT_EQ(run(codes<f8_e4>({0x38, 0x40}), codes<f8_e4>({0, 0}), 1, true)[0], 0xff800000u);
  // Both orders of the two zeros are tried, since +0 must win wherever it stands in the group.
  EXPECT_EQ(run(codes<f8_e4>({0x80, 0x00}), codes<f8_e4>({1, 1}), 1, true)[0], 0u);
  EXPECT_EQ(run(codes<f8_e4>({0x00, 0x80}), codes<f8_e4>({1, 1}), 1, true)[0], 0u);
  // The lanes are 1, 4, -4 and 2. The mask removes the 4, so the maximum is 2.
  EXPECT_EQ(run(codes<f8_e4>({0x38, 0x48, 0xc8, 0x40}), codes<f8_e4>({1, 0, 1, 1}), 1, true)[0], bits(2.0f));
  EXPECT_EQ(run(codes<f8_e4>({0x38, 0x7f}), codes<f8_e4>({1, 1}), 1, true)[0], 0x7fc00000u);
  EXPECT_EQ(run(codes<f8_e4>({0x38, 0x7f}), codes<f8_e4>({1, 0}), 1, true)[0], bits(1.0f));
  EXPECT_EQ(run(codes<bf16>({0x0001, 0x8005}), codes<bf16>({1, 1}), 1, true)[0], 0u);  // subnormals as zeros
  EXPECT_EQ(run(codes<bf16>({0xc000, 0xbf80}), codes<bf16>({1, 1}), 1, true)[0], bits(-1.0f));
  EXPECT_EQ(run(codes<f8_e5>({0xfc}), codes<f8_e5>({1}), 1, true)[0], 0xff800000u);
}

// Sign-magnitude maxima of random groups against the value order (+0 above -0).
TEST(AluMacTree, MaximaMatchTheValueOrder) {
  std::mt19937 rng(12);
  for (int round = 0; round < 3000; ++round) {
    // The shift doubles as log2 of the group size: shift 0 gives 32 groups of one lane, and shift
    // 5 gives one group of 32.
    const std::size_t shift = static_cast<std::size_t>(round % 6);
    const std::size_t len = 32;
    const std::size_t output_len = len >> shift;
    std::vector<f8_e4> a(len), m(len);
    for (std::size_t i = 0; i < len; ++i) {
      // Codes with all seven low bits set are NaNs in f8_e4 and are drawn again, because the
      // ordering below has no place for them.
      do a[i].bits = static_cast<std::uint8_t>(rng());
      while ((a[i].bits & 0x7f) == 0x7f);
      // About a third of the lanes are masked out. The others get a mask from 1 to 255, so that
      // the mask is seen to count by being nonzero and not by its value.
      m[i].bits = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 255);
    }
    const mac_tree_output_t out = fp_mac_tree<f8_e4>(a, m, output_len, true);
    for (std::size_t g = 0; g < output_len; ++g) {
      // Starting from -infinity gives the expected answer for a fully masked group without a
      // special case.
      double best = -std::numeric_limits<double>::infinity();
      for (std::size_t i = g << shift; i < (g + 1) << shift; ++i) {
        if (m[i].bits == 0) continue;
        const double v = to_f64(a[i]);
        // The values +0 and -0 compare equal, so the second condition lets a later +0 replace a
        // -0, while a later -0 leaves a +0 in place.
        if (v > best || (v == best && !std::signbit(v))) best = v;
      }
      ASSERT_EQ(out[g], bits(static_cast<float>(best))) << round << " " << g;
    }
  }
}

// Every single product of the 8-bit formats, and of every bfloat16 against a
// set of right operands, is the exact product under the special-value rules.
template <typename T>
void check_single_product(T a, T b, const mac_tree_output_t& out) {
  const double va = lane_value(a), vb = lane_value(b);
  // The sign comes from the raw bits, so it is also right for zeros, where comparing va * vb with
  // 0 would lose it.
  const bool sign = ((a.bits ^ b.bits) & (sizeof(T) == 1 ? 0x80 : 0x8000)) != 0;
  std::uint32_t expected;
  if (std::isnan(va) || std::isnan(vb)) {
    expected = (va == 0 || vb == 0) ? 0u : 0x7fc00000u;
  } else if (va == 0 || vb == 0) {
    expected = sign ? 0x80000000u : 0u;
  } else if (std::isinf(va) || std::isinf(vb)) {
    expected = sign ? 0xff800000u : 0x7f800000u;
  } else {
    expected = rounded_once(va * vb);
  }
  // ASSERT_EQ leaves only this helper, which must therefore return void. The loops in the caller
  // go on to the next pair.
  ASSERT_EQ(out[0], expected) << std::hex << int(a.bits) << " * " << int(b.bits);
}

// The 8-bit formats are covered completely with 256 * 256 pairs each. For bfloat16 the 65536 left
// codes meet 15 right operands, 983040 products in all.
TEST(AluMacTree, SingleProductsAreExact) {
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::vector<f8_e4> a4{f8_e4{static_cast<std::uint8_t>(x)}}, b4{f8_e4{static_cast<std::uint8_t>(y)}};
      check_single_product(a4[0], b4[0], fp_mac_tree<f8_e4>(a4, b4, 1, false));
      const std::vector<f8_e5> a5{f8_e5{static_cast<std::uint8_t>(x)}}, b5{f8_e5{static_cast<std::uint8_t>(y)}};
      check_single_product(a5[0], b5[0], fp_mac_tree<f8_e5>(a5, b5, 1, false));
    }
  }
  // The right operands mix plus and minus one, zeros, infinities, a NaN, a subnormal, the largest
  // finite value, the smallest normal and some ordinary values, so that each branch of
  // check_single_product is reached.
  const std::uint16_t rights[] = {0x3f80, 0xbf80, 0x0000, 0x8000, 0x7f80, 0xff80, 0x7fc1, 0x0001,
                                  0x4049, 0x3c23, 0x7f7f, 0x0080, 0x5f00, 0x2000, 0xc2f7};
  for (std::uint32_t x = 0; x < 65536; ++x) {
    for (const std::uint16_t y : rights) {
      const std::vector<bf16> a{bf16{static_cast<std::uint16_t>(x)}}, b{bf16{y}};
      check_single_product(a[0], b[0], fp_mac_tree<bf16>(a, b, 1, false));
    }
  }
}

// Normal group sums whose product exponents lie within 14 of each other are
// the exact sum rounded once.
template <typename T>
void check_group_sums(std::mt19937& rng, int exponent_lo, int exponent_hi, int exponent_shift, int fraction_bits) {
  std::uniform_int_distribution<int> exponent(exponent_lo, exponent_hi);
  const std::size_t len = sizeof(T) == 1 ? 64 : 32;
  for (int round = 0; round < 4000; ++round) {
    // Cycles through 1, 2, 4, 8, 16 and 32 outputs. All of them divide both lane counts, 64 and
    // 32.
    const std::size_t output_len = std::size_t{1} << (round % 6);
    std::vector<T> a(len), b(len);
    for (std::size_t i = 0; i < len; ++i) {
      const auto code = [&] {
        const unsigned e = static_cast<unsigned>(exponent(rng));
        const unsigned f = static_cast<unsigned>(rng()) & ((1u << fraction_bits) - 1);
        // The sign goes to the top bit of T, bit 7 or 15. For f8_e4 with e = 7 and f = 0 the
        // positive code is 7 << 3, or 0x38.
        return static_cast<decltype(T::bits)>(((rng() & 1) << (8 * sizeof(T) - 1)) | (e << exponent_shift) | f);
      };
      a[i].bits = code();
      b[i].bits = code();
    }
    const mac_tree_output_t out = fp_mac_tree<T>(a, b, output_len, false);
    const std::size_t group = len / output_len;
    for (std::size_t g = 0; g < output_len; ++g) {
      // The sum in double has no rounding of its own: 16-bit products at most 12 binades apart,
      // with up to 64 of them added, stay well within 53 bits.
      double exact = 0;
      for (std::size_t i = g * group; i < (g + 1) * group; ++i) exact += lane_value(a[i]) * lane_value(b[i]);
      // Groups that cancel to zero or leave the normal range are skipped, since only the rounding
      // is compared here.
      if (exact == 0 || !std::isnormal(static_cast<float>(exact))) continue;
      ASSERT_EQ(out[g], bits(static_cast<float>(exact))) << round << " " << g;
    }
  }
}

TEST(AluMacTree, GroupSumsRoundTheExactSumOnce) {
  for (const AluIsa isa : {AluIsa::Scalar, AluIsa::Avx2}) {
    // Relies on the enumerators being ordered from the least to the most capable path.
    if (isa > alu_best_isa()) continue;
    SCOPED_TRACE(isa == AluIsa::Scalar ? "scalar" : "avx2");
    const AluIsaScope scope(isa);
    // Seeding inside the loop gives both paths the same inputs.
    std::mt19937 rng(2);
    check_group_sums<f8_e4>(rng, 5, 11, 3, 3);    // product exponents within 12
    check_group_sums<f8_e5>(rng, 12, 18, 2, 2);   // within 12
    check_group_sums<bf16>(rng, 120, 126, 7, 7);  // within 12
  }
}

// The bfloat16 vector form against the scalar one on wide exponent ranges
// (the alignment window), with zeros, subnormals, infinities and NaNs mixed in.
TEST(AluMacTree, VectorSumsEqualTheScalarOnes) {
  if (alu_best_isa() != AluIsa::Avx2) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(31);
  const std::uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x7f80, 0xff80, 0x7fc0, 0x7f7f, 0x0080};
  for (int round = 0; round < 20000; ++round) {
    // One round in three uses 8, 16, 24 or 32 lanes, so lengths other than the full 32 are met
    // too.
    const std::size_t len = round % 3 == 0 ? 8 * (1 + rng() % 4) : 32;
    // The shift stops at the number of trailing zero bits, which keeps the group size a power of
    // two that divides len: 24 allows 24, 12, 6 or 3 outputs.
    const std::size_t output_len = len >> (rng() % (std::countr_zero(len) + 1));
    std::vector<bf16> a(len), b(len);
    for (std::size_t i = 0; i < len; ++i) {
      const auto code = [&]() -> std::uint16_t {
        if (round % 4 == 0 && rng() % 16 == 0) return specials[rng() % 8];
        // Exponent fields from 90 to 169 spread the products over up to 158 binades, so many lanes
        // fall far below the largest of their group.
        return static_cast<std::uint16_t>(((rng() & 1) << 15) | ((90 + rng() % 80) << 7) | (rng() & 0x7f));
      };
      a[i].bits = code();
      b[i].bits = code();
    }
    mac_tree_output_t scalar, vector;
    {
      // The block ends the scalar scope before the AVX2 one starts, so each result comes from the
      // path it is named after.
      const AluIsaScope scope(AluIsa::Scalar);
      scalar = fp_mac_tree<bf16>(a, b, output_len, false);
    }
    {
      const AluIsaScope scope(AluIsa::Avx2);
      vector = fp_mac_tree<bf16>(a, b, output_len, false);
    }
    // Whole arrays of bit patterns are compared, including the outputs past output_len, and a NaN
    // equals a NaN only if its bits match.
    ASSERT_EQ(scalar, vector) << round;
  }
}

// Each call breaks one shape rule and pins its message. 9 lanes into 3 groups gives a ratio of 3,
// no lanes at all gives 0, and 12 into 5 does not divide. 128 into 33 does not divide either, yet
// it reports the output limit, so that test comes first.
TEST(AluMacTree, ShapeChecksStop) {
  const std::vector<f8_e4> nine(9), twelve(12), four(4), big(128);
  const std::vector<bf16> wide(64);
  const std::vector<f8_e4> none;
  EXPECT_PANIC(fp_mac_tree<f8_e4>(nine, nine, 3, false), "assertion failed: ratio.is_power_of_two()");
  EXPECT_PANIC(fp_mac_tree<f8_e4>(none, none, 1, false), "assertion failed: ratio.is_power_of_two()");
  EXPECT_PANIC(fp_mac_tree<f8_e4>(twelve, twelve, 5, false), "called `Option::unwrap()` on a `None` value");
  EXPECT_PANIC(fp_mac_tree<f8_e4>(big, big, 33, false), "assertion failed: output_len <= FP_ACC_WIDTH");
  EXPECT_PANIC(fp_mac_tree<f8_e4>(four, four, 0, false),
               "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`");
  EXPECT_PANIC(fp_mac_tree<f8_e4>(four, twelve, 1, false),
               "assertion failed: `(left == right)`\n  left: `4`,\n right: `12`");
  // 128 and 64 lanes into one output pass the ratio rule but are wider than the tree, whichever
  // mode is chosen. The tests above use up to 64 lanes of 8 bits and 32 of bfloat16.
  for (const bool mode : {false, true}) {
    EXPECT_PANIC(fp_mac_tree<f8_e4>(big, big, 1, mode), "assertion failed: output_array_width <= fp8_array_width");
    EXPECT_PANIC(fp_mac_tree<bf16>(wide, wide, 1, mode), "assertion failed: output_array_width <= bf16_array_width");
  }
  // An odd 8-bit length: the padding lane's result sits at output_len.
  const std::vector<f8_e4> three = codes<f8_e4>({0x38, 0x40, 0x48});
  const mac_tree_output_t odd = fp_mac_tree<f8_e4>(three, three, 3, false);
  EXPECT_EQ(odd[0], bits(1.0f));
  EXPECT_EQ(odd[1], bits(4.0f));
  EXPECT_EQ(odd[2], bits(16.0f));
  EXPECT_EQ(odd[3], 0u);
}

}  // namespace
}  // namespace halcyte

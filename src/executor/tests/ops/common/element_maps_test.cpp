/*
 * Pins the exact numeric results of elementwise array maps, bfloat16 helpers and einsum letter
 * assignment, mostly on tiny hand-computed inputs. Tests wrap local vectors in array views, run
 * one map and compare the values read back in logical order. Where equality would hide a
 * difference, as with signed zeros, NaN or bfloat16 rounding, they check sign bits, raw bit
 * patterns or isnan instead. The tests share only the view helper and the constants, so they can
 * run in any order.
 */
#include "executor/ops/common/element_maps.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/testing.hpp"
#include "executor/arm/error.hpp"
#include "executor/ops/common/einsum_subscripts.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/ostraval_float.hpp"

namespace halcyte {
namespace {

using executor_testing::INF;
constexpr float INF_F = std::numeric_limits<float>::infinity();
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

template <typename T>
nd::ArrayView<T> vec_view(const std::vector<T>& v) {
  // The view is built over the vector's own storage, so callers pass a named vector that outlives
  // it. `std::vector<bool>` cannot be used here, since it has no contiguous bool storage to span.
  return nd::ArrayView<T>::from_data(std::span<const T>(v), nd::Shape{v.size()});
}

TEST(ElementMaps, CastsToAndFromBooleans) {
  // Negative zero compares equal to zero and NaN compares unequal to it, hence false and true.
  // 4.9e-324 is the smallest double subnormal; narrowing to float before the test would turn it
  // into zero.
  const std::vector<double> d{0.0, -0.0, std::nan(""), INF, -INF, 4.9e-324, 2.5};
  EXPECT_EQ(is_nonzero_f64(vec_view(d)).to_vec(), (std::vector<bool>{false, false, true, true, true, true, true}));
  const std::vector<float> f{0.0f, -0.0f, NAN_F, INF_F, 1e-45f};
  EXPECT_EQ(is_nonzero_f32(vec_view(f)).to_vec(), (std::vector<bool>{false, false, true, true, true}));
  // A stored byte of 2 still reads as true.
  std::vector<std::uint8_t> raw{0, 1, 2};
  const auto* as_bool = reinterpret_cast<const bool*>(raw.data());
  const auto view = nd::ArrayView<bool>::from_data(std::span<const bool>(as_bool, 3), nd::Shape{3});
  EXPECT_EQ(bool_to_f32(view).to_vec(), (std::vector<float>{0.0f, 1.0f, 1.0f}));
}

TEST(ElementMaps, ReductionMapsRoundAsSinglePrecision) {
  const std::vector<float> x{1.0f, 0.0f, -2.0f};
  EXPECT_EQ(divide_by_count_f32(vec_view(x), 1).to_vec(), x);
  EXPECT_EQ(divide_by_count_f32(vec_view(x), 3).to_vec()[0], 0.3333333432674408f);
  // A zero count is not special-cased in the result: 1/0 gives infinity and 0/0 gives NaN.
  const auto by_zero = divide_by_count_f32(vec_view(x), 0).to_vec();
  EXPECT_EQ(by_zero[0], INF_F);
  EXPECT_TRUE(std::isnan(by_zero[1]));
  // 16777217 rounds to 16777216 before the division.
  const std::vector<float> big{16777216.0f};
  // Dividing in double would give about 0.99999994, which float can represent, so exactly 1.0
  // shows that the count was rounded first.
  EXPECT_EQ(divide_by_count_f32(vec_view(big), 16777217).to_vec()[0], 1.0f);

  // The second value is 2^64; its square, 2^128, is just past the largest float and becomes
  // infinity.
  const std::vector<float> sq{-0.0f, 18446744073709551616.0f, NAN_F, 3.0f};
  const auto squared = square_f32(vec_view(sq)).to_vec();
  // Compared as bits because -0.0 == 0.0 would also pass; the square of -0.0 must be +0.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(squared[0]), 0u);
  EXPECT_EQ(squared[1], INF_F);
  EXPECT_TRUE(std::isnan(squared[2]));
  EXPECT_EQ(squared[3], 9.0f);

  // Narrowed before squaring: not the float of the double square 0.01.
  const std::vector<double> d{0.1, 1e39, 1e-23};
  // 1e39 is already infinite as a float. 1e-23 survives narrowing, but its square, about 1e-46, is
  // less than half the smallest float subnormal and rounds to zero.
  const auto s64 = square_f64_as_f32(vec_view(d)).to_vec();
  EXPECT_EQ(static_cast<double>(s64[0]), 0.010000000707805157);
  EXPECT_EQ(s64[1], INF_F);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s64[2]), 0u);

  const std::vector<std::int32_t> wide{127, 128, -128, -129, 2147483647, -2147483647 - 1, 5};
  EXPECT_EQ(saturate_to_i8(vec_view(wide)).to_vec(), (std::vector<std::int8_t>{127, 127, -128, -128, 127, -128, 5}));
}

// Contiguous inputs keep their strides; others come back row-major.
TEST(ElementMaps, OutputLayoutFollowsContiguousInputs) {
  const std::vector<float> storage{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    nd::Shape shape;
    nd::Strides strides;
    std::uint64_t offset;
    nd::Strides expected_strides;
    std::vector<float> expected_logical;
  };
  // Strides and offsets count elements. "reversed" starts at index 2 and steps back, reading 3, 2,
  // 1. "transposed" reads indices 0 and 3 for its first row, hence 1 and 16. "every second" leaves
  // gaps in memory, so its output is packed to stride 1.
  const std::vector<Case> cases{
      {"reversed", nd::Shape{3}, nd::Strides{-1}, 2, nd::Strides{-1}, {9, 4, 1}},
      {"transposed", nd::Shape{3, 2}, nd::Strides{1, 3}, 0, nd::Strides{1, 3}, {1, 16, 4, 25, 9, 36}},
      {"every second", nd::Shape{3}, nd::Strides{2}, 0, nd::Strides{1}, {1, 9, 25}},
      {"row-major", nd::Shape{2, 3}, nd::Strides{3, 1}, 0, nd::Strides{3, 1}, {1, 4, 9, 16, 25, 36}},
      {"empty", nd::Shape{0, 3}, nd::Strides{3, 1}, 0, nd::Strides{3, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = nd::ArrayView<float>::from_data(storage, c.shape, c.strides, c.offset);
    const nd::Array<float> out = square_f32(view);
    EXPECT_EQ(out.shape(), c.shape);
    EXPECT_EQ(out.strides(), c.expected_strides);
    EXPECT_EQ(out.to_vec(), c.expected_logical);
  }
  // The reversed result is stored in memory order: 1, 4, 9.
  const auto reversed = square_f32(nd::ArrayView<float>::from_data(storage, nd::Shape{3}, nd::Strides{-1}, 2));
  EXPECT_EQ(reversed.offset(), 2u);
  // `data()` points at the first logical element, which sits last in memory here, so stepping back
  // by the offset reaches the start of the buffer.
  const float* base = reversed.data() - 2;
  EXPECT_EQ((std::vector<float>{base[0], base[1], base[2]}), (std::vector<float>{1, 4, 9}));
  // Rank 0 maps its one element.
  const std::vector<float> one{7};
  EXPECT_EQ(square_f32(nd::ArrayView<float>::from_data(one, nd::Shape{})).to_vec(), std::vector<float>{49});
}

TEST(ElementMaps, InPlaceMaps) {
  auto roots = sqrt_f64_in_place(nd::Array<double>::from_vec(nd::Shape{4}, {4.0, -1.0, -0.0, INF})).to_vec();
  EXPECT_EQ(roots[0], 2.0);
  EXPECT_TRUE(std::isnan(roots[1]));
  // The square root of -0.0 is -0.0 under IEEE 754, unlike the NaN for other negative inputs.
  EXPECT_TRUE(std::signbit(roots[2]));
  EXPECT_EQ(roots[3], INF);

  auto leaky = nd::Array<double>::from_vec(nd::Shape{5}, {-2.0, 3.0, -0.0, std::nan(""), -INF});
  leaky_relu_f64_in_place(leaky, 0.1);
  const auto l = leaky.to_vec();
  EXPECT_EQ(l[0], 0.1 * -2.0);
  EXPECT_EQ(l[1], 3.0);
  EXPECT_TRUE(std::signbit(l[2]) && l[2] == 0.0);
  EXPECT_TRUE(std::isnan(l[3]));
  EXPECT_EQ(l[4], -INF);
  auto zero_alpha = nd::Array<double>::from_vec(nd::Shape{2}, {-5.0, -INF});
  // A zero slope still multiplies: 0 * -5 is -0.0 and 0 * -infinity is NaN. Replacing this case
  // with a plain clamp to zero would change both results.
  leaky_relu_f64_in_place(zero_alpha, 0.0);
  EXPECT_TRUE(std::signbit(zero_alpha.to_vec()[0]));
  EXPECT_TRUE(std::isnan(zero_alpha.to_vec()[1]));

  // Overflow wraps in two's complement in both directions. Plain signed addition does not promise
  // this in C++, so the map must keep the wrap explicit.
  EXPECT_EQ(add_scalar_i32(nd::Array<std::int32_t>::from_vec(nd::Shape{1}, {2147483647}), 1).to_vec()[0],
            -2147483647 - 1);
  EXPECT_EQ(add_scalar_i32(nd::Array<std::int32_t>::from_vec(nd::Shape{1}, {-2147483647 - 1}), -1).to_vec()[0],
            2147483647);
  const std::vector<float> r{9.0f, 0.0f};
  EXPECT_EQ(sqrt_f32(vec_view(r)).to_vec(), (std::vector<float>{3.0f, 0.0f}));
}

TEST(ElementMaps, QuantizeToSignedBytes) {
  struct Case {
    double scale;
    std::int32_t zero_point;
    float x;
    std::int8_t expected;
  };
  // Negation flips the sign bit of the NaN, and that sign picks the saturation end: 127 for
  // positive, -128 for negative.
  const float negative_nan = -NAN_F;
  // Halves round away from zero: 1.25 / 0.5 = 2.5 gives 3 and -0.5 gives -1. The zero point is
  // added before the final clamp, so 60 / 0.5 + 10 = 130 gives 127. With -1e20 and zero point -1,
  // clamping to int32 and then adding would overflow past the minimum instead of giving -128.
  const std::vector<Case> cases{
      {0.5, 0, 1.25f, 3},      {0.5, 0, 0.25f, 1},    {0.5, 0, -0.25f, -1}, {0.5, 0, 100.0f, 127},
      {0.5, 0, -100.0f, -128}, {0.5, 10, 60.0f, 127}, {0.5, 0, NAN_F, 127}, {0.5, 0, negative_nan, -128},
      {0.5, -1, -1e20f, -128}, {0.1, 0, 0.05f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.scale << " " << c.zero_point << " " << c.x);
    const std::vector<float> x{c.x};
    EXPECT_EQ(quantize_f32_to_i8(vec_view(x), c.scale, c.zero_point).to_vec()[0], c.expected);
  }
}

TEST(ElementMaps, Bfloat16Arithmetic) {
  // These encode 4.0, 2.0 and -1.0.
  const std::vector<bf16> v{{0x4080}, {0x4000}, {0xBF80}};
  const auto roots = bf16_sqrt_with_epsilon(vec_view(v), 0.0f).to_vec();
  EXPECT_EQ(roots[0].bits, 0x4000);
  EXPECT_EQ(roots[1].bits, 0x3FB5);
  // The mask tests the exponent and the quiet bit, accepting a NaN of either sign and any payload.
  EXPECT_EQ(roots[2].bits & 0x7FC0, 0x7FC0);
  const std::vector<bf16> one{{0x3F80}};
  // bfloat16 values just above 1.0 are 1/128 apart, so the root of 1.00001 rounds back to 1.0.
  EXPECT_EQ(bf16_sqrt_with_epsilon(vec_view(one), 1e-5f).to_vec()[0].bits, 0x3F80);

  const std::vector<bf16> lhs{{0x3F80}, {0x3F80}, {0x0000}};
  const std::vector<bf16> rhs{{0x4040}, {0x0000}, {0x0000}};
  // Sized up front because the division writes its results through a mutable view of this vector.
  std::vector<bf16> out(3);
  zip_div_bf16(nd::ArrayViewMut<bf16>::from_data(std::span<bf16>(out), nd::Shape{3}), vec_view(lhs), vec_view(rhs));
  EXPECT_EQ(out[0].bits, 0x3EAB);
  EXPECT_EQ(out[1].bits, 0x7F80);
  EXPECT_EQ(out[2].bits & 0x7FC0, 0x7FC0);

  // Narrowing: ties to even, NaN payload and sign kept with the quiet bit,
  // subnormals rounded rather than flushed.
  struct Case {
    std::uint32_t f32;
    std::uint16_t bf;
  };
  // The low 16 bits decide the rounding, with 0x8000 as the tie. For 0xFF800001 the payload lies
  // wholly in the dropped half, so without the quiet bit the result would be 0xFF80, negative
  // infinity. The last case carries into the exponent and becomes infinity.
  for (const Case& c : std::vector<Case>{{0x3F808000u, 0x3F80},
                                         {0x3F818000u, 0x3F82},
                                         {0x3F808001u, 0x3F81},
                                         {0xFF800001u, 0xFFC0},
                                         {0x00018000u, 0x0002},
                                         {0x7F7FFFFFu, 0x7F80}}) {
    SCOPED_TRACE(c.f32);
    EXPECT_EQ(bf16_narrow(std::bit_cast<float>(c.f32)).bits, c.bf);
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(bf16_widen(bf16{0x7F81})), 0x7FC10000u);
}

TEST(ElementMaps, NormalizeExpsScalesBeforeSubtracting) {
  // beta 0.5, m 1.0: 3.0 gives exp(0.5) / s, not exp(1.0) / s.
  std::vector<bf16> storage{{0x4040}, {0x0000}, {0x4040}, {0x0000}};
  // Stride 2 selects elements 0 and 2, both 3.0, so the exponent is 0.5 * 3.0 - 1.0 = 0.5.
  const auto strided = nd::ArrayViewMut<bf16>::from_data(std::span<bf16>(storage), nd::Shape{2}, nd::Strides{2});
  normalize_exps_lane(strided, 0.5f, 1.0f, 2.0f);
  // Built from the same model functions and narrowed once at the end, which allows an exact bit
  // comparison.
  const bf16 expected = bf16_narrow(div_f32_model(exp_f32_model(0.5f), 2.0f));
  EXPECT_EQ(storage[0].bits, expected.bits);
  EXPECT_EQ(storage[2].bits, expected.bits);
  // Elements between the strided positions must stay untouched.
  EXPECT_EQ(storage[1].bits, 0);
}

TEST(EinsumSubscripts, LettersInFirstOccurrenceOrder) {
  const std::vector<std::string> input{"N", "H", "W", "C"}, filter{"C", "K"}, output{"N", "H", "W", "K"};
  // Letters are handed out across input, filter, then output: N=a, H=b, W=c, C=d, K=e.
  const auto letters = einsum_axis_letters(input, filter, output);
  EXPECT_EQ(einsum_subscripts(input, letters), "abcd");
  EXPECT_EQ(einsum_subscripts(filter, letters), "de");
  EXPECT_EQ(einsum_subscripts(output, letters), "abce");
  EXPECT_EQ(einsum_subscripts({}, letters), "");
  // Names are case-sensitive and repeats reuse their letter: c=a, C=b, and x, found only in the
  // output, gets c.
  const std::vector<std::string> twice{"c", "C", "c"}, none{}, x{"x"};
  const auto cases = einsum_axis_letters(twice, none, x);
  EXPECT_EQ(einsum_subscripts({"c", "C", "c", "x"}, cases), "abac");

  std::vector<std::string> many;
  // Lowercase then uppercase letters cover 52 axes, so index 51 is Z and index 52 has none.
  // Assigning letters to 53 axes succeeds; the error appears only when the unlettered axis is
  // rendered.
  for (int i = 0; i < 53; ++i) many.push_back("axis" + std::to_string(i));
  const auto full = einsum_axis_letters(many, none, none);
  EXPECT_EQ(einsum_subscripts({many[0], many[51]}, full), "aZ");
  EXPECT_ERROR_CHAIN(einsum_subscripts({many[52]}, full),
                     "einsum axis \"axis52\" has no subscript letter: more than 52 distinct axes");
}

}  // namespace
}  // namespace halcyte

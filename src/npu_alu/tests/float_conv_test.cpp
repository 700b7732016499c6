/*
 * Checks the float and bf16 convolutions bit for bit against plain loops that add the taps in a
 * fixed order. Random problems are drawn with a fixed seed, run through the tested function and
 * the loops, and both results are turned into bit patterns before the comparison. The
 * two-dimensional and depthwise forms skip a tap when either factor is zero, while the general
 * form multiplies everything, so each has its own reference. Small hand-worked cases then pin down
 * rounding, order, grouping and the checks on shapes.
 */
#include "npu_alu/float_conv.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"
#include "npu_alu/float_conversion.hpp"
#include "npu_alu/tests/fixtures.hpp"

namespace halcyte {
namespace {

using alu_fixtures::INF;

using nd::Array;
using nd::ArrayView;
using nd::Shape;

// Element arithmetic of the reference: f32 as is, bf16 through the landed
// conversions (the values used here are never subnormal).
float mul_ref(float a, float b) { return a * b; }
float add_ref(float a, float b) { return a + b; }
// Each bf16 step is computed in f32 and rounded back at once, so an accumulation rounds after the
// product and again after the sum.
bf16 mul_ref(bf16 a, bf16 b) { return f32_to_bf16(bf16_to_f32(a) * bf16_to_f32(b)); }
bf16 add_ref(bf16 a, bf16 b) { return f32_to_bf16(bf16_to_f32(a) + bf16_to_f32(b)); }
// True for both signed zeros and false for NaN, so a NaN factor is skipped only when its partner
// is zero.
bool zero_ref(float x) { return x == 0.0f; }
bool zero_ref(bf16 x) { return bf16_to_f32(x) == 0.0f; }
template <typename T>
T from_f32(float x) {
  if constexpr (std::is_same_v<T, float>)
    return x;
  else
    return f32_to_bf16(x);
}

// Plain loops in the specified order: bias, then kernel row, column, channel.
template <typename T>
Array<T> naive_conv2d(const ArrayView<T>& input, const ArrayView<T>& filter, const ArrayView<T>& bias, std::uint64_t sh,
                      std::uint64_t sw, std::uint64_t dh, std::uint64_t dw, std::uint64_t groups) {
  // Input is [N, H, W, C], the filter [O, KH, KW, Cg] and the output [N, OH, OW, O].
  const auto& is = input.shape();
  const auto& fs = filter.shape();
  // A dilated kernel spans dh * (KH - 1) + 1 rows. The arithmetic is unsigned, so the input must
  // be at least that tall or the subtraction wraps.
  const std::uint64_t oh_count = (is[1] - (dh * (fs[1] - 1) + 1)) / sh + 1;
  const std::uint64_t ow_count = (is[2] - (dw * (fs[2] - 1) + 1)) / sw + 1;
  const std::uint64_t cg = fs[3];
  // Output channels are split evenly over the groups: group g writes channels g * og up to (g + 1)
  // * og and reads input channels from g * cg on.
  const std::uint64_t og = fs[0] / groups;
  auto out = Array<T>::zeros({is[0], oh_count, ow_count, fs[0]});
  auto o = out.view_mut();
  for (std::uint64_t n = 0; n < is[0]; ++n)
    for (std::uint64_t g = 0; g < groups; ++g)
      for (std::uint64_t oc = g * og; oc < (g + 1) * og; ++oc)
        for (std::uint64_t oh = 0; oh < oh_count; ++oh)
          for (std::uint64_t ow = 0; ow < ow_count; ++ow) {
            // Starting from the bias instead of adding it last matters, because float addition is
            // not associative and the bits are compared.
            T acc = bias.at({oc});
            for (std::uint64_t kh = 0; kh < fs[1]; ++kh)
              for (std::uint64_t kw = 0; kw < fs[2]; ++kw)
                for (std::uint64_t ic = 0; ic < cg; ++ic) {
                  const T x = input.at({n, oh * sh + kh * dh, ow * sw + kw * dw, g * cg + ic});
                  // Skipping is not the same as adding zero: 0 times infinity would give NaN, and
                  // adding +0 would turn a sum of -0 into +0.
                  if (zero_ref(x)) continue;
                  const T w = filter.at({oc, kh, kw, ic});
                  if (zero_ref(w)) continue;
                  acc = add_ref(acc, mul_ref(x, w));
                }
            o.at({n, oh, ow, oc}) = acc;
          }
  return out;
}

// Bits, with every NaN alike: the landed bf16 conversion makes NaNs canonical,
// and which NaN operand an f32 addition passes on is the compiler's choice.
template <typename T>
std::vector<std::uint32_t> comparable(const ArrayView<T>& a) {
  // Comparing patterns instead of floats tells -0 from +0 and lets a NaN match a NaN, which the ==
  // operator would not do.
  std::vector<std::uint32_t> out;
  nd::for_each(a, [&out](const T& v) {
    if constexpr (std::is_same_v<T, float>) {
      out.push_back(std::isnan(v) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v));
    } else {
      out.push_back(std::isnan(bf16_to_f32(v)) ? 0x7fc0u : v.bits);
    }
  });
  return out;
}
template <typename T>
std::vector<std::uint32_t> comparable(const Array<T>& a) {
  return comparable(a.view());
}

// Carries no state; it is here so that the typed tests run once for float and once for bf16.
template <typename T>
class FloatConv : public ::testing::Test {};
using ConvTypes = ::testing::Types<float, bf16>;
TYPED_TEST_SUITE(FloatConv, ConvTypes);

// Random grouped problems on transposed and strided views with zeros of both
// signs, infinities and NaNs among the values.
TYPED_TEST(FloatConv, MatchesTheNaiveLoopsOnRandomProblems) {
  using T = TypeParam;
  std::mt19937 rng(1234);
  // Both ends are included.
  const auto pick = [&rng](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const float specials[] = {0.0f, -0.0f, INF, -INF, std::nanf("")};
  const auto value = [&]() {
    // Of 40 equally likely draws, 5 pick a special value, 7 a plain zero and 28 a finite nonzero
    // number, so skipped taps are frequent but most taps still count.
    const auto r = pick(0, 39);
    if (r < 5) return specials[r];
    if (r < 12) return 0.0f;
    // Magnitudes far apart, so that another order of the taps rounds differently.
    const float sign = pick(0, 1) == 0 ? 1.0f : -1.0f;
    // A whole number from 9 to 15 times a power of two from 2^-12 to 2^12. It needs four
    // significant bits, so it is exact in bf16 too and rounding starts only with the arithmetic.
    return sign * std::ldexp(static_cast<float>(pick(9, 15)), static_cast<int>(pick(0, 24)) - 12);
  };
  for (int round = 0; round < 60; ++round) {
    const std::uint64_t groups = pick(1, 3);
    const std::uint64_t cg = pick(1, 3);
    const std::uint64_t og = pick(1, 3);
    const std::uint64_t kh = pick(1, 3), kw = pick(1, 3), sh = pick(1, 2), sw = pick(1, 3), dh = pick(1, 2),
                        dw = pick(1, 2);
    // The extents are the dilated kernel plus 0 to 4, so there is always at least one output row
    // and column, and sometimes exactly one.
    const std::uint64_t h = dh * (kh - 1) + 1 + pick(0, 4), w = dw * (kw - 1) + 1 + pick(0, 4), n = pick(1, 2);
    const std::uint64_t c = groups * cg, o = groups * og;
    // Alternates between two memory layouts, so that code which assumes contiguous rows would read
    // wrong elements in one of them.
    const bool transposed = round % 2 == 0;
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Input [N, H, W, C] as a transposed view of [N, W, H, C] or every second row of [N, 2H, W, C].
    auto input_store = Array<T>::from_shape_fn(transposed ? Shape{n, w, h, c} : Shape{n, 2 * h, w, c},
                                               [&](std::span<const std::uint64_t>) { return from_f32<T>(value()); });
    // Either way the view has the shape [N, H, W, C]: the first swaps the two middle axes, the
    // second keeps H of the 2H stored rows.
    const ArrayView<T> input = transposed ? input_store.view().permuted_axes({0, 2, 1, 3})
                                          : input_store.view().slice_axis(1, nd::Slice(0, std::nullopt, 2));
    // Filter [O, KH, KW, Cg] as a view of [KH, KW, Cg, O].
    auto filter_store =
        Array<T>::from_shape_fn({kh, kw, cg, o}, [&](std::span<const std::uint64_t>) { return from_f32<T>(value()); });
    // Moving the last axis to the front leaves neighbouring taps o elements apart in memory.
    const ArrayView<T> filter = filter_store.view().permuted_axes({3, 0, 1, 2});
    auto bias_store = Array<T>::from_shape_fn(
        {2 * o}, [&](std::span<const std::uint64_t>) { return from_f32<T>(static_cast<float>(pick(0, 8)) - 4.0f); });
    // Every second element of a store twice as long, so the bias is read with a stride as well.
    const ArrayView<T> bias = bias_store.view().slice_axis(0, nd::Slice(0, std::nullopt, 2));
    const auto got = conv2d_float(input, filter, bias, Conv2dGeometry{{sh, sw, dh, dw}, groups});
    // The result must be contiguous whatever the layout of the views that went in.
    EXPECT_TRUE(got.is_standard_layout());
    EXPECT_EQ(comparable(got), comparable(naive_conv2d(input, filter, bias, sh, sw, dh, dw, groups)));
    // The depthwise form equals the grouped one with one channel per group.
    if (cg == 1 && og == 1) {
      // With one channel per group the axis Cg has length 1; dropping it leaves the [KH, KW, O]
      // shape that the depthwise form takes.
      const ArrayView<T> depthwise = filter_store.view().index_axis(2, 0);
      EXPECT_EQ(comparable(depthwise_conv2d_float(input, depthwise, bias, ConvWindow{sh, sw, dh, dw})),
                comparable(naive_conv2d(input, filter, bias, sh, sw, dh, dw, groups)));
    }
  }
}

TEST(FloatConv2d, ZeroFactorsSkipTheirTaps) {
  // 0 x inf and NaN x 0 add nothing; -0 bias stays -0 when every tap is skipped.
  const auto input = Array<float>::from_vec({1, 1, 3, 1}, {0.0f, -0.0f, std::nanf("")});
  // Each tap pairs a zero with an infinity or a NaN, with the zero on the input side twice and on
  // the filter side once.
  const auto filter = Array<float>::from_vec({1, 1, 3, 1}, {INF, std::nanf(""), 0.0f});
  const auto bias = Array<float>::from_vec({1}, {-0.0f});
  const auto out = conv2d_float(input.view(), filter.view(), bias.view(), Conv2dGeometry{});
  // Checked as bits because -0 == 0 holds for floats. A single tap adding +0 would clear the sign.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out.at({0, 0, 0, 0})), 0x80000000u);
  // The same three taps without the leading output axis, for the depthwise form.
  const auto depthwise_filter = Array<float>::from_vec({1, 3, 1}, {INF, std::nanf(""), 0.0f});
  const auto dw = depthwise_conv2d_float(input.view(), depthwise_filter.view(), bias.view(), ConvWindow{});
  EXPECT_EQ(std::bit_cast<std::uint32_t>(dw.at({0, 0, 0, 0})), 0x80000000u);
}

// At 256 neighbouring bf16 values are 2 apart, so 257 is a tie and goes to the even neighbour,
// 256.
TEST(FloatConv2d, Bf16RoundsAfterEveryStep) {
  // 256 + 1 rounds back to 256 every time; f32 accumulation would give 264.
  const auto input = Array<bf16>::from_elem({1, 1, 1, 8}, f32_to_bf16(1.0f));
  const auto filter = Array<bf16>::from_elem({1, 1, 1, 8}, f32_to_bf16(1.0f));
  const auto bias = Array<bf16>::from_elem({1}, f32_to_bf16(256.0f));
  const auto out = conv2d_float(input.view(), filter.view(), bias.view(), Conv2dGeometry{});
  EXPECT_EQ(bf16_to_f32(out.at({0, 0, 0, 0})), 256.0f);
  const auto input32 = Array<float>::from_elem({1, 1, 1, 8}, 1.0f);
  const auto bias32 = Array<float>::from_elem({1}, 256.0f);
  // The same all-ones array serves as the input and as a 1x1 filter with eight channels, giving
  // 256 + 8 * 1.
  EXPECT_EQ(conv2d_float(input32.view(), input32.view(), bias32.view(), Conv2dGeometry{}).at({0, 0, 0, 0}), 264.0f);
}

TEST(FloatConv2d, GroupsStridesAndAccumulationOrder) {
  // G = 2, C = 4, O = 2: channel 0 reads input 0 and 1, channel 1 reads input 2 and 3.
  const auto input = Array<float>::from_vec({1, 1, 1, 4}, {1.0f, 10.0f, 100.0f, 1000.0f});
  const auto filter = Array<float>::from_vec({2, 1, 1, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
  const auto bias = Array<float>::from_vec({2}, {0.5f, 0.25f});
  // Channel 0 is 0.5 + 1*1 + 10*2 = 21.5 and channel 1 is 0.25 + 100*3 + 1000*4 = 4300.25.
  EXPECT_EQ(conv2d_float(input.view(), filter.view(), bias.view(), Conv2dGeometry{{}, 2}).to_vec(),
            (std::vector<float>{21.5f, 4300.25f}));
  // A 1x1 filter with strides 2 on 8x8 samples rows and columns 0, 2, 4, 6.
  const auto plane = nd::iota({1, 8, 8, 1});
  // The plane holds 0 to 63 row by row, so each value names its own position: row * 8 + column.
  const auto plane_f = Array<float>::from_shape_fn(
      {1, 8, 8, 1}, [&](std::span<const std::uint64_t> i) { return static_cast<float>(plane.at(i)); });
  const auto unit = Array<float>::from_vec({1, 1, 1, 1}, {1.0f});
  const auto zero = Array<float>::from_vec({1}, {0.0f});
  const auto sampled = conv2d_float(plane_f.view(), unit.view(), zero.view(), Conv2dGeometry{{2, 2, 1, 1}, 1});
  ASSERT_EQ(sampled.shape(), Shape({1, 4, 4, 1}));
  // Output row 1, column 3 reads input row 2, column 6, which holds 2 * 8 + 6 = 22.
  EXPECT_EQ(sampled.at({0, 1, 3, 0}), 22.0f);
  // The bias first, then the taps: 1e8 + 1 - 1e8 in f32 order is 0 (1 is lost
  // against 1e8), while the taps first would give 1.
  const auto big = Array<float>::from_vec({1, 1, 2, 1}, {1.0f, -1e8f});
  const auto ones = Array<float>::from_vec({1, 1, 2, 1}, {1.0f, 1.0f});
  const auto big_bias = Array<float>::from_vec({1}, {1e8f});
  EXPECT_EQ(conv2d_float(big.view(), ones.view(), big_bias.view(), Conv2dGeometry{}).at({0, 0, 0, 0}), 0.0f);
  // The height equal to the dilated kernel gives one row for any stride.
  const auto tall = Array<float>::zeros({1, 5, 1, 1});
  const auto k3 = Array<float>::zeros({1, 3, 1, 1});
  // Kernel 3 with dilation 2 spans 2 * 2 + 1 = 5 rows, the full height, so (5 - 5) / 7 + 1 = 1.
  EXPECT_EQ(conv2d_float(tall.view(), k3.view(), zero.view(), Conv2dGeometry{{7, 1, 2, 1}, 1}).shape(),
            Shape({1, 1, 1, 1}));
}

// Depth mismatches come back as errors, while the group, bias, empty-channel and kernel-size cases
// stop the call. Each case meets the depth rule unless that rule is the one under test.
TEST(FloatConv2d, ErrorsAndStops) {
  const auto input3 = Array<float>::zeros({1, 3, 3, 3});
  const auto filter2 = Array<float>::zeros({2, 1, 1, 2});
  const auto bias = Array<float>::zeros({2});
  EXPECT_ERROR_CHAIN(conv2d_float(input3.view(), filter2.view(), bias.view(), Conv2dGeometry{{}, 2}),
                     "input depth(3) should be equal to filter depth(2) * groups(2)");
  const auto input4 = Array<float>::zeros({1, 3, 3, 4});
  const auto depthwise = Array<float>::zeros({3, 3, 8});
  EXPECT_ERROR_CHAIN(depthwise_conv2d_float(input4.view(), depthwise.view(), bias.view(), ConvWindow{}),
                     "filter depth(8) is not equal to input depth(4).");
  // The depths agree, 1 * 4 = 4, so the call gets as far as the group count, which may not exceed
  // the two output channels.
  const auto filter4 = Array<float>::zeros({2, 1, 1, 1});
  EXPECT_PANIC(conv2d_float(input4.view(), filter4.view(), bias.view(), Conv2dGeometry{{}, 4}),
               "groups(4) must be in 1..=O(2)");
  const auto filter_o4 = Array<float>::zeros({4, 1, 1, 4});
  EXPECT_PANIC(conv2d_float(input4.view(), filter_o4.view(), bias.view(), Conv2dGeometry{}),
               "bias length(2) is below output channels(4)");
  // Zero channels on both sides also satisfy the depth rule, so the empty filter needs a check of
  // its own in both forms.
  const auto empty_input = Array<float>::zeros({1, 3, 3, 0});
  const auto empty_filter = Array<float>::zeros({2, 1, 1, 0});
  EXPECT_PANIC(conv2d_float(empty_input.view(), empty_filter.view(), bias.view(), Conv2dGeometry{}),
               "filter has no channels");
  const auto empty_depthwise = Array<float>::zeros({1, 1, 0});
  EXPECT_PANIC(depthwise_conv2d_float(empty_input.view(), empty_depthwise.view(), bias.view(), ConvWindow{}),
               "filter has no channels");
  // Four kernel rows over three input rows leave no place for a window.
  const auto big_filter = Array<float>::zeros({2, 4, 1, 4});
  EXPECT_PANIC(conv2d_float(input4.view(), big_filter.view(), bias.view(), Conv2dGeometry{}), "input(3) >= kernel(4)");
}

// conv_nd_float in the specified order: kernel positions row-major, channels innermost, nothing skipped.
template <typename T>
Array<T> naive_conv_nd(const ArrayView<T>& input, const ArrayView<T>& weight, const ArrayView<T>& bias,
                       const std::vector<std::uint64_t>& strides, const std::vector<std::uint64_t>& dilations,
                       std::uint64_t groups) {
  // The number of spatial axes comes from the strides. Input is [N, spatial..., C] and weight is
  // [O, spatial..., Cg], and d may be 0.
  const std::size_t d = strides.size();
  Shape out_shape(d + 2, 0);
  out_shape[0] = input.shape()[0];
  for (std::size_t i = 0; i < d; ++i)
    out_shape[i + 1] = (input.shape()[i + 1] - (dilations[i] * (weight.shape()[i + 1] - 1) + 1)) / strides[i] + 1;
  out_shape[d + 1] = weight.shape()[0];
  const std::uint64_t cg = weight.shape()[d + 1];
  const std::uint64_t og = weight.shape()[0] / groups;
  return Array<T>::from_shape_fn(out_shape, [&](std::span<const std::uint64_t> p) {
    const std::uint64_t oc = p[d + 1];
    // The inverse of the grouping above: with og = 2, output channels 2 and 3 belong to group 1.
    const std::uint64_t g = oc / og;
    T acc = bias.at({oc});
    // The current kernel position, one counter per spatial axis.
    Shape k(d, 0);
    Shape kernel(d, 0);
    for (std::size_t i = 0; i < d; ++i) kernel[i] = weight.shape()[i + 1];
    // The body runs before the position is advanced, so with no spatial axis it still runs once,
    // for the channel products.
    for (bool more = true; more;) {
      for (std::uint64_t ic = 0; ic < cg; ++ic) {
        Shape xi(d + 2, 0), wi(d + 2, 0);
        xi[0] = p[0];
        wi[0] = oc;
        for (std::size_t i = 0; i < d; ++i) {
          // Stride times output position gives the start of the window, and dilation times kernel
          // position the offset inside it.
          xi[i + 1] = strides[i] * p[i + 1] + dilations[i] * k[i];
          wi[i + 1] = k[i];
        }
        xi[d + 1] = g * cg + ic;
        wi[d + 1] = ic;
        // No test for zero here, unlike in the two-dimensional loops, so 0 times infinity reaches
        // the sum as NaN.
        acc = add_ref(acc, mul_ref(weight.at(wi.span()), input.at(xi.span())));
      }
      more = false;
      // Counts up like an odometer with the last axis fastest. For a 2x3 kernel, (0,2) wraps to
      // (0,0), carries and becomes (1,0). When every axis has wrapped, nothing sets the flag and
      // the outer loop ends.
      for (std::size_t i = d; i-- > 0;) {
        if (++k[i] < kernel[i]) {
          more = true;
          break;
        }
        k[i] = 0;
      }
    }
    return acc;
  });
}

TYPED_TEST(FloatConv, GeneralFormMatchesTheNaiveLoops) {
  using T = TypeParam;
  std::mt19937 rng(99);
  const auto pick = [&rng](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 40; ++round) {
    const std::size_t d = round % 4;  // ranks 2 to 5
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << d << " spatial axes");
    const std::uint64_t groups = pick(1, 2), cg = pick(1, 3), og = pick(1, 2);
    std::vector<std::uint64_t> strides(d), dilations(d);
    Shape in_shape(d + 2, 0), w_shape(d + 2, 0);
    in_shape[0] = pick(1, 2);
    w_shape[0] = groups * og;
    for (std::size_t i = 0; i < d; ++i) {
      strides[i] = pick(1, 2);
      dilations[i] = pick(1, 2);
      w_shape[i + 1] = pick(1, 3);
      // At least the dilated kernel on every axis, so the unsigned size formula of the reference
      // cannot wrap.
      in_shape[i + 1] = dilations[i] * (w_shape[i + 1] - 1) + 1 + pick(0, 3);
    }
    in_shape[d + 1] = groups * cg;
    w_shape[d + 1] = cg;
    // Finite values of mixed magnitude, at least 9 * 2^-12 in size and so never zero. That makes
    // the comparison with the skipping form below possible.
    const auto value = [&](std::span<const std::uint64_t>) {
      const float sign = pick(0, 1) == 0 ? 1.0f : -1.0f;
      return from_f32<T>(sign * std::ldexp(static_cast<float>(pick(9, 15)), static_cast<int>(pick(0, 24)) - 12));
    };
    const auto input = Array<T>::from_shape_fn(in_shape, value);
    const auto weight = Array<T>::from_shape_fn(w_shape, value);
    const auto bias = Array<T>::from_shape_fn({w_shape[0]}, value);
    // Strides and dilations are passed as lists with one entry per spatial axis; both are empty
    // for rank 2.
    const auto got = conv_nd_float(input.view(), weight.view(), bias.view(), strides, dilations, groups);
    EXPECT_EQ(comparable(got),
              comparable(naive_conv_nd(input.view(), weight.view(), bias.view(), strides, dilations, groups)));
    // On two spatial axes without zero factors it equals the two-dimensional form.
    if (d == 2) {
      // The two forms treat zeros differently, so they are compared only when neither array holds
      // one. The scan keeps this true if the generator is ever changed to yield zeros.
      bool has_zero = false;
      nd::for_each(input.view(), [&](const T& x) { has_zero = has_zero || zero_ref(x); });
      nd::for_each(weight.view(), [&](const T& x) { has_zero = has_zero || zero_ref(x); });
      if (!has_zero) {
        EXPECT_EQ(comparable(got), comparable(conv2d_float(
                                       input.view(), weight.view(), bias.view(),
                                       Conv2dGeometry{{strides[0], strides[1], dilations[0], dilations[1]}, groups})));
      }
    }
  }
}

TEST(FloatConvNd, ZeroTimesInfinityIsNaNAndRankTwoIsAGroupedProduct) {
  const auto input = Array<float>::from_vec({1, 1, 2}, {0.0f, 1.0f});
  const auto weight = Array<float>::from_vec({1, 1, 2}, {INF, 1.0f});
  const auto bias = Array<float>::zeros({1});
  const std::uint64_t one[] = {1};
  // The two-dimensional form would skip this tap and return 1. Here 0 times infinity gives NaN,
  // and the later 1 * 1 cannot remove it.
  EXPECT_TRUE(std::isnan(conv_nd_float(input.view(), weight.view(), bias.view(), one, one, 1).at({0, 0, 0})));
  // [N, C] with no spatial axis: output[n, oc] = bias + the group's dot product.
  const auto x = Array<float>::from_vec({1, 4}, {1.0f, 2.0f, 3.0f, 4.0f});
  const auto w = Array<float>::from_vec({2, 2}, {1.0f, 10.0f, 100.0f, 1000.0f});
  const auto b = Array<float>::from_vec({2}, {0.5f, -0.5f});
  // Two groups of two channels: 0.5 + 1*1 + 2*10 = 21.5 and -0.5 + 3*100 + 4*1000 = 4299.5.
  EXPECT_EQ(conv_nd_float(x.view(), w.view(), b.view(), {}, {}, 2).to_vec(), (std::vector<float>{21.5f, 4299.5f}));
}

// The first three calls all pass two strides and three dilations, so a message about ranks or
// depths proves that those checks come before the one on lengths.
TEST(FloatConvNd, ChecksInOrder) {
  const auto rank5 = Array<float>::zeros({1, 2, 2, 2, 2});
  const auto rank4 = Array<float>::zeros({1, 2, 2, 2});
  const auto bias = Array<float>::zeros({1});
  const std::uint64_t two[] = {1, 1};
  const std::uint64_t three[] = {1, 1, 1};
  const std::uint64_t one[] = {1};
  EXPECT_ERROR_CHAIN(conv_nd_float(rank5.view(), rank4.view(), bias.view(), two, three, 1),
                     "input ndim(5) is not equal to weight ndim(4).");
  // The ranks now agree, but a depth of 2 is not 2 * 3, and this is reported ahead of the unequal
  // lengths.
  EXPECT_ERROR_CHAIN(conv_nd_float(rank4.view(), rank4.view(), bias.view(), two, three, 3),
                     "input depth(2) is not equal to weight depth(2) * groups(3).");
  EXPECT_ERROR_CHAIN(conv_nd_float(rank4.view(), rank4.view(), bias.view(), two, three, 1),
                     "stride length(2) is not equal to dilation length(3).");
  // One stride and one dilation agree with each other, yet rank 4 has two spatial axes.
  EXPECT_ERROR_CHAIN(conv_nd_float(rank4.view(), rank4.view(), bias.view(), one, one, 1),
                     "stride length(1) is not equal to input ndim(4) - 2.");
  // Rank 1 is less than the two axes every input needs. With no strides it passes the checks on
  // rank, depth and equal lengths, and must end in an error instead of an unsigned 1 - 2.
  const auto rank1 = Array<float>::zeros({2});
  EXPECT_ERROR_CHAIN(conv_nd_float(rank1.view(), rank1.view(), bias.view(), {}, {}, 1),
                     "stride length(0) is not equal to input ndim(1) - 2.");
}

}  // namespace
}  // namespace halcyte

/*
 * Checks the quantized 2-D, depthwise and N-dimensional convolutions on uint8 and int8 data
 * against a slow exact reference, against hand-worked numbers and against each other. The random
 * test feeds the same arrays, parameters and geometry to reference_conv2d and quantized_conv2d,
 * then compares either the values or the overflow message. The depthwise and N-dimensional forms
 * are in turn compared with quantized_conv2d, so those comparisons lean on the first one. Several
 * error cases break more than one rule at once, which fixes the order of the checks as well as
 * their texts. Throughout, the length of the multiplier vector decides whether a record is
 * per-channel or per-tensor.
 */
#include "npu_alu/quantized_conv.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"
#include "npu_alu/fixed_point.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::ArrayView;
using nd::Shape;

// The three vectors are taken as given, with no check that their lengths agree, because the error
// tests below need records whose shifts or zero points run short.
ConvRequantParams make_params(std::vector<std::int32_t> multipliers, std::vector<std::int8_t> shifts,
                              std::vector<std::int32_t> zero_points, std::int32_t input_zero_point,
                              std::int32_t output_zero_point) {
  ConvRequantParams p;
  p.multipliers = std::move(multipliers);
  p.shifts = std::move(shifts);
  p.filter_zero_points = std::move(zero_points);
  p.input_zero_point = input_zero_point;
  p.output_zero_point = output_zero_point;
  return p;
}

// Takes 64 bits because a 32-bit requantized value plus a 32-bit zero point can leave the 32-bit
// range. For uint8, 300 becomes 255 and -7 becomes 0.
template <typename T>
T clamp_to(std::int64_t q) {
  return static_cast<T>(std::clamp<std::int64_t>(q, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// Exact sums in 64 bits over [N, H, W, C] input and [O, KH, KW, Cg] filter
// in row-major [KH, KW, Cg] order; an overflow is the first partial sum
// outside 32 bits, reported with its bias.
template <typename T>
std::optional<Array<T>> reference_conv2d(const ConvRequantParams& p, const ArrayView<T>& input,
                                         const ArrayView<T>& filter, const ArrayView<std::int32_t>& bias,
                                         std::uint64_t sh, std::uint64_t sw, std::uint64_t dh, std::uint64_t dw,
                                         std::uint64_t groups, std::int64_t* overflow_bias) {
  const auto& is = input.shape();
  const auto& fs = filter.shape();
  // The dilated kernel spans dh * (KH - 1) + 1 rows. H 9, KH 3, dilation 2 and stride 2 give (9 -
  // 5) / 2 + 1 = 3 output rows. The arithmetic is unsigned, so the caller must pass an input at
  // least as large as that span.
  const std::uint64_t oh_count = (is[1] - (dh * (fs[1] - 1) + 1)) / sh + 1;
  const std::uint64_t ow_count = (is[2] - (dw * (fs[2] - 1) + 1)) / sw + 1;
  // One multiplier per output channel means per-channel parameters; any other length means entry 0
  // serves every channel. With a single output channel both readings pick entry 0.
  const bool per_channel = p.multipliers.size() == fs[0];
  auto out = Array<T>::zeros({is[0], oh_count, ow_count, fs[0]});
  auto o = out.view_mut();
  // When several channels would overflow, this visiting order decides whose bias is reported, so
  // the comparison of error messages depends on it as much as on the sums.
  for (std::uint64_t n = 0; n < is[0]; ++n)
    for (std::uint64_t oh = 0; oh < oh_count; ++oh)
      for (std::uint64_t ow = 0; ow < ow_count; ++ow)
        for (std::uint64_t oc = 0; oc < fs[0]; ++oc) {
          const std::uint64_t e = per_channel ? oc : 0;
          // Output channels are split evenly among the groups: with O 6 and 2 groups, channel 4
          // falls in group 4 / 3 = 1 and reads input channels from Cg onwards. O must be a
          // multiple of groups and no smaller, or the index runs past the input or the division is
          // by zero.
          const std::uint64_t g = oc / (fs[0] / groups);
          // The sum starts from the bias, so the bias takes part in the overflow test from the
          // first product on.
          std::int64_t acc = bias.at({oc});
          for (std::uint64_t i = 0; i < fs[1]; ++i)
            for (std::uint64_t j = 0; j < fs[2]; ++j)
              for (std::uint64_t c = 0; c < fs[3]; ++c) {
                const std::int64_t x =
                    std::int64_t{input.at({n, oh * sh + i * dh, ow * sw + j * dw, g * fs[3] + c})} - p.input_zero_point;
                const std::int64_t w = std::int64_t{filter.at({oc, i, j, c})} - p.filter_zero_points[e];
                acc += x * w;
                // The narrowing cast keeps the low 32 bits, so the two sides differ exactly when
                // acc is outside the int32 range. Testing after each product means acc was in
                // range before the addition, so the 64-bit sum cannot itself overflow.
                if (acc != static_cast<std::int32_t>(acc)) {
                  *overflow_bias = bias.at({oc});
                  return std::nullopt;
                }
              }
          // The zero point is added in 64 bits and before clamping; adding it after the clamp
          // would give other results near the ends of the range.
          const std::int64_t q = std::int64_t{multiply_by_quantized_multiplier(static_cast<std::int32_t>(acc),
                                                                               p.multipliers[e], p.shifts[e])} +
                                 p.output_zero_point;
          o.at({n, oh, ow, oc}) = clamp_to<T>(q);
        }
  return out;
}

// The empty fixture exists to carry the element type, so that each typed test runs once for uint8
// and once for int8.
template <typename T>
class QuantizedConv : public ::testing::Test {};
using QuantTypes = ::testing::Types<std::uint8_t, std::int8_t>;
TYPED_TEST_SUITE(QuantizedConv, QuantTypes);

TYPED_TEST(QuantizedConv, MatchesExactSumsOnRandomProblems) {
  using T = TypeParam;
  // A fixed seed makes a failing round repeatable, and the round number in the trace tells which
  // one it was.
  std::mt19937 rng(7);
  const auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  int overflows = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const auto u = [&](std::int64_t lo, std::int64_t hi) { return static_cast<std::uint64_t>(pick(lo, hi)); };
    const std::uint64_t groups = u(1, 3), cg = u(1, 4), og = u(1, 3), kh = u(1, 3), kw = u(1, 3), sh = u(1, 2),
                        sw = u(1, 2), dh = u(1, 2), dw = u(1, 2), n = u(1, 2);
    // Each side is the dilated kernel span plus 0 to 3, so the window fits at least once and the
    // unsigned size formula in the reference cannot wrap. Making o a multiple of groups keeps its
    // group division exact.
    const std::uint64_t h = dh * (kh - 1) + 1 + u(0, 3), w = dw * (kw - 1) + 1 + u(0, 3), o = groups * og;
    const auto element = [&](std::span<const std::uint64_t>) {
      return static_cast<T>(pick(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    };
    // A transposed input and a filter read through a permuted view.
    const auto input_store = Array<T>::from_shape_fn({n, w, h, groups * cg}, element);
    // The stored {n, w, h, C} reads as [N, H, W, C], so code that took the view's memory for plain
    // row-major order would fetch the wrong elements.
    const ArrayView<T> input = input_store.view().permuted_axes({0, 2, 1, 3});
    const auto filter_store = Array<T>::from_shape_fn({kh, kw, cg, o}, element);
    // Stored axis 3 becomes the output channel axis, turning {kh, kw, cg, o} into [O, KH, KW, Cg];
    // the taps of one output channel therefore lie o elements apart in memory.
    const ArrayView<T> filter = filter_store.view().permuted_axes({3, 0, 1, 2});
    // Large biases now and then, so that some sums leave 32 bits.
    const bool near_limit = round % 4 == 3;
    const auto bias = Array<std::int32_t>::from_shape_fn({o}, [&](std::span<const std::uint64_t>) {
      return static_cast<std::int32_t>(
          near_limit ? pick(std::numeric_limits<std::int32_t>::max() - 20000, std::numeric_limits<std::int32_t>::max())
                     : pick(-5000, 5000));
    });
    // Even rounds give each output channel its own record, odd rounds share one, so both parameter
    // layouts are covered.
    const bool per_channel = round % 2 == 0;
    std::vector<std::int32_t> multipliers, zero_points;
    std::vector<std::int8_t> shifts;
    for (std::uint64_t c = 0; c < (per_channel ? o : 1); ++c) {
      // A multiplier m with shift s scales by m * 2^(s - 31). Values from 2^30 up with shifts from
      // -12 to 1 cover scales from 2^-13 to just under 2.
      multipliers.push_back(static_cast<std::int32_t>(pick(1 << 30, std::numeric_limits<std::int32_t>::max())));
      shifts.push_back(static_cast<std::int8_t>(pick(-12, 1)));
      zero_points.push_back(static_cast<std::int32_t>(pick(-3, 3)));
    }
    // Per-tensor records may carry more zero points: only entry 0 counts.
    if (!per_channel) zero_points.push_back(99);
    const auto params = make_params(multipliers, shifts, zero_points, static_cast<std::int32_t>(pick(-10, 10)),
                                    static_cast<std::int32_t>(pick(-10, 10)));
    std::int64_t overflow_bias = 0;
    // The reference runs first because its result decides what the tested call must do: return
    // these values, or fail with this bias in the message.
    const auto expected = reference_conv2d(params, input, filter, bias.view(), sh, sw, dh, dw, groups, &overflow_bias);
    if (!expected) {
      ++overflows;
      EXPECT_ERROR_CHAIN(quantized_conv2d(params, input, filter, bias.view(), Conv2dGeometry{{sh, sw, dh, dw}, groups}),
                         "overflow occurred during accumulation, bias: " + std::to_string(overflow_bias));
      // An overflowing round has no output, so there is nothing left to compare.
      continue;
    }
    const auto got = quantized_conv2d(params, input, filter, bias.view(), Conv2dGeometry{{sh, sw, dh, dw}, groups});
    EXPECT_EQ(got.to_vec(), expected->to_vec());
    // Rank 3 gives the values of the batch of one.
    if (n == 1) {
      // Dropping the batch axis gives an [H, W, C] input; the result must lose that axis too and
      // keep the same values.
      const auto rank3 = quantized_conv2d(params, input.index_axis(0, 0), filter, bias.view(),
                                          Conv2dGeometry{{sh, sw, dh, dw}, groups});
      EXPECT_EQ(rank3.ndim(), 3u);
      EXPECT_EQ(rank3.to_vec(), got.to_vec());
    }
  }
  // Guards the error branch above: if no round overflowed, the message comparison would never have
  // run and the test would still look complete.
  EXPECT_GT(overflows, 0);
}

// The complete sum is 2^31 - 1 + 1 - 1 and fits in 32 bits, so a check made only on the final sum
// would miss the overflow. The input values are ordered so that the positive product comes first.
TEST(QuantizedConv2d, OverflowIsFoundAtTheFirstPartialSum) {
  // bias 2^31 - 1 plus 1 overflows although the next product brings it back.
  const auto input = Array<std::int8_t>::from_vec({1, 1, 2, 1}, {1, -1});
  const auto filter = Array<std::int8_t>::from_vec({1, 1, 2, 1}, {1, 1});
  const auto bias = Array<std::int32_t>::from_vec({1}, {std::numeric_limits<std::int32_t>::max()});
  const auto params = make_params({1 << 30}, {0}, {0}, 0, 0);
  EXPECT_ERROR_CHAIN(quantized_conv2d(params, input.view(), filter.view(), bias.view(), Conv2dGeometry{}),
                     "overflow occurred during accumulation, bias: 2147483647");
  // The depthwise filter has no output axis, just {KH, KW, Cf}. Its single window covers the same
  // two products, but this form words its message differently.
  const auto dw_filter = Array<std::int8_t>::from_vec({1, 2, 1}, {1, 1});
  EXPECT_ERROR_CHAIN(quantized_depthwise_conv2d(params, input.view(), dw_filter.view(), bias.view(), ConvWindow{}, 1),
                     "an integer overflow occurred during the calculation of the dot product, bias: 2147483647");
}

// Small geometries whose outputs can be worked out by hand, so that a failure points at group
// selection, dilation or clamping rather than at a random problem.
TEST(QuantizedConv2d, GroupsDilationAndSaturation) {
  // groups 2, C 8, Cg 4, O 6: channels 0-2 read inputs 0-3, channels 3-5 read inputs 4-7.
  const auto input = Array<std::int8_t>::from_vec({1, 1, 1, 8}, {1, 1, 1, 1, 10, 10, 10, 10});
  // With every weight 1, an output is the sum of its group's inputs: 4 * 1 = 4 for the first group
  // and 4 * 10 = 40 for the second, so a mixed-up group shows at once.
  const auto filter = Array<std::int8_t>::from_elem({6, 1, 1, 4}, 1);
  const auto bias = Array<std::int32_t>::zeros({6});
  // Multiplier 2^30 with shift 1 is the identity.
  const auto identity = make_params({1 << 30}, {1}, {0}, 0, 0);
  EXPECT_EQ(quantized_conv2d(identity, input.view(), filter.view(), bias.view(), Conv2dGeometry{{}, 2}).to_vec(),
            (std::vector<std::int8_t>{4, 4, 4, 40, 40, 40}));
  // KH 3, dilation 2, stride 2, H 9: row 2 reads rows 4, 6 and 8.
  const auto rows = Array<std::uint8_t>::from_vec({1, 9, 1, 1}, {0, 0, 0, 0, 1, 0, 2, 0, 4});
  const auto k = Array<std::uint8_t>::from_elem({1, 3, 1, 1}, 1);
  const auto b1 = Array<std::int32_t>::zeros({1});
  const auto out = quantized_conv2d(identity, rows.view(), k.view(), b1.view(), Conv2dGeometry{{2, 1, 2, 1}, 1});
  EXPECT_EQ(out.to_vec(), (std::vector<std::uint8_t>{1, 3, 7}));
  // Saturation: 300 -> 255 and -7 -> 0 for u8; 200 -> 127 and -200 -> -128 for i8.
  struct Case {
    std::int32_t bias, output_zero_point;
    int u8, i8;
  };
  // The last case reaches 300 through the output zero point. Since 301 fits neither element type,
  // it must be added at full width: cut to 8 bits it would be 45, and -1 + 45 = 44 would not
  // saturate.
  const Case cases[] = {
      {300, 0, 255, 127}, {-7, 0, 0, -7}, {200, 0, 200, 127}, {-200, 0, 0, -128}, {-1, 301, 255, 127}};
  // Zero input and zero filter with zero points of 0 make every product vanish, so the bias alone
  // reaches the requantization.
  const auto one_u = Array<std::uint8_t>::zeros({1, 1, 1, 1});
  const auto one_s = Array<std::int8_t>::zeros({1, 1, 1, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bias);
    const auto bias1 = Array<std::int32_t>::from_vec({1}, {c.bias});
    const auto p = make_params({1 << 30}, {1}, {0}, 0, c.output_zero_point);
    EXPECT_EQ(quantized_conv2d(p, one_u.view(), one_u.view(), bias1.view(), Conv2dGeometry{}).at({0, 0, 0, 0}), c.u8);
    EXPECT_EQ(quantized_conv2d(p, one_s.view(), one_s.view(), bias1.view(), Conv2dGeometry{}).at({0, 0, 0, 0}), c.i8);
  }
}

TEST(QuantizedConv2d, OperandsReadBackwardsGiveTheResultOfTheirCopies) {
  // Centred inputs of 32601 to 32855 (input zero point -32600), only the
  // first in memory past 16 bits; the views read the rows and the output
  // channels backwards.
  const auto input_store = Array<std::uint8_t>::from_vec({1, 4, 1, 2}, {255, 1, 2, 3, 4, 5, 6, 7});
  // The negative step turns the rows round, so the row stored first, with the value 255, becomes
  // row 3 of the view.
  const ArrayView<std::uint8_t> input = input_store.view().slice_axis(1, nd::Slice(0, 4, -1));
  const auto filter_store = Array<std::uint8_t>::from_vec({2, 1, 1, 2}, {1, 2, 3, 1});
  // Reversal makes {3, 1} the weights of output channel 0 and {1, 2} those of channel 1. The
  // biases are not reversed: channel 0 of the view takes -5.
  const ArrayView<std::uint8_t> filter = filter_store.view().slice_axis(0, nd::Slice(0, 2, -1));
  const auto bias = Array<std::int32_t>::from_vec({2}, {-5, 9});
  const auto params = make_params({1 << 30}, {-10}, {0}, -32600, 0);
  // The copies hold the same elements in plain row-major order, which separates the effect of
  // negative strides from the arithmetic.
  const auto input_copy = input.as_standard_layout();
  const auto filter_copy = filter.as_standard_layout();
  const auto copies = quantized_conv2d(params, input_copy.view(), filter_copy.view(), bias.view(), Conv2dGeometry{});
  EXPECT_EQ(quantized_conv2d(params, input, filter, bias.view(), Conv2dGeometry{}).to_vec(), copies.to_vec());
  // Row 3, channel 0 is 32855 * 3 + 32601 * 1 - 5 = 131161, and 2^30 with shift -10 scales by
  // 2^-11, giving 64.04 and so 64. Had 32855 wrapped to 16 bits as -32681, the sum would be
  // negative and the output 0. This fixed number catches an error that both calls share.
  EXPECT_EQ(copies.at({0, 3, 0, 0}), 64);
}

// Later cases are built to pass the checks that earlier ones fail, so the sequence pins which
// complaint comes first.
TEST(QuantizedConv2d, ErrorsAndStopsInOrder) {
  const auto identity = make_params({1 << 30}, {1}, {0}, 0, 0);
  const auto bias = Array<std::int32_t>::zeros({8});
  const auto rank2 = Array<std::int8_t>::zeros({3, 3});
  const auto filter = Array<std::int8_t>::zeros({8, 1, 1, 4});
  // With groups 3 the channel depths do not match either, so this also shows that the rank is
  // checked before the depth.
  EXPECT_ERROR_CHAIN(quantized_conv2d(identity, rank2.view(), filter.view(), bias.view(), Conv2dGeometry{{}, 3}),
                     "the number of dimensions should be 3 or 4.");
  const auto rank5 = Array<std::int8_t>::zeros({1, 1, 3, 3, 16});
  EXPECT_ERROR_CHAIN(quantized_conv2d(identity, rank5.view(), filter.view(), bias.view(), Conv2dGeometry{{}, 3}),
                     "the number of dimensions should be 3 or 4.");
  const auto input16 = Array<std::int8_t>::zeros({1, 3, 3, 16});
  // 16 / 3 is 5 in integers, which is not the filter depth 4. The calls below use 4 groups, where
  // 16 / 4 = 4 lets them past this check.
  EXPECT_ERROR_CHAIN(quantized_conv2d(identity, input16.view(), filter.view(), bias.view(), Conv2dGeometry{{}, 3}),
                     "filter depth(4) should be equal to input group depth(16 / 3)");
  // Two multipliers for eight output channels count as per-tensor, so entry 0 of the shifts is
  // wanted, and there is none.
  const auto empty_shifts = make_params({1, 2}, {}, {0}, 0, 0);
  EXPECT_PANIC(quantized_conv2d(empty_shifts, input16.view(), filter.view(), bias.view(), Conv2dGeometry{{}, 4}),
               "index out of bounds: the len is 0 but the index is 0");
  // Eight multipliers match the eight output channels and make the record per-channel. Channels 0
  // to 2 find their shift and channel 3 does not.
  const auto short_shifts =
      make_params(std::vector<std::int32_t>(8, 1 << 30), {1, 1, 1}, std::vector<std::int32_t>(8, 0), 0, 0);
  EXPECT_PANIC(quantized_conv2d(short_shifts, input16.view(), filter.view(), bias.view(), Conv2dGeometry{{}, 4}),
               "index out of bounds: the len is 3 but the index is 3");
  const auto short_bias = Array<std::int32_t>::zeros({5});
  // The parameters are per-tensor here, so the bias is the one vector indexed by output channel;
  // its five entries end before channel 5.
  EXPECT_PANIC(quantized_conv2d(identity, input16.view(), filter.view(), short_bias.view(), Conv2dGeometry{{}, 4}),
               "index out of bounds: the len is 5 but the index is 5");
  // A depth of 0 on both sides gets groups 0 past the depth check, so that the range check on
  // groups is what answers.
  const auto input0 = Array<std::int8_t>::zeros({1, 3, 3, 0});
  const auto filter0 = Array<std::int8_t>::zeros({8, 1, 1, 0});
  EXPECT_PANIC(quantized_conv2d(identity, input0.view(), filter0.view(), bias.view(), Conv2dGeometry{{}, 0}),
               "groups(0) must be in 1..=O(8)");
  // Nine input channels in nine groups agree with the filter depth of 1, yet eight output channels
  // cannot be shared among nine groups.
  const auto filter9 = Array<std::int8_t>::zeros({8, 1, 1, 1});
  const auto input9 = Array<std::int8_t>::zeros({1, 3, 3, 9});
  EXPECT_PANIC(quantized_conv2d(identity, input9.view(), filter9.view(), bias.view(), Conv2dGeometry{{}, 9}),
               "groups(9) must be in 1..=O(8)");
  // No output channel: nothing is computed, so no group stop.
  const auto no_channels = Array<std::int8_t>::zeros({0, 1, 1, 0});
  EXPECT_EQ(quantized_conv2d(identity, input0.view(), no_channels.view(), bias.view(), Conv2dGeometry{{}, 0}).shape(),
            Shape({1, 3, 3, 0}));
  // Depth 16 agrees with a single group, so the call gets as far as the window check, where a
  // kernel of 4 rows does not fit into 3.
  const auto tall = Array<std::int8_t>::zeros({8, 4, 1, 16});
  EXPECT_PANIC(quantized_conv2d(identity, input16.view(), tall.view(), bias.view(), Conv2dGeometry{}),
               "input(3) >= kernel(4)");
}

TYPED_TEST(QuantizedConv, DepthwiseChannelsAndPerTensorVectors) {
  using T = TypeParam;
  // depth_multiplier 2, C 3, Cf 6: channels 2k and 2k + 1 read input channel k.
  const auto input = Array<T>::from_vec({1, 1, 1, 3}, {1, 2, 3});
  const auto filter = Array<T>::from_vec({1, 1, 6}, {1, 2, 3, 4, 5, 6});
  const auto bias = Array<std::int32_t>::from_vec({6}, {0, 0, 0, 0, 0, 100});
  // Channels 0 to 4 use the identity scale, giving 1, 2, 6, 8 and 15. Channel 5 alone has another
  // shift and zero point, so reading its record for a neighbour, or the reverse, would show.
  const auto per_channel =
      make_params(std::vector<std::int32_t>(6, 1 << 30), {1, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 1}, 0, 0);
  // Channel 5: (3 * (6 - 1) + 100) * 2^30 * 2^-31 = 57.5 -> 58.
  EXPECT_EQ(quantized_depthwise_conv2d(per_channel, input.view(), filter.view(), bias.view(), ConvWindow{}, 2).to_vec(),
            (std::vector<T>{1, 2, 6, 8, 15, 58}));
  // One multiplier: entry 0 of every vector for every channel.
  const auto per_tensor = make_params({1 << 30}, {1}, {1, 9, 9, 9, 9, 9}, 0, 0);
  // Zero point 1 throughout gives 1 * 0, 1 * 1, 2 * 2, 2 * 3, 3 * 4 and 3 * 5 + 100. Taking the 9
  // stored for channel 1 would give 1 * (2 - 9) = -7 before clamping.
  EXPECT_EQ(quantized_depthwise_conv2d(per_tensor, input.view(), filter.view(), bias.view(), ConvWindow{}, 2).to_vec(),
            (std::vector<T>{0, 1, 4, 6, 12, 115}));
  // Rank 3 equals the batch of one; multiplier 0 gives an empty channel axis.
  const auto rank3 = quantized_depthwise_conv2d(per_tensor, input.view().index_axis(0, 0), filter.view(), bias.view(),
                                                ConvWindow{}, 2);
  EXPECT_EQ(rank3.shape(), Shape({1, 1, 6}));
  EXPECT_EQ(rank3.to_vec(), (std::vector<T>{0, 1, 4, 6, 12, 115}));
  // The output has C * multiplier channels, so a multiplier of 0 is accepted and leaves 3 * 0 = 0
  // of them, while the other axes keep their sizes.
  EXPECT_EQ(quantized_depthwise_conv2d(per_tensor, input.view(), filter.view(), bias.view(), ConvWindow{}, 0).shape(),
            Shape({1, 1, 1, 0}));
  const auto rank2 = Array<T>::zeros({3, 3});
  EXPECT_ERROR_CHAIN(quantized_depthwise_conv2d(per_tensor, rank2.view(), filter.view(), bias.view(), ConvWindow{}, 2),
                     "the number of dimensions should be 3 or 4.");
  const auto no_filter_channels = Array<T>::zeros({1, 1, 0});
  EXPECT_PANIC(
      quantized_depthwise_conv2d(per_tensor, input.view(), no_filter_channels.view(), bias.view(), ConvWindow{}, 1),
      "filter has no channels");
  // A per-tensor record repeated to Cf = 2 runs short for 6 output channels.
  const auto two = Array<T>::zeros({1, 1, 2});
  EXPECT_PANIC(quantized_depthwise_conv2d(per_tensor, input.view(), two.view(), bias.view(), ConvWindow{}, 2),
               "index out of bounds: the len is 2 but the index is 2");
}

TEST(QuantizedDepthwiseConv2d, DilatedWindowAgainstTheGroupedForm) {
  // The depthwise form equals the grouped one with one channel per group.
  std::mt19937 rng(3);
  const auto element = [&](std::span<const std::uint64_t>) {
    return static_cast<std::int8_t>(std::uniform_int_distribution<int>(-128, 127)(rng));
  };
  const auto input = Array<std::int8_t>::from_shape_fn({2, 7, 6, 4}, element);
  const auto filter = Array<std::int8_t>::from_shape_fn({3, 2, 4}, element);
  // Biases and zero points differ between all four channels, so parameters taken for the wrong
  // channel tend to show in the comparison.
  const auto bias = Array<std::int32_t>::from_vec({4}, {5, -7, 1000, 0});
  const auto params = make_params({1 << 30, 1 << 29, 1 << 30, 1 << 28}, {-3, -2, -4, 0}, {1, -1, 0, 3}, 2, -1);
  // The filter {3, 2, 4} becomes {1, 3, 2, 4} and then {4, 3, 2, 1}: four output channels of depth
  // 1. Together with 4 groups, output channel k then reads input channel k alone, as the depthwise
  // form does.
  const auto grouped_filter = filter.view().insert_axis(0).permuted_axes({3, 1, 2, 0});
  EXPECT_EQ(
      quantized_depthwise_conv2d(params, input.view(), filter.view(), bias.view(), ConvWindow{2, 1, 2, 3}, 1).to_vec(),
      quantized_conv2d(params, input.view(), grouped_filter, bias.view(), Conv2dGeometry{{2, 1, 2, 3}, 4}).to_vec());
}

// A dilation is a field: along an axis of one tap it moves no tap, however
// large. Its step along W, 7301027447774904321 times the input's stride, was
// once multiplied out and overflowed.
TEST(QuantizedDepthwiseConv2d, ADilationAlongAKernelAxisOfOneTapMovesNothing) {
  // The value itself fits in 64 bits, but three times it, the W step of a row-major input with 3
  // channels, is about 2.19e19 and passes 2^64, about 1.84e19.
  constexpr std::uint64_t HUGE_DILATION = 7301027447774904321;
  std::mt19937 rng(5);
  const auto element = [&](std::span<const std::uint64_t>) {
    return static_cast<std::int8_t>(std::uniform_int_distribution<int>(-128, 127)(rng));
  };
  const auto input = Array<std::int8_t>::from_shape_fn({1, 5, 4, 3}, element);
  const auto bias = Array<std::int32_t>::from_vec({3}, {4, -9, 300});
  const auto params = make_params({1 << 30, 1 << 29, 1 << 30}, {-3, -2, -4}, {1, -1, 0}, 2, -1);
  struct Case {
    const char* what;
    Shape kernel;  // KH, KW, C
    // The two windows of a case differ only in the dilation along the axis with one tap, so shape
    // and values must be equal.
    ConvWindow huge, plain;
  };
  // A one-tap axis spans d * (1 - 1) + 1 = 1 element for any d. The other axis keeps a real
  // dilation: 3 taps at 2 span all 5 rows, and 2 taps at 3 span all 4 columns.
  const Case cases[] = {
      {"3 x 1, dilated along W", {3, 1, 3}, {1, 1, 2, HUGE_DILATION}, {1, 1, 2, 1}},
      {"1 x 2, dilated along H", {1, 2, 3}, {1, 1, HUGE_DILATION, 3}, {1, 1, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The filter is drawn once per case and shared by both calls; drawing it again would advance
    // the generator and compare different problems.
    const auto filter = Array<std::int8_t>::from_shape_fn(c.kernel, element);
    const auto got = quantized_depthwise_conv2d(params, input.view(), filter.view(), bias.view(), c.huge, 1);
    EXPECT_EQ(got.shape(),
              quantized_depthwise_conv2d(params, input.view(), filter.view(), bias.view(), c.plain, 1).shape());
    EXPECT_EQ(got.to_vec(),
              quantized_depthwise_conv2d(params, input.view(), filter.view(), bias.view(), c.plain, 1).to_vec());
  }
}

TYPED_TEST(QuantizedConv, GeneralFormEqualsTheTwoDimensionalOne) {
  using T = TypeParam;
  std::mt19937 rng(11);
  const auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const auto u = [&](std::int64_t lo, std::int64_t hi) { return static_cast<std::uint64_t>(pick(lo, hi)); };
    const std::uint64_t groups = u(1, 3), cg = u(1, 3), og = u(1, 2), kh = u(1, 3), kw = u(1, 3);
    // The general form takes one stride and one dilation per spatial axis, in axis order, where
    // the 2-D form takes the four numbers as one window.
    const std::vector<std::uint64_t> strides{u(1, 2), u(1, 2)}, dilations{u(1, 2), u(1, 2)};
    const std::uint64_t h = dilations[0] * (kh - 1) + 1 + u(0, 3), w = dilations[1] * (kw - 1) + 1 + u(0, 3);
    const auto element = [&](std::span<const std::uint64_t>) {
      return static_cast<T>(pick(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    };
    const auto input = Array<T>::from_shape_fn({u(1, 2), h, w, groups * cg}, element);
    const auto weight = Array<T>::from_shape_fn({groups * og, kh, kw, cg}, element);
    // Biases stay small so that no round overflows: at most 27 products of 260 * 257 plus 9999
    // come to about 1.8 million. Each round can therefore compare values directly.
    const auto bias = Array<std::int32_t>::from_shape_fn(
        {groups * og}, [&](std::span<const std::uint64_t>) { return static_cast<std::int32_t>(pick(-9999, 9999)); });
    const auto params = make_params({1 << 30}, {-6}, {static_cast<std::int32_t>(pick(-2, 2))},
                                    static_cast<std::int32_t>(pick(-5, 5)), static_cast<std::int32_t>(pick(-5, 5)));
    EXPECT_EQ(quantized_conv(params, input.view(), weight.view(), bias.view(), strides, dilations, groups).to_vec(),
              quantized_conv2d(params, input.view(), weight.view(), bias.view(),
                               Conv2dGeometry{{strides[0], strides[1], dilations[0], dilations[1]}, groups})
                  .to_vec());
  }
}

TEST(QuantizedConvNd, GroupedProductsLeftoverChannelsAndSaturation) {
  const auto identity = make_params({1 << 30}, {1}, {0}, 0, 0);
  // Rank 2: a grouped fully connected layer.
  const auto x = Array<std::int8_t>::from_vec({1, 4}, {1, 2, 3, 4});
  const auto w = Array<std::int8_t>::from_vec({2, 2}, {1, 10, 1, -1});
  const auto b = Array<std::int32_t>::from_vec({2}, {5, -5});
  // Rank 2 has no spatial axes, hence the empty strides and dilations. Group 0 gives 1 * 1 + 2 *
  // 10 + 5 = 26, group 1 gives 3 * 1 + 4 * -1 - 5 = -6.
  EXPECT_EQ(quantized_conv(identity, x.view(), w.view(), b.view(), {}, {}, 2).to_vec(),
            (std::vector<std::int8_t>{26, -6}));
  // Co = 10, groups = 4: channels 8 and 9 stay 0, not the output zero point.
  const auto x4 = Array<std::uint8_t>::from_elem({1, 4}, 1);
  const auto w10 = Array<std::uint8_t>::from_elem({10, 1}, 1);
  const auto b10 = Array<std::int32_t>::from_elem({10}, 3);
  const auto offset = make_params({1 << 30}, {1}, {0}, 0, 7);
  // 10 / 4 leaves 2 channels per group, so 8 channels are computed, each as 1 + 3 + 7 = 11.
  EXPECT_EQ(quantized_conv(offset, x4.view(), w10.view(), b10.view(), {}, {}, 4).to_vec(),
            (std::vector<std::uint8_t>{11, 11, 11, 11, 11, 11, 11, 11, 0, 0}));
  // The output zero point is added before saturation: 120 + 10 -> 127, -20 + 5 -> 0.
  const auto one_s = Array<std::int8_t>::from_vec({1, 1}, {0});
  const auto one_u = Array<std::uint8_t>::from_vec({1, 1}, {0});
  const auto b120 = Array<std::int32_t>::from_vec({1}, {120});
  const auto bm20 = Array<std::int32_t>::from_vec({1}, {-20});
  EXPECT_EQ(quantized_conv(make_params({1 << 30}, {1}, {0}, 0, 10), one_s.view(), one_s.view(), b120.view(), {}, {}, 1)
                .to_vec(),
            (std::vector<std::int8_t>{127}));
  // Clamping -20 to 0 first and adding 5 afterwards would give 5, so this case tells the two
  // orders apart.
  EXPECT_EQ(quantized_conv(make_params({1 << 30}, {1}, {0}, 0, 5), one_u.view(), one_u.view(), bm20.view(), {}, {}, 1)
                .to_vec(),
            (std::vector<std::uint8_t>{0}));
  // C = Cg = 0: the bias alone, requantized.
  const auto none = Array<std::int8_t>::zeros({1, 0});
  const auto w0 = Array<std::int8_t>::zeros({2, 0});
  EXPECT_EQ(quantized_conv(identity, none.view(), w0.view(), b.view(), {}, {}, 1).to_vec(),
            (std::vector<std::int8_t>{5, -5}));
  // An input equal to the input zero point adds nothing.
  const auto zp = make_params({1 << 30}, {1}, {0}, 7, 0);
  const auto sevens = Array<std::int8_t>::from_elem({1, 3, 1}, 7);
  const auto k = Array<std::int8_t>::from_elem({1, 2, 1}, 100);
  const auto b1 = Array<std::int32_t>::from_vec({1}, {-3});
  const std::uint64_t one[] = {1};
  // A kernel of 2 over 3 positions gives 2 outputs. Every product is (7 - 7) * 100 = 0, which
  // leaves the bias of -3.
  EXPECT_EQ(quantized_conv(zp, sevens.view(), k.view(), b1.view(), one, one, 1).to_vec(),
            (std::vector<std::int8_t>{-3, -3}));
}

TEST(QuantizedConvNd, ChecksAndStopsInOrder) {
  const auto identity = make_params({1 << 30}, {1}, {0}, 0, 0);
  const auto bias = Array<std::int32_t>::zeros({2});
  const auto rank3 = Array<std::int8_t>::zeros({1, 2, 2});
  const auto rank4 = Array<std::int8_t>::zeros({1, 2, 2, 2});
  // The names give the lengths: both arrays hold ones, so a case that mixes them differs only in
  // the number of axes described.
  const std::uint64_t two[] = {1, 1};
  const std::uint64_t one[] = {1};
  // The stride and dilation lengths disagree here as well, so the rank comparison has to come
  // first.
  EXPECT_ERROR_CHAIN(quantized_conv(identity, rank4.view(), rank3.view(), bias.view(), two, one, 1),
                     "input ndim(4) is not equal to weight ndim(3).");
  // Again two faults at once: the depth, 2 against 2 * 2, is reported ahead of the unequal stride
  // and dilation lengths. With groups 1 the next call passes the depth check and reaches them.
  EXPECT_ERROR_CHAIN(quantized_conv(identity, rank4.view(), rank4.view(), bias.view(), two, one, 2),
                     "input depth(2) is not equal to weight depth(2) * groups(2).");
  EXPECT_ERROR_CHAIN(quantized_conv(identity, rank4.view(), rank4.view(), bias.view(), two, one, 1),
                     "stride length(2) is not equal to dilation length(1).");
  EXPECT_ERROR_CHAIN(quantized_conv(identity, rank4.view(), rank4.view(), bias.view(), one, one, 1),
                     "stride length(1) is not equal to input ndim(4) - 2.");
  const auto rank1 = Array<std::int8_t>::zeros({2});
  // The depth check passes with 2 = 2 * 1. The message prints the rank and the 2 separately, so it
  // shows no result for 1 - 2.
  EXPECT_ERROR_CHAIN(quantized_conv(identity, rank1.view(), rank1.view(), bias.view(), {}, {}, 1),
                     "stride length(0) is not equal to input ndim(1) - 2.");
  const auto rank0 = Array<std::int8_t>::zeros(Shape());
  // The depth is looked up on the last axis; with rank 0 that index is 0 - 1, which wraps to 2^64
  // - 1 in unsigned arithmetic.
  EXPECT_PANIC(quantized_conv(identity, rank0.view(), rank0.view(), bias.view(), {}, {}, 1),
               "index out of bounds: the len is 0 but the index is 18446744073709551615");
  // With no channels and no groups the depth check holds as 0 = 0 * 0, so the stop comes from
  // dividing by groups. The 2-D form answers groups 0 with a range message instead.
  const auto empty = Array<std::int8_t>::zeros({1, 0});
  EXPECT_PANIC(quantized_conv(identity, empty.view(), empty.view(), bias.view(), {}, {}, 0),
               "attempt to divide by zero");
  // Per-channel multipliers with one zero point: channel 1 stops.
  const auto short_zero_points = make_params({1 << 30, 1 << 30}, {1, 1}, {0}, 0, 0);
  const auto x = Array<std::int8_t>::from_vec({1, 1}, {1});
  const auto w = Array<std::int8_t>::from_vec({2, 1}, {1, 1});
  EXPECT_PANIC(quantized_conv(short_zero_points, x.view(), w.view(), bias.view(), {}, {}, 1),
               "index out of bounds: the len is 1 but the index is 1");
  const auto short_bias = Array<std::int32_t>::zeros({1});
  EXPECT_PANIC(quantized_conv(identity, x.view(), w.view(), short_bias.view(), {}, {}, 1),
               "index out of bounds: the len is 1 but the index is 1");
  // No batch: nothing is read, nothing stops.
  const auto no_batch = Array<std::int8_t>::zeros({0, 1});
  // The bias is still one entry short, yet the call succeeds and returns the shape {0, 2}, because
  // the bias is only indexed while an output is computed.
  EXPECT_EQ(quantized_conv(identity, no_batch.view(), w.view(), short_bias.view(), {}, {}, 1).shape(), Shape({0, 2}));
}

}  // namespace
}  // namespace halcyte

/*
 * Runs the AnnotateBias operator on lowered biases and compares its words with an independent
 * scalar model, expected_annotation. A BiasLayout describes each bias; lowered_bias_shape and
 * lowered_bias turn it into a shape or a filled tensor, and the same layout drives the model, so
 * the input and the expectation cannot drift apart. The later tests cover the error texts, the
 * operation budget, and shapes whose stated sizes are far larger than the data they hold.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/budget_rows.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_alu/fixed_point.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

// Filled by position, so the order of the fields matters. The first five are axis sizes; group and
// group_channels say how many of those slots are real channels. `h` comes last so that most
// layouts can leave it at 1; setting it to 0 gives a bias that stores nothing, whatever the other
// axes say.
struct BiasLayout {
  std::uint64_t ho, go, wo, w, c;
  std::uint64_t group, group_channels, width;
  bool broadcasted = false;
  std::uint64_t h = 1;
};

TensorShape lowered_bias_shape(const BiasLayout& l) {
  const std::array<AxisSizeEntry, 6> axes{AxisSizeEntry{AxisLabel::Ho, l.ho},
                                          {AxisLabel::Go, l.go},
                                          {AxisLabel::Wo, l.wo},
                                          {AxisLabel::W, l.w},
                                          {AxisLabel::H, l.h},
                                          {AxisLabel::C, l.c}};
  // The shape takes its width before the group fields, unlike BiasLayout, and all of these are
  // 64-bit integers, so a swapped pair would still compile.
  return TensorShape(LoweredBiasShape{LabeledShape::from_pairs(axes).axis_size_map, l.width, l.group, l.group_channels,
                                      l.broadcasted});
}

// The caller must pass as many values as the axes hold: ho * go * wo * w * c with H at 1, none
// with H at 0.
Tensor lowered_bias(const BiasLayout& l, std::vector<std::int32_t> values) {
  return Tensor::with_buffer(lowered_bias_shape(l), ElementType::unit_scale_i32(), Buffer::from_vec(std::move(values)));
}

// The annotated words: per (ho, go, wo, w) the bias row of C values, then
// the rows of left shifts, multipliers and right shifts. Channel
// g * group_channels + (wo * W + w) * C + c; channels past the groups' are 0.
std::vector<std::int32_t> expected_annotation(const BiasLayout& l, const std::vector<std::int32_t>& bias,
                                              const std::vector<double>& factors) {
  std::vector<std::int32_t> out;
  // Runs on through the whole bias in stored order and is never reset or checked, so `bias` needs
  // a value for every slot, padding included.
  std::size_t b = 0;
  for (std::uint64_t h = 0; h < l.ho; ++h)
    for (std::uint64_t g = 0; g < l.go; ++g)
      for (std::uint64_t wo = 0; wo < l.wo; ++wo)
        for (std::uint64_t w = 0; w < l.w; ++w) {
          for (std::uint64_t c = 0; c < l.c; ++c) out.push_back(bias[b++]);
          // Word 0 is the left shift, 1 the multiplier, 2 the right shift; each is a full row of C
          // before the next begins.
          for (int word = 0; word < 3; ++word)
            for (std::uint64_t c = 0; c < l.c; ++c) {
              const std::uint64_t within = (wo * l.w + w) * l.c + c;
              // Padding slots keep their bias value but get zero shifts and multiplier. With go =
              // 4 and group = 3, all slots of g = 3 land here.
              if (g >= l.group || within >= l.group_channels) {
                out.push_back(0);
                continue;
              }
              // The height partition `h` takes no part in the channel number, so every partition
              // repeats the same shifts and multipliers.
              const std::uint64_t ch = g * l.group_channels + within;
              // A channel past the end of the list uses the first factor, which is how a single
              // scale serves all channels; `factors` must not be empty.
              const double f = factors[ch < factors.size() ? ch : 0];
              // The factor is m / 2^31 * 2^s, with s of either sign.
              const auto [m, s] = quantize_multiplier(f);
              // The signed exponent is split into two non-negative shifts, of which at most one is
              // non-zero: s = -3 gives left 0 and right 3.
              out.push_back(word == 0 ? std::max<int>(s, 0) : word == 1 ? m : std::max<int>(-s, 0));
            }
        }
  return out;
}

TEST(AnnotateBiasArm, EveryChannelCarriesItsShiftsAndMultiplier) {
  struct Case {
    const char* name;
    BiasLayout layout;
    std::vector<double> filter_scales;  // input scale 0.5, output scale 0.25: factor 2 x scale
  };
  // In the second case the model reads eight of the twelve scales, so the trailing 9s must leave
  // no trace in the result; its scale of 0.0 must give zero words.
  const Case cases[] = {
      {"one scale serves eight channels", {1, 1, 2, 2, 2, 1, 8, 4}, {0.3}},
      {"twelve scales, eight channels", {2, 1, 2, 2, 2, 1, 8, 4}, {0.05, 1.5, 0.0, 0.2, 3, 0.7, 0.01, 8, 9, 9, 9, 9}},
      {"three groups pad to four", {1, 4, 1, 1, 2, 3, 2, 2}, {0.05, 1.5, 0.0, 0.2, 3, 0.7}},
      {"broadcast width", {1, 1, 2, 1, 2, 1, 4, 9, true}, {0.4, 0.6, 0.8, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BiasLayout& l = c.layout;
    std::vector<std::int32_t> bias;
    // Values count up from 100, so a misplaced bias word differs from its neighbours and from the
    // zeros of the padding.
    for (std::uint64_t i = 0; i < l.ho * l.go * l.wo * l.w * l.c; ++i)
      bias.push_back(static_cast<std::int32_t>(100 + i));
    TensorMap map;
    // Only the input is registered: the operator is expected to compute here although tensor 2 is
    // absent from the map.
    map.inner.emplace(ti(1), lowered_bias(l, bias));
    std::vector<double> factors;
    // Multiplying by 0.5 and dividing by 0.25 are exact in binary for these scales, so rounding
    // cannot make these factors differ from the operator's.
    for (const double s : c.filter_scales) factors.push_back(s * 0.5 / 0.25);
    const std::vector<std::int32_t> got = elements<std::int32_t>(
        calculate_operator_option(OO::AnnotateBias{ti(1), ti(2), 0.5, 0.25, c.filter_scales}, TensorMapLookup(map)));
    EXPECT_EQ(got, expected_annotation(l, bias, factors));
  }
}

TEST(AnnotateBiasArm, ShiftsSplitIntoLeftAndRight) {
  // 0.1 = 0.8 * 2^-3: (0, m, 3); 3 = 0.75 * 2^2: (2, m, 0); 0: (0, 0, 0).
  const BiasLayout l{1, 1, 1, 1, 3, 1, 3, 3};
  TensorMap map;
  map.inner.emplace(ti(1), lowered_bias(l, {7, 8, 9}));
  const std::vector<std::int32_t> got = elements<std::int32_t>(
      calculate_operator_option(OO::AnnotateBias{ti(1), ti(2), 1.0, 1.0, {0.1, 3.0, 0.0}}, TensorMapLookup(map)));
  // Four rows of three channels: bias, left shifts, multipliers, right shifts. 1717986918 is 0.8 *
  // 2^31 rounded, and 1610612736 is 0.75 * 2^31.
  EXPECT_EQ(got, (std::vector<std::int32_t>{7, 8, 9, 0, 2, 0, 1717986918, 1610612736, 0, 3, 0, 0}));
}

TEST(AnnotateBiasArm, FailuresAreErrors) {
  TensorMap map;
  map.inner.emplace(ti(1),
                    Tensor::with_buffer(TensorShape(LabeledShape::nhwc(1, 1, 1, 2)), ElementType::unit_scale_i32(),
                                        Buffer::from_vec(std::vector<std::int32_t>{1, 2})));
  // A valid lowered bias, so that the failures on tensor 3 below come from the filter scales
  // alone.
  map.inner.emplace(ti(3), lowered_bias({1, 1, 1, 1, 2, 1, 2, 2}, {1, 2}));
  EXPECT_EQ(outcome(OO::AnnotateBias{ti(1), ti(2), 1.0, 1.0, {1.0}}, map),
            "error: tensor shape([1x1x1x2] NxHxWxC) should be a lowered bias.");
  EXPECT_EQ(outcome(OO::AnnotateBias{ti(3), ti(2), 1.0, 1.0, {}}, map), "error: AnnotateBias has no filter scales");
  // A negative factor is refused, while the test above shows that a factor of 0 is accepted.
  EXPECT_EQ(outcome(OO::AnnotateBias{ti(3), ti(2), 1.0, 1.0, {-1.0}}, map),
            "error: requantization factor -1 * 1 / 1 is not a multiplier");
  EXPECT_EQ(outcome(OO::AnnotateBias{ti(9), ti(2), 1.0, 1.0, {1.0}}, map), "error: no tensor exists for 9");
}

// One value per slot for a layout whose H is 1; `h` is not multiplied in.
std::vector<std::int32_t> counting_bias(const BiasLayout& l) {
  std::vector<std::int32_t> bias;
  for (std::uint64_t i = 0; i < l.ho * l.go * l.wo * l.w * l.c; ++i)
    bias.push_back(static_cast<std::int32_t>(i % 1000));
  return bias;
}

// The annotation's size comes from the bias shape's fields (its groups and
// their channels) and from its axes, not from what the bias stores: fields
// naming more channels than the axes hold, and axes around an empty H, are
// refused at registration; a convolution's real bias is not.
TEST(AnnotateBiasArm, TheBudgetHoldsTheAnnotationItsShapeNames) {
  const ElementType i32 = ElementType::unit_scale_i32();
  const OperatorOption annotate = OO::AnnotateBias{ti(1), ti(2), 0.5, 0.25, {0.3}};
  const auto tensors = [&](const BiasLayout& layout, std::uint64_t output_words) {
    // The bias is given a shape and a type but no values, so a row can name 2^24 or more channels
    // without the test allocating them.
    return std::vector<std::pair<std::uint64_t, Tensor>>{{1, Tensor(lowered_bias_shape(layout), i32)},
                                                         {2, declared({output_words}, i32)}};
  };
  // Output lengths are four words per slot of the axes, as in 8 * 2048 * 4 for the first row. The
  // 2^26 row keeps an output of 8 * 4 = 32, so just its channel fields are out of proportion. In
  // the last row 64 * 64 * 4096 makes 2^24 slots, yet H = 0 leaves nothing stored.
  const std::vector<BudgetRow> rows = {
      {"a ResNet-50 bias of 2048 channels over 8 height partitions", annotate,
       tensors({8, 1, 1, 32, 64, 1, 2048, 2048}, 8 * 2048 * 4), ""},
      {"a grouped bias of 32 groups of 64 channels", annotate, tensors({2, 32, 1, 8, 8, 32, 64, 64}, 2 * 32 * 64 * 4),
       ""},
      {"fields naming 2^26 channels for a bias of 8", annotate,
       tensors({1, 1, 1, 2, 4, 1, std::uint64_t{1} << 26, std::uint64_t{1} << 26}, 32),
       "AnnotateBias would do 268435616 element operations where its tensors call for"},
      {"axes of 2^24 channels around an empty H", annotate, tensors({1, 1, 64, 64, 4096, 1, 1, 1, false, 0}, 4),
       "AnnotateBias would do 301989892 element operations where its tensors call for"},
  };
  expect_budget_rows(rows);
}

// The fields are checked against the axes, and the result against the
// output, before a channel's words are made.
TEST(AnnotateBiasArm, RealBiasesComputeAndHostileShapesEndBeforeTheirWords) {
  const BiasLayout resnet{8, 1, 1, 32, 64, 1, 2048, 2048};
  const std::vector<double> scales(2048, 0.01);
  TensorMap map;
  map.inner.emplace(ti(1), lowered_bias(resnet, counting_bias(resnet)));
  map.inner.emplace(ti(2), declared({8 * 2048 * 4}, ElementType::unit_scale_i32()));
  const std::vector<std::int32_t> got = elements<std::int32_t>(
      calculate_operator_option(OO::AnnotateBias{ti(1), ti(2), 0.5, 0.25, scales}, TensorMapLookup(map)));
  // The factor is 0.01 * 0.5 / 0.25 = 0.02; doubling is exact, so the literal names the same
  // double.
  EXPECT_EQ(got, expected_annotation(resnet, counting_bias(resnet), std::vector<double>(2048, 0.02)));

  // The axes hold 2 * 4 = 8 channels while the fields claim 2^40, whose three 32-bit words each
  // would take 12 TiB if they were made before the check.
  const BiasLayout many{1, 1, 1, 2, 4, 1, std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  map.inner.insert_or_assign(ti(3), lowered_bias(many, counting_bias(many)));
  // 64 * 64 * 256 gives 2^20 slots, hence 3 * 2^20 annotation words, although with H = 0 the bias
  // itself is empty.
  const BiasLayout empty_h{1, 1, 64, 64, 256, 1, 1, 1, false, 0};
  map.inner.insert_or_assign(ti(4), lowered_bias(empty_h, {}));
  map.inner.insert_or_assign(ti(5), declared({4}, ElementType::unit_scale_i32()));
  // 2^40 partitions times 2^40 channels is 2^80, past what 64 bits can count. The tensor is built
  // without a buffer because its axes alone name 2^40 values.
  const BiasLayout overflowing{std::uint64_t{1} << 40, 1, 1, 1, 1, 1, std::uint64_t{1} << 40, 1};
  map.inner.insert_or_assign(ti(6), Tensor(lowered_bias_shape(overflowing), ElementType::unit_scale_i32()));
  const BiasLayout no_width{1, 1, 1, 2, 4, 1, 8, 0};
  map.inner.insert_or_assign(ti(7), lowered_bias(no_width, counting_bias(no_width)));
  struct Case {
    const char* name;
    OperatorOption op;
    std::string want;
  };
  // Three of the cases name output 9, which is not in the map, and still expect the error about
  // the bias: the shape has to be refused before the missing output matters. The last case needs a
  // real output, tensor 5, to be compared with.
  const Case cases[] = {
      {"2^40 channels in a bias of 8", OO::AnnotateBias{ti(3), ti(9), 1.0, 1.0, {1.0}},
       "error: invalid new shape([1x1x1x2x4x3] HoxGoxWoxWxCxH) for [1x1x1x1099511627776x3] HoxGoxWoxWxH"},
      {"2^40 channels over 2^40 height partitions", OO::AnnotateBias{ti(6), ti(9), 1.0, 1.0, {1.0}},
       "error: AnnotateBias: the annotation of 1099511627776 channels over 1 groups of " +
           display(map.inner.at(ti(6)).shape) + " passes 2^64"},
      {"no width for the channels", OO::AnnotateBias{ti(7), ti(9), 1.0, 1.0, {1.0}},
       "error: AnnotateBias: its input " + display(map.inner.at(ti(7)).shape) +
           " has no width to lay its channels along"},
      {"3 x 2^20 words into an output of 4", OO::AnnotateBias{ti(4), ti(5), 1.0, 1.0, {1.0}},
       "error: AnnotateBias: its 3145728 words with their annotation are more than its output [4] holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the first 200 characters of the outcome are compared, so a longer expected text could
    // never match.
    EXPECT_EQ(outcome(c.op, TensorMapLookup(map)).substr(0, 200), c.want);
  }
}

}  // namespace
}  // namespace halcyte

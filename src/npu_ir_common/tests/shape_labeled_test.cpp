/*
 * Exercises label-to-size shapes: building them, testing their axis order, printing them, and
 * deriving new shapes from them. Most expectations compare display text, which shows sizes and
 * labels in stored order, so a changed order fails as well as a changed size. Failures come in two
 * forms that callers see differently: errors for shapes an operation cannot handle, and panics for
 * broken preconditions and arithmetic overflow.
 */
#include "npu_ir_common/shape_labeled.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using Sizes = std::vector<std::uint64_t>;

TEST(LabeledShape, FromDimsLabelsWHCNInDeclarationOrder) {
  // Labels are handed out from the front in the order W, H, C, N, so a single dimension is a
  // width. With no dimensions the text still has the space that separates sizes from labels.
  const std::vector<std::pair<Sizes, std::string>> cases = {
      {{}, "[] "},
      {{5}, "[5] W"},
      {{5, 6}, "[5x6] WxH"},
      {{5, 6, 7}, "[5x6x7] WxHxC"},
      {{5, 6, 7, 8}, "[5x6x7x8] WxHxCxN"},
  };
  for (const auto& [dims, want] : cases) {
    SCOPED_TRACE(want);
    const LabeledShape s = LabeledShape::from_dims(dims);
    EXPECT_EQ(display(s), want);
    EXPECT_FALSE(s.filter_hw_broadcasted);
    EXPECT_FALSE(s.filter_diag_broadcasted);
  }
  // The volume of no axes is the empty product, 1, not 0.
  EXPECT_EQ(LabeledShape::from_dims({}).axis_size_map.volume(), 1u);
  EXPECT_PANIC(LabeledShape::from_dims(Sizes{1, 2, 3, 4, 5}), "the length of `dims` should be at most 4.");
}

TEST(LabeledShape, FixedOrderConstructors) {
  EXPECT_EQ(display(LabeledShape::from_nhwc(Sizes{1, 2, 3, 4})), "[1x2x3x4] NxHxWxC");
  EXPECT_EQ(LabeledShape::tensor_from_nhwc(Sizes{1, 2, 3, 4}), TensorShape(LabeledShape::nhwc(1, 2, 3, 4)));
  EXPECT_EQ(display(LabeledShape::nhwc(1, 2, 3, 4)), "[1x2x3x4] NxHxWxC");
  EXPECT_EQ(display(LabeledShape::nchw(1, 2, 3, 4)), "[1x2x3x4] NxCxHxW");
  EXPECT_EQ(display(LabeledShape::nhcw(1, 2, 3, 4)), "[1x2x3x4] NxHxCxW");
  EXPECT_EQ(display(LabeledShape::nhgcw(1, 2, 3, 4, 5)), "[1x2x3x4x5] NxHxGxCxW");
  // N is given twice: the later size 8 replaces the 1, but the axis keeps its first position,
  // hence [8x3] and not [3x8].
  const std::vector<AxisSizeEntry> pairs = {{L::N, 1}, {L::C, 3}, {L::N, 8}};
  EXPECT_EQ(display(LabeledShape::from_pairs(pairs)), "[8x3] NxC");
  // A wrong number of sizes is a recoverable error here, whereas from_dims above panics on too
  // many.
  for (const Sizes& sizes : {Sizes{1, 2, 3}, Sizes{1, 2, 3, 4, 5}, Sizes{}}) {
    SCOPED_TRACE(sizes.size());
    EXPECT_ERROR_CHAIN(LabeledShape::from_nhwc(sizes), "sizes should be 4.");
    EXPECT_ERROR_CHAIN(LabeledShape::tensor_from_nhwc(sizes), "sizes should be 4.");
  }
}

TEST(LabeledShape, LabelOrderTests) {
  struct Case {
    LabeledShape shape;
    bool nhgcw;
    bool nhwgc;
    bool ngchw;
  };
  // Each order test needs its five labels in exactly that sequence. The N, H, G, C row starts like
  // NHGCW but lacks W, and the NHWC row lacks G, so both fail all three.
  const Case cases[] = {
      {LabeledShape::nhgcw(1, 2, 3, 4, 5), true, false, false},
      {LabeledShape::from_pairs({{{L::N, 1}, {L::H, 2}, {L::W, 3}, {L::G, 4}, {L::C, 5}}}), false, true, false},
      {LabeledShape::from_pairs({{{L::N, 1}, {L::G, 2}, {L::C, 3}, {L::H, 4}, {L::W, 5}}}), false, false, true},
      {LabeledShape::from_pairs({{{L::N, 1}, {L::H, 2}, {L::G, 3}, {L::C, 4}}}), false, false, false},
      {LabeledShape::nhwc(1, 2, 3, 4), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(display(c.shape));
    EXPECT_EQ(c.shape.is_nhgcw(), c.nhgcw);
    EXPECT_EQ(c.shape.is_nhwgc(), c.nhwgc);
    EXPECT_EQ(c.shape.is_ngchw(), c.ngchw);
  }
}

TEST(LabeledShape, DebugForms) {
  const LabeledShape s = LabeledShape::from_pairs({{{L::N, 1}, {L::C, 8}}});
  // The debug form spells labels out (Batch, Channel) and includes both flags, while the display
  // form uses letters.
  EXPECT_EQ(debug(s),
            "LabeledShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, Channel: 8} }, "
            "filter_hw_broadcasted: false, filter_diag_broadcasted: false }");
  LabeledShape flagged = s;
  flagged.filter_diag_broadcasted = true;
  EXPECT_EQ(debug(flagged, DebugForm::Pretty),
            "LabeledShape {\n"
            "    axis_size_map: AxisSizeMap {\n"
            "        inner: {\n"
            "            Batch: 1,\n"
            "            Channel: 8,\n"
            "        },\n"
            "    },\n"
            "    filter_hw_broadcasted: false,\n"
            "    filter_diag_broadcasted: true,\n"
            "}");
}

const HeightWidth ONES{1, 1};
const Padding NO_PADDING{};

TEST(LabeledShape, WindowOutputShape) {
  struct Case {
    const char* name;
    LabeledShape input;
    HeightWidth kernel;
    std::uint64_t channels;
    HeightWidth stride;
    Padding padding;
    HeightWidth dilation;
    const char* want;
  };
  // Each spatial size is (input + padding - reach) / stride + 1, rounded down, with reach =
  // (kernel - 1) * dilation + 1. In the strided row, height gives (8 - 3) / 2 + 1 = 3 and the
  // remainder is lost. In the dilated row the reaches are 5 and 7, so 7 - 5 + 1 = 3 and 9 - 7 + 1
  // = 3. The padded row adds 2 to the height and 3 to the width, giving 5 and 6. The channel count
  // comes from the argument, not from the input.
  const Case cases[] = {
      {"dense 3x3", LabeledShape::nhwc(1, 5, 5, 3), {3, 3}, 8, ONES, NO_PADDING, ONES, "[1x3x3x8] NxHxWxC"},
      {"strided with remainder",
       LabeledShape::nhwc(1, 8, 7, 3),
       {3, 3},
       4,
       {2, 2},
       NO_PADDING,
       ONES,
       "[1x3x3x4] NxHxWxC"},
      {"padding counts top+bottom and left+right",
       LabeledShape::nhwc(1, 5, 5, 3),
       {3, 3},
       3,
       ONES,
       {1, 1, 1, 2},
       ONES,
       "[1x5x6x3] NxHxWxC"},
      {"dilated", LabeledShape::nhwc(1, 7, 9, 3), {3, 3}, 3, ONES, NO_PADDING, {2, 3}, "[1x3x3x3] NxHxWxC"},
      {"height and width apart",
       LabeledShape::nhwc(2, 4, 10, 1),
       {4, 1},
       6,
       {1, 3},
       NO_PADDING,
       ONES,
       "[2x1x4x6] NxHxWxC"},
      {"group removed, order kept",
       LabeledShape::from_pairs({{{L::N, 1}, {L::H, 4}, {L::W, 4}, {L::G, 2}, {L::C, 8}}}),
       {2, 2},
       16,
       {2, 2},
       NO_PADDING,
       ONES,
       "[1x2x2x16] NxHxWxC"},
      {"channels first", LabeledShape::nchw(1, 3, 6, 6), {3, 3}, 5, {3, 3}, NO_PADDING, ONES, "[1x5x2x2] NxCxHxW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LabeledShape out = c.input.window_output_shape(c.kernel, c.channels, c.stride, c.padding, c.dilation);
    EXPECT_EQ(display(out), c.want);
  }
}

TEST(LabeledShape, WindowOutputShapeFailures) {
  // A missing H or W is reported as an error naming the axis, but a missing C is a panic.
  EXPECT_ERROR_CHAIN(LabeledShape::from_pairs({{{L::N, 1}, {L::W, 4}, {L::C, 3}}})
                         .window_output_shape(ONES, 3, ONES, NO_PADDING, ONES),
                     "axis H does not exist.");
  EXPECT_ERROR_CHAIN(LabeledShape::from_pairs({{{L::N, 1}, {L::H, 4}, {L::C, 3}}})
                         .window_output_shape(ONES, 3, ONES, NO_PADDING, ONES),
                     "axis W does not exist.");
  EXPECT_PANIC(LabeledShape::from_pairs({{{L::N, 1}, {L::H, 4}, {L::W, 4}}})
                   .window_output_shape(ONES, 3, ONES, NO_PADDING, ONES),
               "called `Option::unwrap()` on a `None` value");
  const LabeledShape s = LabeledShape::nhwc(1, 4, 4, 3);
  EXPECT_PANIC(s.window_output_shape({0, 1}, 3, ONES, NO_PADDING, ONES), "kernel(0) > 0");
  EXPECT_PANIC(s.window_output_shape({5, 1}, 3, ONES, NO_PADDING, ONES), "input(4) >= kernel(5)");
  // The dilated reach is what must fit: kernel 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5, more
  // than the 4 available, though 3 alone would fit.
  EXPECT_PANIC(s.window_output_shape({1, 3}, 3, ONES, NO_PADDING, {1, 2}), "input(4) >= kernel(5)");
  EXPECT_PANIC(s.window_output_shape(ONES, 3, {0, 1}, NO_PADDING, ONES), "attempt to divide by zero");
  // The largest 64-bit value as padding makes the sum overflow, which must stop instead of
  // wrapping to a small size.
  const std::uint64_t max = ~std::uint64_t{0};
  EXPECT_PANIC(s.window_output_shape(ONES, 3, ONES, {max, 0, 0, 0}, ONES), "attempt to add with overflow");
}

TEST(LabeledShape, IntoImplicitGroupsShape) {
  struct Case {
    const char* name;
    LabeledShape input;
    const char* want;
  };
  // The G and C sizes are multiplied into one C that stands where the pair stood: 2 * 8 = 16, 4 *
  // 8 = 32 and 3 * 5 = 15. A shape without G comes back unchanged, whatever its axis order.
  const Case cases[] = {
      {"NHWGC", LabeledShape::from_pairs({{{L::N, 1}, {L::H, 2}, {L::W, 3}, {L::G, 2}, {L::C, 8}}}),
       "[1x2x3x16] NxHxWxC"},
      {"NHGCW", LabeledShape::nhgcw(1, 2, 4, 8, 3), "[1x2x32x3] NxHxCxW"},
      {"NGCHW", LabeledShape::from_pairs({{{L::N, 1}, {L::G, 3}, {L::C, 5}, {L::H, 2}, {L::W, 7}}}),
       "[1x15x2x7] NxCxHxW"},
      {"no group", LabeledShape::nhwc(1, 2, 3, 4), "[1x2x3x4] NxHxWxC"},
      {"no group, any order", LabeledShape::from_pairs({{{L::C, 4}, {L::W, 3}}}), "[4x3] CxW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display(c.input.into_implicit_groups_shape()), c.want);
  }
  // H and W stand between G and C here, so merging the two would not describe adjacent axes, and
  // the shape is refused.
  const LabeledShape unsupported = LabeledShape::from_pairs({{{L::N, 1}, {L::G, 2}, {L::H, 3}, {L::W, 4}, {L::C, 5}}});
  EXPECT_ERROR_CHAIN(unsupported.into_implicit_groups_shape(),
                     debug(unsupported) + " is not supported into_implicit_groups_shape");
  // With G but no C, the missing channel axis is what gets reported, not the unsupported order.
  EXPECT_ERROR_CHAIN(LabeledShape::from_pairs({{{L::N, 1}, {L::G, 2}}}).into_implicit_groups_shape(),
                     "axis C does not exist.");
  // 2^32 * 2^32 is 2^64, one past the largest 64-bit value.
  const std::uint64_t big = std::uint64_t{1} << 32;
  EXPECT_PANIC(LabeledShape::nhgcw(1, 1, big, big, 1).into_implicit_groups_shape(),
               "attempt to multiply with overflow");
}

TEST(LabeledShape, MinShapeSortsByLabelThenPairs) {
  // Sizes are paired by label even though the inputs order them differently: W min(8, 16) = 8, H
  // min(8, 4) = 4, C min(64, 32) = 32, N min(1, 2) = 1.
  const LabeledShape a = LabeledShape::nhwc(1, 8, 8, 64);
  const LabeledShape b = LabeledShape::nchw(2, 32, 4, 16);
  // Sorted by label: W, H, C, N.
  EXPECT_EQ(display(LabeledShape::min_shape(a, b)), "[8x4x32x1] WxHxCxN");
  // Broadcast flags of an input are not carried into the result.
  LabeledShape flagged = a;
  flagged.filter_hw_broadcasted = true;
  EXPECT_FALSE(LabeledShape::min_shape(flagged, b).filter_hw_broadcasted);
  // Both shapes have four axes, but one has G where the other has H: an error. Differing axis
  // counts, below, are a panic instead.
  EXPECT_ERROR_CHAIN(
      LabeledShape::min_shape(a, LabeledShape::from_pairs({{{L::N, 1}, {L::G, 1}, {L::W, 1}, {L::C, 1}}})),
      "invalid axis match");
  EXPECT_PANIC(LabeledShape::min_shape(a, LabeledShape::from_dims(Sizes{1, 1, 1})),
               "assertion failed: `(left == right)`\n  left: `4`,\n right: `3`");
}

}  // namespace
}  // namespace halcyte

/*
 * Tests StridedShape, a list of tagged axes with size and signed stride plus one unsigned offset,
 * and OriginalShape, which keeps only tags and sizes. Shapes are built from contiguous forms, from
 * other kinds or from a projection, and then changed in place by slicing, sliding, coarsening,
 * broadcasting and permuting. Those edits rewrite sizes, strides and the offset without touching
 * data. Expected values come from the strided helper, so a comparison covers the axes and the
 * offset together.
 */
#include "npu_ir_common/shape_strided.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using shape_fixtures::Axis;
using shape_fixtures::error_of;

AxisTag strided_label(std::string_view text) { return shape_fixtures::tag(text); }

// Takes strides as written, so expected shapes may hold zero or negative ones, which from_axes
// would refuse when negative.
StridedShape strided(std::initializer_list<Axis> axes, std::uint64_t offset = 0) {
  return StridedShape{shape_fixtures::strided_axes(axes), offset};
}

TEST(StridedShapeKind, Constructors) {
  const TaggedShape nhw{{strided_label("N"), 2}, {strided_label("H"), 3}, {strided_label("W"), 4}};
  // Strides are products of the sizes further in: W gets 1, H gets 4 and N gets 3 * 4 = 12.
  EXPECT_EQ(StridedShape::from_tagged_shape(nhw), strided({{"N", 2, 12}, {"H", 3, 4}, {"W", 4, 1}}));
  EXPECT_EQ(StridedShape::from_tagged_shape(TaggedShape{}), StridedShape{});
  const StridedShape three = StridedShape::from_tagged_shape(nhw);
  ASSERT_NE(three.axis(2), nullptr);
  EXPECT_EQ(three.axis(2)->stride, 1);
  EXPECT_EQ(three.axis(3), nullptr);

  const StridedShape unlabeled = StridedShape::from_unlabeled(UnlabeledShape{nd::Shape{5, 7}});
  // Axes without labels are tagged by position, so the two axes become 0_1 and 1_1.
  EXPECT_EQ(display(unlabeled), "[0_1=(size: 5, stride: 7), 1_1=(size: 7, stride: 1)]\noffset: 0");
  EXPECT_EQ(display(StridedShape::from_labeled(LabeledShape::nhwc(1, 2, 3, 4))),
            "[N=(size: 1, stride: 24), H=(size: 2, stride: 12), W=(size: 3, "
            "stride: 4), C=(size: 4, stride: 1)]\n"
            "offset: 0");

  EXPECT_EQ(error_of([] { StridedShape::from_axes({{AxisTag(), 2, -1}}, 0); }), "Negative strides are not supported.");
  // A stride past 2^63 - 1 is a broken invariant of the contiguous forms.
  const TaggedShape huge{{AxisTag(), 2}, {AxisTag(), std::uint64_t{1} << 63}};
  // The outer stride would be 2^63, which is negative once read as a signed 64-bit value; that is
  // why the panic speaks of negative strides.
  EXPECT_PANIC(StridedShape::from_tagged_shape(huge),
               "called `Result::unwrap()` on an `Err` value: Negative strides "
               "are not supported.");
}

TEST(StridedShapeKind, FromShapeAndProjection) {
  const StridedShape negative = strided({{"W", 3, -1}}, 2);
  // A shape that is already strided passes through unchanged, negative stride included; only the
  // unsigned view of the strides rejects it.
  EXPECT_EQ(StridedShape::from_shape(TensorShape(negative)), negative);
  EXPECT_PANIC(negative.unsigned_strides(), "Only supports stride >= 0, but got -1");
  EXPECT_EQ(StridedShape::from_shape(TensorShape(LabeledShape::nhwc(1, 1, 1, 2))).ndim(), 4u);
  EXPECT_PANIC(StridedShape::from_shape(TensorShape(WrappedScalarShape{})),
               "cannot convert into StridedShape from WrappedScalarShape");

  EXPECT_PANIC(StridedShape::from_projection(Projection{{}, -1}),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  EXPECT_EQ(StridedShape::from_projection(Projection{{}, 5}).offset, 5u);
  StridedShape far = strided({}, std::uint64_t{1} << 63);
  // The shape has no W axis at all, so this shows that the offset is converted to a signed value
  // before the tag matters.
  EXPECT_PANIC(far.slide_by_tag(strided_label("W"), 1),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

TEST(StridedShapeKind, SliceKeepsItemsBeforeARefusedStep) {
  const StridedShape hw = strided({{"H", 4, 8}, {"W", 8, 1}});
  StridedShape s = hw;
  const std::vector<AxisSliceSpec> ok{{AxisIndex{0}, 1, 2, 1}, {AxisIndex{1}, 4, 4, 1}};
  s.slice(ok);
  // A slice item holds axis, start, size and step. Starting at row 1 and column 4 moves the offset
  // by 1 * 8 + 4 * 1 = 12.
  EXPECT_EQ(s, strided({{"H", 2, 8}, {"W", 4, 1}}, 12));

  s = hw;
  const std::vector<AxisSliceSpec> stepped{{AxisIndex{0}, 1, 2, 1}, {AxisIndex{1}, 0, 4, 2}};
  EXPECT_EQ(error_of([&] { s.slice(stepped); }), "step != 1 is not supported, use stride()");
  // Items are applied one after another without rollback: H is already cut and the offset is 8
  // when the step of 2 is refused. A caller that handles the error must not assume the old shape.
  EXPECT_EQ(s, strided({{"H", 2, 8}, {"W", 8, 1}}, 8));

  s = hw;
  s.slice(std::span<const AxisSliceSpec>{});
  EXPECT_EQ(s, hw);
  const std::vector<AxisSliceSpec> empty_at_zero{{AxisIndex{0}, 0, 0, 1}};
  // The check is on the end, start plus size, which is 0 here. An empty slice from 1 ends at 1, so
  // the next case passes and leaves H with size 0.
  EXPECT_PANIC(s.slice(empty_at_zero), "assertion failed: end != 0 && end <= self.size()");
  const std::vector<AxisSliceSpec> empty_at_one{{AxisIndex{0}, 1, 0, 1}};
  s.slice(empty_at_one);
  EXPECT_EQ(s, strided({{"H", 0, 8}, {"W", 8, 1}}, 8));
  const std::vector<AxisSliceSpec> no_axis{{AxisIndex{2}, 0, 1, 1}};
  EXPECT_PANIC(s.slice(no_axis), "called `Option::unwrap()` on a `None` value");
}

TEST(StridedShapeKind, WindowsCoarseningBroadcastPermutation) {
  StridedShape w = strided({{"W", 10, 1}});
  w.slide(0, 3);
  // 10 - 3 + 1 = 8 window positions, each reading 3 items, and both axes step by 1. An untagged
  // axis splits the same way but its halves stay untagged.
  EXPECT_EQ(w, strided({{"W/f", 8, 1}, {"W/w", 3, 1}}));
  StridedShape untagged = strided({{"None", 10, 1}});
  untagged.slide(0, 3);
  EXPECT_EQ(untagged, strided({{"None", 8, 1}, {"None", 3, 1}}));
  EXPECT_PANIC(untagged.slide(2, 1), "assertion failed: axis exists");

  StridedShape c = strided({{"W", 10, 1}}, 4);
  c.coarsen(strided_label("W"), 3);
  // Steps of 3 over 10 items round up to 4, and the offset is kept.
  EXPECT_EQ(c, strided({{"W", 4, 3}}, 4));
  EXPECT_PANIC(c.coarsen(strided_label("H"), 3), "called `Option::unwrap()` on a `None` value");

  StridedShape b = strided({{"W", 3, 1}});
  b.append_broadcast_axis(4, strided_label("C"));
  // Stride 0 makes the 4 positions of C read the same item.
  EXPECT_EQ(b, strided({{"W", 3, 1}, {"C", 4, 0}}));

  StridedShape p = strided({{"H", 2, 3}, {"W", 3, 1}}, 6);
  const std::vector<std::uint64_t> swap{1, 0};
  p.permute_axes(swap);
  EXPECT_EQ(p, strided({{"W", 3, 1}, {"H", 2, 3}}, 6));
  const std::vector<std::uint64_t> one{1};
  // The list may be shorter than the rank: axes that are not named are dropped, here W, and the
  // offset stays at 6.
  p.permute_axes(one);
  EXPECT_EQ(p, strided({{"H", 2, 3}}, 6));
  const std::vector<std::uint64_t> past{1};
  // Only H is left after the previous call, so index 1 is already out of range.
  EXPECT_PANIC(p.permute_axes(past), "index out of bounds: the len is 1 but the index is 1");
}

TEST(StridedShapeKind, TextForms) {
  const StridedShape s = strided({{"W", 3, 1}});
  EXPECT_EQ(display(s), "[W=(size: 3, stride: 1)]\noffset: 0");
  EXPECT_EQ(debug(s), "StridedShape { axes: [W=(size: 3, stride: 1)], offset: 0 }");
  // The pretty form is a table with rows for tag, size and stride, and the offset in one cell
  // across the bottom. Without axes it is an empty string, even though an offset exists.
  EXPECT_EQ(debug(strided({{"H", 2, 3}, {"W", 3, 1}}, 12), DebugForm::Pretty),
            "┌───┬───┐\n"
            "│ H │ W │\n"
            "├───┼───┤\n"
            "│ 2 │ 3 │\n"
            "├───┼───┤\n"
            "│ 3 │ 1 │\n"
            "├───┴───┤\n"
            "│   12  │\n"
            "└───────┘");
  EXPECT_EQ(debug(StridedShape{}, DebugForm::Pretty), "");
  // Wrapped in a TensorShape, the text gains an outer layer with an inner field.
  EXPECT_EQ(debug(TensorShape(s)),
            "StridedShape { inner: StridedShape { axes: "
            "[W=(size: 3, stride: 1)], offset: 0 } }");
}

TEST(OriginalShapeConversion, ByKind) {
  EXPECT_EQ(display(TaggedShape(OriginalShape::from_shape(TensorShape(UnlabeledShape{nd::Shape{2, 3}})).axes)),
            "[0_1=2, 1_1=3]");
  const OriginalShape labeled = OriginalShape::from_shape(
      TensorShape(LabeledShape::from_pairs(std::vector<AxisSizeEntry>{{AxisLabel::N, 1}, {AxisLabel::C, 3}})));
  EXPECT_EQ(labeled.axes, (TaggedAxes{{strided_label("N"), 1}, {strided_label("C"), 3}}));
  // Stride 7 and offset 3 are dropped, so the strided layout cannot be rebuilt from an
  // OriginalShape.
  EXPECT_EQ(OriginalShape::from_shape(TensorShape(strided({{"H", 2, 7}}, 3))).axes,
            (TaggedAxes{{strided_label("H"), 2}}));
  // A scalar is refused with an error here, while StridedShape::from_shape panics on the same
  // input.
  EXPECT_EQ(error_of([] { OriginalShape::from_shape(TensorShape(WrappedScalarShape{})); }),
            "cannot convert into OriginalShape from WrappedScalarShape");
}

}  // namespace
}  // namespace halcyte

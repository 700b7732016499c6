/*
 * Checks TensorShape, the wrapper that holds one of thirteen shape records, for what is common to
 * all kinds: the fixed order and names of the kinds, the default value, the display and debug
 * texts, and copying and equality. The text tests compare whole strings, so a renamed, reordered
 * or dropped field fails them. Wrapped records print their debug text inside an outer "inner"
 * field, and some cases debug a record directly to show the form without it.
 */
#include "npu_ir_common/shape.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "shape_fixtures.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using shape_fixtures::projection;
using shape_fixtures::strided_axes;
using shape_fixtures::tagged;

TEST(TensorShape, KindsInTheirFixedOrder) {
  // Rows must stand in the order of the kind values, because the loop compares each row's index
  // with the number behind kind().
  const std::vector<std::pair<TensorShape, std::string>> shapes = {
      {LabeledShape{}, "LabeledShape"},
      {LoweredActivationShape{}, "LoweredActivationShape"},
      {LoweredFilterShape{}, "LoweredFilterShape"},
      {LoweredBiasShape{}, "LoweredBiasShape"},
      {LoweredTableShape{}, "LoweredTableShape"},
      {UnlabeledShape{}, "UnlabeledShape"},
      {DynamicShape(DynamicShape::Undetermined{2}), "DynamicShape"},
      {ProjectionShape{}, "ProjectionShape"},
      {BufferShape{}, "BufferShape"},
      {TaggedShape{}, "TaggedShape"},
      {StridedShape{}, "StridedShape"},
      {WrappedScalarShape{}, "WrappedScalarShape"},
      {BufferStridedShape{}, "BufferStridedShape"},
  };
  // Ties the table to the number of kinds; a new kind needs a row at its own position.
  ASSERT_EQ(shapes.size(), SHAPE_KIND_COUNT);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].second);
    EXPECT_EQ(static_cast<std::size_t>(shapes[i].first.kind()), i);
    EXPECT_EQ(kind_name(shapes[i].first.kind()), shapes[i].second);
  }
}

TEST(TensorShape, DefaultIsAnEmptyLabeledShape) {
  const TensorShape s;
  // ASSERT is used because the texts below only make sense for a labeled shape.
  ASSERT_TRUE(s.is<LabeledShape>());
  EXPECT_EQ(debug(s),
            "LabeledShape { inner: LabeledShape { axis_size_map: AxisSizeMap { inner: {} }, "
            "filter_hw_broadcasted: false, filter_diag_broadcasted: false } }");
  // The space between the size list and the label list is printed even when both are empty, hence
  // the trailing blank.
  EXPECT_EQ(display(s), "[] ");
}

TEST(TensorShape, TextFormsOfEveryKind) {
  struct Case {
    TensorShape shape;
    const char* display;
    const char* debug;
  };
  // Display prints sizes and short labels in the order of the map, while debug spells the labels
  // out, so N=1 appears as "1" with N in one and as "Batch: 1" in the other.
  const AxisSizeMap nhwc{{L::N, 1}, {L::H, 224}, {L::W, 224}, {L::C, 3}};
  const AxisSizeMap table{{L::No, 2}, {L::Wo, 4}, {L::H, 256}, {L::W, 1}};
  // The filter fields not set here print as 0 or false, and the layout as BatchPartitioned; the
  // expected texts rely on those defaults.
  LoweredFilterShape filter;
  filter.axis_size_map = AxisSizeMap{{L::Co, 2}, {L::No, 4}};
  filter.reg_slices = 3;
  // The tail holds 4 elements but is aligned to 8. The buffer strided row at the end depends on
  // this: C has stride 1, H strides over the padded tail by 8, and N by 3 * 8 = 24.
  const BufferShape buffer{tagged({{"N", 2}}), tagged({{"H", 3}}), tagged({{"C", 4}}), 8};
  // The projection row prints the strides it was given, 12, 4 and 1, without applying the
  // alignment of 8, unlike the strides derived from the buffer shape. Both kinds draw their nested
  // tables in plain debug form too, with one box per axis group and a column widened to fit 12 or
  // 24. An undetermined dynamic shape prints one question mark per dimension, so zero dimensions
  // give an empty list.
  const Case cases[] = {
      {LabeledShape{nhwc}, "[1x224x224x3] NxHxWxC",
       "LabeledShape { inner: LabeledShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, Height: 224, "
       "Width: 224, Channel: 3} }, filter_hw_broadcasted: false, filter_diag_broadcasted: false } }"},
      {UnlabeledShape{{2, 3}}, "[2, 3]", "UnlabeledShape { inner: UnlabeledShape { sizes: [2, 3] } }"},
      {DynamicShape(DynamicShape::Determined{{2, 3}}), "[2, 3] (dynamic)",
       "DynamicShape { inner: Determined { sizes: [2, 3] } }"},
      {DynamicShape(DynamicShape::Undetermined{4}), "[?, ?, ?, ?] (dynamic)",
       "DynamicShape { inner: Undetermined { ndim: 4 } }"},
      {DynamicShape(DynamicShape::Undetermined{0}), "[] (dynamic)", "DynamicShape { inner: Undetermined { ndim: 0 } }"},
      {TaggedShape{{AxisTag::make_label(AxisTagLabel::from_static("N")), 1}}, "[N=1]",
       "TaggedShape { inner: TaggedShape([N=1]) }"},
      {WrappedScalarShape{}, "WrappedScalarShape", "WrappedScalarShape"},
      {LoweredActivationShape{{{L::N, 1}, {L::Ho, 2}, {L::Co, 4}, {L::H, 7}, {L::C, 64}, {L::W, 7}}, 3, 32},
       "A_[1x2x4x7x64x7] NxHoxCoxHxCxW(32)",
       "LoweredActivationShape { inner: LoweredActivationShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, "
       "HeightOuter: 2, ChannelOuter: 4, Height: 7, Channel: 64, Width: 7} }, partition_ndim: 3, "
       "last_dim_alignment: 32 } }"},
      {LoweredTableShape{table}, "B_[2x4x256x1] NoxWoxHxW",
       "LoweredTableShape { inner: LoweredTableShape { axis_size_map: AxisSizeMap { inner: {BatchOuter: 2, "
       "WidthOuter: 4, Height: 256, Width: 1} } } }"},
      {LoweredBiasShape{{{L::Ho, 1}, {L::C, 8}}, 3, 2, 4, true}, "B_[1x8] HoxC",
       "LoweredBiasShape { inner: LoweredBiasShape { axis_size_map: AxisSizeMap { inner: {HeightOuter: 1, "
       "Channel: 8} }, original_width: 3, original_group: 2, original_group_channels: 4, broadcasted: true } }"},
      // The second map is the storage layout the fields derive.
      {filter, "F_[2x4] CoxNo\n[1x2x4x0x0x0x0x0] GoxNoxWoxNxCoxCxHxW\nreg_slices: 3",
       "LoweredFilterShape { inner: LoweredFilterShape { axis_size_map: AxisSizeMap { inner: {ChannelOuter: 2, "
       "BatchOuter: 4} }, filter_layout: BatchPartitioned, reg_slices: 3, reg_slice_out_slices: 0, "
       "reg_slice_out_slice_batch: 0, dpe_slice_original_batch: 0, dpe_slice_channel_outer: 0, "
       "dpe_slice_channel_inner: 0, dpe_slice_height: 0, dpe_slice_width: 0, width_dilation: 0, original_groups: 0, "
       "original_groups_join: 0, original_groups_fork: 0, hw_broadcasted: false, dp_channel_last: false, "
       "batch_last: false, height_reuse: false, last_dim_packer_inner_size: 0, "
       "reg_slice_out_slice_diag_broadcasted: 0 } }"},
      {ProjectionShape{projection({{"N", 2, 12}}), projection({{"H", 3, 4}}), projection({{"C", 4, 1}}), 8},
       "base: 0, [N=2:12]\nbase: 0, [H=3:4]\nbase: 0, [C=4:1]\ntail_shape_alignment: 8",
       "ProjectionShape { inner: ┌────────┬───────┬───────┐\n"
       "│ ┌────┐ │ ┌───┐ │ ┌───┐ │\n"
       "│ │  N │ │ │ H │ │ │ C │ │\n"
       "│ ├────┤ │ ├───┤ │ ├───┤ │\n"
       "│ │  2 │ │ │ 3 │ │ │ 4 │ │\n"
       "│ ├────┤ │ ├───┤ │ ├───┤ │\n"
       "│ │ 12 │ │ │ 4 │ │ │ 1 │ │\n"
       "│ └────┘ │ └───┘ │ └───┘ │\n"
       "└────────┴───────┴───────┘\ntail_shape_alignment: 8\n }"},
      {buffer, "partitioning_shape: [N=2], in_slice_shape: [H=3], tail_shape: [C=4], tail_shape_alignment: 8",
       "BufferShape { inner: BufferShape { partitioning_shape: TaggedShape([N=2]), in_slice_shape: "
       "TaggedShape([H=3]), tail_shape: TaggedShape([C=4]), tail_shape_alignment: 8 } }"},
      {StridedShape{strided_axes({{"H", 2, 3}, {"W", 3, 1}}), 4},
       "[H=(size: 2, stride: 3), W=(size: 3, stride: 1)]\noffset: 4",
       "StridedShape { inner: StridedShape { axes: [H=(size: 2, stride: 3), W=(size: 3, stride: 1)], offset: 4 } }"},
      {BufferStridedShape::from_buffer_shape(buffer),
       "BufferStridedShape\nbase: 0, [N=2:24]\nbase: 0, [H=3:8]\nbase: 0, [C=4:1]\ntail_shape_alignment: 8",
       "BufferStridedShape { inner: BufferStridedShape\n"
       "┌────────┬───────┬───────┐\n"
       "│ ┌────┐ │ ┌───┐ │ ┌───┐ │\n"
       "│ │  N │ │ │ H │ │ │ C │ │\n"
       "│ ├────┤ │ ├───┤ │ ├───┤ │\n"
       "│ │  2 │ │ │ 3 │ │ │ 4 │ │\n"
       "│ ├────┤ │ ├───┤ │ ├───┤ │\n"
       "│ │ 24 │ │ │ 8 │ │ │ 1 │ │\n"
       "│ └────┘ │ └───┘ │ └───┘ │\n"
       "└────────┴───────┴───────┘ }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(display(c.shape), c.display);
    // The fmt formatter is a separate way in and has to give the same text as display.
    EXPECT_EQ(fmt::format("{}", c.shape), c.display);
    EXPECT_EQ(debug(c.shape), c.debug);
  }
}

TEST(TensorShape, LoweredFilterDebugListsItsTwentyFields) {
  // The record is printed without the TensorShape wrapper, so the text has no outer "inner" level.
  LoweredFilterShape f;
  f.axis_size_map = AxisSizeMap{{L::Co, 2}};
  // A value other than the default, so a layout that is printed as a constant would be noticed.
  f.filter_layout = FilterLayout::ChannelPartitioned;
  f.reg_slices = 1;
  // The numbers 1, 3 and 5 differ from each other and from the zeros around them; a value printed
  // under the wrong field name changes the text.
  f.dpe_slice_height = 3;
  f.dp_channel_last = true;
  f.reg_slice_out_slice_diag_broadcasted = 5;
  EXPECT_EQ(debug(f),
            "LoweredFilterShape { axis_size_map: AxisSizeMap { inner: {ChannelOuter: 2} }, "
            "filter_layout: ChannelPartitioned, reg_slices: 1, reg_slice_out_slices: 0, "
            "reg_slice_out_slice_batch: 0, dpe_slice_original_batch: 0, dpe_slice_channel_outer: 0, "
            "dpe_slice_channel_inner: 0, dpe_slice_height: 3, dpe_slice_width: 0, width_dilation: 0, "
            "original_groups: 0, original_groups_join: 0, original_groups_fork: 0, hw_broadcasted: false, "
            "dp_channel_last: true, batch_last: false, height_reuse: false, last_dim_packer_inner_size: 0, "
            "reg_slice_out_slice_diag_broadcasted: 5 }");
  EXPECT_EQ(debug(FilterLayout::BatchPartitioned), "BatchPartitioned");
}

TEST(TensorShape, PrettyDebugPassesOnToTheRecord) {
  // The pretty form has to reach the nested record and its size list: each level indents by four
  // more spaces, and each entry ends with a comma, the last one included.
  EXPECT_EQ(debug(TensorShape(UnlabeledShape{{2, 3}}), DebugForm::Pretty),
            "UnlabeledShape {\n"
            "    inner: UnlabeledShape {\n"
            "        sizes: [\n"
            "            2,\n"
            "            3,\n"
            "        ],\n"
            "    },\n"
            "}");
  // This local hides the tagged helper of the same name, so the axis is built by hand from a
  // static label.
  const TaggedShape tagged{{AxisTag::make_label(AxisTagLabel::from_static("N")), 1}};
  // The record draws a table of several lines. Its first line follows the field name, and the
  // later ones take the field's indent of four spaces.
  EXPECT_EQ(debug(TensorShape(tagged), DebugForm::Pretty),
            "TaggedShape {\n"
            "    inner: ┌───┐\n"
            "    │ N │\n"
            "    ├───┤\n"
            "    │ 1 │\n"
            "    └───┘,\n"
            "}");
  // A kind without fields has nothing to unfold, so both debug forms are the bare name.
  EXPECT_EQ(debug(TensorShape(WrappedScalarShape{}), DebugForm::Pretty), "WrappedScalarShape");
}

TEST(TensorShape, CopiesAreDeepAndKeepTheAxisOrder) {
  // C is given before H on purpose: the copy must print CxH, so neither building nor copying may
  // sort the axes.
  const TensorShape original = LabeledShape::from_pairs({{{L::C, 3}, {L::H, 2}}});
  TensorShape copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(display(copy), "[3x2] CxH");
  // The edit goes through the copy's own map. If the two shapes shared it, the original would
  // change as well and the next two checks would fail.
  copy.get_if<LabeledShape>()->axis_size_map.insert(L::H, 9);
  EXPECT_NE(copy, original);
  EXPECT_EQ(display(original), "[3x2] CxH");
  // Asking for a record the shape does not hold gives a null pointer, so a caller has to test the
  // result unless the kind is known, as it is for the edit above.
  EXPECT_EQ(copy.get_if<TaggedShape>(), nullptr);
  // Equal sizes are not enough: shapes of different kinds compare unequal.
  EXPECT_NE(TensorShape(UnlabeledShape{{2}}), TensorShape(DynamicShape(DynamicShape::Determined{{2}})));
}

}  // namespace
}  // namespace halcyte

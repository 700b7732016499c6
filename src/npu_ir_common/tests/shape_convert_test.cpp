/*
 * Pins how tensor shapes turn into tagged and buffer layouts, and the volume arithmetic of those
 * layouts. Shapes are built from the fixture helpers, converted through TensorShape, and compared
 * by display text or by value. Kinds without a given layout either raise an error (tagged form) or
 * yield an empty optional (buffer form). The last test covers the walk over axis indices.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/shape.hpp"
#include "shape_fixtures.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;
using shape_fixtures::projection;
using shape_fixtures::strided_axes;
using shape_fixtures::tagged;

using shape_fixtures::ALIGNMENT_ZERO;

TEST(BufferLayoutVolumes, ProjectionSlice) {
  // The tail holds 3 * 5 = 15 elements, which alignment 4 rounds up to 16. A slice is then 2 * 7 *
  // 16 = 224, matching the stride of "No", and the merged sizes replace C and G with that single
  // 16.
  const ProjectionShape shape{projection({{"No", 4, 224}}), projection({{"H", 2, 112}, {"W", 7, 16}}),
                              projection({{"C", 3, 5}, {"G", 5, 1}}), 4};
  EXPECT_EQ(shape.aligned_tail_volume(), 16u);
  EXPECT_EQ(shape.slice_volume(), 224u);
  EXPECT_EQ(shape.sizes_with_merged_tail(), nd::Shape({4, 2, 7, 16}));
  // Positions run on across the partitioning, in-slice and tail parts.
  EXPECT_EQ(shape.axis(AxisIndex{0}).size, 4u);
  EXPECT_EQ(shape.axis(AxisIndex{2}).size, 7u);
  EXPECT_EQ(shape.axis(AxisIndex{4}).tag, shape_fixtures::tag("G"));
  EXPECT_PANIC(shape.axis(AxisIndex{5}), "called `Option::unwrap()` on a `None` value");
  // A zero alignment stops each volume computation that has to round the tail, so the panic
  // surfaces from all three calls.
  ProjectionShape unaligned = shape;
  unaligned.tail_shape_alignment = 0;
  EXPECT_PANIC(unaligned.aligned_tail_volume(), ALIGNMENT_ZERO);
  EXPECT_PANIC(unaligned.slice_volume(), ALIGNMENT_ZERO);
  EXPECT_PANIC(unaligned.sizes_with_merged_tail(), ALIGNMENT_ZERO);
}

TEST(BufferLayoutVolumes, TailAlignmentChangesOnlyWhenTheTailKeepsItsSize) {
  // An empty tail counts as one element: alignment 8 rounds it to 8, while alignment 0 leaves 1
  // and does not panic, unlike the non-empty tail above.
  EXPECT_EQ((BufferShape{{}, {}, {}, 8}).aligned_tail_volume(), 8u);
  EXPECT_EQ((BufferShape{{}, {}, {}, 0}).aligned_tail_volume(), 1u);

  // 12 elements stored as 12 with alignment 4.
  const BufferShape twelve{{}, {}, tagged({{"C", 12}}), 4};
  // A new alignment is taken when the stored tail stays at 12: 3 and 6 divide 12, but 8 would grow
  // it to 16. A refusal leaves the old 4 in place.
  for (const auto& [a, accepted] : std::vector<std::pair<std::uint64_t, bool>>{{3, true}, {6, true}, {8, false}}) {
    SCOPED_TRACE(a);
    BufferShape shape = twelve;
    EXPECT_EQ(shape.try_set_tail_shape_alignment(a), accepted);
    EXPECT_EQ(shape.tail_shape_alignment, accepted ? a : 4u);
  }
  BufferShape shape = twelve;
  EXPECT_PANIC(shape.try_set_tail_shape_alignment(0), ALIGNMENT_ZERO);
}

TEST(ToTaggedShape, PerKind) {
  struct Case {
    const char* name;
    TensorShape shape;
    std::string tagged;  // display form, or the error
  };
  // Axis strides, offsets and tail alignment are dropped: the buffer's C stays 4 despite alignment
  // 8. A stride inside the tag survives, so "W_2" keeps its 2 although its axis stride is 1.
  const std::vector<Case> cases = {
      {"labeled", LabeledShape{{{L::N, 1}, {L::C, 3}}}, "[N=1, C=3]"},
      {"unlabeled", UnlabeledShape{{2, 3}}, "[0_1=2, 1_1=3]"},
      {"projection", ProjectionShape{projection({{"N", 2, 6}}, 3), projection({{"H", 3, 2}}), {}, 8}, "[N=2, H=3]"},
      {"buffer", BufferShape{tagged({{"N", 2}}), tagged({{"H", 3}}), tagged({{"C", 4}}), 8}, "[N=2, H=3, C=4]"},
      {"tagged", tagged({{"a", 2}}), "[a=2]"},
      {"strided", StridedShape{strided_axes({{"H", 2, 9}, {"W_2", 3, 1}}), 4}, "[H=2, W_2=3]"},
      {"lowered", LoweredActivationShape{{{L::N, 1}, {L::C, 3}}, 1, 8},
       "tensor shape(A_[1x3] NxC(8)) can not be converted into tagged shape."},
      {"scalar", WrappedScalarShape{}, "tensor shape(WrappedScalarShape) can not be converted into tagged shape."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = display(c.shape.to_tagged_shape());
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.tagged);
  }
  // Positional tags carry stride 1.
  EXPECT_EQ(TensorShape(UnlabeledShape{{2}}).to_tagged_shape().axes()[0].tag.stride(), 1u);
}

TEST(ToProjectionShape, BufferLayoutOfTheBufferedKinds) {
  struct Case {
    const char* name;
    TensorShape shape;
    std::optional<BufferShape> buffer;
  };
  const BufferShape buffer{tagged({{"N", 2}}), tagged({{"H", 3}}), tagged({{"C", 4}}), 8};
  // In the first row the 3 puts N, Ho and Co in the partitioning part; H and W stay in the slice
  // and C becomes the tail with alignment 64. The projection row loses its strides and its offset
  // of 3, and so equals the plain buffer.
  const std::vector<Case> cases = {
      // Outer labels carry their inner letter and the inner size as stride.
      {"lowered activation",
       LoweredActivationShape{{{L::N, 1}, {L::Ho, 2}, {L::Co, 2}, {L::H, 8}, {L::W, 8}, {L::C, 32}}, 3, 64},
       BufferShape{tagged({{"N_1", 1}, {"H_8", 2}, {"C_32", 2}}), tagged({{"H_1", 8}, {"W_1", 8}}),
                   tagged({{"C_1", 32}}), 64}},
      {"projection",
       ProjectionShape{projection({{"N", 2, 12}}, 3), projection({{"H", 3, 4}}), projection({{"C", 4, 1}}), 8}, buffer},
      {"buffer", buffer, buffer},
      {"labeled", LabeledShape{{{L::N, 1}, {L::C, 3}}}, std::nullopt},
      {"lowered filter", LoweredFilterShape{}, std::nullopt},
      {"lowered bias", LoweredBiasShape{{{L::Ho, 1}, {L::C, 8}}, 0, 0, 0, false}, std::nullopt},
      {"lowered table", LoweredTableShape{{{L::No, 2}, {L::Wo, 4}, {L::H, 256}, {L::W, 1}}}, std::nullopt},
      {"unlabeled", UnlabeledShape{{2, 3}}, std::nullopt},
      {"dynamic", DynamicShape(DynamicShape::Undetermined{2}), std::nullopt},
      {"tagged", tagged({{"C", 4}}), std::nullopt},
      {"strided", StridedShape{strided_axes({{"C", 4, 1}}), 0}, std::nullopt},
      {"wrapped scalar", WrappedScalarShape{}, std::nullopt},
      {"buffer strided", BufferStridedShape::from_buffer_shape(buffer), std::nullopt},
  };
  // Ties the table to the number of shape kinds, so raising that count fails here until a row is
  // added.
  ASSERT_EQ(cases.size(), SHAPE_KIND_COUNT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shape.to_projection_shape(), c.buffer);
  }
}

TEST(MultiIndicesOfAxes, RowMajorOverTheAxisSizes) {
  using Indices = std::vector<std::vector<std::uint64_t>>;
  const auto all = [](const TaggedShape& shape) {
    Indices out;
    AxisMultiIndices indices = multi_indices_of_axes(shape.axes().span());
    while (auto index = indices.next()) out.push_back(std::move(*index));
    // An exhausted walk has to stay exhausted when asked again.
    EXPECT_EQ(indices.next(), std::nullopt);
    return out;
  };
  EXPECT_EQ(all(tagged({{"H", 2}, {"W", 3}})), (Indices{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(all(tagged({{"C", 1}})), (Indices{{0}}));
  // No axes give one empty index, as a scalar has one element; an axis of size 0 gives no index at
  // all.
  EXPECT_EQ(all(TaggedShape{}), (Indices{{}}));
  EXPECT_EQ(all(tagged({{"H", 2}, {"W", 0}})), Indices{});
}

}  // namespace
}  // namespace halcyte

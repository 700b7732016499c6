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

constexpr const char* ALIGNMENT_ZERO = "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`";

TEST(BufferLayoutVolumes, ProjectionSlice) {
  const ProjectionShape shape{projection({{"No", 4, 224}}), projection({{"H", 2, 112}, {"W", 7, 16}}),
                              projection({{"C", 3, 5}, {"G", 5, 1}}), 4};
  EXPECT_EQ(shape.aligned_tail_volume(), 16u);
  EXPECT_EQ(shape.slice_volume(), 224u);
  EXPECT_EQ(shape.sizes_with_merged_tail(), nd::Shape({4, 2, 7, 16}));
  ProjectionShape unaligned = shape;
  unaligned.tail_shape_alignment = 0;
  EXPECT_PANIC(unaligned.aligned_tail_volume(), ALIGNMENT_ZERO);
  EXPECT_PANIC(unaligned.slice_volume(), ALIGNMENT_ZERO);
  EXPECT_PANIC(unaligned.sizes_with_merged_tail(), ALIGNMENT_ZERO);
}

TEST(BufferLayoutVolumes, TailAlignmentChangesOnlyWhenTheTailKeepsItsSize) {
  EXPECT_EQ((BufferShape{{}, {}, {}, 8}).aligned_tail_volume(), 8u);
  EXPECT_EQ((BufferShape{{}, {}, {}, 0}).aligned_tail_volume(), 1u);

  // 12 elements stored as 12 with alignment 4.
  const BufferShape twelve{{}, {}, tagged({{"C", 12}}), 4};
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

}  // namespace
}  // namespace halcyte

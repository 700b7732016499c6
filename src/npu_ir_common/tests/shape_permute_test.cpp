/*
 * Tests how a TensorShape reorders its axes, by index list through permute and by label order
 * through transpose_to. permute edits the shape in place, so the tests copy or build a shape,
 * permute it and compare the whole value, which also covers flags, offsets and alignments.
 * transpose_to leaves its source alone and returns a new shape, and it works only on kinds that
 * have a label-to-size map. Refusals come in two forms: error chains for bad arguments, and panics
 * for a kind without that map.
 */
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
using Perm = std::vector<std::uint64_t>;

// The four sizes differ, so an axis that lands in the wrong place shows up in a plain equality
// check.
const AxisSizeMap NHWC_SIZES{{L::N, 1}, {L::H, 4}, {L::W, 6}, {L::C, 3}};

// Runs one identity permutation over the kinds that support permute. DynamicShape is left out
// because it refuses even a valid permutation, as the refusal table below shows.
TEST(ShapePermute, IdentityKeepsEveryKind) {
  LoweredFilterShape filter;
  filter.axis_size_map = NHWC_SIZES;
  filter.reg_slices = 3;
  const std::vector<TensorShape> shapes = {
      LabeledShape{NHWC_SIZES, true, false},
      LoweredActivationShape{NHWC_SIZES, 1, 32},
      filter,
      LoweredBiasShape{NHWC_SIZES},
      LoweredTableShape{NHWC_SIZES},
      UnlabeledShape{{2, 3}},
      ProjectionShape{projection({{"N", 2, 6}}), projection({{"H", 3, 2}}, 1), projection({{"C", 2, 1}}), 8},
      BufferShape{tagged({{"N", 2}}), {}, tagged({{"C", 3}}), 8},
      tagged({{"N", 2}, {"C", 3}}),
      StridedShape{strided_axes({{"a", 2, 3}, {"b", 3, 1}}), 5},
      WrappedScalarShape{},
      BufferStridedShape{projection({{"N", 2, 6}}), {}, projection({{"C", 2, 1}}), 8},
  };
  for (const TensorShape& shape : shapes) {
    SCOPED_TRACE(kind_name(shape.kind()));
    // The list takes its length from the shape's own rank, so the scalar gets an empty permutation
    // here.
    Perm identity(shape.ndim());
    for (std::uint64_t i = 0; i < identity.size(); ++i) identity[i] = i;
    TensorShape permuted = shape;
    permuted.permute(identity);
    EXPECT_EQ(permuted, shape);
  }
}

TEST(ShapePermute, AxesMoveWithWhatBelongsToThem) {
  // Labeled: both flags stay.
  TensorShape labeled = LabeledShape{NHWC_SIZES, true, true};
  // Entry i names the old axis that ends up at position i, so {0, 3, 1, 2} reads N, C, H, W out of
  // N, H, W, C.
  labeled.permute(Perm{0, 3, 1, 2});
  EXPECT_EQ(labeled, TensorShape(LabeledShape{{{L::N, 1}, {L::C, 3}, {L::H, 4}, {L::W, 6}}, true, true}));

  // Lowered: the stored sizes move unaligned; partitions and alignment stay.
  TensorShape lowered = LoweredActivationShape{{{L::N, 1}, {L::H, 8}, {L::W, 8}, {L::C, 3}}, 1, 32};
  // C keeps its size 3 after the move; the alignment of 32 is not worked into the stored sizes.
  lowered.permute(Perm{0, 1, 3, 2});
  EXPECT_EQ(lowered, TensorShape(LoweredActivationShape{{{L::N, 1}, {L::H, 8}, {L::C, 3}, {L::W, 8}}, 1, 32}));

  TensorShape unlabeled = UnlabeledShape{{2, 3, 5}};
  // A cycle of three tells the two readings of a permutation apart: taking old axes 2, 0, 1 gives
  // {5, 2, 3}, while sending axis i to position perm[i] would give {3, 5, 2}.
  unlabeled.permute(Perm{2, 0, 1});
  EXPECT_EQ(unlabeled, TensorShape(UnlabeledShape{{5, 2, 3}}));

  TensorShape strided = StridedShape{strided_axes({{"a", 2, 3}, {"b", 3, 1}}), 5};
  // Size, stride and tag travel together, while the offset 5 belongs to the whole shape and stays.
  strided.permute(Perm{1, 0});
  EXPECT_EQ(strided, TensorShape(StridedShape{strided_axes({{"b", 3, 1}, {"a", 2, 3}}), 5}));

  // Axes cross between the three parts; each part keeps its length.
  TensorShape buffer = BufferShape{tagged({{"p", 2}}), tagged({{"s0", 3}, {"s1", 4}}), tagged({{"t", 5}}), 8};
  // Indices run through the parts in order: p is 0, s0 and s1 are 1 and 2, t is 3. The reversed
  // list t, s1, s0, p is then cut again into 1, 2 and 1 axes.
  buffer.permute(Perm{3, 2, 1, 0});
  EXPECT_EQ(buffer,
            TensorShape(BufferShape{tagged({{"t", 5}}), tagged({{"s1", 4}, {"s0", 3}}), tagged({{"p", 2}}), 8}));

  TensorShape projected =
      ProjectionShape{projection({{"p", 2, 12}}), projection({{"s", 3, 4}}, 7), projection({{"t", 4, 1}}), 4};
  // The offset 7 belongs to the in-slice part and not to axis s, so after the move it sits beside
  // p.
  projected.permute(Perm{2, 0, 1});
  EXPECT_EQ(projected, TensorShape(ProjectionShape{projection({{"t", 4, 1}}), projection({{"p", 2, 12}}, 7),
                                                   projection({{"s", 3, 4}}), 4}));
}

// Each case expects both the exact error text and an untouched shape, so a caller may go on using
// the shape after a refusal.
TEST(ShapePermute, RefusedPermutationsLeaveTheShape) {
  struct Case {
    const char* name;
    TensorShape shape;
    Perm permutation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"scalar, one entry", WrappedScalarShape{}, {0}, "WrappedScalarShape cannot be permuted with permutaion [0]"},
      // The length comes before the kind.
      {"dynamic, wrong length",
       DynamicShape(DynamicShape::Determined{{2, 3}}),
       {0},
       "[2, 3] (dynamic) cannot be permuted with permutaion [0]"},
      {"dynamic", DynamicShape(DynamicShape::Determined{{2, 3}}), {1, 0}, "DynamicShape does not support permute"},
      {"unlabeled, repeated", UnlabeledShape{{2, 3}}, {0, 0}, "[2, 3] cannot be permuted with permutaion [0, 0]"},
      {"tagged, past the end",
       tagged({{"a", 2}, {"b", 3}}),
       {0, 2},
       "[a=2, b=3] cannot be permuted with permutaion [0, 2]"},
      {"buffer, repeated",
       BufferShape{tagged({{"p", 2}}), {}, tagged({{"t", 5}}), 8},
       {1, 1},
       "partitioning_shape: [p=2], in_slice_shape: [], tail_shape: [t=5], tail_shape_alignment: 8 cannot be "
       "permuted with permutaion [1, 1]"},
      // A repeated label shortens the target order: the transposition's error.
      {"labeled, repeated", LabeledShape{{{L::N, 1}, {L::C, 3}}}, {0, 0}, "[1x3] NxC cannot be transposed [N]"},
      {"labeled, past the end",
       LabeledShape{{{L::N, 1}, {L::C, 3}}},
       {0, 5},
       "[1x3] NxC cannot be permuted with permutaion [0, 5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // permute works in place, so it gets a copy and c.shape remains as the reference for the
    // comparison.
    TensorShape shape = c.shape;
    EXPECT_ERROR_CHAIN(shape.permute(c.permutation), c.error);
    EXPECT_EQ(shape, c.shape);
  }
  // A scalar accepts exactly the empty permutation; the table's first case shows that {0} is
  // already too long.
  TensorShape scalar = WrappedScalarShape{};
  scalar.permute(Perm{});
  EXPECT_EQ(scalar, TensorShape(WrappedScalarShape{}));
}

TEST(ShapeTranspose, ToALabelOrder) {
  const TensorShape labeled = LabeledShape{NHWC_SIZES};
  EXPECT_EQ(labeled.transpose_to(AxisMap{L::N, L::H, L::W, L::C}), labeled);
  EXPECT_EQ(labeled.transpose_to(NCHW), TensorShape(LabeledShape{{{L::N, 1}, {L::C, 3}, {L::H, 4}, {L::W, 6}}}));
  // The order has the right length but names G in place of C, so the error is about the unknown
  // label and not about the transposition.
  EXPECT_ERROR_CHAIN(labeled.transpose_to(AxisMap{L::N, L::H, L::W, L::G}),
                     "Group does not exist in [1x4x6x3] NxHxWxC.");
  // The order has to cover all axes of the shape; a shorter one is refused instead of dropping W
  // and C.
  EXPECT_ERROR_CHAIN(labeled.transpose_to(AxisMap{L::N, L::H}), "[1x4x6x3] NxHxWxC cannot be transposed [N,H]");
  // A strided shape carrying the labels still has no size map.
  const TensorShape strided = StridedShape{strided_axes({{"N", 2, 3}, {"C", 3, 1}}), 0};
  // Asking a kind without a size map is treated as a broken precondition, hence a panic where the
  // bad label orders above give errors.
  EXPECT_PANIC(strided.transpose_to(AxisMap{L::C, L::N}), "AxisSizeMap cannot be retreived");
  EXPECT_PANIC(TensorShape(UnlabeledShape{{2}}).transpose_to(AxisMap{L::N}), "AxisSizeMap cannot be retreived");
}

}  // namespace
}  // namespace halcyte

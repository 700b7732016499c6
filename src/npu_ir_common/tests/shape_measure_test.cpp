/*
 * Checks that the shape kinds held by TensorShape agree on how they measure and edit themselves:
 * volumes, strides, layouts, axis lookup, resizing and kind access. Tables of cases put the kinds
 * side by side, because the same sizes give different storage once partitions round to powers of
 * two or a tail is aligned. EXPECT_ERROR_CHAIN and EXPECT_PANIC cover two separate kinds of
 * failure, so changing how an operation fails breaks a test even if its text stays the same.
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
using shape_fixtures::tag;
using shape_fixtures::tagged;

// Wraps a plain position, counted from zero, in the index type that the accessors take.
AxisIndex measure_at(std::uint64_t i) { return AxisIndex::from_usize(i); }

using shape_fixtures::ALIGNMENT_ZERO;

// Shared by several tests. Its volume is 1 x 2 x 2 x 3 = 12, and C = 3 is small enough that an
// alignment of 32 clearly shows in the storage size.
const AxisSizeMap NHWC3{{L::N, 1}, {L::H, 2}, {L::W, 2}, {L::C, 3}};

TEST(ShapeMeasure, VolumesPerKind) {
  // volume counts logical elements, storage_volume counts the slots they occupy, and
  // aligned_volume covers the part inside one partition. The last is empty for kinds that have no
  // partitions with an aligned tail.
  struct Case {
    const char* name;
    TensorShape shape;
    std::uint64_t volume;
    std::uint64_t storage_volume;
    std::optional<std::uint64_t> aligned_volume;
  };
  // Buffer: 3 x 5 x 2 x 3 = 90 elements, but 4 x 8 partition slots times 2 x 4 gives 256. A
  // lowered shape that is all partitions has an aligned volume of 1, the empty product. Strided
  // storage reaches to the last element: 5 + 1 x 10 + 2 x 2 + 1 = 20. A zero-sized axis makes the
  // storage 0 even with an offset, while a shape without axes still has one element, so offset 7
  // needs 8 slots.
  const std::vector<Case> cases = {
      {"labeled without axes", LabeledShape{}, 1, 1, std::nullopt},
      {"labeled", LabeledShape{NHWC3}, 12, 12, std::nullopt},
      // C = 3 is stored as 32.
      {"lowered activation", LoweredActivationShape{NHWC3, 1, 32}, 12, 128, 128},
      {"lowered, all partitions", LoweredActivationShape{NHWC3, 4, 32}, 12, 128, 1},
      {"unlabeled", UnlabeledShape{{2, 3}}, 6, 6, std::nullopt},
      {"unlabeled, empty axis", UnlabeledShape{{2, 0, 3}}, 0, 0, std::nullopt},
      {"unlabeled without axes", UnlabeledShape{}, 1, 1, std::nullopt},
      {"dynamic", DynamicShape(DynamicShape::Determined{{2, 3}}), 6, 6, std::nullopt},
      {"wrapped scalar", WrappedScalarShape{}, 1, 1, std::nullopt},
      // Partitions 3 and 5 count as 4 and 8; the tail 3 is aligned to 4.
      {"buffer", BufferShape{tagged({{"N", 3}, {"Co", 5}}), tagged({{"H", 2}}), tagged({{"C", 3}}), 4}, 90, 256, 8},
      {"buffer, alignment 0", BufferShape{tagged({{"N", 3}}), tagged({{"H", 2}}), tagged({{"C", 3}}), 0}, 18, 24, 6},
      {"projection",
       ProjectionShape{projection({{"N", 3, 6}}), projection({{"H", 2, 3}}), projection({{"C", 3, 1}}), 4}, 18, 32, 8},
      {"strided", StridedShape{strided_axes({{"H", 2, 10}, {"W", 3, 2}}), 5}, 6, 20, std::nullopt},
      {"strided, empty axis", StridedShape{strided_axes({{"H", 0, 10}, {"W", 3, 2}}), 5}, 0, 0, std::nullopt},
      {"strided without axes", StridedShape{{}, 7}, 1, 8, std::nullopt},
      {"tagged", tagged({{"N", 2}, {"C", 5}}), 10, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shape.volume(), c.volume);
    EXPECT_EQ(c.shape.storage_volume(), c.storage_volume);
    EXPECT_EQ(c.shape.aligned_volume(), c.aligned_volume);
    // Compact means that the two volumes match, so a strided shape with a nonzero offset fails
    // this even when its elements have no gaps between them.
    EXPECT_EQ(c.shape.is_compact(), c.volume == c.storage_volume);
  }
  // With alignment 0 a projection still reports storage, 4 x 3 = 12, but panics on the aligned
  // volume. The buffer case above returns 6 for the same alignment, so the two kinds are not
  // interchangeable here.
  const TensorShape unaligned = ProjectionShape{projection({{"N", 3, 6}}), {}, projection({{"C", 3, 1}}), 0};
  EXPECT_EQ(unaligned.storage_volume(), 12u);
  EXPECT_PANIC(unaligned.aligned_volume(), ALIGNMENT_ZERO);
  EXPECT_PANIC(TensorShape(DynamicShape(DynamicShape::Undetermined{1})).volume(),
               "Undetermined DynamicShape does not have sizes.");
  // A count past 64 bits stops rather than wrapping into a short buffer.
  const std::uint64_t big = std::uint64_t{1} << 32;
  const TensorShape huge_unlabeled = UnlabeledShape{{big, big}};
  const TensorShape huge_labeled = LabeledShape{AxisSizeMap{{L::N, big}, {L::C, big}}};
  for (const TensorShape* huge : {&huge_unlabeled, &huge_labeled}) {
    EXPECT_PANIC(huge->volume(), "attempt to multiply with overflow");
    EXPECT_PANIC(huge->storage_volume(), "attempt to multiply with overflow");
  }
}

TEST(ShapeMeasure, SizeInBytesByElementWidth) {
  const TensorShape five = UnlabeledShape{{5}};
  const TensorShape none = UnlabeledShape{{0}};
  // Five elements of a packed 4-bit kind need 2.5 bytes, rounded up to 3, while DoubleInt4 takes a
  // whole byte per element. Zero elements need zero bytes in each kind.
  const std::vector<std::pair<ElementKind, std::uint64_t>> cases = {
      {ElementKind::Int4, 3},     {ElementKind::RawInt4, 3},  {ElementKind::DoubleInt4, 5}, {ElementKind::Int8, 5},
      {ElementKind::Float16, 10}, {ElementKind::Float32, 20}, {ElementKind::Float64, 40},
  };
  for (const auto& [kind, bytes] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(five.size_in_bytes(kind), bytes);
    EXPECT_EQ(none.size_in_bytes(kind), 0u);
  }
  // The padded storage, not the logical volume.
  EXPECT_EQ(TensorShape(LoweredActivationShape{NHWC3, 1, 32}).size_in_bytes(ElementKind::Float32), 512u);
}

TEST(ShapeMeasure, StridesPerKind) {
  struct Case {
    const char* name;
    TensorShape shape;
    nd::Shape strides;
  };
  // Lowered activation pads C = 3 to 4, so H steps by 4 and N by 2 x 4 = 8. The projection does
  // the same with its tail: 5 x 4 = 20. The buffer uses raw sizes, 5 x 3 = 15. A strided shape
  // returns what it stores, including a stride of 0.
  const std::vector<Case> cases = {
      {"labeled", LabeledShape{AxisSizeMap{{L::N, 2}, {L::H, 3}, {L::W, 4}}}, {12, 4, 1}},
      {"wrapped scalar", WrappedScalarShape{}, {}},
      {"strided", StridedShape{strided_axes({{"H", 2, 7}, {"W", 3, 0}}), 9}, {7, 0}},
      {"lowered activation", LoweredActivationShape{AxisSizeMap{{L::N, 1}, {L::H, 2}, {L::C, 3}}, 1, 4}, {8, 4, 1}},
      // The buffer layout, whatever strides and offsets the projection holds.
      {"projection",
       ProjectionShape{projection({{"N", 3, 99}}, 5), projection({{"H", 5, -2}}), projection({{"C", 3, 7}}), 4},
       {20, 4, 1}},
      // A buffer shape is row-major over its sizes: no alignment, no powers
      // of two.
      {"buffer", BufferShape{tagged({{"N", 3}}), tagged({{"H", 5}}), tagged({{"C", 3}}), 4}, {15, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shape.strides(), c.strides);
    // A shape of rank zero has no last stride, and size() - 1 would not be a valid position.
    if (c.strides.empty()) continue;
    EXPECT_EQ(c.shape.stride(measure_at(c.strides.size() - 1)), c.strides[c.strides.size() - 1]);
    // One past the last axis gives an empty optional rather than a panic.
    EXPECT_EQ(c.shape.stride(measure_at(c.strides.size())), std::nullopt);
  }
  // Negative strides are refused where the stored stride is used; the projection case above
  // accepts -2 because it ignores its own strides.
  EXPECT_PANIC(TensorShape(StridedShape{strided_axes({{"H", 2, -2}}), 4}).strides(),
               "Only supports stride >= 0, but got -2");
  // This goes through the TensorShape wrapper; BufferStridedShape itself does have strides(),
  // which the slice layout test below calls.
  EXPECT_PANIC(TensorShape(BufferStridedShape{}).strides(), "not implemented");
}

TEST(ShapeMeasure, ArrayLayoutPerKind) {
  // The layout is written as sizes, strides and offset. Sizes stay logical, so padding shows up in
  // the strides alone.
  struct Case {
    const char* name;
    TensorShape shape;
    nd::Shape logical_sizes;
    ArrayLayout layout;
  };
  LoweredFilterShape filter;
  filter.axis_size_map = AxisSizeMap{{L::Co, 2}, {L::C, 3}};
  // Partition Co = 3 takes 4 slots, the tail 3 is aligned to 4.
  const BufferShape buffer{tagged({{"N", 2}, {"Co", 3}}), tagged({{"H", 2}}), tagged({{"C", 3}}), 4};
  // Converting a buffer shape keeps its layout, and the base offset moves the start without
  // touching sizes or strides, which is why the last case differs from the buffer case just in its
  // 100.
  BufferStridedShape buffer_strided = BufferStridedShape::from_buffer_shape(buffer);
  buffer_strided.set_base_offset(100);
  // For the buffer, C steps by 1, H by the aligned tail 4, Co by 2 x 4 = 8 and N by 4 x 8 = 32.
  // The projection has the same sizes and lands on the same numbers.
  const std::vector<Case> cases = {
      {"labeled", LabeledShape{NHWC3}, {1, 2, 2, 3}, {{1, 2, 2, 3}, {12, 6, 3, 1}, 0}},
      // The padded last axis (3 stored as 32) widens the outer strides.
      {"lowered activation", LoweredActivationShape{NHWC3, 1, 32}, {1, 2, 2, 3}, {{1, 2, 2, 3}, {128, 64, 32, 1}, 0}},
      {"lowered filter", filter, {2, 3}, {{2, 3}, {3, 1}, 0}},
      {"lowered bias", LoweredBiasShape{{{L::Ho, 1}, {L::C, 8}}, 0, 0, 0, false}, {1, 8}, {{1, 8}, {8, 1}, 0}},
      {"lowered table",
       LoweredTableShape{{{L::No, 2}, {L::Wo, 4}, {L::H, 256}, {L::W, 1}}},
       {2, 4, 256, 1},
       {{2, 4, 256, 1}, {1024, 256, 1, 1}, 0}},
      {"unlabeled", UnlabeledShape{{2, 3}}, {2, 3}, {{2, 3}, {3, 1}, 0}},
      {"dynamic", DynamicShape(DynamicShape::Determined{{2, 3}}), {2, 3}, {{2, 3}, {3, 1}, 0}},
      // The projection's own strides and bases are dropped for the buffer
      // layout's.
      {"projection",
       ProjectionShape{projection({{"N", 2, 99}, {"Co", 3, 7}}, 5), projection({{"H", 2, -2}}),
                       projection({{"C", 3, 7}}), 4},
       {2, 3, 2, 3},
       {{2, 3, 2, 3}, {32, 8, 4, 1}, 0}},
      {"buffer", buffer, {2, 3, 2, 3}, {{2, 3, 2, 3}, {32, 8, 4, 1}, 0}},
      {"tagged", tagged({{"N", 2}, {"C", 5}}), {2, 5}, {{2, 5}, {5, 1}, 0}},
      {"strided", StridedShape{strided_axes({{"H", 2, 10}, {"W", 3, 0}}), 5}, {2, 3}, {{2, 3}, {10, 0}, 5}},
      {"wrapped scalar", WrappedScalarShape{}, {}, {{}, {}, 0}},
      {"buffer strided", buffer_strided, {2, 3, 2, 3}, {{2, 3, 2, 3}, {32, 8, 4, 1}, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shape.logical_sizes(), c.logical_sizes);
    EXPECT_EQ(c.shape.array_layout(), c.layout);
  }
  const TensorShape undetermined = DynamicShape(DynamicShape::Undetermined{2});
  EXPECT_PANIC(undetermined.array_layout(), "Undetermined DynamicShape does not have sizes.");
  EXPECT_PANIC(TensorShape(StridedShape{strided_axes({{"H", 2, -2}}), 4}).array_layout(),
               "Only supports stride >= 0, but got -2");
  // The tail has to be aligned to compute the strides, so an alignment of 0 stops here too.
  EXPECT_PANIC(TensorShape(ProjectionShape{{}, {}, projection({{"C", 3, 1}}), 0}).array_layout(), ALIGNMENT_ZERO);
}

TEST(ShapeMeasure, SliceLayoutDiffersFromTheCompactOne) {
  // Partition N = 3 takes 4 slots in slice memory but 3 in the compact
  // layout: the two conversions agree on every stride but the partitions'.
  const BufferShape buffer{tagged({{"No", 3}, {"N", 3}}), tagged({{"H", 5}}), tagged({{"C", 3}}), 4};
  const BufferStridedShape slice = BufferStridedShape::from_buffer_shape(buffer);
  const BufferStridedShape compact = buffer.to_buffer_strided_shape();
  // From the inside out: the tail 3 is aligned to 4, H = 5 makes a partition 5 x 4 = 20 long, and
  // N = 3 taking 4 slots gives No a stride of 80.
  EXPECT_EQ(slice.strides(), nd::Shape({80, 20, 4, 1}));
  // The same walk with N counted as 3 gives 3 x 20 = 60. Mixing the two conversions would address
  // the wrong partition as soon as No is above 0.
  EXPECT_EQ(compact.strides(), nd::Shape({60, 20, 4, 1}));
  EXPECT_EQ(slice.tail_shape_alignment, 4u);
  EXPECT_EQ(slice.partitioning_shape.axes[0].tag, tag("No"));
  EXPECT_PANIC(BufferStridedShape::from_buffer_shape(BufferShape{{}, {}, tagged({{"C", 3}}), 0}), ALIGNMENT_ZERO);
}

TEST(ShapeMeasure, PartitioningRankAndExpansion) {
  // A tagged shape counts as having no partitions, whereas an unlabeled one has no answer at all
  // and panics.
  EXPECT_EQ(TensorShape(tagged({{"N", 2}})).partitioning_ndim(), 0u);
  EXPECT_EQ(TensorShape(BufferShape{tagged({{"N", 2}, {"Co", 2}}), {}, {}, 8}).partitioning_ndim(), 2u);
  EXPECT_PANIC(TensorShape(UnlabeledShape{{2}}).partitioning_ndim(), "not implemented");

  const TensorShape nc = UnlabeledShape{{2, 8}};
  // The flag picks where the ones go: false keeps the first axis in front and fills in behind it,
  // true puts them before the whole shape. A rank already above the target is returned unchanged,
  // not cut down.
  EXPECT_EQ(nc.sizes_expanded_to(4, false), nd::Shape({2, 1, 1, 8}));
  EXPECT_EQ(nc.sizes_expanded_to(4, true), nd::Shape({1, 1, 2, 8}));
  EXPECT_EQ(TensorShape(UnlabeledShape{{1, 2, 3, 4, 5}}).sizes_expanded_to(4, false), nd::Shape({1, 2, 3, 4, 5}));
}

TEST(ShapeMeasure, PositionalAccessors) {
  const TensorShape nhwc = LabeledShape{AxisSizeMap{{L::N, 1}, {L::H, 4}, {L::W, 6}, {L::C, 3}}};
  const std::vector<std::pair<AxisIndex, std::uint64_t>> walked = {
      {measure_at(0), 1}, {measure_at(1), 4}, {measure_at(2), 6}, {measure_at(3), 3}};
  EXPECT_EQ(nhwc.iter(), walked);
  EXPECT_TRUE(TensorShape(WrappedScalarShape{}).iter().empty());
  // Index access is refused for a dynamic shape even when its sizes are determined.
  EXPECT_PANIC(TensorShape(DynamicShape(DynamicShape::Determined{{2}})).iter(), "DynamicShape does not support index");

  const TensorShape lowered = LoweredActivationShape{AxisSizeMap{{L::N, 2}, {L::H, 5}, {L::C, 3}}, 1, 32};
  // Positions count from the last axis, so 0 is C, given as its aligned 32, and 2 is N.
  EXPECT_EQ(lowered.size_from_back(measure_at(0)), 32u);
  EXPECT_EQ(lowered.size_from_back(measure_at(2)), 2u);

  const TensorShape nchw = LabeledShape{AxisSizeMap{{L::N, 1}, {L::C, 2}, {L::H, 3}, {L::W, 4}}};
  // Here W is last and C is second; width() and batch() look axes up by label, so they do not
  // depend on that order.
  EXPECT_EQ(nchw.last_axis_label(), L::W);
  EXPECT_EQ(nchw.label_at(measure_at(1)), L::C);
  EXPECT_EQ(nchw.width(), 4u);
  EXPECT_EQ(nchw.batch(), 1u);
  EXPECT_ERROR_CHAIN(TensorShape(LabeledShape{AxisSizeMap{{L::N, 1}}}).channel(), "Channel does not exist in [1] N.");
  // label_at reports an error for a shape without labels, while axis_entries below panics with the
  // same text.
  EXPECT_ERROR_CHAIN(TensorShape(UnlabeledShape{{2}}).label_at(measure_at(0)), "AxisSizeMap cannot be retreived");
  const std::vector<AxisSizeEntry> entries = {{L::N, 2}, {L::H, 5}, {L::C, 3}};
  // Entries hold the stored size 3, not the 32 that size_from_back returned for the same axis.
  EXPECT_EQ(lowered.axis_entries(), entries);
  EXPECT_PANIC(TensorShape(tagged({{"N", 2}})).axis_entries(), "AxisSizeMap cannot be retreived");
}

TEST(ShapeEdit, SetSizes) {
  TensorShape labeled = LabeledShape{AxisSizeMap{{L::N, 1}, {L::H, 2}}};
  // The rank is checked before anything is written, so a refused call leaves the shape as it was.
  EXPECT_ERROR_CHAIN(labeled.set_sizes(nd::Shape({3})), "invalid new sizes: self.ndim() (2) != sizes.len() (1)");
  EXPECT_EQ(labeled, TensorShape(LabeledShape{AxisSizeMap{{L::N, 1}, {L::H, 2}}}));
  labeled.set_sizes(nd::Shape({3, 4}));
  EXPECT_EQ(labeled, TensorShape(LabeledShape{AxisSizeMap{{L::N, 3}, {L::H, 4}}}));

  TensorShape scalar = WrappedScalarShape{};
  // An empty list matches rank zero and is accepted; one size is already too many.
  scalar.set_sizes({});
  EXPECT_ERROR_CHAIN(scalar.set_sizes(nd::Shape({1})), "invalid new sizes: self.ndim() (0) != sizes.len() (1)");

  // Strides and the offset stay.
  TensorShape strided = StridedShape{strided_axes({{"H", 2, 10}, {"W", 3, 2}}), 5};
  strided.set_sizes(nd::Shape({4, 1}));
  EXPECT_EQ(strided, TensorShape(StridedShape{strided_axes({{"H", 4, 10}, {"W", 1, 2}}), 5}));

  // The raw size, not rounded to the alignment.
  TensorShape lowered = LoweredActivationShape{AxisSizeMap{{L::N, 2}, {L::C, 3}}, 1, 8};
  lowered.set_sizes(nd::Shape({2, 5}));
  EXPECT_EQ(lowered.index(measure_at(1)), 5u);

  TensorShape dynamic = DynamicShape(DynamicShape::Determined{{2}});
  // The rank matches here, so the panic comes from the kind itself and not from the size count.
  EXPECT_PANIC(dynamic.set_sizes(nd::Shape({3})), "DynamicShape does not support index_mut");
}

TEST(ShapeEdit, ReshapeKeepsTheStoredElementCount) {
  const TensorShape nc = LabeledShape{AxisSizeMap{{L::N, 1}, {L::C, 6}}};
  TensorShape shape = nc;
  // Reshape replaces the kind as well as the sizes, so the N and C labels are gone afterwards. 1 x
  // 6 and 2 x 3 both hold 6 elements.
  shape.reshape(UnlabeledShape{{2, 3}});
  EXPECT_EQ(shape, TensorShape(UnlabeledShape{{2, 3}}));
  shape = nc;
  // 4 x 2 = 8 does not match 6, and the shape keeps its old value after the error.
  EXPECT_ERROR_CHAIN(shape.reshape(UnlabeledShape{{4, 2}}), "invalid new shape([4, 2]) for [1x6] NxC");
  EXPECT_EQ(shape, nc);
  // The lowered last axis 3 counts as its alignment 8.
  TensorShape lowered = LoweredActivationShape{AxisSizeMap{{L::N, 2}, {L::C, 3}}, 1, 8};
  // The stored count is 2 x 8 = 16, not the logical 2 x 3 = 6, so a flat shape of 6 would not be
  // accepted.
  lowered.reshape(UnlabeledShape{{16}});
  EXPECT_TRUE(lowered.is_unlabeled());
}

TEST(ShapeEdit, OffsetsLayoutsAndAlignment) {
  TensorShape strided = StridedShape{strided_axes({{"H", 2, 1}}), 0};
  strided.set_base_offset(9);
  EXPECT_EQ(strided.as_strided().offset, 9u);
  // The argument is signed but the stored offset is not, so a negative value panics instead of
  // turning into a huge offset.
  EXPECT_PANIC(strided.set_base_offset(-3), "negative base offset -3 of a StridedShape");
  TensorShape labeled = LabeledShape{};
  EXPECT_ERROR_CHAIN(labeled.set_base_offset(1), "set_base_offset only works for StridedShape");

  const TensorShape lowered = LoweredActivationShape{AxisSizeMap{{L::N, 1}, {L::H, 2}, {L::C, 3}}, 1, 4};
  // Here the padding goes into the sizes, with C listed as 4, and the strides are left empty.
  // array_layout does the opposite: logical sizes with widened strides.
  EXPECT_EQ(lowered.aligned_array_layout(), (ArrayLayout{nd::Shape({1, 2, 4}), {}, 0}));
  EXPECT_ERROR_CHAIN(strided.aligned_array_layout(),
                     "StridedShape does not support alinged stride shape for now. Consider to support this.");
  EXPECT_ERROR_CHAIN(TensorShape(ProjectionShape{}).aligned_array_layout(),
                     "ProjectionShape does not support aligned stride shape.");

  EXPECT_EQ(lowered.alignment(), 4u);
  EXPECT_EQ(TensorShape(BufferStridedShape{{}, {}, {}, 16}).alignment(), 16u);
  // Kinds that store no alignment return an empty optional, so callers can tell this from an
  // alignment of 1.
  EXPECT_EQ(labeled.alignment(), std::nullopt);
}

TEST(ShapeKindAccess, AccessorsNameTheShape) {
  const TensorShape unlabeled = UnlabeledShape{{2, 3}};
  EXPECT_EQ(unlabeled.as_unlabeled().sizes, nd::Shape({2, 3}));
  // The message prints the sizes and the kind that was asked for, so a wrong access can be traced
  // from its text.
  EXPECT_ERROR_CHAIN(unlabeled.as_labeled(), "tensor shape([2, 3]) should be a labeled shape.");
  EXPECT_ERROR_CHAIN(unlabeled.as_lowered_activation(), "tensor shape([2, 3]) should be a lowered activation.");
  EXPECT_ERROR_CHAIN(unlabeled.as_lowered_filter(), "tensor shape([2, 3]) should be a lowered filter.");
  EXPECT_ERROR_CHAIN(unlabeled.as_lowered_bias(), "tensor shape([2, 3]) should be a lowered bias.");
  EXPECT_ERROR_CHAIN(unlabeled.as_lowered_table(), "tensor shape([2, 3]) should be a lowered table.");
  EXPECT_ERROR_CHAIN(unlabeled.as_projection(), "tensor shape([2, 3]) should be a projection.");
  EXPECT_ERROR_CHAIN(unlabeled.as_strided(), "tensor shape([2, 3]) should be a strided.");
  EXPECT_ERROR_CHAIN(unlabeled.as_buffer_shape(), "tensor shape([2, 3]) should be a buffer shape.");
  EXPECT_ERROR_CHAIN(unlabeled.as_buffer_strided(), "tensor shape([2, 3]) should be a buffer strided shape.");
  // Determined sizes do not make a dynamic shape unlabeled; the access is refused.
  EXPECT_ERROR_CHAIN(TensorShape(DynamicShape(DynamicShape::Determined{{2}})).as_unlabeled(),
                     "DynamicShape does not support as_unlabeled");

  TensorShape buffer = BufferShape{{}, {}, tagged({{"C", 3}}), 4};
  // The mutable accessor refers to the held shape rather than a copy, so the new alignment is
  // visible through the wrapper.
  buffer.as_buffer_shape_mut().tail_shape_alignment = 8;
  EXPECT_EQ(buffer.alignment(), 8u);
  EXPECT_TRUE(buffer.is_buffer_shape());
  EXPECT_FALSE(buffer.is_tagged());
  // Lowered kinds are not labeled shapes.
  EXPECT_FALSE(TensorShape(LoweredActivationShape{}).is_labeled());
}

}  // namespace
}  // namespace halcyte

// Tiling into buffer shapes, sliding windows and strides.
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/projection_copy_plan.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using shape_fixtures::projection;
using shape_fixtures::tag;

// Each value equals its own storage offset, so the contents after an operation show which source
// cell every result cell came from. The caller supplies the element count, which has to match the
// shape: 6 for C 2 by W 3.
Tensor window_counting(TensorShape shape, std::uint64_t elements) {
  std::vector<float> values(elements);
  std::iota(values.begin(), values.end(), 0.0f);
  return Tensor::with_buffer(std::move(shape), ElementKind::Float32, Buffer::from_vec(std::move(values)));
}

// Reads the buffer in storage order and ignores the shape, so it shows the physical layout, unlike
// to_array.
std::vector<float> window_contents(const Tensor& t) {
  const std::span<const float> s = t.buffer.as_slice<float>();
  return {s.begin(), s.end()};
}

// In-slice C 2, tail W 3, no partitioning, tail alignment 1.
BufferShape small_buffer_shape() {
  BufferShape s;
  s.in_slice_shape = TaggedShape{{tag("C"), 2}};
  s.tail_shape = TaggedShape{{tag("W"), 3}};
  s.tail_shape_alignment = 1;
  return s;
}

TEST(TensorWindows, TilesBufferShapes) {
  struct Case {
    const char* label;
    TileAxisPos pos;
    std::vector<float> expected;
  };
  // With the tile axis innermost each element is repeated four times in a row.
  const std::vector<float> tail = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
  // With the tile axis between C and W each run of three W elements is repeated four times before
  // the next C. Placing it innermost in the slice or directly in front of W comes to the same
  // memory order, so two cases share this result.
  const std::vector<float> in_slice = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 3, 4, 5, 3, 4, 5};
  const Case cases[] = {
      {"innermost tail", TileAxisPos::InnerMostTail{}, tail},
      {"innermost in-slice", TileAxisPos::InnerMostInSlice{}, in_slice},
      {"in front of W", TileAxisPos::WithInnerAxis{tag("W")}, in_slice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The conversion changes the tensor in place, from 6 elements to 24, so each case starts from
    // a new one.
    Tensor t = window_counting(small_buffer_shape(), 6);
    t.to_buffer_shape(c.pos, tag("T"), 4);
    EXPECT_EQ(window_contents(t), c.expected);
    EXPECT_EQ(t.shape.ndim(), 3u);
  }
  Tensor labeled = window_counting(LabeledShape::nchw(1, 1, 2, 3), 6);
  EXPECT_ERROR_CHAIN(labeled.to_buffer_shape(TileAxisPos::InnerMostTail{}, tag("T"), 2),
                     "can't convert to buffer shape");
}

TEST(TensorWindows, StridedShapesChangeOnlyTheirShape) {
  Tensor t = window_counting(StridedShape::from_axes({{tag("W"), 7, 1}}, 0), 7);
  // The address is kept to show that neither call below moves or copies the elements.
  const std::byte* memory = t.buffer.memory().data();
  // A window of 3 fits an axis of 7 at 7 - 3 + 1 = 5 positions. Both new axes keep stride 1, so
  // neighbouring windows overlap in the same memory.
  t.slide(0, 3);
  EXPECT_EQ(t.shape, TensorShape(StridedShape::from_axes({{tag("W/f"), 5, 1}, {tag("W/w"), 3, 1}}, 0)));
  // Every second of the five positions leaves 0, 2 and 4, so the size becomes 3 and the stride 1 *
  // 2 = 2.
  t.stride(tag("W/f"), 2);
  EXPECT_EQ(t.shape, TensorShape(StridedShape::from_axes({{tag("W/f"), 3, 2}, {tag("W/w"), 3, 1}}, 0)));
  EXPECT_EQ(t.buffer.memory().data(), memory);
  // Axis 1 is by now the window axis W/w of size 3, not the original W.
  EXPECT_ERROR_CHAIN(t.slide(1, 4), "window 4 does not fit an axis of 3");
}

TEST(TensorWindows, ProjectionsAreGatheredAnew) {
  BufferShape form;
  form.tail_shape = TaggedShape{{tag("W"), 4}};
  form.tail_shape_alignment = 1;
  Tensor t = window_counting(ProjectionShape::from_buffer_shape(form), 4);
  // Three windows of two elements need six cells, so the four source elements are written out
  // again with 1 and 2 appearing twice.
  t.slide(tag("W"), 2);
  EXPECT_EQ(window_contents(t), (std::vector<float>{0, 1, 1, 2, 2, 3}));
  // After the slide the axes are W/f and W/w, so index 2 is the first one past the end.
  EXPECT_ERROR_CHAIN(t.slide(2, 1), "axis(2) not found");
  EXPECT_ERROR_CHAIN(t.stride(tag("H"), 2), "tag(H) not found");
  // Keeping positions 0 and 2 of the three leaves the windows {0, 1} and {2, 3}. It also shows
  // that the two refused calls above left the tensor usable.
  t.stride(tag("W/f"), 2);
  EXPECT_EQ(window_contents(t), (std::vector<float>{0, 1, 2, 3}));
}

TEST(TensorWindows, PerAxisQuantizationStops) {
  // Each index along axis 0 has its own parameters, which would have to move along with the axis
  // when it is split or thinned out.
  const ElementType per_channel(
      ElementKind::Int8,
      QuantizationInfo{{QuantizationParameter{-1.0, 1.0}, QuantizationParameter{-2.0, 2.0}}, {AxisIndex{0}}});
  Tensor t =
      Tensor::with_buffer(StridedShape::from_axes({{tag("W"), 2, 1}}, 0), per_channel, BufferMemory::allocate(2));
  // Even a window of 1 stops, and so does a stride of 1 below, although neither would drop an
  // element.
  EXPECT_PANIC(t.slide(0, 1), "should manipulate quantization info");
  EXPECT_PANIC(t.stride(tag("W"), 1), "should manipulate quantization info");
}

TEST(TensorWindows, TailAlignmentStridedCopiesAndProjectionGathers) {
  BufferShape form;
  form.in_slice_shape = TaggedShape{{tag("C"), 2}};
  form.tail_shape = TaggedShape{{tag("H"), 3}, {tag("W"), 5}};
  form.tail_shape_alignment = 1;
  Tensor t = window_counting(form, 30);
  // These are the logical values without padding, so they can be compared before and after the
  // storage changes.
  const std::vector<float> before = t.to_array<float>().to_vec();
  t.set_tail_alignment(32);
  // The tail of 3 * 5 = 15 elements is padded to 32 for each of the two C values; the size is in
  // bytes, so 2 * 32 * 4 = 256.
  EXPECT_EQ(t.buffer.size(), 2u * 32 * sizeof(float));
  EXPECT_EQ(t.to_array<float>().to_vec(), before);

  Tensor labeled = window_counting(LabeledShape::nchw(1, 1, 2, 3), 6);
  EXPECT_ERROR_CHAIN(labeled.set_tail_alignment(8), "tensor shape([1x1x2x3] NxCxHxW) should be a buffer shape.");
  // Both tensors refer to the same memory afterwards; the shape is all that differs.
  const Tensor strided = labeled.to_strided();
  EXPECT_TRUE(strided.shape.is_strided());
  EXPECT_EQ(strided.buffer.memory().data(), labeled.buffer.memory().data());
  EXPECT_EQ(strided.to_array<float>().to_vec(), labeled.to_array<float>().to_vec());

  // W 3 read with stride 2 from the source.
  BufferShape row;
  row.tail_shape = TaggedShape{{tag("W"), 3}};
  row.tail_shape_alignment = 1;
  ProjectionShape projection = ProjectionShape::from_buffer_shape(row);
  projection.tail_shape.axes[0].stride = 2;
  // The initial contents 0, 1, 2 differ from the expected ones, so the result must come from the
  // gather: positions 0, 1 and 2 at stride 2 read source elements 0, 2 and 4.
  Tensor gathered = window_counting(projection, 3);
  gathered.gather_projection(window_counting(LabeledShape::nchw(1, 1, 1, 6), 6).buffer);
  EXPECT_EQ(window_contents(gathered), (std::vector<float>{0, 2, 4}));
  EXPECT_ERROR_CHAIN(labeled.gather_projection(labeled.buffer),
                     "tensor shape([1x1x2x3] NxCxHxW) should be a projection.");
}

// The product is taken by value because next() uses it up; draining it ends at the first empty
// optional.
std::vector<std::vector<std::uint64_t>> all_tuples(MultiProduct product) {
  std::vector<std::vector<std::uint64_t>> out;
  while (std::optional<std::vector<std::uint64_t>> t = product.next()) out.push_back(std::move(*t));
  return out;
}

TEST(TensorProjectionCopyPlan, SplitsTargetsOverTheDenseLayout) {
  using Pieces = std::vector<AxisDecomposition>;
  // The expected pieces follow the order of the targets, one list per target, and each piece is a
  // size with its stride in the dense layout.
  struct Case {
    const char* label;
    ProjectionShape shape;
    std::vector<AxisTagSize> targets;
    Pieces expected;
  };
  // Axes with the target's tag are used from the innermost outwards, and each takes the smaller of
  // its size and what remains. The rest is divided rounding up: 70 over 32 leaves 3, and 70 over 3
  // leaves 24. A target with nothing to split, such as W 4 without a W axis or H 1, gets an empty
  // list.
  const Case cases[] = {
      // 70 -> 3 -> 1 over C 32 (taken first, innermost) and C 3.
      {"large axis first",
       {{}, {}, projection({{"C", 3, 0}, {"C", 32, 0}}), 1},
       {{tag("C"), 70}},
       {{{32, 1}, {3, 32}}}},
      // 70 -> 24 -> 1 over C 3 and C 32.
      {"small axis first", {{}, {}, projection({{"C", 32, 0}, {"C", 3, 0}}), 1}, {{tag("C"), 70}}, {{{3, 1}, {24, 3}}}},
      // The projection's own strides and offsets are replaced: C 1, H from
      // the tail 3 aligned to 4, N after H 5 (N's 3 counts as 4 only above it).
      {"restrided",
       {projection({{"N", 3, 7}}, 2), projection({{"H", 5, -1}}, 5), projection({{"C", 3, 9}}), 4},
       {{tag("N"), 3}, {tag("H"), 5}, {tag("C"), 3}, {tag("W"), 4}},
       {{{3, 20}}, {{5, 4}}, {{3, 1}}, {}}},
      // A target of 1, or smaller than the axis, takes what it needs.
      {"small targets",
       {{}, projection({{"H", 8, 0}}), projection({{"C", 16, 0}}), 32},
       {{tag("H"), 1}, {tag("C"), 5}},
       {{}, {{5, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The tensor gets no contents, since the plan is checked for its shape arithmetic alone.
    const Tensor t(c.shape, ElementKind::Float32);
    const ProjectionCopyPlan plan = t.projection_copy_plan(c.targets);
    EXPECT_EQ(plan.decompositions, c.expected);
  }

  const Tensor t(ProjectionShape{{}, projection({{"H", 2, 0}}), projection({{"C", 3, 0}}), 1}, ElementKind::Int8);
  const std::vector<AxisTagSize> targets{{tag("H"), 2}, {tag("C"), 3}};
  // The tuples count like digits with the last target running fastest, 2 * 3 = 6 in all.
  EXPECT_EQ(all_tuples(t.projection_copy_plan(targets).product),
            (std::vector<std::vector<std::uint64_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
}

TEST(TensorProjectionCopyPlan, Refusals) {
  const std::vector<AxisTagSize> targets{{tag("C"), 4}};
  const Tensor labeled(LabeledShape::nchw(1, 4, 1, 1), ElementKind::Float32);
  EXPECT_ERROR_CHAIN(labeled.projection_copy_plan(targets), "tensor shape([1x4x1x1] NxCxHxW) should be a projection.");
  // A tail alignment of 0 must end in a TensorError; its text is left open here.
  const Tensor unaligned(ProjectionShape{{}, {}, projection({{"C", 4, 1}}), 0}, ElementKind::Float32);
  EXPECT_THROW(unaligned.projection_copy_plan(targets), TensorError);
  // The axis of size 0 is refused even though the other C axis alone has the size of the target.
  const Tensor empty(ProjectionShape{{}, {}, projection({{"C", 4, 0}, {"C", 0, 1}}), 1}, ElementKind::Float32);
  EXPECT_ERROR_CHAIN(empty.projection_copy_plan(targets), "zero-sized axis C in the tag mapping");
}

}  // namespace
}  // namespace halcyte

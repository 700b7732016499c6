// Moving elements through strided shapes: gathers, strided row reads and
// the split of a projection axis.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"
#include "npu_ir_common/tests/tensor_fixtures.hpp"

namespace halcyte {
namespace {

using namespace tensor_fixtures;
using shape_fixtures::error_of;
using shape_fixtures::projection;

// The count is in 32-bit elements, not bytes. Values start at 100 so that source element 0 cannot
// be mistaken for the 0 of a cell that was never written.
Buffer counting_bytes(std::size_t n) {
  std::vector<std::int32_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<std::int32_t>(i) + 100;
  return bytes(values);
}

TEST(TensorGather, FromBufferThroughOffsets) {
  struct Case {
    const char* name;
    Projection view;
    std::vector<std::int32_t> want;
  };
  // Source 100..103; unreached elements stay as the fresh buffer holds them (0).
  const std::vector<Case> cases = {
      {"identity", projection({{"None", 4, 1}}), {100, 101, 102, 103}},
      {"stride 2 runs off the source", projection({{"None", 3, 2}}), {100, 102, 0}},
      {"negative offset supplies nothing", projection({{"None", 3, 1}}, -1), {0, 100, 101}},
      {"reversed", projection({{"None", 3, -1}}, 2), {102, 101, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor t(unlabeled({c.want.size()}), ElementKind::RawInt32);
    t.gather_from_buffer(c.view, counting_bytes(4));
    EXPECT_EQ(t.array_view<std::int32_t>().to_vec(), c.want);
  }
}

// What the offset walk gives position by position: 100 + offset inside a
// source of `count` elements, 0 outside it.
std::vector<std::int32_t> walked(const Projection& view, std::int64_t count) {
  // Serves as the plain reference for the run-based copy: it computes each offset on its own and
  // knows nothing of adjacent elements.
  std::vector<std::int32_t> out;
  std::vector<std::uint64_t> index(view.axes.size(), 0);
  // The product of the axis sizes, which is 1 for a view without axes: such a view still has one
  // position, at its own offset.
  std::uint64_t positions = 1;
  for (const AxisTagSizeStride& axis : view.axes) positions *= axis.size;
  for (std::uint64_t p = 0; p < positions; ++p) {
    // Signed on purpose, since a negative start or stride may take the offset below 0 before the
    // range test.
    std::int64_t offset = view.offset;
    for (std::size_t k = 0; k < index.size(); ++k) offset += static_cast<std::int64_t>(index[k]) * view.axes[k].stride;
    out.push_back(offset >= 0 && offset < count ? static_cast<std::int32_t>(offset) + 100 : 0);
    // Counts like an odometer with the last axis fastest: an index that reaches its size returns
    // to 0 and carries to the axis before it. The test-then-decrement loop visits index 0 without
    // the unsigned counter wrapping.
    for (std::size_t k = index.size(); k-- > 0;) {
      if (++index[k] < view.axes[k].size) break;
      index[k] = 0;
    }
  }
  return out;
}

class TensorGatherRuns : public shape_fixtures::DefaultConfigTest {};

TEST_F(TensorGatherRuns, RunsOfAdjacentElementsMatchTheOffsetWalk) {
  // A destination whose rows of 6 sit 8 apart.
  ProjectionShape gapped;
  // Logically 1 x 4 x 6, so 24 elements, but a row starts every 8 cells. A source run longer than
  // 6 must therefore be broken at each row end.
  gapped.partitioning_shape = projection({{"P", 1, 32}});
  gapped.in_slice_shape = projection({{"H", 4, 8}});
  gapped.tail_shape = projection({{"C", 6, 1}});
  gapped.tail_shape_alignment = 8;
  struct Case {
    const char* name;
    Projection view;
    TensorShape destination;
  };
  // Each view has 24 positions or fewer, matching its destination. Starting at -4, the first row
  // of 8 covers offsets -4..3, so half of it is copied and half stays 0. Starting at 4, the last
  // row covers 20..27 and is cut after 23. An axis of length 1 never applies its stride, hence the
  // odd 99.
  const std::vector<Case> cases = {
      {"one run", projection({{"None", 2, 12}, {"None", 12, 1}}), unlabeled({4, 6})},
      {"rows of a wider source", projection({{"None", 4, 6}, {"None", 5, 1}}), unlabeled({20})},
      {"length-1 axes do not break a run", projection({{"None", 2, 12}, {"None", 1, 99}, {"None", 12, 1}}),
       unlabeled({24})},
      {"runs straddle the start", projection({{"None", 3, 8}, {"None", 8, 1}}, -4), unlabeled({24})},
      {"runs straddle the end", projection({{"None", 3, 8}, {"None", 8, 1}}, 4), unlabeled({3, 8})},
      {"a run wholly outside", projection({{"None", 3, 8}, {"None", 8, 1}}, 16), unlabeled({24})},
      {"reversed rows", projection({{"None", 3, -8}, {"None", 8, 1}}, 16), unlabeled({24})},
      {"runs of 4 into rows of 6", projection({{"None", 6, 5}, {"None", 4, 1}}), gapped},
      {"one run into rows of 6", projection({{"None", 24, 1}}), gapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor t(c.destination, ElementKind::RawInt32);
    t.gather_from_buffer(c.view, counting_bytes(24));
    // The view reads in logical order, so the two gap cells behind each row of the gapped
    // destination take no part in the comparison.
    EXPECT_EQ(t.array_view<std::int32_t>().to_vec(), walked(c.view, 24));
  }
}

TEST(TensorGather, FromItsOwnBuffer) {
  Tensor t = Tensor::with_buffer(unlabeled({4}), ElementKind::RawInt32, counting_bytes(4));
  (void)t.array_view_mut<std::int32_t>();  // held exclusively: a copy would be a new block
  // Source and destination are the same storage here. Writing in place would give 103, 102, 102,
  // 103, because the last two positions would read cells already overwritten; the gather has to
  // read from the old contents.
  t.gather_from_buffer(projection({{"None", 4, -1}}, 3), t.buffer);
  EXPECT_EQ(t.array_view<std::int32_t>().to_vec(), (std::vector<std::int32_t>{103, 102, 101, 100}));
}

TEST(TensorGather, RefusalsAndMismatches) {
  Tensor packed(unlabeled({3}), ElementType::new_i4(0, 0.5));
  EXPECT_THROW(packed.gather_from_buffer(projection({{"None", 3, 1}}), counting_bytes(4)), TensorError);
  // Two bytes are what three packed i4 values need, and the tensor had none before: the buffer is
  // allocated before the element type is refused.
  EXPECT_EQ(packed.buffer.size(), 2u);
  Tensor t(unlabeled({2}), ElementKind::RawInt32);
  // A view of 3 positions for 2 elements is a caller's mistake and panics, whereas the unsupported
  // type above throws TensorError.
  EXPECT_THROW(t.gather_from_buffer(projection({{"None", 3, 1}}), counting_bytes(4)), Panic);
}

TEST(TensorGather, StridedRows) {
  // 12 offsets, rows of 4, positions 1 and 2 of each.
  nd::Array<std::int32_t> out = nd::Array<std::int32_t>::zeros(nd::Shape{3, 2});
  // The three numbers are the row length, the first position taken and how many are taken. Row r
  // reads offsets 4r + 1 and 4r + 2, so the picks are 1, 2, 5, 6, 9 and 10.
  read_strided_rows(projection({{"None", 12, 1}}), counting_bytes(12), 4, 1, 2, out.view_mut());
  EXPECT_EQ(out.to_vec(), (std::vector<std::int32_t>{101, 102, 105, 106, 109, 110}));

  // Offsets outside the source keep the destination's values; a transposed
  // destination is filled in its logical order.
  nd::Array<std::int32_t> wide = nd::Array<std::int32_t>::from_elem(nd::Shape{3, 2}, -1);
  // Six positions from -2 form two rows of 3: offsets -2, -1, 0 and then 1, 2, 3. Only the first
  // two miss the source. The reversed 3 x 2 array presents the matching 2 x 3 destination.
  read_strided_rows(projection({{"None", 6, 1}}, -2), counting_bytes(4), 3, 0, 3, wide.view_mut().reversed_axes());
  EXPECT_EQ(wide.view().reversed_axes().to_vec(), (std::vector<std::int32_t>{-1, -1, 100, 101, 102, 103}));

  // A last row shorter than the chunk is clipped.
  nd::Array<std::int32_t> tail = nd::Array<std::int32_t>::zeros(nd::Shape{2, 1});
  // Five offsets in rows of 4 make two rows, the second holding only offset 4. Position 0 exists
  // in both, so 100 and 104 are read.
  read_strided_rows(projection({{"None", 5, 1}}), counting_bytes(5), 4, 0, 1, tail.view_mut());
  EXPECT_EQ(tail.to_vec(), (std::vector<std::int32_t>{100, 104}));
}

TEST(TensorGather, StridedRowPreconditionsStopBeforeWriting) {
  nd::Array<std::int32_t> out = nd::Array<std::int32_t>::zeros(nd::Shape{2, 2});
  // Three separate preconditions: a row length of 0; six offsets in rows of 2, which make 3 rows
  // for a destination of 2; and positions 1 and 2 taken from rows that end at position 1.
  EXPECT_THROW(read_strided_rows(projection({{"None", 4, 1}}), counting_bytes(4), 0, 0, 2, out.view_mut()), Panic);
  EXPECT_THROW(read_strided_rows(projection({{"None", 6, 1}}), counting_bytes(6), 2, 0, 2, out.view_mut()), Panic);
  EXPECT_THROW(read_strided_rows(projection({{"None", 4, 1}}), counting_bytes(4), 2, 1, 2, out.view_mut()), Panic);
  EXPECT_EQ(out.to_vec(), (std::vector<std::int32_t>{0, 0, 0, 0}));
  nd::Array<std::int32_t> scalar = nd::Array<std::int32_t>::zeros(nd::Shape{});
  // A destination without axes has no row axis to fill, so it is refused although one element
  // would be available.
  EXPECT_THROW(read_strided_rows(projection({}), counting_bytes(1), 1, 0, 1, scalar.view_mut()), Panic);
}

class TensorSplitProjection : public shape_fixtures::DefaultConfigTest {};

TEST_F(TensorSplitProjection, SplitsTheAxisAndLaysTheDataOut) {
  ProjectionShape shape;
  shape.partitioning_shape = projection({{"P", 64, 80}});
  shape.in_slice_shape = projection({{"H", 10, 8}});
  shape.tail_shape = projection({{"C", 8, 1}});
  shape.tail_shape_alignment = 8;
  Tensor t(shape, ElementKind::RawInt32);
  // Each element is its old offset plus 100, so a value read after the split tells which old cell
  // it came from. Old offsets are 80p + 8h + c.
  t.set_buffer(counting_bytes(64 * 10 * 8));
  t.split_projection_axis(shape_fixtures::tag("H"), 4);
  const ProjectionShape& split = t.shape.as_projection();
  ASSERT_EQ(split.in_slice_shape.axes.size(), 2u);
  EXPECT_EQ(display(split.in_slice_shape.axes[0].tag), "H/o");
  // Ten entries in pieces of 4 need ceil(10 / 4) = 3 outer steps. That makes 12 positions, two
  // more than before, and the buffer grows accordingly.
  EXPECT_EQ(split.in_slice_shape.axes[0].size, 3u);
  EXPECT_EQ(split.in_slice_shape.axes[1].size, 4u);
  EXPECT_EQ(t.buffer.size(), 64u * 12 * 8 * 4);
  const nd::ArrayView<std::int32_t> view = t.array_view<std::int32_t>();
  // Outer 1 and inner 1 are old h = 1 * 4 + 1 = 5, so the offset is 5 * 8 + 3 = 43. In the next
  // check outer 2 and inner 1 are h = 9 of partition 2.
  EXPECT_EQ(view.at({0, 1, 1, 3}), 100 + 5 * 8 + 3);
  EXPECT_EQ(view.at({2, 2, 1, 0}), 100 + 2 * 80 + 9 * 8);
  // Past the old axis end: what the old layout holds there (the next partition).
  EXPECT_EQ(view.at({0, 2, 2, 0}), 100 + 80);
}

TEST_F(TensorSplitProjection, RefusalsLeaveTheTensor) {
  ProjectionShape shape;
  shape.partitioning_shape = projection({{"P", 64, 8}});
  shape.tail_shape = projection({{"C", 8, 1}});
  shape.tail_shape_alignment = 8;
  Tensor t(shape, ElementKind::RawInt32);
  EXPECT_EQ(error_of([&] { t.split_projection_axis(shape_fixtures::tag("W"), 2); }), "tag(W) not found");
  EXPECT_EQ(t.shape, TensorShape(shape));
  // A piece size of 0 reaches the division and panics, while an unknown tag or a shape that is not
  // a projection gives an error the caller can catch.
  EXPECT_PANIC(t.split_projection_axis(shape_fixtures::tag("C"), 0), "attempt to divide by zero");
  Tensor strided(StridedShape{shape_fixtures::strided_axes({{"C", 2, 1}}), 0}, ElementKind::RawInt32);
  EXPECT_THROW(strided.split_projection_axis(shape_fixtures::tag("C"), 2), TensorError);
}

TEST(TensorAssign, FromAViewOfItsOwnBuffer) {
  Tensor t(unlabeled({2, 3}), ElementKind::Float32);
  t.assign_array(counting<float>(nd::Shape{2, 3}));
  (void)t.array_view_mut<float>();  // the block is now held exclusively
  const std::vector<float> before = t.to_array<float>().to_vec();
  // The argument views the very block being replaced, so its values must be read before that block
  // is overwritten. The tensor also takes over the sizes of the array, here 3 x 2.
  t.assign_array(t.array_view<float>().reversed_axes());
  EXPECT_EQ(t.shape.sizes(), (nd::Shape{3, 2}));
  // Cell (2, 1) of the reversed view is old cell (1, 2), element 5 in row order; (0, 1) is old (1,
  // 0), element 3.
  EXPECT_EQ(t.array_view<float>().at({2, 1}), before[5]);
  EXPECT_EQ(t.array_view<float>().at({0, 1}), before[3]);
}

}  // namespace
}  // namespace halcyte

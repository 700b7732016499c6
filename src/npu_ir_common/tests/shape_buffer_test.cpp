/*
 * Checks the memory layout that a BufferShape describes: partitions outermost, then the in-slice
 * axes, then a tail whose volume is padded up to an alignment. The tests go from volumes and axis
 * lookup, through edits that move or merge axes between the in-slice part and the tail, to the
 * strides and address terms derived from the result. Shapes are compared mostly through their
 * display text, so tag, size and order are checked together. An alignment of 0 recurs as an edge
 * case: plain volumes accept it, while operations that need a remainder or a padded stride panic.
 */
#include "npu_ir_common/shape_buffer.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_config/global.hpp"
#include "npu_ir_common/in_slice_order.hpp"
#include "npu_ir_common/shape.hpp"
#include "npu_ir_common/shape_error.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using namespace shape_fixtures;

class BufferShapeTest : public DefaultConfigTest {};

// Fills the fields directly instead of going through BufferShape::create, so tests can hold shapes
// that the partitioning check would refuse, such as ones with no partition axes or an alignment of
// 0.
BufferShape buffer(TaggedShape p, TaggedShape i, TaggedShape t, std::uint64_t alignment) {
  return BufferShape{std::move(p), std::move(i), std::move(t), alignment};
}

std::vector<std::int64_t> buffer_strides(const Projection& p) {
  std::vector<std::int64_t> out;
  for (const auto& a : p) out.push_back(a.stride);
  return out;
}

TEST(ArrayLayoutTest, RowMajor) {
  struct Case {
    const char* label;
    ArrayLayout layout;
    bool row_major;
  };
  // A row-major stride is the product of the sizes after its axis, so [2, 3, 4] needs 4 * 3 = 12,
  // then 4, then 1. An axis of size 1 is never stepped along, which is why 99 passes there. With
  // sizes [2, 0, 3] the first stride must be 0 * 3 = 0.
  const Case cases[] = {
      {"dense [2, 3, 4]", {{2, 3, 4}, {12, 4, 1}, 0}, true},
      {"the offset is not looked at", {{2, 3}, {3, 1}, 7}, true},
      {"an axis of 1 may have any stride", {{2, 1, 3}, {3, 99, 1}, 0}, true},
      {"a gap between rows", {{2, 3}, {4, 1}, 0}, false},
      {"axes swapped", {{3, 2}, {1, 3}, 0}, false},
      {"a length of 0 makes the steps before it 0", {{2, 0, 3}, {0, 3, 1}, 0}, true},
      {"and nothing else", {{2, 0, 3}, {3, 3, 1}, 0}, false},
      {"no axes", {{}, {}, 0}, true},
      {"fewer strides than sizes", {{2, 3}, {1}, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.layout.is_row_major(), c.row_major);
  }
}

TEST_F(BufferShapeTest, PartitioningCheck) {
  // Each partition axis is rounded up to a power of two before multiplying: 2 * 4 * 8 gives 64 and
  // is accepted, while 2 * 2 * 8 below gives 32 and is refused.
  EXPECT_NO_THROW(BufferShape::create(tagged({{"N", 2}, {"H", 3}, {"C", 8}}), {}, {}, 1));
  EXPECT_EQ(error_of([] {
              BufferShape::create(tagged({{"N", 2}, {"H", 2}, {"C", 8}}), {}, {}, 1);
            }),
            "partitioning_shape: [N=2, H=2, C=8], in_slice_shape: [], tail_shape: "
            "[], tail_shape_alignment: 1: "
            "invalid partitioning shape volume");
  // Called directly, the check gives the bare message; create puts the text of the whole shape in
  // front of it.
  EXPECT_EQ(error_of([] { BufferShape{}.check_partitioning(); }), "invalid partitioning shape volume");
  // An axis of 0 counts as 1 partition here, so the product stays 64 instead of dropping to 0.
  EXPECT_EQ(buffer(tagged({{"N", 0}, {"H", 1}, {"C", 64}}), {}, {}, 0).partition_count(), 64u);
}

TEST_F(BufferShapeTest, Measures) {
  // The tail holds 3 * 5 = 15 cells, padded by 17 to 32. H=2 makes the slice 64 cells, four
  // partitions make 256, and 8 bytes per Float64 make 2048.
  const BufferShape s = buffer(tagged({{"N", 3}}), tagged({{"H", 2}}), tagged({{"W", 3}, {"C", 5}}), 32);
  EXPECT_EQ(s.tail_volume(), 15u);
  EXPECT_EQ(s.aligned_tail_volume(), 32u);
  EXPECT_EQ(s.tail_padding(), 17u);
  EXPECT_TRUE(s.tail_needs_padding());
  EXPECT_EQ(s.slice_volume(), 64u);
  EXPECT_EQ(s.storage_volume(), 256u);  // 3 rounds up to 4 partitions
  EXPECT_EQ(s.size_in_bytes(ElementType(ElementKind::Float64)), 2048u);

  BufferShape unaligned = s;
  // An alignment of 0 means no padding when the volume is computed, but asking whether padding is
  // needed divides by it and panics.
  unaligned.tail_shape_alignment = 0;
  EXPECT_EQ(unaligned.aligned_tail_volume(), 15u);
  EXPECT_PANIC(unaligned.tail_needs_padding(), "attempt to calculate the remainder with a divisor of zero");

  const BufferShape fifteen = buffer({}, {}, tagged({{"C", 15}}), 0);
  // 15 four-bit elements take 7.5 bytes, and the size is rounded up to whole bytes.
  EXPECT_EQ(fifteen.size_in_bytes(ElementType(ElementKind::Int4)), 8u);
  EXPECT_EQ(fifteen.size_in_bytes(ElementType(ElementKind::Float64)), 120u);
}

TEST_F(BufferShapeTest, AxisLookup) {
  BufferShape s = buffer(tagged({{"N", 2}}), tagged({{"None", 1}, {"H", 4}}), tagged({{"None", 3}, {"C", 8}}), 8);
  EXPECT_EQ(s.ndim(), 5u);
  EXPECT_EQ(s.axis(AxisIndex{2}).tag, tag("H"));
  EXPECT_PANIC(s.axis(AxisIndex{5}), "index out of bounds: the len is 5 but the index is 5");
  // For an index past the end get_axis returns a null pointer where axis panics, so callers of
  // get_axis must test the result.
  EXPECT_EQ(s.get_axis(5), nullptr);
  EXPECT_EQ(s.axis_by_tag(AxisTag()),
            &s.in_slice_shape.axes()[0]);  // the first untagged axis
  // Positions count on across the parts; a label never equals a label
  // with stride.
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> positions = {
      {"N", 0}, {"None", 1}, {"C", 4}, {"C_1", std::nullopt}, {"W", std::nullopt}};
  for (const auto& [t, position] : positions) EXPECT_EQ(s.position_of_tag(tag(t)), position) << t;
  EXPECT_EQ(s.last_tail_axis()->tag, tag("C"));
  EXPECT_EQ(s.first_non_unit_slice_axis()->tag, tag("H"));
  EXPECT_EQ(display(s.slice_shape()), "[None=1, H=4, None=3, C=8]");
  // Position 3 is the first tail axis, after N, None and H. Removing it shifts C down to position
  // 3, so position 4, valid until now, is out of range afterwards.
  s.remove_axis(AxisIndex{3});
  EXPECT_EQ(display(s.tail_shape), "[C=8]");
  EXPECT_PANIC(s.remove_axis(AxisIndex{4}), "index out of bounds: the len is 4 but the index is 4");
}

TEST_F(BufferShapeTest, TailEdits) {
  BufferShape m = buffer({}, {}, tagged({{"H", 2}, {"C", 3}}), 4);
  // The 6 cells of H and C are stored as 8, so the merged axis covers the padding too and carries
  // no tag. A lone axis with nothing to pad keeps its tag, and an empty tail becomes one axis as
  // long as the alignment, or 1 when that is 0.
  m.merge_tail();
  EXPECT_EQ(display(m.tail_shape), "[None=8]");
  EXPECT_EQ(display(buffer({}, {}, tagged({{"C", 3}}), 0).with_merged_tail().tail_shape), "[C=3]");
  EXPECT_EQ(display(buffer({}, {}, {}, 16).with_merged_tail().tail_shape), "[None=16]");
  EXPECT_EQ(display(buffer({}, {}, {}, 0).with_merged_tail().tail_shape), "[None=1]");

  struct Case {
    std::uint64_t alignment;
    const char* in_slice;
    const char* tail;
  };
  // Axes leave the front of the tail as long as the cells behind them still fill whole alignment
  // units. With 8, A leaves 48 cells and B leaves 8, but C has to stay. With 5, the 192 cells need
  // padding, so nothing moves. With 1, even C can go.
  for (const auto& c :
       std::vector<Case>{{8, "[A=4, B=6]", "[C=8]"}, {5, "[]", "[A=4, B=6, C=8]"}, {1, "[A=4, B=6, C=8]", "[]"}}) {
    SCOPED_TRACE(c.alignment);
    BufferShape n = buffer({}, {}, tagged({{"A", 4}, {"B", 6}, {"C", 8}}), c.alignment);
    n.normalize_tail();
    EXPECT_EQ(display(n.in_slice_shape), c.in_slice);
    EXPECT_EQ(display(n.tail_shape), c.tail);
  }
  BufferShape zero = buffer({}, {}, tagged({{"C", 8}}), 0);
  EXPECT_PANIC(zero.normalize_tail(), "attempt to calculate the remainder with a divisor of zero");

  BufferShape e = buffer({}, tagged({{"H", 2}}), tagged({{"C", 3}}), 1);
  // With an alignment of 1 the axis C can move out to the in-slice part, which leaves the tail
  // empty, so a unit W axis is added and the call returns true. In the second shape C=3 is padded
  // to 4 and must stay, so there is nothing to add and the call returns false.
  EXPECT_TRUE(e.ensure_tail_axis(tag("W")));
  EXPECT_EQ(display(e),
            "partitioning_shape: [], in_slice_shape: [H=2, C=3], tail_shape: [W=1], "
            "tail_shape_alignment: 1");
  BufferShape kept = buffer({}, {}, tagged({{"C", 3}}), 4);
  EXPECT_FALSE(kept.ensure_tail_axis(tag("W")));
  EXPECT_EQ(display(kept.tail_shape), "[C=3]");
}

TEST_F(BufferShapeTest, MergeSliceAxes) {
  struct Case {
    const char* name;
    BufferShape in;
    const char* in_slice;
    const char* tail;
  };
  // The innermost in-slice axis joins the tail axis of the same label only when its tag stride is
  // the tail axis's stride times its size: 8 * 8 = 64 fits C_64 but not C_32. A padded tail blocks
  // the merge, because the cells of the joined axis would have a gap between them. A plain label
  // and one with a written stride do not match, even for C and C_1.
  const std::vector<Case> cases = {
      {"stride continues", buffer({}, tagged({{"C_64", 2}}), tagged({{"C_8", 8}}), 8), "[]", "[C_8=16]"},
      {"stride gap", buffer({}, tagged({{"C_32", 2}}), tagged({{"C_8", 8}}), 8), "[C_32=2]", "[C_8=8]"},
      {"padded tail", buffer({}, tagged({{"C_64", 2}}), tagged({{"C_8", 6}}), 8), "[C_64=2]", "[C_8=6]"},
      {"plain labels", buffer({}, tagged({{"W", 3}, {"C", 2}}), tagged({{"C", 4}}), 4), "[W=3]", "[C=8]"},
      {"label beside label stride", buffer({}, tagged({{"C", 2}}), tagged({{"C_1", 4}}), 4), "[C=2]", "[C_1=4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferShape s = c.in;
    s.merge_slice_axes();
    EXPECT_EQ(display(s.in_slice_shape), c.in_slice);
    EXPECT_EQ(display(s.tail_shape), c.tail);
  }
  BufferShape zero = buffer({}, {}, tagged({{"C", 8}}), 0);
  EXPECT_PANIC(zero.merge_slice_axes(), "attempt to calculate the remainder with a divisor of zero");
}

TEST_F(BufferShapeTest, ScaleDownAndUp) {
  const BufferShape s = buffer({}, {}, tagged({{"C", 7}}), 32);
  struct Case {
    std::uint64_t factor;
    bool allow_ceil;
    const char* error;  // "" on success
    const char* tail;
    std::uint64_t alignment;
  };
  // Size and alignment are divided together: 7 / 2 rounds up to 4 when allow_ceil is set, and 32
  // becomes 16. The alignment is never rounded, so 3 fails even with allow_ceil. The refused cases
  // expect the old tail and alignment, so a failed call must not leave the shape half changed.
  const std::vector<Case> cases = {
      {2, false, "last_axis.size 7 should be multiple of scale factor 2", "[C=7]", 32},
      {2, true, "", "[C=4]", 16},
      {3, true, "tail_shape_alignment 32 should be multiple of scale factor 3", "[C=7]", 32},
      {0, true, "scale factor should be positive", "[C=7]", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    BufferShape t = s;
    EXPECT_EQ(error_of([&] { t.scale_down(c.factor, c.allow_ceil); }), *c.error ? c.error : "no error");
    EXPECT_EQ(display(t.tail_shape), c.tail);
    EXPECT_EQ(t.tail_shape_alignment, c.alignment);
  }
  BufferShape empty = buffer({}, {}, {}, 4);
  EXPECT_EQ(error_of([&] { empty.scale_down(2, false); }), "tail shape axis should exist to scale down");
  // A factor of 1 changes nothing, so it is accepted even without a tail axis to divide.
  empty.scale_down(1, false);
  EXPECT_EQ(empty.tail_shape_alignment, 4u);

  BufferShape up = buffer({}, {}, tagged({{"C", 3}}), 4);
  up.scale_up(2);
  EXPECT_EQ(display(up.tail_shape), "[C=6]");
  EXPECT_EQ(up.tail_shape_alignment, 8u);
  BufferShape up_empty = buffer({}, {}, {}, 1);
  // With no tail axis to multiply, scaling up creates one that holds the factor, under the tag
  // last_1.
  up_empty.scale_up(2);
  EXPECT_EQ(up_empty.tail_shape, tagged({{"last_1", 2}}));
  EXPECT_EQ(up_empty.tail_shape_alignment, 2u);
}

TEST_F(BufferShapeTest, Realign) {
  struct Case {
    const char* name;
    BufferShape in;
    std::uint64_t k;
    const char* in_slice;
    const char* tail;
  };
  // In the first case W steps by 64 and H by 512, both multiples of 32, so only the alignment
  // changes. In the second W steps by 8, which is no multiple of 32, so it moves into the tail,
  // whose 16 * 8 = 128 cells fill whole units. In the third the padding between C and W keeps W
  // out of the tail, so W stays and its step grows from 4 to 8.
  const std::vector<Case> cases = {
      {"strides already multiples", buffer({}, tagged({{"H", 4}, {"W", 8}}), tagged({{"C", 64}}), 64), 32, "[H=4, W=8]",
       "[C=64]"},
      {"axes move into the tail", buffer({}, tagged({{"W", 16}}), tagged({{"C", 8}}), 8), 32, "[]", "[W=16, C=8]"},
      {"padded tail stays", buffer({}, tagged({{"W", 5}}), tagged({{"C", 3}}), 4), 8, "[W=5]", "[C=3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferShape s = c.in;
    s.realign(c.k);
    EXPECT_EQ(display(s.in_slice_shape), c.in_slice);
    EXPECT_EQ(display(s.tail_shape), c.tail);
    EXPECT_EQ(s.tail_shape_alignment, c.k);
  }
  BufferShape s = buffer({}, tagged({{"W", 16}}), tagged({{"C", 8}}), 8);
  EXPECT_PANIC(s.realign(0), "attempt to calculate the remainder with a divisor of zero");
}

TEST_F(BufferShapeTest, StridedForms) {
  const BufferShape s = buffer(tagged({{"N", 3}}), tagged({{"H", 2}}), tagged({{"C", 5}}), 8);
  // C=5 is stored as 8 cells, so H steps by 8 and N by 2 * 8 = 16.
  EXPECT_EQ(buffer_strides(s.to_projection()), (std::vector<std::int64_t>{16, 8, 1}));
  EXPECT_EQ(buffer_strides(s.to_projection_shape().flatten()), (std::vector<std::int64_t>{16, 8, 1}));

  // The compact partition stride steps by 3, the slice-memory one by 4.
  const BufferShape two_three = buffer(tagged({{"A", 2}, {"B", 3}}), tagged({{"H", 2}}), tagged({{"C", 5}}), 8);
  EXPECT_EQ(buffer_strides(two_three.to_projection()), (std::vector<std::int64_t>{48, 16, 8, 1}));
  EXPECT_EQ(buffer_strides(two_three.to_projection_shape().flatten()), (std::vector<std::int64_t>{64, 16, 8, 1}));
  // B=2 is already a power of two, so both forms agree. The 3 of A is outermost and no stride
  // depends on it.
  const BufferShape three_two = buffer(tagged({{"A", 3}, {"B", 2}}), tagged({{"H", 2}}), tagged({{"C", 5}}), 8);
  EXPECT_EQ(buffer_strides(three_two.to_projection()), (std::vector<std::int64_t>{32, 16, 8, 1}));
  EXPECT_EQ(buffer_strides(three_two.to_projection_shape().flatten()), (std::vector<std::int64_t>{32, 16, 8, 1}));
  // dims_and_strides follows the slice-memory strides, with 64 for A, while
  // to_buffer_strided_shape below follows the compact ones, with 48.
  EXPECT_EQ(two_three.dims_and_strides(), (ArrayLayout{{2, 3, 2, 5}, {64, 16, 8, 1}, 0}));

  const BufferStridedShape bs = two_three.to_buffer_strided_shape();
  EXPECT_EQ(buffer_strides(bs.partitioning_shape), (std::vector<std::int64_t>{48, 16}));
  EXPECT_EQ(buffer_strides(bs.in_slice_shape), (std::vector<std::int64_t>{8}));
  EXPECT_EQ(buffer_strides(bs.tail_shape), (std::vector<std::int64_t>{1}));

  const BufferShape hwc = buffer({}, tagged({{"H", 4}, {"W", 8}}), tagged({{"C", 3}}), 4);
  // W steps by the aligned tail of 4 and H by 8 * 4 = 32. With an alignment of 1 the tail stays at
  // 3 cells, which gives 3 and 24.
  EXPECT_EQ(buffer_strides(hwc.slice_strided_shape()), (std::vector<std::int64_t>{32, 4, 1}));
  BufferShape one = hwc;
  one.tail_shape_alignment = 1;
  EXPECT_EQ(buffer_strides(one.slice_strided_shape()), (std::vector<std::int64_t>{24, 3, 1}));
  BufferShape zero = hwc;
  zero.tail_shape_alignment = 0;
  EXPECT_PANIC(zero.slice_strided_shape(), "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`");
  EXPECT_PANIC(zero.to_projection_shape(), "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`");
  // Unlike the two calls above, this one accepts an alignment of 0 and takes the unpadded tail
  // volume of 3 as the step of W.
  EXPECT_EQ(buffer_strides(zero.in_slice_strided_shape()), (std::vector<std::int64_t>{24, 3}));
  EXPECT_EQ(buffer_strides(buffer({}, tagged({{"W", 5}}), {}, 16).slice_strided_shape()),
            (std::vector<std::int64_t>{16}));
}

TEST_F(BufferShapeTest, AxisDecompositionsFollowTheSliceMemoryLayout) {
  // Tail W, C/i dense (12 cells stored as 16), H after the aligned tail,
  // partitions stepped by the rounded-up size of the inner one (3 -> 4).
  const BufferShape s = buffer(tagged({{"N", 3}, {"C/o", 3}}), tagged({{"H", 2}}), tagged({{"W", 3}, {"C/i", 4}}), 16);
  // C is stored in two pieces, C/o=3 in the partitions and C/i=4 in the tail. A logical size of 10
  // fits in their 12 cells and leaves the last piece partly unused.
  const TaggedShape logical = tagged({{"N", 3}, {"C", 10}, {"H", 2}, {"W", 3}});
  const std::vector<AxisAddressTerms> terms = axis_decompositions(s, logical.axes().span());
  // Each entry lists strides, then divisors. C index 9 splits into 9 / 4 = 2 steps of 32 and a
  // remainder of 1 step of 1. N steps by 128, since the 3 partitions of C/o take the room of 4.
  const std::vector<AxisAddressTerms> want{{{128}, {1}}, {{32, 1}, {4, 1}}, {{16}, {1}}, {{4}, {1}}};
  EXPECT_EQ(terms, want);
  EXPECT_EQ(address_offset(terms, std::vector<std::uint64_t>{2, 9, 1, 2}), 256u + 2 * 32 + 1 + 16 + 2 * 4);

  // Every logical index of a C that fills its pieces lands on its own stored
  // cell, never in the tail padding.
  const TaggedShape full = tagged({{"N", 3}, {"C", 12}, {"H", 2}, {"W", 3}});
  const std::vector<AxisAddressTerms> t = s.axis_decompositions(full.axes().span());
  std::set<std::uint64_t> seen;
  for (std::uint64_t n = 0; n < 3; ++n)
    for (std::uint64_t c = 0; c < 12; ++c)
      for (std::uint64_t h = 0; h < 2; ++h)
        for (std::uint64_t w = 0; w < 3; ++w) {
          const std::uint64_t offset = address_offset(t, std::vector<std::uint64_t>{n, c, h, w});
          EXPECT_LT(offset, s.storage_volume());
          // The tail fills cells 0 to 11 of each 16, so a remainder of 12 or more would point into
          // padding.
          EXPECT_LT(offset % 16, 12u);
          seen.insert(offset);
        }
  // A set drops duplicates, so the full count of 216 proves that no two indices share a cell.
  EXPECT_EQ(seen.size(), 3u * 12 * 2 * 3);

  EXPECT_TRUE(s.axis_decompositions({}).empty());
  // A unit or unknown axis has no terms: its index adds nothing.
  EXPECT_EQ(s.axis_decompositions(tagged({{"H", 1}, {"X", 5}}).axes().span()), (std::vector<AxisAddressTerms>{{}, {}}));
  BufferShape zero = s;
  zero.tail_shape_alignment = 0;
  EXPECT_PANIC(axis_decompositions(zero, logical.axes().span()),
               "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`");
}

TEST_F(BufferShapeTest, GroupingAndStrideSplits) {
  // H is split between the partitions and the slice, so its group has to gather axes from
  // different parts of the shape.
  const BufferShape s = buffer(tagged({{"H_4", 8}}), tagged({{"H_1", 4}, {"W", 5}, {"N", 1}}), tagged({{"C", 16}}), 16);
  const auto groups = s.group_by_label();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.at("H").size(), 2u);
  EXPECT_EQ(groups.at("H")[0].tag, tag("H_4"));  // largest tag stride first
  EXPECT_FALSE(groups.contains("N"));            // unit axes take no part
  // One label's axes by tag stride, largest first; a plain label counts as 1
  // and keeps its place among equal strides.
  const BufferShape same = buffer({}, tagged({{"a", 2}, {"a_4", 3}, {"a_1", 5}, {"a_2", 7}}), {}, 1);
  std::vector<std::uint64_t> order;
  const auto same_groups = same.group_by_label();
  for (const auto& axis : same_groups.at("a")) order.push_back(axis.size);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 7, 2, 5}));
  EXPECT_PANIC(buffer({}, tagged({{"None", 2}}), {}, 1).group_by_label(),
               "assertion failed: axis of size 2 or more is labeled");

  // 64 and -32 both leave no remainder by 32, so the sign of a stride does not matter, while 12
  // does leave one.
  const std::vector<AxisTagSizeStride> axes{{tag("A"), 2, 64}, {tag("B"), 3, 12}, {tag("C"), 4, -32}};
  const auto [multiples, others] = split_axes_by_stride_multiple(axes, 32);
  EXPECT_EQ(multiples.size(), 2u);
  EXPECT_EQ(others[0].tag, tag("B"));
  EXPECT_PANIC(split_axes_by_stride_multiple(axes, 0), "attempt to calculate the remainder with a divisor of zero");
  const std::vector<AxisTagSizeStride> lowest{{AxisTag(), 2, std::numeric_limits<std::int64_t>::min()}};
  // The quotient of the lowest 64-bit value and -1 does not fit in 64 bits, and C++ leaves the
  // remainder undefined, so this pair has to be caught before the division.
  EXPECT_PANIC(split_axes_by_stride_multiple(lowest, -1), "attempt to calculate the remainder with overflow");
}

TEST_F(BufferShapeTest, TextForms) {
  const BufferShape s = buffer(tagged({{"Ho", 2}, {"Co", 32}}), tagged({{"H", 7}}), tagged({{"W", 7}, {"C", 8}}), 64);
  EXPECT_EQ(display(s),
            "partitioning_shape: [Ho=2, Co=32], in_slice_shape: "
            "[H=7], tail_shape: [W=7, C=8], "
            "tail_shape_alignment: 64");
  EXPECT_EQ(debug(s),
            "BufferShape { partitioning_shape: TaggedShape([Ho=2, "
            "Co=32]), in_slice_shape: "
            "TaggedShape([H=7]), tail_shape: TaggedShape([W=7, "
            "C=8]), tail_shape_alignment: 64 }");
  // The three boxes are the partition, in-slice and tail axes in that order. The table is drawn
  // here because 2 * 32 = 64 partitions pass the check.
  EXPECT_EQ(debug(s, DebugForm::Pretty),
            "BufferShape {\n"
            "    tail_shape_alignment: 64,\n"
            "    : ┌─────────────┬───────┬───────────┐\n"
            "    │ ┌────┬────┐ │ ┌───┐ │ ┌───┬───┐ │\n"
            "    │ │ Ho │ Co │ │ │ H │ │ │ W │ C │ │\n"
            "    │ ├────┼────┤ │ ├───┤ │ ├───┼───┤ │\n"
            "    │ │  2 │ 32 │ │ │ 7 │ │ │ 7 │ 8 │ │\n"
            "    │ └────┴────┘ │ └───┘ │ └───┴───┘ │\n"
            "    └─────────────┴───────┴───────────┘,\n"
            "}");
  // A shape that fails the partitioning check keeps the record form.
  const BufferShape bad = buffer(tagged({{"N", 2}}), {}, {}, 1);
  EXPECT_EQ(debug(bad, DebugForm::Pretty).substr(0, 15), "BufferShape {\n ");
  // The table form opens with the same 15 characters, so the field name partitioning_shape is what
  // shows that the record form was used.
  EXPECT_NE(debug(bad, DebugForm::Pretty).find("partitioning_shape"), std::string::npos);
}

}  // namespace
}  // namespace halcyte

/*
 * Checks the operations that edit a StridedShape, a list of tagged axes with sizes and strides
 * plus a base offset, and the planning that turns a labeled shape into a lowered activation
 * layout. Most tests build a shape with projection, apply one edit and compare the whole result,
 * so an edit that disturbs a neighbouring axis also fails. Lowering runs in two stages:
 * lowering_operations derives a list of pads, splits and a permutation, and apply_axis_operations
 * then carries it out on the shape.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/halcops.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte::halcops {
namespace {

using shape_fixtures::projection;
using shape_fixtures::tag;

TEST(HalcopsEdit, Slide) {
  // Sliding splits an axis into window positions and the window itself, both with the old stride.
  // Size 10 and window 3 give 10 - 3 + 1 = 8 positions. Tagged axes gain the suffixes /f and /w,
  // while untagged ones stay untagged.
  EXPECT_EQ(projection({{"W", 10, 1}}).slide(0, 3), projection({{"W/f", 8, 1}, {"W/w", 3, 1}}));
  EXPECT_EQ(projection({{"None", 10, 2}}).slide(AxisSelector::Last{}, 3), projection({{"None", 8, 2}, {"None", 3, 2}}));
  EXPECT_EQ(projection({{"H_4", 5, 4}, {"W", 3, 1}}, 7).slide(tag("H_4"), 1),
            projection({{"H/f_4", 5, 4}, {"H/w_4", 1, 4}, {"W", 3, 1}}, 7));
  // A window one larger than the axis is the limit: 4 + 1 - 5 leaves 0 positions, an empty but
  // valid shape. One step further panics, as with size 3 and window 5 below.
  EXPECT_EQ(projection({{"C", 4, 1}}).slide_by_tag(tag("C"), 5), projection({{"C/f", 0, 1}, {"C/w", 5, 1}}));

  StridedShape none;
  EXPECT_PANIC(none.slide(AxisSelector::Last{}, 1), "assertion failed: axis exists");
  StridedShape one = projection({{"W", 3, 1}});
  EXPECT_PANIC(one.slide(AxisSelector::End{}, 1), "assertion failed: axis exists");
  EXPECT_PANIC(one.slide(0, 5), "assertion failed: window <= self.size() + 1");
  EXPECT_EQ(one, projection({{"W", 3, 1}}));
}

TEST(HalcopsEdit, CoarsenAndRoundUp) {
  // Keeps each third element: the stride grows to 2 * 3 = 6 and the size is rounded up, 10 / 3 to
  // 4, so that the last partial step still counts.
  EXPECT_EQ(projection({{"W", 10, 2}}).coarsen(AxisSelector::Last{}, 3), projection({{"W", 4, 6}}));
  EXPECT_EQ(projection({{"W", 10, 2}}).coarsen(0, 1), projection({{"W", 10, 2}}));
  StridedShape s = projection({{"W", 10, 2}});
  EXPECT_PANIC(s.coarsen(0, 0), "attempt to divide by zero");
  // Strides are signed, so a factor of 2^63 fails the conversion to a signed 64-bit value even
  // though it is a valid size.
  EXPECT_PANIC(s.coarsen(0, std::uint64_t{1} << 63),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");

  struct Case {
    std::uint64_t size, n, rounded;
  };
  // Zero stays zero, exact multiples stay as they are, and the pair 4 to 3 gives 6, so the
  // multiple need not be a power of two.
  for (const auto& c :
       std::vector<Case>{{10, 4, 12}, {12, 4, 12}, {1, 8, 8}, {8, 8, 8}, {9, 8, 16}, {0, 8, 0}, {0, 3, 0}, {4, 3, 6}}) {
    SCOPED_TRACE(testing::Message() << c.size << " to " << c.n);
    AxisTagSizeStride axis{AxisTag(), c.size, 1};
    round_up_size(axis, c.n);
    EXPECT_EQ(axis.size, c.rounded);
  }
  EXPECT_EQ(projection({{"C", 2, 1}, {"W", 10, 1}}).round_up_axis(AxisSelector::NthFromLast{0}, 4),
            projection({{"C", 2, 1}, {"W", 12, 1}}));
  EXPECT_PANIC(s.round_up_axis(0, 0), "attempt to calculate the remainder with a divisor of zero");
}

TEST(HalcopsEdit, RetainTags) {
  const StridedShape s = projection({{"N", 1, 4}, {"H", 2, 2}, {"W", 2, 1}});
  StridedShape t = s;
  t.retain_tags(std::span<const AxisSelector>{});
  EXPECT_EQ(t, projection({{"None", 1, 4}, {"None", 2, 2}, {"None", 2, 1}}));
  t = s;
  // The list works as a set: naming axis 2 twice is harmless, and End is accepted although it
  // names no axis. Index 3 is refused further down, because a plain index must lie inside the
  // three axes.
  const std::vector<AxisSelector> keep{AxisSelector(2), AxisSelector(AxisSelector::End{}), AxisSelector(2)};
  t.retain_tags(keep);
  EXPECT_EQ(t, projection({{"None", 1, 4}, {"None", 2, 2}, {"W", 2, 1}}));
  t = s;
  t.retain_tags(std::optional<AxisTag>(tag("H")));
  EXPECT_EQ(t, projection({{"None", 1, 4}, {"H", 2, 2}, {"None", 2, 1}}));
  t = s;
  // An empty optional clears all tags, whereas a tag that no axis carries panics instead of
  // clearing them.
  t.retain_tags(std::optional<AxisTag>());
  EXPECT_EQ(t, projection({{"None", 1, 4}, {"None", 2, 2}, {"None", 2, 1}}));
  const std::vector<AxisSelector> missing{AxisSelector(3)};
  EXPECT_PANIC(t.retain_tags(missing), "assertion failed: selector resolves");
  EXPECT_PANIC(t.retain_tags(std::optional<AxisTag>(tag("C"))), "assertion failed: axis exists");
}

TEST(HalcopsEdit, CoalesceRange) {
  struct Case {
    const char* name;
    StridedShape in;
    std::uint64_t begin, end;
    bool merge;
    StridedShape out;
  };
  // Neighbours merge when the outer stride equals inner size times inner stride, the tags are
  // compatible and the product of sizes stays below 65536. So {4, 8} and {8, 1} become {32, 1},
  // while 256 * 256 reaches the limit and stays split. A joined tag such as H/o+H/i does not merge
  // again, though its stride 4 would fit the next axis. Unit axes inside the range go away even
  // with merging off.
  const std::vector<Case> cases = {
      {"contiguous untagged", projection({{"None", 4, 8}, {"None", 8, 1}}), 0, 2, true, projection({{"None", 32, 1}})},
      {"product not below 65536", projection({{"None", 256, 256}, {"None", 256, 1}}), 0, 2, true,
       projection({{"None", 256, 256}, {"None", 256, 1}})},
      {"gap between axes", projection({{"None", 4, 10}, {"None", 8, 1}}), 0, 2, true,
       projection({{"None", 4, 10}, {"None", 8, 1}})},
      {"split parts merge once", projection({{"H/o", 2, 12}, {"H/i", 3, 4}, {"H/x", 4, 1}}), 0, 3, true,
       projection({{"H/o+H/i", 6, 4}, {"H/x", 4, 1}})},
      {"different bases", projection({{"H", 2, 4}, {"C", 4, 1}}), 0, 2, true, projection({{"H", 2, 4}, {"C", 4, 1}})},
      {"unit axes only", projection({{"None", 1, 9}, {"N", 0, 1}, {"W", 1, 1}}), 0, 3, true, projection({})},
      {"merge off drops unit axes", projection({{"None", 4, 8}, {"None", 1, 3}, {"None", 8, 1}}), 0, 3, false,
       projection({{"None", 4, 8}, {"None", 8, 1}})},
      {"outside the range untouched", projection({{"None", 1, 64}, {"None", 2, 32}, {"None", 4, 8}, {"None", 8, 1}}), 1,
       3, true, projection({{"None", 1, 64}, {"None", 8, 8}, {"None", 8, 1}})},
      {"chained merge", projection({{"None", 2, 32}, {"None", 4, 8}, {"None", 8, 1}, {"C", 3, 1}}), 0, 3, true,
       projection({{"None", 64, 1}, {"C", 3, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StridedShape s = c.in;
    s.coalesce_range(c.begin, c.end, c.merge);
    EXPECT_EQ(s, c.out);
  }
  StridedShape s = projection({{"None", 2, 1}});
  EXPECT_PANIC(s.coalesce_range(1, 0, true), "assertion failed: begin <= end && end <= self.ndim()");
  EXPECT_PANIC(s.coalesce_range(0, 2, true), "assertion failed: begin <= end && end <= self.ndim()");
}

TEST(HalcopsSlice, SliceAxisMovesTheOffset) {
  // The range is half open and the start moves into the offset: 7 + 2 * 1 = 9, with size 5 - 2 =
  // 3. With a negative stride the offset goes down, as in 30 - 10 = 20 below.
  EXPECT_EQ(projection({{"None", 4, 10}, {"None", 8, 1}}, 7).slice_axis(1, 2, 5),
            projection({{"None", 4, 10}, {"None", 3, 1}}, 9));
  EXPECT_EQ(projection({{"None", 4, 10}, {"None", 8, 1}}).slice_axis(0, 1, 3),
            projection({{"None", 2, 10}, {"None", 8, 1}}, 10));
  EXPECT_EQ(projection({{"None", 4, -10}}, 30).slice_selected_axis(AxisSelector::Last{}, 1, 4),
            projection({{"None", 3, -10}}, 20));
  StridedShape s = projection({{"None", 4, 1}});
  EXPECT_PANIC(s.slice_axis(1, 0, 1), "called `Option::unwrap()` on a `None` value");
  EXPECT_PANIC(s.slice_selected_axis(AxisSelector::End{}, 0, 1), "called `Option::unwrap()` on a `None` value");
  EXPECT_PANIC(projection({}).slice_selected_axis(AxisSelector::Last{}, 0, 1),
               "called `Option::unwrap()` on a `None` value");
  // The start must lie inside the axis, so even an empty slice at its end is refused.
  EXPECT_PANIC(s.slice_axis(0, 4, 4), "assertion failed: begin < self.size()");
  EXPECT_PANIC(s.slice_axis(0, 0, 5), "assertion failed: end != 0 && end <= self.size()");
  EXPECT_PANIC(s.slice_axis(0, 3, 2), "assertion failed: begin <= end");
}

TEST(HalcopsSlice, CoarsenAxisByTagAndOffset) {
  EXPECT_EQ(projection({{"W", 10, 1}}, 3).coarsen_axis(tag("W"), 3), projection({{"W", 4, 3}}, 3));
  StridedShape s = projection({{"W_2", 10, 1}});
  EXPECT_PANIC(s.coarsen_axis(tag("W_1"), 3), "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(s.set_offset(-4).offset, -4);
}

TEST(HalcopsSlice, TakePrefix) {
  struct Case {
    const char* name;
    std::uint64_t n;
    bool ok;
    StridedShape out;
  };
  // Counted from the innermost axis, the volumes are 2, 6 and 24. A prefix of 12 keeps C and B
  // whole and cuts A to 12 / 6 = 2; a prefix of 6 drops A. 5 fits no such cut and returns false.
  // The expected shapes carry the default offset, although this base has 5.
  const StridedShape base = projection({{"A", 4, 6}, {"B", 3, 2}, {"C", 2, 1}}, 5);
  const std::vector<Case> cases = {
      {"two inner axes", 6, true, projection({{"B", 3, 2}, {"C", 2, 1}})},
      {"no prefix", 5, false, {}},
      {"outer axis sliced", 12, true, projection({{"A", 2, 6}, {"B", 3, 2}, {"C", 2, 1}})},
      {"whole volume", 24, true, projection({{"A", 4, 6}, {"B", 3, 2}, {"C", 2, 1}})},
      {"multiple of the volume", 48, true, projection({{"A", 4, 6}, {"B", 3, 2}, {"C", 2, 1}})},
      {"one element", 1, true, projection({{"C", 1, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StridedShape s = base;
    EXPECT_EQ(s.take_prefix(c.n), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.out);
    }
  }
  StridedShape zero = projection({{"A", 0, 1}});
  EXPECT_PANIC(zero.take_prefix(2), "attempt to calculate the remainder with a divisor of zero");
  // Zero passes the divisibility test as a multiple of any volume and is stopped only by the slice
  // it leads to.
  StridedShape s = base;
  EXPECT_PANIC(s.take_prefix(0), "assertion failed: end != 0 && end <= self.size()");
}

TEST(HalcopsSlice, InsertBroadcastAxis) {
  StridedShape s = projection({{"W", 3, 1}});
  // The new axis has stride 0, so all its indices reach the same element. It goes in front of the
  // selected axis, or last when the selector is End.
  s.insert_broadcast_axis(AxisSelector::End{}, 4, tag("C"));
  EXPECT_EQ(s, projection({{"W", 3, 1}, {"C", 4, 0}}));
  s.insert_broadcast_axis(AxisSelector(0), 2, tag("N"));
  EXPECT_EQ(s, projection({{"N", 2, 0}, {"W", 3, 1}, {"C", 4, 0}}));
  s.insert_broadcast_axis(AxisSelector(7), 1,
                          AxisTag());  // unresolved: after the last axis
  EXPECT_EQ(s, projection({{"N", 2, 0}, {"W", 3, 1}, {"C", 4, 0}, {"None", 1, 0}}));
}

TEST(HalcopsLowering, Predicates) {
  LoweredActivationShape lowered;
  lowered.axis_size_map = {{AxisLabel::N, 1}, {AxisLabel::Ho, 2}, {AxisLabel::Co, 4},
                           {AxisLabel::H, 3}, {AxisLabel::C, 5},  {AxisLabel::W, 5}};
  const std::vector<bool> got = {lowered.is_n_ho_co_w_c_h(), lowered.is_n_ho_co_w_h_c(),   lowered.is_n_ho_co_h_c_w(),
                                 lowered.is_n_ho_co_h_w_c(), lowered.is_n_ho_co_c_w_h(),   lowered.is_n_ho_co_c_h_w(),
                                 lowered.is_n_co_ho_c_h_w(), lowered.is_n_ho_go_co_h_w_c()};
  // Only the third entry, N Ho Co H C W, agrees with the order in which the map was filled. The
  // match is on the full label list, so the G added next breaks it.
  EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false, false, false, false}));
  lowered.axis_size_map.insert(AxisLabel::G, 1);
  EXPECT_FALSE(lowered.is_n_ho_co_h_c_w());
}

TEST(HalcopsLowering, PlanForTheLoweredLayout) {
  const AxisSizeMap labeled{{AxisLabel::N, 1}, {AxisLabel::H, 10}, {AxisLabel::W, 5}, {AxisLabel::C, 20}};
  LoweredActivationShape lowered;
  lowered.axis_size_map = {{AxisLabel::N, 1}, {AxisLabel::Ho, 2}, {AxisLabel::Co, 4},
                           {AxisLabel::H, 3}, {AxisLabel::W, 5},  {AxisLabel::C, 5}};
  lowered.partition_ndim = 3;
  // The first three lowered axes are partitions. H must become a multiple of 2 * 3 = 6, so 10 is
  // padded by 2 and then split into 4 parts of 3; C already equals 4 * 5 and gets a pad of 0.
  // Splitting H moves C from position 3 to 4, which is why its split names axis 4.
  const AxisOperations ops = lowering_operations(lowered, labeled);
  const AxisOperations expected{{AxisOperation::Pad{3, 0}, AxisOperation::Pad{1, 2}, AxisOperation::Split{1, 3},
                                 AxisOperation::Split{4, 5}, AxisOperation::Permute{{0, 1, 4, 2, 3, 5}}}};
  EXPECT_EQ(ops, expected);
  StridedShape w = StridedShape::from_axis_size_map(labeled);
  w.apply_axis_operations(ops);
  EXPECT_EQ(w,
            projection({{"N", 1, 1000}, {"H/o", 4, 300}, {"C/o", 4, 5}, {"H/i", 3, 100}, {"W", 5, 20}, {"C/i", 5, 1}}));

  // Channel partitions first: Co is read at position 1, Ho at the last
  // partitioning position; a grouped layout pads G to the group partitions.
  lowered.axis_size_map = {{AxisLabel::N, 1}, {AxisLabel::Co, 4}, {AxisLabel::Ho, 2},
                           {AxisLabel::C, 5}, {AxisLabel::H, 3},  {AxisLabel::W, 5}};
  const AxisOperations cf = lowering_operations(lowered, labeled);
  EXPECT_EQ(std::get<AxisOperation::Permute>(cf.inner.back().variant()).permutation,
            (std::vector<std::uint64_t>{0, 4, 1, 5, 2, 3}));

  const AxisSizeMap grouped{
      {AxisLabel::N, 1}, {AxisLabel::H, 6}, {AxisLabel::W, 2}, {AxisLabel::G, 3}, {AxisLabel::C, 8}};
  lowered.axis_size_map = {{AxisLabel::N, 1}, {AxisLabel::Ho, 2}, {AxisLabel::Go, 2}, {AxisLabel::Co, 4},
                           {AxisLabel::H, 3}, {AxisLabel::W, 2},  {AxisLabel::C, 2}};
  lowered.partition_ndim = 4;
  const AxisOperations g = lowering_operations(lowered, grouped);
  ASSERT_EQ(g.inner.size(), 6u);
  // G sits at position 4 because H has already been split in two. Its size 3 is padded by 1 to
  // reach a multiple of the 2 group partitions.
  EXPECT_EQ(g.inner[4], AxisOperation(AxisOperation::Pad{4, 1}));

  lowered.partition_ndim = 0;
  EXPECT_PANIC(lowering_operations(lowered, grouped),
               "assertion failed: 0 < partition_ndim <= lowered.axis_size_map.len()");
  lowered.partition_ndim = 4;
  EXPECT_PANIC(lowering_operations(lowered, labeled),
               "assertion failed: axis exists");  // no G to pad
}

}  // namespace
}  // namespace halcyte::halcops

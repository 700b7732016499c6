/*
 * Checks the integer arithmetic under the arrays: axis lists, element and byte counts, strides,
 * view bounds, overlap and the merging of axes for copies. Nothing here touches element memory;
 * shapes, strides and offsets go in as plain numbers, and the results or error messages are
 * compared. Many cases sit right at a limit, with the last accepted value next to the first
 * refused one. Zero lengths, length-1 axes and rank 0 recur because they are exempt from rules
 * that hold for other shapes.
 */
#include "nd/layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/testing.hpp"
#include "nd/dims.hpp"

namespace halcyte::nd {
namespace {

// The largest element count that is accepted, and also a stride long enough to overflow any offset
// of two steps.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

TEST(AxisList, GrowsPastTheInlineCapacityAndKeepsValueSemantics) {
  Shape s;
  for (std::uint64_t i = 0; i < 12; ++i) s.push_back(i);
  Shape copy = s;
  Shape moved = std::move(s);
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(moved.size(), 12u);
  EXPECT_EQ(moved[11], 11u);
  copy[11] = 99;
  EXPECT_EQ(moved[11], 11u);
  // After 42 goes in at the front, index 5 holds the value 4, which is why 4 is missing from the
  // printed list.
  moved.insert(0, 42);
  moved.erase(5);
  EXPECT_EQ(fmt::format("{}", moved), "[42, 0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11]");
  // Back into a small list: assignment replaces, never appends.
  moved = Shape{1, 2};
  EXPECT_EQ(fmt::format("{}", moved), "[1, 2]");
  EXPECT_EQ(fmt::format("{}", Strides{-3, 0}), "[-3, 0]");
  EXPECT_EQ(fmt::format("{}", Shape{}), "[]");
}

TEST(AxisList, MisuseIsReported) {
  Shape s{4, 5};
  EXPECT_PANIC(s[2], "index out of bounds: the len is 2 but the index is 2");
  // Inserting at index 2 would be valid, as it appends, so 3 is the first bad index. Erasing needs
  // an existing element and already fails at 2. The length stays 2 throughout, so the refused
  // insert changed nothing.
  EXPECT_PANIC(s.insert(3, 1), "insertion index (is 3) should be <= len (is 2)");
  EXPECT_PANIC(s.erase(2), "removal index (is 2) should be < len (is 2)");
}

TEST(Layout, StandardLayoutAndContiguity) {
  struct Case {
    const char* name;
    Shape shape;
    Strides strides;
    bool standard;
    bool contiguous;
  };
  // Contiguous means that the elements fill one block without gaps or repeats, in whatever axis
  // order or direction. In "permuted block" the last axis covers 4 elements, the first steps by 4
  // to cover 12, and the middle one steps by 12 to cover 24. Strides of length-1 axes are never
  // stepped along, so 99 and -7 do no harm.
  const Case cases[] = {
      {"row-major", {2, 3, 4}, {12, 4, 1}, true, true},
      {"column-major", {2, 3, 4}, {1, 2, 6}, false, true},
      {"permuted block", {3, 2, 4}, {4, 12, 1}, false, true},
      {"reversed inner", {2, 3}, {3, -1}, false, true},
      {"reversed both", {2, 3}, {-3, -1}, false, true},
      {"gap between rows", {2, 3}, {4, 1}, false, false},
      {"every second", {3}, {2}, false, false},
      {"broadcast", {2, 3}, {0, 1}, false, false},
      {"length-1 axes have any stride", {1, 3, 1}, {99, 1, -7}, true, true},
      {"zero-length axis passes", {2, 0, 3}, {5, 7, 9}, true, true},
      {"rank 0", {}, {}, true, true},
      {"single element, stride 0", {1}, {0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_standard_layout(c.shape, c.strides), c.standard);
    EXPECT_EQ(is_contiguous(c.shape, c.strides), c.contiguous);
  }
}

TEST(Layout, StandardStrides) {
  // Each stride is the product of the lengths to its right: 4 for the middle axis, 3 * 4 = 12 for
  // the first.
  EXPECT_EQ(standard_strides({2, 3, 4}), (Strides{12, 4, 1}));
  EXPECT_EQ(standard_strides({}), Strides{});
  EXPECT_EQ(standard_strides({5}), Strides{1});
  EXPECT_TRUE(is_standard_layout({3, 0, 2}, standard_strides({3, 0, 2})));
}

TEST(Layout, ElementCountsAreChecked) {
  EXPECT_EQ(checked_len({2, 3, 4}), 24u);
  EXPECT_EQ(checked_len({}), 1u);
  EXPECT_EQ(checked_len({0, 5}), 0u);
  // Only the non-zero lengths count towards the limit, but they do count
  // even when another axis is empty.
  EXPECT_EQ(checked_len({0, std::uint64_t{1} << 62}), 0u);
  // Multiplied without a check, these two lengths would wrap to 0 and look like a valid empty
  // shape.
  EXPECT_ERROR_CHAIN(checked_len({0, std::uint64_t{1} << 32, std::uint64_t{1} << 32}),
                     "shape [0, 4294967296, 4294967296] has more than 9223372036854775807 elements");
  EXPECT_ERROR_CHAIN(checked_len({std::uint64_t{1} << 63}),
                     "shape [9223372036854775808] has more than 9223372036854775807 elements");
  // Exactly 2^63 - 1 is still accepted; the 2^63 above is the first count refused.
  EXPECT_EQ(checked_len({static_cast<std::uint64_t>(I64_MAX)}), static_cast<std::uint64_t>(I64_MAX));
  EXPECT_EQ(checked_byte_len({3, 5}, 8), 120u);
  EXPECT_ERROR_CHAIN(checked_byte_len({std::uint64_t{1} << 62}, 4),
                     "shape [4611686018427387904] of 4-byte elements exceeds the largest allocation of "
                     "9223372036854771712 bytes");
}

TEST(Layout, ViewBoundsReportTheFailingValues) {
  // A view fits when its lowest and highest elements both lie in 0 to 11. Positive strides add
  // (length - 1) * stride to the offset for the highest, and negative ones lower the lowest:
  // offset 1 with strides {4, 1} reaches 1 + 2 * 4 + 3 = 12, and offset 7 with a row stride of -4
  // reaches 7 - 8 = -1. An empty view reaches nothing, so it may start at 12, just past the end,
  // but not at 13.
  struct Case {
    const char* name;
    Shape shape;
    Strides strides;
    std::uint64_t offset;
    std::string error;  // empty: fits
  };
  // Twelve elements of data.
  const Case cases[] = {
      {"row-major, exact", {3, 4}, {4, 1}, 0, ""},
      {"row-major, one too far",
       {3, 4},
       {4, 1},
       1,
       "view of shape [3, 4] with strides [4, 1] at offset 1 reaches element 12 but the data holds 12 elements"},
      {"reversed rows from the last row", {3, 4}, {-4, 1}, 8, ""},
      {"reversed rows, one short",
       {3, 4},
       {-4, 1},
       7,
       "view of shape [3, 4] with strides [-4, 1] at offset 7 reaches element -1 before the start of the data"},
      {"fully reversed", {12}, {-1}, 11, ""},
      {"broadcast and reversed", {2, 2}, {0, -1}, 1, ""},
      {"broadcast and reversed, too low",
       {2, 2},
       {0, -1},
       0,
       "view of shape [2, 2] with strides [0, -1] at offset 0 reaches element -1 before the start of the data"},
      {"rank 0 at the last element", {}, {}, 11, ""},
      {"rank 0 past the end",
       {},
       {},
       12,
       "view of shape [] with strides [] at offset 12 reaches element 12 but the data holds 12 elements"},
      {"empty at the end", {0, 5}, {5, 1}, 12, ""},
      {"empty past the end", {0, 5}, {5, 1}, 13, "view offset 13 lies beyond the 12 elements of the data"},
      {"rank mismatch", {2, 3}, {1}, 0, "shape [2, 3] and strides [1] differ in rank"},
      {"stride overflows",
       {3},
       {I64_MAX},
       0,
       "view of shape [3] with strides [9223372036854775807] at offset 0 overflows the 64-bit element offsets"},
      {"too many elements",
       {std::uint64_t{1} << 40, std::uint64_t{1} << 40},
       {0, 0},
       0,
       "shape [1099511627776, 1099511627776] has more than 9223372036854775807 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case shows that the count is limited by itself: with zero strides the view would
    // touch only element 0, yet 2^80 elements are refused.
    if (c.error.empty())
      EXPECT_NO_THROW(detail::check_view_bounds(c.shape, c.strides, c.offset, 12));
    else
      EXPECT_ERROR_CHAIN(detail::check_view_bounds(c.shape, c.strides, c.offset, 12), c.error);
  }
}

TEST(Layout, OverlapIsDetected) {
  EXPECT_NO_THROW(detail::check_no_overlap({2, 3}, {3, 1}));
  // A negative stride is no overlap in itself: the rows land on 0, -2, -4 and 1, -1, -3, all
  // different.
  EXPECT_NO_THROW(detail::check_no_overlap({2, 3}, {1, -2}));
  EXPECT_NO_THROW(detail::check_no_overlap({2, 3}, {4, 1}));  // gaps are fine
  EXPECT_NO_THROW(detail::check_no_overlap({1, 3}, {0, 1}));  // stride 0 on a single element
  EXPECT_ERROR_CHAIN(detail::check_no_overlap({2, 3}, {0, 1}),
                     "elements of shape [2, 3] with strides [0, 1] overlap in memory");
  // Rows of 3 elements that start only 2 apart collide: {0, 2} and {1, 0} are both element 2.
  EXPECT_ERROR_CHAIN(detail::check_no_overlap({2, 3}, {2, 1}),
                     "elements of shape [2, 3] with strides [2, 1] overlap in memory");
}

TEST(Layout, LanePlanDropsSingletonsAndMergesContiguousAxes) {
  struct Case {
    const char* name;
    Shape shape;
    Strides a;
    Strides b;
    Shape want_shape;
    Strides want_a;
    Strides want_b;
  };
  // An axis merges into the next one when its stride equals that axis's length times its stride,
  // in both lists at once. In "padded outer axis" the 4 equals 4 * 1 in both, giving an axis of
  // 12; the outer stride then fits in the first list (12) but not in the second (24), so two axes
  // remain.
  const Case cases[] = {
      {"both row-major: one lane", {2, 3, 4}, {12, 4, 1}, {12, 4, 1}, {24}, {1}, {1}},
      {"one transposed: nothing merges", {2, 3}, {3, 1}, {1, 2}, {2, 3}, {3, 1}, {1, 2}},
      {"padded rows merge only inside a row", {2, 3, 4}, {12, 4, 1}, {20, 5, 1}, {2, 3, 4}, {12, 4, 1}, {20, 5, 1}},
      {"padded outer axis", {2, 3, 4}, {12, 4, 1}, {24, 4, 1}, {2, 12}, {12, 1}, {24, 1}},
      {"singletons vanish", {1, 3, 1}, {9, 1, 9}, {0, 2, 5}, {3}, {1}, {2}},
      {"rank 0", {}, {}, {}, {}, {}, {}},
      {"broadcast outer axis", {2, 3}, {0, 1}, {3, 1}, {2, 3}, {0, 1}, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // plan_lanes rewrites the shape and the stride lists in place, so it works on copies of the
    // constant case.
    Shape shape = c.shape;
    Strides lists[2] = {c.a, c.b};
    ASSERT_TRUE(detail::plan_lanes(shape, lists));
    EXPECT_EQ(shape, c.want_shape);
    EXPECT_EQ(lists[0], c.want_a);
    EXPECT_EQ(lists[1], c.want_b);
  }
  // A shape without elements returns false, so a caller can tell it from rank 0, which returns
  // true with empty lists and still stands for one element.
  Shape empty{3, 0};
  Strides lists[1] = {Strides{1, 1}};
  EXPECT_FALSE(detail::plan_lanes(empty, lists));
}

}  // namespace
}  // namespace halcyte::nd

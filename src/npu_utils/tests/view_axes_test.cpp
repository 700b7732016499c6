/*
 * Tests the three in-place axis rewrites on small views over counted data. A typical test builds a
 * view, applies one rewrite to a copy of it, then compares shape, strides and the data pointer,
 * and often the elements reached as well. The panic tests fix the message texts and, where several
 * preconditions are broken at once, which one is reported. Several of them also check that the
 * view is unchanged after the panic.
 */
#include "npu_utils/view_axes.hpp"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"

namespace halcyte {
namespace {

using nd::ArrayView;
using nd::ArrayViewMut;
using nd::Shape;
using nd::Slice;
using nd::Strides;

// Element k holds the value k, so a value read through a view tells the offset it was read from.
std::vector<std::int32_t> iota(std::size_t n) {
  std::vector<std::int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Every element of `v` equals the element of `original` at the index with
// component `pos` left out.
void expect_repeats(const ArrayView<std::int32_t>& v, const ArrayView<std::int32_t>& original, std::size_t pos) {
  // With a length of 0 there is no index to compare, so the callers' shape and stride checks have
  // to cover that case.
  if (v.is_empty()) return;
  // Used just to visit the indices of the shape; the array of zeros it builds is thrown away.
  nd::Array<std::uint8_t>::from_shape_fn(v.shape(), [&](std::span<const std::uint64_t> index) {
    Shape old(index);
    // For pos 1, index (1, 0, 2) of the widened view is compared with (1, 2) of the original.
    old.erase(pos);
    EXPECT_EQ(v.at(index), original.at(old)) << fmt::format("index {}", Shape(index));
    return std::uint8_t{0};
  });
}

TEST(InsertBroadcastAxis, AddsAStrideZeroAxis) {
  const std::vector<std::int32_t> data = iota(6);
  const auto base = ArrayView<std::int32_t>::from_data(data, {2, 3});
  struct Case {
    std::uint64_t pos;
    std::uint64_t len;
    Shape shape;
    Strides strides;
  };
  // The base strides are {3, 1}, and the new 0 lands at pos while the others keep their order.
  // Position 2 equals the rank and appends an axis; length 0 gives an empty view that still has
  // well-defined strides.
  const Case cases[] = {
      {2, 4, {2, 3, 4}, {3, 1, 0}},
      {0, 5, {5, 2, 3}, {0, 3, 1}},
      {1, 1, {2, 1, 3}, {3, 0, 1}},
      {1, 0, {2, 0, 3}, {3, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("pos {} len {}", c.pos, c.len));
    ArrayView<std::int32_t> v = base;
    insert_broadcast_axis(v, c.pos, c.len);
    EXPECT_EQ(v.shape(), c.shape);
    EXPECT_EQ(v.strides(), c.strides);
    // The same pointer shows that the axis was added without copying elements.
    EXPECT_EQ(v.data(), base.data());
    expect_repeats(v, base, c.pos);
  }
}

TEST(InsertBroadcastAxis, RankZeroAndBroadcastViews) {
  const std::vector<std::int32_t> data{7};
  // A rank 0 view holds one element, so a stride 0 axis of length 3 reads it three times.
  ArrayView<std::int32_t> scalar = ArrayView<std::int32_t>::from_data(data, {});
  insert_broadcast_axis(scalar, 0, 3);
  EXPECT_EQ(scalar.shape(), Shape{3});
  EXPECT_EQ(scalar.strides(), Strides{0});
  EXPECT_EQ(scalar.to_vec(), (std::vector<std::int32_t>{7, 7, 7}));

  // A view that is already broadcast along an axis takes another one.
  const std::vector<std::int32_t> row = iota(3);
  // The starting view has shape {2, 3} and strides {0, 1}, so the row is already repeated once.
  ArrayView<std::int32_t> v = ArrayView<std::int32_t>::from_data(row, {3}).insert_axis(0, 2);
  insert_broadcast_axis(v, 2, 2);
  EXPECT_EQ(v.shape(), (Shape{2, 3, 2}));
  EXPECT_EQ(v.strides(), (Strides{0, 1, 0}));
  // The new innermost axis doubles each element, and the older outer axis then repeats the whole
  // row.
  EXPECT_EQ(v.to_vec(), (std::vector<std::int32_t>{0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}));
}

TEST(InsertBroadcastAxis, Stops) {
  const std::vector<std::int32_t> data = iota(6);
  const auto base = ArrayView<std::int32_t>::from_data(data, {2, 3});
  ArrayView<std::int32_t> v = base;
  insert_broadcast_axis(v, 2, 1);  // the rank itself is a valid position
  // The insert above raised the rank to 3, where position 3 would be valid, so the view is reset
  // to rank 2 first.
  v = base;
  EXPECT_PANIC(insert_broadcast_axis(v, 3, 1), "insertion index (is 3) should be <= len (is 2)");
  EXPECT_EQ(v.shape(), (Shape{2, 3}));
  // A negative stride stops first, whatever the position.
  ArrayView<std::int32_t> reversed = base.slice_axis(1, Slice(0, std::nullopt, -1));
  // Positions 0 and 1 are valid for rank 2 and 9 is not, yet the expected message is the same for
  // all three.
  for (std::uint64_t pos : {0, 1, 9}) {
    SCOPED_TRACE(pos);
    EXPECT_PANIC(insert_broadcast_axis(reversed, pos, 2),
                 "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  }
  EXPECT_EQ(reversed.strides(), (Strides{3, -1}));
  // More elements than a signed 64-bit count holds.
  const std::vector<std::int32_t> one{1};
  // One stored element is enough for the huge lengths below, because the added axes have stride 0.
  ArrayView<std::int32_t> wide = ArrayView<std::int32_t>::from_data(one, {});
  insert_broadcast_axis(wide, 0, std::uint64_t{1} << 40);
  // 2^40 elements fit in a signed 64-bit count, but 2^40 * 2^40 = 2^80 do not. The check concerns
  // the count, not the memory reached.
  EXPECT_PANIC(insert_broadcast_axis(wide, 1, std::uint64_t{1} << 40),
               "shape [1099511627776, 1099511627776] has more than 9223372036854775807 elements");
  // The first insert stays in effect; the failed second one left no trace.
  EXPECT_EQ(wide.shape(), Shape{std::uint64_t{1} << 40});
}

TEST(PermuteViewAxes, MovesLengthsAndStrides) {
  const std::vector<std::int32_t> data = iota(24);
  const auto v234 = ArrayView<std::int32_t>::from_data(data, {2, 3, 4});
  // Shape [3, 2] with strides [-2, 1]: rows walked backwards.
  const auto back = ArrayView<std::int32_t>::from_data(data, {3, 2}, {-2, 1}, 4);
  // This view has shape {2, 5, 3} and strides {3, 0, 1}.
  const auto bcast = ArrayView<std::int32_t>::from_data(data, {2, 3}).insert_axis(1, 5);
  const auto empty = ArrayView<std::int32_t>::from_data(data, {2, 0, 3});
  const auto scalar = ArrayView<std::int32_t>::from_data(data, {});
  struct Case {
    const char* name;
    ArrayView<std::int32_t> view;
    std::vector<std::uint64_t> indices;
    Shape shape;
    Strides strides;
  };
  // In the rotate case the view has strides {12, 4, 1}; the list {2, 0, 1} picks them in that
  // order, giving {1, 12, 4}. The lengths {2, 3, 4} become {4, 2, 3} in the same way.
  const Case cases[] = {
      {"rotate", v234, {2, 0, 1}, {4, 2, 3}, {1, 12, 4}},   {"identity", v234, {0, 1, 2}, {2, 3, 4}, {12, 4, 1}},
      {"negative stride", back, {1, 0}, {2, 3}, {1, -2}},   {"broadcast axis", bcast, {2, 1, 0}, {3, 5, 2}, {1, 0, 3}},
      {"length 0", empty, {1, 2, 0}, {0, 3, 2}, {3, 1, 0}}, {"rank 0", scalar, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayView<std::int32_t> v = c.view;
    permute_view_axes(v, c.indices);
    EXPECT_EQ(v.shape(), c.shape);
    EXPECT_EQ(v.strides(), c.strides);
    // Index 0 on every axis is the same element before and after, so the pointer must not move,
    // even for the view that starts at offset 4 and walks backwards.
    EXPECT_EQ(v.data(), c.view.data());
    if (v.is_empty()) continue;
    // Element j of the result is the element whose index on axis
    // indices[i] is j[i].
    nd::Array<std::uint8_t>::from_shape_fn(v.shape(), [&](std::span<const std::uint64_t> j) {
      Shape old(c.indices.size(), 0);
      // This undoes the permutation. With {2, 0, 1}, j = (3, 1, 2) becomes old = (1, 2, 3), and
      // both reach offset 12 + 8 + 3 = 23.
      for (std::size_t i = 0; i < j.size(); ++i) old[c.indices[i]] = j[i];
      EXPECT_EQ(v.at(j), c.view.at(old));
      return std::uint8_t{0};
    });
  }
}

TEST(PermuteViewAxes, MutableViewWritesThrough) {
  std::vector<std::int32_t> data(6, 0);
  ArrayViewMut<std::int32_t> v = ArrayViewMut<std::int32_t>::from_data(data, {2, 3});
  const std::vector<std::uint64_t> swap{1, 0};
  permute_view_axes(v, swap);
  EXPECT_EQ(v.shape(), (Shape{3, 2}));
  // The swapped strides are {1, 3}, so (2, 1) is offset 2*1 + 1*3 = 5 of the caller's vector.
  v.at({2, 1}) = 9;  // old index (1, 2)
  EXPECT_EQ(data[5], 9);
}

TEST(PermuteViewAxes, StopsOnBadIndexLists) {
  const std::vector<std::int32_t> data = iota(24);
  const auto base = ArrayView<std::int32_t>::from_data(data, {2, 3, 4});
  struct Case {
    std::vector<std::uint64_t> indices;
    const char* text;
  };
  // An index out of range is reported before the length or a repeat is considered, which is why
  // {0, 1, 2, 3} gives the bounds message. The list {2, 1, 0, 0} has indices that are all in
  // range, so it gets the permutation message instead.
  const Case cases[] = {
      {{0, 3, 1}, "index out of bounds: the len is 3 but the index is 3"},
      {{0, 1, 2, 3}, "index out of bounds: the len is 3 but the index is 3"},
      {{0, 0, 1}, "axis indices [0, 0, 1] are not a permutation of the axes of a view of shape [2, 3, 4]"},
      {{1, 0}, "axis indices [1, 0] are not a permutation of the axes of a view of shape [2, 3, 4]"},
      {{2, 1, 0, 0}, "axis indices [2, 1, 0, 0] are not a permutation of the axes of a view of shape [2, 3, 4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ArrayView<std::int32_t> v = base;
    EXPECT_PANIC(permute_view_axes(v, c.indices), c.text);
    // The panic must come before the view is assigned, so shape and strides are still those of the
    // base.
    EXPECT_EQ(v.shape(), base.shape());
    EXPECT_EQ(v.strides(), base.strides());
  }
}

TEST(RemoveViewAxis, KeepsTheFirstSlice) {
  const std::vector<std::int32_t> data = iota(12);
  struct Case {
    const char* name;
    ArrayView<std::int32_t> view;
    std::uint64_t axis;
    Shape shape;
    Strides strides;
    std::vector<std::int32_t> values;
  };
  // Removing an axis keeps the elements at index 0 along it: for the {2, 3} view, axis 0 leaves
  // offsets 0, 1, 2 and axis 1 leaves offsets 0 and 3. Removing the sole axis of a view leaves
  // rank 0 with one element.
  const Case cases[] = {
      {"length-1 axis", ArrayView<std::int32_t>::from_data(data, {3, 1, 4}, {4, 4, 1}), 1, {3, 4}, {4, 1}, iota(12)},
      {"first row", ArrayView<std::int32_t>::from_data(data, {2, 3}), 0, {3}, {1}, {0, 1, 2}},
      {"first column", ArrayView<std::int32_t>::from_data(data, {2, 3}), 1, {2}, {3}, {0, 3}},
      {"broadcast axis", ArrayView<std::int32_t>::from_data(data, {4}).insert_axis(0, 3), 0, {4}, {1}, {0, 1, 2, 3}},
      {"last axis of one", ArrayView<std::int32_t>::from_data(data, {5}), 0, {}, {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayView<std::int32_t> v = c.view;
    remove_view_axis(v, c.axis);
    EXPECT_EQ(v.shape(), c.shape);
    EXPECT_EQ(v.strides(), c.strides);
    EXPECT_EQ(v.data(), c.view.data());
    EXPECT_EQ(v.to_vec(), c.values);
  }
}

TEST(RemoveViewAxis, TwoViewsFromTheLastListedAxisToTheFirst) {
  // The tensor kernels' pattern: several axes out of a read view and a
  // written view at once, last listed axis first.
  const std::vector<std::int32_t> in = iota(24);
  std::vector<std::int32_t> out(24, 0);
  ArrayView<std::int32_t> a = ArrayView<std::int32_t>::from_data(in, {2, 3, 4});
  ArrayViewMut<std::int32_t> b = ArrayViewMut<std::int32_t>::from_data(out, {2, 3, 4});
  const std::vector<std::uint64_t> axes{0, 2};
  // Going backwards keeps the remaining axis numbers valid. If axis 0 went first, the rank would
  // drop to 2 and the old axis 2 would be numbered 1, so removing axis 2 would panic.
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    remove_view_axis(a, *it);
    remove_view_axis(b, *it);
  }
  EXPECT_EQ(a.shape(), Shape{3});
  // Of the strides {12, 4, 1} just the 4 is left, so the view reads offsets 0, 4 and 8.
  EXPECT_EQ(a.to_vec(), (std::vector<std::int32_t>{0, 4, 8}));
  // The written view went through the same removals, so it reaches offsets 0, 4 and 8 of out;
  // offset 1 lies outside it and keeps its 0.
  b.assign(a);
  EXPECT_EQ(out[4], 4);
  EXPECT_EQ(out[8], 8);
  EXPECT_EQ(out[1], 0);
}

TEST(RemoveViewAxis, Stops) {
  const std::vector<std::int32_t> data = iota(6);
  const auto base = ArrayView<std::int32_t>::from_data(data, {2, 3});
  ArrayView<std::int32_t> v = base;
  // Unlike an insertion, a removal does not accept the rank itself as a position.
  EXPECT_PANIC(remove_view_axis(v, 2), "removal index (is 2) should be < len (is 2)");
  EXPECT_EQ(v.shape(), base.shape());
  // A negative stride stops before the position is looked at.
  ArrayView<std::int32_t> reversed = base.slice_axis(0, Slice(0, std::nullopt, -1));
  EXPECT_PANIC(remove_view_axis(reversed, 7), "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  // An empty axis has no first slice to keep.
  ArrayView<std::int32_t> empty = ArrayView<std::int32_t>::from_data(data, {0, 3});
  EXPECT_PANIC(remove_view_axis(empty, 0),
               "cannot remove axis 0 of length 0 from a view of shape [0, 3]: it has no first slice");
  std::vector<std::int32_t> out(6);
  ArrayViewMut<std::int32_t> m = ArrayViewMut<std::int32_t>::from_data(out, {2, 3});
  // The overload for mutable views must stop with the same text as the one for read views.
  EXPECT_PANIC(remove_view_axis(m, 5), "removal index (is 5) should be < len (is 2)");
}

}  // namespace
}  // namespace halcyte

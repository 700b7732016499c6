/*
 * Builds strided views over small integer vectors and compares their shape, strides, data pointer
 * and elements with values worked out by hand. The vectors hold 0, 1, 2 and so on, so an element
 * read through a view is also its offset in the storage, which makes a wrong stride or base
 * pointer visible in the expected lists. Views borrow that storage, so the vector has to outlive
 * the views made from it. Two kinds of failure are told apart: creating or reshaping a view
 * reports an error chain, while a bad axis, index or slice bound panics.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "nd/array.hpp"

namespace halcyte::nd {
namespace {

// Element k holds the value k, which lets the tests use values as offsets. The count must not be
// negative, since the cast to an unsigned size would make it huge.
std::vector<int> iota(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(ViewFromData, ChecksBoundsAndKeepsTheLayout) {
  const std::vector<int> data = iota(12);
  // Reversed rows: index 0 is element 8, the first element of the last row.
  auto v = ArrayView<int>::from_data(data, {3, 4}, {-4, 1}, 8);
  EXPECT_EQ(v.to_vec(), (std::vector<int>{8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3}));
  EXPECT_EQ(v.data(), data.data() + 8);
  // The lowest reachable element is 7 + 2 * -4 = -1, so one step less of offset than the valid
  // view above already falls off the front.
  EXPECT_ERROR_CHAIN((ArrayView<int>::from_data(data, {3, 4}, {-4, 1}, 7)),
                     "view of shape [3, 4] with strides [-4, 1] at offset 7 reaches element -1 before the start of "
                     "the data");
  EXPECT_ERROR_CHAIN(ArrayView<int>::from_data(data, {13}),
                     "view of shape [13] with strides [1] at offset 0 reaches element 12 but the data holds 12 "
                     "elements");
  // Row-major over a longer buffer is fine: only reachable elements count.
  EXPECT_EQ(ArrayView<int>::from_data(data, {2, 2}).to_vec(), (std::vector<int>{0, 1, 2, 3}));

  std::vector<int> out(4, 0);
  // Strides {1, 2} make this a column-major target: position (0, 1) is out[2] and (1, 0) is
  // out[1]. Assigning 0, 1, 2, 3 by logical position therefore stores 0, 2, 1, 3.
  auto m = ArrayViewMut<int>::from_data(out, {2, 2}, {1, 2});
  m.assign(ArrayView<int>::from_data(data, {2, 2}));
  EXPECT_EQ(out, (std::vector<int>{0, 2, 1, 3}));
  // The last element sits at 1 * 2 + 1 * 2 = 4, one past the end.
  EXPECT_ERROR_CHAIN(ArrayViewMut<int>::from_data(out, {2, 2}, {2, 2}),
                     "view of shape [2, 2] with strides [2, 2] at offset 0 reaches element 4 but the data holds 4 "
                     "elements");
}

TEST(ViewSlice, OneAxisMatchesHandComputedSelections) {
  struct Case {
    std::int64_t start;
    std::optional<std::int64_t> end;
    std::int64_t step;
    std::vector<int> want;
    // Stride 0 is expected whenever at most one position is selected, whatever the step was.
    std::int64_t want_stride;
  };
  // Axis of length 10 holding 0..9.
  const Case cases[] = {
      {0, std::nullopt, 1, iota(10), 1},
      {2, 5, 1, {2, 3, 4}, 1},
      {-3, std::nullopt, 1, {7, 8, 9}, 1},
      {0, -1, 2, {0, 2, 4, 6, 8}, 2},
      {0, 10, 3, {0, 3, 6, 9}, 3},
      {-10, 2, 1, {0, 1}, 1},
      // A negative step walks the range [start, end) backwards from end - 1.
      {0, std::nullopt, -1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, -1},
      {2, 8, -3, {7, 4}, -3},
      {-4, -1, -2, {8, 6}, -2},
      // A step longer than the range selects the first position alone.
      {1, 3, 5, {1}, 0},
      {1, 3, -5, {2}, 0},
      // An end before the start, or a start at the end, leaves the axis empty.
      {5, 2, 1, {}, 0},
      {-2, -5, 1, {}, 0},
      {10, std::nullopt, 1, {}, 0},
      {3, 3, -1, {}, 0},
  };
  const std::vector<int> data = iota(10);
  const auto v = ArrayView<int>::from_data(data, {10});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("start {} end {} step {}", c.start, c.end ? std::to_string(*c.end) : "none", c.step));
    // Negative bounds count from the end before the range is walked. For {-4, -1, -2} the range is
    // [6, 9), so the walk starts at 8, takes 6 and stops before 4.
    const auto s = v.slice_axis(0, {c.start, c.end, c.step});
    EXPECT_EQ(s.to_vec(), c.want);
    EXPECT_EQ(s.shape(), Shape{c.want.size()});
    EXPECT_EQ(s.strides(), Strides{c.want_stride});
    // An empty selection has no first element to compare with, so its pointer is left unchecked.
    if (!c.want.empty()) {
      EXPECT_EQ(s.data(), data.data() + c.want[0]);
    }
  }
}

TEST(ViewSlice, OutOfRangeBoundsAndStepZeroPanic) {
  const std::vector<int> data = iota(10);
  const auto v = ArrayView<int>::from_data(data, {10});
  // Bounds from -10 to 10 are accepted on this axis; out-of-range ones panic instead of being
  // clamped.
  EXPECT_PANIC(v.slice_axis(0, {11, std::nullopt, 1}), "slice start 11 is out of range for an axis of length 10");
  EXPECT_PANIC(v.slice_axis(0, {-11, std::nullopt, 1}), "slice start -11 is out of range for an axis of length 10");
  EXPECT_PANIC(v.slice_axis(0, {0, 11, 1}), "slice end 11 is out of range for an axis of length 10");
  EXPECT_PANIC(v.slice_axis(0, {0, -12, 1}), "slice end -12 is out of range for an axis of length 10");
  EXPECT_PANIC(v.slice_axis(0, {0, 5, 0}), "slice step must not be 0");
  // Here the axis number is what is out of range: the reported len is the number of axes.
  EXPECT_PANIC(v.slice_axis(1, {}), "index out of bounds: the len is 1 but the index is 1");
}

TEST(ViewSlice, StepsOnTwoAxesOfATransposedView) {
  // [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]] seen transposed: 4 x 3.
  const std::vector<int> data = iota(12);
  const auto t = ArrayView<int>::from_data(data, {3, 4}).reversed_axes();
  // The transpose has strides {1, 4}. Starting at row 1 moves the base to 1 and doubles the first
  // stride; walking the columns back from 2 adds 2 * 4, giving base 9 and stride -8.
  const auto s = t.slice_axis(0, {1, std::nullopt, 2}).slice_axis(1, {0, std::nullopt, -2});
  // Rows 1 and 3 of the transpose, columns 2 then 0.
  EXPECT_EQ(s.shape(), (Shape{2, 2}));
  EXPECT_EQ(s.strides(), (Strides{2, -8}));
  EXPECT_EQ(s.to_vec(), (std::vector<int>{9, 1, 11, 3}));
}

TEST(ViewAxes, IndexCollapsePermuteReverseInsert) {
  const std::vector<int> data = iota(24);
  const auto v = ArrayView<int>::from_data(data, {2, 3, 4});

  const auto row = v.index_axis(1, 2);
  EXPECT_EQ(row.shape(), (Shape{2, 4}));
  EXPECT_EQ(row.to_vec(), (std::vector<int>{8, 9, 10, 11, 20, 21, 22, 23}));
  // Selects the same elements as index_axis but keeps the axis at length 1, so the rank does not
  // change.
  const auto kept = v.collapse_axis(1, 2);
  EXPECT_EQ(kept.shape(), (Shape{2, 1, 4}));
  EXPECT_EQ(kept.to_vec(), row.to_vec());
  EXPECT_PANIC(v.index_axis(1, 3), "index out of bounds: the len is 3 but the index is 3");
  // Same text as the panic above for another reason: there the index exceeded an axis of length 3,
  // here axis 3 is asked of a view with 3 axes.
  EXPECT_PANIC(v.index_axis(3, 0), "index out of bounds: the len is 3 but the index is 3");

  const auto p = v.permuted_axes({2, 0, 1});
  EXPECT_EQ(p.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(p.strides(), (Strides{1, 12, 4}));
  EXPECT_EQ(p.data(), v.data());
  // Both reach element 23: 3 * 1 + 1 * 12 + 2 * 4 through the permuted strides, 1 * 12 + 2 * 4 + 3
  // through the original ones.
  EXPECT_EQ(p.at({3, 1, 2}), v.at({1, 2, 3}));
  EXPECT_EQ(v.permuted_axes({0, 1, 2}).strides(), v.strides());
  EXPECT_PANIC(v.permuted_axes({0, 3, 1}), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_PANIC(v.permuted_axes({0, 0, 1}), "axes [0, 0, 1] are not a permutation of the axes of shape [2, 3, 4]");
  EXPECT_PANIC(v.permuted_axes({1, 0}), "axes [1, 0] are not a permutation of the axes of shape [2, 3, 4]");

  const auto r = v.reversed_axes();
  EXPECT_EQ(r.shape(), (Shape{4, 3, 2}));
  EXPECT_EQ(r.strides(), (Strides{1, 4, 12}));

  const auto m = ArrayView<int>::from_data(data, {2, 3});
  // The new axis has stride 0, so its 4 positions alias one element and no data is added: (1, 2,
  // 3) reads 3 + 2 + 0 = 5.
  const auto wide = m.insert_axis(2, 4);
  EXPECT_EQ(wide.shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(wide.strides(), (Strides{3, 1, 0}));
  EXPECT_EQ(wide.at({1, 2, 3}), 5);
  EXPECT_EQ(m.insert_axis(0, 5).strides(), (Strides{0, 3, 1}));
  EXPECT_EQ(m.insert_axis(1).shape(), (Shape{2, 1, 3}));
  EXPECT_EQ(m.insert_axis(1, 0).len(), 0u);
  // Position 2, used above, appends after the last axis and is the highest one allowed.
  EXPECT_PANIC(m.insert_axis(3), "insertion index (is 3) should be <= len (is 2)");
  const auto scalar = m.index_axis(0, 1).index_axis(0, 2);
  EXPECT_EQ(scalar.ndim(), 0u);
  EXPECT_EQ(scalar.insert_axis(0, 3).to_vec(), (std::vector<int>{5, 5, 5}));
}

TEST(ViewAxes, ElementAccess) {
  const std::vector<int> data = iota(6);
  const auto v = ArrayView<int>::from_data(data, {2, 3});
  EXPECT_EQ(v.at({1, 2}), 5);
  const std::vector<std::uint64_t> index = {1, 0};
  EXPECT_EQ(v.at(index), 3);
  EXPECT_EQ(v.get(index), data.data() + 3);
  // Where at panics, get returns a null pointer, both for an index out of range and for one with
  // the wrong number of components.
  EXPECT_EQ(v.get(std::vector<std::uint64_t>{2, 0}), nullptr);
  EXPECT_EQ(v.get(std::vector<std::uint64_t>{1}), nullptr);
  EXPECT_PANIC(v.at({2, 0}), "index out of bounds: the len is 2 but the index is 2");
  EXPECT_PANIC(v.at({0, 3}), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_PANIC(v.at({1}), "index [1] has 1 components but shape [2, 3] has 2 axes");
}

TEST(ViewBroadcast, StretchesLengthOneAxesAndAddsLeadingOnes) {
  struct Case {
    const char* name;
    Shape from;
    Strides strides;
    Shape to;
    // Empty when the broadcast must be refused.
    std::optional<Strides> want;
  };
  // Shapes are aligned at their last axes. Stretched and added axes get stride 0, and length 1 may
  // become 0, but length 0 may not become 1.
  const Case cases[] = {
      {"row over rows", {3}, {1}, {2, 3}, Strides{0, 1}},
      {"column over columns", {2, 1}, {1, 1}, {2, 3}, Strides{1, 0}},
      {"rank 0 everywhere", {}, {}, {2, 2}, Strides{0, 0}},
      {"one to none", {1}, {1}, {0}, Strides{0}},
      {"same shape keeps strides", {2, 3}, {1, 2}, {2, 3}, Strides{1, 2}},
      {"mismatched length", {3}, {1}, {3, 2}, std::nullopt},
      {"more axes than the target", {2, 3}, {3, 1}, {3}, std::nullopt},
      {"none to one", {0}, {1}, {1}, std::nullopt},
  };
  const std::vector<int> data = iota(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = ArrayView<int>::from_data(data, c.from, c.strides);
    const auto b = v.broadcast(c.to);
    // Has to be an ASSERT: it ends the test on a mismatch, before an empty want could be
    // dereferenced below.
    ASSERT_EQ(b.has_value(), c.want.has_value());
    if (b) {
      EXPECT_EQ(b->shape(), c.to);
      EXPECT_EQ(b->strides(), *c.want);
    }
  }
  const auto row = ArrayView<int>::from_data(data, {3});
  EXPECT_EQ(row.broadcast({2, 3})->to_vec(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST(ViewReshape, NeedsStandardLayoutAndTheSameCount) {
  const std::vector<int> data = iota(6);
  const auto v = ArrayView<int>::from_data(data, {2, 3});
  const auto r = v.reshape({3, 1, 2});
  EXPECT_EQ(r.strides(), (Strides{2, 2, 1}));
  EXPECT_EQ(r.at({2, 0, 1}), 5);
  EXPECT_ERROR_CHAIN(v.reshape({4}), "cannot reshape shape [2, 3] (6 elements) into shape [4] (4 elements)");
  // The element counts agree, so only the layout can fail: row-major strides for [3, 2] would be
  // [2, 1].
  EXPECT_ERROR_CHAIN(v.reversed_axes().reshape({6}),
                     "cannot reshape shape [3, 2] with strides [1, 3]: not in standard layout");
}

}  // namespace
}  // namespace halcyte::nd

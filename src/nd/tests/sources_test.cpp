// Every copy and iteration path over one table of source layouts, all cut
// from the same 2 x 3 array
//   [[0, 1, 2],
//    [3, 4, 5]]
// so that each row lists its elements by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/testing.hpp"
#include "nd/array.hpp"

namespace halcyte::nd {
namespace {

// One row of the table: make cuts a view out of the 2 x 3 base, and the other fields are what the
// tests expect of that view, so a new row needs all of them worked out by hand.
struct Source {
  const char* name;
  std::function<ArrayView<int>(const ArrayView<int>&)> make;
  Shape shape;
  std::vector<int> values;  // in row-major order of the indices
  // Layout of to_owned(): kept for a contiguous block, row-major otherwise.
  Strides owned_strides;
  // The storage position of index (0, 0). It is nonzero where a kept block runs backwards:
  // reversed columns start at 2, so index (0, 2) sits at 2 - 2 = 0.
  std::uint64_t owned_offset;
};

// The table is built on the first call and shared by the tests. Its rows hold no view, only
// functions to make one, so each test can apply them to an array of its own.
const std::vector<Source>& sources() {
  static const std::vector<Source> table = {
      {"row-major", [](const ArrayView<int>& v) { return v; }, {2, 3}, {0, 1, 2, 3, 4, 5}, {3, 1}, 0},
      {"transposed", [](const ArrayView<int>& v) { return v.reversed_axes(); }, {3, 2}, {0, 3, 1, 4, 2, 5}, {1, 3}, 0},
      {"reversed columns",
       [](const ArrayView<int>& v) {
         // The range picks the columns first and the negative step then walks them from the end,
         // so a start of 0 still gives columns 2, 1, 0.
         return v.slice_axis(1, {0, std::nullopt, -1});
       },
       {2, 3},
       {2, 1, 0, 5, 4, 3},
       {3, -1},
       2},
      {"reversed both axes",
       [](const ArrayView<int>& v) {
         // Still one gapless block, so the owned copy keeps both negative strides: index (i, j)
         // sits at 5 - 3i - j, from 5 down to 0.
         return v.slice_axis(0, {0, std::nullopt, -1}).slice_axis(1, {0, std::nullopt, -1});
       },
       {2, 3},
       {5, 4, 3, 2, 1, 0},
       {-3, -1},
       5},
      {"every second column",
       [](const ArrayView<int>& v) {
         // Takes columns 0 and 2. The skipped column leaves gaps, so the owned copy is packed,
         // with a row stride of 2 instead of 3.
         return v.slice_axis(1, {0, std::nullopt, 2});
       },
       {2, 2},
       {0, 2, 3, 5},
       {2, 1},
       0},
      {"broadcast row",
       [](const ArrayView<int>& v) {
         // Both rows read the same three elements, while the owned copy must hold six separate
         // ones.
         return *v.index_axis(0, 1).broadcast({2, 3});
       },
       {2, 3},
       {3, 4, 5, 3, 4, 5},
       {3, 1},
       0},
      {"broadcast column",
       [](const ArrayView<int>& v) { return v.index_axis(1, 0).insert_axis(1, 3); },
       {2, 3},
       {0, 0, 0, 3, 3, 3},
       {3, 1},
       0},
      {"last column as 2 x 1",
       [](const ArrayView<int>& v) {
         // The two elements lie three apart in the base and are packed side by side in the copy.
         return v.slice_axis(1, {2, 3, 1});
       },
       {2, 1},
       {2, 5},
       {1, 1},
       0},
      {"zero-length",
       [](const ArrayView<int>& v) {
         // An empty range keeps the axis with length 0. The row-major stride of axis 0 is the
         // length of axis 1, hence 0.
         return v.slice_axis(1, {1, 1, 1});
       },
       {2, 0},
       {},
       {0, 1},
       0},
      {"rank 0", [](const ArrayView<int>& v) { return v.index_axis(0, 1).index_axis(0, 2); }, {}, {5}, {}, 0},
  };
  return table;
}

class Sources : public ::testing::Test {
 protected:
  Array<int> base = Array<int>::from_vec({2, 3}, {0, 1, 2, 3, 4, 5});
};

TEST_F(Sources, ToVecAndForEachFollowRowMajorIndexOrder) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.name);
    const ArrayView<int> v = s.make(base.view());
    EXPECT_EQ(v.shape(), s.shape);
    EXPECT_EQ(v.len(), s.values.size());
    EXPECT_EQ(v.to_vec(), s.values);
    std::vector<int> seen;
    for_each(v, [&seen](int x) { seen.push_back(x); });
    EXPECT_EQ(seen, s.values);
  }
}

TEST_F(Sources, ToOwnedKeepsContiguousBlocksAndOrdersTheRest) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.name);
    const ArrayView<int> v = s.make(base.view());
    const Array<int> owned = v.to_owned();
    // Even a view that covers the whole base must get storage of its own.
    EXPECT_NE(owned.storage(), base.storage());
    EXPECT_EQ(owned.shape(), s.shape);
    EXPECT_EQ(owned.strides(), s.owned_strides);
    EXPECT_EQ(owned.offset(), s.owned_offset);
    EXPECT_EQ(owned.to_vec(), s.values);
    // The copy allocates just what the view shows: four elements for every second column, though
    // they are spread over more of the base.
    EXPECT_EQ(owned.storage()->capacity(), s.values.size() * sizeof(int));

    // Unlike to_owned(), this must not keep a reversed or transposed block: reversed columns go
    // from strides {3, -1} at offset 2 to {3, 1} at offset 0.
    const Array<int> standard = v.as_standard_layout();
    EXPECT_EQ(standard.strides(), standard_strides(s.shape));
    EXPECT_EQ(standard.offset(), 0u);
    EXPECT_EQ(standard.to_vec(), s.values);
  }
}

TEST_F(Sources, AssignCopiesIntoRowMajorAndTransposedDestinations) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.name);
    const ArrayView<int> v = s.make(base.view());
    // No source holds -1, so an element that assign() misses shows up.
    Array<int> row_major = Array<int>::from_elem(s.shape, -1);
    row_major.assign(v);
    EXPECT_EQ(row_major.to_vec(), s.values);

    // A destination laid out column-major: its transpose is row-major storage.
    Shape reversed(s.shape.span());
    std::reverse(reversed.begin(), reversed.end());
    Array<int> storage = Array<int>::from_elem(reversed, -1);
    // For a 2 x 3 source the storage is 3 x 2 with strides {2, 1}, so the destination seen here
    // has strides {1, 2}.
    storage.view_mut().reversed_axes().assign(v);
    EXPECT_EQ(storage.view().reversed_axes().to_vec(), s.values);
  }
}

TEST_F(Sources, ZipVisitsMatchingIndices) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.name);
    const ArrayView<int> v = s.make(base.view());
    const Array<int> copy = Array<int>::from_vec(s.shape, s.values);
    // A transposed output makes the three operands disagree on lane layout.
    Shape reversed(s.shape.span());
    std::reverse(reversed.begin(), reversed.end());
    Array<int> storage = Array<int>::zeros(reversed);
    const ArrayViewMut<int> out = storage.view_mut().reversed_axes();
    // Values are single digits, so the sum tells which pair was visited: matching 3s give 33,
    // while 1 paired with 3 would give 31.
    zip_for_each(out, v, copy.view(), [](int& o, int a, int b) { o = a + 10 * b; });
    std::vector<int> want;
    for (int x : s.values) want.push_back(11 * x);
    EXPECT_EQ(out.view().to_vec(), want);

    std::vector<std::pair<int, int>> pairs;
    zip_for_each(copy.view(), v, [&pairs](int a, int b) { pairs.emplace_back(a, b); });
    // Stops here on a wrong count, since the loop below indexes s.values by the position in pairs.
    ASSERT_EQ(pairs.size(), s.values.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].first, s.values[i]);
      EXPECT_EQ(pairs[i].second, s.values[i]);
    }
  }
}

TEST_F(Sources, ForEachWritesThroughMutableViews) {
  for (const Source& s : sources()) {
    // Broadcast views repeat elements; writing through them is not offered.
    if (std::string_view(s.name).starts_with("broadcast")) continue;
    SCOPED_TRACE(s.name);
    Array<int> a = base;
    // Cut from the copy, not from base, so that the distance below is taken within one array.
    const ArrayView<int> v = s.make(a.view());
    // The same cut through a mutable view: offsets agree since the layout does.
    const std::int64_t offset = v.data() - a.data();
    ArrayViewMut<int> m = a.view_mut();
    // The span covers all six elements, and the offset places index (0, 0) in it, which lets
    // negative strides reach back towards the start.
    auto cut = ArrayViewMut<int>::from_data(std::span<int>(m.data(), 6), v.shape(), v.strides(),
                                            static_cast<std::uint64_t>(offset));
    for_each(cut, [](int& x) { x += 100; });
    std::vector<int> want = s.values;
    for (int& x : want) x += 100;
    EXPECT_EQ(cut.view().to_vec(), want);
    // Writing through the copy's view must leave the array it was copied from unchanged.
    EXPECT_EQ(base.to_vec(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

TEST(Lanes, ContiguousOperandsMergeIntoLongLanes) {
  const Array<int> a = Array<int>::from_vec({2, 3}, {0, 1, 2, 3, 4, 5});
  struct Seen {
    std::uint64_t len;
    std::int64_t stride_a;
    std::int64_t stride_b;
  };
  std::vector<Seen> lanes;
  // The callback gets one length for both operands and a stride for each, counted in elements.
  const auto record = [&lanes](std::uint64_t n, Lane<const int> x, Lane<const int> y) {
    lanes.push_back({n, x.stride, y.stride});
  };
  // Both operands are row-major without gaps, so the two rows of three join into one lane of six.
  for_each_lane(record, a.view(), a.view());
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(lanes[0].len, 6u);

  lanes.clear();
  const Array<int> t = a.view().reversed_axes().as_standard_layout();
  // Same 3 x 2 shape, but strides {1, 3} against {2, 1}: the axes cannot merge for both operands,
  // which leaves three lanes of two.
  for_each_lane(record, a.view().reversed_axes(), t.view());
  ASSERT_EQ(lanes.size(), 3u);
  EXPECT_EQ(lanes[0].len, 2u);
  EXPECT_EQ(lanes[0].stride_a, 3);
  EXPECT_EQ(lanes[0].stride_b, 1);

  // Both views have six elements, so the check has to compare shapes and not just lengths.
  EXPECT_PANIC(zip_for_each(a.view(), t.view(), [](int, int) {}), "zipped views differ in shape: [2, 3] and [3, 2]");
}

}  // namespace
}  // namespace halcyte::nd

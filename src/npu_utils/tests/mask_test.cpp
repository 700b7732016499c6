/*
 * Tests mask_array, which keeps the shape of its source and fills each cell either with the source
 * element `before` places back on every axis or with a fill value. Small cases are checked against
 * tables worked out by hand. Varied layouts and storage types are checked against reference_mask
 * and against mask_cell_value evaluated for each cell, with bits compared rather than values. The
 * remaining tests pin what happens at the borders: MaskError for bad amounts, a panic for reads
 * past the source, and wrapping near the 64-bit limits.
 */
#include "npu_utils/mask.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"
#include "npu_utils/tests/pair_fixtures.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::ArrayView;
using nd::bits_of;
using nd::iota;
using nd::Shape;
using nd::Slice;

using testing::F;
using testing::I64_MAX;
using testing::I64_MIN;
using testing::text_of;

using Masking = std::vector<AxisPair>;

// The masking rule written plainly: cell p reads source index p - before on
// every axis when 0 <= p - before < len - after there, else takes the fill
// value (small test amounts, so no 64-bit wrapping).
template <typename T>
Array<T> reference_mask(const ArrayView<T>& src, const Masking& masking, T fill) {
  return Array<T>::from_shape_fn(src.shape(), [&](std::span<const std::uint64_t> p) {
    Shape at;
    for (std::size_t k = 0; k < p.size(); ++k) {
      const std::int64_t s = static_cast<std::int64_t>(p[k]) - masking[k].before;
      // The upper limit applies to the source index, not to the output cell. With length 6 and {1,
      // 2}, s is p - 1 and must stay below 4, so cells 1 to 4 read 0 to 3 and cells 0 and 5 take
      // the fill. With {1, 1} on length 5 the last cell still reads source 3, so no fill appears
      // at the end.
      if (s < 0 || s >= static_cast<std::int64_t>(src.shape()[k]) - masking[k].after) return fill;
      at.push_back(static_cast<std::uint64_t>(s));
    }
    // A negative `after` moves the limit past the axis, so the test above does not by itself keep
    // s inside the source. Callers must choose amounts for which it does.
    return src.at(at.span());
  });
}

// mask_array against the plain rule, and against the library evaluating
// mask_cell_value cell by cell.
template <typename T>
void expect_masked_like_reference(const ArrayView<T>& src, const Masking& masking, T fill) {
  const Array<T> got = mask_array(src, std::span<const AxisPair>(masking), fill);
  const Array<T> want = reference_mask(src, masking, fill);
  // A shape mismatch ends the helper here, before cells are compared.
  ASSERT_EQ(got.shape(), src.shape());
  // The result must be plain row-major whatever the strides of the source.
  EXPECT_EQ(got.strides(), nd::standard_strides(src.shape()));
  // Comparing bits lets NaN match NaN and tells -0 from +0, which == would not.
  EXPECT_EQ(bits_of(got.view()), bits_of(want.view()));
  const Array<T> by_rule = Array<T>::from_shape_fn(
      src.shape(), [&](std::span<const std::uint64_t> i) { return mask_cell_value<T>(src, masking, fill, i); });
  EXPECT_EQ(bits_of(by_rule.view()), bits_of(want.view()));
}

TEST(MaskArray, OneAxisCases) {
  struct Case {
    std::uint64_t len;
    AxisPair pair;
    std::vector<int> want;
  };
  // For {5, {-2, 1}} the source index is p + 2 and the limit is 4: cells 0 and 1 read 2 and 3, and
  // cell 2 would read 4, so it and the rest are filled. For {4, {0, -1}} the limit grows to 5, but
  // p ends at 3, so the source comes back unchanged.
  const Case cases[] = {
      {4, {0, 0}, {0, 1, 2, 3}},
      {4, {0, 1}, {0, 1, 2, F}},
      {4, {1, 0}, {F, 0, 1, 2}},
      {4, {2, 2}, {F, F, 0, 1}},
      {4, {0, 4}, {F, F, F, F}},
      {4, {4, 0}, {F, F, F, F}},
      {4, {0, -1}, {0, 1, 2, 3}},
      {4, {-1, 0}, {1, 2, 3, F}},
      {5, {1, 1}, {F, 0, 1, 2, 3}},
      {5, {-2, 1}, {2, 3, F, F, F}},
      {5, {-2, 3}, {F, F, F, F, F}},
      {6, {1, 2}, {F, 0, 1, 2, 3, F}},
      {6, {3, 1}, {F, F, F, 0, 1, 2}},
      {6, {2, 4}, {F, F, 0, 1, F, F}},
      {6, {-1, 7}, {F, F, F, F, F, F}},
      // Both negative without any inside cell (which would lie past the source).
      {6, {-8, -1}, {F, F, F, F, F, F}},
      {3, {-9, -2}, {F, F, F}},
      {0, {0, 0}, {}},
      {0, {-3, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("length {} with {}", c.len, c.pair));
    const Array<int> src = iota({c.len});
    const Array<int> got = mask_array(src, std::span<const AxisPair>(&c.pair, 1), F);
    EXPECT_EQ(got.shape(), Shape{c.len});
    EXPECT_EQ(got.to_vec(), c.want);
  }
}

TEST(MaskArray, EveryLayoutMatchesTheCellRule) {
  const Array<int> base = iota({3, 4, 5});
  const Array<int> row = iota({1, 4, 1});
  struct Layout {
    const char* name;
    ArrayView<int> view;
  };
  const Layout layouts[] = {
      {"row-major", base.view()},
      {"transposed", base.view().permuted_axes({2, 0, 1})},
      {"reversed", base.view().slice_axis(1, Slice(0, std::nullopt, -1)).slice_axis(2, Slice(0, std::nullopt, -1))},
      {"stepped", base.view().slice_axis(2, Slice(0, std::nullopt, 2))},
      {"broadcast", *row.view().broadcast({3, 4, 5})},
  };
  const Masking maskings[] = {
      {{0, 0}, {0, 0}, {0, 0}}, {{0, 1}, {0, 1}, {0, 2}}, {{1, 0}, {2, 1}, {1, 2}},   {{-1, 0}, {0, -2}, {1, 1}},
      {{0, 3}, {1, 1}, {0, 0}}, {{0, 0}, {4, 0}, {0, 0}}, {{1, 1}, {-1, 1}, {2, -1}}, {{3, 0}, {-9, -1}, {0, 0}},
  };
  for (const Layout& layout : layouts) {
    for (const Masking& masking : maskings) {
      // The layouts differ in shape, so a masking may ask for more than an axis holds, and
      // mask_array would throw. For example, {4, 0} just fits an axis of length 4 and fills it
      // whole, but is skipped on an axis of length 3.
      bool fits = true;
      for (std::size_t k = 0; k < 3; ++k)
        fits = fits && masking[k].before + masking[k].after <= static_cast<std::int64_t>(layout.view.shape()[k]);
      if (!fits) continue;
      SCOPED_TRACE(
          fmt::format("{} source of shape {}, masking {}", layout.name, layout.view.shape(), text_of(masking)));
      expect_masked_like_reference(layout.view, masking, F);
    }
  }
}

TEST(MaskArray, TwoAxesEachWithTheirMargin) {
  const Array<int> src = iota({2, 2});
  // One axis outside is enough for the fill: {0, 1} on both axes of a 2 by 2 source leaves just
  // cell (0, 0).
  const Masking masking = {{0, 1}, {0, 1}};
  EXPECT_EQ(mask_array(src, std::span<const AxisPair>(masking), F).to_vec(), (std::vector<int>{0, F, F, F}));
  const Array<int> wide = iota({3, 4});
  // Row 0 has no source row and is filled. Rows 1 and 2 read source rows 0 and 1, whose first two
  // columns survive: 0, 1 and 4, 5.
  const Masking shifted = {{1, 0}, {0, 2}};
  EXPECT_EQ(mask_array(wide, std::span<const AxisPair>(shifted), F).to_vec(),
            (std::vector<int>{F, F, F, F, 0, 1, F, F, 4, 5, F, F}));
}

TEST(MaskArray, RankZeroAndEmptySources) {
  const Array<float> scalar = Array<float>::from_elem({}, 3.5f);
  // Without axes nothing can push the single cell outside, so the element is kept and the fill is
  // unused.
  EXPECT_EQ(mask_array(scalar, std::span<const AxisPair>(), 0.0f).to_vec(), std::vector<float>{3.5f});
  const Array<int> empty = iota({2, 0, 3});
  // {0, 3} equals the length of its axis, which the extent check still accepts.
  const Masking masking = {{1, 0}, {0, 0}, {0, 3}};
  const Array<int> got = mask_array(empty, std::span<const AxisPair>(masking), F);
  EXPECT_EQ(got.shape(), (Shape{2, 0, 3}));
  EXPECT_EQ(got.len(), 0u);
}

TEST(MaskArray, Errors) {
  const Array<int> src = iota({2, 5});
  struct Case {
    Masking masking;
    std::string message;
  };
  // The extent check compares the sum of a pair with its axis: {-1, 4} gives 3, which is more than
  // 2, although one of its amounts is negative.
  const Case cases[] = {
      {{{0, 0}, {0, 0}, {0, 0}}, "the length of masking should be equal to the number of dimensions 2, but was 3"},
      {{{0, 0}}, "the length of masking should be equal to the number of dimensions 2, but was 1"},
      // The length check comes before the extent check.
      {{{9, 9}}, "the length of masking should be equal to the number of dimensions 2, but was 1"},
      {{{0, 0}, {3, 3}}, "the masking [(0, 0), (3, 3)] should not exceed shape [2, 5]"},
      {{{2, 1}, {0, 0}}, "the masking [(2, 1), (0, 0)] should not exceed shape [2, 5]"},
      {{{-1, 4}, {0, 0}}, "the masking [(-1, 4), (0, 0)] should not exceed shape [2, 5]"},
      // Two huge margins whose 64-bit sum would wrap to a negative number.
      {{{0, 0}, {I64_MAX, I64_MAX}},
       "the masking [(0, 0), (9223372036854775807, 9223372036854775807)] should not exceed shape [2, 5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.masking));
    try {
      (void)mask_array(src, std::span<const AxisPair>(c.masking), 0);
      // Reached when the call returns without throwing.
      ADD_FAILURE() << "no error";
    } catch (const MaskError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A rank-0 source with a pair.
  const Masking one = {{0, 0}};
  EXPECT_ERROR_CHAIN((void)mask_array(Array<int>::from_elem({}, 1), std::span<const AxisPair>(one), 0),
                     "the length of masking should be equal to the number of dimensions 0, but was 1");
}

// Both margins of an axis negative: inside cells can select source indexes
// at or past the axis end. The checked lookup stops there, at the first such
// cell in row-major order, instead of reading outside the source.
TEST(MaskArray, BothMarginsNegativeStopAtTheFirstCellPastTheSource) {
  struct Case {
    Shape shape;
    Masking masking;
    std::string message;
  };
  // For length 4 and {-1, -1} the source index is p + 1 and the limit is 5, so cell 3 counts as
  // inside and asks for index 4. In the last case row 0 reads source row 2 and is fine. Cell (1,
  // 0) is filled because of axis 1, so (1, 1) is the first to ask for row 3.
  const Case cases[] = {
      {{4}, {{-1, -1}}, "index out of bounds: the len is 4 but the index is 4"},
      {{4}, {{-2, -1}}, "index out of bounds: the len is 4 but the index is 4"},
      {{3, 4}, {{0, 0}, {-1, -2}}, "index out of bounds: the len is 4 but the index is 4"},
      {{3, 4}, {{-2, -2}, {1, 0}}, "index out of bounds: the len is 3 but the index is 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.masking));
    const Array<int> src = iota(c.shape);
    EXPECT_PANIC((void)mask_array(src, std::span<const AxisPair>(c.masking), F), c.message);
  }
  // Another axis keeps every cell outside: nothing is read, so nothing stops.
  const Array<int> src = iota({3, 4});
  // Axis 1 has the limit 4 - 4 = 0, so no cell is inside, even where axis 0 would select row 3.
  const Masking masking = {{-1, -1}, {0, 4}};
  EXPECT_EQ(mask_array(src, std::span<const AxisPair>(masking), F).to_vec(), std::vector<int>(12, F));
}

// Margins near the 64-bit limits pass the exact extent check; the rule's
// two's-complement arithmetic then puts every cell outside.
TEST(MaskArray, ExtremeMarginsFollowTheWrappingRule) {
  const Array<int> src = iota({3});
  // With before at I64_MIN, p - before wraps to I64_MIN + p, which is negative. With after at
  // I64_MIN, the limit 3 - after wraps to a negative number. In the last pair the sum is 0, the
  // source index starts at I64_MAX and the limit is negative again.
  for (const AxisPair pair :
       {AxisPair{I64_MIN, 0}, AxisPair{0, I64_MIN}, AxisPair{I64_MIN, I64_MIN}, AxisPair{I64_MIN + 1, I64_MAX}}) {
    SCOPED_TRACE(fmt::format("{}", pair));
    EXPECT_EQ(mask_array(src, std::span<const AxisPair>(&pair, 1), F).to_vec(), (std::vector<int>{F, F, F}));
  }
}

TEST(MaskArray, NaNsAndFillKeepTheirBits) {
  const float nan_payload = std::bit_cast<float>(0x7FC12345u);
  const Array<float> src = Array<float>::from_vec({4}, {nan_payload, -0.0f, 2.0f, 3.0f});
  const float fill = std::bit_cast<float>(0xFFC00ABCu);
  const AxisPair pair{1, 1};
  std::vector<std::uint32_t> bits;
  for (float v : mask_array(src, std::span<const AxisPair>(&pair, 1), fill).to_vec())
    bits.push_back(std::bit_cast<std::uint32_t>(v));
  // {1, 1} on length 4 reads sources 0 to 2 into cells 1 to 3, so the fill, the NaN, -0 and 2.0
  // appear in that order and 3.0 drops out.
  EXPECT_EQ(bits, (std::vector<std::uint32_t>{0xFFC00ABCu, 0x7FC12345u, 0x80000000u, 0x40000000u}));

  const Array<double> d = Array<double>::from_vec({2}, {1.0, 2.0});
  // This is a signaling NaN. Arithmetic on it would set its quiet bit, so the check below passes
  // only if the fill is moved without being computed with.
  const double dnan = std::bit_cast<double>(0xFFF0000000000001ull);
  const AxisPair tail{0, 1};
  EXPECT_EQ(std::bit_cast<std::uint64_t>(mask_array(d, std::span<const AxisPair>(&tail, 1), dnan).to_vec()[1]),
            0xFFF0000000000001ull);
}

TEST(MaskIndexHelpers, SubtractPerPairAndCheckTheirLengths) {
  const std::uint64_t index[] = {0, 5, 2};
  const Masking masking = {{1, 0}, {-2, 3}};
  // The result has one entry per pair, so the third index is ignored: 0 - 1 = -1 and 5 + 2 = 7.
  // The limits follow the same way, 4 - 0 and 6 - 3.
  EXPECT_EQ(mask_source_index(index, masking), (std::vector<std::int64_t>{-1, 7}));
  EXPECT_EQ(mask_index_limits(Shape{4, 6, 9}, masking), (std::vector<std::int64_t>{4, 3}));
  const Masking wrapping = {{I64_MIN, I64_MIN}};
  const std::uint64_t one[] = {1};
  // 1 - I64_MIN does not fit in 64 bits and wraps to I64_MIN + 1.
  EXPECT_EQ(mask_source_index(one, wrapping), (std::vector<std::int64_t>{I64_MIN + 1}));
  EXPECT_EQ(mask_index_limits(Shape{1}, wrapping), (std::vector<std::int64_t>{I64_MIN + 1}));

  // With more pairs than indexes, the lookup stops at the first index that is missing: 2 for two
  // indexes, 1 for a shape of one axis.
  const Masking three = {{0, 0}, {0, 0}, {0, 0}};
  EXPECT_PANIC((void)mask_source_index(std::span<const std::uint64_t>(index, 2), three),
               "index out of bounds: the len is 2 but the index is 2");
  EXPECT_PANIC((void)mask_index_limits(Shape{4}, three), "index out of bounds: the len is 1 but the index is 1");
}

template <typename T>
class MaskEveryStorageType : public ::testing::Test {};

TYPED_TEST_SUITE(MaskEveryStorageType, nd::StorageTypes);

TYPED_TEST(MaskEveryStorageType, MasksBitForBit) {
  using T = TypeParam;
  // The factors run from 1 to 12 and the constant is odd, so the twelve 64-bit patterns differ
  // even where the product wraps.
  const Array<T> src = Array<T>::from_shape_fn({3, 4}, [](std::span<const std::uint64_t> i) {
    return nd::from_bits<T>(0x8877665544332211ull * (i[0] * 4 + i[1] + 1));
  });
  const T fill = nd::from_bits<T>(0xF1E2D3C4B5A69788ull);
  expect_masked_like_reference(src.view(), {{1, 0}, {0, 2}}, fill);
  // The reversed view is 4 by 3. On its second axis {-1, 1} gives the source index p + 1 with
  // limit 2, so column 0 reads column 1 and the other columns are filled.
  expect_masked_like_reference(src.view().reversed_axes(), {{0, 1}, {-1, 1}}, fill);
}

}  // namespace
}  // namespace halcyte

/*
 * Tests slicing with steps against a separately written selection rule, together with the index
 * helpers around it. slice_with_step has two routes: a row-major source with a spec that
 * check_4d_positive_steps accepts is copied row by row, and other combinations go through general
 * slicing. The routes agree on valid input but differ in how they treat negative starts, extra
 * entries and errors. The tests therefore store equal elements in several layouts, or alter the
 * spec, to choose the route, then compare shapes and elements in row-major order.
 */
#include "npu_utils/slice.hpp"

#include <cstdint>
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
using nd::Shape;
using nd::Slice;
using nd::Strides;

using testing::I64_MAX;
using testing::I64_MIN;

// Text for failure traces; an absent end prints as nothing, so a reversed whole axis reads [0..
// step -1].
std::string show(const std::vector<Slice>& spec) {
  std::string out;
  for (const Slice& s : spec)
    out += fmt::format("[{}..{} step {}]", s.start, s.end ? fmt::format("{}", *s.end) : "", s.step);
  return out;
}

// ---------------------------------------------------------------------------
// Lengths and the four-axis check.

TEST(SteppedSliceLen, CountsSelectedPositions) {
  struct Case {
    Slice slice;
    std::uint64_t want;
  };
  // For a non-empty range with a positive step the count is (end - start - 1) / step + 1: {0, 10,
  // 3} gives 9 / 3 + 1 = 4 and {0, 9, 3} gives 8 / 3 + 1 = 3, the division rounding down.
  const Case cases[] = {
      {{0, 10, 3}, 4},  // 0, 3, 6, 9
      {{0, 10, 1}, 10},
      {{3, 4, 7}, 1},  // a step past the end still selects the start
      {{0, 0, 1}, 0},
      {{-3, 2, 1}, 5},  // a negative start is not counted from an end
      {{1, 3, 5}, 1},
      {{0, 9, 3}, 3},
      // Empty ranges select nothing, whatever the step.
      {{5, 5, 3}, 0},
      {{5, 2, 1}, 0},
      {{5, 2, 3}, 0},
      {{5, -7, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show({c.slice}));
    const std::vector<Slice> spec{c.slice};
    EXPECT_EQ(stepped_slice_len(spec), Shape{c.want});
  }
  const std::vector<Slice> spec{{0, 10, 3}, {2, 4, 1}, {1, 2, 9}};
  EXPECT_EQ(stepped_slice_len(spec), (Shape{4, 2, 1}));
  EXPECT_EQ(stepped_slice_len({}), Shape{});
}

TEST(SteppedSliceLen, StopsOnMissingEndZeroStepAndOverflow) {
  // The function sees the slice entries and no axis lengths, so an open end cannot be filled in
  // and stops the call.
  const std::vector<Slice> no_end{{0, 4, 1}, {0, 4, 1}, {0, std::nullopt, 1}};
  EXPECT_PANIC(stepped_slice_len(no_end), "called `Option::unwrap()` on a `None` value");
  const std::vector<Slice> zero_step{{0, 4, 1}, {0, 4, 0}};
  EXPECT_PANIC(stepped_slice_len(zero_step), "attempt to divide by zero");
  // end - start - 1 wraps to INT64_MIN, whose quotient by -1 does not fit.
  const std::vector<Slice> overflow{{I64_MIN, 1, -1}};
  EXPECT_PANIC(stepped_slice_len(overflow), "attempt to divide with overflow");
}

TEST(Check4dPositiveSteps, AcceptsOnlyTheRowCopyCases) {
  // A valid entry, repeated so that in the rejected four-entry cases a single altered entry
  // decides the answer.
  const Slice ok{0, 4, 1};
  struct Case {
    const char* name;
    std::vector<Slice> spec;
    bool want;
  };
  // Acceptance needs exactly four entries, an end on each, positive steps, and step 1 on the
  // innermost axis, where the selected elements must be adjacent to be copied as one run. Steps
  // above 1 on the outer axes merely skip whole runs.
  const Case cases[] = {
      {"steps 1 2 3 1", {{0, 4, 1}, {0, 4, 2}, {0, 4, 3}, {0, 4, 1}}, true},
      {"negative start is not examined", {{-2, 4, 1}, ok, ok, ok}, true},
      {"innermost step 2", {ok, ok, ok, {0, 4, 2}}, false},
      {"innermost step -1", {ok, ok, ok, {0, 4, -1}}, false},
      {"step 0 on axis 1", {ok, {0, 4, 0}, ok, ok}, false},
      {"negative step on axis 2", {ok, ok, {0, 4, -1}, ok}, false},
      {"missing end on axis 0", {{0, std::nullopt, 1}, ok, ok, ok}, false},
      {"missing end on axis 3", {ok, ok, ok, {0, std::nullopt, 1}}, false},
      {"three entries", {ok, ok, ok}, false},
      {"five entries", {ok, ok, ok, ok, ok}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_4d_positive_steps(c.spec), c.want);
  }
}

// ---------------------------------------------------------------------------
// slice_with_step

// The positions a slice selects on an axis of `len`, in result order, by the
// library's slicing rules (written out independently here).
std::vector<std::uint64_t> positions(std::uint64_t len, const Slice& s) {
  const auto n = static_cast<std::int64_t>(len);
  // Negative bounds count from the end of the axis: -3 on length 4 becomes 1.
  const std::int64_t start = s.start < 0 ? s.start + n : s.start;
  std::int64_t end = s.end ? (*s.end < 0 ? *s.end + n : *s.end) : n;
  // An end before the start means an empty selection, not an error.
  if (end < start) end = start;
  std::vector<std::uint64_t> out;
  if (s.step > 0) {
    for (std::int64_t i = start; i < end; i += s.step) out.push_back(static_cast<std::uint64_t>(i));
  } else {
    // A negative step selects from the same half-open range but starts at its last position: {1,
    // 5, -2} visits 4 and then 2.
    for (std::int64_t i = end - 1; i >= start; i += s.step) out.push_back(static_cast<std::uint64_t>(i));
  }
  return out;
}

// The expected result: shape and elements in row-major order.
template <typename T>
std::pair<Shape, std::vector<T>> expected_slice(const ArrayView<T>& src, const std::vector<Slice>& spec) {
  std::vector<std::vector<std::uint64_t>> pos;
  Shape shape;
  // Goes by the axes of the source, so entries of the spec beyond them are ignored.
  for (std::size_t k = 0; k < src.ndim(); ++k) {
    pos.push_back(positions(src.shape()[k], spec[k]));
    shape.push_back(pos.back().size());
  }
  std::vector<T> values;
  // Called for its row-major walk over the result's indices; the array it returns is dropped. Each
  // result index q is translated to the source through pos, and an empty selection makes no calls,
  // leaving `values` empty.
  Array<std::uint8_t>::from_shape_fn(shape, [&](std::span<const std::uint64_t> q) {
    Shape index;
    for (std::size_t k = 0; k < q.size(); ++k) index.push_back(pos[k][q[k]]);
    values.push_back(src.at(index));
    return std::uint8_t{0};
  });
  return {shape, values};
}

// Element i of the fixture holds a value derived from i, so a misplaced
// element shows.
template <typename T>
Array<T> numbered(const Shape& shape) {
  std::vector<T> values(nd::checked_len(shape));
  // Values run from 1 to 101 and repeat, which fits the narrowest element type used. Elements
  // fewer than 101 places apart always differ.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i % 101 + 1);
  return Array<T>::from_vec(shape, values);
}

// The same elements as `row_major`, stored in another layout.
template <typename T>
Array<T> column_major(const Array<T>& row_major) {
  // Storing the transposed array in row-major order and then reversing the axes again restores the
  // original indices with the first axis adjacent in memory. For shape {4, 3, 5, 6} the strides
  // become {1, 4, 12, 60}.
  std::vector<std::size_t> reversed(row_major.ndim());
  for (std::size_t k = 0; k < reversed.size(); ++k) reversed[k] = reversed.size() - 1 - k;
  const Array<T> t = row_major.view().permuted_axes(reversed).as_standard_layout();
  const Array<T> back = t.view().permuted_axes(reversed).to_owned();
  // Relies on to_owned keeping the memory order of the view. If it repacked the elements, the
  // tests would run on a row-major source without anyone noticing.
  EXPECT_FALSE(back.is_standard_layout());
  return back;
}

template <typename T>
Array<T> reversed_axis(const Array<T>& row_major, std::size_t axis) {
  // The reversed copy, stored with a negative stride along `axis`, holding
  // the same elements as `row_major` at the same indices.
  const Array<T> flipped = row_major.view().slice_axis(axis, Slice(0, std::nullopt, -1)).as_standard_layout();
  // Reversing twice restores the order of the elements, but the second reversal is just a view, so
  // its negative stride carries over into the owned copy.
  const Array<T> back = flipped.view().slice_axis(axis, Slice(0, std::nullopt, -1)).to_owned();
  EXPECT_LT(back.strides()[axis], 0);
  return back;
}

// Runs the same body for elements of 1, 2, 4 and 8 bytes, so that an offset taken in the wrong
// unit shows up.
template <typename T>
class SliceWithStepTyped : public ::testing::Test {};
using Widths = ::testing::Types<std::uint8_t, std::int16_t, float, double>;
TYPED_TEST_SUITE(SliceWithStepTyped, Widths);

// Every source layout and every spec against the independent expectation.
TYPED_TEST(SliceWithStepTyped, MatchesTheSelectedPositions) {
  using T = TypeParam;
  const Array<T> base = numbered<T>({4, 3, 5, 6});
  struct Source {
    const char* name;
    Array<T> array;
  };
  const Source sources[] = {
      {"row-major", base},
      {"column-major", column_major(base)},
      {"reversed axis 2", reversed_axis(base, 2)},
      {"reversed axis 3", reversed_axis(base, 3)},
  };
  // The two groups describe the row-major source; the other layouts send all of these specs down
  // the general path. The spec with start -3 relies on its open end to avoid the row copy, which
  // rejects negative starts. On length 4 its range -3..-1 resolves to 1..3.
  const std::vector<std::vector<Slice>> specs = {
      // Four-axis row copies.
      {{0, 4, 2}, {0, 3, 1}, {1, 5, 3}, {1, 5, 1}},
      {{0, 4, 1}, {0, 3, 1}, {0, 5, 1}, {0, 6, 1}},  // everything: one block
      {{1, 3, 1}, {0, 3, 1}, {0, 5, 1}, {0, 6, 1}},  // whole inner axes
      {{0, 4, 1}, {0, 3, 2}, {0, 5, 1}, {0, 6, 1}},  // whole rows, stepped axis 1
      {{0, 4, 2}, {0, 3, 1}, {0, 5, 1}, {0, 6, 1}},  // whole rows, stepped axis 0
      {{0, 4, 1}, {1, 2, 1}, {0, 5, 1}, {0, 6, 1}},
      {{0, 4, 3}, {0, 3, 2}, {0, 5, 1}, {2, 3, 1}},
      {{1, 3, 5}, {2, 3, 1}, {4, 5, 9}, {0, 6, 1}},  // steps past the ranges
      {{0, 4, 1}, {0, 3, 1}, {0, 5, 1}, {3, 3, 1}},  // empty runs
      {{2, 2, 1}, {0, 3, 1}, {0, 5, 1}, {0, 6, 1}},  // empty on axis 0
      {{0, 4, 1}, {0, 3, 1}, {3, 3, 1}, {0, 6, 1}},  // empty on axis 2
      {{0, 4, 1}, {1, 1, 4}, {0, 5, 1}, {0, 6, 1}},  // empty with a step above 1
      // The general path.
      {{0, 4, 1}, {0, 3, 1}, {0, 5, 1}, {0, 6, 2}},
      {{0, std::nullopt, 1}, {1, std::nullopt, 1}, {0, 5, 2}, {1, 5, 1}},
      {{0, 4, -1}, {0, 3, 1}, {1, 5, -2}, {0, 6, 1}},
      {{-3, -1, 1}, {-2, std::nullopt, 1}, {0, 5, 1}, {-4, 6, 1}},
      {{0, 4, 1}, {0, 3, 1}, {0, 5, 1}, {0, 6, 1}, {7, 1, 3}},  // extra entry ignored
      {{3, 1, 1}, {0, 3, 1}, {0, 5, 1}, {0, std::nullopt, -3}},
  };
  for (const Source& source : sources) {
    for (const auto& spec : specs) {
      SCOPED_TRACE(fmt::format("{} {}", source.name, show(spec)));
      const auto [shape, values] = expected_slice(source.array.view(), spec);
      const Array<T> got = slice_with_step(source.array, spec);
      EXPECT_EQ(got.shape(), shape);
      EXPECT_EQ(got.to_vec(), values);
      // The result must own its elements even when the spec selects the whole array.
      EXPECT_NE(got.storage(), source.array.storage());
    }
  }
}

// A qualifying spec gives the same array on the row-copy path (row-major
// source) as on the general path (a source in another layout, or a spec the
// row-copy path does not take).
TEST(SliceWithStep, RowCopyAndGeneralPathsAgree) {
  const Array<std::int32_t> base = numbered<std::int32_t>({3, 4, 5, 7});
  const Array<std::int32_t> other = column_major(base);
  // The fourth spec selects one element, the last: 2 * 140 + 3 * 35 + 4 * 7 + 6 = 419 of 420. Its
  // steps of 4 reach past the ends and must not add positions.
  const std::vector<std::vector<Slice>> specs = {
      {{0, 3, 2}, {0, 4, 1}, {0, 5, 3}, {0, 7, 1}}, {{1, 3, 1}, {1, 4, 2}, {2, 5, 1}, {3, 7, 1}},
      {{0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 7, 1}}, {{2, 3, 4}, {3, 4, 4}, {4, 5, 4}, {6, 7, 1}},
      {{1, 1, 2}, {0, 4, 1}, {0, 5, 1}, {0, 7, 1}},  // empty range, step 2
      {{0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {5, 5, 1}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(show(spec));
    // Without this a spec that fails the check would compare the general path with itself.
    ASSERT_TRUE(check_4d_positive_steps(spec));
    // A fifth entry, ignored by the general path, keeps the row-major
    // source off the row-copy path.
    std::vector<Slice> five = spec;
    five.push_back({0, 1, 1});
    const Array<std::int32_t> rows = slice_with_step(base, spec);
    // Row copies come out packed in row-major order, which the general path does not promise, so
    // its results are compared by shape and elements alone.
    EXPECT_EQ(rows.strides(), nd::standard_strides(rows.shape()));
    for (const Array<std::int32_t>& general : {slice_with_step(other, spec), slice_with_step(base, five)}) {
      EXPECT_EQ(general.shape(), rows.shape());
      EXPECT_EQ(general.to_vec(), rows.to_vec());
    }
  }
}

TEST(SliceWithStep, ZeroLengthAndRankZeroSources) {
  // An axis of length 0 counts as row-major: the row-copy path applies, and
  // the empty range on that axis returns an empty result.
  const Array<float> empty = Array<float>::zeros({2, 0, 3, 4});
  const std::vector<Slice> qualifying{{0, 2, 1}, {0, 0, 1}, {0, 3, 1}, {0, 4, 1}};
  const Array<float> a = slice_with_step(empty, qualifying);
  EXPECT_EQ(a.shape(), (Shape{2, 0, 3, 4}));
  EXPECT_TRUE(a.is_empty());
  const std::vector<Slice> general{{0, 2, 1}, {0, 0, 1}, {0, 3, 2}, {0, 4, 1}};
  // Step 2 over 0..3 keeps positions 0 and 2, so axis 2 has length 2 although the result holds no
  // elements.
  EXPECT_EQ(slice_with_step(empty, general).shape(), (Shape{2, 0, 2, 4}));

  const Array<double> scalar = Array<double>::from_elem({}, 2.5);
  // No axes need no entries, and the one element is copied.
  const Array<double> s = slice_with_step(scalar, {});
  EXPECT_EQ(s.shape(), Shape{});
  EXPECT_EQ(s.to_vec(), std::vector<double>{2.5});
}

TEST(SliceWithStep, NegativeStepKeepsAReversedBlock) {
  const Array<std::int16_t> a = numbered<std::int16_t>({5});
  const std::vector<Slice> spec{{0, std::nullopt, -1}};
  const Array<std::int16_t> r = slice_with_step(a, spec);
  // The general path keeps the memory order of the sliced view: the block still holds 1 to 5
  // ascending and the stride of -1 reads it backwards. Code that walks the storage directly would
  // see the unreversed order.
  EXPECT_EQ(r.strides(), Strides{-1});
  EXPECT_EQ(r.to_vec(), (std::vector<std::int16_t>{5, 4, 3, 2, 1}));
}

TEST(SliceWithStep, StopsOnBadSpecs) {
  const Array<float> a = numbered<float>({4, 3, 5, 6});
  struct Case {
    const char* name;
    std::vector<Slice> spec;
    const char* text;
  };
  // The step on axis 3 picks the route, so the same bad end 5 on axis 0 yields two different
  // messages. The row copy takes bounds literally, which makes -1 an error instead of a position
  // from the end. A spec with three entries fails the four-axis check, and the general path then
  // looks for an entry for axis 3.
  const Case cases[] = {
      {"row copy, end past axis 0",
       {{0, 5, 2}, {0, 3, 1}, {0, 5, 1}, {0, 6, 1}},
       "index out of range: slice 0..5 of axis 0 with length 4"},
      {"general, end past axis 0",
       {{0, 5, 2}, {0, 3, 1}, {0, 5, 1}, {0, 6, 2}},
       "slice end 5 is out of range for an axis of length 4"},
      {"row copy, end past axis 3",
       {{0, 4, 1}, {0, 3, 1}, {0, 5, 1}, {0, 7, 1}},
       "index out of range: slice 0..7 of axis 3 with length 6"},
      {"row copy, negative start",
       {{-1, 4, 1}, {0, 3, 1}, {0, 5, 1}, {0, 6, 1}},
       "index out of range: slice -1..4 of axis 0 with length 4"},
      // An empty run on axis 3 still needs its bounds inside the axis.
      {"row copy, empty run past axis 3",
       {{0, 4, 1}, {0, 3, 1}, {0, 5, 1}, {9, 2, 1}},
       "index out of range: slice 9..2 of axis 3 with length 6"},
      {"fewer entries than axes",
       {{0, 4, 1}, {0, 3, 1}, {0, 5, 1}},
       "index out of bounds: the len is 3 but the index is 3"},
      {"general, step 0", {{0, 4, 1}, {0, 3, 0}, {0, 5, 1}, {0, 6, 2}}, "slice step must not be 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_PANIC(slice_with_step(a, c.spec), c.text);
  }
  // The failed calls must leave the source as it was.
  EXPECT_EQ(a.to_vec(), numbered<float>({4, 3, 5, 6}).to_vec());
}

TEST(SliceWithStep, ThreeAxisSourceWithAFourAxisSpec) {
  const Array<std::uint8_t> a = numbered<std::uint8_t>({2, 3, 4});
  const std::vector<Slice> spec{{0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 1, 1}};
  EXPECT_PANIC(slice_with_step(a, spec), "index out of range: a four-axis slice of an array of shape [2, 3, 4]");
  // This range selects nothing, so the call returns before the number of axes is compared, and the
  // shape {2, 0, 4, 1} comes from the four entries, not from the three-axis source.
  const std::vector<Slice> empty{{0, 2, 1}, {1, 1, 1}, {0, 4, 1}, {0, 1, 1}};
  const Array<std::uint8_t> r = slice_with_step(a, empty);
  EXPECT_EQ(r.shape(), (Shape{2, 0, 4, 1}));
}

TEST(SliceWithStep, ResultTooLargeStopsLikePadding) {
  // Lengths from the slice entries alone; nothing is allocated or read.
  const Array<float> a = numbered<float>({1, 1, 1, 1});
  // Both large ends also lie far beyond the source's axes of length 1, so getting the size message
  // shows that the result's size is checked before the bounds.
  const std::vector<Slice> spec{{0, I64_MAX, 1}, {0, I64_MAX, 1}, {0, 1, 1}, {0, 1, 1}};
  EXPECT_PANIC(slice_with_step(a, spec),
               "shape [9223372036854775807, 9223372036854775807, 1, 1] has more than 9223372036854775807 elements");
}

// ---------------------------------------------------------------------------
// Index lists and slice bounds.

TEST(IndexLists, UnsignedStrides) {
  // Longer than the views need: shape {4, 5} covers the first 20 elements and rank 0 just one.
  const std::vector<float> data(60);
  const auto v = ArrayView<float>::from_data(data, {4, 5});
  EXPECT_EQ(unsigned_strides(v), (nd::AxisList<std::uint64_t>{5, 1}));
  // The inserted axis repeats the same elements three times, which a stride of 0 expresses.
  EXPECT_EQ(unsigned_strides(v.insert_axis(1, 3)), (nd::AxisList<std::uint64_t>{5, 0, 1}));
  EXPECT_EQ(unsigned_strides(ArrayView<float>::from_data(data, {})), nd::AxisList<std::uint64_t>{});
  // Reversing axis 1 makes its stride -1, which has no unsigned value.
  EXPECT_PANIC(unsigned_strides(v.slice_axis(1, Slice(0, std::nullopt, -1))),
               "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

TEST(IndexLists, LengthsAndStridesAtPositions) {
  const std::vector<float> data(20);
  const auto v = ArrayView<float>::from_data(data, {4, 5});
  const auto flipped = v.slice_axis(0, Slice(0, std::nullopt, -1));
  struct Case {
    std::vector<std::uint64_t> axes;
    Shape lengths;
    Strides strides;
  };
  // Results follow the order of the requested axes, repeats included: {1, 0} gives lengths {5, 4}
  // and strides {1, 5}.
  const Case cases[] = {
      {{}, {}, {}},
      {{1, 1}, {5, 5}, {1, 1}},
      {{1}, {5}, {1}},
      {{1, 0}, {5, 4}, {1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.axes, ", ")));
    EXPECT_EQ(axis_lengths_at(v, c.axes), c.lengths);
    EXPECT_EQ(axis_strides_at(v, c.axes), c.strides);
  }
  const std::vector<std::uint64_t> both{0, 1};
  // These strides are signed, so a reversed axis is reported as it is, where unsigned_strides
  // would stop.
  EXPECT_EQ(axis_strides_at(flipped, both), (Strides{-5, 1}));
  // Axis 0 is valid, so the failure comes from the second entry, one past the last axis.
  const std::vector<std::uint64_t> bad{0, 2};
  EXPECT_PANIC(axis_lengths_at(v, bad), "index out of bounds: the len is 2 but the index is 2");
  EXPECT_PANIC(axis_strides_at(v, bad), "index out of bounds: the len is 2 but the index is 2");
}

TEST(ResolveSliceBounds, NormalisesAgainstTheLength) {
  struct Case {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::uint64_t len;
    std::pair<std::uint64_t, std::uint64_t> want;
  };
  const std::optional<std::int64_t> none;
  // Negative bounds have the length added, then both are clamped to 0..len: {2, -2} on 10 gives
  // 2..8, and {-20, 20} gives 0..10. A selection that ends up empty is always returned as {0, 0},
  // so {3, 3} does not keep its position. The extreme integers check that adding the length and
  // clamping do not overflow.
  const Case cases[] = {
      {none, none, 10, {0, 10}},
      {-3, none, 10, {7, 10}},
      {2, -2, 10, {2, 8}},
      {-20, 20, 10, {0, 10}},
      {5, 3, 10, {0, 0}},
      {12, none, 10, {0, 0}},
      {none, -10, 10, {0, 0}},
      {10, none, 10, {0, 0}},
      {-10, -9, 10, {0, 1}},
      {none, none, 0, {0, 0}},
      {-1, 1, 0, {0, 0}},
      {3, 3, 10, {0, 0}},
      {I64_MIN, I64_MAX, 10, {0, 10}},
      {none, none, static_cast<std::uint64_t>(I64_MAX), {0, static_cast<std::uint64_t>(I64_MAX)}},
  };
  for (const Case& c : cases) {
    // -999 stands for an absent bound in the trace and is not passed to the function.
    SCOPED_TRACE(fmt::format("{} {} {}", c.start.value_or(-999), c.end.value_or(-999), c.len));
    EXPECT_EQ(resolve_slice_bounds(c.start, c.end, c.len), c.want);
  }
}

}  // namespace
}  // namespace halcyte

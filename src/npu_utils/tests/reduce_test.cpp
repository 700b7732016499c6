/*
 * Checks axis reductions at three levels: iterators that turn a shape and strides into flat output
 * offsets, loops that fold each value into the slot the iterator names, and reduce_array, which is
 * compared with a naive fold over input indices. The order of folding is part of the contract, so
 * most combining functions here give another result when operands are reordered, and float sums
 * are compared bit for bit with a plain loop. Offset iterators are single-pass and handed over to
 * the lane reduction that consumes them.
 */
#include "npu_utils/reduce.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::ArrayView;
using nd::Shape;
using nd::Slice;

// Leaves the iterator exhausted, so that a caller can go on to check that next() keeps returning
// nothing.
std::vector<std::uint64_t> drain(OffsetIter& it) {
  std::vector<std::uint64_t> out;
  while (std::optional<std::uint64_t> t = it.next()) out.push_back(*t);
  return out;
}

// ---------------------------------------------------------------------------
// Offset walkers.

TEST(OffsetWalkers, YieldRowMajorOffsets) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;
    std::vector<std::uint64_t> want;
  };
  // An offset is the sum of index times stride, with the last axis moving fastest: shape {2, 3}
  // with strides {1, 2} gives 0, 2, 4 for the first row and 1, 3, 5 for the second. Rank 0 has one
  // multi-index, hence the single 0. Stride 99 belongs to an axis of length 1 and so never
  // contributes.
  const Case cases[] = {
      {{}, {}, {0}},
      {{3}, {2}, {0, 2, 4}},
      {{2, 3}, {3, 1}, {0, 1, 2, 3, 4, 5}},
      {{2, 3}, {1, 2}, {0, 2, 4, 1, 3, 5}},
      {{2, 3}, {0, 1}, {0, 1, 2, 0, 1, 2}},
      {{2, 1, 2}, {10, 99, 1}, {0, 1, 10, 11}},
      {{2, 0, 3}, {3, 3, 1}, {}},  // no multi-index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("shape [{}] strides [{}]", fmt::join(c.shape, ", "), fmt::join(c.strides, ", ")));
    BoxedOffsets it = boxed_fixed_rank_iter(c.shape, c.strides);
    EXPECT_EQ(drain(*it), c.want);
    EXPECT_EQ(it->next(), std::nullopt);  // stays ended
    // The boxed iterator has a fixed-rank type at these ranks, so the general walker is built
    // directly to hold it to the same offsets.
    StridedOffsets general(c.shape, c.strides);
    EXPECT_EQ(drain(general), c.want);
    EXPECT_EQ(general.next(), std::nullopt);
  }
}

TEST(OffsetWalkers, FixedUpToRankTwelveGeneralAbove) {
  for (std::size_t rank : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE(rank);
    std::vector<std::uint64_t> shape(rank, 1);
    shape[0] = 2;
    shape[rank - 1] = 3;
    shape[rank / 2] = 2;
    std::vector<std::uint64_t> strides(rank);
    // Powers of two give each axis its own bit, so a stride applied to the wrong axis changes the
    // offset. At rank 11 the long axes have strides 1, 32 and 1024, and the last offset is 1 + 32
    // + 2 * 1024 = 2081.
    for (std::size_t k = 0; k < rank; ++k) strides[k] = std::uint64_t{1} << k;
    BoxedOffsets it = boxed_fixed_rank_iter(shape, strides);
    EXPECT_EQ(dynamic_cast<StridedOffsets*>(it.get()) != nullptr, rank > MAX_FIXED_RANK);
    // The naive enumeration of the three axes longer than 1.
    std::vector<std::uint64_t> want;
    for (std::uint64_t a = 0; a < 2; ++a)
      for (std::uint64_t b = 0; b < 2; ++b)
        for (std::uint64_t c = 0; c < 3; ++c)
          want.push_back(a * strides[0] + b * strides[rank / 2] + c * strides[rank - 1]);
    EXPECT_EQ(drain(*it), want);
  }
}

TEST(OffsetWalkers, StopOnListsOfDifferentLengths) {
  // Twelve lengths still go to a fixed-rank walker and thirteen to the general one; each path
  // detects the mismatch by its own means, hence the two messages.
  const std::vector<std::uint64_t> shape12(12, 2), strides11(11, 1), shape13(13, 2), strides12(12, 1);
  EXPECT_PANIC(boxed_fixed_rank_iter(shape12, strides11),
               "called `Result::unwrap()` on an `Err` value: TryFromSliceError(())");
  EXPECT_PANIC(boxed_fixed_rank_iter(shape13, strides12),
               "assertion failed: `(left == right)`\n  left: `13`,\n right: `12`");
}

// ---------------------------------------------------------------------------
// Lane reductions.

// Offsets from a list, counting how often it is asked.
class ListOffsets final : public OffsetIter {
 public:
  // The counter is borrowed, not owned: the iterator is moved into the reduction and destroyed
  // there, while the test reads the count afterwards. It must therefore outlive the iterator.
  ListOffsets(std::vector<std::uint64_t> offsets, int* asked) : offsets_(std::move(offsets)), asked_(asked) {}
  // Calls that find the list finished are counted as well.
  std::optional<std::uint64_t> next() override {
    ++*asked_;
    if (next_ == offsets_.size()) return std::nullopt;
    return offsets_[next_++];
  }

 private:
  std::vector<std::uint64_t> offsets_;
  std::size_t next_ = 0;
  int* asked_;
};

// Order-revealing: folding 1 then 2 into 0 gives 12, 2 then 1 gives 21.
std::int32_t digits(std::int32_t acc, std::int32_t x) { return acc * 10 + x; }

TEST(ReduceLanes, FoldsInOrderAndStopsAtTheShorterSequence) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> values;
    std::vector<std::uint64_t> targets;
    std::vector<std::int32_t> want;
    int asked;
  };
  // A target is fetched before the loop looks for a value, so the count is the shorter length plus
  // one: four values with four targets ask 5 times, and no values still ask once. In the first
  // case slot 0 receives 1 then 3, (0 * 10 + 1) * 10 + 3 = 13, and slot 1 receives 2 then 4,
  // giving 24.
  const Case cases[] = {
      {"same slot in order", {1, 2, 3, 4}, {0, 1, 0, 1}, {13, 24, 0}, 5},
      {"no values", {}, {0, 1}, {0, 0, 0}, 1},  // asked once, entry unused
      {"targets shorter", {1, 2, 3}, {2}, {0, 0, 1}, 2},
      {"targets longer", {5}, {1, 2, 2}, {0, 5, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> out(3, 0);
    int asked = 0;
    reduce_lanes<std::int32_t>(c.values, out, std::make_unique<ListOffsets>(c.targets, &asked), digits);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(asked, c.asked);
  }
  std::vector<std::int32_t> out(2, 0);
  const std::vector<std::int32_t> values{1, 2};
  int asked = 0;
  EXPECT_PANIC(reduce_lanes<std::int32_t>(
                   values, out, std::make_unique<ListOffsets>(std::vector<std::uint64_t>{1, 5}, &asked), digits),
               "index out of bounds: the len is 2 but the index is 5");
}

TEST(ReduceLanesMasked, FoldsOnlyFlaggedValues) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> mask;
    std::vector<std::uint64_t> targets;
    std::vector<std::int32_t> want;
  };
  const std::vector<std::int32_t> values{1, 2, 3, 4};
  // Flags, values and targets advance together, so a cleared flag still uses up its target. In the
  // first case 1 and 3 go to slot 0 and make 13, any non-zero flag such as 7 counting as set, and
  // 4 goes to slot 1. A mask shorter than the values ends the fold: two flags leave just 1 and 2,
  // giving 12.
  const Case cases[] = {
      {"some flags", {1, 0, 7, 1}, {0, 0, 0, 1}, {13, 4}},
      {"all false, bad targets unread", {0, 0, 0, 0}, {9, 9, 9, 9}, {0, 0}},
      {"short mask", {1, 1}, {0, 0, 0, 0}, {12, 0}},
      {"long mask", {1, 1, 1, 1, 1, 1}, {1, 1, 0, 0, 0, 0}, {34, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> out(2, 0);
    int asked = 0;
    reduce_lanes_masked<std::int32_t>(values, out, std::make_unique<ListOffsets>(c.targets, &asked), c.mask, digits);
    EXPECT_EQ(out, c.want);
  }
  std::vector<std::int32_t> out(2, 0);
  const std::vector<std::uint8_t> mask{0, 1};
  int asked = 0;
  // Target 9 belongs to a cleared flag and passes unnoticed; target 2 is the first one used as an
  // index.
  EXPECT_PANIC(reduce_lanes_masked<std::int32_t>(
                   values, out, std::make_unique<ListOffsets>(std::vector<std::uint64_t>{9, 2}, &asked), mask, digits),
               "index out of bounds: the len is 2 but the index is 2");
}

// ---------------------------------------------------------------------------
// Multi-axis reduction.

TEST(GroupOutputStrides, KeptStridesFillTheKeptGroups) {
  // Reduced axes get stride 0, so that moving along them stays on the same output element. The
  // kept strides are dealt out in order to the remaining axes: {5, 1} with axis 1 reduced becomes
  // {5, 0, 1}.
  const std::vector<std::uint64_t> reduced{1}, kept{5, 1};
  EXPECT_EQ(group_output_strides(3, reduced, kept), (std::vector<std::uint64_t>{5, 0, 1}));
  const std::vector<std::uint64_t> reduced2{0, 2}, kept2{1};
  EXPECT_EQ(group_output_strides(3, reduced2, kept2), (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(group_output_strides(0, {}, {}), std::vector<std::uint64_t>{});
  // Reducing axes 0 and 2 of three leaves axis 1 in need of a kept stride, and the list has none.
  EXPECT_PANIC(group_output_strides(3, reduced2, {}), "called `Option::unwrap()` on a `None` value");
}

// The reduction written out: every input index in row-major order, folded
// into the output element of its kept components.
template <typename T, typename F>
Array<T> naive_reduce(const ArrayView<T>& in, const std::vector<std::uint64_t>& axes, T identity, F f,
                      const std::vector<std::uint8_t>* mask, bool keep_dims) {
  // Looking up real axes in the list, rather than walking the list, makes repeats and numbers
  // beyond the rank harmless: {3, 3, 9} on four axes reduces axis 3 once.
  auto listed = [&](std::size_t k) { return std::find(axes.begin(), axes.end(), k) != axes.end(); };
  // The fold runs on the shape without the reduced axes. The output shape may add axes of length
  // 1, which leave the element count unchanged, so the final reshape always fits.
  Shape out_shape, kept_shape;
  for (std::size_t k = 0; k < in.ndim(); ++k) {
    if (!listed(k)) {
      out_shape.push_back(in.shape()[k]);
      kept_shape.push_back(in.shape()[k]);
    } else if (keep_dims) {
      out_shape.push_back(1);
    }
  }
  Array<T> kept = Array<T>::from_elem(kept_shape, identity);
  // Position in the mask, counted in row-major order of the view's indices and not of its memory.
  // It advances for unflagged elements too.
  std::uint64_t i = 0;
  // Used just to visit the indices in row-major order; the array it builds from the returned zeros
  // is discarded.
  Array<std::uint8_t>::from_shape_fn(in.shape(), [&](std::span<const std::uint64_t> index) {
    const bool take = mask == nullptr || (i < mask->size() && (*mask)[i] != 0);
    ++i;
    if (take) {
      Shape o;
      for (std::size_t k = 0; k < index.size(); ++k)
        if (!listed(k)) o.push_back(index[k]);
      T* slot = const_cast<T*>(&kept.view().at(o));
      *slot = f(*slot, in.at(index));
    }
    return std::uint8_t{0};
  });
  return kept.reshape(out_shape);
}

// Order-revealing and wrapping: any reordering or pairing of operands
// changes the result.
std::int32_t mix(std::int32_t acc, std::int32_t x) {
  // Computed in unsigned arithmetic because signed overflow would be undefined; for small operands
  // mix(10, 4) is 10 * 31 + 4 = 314.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(acc) * 31u + static_cast<std::uint32_t>(x));
}

Array<std::int32_t> numbered(const Shape& shape) {
  std::vector<std::int32_t> v(nd::checked_len(shape));
  std::iota(v.begin(), v.end(), 1);
  return Array<std::int32_t>::from_vec(shape, v);
}

TEST(ReduceArray, MatchesTheNaiveFoldOnEveryLayout) {
  const Array<std::int32_t> a4 = numbered({2, 3, 4, 5});
  const Array<std::int32_t> rows = numbered({19, 13});  // more rows than one block, and a remainder
  const Array<std::int32_t> a3 = numbered({3, 4, 6});
  const Array<std::int32_t> empty = numbered({3, 0, 2});
  const Array<std::int32_t> scalar = Array<std::int32_t>::from_elem({}, 42);
  struct Source {
    const char* name;
    ArrayView<std::int32_t> view;
  };
  // The views refer to the arrays above, which must stay alive. Between them they have negative
  // strides, strides larger than the packed ones and, for the inserted axis of length 3, stride 0.
  const Source sources[] = {
      {"row-major", a4.view()},
      {"transposed", a4.view().permuted_axes({3, 1, 0, 2})},
      {"reversed", a4.view().slice_axis(2, Slice(0, std::nullopt, -1)).slice_axis(0, Slice(0, std::nullopt, -1))},
      {"stepped", a4.view().slice_axis(3, Slice(0, std::nullopt, 2))},
      {"broadcast", a3.view().insert_axis(1, 3)},
      {"rows", rows.view()},
      {"rows transposed", rows.view().reversed_axes()},
      {"zero-length", empty.view()},
      {"rank 0", scalar.view()},
  };
  // Every list is applied to every source, whatever its rank, so lists with axes the source lacks
  // are expected to work, as are repeated and unsorted ones.
  const std::vector<std::vector<std::uint64_t>> axis_lists = {
      {}, {0}, {1}, {2}, {3}, {2, 1}, {0, 2}, {0, 3}, {1, 3}, {0, 1, 2, 3}, {3, 3, 9}, {1, 1, 0},
  };
  std::vector<std::uint8_t> pattern(500);
  // Starts 0 0 2 3 0 0 1 0 3, so flags other than 1 occur, and at 500 entries it is longer than
  // the largest source, which has 247 elements.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 3 == 1 ? 0 : i % 5);
  // Elements after the first 17 count as unflagged.
  const std::vector<std::uint8_t> short_mask(17, 1);
  const std::vector<std::uint8_t> all_false(500, 0);
  struct MaskCase {
    const char* name;
    const std::vector<std::uint8_t>* mask;
  };
  const MaskCase masks[] = {
      {"no mask", nullptr}, {"pattern", &pattern}, {"short", &short_mask}, {"all false", &all_false}};
  for (const Source& s : sources)
    for (const auto& axes : axis_lists)
      for (const MaskCase& m : masks)
        for (bool keep : {false, true}) {
          SCOPED_TRACE(fmt::format("{} axes [{}] {} keep {}", s.name, fmt::join(axes, ", "), m.name, keep));
          const FlagMask mask = m.mask ? FlagMask(*m.mask) : std::nullopt;
          // The starting value 7 is not neutral for mix, which turns it into 217 + x at the first
          // step. Applying it twice, or once per block, would show in the result.
          const Array<std::int32_t> got = reduce_array(s.view, axes, 7, mix, mask, keep);
          const Array<std::int32_t> want = naive_reduce<std::int32_t>(s.view, axes, 7, mix, m.mask, keep);
          ASSERT_EQ(got.shape(), want.shape());
          EXPECT_TRUE(got.is_standard_layout());
          EXPECT_EQ(got.to_vec(), want.to_vec());
        }
}

TEST(ReduceArray, ShapesOfTheWorkedExamples) {
  const Array<std::int32_t> a = numbered({2, 3, 4, 5});
  const auto plus = [](std::int32_t x, std::int32_t y) { return x + y; };
  EXPECT_EQ(reduce_array(a.view(), {2, 1}, 0, plus, std::nullopt, false).shape(), (Shape{2, 5}));
  EXPECT_EQ(reduce_array(a.view(), {2, 1}, 0, plus, std::nullopt, true).shape(), (Shape{2, 1, 1, 5}));
  // Element (i, d) sums the 12 inputs (i, *, *, d), whose values are their
  // flat indices plus 1.
  const Array<std::int32_t> r = reduce_array(a.view(), {2, 1}, 0, plus, std::nullopt, false);
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t d = 0; d < 5; ++d) {
      std::int32_t want = 0;
      for (std::uint64_t j = 0; j < 12; ++j) want += static_cast<std::int32_t>(i * 60 + j * 5 + d + 1);
      // For i = 0 and d = 0 the inputs are 1, 6, ... 56, whose sum is 342.
      EXPECT_EQ(r.at({i, d}), want);
    }
  const Array<std::int32_t> b = numbered({2, 3, 4});
  EXPECT_EQ(reduce_array(b.view(), {0, 2}, 0, plus, std::nullopt, false).shape(), Shape{3});
  EXPECT_EQ(reduce_array(b.view(), {0, 2}, 0, plus, std::nullopt, true).shape(), (Shape{1, 3, 1}));
  // One axis given alone.
  EXPECT_EQ(reduce_array(b.view(), 1, 0, plus, std::nullopt, true).to_vec(),
            reduce_array(b.view(), {1}, 0, plus, std::nullopt, true).to_vec());
}

TEST(ReduceArray, EmptyAxesAndRankZero) {
  const auto plus = [](std::int32_t x, std::int32_t y) { return x + y; };
  // A listed axis of length 0: every output is the identity.
  const Array<std::int32_t> e = Array<std::int32_t>::zeros({3, 0, 2});
  const Array<std::int32_t> r = reduce_array(e.view(), {1}, 5, plus, std::nullopt, false);
  EXPECT_EQ(r.shape(), (Shape{3, 2}));
  EXPECT_EQ(r.to_vec(), std::vector<std::int32_t>(6, 5));
  // A kept axis of length 0: an empty result of that shape.
  const Array<std::int32_t> k = reduce_array(e.view(), {0}, 5, plus, std::nullopt, true);
  EXPECT_EQ(k.shape(), (Shape{1, 0, 2}));
  // Rank 0: combine(identity, x), axes ignored.
  const Array<std::int32_t> s = Array<std::int32_t>::from_elem({}, 4);
  // There is no axis to reduce, so keep_dims adds nothing to the shape and the single element is
  // folded once: mix(10, 4).
  const Array<std::int32_t> rs = reduce_array(s.view(), {0, 3}, 10, mix, std::nullopt, true);
  EXPECT_EQ(rs.shape(), Shape{});
  EXPECT_EQ(rs.to_vec(), std::vector<std::int32_t>{mix(10, 4)});
}

// Float sums keep the sequential order: another order gives another result.
TEST(ReduceArray, FloatSumsFoldSequentially) {
  const auto plus = [](float x, float y) { return x + y; };
  // Row-wise: ((((0 + 1e8) + 1) - 1e8) + 1) = 1, while pairing gives 0 and
  // the reverse order gives 0 too.
  const Array<float> one = Array<float>::from_vec({1, 4}, {1e8f, 1.0f, -1e8f, 1.0f});
  EXPECT_EQ(reduce_array(one.view(), {1}, 0.0f, plus, std::nullopt, false).to_vec(), std::vector<float>{1.0f});
  EXPECT_EQ(reduce_array(one.view().reversed_axes(), {0}, 0.0f, plus, std::nullopt, false).to_vec(),
            std::vector<float>{1.0f});

  // Many rows of mixed magnitudes, along either axis, bit for bit against
  // the sequential loop.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  // Magnitudes from about 2^-20 to 2^20 make rounding depend on the order of the additions.
  std::uniform_int_distribution<int> exponent(-20, 20);
  const std::uint64_t n = 37, m = 129;
  std::vector<float> v(n * m);
  for (float& x : v) x = std::ldexp(mantissa(gen), exponent(gen));
  const Array<float> a = Array<float>::from_vec({n, m}, v);
  const std::vector<float> by_row = reduce_array(a.view(), {1}, 0.0f, plus, std::nullopt, false).to_vec();
  const std::vector<float> by_col = reduce_array(a.view(), {0}, 0.0f, plus, std::nullopt, false).to_vec();
  int differs_from_pairs = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    float seq = 0.0f;
    for (std::uint64_t j = 0; j < m; ++j) seq += v[i * m + j];
    // Comparing bit patterns also separates 0.0 from -0.0, which == treats as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(by_row[i]), std::bit_cast<std::uint32_t>(seq)) << "row " << i;
    // Sums even and odd columns apart, as a two-lane loop would. At least one row must differ from
    // the sequential sum, or the bit comparisons would also pass for a reordered fold.
    float even = 0.0f, odd = 0.0f;
    for (std::uint64_t j = 0; j < m; ++j) (j % 2 == 0 ? even : odd) += v[i * m + j];
    differs_from_pairs += (even + odd) != seq;
  }
  EXPECT_GT(differs_from_pairs, 0) << "the data does not tell the orders apart";
  // Each column sum takes its terms from rows in ascending order, although they lie m elements
  // apart in memory.
  for (std::uint64_t j = 0; j < m; ++j) {
    float seq = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) seq += v[i * m + j];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(by_col[j]), std::bit_cast<std::uint32_t>(seq)) << "column " << j;
  }
}

}  // namespace
}  // namespace halcyte

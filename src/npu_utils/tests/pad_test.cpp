/*
 * Tests pad_array, where a positive amount adds fill cells at one end of an axis and a negative
 * amount crops the source there. Results are compared with reference_pad, which applies the rule
 * cell by cell, or with tables worked out by hand. The same paddings go through the form that
 * takes four pairs in an array and the form that takes a span, and both must agree. Further tests
 * cover rejected shapes, outputs too large to hold, exact bits of floats and other storage types,
 * and the split of signed amounts into pad and crop parts.
 */
#include "npu_utils/pad.hpp"

#include <algorithm>
#include <array>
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

using Padding = std::vector<AxisPair>;

// The padding rule cell by cell, straight from its definition: output cell o
// takes source index o - before on every axis when that index lies in the
// kept range [crop_before, len - crop_after) of its axis, else the fill value.
template <typename T>
Array<T> reference_pad(const ArrayView<T>& src, const Padding& padding, T fill) {
  // Lengths are summed as signed numbers, so negative amounts shorten the axis. The caller must
  // keep each sum from going negative, or the cast would turn it into a huge length.
  Shape out;
  for (std::size_t k = 0; k < padding.size(); ++k)
    out.push_back(
        static_cast<std::uint64_t>(padding[k].before + static_cast<std::int64_t>(src.shape()[k]) + padding[k].after));
  return Array<T>::from_shape_fn(out, [&](std::span<const std::uint64_t> o) {
    Shape at;
    for (std::size_t k = 0; k < o.size(); ++k) {
      // For length 5 and {-2, 3} the output has 6 cells and the source index is o + 2. The kept
      // range is 2 to 5 with 5 excluded, so cells 0 to 2 read 2, 3 and 4 and the last three take
      // the fill.
      const std::int64_t i = static_cast<std::int64_t>(o[k]) - padding[k].before;
      const std::int64_t lo = std::max<std::int64_t>(-padding[k].before, 0);
      const std::int64_t hi = static_cast<std::int64_t>(src.shape()[k]) - std::max<std::int64_t>(-padding[k].after, 0);
      // When the crop takes more than the axis holds, lo passes hi and every cell is filled:
      // length 2 with {-3, 4} gives lo = 3 and hi = 2.
      if (i < lo || i >= hi) return fill;
      at.push_back(static_cast<std::uint64_t>(i));
    }
    return src.at(at.span());
  });
}

template <typename T>
void expect_padded_like_reference(const ArrayView<T>& src, const Padding& padding, T fill) {
  const Array<T> got = pad_array(src, std::span<const AxisPair>(padding), fill);
  const Array<T> want = reference_pad(src, padding, fill);
  // The output shape depends on the padding, so it is settled before any cells are compared.
  ASSERT_EQ(got.shape(), want.shape());
  // The result is row-major even when the source is reversed, stepped or broadcast.
  EXPECT_TRUE(got.is_standard_layout());
  EXPECT_EQ(got.strides(), nd::standard_strides(got.shape()));
  EXPECT_EQ(bits_of(got.view()), bits_of(want.view()));
}

// Sources of one layout kind over the values of `base`, made with the
// library's own view operations.
struct Layout {
  const char* name;
  // Takes the base array when called, so the table holds recipes and the test builds each view
  // when its turn comes.
  std::function<ArrayView<int>(const Array<int>&)> make;
};

TEST(PadArray, EveryLayoutMatchesTheCellRule) {
  const Array<int> base = iota({3, 4, 5});
  const Array<int> row = iota({1, 4, 1});
  const Layout layouts[] = {
      {"row-major", [](const Array<int>& a) { return a.view(); }},
      {"transposed",
       [](const Array<int>& a) {
         return a.view().permuted_axes({2, 0, 1});
       }},
      {"reversed axes 0 and 2",
       [](const Array<int>& a) {
         return a.view().slice_axis(0, Slice(0, std::nullopt, -1)).slice_axis(2, Slice(0, std::nullopt, -1));
       }},
      {"stepped", [](const Array<int>& a) { return a.view().slice_axis(2, Slice(0, std::nullopt, 2)); }},
      {"broadcast",
       [&row](const Array<int>&) {
         // The argument is ignored. The view comes from row, captured by reference, so row has to
         // outlive the table. Its axes of length 1 are stretched, so many cells share one element.
         return *row.view().broadcast({3, 4, 5});
       }},
      {"inserted axis of stride 0", [](const Array<int>& a) { return a.view().index_axis(0, 1).insert_axis(1, 3); }},
  };
  // Every layout has axes of at least 3, and no pair here takes away more than 2 in sum, so each
  // output length stays positive and no combination has to be skipped. {-7, 9} crops the whole
  // axis and still grows it by 2, which leaves nothing but fill.
  const Padding paddings[] = {
      {{0, 0}, {0, 0}, {0, 0}},  {{1, 2}, {0, 1}, {2, 0}},  {{-1, 0}, {1, -2}, {-1, -1}}, {{-1, 2}, {2, -1}, {0, 3}},
      {{0, 0}, {-3, 1}, {0, 0}}, {{0, 0}, {0, 0}, {-7, 9}}, {{-2, 0}, {0, 0}, {-1, -1}},  {{3, -3}, {0, 0}, {1, 1}},
  };
  for (const Layout& layout : layouts) {
    const ArrayView<int> src = layout.make(base);
    for (const Padding& padding : paddings) {
      SCOPED_TRACE(fmt::format("{} source of shape {}, padding {}", layout.name, src.shape(), text_of(padding)));
      expect_padded_like_reference(src, padding, F);
    }
  }
}

TEST(PadArray, OneAxisCases) {
  struct Case {
    std::uint64_t len;
    AxisPair pair;
    std::vector<int> want;
  };
  // For {3, {2, -1}} the crop drops element 2 and two fills go in front, giving length 4. An empty
  // source is accepted as long as the padding makes the length positive, and its output is all
  // fill. For {2, {3, -4}} the length is 1 and that cell lies before the source.
  const Case cases[] = {
      {5, {-2, 3}, {2, 3, 4, F, F, F}},
      {3, {-3, 2}, {F, F}},
      {0, {1, 1}, {F, F}},
      {0, {1, 0}, {F}},
      {4, {-1, 1}, {1, 2, 3, F}},
      {3, {2, -1}, {F, F, 0, 1}},
      {3, {-1, 2}, {1, 2, F, F}},
      {3, {0, -2}, {0}},
      {1, {0, 0}, {0}},
      // Cropped by more than the axis holds, padded back to a positive length.
      {2, {-3, 4}, {F, F, F}},
      {2, {3, -4}, {F}},
      {2, {-5, 6}, {F, F, F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("length {} with {}", c.len, c.pair));
    const Array<int> src = iota({c.len});
    const Array<int> got = pad_array(src, std::span<const AxisPair>(&c.pair, 1), F);
    // The expected length comes from the table, so each row also checks before + length + after.
    EXPECT_EQ(got.shape(), Shape{c.want.size()});
    EXPECT_EQ(got.to_vec(), c.want);
  }
}

TEST(PadArray, RankZeroCopiesTheElement) {
  const Array<double> src = Array<double>::from_elem({}, 2.5);
  const Array<double> got = pad_array(src, std::span<const AxisPair>(), 0.0);
  EXPECT_EQ(got.ndim(), 0u);
  EXPECT_EQ(got.to_vec(), std::vector<double>{2.5});
  // A rank-0 view taken out of a larger array reads its own element.
  const Array<int> grid = iota({2, 3});
  const ArrayView<int> one = grid.view().index_axis(0, 1).index_axis(0, 2);
  // The element at (1, 2) is 1 * 3 + 2 = 5. A result of 0 would mean that the position of the view
  // inside its array was ignored.
  EXPECT_EQ(pad_array(one, std::span<const AxisPair>(), F).to_vec(), std::vector<int>{5});
}

TEST(PadArray, ResultOwnsFreshStorage) {
  const Array<int> src = iota({2, 3});
  // Amounts of zero change nothing, which is the case where handing back the source storage would
  // be tempting.
  const Padding zero = {{0, 0}, {0, 0}};
  Array<int> got = pad_array(src, std::span<const AxisPair>(zero), F);
  EXPECT_NE(got.storage(), src.storage());
  // Writing to the result must leave the source as it was.
  got.data_mut()[0] = 99;
  EXPECT_EQ(src.to_vec(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// The four-axis form and the general form on the same sources, including the
// zero-length and over-cropped axes where a block copy could go wrong.
TEST(PadArray, FourAxisFormAgreesWithGeneralForm) {
  const Array<int> base = iota({2, 3, 4, 5});
  const Array<int> empty_axis = iota({2, 0, 4, 5});
  struct Source {
    const char* name;
    ArrayView<int> view;
  };
  // Axis 1 of the last source has length 0. Padding it by {1, 1} gives 2 cells of fill, while {0,
  // 0} leaves it empty and that pairing is skipped below.
  const Source sources[] = {
      {"row-major", base.view()},
      {"transposed", base.view().permuted_axes({0, 2, 3, 1})},
      {"reversed inner axis", base.view().slice_axis(3, Slice(0, std::nullopt, -1))},
      {"inner window of a larger array", base.view().slice_axis(3, Slice(1, 4)).slice_axis(1, Slice(1, 3))},
      {"axis of length 0", empty_axis.view()},
  };
  const std::array<AxisPair, 4> paddings[] = {
      {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}},  {{{0, 0}, {1, 1}, {2, 1}, {0, 0}}},    {{{1, 0}, {0, 2}, {-1, -1}, {-1, 2}}},
      {{{0, 0}, {2, 2}, {0, 0}, {-5, 6}}}, {{{-1, 1}, {1, -1}, {0, 0}, {1, -1}}}, {{{0, 0}, {1, 1}, {1, 1}, {1, 1}}},
  };
  for (const Source& s : sources) {
    for (const auto& padding : paddings) {
      const Padding general(padding.begin(), padding.end());
      SCOPED_TRACE(fmt::format("{} source of shape {}, padding {}", s.name, s.view.shape(), text_of(general)));
      // pad_array throws when an output length is zero or negative, so such pairings are left out
      // here; the Errors test covers them.
      bool positive = true;
      for (std::size_t k = 0; k < 4; ++k)
        positive = positive && padding[k].before + static_cast<std::int64_t>(s.view.shape()[k]) + padding[k].after > 0;
      if (!positive) continue;
      // The argument type picks the form: a std::array of four pairs here, a span in the next
      // call.
      const Array<int> four = pad_array(s.view, padding, F);
      const Array<int> any = pad_array(s.view, std::span<const AxisPair>(general), F);
      ASSERT_EQ(four.shape(), any.shape());
      EXPECT_EQ(four.to_vec(), any.to_vec());
      // Two forms that agree could still share a mistake, so the result is also held against the
      // plain rule.
      EXPECT_EQ(four.to_vec(), reference_pad(s.view, general, F).to_vec());
    }
  }
  // A row-major source and its transpose brought back give the same result.
  const Array<int> copy = base.view().permuted_axes({0, 2, 3, 1}).as_standard_layout();
  const std::array<AxisPair, 4> p = {{{0, 0}, {1, -1}, {2, 0}, {0, 1}}};
  EXPECT_EQ(pad_array(copy, p, F).to_vec(), pad_array(base.view().permuted_axes({0, 2, 3, 1}), p, F).to_vec());
}

TEST(PadArray, FiveAxesAndWideOutputs) {
  const Array<int> base = iota({2, 1, 3, 2, 2});
  expect_padded_like_reference(base.view(), {{1, 0}, {0, 2}, {-1, 1}, {0, 0}, {2, -1}}, F);
  // Reversing the axes gives lengths 2, 2, 3, 1, 2, so cropping one from the last axis still
  // leaves one element.
  expect_padded_like_reference(base.view().reversed_axes(), {{0, 0}, {1, 1}, {0, 0}, {0, 3}, {-1, 0}}, F);
  // Fills far longer than one seed run of the fill kernel.
  const Array<int> row = iota({3});
  // The output has 5000 + 3 + 7001 = 12004 cells. The four bytes of the fill differ from each
  // other, so a fill copied out of step would be seen.
  expect_padded_like_reference(row.view(), {{5000, 7001}}, 0x12345678);
}

TEST(PadArray, Errors) {
  const Array<int> cube = iota({3, 2, 2});
  const Array<int> vec = iota({0});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The number of pairs is checked before the output lengths: the second case breaks both rules
  // and reports the count. The message lists all output lengths, not just the bad one. The space
  // at the end of the count message is part of the expected text.
  const Case cases[] = {
      {"four pairs for three axes",
       [&] {
         const Padding p = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
         (void)pad_array(cube, std::span<const AxisPair>(p), 0);
       },
       "the length of padding should be equal to the number of dimensions, 3, but was 4 "},
      {"one pair short, output lengths also non-positive",
       [&] {
         const Padding p = {{-9, 0}, {0, 0}};
         (void)pad_array(cube, std::span<const AxisPair>(p), 0);
       },
       "the length of padding should be equal to the number of dimensions, 3, but was 2 "},
      {"four-axis form on three axes", [&] { (void)pad_array(cube, std::array<AxisPair, 4>{}, 0); },
       "the length of padding should be equal to the number of dimensions, 3, but was 4 "},
      {"pairs for a rank-0 source",
       [&] {
         const Padding p = {{0, 0}};
         (void)pad_array(Array<int>::from_elem({}, 1), std::span<const AxisPair>(p), 0);
       },
       "the length of padding should be equal to the number of dimensions, 0, but was 1 "},
      {"an axis cropped to nothing",
       [&] {
         // The lengths are 3 + 0, 2 - 2 and 2 + 3, hence [3, 0, 5].
         const Padding p = {{0, 0}, {-1, -1}, {1, 2}};
         (void)pad_array(cube, std::span<const AxisPair>(p), 0);
       },
       "output shape ([3, 0, 5]) should be positive"},
      {"a negative length, all listed",
       [&] {
         const Array<int> src = iota({4, 1, 3});
         const Padding p = {{0, 0}, {-1, -1}, {0, 0}};
         (void)pad_array(src, std::span<const AxisPair>(p), 0);
       },
       "output shape ([4, -1, 3]) should be positive"},
      {"length 0 left as it is",
       [&] {
         // An empty output is refused even when the padding itself does nothing.
         const Padding p = {{0, 0}};
         (void)pad_array(vec, std::span<const AxisPair>(p), 0);
       },
       "output shape ([0]) should be positive"},
      {"amounts whose sum passes the 64-bit range",
       [&] {
         // Twice I64_MIN plus 1 is -18446744073709551615, which does not fit in 64 bits. The
         // message must show the exact sum and not a wrapped one.
         const Padding p = {{I64_MIN, I64_MIN}};
         (void)pad_array(iota({1}), std::span<const AxisPair>(p), 0);
       },
       "output shape ([-18446744073709551615]) should be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached when the call returns without throwing.
      ADD_FAILURE() << "no error";
    } catch (const PadError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(PadArray, OutputsTooLargeForAnArrayStop) {
  // Twice I64_MAX plus 1 is 18446744073709551615. It is positive, so the length check lets it
  // through, and it is the element limit that stops the call, with a panic and not a PadError.
  const Padding huge = {{I64_MAX, I64_MAX}};
  EXPECT_PANIC((void)pad_array(iota({1}), std::span<const AxisPair>(huge), 0),
               "shape [18446744073709551615] has more than 9223372036854775807 elements");
  // Each length fits easily, but the product of two lengths of 2^40 + 1 is beyond 2^80, so the
  // element count has to be checked without wrapping.
  const Padding wide = {{std::int64_t{1} << 40, 0}, {std::int64_t{1} << 40, 0}};
  EXPECT_PANIC((void)pad_array(iota({1, 1}), std::span<const AxisPair>(wide), 0),
               "shape [1099511627777, 1099511627777] has more than 9223372036854775807 elements");
}

TEST(PadArray, FloatFillsAndElementsKeepTheirBits) {
  const float nan_payload = std::bit_cast<float>(0x7FC12345u);
  const float neg_nan = std::bit_cast<float>(0xFFA00001u);
  const Array<float> src = Array<float>::from_vec({2, 2}, {neg_nan, -0.0f, 1.5f, nan_payload});
  const Padding padding = {{1, 0}, {0, 1}};
  // -0.0f equals 0 under ==, so treating it as a plain zero fill would lose its sign bit.
  for (float fill : {nan_payload, -0.0f, neg_nan}) {
    SCOPED_TRACE(std::bit_cast<std::uint32_t>(fill));
    const Array<float> got = pad_array(src, std::span<const AxisPair>(padding), fill);
    std::vector<std::uint32_t> bits;
    for (float v : got.to_vec()) bits.push_back(std::bit_cast<std::uint32_t>(v));
    const std::uint32_t f = std::bit_cast<std::uint32_t>(fill);
    // The output is 3 by 3: a row of fill on top, then each source row of two elements followed by
    // one fill.
    EXPECT_EQ(bits, (std::vector<std::uint32_t>{f, f, f, 0xFFA00001u, 0x80000000u, f, 0x3FC00000u, 0x7FC12345u, f}));
  }
  const double dnan = std::bit_cast<double>(0x7FF8000000000ABCull);
  const Array<double> d = Array<double>::from_vec({1, 1, 1, 2}, {-0.0, 1.0});
  const std::array<AxisPair, 4> four = {{{0, 0}, {0, 0}, {0, 0}, {1, 1}}};
  for (double fill : {dnan, -0.0}) {
    const Array<double> got = pad_array(d, four, fill);
    std::vector<std::uint64_t> bits;
    for (double v : got.to_vec()) bits.push_back(std::bit_cast<std::uint64_t>(v));
    const std::uint64_t f = std::bit_cast<std::uint64_t>(fill);
    // One fill on each side of the two elements, this time through the four-axis form.
    EXPECT_EQ(bits, (std::vector<std::uint64_t>{f, 0x8000000000000000ull, 0x3FF0000000000000ull, f}));
  }
}

TEST(SplitSignedPadding, PadAndCropParts) {
  // Each amount goes to one side of the split: {2, -3} becomes pad {2, 0} and crop {0, 3}, with
  // the sign dropped in the crop part.
  const Padding padding = {{2, -3}, {0, 0}, {-1, 4}, {I64_MIN, I64_MAX}};
  const SplitPadding got = split_signed_padding(padding);
  EXPECT_EQ(got.pad, (std::vector<UnsignedAxisPair>{{2, 0}, {0, 0}, {0, 4}, {0, static_cast<std::uint64_t>(I64_MAX)}}));
  // The negation of the most negative amount wraps to itself: 0 in both parts.
  EXPECT_EQ(got.crop, (std::vector<UnsignedAxisPair>{{0, 3}, {0, 0}, {1, 0}, {0, 0}}));
  // No pairs give empty lists, not an error.
  EXPECT_TRUE(split_signed_padding({}).pad.empty());
}

// Every storage type: a pad and crop over a transposed source, compared by
// bits, with fill runs both short and longer than one seed run.
template <typename T>
class PadEveryStorageType : public ::testing::Test {};

TYPED_TEST_SUITE(PadEveryStorageType, nd::StorageTypes);

TYPED_TEST(PadEveryStorageType, PadsAndCropsBitForBit) {
  using T = TypeParam;
  // Each element gets its own multiple of the constant, so a swapped or misplaced element changes
  // the bits.
  const Array<T> src = Array<T>::from_shape_fn({3, 4}, [](std::span<const std::uint64_t> i) {
    return nd::from_bits<T>(0x8877665544332211ull * (i[0] * 4 + i[1] + 1));
  });
  const T fill = nd::from_bits<T>(0xF1E2D3C4B5A69788ull);
  const ArrayView<T> transposed = src.view().reversed_axes();
  // Axis 0 is shifted by one row and loses its last row. Axis 1 keeps columns 2 and 3 and gains
  // three fills, so both directions are mixed on both axes.
  expect_padded_like_reference(src.view(), {{1, -1}, {-2, 3}}, fill);
  // The transposed source is 4 by 3 and the output 6 by 2, so the rows copied here are not
  // contiguous in the source.
  expect_padded_like_reference(transposed, {{0, 2}, {-1, 0}}, fill);
  // Each row becomes 3000 + 4 + 5000 cells, which makes the fill runs long for every element size.
  expect_padded_like_reference(src.view(), {{0, 0}, {3000, 5000}}, fill);
  const Array<T> four = src.reshape({1, 3, 2, 2});
  // On the shape 1, 3, 2, 2 this gives the output 2, 4, 1, 4, so the four-axis form pads three
  // axes and crops the third one in a single call.
  const std::array<AxisPair, 4> p = {{{1, 0}, {0, 1}, {-1, 0}, {1, 1}}};
  const Array<T> got = pad_array(four, p, fill);
  const Array<T> want = reference_pad(four.view(), Padding(p.begin(), p.end()), fill);
  EXPECT_EQ(bits_of(got.view()), bits_of(want.view()));
}

}  // namespace
}  // namespace halcyte

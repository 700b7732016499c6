/*
 * Checks three operations on nd arrays: pad_along_axis adds cells on one axis, pad_height_width
 * pads or crops the middle two axes of a four-axis array, and dilate_height_width spreads those
 * axes apart and fills the gaps. Most tests build a small input with grid, run one operation and
 * compare the shape and the values in row order. They also separate two kinds of failure:
 * EXPECT_ERROR_CHAIN is used for amounts that give an unusable extent or a wrong number of fills,
 * and EXPECT_PANIC for calls that stop.
 */
#include "npu_alu/padding.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/testing.hpp"
#include "nd/testing.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::Shape;

// The values are listed with the last axis running fastest, so {1, 2, 3, 4} in a 2 by 2 shape has
// the rows 1 2 and 3 4.
template <typename T>
Array<T> grid(const Shape& shape, std::vector<T> values) {
  return Array<T>::from_vec(shape, values);
}

// Reduces an array to its raw bytes, so that arrays of different element types can be compared.
template <typename T>
std::vector<unsigned char> bytes(const Array<T>& a) {
  return nd::bits_of(a.view());
}

TEST(PadAlongAxis, FillsBeforeAndAfter) {
  const auto a = grid<std::int32_t>({2, 2}, {1, 2, 3, 4});
  // One cell before and two after turn each row of 2 into 5, so the fill repeats in every row. On
  // axis 0 below, the fill is a whole row instead.
  EXPECT_EQ(pad_along_axis(a.view(), 1, 1, 2, 9).to_vec(), (std::vector<std::int32_t>{9, 1, 2, 9, 9, 9, 3, 4, 9, 9}));
  const auto rows = pad_along_axis(a.view(), 0, 1, 0, 9);
  EXPECT_EQ(rows.shape(), Shape({3, 2}));
  EXPECT_EQ(rows.to_vec(), (std::vector<std::int32_t>{9, 9, 1, 2, 3, 4}));
  // A copy that shares nothing with the input.
  const auto same = pad_along_axis(a.view(), 0, 0, 0, 9);
  EXPECT_EQ(same.to_vec(), a.to_vec());
  EXPECT_NE(same.data(), a.data());
}

TEST(PadAlongAxis, ThreeAxesTransposedAndEmptyInputs) {
  // The formula gives each cell its own value, 0 to 5 in the first block and 10 to 15 in the
  // second, and none equals the fill 99. A cell copied to the wrong place is therefore noticed.
  const auto a = Array<std::uint8_t>::from_shape_fn({2, 2, 3}, [](std::span<const std::uint64_t> i) {
    return static_cast<std::uint8_t>(i[0] * 10 + i[1] * 3 + i[2]);
  });
  const auto padded = pad_along_axis(a.view(), 1, 2, 1, std::uint8_t{99});
  ASSERT_EQ(padded.shape(), Shape({2, 5, 3}));
  // The input has height 2 and gets 2 rows before and 1 after, so output rows 2 and 3 hold input
  // rows 0 and 1. The row test must come before a.at, because h - 2 is unsigned and would wrap for
  // h = 0 or 1.
  for (std::uint64_t n = 0; n < 2; ++n)
    for (std::uint64_t h = 0; h < 5; ++h)
      for (std::uint64_t c = 0; c < 3; ++c)
        EXPECT_EQ(padded.at({n, h, c}), (h < 2 || h >= 4) ? 99 : a.at({n, h - 2, c}));
  // A transposed input reads like its contiguous copy.
  const auto t = a.view().permuted_axes({2, 1, 0});
  const auto contiguous = t.as_standard_layout();
  EXPECT_EQ(pad_along_axis(t, 2, 1, 1, std::uint8_t{7}).to_vec(),
            pad_along_axis(contiguous.view(), 2, 1, 1, std::uint8_t{7}).to_vec());
  // Padded axis of length 0: fill only; another axis of length 0: no cells.
  const auto no_columns = Array<std::int8_t>::zeros({2, 0});
  // The padded axis grows from 0 to 3, so two rows of three fill cells appear although the input
  // has no data.
  EXPECT_EQ(pad_along_axis(no_columns.view(), 1, 1, 2, std::int8_t{-3}).to_vec(), std::vector<std::int8_t>(6, -3));
  const auto no_rows = Array<std::int8_t>::zeros({0, 2});
  const auto none = pad_along_axis(no_rows.view(), 1, 1, 2, std::int8_t{-3});
  // The padded axis still grows from 2 to 5 even though the result holds no cells.
  EXPECT_EQ(none.shape(), Shape({0, 5}));
}

TEST(PadAlongAxis, FillIsCopiedBitForBit) {
  const auto a = Array<float>::from_elem({1, 2}, 1.0f);
  // This is a signaling NaN with a payload. Arithmetic on it would set its quiet bit, so it comes
  // through unchanged only if the fill is copied as is.
  const float nan = std::bit_cast<float>(0x7fa12345u);
  for (const float fill : {-0.0f, nan}) {
    const auto padded = pad_along_axis(a.view(), 1, 1, 1, fill);
    // The comparison uses bits because a NaN never equals itself and -0.0 equals 0.0. Cells 0 and
    // 3 are the fill on each side of the two input cells.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(padded.at({0, 0})), std::bit_cast<std::uint32_t>(fill));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(padded.at({0, 3})), std::bit_cast<std::uint32_t>(fill));
  }
  const auto b = Array<bf16>::from_elem({3}, bf16{0x3f80});
  EXPECT_EQ(pad_along_axis(b.view(), 0, 1, 0, bf16{0xffc1}).at({0}).bits, 0xffc1);
}

TEST(PadAlongAxis, AxisPastTheRankStops) {
  const auto a = Array<float>::zeros({3});
  // The axis must be less than the rank, and the length in the message is the rank. A scalar has
  // rank 0, so it has no valid axis at all.
  EXPECT_PANIC(pad_along_axis(a.view(), 1, 1, 1, 0.0f), "index out of bounds: the len is 1 but the index is 1");
  const auto scalar = Array<float>::zeros(Shape());
  EXPECT_PANIC(pad_along_axis(scalar.view(), 0, 1, 1, 0.0f), "index out of bounds: the len is 0 but the index is 0");
}

TEST(PadHeightWidth, Cases) {
  const auto plane = grid<std::uint8_t>({1, 2, 2, 1}, {1, 2, 3, 4});
  const auto column = grid<std::uint8_t>({1, 3, 1, 1}, {1, 2, 3});
  struct Case {
    const char* name;
    // Cases share their inputs through pointers, so plane and column must outlive the table.
    const Array<std::uint8_t>* input;
    // The amounts are signed: a positive one adds fill and a negative one removes cells from that
    // side. The new extent is the old one plus both amounts.
    std::int64_t top, bottom, left, right;
    Shape shape;
    std::vector<std::uint8_t> values;
  };
  // Padding and cropping may meet on one axis. In the shift case, 3 + 1 - 1 keeps the height at 3,
  // with a fill row first and the last input row pushed out. With 5 and -5 the input would start
  // at row 5, beyond the 3 rows that are kept, so only fill remains.
  const Case cases[] = {
      {"zero amounts copy", &plane, 0, 0, 0, 0, {1, 2, 2, 1}, {1, 2, 3, 4}},
      {"top and right", &plane, 1, 0, 0, 1, {1, 3, 3, 1}, {9, 9, 9, 1, 2, 9, 3, 4, 9}},
      {"crop both sides", &column, -1, -1, 0, 0, {1, 1, 1, 1}, {2}},
      {"shift down", &column, 1, -1, 0, 0, {1, 3, 1, 1}, {9, 1, 2}},
      {"window off the input", &column, 5, -5, 0, 0, {1, 3, 1, 1}, {9, 9, 9}},
      {"crop left pad right", &plane, 0, 0, -1, 2, {1, 2, 3, 1}, {2, 9, 9, 4, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = pad_height_width(c.input->view(), c.top, c.bottom, c.left, c.right, std::uint8_t{9});
    EXPECT_EQ(out.shape(), c.shape);
    EXPECT_EQ(out.to_vec(), c.values);
  }
}

TEST(PadHeightWidth, ErrorsHeightFirst) {
  const auto a = Array<std::int8_t>::zeros({1, 3, 2, 1});
  // Height 3 - 3 is 0, and an extent of 0 is refused just like a negative one.
  EXPECT_ERROR_CHAIN(pad_height_width(a.view(), -3, 0, 0, 0, std::int8_t{0}),
                     "expected positive padded height but got 0");
  EXPECT_ERROR_CHAIN(pad_height_width(a.view(), 0, 0, -2, -2, std::int8_t{0}),
                     "expected positive padded width but got -2");
  // Both extents are bad here, -1 and -2, and the height is the one reported.
  EXPECT_ERROR_CHAIN(pad_height_width(a.view(), -4, 0, -2, -2, std::int8_t{0}),
                     "expected positive padded height but got -1");
}

TEST(DilateHeightWidth, Cases) {
  const auto plane = grid<std::uint8_t>({1, 2, 2, 1}, {1, 2, 3, 4});
  const std::uint8_t zero[] = {0};
  // An extent n with factor f becomes (n - 1) * f + 1, since gaps open only between neighbours and
  // not after the last cell. Here 2 becomes 3 on both axes, and the middle row is all fill.
  const auto both = dilate_height_width(plane.view(), 2, 2, std::span<const std::uint8_t>(zero));
  EXPECT_EQ(both.shape(), Shape({1, 3, 3, 1}));
  EXPECT_EQ(both.to_vec(), (std::vector<std::uint8_t>{1, 0, 2, 0, 0, 0, 3, 0, 4}));
  // Factor 3 on the width puts two fill cells between neighbours, (2 - 1) * 3 + 1 = 4, while
  // factor 1 leaves the height as it is.
  const auto wide = dilate_height_width(plane.view(), 1, 3, std::span<const std::uint8_t>(zero));
  EXPECT_EQ(wide.shape(), Shape({1, 2, 4, 1}));
  EXPECT_EQ(wide.to_vec(), (std::vector<std::uint8_t>{1, 0, 0, 2, 3, 0, 0, 4}));
  // Height 1 keeps height 1.
  const auto row = grid<std::uint8_t>({1, 1, 2, 1}, {5, 6});
  EXPECT_EQ(dilate_height_width(row.view(), 4, 2, std::span<const std::uint8_t>(zero)).shape(), Shape({1, 1, 3, 1}));
}

// With one fill per batch, the gap in batch 0 gets -5 and the one in batch 1 gets 7. A single fill
// is accepted as well, but three fills for two batches are an error.
TEST(DilateHeightWidth, FillPerBatchAndItsError) {
  const auto a = Array<std::int8_t>::from_elem({2, 2, 1, 1}, 1);
  const std::int8_t fills[] = {-5, 7};
  const auto out = dilate_height_width(a.view(), 2, 1, std::span<const std::int8_t>(fills));
  EXPECT_EQ(out.to_vec(), (std::vector<std::int8_t>{1, -5, 1, 1, 7, 1}));
  const std::int8_t three[] = {1, 2, 3};
  EXPECT_ERROR_CHAIN(dilate_height_width(a.view(), 2, 1, std::span<const std::int8_t>(three)),
                     "per-channel or per-layer quantization");
  // Factors 1 and 1 copy at once without looking at the fill.
  EXPECT_EQ(dilate_height_width(a.view(), 1, 1, std::span<const std::int8_t>(three)).to_vec(), a.to_vec());
  // A dilated extent that wraps 64 bits to 0 is the height error, after the fill count.
  const auto tall = Array<std::int8_t>::zeros({1, 2, 1, 1});
  EXPECT_ERROR_CHAIN(dilate_height_width(tall.view(), std::numeric_limits<std::uint64_t>::max(), 1,
                                         std::span<const std::int8_t>(fills, 1)),
                     "expected positive dilated height but got 0");
  // The same wrap on the width: (2 - 1) * (2^64 - 1) + 1 is 2^64, which is 0 in 64 bits. Height 1
  // with factor 1 stays 1, so the height test passes first.
  const auto wide = Array<std::int8_t>::zeros({1, 1, 2, 1});
  EXPECT_ERROR_CHAIN(dilate_height_width(wide.view(), 1, std::numeric_limits<std::uint64_t>::max(),
                                         std::span<const std::int8_t>(fills, 1)),
                     "expected positive dilated width but got 0");
}

TEST(DilateHeightWidth, CopyKeepsContiguousStridesAndStops) {
  // Each value equals its position in row order, so a cell read through the wrong stride shows up
  // as a wrong number.
  const auto a = Array<std::uint8_t>::from_shape_fn({1, 2, 3, 2}, [](std::span<const std::uint64_t> i) {
    return static_cast<std::uint8_t>(i[1] * 6 + i[2] * 2 + i[3]);
  });
  const auto t = a.view().permuted_axes({0, 2, 1, 3});
  const std::uint8_t zero[] = {0};
  const auto copy = dilate_height_width(t, 1, 1, std::span<const std::uint8_t>(zero));
  // With both factors 1 the result takes over the axis order of the view in memory. It is not
  // rearranged into standard layout, as a caller might expect of a fresh array.
  EXPECT_EQ(copy.strides(), t.strides());
  EXPECT_EQ(nd::bits_of(copy.view()), nd::bits_of(t));
  // Zero factors stop the call. An empty height does so as well, since n - 1 in the extent formula
  // has no meaning for n = 0.
  EXPECT_PANIC(dilate_height_width(a.view(), 0, 1, std::span<const std::uint8_t>(zero)),
               "dilation factors must be positive: 0, 1");
  const auto empty = Array<std::uint8_t>::zeros({1, 0, 2, 1});
  EXPECT_PANIC(dilate_height_width(empty.view(), 2, 1, std::span<const std::uint8_t>(zero)),
               "cannot dilate an empty height or width: [1, 0, 2, 1]");
}

// The two inputs and the two fills have the same bytes when read as signed or unsigned: 0x80 is
// 128 or -128, and 0x90 is 144 or -112. Padding and dilation must move these bytes without
// interpreting them.
TEST(PadHeightWidth, SignedAndUnsignedGiveTheSameBytes) {
  const auto u = grid<std::uint8_t>({1, 2, 2, 1}, {0x80, 0xff, 1, 0x7f});
  const auto s = grid<std::int8_t>({1, 2, 2, 1}, {-128, -1, 1, 127});
  EXPECT_EQ(bytes(pad_height_width(u.view(), 1, 1, 1, 1, std::uint8_t{0x90})),
            bytes(pad_height_width(s.view(), 1, 1, 1, 1, std::int8_t{-112})));
  const std::uint8_t uf[] = {0x90};
  const std::int8_t sf[] = {-112};
  EXPECT_EQ(bytes(dilate_height_width(u.view(), 2, 3, std::span<const std::uint8_t>(uf))),
            bytes(dilate_height_width(s.view(), 2, 3, std::span<const std::int8_t>(sf))));
}

}  // namespace
}  // namespace halcyte

/*
 * Pins how 8-bit arrays become 32-bit ones, with a zero point subtracted or with none, and how one
 * channel's zero point is taken off a 32-bit kernel. Most expected values are written out by hand
 * around the ends of the type ranges; the layout test recomputes them element by element. Output
 * strides, empty shapes and the stop on a bad channel index are fixed as well.
 */
#include "npu_alu/widening.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "nd/testing.hpp"

namespace halcyte {
namespace {

using nd::Array;
using nd::Shape;

// Only this field is set; the others stay as default construction leaves them.
ConvRequantParams input_zero_point(std::int32_t zero_point) {
  ConvRequantParams params;
  params.input_zero_point = zero_point;
  return params;
}

TEST(SubtractZeroPointMap, Values) {
  const auto u = Array<std::uint8_t>::from_vec({3}, {0, 128, 255});
  EXPECT_EQ(subtract_zero_point_map(u.view(), input_zero_point(128)).to_vec(),
            (std::vector<std::int32_t>{-128, 0, 127}));
  // A zero point outside the input type's range is taken as it is, so 0 becomes -300.
  EXPECT_EQ(subtract_zero_point_map(u.view(), input_zero_point(300)).to_vec(),
            (std::vector<std::int32_t>{-300, -172, -45}));
  const auto s = Array<std::int8_t>::from_vec({4}, {-128, -1, 127, 0});
  EXPECT_EQ(subtract_zero_point_map(s.view(), input_zero_point(-1)).to_vec(),
            (std::vector<std::int32_t>{-127, 0, 128, 1}));
  EXPECT_EQ(subtract_zero_point_map(s.view(), input_zero_point(127)).to_vec(),
            (std::vector<std::int32_t>{-255, -128, 0, -127}));
  // Wraps in 32 bits.
  const auto one = Array<std::int8_t>::from_vec({1}, {-1});
  EXPECT_EQ(subtract_zero_point_map(one.view(), input_zero_point(INT32_MAX)).to_vec(),
            (std::vector<std::int32_t>{INT32_MIN}));
}

TEST(SubtractZeroPointMap, LayoutsAndRanks) {
  // Values run from 0 to 123 and differ at every index, so an element written to the wrong place
  // shows up.
  const auto a = Array<std::uint8_t>::from_shape_fn({2, 3, 4}, [](std::span<const std::uint64_t> i) {
    return static_cast<std::uint8_t>(i[0] * 100 + i[1] * 10 + i[2]);
  });
  // Transposed but contiguous: the output keeps the strides.
  const auto t = a.view().permuted_axes({2, 0, 1});
  const auto wide = subtract_zero_point_map(t, input_zero_point(5));
  EXPECT_EQ(wide.strides(), t.strides());
  // Reversed axis: still one block.
  const auto r = a.view().slice_axis(1, nd::Slice(0, std::nullopt, -1));
  EXPECT_EQ(subtract_zero_point_map(r, input_zero_point(5)).strides(), r.strides());
  // Every second element: row-major.
  const auto s = a.view().slice_axis(2, nd::Slice(0, std::nullopt, 2));
  const auto strided = subtract_zero_point_map(s, input_zero_point(5));
  // Taking every second of 4 spreads 12 elements over 23 places; the output is packed instead of
  // copying the gaps.
  EXPECT_TRUE(strided.is_standard_layout());
  // to_vec and for_each both go by index order, so the comparison holds whichever strides the
  // output chose.
  for (const auto* view : {&t, &r, &s}) {
    const auto out = subtract_zero_point_map(*view, input_zero_point(5));
    ASSERT_EQ(out.shape(), view->shape());
    std::vector<std::int32_t> expected;
    nd::for_each(*view, [&](std::uint8_t x) { expected.push_back(static_cast<std::int32_t>(x) - 5); });
    EXPECT_EQ(out.to_vec(), expected);
  }
  const auto empty = Array<std::int8_t>::zeros({2, 0, 3});
  EXPECT_EQ(subtract_zero_point_map(empty.view(), input_zero_point(1)).shape(), Shape({2, 0, 3}));
  // Rank 0 still holds one element: -7 - 1 = -8.
  const auto scalar = Array<std::int8_t>::from_elem(Shape(), -7);
  EXPECT_EQ(subtract_zero_point_map(scalar.view(), input_zero_point(1)).to_vec(), (std::vector<std::int32_t>{-8}));
  const auto rank5 = Array<std::int8_t>::from_elem({1, 2, 1, 2, 1}, 3);
  EXPECT_EQ(subtract_zero_point_map(rank5.view(), input_zero_point(4)).to_vec(), std::vector<std::int32_t>(4, -1));
}

TEST(WidenFilter, KeepsSignAndZeroPoints) {
  const auto s = Array<std::int8_t>::from_vec({2}, {-1, -128});
  EXPECT_EQ(widen_filter(s.view()).to_vec(), (std::vector<std::int32_t>{-1, -128}));
  const auto u = Array<std::uint8_t>::from_vec({2}, {255, 0x80});
  // The same bits 0x80 give 128 here and -128 for the signed type above; nothing is subtracted.
  EXPECT_EQ(widen_filter(u.view()).to_vec(), (std::vector<std::int32_t>{255, 128}));
  const auto empty = Array<std::uint8_t>::zeros({0, 4});
  EXPECT_EQ(widen_filter(empty.view()).shape(), Shape({0, 4}));
}

TEST(SubtractChannelZeroPoint, ValuesAndTheIndexStop) {
  const std::int32_t zero_points[] = {3, 5};
  const auto kernel = Array<std::int32_t>::from_vec({2}, {5, 6});
  // Channel 1 selects the zero point 5, which comes off both elements.
  EXPECT_EQ(subtract_channel_zero_point(kernel.view(), zero_points, 1).to_vec(), (std::vector<std::int32_t>{0, 1}));
  EXPECT_PANIC(subtract_channel_zero_point(kernel.view(), zero_points, 2),
               "index out of bounds: the len is 2 but the index is 2");
  const auto empty = Array<std::int32_t>::zeros({0, 3});
  // With no elements the index 2 does not stop, unlike in the case above.
  EXPECT_EQ(subtract_channel_zero_point(empty.view(), zero_points, 2).shape(), Shape({0, 3}));
  const auto min = Array<std::int32_t>::from_vec({1}, {INT32_MIN});
  // INT32_MIN - 3 wraps round to 2147483645.
  EXPECT_EQ(subtract_channel_zero_point(min.view(), zero_points, 0).to_vec(),
            (std::vector<std::int32_t>{INT32_MAX - 2}));
}

}  // namespace
}  // namespace halcyte

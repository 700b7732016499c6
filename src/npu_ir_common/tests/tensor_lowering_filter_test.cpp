// Filter lowering and unlowering on the built-in configuration (MAC width
// 32, fetch rows of 16 elements).
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "npu_ir_common/tensor.hpp"
#include "npu_ir_common/tests/shape_fixtures.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

// The tests share this target of two Ho rows, two Co blocks and W 16: 64 cells for the 4 * 3 * 2 *
// 2 = 48 filter elements, which leaves 16 cells of padding.
LoweredFilterShape plain_filter_target() { return shape_fixtures::lowered_filter_4x3x2x2(); }

// Element i in storage order gets the value i + 1, so the expected values below are 1 plus a
// source offset. A shape of more than 127 elements would no longer fit std::int8_t; the largest
// here has 4 * 4 * 2 * 2 = 64.
Tensor counting_filter(const LabeledShape& shape, ElementType type) {
  std::vector<std::int8_t> values(shape.axis_size_map.volume());
  std::iota(values.begin(), values.end(), std::int8_t{1});
  return Tensor::with_buffer(shape, std::move(type), Buffer::from_vec(std::move(values)));
}

std::vector<std::int8_t> filter_contents(const Tensor& t) {
  const std::span<const std::int8_t> s = t.buffer.as_slice<std::int8_t>();
  return {s.begin(), s.end()};
}

TEST(FilterLowering, PacksBlocksIntoFetchRowsAndBack) {
  const LabeledShape plain = LabeledShape::nchw(4, 3, 2, 2);
  const LoweredFilterShape target = plain_filter_target();
  // The zero point -5 lies outside the element values 1 to 48, so a padding cell can't be mistaken
  // for an element.
  Tensor t = counting_filter(plain, ElementType::new_i8(-5, 0.5));
  t.name = "weights";
  t.lower_filter(target);
  EXPECT_EQ(t.shape, TensorShape(target));
  EXPECT_EQ(t.name, "weights");
  // Asserted rather than expected, because the loops below index up to cell 63.
  ASSERT_EQ(t.buffer.size(), 64u);
  // Cell (Ho r, Co b, W x) holds entry r * 16 + x of block b: filter element
  // b * 24 + entry, or the zero point past the 24 entries.
  const std::vector<std::int8_t> lowered = filter_contents(t);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t b = 0; b < 2; ++b)
      for (std::size_t x = 0; x < 16; ++x) {
        // With r 1 and b 0, x 7 is entry 23 and holds 24 at index (1 * 2 + 0) * 16 + 7 = 39. From
        // x 8 on the entry is 24 or more and the cell is padding.
        const std::size_t entry = r * 16 + x;
        const std::int8_t expected = entry < 24 ? static_cast<std::int8_t>(1 + b * 24 + entry) : std::int8_t{-5};
        EXPECT_EQ(lowered[(r * 2 + b) * 16 + x], expected) << r << " " << b << " " << x;
      }

  t.unlower_filter(plain, false);
  EXPECT_EQ(t.shape, TensorShape(plain));
  std::vector<std::int8_t> expected(48);
  std::iota(expected.begin(), expected.end(), std::int8_t{1});
  EXPECT_EQ(filter_contents(t), expected);
}

TEST(FilterLowering, UnlowersIntoTheTargetsAxisOrder) {
  const LoweredFilterShape target = plain_filter_target();
  Tensor t = counting_filter(LabeledShape::nchw(4, 3, 2, 2), ElementKind::RawInt8);
  t.lower_filter(target);
  const LabeledShape nhwc = LabeledShape::nhwc(4, 2, 2, 3);
  t.unlower_filter(nhwc, true);
  EXPECT_EQ(t.shape, TensorShape(nhwc));
  // The probe n 1, h 1, w 0, c 2 sits at NHWC offset 20 and must hold 23. Had the elements stayed
  // in NCHW order, offset 20 would hold 21.
  const std::vector<std::int8_t> out = filter_contents(t);
  // (n, h, w, c) holds the NCHW element n * 12 + c * 4 + h * 2 + w.
  EXPECT_EQ(out[((1 * 2 + 1) * 2 + 0) * 3 + 2], 1 + 12 + 2 * 4 + 2);
}

TEST(FilterLowering, DilatedWidthRoundTrips) {
  LoweredFilterShape target = plain_filter_target();
  // W 1 dilated by 2 stores two taps, the second a filler.
  target.width_dilation = 2;
  const LabeledShape plain = LabeledShape::nchw(4, 3, 2, 1);
  Tensor t = counting_filter(plain, ElementKind::RawInt8);
  t.lower_filter(target);
  // Unlowering has to leave out the filler taps as well as the padding to get back to the 24
  // elements.
  t.unlower_filter(plain, false);
  std::vector<std::int8_t> expected(24);
  std::iota(expected.begin(), expected.end(), std::int8_t{1});
  EXPECT_EQ(filter_contents(t), expected);
}

TEST(FilterLowering, Refusals) {
  LoweredFilterShape grouped = plain_filter_target();
  // Join and fork are both 2, the one combination the condition rules out; with either of them at
  // 1 it would hold.
  grouped.original_groups_join = 2;
  grouped.original_groups_fork = 2;
  grouped.dpe_slice_channel_outer = 2;  // divisible by the join partitions
  Tensor t = counting_filter(LabeledShape::nchw(4, 4, 2, 2), ElementKind::RawInt8);
  EXPECT_ERROR_CHAIN(t.lower_filter(grouped), "group_join_partitions(2) == 1 || group_fork_partitions(2) == 1");
  // A refused lowering must leave the tensor plain; the next check depends on that to get its own
  // refusal.
  EXPECT_EQ(t.shape, TensorShape(LabeledShape::nchw(4, 4, 2, 2)));

  EXPECT_ERROR_CHAIN(t.unlower_filter(LabeledShape::nchw(4, 4, 2, 2), false),
                     "tensor shape([4x4x2x2] NxCxHxW) should be a lowered filter.");

  Tensor lowered = counting_filter(LabeledShape::nchw(4, 3, 2, 2), ElementKind::RawInt8);
  lowered.lower_filter(plain_filter_target());
  // The filter was lowered with H 2, so H 3 asks for 4 * 3 * 3 * 2 = 72 elements, more than the 64
  // stored cells can supply.
  EXPECT_ERROR_CHAIN(lowered.unlower_filter(LabeledShape::nchw(4, 3, 3, 2), false),
                     "sliced size must be smaller or equal to original size");
}

TEST(FilterLowering, UndilateKeepsEveryDthTap) {
  Tensor t = counting_filter(LabeledShape::nchw(1, 1, 1, 6), ElementKind::RawInt8);
  // The first argument is the width that remains, the second the dilation: taps 0, 2 and 4 of the
  // six are kept, which hold 1, 3 and 5.
  t.undilate_width(3, 2);
  EXPECT_EQ(t.shape, TensorShape(LabeledShape::nchw(1, 1, 1, 3)));
  EXPECT_EQ(filter_contents(t), (std::vector<std::int8_t>{1, 3, 5}));
}

TEST(FilterLowering, MergeFilterGroups) {
  // Go 2, G 2, N 4, C 3: with join 2 the groups join the channels.
  const AxisSizeMap map{{L::Go, 2}, {L::G, 2}, {L::N, 4}, {L::C, 3}, {L::H, 1}, {L::W, 1}};
  Tensor joined = counting_filter(LabeledShape{map}, ElementKind::RawInt8);
  // G goes into the channels (2 * 3 = 6) and Go into the batches (2 * 4 = 8). The probe go 1, gi
  // 1, n 2, c 2 moves from source offset 44 to 6 * 6 + 5 = 41, so the data is reordered and not
  // just relabelled.
  joined.merge_filter_groups(2, 2, 1);
  EXPECT_EQ(joined.shape, TensorShape(LabeledShape::nchw(8, 6, 1, 1)));
  // Channel gi * 3 + c of batch go * 4 + n is (go, gi, n, c).
  EXPECT_EQ(filter_contents(joined)[(1 * 4 + 2) * 6 + 1 * 3 + 2], 1 + ((1 * 2 + 1) * 4 + 2) * 3 + 2);
  Tensor forked = counting_filter(LabeledShape{map}, ElementKind::RawInt8);
  // With fork 2 the G axis goes into the batches instead, 2 * 2 * 4 = 16, and C stays 3. Merging
  // works in place, hence the second tensor.
  forked.merge_filter_groups(2, 1, 2);
  EXPECT_EQ(forked.shape, TensorShape(LabeledShape::nchw(16, 3, 1, 1)));
}

}  // namespace
}  // namespace halcyte

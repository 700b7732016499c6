/*
 * Checks the copy between a plain N, C, H, W activation with free strides and a blocked layout
 * that splits H and C into partitions. Most tests number the elements, lower them into blocks, and
 * compare cells or unlower them again and compare the whole buffer. The helpers build the strides
 * and the numbered data, and view typed vectors as bytes, since the copy functions take bytes and
 * an element width. Later tests cover what lowering drops, gaps in the target, refusals with their
 * texts, and empty extents.
 */
#include "npu_ir_common/activation_blocks.hpp"

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

// Row-major over `order` (a permutation of N=0, C=1, H=2, W=3), at `offset`.
PlainActivation plain_in_order(std::array<std::uint64_t, 4> sizes, std::array<std::size_t, 4> order,
                               std::uint64_t offset = 0) {
  PlainActivation p{sizes, {}, offset};
  std::uint64_t stride = 1;
  // Walks the order from its innermost axis outwards, starting at stride 1. Sizes {2, 5, 7, 3} in
  // NHWC_ORDER give C stride 1, W 5, H 15 and N 105, stored back in N, C, H, W positions.
  for (std::size_t k = 4; k-- > 0;) {
    p.strides[order[k]] = stride;
    stride *= sizes[order[k]];
  }
  return p;
}

constexpr std::array<std::size_t, 4> NCHW_ORDER{0, 1, 2, 3};
constexpr std::array<std::size_t, 4> NHWC_ORDER{0, 2, 3, 1};
constexpr std::array<std::size_t, 4> WHCN_ORDER{3, 2, 1, 0};

// Elements numbered 1, 2, ... in N, C, H, W order, stored by `plain`'s
// strides; unreached positions stay 0.
template <typename T>
std::vector<T> blocks_numbered(const PlainActivation& plain) {
  // The reach, not the element count, sizes the buffer, so the offset and any gaps between
  // elements have room.
  std::vector<T> data(*plain.reach(), T{0});
  const auto [n, c, h, w] = plain.sizes;
  // The count wraps in narrow types: the 384 elements of the "exact fit" case pass 255 and go on
  // from 0 as uint8_t. Comparisons still hold, because both sides carry the same wrapped values.
  T value = 1;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < c; ++j)
      for (std::uint64_t k = 0; k < h; ++k)
        for (std::uint64_t l = 0; l < w; ++l)
          data[plain.offset + i * plain.strides[0] + j * plain.strides[1] + k * plain.strides[2] +
               l * plain.strides[3]] = value++;
  return data;
}

template <typename T>
std::span<const std::byte> blocks_bytes(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}
template <typename T>
std::span<std::byte> blocks_bytes_mut(std::vector<T>& v) {
  return std::as_writable_bytes(std::span(v));
}

TEST(ActivationBlocks, WorkedExamplePlacesCellsAndPadding) {
  // N1 C3 H5 W3 into N1 Ho2 Co2 H3 C2 W3 aligned to 4.
  const PlainActivation plain = plain_in_order({1, 3, 5, 3}, NCHW_ORDER);
  // The fields are N, Ho, Co, H, C and the aligned W, outermost first: 1 * 2 * 2 * 3 * 2 * 4 = 96
  // cells.
  const ActivationBlocks blocks{1, 2, 2, 3, 2, 4};
  ASSERT_EQ(blocks.cells(), 96u);
  std::vector<float> src(45);
  std::iota(src.begin(), src.end(), 0.0f);
  // The -1 fill shows that padding is written as zero and not just left alone.
  std::vector<float> dst(96, -1.0f);
  lower_activation_blocks(blocks_bytes(src), plain, blocks_bytes_mut(dst), blocks, sizeof(float));
  // H 4 is partition 1, row 1, and C 2 is partition 1, channel 0. The cell is (((1 * 2 + 1) * 3 +
  // 1) * 2 + 0) * 4 + 1 = 81. The source index is 2 * 15 + 4 * 3 + 1 = 43, which iota also made
  // the value.
  EXPECT_EQ(dst[81], 43.0f);  // C 2, H 4, W 1
  // W is 3 in rows of 4, so the last cell of each row is padding.
  for (std::size_t cell = 3; cell < 96; cell += 4) EXPECT_EQ(dst[cell], 0.0f) << cell;
  // C 3 (second channel partition, second channel) and H 5 are padding.
  EXPECT_EQ(dst[(((0 * 2 + 0) * 2 + 1) * 3 + 0) * 2 * 4 + 1 * 4], 0.0f);
  EXPECT_EQ(dst[(((0 * 2 + 1) * 2 + 0) * 3 + 2) * 2 * 4], 0.0f);

  std::vector<float> back(45, -1.0f);
  unlower_activation_blocks(blocks_bytes(dst), blocks, blocks_bytes_mut(back), plain, sizeof(float));
  EXPECT_EQ(back, src);
}

// One layout pair. The blocks must be large enough for the sizes, since lowering drops what does
// not fit and the data would not come back equal.
struct RoundTrip {
  std::string label;
  std::array<std::uint64_t, 4> sizes;  // N, C, H, W
  std::array<std::size_t, 4> order;
  ActivationBlocks blocks;
};

template <typename T>
void check_round_trips() {
  const std::vector<RoundTrip> cases = {
      {"exact fit", {2, 4, 6, 8}, NCHW_ORDER, {2, 2, 2, 3, 2, 8}},
      {"partial partitions and aligned rows", {1, 3, 5, 3}, NCHW_ORDER, {1, 2, 2, 3, 2, 4}},
      {"nhwc input", {2, 5, 7, 3}, NHWC_ORDER, {2, 4, 2, 2, 3, 8}},
      {"reversed axis order", {2, 3, 4, 5}, WHCN_ORDER, {2, 1, 3, 4, 1, 5}},
      {"unused partitions", {1, 2, 2, 2}, NCHW_ORDER, {1, 4, 4, 1, 1, 4}},
      {"fewer batches than stored", {1, 2, 3, 4}, NCHW_ORDER, {3, 1, 1, 3, 2, 4}},
  };
  for (const RoundTrip& tc : cases) {
    SCOPED_TRACE(tc.label);
    const PlainActivation plain = plain_in_order(tc.sizes, tc.order);
    const std::vector<T> src = blocks_numbered<T>(plain);
    // The fills 7 and 9 are there to be overwritten. A padding cell left at 7 would upset the sum
    // below.
    std::vector<T> lowered(*tc.blocks.cells(), T{7});
    lower_activation_blocks(blocks_bytes(src), plain, blocks_bytes_mut(lowered), tc.blocks, sizeof(T));
    std::vector<T> back(src.size(), T{9});
    unlower_activation_blocks(blocks_bytes(lowered), tc.blocks, blocks_bytes_mut(back), plain, sizeof(T));
    EXPECT_EQ(back, src);
    // Nothing but the elements and zero padding: the sum is kept.
    EXPECT_EQ(std::accumulate(lowered.begin(), lowered.end(), std::uint64_t{0}),
              std::accumulate(src.begin(), src.end(), std::uint64_t{0}));
  }
}

TEST(ActivationBlocks, RoundTripsEveryWidthAndLayout) {
  check_round_trips<std::uint8_t>();
  check_round_trips<std::uint16_t>();
  check_round_trips<std::uint32_t>();
  check_round_trips<std::uint64_t>();
}

// Lowering into a layout that is too small in W, C or H is allowed and cuts off the excess.
TEST(ActivationBlocks, LoweringDropsWhatTheLayoutCannotHold) {
  // W 5 into rows of 4, C 3 into 1 x 2 channels, H 4 into 1 x 3 rows.
  const PlainActivation plain = plain_in_order({1, 3, 4, 5}, NCHW_ORDER);
  const ActivationBlocks blocks{1, 1, 1, 3, 2, 4};
  const std::vector<std::uint8_t> src = blocks_numbered<std::uint8_t>(plain);
  std::vector<std::uint8_t> dst(*blocks.cells());
  lower_activation_blocks(blocks_bytes(src), plain, blocks_bytes_mut(dst), blocks, 1);
  std::vector<std::uint8_t> expected;
  // Stored order is H, then C, then W, while the numbers count C by 20 and H by 5. Cell 8 (H 1, C
  // 0, W 0) therefore holds 1 + 5 = 6, and the last cell holds 1 + 20 + 10 + 3 = 34.
  for (std::uint8_t k = 0; k < 3; ++k)
    for (std::uint8_t j = 0; j < 2; ++j)
      for (std::uint8_t l = 0; l < 4; ++l) expected.push_back(static_cast<std::uint8_t>(1 + j * 20 + k * 5 + l));
  EXPECT_EQ(dst, expected);
}

TEST(ActivationBlocks, UnloweringToAStridedTargetWritesOnlyItsElements) {
  // The target's elements start at offset 5 and leave a gap after each row.
  PlainActivation plain = plain_in_order({1, 2, 2, 3}, NCHW_ORDER, 5);
  // Rows hold 3 elements but start 4 apart, which leaves one position unused after each.
  plain.strides = {16, 8, 4, 1};
  const ActivationBlocks blocks{1, 1, 1, 2, 2, 4};
  std::vector<std::uint16_t> lowered(*blocks.cells());
  std::iota(lowered.begin(), lowered.end(), std::uint16_t{1});
  std::vector<std::uint16_t> dst(*plain.reach(), 0xFFFF);
  unlower_activation_blocks(blocks_bytes(lowered), blocks, blocks_bytes_mut(dst), plain, 2);
  // Row (h 0, c 0) is stored cells 0..3, row (h 0, c 1) cells 4..7.
  EXPECT_EQ(dst[5], 1);
  EXPECT_EQ(dst[7], 3);
  // The stored row is 4 cells wide, and its fourth cell holds 4. Copying the whole row instead of
  // the target's width would put that 4 here.
  EXPECT_EQ(dst[8], 0);  // the gap is cleared, not left as it was
  EXPECT_EQ(dst[5 + 8], 5);
  EXPECT_EQ(dst[5 + 4], 9);
  EXPECT_EQ(dst[0], 0);
}

// The refusal functions return a text, or nullopt when the move is allowed; the copy itself panics
// instead.
TEST(ActivationBlocks, RefusesMovesOutsideTheBuffers) {
  const ActivationBlocks blocks{1, 1, 1, 2, 2, 4};
  EXPECT_EQ(lower_refusal(plain_in_order({2, 2, 2, 4}, NCHW_ORDER), blocks, 16),
            "cannot lower 2 batches into a layout of 1");
  EXPECT_EQ(lower_refusal(plain_in_order({1, 2, 2, 4}, NCHW_ORDER), blocks, 16), std::nullopt);
  // A partition count other than Co can make the blocks larger than the buffer.
  EXPECT_EQ(lower_refusal(plain_in_order({1, 2, 2, 4}, NCHW_ORDER), blocks, 12),
            "lowered blocks of 16 cells exceed the layout's 12 cells");
  // Lowering may cut a wide row short, but unlowering cannot make up the fifth element, so the
  // same mismatch is refused in this direction.
  EXPECT_EQ(unlower_refusal(blocks, 16, plain_in_order({1, 2, 2, 5}, NCHW_ORDER)),
            "cannot unlower a width of 5 from rows of 4");
  EXPECT_EQ(unlower_refusal(blocks, 12, plain_in_order({1, 2, 2, 4}, NCHW_ORDER)),
            "lowered blocks of 16 cells exceed the layout's 12 cells");

  const std::vector<float> src(16);
  // 8 floats cannot take the 16 cells of the blocks, so the call must stop before it writes.
  std::vector<float> small(8);
  EXPECT_PANIC(lower_activation_blocks(blocks_bytes(src), plain_in_order({1, 2, 2, 4}, NCHW_ORDER),
                                       blocks_bytes_mut(small), blocks, 4),
               "assertion failed: lowered activation fits its buffer");
}

// With C 0 there is nothing to copy, yet the destination is still cleared from 5 to 0. The second
// call has no height partitions and an empty destination; it passes by returning without a panic.
TEST(ActivationBlocks, EmptyExtentsCopyNothing) {
  const PlainActivation plain = plain_in_order({1, 0, 2, 4}, NCHW_ORDER);
  const ActivationBlocks blocks{1, 1, 1, 2, 2, 4};
  std::vector<std::uint32_t> dst(16, 5);
  lower_activation_blocks({}, plain, blocks_bytes_mut(dst), blocks, 4);
  EXPECT_EQ(dst, std::vector<std::uint32_t>(16, 0));
  const ActivationBlocks none{1, 0, 1, 2, 2, 4};
  const std::vector<std::uint32_t> src(16, 3);
  std::vector<std::uint32_t> empty;
  lower_activation_blocks(blocks_bytes(src), plain_in_order({1, 2, 2, 4}, NCHW_ORDER), blocks_bytes_mut(empty), none,
                          4);
}

}  // namespace
}  // namespace halcyte

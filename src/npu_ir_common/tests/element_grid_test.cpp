#include "npu_ir_common/element_grid.hpp"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

using L = AxisLabel;

// Elements 1, 2, ... under `map`, fill 0xEE.
ElementGrid counting(AxisSizeMap map) {
  std::vector<std::uint8_t> values(map.volume());
  std::iota(values.begin(), values.end(), std::uint8_t{1});
  const nd::Shape sizes = map.sizes();
  return ElementGrid(std::move(map), nd::Array<std::uint8_t>::from_vec(sizes, values), 0xEE);
}

std::vector<std::uint8_t> values(ElementGrid grid) {
  const std::span<std::byte> b = grid.bytes_mut();
  return {reinterpret_cast<const std::uint8_t*>(b.data()), reinterpret_cast<const std::uint8_t*>(b.data()) + b.size()};
}

TEST(ElementGrid, SplitPadsOrCutsEachAxisToItsPieces) {
  // N 3 -> (Co 2, N 2) pads one batch; C 3 -> (C 2) cuts one channel.
  auto rule = [](const AxisSizeEntry& e) -> AxisPieces {
    if (e.label == L::N) return {{L::Co, 2}, {L::N, 2}};
    if (e.label == L::C) return {{L::C, 2}};
    return {e};
  };
  ElementGrid grid = counting({{L::N, 3}, {L::C, 3}});
  grid.split(rule, true);
  EXPECT_EQ(grid.map(), (AxisSizeMap{{L::Co, 2}, {L::N, 2}, {L::C, 2}}));
  EXPECT_EQ(values(grid), (std::vector<std::uint8_t>{1, 2, 4, 5, 7, 8, 0xEE, 0xEE}));

  // Without cutting, the longer C pads to 4 and the pieces no longer fit.
  ElementGrid uncut = counting({{L::N, 3}, {L::C, 3}});
  EXPECT_ERROR_CHAIN(uncut.split(rule, false), "invalid new shape([2x2x2] CoxNxC) for [4x4] NxC");
  EXPECT_EQ(uncut.map(), (AxisSizeMap{{L::N, 3}, {L::C, 3}}));
}

TEST(ElementGrid, PermuteKeepFrontRepeatAndDilate) {
  ElementGrid grid = counting({{L::H, 2}, {L::W, 3}});
  grid.permute_to(AxisMap{L::W, L::H});
  EXPECT_EQ(values(grid), (std::vector<std::uint8_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_ERROR_CHAIN(grid.permute_to(AxisMap{L::W, L::C}), "target axis_map([W,H]) is not compatible with [W,C].");

  grid.keep_front(std::vector<AxisSizeEntry>{{L::W, 2}});
  EXPECT_EQ(values(grid), (std::vector<std::uint8_t>{1, 4, 2, 5}));
  EXPECT_ERROR_CHAIN(grid.keep_front(std::vector<AxisSizeEntry>{{L::H, 3}}),
                     "sliced size must be smaller or equal to original size");

  grid.repeat(L::H, 2);  // whole rows again, not each element twice
  EXPECT_EQ(grid.map(), (AxisSizeMap{{L::W, 2}, {L::H, 4}}));
  EXPECT_EQ(values(grid), (std::vector<std::uint8_t>{1, 4, 1, 4, 2, 5, 2, 5}));

  ElementGrid row = counting({{L::H, 2}, {L::W, 2}});
  row.dilate(L::W, 3);
  EXPECT_EQ(values(row), (std::vector<std::uint8_t>{1, 0xEE, 0xEE, 2, 0xEE, 0xEE, 3, 0xEE, 0xEE, 4, 0xEE, 0xEE}));
}

TEST(ElementGrid, BlockDiagonalExpansion) {
  ElementGrid grid = counting({{L::N, 1}, {L::Ho, 1}, {L::C, 2}});
  grid.expand_block_diagonal(L::Ho, L::C, 2);
  EXPECT_EQ(grid.map(), (AxisSizeMap{{L::N, 1}, {L::Ho, 2}, {L::C, 4}}));
  EXPECT_EQ(values(grid), (std::vector<std::uint8_t>{1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 1, 2}));
}

TEST(ElementGrid, WiderElementsMoveWhole) {
  const std::vector<std::int32_t> data = {0x01020304, 0x05060708};
  ElementGrid grid({{L::W, 2}}, nd::Array<std::int32_t>::from_vec({2}, data), 0x7F7F7F7F);
  grid.fit(std::vector<std::uint64_t>{3}, false);
  EXPECT_EQ(grid.width(), 4u);
  const Buffer b = std::move(grid).into_buffer();
  const std::span<const std::int32_t> out = b.as_slice<std::int32_t>();
  EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.end()),
            (std::vector<std::int32_t>{0x01020304, 0x05060708, 0x7F7F7F7F}));
}

}  // namespace
}  // namespace halcyte

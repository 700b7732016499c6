/*
 * Checks the shape arithmetic of convolutions and the axis lookups on activation shapes. A kernel
 * is first widened to (kernel - 1) x dilation + 1; the window count and remainder then come from
 * dividing input minus that extent by the stride, and the shape function repeats this per axis.
 * Bad sizes panic instead of wrapping, and the messages show which check runs first.
 */
#include "npu_alu/shape.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace halcyte {
namespace {

TEST(ConvOutputSize, WindowCountsAndRemainders) {
  struct Case {
    std::uint64_t input, kernel, stride, dilation;
    std::uint64_t size, remainder;
  };
  // For {8, 3, 2, 1} the kernel spans 3, leaving 5 positions: 5 / 2 = 2 steps plus the first
  // window gives size 3, remainder 1.
  const Case cases[] = {
      {5, 3, 1, 1, 3, 0},
      {8, 3, 2, 1, 3, 1},
      {7, 3, 2, 1, 3, 0},
      {7, 3, 1, 2, 3, 0},
      // An input exactly as large as the dilated kernel: one window whatever the stride.
      {5, 3, 1, 2, 1, 0},
      {5, 3, 9, 2, 1, 0},
      // A kernel of 1 spans one position for any dilation.
      {10, 1, 3, 7, 4, 0},
      {11, 1, 3, 7, 4, 1},
      // A dilation of 0 spans one position whatever the kernel.
      {4, 9, 1, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << " " << c.kernel << " " << c.stride << " " << c.dilation);
    EXPECT_EQ(conv_output_size(c.input, c.kernel, c.stride, c.dilation), std::make_pair(c.size, c.remainder));
  }
  EXPECT_EQ(dilated_kernel_size(3, 2), 5u);
}

TEST(ConvOutputSize, StopsKernelFirstThenInputThenStride) {
  // Kernel first, then the input against the dilated extent, then the stride.
  EXPECT_PANIC(conv_output_size(0, 0, 0, 1), "kernel(0) > 0");
  // The kernel in the message is the dilated one: (3 - 1) x 2 + 1 = 5. The stride is 0 here too,
  // but the input check comes before the division.
  EXPECT_PANIC(conv_output_size(4, 3, 0, 2), "input(4) >= kernel(5)");
  EXPECT_PANIC(conv_output_size(5, 3, 0, 2), "attempt to divide by zero");
  EXPECT_PANIC(dilated_kernel_size(0, 1), "kernel(0) > 0");
  // (3 - 1) x 2^63 is 2^64, one past the 64-bit range, so widening the kernel stops before the
  // input is compared.
  EXPECT_PANIC(conv_output_size(~std::uint64_t{0}, 3, 1, std::uint64_t{1} << 63), "attempt to multiply with overflow");
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

TEST(ConvOutputShape, WalksToTheShortestList) {
  const std::uint64_t input[] = {5, 8};
  const std::uint64_t kernel[] = {3, 3};
  const std::uint64_t strides[] = {1, 2, 7};
  const std::uint64_t dilations[] = {1, 1};
  // The third stride has no partner and is ignored. Axis 0 gives (5 - 3) / 1 + 1 = 3; axis 1 gives
  // (8 - 3) / 2 + 1 = 3 with its remainder dropped.
  EXPECT_EQ(conv_output_shape(input, kernel, strides, dilations), nd::Shape({3, 3}));
  EXPECT_EQ(conv_output_shape({}, {}, {}, {}), nd::Shape());
  EXPECT_EQ(mul_sizes(6, 7), 42u);
  EXPECT_PANIC(mul_sizes(std::uint64_t{1} << 32, std::uint64_t{1} << 32), "attempt to multiply with overflow");
}

TEST(ActivationShape, AxesPerRank) {
  // Axis meaning depends on rank: height, width; then height, width, channel; then batch in front.
  // Height therefore moves from index 0 to index 1 at rank 4.
  const std::vector<std::uint64_t> rank2{2, 3};
  const std::vector<std::uint64_t> rank3{2, 3, 4};
  const std::vector<std::uint64_t> rank4{1, 2, 3, 4};
  EXPECT_EQ(shape_height(rank2), 2u);
  EXPECT_EQ(shape_width(rank2), 3u);
  EXPECT_EQ(shape_height(rank3), 2u);
  EXPECT_EQ(shape_width(rank3), 3u);
  EXPECT_EQ(shape_channel(rank3), 4u);
  EXPECT_EQ(shape_batch(rank4), 1u);
  EXPECT_EQ(shape_height(rank4), 2u);
  EXPECT_EQ(shape_width(rank4), 3u);
  EXPECT_EQ(shape_channel(rank4), 4u);
  EXPECT_PANIC(shape_channel(rank2), "activation shape [2, 3] has no channel axis");
  EXPECT_PANIC(shape_batch(rank3), "activation shape [2, 3, 4] has no batch axis");
  EXPECT_PANIC(shape_height(std::vector<std::uint64_t>{5}), "activation shape [5] has no height axis");
}

}  // namespace
}  // namespace halcyte

/*
 * Checks which element a pooling window picks, not just its value: ties, signed zeros and NaNs are
 * told apart by address or by bit pattern. The functions that compute one output element are first
 * held to positions worked out by hand. The whole-image pooling is then compared with one of them
 * at every output index, so that last test is only as good as the hand-worked ones before it.
 */
#include "executor/ops/common/window.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/testing.hpp"
#include "npu_alu/shape.hpp"

namespace halcyte {
namespace {

constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();

// Returns a pointer into `v` itself, because the view borrows the vector and window_maximum
// returns a reference; it is valid while the vector lives and is not resized.
template <typename T>
const T* max_of_row(const std::vector<T>& v) {
  const auto view = nd::ArrayView<T>::from_data(std::span<const T>(v), nd::Shape{1, v.size()});
  return &window_maximum(view);
}

TEST(WindowMaximum, TiesAndNaNs) {
  struct Case {
    const char* name;
    std::vector<double> window;
    std::size_t expected_position;
  };
  // The expected positions fit one scan that keeps the held element only while it is strictly
  // greater than the next. For {5, NaN, 3}, 5 > NaN is false, so NaN is held; NaN > 3 is false
  // too, so 3 at position 2 wins.
  const std::vector<Case> cases{
      {"last of equal maxima", {1, 5, 5, 2}, 2},
      {"+0 then -0", {0.0, -0.0}, 1},
      {"-0 then +0", {-0.0, 0.0}, 1},
      {"NaN in the middle", {5, NAN_D, 3}, 2},
      {"NaN last", {5, 3, NAN_D}, 2},
      {"NaN first", {NAN_D, 1, 2}, 2},
      {"one element", {7}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(max_of_row(c.window), &c.window[c.expected_position]);
  }
  const std::vector<std::int8_t> s{-128, -1};
  EXPECT_EQ(*max_of_row(s), -1);
  // Read as a signed byte, 255 would be -1 and lose to 1.
  const std::vector<std::uint8_t> u{255, 1};
  EXPECT_EQ(*max_of_row(u), 255);
  // Compared as raw unsigned bits 0x8000 would win; as a bf16 it is -0.0, and the later of the two
  // equal largest values is wanted.
  const std::vector<bf16> b{{0x8000}, {0x0000}, {0x3F80}, {0x3F80}};
  EXPECT_EQ(max_of_row(b), &b[3]);
}

TEST(WindowMaximum, OutputElementsCutTheirWindows) {
  // Input (1, 5, 5, 1) holding its own row-major position, so the maximum
  // names the window's last element.
  std::vector<double> input(25);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<double>(i);
  const auto view = nd::ArrayView<double>::from_data(std::span<const double>(input), nd::Shape{1, 5, 5, 1});
  const std::vector<std::uint64_t> at{0, 1, 1, 0};
  // Output (1, 1) at stride 2 starts at row 2, column 2, and a 2x2 window ends at (3, 3), position
  // 18.
  EXPECT_EQ(max_pool2d_output_element(view, window_2d({2, 2}, {2, 2}, {1, 1}), at), 3 * 5 + 3);
  // Dilation 2 spreads the same window over rows and columns 2 and 4, so it ends at position 24.
  EXPECT_EQ(max_pool2d_output_element(view, window_2d({2, 2}, {2, 2}, {2, 2}), at), 4 * 5 + 4);
  EXPECT_PANIC(max_pool2d_output_element(view, window_2d({2, 2}, {2, 2}, {1, 1}), std::vector<std::uint64_t>{0, 1, 1}),
               "index out of bounds: the len is 3 but the index is 3");

  // Image (5, 3, 1): output (1, 0, 0) takes rows 2..4, columns 0..2.
  std::vector<std::int8_t> image(15, 0);
  image[4 * 3 + 2] = 9;    // inside
  image[1 * 3 + 0] = 100;  // row 1: outside
  const auto im = nd::ArrayView<std::int8_t>::from_data(std::span<const std::int8_t>(image), nd::Shape{5, 3, 1});
  EXPECT_EQ(
      low_level_max_pool_output_element(im, window_2d({3, 3}, {2, 2}, {1, 1}), std::vector<std::uint64_t>{1, 0, 0}), 9);
}

// The whole-image pooling picks what the element function picks, ties and
// NaNs included, for strides, dilations and a strided image.
TEST(WindowMaximum, WholeImagePoolingAgreesWithTheElementFunction) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values(4 * 5 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7);
  values[3] = nan;
  values[10] = -0.0f;
  values[12] = 0.0f;
  values[25] = nan;
  const auto image = nd::ArrayView<float>::from_data(std::span<const float>(values), nd::Shape{4, 5, 2});
  struct Case {
    const char* label;
    nd::ArrayView<float> image;
    Window2d window;
  };
  const std::vector<Case> cases{
      {"2x2 stride 1", image, window_2d({2, 2}, {1, 1}, {1, 1})},
      {"2x3 stride 2x1", image, window_2d({2, 3}, {2, 1}, {1, 1})},
      {"dilation 2 in the size only", image, window_2d({2, 2}, {1, 1}, {2, 2})},
      {"transposed rows and columns", image.permuted_axes({1, 0, 2}), window_2d({3, 2}, {1, 2}, {1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty result must stop the test here, since the do-while below reads index (0, 0, 0)
    // before it looks at the limits.
    const nd::Array<float> pooled = low_level_max_pool(c.image, c.window);
    ASSERT_FALSE(pooled.is_empty());
    std::vector<std::uint64_t> index(3, 0);
    const std::vector<std::uint64_t> limits(pooled.shape().begin(), pooled.shape().end());
    do {
      const float expected = low_level_max_pool_output_element(c.image, c.window, index);
      // Bits are compared because NaN never equals itself and -0.0 == 0.0 would hide a wrong sign.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(pooled.at(index)), std::bit_cast<std::uint32_t>(expected))
          << index[0] << "," << index[1] << "," << index[2];
    } while (next_row_major(index, limits));
  }
  EXPECT_PANIC((void)low_level_max_pool(image, window_2d({2, 2}, {1, 1}, {0, 1})),
               "low_level_max_pool with a dilation of 0");
}

}  // namespace
}  // namespace halcyte

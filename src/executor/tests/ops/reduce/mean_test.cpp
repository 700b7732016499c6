#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/reduce/mean.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(MeanKernels, RequantizeFloorsClampsAndWraps) {
  struct Case {
    std::vector<std::int32_t> sums;
    std::uint64_t count;
    double ratio;
    std::int32_t zero_point;
    std::vector<std::int8_t> i8;
    std::vector<std::uint8_t> u8;
  };
  const Case cases[] = {
      // A mean of exactly -2 gives -3.
      {{4, 3, -3, -4}, 2, 1.0, 0, {2, 1, -2, -3}, {2, 1, 0, 0}},
      {{200, -300}, 1, 1.0, 10, {127, -128}, {210, 0}},
      {{0, -5, 300}, 1, 1.0, 0, {0, -6, 127}, {0, 0, 255}},
      // 0 / 0 is NaN, which becomes 0 before the zero point - 1.
      {{0}, 0, 1.0, 0, {-1}, {0}},
      // Saturated at 2^31 - 1; zero point 5 wraps it to the bottom.
      {{1}, 1, 1e12, 1, {127}, {255}},
      {{1}, 1, 1e12, 5, {-128}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zero_point);
    EXPECT_EQ(requantize_mean<std::int8_t>(c.sums, c.count, c.ratio, 0.5, c.zero_point), c.i8);
    EXPECT_EQ(requantize_mean<std::uint8_t>(c.sums, c.count, c.ratio, 0.5, c.zero_point), c.u8);
  }
}

TEST(MeanKernels, FilterWeightKeepsSumsInsideThirtyTwoBits) {
  // Count 0 divides to infinity, which saturates.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 255}, {33025, 255}, {33026, 254}, {4210752, 2}, {4210753, 1}, {8421505, 1}, {1ULL << 40, 1}, {0, 255},
  };
  for (const auto& [count, weight] : cases) EXPECT_EQ(mean_filter_weight(count), weight) << count;
}

TEST(MeanKernels, ConvolutionRoadNeedsFourAxesOfWhcAndAPowerOfTwoBatch) {
  const TensorShape nhwc4 = LabeledShape::tensor_from_nhwc(std::vector<std::uint64_t>{4, 2, 3, 5});
  const TensorShape nhwc3 = LabeledShape::tensor_from_nhwc(std::vector<std::uint64_t>{3, 2, 3, 5});
  const TensorShape nhwc0 = LabeledShape::tensor_from_nhwc(std::vector<std::uint64_t>{0, 2, 3, 5});
  const TensorShape three = TensorShape(UnlabeledShape{nd::Shape({1, 2, 3})});
  EXPECT_TRUE(mean_axes_supported(nhwc4, axis_list({1, 2, 3})));
  EXPECT_TRUE(mean_axes_supported(nhwc4, axis_list({})));
  EXPECT_FALSE(mean_axes_supported(nhwc4, axis_list({1, 0})));
  EXPECT_FALSE(mean_axes_supported(nhwc3, axis_list({1, 2})));
  EXPECT_FALSE(mean_axes_supported(nhwc0, axis_list({1})));
  EXPECT_FALSE(mean_axes_supported(three, axis_list({0})));
}

TEST(MeanArm, Float32DividesTheOrderedSumsByTheCount) {
  // 2^24 then fifteen ones: eight partial sums keep 14 of the ones.
  std::vector<float> lane(16, 1.0F);
  lane[0] = 16777216.0F;
  std::vector<float> grid;
  for (int i = 0; i < 6; ++i) grid.push_back(static_cast<float>(i) + 0.5F);
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({16}, ElementKind::Float32, lane));
  map.inner.emplace(ti(2), plain<float>({2, 3}, ElementKind::Float32, grid));
  map.inner.emplace(ti(3), declared({1}, ElementKind::Float32));
  const TensorMapLookup lookup(map);
  const auto mean = [&lookup](std::uint64_t in, std::initializer_list<std::uint8_t> axes) {
    return elements<float>(calculate_operator_option(OO::Mean{ti(in), ti(3), axis_list(axes), {}}, lookup));
  };
  EXPECT_EQ(mean(1, {0}), std::vector<float>{16777230.0F / 16.0F});
  // Two unlabeled axes read as H and W of [1, 2, 3, 1].
  EXPECT_EQ(mean(2, {1}), (std::vector<float>{(0.5F + 1.5F + 2.5F) / 3.0F, (3.5F + 4.5F + 5.5F) / 3.0F}));
  EXPECT_EQ(mean(2, {1, 1}), mean(2, {1}));
  EXPECT_EQ(mean(2, {}), grid);
  EXPECT_EQ(mean(2, {0, 1}), std::vector<float>{((0.5F + 3.5F) + (1.5F + 4.5F) + (2.5F + 5.5F)) / 6.0F});
}

template <typename T>
std::vector<T> floor_mean_reference(const std::vector<T>& values, std::uint64_t rows, std::uint64_t per_row,
                                    std::int32_t zp_in, double ratio, std::int32_t zp_out) {
  std::vector<T> out;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::int32_t sum = 0;
    for (std::uint64_t k = 0; k < per_row; ++k) sum += values[r * per_row + k];
    const double c = static_cast<double>(sum) / static_cast<double>(per_row) * ratio + (-zp_in * ratio + 0.5);
    const double j = std::round(c) + zp_out - 1;
    out.push_back(static_cast<T>(std::clamp<double>(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
  }
  return out;
}

TEST(MeanArm, QuantizedArrayRoadMatchesTheFlooredMean) {
  // Batch 3 is no power of two: the array road, over H, W and C.
  std::vector<std::uint8_t> u8;
  std::vector<std::int8_t> i8;
  for (int i = 0; i < 3 * 2 * 2 * 5; ++i) {
    u8.push_back(static_cast<std::uint8_t>((i * 73 + 11) % 256));
    i8.push_back(static_cast<std::int8_t>((i * 59 + 3) % 256 - 128));
  }
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({3, 2, 2, 5}, ElementType::new_u8(9, 0.3), u8));
  map.inner.emplace(ti(2), declared({3, 1, 1, 1}, ElementType::new_u8(120, 0.2)));
  map.inner.emplace(ti(3), plain<std::int8_t>({3, 2, 2, 5}, ElementType::new_i8(-7, 0.05), i8));
  map.inner.emplace(ti(4), declared({3, 1, 1, 1}, ElementType::new_i8(4, 0.1)));
  const TensorMapLookup lookup(map);
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Mean{ti(1), ti(2), axis_list({1, 2, 3}), {}}, lookup)),
            floor_mean_reference<std::uint8_t>(u8, 3, 20, 9, 0.3 / 0.2, 120));
  EXPECT_EQ(
      elements<std::int8_t>(calculate_operator_option(OO::Mean{ti(3), ti(4), axis_list({3, 2, 1, 3}), {}}, lookup)),
      floor_mean_reference<std::int8_t>(i8, 3, 20, -7, 0.05 / 0.1, 4));
  // Listing N takes the array road whatever the batch.
  map.inner.emplace(ti(5), plain<std::int8_t>({4, 1, 1, 1}, ElementType::new_i8(0, 1.0), {-3, -2, 0, 1}));
  map.inner.emplace(ti(6), declared({1, 1, 1, 1}, ElementType::new_i8(0, 1.0)));
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Mean{ti(5), ti(6), axis_list({0}), {}}, lookup)),
            std::vector<std::int8_t>{-2});
}

TEST(MeanArm, RefusalsAndErrors) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1.0F, 2.0F}));
  map.inner.emplace(ti(2), declared({1}, ElementKind::Float32));
  map.inner.emplace(ti(3), plain<std::int8_t>({2}, ElementType::new_i8(0, 1.0), {1, 2}));
  map.inner.emplace(ti(4), declared({1}, ElementType::new_u8(0, 1.0)));
  map.inner.emplace(ti(5), plain<std::uint8_t>({4, 1, 1, 2}, ElementType::new_u8(0, 1.0), {1, 2, 3, 4, 5, 6, 7, 8}));
  map.inner.emplace(ti(6), declared({1}, ElementKind::Bfloat16));
  EXPECT_EQ(outcome(OO::Mean{ti(1), ti(2), axis_list({1}), {}}, map), "error: Mean axis 1 is out of range for rank 1");
  // Two unlabeled axes are shifted to H and W before the check.
  map.inner.emplace(ti(7), plain<float>({1, 2}, ElementKind::Float32, {1.0F, 2.0F}));
  EXPECT_EQ(outcome(OO::Mean{ti(7), ti(2), axis_list({3}), {}}, map), "error: Mean axis 4 is out of range for rank 4");
  EXPECT_EQ(outcome(OO::Mean{ti(3), ti(4), axis_list({0}), {}}, map), "panic: not implemented: Mean");
  EXPECT_EQ(outcome(OO::Mean{ti(1), ti(4), axis_list({0}), {}}, map), "panic: not implemented: Mean");
  EXPECT_EQ(outcome(OO::Mean{ti(6), ti(6), axis_list({0}), {}}, map), "panic: not implemented: Mean");
  EXPECT_EQ(outcome(OO::Mean{ti(9), ti(2), axis_list({0}), {}}, map), "error: no tensor exists for 9");
  // An averaged axis of size 0 on the convolution road: the filter's scale is infinite.
  map.inner.emplace(ti(8), plain<std::uint8_t>({2, 0, 1, 2}, ElementType::new_u8(0, 1.0), {}));
  EXPECT_EQ(outcome(OO::Mean{ti(8), ti(4), axis_list({1}), {}}, map), "error: abnormal scale: inf");
}

// Means that are whole numbers in the output's quantization come out exact
// through the convolution's requantization, whatever its rounding.
TEST(MeanArm, ConvolutionRoadAveragesHeightWidthAndChannels) {
  // N 4 (a power of two), H 2, W 3, C 2; each channel of each image holds
  // its mean shifted by +k and -k.
  std::vector<std::uint8_t> u8;
  std::vector<std::int8_t> i8;
  for (int n = 0; n < 4; ++n)
    for (int p = 0; p < 6; ++p)
      for (int c = 0; c < 2; ++c) {
        const int offset = (p % 2 == 0 ? 1 : -1) * (p / 2 + 1);
        u8.push_back(static_cast<std::uint8_t>(40 + 10 * n + 3 * c + offset));
        i8.push_back(static_cast<std::int8_t>(-20 + 10 * n + 2 * c + offset));
      }
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({4, 2, 3, 2}, ElementType::new_u8(3, 0.5), u8));
  map.inner.emplace(ti(2), declared({4, 1, 1, 2}, ElementType::new_u8(3, 0.5)));
  map.inner.emplace(ti(3), plain<std::int8_t>({4, 2, 3, 2}, ElementType::new_i8(-5, 0.25), i8));
  map.inner.emplace(ti(4), declared({4, 1, 1, 1}, ElementType::new_i8(-5, 0.25)));
  map.inner.emplace(ti(5), declared({4, 2, 3, 2}, ElementType::new_u8(3, 0.5)));
  map.inner.emplace(ti(6), declared({4, 2, 3, 2}, ElementType::new_i8(-5, 0.25)));
  const TensorMapLookup lookup(map);
  // H and W: a depthwise convolution, one mean per image and channel.
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Mean{ti(1), ti(2), axis_list({1, 2}), {}}, lookup)),
            (std::vector<std::uint8_t>{40, 43, 50, 53, 60, 63, 70, 73}));
  // H, W and C, the last listed twice: one output channel.
  EXPECT_EQ(
      elements<std::int8_t>(calculate_operator_option(OO::Mean{ti(3), ti(4), axis_list({3, 1, 2, 3}), {}}, lookup)),
      (std::vector<std::int8_t>{-19, -9, 1, 11}));
  // No axis: a 1 x 1 depthwise convolution at weight 255 gives the input back.
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Mean{ti(1), ti(5), axis_list({}), {}}, lookup)), u8);
  EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(OO::Mean{ti(3), ti(6), axis_list({}), {}}, lookup)), i8);
}

// The convolution road holds no more than its plan states on every path,
// and the plan little more than the largest: averaged channels run as a
// convolution to one output, which the dot products pad to a block of
// sixteen and the model's loop copies to 32 and 16 bits, past what the
// window estimate stated; other axes as a depthwise convolution.
TEST(MeanArm, TheConvolutionRoadsPlanHoldsWhatItsConvolutionHolds) {
  struct Row {
    const char* name;
    std::uint64_t h, w, c;
    std::vector<AxisIndex> axes;
    bool i8 = false;
  };
  const Row rows[] = {
      {"H and W of 7 x 7 x 1024", 7, 7, 1024, axis_list({1, 2})},
      {"H and W of 14 x 14 x 256", 14, 14, 256, axis_list({1, 2}), true},
      {"C of 28 x 28 x 64", 28, 28, 64, axis_list({3})},
      {"H, W and C of 14 x 14 x 64", 14, 14, 64, axis_list({1, 2, 3})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ElementType type = r.i8 ? ElementType::new_i8(-3, 0.05) : ElementType::new_u8(120, 0.05);
    std::vector<std::uint8_t> codes(r.h * r.w * r.c);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 37 % 251);
    const auto kept = [&](std::uint64_t axis, std::uint64_t size) {
      return std::any_of(r.axes.begin(), r.axes.end(), [&](AxisIndex a) { return a.to_usize() == axis; }) ? 1 : size;
    };
    TensorMap map;
    map.inner.emplace(ti(1), plain<std::uint8_t>({1, r.h, r.w, r.c}, type, std::move(codes)));
    map.inner.emplace(ti(2), declared({1, kept(1, r.h), kept(2, r.w), kept(3, r.c)}, type));
    expect_every_path_held_as_planned(OO::Mean{ti(1), ti(2), r.axes, {}}, TensorMapLookup(map));
  }
}

TEST(MeanArm, TwoUnlabeledAxesAverageAlongWidthByConvolution) {
  // [3, 4] with axis 1 becomes [1, 3, 4, 1] over W: one mean per row.
  TensorMap map;
  map.inner.emplace(
      ti(1), plain<std::uint8_t>({3, 4}, ElementType::new_u8(0, 1.0), {1, 2, 3, 6, 10, 10, 10, 10, 0, 0, 255, 253}));
  map.inner.emplace(ti(2), declared({3, 1}, ElementType::new_u8(0, 1.0)));
  const TensorMapLookup lookup(map);
  EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(OO::Mean{ti(1), ti(2), axis_list({1}), {}}, lookup)),
            (std::vector<std::uint8_t>{3, 10, 127}));
}

}  // namespace
}  // namespace halcyte

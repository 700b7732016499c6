#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/reduce/reduce_sum.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

TEST(ReduceSumArm, Float32AdditionOrderFollowsTheLaneRule) {
  // 2^24 then fifteen ones: eight partial sums keep 14 of them; one by one
  // every one is lost.
  std::vector<float> lane(16, 1.0F);
  lane[0] = 16777216.0F;
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({16}, ElementKind::Float32, lane));
  map.inner.emplace(ti(2), plain<float>({16, 1}, ElementKind::Float32, lane));
  map.inner.emplace(ti(3), declared({1}, ElementKind::Float32));
  const TensorMapLookup lookup(map);
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::ReduceSum{ti(1), ti(3), axis_list({0})}, lookup)),
            std::vector<float>{16777230.0F});
  // Along the first of [16, 1] the lanes are not adjacent: one by one.
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::ReduceSum{ti(2), ti(3), axis_list({0})}, lookup)),
            std::vector<float>{16777216.0F});
  // After the last axis is reduced it keeps stride 1 and wins the tie, so the
  // first axis is added one by one.
  std::vector<float> grid;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 3; ++c) grid.push_back(r == 0 && c == 0 ? 16777216.0F : 1.0F);
  map.inner.emplace(ti(4), plain<float>({16, 3}, ElementKind::Float32, grid));
  const std::vector<float> both =
      elements<float>(calculate_operator_option(OO::ReduceSum{ti(4), ti(3), axis_list({1, 0})}, lookup));
  float expected = 0.0F;
  for (int r = 0; r < 16; ++r) {
    float row = 0.0F;
    for (int c = 0; c < 3; ++c) row += grid[r * 3 + c];
    expected += row;
  }
  EXPECT_EQ(both, std::vector<float>{expected});
  // Empty axes keep the array; a repeated axis sums a length-1 axis again.
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::ReduceSum{ti(4), ti(3), axis_list({})}, lookup)), grid);
  EXPECT_EQ(elements<float>(calculate_operator_option(OO::ReduceSum{ti(4), ti(3), axis_list({0, 0})}, lookup)).size(),
            3U);
}

TEST(ReduceSumArm, QuantizedSumsMatchThePlainFormula) {
  const ElementType in = ElementType::new_u8(7, 0.25);
  const ElementType out = ElementType::new_u8(100, 0.5);
  std::vector<std::uint8_t> values;
  for (int i = 0; i < 24; ++i) values.push_back(static_cast<std::uint8_t>((i * 37) % 256));
  TensorMap map;
  map.inner.emplace(ti(1), plain<std::uint8_t>({2, 3, 4}, in, values));
  map.inner.emplace(ti(2), declared({2, 1, 4}, out));
  const auto got = elements<std::uint8_t>(
      calculate_operator_option(OO::ReduceSum{ti(1), ti(2), axis_list({1})}, TensorMapLookup(map)));
  std::vector<std::uint8_t> expected;
  for (int a = 0; a < 2; ++a)
    for (int c = 0; c < 4; ++c) {
      std::int32_t s = 0;
      for (int b = 0; b < 3; ++b) s += values[(a * 3 + b) * 4 + c];
      const double r = std::round(s * 0.5 + (0.5 * -7.0) * 3.0) + 100;
      expected.push_back(static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0)));
    }
  EXPECT_EQ(got, expected);

  // Halves round away from zero; the zero point comes before the clamp.
  EXPECT_EQ(requantize_sum<std::int8_t>(std::vector<std::int32_t>{5, -5, 1000, -1000}, 0.5, 0.0, 0),
            (std::vector<std::int8_t>{3, -3, 127, -128}));
  EXPECT_EQ(requantize_sum<std::uint8_t>(std::vector<std::int32_t>{5}, std::nan(""), 0.0, 9),
            std::vector<std::uint8_t>{9});
  // Saturated to 2^31 - 1, the zero point wraps it round to the bottom.
  EXPECT_EQ(requantize_sum<std::int8_t>(std::vector<std::int32_t>{1}, 1e12, 0.0, 5), std::vector<std::int8_t>{-128});
}

// Sums read straight from a view equal `copied`'s sums of its widened or
// copied row-major elements, for every axis order, in both layouts.
template <typename T, typename Copied>
void expect_view_sums(const std::vector<T>& values, Copied copied) {
  const nd::ArrayView<T> dense = nd::ArrayView<T>::from_data(values, nd::Shape{3, 4, 5});
  for (const nd::ArrayView<T>& view : {dense, dense.reversed_axes()}) {
    for (const std::vector<int>& axes :
         std::vector<std::vector<int>>{{0}, {1}, {2}, {2, 0}, {0, 2}, {2, 1, 0}, {1, 1}, {}}) {
      SCOPED_TRACE(::testing::PrintToString(axes) + (view.is_standard_layout() ? " dense" : " reversed"));
      std::vector<AxisIndex> list;
      for (const int a : axes) list.push_back(AxisIndex{static_cast<std::uint8_t>(a)});
      std::vector<std::uint64_t> sizes(view.shape().begin(), view.shape().end());
      std::vector<std::uint64_t> want_sizes = sizes;
      const auto got = [&] {
        if constexpr (std::is_same_v<T, float>)
          return sum_axes_f32(view, sizes, list);
        else
          return sum_axes_i32(view, sizes, list);
      }();
      EXPECT_EQ(got, copied(view, want_sizes, list));
      EXPECT_EQ(sizes, want_sizes);
    }
  }
}

TEST(ReduceSumArm, SumsReadFromTheViewMatchTheCopiedSums) {
  std::vector<std::uint8_t> u8;
  std::vector<std::int8_t> i8;
  std::vector<float> f32;
  for (int i = 0; i < 60; ++i) {
    u8.push_back(static_cast<std::uint8_t>((i * 97 + 13) % 256));
    i8.push_back(static_cast<std::int8_t>((i * 53) % 256 - 128));
    // Large and small values so that any other addition order shows.
    f32.push_back(i % 7 == 0 ? 16777216.0F : 0.5F + static_cast<float>(i) * 0.25F);
  }
  const auto widened = [](const auto& view, std::vector<std::uint64_t>& sizes, std::span<const AxisIndex> axes) {
    return sum_axes_i32(widen_to_i32(view), sizes, axes);
  };
  expect_view_sums(u8, widened);
  expect_view_sums(i8, widened);
  expect_view_sums(f32, [](const nd::ArrayView<float>& view, std::vector<std::uint64_t>& sizes,
                           std::span<const AxisIndex> axes) { return sum_axes_f32(view.to_vec(), sizes, axes); });
}

// The fast path sums rows side by side and slices in runs of columns, in
// parallel: row counts around its groups of rows, lanes shorter than eight,
// slices wider than a run, and a second pass over the axis the first one
// left, against the plain loops' bits; Mean and ReduceL2 share the sums.
TEST(ReduceSumArm, FastPathsGiveThePlainLoopsBits) {
  struct Case {
    std::vector<std::uint64_t> dims;
    std::vector<AxisIndex> axes;
  };
  const Case cases[] = {
      {{37, 1000}, axis_list({1})},     {{70, 3}, axis_list({1})},         {{5, 300, 1100}, axis_list({1})},
      {{9, 40, 30}, axis_list({2, 0})}, {{6, 7, 9}, axis_list({0, 2, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dims.size() << " axes, first reduced " << c.axes[0].to_usize());
    std::uint64_t count = 1;
    for (const std::uint64_t d : c.dims) count *= d;
    std::vector<float> x(count);
    for (std::uint64_t i = 0; i < count; ++i)
      x[i] = i % 11 == 0 ? 16777216.0F : static_cast<float>(static_cast<int>(i * 7919 % 1001) - 500) * 0.375F;
    TensorMap map;
    map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape(c.dims)}), ElementKind::Float32,
                                                 Buffer::from_vec(x)));
    map.inner.emplace(ti(2), declared({1}, ElementKind::Float32));
    const TensorMapLookup lookup(map);
    const std::vector<OperatorOption> ops = {OO::ReduceSum{ti(1), ti(2), c.axes}, OO::Mean{ti(1), ti(2), c.axes, {}},
                                             OO::ReduceL2{ti(1), ti(2), c.axes}};
    for (const OperatorOption& op : ops) {
      SCOPED_TRACE(op.name());
      std::vector<std::uint32_t> want;
      {
        const KernelPathScope plain_path(KernelPath::Plain);
        want = float_bits(elements<float>(calculate_operator_option(op, lookup)));
      }
      for_each_kernel_run([&] { EXPECT_EQ(float_bits(elements<float>(calculate_operator_option(op, lookup))), want); });
    }
  }
}

TEST(ReduceSumArm, RefusalsAndAxesOutsideTheRank) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<float>({2}, ElementKind::Float32, {1.0F, 2.0F}));
  map.inner.emplace(ti(2), declared({1}, ElementKind::Float32));
  map.inner.emplace(ti(3), plain<double>({1}, ElementKind::Float64, {1.0}));
  map.inner.emplace(ti(4), declared({1}, ElementType::new_u8(0, 1.0)));
  map.inner.emplace(ti(5), plain<std::int8_t>({1}, ElementType::new_i8(0, 1.0), {1}));
  map.inner.emplace(ti(6), declared({1}, ElementType::new_i8(0, 1.0)));
  EXPECT_EQ(outcome(OO::ReduceSum{ti(1), ti(2), axis_list({1})}, map),
            "error: ReduceSum axis 1 is out of range for rank 1");
  EXPECT_EQ(outcome(OO::ReduceSum{ti(5), ti(6), axis_list({0, 4})}, map),
            "error: ReduceSum axis 4 is out of range for rank 1");
  EXPECT_EQ(outcome(OO::ReduceSum{ti(3), ti(3), axis_list({0})}, map), "panic: not implemented: (Float64, Float64)");
  EXPECT_EQ(outcome(OO::ReduceSum{ti(1), ti(4), axis_list({0})}, map),
            "panic: not implemented: (Float32, " + debug(ElementType::new_u8(0, 1.0)) + ")");
  EXPECT_EQ(outcome(OO::ReduceSum{ti(9), ti(2), axis_list({0})}, map), "error: no tensor exists for 9");
}

}  // namespace
}  // namespace halcyte

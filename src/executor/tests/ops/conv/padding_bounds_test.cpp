// Padding, strides and dilations from the model against what the tensors'
// own sizes allow: refused with an error before any padded input is made,
// for every window operator over labeled or channels-first tensors.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/tests/fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace window_padding_test {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

constexpr std::uint64_t P20 = std::uint64_t{1} << 20;
constexpr std::uint64_t P25 = std::uint64_t{1} << 25;

const ElementType I8 = ElementType::new_i8(0, 0.5);
const ElementType U8 = ElementType::new_u8(0, 0.5);

// An NHWC tensor of `type` holding `n * h * w * c` elements of value 1.
Tensor nhwc_tensor(std::uint64_t n, std::uint64_t h, std::uint64_t w, std::uint64_t c, const ElementType& type) {
  Tensor t(TensorShape(LabeledShape::nhwc(n, h, w, c)), type);
  if (type.kind() == ElementKind::Float32)
    t.set_buffer(Buffer::from_vec(std::vector<float>(n * h * w * c, 1.0f)));
  else
    t.set_buffer(Buffer::from_vec(std::vector<std::uint8_t>(n * h * w * c, 1)));
  return t;
}

// Input [1, 2, 2, 1] (tensor 1), a 1x1 or KHxKW filter of one channel
// (tensor 2), its bias (tensor 3) and an output of `oh` x `ow` (tensor 4).
TensorMap window_map(const ElementType& type, std::uint64_t kh, std::uint64_t kw, std::uint64_t oh, std::uint64_t ow) {
  const bool quantized = type.kind() != ElementKind::Float32;
  TensorMap map;
  map.inner.emplace(ti(1), nhwc_tensor(1, 2, 2, 1, type));
  map.inner.emplace(ti(2), nhwc_tensor(1, kh, kw, 1, type));
  map.inner.emplace(
      ti(3), quantized ? plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {0}) : plain<float>({1}, F32, {0.0f}));
  map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, oh, ow, 1)), type));
  return map;
}

// The same for the channels-first Conv: input [1, 1, 4], filter [1, 1, 1],
// output [1, 1, 4].
TensorMap conv_nd_map(const ElementType& type) {
  const bool quantized = type.kind() != ElementKind::Float32;
  const auto tensor = [&](std::initializer_list<std::uint64_t> sizes, std::uint64_t count) {
    return quantized ? plain<std::int8_t>(sizes, type, std::vector<std::int8_t>(count, 1))
                     : plain<float>(sizes, type, std::vector<float>(count, 1.0f));
  };
  TensorMap map;
  map.inner.emplace(ti(1), tensor({1, 1, 4}, 4));
  map.inner.emplace(ti(2), tensor({1, 1, 1}, 1));
  map.inner.emplace(
      ti(3), quantized ? plain<std::int32_t>({1}, ElementType::unit_scale_i32(), {0}) : plain<float>({1}, F32, {0.0f}));
  map.inner.emplace(ti(4), declared({1, 1, 4}, type));
  return map;
}

OO conv2d(const Padding& p, HeightWidth stride = {1, 1}, HeightWidth dilation = {1, 1}) {
  return OO::Conv2d{ti(1), ti(2), ti(3), ti(4), p, stride, dilation, {}, 1};
}
OO depthwise(const Padding& p, HeightWidth stride = {1, 1}, HeightWidth dilation = {1, 1}) {
  return OO::DepthwiseConv2d{ti(1), ti(2), ti(3), ti(4), p, stride, dilation, {}};
}
OO average_pool(const Padding& p, HeightWidth kernel = {1, 1}, HeightWidth stride = {1, 1}) {
  return OO::AveragePool2d{ti(1), ti(4), p, stride, kernel, {}, {1, 1}};
}
OO max_pool(const Padding& p, HeightWidth kernel = {1, 1}, HeightWidth stride = {1, 1}) {
  return OO::MaxPool2d{ti(1), ti(4), p, stride, kernel, {}, {1, 1}, {}};
}
OO conv_nd(std::uint64_t begin, std::uint64_t end, std::uint64_t stride = 1) {
  return OO::Conv{ti(1), ti(2), ti(3), ti(4), {GeneralPadding{begin, end}}, {stride}, {1}, {}, 1};
}
OO transpose(std::uint64_t top, HeightWidth stride) {
  return OO::Conv2dTranspose{ti(1), ti(2), ti(3), ti(4), {top, 0, 0, 0}, stride, {1, 1}, {}, 1};
}

std::string past_windows(const char* axis, std::uint64_t before, std::uint64_t after, std::uint64_t span,
                         std::uint64_t outputs) {
  return fmt::format(
      "error: {}: padding ({}, {}) of an input of 2 reaches past the {} positions the windows of {} "
      "outputs read",
      axis, before, after, span, outputs);
}

TEST(WindowPadding, PaddingPastWhatTheTensorsAllowIsRefusedBeforeAnyWork) {
  struct Case {
    const char* name;
    OO op;
    TensorMap map;
    std::string want;
  };
  const Case cases[] = {
      // A padding past the rows the output's windows span: the result would
      // hold a million rows for an output of two.
      {"Conv2d f32, top", conv2d({P20, 0, 0, 0}), window_map(F32, 1, 1, 2, 2), past_windows("height", P20, 0, 2, 2)},
      {"Conv2d i8, right", conv2d({0, 0, 0, P20}), window_map(I8, 1, 1, 2, 2), past_windows("width", 0, P20, 2, 2)},
      {"DepthwiseConv2d f32, bottom", depthwise({0, 0, P20, 0}), window_map(F32, 1, 1, 2, 2),
       past_windows("height", 0, P20, 2, 2)},
      {"DepthwiseConv2d u8, left", depthwise({0, P20, 0, 0}), window_map(U8, 1, 1, 2, 2),
       past_windows("width", P20, 0, 2, 2)},
      {"AveragePool2d f32, top", average_pool({P20, 0, 0, 0}), window_map(F32, 1, 1, 2, 2),
       past_windows("height", P20, 0, 2, 2)},
      {"AveragePool2d u8, bottom", average_pool({0, 0, P20, 0}), window_map(U8, 1, 1, 2, 2),
       past_windows("height", 0, P20, 2, 2)},
      {"MaxPool2d, right", max_pool({0, 0, 0, P20}), window_map(F32, 1, 1, 2, 2), past_windows("width", 0, P20, 2, 2)},
      {"Conv f32, begin", conv_nd(P20, 0), conv_nd_map(F32),
       "error: spatial axis 0: padding (1048576, 0) of an input of 4 reaches past the 4 positions the windows of 4 "
       "outputs read"},
      {"Conv i8, end", conv_nd(0, P20), conv_nd_map(I8),
       "error: spatial axis 0: padding (0, 1048576) of an input of 4 reaches past the 4 positions the windows of 4 "
       "outputs read"},
      // A stride or dilation the output does not need, with a padding its
      // windows would take: most of the padded input is never read.
      {"Conv2d f32, row stride", conv2d({0, 0, P25, 0}, {P25, 1}), window_map(F32, 1, 1, 2, 2),
       "error: padding to (2 + 0 + 33554432, 2 + 0 + 0) gives 67108868 elements, more than the input's 4 and the 4 "
       "its windows read"},
      {"Conv2d i8, column dilation", conv2d({0, 0, 0, P25}, {1, 1}, {1, P25}), window_map(I8, 1, 2, 2, 1),
       "error: padding to (2 + 0 + 0, 2 + 0 + 33554432) gives 67108868 elements, more than the input's 4 and the 4 "
       "its windows read"},
      {"DepthwiseConv2d f32, row stride", depthwise({0, 0, P25, 0}, {P25, 1}), window_map(F32, 1, 1, 2, 2),
       "error: padding to (2 + 0 + 33554432, 2 + 0 + 0) gives 67108868 elements, more than the input's 4 and the 4 "
       "its windows read"},
      {"AveragePool2d f32, kernel and stride", average_pool({0, 0, P25, 0}, {1, 1}, {P25, 1}),
       window_map(F32, 1, 1, 2, 2),
       "error: padding to (2 + 0 + 33554432, 2 + 0 + 0) gives 67108868 elements, more than the input's 4 and the 4 "
       "its windows read"},
      {"Conv f32, stride", conv_nd(0, 3 * P25, P25), conv_nd_map(F32),
       "error: padding to (4 + 0 + 100663296) gives 100663300 elements, more than the input's 4 and the 4 its windows "
       "read"},
      // A transposed convolution reads the kept output's taps alone, whatever
      // its stride: no spread input is made.
      {"Conv2dTranspose i8, stride", transpose(0, {std::uint64_t{1} << 13, std::uint64_t{1} << 13}),
       window_map(I8, 1, 1, 1, 1), "1 "},
      // A crop the full result cannot hold, before the input is spread.
      {"Conv2dTranspose i8, top", transpose(P20, {2, 2}), window_map(I8, 1, 1, 1, 1),
       "error: crop of 1x1 at (1048576, 0) lies outside the full result of 3x3"},
      // Past 2^64 the sums themselves are refused.
      {"AveragePool2d f32, wrapping", average_pool({~std::uint64_t{0}, 0, 2, 0}), window_map(F32, 1, 1, 2, 2),
       "error: padding (top 18446744073709551615, left 0, bottom 2, right 0) of input [1, 2, 2, 1] exceeds 4294967296 "
       "cells"},
      {"MaxPool2d, wrapping", max_pool({0, ~std::uint64_t{0}, 0, 1}), window_map(F32, 1, 1, 2, 2),
       "error: padding (top 0, left 18446744073709551615, bottom 0, right 1) of input [1, 2, 2, 1] exceeds 4294967296 "
       "cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.op, c.map), c.want);
  }
}

// Up to the rows the output's windows span, a padding is the model's: an
// output smaller than the result is not this check's business (the float
// Conv compares the whole result's sizes, the others do not).
TEST(WindowPadding, APaddingUnderTheOutputsWindowsIsComputed) {
  const std::uint32_t one = 0x3f800000u;  // 1.0f
  const auto words = [](std::initializer_list<std::uint32_t> v) {
    std::string out;
    for (const std::uint32_t w : v) out += std::to_string(static_cast<std::int32_t>(w)) + " ";
    return out;
  };
  // Two rows of padding above a 2x2 image of ones under a 2x2 output: its
  // windows span two rows, so the result's four rows are computed; the
  // padded rows hold the bias, 0.
  EXPECT_EQ(outcome(conv2d({2, 0, 0, 0}), window_map(F32, 1, 1, 2, 2)), words({0, 0, 0, 0, one, one, one, one}));
  EXPECT_EQ(outcome(depthwise({0, 0, 0, 2}), window_map(F32, 1, 1, 2, 2)), words({one, one, 0, 0, one, one, 0, 0}));
  // One row more passes what two output rows read.
  EXPECT_EQ(outcome(conv2d({3, 0, 0, 0}), window_map(F32, 1, 1, 2, 2)), past_windows("height", 3, 0, 2, 2));
}

}  // namespace
}  // namespace window_padding_test
}  // namespace halcyte

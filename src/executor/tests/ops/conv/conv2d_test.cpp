// Conv2d as a whole (conv2d.cpp, and the arms of conv_arms.cpp that run
// through it, FullyConnected's among them): every geometry in f32, bf16 and
// both 8-bit types, whichever kernel each takes, against the plain loops;
// prepared operators; labels, lookups, clipping and the operator's errors.
// The tests of each fast kernel are in the file named by its source (the map
// at the top of ops/conv/conv_fast.hpp).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/small_types.hpp"
#include "base/testing.hpp"
#include "executor/dispatch/calculate.hpp"
#include "executor/dispatch/dispatch.hpp"
#include "executor/ops/conv/conv2d.hpp"
#include "executor/tests/fixtures.hpp"
#include "executor/tests/ops/common/held_heap.hpp"
#include "executor/tests/ops/common/kernel_runs.hpp"
#include "executor/tests/ops/conv/conv_fixtures.hpp"
#include "npu_ir_common/shape_labeled.hpp"

namespace halcyte {
namespace {

using namespace halcyte::executor_testing;
using OO = OperatorOption;

template <typename T>
void expect_float_geometry(const ConvGeometryCase& g, ElementType type) {
  const FloatOperands<T> operands(g, 1, false);
  const std::vector<T>& in = operands.in;
  const std::vector<T>& filter = operands.filter;
  const std::vector<T>& bias = operands.bias;
  const TensorMap map = conv2d_map(g, in, filter, bias, type, type, type, type);
  const std::vector<T> got = elements<T>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map)));
  std::vector<T> want = reference_float_conv(g, in, filter, bias);
  if (g.nchw) want = conv_to_nchw(want, g.n, g.out_h(), g.out_w(), g.o);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(T)));
  // Prepared over its constant filter and bias, the same bits.
  const std::vector<T> prepared = elements<T>(prepared_result(conv2d_op(g), map));
  ASSERT_EQ(prepared.size(), want.size());
  EXPECT_EQ(0, std::memcmp(prepared.data(), want.data(), prepared.size() * sizeof(T)));
}

TEST(Conv2dArm, EveryGeometryMatchesThePlainLoopBitForBit) {
  for_each_kernel_run([] {
    for (const ConvGeometryCase& g : CONV_GEOMETRIES) {
      SCOPED_TRACE(g.name);
      {
        SCOPED_TRACE("f32");
        expect_float_geometry<float>(g, ElementType(ElementKind::Float32));
      }
      {
        SCOPED_TRACE("bf16");
        expect_float_geometry<bf16>(g, ElementType(ElementKind::Bfloat16));
      }
      {
        SCOPED_TRACE("i8 per tensor");
        expect_quantized_geometry<std::int8_t>(g, ElementType::new_i8(-3, 0.05), ElementType::new_i8(2, 0.02),
                                               ElementType::new_i8(5, 0.4));
      }
      {
        SCOPED_TRACE("u8 per channel");
        expect_quantized_geometry<std::uint8_t>(
            g, ElementType::new_u8(128, 0.05), conv_per_channel<std::uint8_t>(g.o, 120), ElementType::new_u8(100, 0.6));
      }
    }
  });
}

// Few outputs, as U-Net's last layer: on AVX2 without VNNI the pixel lanes
// take them where a row holds a vector of pixels side by side (each tile
// size, rows that end inside a vector, an odd channel count, dilation,
// images over threads, planes and pixels, rows cut into pieces), else the
// 32-bit contraction, whose input widening is split over the threads.
TEST(Conv2dArm, FewOutputsMatchThePlainLoop) {
  const ConvGeometryCase geometries[] = {
      {"3x3, 64 x 64, 40 to 4", 1, 64, 64, 40, 4, 3, 3, 1, Padding::uniform(1)},
      {"3x3, 48 x 56, 52 to 3, stored N, C, H, W", 1, 48, 56, 52, 3, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
      {"3x3, 13 x 29, 33 to 1, stored N, C, H, W", 1, 13, 29, 33, 1, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
      {"1x1, two images of 6 x 41, 17 to 2, stored N, C, H, W", 2, 6, 41, 17, 2, 1, 1, 1, {}, 1, 1, 1, 1, true},
      {"3x2 rows stride 2, 9 x 11, 6 to 5", 1, 9, 11, 6, 5, 3, 2, 1, {1, 0, 1, 0}, 2, 1},
      {"5x5 dilation 2, two images of 14 x 23, 9 to 6", 2, 14, 23, 9, 6, 5, 5, 1, {4, 3, 2, 4}, 1, 1, 2, 2},
      {"3x3, 10 x 16, 24 to 7, stored N, C, H, W", 1, 10, 16, 24, 7, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
      // Work units of a piece of a row: too few rows for the threads, and
      // pieces narrowed to the input one unit stages.
      {"3x3, 2 x 300, 16 to 3, stored N, C, H, W", 1, 2, 300, 16, 3, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
      {"1x1, 32 x 520, 128 to 1, stored N, C, H, W", 1, 32, 520, 128, 1, 1, 1, 1, {}, 1, 1, 1, 1, true},
      // The contraction's: columns two apart, and rows narrower than a vector.
      {"3x3 stride 2, 20 x 20, 16 to 4", 1, 20, 20, 16, 4, 3, 3, 1, Padding::uniform(1), 2, 2},
      {"3x3, 9 x 7, 16 to 4, stored N, C, H, W", 1, 9, 7, 16, 4, 3, 3, 1, Padding::uniform(1), 1, 1, 1, 1, true},
  };
  for_each_kernel_run([&] {
    for (const ConvGeometryCase& g : geometries) {
      SCOPED_TRACE(g.name);
      expect_quantized_geometry<std::int8_t>(g, ElementType::new_i8(-3, 0.05), ElementType::new_i8(2, 0.02),
                                             ElementType::new_i8(5, 0.4));
      expect_quantized_geometry<std::uint8_t>(g, ElementType::new_u8(128, 0.05),
                                              conv_per_channel<std::uint8_t>(g.o, 120), ElementType::new_u8(100, 0.6));
      // Factors above one shift left, and saturate at both ends.
      expect_quantized_geometry<std::uint8_t>(g, ElementType::new_u8(128, 0.05),
                                              conv_per_channel<std::uint8_t>(g.o, 120),
                                              ElementType::new_u8(100, 0.0002));
    }
  });
}

// A Conv2d prepared over one filter and bias and computed over tensors that
// hold others, or the same values in memory of their own, or other types:
// each request gets what the arm gives for its own tensors.
TEST(Conv2dArm, APreparedConv2dComputesWithTheConstantsEachRequestBrings) {
  for_each_kernel_run([] {
    const ConvGeometryCase& g = CONV_GEOMETRIES[7];
    const ElementType f32(ElementKind::Float32), i8_in = ElementType::new_i8(-3, 0.05),
                                                 i8_w = ElementType::new_i8(2, 0.02),
                                                 i8_out = ElementType::new_i8(5, 0.4);
    const std::uint64_t inputs = g.n * g.h * g.w * g.c, weights = g.o * g.kh * g.kw * g.c;
    const TensorMap f32_declared =
        conv2d_map(g, conv_values<float>(inputs, 1, -3, 3), conv_values<float>(weights, 2, -2, 2),
                   conv_values<float>(g.o, 3, -4, 4), f32, f32, f32, f32);
    const TensorMap i8_declared =
        conv2d_map(g, conv_values<std::int8_t>(inputs, 4, -128, 127), conv_values<std::int8_t>(weights, 5, -128, 127),
                   conv_values<std::int32_t>(g.o, 6, -3000, 3000), i8_in, i8_w, ElementType::unit_scale_i32(), i8_out);
    // The same values in new memory; another filter; another bias; the
    // filter's zero point moved.
    struct Case {
      const char* label;
      const TensorMap& declared;
      TensorMap request;
    };
    const Case cases[] = {
        {"f32, the declared tensors", f32_declared, f32_declared},
        {"f32, the constants copied", f32_declared, with_tensor_copied(with_tensor_copied(f32_declared, 2), 3)},
        {"f32, another filter", f32_declared, with_tensor_changed(f32_declared, 2)},
        {"f32, another bias", f32_declared, with_tensor_changed(f32_declared, 3)},
        {"f32 prepared, i8 computed", f32_declared, i8_declared},
        {"i8, the constants copied", i8_declared, with_tensor_copied(with_tensor_copied(i8_declared, 2), 3)},
        {"i8, another filter", i8_declared, with_tensor_changed(i8_declared, 2)},
        {"i8, another filter zero point", i8_declared,
         with_element_type(i8_declared, 2, ElementType::new_i8(-7, 0.02))},
    };
    const OperatorOption op = conv2d_op(g);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::unique_ptr<const PreparedArm> prepared = prepare_operator_option(op, c.declared);
      EXPECT_EQ(arm_ending([&] { return prepared->compute(TensorMapLookup(c.request)); }),
                outcome(op, TensorMapLookup(c.request)));
    }
  });
}

TEST(Conv2dArm, AGroupAxisFoldsIntoTheChannelsOfTheQuantizedPath) {
  for_each_kernel_run([] {
    // Input N, H, W, G, C with G = 2, C = 3: six channels g * 3 + c.
    const ConvGeometryCase g{"folded", 1, 2, 2, 6, 4, 1, 1, 1, {}};
    const ElementType in_type = ElementType::new_i8(1, 0.1), w_type = ElementType::new_i8(-2, 0.05),
                      out_type = ElementType::new_i8(3, 0.2);
    const auto in = conv_values<std::int8_t>(24, 7, -90, 90);
    const auto filter = conv_values<std::int8_t>(24, 8, -90, 90);
    const std::vector<std::int32_t> bias{10, -20, 30, -40};
    TensorMap map = conv2d_map(g, in, filter, bias, in_type, w_type, ElementType::unit_scale_i32(), out_type);
    const std::array<AxisSizeEntry, 5> in_axes{
        AxisSizeEntry{AxisLabel::N, 1}, {AxisLabel::H, 2}, {AxisLabel::W, 2}, {AxisLabel::G, 2}, {AxisLabel::C, 3}};
    map.inner.at(ti(1)).shape = TensorShape(LabeledShape::from_pairs(in_axes));
    const std::array<AxisSizeEntry, 5> out_axes{
        AxisSizeEntry{AxisLabel::N, 1}, {AxisLabel::H, 2}, {AxisLabel::W, 2}, {AxisLabel::G, 2}, {AxisLabel::C, 2}};
    map.inner.at(ti(4)).shape = TensorShape(LabeledShape::from_pairs(out_axes));
    EXPECT_EQ(elements<std::int8_t>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map))),
              reference_quantized_conv(g, in, filter, bias, in_type, w_type, out_type));
    // The float path folds nothing: the G axis is a label it does not take.
    const TensorMap f = [&] {
      TensorMap m = conv2d_map(g, conv_values<float>(24, 1, -2, 2), conv_values<float>(24, 2, -2, 2),
                               conv_values<float>(4, 3, -2, 2), ElementType(ElementKind::Float32),
                               ElementType(ElementKind::Float32), ElementType(ElementKind::Float32),
                               ElementType(ElementKind::Float32));
      m.inner.at(ti(1)).shape = TensorShape(LabeledShape::from_pairs(in_axes));
      return m;
    }();
    EXPECT_EQ(outcome(conv2d_op(g), f), "error: target axis_map([N,H,W,G,C]) is not compatible with [N,H,W,C].");
  });
}

TEST(Conv2dArm, BothTensorContainersGiveTheSameBufferAndTheirOwnLookupText) {
  const ConvGeometryCase& g = CONV_GEOMETRIES[1];
  const ElementType f32(ElementKind::Float32);
  const TensorMap map = conv2d_map(g, conv_values<float>(g.n * g.h * g.w * g.c, 1, -3, 3),
                                   conv_values<float>(g.o * g.kh * g.kw * g.c, 2, -3, 3),
                                   conv_values<float>(g.o, 3, -3, 3), f32, f32, f32, f32);
  TensorHashMap hash;
  for (const auto& [index, tensor] : map.inner) hash.emplace(index, tensor);
  EXPECT_EQ(elements<std::uint32_t>(calculate_operator_option(conv2d_op(g), TensorMapLookup(map))),
            elements<std::uint32_t>(calculate_operator_option(conv2d_op(g), TensorHashMapLookup(hash))));
  hash.erase(ti(3));
  TensorMap missing = map;
  missing.inner.erase(ti(3));
  EXPECT_EQ(outcome(conv2d_op(g), TensorHashMapLookup(hash)), "error: no element exists for TensorIndex(3)");
  EXPECT_EQ(outcome(conv2d_op(g), missing), "error: no tensor exists for 3");
}

// A float or quantized Conv2d case that fails before or in the kernel.
struct ConvFailureCase {
  const char* name;
  ConvGeometryCase g;
  bool quantized;
  std::uint64_t filter_c = 0;  // the filter's C when not C / groups
  std::uint64_t bias_len = 0;  // the bias length when not O
  const char* want;
};

TEST(Conv2dArm, BadGeometryIsAnErrorNamingTheValues) {
  const ConvFailureCase cases[] = {
      {"float depth",
       {"", 1, 3, 3, 4, 2, 1, 1, 1, {}},
       false,
       8,
       0,
       "error: input depth(4) should be equal to filter depth(8) * groups(1)"},
      {"quantized depth",
       {"", 1, 3, 3, 4, 2, 1, 1, 2, {}},
       true,
       4,
       0,
       "error: filter depth(4) should be equal to input group depth(4 / 2)"},
      {"kernel 0",
       {"", 1, 3, 3, 2, 2, 0, 1, 1, {}},
       false,
       0,
       0,
       "error: height: kernel(0), stride(1) and dilation(1) should be at least 1"},
      {"stride 0",
       {"", 1, 3, 3, 2, 2, 1, 1, 1, {}, 1, 0},
       true,
       0,
       0,
       "error: width: kernel(1), stride(0) and dilation(1) should be at least 1"},
      {"dilation 0",
       {"", 1, 3, 3, 2, 2, 2, 1, 1, {}, 1, 1, 0, 1},
       false,
       0,
       0,
       "error: height: kernel(2), stride(1) and dilation(0) should be at least 1"},
      {"groups 0",
       {"", 1, 3, 3, 0, 2, 1, 1, 0, {}},
       false,
       1,
       0,
       "error: output channels(2) should be a positive multiple of groups(0)"},
      {"channels not a multiple of groups",
       {"", 1, 3, 3, 4, 3, 1, 1, 2, {}},
       true,
       2,
       0,
       "error: output channels(3) should be a positive multiple of groups(2)"},
      {"dilated kernel past the padded input",
       {"", 1, 4, 5, 1, 1, 3, 3, 1, {}, 1, 1, 2, 2},
       false,
       0,
       0,
       "error: height: padded input(4) is smaller than the dilated kernel(3 with dilation 2)"},
      {"short bias", {"", 1, 3, 3, 2, 4, 1, 1, 1, {}}, true, 0, 3, "error: bias length(3) is below output channels(4)"},
      {"huge padding",
       {"", 1, 3, 3, 2, 2, 1, 1, 1, {std::uint64_t{1} << 31, 0, std::uint64_t{1} << 31, 0}},
       false,
       0,
       0,
       "error: padding (top 2147483648, left 0, bottom 2147483648, right 0) of input [1, 3, 3, 2] exceeds 4294967296 "
       "cells"},
  };
  for (const ConvFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ConvGeometryCase& g = c.g;
    const std::uint64_t cf = c.filter_c ? c.filter_c : (g.groups ? g.c / g.groups : 1);
    const std::uint64_t b = c.bias_len ? c.bias_len : g.o;
    TensorMap map;
    const auto add = [&]<typename T, typename B>(ElementType t, ElementType bt) {
      map.inner.emplace(ti(1), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.n, g.h, g.w, g.c)), t,
                                                   Buffer::from_vec(std::vector<T>(g.n * g.h * g.w * g.c))));
      map.inner.emplace(ti(2), Tensor::with_buffer(TensorShape(LabeledShape::nhwc(g.o, g.kh, g.kw, cf)), t,
                                                   Buffer::from_vec(std::vector<T>(g.o * g.kh * g.kw * cf))));
      map.inner.emplace(ti(3), plain<B>({b}, bt, std::vector<B>(b)));
      map.inner.emplace(ti(4), Tensor(TensorShape(LabeledShape::nhwc(1, 1, 1, g.o)), t));
    };
    if (c.quantized)
      add.template operator()<std::int8_t, std::int32_t>(ElementType::new_i8(0, 0.1), ElementType::unit_scale_i32());
    else
      add.template operator()<float, float>(ElementType(ElementKind::Float32), ElementType(ElementKind::Float32));
    EXPECT_EQ(outcome(conv2d_op(g), map), c.want);
  }
}

TEST(Conv2dArm, TheClippingFollowsTheArmAndRefusesCrossedBounds) {
  const ElementType f32(ElementKind::Float32);
  const ConvGeometryCase g{"", 1, 1, 3, 1, 1, 1, 1, 1, {}};
  const TensorMap map = conv2d_map<float, float>(g, {-2.0f, 3.0f, 9.0f}, {1.0f}, {0.0f}, f32, f32, f32, f32);
  const auto with_clipping = [](Clipping c) {
    return OO(OO::Conv2d{ti(1), ti(2), ti(3), ti(4), {}, {1, 1}, {1, 1}, c, 1});
  };
  // The arm returns the values unclipped; the entry clips them.
  EXPECT_EQ(elements<float>(calculate_operator_option(with_clipping({0, 6}), TensorMapLookup(map))),
            (std::vector<float>{-2.0f, 3.0f, 9.0f}));
  EXPECT_EQ(elements<float>(calculate(with_clipping({0, 6}), map)[0].buffer), (std::vector<float>{0.0f, 3.0f, 6.0f}));
  for (const Clipping bad : {Clipping{6, 0}, Clipping{std::nan(""), 1}}) {
    try {
      (void)calculate(with_clipping(bad), map);
      ADD_FAILURE() << "no error for min " << bad.min;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, 13), "clipping min(");
    }
  }
}

TEST(Conv2dArm, UnsupportedTypeCombinationsStop) {
  const ConvGeometryCase g{"", 1, 1, 1, 1, 1, 1, 1, 1, {}};
  const ElementType f32(ElementKind::Float32), i32 = ElementType::unit_scale_i32(), u8 = ElementType::new_u8(0, 1.0),
                                               i8 = ElementType::new_i8(0, 1.0);
  EXPECT_EQ(outcome(conv2d_op(g), conv2d_map<float, std::int32_t>(g, {1}, {1}, {0}, f32, f32, i32, f32)),
            "panic: not implemented: Conv2d");
  EXPECT_EQ(outcome(conv2d_op(g), conv2d_map<std::uint8_t, std::int32_t>(g, {1}, {1}, {0}, u8, u8, i32, i8)),
            "panic: not implemented: Conv2d");
}

// An 8-bit call holds no more than the operator's plan states, on every
// path: the model's loop, and each set's kernels (the dot products with and
// without VNNI, the 16-bit products, the 32-bit contraction), the weights
// laid out by the call; and the plan states little more than the largest.
// Measured on one thread, against the plan made on that set: real layers
// and edge shapes, whose padded input or filter outgrows their results,
// which the window plan's results left out, or whose results over three
// input channels it counted eight times.
TEST(Conv2dArm, The8BitPlanHoldsWhatEachPathHolds) {
  struct Row {
    ConvGeometryCase g;
    bool i8;
    int weights_lo, weights_hi;  // the filter's codes; its zero points are 125 (u8) and 0 (i8)
    std::int32_t bias = 0;       // output channel 0's, where not 0
  };
  const Row rows[] = {
      {{"3x3 stride 2, 28 x 28, 64 to 128", 1, 28, 28, 64, 128, 3, 3, 1, Padding::uniform(1), 2, 2}, false, 0, 255},
      // AVX2's byte pairs take weights this close to their zero point.
      {{"3x3 stride 2, 28 x 28, 64 to 128, weights near their zero point", 1, 28, 28, 64, 128, 3, 3, 1,
        Padding::uniform(1), 2, 2},
       false,
       110,
       140},
      {{"1x1, 14 x 14, 256 to 64", 1, 14, 14, 256, 64, 1, 1, 1, {}}, false, 0, 255},
      // One row of all pixels, whose pieces' sums outgrow the input.
      {{"1x1 expansion, 28 x 28, 24 to 144", 1, 28, 28, 24, 144, 1, 1, 1, {}}, true, -128, 127},
      {{"7x7 stride 2, 64 x 64, 3 to 64", 1, 64, 64, 3, 64, 7, 7, 1, Padding::uniform(3), 2, 2}, false, 0, 255},
      {{"7x7 stride 2, 64 x 64, 3 to 64, stored N, C, H, W", 1, 64, 64, 3, 64, 7, 7, 1, Padding::uniform(3), 2, 2, 1, 1,
        true},
       true,
       -128,
       127},
      {{"3x3, 7 x 7, 256 to 256", 1, 7, 7, 256, 256, 3, 3, 1, Padding::uniform(1)}, false, 0, 255},
      {{"one output row: 3x3 over 3 rows of 200, 32 to 16", 1, 3, 200, 32, 16, 3, 3, 1, {}}, false, 0, 255},
      {{"few outputs: 3x3 stride 2, 40 x 40, 64 to 4", 1, 40, 40, 64, 4, 3, 3, 1, Padding::uniform(1), 2, 2},
       false,
       0,
       255},
      {{"few outputs: 3x3, 40 x 40, 64 to 4", 1, 40, 40, 64, 4, 3, 3, 1, Padding::uniform(1)}, false, 0, 255},
      {{"few outputs: 3x3, 40 x 40, 63 to 3, stored N, C, H, W", 1, 40, 40, 63, 3, 3, 3, 1, Padding::uniform(1), 1, 1,
        1, 1, true},
       true,
       -128,
       127},
      {{"2 groups, 3x3 stride 2, 28 x 28, 64 to 64", 1, 28, 28, 64, 64, 3, 3, 2, Padding::uniform(1), 2, 2},
       false,
       0,
       255},
      {{"32 groups, 3x3, 28 x 28, 32 to 64", 1, 28, 28, 32, 64, 3, 3, 32, Padding::uniform(1)}, false, 0, 255},
      // Sums the bound cannot keep inside 32 bits: the model's loop, after
      // the fast path made its weights.
      {{"a bias near 2^31, 3x3 stride 2, 28 x 28, 64 to 128", 1, 28, 28, 64, 128, 3, 3, 1, Padding::uniform(1), 2, 2},
       false,
       0,
       255,
       2140000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.g.name);
    const auto check = [&]<typename T>(T) {
      constexpr bool SIGNED = std::is_signed_v<T>;
      const ConvGeometryCase& g = r.g;
      std::vector<std::int32_t> bias = conv_values<std::int32_t>(g.o, 6, -3000, 3000);
      if (r.bias != 0) bias[0] = r.bias;
      const TensorMap map = conv2d_map<T, std::int32_t>(
          g, conv_values<T>(g.n * g.h * g.w * g.c, 4, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()),
          conv_values<T>(g.o * g.kh * g.kw * (g.c / g.groups), 5, r.weights_lo, r.weights_hi), bias,
          SIGNED ? ElementType::new_i8(3, 0.04) : ElementType::new_u8(128, 0.04),
          conv_per_channel<T>(g.o, SIGNED ? 0 : 125), ElementType::unit_scale_i32(),
          SIGNED ? ElementType::new_i8(-5, 0.5) : ElementType::new_u8(90, 0.5));
      expect_every_path_held_as_planned(conv2d_op(g), TensorMapLookup(map));
    };
    if (r.i8)
      check(std::int8_t{});
    else
      check(std::uint8_t{});
  }
}

// FullyConnected over tensors 1..4 of the given sizes.
template <typename T, typename B>
TensorMap fc_map(std::initializer_list<std::uint64_t> in, std::initializer_list<std::uint64_t> filter,
                 std::initializer_list<std::uint64_t> out, std::vector<T> x, std::vector<T> w, std::vector<B> b,
                 ElementType t, ElementType bt) {
  TensorMap map;
  map.inner.emplace(ti(1), plain<T>(in, t, std::move(x)));
  map.inner.emplace(ti(2), plain<T>(filter, t, std::move(w)));
  map.inner.emplace(ti(3), plain<B>({b.size()}, bt, b));
  map.inner.emplace(ti(4), declared(out, t));
  return map;
}

const OO FC_OP = OO::FullyConnected{ti(1), ti(2), ti(3), ti(4), {}};

TEST(FullyConnectedArm, RowsOfEveryLeadingAxisMeetTheFilterAsOneByOneConvolution) {
  for_each_kernel_run([] {
    // Input [2, 3, 4]: six rows of four features; filter [5, 4]; output [6, 5].
    const ElementType f32(ElementKind::Float32);
    const auto x = conv_values<float>(24, 11, -3, 3), w = conv_values<float>(20, 12, -3, 3),
               b = conv_values<float>(5, 13, -3, 3);
    const ConvGeometryCase g{"rows", 6, 1, 1, 4, 5, 1, 1, 1, {}};
    const std::vector<float> want = reference_float_conv(g, x, w, b);
    EXPECT_EQ(elements<float>(calculate_operator_option(
                  FC_OP, TensorMapLookup(fc_map<float, float>({2, 3, 4}, {5, 4}, {6, 5}, x, w, b, f32, f32)))),
              want);
    // Quantized: the Conv2d of the same data laid out as [6, 1, 1, 4].
    // One type serves input, filter and output.
    const ElementType u8_in = ElementType::new_u8(120, 0.02);
    const auto qx = conv_values<std::uint8_t>(24, 14, 0, 255), qw = conv_values<std::uint8_t>(20, 15, 0, 255);
    const std::vector<std::int32_t> qb{100, -200, 300, -400, 500};
    EXPECT_EQ(elements<std::uint8_t>(calculate_operator_option(
                  FC_OP, TensorMapLookup(fc_map<std::uint8_t, std::int32_t>({2, 3, 4}, {5, 4}, {6, 5}, qx, qw, qb,
                                                                            u8_in, ElementType::unit_scale_i32())))),
              reference_quantized_conv(g, qx, qw, qb, u8_in, u8_in, u8_in));
  });
}

// A call that is not prepared lays its weights out itself: the plan made on
// each instruction set holds what each path's call allocates there,
// measured on the heap (float, and the 8-bit forms each set takes, the plain
// loops among them), and states no more than twice the largest.
TEST(FullyConnectedArm, ThePlanHoldsWhatACallLaysOut) {
  // Few outputs of many features, which the dot products' blocks pad to
  // their lanes, among them: the plan used to leave out most of that.
  struct Shape {
    std::uint64_t rows, features, outputs;
  };
  for (const Shape s : {Shape{96, 320, 200}, Shape{1, 16384, 1}, Shape{2, 16384, 2}}) {
    SCOPED_TRACE(::testing::Message() << s.rows << " rows, " << s.features << " features, " << s.outputs << " outputs");
    const ElementType f32(ElementKind::Float32), u8 = ElementType::new_u8(120, 0.02);
    const TensorMap floats = fc_map<float, float>({s.rows, s.features}, {s.outputs, s.features}, {s.rows, s.outputs},
                                                  conv_values<float>(s.rows * s.features, 21, -3, 3),
                                                  conv_values<float>(s.outputs * s.features, 22, -3, 3),
                                                  conv_values<float>(s.outputs, 23, -3, 3), f32, f32);
    const TensorMap bytes = fc_map<std::uint8_t, std::int32_t>(
        {s.rows, s.features}, {s.outputs, s.features}, {s.rows, s.outputs},
        conv_values<std::uint8_t>(s.rows * s.features, 24, 0, 255),
        conv_values<std::uint8_t>(s.outputs * s.features, 25, 0, 255), std::vector<std::int32_t>(s.outputs, 1000), u8,
        ElementType::unit_scale_i32());
    for (const TensorMap* map : {&floats, &bytes}) {
      SCOPED_TRACE(map == &floats ? "f32" : "u8");
      // Only the largest shape's holds fill half the plan: the small ones'
      // are mostly the allocator's own.
      expect_every_path_held_as_planned(FC_OP, TensorMapLookup(*map), s.outputs == 200 ? 0.5 : 0.0);
    }
  }
}

TEST(FullyConnectedArm, ReshapesFailBeforeTheTypeIsLookedAt) {
  const ElementType f32(ElementKind::Float32), b16(ElementKind::Bfloat16);
  const auto f = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  const auto h = [](std::size_t n) { return std::vector<bf16>(n, narrow_bf16(1.0f)); };
  EXPECT_EQ(outcome(FC_OP, fc_map<bf16, bf16>({2, 4}, {5, 4, 2}, {2, 5}, h(8), h(40), h(5), b16, b16)),
            "error: invalid new shape([5x1x1x4] NxHxWxC) for [5, 4, 2]");
  EXPECT_EQ(outcome(FC_OP, fc_map<float, float>({2, 3, 8}, {4, 8}, {2, 3, 4}, f(48), f(32), f(4), f32, f32)),
            "error: invalid new shape([2x1x1x3] NxHxWxC) for [2, 3, 4]");
  EXPECT_EQ(outcome(FC_OP, fc_map<bf16, bf16>({2, 4}, {5, 4}, {2, 5}, h(8), h(20), h(5), b16, b16)),
            "panic: not implemented: FullyConnected");
  EXPECT_EQ(outcome(FC_OP, fc_map<float, float>({2, 0}, {5, 0}, {2, 5}, f(0), f(0), f(5), f32, f32)),
            "error: FullyConnected input [2, 0] has no features");
  EXPECT_EQ(outcome(FC_OP, fc_map<float, float>({2, 4}, {4}, {2, 5}, f(8), f(4), f(5), f32, f32)),
            "error: FullyConnected filter [4] should have at least two axes");
}

TEST(ConvLabeledShapes, FourSizesTakeTheirLabelsInOrder) {
  const LabeledShape a = labeled_shape_4d(2, 1, 1, 8);
  EXPECT_EQ(display(a), "[2x1x1x8] NxHxWxC");
  const LabeledShape b = labeled_shape_4d_chwn(8, 1, 1, 4);
  EXPECT_EQ(display(b), "[8x1x1x4] CxHxWxN");
  EXPECT_FALSE(b.filter_hw_broadcasted || b.filter_diag_broadcasted);
}

}  // namespace
}  // namespace halcyte
